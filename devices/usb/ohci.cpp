// The two OHCI host controllers as the game's USB stack sees them: register
// pages that fault on every access (emulated through the shared decoder of
// device traps), and a poll thread that plays the frame timer of the served
// controller: it walks the periodic, control and bulk lists in guest memory,
// answers transfers from the pad devices on its root-hub ports, returns
// retired transfer descriptors on the done queue and raises the interrupt.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "kernel/kernel.h"
#include "nv2a/device/x86_access.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

constexpr uint32_t kPageBase[2] = {0xFED00000u, 0xFED08000u};
constexpr uint32_t kPageSize = 0x1000;
// 21 registers before the port status words, plus 4 ports.
constexpr int kRegs = 25;
constexpr int kMaxPorts = 4;
constexpr int kMaxPads = 4;
// This cap and the next two bound walks through lists in guest memory, which may be circular or
// half written.
constexpr int kMaxEds = 63;
constexpr int kMaxTds = 63;
constexpr int kMaxDoneLinks = 1024;
constexpr uint32_t kPollMs = 4;
// 1500 polls of 4 ms are about 6 seconds.
constexpr uint32_t kNonOperationalPolls = 1500;
// 51 polls are about 204 ms between one pad being configured and the next arriving.
constexpr uint32_t kArrivalPolls = 51;
// 500 polls are about 2 seconds.
constexpr uint32_t kIrqlDeferPolls = 500;
constexpr uint32_t kUnacknowledged = 200;
constexpr uint32_t kWorkerStackTop = 0x7BFFEC;  // + slot * XBOX_WORKER_STACK_STRIDE
constexpr uint32_t kIsrReturn = 0xDEADBEEF;
constexpr int kReplyBytes = 64;

// Word indexes, not byte offsets: HC_RH_PORT_STATUS is 21, so port 1 sits at byte offset 0x54.
enum : int {
  HC_REVISION = 0, HC_CONTROL, HC_COMMAND_STATUS, HC_INTERRUPT_STATUS, HC_INTERRUPT_ENABLE,
  HC_INTERRUPT_DISABLE, HC_HCCA, HC_PERIOD_CURRENT_ED, HC_CONTROL_HEAD_ED, HC_CONTROL_CURRENT_ED,
  HC_BULK_HEAD_ED, HC_BULK_CURRENT_ED, HC_DONE_HEAD, HC_FM_INTERVAL, HC_FM_REMAINING, HC_FM_NUMBER,
  HC_PERIODIC_START, HC_LS_THRESHOLD, HC_RH_DESCRIPTOR_A, HC_RH_DESCRIPTOR_B, HC_RH_STATUS,
  HC_RH_PORT_STATUS,  // ports 1 to 4
};
static_assert(HC_RH_PORT_STATUS + kMaxPorts == kRegs);

enum : uint32_t {
  CTL_STATE_MASK = 0xC0, CTL_OPERATIONAL = 0x80, CTL_PERIODIC = 1u << 2, CTL_CONTROL = 1u << 4,
  CTL_BULK = 1u << 5,
  CMD_RESET = 1u << 0, CMD_CONTROL_FILLED = 1u << 1, CMD_BULK_FILLED = 1u << 2,
  INT_DONE_HEAD = 1u << 1, INT_FRAME = 1u << 2, INT_ROOT_HUB = 1u << 6, INT_MASTER = 1u << 31,
  INT_SOURCES = 0x7F,
  PORT_CONNECTED = 1u << 0, PORT_ENABLE = 1u << 1, PORT_RESET = 1u << 4, PORT_POWER = 1u << 8,
  PORT_POWER_OFF = 1u << 9, PORT_CONNECT_CHANGE = 1u << 16, PORT_CHANGES = 0x1Fu << 16,
  PORT_RESET_CHANGE = 1u << 20,
  ED_SKIP = 1u << 14, ED_HALTED = 1u << 0, ED_CARRY = 1u << 1,
  TD_CC_STALL = 4,
  HCCA_FRAME = 0x80, HCCA_DONE_HEAD = 0x84,
};

struct Controller {
  uint32_t base;
  uint32_t regs[kRegs];
  // The read count also drives the frame registers that register_read() makes up.
  uint32_t reads, writes, undecoded;
  int index;
  bool periodic_logged, slot_logged;
  // Counts guest writes to the interrupt status register; deliver() uses it to tell whether the
  // interrupt routine reacts at all.
  uint32_t acks;
  // First descriptor of a retired chain that could not be handed over while the guest still held
  // the one before; 0 for none.
  uint32_t pending_done;
};

// One control request in progress on endpoint 0. It outlives a poll because the guest may queue
// the SETUP, data and status descriptors at different times.
struct PadControl {
  uint8_t setup[8];
  int32_t pending;
  int32_t reply_len;  // -1 not computed yet
  int32_t sent;
  uint8_t reply[kReplyBytes];
};

// Registers are shared by guest threads (trapped and direct accesses) and the
// poll thread: every access is atomic. Everything below `hc` belongs to the
// poll thread, apart from the budgets and counters, which are atomic too.
struct Ohci {
  Controller hc[2];
  // Stored last during the start; until then controller_of() finds no controller.
  int32_t enabled;
  bool trace, stats;
  int served, ports, pads, first_port;
  // Number of pads connected so far, and so also the index of the next one to arrive.
  int arrived;
  PadControl control[kMaxPads];
  uint64_t periodic, reports, setups, out0, outn;
  // Each counts down to limit how many log lines of its kind are written.
  int32_t budget_reads, budget_writes, budget_eds, budget_tds, budget_reports, budget_irqs;
  // Poll thread.
  uint32_t polls, nonop_polls, arrival_polls, irql_deferred, same_status_count;
  uint32_t last_status, last_acks;
  bool held_logged, never_dropped_logged;
  uint64_t stats_time;
  int32_t stop;
  HANDLE thread;
};
Ohci s_ohci;

uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t& reg(Controller& hc, int r) { return hc.regs[r]; }
uint32_t get(Controller& hc, int r) { return load(&hc.regs[r]); }
void put(Controller& hc, int r, uint32_t v) { store(&hc.regs[r], v); }
void set_bits(Controller& hc, int r, uint32_t bits) { __atomic_or_fetch(&hc.regs[r], bits, __ATOMIC_ACQ_REL); }
void clear_bits(Controller& hc, int r, uint32_t bits) {
  __atomic_and_fetch(&hc.regs[r], ~bits, __ATOMIC_ACQ_REL);
}
// True for the first N calls on a budget of N; after that the value is negative and the answer is
// false.
bool take(int32_t* budget) { return __atomic_sub_fetch(budget, 1, __ATOMIC_RELAXED) >= 0; }

Controller* controller_of(uint32_t va) {
  if (!__atomic_load_n(&s_ohci.enabled, __ATOMIC_ACQUIRE)) return nullptr;
  for (Controller& hc : s_ohci.hc)
    if ((va & ~(kPageSize - 1)) == hc.base) return &hc;
  return nullptr;
}

// ---- Guest memory --------------------------------------------------------------

// Host address of `len` bytes at a guest or physical address from a register
// or descriptor, or null when guest memory does not hold them all.
uint8_t* guest_bytes(uint32_t addr, uint32_t len) {
  if (g_xbox_mem_offset == 0) return nullptr;
  // 64 bits, so that addr + len near the top of the address space can't wrap and pass the size
  // tests.
  uint64_t p = addr;
  // Addresses from the contiguous window are turned into physical ones, except those inside the
  // loaded image, which are used as they stand.
  if (addr >= XBOX_CONTIG_BASE && !(g_xbox_image_hi && addr >= g_xbox_image_lo && addr < g_xbox_image_hi))
    p = addr - XBOX_CONTIG_BASE;
  // Only the first and the last byte are tested for being contiguous memory.
  if (p + len <= XBOX_CONTIG_SIZE && xbox_PhysIsContig(static_cast<uint32_t>(p)) &&
      xbox_PhysIsContig(static_cast<uint32_t>(p + len - 1)))
    return guest_ptr(XBOX_CONTIG_BASE + static_cast<uint32_t>(p));
  if (p + len <= xbox_GetMappedSize()) return guest_ptr(static_cast<uint32_t>(p));
  return nullptr;
}

// Returns false and leaves w alone when the words are not all in guest memory; callers end their
// walk then.
bool read_words(uint32_t addr, uint32_t* w, int n) {
  const uint8_t* b = guest_bytes(addr, 4u * static_cast<uint32_t>(n));
  if (!b) return false;
  memcpy(w, b, 4u * static_cast<size_t>(n));
  return true;
}

void write_word(uint32_t addr, uint32_t v) {
  if (uint8_t* b = guest_bytes(addr, 4)) memcpy(b, &v, 4);
}

void write_bytes(uint32_t addr, const uint8_t* data, uint32_t n) {
  // With a length of 0 the last-byte test in guest_bytes() would look at the byte before the
  // buffer.
  if (n == 0) return;
  if (uint8_t* b = guest_bytes(addr, n)) memcpy(b, data, n);
}

bool read_bytes(uint32_t addr, uint8_t* out, uint32_t n) {
  const uint8_t* b = guest_bytes(addr, n);
  if (!b) return false;
  memcpy(out, b, n);
  return true;
}

// ---- Registers -------------------------------------------------------------------

// Trace lines may come from the fault handler: plain write(2) text only.
void trace_access(const Controller& hc, const char* word, uint32_t offset, uint32_t value, int32_t* budget) {
  // The trace switch is tested first, so the budget is not used up while tracing is off.
  if (!s_ohci.trace || !take(budget)) return;
  SigText(2).str("  [OHCI").dec(static_cast<uint64_t>(hc.index)).str("] ").str(word).str(" +0x").hex(offset, 2)
      .str(" = ").hex(value, 8).chr('\n');
}

// Sets the line from the current registers: high while the master bit is on and an enabled source
// is pending. It must run after every change to either register. Without the virtual CPU it does
// nothing, and deliver() calls the routine instead.
void line_update(Controller& hc) {
  if (!vcpu_enabled()) return;
  const uint32_t enable = get(hc, HC_INTERRUPT_ENABLE);
  const bool raise = (enable & INT_MASTER) && (enable & get(hc, HC_INTERRUPT_STATUS) & INT_SOURCES);
  xbox_InterruptLine(hc.index == 0 ? 1 : 9, raise ? 1 : 0);
}

uint32_t register_read(Controller& hc, uint32_t offset) {
  // Offsets past the last register read as 0.
  uint32_t v = offset < 4 * kRegs ? get(hc, static_cast<int>(offset / 4)) : 0;
  const uint32_t n = __atomic_add_fetch(&hc.reads, 1, __ATOMIC_RELAXED);
  // Guest polling loops wait for these to move.
  if (offset / 4 == HC_FM_REMAINING) v = (n * 977) & 0x3FFF;
  if (offset / 4 == HC_FM_NUMBER) v = (n >> 3) & 0xFFFF;
  trace_access(hc, "read ", offset & ~3u, v, &s_ohci.budget_reads);
  return v;
}

// Bits written here are commands rather than new contents: change bits are cleared by writing 1,
// and bits 0 and 9 switch enable and power off. Ports beyond the configured count ignore writes.
void port_write(Controller& hc, int port, uint32_t v) {
  if (port >= s_ohci.ports) return;
  uint32_t& r = reg(hc, HC_RH_PORT_STATUS + port);
  uint32_t s = load(&r) & ~(v & PORT_CHANGES);
  const bool connected = s & PORT_CONNECTED;
  if (v & PORT_POWER) s |= PORT_POWER;
  if ((v & PORT_ENABLE) && connected) s |= PORT_ENABLE;
  if (v & PORT_CONNECTED) s &= ~PORT_ENABLE;
  if (v & PORT_POWER_OFF) s &= ~PORT_POWER;
  // A reset finishes within the write, so the guest finds it done at once. Writing 0x10 to a port
  // at 0x101 leaves 0x100103: powered, connected, enabled and reset changed.
  if ((v & PORT_RESET) && connected) {
    s |= PORT_ENABLE | PORT_RESET_CHANGE;
    set_bits(hc, HC_INTERRUPT_STATUS, INT_ROOT_HUB);
  }
  store(&r, s);
}

// `value` is already placed at its byte position; `mask` says which bytes the
// access wrote.
void register_write(Controller& hc, uint32_t offset, uint32_t value, uint32_t mask) {
  __atomic_add_fetch(&hc.writes, 1, __ATOMIC_RELAXED);
  trace_access(hc, "write", offset & ~3u, value, &s_ohci.budget_writes);
  if (offset >= 4 * kRegs) return;
  const int r = static_cast<int>(offset / 4);
  switch (r) {
    case HC_REVISION:
    case HC_FM_REMAINING:
    case HC_FM_NUMBER: return;
    case HC_COMMAND_STATUS:
      // Command bits add up; the poll thread clears the list-filled bits once a list has retired
      // something.
      set_bits(hc, r, value);
      // The controller reset also completes inside the write, so a guest that waits for the bit to
      // clear sees it clear on its next read. Clearing the state bits takes the controller out of
      // operation, and ohci_poll() stops serving lists.
      if (get(hc, r) & CMD_RESET) {
        clear_bits(hc, r, CMD_RESET);
        clear_bits(hc, HC_CONTROL, CTL_STATE_MASK);
        put(hc, HC_INTERRUPT_STATUS, 0);
        put(hc, HC_INTERRUPT_ENABLE, 0);
      }
      return;
    case HC_INTERRUPT_STATUS:
      // The guest has taken the done queue. Its head is wiped before the status bit is cleared,
      // because the clear bit lets the poll thread publish the next chain, which a later wipe
      // would erase.
      if ((value & INT_DONE_HEAD) && (get(hc, r) & INT_DONE_HEAD)) {
        if (const uint32_t hcca = get(hc, HC_HCCA)) write_word(hcca + HCCA_DONE_HEAD, 0);
        put(hc, HC_DONE_HEAD, 0);
      }
      clear_bits(hc, r, value);
      __atomic_add_fetch(&hc.acks, 1, __ATOMIC_ACQ_REL);
      line_update(hc);
      return;
    case HC_INTERRUPT_ENABLE:
      // Enable and disable are a pair of set and clear registers over one mask, so the guest can
      // change single bits without reading first.
      set_bits(hc, HC_INTERRUPT_ENABLE, value);
      line_update(hc);
      return;
    case HC_INTERRUPT_DISABLE:
      clear_bits(hc, HC_INTERRUPT_ENABLE, value);
      line_update(hc);
      return;
    case HC_RH_DESCRIPTOR_A:
      // The low byte holds the port count and can't be changed by the guest.
      put(hc, r, (get(hc, r) & 0xFF) | (((get(hc, r) & ~mask) | value) & ~0xFFu));
      return;
    default:
      if (r >= HC_RH_PORT_STATUS) {
        port_write(hc, r - HC_RH_PORT_STATUS, value);
        return;
      }
      // Merges a byte or 16-bit write into the register and keeps the bytes that the access did
      // not cover.
      put(hc, r, (get(hc, r) & ~mask) | (value & mask));
      return;
  }
}

struct TrapAccess {
  Controller* hc;
  uint32_t offset;
};

// Registers are read as whole words and cut down. A byte read at offset 0x56 reads the word at
// 0x54, shifts it right by 16 and keeps 8 bits.
uint64_t trap_read(void* user, unsigned width) {
  const TrapAccess* a = static_cast<TrapAccess*>(user);
  if (width == 8)
    return register_read(*a->hc, a->offset & ~3u) |
           static_cast<uint64_t>(register_read(*a->hc, (a->offset & ~3u) + 4)) << 32;
  const uint32_t v = register_read(*a->hc, a->offset & ~3u) >> (8 * (a->offset & 3));
  // Width 4 is handled apart because shifting a 32-bit 1 by 32 is undefined.
  return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

void trap_write(void* user, uint64_t value, unsigned width) {
  const TrapAccess* a = static_cast<TrapAccess*>(user);
  const uint32_t at = a->offset & ~3u, shift = 8 * (a->offset & 3);
  if (width >= 4) {
    register_write(*a->hc, at, static_cast<uint32_t>(value), 0xFFFFFFFFu);
    if (width == 8) register_write(*a->hc, at + 4, static_cast<uint32_t>(value >> 32), 0xFFFFFFFFu);
    return;
  }
  // A byte write at offset 2 within a word gives the mask 0x00FF0000.
  const uint32_t mask = ((1u << (8 * width)) - 1) << shift;
  register_write(*a->hc, at, (static_cast<uint32_t>(value) << shift) & mask, mask);
}

// Puts one controller into its power-on state. It reads s_ohci.ports, so read_settings() has to
// run first.
void reset_controller(Controller& hc, int index) {
  memset(&hc, 0, sizeof hc);
  hc.index = index;
  hc.base = kPageBase[index];
  hc.regs[HC_REVISION] = 0x10;
  hc.regs[HC_FM_INTERVAL] = 0x27782EDF;
  hc.regs[HC_PERIODIC_START] = 0x3E67;
  hc.regs[HC_LS_THRESHOLD] = 0x628;
  hc.regs[HC_RH_DESCRIPTOR_A] = static_cast<uint32_t>(s_ohci.ports) | 0x200;
  // Ports start powered but empty; arrive() connects the pads later.
  for (int p = 0; p < s_ohci.ports; ++p) hc.regs[HC_RH_PORT_STATUS + p] = PORT_POWER;
}

int env_range(const char* name, int lo, int hi, int fallback) {
  const long long v = vxm_env_int(name, fallback);
  return v < lo ? lo : (v > hi ? hi : static_cast<int>(v));
}

void read_settings() {
  s_ohci.trace = vxm_env_set("RECOMP_USB_TRACE");
  s_ohci.stats = vxm_env_set("RECOMP_USB_STATS");
  s_ohci.served = vxm_env_int("RECOMP_USB_HC", 0) == 1 ? 1 : 0;
  s_ohci.ports = env_range("RECOMP_USB_NDP", 1, kMaxPorts, 2);
  s_ohci.pads = env_range("RECOMP_USB_PADS", 1, kMaxPads, 1);
  // Every pad needs a port of its own, so the port count is raised to the number of pads. The
  // range for first_port below depends on this final count.
  if (s_ohci.ports < s_ohci.pads) s_ohci.ports = s_ohci.pads;
  s_ohci.first_port = env_range("RECOMP_USB_PORT", 0, s_ohci.ports - 1, 0);
  s_ohci.budget_reads = 600;
  s_ohci.budget_writes = 600;
  s_ohci.budget_eds = 60;
  s_ohci.budget_tds = 80;
  s_ohci.budget_reports = 4;
  s_ohci.budget_irqs = 20;
}

// ---- Transfers -------------------------------------------------------------------

int pad_for_address(uint32_t address) {
  // Only pads that have arrived can answer, and the first match wins. A fresh USB device listens
  // on address 0, which is why arrivals() waits for one pad to be configured before connecting the
  // next.
  for (int i = 0; i < s_ohci.arrived; ++i)
    if (usb_gamepad_address(i) == address) return i;
  return -1;
}

// The four words in the order they have in guest memory; process_ed() reads them in one go through
// &td.info, so neither order nor size may change.
struct Td {
  uint32_t info, cbp, next, be;
};

// One TD's transfer for `pad`: bytes consumed; *stall on a stalled request.
uint32_t transfer(Controller& hc, int pad, uint32_t ep, const Td& td, uint32_t len, bool* stall) {
  PadControl& c = s_ohci.control[pad];
  // Bits 19 and 20 hold the direction.
  switch ((td.info >> 19) & 3) {
    case 0: {  // SETUP
      // A SETUP packet has 8 bytes. A shorter or unreadable one is retired without starting a
      // request.
      if (len < 8 || !read_bytes(td.cbp, c.setup, 8)) return 0;
      c.pending = 1;
      // The reply is worked out on the first IN, and a new SETUP drops what was left of an older
      // one.
      c.reply_len = -1;
      c.sent = 0;
      s_ohci.setups++;
      if (s_ohci.trace)
        vxm_log("  [OHCI%d] SETUP %02X %02X value %04X index %04X len %u\n", hc.index, c.setup[0],
                c.setup[1], c.setup[2] | c.setup[3] << 8, c.setup[4] | c.setup[5] << 8,
                static_cast<unsigned>(c.setup[6] | c.setup[7] << 8));
      return 8;
    }
    case 2: {  // IN
      // Endpoints other than 0 get a fresh input report on each IN, cut to the descriptor's
      // length.
      if (ep != 0) {
        uint8_t report[32];
        const uint32_t n = static_cast<uint32_t>(usb_gamepad_report(pad, report, sizeof report));
        const uint32_t copy = n < len ? n : len;
        write_bytes(td.cbp, report, copy);
        s_ohci.reports++;
        if (s_ohci.trace && take(&s_ohci.budget_reports))
          vxm_log("  [OHCI%d] report ep%u %u bytes: buttons %02X %02X A %02X lx %04X\n", hc.index, ep, copy,
                  report[2], report[3], report[4], report[12] | report[13] << 8);
        return copy;
      }
      // No request is open, so the IN completes with no data.
      if (!c.pending) return 0;
      // The reply is made once and handed out in slices: 18 bytes through descriptors of 8 go out
      // as 8, 8 and 2. Once all is sent, further INs carry 0 bytes.
      if (c.reply_len < 0) c.reply_len = usb_gamepad_control(pad, c.setup, c.reply, kReplyBytes);
      // A negative length means that the pad model does not know the request. The stall passed
      // back makes process_ed() halt the endpoint.
      if (c.reply_len < 0) {
        vxm_log("  [OHCI%d] STALL: unhandled control request %02X %02X value %04X index %04X len %u\n",
                hc.index, c.setup[0], c.setup[1], c.setup[2] | c.setup[3] << 8, c.setup[4] | c.setup[5] << 8,
                static_cast<unsigned>(c.setup[6] | c.setup[7] << 8));
        c.pending = 0;
        *stall = true;
        return 0;
      }
      const uint32_t left = static_cast<uint32_t>(c.reply_len - c.sent);
      const uint32_t copy = left < len ? left : len;
      write_bytes(td.cbp, c.reply + c.sent, copy);
      c.sent += static_cast<int32_t>(copy);
      if (s_ohci.trace)
        vxm_log("  [OHCI%d] IN ep0 %u bytes (%d/%d)\n", hc.index, copy, c.sent, c.reply_len);
      return copy;
    }
    case 1: {  // OUT
      uint8_t data[64] = {};
      const uint32_t n = len < sizeof data ? len : sizeof data;
      // Rumble data needs at least 6 bytes; shorter or unreadable data is not passed on.
      const bool have = n >= 6 && read_bytes(td.cbp, data, n);
      if (ep != 0) {
        s_ohci.outn++;
        if (have) usb_gamepad_rumble(pad, data, static_cast<int32_t>(n));
      } else if (c.pending && c.setup[0] == 0x21 && c.setup[1] == 9 && have) {
        s_ohci.out0++;
        usb_gamepad_rumble(pad, data, static_cast<int32_t>(n));
      } else {
        c.pending = 0;
      }
      // The whole length counts as taken, even beyond the 64 bytes that were looked at.
      return len;
    }
    default: return 0;
  }
}

// Retires the TDs of one ED onto *done; the number retired.
int process_ed(Controller& hc, uint32_t ed, const uint32_t w[4], uint32_t* done) {
  // The low bits of the head word are the halted and carry flags, so it is masked when used as an
  // address and kept whole for writing back.
  uint32_t head = w[2];
  const uint32_t tail = w[1] & ~0xFu;
  const uint32_t address = w[0] & 0x7F, ep = (w[0] >> 7) & 0xF;
  int retired = 0;
  for (uint32_t at = head & ~0xFu; retired < kMaxTds && at != 0 && at != tail;) {
    Td td;
    if (!read_words(at, &td.info, 4)) break;
    // The end address is inclusive: cbp 0x1000 with be 0x1007 is 8 bytes. A cbp of 0 means an
    // empty transfer.
    const uint32_t len = (td.cbp != 0 && td.cbp <= td.be) ? td.be - td.cbp + 1 : 0;
    if (s_ohci.trace && take(&s_ohci.budget_tds))
      vxm_log("  [OHCI%d] TD %08X dp=%u ep=%u cbp=%08X be=%08X len=%u\n", hc.index, at, (td.info >> 19) & 3,
              ep, td.cbp, td.be, len);
    const int pad = pad_for_address(address);
    bool stall = false;
    // With no pad at the address, nothing is transferred, but the descriptor is still retired
    // below.
    const uint32_t consumed = pad >= 0 ? transfer(hc, pad, ep, td, len, &stall) : 0;
    // The top four bits become the condition code, 0 for success. A fully used buffer leaves cbp
    // at 0, a short transfer leaves it at the first unused byte. The next field is reused to link
    // to the descriptor retired before, so the chain runs from newest to oldest.
    const uint32_t words[3] = {(td.info & 0x0FFFFFFFu) | (stall ? uint32_t{TD_CC_STALL} << 28 : 0u),
                               consumed < len ? td.cbp + consumed : 0, *done};
    for (int i = 0; i < 3; ++i) write_word(at + 4u * static_cast<uint32_t>(i), words[i]);
    *done = at;
    // Uses the local copy of next, since the one in guest memory now holds the done link. The
    // carry bit is kept and a stall adds the halted flag.
    head = (td.next & ~0xFu) | (head & ED_CARRY) | (stall ? uint32_t{ED_HALTED} : 0u);
    write_word(ed + 8, head);
    ++retired;
    // Descriptors behind the stalled one stay queued until the guest clears the halt.
    if (stall) break;
    at = td.next & ~0xFu;
  }
  return retired;
}

// Follows the endpoint list from head and retires what it can onto the shared *done chain. Returns
// how many descriptors were retired.
int process_list(Controller& hc, uint32_t head, uint32_t* done, bool periodic) {
  int retired = 0;
  uint32_t ed = head & ~0xFu;
  for (int n = 0; n < kMaxEds && ed != 0; ++n) {
    uint32_t w[4];
    if (!read_words(ed, w, 4)) break;
    if (s_ohci.trace && take(&s_ohci.budget_eds))
      vxm_log("  [OHCI%d] ED %08X info=%08X head=%08X tail=%08X next=%08X\n", hc.index, ed, w[0], w[2], w[1],
              w[3]);
    // Halted or skipped endpoints are left alone, but the walk still goes on to the one behind
    // them.
    if (!(w[2] & ED_HALTED) && !(w[0] & ED_SKIP)) {
      const int r = process_ed(hc, ed, w, done);
      if (periodic) s_ohci.periodic += static_cast<uint64_t>(r);
      retired += r;
    }
    ed = w[3] & ~0xFu;
  }
  return retired;
}

// ---- Poll thread -----------------------------------------------------------------

void arrive(Controller& hc, int port) {
  // The connection and its change bit are set in a single atomic step, so the guest can't see one
  // without the other.
  set_bits(hc, HC_RH_PORT_STATUS + port, PORT_CONNECTED | PORT_CONNECT_CHANGE);
  set_bits(hc, HC_INTERRUPT_STATUS, INT_ROOT_HUB);
  s_ohci.arrived++;
}

void arrivals(Controller& hc) {
  if (s_ohci.arrived == 0) {
    // The first pad waits until the guest listens for root hub changes.
    if (!(get(hc, HC_INTERRUPT_ENABLE) & INT_ROOT_HUB)) return;
    arrive(hc, s_ohci.first_port);
    vxm_log("  [OHCI0] operational after %u ms; device arriving on port 1\n", s_ohci.nonop_polls * kPollMs);
    return;
  }
  if (s_ohci.arrived >= s_ohci.pads || !usb_gamepad_configured(s_ohci.arrived - 1)) return;
  // Counts polls only once the pad before is configured, which leaves the guest time to settle
  // between two arrivals.
  if (++s_ohci.arrival_polls < kArrivalPolls) return;
  s_ohci.arrival_polls = 0;
  // Wraps around: with 2 ports and first_port 1, the second pad gets (1 + 1) % 2 = port index 0.
  const int port = (s_ohci.arrived + s_ohci.first_port) % s_ohci.ports;
  const int pad = s_ohci.arrived;
  arrive(hc, port);
  vxm_log("  [OHCI0] pad %d arriving on port %u%c", pad + 1, static_cast<unsigned>(port + 1), '\n');
}

void walk_lists(Controller& hc, uint32_t* done) {
  const uint32_t control = get(hc, HC_CONTROL), hcca = get(hc, HC_HCCA);
  if ((control & CTL_PERIODIC) && hcca) {
    if (!hc.periodic_logged) {
      hc.periodic_logged = true;
      vxm_log("  [OHCI%d] periodic list enabled (HcControl=%08X HCCA=%08X)\n", hc.index, control, hcca);
    }
    uint32_t table[32];
    if (read_words(hcca, table, 32)) {
      // All 32 slots are walked in one poll, whatever the frame number. An endpoint reached again
      // through another slot usually has nothing left, because its head has met its tail.
      for (uint32_t slot = 0; slot < 32; ++slot) {
        if (!table[slot]) continue;
        if (!hc.slot_logged) {
          hc.slot_logged = true;
          uint32_t info = 0;
          read_words(table[slot] & ~0xFu, &info, 1);
          vxm_log("  [OHCI%d] periodic slot %u -> ED %08X info=%08X\n", hc.index, slot, table[slot], info);
        }
        process_list(hc, table[slot], done, true);
      }
    }
  }
  // The filled bit is dropped only if the list retired something.
  if ((control & CTL_BULK) && process_list(hc, get(hc, HC_BULK_HEAD_ED), done, false))
    clear_bits(hc, HC_COMMAND_STATUS, CMD_BULK_FILLED);
  if ((control & CTL_CONTROL) && process_list(hc, get(hc, HC_CONTROL_HEAD_ED), done, false))
    clear_bits(hc, HC_COMMAND_STATUS, CMD_CONTROL_FILLED);
}

void print_stats(Controller& hc) {
  const uint64_t now = usb::now_ms();
  // At most one line every 5 seconds.
  if (!s_ohci.stats || now - s_ohci.stats_time < 5000) return;
  s_ohci.stats_time = now;
  std::string line;
  char buf[160];
  snprintf(buf, sizeof buf, " cmd=%08X ctlhead=%08X", get(hc, HC_COMMAND_STATUS), get(hc, HC_CONTROL_HEAD_ED));
  line += buf;
  uint32_t ed = get(hc, HC_CONTROL_HEAD_ED) & ~0xFu;
  for (int i = 0; i < 4 && ed; ++i) {
    uint32_t w[4];
    if (!read_words(ed, w, 4)) break;
    snprintf(buf, sizeof buf, " [cED %08X info=%08X head=%08X tail=%08X]", ed, w[0], w[2], w[1]);
    line += buf;
    ed = w[3] & ~0xFu;
  }
  uint32_t table[32], seen[8];
  int nseen = 0;
  if (const uint32_t hcca = get(hc, HC_HCCA); hcca && read_words(hcca, table, 32)) {
    for (uint32_t slot = 0; slot < 32 && nseen < 8; ++slot) {
      uint32_t e = table[slot] & ~0xFu, w[4];
      bool dup = false;
      // Several slots often lead to the same endpoint; each one is listed once, up to 8.
      for (int k = 0; k < nseen; ++k) dup |= seen[k] == e;
      if (!e || dup || !read_words(e, w, 4)) continue;
      seen[nseen++] = e;
      snprintf(buf, sizeof buf, " | ED %08X info=%08X head=%08X tail=%08X", e, w[0], w[2], w[1]);
      line += buf;
    }
  }
  vxm_log("  [OHCI%d] stats: %u periodic transfers; reports %lu setups %lu out0 %lu outN %lu; ctl=%08X "
          "ien=%08X ists=%08X irql-depth=%d%s\n",
          hc.index, static_cast<unsigned>(s_ohci.periodic), static_cast<unsigned long>(s_ohci.reports),
          static_cast<unsigned long>(s_ohci.setups), static_cast<unsigned long>(s_ohci.out0),
          static_cast<unsigned long>(s_ohci.outn), get(hc, HC_CONTROL), get(hc, HC_INTERRUPT_ENABLE),
          get(hc, HC_INTERRUPT_STATUS), xbox_IrqlRaisedCount(), line.c_str());
  if (xbox_IrqlBlocksInterrupts()) xbox_IrqlDumpHolders();
}

// Hands a retired chain to the guest, or parks it while the guest has not yet acknowledged the
// last one.
void done_queue(Controller& hc, uint32_t chain) {
  if (hc.pending_done) {
    if (!chain) {
      chain = hc.pending_done;
    } else {
      // The parked chain is older, and chains run from newest to oldest, so it is linked behind
      // the last descriptor of the new one. Word 2 of a descriptor, at +8, is the link.
      uint32_t last = chain;
      for (int i = 0; i < kMaxDoneLinks; ++i) {
        uint32_t next = 0;
        if (!read_words(last + 8, &next, 1) || (next & ~0xFu) == 0) break;
        last = next & ~0xFu;
      }
      write_word(last + 8, hc.pending_done);
    }
    hc.pending_done = 0;
  }
  if (!chain) return;
  if (get(hc, HC_INTERRUPT_STATUS) & INT_DONE_HEAD) {
    hc.pending_done = chain;
    return;
  }
  // The head is written before the status bit is set, so an interrupt routine that sees the bit
  // also finds the chain.
  if (const uint32_t hcca = get(hc, HC_HCCA)) write_word(hcca + HCCA_DONE_HEAD, chain);
  put(hc, HC_DONE_HEAD, chain);
  set_bits(hc, HC_INTERRUPT_STATUS, INT_DONE_HEAD);
}

// The interrupt routine on this thread (the virtual CPU is off); false ends
// the thread.
bool deliver(Controller& hc, uint32_t enable_at_start) {
  const uint32_t status = get(hc, HC_INTERRUPT_STATUS);
  // Uses the enable mask read at the start of the poll, so an interrupt the guest enabled during
  // the frame waits for the next poll.
  if (!(enable_at_start & INT_MASTER) || !(enable_at_start & status & INT_SOURCES)) return true;
  // While the guest has raised its IRQL, delivery is put off for up to 500 polls and then done
  // anyway, so a level that never drops can't block input for good.
  if (xbox_IrqlBlocksInterrupts()) {
    if (s_ohci.irql_deferred < kIrqlDeferPolls) {
      if (s_ohci.irql_deferred++ == 0 && !s_ohci.held_logged) {
        s_ohci.held_logged = true;
        vxm_log("  [OHCI%d] irq held off by guest IRQL (depth %d, status=0x%02X)\n", hc.index,
                xbox_IrqlRaisedCount(), status);
      }
      return true;
    }
    if (!s_ohci.never_dropped_logged) {
      s_ohci.never_dropped_logged = true;
      vxm_log("  [OHCI%d] guest IRQL never dropped (depth %d); delivering anyway\n", hc.index,
              xbox_IrqlRaisedCount());
    }
  }
  s_ohci.irql_deferred = 0;
  const uint32_t acks = load(&hc.acks);
  // The same status with no acknowledgement since the last delivery suggests that nobody handles
  // it. After 200 such deliveries in a row, the next attempt ends the thread.
  if (status == s_ohci.last_status && acks == s_ohci.last_acks) {
    if (++s_ohci.same_status_count > kUnacknowledged) {
      vxm_log("  [OHCI%d] status %08X delivered 200 times with no acknowledgement; stopping\n", hc.index, status);
      return false;
    }
  } else {
    s_ohci.same_status_count = 1;
    s_ohci.last_status = status;
    s_ohci.last_acks = acks;
  }
  const uint32_t object = xbox_GetConnectedInterrupt(hc.index == 0 ? 1 : 9);
  const char* outcome = "not callable";
  // The first word of the interrupt object is the routine's address; the word at +4 is passed as
  // its second argument.
  const uint32_t routine = object ? guest_read32(object) : 0;
  recomp_func_t fn = routine ? recomp_lookup(routine) : nullptr;
  if (object && !fn) vxm_log("  [OHCI%d] ISR 0x%08X has no translation\n", hc.index, routine);
  // A stack is taken only when there is a routine to run, and is freed again right after the call.
  const int stack = fn ? xbox_worker_stack_alloc() : -1;
  if (fn && stack < 0) vxm_log("  [OHCI%d] no worker stack for the ISR\n", hc.index);
  if (stack >= 0) {
    // The routine starts with cleared registers and its own stack slot, so nothing from an earlier
    // call leaks into it.
    g_regs.eax = g_regs.ecx = g_regs.edx = g_regs.ebx = g_regs.esi = g_regs.edi = 0;
    g_regs.esp = static_cast<uint32_t>(stack) * XBOX_WORKER_STACK_STRIDE + kWorkerStackTop;
    const uint32_t args[2] = {object, guest_read32(object + 4)};
    const uint8_t old = xbox_IrqlEnterInterrupt(XBOX_IRQL_INTERRUPT);
    const uint32_t eax = recomp_call_guest_fn(fn, args, 2, kIsrReturn);
    xbox_IrqlLeaveInterrupt(old);
    xbox_worker_stack_free(stack);
    // The routine's answer is in bit 0 of eax; it is used only for the log.
    outcome = (eax & 1) ? "claimed it" : "declined it";
  }
  if (take(&s_ohci.budget_irqs)) vxm_log("  [OHCI%d] raised %08X -> ISR %s\n", hc.index, status, outcome);
  return true;
}

}  // namespace

namespace usb {

// One frame of the served controller; false when the thread must end.
bool ohci_poll() {
  Controller& hc = s_ohci.hc[s_ohci.served];
  s_ohci.polls++;
  // Polls spent out of operation add up and are not reset by a later start; after 1500 of them,
  // the next one ends the thread.
  if ((get(hc, HC_CONTROL) & CTL_STATE_MASK) != CTL_OPERATIONAL)
    return ++s_ohci.nonop_polls <= kNonOperationalPolls;
  const uint32_t enable = get(hc, HC_INTERRUPT_ENABLE);
  if (!(enable & INT_MASTER)) return true;
  arrivals(hc);
  // One poll stands for 4 frames of 1 ms, and the number wraps at 16 bits: 0xFFFE is followed by
  // 2.
  put(hc, HC_FM_NUMBER, (get(hc, HC_FM_NUMBER) + 4) & 0xFFFF);
  if (const uint32_t hcca = get(hc, HC_HCCA)) write_word(hcca + HCCA_FRAME, get(hc, HC_FM_NUMBER));
  set_bits(hc, HC_INTERRUPT_STATUS, INT_FRAME);
  // No transfers run until the guest has taken the last done queue, so at most one chain is on
  // offer at a time.
  if (!(get(hc, HC_INTERRUPT_STATUS) & INT_DONE_HEAD)) {
    uint32_t done = 0;
    walk_lists(hc, &done);
    print_stats(hc);
    done_queue(hc, done);
  }
  // With the virtual CPU the interrupt is only signalled as a line level; otherwise this thread
  // runs the routine itself.
  if (vcpu_enabled()) {
    line_update(hc);
    return true;
  }
  return deliver(hc, enable);
}

uint32_t ohci_polls() { return __atomic_load_n(&s_ohci.polls, __ATOMIC_ACQUIRE); }

}  // namespace usb

namespace {

DWORD poll_thread(void*) {
  pthread_setname_np(pthread_self(), "ohci-poll");
  // Guest code reaches its thread data through fs, so the thread needs a TIB before it can run the
  // interrupt routine.
  const uint32_t tib = xbox_AllocThreadTib();
  if (tib == 0) {
    vxm_log("  [OHCI0] no TIB for the controller thread; not delivering interrupts\n");
    return 0;
  }
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.fs_base = tib;
  // Frames keep a 4 ms cadence: each sleep ends at the next frame's time, so
  // the time a frame takes does not stretch the period; after a stall the
  // cadence restarts from now instead of catching up in a burst.
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!__atomic_load_n(&s_ohci.stop, __ATOMIC_ACQUIRE)) {
    next.tv_nsec += kPollMs * 1000000L;
    if (next.tv_nsec >= 1000000000L) {
      next.tv_nsec -= 1000000000L;
      next.tv_sec++;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Compares whole seconds, so the restart needs a lag of more than one second; a shorter one is
    // made up by sleeps that return at once.
    if (now.tv_sec > next.tv_sec + 1) next = now;
    // The deadline is absolute, so sleeping again after a signal does not lengthen the frame.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
    if (!usb::ohci_poll()) break;
  }
  return 0;
}

}  // namespace

namespace usb {

// Does nothing unless RECOMP_USB is set. With thread false, no poll thread is started and the
// caller drives the frames through ohci_poll().
void ohci_start(bool thread) {
  if (!getenv("RECOMP_USB")) return;
  read_settings();
  // The registers are filled in before enabled is set, so the first trapped access finds a
  // complete controller.
  for (int i = 0; i < 2; ++i) reset_controller(s_ohci.hc[i], i);
  if (!xbox_GetMemoryOffset()) {
    vxm_log("  OHCI: guest memory not mapped yet; disabled\n");
    return;
  }
  for (const uint32_t page : kPageBase) {
    DWORD old = 0;
    // With no access rights, each guest load or store on the page faults and reaches
    // xbox_OhciHandleMmio().
    if (!VirtualProtect(guest_ptr(page), kPageSize, W32_PAGE_NOACCESS, &old)) {
      vxm_log("  OHCI: cannot trap 0x%08X (error %lu); disabled\n", page, static_cast<unsigned long>(GetLastError()));
      return;
    }
  }
  // Trapped register writes raise lines from inside the fault handler: what
  // that needs (the virtual CPU switch, the kernel's timer thread) must exist
  // before the first fault rather than be created there.
  if (vcpu_enabled()) xbox_kernel_timer_start();
  __atomic_store_n(&s_ohci.enabled, 1, __ATOMIC_RELEASE);
  vxm_log("  OHCI: two controllers at 0x%08X and 0x%08X, %d ports each, one device on HC0 port 1\n", kPageBase[0],
          kPageBase[1], s_ohci.ports);
  if (!thread) return;
  s_ohci.thread = CreateThread(nullptr, 0, poll_thread, nullptr, 0, nullptr);
  if (!s_ohci.thread) vxm_log("  OHCI: cannot start the poll thread (error %lu)\n", static_cast<unsigned long>(GetLastError()));
}

void ohci_shutdown() {
  // The thread must have ended before the state is wiped below, since it reads and writes s_ohci
  // throughout. The wipe also clears stop, so a later start can run again.
  __atomic_store_n(&s_ohci.stop, 1, __ATOMIC_RELEASE);
  if (s_ohci.thread) {
    WaitForSingleObject(s_ohci.thread, W32_INFINITE);
    CloseHandle(s_ohci.thread);
  }
  if (__atomic_load_n(&s_ohci.enabled, __ATOMIC_ACQUIRE) && xbox_GetMemoryOffset()) {
    for (const uint32_t page : kPageBase) {
      DWORD old = 0;
      VirtualProtect(guest_ptr(page), kPageSize, W32_PAGE_READWRITE, &old);
    }
  }
  s_ohci = Ohci{};
}

}  // namespace usb

void xbox_OhciInit(void) {
  // Calls after the first do nothing, even if the first one did not enable the controllers.
  static bool started = false;
  if (started) return;
  started = true;
  usb::ohci_start(true);
  // The process keeps the thread until it ends; nobody waits for it.
  if (s_ohci.thread) {
    CloseHandle(s_ohci.thread);
    s_ohci.thread = nullptr;
  }
}

int xbox_OhciOwnsAddress(uint32_t va) { return controller_of(va) ? 1 : 0; }

// Returns 0 when the address belongs to neither controller, so the caller can try elsewhere. The
// address is rounded down to its word.
int xbox_OhciRead32(uint32_t va, uint32_t* value) {
  Controller* hc = controller_of(va);
  if (!hc) return 0;
  *value = register_read(*hc, va & (kPageSize - 1) & ~3u);
  return 1;
}

int xbox_OhciWrite32(uint32_t va, uint32_t value) {
  Controller* hc = controller_of(va);
  if (!hc) return 0;
  register_write(*hc, va & (kPageSize - 1) & ~3u, value, 0xFFFFFFFFu);
  return 1;
}

// Emulates the faulting instruction at rip against the registers. Returns 1 when that worked and 0
// when the fault is not handled here.
int xbox_OhciHandleMmio(Win32FaultContext* context, uint32_t va) {
  Controller* hc = controller_of(va);
  if (!hc || !context) return 0;
  TrapAccess access{hc, va & (kPageSize - 1)};
  static const X86AccessOps kOps = {trap_read, trap_write};
  const uint8_t* code = reinterpret_cast<const uint8_t*>(context->rip);
  if (x86_access_emulate(code, context, &kOps, &access) > 0) return 1;
  const uint32_t n = __atomic_add_fetch(&hc->undecoded, 1, __ATOMIC_RELAXED);
  // Only the first 20 are printed, and through SigText, because this may run inside the fault
  // handler.
  if (n <= 20) {
    SigText t(2);
    t.str("  [OHCI").dec(static_cast<uint64_t>(hc->index)).str("] undecoded access at +0x").hex(access.offset, 3)
        .str(":");
    for (int i = 0; i < 6; ++i) t.chr(' ').hex(code[i], 2);
    t.chr('\n');
  }
  return 0;
}

// The values are loaded one by one while the guest may still run, so a line is not an exact
// snapshot.
void xbox_OhciReport(void) {
  for (int i = 0; i < 2; ++i) {
    Controller& hc = s_ohci.hc[i];
    vxm_log("  [OHCI%d] %u reads, %u writes, %u undecoded; HcControl=%08X HcIntStatus=%08X port1=%08X\n",
            i, load(&hc.reads), load(&hc.writes), load(&hc.undecoded), get(hc, HC_CONTROL),
            get(hc, HC_INTERRUPT_STATUS), get(hc, HC_RH_PORT_STATUS));
  }
}
