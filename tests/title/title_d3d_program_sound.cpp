// The Direct3D program's DirectSound scene in translated-code form: the same
// calls as the title's tone scenario (create, buffer, lock, fill, unlock,
// play), with a 1 kHz sine that keeps looping while the scenes run. With the
// host mixer the wrappers take every call; with the emulated audio unit the
// title's own library code runs them, which leaves the device and the lock
// pointer unset.
#include "tests/title/title_d3d_program_sound.h"

#include "d3d/front/dsound/ds_rows.h"
#include "runtime/recomp_ops.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_dsound.h"

extern "C" {
#define SOUND_WRAPPER(row, digits, name, bytes) void sub_##digits(void);
#define SOUND_NONE(row)
VXM_DS_ROWS(SOUND_WRAPPER, SOUND_NONE)
#undef SOUND_WRAPPER
#undef SOUND_NONE
void sub_003D3C00(void);
}

namespace {

// The sine's recurrence y(n+1) = 2 cos(w) y(n) - y(n-1), w = 2 pi / period,
// with 2 cos(w) in 2.14 fixed point; y(1) = amplitude x sin(w).
constexpr int32_t kTwoCos = 32487;
constexpr int32_t kFirst = 1044;
constexpr uint32_t kMaxWaits = 100;  // 1 s of 10 ms waits

void say(uint32_t t, uint32_t return_va) { td3s::say(TD3P_SOUND_TEXTS, t, return_va); }

// Runs of the title's own DirectSound code so far (its kept translations).
uint32_t own_runs() {
  uint32_t n = 0;
  for (int row = 0; row < 36; ++row) n += title_dsound_calls(row);
  return n;
}

}  // namespace

extern "C" {

// push ebx / push esi / push edi / (own runs so far) / push eax
// push 0 / push DEVICE / push 0 / call DirectSoundCreate / say CREATE
// push 0 / push BUFFER / push DESC / push [DEVICE] / call IDirectSound_CreateSoundBuffer
// push 2 (whole buffer) / push LOCKED+12 / push LOCKED+8 / push LOCKED+4 / push LOCKED / push 0 / push 0 /
//   push [BUFFER] / call IDirectSoundBuffer_Lock
// mov edi,[LOCKED] / test edi,edi / jz U
// xor ebx,ebx / mov esi,FIRST / mov word [edi],0 / mov word [edi+2],0 / mov ecx,PERIOD-1 / add edi,4
// P: mov [edi],si / mov [edi+2],si / mov eax,esi / imul eax,TWO_COS / sar eax,14 / sub eax,ebx /
//    mov ebx,esi / mov esi,eax / add edi,4 / loop P                      (one period)
// mov ecx,[LOCKED+4] / shr ecx,2 / sub ecx,PERIOD
// R: mov eax,[edi-PERIOD*4] / mov [edi],eax / add edi,4 / loop R         (repeated to the end)
// U: push [LOCKED+12] / push [LOCKED+8] / push [LOCKED+4] / push [LOCKED] / push [BUFFER] /
//   call IDirectSoundBuffer_Unlock
// push 1 (looping) / push 0 / push 0 / push [BUFFER] / call IDirectSoundBuffer_Play / say PLAY
// cmp dword [DEVICE],0 / je O / mov esi,MAX_WAITS
// W: (wait 10 ms) / push CURSORS+4 / push CURSORS / push [BUFFER] / call IDirectSoundBuffer_GetCurrentPosition
//    cmp dword [CURSORS],0 / jne O / dec esi / jnz W              (until the mixer has played some)
// O: mov eax,[CURSORS] / say CURSOR / pop ecx / (own runs) / sub eax,ecx / say OWN
// cmp dword [TD3P_LIMIT],0 / je E / call sub_003D3C00            (the long run: the gate log)
// E: pop edi / pop esi / pop ebx / ret
void sub_003D3900(void) {
  RECOMP_ENTRY(TD3P_SOUND_CODE);
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  recomp_push32(own_runs());
  recomp_push32(0);
  recomp_push32(TD3P_SOUND_DEVICE);
  recomp_push32(0);
  recomp_call(sub_0037CEEF, 0x003D3914);
  say(TD3P_SOUND_T_CREATE, 0x003D391C);
  recomp_push32(0);
  recomp_push32(TD3P_SOUND_BUFFER);
  recomp_push32(TD3P_SOUND_DESC);
  recomp_push32(guest_read32(TD3P_SOUND_DEVICE));
  recomp_call(sub_0037CC9B, 0x003D3934);
  recomp_push32(2);
  recomp_push32(TD3P_SOUND_LOCKED + 12);
  recomp_push32(TD3P_SOUND_LOCKED + 8);
  recomp_push32(TD3P_SOUND_LOCKED + 4);
  recomp_push32(TD3P_SOUND_LOCKED);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(TD3P_SOUND_BUFFER));
  recomp_call(sub_0037B830, 0x003D395A);
  g_regs.edi = guest_read32(TD3P_SOUND_LOCKED);
  if (g_regs.edi != 0) {
    g_regs.ebx = 0;
    g_regs.esi = kFirst;
    guest_write16(g_regs.edi, 0);
    guest_write16(g_regs.edi + 2, 0);
    g_regs.edi += 4;
    for (g_regs.ecx = TD3P_SOUND_PERIOD - 1; g_regs.ecx != 0; --g_regs.ecx) {
      guest_write16(g_regs.edi, uint16_t(g_regs.esi));
      guest_write16(g_regs.edi + 2, uint16_t(g_regs.esi));
      g_regs.eax = uint32_t((int32_t(g_regs.esi) * kTwoCos) >> 14) - g_regs.ebx;
      g_regs.ebx = g_regs.esi;
      g_regs.esi = g_regs.eax;
      g_regs.edi += 4;
    }
    for (g_regs.ecx = (guest_read32(TD3P_SOUND_LOCKED + 4) >> 2) - TD3P_SOUND_PERIOD; g_regs.ecx != 0; --g_regs.ecx) {
      g_regs.eax = guest_read32(g_regs.edi - TD3P_SOUND_PERIOD * 4);
      guest_write32(g_regs.edi, g_regs.eax);
      g_regs.edi += 4;
    }
  }
  recomp_push32(guest_read32(TD3P_SOUND_LOCKED + 12));
  recomp_push32(guest_read32(TD3P_SOUND_LOCKED + 8));
  recomp_push32(guest_read32(TD3P_SOUND_LOCKED + 4));
  recomp_push32(guest_read32(TD3P_SOUND_LOCKED));
  recomp_push32(guest_read32(TD3P_SOUND_BUFFER));
  recomp_call(sub_0037A95D, 0x003D39B0);
  recomp_push32(1);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(TD3P_SOUND_BUFFER));
  recomp_call(sub_0037B758, 0x003D39C0);
  say(TD3P_SOUND_T_PLAY, 0x003D39C8);
  if (guest_read32(TD3P_SOUND_DEVICE) != 0) {
    g_regs.esi = kMaxWaits;
    do {
      td3s::wait_10ms(0x003D39D8);
      recomp_push32(TD3P_SOUND_CURSORS + 4);
      recomp_push32(TD3P_SOUND_CURSORS);
      recomp_push32(guest_read32(TD3P_SOUND_BUFFER));
      recomp_call(sub_0037B7F4, 0x003D39E8);
    } while (guest_read32(TD3P_SOUND_CURSORS) == 0 && --g_regs.esi != 0);
  }
  g_regs.eax = guest_read32(TD3P_SOUND_CURSORS);
  say(TD3P_SOUND_T_CURSOR, 0x003D39F0);
  g_regs.ecx = recomp_pop32();
  g_regs.eax = own_runs() - g_regs.ecx;
  say(TD3P_SOUND_T_OWN, 0x003D39F8);
  if (guest_read32(TD3P_LIMIT) != 0) recomp_call(sub_003D3C00, 0x003D39FD);
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"
