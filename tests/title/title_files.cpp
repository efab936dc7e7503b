// The test title's file and hand-over scenario in translated-code form: a
// system thread writes a save into "U:\" (the save folder's user data)
// through NtCreateFile, NtWriteFile and NtClose and sets an event the main
// thread waits for; a timer's DPC sets another; everything is reported
// through the debug service (int 2Dh). On a fresh start with
// "D:\launch-arcade" in the game folder the title fills a launch data page
// and asks the kernel for the arcade executable; started again with a page,
// it reports the page instead. With "D:\linger" in the game folder it then
// stays, for a program whose window the user closes.
#include <cstring>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_files.h"
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"

namespace {

// Layout of TITLE_FILES.
enum : uint32_t {
  F_HANDLE = TITLE_FILES + 0x000,
  F_RUN = TITLE_FILES_RUN,
  F_IOSB = TITLE_FILES + 0x010,
  F_OA_SAVE = TITLE_FILES + 0x020,  // OBJECT_ATTRIBUTES: root, name, attributes
  F_NAME_SAVE = TITLE_FILES + 0x040,  // ANSI_STRING
  F_OA_FLAG = TITLE_FILES + 0x050,
  F_NAME_FLAG = TITLE_FILES + 0x060,
  F_TEXT_SAVE = TITLE_FILES + 0x100,
  F_TEXT_FLAG = TITLE_FILES + 0x140,
  F_CONTENT = TITLE_FILES + 0x200,
  F_MESSAGES = TITLE_FILES + 0x300,  // counted strings, 8 bytes each
  F_MESSAGE_TEXT = TITLE_FILES + 0x400,  // 0x40 bytes per message
  F_LAUNCH_PATH = TITLE_FILES + 0x800,
  F_LAUNCH_DATA = TITLE_FILES + 0x840,
  F_SHOW = TITLE_FILES + 0x900,  // counted string over page text
  F_OA_LINGER = TITLE_FILES + 0x910,
  F_NAME_LINGER = TITLE_FILES + 0x920,
  F_INTERVAL = TITLE_FILES + 0x930,  // 64-bit relative wait of 100 ms
  F_TEXT_LINGER = TITLE_FILES + 0x940,
  F_EV_SAVED = TITLE_FILES + 0xA00,  // events: 16-byte headers
  F_EV_TIMER = TITLE_FILES + 0xA10,
  F_THREAD = TITLE_FILES + 0xA20,    // the save thread's handle
  F_TIMER = TITLE_FILES + 0xA40,     // 40-byte timer
  F_DPC = TITLE_FILES + 0xA80,       // 32-byte DPC
  F_DUE = TITLE_FILES + 0xAA0,       // 64-bit relative due time: 20 ms
  IMP = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE,
};

enum Message : uint32_t {
  MSG_SAVED,
  MSG_SAVE_FAILED,
  MSG_LAUNCHING,
  MSG_LAUNCH_FAILED,
  MSG_PAGE_BACK,
  MSG_DONE,
  MSG_LINGER,
  MSG_THREAD,
  MSG_TIMER,
  MSG_COUNT,
};
const char* const kMessages[MSG_COUNT] = {
    "title: save written to U:\\title-save.txt",
    "title: save could not be written",
    "title: asking the kernel for Selmarch.xbe",
    "title: the launch returned",
    "title: started with a launch data page:",
    "title: files scenario done",
    "title: staying until the program ends",
    "title: the save thread set its event",
    "title: the timer's DPC set its event",
};
const char kSaveName[] = "U:\\title-save.txt";
const char kFlagName[] = "D:\\launch-arcade";
const char kLingerName[] = "D:\\linger";
const char kContent[] = "Vexmoor test title save\n";
const char kLaunchPath[] = "\\Device\\CdRom0;Selmarch.xbe";
// Also the arcade test title's command line: it launches back to the game.
const char kLaunchData[] = "launch from the test title";

void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { memcpy(&d[va - TITLE_FPTRS], &v, 4); }
void put16(std::vector<uint8_t>& d, uint32_t va, uint16_t v) { memcpy(&d[va - TITLE_FPTRS], &v, 2); }
void put_text(std::vector<uint8_t>& d, uint32_t va, const char* text) {
  memcpy(&d[va - TITLE_FPTRS], text, strlen(text) + 1);
}
void put_counted(std::vector<uint8_t>& d, uint32_t va, uint32_t text_va, const char* text) {
  put16(d, va, static_cast<uint16_t>(strlen(text)));
  put16(d, va + 2, static_cast<uint16_t>(strlen(text) + 1));
  put32(d, va + 4, text_va);
  put_text(d, text_va, text);
}

}  // namespace

extern "C" {

void sub_00011E00(void);
void sub_00011E40(void);
void sub_00011E80(void);
void sub_00011EC0(void);
void sub_00011F40(void);
void sub_00011F80(void);
void sub_00011FC0(void);

}  // extern "C"

namespace {

// push 0 / push 0 / push 0 / push 0 / push event / call [TITLE_IMPORTS+8] (KeWaitForSingleObject)
void wait_for(uint32_t event, uint32_t return_va) {
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(event);
  recomp_icall(guest_read32(TITLE_IMPORTS + 8), return_va);
}

}  // namespace

extern "C" {

// Debug print of message ecx: mov eax,1 / lea ecx,[F_MESSAGES+ecx*8] / int 2Dh / ret
void sub_00011E40(void) {
  RECOMP_ENTRY(0x00011E40);
  g_regs.eax = 1;
  g_regs.ecx = F_MESSAGES + g_regs.ecx * 8;
  recomp_debug_int2d();
  RECOMP_RET(0);
}

// Prints the text at [esp+4] (at most 0x80 bytes):
//   mov edx,[esp+4] / xor eax,eax
//   L: cmp byte [edx+eax],0 / jz E / inc eax / cmp eax,80h / jb L
//   E: mov [F_SHOW],ax / mov [F_SHOW+4],edx / mov eax,1 / mov ecx,F_SHOW / int 2Dh / ret 4
void sub_00011E80(void) {
  RECOMP_ENTRY(0x00011E80);
  g_regs.edx = guest_read32(g_regs.esp + 4);
  g_regs.eax = 0;
  while (guest_read8(g_regs.edx + g_regs.eax) != 0 && ++g_regs.eax < 0x80u) {
  }
  guest_write16(F_SHOW, static_cast<uint16_t>(g_regs.eax));
  guest_write16(F_SHOW + 2, static_cast<uint16_t>(g_regs.eax));
  guest_write32(F_SHOW + 4, g_regs.edx);
  if (g_regs.eax != 0) {
    g_regs.eax = 1;
    g_regs.ecx = F_SHOW;
    recomp_debug_int2d();
  }
  RECOMP_RET(4);
}

// Opens (disposition in ecx) the file named by the attributes in edx:
// push 60h (options: synchronous, not a folder) / push ecx / push 0 / push 80h / push 0 /
// push F_IOSB / push edx / push C0100000h (read, write, synchronize) / push F_HANDLE /
// call [IMP+8] (NtCreateFile) / ret
void sub_00011EC0(void) {
  RECOMP_ENTRY(0x00011EC0);
  recomp_push32(0x60);
  recomp_push32(g_regs.ecx);
  recomp_push32(0);
  recomp_push32(0x80);
  recomp_push32(0);
  recomp_push32(F_IOSB);
  recomp_push32(g_regs.edx);
  recomp_push32(0xC0100000);
  recomp_push32(F_HANDLE);
  recomp_icall(guest_read32(IMP + 8), 0x00011EE0);
  RECOMP_RET(0);
}

// The timer's DPC routine (dpc, context event, a1, a2): sets its event.
// push 0 / push 0 / push [esp+10h] / call [TITLE_IMPORTS+4] (KeSetEvent) / ret 10h
void sub_00011FC0(void) {
  RECOMP_ENTRY(0x00011FC0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(g_regs.esp + 16));
  recomp_icall(guest_read32(TITLE_IMPORTS + 4), 0x00011FD0);
  RECOMP_RET(16);
}

// The system thread's start-up (start routine, context):
// push [esp+8] / call [esp+8] / push eax / call [IMP+32] (PsTerminateSystemThread) / ret 8
void sub_00011F40(void) {
  RECOMP_ENTRY(0x00011F40);
  recomp_push32(guest_read32(g_regs.esp + 8));
  recomp_icall(guest_read32(g_regs.esp + 8), 0x00011F4C);
  recomp_push32(g_regs.eax);
  recomp_icall(guest_read32(IMP + 32), 0x00011F54);
  RECOMP_RET(8);
}

// The save thread (event to set when done), stdcall:
// mov ecx,5 (overwrite-if) / mov edx,F_OA_SAVE / call sub_00011EC0 / test eax,eax / jnz fail
// push 0 / push len / push F_CONTENT / push F_IOSB / push 0 / push 0 / push 0 / push [F_HANDLE] /
// call [IMP+12] (NtWriteFile) / mov esi,eax / push [F_HANDLE] / call [IMP+16] (NtClose) /
// test esi,esi / jnz fail / mov ecx,MSG_SAVED / call sub_00011E40 / jmp set
// fail: mov ecx,MSG_SAVE_FAILED / call sub_00011E40
// set: push 0 / push 0 / push [esp+0Ch] / call [TITLE_IMPORTS+4] (KeSetEvent) / xor eax,eax / ret 4
void sub_00011F80(void) {
  RECOMP_ENTRY(0x00011F80);
  g_regs.ecx = 5;
  g_regs.edx = F_OA_SAVE;
  recomp_call(sub_00011EC0, 0x00011F8A);
  if (g_regs.eax != 0) goto fail;
  recomp_push32(0);
  recomp_push32(sizeof kContent - 1);
  recomp_push32(F_CONTENT);
  recomp_push32(F_IOSB);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(F_HANDLE));
  recomp_icall(guest_read32(IMP + 12), 0x00011F9A);
  g_regs.esi = g_regs.eax;
  recomp_push32(guest_read32(F_HANDLE));
  recomp_icall(guest_read32(IMP + 16), 0x00011FA2);
  if (g_regs.esi != 0) goto fail;
  g_regs.ecx = MSG_SAVED;
  recomp_call(sub_00011E40, 0x00011FAA);
  goto set;
fail:
  g_regs.ecx = MSG_SAVE_FAILED;
  recomp_call(sub_00011E40, 0x00011FB1);
set:
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(g_regs.esp + 12));
  recomp_icall(guest_read32(TITLE_IMPORTS + 4), 0x00011FBA);
  g_regs.eax = 0;
  RECOMP_RET(4);
}

// cmp dword [F_RUN],0 / je out
// push 0 / push 1 / push F_EV_SAVED / call [IMP+24] (KeInitializeEvent)     (and F_EV_TIMER)
// push sub_00011F40 / push 0 / push 0 / push F_EV_SAVED / push sub_00011F80 /
//   push 0 / push 0 / push 0 / push 0 / push F_THREAD / call [IMP+28] (PsCreateSystemThreadEx)
// push 0 / push 0 / push 0 / push 0 / push F_EV_SAVED / call [TITLE_IMPORTS+8] (KeWaitForSingleObject)
// mov ecx,MSG_THREAD / call sub_00011E40
// push 0 / push F_TIMER / call [IMP+36] (KeInitializeTimerEx)
// push F_EV_TIMER / push sub_00011FC0 / push F_DPC / call [IMP+40] (KeInitializeDpc)
// push F_DPC / push [F_DUE+4] / push [F_DUE] / push F_TIMER / call [IMP+44] (KeSetTimer)
// push 0 / push 0 / push 0 / push 0 / push F_EV_TIMER / call [TITLE_IMPORTS+8]
// mov ecx,MSG_TIMER / call sub_00011E40
// mov eax,[IMP] / mov esi,[eax] / test esi,esi / jnz back
// mov ecx,1 (open) / mov edx,F_OA_FLAG / call sub_00011EC0 / test eax,eax / jnz done
// push [F_HANDLE] / call [IMP+16] / (copy path and data into TITLE_LAUNCH_PAGE) /
// mov eax,[IMP] / mov [eax],TITLE_LAUNCH_PAGE / mov ecx,MSG_LAUNCHING / call sub_00011E40 /
// push 2 / call [IMP+4] (HalReturnToFirmware) / mov ecx,MSG_LAUNCH_FAILED / call sub_00011E40 / jmp done
// back: mov ecx,MSG_PAGE_BACK / call sub_00011E40 / lea eax,[esi+8] / push eax / call sub_00011E80 /
// lea eax,[esi+400h] / push eax / call sub_00011E80
// done: mov ecx,MSG_DONE / call sub_00011E40 / call sub_00012000 (the GPU scenario)
// mov ecx,1 / mov edx,F_OA_LINGER / call sub_00011EC0 / test eax,eax / jnz out
// push [F_HANDLE] / call [IMP+16] / mov ecx,MSG_LINGER / call sub_00011E40
// stay: (a frame of the Direct3D part) / push F_INTERVAL / push 0 / push 0 / call [IMP+20]
// (KeDelayExecutionThread) / jmp stay
// out: ret
void sub_00011E00(void) {
  RECOMP_ENTRY(0x00011E00);
  if (guest_read32(F_RUN) == 0) RECOMP_RET(0);
  for (uint32_t event : {uint32_t{F_EV_SAVED}, uint32_t{F_EV_TIMER}}) {
    recomp_push32(0);
    recomp_push32(1);
    recomp_push32(event);
    recomp_icall(guest_read32(IMP + 24), 0x00011E0C);
  }
  recomp_push32(0x00011F40);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(F_EV_SAVED);
  recomp_push32(0x00011F80);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(F_THREAD);
  recomp_icall(guest_read32(IMP + 28), 0x00011E20);
  wait_for(F_EV_SAVED, 0x00011E28);
  g_regs.ecx = MSG_THREAD;
  recomp_call(sub_00011E40, 0x00011E2E);
  recomp_push32(0);
  recomp_push32(F_TIMER);
  recomp_icall(guest_read32(IMP + 36), 0x00011E36);
  recomp_push32(F_EV_TIMER);
  recomp_push32(0x00011FC0);
  recomp_push32(F_DPC);
  recomp_icall(guest_read32(IMP + 40), 0x00011E42);
  recomp_push32(F_DPC);
  recomp_push32(guest_read32(F_DUE + 4));
  recomp_push32(guest_read32(F_DUE));
  recomp_push32(F_TIMER);
  recomp_icall(guest_read32(IMP + 44), 0x00011E52);
  wait_for(F_EV_TIMER, 0x00011E5A);
  g_regs.ecx = MSG_TIMER;
  recomp_call(sub_00011E40, 0x00011E60);

  g_regs.eax = guest_read32(IMP);
  g_regs.esi = guest_read32(g_regs.eax);
  if (g_regs.esi != 0) goto back;
  g_regs.ecx = 1;
  g_regs.edx = F_OA_FLAG;
  recomp_call(sub_00011EC0, 0x00011E70);
  if (g_regs.eax != 0) goto done;
  recomp_push32(guest_read32(F_HANDLE));
  recomp_icall(guest_read32(IMP + 16), 0x00011E78);
  for (uint32_t i = 0; i < sizeof kLaunchPath; ++i)
    guest_write8(TITLE_LAUNCH_PAGE + 8 + i, guest_read8(F_LAUNCH_PATH + i));
  for (uint32_t i = 0; i < sizeof kLaunchData; ++i)
    guest_write8(TITLE_LAUNCH_PAGE + 0x400 + i, guest_read8(F_LAUNCH_DATA + i));
  g_regs.eax = guest_read32(IMP);
  guest_write32(g_regs.eax, TITLE_LAUNCH_PAGE);
  g_regs.ecx = MSG_LAUNCHING;
  recomp_call(sub_00011E40, 0x00011E90);
  recomp_push32(2);
  recomp_icall(guest_read32(IMP + 4), 0x00011E98);
  g_regs.ecx = MSG_LAUNCH_FAILED;
  recomp_call(sub_00011E40, 0x00011EA0);
  goto done;
back:
  g_regs.ecx = MSG_PAGE_BACK;
  recomp_call(sub_00011E40, 0x00011EA8);
  recomp_push32(g_regs.esi + 8);
  recomp_call(sub_00011E80, 0x00011EAE);
  recomp_push32(g_regs.esi + 0x400);
  recomp_call(sub_00011E80, 0x00011EB6);
done:
  g_regs.ecx = MSG_DONE;
  recomp_call(sub_00011E40, 0x00011EBE);
  recomp_call(sub_00012000, 0x00011EC3);
  g_regs.ecx = 1;
  g_regs.edx = F_OA_LINGER;
  recomp_call(sub_00011EC0, 0x00011ECA);
  if (g_regs.eax != 0) RECOMP_RET(0);
  recomp_push32(guest_read32(F_HANDLE));
  recomp_icall(guest_read32(IMP + 16), 0x00011ED4);
  g_regs.ecx = MSG_LINGER;
  recomp_call(sub_00011E40, 0x00011EDB);
  for (;;) {
    // A frame of the Direct3D part, in programs that link it.
    if (recomp_func_t frame = sub_003D2F00) recomp_call(frame, 0x00011EE0);
    // The quick menu's frames of play, in the game program (title_game).
    if (recomp_func_t quick = sub_001DB400) recomp_call(quick, 0x00011EE1);
    recomp_push32(F_INTERVAL);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(IMP + 20), 0x00011EE8);
  }
}

}  // extern "C"

std::vector<uint32_t> title_files_thunk_words() {
  return {0x80000000u | 164, 0x80000000u | 49, 0x80000000u | 190, 0x80000000u | 236, 0x80000000u | 187,
          0x80000000u | 99,  0x80000000u | 108, 0x80000000u | 255, 0x80000000u | 258, 0x80000000u | 113,
          0x80000000u | 107, 0x80000000u | 149};
}

std::vector<uint8_t> title_data_section() {
  std::vector<uint8_t> d(uint32_t{TITLE_DATA_END} - TITLE_FPTRS, 0);
  // What title_prepare_data writes, for a boot that runs the entry point
  // straight from the executable.
  const uint32_t dev_register = 0x00022040;
  put32(d, TITLE_FPTRS, 0x00011040);
  put32(d, TITLE_JUMP_TABLE + 0, 0x00011090);
  put32(d, TITLE_JUMP_TABLE + 4, 0x00011098);
  put32(d, TITLE_JUMP_TABLE + 8, 0x000110A0);
  put32(d, TITLE_JUMP_TABLE + 12, 0x000110C0);
  put32(d, TITLE_DEV_POINTER, dev_register);
  put32(d, dev_register, 0xC0FFEE);
  put32(d, TITLE_SPIN_WORD, 3000);
  for (uint32_t i = 0; i < 4; ++i) put32(d, TITLE_KERNEL_RESULTS + 4 * i, 0xFFFFFFFF);
  put16(d, TITLE_EVENT + 2, 4);  // notification event, Size 4, set
  put32(d, TITLE_EVENT + 4, 1);

  put32(d, F_RUN, 1);
  put32(d, F_OA_SAVE + 4, F_NAME_SAVE);
  put32(d, F_OA_SAVE + 8, 0x40);  // case-insensitive
  put_counted(d, F_NAME_SAVE, F_TEXT_SAVE, kSaveName);
  put32(d, F_OA_FLAG + 4, F_NAME_FLAG);
  put32(d, F_OA_FLAG + 8, 0x40);
  put_counted(d, F_NAME_FLAG, F_TEXT_FLAG, kFlagName);
  put_text(d, F_CONTENT, kContent);
  put32(d, F_OA_LINGER + 4, F_NAME_LINGER);
  put32(d, F_OA_LINGER + 8, 0x40);
  put_counted(d, F_NAME_LINGER, F_TEXT_LINGER, kLingerName);
  const int64_t due = -200000;
  memcpy(&d[uint32_t{F_DUE} - TITLE_FPTRS], &due, 8);
  const int64_t interval = -1000000;
  memcpy(&d[uint32_t{F_INTERVAL} - TITLE_FPTRS], &interval, 8);
  for (uint32_t i = 0; i < MSG_COUNT; ++i) put_counted(d, F_MESSAGES + 8 * i, F_MESSAGE_TEXT + 0x40 * i, kMessages[i]);
  put_text(d, F_LAUNCH_PATH, kLaunchPath);
  put_text(d, F_LAUNCH_DATA, kLaunchData);
  title_gpu_data(d);
  return d;
}
