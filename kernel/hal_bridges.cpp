// Bridges of the time, hardware, settings, kernel-cell and debug exports,
// and the fixed-result rows of the export table.
#include <cstdio>
#include <cstring>

#include "kernel/debug_watch.h"
#include "kernel/kernel_calls.h"
#include "kernel/services.h"
#include "kernel/services_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"
#include "runtime/win32_thread.h"

namespace {

// LAUNCH_PATH and SECTION_REFERENCES are byte offsets into guest structures, not sizes. The path
// field takes 520 bytes from offset 8, so it ends at offset 528 of the launch page.
enum : uint32_t {
  CELL_IDEX = 0x740500,
  CELL_INTERRUPT_TIME = 0x740520,
  CELL_SYSTEM_TIME = 0x740530,
  LAUNCH_PATH = 8,
  LAUNCH_PATH_BYTES = 520,
  DEBUG_TEXT_MAX = 512,
  BUGCHECK_DETAILED = 20,
  EXIT_STACK_BYTES = 800,
  VIDEO_WAITS = 1200,
  SECTION_REFERENCES = 24,
};

struct BridgeState {
  uint32_t kernel_word = 16;
  uint32_t eeprom_key;  // 0 until the first call allocates it
};
BridgeState s;

// A null or rejected address is skipped silently, so the caller's own result in eax does not show
// whether the store happened.
void put32(uint32_t va, uint32_t v, const char* name) {
  if (va && xbox_buffer_ok(name, va, 4)) guest_write32(va, v);
}

// Follows the 32-bit x86 convention for 64-bit results: the low half goes to eax and the high half
// to edx. For 0x100000002 the guest sees eax = 2 and edx = 1.
void set_result64(uint64_t v) {
  g_regs.eax = uint32_t(v);
  g_regs.edx = uint32_t(v >> 32);
}

// The cell is filled with its own address on every call, so anything the guest stored in that word
// is overwritten when the export is used again.
void self_cell(uint32_t va) {
  guest_write32(va, va);
  g_regs.eax = va;
}

// Reads the page without checking it, so the caller must have proved that a nonzero page fits in
// guest memory. Zero stands for no usable page.
void print_launch_page(uint32_t page) {
  if (page == 0) {
    vxm_log("  [KERNEL] no launch data page set\n");
    return;
  }
  // Only the log line is cut to 63 bytes. The terminator is set by hand because the guest's field
  // may have none within that length.
  char path[64];
  memcpy(path, guest_ptr(page + LAUNCH_PATH), sizeof(path) - 1);
  path[sizeof(path) - 1] = '\0';
  vxm_log("  [KERNEL] launch data page 0x%08X: type=%u titleid=0x%08X path='%s'\n", page, guest_read32(page),
          guest_read32(page + 4), path);
  // Each word prints as a space and eight digits, nine characters. The size of 10 leaves room for
  // a terminator, which the next word overwrites; the last one lands at index 72, the final byte
  // of the array.
  char words[8 * 9 + 1] = {};
  for (uint32_t i = 0; i < 8; ++i)
    snprintf(words + 9 * i, 10, " %08X", guest_read32(page + XBOX_LAUNCH_DATA + 4 * i));
  vxm_log("  [KERNEL]   launch data:%s\n", words);
}

}  // namespace

// ---- Fixed results -------------------------------------------------------------------

void xbox_bridge_Eax0(void) { g_regs.eax = 0; }
void xbox_bridge_Eax1(void) { g_regs.eax = 1; }
void xbox_bridge_Refuse(void) { g_regs.eax = XBOX_STATUS_INVALID_PARAMETER; }
// Leaves eax exactly as the guest had it before the call.
void xbox_bridge_KeepEax(void) {}
void xbox_bridge_Eax10000(void) { g_regs.eax = 0x10000; }
void xbox_bridge_FirstArg(void) { g_regs.eax = xbox_arg(0); }

// ---- Kernel word and cells -------------------------------------------------------------

void xbox_bridge_KernelWordRead(void) { g_regs.eax = s.kernel_word; }

void xbox_bridge_KernelWordWrite(void) {
  s.kernel_word = xbox_arg(0);
  g_regs.eax = 0;
}

void xbox_bridge_Cell740510(void) { self_cell(0x740510); }
void xbox_bridge_Cell740540(void) { self_cell(0x740540); }
void xbox_bridge_Cell740548(void) { self_cell(0x740548); }
void xbox_bridge_Cell740550(void) { self_cell(0x740550); }
void xbox_bridge_IdexChannel(void) { g_regs.eax = CELL_IDEX; }

// Milliseconds become units of 100 ns, so 3 ms is stored as 30000. The value is written before the
// address is returned, so the guest's first read through it finds this time.
void xbox_bridge_CellInterruptTime(void) {
  guest_write64(CELL_INTERRUPT_TIME, GetTickCount64() * 10000);
  g_regs.eax = CELL_INTERRUPT_TIME;
}

// The high half is widened to 64 bits before the shift; shifting it as a 32-bit value would lose
// it.
void xbox_bridge_CellSystemTime(void) {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  guest_write64(CELL_SYSTEM_TIME, uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  g_regs.eax = CELL_SYSTEM_TIME;
}

// The block is allocated once and its address is kept, so later calls return the same block. If
// the allocation yields 0, eax is 0 and the next call tries again.
void xbox_bridge_EEPROMKey(void) {
  if (s.eeprom_key == 0) s.eeprom_key = xbox_HeapAlloc(16, 16);
  g_regs.eax = s.eeprom_key;
}

// ---- Time --------------------------------------------------------------------------------

void xbox_bridge_KeQueryInterruptTime(void) { set_result64(xbox_KeQueryInterruptTime()); }
void xbox_bridge_KeQueryPerformanceCounter(void) { set_result64(xbox_KeQueryPerformanceCounter()); }
void xbox_bridge_KeQueryPerformanceFrequency(void) { set_result64(xbox_KeQueryPerformanceFrequency()); }

void xbox_bridge_KeQuerySystemTime(void) {
  const uint32_t out = xbox_arg(0);
  if (out && xbox_buffer_ok("KeQuerySystemTime", out, 8)) {
    int64_t t = 0;
    xbox_KeQuerySystemTime(&t);
    guest_write64(out, uint64_t(t));
  }
  g_regs.eax = 0;
}

// The guest's requested time in argument 0 is not read, because the service ignores it. The
// previous time comes back through a host variable and is stored only if the guest gave a usable
// address.
void xbox_bridge_NtSetSystemTime(void) {
  const uint32_t previous = xbox_arg(1);
  int64_t t = 0;
  g_regs.eax = xbox_NtSetSystemTime(nullptr, &t);
  if (previous && xbox_buffer_ok("NtSetSystemTime", previous, 8)) guest_write64(previous, uint64_t(t));
}

void xbox_bridge_KeStallExecutionProcessor(void) {
  xbox_KeStallExecutionProcessor(xbox_arg(0));
  g_regs.eax = 0;
}

// ---- Settings, encoder, hardware queries ------------------------------------------------

void xbox_bridge_AvGetSavedDataAddress(void) { g_regs.eax = xbox_AvGetSavedDataAddress(); }

void xbox_bridge_AvSetSavedDataAddress(void) {
  xbox_AvSetSavedDataAddress(xbox_arg(0));
  g_regs.eax = 0;
}

void xbox_bridge_AvSendTVEncoderOption(void) {
  const uint32_t out = xbox_arg(3);
  uint32_t result = 0;
  // One flag governs both the pointer passed to the service and the copy back, so the guest word
  // is written only when the service had somewhere to put its result.
  const bool give = out && xbox_buffer_ok("AvSendTVEncoderOption", out, 4);
  xbox_AvSendTVEncoderOption(nullptr, xbox_arg(1), xbox_arg(2), give ? &result : nullptr);
  if (give) guest_write32(out, result);
  g_regs.eax = 0;
}

void xbox_bridge_ExQueryNonVolatileSetting(void) {
  const uint32_t index = xbox_arg(0), type = xbox_arg(1), buffer = xbox_arg(2), length = xbox_arg(3),
                 result = xbox_arg(4);
  if (buffer == 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // All three addresses are checked before the service runs, so a bad one fails the call with
  // guest memory unchanged. The type and result addresses are optional, and null skips their
  // check.
  if (!xbox_buffer_ok("ExQueryNonVolatileSetting", buffer, length) ||
      (type && !xbox_buffer_ok("ExQueryNonVolatileSetting", type, 4)) ||
      (result && !xbox_buffer_ok("ExQueryNonVolatileSetting", result, 4))) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  uint32_t host_type = 0, host_result = 0;
  g_regs.eax = xbox_ExQueryNonVolatileSetting(index, &host_type, guest_ptr(buffer), length, &host_result);
  // On failure, such as a buffer under 4 bytes for a known setting, the guest's type and length
  // words keep their old contents.
  if (g_regs.eax != XBOX_STATUS_SUCCESS) return;
  if (type) guest_write32(type, host_type);
  if (result) guest_write32(result, host_result);
}

void xbox_bridge_ExSaveNonVolatileSetting(void) {
  g_regs.eax = xbox_ExSaveNonVolatileSetting(xbox_arg(0), xbox_arg(1), nullptr, xbox_arg(3));
}

void xbox_bridge_HalReadSMCTrayState(void) {
  put32(xbox_arg(0), 16, "HalReadSMCTrayState");
  put32(xbox_arg(1), 0, "HalReadSMCTrayState");
  g_regs.eax = 0;
}

// The level serves as the vector unchanged, and its low byte is stored as the irql: level 5
// returns 5 and stores 5.
void xbox_bridge_HalGetInterruptVector(void) {
  const uint32_t level = xbox_arg(0), irql = xbox_arg(1);
  if (irql && xbox_buffer_ok("HalGetInterruptVector", irql, 1)) guest_write8(irql, uint8_t(level));
  g_regs.eax = level;
}

void xbox_bridge_HalReadSMBusValue(void) {
  const uint32_t out = xbox_arg(3);
  if (out == 0 || !xbox_buffer_ok("HalReadSMBusValue", out, 4)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  uint32_t value = 0;
  g_regs.eax = xbox_HalReadSMBusValue(xbox_arg(0), xbox_arg(1), uint8_t(xbox_arg(2)), &value);
  guest_write32(out, value);
}

void xbox_bridge_HalWriteSMBusValue(void) {
  g_regs.eax = xbox_HalWriteSMBusValue(xbox_arg(0), xbox_arg(1), uint8_t(xbox_arg(2)), xbox_arg(3));
}

void xbox_bridge_HalReadWritePCISpace(void) {
  const uint32_t buffer = xbox_arg(3), length = xbox_arg(4);
  // An unusable buffer becomes null, which the service accepts: it then clears nothing and only
  // logs. A usable one is zeroed for length bytes on a read.
  const bool usable = buffer && xbox_buffer_ok("HalReadWritePCISpace", buffer, length);
  xbox_HalReadWritePCISpace(xbox_arg(0), xbox_arg(1), xbox_arg(2), usable ? guest_ptr(buffer) : nullptr, length,
                            uint8_t(xbox_arg(5)));
  g_regs.eax = 0;
}

void xbox_bridge_PhyGetLinkState(void) { g_regs.eax = xbox_PhyGetLinkState(uint8_t(xbox_arg(0))); }

// Nothing is loaded here; the call only raises the count kept in the guest's section header. A
// count of 0 becomes 1.
void xbox_bridge_XeLoadSection(void) {
  const uint32_t header = xbox_arg(0);
  if (header == 0 || !xbox_buffer_ok("XeLoadSection", header + SECTION_REFERENCES, 4)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  const uint32_t count = guest_read32(header + SECTION_REFERENCES) + 1;
  guest_write32(header + SECTION_REFERENCES, count);
  if (xbox_kernel_log_window()) vxm_log("  [XBE] Xe%sSection(0x%08X) refcount=%u\n", "Load", header, count);
  g_regs.eax = 0;
}

void xbox_bridge_XeUnloadSection(void) {
  const uint32_t header = xbox_arg(0);
  if (header == 0 || !xbox_buffer_ok("XeUnloadSection", header + SECTION_REFERENCES, 4)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  uint32_t count = guest_read32(header + SECTION_REFERENCES);
  // The count stops at zero, since going below it would wrap to 0xFFFFFFFF.
  if (count) guest_write32(header + SECTION_REFERENCES, --count);
  if (xbox_kernel_log_window()) vxm_log("  [XBE] Xe%sSection(0x%08X) refcount=%u\n", "Unload", header, count);
  g_regs.eax = 0;
}

// ---- Debug, failure and ending ----------------------------------------------------------

void xbox_bridge_DbgBreakPoint(void) {
  xbox_DbgBreakPoint();
  g_regs.eax = 0;
}

// Calls DebugBreak without the debugger check that xbox_DbgBreakPoint makes first.
void xbox_bridge_DebugBreak(void) {
  DebugBreak();
  g_regs.eax = 0;
}

void xbox_bridge_Unknown_8(void) {
  const uint32_t text = xbox_arg(0);
  if (text && xbox_kernel_log_window()) {
    char line[DEBUG_TEXT_MAX + 1];
    const uint32_t room = xbox_guest_room(text);
    uint32_t n = 0;
    // The room test comes before the read, so text without a terminator cannot carry the loop past
    // the guest memory available. The 512-byte limit leaves the last array element for the
    // terminator.
    while (n < DEBUG_TEXT_MAX && n < room && guest_read8(text + n)) {
      line[n] = char(guest_read8(text + n));
      ++n;
    }
    line[n] = '\0';
    fprintf(stderr, "%s\n", line);
  }
  g_regs.eax = 0;
}

// Control goes back to the guest with eax = 0, unlike xbox_KeBugCheck, which ends the process.
// Once the number from xbox_swallowed passes 20, the log line shrinks to the code alone. A
// priority of -99 means the thread has no vcpu record.
void xbox_bridge_KeBugCheck(void) {
  const uint32_t code = xbox_arg(0);
  const uint64_t n = xbox_swallowed("KeBugCheck", code);
  if (n <= BUGCHECK_DETAILED) {
    const uint32_t fs = g_regs.fs_base;
    VcpuRecord* vcpu = vcpu_self();
    vxm_log("  [KERNEL] *** KeBugCheck: code=0x%08X *** (from 0x%08X, thread %lu, fs 0x%08X kpcr irql %u prio %d)\n",
            code, guest_read32(g_regs.esp - 4), static_cast<unsigned long>(GetCurrentThreadId()), fs,
            fs && xbox_guest_fits(fs + 0x24, 1) ? guest_read8(fs + 0x24) : 0u, vcpu ? vcpu_get_priority(vcpu) : -99);
  } else {
    vxm_log("  [KERNEL] *** KeBugCheck: code=0x%08X ***\n", code);
  }
  g_regs.eax = 0;
}

void xbox_bridge_HalInitiateShutdown(void) { xbox_HalInitiateShutdown(); }

void xbox_bridge_HalReturnToFirmware(void) {
  const uint32_t routine = xbox_arg(0);
  const uint32_t page = guest_read32(XBOX_LAUNCH_PAGE_CELL);
  // The whole page must fit, because the hook receives all of it, not just the path.
  if (page && xbox_LaunchImageHook && xbox_guest_fits(page, XBOX_LAUNCH_PAGE_SIZE)) {
    char path[LAUNCH_PATH_BYTES + 1];
    memcpy(path, guest_ptr(page + LAUNCH_PATH), LAUNCH_PATH_BYTES);
    path[LAUNCH_PATH_BYTES] = '\0';
    vxm_log("  [KERNEL] HalReturnToFirmware(%u): launching '%s'\n", routine, path);
    xbox_LaunchImageHook(path, guest_ptr(page), XBOX_LAUNCH_PAGE_SIZE);
    // Reached only if the hook returns, which counts as a failed launch; the ordinary exit then
    // follows.
    vxm_log("  [KERNEL] could not launch '%s'\n", path);
  }
  print_launch_page(page && xbox_guest_fits(page, XBOX_LAUNCH_PAGE_SIZE) ? page : 0);
  const uint32_t esp = g_regs.esp;
  vxm_log("  [KERNEL] exit requested, guest esp=0x%08X:\n", esp);
  // Dumps up to 200 words but stays between 0x10000 and 0x4000000. With esp at 0x3FFFFF8 it prints
  // two words and stops.
  for (uint32_t off = 0; off < EXIT_STACK_BYTES && esp + off >= 0x10000 && esp + off + 4 <= 0x4000000; off += 4)
    vxm_log("    GS %08X %08X\n", esp + off, guest_read32(esp + off));
  xbox_PeekSample("exit peek");
  vxm_log("  [KERNEL] HalReturnToFirmware: routine=%u - title is exiting\n", routine);
  int waits = 0;
  // Holds the exit back while a video plays, for at most 1200 sleeps of 50 ms, about 60 seconds.
  // This must precede the final call, which ends the process.
  while (xbox_VideoIsPlaying() && waits < int(VIDEO_WAITS)) {
    Sleep(50);
    ++waits;
  }
  if (waits) vxm_log("  [KERNEL] waited %dms for the video to finish\n", waits * 50);
  xbox_HalReturnToFirmware(routine);
}
