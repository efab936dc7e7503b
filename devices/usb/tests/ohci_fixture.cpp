/*
 * Boots a small guest image around the emulated USB host controller and plays the guest driver
 * against it. OhciBoot comes first, because Driver takes its arena from guest memory; connect then
 * registers the interrupt routine, and start must run before control or queue_report. Transfers
 * are descriptors written to guest memory. The controller retires them onto a done queue, the
 * interrupt routine copies that queue into the shared log under its lock, and Driver::retired
 * reads it there, so without connect no transfer is seen to finish.
 */
#include "devices/usb/tests/ohci_fixture.h"

#include <unistd.h>

#include <thread>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "tests/kit/xbe_writer.h"

namespace usbt {

namespace {

constexpr uint32_t kTextVa = 0x11000, kDataVa = 0x20000, kThunksVa = 0x20400;
constexpr uint32_t kScratch = 0x40000;  // the interrupt object
constexpr uint32_t kReturnVa = 0x11FF0;
constexpr uint32_t kKeConnectInterrupt = 98;
constexpr uint32_t kArena = 0x40000;

IsrLog s_log;
// Set by Driver::start and read by the interrupt routine to find the done queue.
uint32_t s_hcca_phys = 0;

// Descriptors hold physical addresses, while guest reads and writes need the contiguous window's
// virtual ones.
uint32_t va_of(uint32_t phys) { return XBOX_CONTIG_BASE + phys; }

}  // namespace

IsrLog& isr_log() { return s_log; }

// A result of 1 means the controller claimed the address; anything else fails the test.
uint32_t rd(uint32_t offset) {
  uint32_t v = 0;
  EXPECT_EQ(xbox_OhciRead32(HC0 + offset, &v), 1) << std::hex << offset;
  return v;
}

void wr(uint32_t offset, uint32_t value) { EXPECT_EQ(xbox_OhciWrite32(HC0 + offset, value), 1) << std::hex << offset; }

}  // namespace usbt

extern "C" {

// The driver's interrupt routine: collects the done queue, then acknowledges
// what it saw, as the game's routine does through the device-register form.
void sub_00011100(void) {
  usbt::IsrLog& log = usbt::isr_log();
  uint32_t status = 0, enable = 0;
  xbox_OhciRead32(usbt::HC0 + usbt::HC_INTERRUPT_STATUS, &status);
  xbox_OhciRead32(usbt::HC0 + usbt::HC_INTERRUPT_ENABLE, &enable);
  bool ack;
  std::function<void()> on_done;
  {
    std::lock_guard<std::mutex> g(log.lock);
    log.calls++;
    log.esp.push_back(g_regs.esp);
    if (xbox_IrqlCurrent() == XBOX_IRQL_INTERRUPT) log.at_irql_16++;
    log.status_seen |= status;
    ack = log.acknowledge;
    // Bit 1 says the done head was written to the HCCA at 0x84. Its low bits are flags, so they
    // are masked off the 16-byte aligned address. Each descriptor links to the next at offset 8,
    // and the 256 limit ends the walk if the links form a loop.
    if ((status & 2) && ack) {
      uint32_t td = guest_read32(usbt::va_of(usbt::s_hcca_phys) + 0x84) & ~0xFu;
      for (int i = 0; td && i < 256; ++i) {
        log.retired.insert(td);
        td = guest_read32(usbt::va_of(td) + 8) & ~0xFu;
      }
      on_done = log.on_done;
    }
  }
  // Runs after the lock is released, so the callback can itself use the log or Driver::retired.
  if (on_done) on_done();
  // Acknowledged only after the walk, since clearing the bit lets the controller write a new done
  // head. Only enabled causes are cleared: status 0x06 with enable 0x80000042 gives 0x02.
  if (ack) xbox_OhciWrite32(usbt::HC0 + usbt::HC_INTERRUPT_STATUS, status & enable & 0x7F);
  g_regs.eax = (status & enable & 0x7F) ? 1 : 0;
  RECOMP_RET(8);
}

const DispatchEntry recomp_dispatch_table[] = {{usbt::ISR_VA, sub_00011100}};
const uint32_t recomp_dispatch_count = 1;

}  // extern "C"

namespace usbt {

OhciBoot::OhciBoot(bool thread) {
  {
    // The log outlives each boot, so counts, retired addresses and a callback from an earlier test
    // are dropped before the controller starts.
    std::lock_guard<std::mutex> g(s_log.lock);
    s_log.calls = s_log.at_irql_16 = 0;
    s_log.esp.clear();
    s_log.retired.clear();
    s_log.status_seen = 0;
    s_log.acknowledge = true;
    s_log.on_done = nullptr;
  }
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560033;
  spec.title = "USB Test";
  spec.entry = kTextVa;
  // The top bit marks an import by ordinal.
  spec.thunks = {0x80000000u | kKeConnectInterrupt};
  spec.thunk_va = kThunksVa;
  testkit::XbeSectionSpec text{".text", kTextVa, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", kDataVa, 0x2000, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(kThunksVa - kDataVa, 0);
  spec.sections = {text, data};
  spec.tls = true;
  spec.tls_spec.data.assign(16, 0x5A);
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
  // On failure nothing further is started and ok_ keeps its initial value.
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1) return;
  xbox_kernel_init();
  xbox_kernel_bridge_init();
  recomp_dispatch_init();
  usb::pad_reset();
  usb::ohci_start(thread);
  ok_ = xbox_OhciOwnsAddress(HC0) == 1;
}

OhciBoot::~OhciBoot() {
  // The controller stops before the guest memory it works on goes away.
  usb::ohci_shutdown();
  usb::pad_reset();
  xbox_MemoryLayoutShutdown();
}

void OhciBoot::connect(uint32_t line) {
  // KeInitializeInterrupt's record: routine, context, vector.
  memset(guest_ptr(kScratch), 0, 44);
  guest_write32(kScratch, ISR_VA);
  guest_write32(kScratch + 4, 0x1234);
  guest_write32(kScratch + 8, line);
  // The stack pointer is put back afterwards, whatever the call pops.
  const uint32_t esp = g_regs.esp;
  recomp_push32(kScratch);
  recomp_icall(XBOX_THUNK_VA, kReturnVa);
  g_regs.esp = esp;
  ASSERT_EQ(xbox_GetConnectedInterrupt(line), kScratch);
}

Driver::Driver(bool thread) : thread_(thread) {
  base_va_ = xbox_ContiguousAlloc(kArena, 4096);
  base_phys_ = xbox_MmGetPhysicalAddress(base_va_);
  for (uint32_t p = 0; p < kArena; p += 4096) xbox_MmGetPhysicalAddress(base_va_ + p);
}

// Bump allocation that is never freed; align must be a power of two. With 8 bytes used and align
// 16, the next block starts at offset 16.
uint32_t Driver::alloc(uint32_t size, uint32_t align) {
  used_ = (used_ + align - 1) & ~(align - 1);
  const uint32_t phys = base_phys_ + used_;
  used_ += size;
  EXPECT_LE(used_, kArena);
  return phys;
}

void Driver::put(uint32_t phys, uint32_t value) { guest_write32(va_of(phys), value); }
uint32_t Driver::get(uint32_t phys) { return guest_read32(va_of(phys)); }

std::vector<uint8_t> Driver::bytes(uint32_t phys, uint32_t n) {
  const uint8_t* p = guest_ptr(va_of(phys));
  return std::vector<uint8_t>(p, p + n);
}

uint32_t Driver::td_word(uint32_t td, int i) { return get(td + 4u * static_cast<uint32_t>(i)); }
uint32_t Driver::ed_head(uint32_t ed) { return get(ed + 8); }

void Driver::frame() {
  // Without a controller thread, each wait step has to run the controller itself.
  if (!thread_) usb::ohci_poll();
  usleep(thread_ ? 1000 : 100);
}

bool Driver::retired(uint32_t td) {
  std::lock_guard<std::mutex> g(s_log.lock);
  return s_log.retired.count(td) != 0;
}

// The last word is the address of the final byte, so 8 bytes at 0x1000 end at 0x1007. A zero
// length leaves both pointers 0, which means an empty packet.
uint32_t Driver::td(uint32_t info, uint32_t buffer, uint32_t len, uint32_t next) {
  const uint32_t t = alloc(16, 16);
  put(t, info);
  put(t + 4, len ? buffer : 0);
  put(t + 8, next);
  put(t + 12, len ? buffer + len - 1 : 0);
  return t;
}

void Driver::start() {
  hcca_ = alloc(256, 256);
  s_hcca_phys = hcca_;
  ctl_ed_ = alloc(16, 16);
  int_ed_ = alloc(16, 16);
  int_tail_ = td(0, 0, 0, 0);
  put(int_ed_, 1u | 1u << 7);  // address 1, endpoint 1
  // Head equal to tail means an empty queue.
  put(int_ed_ + 4, int_tail_);
  put(int_ed_ + 8, int_tail_);
  // All 32 slots name the same endpoint, so it is served every frame.
  for (uint32_t i = 0; i < 32; ++i) put(hcca_ + 4 * i, int_ed_);
  // The reset comes first because it would wipe the registers set below.
  wr(HC_COMMAND_STATUS, 1);
  wr(HC_HCCA, hcca_);
  wr(HC_CONTROL_HEAD_ED, ctl_ed_);
  wr(HC_INTERRUPT_ENABLE, 0x80000000u | 0x42);  // master, done head, root hub
  wr(HC_CONTROL, 0x80 | 0x10 | 0x04);           // operational, control and periodic lists
  ASSERT_TRUE(until([] { return (rd(HC_RH_PORT_STATUS) & 1) != 0; })) << "no pad arrived";
  wr(HC_RH_PORT_STATUS, 0x10);  // port reset
  ASSERT_TRUE(until([] { return (rd(HC_RH_PORT_STATUS) & 2) != 0; }));
  // Writing ones clears the port's five change bits.
  wr(HC_RH_PORT_STATUS, 0x1F0000);
}

std::vector<uint8_t> Driver::control(uint32_t address, const std::vector<uint8_t>& setup, uint32_t piece,
                                     bool* stalled) {
  const uint32_t w_length = setup[6] | setup[7] << 8u;
  const bool to_host = setup[0] & 0x80;
  const uint32_t setup_buf = alloc(8, 16);
  for (uint32_t i = 0; i < 8; ++i) guest_write8(va_of(setup_buf) + i, setup[i]);
  const uint32_t data = alloc(w_length ? w_length : 1, 16);
  // Built back to front: tail, status stage (the other direction), data, setup.
  const uint32_t tail = td(0, 0, 0, 0);
  const uint32_t status_td = td(to_host && w_length ? TD_OUT : TD_IN, 0, 0, tail);
  uint32_t next = status_td;
  std::vector<uint32_t> data_tds;
  // 18 bytes in pieces of 8 give three descriptors, built at offsets 16 (2 bytes), 8 and 0.
  for (uint32_t k = (w_length + piece - 1) / piece; k-- > 0;) {
    const uint32_t off = k * piece;
    const uint32_t n = w_length - off < piece ? w_length - off : piece;
    next = td(to_host ? TD_IN : TD_OUT, data + off, n, next);
    data_tds.insert(data_tds.begin(), next);
  }
  const uint32_t setup_td = td(TD_SETUP, setup_buf, 8, next);
  put(ctl_ed_, address | 8u << 16);
  put(ctl_ed_ + 4, tail);
  put(ctl_ed_ + 8, setup_td);
  put(ctl_ed_ + 12, 0);
  wr(HC_COMMAND_STATUS, 2);  // control list filled
  // Done, or halted by a stall.
  const bool ok = until([&] { return retired(status_td) || (ed_head(ctl_ed_) & 1) != 0; });
  EXPECT_TRUE(ok) << "control transfer never completed";
  // Bit 0 of the head pointer is the halted flag.
  const bool stall = (ed_head(ctl_ed_) & 1) != 0;
  if (stalled) *stalled = stall;
  if (stall) return {};
  // Each data TD's CBP says how far it got: 0 all of it, else where it stopped.
  std::vector<uint8_t> out;
  for (size_t i = 0; i < data_tds.size(); ++i) {
    const uint32_t t = data_tds[i], first = data + static_cast<uint32_t>(i) * piece;
    EXPECT_EQ(td_word(t, 0) >> 28, 0u) << "condition code";
    const uint32_t cbp = td_word(t, 1), be = td_word(t, 3);
    // For a piece at 0x1000 ending at 0x1007, CBP 0 yields 8 bytes and CBP 0x1003 yields 3.
    const std::vector<uint8_t> got = bytes(first, cbp == 0 ? be - first + 1 : cbp - first);
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

// Turns the current empty tail into the real descriptor and appends a new tail. The caller can
// pass the returned address to retired.
uint32_t Driver::queue_report(uint32_t address, uint32_t room) {
  (void)address;
  const uint32_t buffer = alloc(room, 16);
  const uint32_t new_tail = td(0, 0, 0, 0);
  const uint32_t t = int_tail_;
  put(t, TD_IN);
  put(t + 4, buffer);
  put(t + 8, new_tail);
  put(t + 12, buffer + room - 1);
  int_tail_ = new_tail;
  // Moved last: the controller stops at the tail, so it can't reach the descriptor until it is
  // filled in.
  put(int_ed_ + 4, new_tail);
  return t;
}

}  // namespace usbt
