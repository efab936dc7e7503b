// The host controllers: registers and their side effects, enumeration of the
// pad by a driver in guest memory with reports carrying a virtual joystick's
// live state, the done-queue hand-shake, interrupt delivery, arrivals counted
// in polls, stalls and the bounds of the descriptor walks. Built twice: with
// the virtual CPU (line 1 through the kernel's timer thread) and with
// RECOMP_VCPU=0 (the poll thread calls the routine itself).
#include <gtest/gtest.h>

#include <cstdlib>

#include "devices/usb/tests/ohci_fixture.h"
#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "kernel/kernel.h"
#include "runtime/vcpu.h"

namespace {

#ifdef VXM_OHCI_DIRECT
// Read once by the runtime: set before anything asks.
const bool s_vcpu_off = [] { return setenv("RECOMP_VCPU", "0", 1) == 0; }();
constexpr bool kDirect = true;
#else
constexpr bool kDirect = false;
#endif

class Input : public testing::Environment {
 public:
  void SetUp() override { usbt::start_input(); }
};
const testing::Environment* const s_env = testing::AddGlobalTestEnvironment(new Input);

using Bytes = std::vector<uint8_t>;
using usbt::rd;
using usbt::wr;

class Ohci : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(vcpu_enabled(), kDirect ? 0 : 1);
    usb::input_reset_switches();
  }
  usbt::Env usb_{"RECOMP_USB", "1"};
  usbt::Env keyboard_{"RECOMP_KEYBOARD", "0"};
  usbt::Env pads_{"RECOMP_USB_PADS", nullptr};
  usbt::Env ndp_{"RECOMP_USB_NDP", nullptr};
};

// Guards against the model answering for pages it was never given.
TEST_F(Ohci, OffWithoutRecompUsb) {
  usbt::Env off("RECOMP_USB", nullptr);
  usbt::OhciBoot boot(false);
  EXPECT_FALSE(boot.ok());
  uint32_t v = 0xAAAA;
  EXPECT_EQ(xbox_OhciRead32(usbt::HC0, &v), 0);
  EXPECT_EQ(v, 0xAAAAu);
  EXPECT_EQ(xbox_OhciWrite32(usbt::HC0, 1), 0);
}

struct InitialCase {
  uint32_t va;
  uint32_t value;
};

// Guards against wrong reset values, which the game's driver checks before
// it trusts the controller, and against the page boundaries.
TEST_F(Ohci, InitialRegisters) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  const InitialCase cases[] = {
      {0xFED00000, 0x10},       {0xFED08000, 0x10},      {0xFED00004, 0},          {0xFED00034, 0x27782EDF},
      {0xFED00040, 0x3E67},     {0xFED00044, 0x628},     {0xFED00048, 0x202},      {0xFED08048, 0x202},
      {0xFED00054, 0x100},      {0xFED00058, 0x100},     {0xFED0005C, 0},          {0xFED00064, 0},
      {0xFED00FFC, 0},
  };
  for (const InitialCase& c : cases) {
    uint32_t v = 0xDEAD;
    EXPECT_EQ(xbox_OhciRead32(c.va, &v), 1) << std::hex << c.va;
    EXPECT_EQ(v, c.value) << std::hex << c.va;
  }
  uint32_t v;
  EXPECT_EQ(xbox_OhciRead32(0xFED01000, &v), 0) << "between the two pages";
  EXPECT_EQ(xbox_OhciOwnsAddress(0xFED08FFF), 1);
  EXPECT_EQ(xbox_OhciOwnsAddress(0xFED09000), 0);
  // The frame counter moves under a polling loop.
  const uint32_t before = rd(usbt::HC_FM_NUMBER);
  uint32_t after = before;
  for (int i = 0; i < 16; ++i) after = rd(usbt::HC_FM_NUMBER);
  EXPECT_NE(after, before);
}

// Guards against the root hub's write-one rules, the reset of the command
// register and the interrupt enable set and clear registers.
TEST_F(Ohci, RegisterWrites) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  wr(usbt::HC_INTERRUPT_ENABLE, 0x80000040u);
  wr(usbt::HC_CONTROL, 0x80);
  usb::ohci_poll();  // the pad arrives on port 1
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS), 0x10101u);
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS) & 0x40, 0x40u);
  wr(usbt::HC_INTERRUPT_STATUS, 0x40);
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS) & 0x40, 0u) << "write one to clear";

  wr(usbt::HC_RH_PORT_STATUS, 0x10);  // reset a connected port
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS) & 0x100003u, 0x100003u) << "enabled, reset change";
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS) & 0x40, 0x40u);
  wr(usbt::HC_RH_PORT_STATUS + 4, 0x10);  // port 2 has nothing on it
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS + 4), 0x100u);
  wr(usbt::HC_RH_PORT_STATUS, 0x110000);
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS), 0x103u) << "change bits cleared";
  wr(usbt::HC_RH_PORT_STATUS, 0x201);
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS), 0x1u) << "disabled and powered off";
  wr(usbt::HC_RH_PORT_STATUS, 0x102);
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS), 0x103u);

  wr(usbt::HC_RH_DESCRIPTOR_A, 0xFFFFFF07);
  EXPECT_EQ(rd(usbt::HC_RH_DESCRIPTOR_A), 0xFFFFFF02u) << "the port count stays";
  wr(usbt::HC_INTERRUPT_DISABLE, 0x40);
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_ENABLE), 0x80000000u);
  wr(usbt::HC_CONTROL_HEAD_ED, 0x1230);
  EXPECT_EQ(rd(usbt::HC_CONTROL_HEAD_ED), 0x1230u);
  wr(0x00, 0x55);
  EXPECT_EQ(rd(0x00), 0x10u) << "revision is read-only";

  wr(usbt::HC_CONTROL, 0xBC);
  wr(usbt::HC_COMMAND_STATUS, 0x1);
  EXPECT_EQ(rd(usbt::HC_CONTROL), 0x3Cu) << "reset state";
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS), 0u);
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_ENABLE), 0u);
  EXPECT_EQ(rd(usbt::HC_COMMAND_STATUS), 0u);
}

const Bytes kDevice = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                       0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};

int16_t axis(const Bytes& r, int i) { return static_cast<int16_t>(r[12 + 2 * i] | r[13 + 2 * i] << 8); }

// The whole road of a pad press: the driver enumerates the pad through
// controller 0 and then receives interrupt-IN reports with the host pad's
// live state. Guards against any break along it: descriptors in pieces, the
// address taking effect after its status stage, the done queue and its
// hand-shake, and the interrupt reaching the routine at IRQL 16.
TEST_F(Ohci, EnumerateAndReport) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  usbt::OhciBoot boot(kDirect);  // direct delivery runs on the real poll thread
  ASSERT_TRUE(boot.ok());
  boot.connect(1);
  usbt::Driver d(kDirect);
  d.start();

  EXPECT_EQ(d.control(0, {0x80, 6, 0, 1, 0, 0, 64, 0}), kDevice);
  EXPECT_EQ(d.control(0, {0x00, 5, 1, 0, 0, 0, 0, 0}), Bytes{});
  EXPECT_EQ(usb_gamepad_address(0), 1);
  const Bytes head = d.control(1, {0x80, 6, 0, 2, 0, 0, 9, 0});
  ASSERT_EQ(head.size(), 9u);
  EXPECT_EQ(head[2] | head[3] << 8, 32) << "wTotalLength";
  const Bytes config = d.control(1, {0x80, 6, 0, 2, 0, 0, 32, 0});
  ASSERT_EQ(config.size(), 32u);
  EXPECT_EQ(config[20], 0x81) << "interrupt IN endpoint";
  EXPECT_EQ(d.control(1, {0xC1, 6, 0, 0x42, 0, 0, 16, 0}).size(), 16u) << "XID";
  EXPECT_EQ(d.control(1, {0x00, 9, 1, 0, 0, 0, 0, 0}), Bytes{});
  EXPECT_EQ(usb_gamepad_configured(0), 1);

  pad.button(0, true);
  pad.axis(0, 12345);
  usbt::pump();
  uint32_t t = d.queue_report(1);
  ASSERT_TRUE(d.until([&] { return d.retired(t); }));
  Bytes r = d.bytes(d.td_word(t, 3) - 19, 20);
  EXPECT_EQ(r[1], 20);
  EXPECT_EQ(r[4], 0xFF);
  EXPECT_EQ(axis(r, 0), 12345);
  EXPECT_EQ(d.td_word(t, 1), 0u) << "all 20 bytes";
  pad.button(0, false);
  pad.button(6, true);
  usbt::pump();
  t = d.queue_report(1);
  ASSERT_TRUE(d.until([&] { return d.retired(t); }));
  r = d.bytes(d.td_word(t, 3) - 19, 20);
  EXPECT_EQ(r[2], 0x10);
  EXPECT_EQ(r[4], 0);
  pad.button(6, false);
  usbt::pump();

  // Hand-shake: while the routine leaves the done-head bit set, new reports
  // wait; once the bit is cleared they come through.
  {
    std::lock_guard<std::mutex> g(usbt::isr_log().lock);
    usbt::isr_log().acknowledge = false;
  }
  const uint32_t first = d.queue_report(1);
  ASSERT_TRUE(d.until([&] { return (d.get(d.hcca() + 0x84) & ~0xFu) == first; }));
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS) & 2, 2u);
  const uint32_t second = d.queue_report(1);
  for (int i = 0; i < 10; ++i) d.frame();
  EXPECT_EQ(d.ed_head(d.interrupt_ed()) & ~0xFu, second) << "waits on the endpoint";
  EXPECT_EQ(d.get(d.hcca() + 0x84) & ~0xFu, first);
  {
    std::lock_guard<std::mutex> g(usbt::isr_log().lock);
    usbt::isr_log().acknowledge = true;
  }
  wr(usbt::HC_INTERRUPT_STATUS, 2);
  ASSERT_TRUE(d.until([&] { return d.retired(second); }));

  std::lock_guard<std::mutex> g(usbt::isr_log().lock);
  const usbt::IsrLog& log = usbt::isr_log();
  EXPECT_GT(log.calls, 5);
  EXPECT_EQ(log.at_irql_16, log.calls);
  EXPECT_EQ(log.status_seen & 0x42, 0x42u);
  for (uint32_t esp : log.esp) {
    if (kDirect) {
      // Arguments and return address below the top of a worker stack.
      EXPECT_EQ((esp + 12 - 0x7BFFEC) % 0x40000, 0u) << std::hex << esp;
      EXPECT_EQ(guest_read32(esp), 0xDEADBEEFu);
    }
    EXPECT_EQ(guest_read32(esp + 8), 0x1234u) << "the routine's context";
  }
}

// Guards against the second pad arriving early, late (counted in polls, not
// time) or on the wrong port.
TEST_F(Ohci, SecondPadArrivesAfter51Polls) {
  usbt::Env pads("RECOMP_USB_PADS", "2");
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  boot.connect(1);
  usbt::Driver d(false);
  d.start();
  d.control(0, {0x00, 5, 1, 0, 0, 0, 0, 0});
  for (int i = 0; i < 60; ++i) d.frame();
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS + 4) & 1, 0u) << "not before the first is configured";
  // Configured between two polls (the bus path is the enumeration test's).
  const uint8_t set_configuration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
  ASSERT_EQ(usb_gamepad_control(0, set_configuration, nullptr, 0), 0);
  int polls = 0;
  while (!(rd(usbt::HC_RH_PORT_STATUS + 4) & 1) && polls < 200) {
    usb::ohci_poll();
    ++polls;
  }
  EXPECT_EQ(polls, 51);
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS + 4) & 0x10001u, 0x10001u);
  EXPECT_EQ(rd(usbt::HC_RH_PORT_STATUS + 8), 0u) << "two ports";
  // The new pad enumerates at address 0 while the first keeps its own.
  wr(usbt::HC_RH_PORT_STATUS + 4, 0x10);
  EXPECT_EQ(d.control(0, {0x80, 6, 0, 1, 0, 0, 18, 0}), kDevice);
  EXPECT_EQ(d.control(0, {0x00, 5, 2, 0, 0, 0, 0, 0}), Bytes{});
  EXPECT_EQ(usb_gamepad_address(1), 2);
  EXPECT_EQ(usb_gamepad_address(0), 1);
}

// Guards against a stalled request being retired as a success, or the
// endpoint going on after it.
TEST_F(Ohci, StallHaltsTheEndpoint) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  boot.connect(1);
  usbt::Driver d(false);
  d.start();
  bool stalled = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(d.control(0, {0x80, 6, 1, 3, 0x09, 0x04, 0xFF, 0}, 8, &stalled), Bytes{});
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stalled);
  EXPECT_NE(text.find("STALL: unhandled control request 80 06 value 0301 index 0409 len 255"), std::string::npos)
      << text;
}

// Guards against a walk that never ends on a list of many (or cyclic)
// descriptors, and against descriptors outside guest memory.
TEST_F(Ohci, WalksAreBounded) {
  usbt::OhciBoot boot(false);
  ASSERT_TRUE(boot.ok());
  usbt::Driver d(false);
  wr(usbt::HC_CONTROL, 0x80 | 0x20);  // operational, bulk list
  wr(usbt::HC_INTERRUPT_ENABLE, 0x80000000u);
  std::vector<uint32_t> eds;
  for (int i = 0; i < 70; ++i) {
    const uint32_t ed = d.alloc(16), td = d.alloc(16), tail = d.alloc(16);
    d.put(ed, 99);  // no pad has that address: retired without data
    d.put(ed + 4, tail);
    d.put(ed + 8, td);
    d.put(td, usbt::TD_IN);
    d.put(td + 8, tail);
    if (!eds.empty()) d.put(eds.back() + 12, ed);
    eds.push_back(ed);
  }
  d.put(eds.back() + 12, 0x0FFFFFF0);  // past guest memory
  wr(usbt::HC_BULK_HEAD_ED, eds[0]);
  usb::ohci_poll();
  int retired = 0;
  for (uint32_t ed : eds) retired += d.ed_head(ed) == d.get(ed + 4);
  EXPECT_EQ(retired, 63);
  EXPECT_EQ(rd(usbt::HC_INTERRUPT_STATUS) & 2, 2u);
  wr(usbt::HC_INTERRUPT_STATUS, 2);
  // A list that loops back on itself.
  d.put(eds[1] + 12, eds[0]);
  wr(usbt::HC_BULK_HEAD_ED, eds[0]);
  usb::ohci_poll();
  EXPECT_EQ(rd(usbt::HC_DONE_HEAD), 0u) << "nothing left to retire";
}

}  // namespace
