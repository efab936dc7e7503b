// The title's DirectSound code in translated-code form: the kept translations
// of the intercepted library functions, one per row, each popping what the
// library would; and a scenario that creates a sound buffer, fills it with a
// square wave, plays it until the mixer has taken some of it (1 s at most)
// and releases it, then reports whether the host mixer served it or the
// title's own library code ran.
#include "d3d/front/dsound/ds_rows.h"
#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_dsound.h"
#include "tests/title/title_dsound_layout.h"
#include "tests/title/title_files.h"

namespace {

TitleDsoundCall s_last;
uint32_t s_calls[36];

void ran(int row) {
  s_last = {row, g_regs.esp, g_regs.eax};
  ++s_calls[row];
}

// KeDelayExecutionThread in the title's imports (after the first four).
constexpr uint32_t kDelayImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE + 20;

}  // namespace

TitleDsoundCall title_dsound_last() { return s_last; }
uint32_t title_dsound_calls(int row) { return row >= 0 && row < 36 ? s_calls[row] : 0; }
void title_dsound_forget() {
  s_last = {};
  for (uint32_t& n : s_calls) n = 0;
}

// The library's own code, reduced to its calling convention: stdcall,
// returns TITLE_DS_ORIG_EAX.
#define TITLE_DS_ORIG(row, digits, name, bytes) \
  void dsound_orig_##digits(void) {             \
    RECOMP_ENTRY(0x##digits);                   \
    ran(row);                                   \
    g_regs.eax = TITLE_DS_ORIG_EAX;             \
    RECOMP_RET(bytes);                          \
  }
#define TITLE_DS_WRAPPER(row, digits, name, bytes) void sub_##digits(void);
#define TITLE_DS_NONE(row)

extern "C" {

VXM_DS_ROWS(TITLE_DS_ORIG, TITLE_DS_NONE)
VXM_DS_ROWS(TITLE_DS_WRAPPER, TITLE_DS_NONE)

void sub_0037D100(void);

// Debug print of message ecx: mov eax,1 / lea ecx,[TD_MESSAGES+ecx*8] / int 2Dh / ret
void sub_0037D100(void) {
  RECOMP_ENTRY(0x0037D100);
  g_regs.eax = 1;
  g_regs.ecx = TD_MESSAGES + g_regs.ecx * 8;
  recomp_debug_int2d();
  RECOMP_RET(0);
}

// cmp dword [TITLE_FILES_RUN],0 / je out
// push 0 / push TD_DEVICE / push 0 / call DirectSoundCreate
// mov eax,[TD_DEVICE] / test eax,eax / jz own
// push 0 / push TD_BUFFER / push TD_DESC / push eax / call IDirectSound_CreateSoundBuffer
// push 2 (whole buffer) / push TD_LOCKED+12 / push TD_LOCKED+8 / push TD_LOCKED+4 / push TD_LOCKED /
//   push 0 / push 0 / push [TD_BUFFER] / call IDirectSoundBuffer_Lock
// mov edi,[TD_LOCKED] / mov ecx,[TD_LOCKED+4] / shr ecx,2 / xor edx,edx
// L: test dl,40h / mov eax,1F401F40h / jz H / mov eax,E0C0E0C0h
// H: mov [edi],eax / add edi,4 / inc edx / loop L                     (375 Hz square wave)
// push [TD_LOCKED+12] / push [TD_LOCKED+8] / push [TD_LOCKED+4] / push [TD_LOCKED] /
//   push [TD_BUFFER] / call IDirectSoundBuffer_Unlock
// push 1 (looping) / push 0 / push 0 / push [TD_BUFFER] / call IDirectSoundBuffer_Play
// mov esi,50
// W: push TD_WAIT / push 0 / push 0 / call [KeDelayExecutionThread]
// push TD_PLAYED+4 / push TD_PLAYED / push [TD_BUFFER] / call IDirectSoundBuffer_GetCurrentPosition
// cmp dword [TD_PLAYED],0 / jne S / dec esi / jnz W           (until the mixer has played some, 1 s at most)
// S: push [TD_BUFFER] / call IDirectSoundBuffer_Stop
// push [TD_BUFFER] / call IDirectSoundBuffer_Release
// push [TD_DEVICE] / call IDirectSound_Release
// mov ecx,TD_MSG_MIXER / call sub_0037D100 / ret
// own: mov ecx,TD_MSG_OWN / call sub_0037D100
// out: ret
void sub_0037D000(void) {
  RECOMP_ENTRY(0x0037D000);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  recomp_push32(0);
  recomp_push32(TD_DEVICE);
  recomp_push32(0);
  recomp_call(sub_0037CEEF, 0x0037D012);
  g_regs.eax = guest_read32(TD_DEVICE);
  if (g_regs.eax == 0) goto own;
  recomp_push32(0);
  recomp_push32(TD_BUFFER);
  recomp_push32(TD_DESC);
  recomp_push32(g_regs.eax);
  recomp_call(sub_0037CC9B, 0x0037D02A);
  recomp_push32(2);
  recomp_push32(TD_LOCKED + 12);
  recomp_push32(TD_LOCKED + 8);
  recomp_push32(TD_LOCKED + 4);
  recomp_push32(TD_LOCKED);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(TD_BUFFER));
  recomp_call(sub_0037B830, 0x0037D050);
  g_regs.edi = guest_read32(TD_LOCKED);
  g_regs.ecx = guest_read32(TD_LOCKED + 4) >> 2;
  g_regs.edx = 0;
  while (g_regs.ecx != 0) {
    g_regs.eax = (g_regs.edx & 0x40) ? 0xE0C0E0C0u : 0x1F401F40u;
    guest_write32(g_regs.edi, g_regs.eax);
    g_regs.edi += 4;
    g_regs.edx += 1;
    g_regs.ecx -= 1;
  }
  recomp_push32(guest_read32(TD_LOCKED + 12));
  recomp_push32(guest_read32(TD_LOCKED + 8));
  recomp_push32(guest_read32(TD_LOCKED + 4));
  recomp_push32(guest_read32(TD_LOCKED));
  recomp_push32(guest_read32(TD_BUFFER));
  recomp_call(sub_0037A95D, 0x0037D080);
  recomp_push32(1);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(TD_BUFFER));
  recomp_call(sub_0037B758, 0x0037D090);
  g_regs.esi = 50;
  do {
    recomp_push32(TD_WAIT);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(kDelayImport), 0x0037D0A0);
    recomp_push32(TD_PLAYED + 4);
    recomp_push32(TD_PLAYED);
    recomp_push32(guest_read32(TD_BUFFER));
    recomp_call(sub_0037B7F4, 0x0037D0A4);
  } while (guest_read32(TD_PLAYED) == 0 && --g_regs.esi != 0);
  recomp_push32(guest_read32(TD_BUFFER));
  recomp_call(sub_0037B77C, 0x0037D0A8);
  recomp_push32(guest_read32(TD_BUFFER));
  recomp_call(sub_0037A962, 0x0037D0B0);
  recomp_push32(guest_read32(TD_DEVICE));
  recomp_call(sub_0037A947, 0x0037D0B8);
  g_regs.ecx = TD_MSG_MIXER;
  recomp_call(sub_0037D100, 0x0037D0C0);
  RECOMP_RET(0);
own:
  g_regs.ecx = TD_MSG_OWN;
  recomp_call(sub_0037D100, 0x0037D0C8);
  RECOMP_RET(0);
}

}  // extern "C"
