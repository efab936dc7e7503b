// The title's Direct3D program in translated-code form: the boot looks for its
// flag files, lets the title's own preparation run, creates the device
// through the interception's wrapper, places the scenes' resources and hands
// the frames to a guest thread, waiting for it before the title goes on. The
// thread draws each scene's frames, every frame ended by Swap, and names
// each frame in the log so that the tests can find its picture.
#include "tests/title/title_d3d_program.h"

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_files.h"

namespace {

using namespace td3s;

// Imports after the first four: KeDelayExecutionThread at +20,
// KeInitializeEvent at +24, PsCreateSystemThreadEx at +28.
constexpr uint32_t kImports = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE;
constexpr uint32_t kSetEventImport = TITLE_IMPORTS + 4;
constexpr uint32_t kWaitImport = TITLE_IMPORTS + 8;
constexpr uint32_t kInitEventImport = kImports + 24;
constexpr uint32_t kCreateThreadImport = kImports + 28;
constexpr uint32_t kDelayImport = kImports + 20;
// The title's system-thread start-up: calls the start routine with its
// context, then ends the thread.
constexpr uint32_t kThreadStartUp = 0x00011F40;

void say(uint32_t t, uint32_t return_va) { td3s::say(TD3P_TEXTS, t, return_va); }

// Scene n's routine, or null where its part is not linked.
recomp_func_t scene_routine(uint32_t n) {
  static constexpr recomp_func_t kRoutines[TD3P_SCENES] = {sub_003D3500, sub_003D3580, sub_003D3600, sub_003D3680,
                                                           sub_003D3700, sub_003D3780, sub_003D3800, sub_003D3880};
  return kRoutines[n - 1];
}

// Odd scenes are called by name; even ones through the title's table, as the
// game calls through its own function pointers:
// mov eax,[TD3P_SCENE] / test al,1 / jz T / call sub_ (by scene) / jmp E
// T: call [TD3P_SCENE_TABLE+eax*4-4]
// E:
void draw_scene(uint32_t n, uint32_t return_va) {
  const recomp_func_t routine = scene_routine(n);
  if (routine == nullptr) return;
  if (n & 1)
    recomp_call(routine, return_va);
  else
    recomp_icall(guest_read32(TD3P_SCENE_TABLE + 4 * (n - 1)), return_va + 8);
}

// cmp dword [TD3P_HOLD],0 / jz N / push interval / push 0 / push 0 / call [KeDelayExecutionThread]
// N:
void hold(uint32_t interval, uint32_t return_va) {
  if (guest_read32(TD3P_HOLD) == 0) return;
  recomp_push32(interval);
  recomp_push32(0);
  recomp_push32(0);
  recomp_icall(guest_read32(kDelayImport), return_va);
}

}  // namespace

extern "C" {

// The frame thread (context: the event to set when done), stdcall:
// push ebx / push esi / mov esi,esp
// (the sound scene once, where linked) / (hold TD3P_HOLD_START)
// A: mov [TD3P_SCENE],1
// S: mov [TD3P_FRAME],0
// F: (scene and frame) say SCENE / (the scene's routine) / call Swap /
//   (hold TD3P_HOLD_FRAME, or TD3P_HOLD_LONG when [TD3P_HOLD] is 2) / inc [TD3P_FRAMES]
//    mov eax,[TD3P_LIMIT] / test eax,eax / jz N / cmp [TD3P_FRAMES],eax / jae D
// N: inc [TD3P_FRAME] / (below the scene's frames) jb F / inc [TD3P_SCENE] / cmp [TD3P_SCENE],8 / jbe S
//    cmp [TD3P_LIMIT],0 / jnz A
// D: mov [TD3P_SCENE],0 / mov eax,esp / sub eax,esi / say STACK / mov eax,[TD3P_FRAMES] / say DONE
// push 0 / push 0 / push [esp+14h] / call [KeSetEvent] / pop esi / pop ebx / xor eax,eax / ret 4
void sub_003D3480(void) {
  RECOMP_ENTRY(TD3P_THREAD);
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  g_regs.esi = g_regs.esp;
  if (recomp_func_t sound = sub_003D3900) recomp_call(sound, 0x003D3488);
  hold(TD3P_HOLD_START, 0x003D3490);
  for (;;) {
    for (guest_write32(TD3P_SCENE, 1); guest_read32(TD3P_SCENE) <= TD3P_SCENES;
         guest_write32(TD3P_SCENE, guest_read32(TD3P_SCENE) + 1)) {
      const uint32_t n = guest_read32(TD3P_SCENE);
      for (guest_write32(TD3P_FRAME, 0); guest_read32(TD3P_FRAME) < kTitleD3dProgramFrames[n];
           guest_write32(TD3P_FRAME, guest_read32(TD3P_FRAME) + 1)) {
        g_regs.eax = n << 16 | guest_read32(TD3P_FRAME);
        say(TD3P_T_SCENE, 0x003D3498);
        draw_scene(n, 0x003D34A0);
        swap(0x003D34B0);
        hold(guest_read32(TD3P_HOLD) == 2 ? TD3P_HOLD_LONG : TD3P_HOLD_FRAME, 0x003D34B8);
        guest_write32(TD3P_FRAMES, guest_read32(TD3P_FRAMES) + 1);
        const uint32_t limit = guest_read32(TD3P_LIMIT);
        if (limit != 0 && guest_read32(TD3P_FRAMES) >= limit) goto done;
      }
    }
    if (guest_read32(TD3P_LIMIT) == 0) break;
  }
done:
  guest_write32(TD3P_SCENE, 0);
  g_regs.eax = g_regs.esp - g_regs.esi;
  say(TD3P_T_STACK, 0x003D34D0);
  g_regs.eax = guest_read32(TD3P_FRAMES);
  say(TD3P_T_DONE, 0x003D34D8);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(g_regs.esp + 0x14));
  recomp_icall(guest_read32(kSetEventImport), 0x003D34E8);
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  g_regs.eax = 0;
  RECOMP_RET(4);
}

// cmp dword [TITLE_FILES_RUN],0 / je leave / (flag file) / jnz leave
// (long flag file) / jnz P / mov [TD3P_LIMIT],TD3P_LONG_FRAMES
// P: (hold flag file) / jnz L / mov [TD3P_HOLD],1
// L: (long hold flag file) / jnz Q / mov [TD3P_HOLD],2
// Q: (the title's preparation, where linked) / push ebx / push esi
// (place the scenes' resources) / jz out
// (create the device, probe until taken, presents counted) / say TAKEN / mov eax,[TD3P_COUNT] / say WAITED
// push 0 / push 1 / push TD3P_EVENT / call [KeInitializeEvent]
// push 11F40h / push 0 / push 0 / push TD3P_EVENT / push 3D3480h /
//   push 0 / push 0 / push 0 / push 0 / push TD3P_THREAD_HANDLE / call [PsCreateSystemThreadEx]
// push 0 / push 0 / push 0 / push 0 / push TD3P_EVENT / call [KeWaitForSingleObject]
// out: pop esi / pop ebx
// leave: ret
void sub_003D3400(void) {
  RECOMP_ENTRY(TD3P_BOOT);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  if (flag_missing(TD3P_OA, 0x003D3412)) RECOMP_RET(0);
  if (!flag_missing(TD3P_LONG_OA, 0x003D3420)) guest_write32(TD3P_LIMIT, TD3P_LONG_FRAMES);
  if (!flag_missing(TD3P_HOLD_OA, 0x003D3428)) guest_write32(TD3P_HOLD, 1);
  if (!flag_missing(TD3P_HOLD_LONG_OA, 0x003D342C)) guest_write32(TD3P_HOLD, 2);
  if (title_d3d_program_prepare) title_d3d_program_prepare();
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  if (title_d3d_program_place(0x003D3430) == 0) goto out;
  start_device(TD3P_COUNT, 0x003D3438);
  say(TD3P_T_TAKEN, 0x003D3440);
  g_regs.eax = guest_read32(TD3P_COUNT);
  say(TD3P_T_WAITED, 0x003D3448);

  recomp_push32(0);
  recomp_push32(1);
  recomp_push32(TD3P_EVENT);
  recomp_icall(guest_read32(kInitEventImport), 0x003D3452);
  recomp_push32(kThreadStartUp);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(TD3P_EVENT);
  recomp_push32(TD3P_THREAD);
  for (int i = 0; i < 4; ++i) recomp_push32(0);
  recomp_push32(TD3P_THREAD_HANDLE);
  recomp_icall(guest_read32(kCreateThreadImport), 0x003D3466);
  for (int i = 0; i < 4; ++i) recomp_push32(0);
  recomp_push32(TD3P_EVENT);
  recomp_icall(guest_read32(kWaitImport), 0x003D3474);
out:
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"
