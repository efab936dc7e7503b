// The test title's kernel scenario in translated-code form: threads,
// dispatcher objects, a timer with its DPC and an interrupt routine, all
// reached through the executable's kernel imports. Guest text is printed
// with int 2Dh (service 1, a counted string in ecx).
#include "tests/title/title_kernel.h"

#include "runtime/recomp_ops.h"
#include "tests/kit/xbe_writer.h"
#include "tests/title/title.h"

namespace {

// Import slots, in the thunk table's order.
enum : uint32_t {
  I_KE_INIT_EVENT,
  I_PS_CREATE_THREAD_EX,
  I_KE_WAIT,
  I_KE_SET_EVENT,
  I_NT_WAIT,
  I_KE_INIT_TIMER,
  I_KE_INIT_DPC,
  I_KE_SET_TIMER,
  I_KE_INIT_INTERRUPT,
  I_KE_CONNECT_INTERRUPT,
  I_KE_INSERT_DPC,
  I_PS_TERMINATE,
};
const uint32_t kOrdinals[] = {108, 255, 159, 145, 233, 113, 107, 149, 109, 98, 119, 258};

enum : uint32_t {
  EV_WORKER = 0x00024100,
  EV_TIMER = 0x00024110,
  EV_IRQ = 0x00024120,
  WORKER_HANDLE = 0x00024130,
  TIMER = 0x00024140,
  DPC_TIMER = 0x00024180,
  DPC_IRQ = 0x000241A0,
  INTERRUPT = 0x000241C0,
  DUE = 0x00024210,  // 64-bit relative due time of the timer: 20 ms
  TEXTS = 0x00024400,  // counted strings, 64 bytes apart
  DATA_LO = TITLE_FPTRS,
  DATA_HI = 0x00026000,
};

const char* const kTexts[] = {
    "main thread started", "worker running",       "worker signalled",
    "worker ended",        "timer fired",          "interrupt from the device",
    "interrupt handled",   "main thread finished",
};
enum : uint32_t { T_MAIN, T_WORKER, T_SIGNALLED, T_ENDED, T_TIMER, T_ISR, T_HANDLED, T_DONE };
constexpr uint32_t text(uint32_t t) { return TEXTS + 64 * t; }
constexpr uint32_t import(uint32_t slot) { return TK_IMPORTS + 4 * slot; }

}  // namespace

extern "C" {

// push ebp / mov ebp,esp
// mov eax,1 / mov ecx,T_MAIN / int 2Dh
// push 0 / push 1 / push EV_WORKER / call [KeInitializeEvent]        (and EV_TIMER, EV_IRQ)
// push TK_SYSTEM / push 0 / push 0 / push EV_WORKER / push TK_WORKER /
//   push 0 / push 0 / push 0 / push 0 / push WORKER_HANDLE / call [PsCreateSystemThreadEx]
// push 0 / push 0 / push 0 / push 0 / push EV_WORKER / call [KeWaitForSingleObject]
// mov eax,1 / mov ecx,T_SIGNALLED / int 2Dh
// push 0 / push 0 / push [WORKER_HANDLE] / call [NtWaitForSingleObject]
// mov eax,1 / mov ecx,T_ENDED / int 2Dh
// push 0 / push TIMER / call [KeInitializeTimerEx]
// push EV_TIMER / push TK_DPC / push DPC_TIMER / call [KeInitializeDpc]
// push DPC_TIMER / push [DUE+4] / push [DUE] / push TIMER / call [KeSetTimer]
// push 0 / push 0 / push 0 / push 0 / push EV_TIMER / call [KeWaitForSingleObject]
// mov eax,1 / mov ecx,T_TIMER / int 2Dh
// push EV_IRQ / push TK_DPC / push DPC_IRQ / call [KeInitializeDpc]
// push 0 / push 0 / push 0 / push TK_LINE / push 0 / push TK_ISR / push INTERRUPT / call [KeInitializeInterrupt]
// push INTERRUPT / call [KeConnectInterrupt]
// mov dword [TK_DEVICE_READY],1
// push 0 / push 0 / push 0 / push 0 / push EV_IRQ / call [KeWaitForSingleObject]
// mov eax,1 / mov ecx,T_HANDLED / int 2Dh
// mov eax,1 / mov ecx,T_DONE / int 2Dh
// xor eax,eax / pop ebp / ret 4
void sub_00011A00(void) {
  RECOMP_ENTRY(TK_MAIN);
  uint32_t ebp = g_regs.ebp;
  recomp_push32(ebp);
  ebp = g_regs.esp;
  g_regs.ebp = g_regs.seh_ebp = ebp;
  g_regs.eax = 1;
  g_regs.ecx = text(T_MAIN);
  recomp_debug_int2d();
  recomp_push32(0);
  recomp_push32(1);
  recomp_push32(EV_WORKER);
  recomp_icall(guest_read32(import(I_KE_INIT_EVENT)), 0x00011A14);
  recomp_push32(0);
  recomp_push32(1);
  recomp_push32(EV_TIMER);
  recomp_icall(guest_read32(import(I_KE_INIT_EVENT)), 0x00011A1C);
  recomp_push32(0);
  recomp_push32(1);
  recomp_push32(EV_IRQ);
  recomp_icall(guest_read32(import(I_KE_INIT_EVENT)), 0x00011A24);
  recomp_push32(TK_SYSTEM);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(EV_WORKER);
  recomp_push32(TK_WORKER);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(WORKER_HANDLE);
  recomp_icall(guest_read32(import(I_PS_CREATE_THREAD_EX)), 0x00011A30);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(EV_WORKER);
  recomp_icall(guest_read32(import(I_KE_WAIT)), 0x00011A38);
  g_regs.eax = 1;
  g_regs.ecx = text(T_SIGNALLED);
  recomp_debug_int2d();
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(WORKER_HANDLE));
  recomp_icall(guest_read32(import(I_NT_WAIT)), 0x00011A48);
  g_regs.eax = 1;
  g_regs.ecx = text(T_ENDED);
  recomp_debug_int2d();
  recomp_push32(0);
  recomp_push32(TIMER);
  recomp_icall(guest_read32(import(I_KE_INIT_TIMER)), 0x00011A54);
  recomp_push32(EV_TIMER);
  recomp_push32(TK_DPC);
  recomp_push32(DPC_TIMER);
  recomp_icall(guest_read32(import(I_KE_INIT_DPC)), 0x00011A5C);
  recomp_push32(DPC_TIMER);
  recomp_push32(guest_read32(DUE + 4));
  recomp_push32(guest_read32(DUE));
  recomp_push32(TIMER);
  recomp_icall(guest_read32(import(I_KE_SET_TIMER)), 0x00011A68);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(EV_TIMER);
  recomp_icall(guest_read32(import(I_KE_WAIT)), 0x00011A70);
  g_regs.eax = 1;
  g_regs.ecx = text(T_TIMER);
  recomp_debug_int2d();
  recomp_push32(EV_IRQ);
  recomp_push32(TK_DPC);
  recomp_push32(DPC_IRQ);
  recomp_icall(guest_read32(import(I_KE_INIT_DPC)), 0x00011A7C);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(TK_LINE);
  recomp_push32(0);
  recomp_push32(TK_ISR);
  recomp_push32(INTERRUPT);
  recomp_icall(guest_read32(import(I_KE_INIT_INTERRUPT)), 0x00011A90);
  recomp_push32(INTERRUPT);
  recomp_icall(guest_read32(import(I_KE_CONNECT_INTERRUPT)), 0x00011A98);
  guest_write32(TK_DEVICE_READY, 1);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(EV_IRQ);
  recomp_icall(guest_read32(import(I_KE_WAIT)), 0x00011AA8);
  g_regs.eax = 1;
  g_regs.ecx = text(T_HANDLED);
  recomp_debug_int2d();
  g_regs.eax = 1;
  g_regs.ecx = text(T_DONE);
  recomp_debug_int2d();
  g_regs.eax = 0;
  ebp = recomp_pop32();
  g_regs.ebp = ebp;
  RECOMP_RET(4);
}

// push [esp+8] / call [esp+8]          ; start routine (context)
// push eax / call [PsTerminateSystemThread]
// ret 8                                ; reached on the main thread only
void sub_00011C40(void) {
  RECOMP_ENTRY(TK_SYSTEM);
  recomp_push32(guest_read32(g_regs.esp + 8));
  recomp_icall(guest_read32(g_regs.esp + 8), 0x00011C4C);
  recomp_push32(g_regs.eax);
  recomp_icall(guest_read32(import(I_PS_TERMINATE)), 0x00011C54);
  RECOMP_RET(8);
}

// mov eax,1 / mov ecx,T_WORKER / int 2Dh
// push 0 / push 0 / push [esp+0Ch] / call [KeSetEvent]
// xor eax,eax / ret 4
void sub_00011C80(void) {
  RECOMP_ENTRY(TK_WORKER);
  g_regs.eax = 1;
  g_regs.ecx = text(T_WORKER);
  recomp_debug_int2d();
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(g_regs.esp + 12));
  recomp_icall(guest_read32(import(I_KE_SET_EVENT)), 0x00011CA0);
  g_regs.eax = 0;
  RECOMP_RET(4);
}

// push 0 / push 0 / push [esp+10h] / call [KeSetEvent] / ret 10h
void sub_00011CC0(void) {
  RECOMP_ENTRY(TK_DPC);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(guest_read32(g_regs.esp + 16));
  recomp_icall(guest_read32(import(I_KE_SET_EVENT)), 0x00011CD0);
  RECOMP_RET(16);
}

//   xor eax,eax / cmp dword [TK_DEVICE_STATUS],0 / je L_done      ; not ours: decline
//   mov dword [TK_DEVICE_STATUS],0                                 ; acknowledge
//   mov eax,1 / mov ecx,T_ISR / int 2Dh
//   push 0 / push 0 / push DPC_IRQ / call [KeInsertQueueDpc]
//   mov eax,1
// L_done: ret 8
void sub_00011D00(void) {
  RECOMP_ENTRY(TK_ISR);
  g_regs.eax = 0;
  if (guest_read32(TK_DEVICE_STATUS) == 0) goto L_done;
  guest_write32(TK_DEVICE_STATUS, 0);
  g_regs.eax = 1;
  g_regs.ecx = text(T_ISR);
  recomp_debug_int2d();
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(DPC_IRQ);
  recomp_icall(guest_read32(import(I_KE_INSERT_DPC)), 0x00011D30);
  g_regs.eax = 1;
L_done:
  RECOMP_RET(8);
}

// The entry point: the first system thread is the game's main thread.
// push TK_SYSTEM / push 0 / push 0 / push 0 / push TK_MAIN /
//   push 0 / push 0 / push 0 / push 0 / push 0 / call [PsCreateSystemThreadEx] / ret
void sub_00011DC0(void) {
  RECOMP_ENTRY(TK_ENTRY);
  recomp_push32(TK_SYSTEM);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(TK_MAIN);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_icall(guest_read32(import(I_PS_CREATE_THREAD_EX)), 0x00011DE0);
  RECOMP_RET(0);
}

}  // extern "C"

std::vector<uint8_t> title_kernel_xbe() {
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560011;
  spec.title = "Kernel Scenario";
  spec.entry = TK_ENTRY;
  for (uint32_t o : kOrdinals) spec.thunks.push_back(0x80000000u | o);
  spec.thunk_va = TK_IMPORTS;
  spec.tls = true;
  spec.tls_spec.data.assign(16, 0);
  testkit::XbeSectionSpec code{".text", TITLE_CODE_LO, TITLE_CODE_HI - TITLE_CODE_LO, testkit::XBE_SECTION_EXEC, {}};
  code.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", DATA_LO, DATA_HI - DATA_LO, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(TEXTS + 64 * (sizeof(kTexts) / sizeof(kTexts[0])) - DATA_LO, 0);
  const uint64_t due = static_cast<uint64_t>(-200000);  // 20 ms, relative
  testkit::xbe_put32(data.data, DUE - DATA_LO, static_cast<uint32_t>(due));
  testkit::xbe_put32(data.data, DUE + 4 - DATA_LO, static_cast<uint32_t>(due >> 32));
  for (uint32_t t = 0; t < sizeof(kTexts) / sizeof(kTexts[0]); ++t) {
    const std::string s = kTexts[t];
    const uint32_t at = text(t) - DATA_LO;
    testkit::xbe_put32(data.data, at, static_cast<uint32_t>(s.size()) | static_cast<uint32_t>(s.size() + 1) << 16);
    testkit::xbe_put32(data.data, at + 4, text(t) + 8);
    for (size_t i = 0; i < s.size(); ++i) data.data[at + 8 + i] = static_cast<uint8_t>(s[i]);
  }
  spec.sections = {code, data};
  return testkit::xbe_write(spec);
}

std::vector<std::string> title_kernel_expected() { return {std::begin(kTexts), std::end(kTexts)}; }
