// The title's Direct3D code in translated-code form: the kept translations of
// the intercepted library functions, one per row, each popping what the
// library would (for rows whose argument bytes were not recorded, what the
// interception reads); D3D_BlockOnTime with the interception's GPU wait
// inserted before its polling loop (in the Direct3D program's mirror scenes
// they also write the equivalent push buffer, title_d3d_mirror.cpp); the
// visibility routine and the frame-reached function; and a scenario that
// sets up a device, sets state, draws, presents twice and reports what the
// guest saw.
#include "app/crash.h"
#include "app/settings.h"
#include "app/ui.h"
#include "d3d/front/d3d_front.h"
#include "nv2a/device/nv2a.h"
#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_mirror.h"
#include "tests/title/title_files.h"
#include "tests/title/title_gpu.h"

namespace {

constexpr uint32_t GAME_CPU_LOAD = 0x00D21698;
constexpr uint32_t GAME_GPU_LOAD = 0x00D21690;
constexpr uint32_t FRAME_VA = 0x0030E060;
constexpr uint32_t VISIBILITY_VA = 0x001A0BB0;
// NtClose in the title's imports (after the first four).
constexpr uint32_t kCloseImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE + 16;
constexpr uint32_t kFilesHandle = TITLE_FILES + 0x000;
constexpr int kBlockCounter = 7;  // the polling loop's own counter

// Argument bytes of the rows the library's table leaves unrecorded, as the
// interception reads them.
constexpr int32_t unrecorded_pop(int row) {
  switch (row) {
    case 18: case 30: case 37: case 39: case 51: case 54: case 63: case 64: case 68: case 72: case 74: case 75:
    case 78: case 81: case 91:
      return 0;
    case 41: case 42: case 46: case 56: case 65: case 84: return 8;
    case 43: return 20;
    case 53: case 61: case 71: return 12;
    case 69: return 16;
    case 77: return 24;
    default: return 4;  // one value: the render states, viewport, vertex shader, BlockOnTime's time
  }
}
constexpr uint32_t pop(int row, int32_t bytes) { return uint32_t(bytes >= 0 ? bytes : unrecorded_pop(row)); }

void ran(int row) { guest_write32(TD3_RUNS + 4 * uint32_t(row), guest_read32(TD3_RUNS + 4 * uint32_t(row)) + 1); }

// mov ecx,text / mov edx,TD3_LINE / call sub_00012480 (eax holds the value)
void say(uint32_t t, uint32_t return_va) {
  g_regs.ecx = TD3_TEXTS + 0x40 * t;
  g_regs.edx = TD3_LINE;
  recomp_call(sub_00012480, return_va);
}

// Which of the shell's entries the interception's table does not point at:
// one bit each for the setting read and write, the renderer-fatal call, the
// trace request, the GPU-model flag and the presenter's count.
uint32_t shell_hooks_missing() {
  const gpu::ShellHooks& h = gpu::Hooks();
  return (h.pc_setting != vxm_pc_setting ? 1u : 0u) | (h.pc_set_setting != vxm_pc_set_setting ? 2u : 0u) |
         (h.renderer_fatal != vxm_renderer_fatal ? 4u : 0u) | (h.trace_request != &vxm_trace_request ? 8u : 0u) |
         (h.gpu_model != &g_vxm_gpu_model ? 16u : 0u) | (h.host_presents != &nv2a_host_presents ? 32u : 0u);
}

// D3D_BlockOnTime (requested time at [esp+4]):
//   mov ecx,[3D83C8h] / mov edx,[ecx+2Ch] (target) / mov ecx,[ecx+30h] (watched)
//   (inserted: the interception's GPU wait with the device, target and requested time)
//   L: mov eax,edx / sub eax,[ecx] / mov ebx,edx / sub ebx,[esp+4] / cmp eax,ebx / jbe E
//      (every 1024th pass: the back-off at 3CAB40h) / jmp L
//   E: ret 4
void block_on_time() {
  ran(79);
  g_regs.ecx = guest_read32(TD3_DEVICE_POINTER);
  g_regs.edx = guest_read32(g_regs.ecx + 0x2C);
  d3d_block_on_time_wait(g_regs.ecx, g_regs.edx, guest_read32(g_regs.esp + 4));
  g_regs.ecx = guest_read32(g_regs.ecx + 0x30);
  for (;;) {
    g_regs.eax = g_regs.edx - guest_read32(g_regs.ecx);
    g_regs.ebx = g_regs.edx - guest_read32(g_regs.esp + 4);
    if (g_regs.eax <= g_regs.ebx) break;
    recomp_loop_pass(kBlockCounter, 0x003CAB40);
  }
  RECOMP_RET(4);
}

}  // namespace

extern "C" {

// The library's own code, reduced to its calling convention: returns
// TITLE_D3D_ORIG_EAX with its row in the low byte; BlockOnTime's as above.
#define X(row, digits, name, bytes, r1, r2, r3) \
  void d3d_orig_##digits(void) {                \
    RECOMP_ENTRY(0x##digits);                   \
    if ((row) == 79) return block_on_time();    \
    title_d3d_mirror_row(row);                  \
    ran(row);                                   \
    g_regs.eax = TITLE_D3D_ORIG_EAX | (row);    \
    RECOMP_RET(pop(row, bytes));                \
  }
#include "d3d/front/d3d_rows.inc"
#undef X

// The wrappers the scenario calls by name.
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
void sub_003D2800(void);

// The start of a visibility test: inc dword [TD3_VIS_RUNS] / ret
void d3d_orig_001A0BB0(void) {
  RECOMP_ENTRY(VISIBILITY_VA);
  guest_write32(TD3_VIS_RUNS, guest_read32(TD3_VIS_RUNS) + 1);
  RECOMP_RET(0);
}

// The game's GPU-load measurement at the frame's end, reduced to its
// result: mov eax,1 / mov edx,2 / ret
void sub_0030E060(void) {
  RECOMP_ENTRY(FRAME_VA);
  g_regs.eax = 1;
  g_regs.edx = 2;
  RECOMP_RET(0);
}

// cmp dword [TITLE_FILES_RUN],0 / je leave
// mov ecx,1 (open) / mov edx,TD3_OA / call sub_00011EC0 / test eax,eax / jnz leave
// push [FILES_HANDLE] / call [NtClose]
// push ebx / push esi / push edi / mov esi,esp / mov [3D83C8h],TD3_DEVICE
// push 0 / xor eax,eax / xor ecx,ecx / call Direct3D_CreateDevice / mov eax,[3D9588h] / say KICKOFF
// push 0 / push TD3_SURFACE / call SetRenderTarget
// mov eax,1 / mov edx,TD3_MATRIX / call [SetTransform] (indirect) / say TRANSFORM
// mov ecx,300h / mov edx,1 / call SetRenderState_Simple / say SIMPLE
// push 405h / call SetRenderState_CullMode
// push 5 / xor ecx,ecx / mov eax,3 / call DrawVertices / say DRAW
// mov ebx,2 / P: mov [D21698h],42C80000h (100.0) / xor eax,eax / call D3DDevice_Swap / dec ebx / jnz P
// mov eax,[D21698h] / say CPU_LOAD
// mov [D21690h],1 / mov [D21694h],2 / call [30E060h] (indirect) / mov edi,eax / or edi,edx
// mov eax,[D21690h] / or eax,[D21694h] / say GPU_LOAD / mov eax,edi / say FRAME
// push 3 / call D3D_BlockOnTime / say BLOCK
// call [1A0BB0h] (indirect) / mov eax,[TD3_VIS_RUNS] / say VISIBILITY
// call sub_003CAE80 / say FLUSH
// xor eax,eax / xor ecx,ecx / R: cmp [TD3_RUNS+ecx*4],0 / setne dl / add eax,edx / inc ecx / cmp ecx,94 / jb R / say ROWS
// mov eax,esp / sub eax,esi / say STACK
// (the shell's table as the interception sees it) / say HOOKS
// xor eax,eax / say DONE / pop edi / pop esi / pop ebx
// leave: ret
void sub_003D2800(void) {
  RECOMP_ENTRY(TITLE_D3D_SCENARIO);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  g_regs.ecx = 1;
  g_regs.edx = TD3_OA;
  recomp_call(sub_00011EC0, 0x003D2812);
  if (g_regs.eax != 0) RECOMP_RET(0);
  recomp_push32(guest_read32(kFilesHandle));
  recomp_icall(guest_read32(kCloseImport), 0x003D281C);
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  g_regs.esi = g_regs.esp;
  guest_write32(TD3_DEVICE_POINTER, TD3_DEVICE);

  recomp_push32(0);
  g_regs.eax = 0;
  g_regs.ecx = 0;
  recomp_call(sub_003CC310, 0x003D2830);
  g_regs.eax = guest_read32(TD3_KICKOFF);
  say(TD3_T_KICKOFF, 0x003D283A);

  recomp_push32(0);
  recomp_push32(TD3_SURFACE);
  recomp_call(sub_003C6A80, 0x003D2848);

  g_regs.eax = 1;
  g_regs.edx = TD3_MATRIX;
  recomp_icall(0x003C7160, 0x003D2856);
  say(TD3_T_TRANSFORM, 0x003D2860);

  g_regs.ecx = 0x300;
  g_regs.edx = 1;
  recomp_call(sub_003C5C60, 0x003D286E);
  say(TD3_T_SIMPLE, 0x003D2878);

  recomp_push32(0x405);
  recomp_call(sub_003C5340, 0x003D2882);

  recomp_push32(5);
  g_regs.ecx = 0;
  g_regs.eax = 3;
  recomp_call(sub_003C9A70, 0x003D2892);
  say(TD3_T_DRAW, 0x003D289C);

  g_regs.ebx = 2;
  do {
    guest_write32(GAME_CPU_LOAD, 0x42C80000u);
    g_regs.eax = 0;
    recomp_call(sub_003CC160, 0x003D28B4);
  } while (--g_regs.ebx != 0);
  g_regs.eax = guest_read32(GAME_CPU_LOAD);
  say(TD3_T_CPU_LOAD, 0x003D28C4);

  guest_write32(GAME_GPU_LOAD, 1);
  guest_write32(GAME_GPU_LOAD + 4, 2);
  recomp_icall(FRAME_VA, 0x003D28DC);
  g_regs.edi = g_regs.eax | g_regs.edx;
  g_regs.eax = guest_read32(GAME_GPU_LOAD) | guest_read32(GAME_GPU_LOAD + 4);
  say(TD3_T_GPU_LOAD, 0x003D28F0);
  g_regs.eax = g_regs.edi;
  say(TD3_T_FRAME, 0x003D28FA);

  recomp_push32(3);
  recomp_call(sub_003CAA10, 0x003D2904);
  say(TD3_T_BLOCK, 0x003D290E);

  recomp_icall(VISIBILITY_VA, 0x003D2914);
  g_regs.eax = guest_read32(TD3_VIS_RUNS);
  say(TD3_T_VISIBILITY, 0x003D2922);

  recomp_call(sub_003CAE80, 0x003D2928);
  say(TD3_T_FLUSH, 0x003D2932);

  g_regs.eax = 0;
  for (g_regs.ecx = 0; g_regs.ecx < 94; ++g_regs.ecx) g_regs.eax += guest_read32(TD3_RUNS + 4 * g_regs.ecx) != 0;
  say(TD3_T_ROWS, 0x003D2950);

  g_regs.eax = g_regs.esp - g_regs.esi;
  say(TD3_T_STACK, 0x003D295C);

  g_regs.eax = shell_hooks_missing();
  say(TD3_T_HOOKS, 0x003D2968);

  g_regs.eax = 0;
  say(TD3_T_DONE, 0x003D2972);
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"
