// Time, console settings, hardware queries, I/O ports and the spin pause of
// instrumented polling loops: fixed answers, host time and the settings the
// shell supplies.
#include <time.h>

#include <cstdlib>
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/paths.h"
#include "kernel/services.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"
#include "runtime/win32_io.h"

// The value 1 is also tested by xbox_ExQueryNonVolatileSetting: any other language is patched into
// two of the larger settings blocks.
uint32_t xbox_XcLanguage = 1;
uint32_t xbox_XcVideoFlags = 0;
uint16_t xbox_KrnlVersion[4] = {1, 0, 5849, 1};
// While this is null, the exit bridge skips the launch attempt and goes straight to ending the
// process. A hook that returns is taken to have failed.
void (*xbox_LaunchImageHook)(const char*, const void*, uint32_t) = nullptr;

namespace {

enum : uint32_t {
  TSC_HZ = 733333333,
  ACPI_HZ = 3579545,
  PORT_ACPI_TIMER = 0x8008,
  PORT_TOGGLE = 0x80C0,
  UNHANDLED_REMEMBERED = 16,
  SPIN_EPISODE_GAP_US = 300,
  SPIN_YIELD_US = 2000,
  SPIN_NAP_US = 50,
};

// The monotonic clock is used because setting the wall clock does not move it, so differences
// between two readings stay meaningful.
uint64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

// Taken during static initialisation; xbox_BootTickCount64 counts from here.
const uint64_t s_start_ms = monotonic_ns() / 1000000;

// Elapsed counts scaled to another rate without overflowing 64 bits.
uint64_t scale(uint64_t counts, uint64_t from_hz, uint64_t to_hz) {
  // Whole seconds and the remainder are scaled apart, so the second product stays below from_hz *
  // to_hz. For 2500000 counts from 1 MHz to 10 MHz: 2 * 10000000 + 500000 * 10000000 / 1000000 =
  // 25000000. from_hz must not be zero.
  return counts / from_hz * to_hz + counts % from_hz * to_hz / from_hz;
}

// Static storage starts all of this at zero, which the code relies on: tsc_origin and
// counter_origin treat zero as unset. The two seen arrays hold one bit for each of the 65536
// ports.
struct HalState {
  int64_t counter_origin;
  bool counter_started;
  uint64_t tsc_origin;  // 0: not taken
  uint32_t display_mode;
  uint32_t saved_data;
  uint32_t unhandled[UNHANDLED_REMEMBERED];
  uint32_t unhandled_count;
  uint8_t port_in_seen[65536 / 8];
  uint8_t port_out_seen[65536 / 8];
  uint32_t toggle;
};
HalState s;

struct SystemAnchor {
  int64_t frequency;
  int64_t time;
  int64_t counter;
};

// Pairs one wall-clock reading with one counter reading, once per process. xbox_KeQuerySystemTime
// then advances from that pair, so later changes to the host clock do not make the title's time
// jump.
const SystemAnchor& system_anchor() {
  static const SystemAnchor a = [] {
    SystemAnchor r{};
    QueryPerformanceFrequency(&r.frequency);
    // The frequency is a divisor in scale, so it must be at least 1.
    if (r.frequency < 1) r.frequency = 1;
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    r.time = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
    QueryPerformanceCounter(&r.counter);
    return r;
  }();
  return a;
}

// True the first time a bit is set.
bool first_time(uint8_t* bits, uint16_t port) {
  // The upper bits of the port choose the byte and the low three the bit: port 0x61 is byte 12,
  // mask 0x02.
  const uint8_t mask = uint8_t(1u << (port & 7));
  // The plain load spares ports already seen an atomic write. The fetch_or below settles races: of
  // several threads setting the same bit, only the one that finds it clear gets true.
  if (__atomic_load_n(&bits[port >> 3], __ATOMIC_RELAXED) & mask) return false;
  return !(__atomic_fetch_or(&bits[port >> 3], mask, __ATOMIC_RELAXED) & mask);
}

bool factory_zero() {
  static const bool on = vxm_env_set("RECOMP_FACTORY0");
  return on;
}

// The indexes with one 32-bit value; false for any other.
bool setting_value(uint32_t index, uint32_t* value) {
  switch (index) {
    // Stored as the 32-bit pattern 0xFFFFFED4, which reads back as -300 when taken as signed.
    case 0x00: *value = uint32_t(-300); return true;
    case 0x07: *value = xbox_XcLanguage; return true;
    case 0x08: *value = xbox_XcVideoFlags; return true;
    case 0x09: case 0x0A: case 0x0C: case 0x11: *value = 0; return true;
    case 0x12: *value = 1; return true;
    case 0x103: *value = factory_zero() ? 0 : 1; return true;
    case 0x104: *value = factory_zero() ? 0 : 0x400100; return true;
    default: return false;
  }
}

// Returns true when the index is not yet in the table. Once 16 are held, further ones are not
// recorded, so the array cannot overflow, but they are reported on each query.
bool report_unhandled(uint32_t index) {
  for (uint32_t i = 0; i < s.unhandled_count; ++i)
    if (s.unhandled[i] == index) return false;
  if (s.unhandled_count < UNHANDLED_REMEMBERED) s.unhandled[s.unhandled_count++] = index;
  return true;
}

uint32_t smc_value(uint32_t command) {
  switch (command) {
    case 1: return 0x50;
    case 3: return 0x60;
    case 4: return 0x04;
    case 9: return 0x28;
    case 10: return 0x23;
    case 16: return 0x32;
    // These two answer 0 like the default case, but are listed so that they do not log an unknown
    // command.
    case 14: case 17: return 0;
    default:
      xbox_log(3, "HAL", "HalReadSMBusValue: SMC unknown cmd=0x%02X", command);
      return 0;
  }
}

// Kept per thread, so loops spinning on different threads do not restart or lengthen each other's
// episodes.
struct SpinState {
  uint32_t site;
  uint64_t episode_start_us;
  uint64_t last_us;
};
thread_local SpinState t_spin;

}  // namespace

// ---- Time -------------------------------------------------------------------------

uint64_t xbox_BootTickCount64(void) { return monotonic_ns() / 1000000 - s_start_ms; }

// Counts in 100 ns units but moves in steps of 10000, because its source has millisecond
// resolution.
uint64_t xbox_KeQueryInterruptTime(void) { return xbox_BootTickCount64() * 10000; }

uint64_t xbox_KeQueryPerformanceCounter(void) {
  int64_t now = 0;
  QueryPerformanceCounter(&now);
  // The exchange succeeds only while the origin is 0, so threads racing through the first call
  // agree on one origin. The release store of the flag pairs with the acquire load, so a thread
  // that sees the flag also sees the origin. Using now - 1 makes the first result 1: a reading of
  // 5000 sets 4999, and a later 5300 returns 301.
  if (!__atomic_load_n(&s.counter_started, __ATOMIC_ACQUIRE)) {
    int64_t expected = 0;
    __atomic_compare_exchange_n(&s.counter_origin, &expected, now - 1, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    __atomic_store_n(&s.counter_started, true, __ATOMIC_RELEASE);
  }
  return uint64_t(now - __atomic_load_n(&s.counter_origin, __ATOMIC_RELAXED));
}

uint64_t xbox_KeQueryPerformanceFrequency(void) {
  int64_t f = 0;
  QueryPerformanceFrequency(&f);
  return uint64_t(f);
}

void xbox_KeQuerySystemTime(int64_t* time) {
  if (!time) return;
  // The anchor must be taken before the counter is read, or the first call would subtract a later
  // reading from an earlier one. At 1 MHz, 500000 counts past the anchor add 5000000 units, half a
  // second.
  const SystemAnchor& a = system_anchor();
  int64_t now = 0;
  QueryPerformanceCounter(&now);
  *time = a.time + int64_t(scale(uint64_t(now - a.counter), uint64_t(a.frequency), 10000000));
}

uint32_t xbox_NtSetSystemTime(const int64_t*, int64_t* previous) {
  if (previous) {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    *previous = int64_t(uint64_t(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
  }
  xbox_log(1, "HAL", "NtSetSystemTime: ignored (not setting system clock)");
  return 0;
}

// Spins on the counter without sleeping or yielding, so the host core stays busy for the whole
// wait. The microseconds are first converted to counter ticks: 10 at a 10 MHz counter is 100
// ticks.
void xbox_KeStallExecutionProcessor(uint32_t microseconds) {
  if (microseconds == 0) return;
  int64_t frequency = 0, start = 0, now = 0;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&start);
  const int64_t wait = int64_t(scale(microseconds, 1000000, uint64_t(frequency)));
  do QueryPerformanceCounter(&now);
  while (now - start < wait);
}

// Starts from zero at the first call and runs at TSC_HZ whatever the host's speed: one second
// later it returns 733333333. Zero marks an origin not yet taken, so a clock reading of 0 is
// stored as 1.
uint64_t xbox_ReadTimeStampCounter(void) {
  const uint64_t now = monotonic_ns();
  uint64_t origin = __atomic_load_n(&s.tsc_origin, __ATOMIC_RELAXED);
  if (origin == 0) {
    origin = now ? now : 1;
    __atomic_store_n(&s.tsc_origin, origin, __ATOMIC_RELAXED);
  }
  return scale(now - origin, 1000000000, TSC_HZ);
}

// ---- Ports and spin pause ---------------------------------------------------------

uint32_t xbox_PortIn(uint16_t port, int size) {
  // fetch_add returns the old count, so reads give 0x20, 0, 0x20 and so on. A guest loop waiting
  // for either state of the bit therefore ends.
  if (port == PORT_TOGGLE) return (__atomic_fetch_add(&s.toggle, 1, __ATOMIC_RELAXED) & 1) ? 0 : 0x20;
  // Derived from the time stamp counter so that both clocks advance together. Keeping 24 bits
  // makes the value wrap about every 4.7 seconds.
  if (port == PORT_ACPI_TIMER) return uint32_t(scale(xbox_ReadTimeStampCounter(), TSC_HZ, ACPI_HZ)) & 0xFFFFFF;
  if (first_time(s.port_in_seen, port)) vxm_log("[PORT] in%d 0x%04X (unmodelled, reads 0)\n", size * 8, port);
  return 0;
}

void xbox_PortOut(uint16_t port, uint32_t value, int size) {
  if (first_time(s.port_out_seen, port)) vxm_log("[PORT] out%d 0x%04X = 0x%X (ignored)\n", size * 8, port, value);
}

void recomp_spin_pause(uint32_t loop_va) {
  // The environment is read once; a RECOMP_SPIN value beginning with 0 turns the pause off for the
  // whole run.
  static const bool off = [] {
    const char* v = getenv("RECOMP_SPIN");
    return v && v[0] == '0';
  }();
  if (off) return;
  const uint64_t now = monotonic_ns() / 1000;
  SpinState& st = t_spin;
  // A different loop, or more than 300 microseconds since this thread's last call, starts a new
  // episode. last_us is set before the pause below, so time spent yielding or napping counts
  // towards that gap, and a longer nap constant could restart the episode every time.
  if (st.site != loop_va || now - st.last_us > SPIN_EPISODE_GAP_US) {
    st.site = loop_va;
    st.episode_start_us = now;
  }
  st.last_us = now;
  // Short waits only yield, which keeps their latency low. A loop still spinning 2500 microseconds
  // into its episode is past the 2000 limit and naps for 50 on each call instead.
  if (now - st.episode_start_us <= SPIN_YIELD_US) {
    vcpu_yield_any();
    return;
  }
  vcpu_block_begin();
  vcpu_nap_us(SPIN_NAP_US);
  vcpu_block_end();
}

// ---- Settings and the audio-video encoder -------------------------------------------

void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t fix) {
  xbox_KrnlVersion[0] = major;
  xbox_KrnlVersion[1] = minor;
  xbox_KrnlVersion[2] = build;
  xbox_KrnlVersion[3] = fix;
}

// A buffer too small for a known setting answers buffer-too-small: a success
// with nothing written would leave the game reading its own stale bytes.
uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* buffer, uint32_t length,
                                        uint32_t* result_length) {
  if (!buffer) return XBOX_STATUS_INVALID_PARAMETER;
  xbox_log(3, "XBOX", "ExQueryNonVolatileSetting: index=0x%02X len=%u", index, length);
  uint32_t value = 0;
  if (setting_value(index, &value)) {
    // Known settings are always 4 bytes, so a longer buffer has only its first 4 written and the
    // reported length is 4.
    if (length < 4) return XBOX_STATUS_BUFFER_TOO_SMALL;
    memcpy(buffer, &value, 4);
    if (type) *type = 4;
    if (result_length) *result_length = 4;
    return XBOX_STATUS_SUCCESS;
  }
  if (report_unhandled(index))
    xbox_log(1, "XBOX", "ExQueryNonVolatileSetting: unhandled index 0x%02X (said once)", index);
  // An unknown index still succeeds: the caller gets zeros over the full length, and that length
  // is reported back.
  memset(buffer, 0, length);
  if (xbox_XcLanguage != 1) {
    uint8_t* bytes = static_cast<uint8_t*>(buffer);
    // Bytes 144 to 147 are written, so the buffer must hold at least 148. The next line needs 52
    // for bytes 48 to 51 in the same way.
    if (index == 0xFFFF && length > 147) memcpy(bytes + 144, &xbox_XcLanguage, 4);
    if (index == 0xFF && length > 51) memcpy(bytes + 48, &xbox_XcLanguage, 4);
  }
  if (type) *type = 4;
  if (result_length) *result_length = length;
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t, const void*, uint32_t length) {
  xbox_log(2, "XBOX", "ExSaveNonVolatileSetting: index=0x%02X len=%u (ignored - read-only on PC)", index, length);
  return 0;
}

void xbox_AvSendTVEncoderOption(void*, uint32_t option, uint32_t parameter, uint32_t* result) {
  xbox_log(3, "HAL", "AvSendTVEncoderOption: option=0x%02X param=0x%X", option, parameter);
  if (!result) return;
  switch (option) {
    // The mode is shared with xbox_AvSetDisplayMode, so this returns whichever value was set last
    // by that call or by option 2.
    case 1: *result = s.display_mode; break;
    case 2: s.display_mode = parameter; *result = 0; break;
    // The mask drops bits 22 and 23 and the low 16 from the shell's flags, then fixed bits are
    // set. Flags of 0x10000 give 0x410104, and flags of 0 give 0x400104.
    case 6: *result = (xbox_XcVideoFlags & 0xFF3F0000u) | 0x400104u; break;
    case 8: *result = 4; break;
    case 9: case 14: *result = 0x57; break;
    case 10: case 11: case 12: case 13: *result = 0; break;
    default:
      xbox_log(1, "HAL", "AvSendTVEncoderOption: unknown option 0x%02X", option);
      *result = 0;
  }
}

// Only the mode is kept, for the encoder query; the other arguments just reach the log.
void xbox_AvSetDisplayMode(void*, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t framebuffer) {
  s.display_mode = mode;
  xbox_log(2, "HAL", "AvSetDisplayMode: step=%u mode=0x%X format=0x%X pitch=%u fb=0x%X", step, mode, format, pitch,
           framebuffer);
}

uint32_t xbox_AvGetSavedDataAddress(void) { return s.saved_data; }
void xbox_AvSetSavedDataAddress(uint32_t address) { s.saved_data = address; }

// ---- Hardware queries ------------------------------------------------------------

void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length,
                               uint8_t write) {
  if (!write && buffer) memset(buffer, 0, length);
  xbox_log(4, "HAL", "HalReadWritePCISpace: bus=%u slot=%u reg=0x%X len=%u %s (stubbed)", bus, slot, reg, length,
           write ? "WRITE" : "READ");
}

uint32_t xbox_HalReadSMBusValue(uint32_t slave, uint32_t command, uint8_t word, uint32_t* value) {
  if (!value) return XBOX_STATUS_INVALID_PARAMETER;
  // Only the low byte of each number is compared, so a slave of 0x120 is handled as 0x20.
  slave &= 0xFF;
  command &= 0xFF;
  uint32_t v = 0;
  if (slave == 0x20) {
    v = smc_value(command);
  } else if (slave == 0x98) {
    // Command 0 gives 0x23, command 1 gives 0x28 and the rest give 0x1E. Slave 0xD4 is tested next
    // only to keep it out of the unknown-slave log; it reads 0.
    v = command == 0 ? 0x23 : command == 1 ? 0x28 : 0x1E;
  } else if (slave != 0xD4) {
    xbox_log(3, "HAL", "HalReadSMBusValue: unknown slave=0x%02X cmd=0x%02X", slave, command);
  }
  *value = v;
  xbox_log(4, "HAL", "HalReadSMBusValue: slave=0x%02X cmd=0x%02X word=%d -> 0x%X", slave, command, word, v);
  return 0;
}

uint32_t xbox_HalWriteSMBusValue(uint32_t slave, uint32_t command, uint8_t word, uint32_t value) {
  xbox_log(4, "HAL", "HalWriteSMBusValue: slave=0x%02X cmd=0x%02X word=%d val=0x%X (ignored)", slave, command, word,
           value);
  return 0;
}

uint32_t xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* changes) {
  if (state) *state = 16;
  if (changes) *changes = 0;
  return 0;
}

uint32_t xbox_HalGetInterruptVector(uint32_t, uint8_t* irql) {
  if (irql) *irql = 0;
  return 0;
}

uint32_t xbox_HalIsResetOrShutdownPending(void) { return 0; }

void xbox_HalRegisterShutdownNotification(void* registration, uint8_t do_register) {
  xbox_log(3, "HAL", "HalRegisterShutdownNotification: %s registration=%p (never invoked)",
           do_register ? "register" : "unregister", registration);
}

uint32_t xbox_PhyGetLinkState(uint8_t) { return 1; }
uint32_t xbox_PhyInitialize(uint8_t, void*) { return 0; }

// Fills in the record and leaves it disconnected, so it has to precede xbox_KeConnectInterrupt.
// The vector is only logged, and irql keeps its low 8 bits.
void xbox_KeInitializeInterrupt(XboxInterrupt* record, void* routine, void* context, uint32_t vector, uint32_t irql) {
  if (!record) return;
  record->routine = routine;
  record->context = context;
  record->irql = uint8_t(irql);
  record->connected = 0;
  xbox_log(3, "HAL", "KeInitializeInterrupt: interrupt=%p, routine=%p, vector=%u", static_cast<void*>(record),
           routine, vector);
}

uint8_t xbox_KeConnectInterrupt(XboxInterrupt* record) {
  if (!record) return 0;
  record->connected = 1;
  xbox_log(3, "HAL", "KeConnectInterrupt: interrupt=%p (stubbed - no real HW interrupts)", static_cast<void*>(record));
  return 1;
}

// Returns the state before the call, so disconnecting twice gives 1 and then 0 for a connected
// record.
uint8_t xbox_KeDisconnectInterrupt(XboxInterrupt* record) {
  if (!record) return 0;
  const uint8_t was = record->connected;
  record->connected = 0;
  xbox_log(3, "HAL", "KeDisconnectInterrupt: interrupt=%p was_connected=%d", static_cast<void*>(record), was);
  return was;
}

uint32_t xbox_XeLoadSection(XboxSectionRecord* section) {
  if (!section) return XBOX_STATUS_INVALID_PARAMETER;
  // The atomic add returns the new count, so the logged number belongs to this call even when
  // threads load the same section together.
  const int32_t n = __atomic_add_fetch(&section->references, 1, __ATOMIC_RELAXED);
  xbox_log(3, "XBOX", "XeLoadSection: '%s' at %p (size=%u, refcount=%d)", section->name ? section->name : "<null>",
           section->address, section->size, n);
  return 0;
}

uint32_t xbox_XeUnloadSection(XboxSectionRecord* section) {
  if (!section) return XBOX_STATUS_INVALID_PARAMETER;
  const int32_t n = __atomic_sub_fetch(&section->references, 1, __ATOMIC_RELAXED);
  xbox_log(3, "XBOX", "XeUnloadSection: '%s' (refcount=%d)", section->name ? section->name : "<null>", n);
  return 0;
}

// ---- Ending and breaks -------------------------------------------------------------

void xbox_HalReturnToFirmware(uint32_t routine) {
  xbox_log(2, "HAL", "HalReturnToFirmware: routine=%u (exiting)", routine);
  // _exit skips the usual flushing of stdio buffers, so without this the last log output could be
  // lost. It also skips atexit handlers and static destructors.
  fflush(nullptr);
  _exit(0);
}

void xbox_HalInitiateShutdown(void) {
  xbox_log(2, "HAL", "HalInitiateShutdown (exiting)");
  fflush(nullptr);
  _exit(0);
}

void xbox_KeBugCheck(uint32_t code) {
  xbox_log(0, "HAL", "*** KeBugCheck: code=0x%08X ***", code);
  fflush(nullptr);
  // The host keeps only the low 8 bits as exit status: code 0x1E is seen as 30, and 0x100 as 0.
  _exit(int(code));
}

void xbox_KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4) {
  xbox_log(0, "HAL", "*** KeBugCheckEx: code=0x%08X, params=(0x%p, 0x%p, 0x%p, 0x%p) ***", code,
           reinterpret_cast<void*>(p1), reinterpret_cast<void*>(p2), reinterpret_cast<void*>(p3),
           reinterpret_cast<void*>(p4));
  fflush(nullptr);
  _exit(int(code));
}

void xbox_DbgBreakPoint(void) {
  xbox_log(1, "HAL", "DbgBreakPoint called by title");
  // Breaks only when a debugger is attached to receive it; otherwise the title continues after the
  // log line.
  if (IsDebuggerPresent()) DebugBreak();
}
