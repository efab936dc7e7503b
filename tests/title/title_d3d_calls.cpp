#include "tests/title/title_d3d_calls.h"

#include <bit>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_files.h"
#include "tests/title/title_gpu.h"

// The wrappers the scenes call by name.
extern "C" {
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace td3s {
namespace {

// NtClose and KeDelayExecutionThread in the title's imports.
constexpr uint32_t kImports = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE;
constexpr uint32_t kCloseImport = kImports + 16;
constexpr uint32_t kDelayImport = kImports + 20;
// MmAllocateContiguousMemory and MmGetPhysicalAddress.
constexpr uint32_t kAllocImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_GPU;
constexpr uint32_t kPhysicalImport = kAllocImport + 4;
constexpr uint32_t kFilesHandle = TITLE_FILES + 0x000;
constexpr uint32_t kColourMask = 0x358;  // all four channels written: 0x01010101
constexpr uint32_t kMaxWaits = 1500;     // 15 s of 10 ms waits

}  // namespace

// mov ecx,texts+40h*t / mov edx,TD3_LINE / call sub_00012480 (eax holds the value)
void say(uint32_t texts, uint32_t t, uint32_t return_va) {
  g_regs.ecx = texts + 0x40 * t;
  g_regs.edx = TD3_LINE;
  recomp_call(sub_00012480, return_va);
}

// mov ecx,1 (open) / mov edx,oa / call sub_00011EC0 / test eax,eax / jnz no
// push [FILES_HANDLE] / call [NtClose] / xor eax,eax / no: (eax nonzero)
uint32_t flag_missing(uint32_t oa, uint32_t return_va) {
  g_regs.ecx = 1;
  g_regs.edx = oa;
  recomp_call(sub_00011EC0, return_va);
  if (g_regs.eax != 0) return g_regs.eax;
  recomp_push32(guest_read32(kFilesHandle));
  recomp_icall(guest_read32(kCloseImport), return_va + 10);
  return 0;
}

// push TD3S_INTERVAL / push 0 / push 0 / call [KeDelayExecutionThread]
void wait_10ms(uint32_t return_va) {
  recomp_push32(TD3S_INTERVAL);
  recomp_push32(0);
  recomp_push32(0);
  recomp_icall(guest_read32(kDelayImport), return_va);
}

// mov ecx,method / mov edx,value / call SetRenderState_Simple
// (where the game's table of simple render states lists the method, the
// value is kept beside it as the library keeps it: the interception copies
// the table before every draw)
void simple(uint32_t method, uint32_t value, uint32_t return_va) {
  g_regs.ecx = method;
  g_regs.edx = value;
  recomp_call(sub_003C5C60, return_va);
  for (uint32_t i = 0; i < TD3_SIMPLE_STATES; ++i)
    if (guest_read32(TD3_SIMPLE_METHODS + 4 * i) == method) guest_write32(TD3_SIMPLE_VALUES + 4 * i, value);
}

// push stencil / push z / push colour / push flags / push 0 / push 0 / call Clear
void clear(uint32_t flags, uint32_t colour, float z, uint32_t stencil, uint32_t return_va) {
  recomp_push32(stencil);
  recomp_push32(std::bit_cast<uint32_t>(z));
  recomp_push32(colour);
  recomp_push32(flags);
  recomp_push32(0);
  recomp_push32(0);
  recomp_call(sub_003CA270, return_va);
}

// xor eax,eax / call D3DDevice_Swap
void swap(uint32_t return_va) {
  g_regs.eax = 0;
  recomp_call(sub_003CC160, return_va);
}

// The library keeps the stages in its table without an intercepted call.
void stages(bool textured) {
  const uint32_t s0 = TD3S_STAGE_TABLE, s1 = TD3S_STAGE_TABLE + 128;
  guest_write32(s0 + 4 * 12, 2);  // colour: the first argument
  guest_write32(s0 + 4 * 14, textured ? 2 : 0);  // the texture or the diffuse colour
  guest_write32(s0 + 4 * 16, 2);  // alpha: the same
  guest_write32(s0 + 4 * 18, textured ? 2 : 0);
  guest_write32(s0 + 4 * 3, 1);  // point magnification and minification, no mip levels
  guest_write32(s0 + 4 * 4, 1);
  guest_write32(s0 + 4 * 5, 0);
  guest_write32(s1 + 4 * 12, 1);  // stage 1 off
  guest_write32(s1 + 4 * 16, 1);
}

// push texture / mov eax,stage / call SetTexture
void texture(uint32_t stage, uint32_t header, uint32_t return_va) {
  recomp_push32(header);
  g_regs.eax = stage;
  recomp_call(sub_003C79A0, return_va);
  if (stage == 0) stages(header != 0);
}

// push primitive / mov ecx,first / mov eax,count / call DrawVertices
void draw(uint32_t primitive, uint32_t first, uint32_t count, uint32_t return_va) {
  recomp_push32(primitive);
  g_regs.ecx = first;
  g_regs.eax = count;
  recomp_call(sub_003C9A70, return_va);
}

// push shader / call SetVertexShader / push stride / xor eax,eax / mov ebx,vb / call SetStreamSource
void vertices(uint32_t shader, uint32_t vb, uint32_t stride, uint32_t return_va) {
  recomp_push32(shader);
  recomp_call(sub_003C9030, return_va);
  recomp_push32(stride);
  g_regs.eax = 0;
  g_regs.ebx = vb;
  recomp_call(sub_003C8710, return_va + 8);
}

// push depth / push surface / call SetRenderTarget / (the vertices)
void bind_target(uint32_t surface, uint32_t depth, uint32_t shader, uint32_t vb, uint32_t stride,
                 uint32_t return_va) {
  recomp_push32(depth);
  recomp_push32(surface);
  recomp_call(sub_003C6A80, return_va);
  vertices(shader, vb, stride, return_va + 8);
}

// mov [TD3S_RENDER_STATES+index*4],value
void render_state(uint32_t index, uint32_t value) { guest_write32(TD3S_RENDER_STATES + 4 * index, value); }

// cmp dword [block],0 / jnz done
// push bytes / call [MmAllocateContiguousMemory] / mov [block],eax / test eax,eax / jz done
// push eax / call [MmGetPhysicalAddress] / mov edx,eax
// done: mov eax,[block]
uint32_t contiguous(uint32_t block, uint32_t bytes, bool* fresh, uint32_t return_va) {
  *fresh = false;
  if (guest_read32(block) == 0) {
    recomp_push32(bytes);
    recomp_icall(guest_read32(kAllocImport), return_va);
    guest_write32(block, g_regs.eax);
    if (g_regs.eax != 0) {
      recomp_push32(g_regs.eax);
      recomp_icall(guest_read32(kPhysicalImport), return_va + 16);
      g_regs.edx = g_regs.eax;
      *fresh = true;
    }
  }
  g_regs.eax = guest_read32(block);
  return g_regs.eax;
}

// mov esi,from / mov edi,to / mov ecx,bytes/4 / rep movsd
void copy(uint32_t to, uint32_t from, uint32_t bytes) {
  for (uint32_t i = 0; i < bytes; i += 4) guest_write32(to + i, guest_read32(from + i));
}

// mov [3D83C8h],TD3_DEVICE / push 0 / xor eax,eax / xor ecx,ecx / call Direct3D_CreateDevice
// mov [counter],0 / W: (SetRenderState_Simple 358h) / test eax,eax / jz R / call Swap / (wait 10 ms) /
//    inc [counter] / cmp [counter],1500 / jb W
// R:
uint32_t start_device(uint32_t counter, uint32_t return_va) {
  guest_write32(TD3_DEVICE_POINTER, TD3_DEVICE);
  recomp_push32(0);
  g_regs.eax = 0;
  g_regs.ecx = 0;
  recomp_call(sub_003CC310, return_va);
  for (guest_write32(counter, 0);;) {
    simple(kColourMask, 0x01010101, return_va + 0x0C);
    if (g_regs.eax == 0) break;
    swap(return_va + 0x14);
    wait_10ms(return_va + 0x20);
    guest_write32(counter, guest_read32(counter) + 1);
    if (guest_read32(counter) >= kMaxWaits) break;
  }
  return g_regs.eax;
}

}  // namespace td3s
