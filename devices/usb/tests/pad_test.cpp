// The pad device: control requests against the byte-exact descriptors, the
// input report with and without host input, the synthesised press, scripted
// and live input, rumble, and the user interface's flags from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "tests/kit/temp_dir.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kDevice = {0x12, 0x01, 0x10, 0x01, 0x00, 0x00, 0x00, 0x08, 0x5E,
                       0x04, 0x89, 0x02, 0x21, 0x01, 0x00, 0x00, 0x00, 0x01};
const Bytes kConfig = {0x09, 0x02, 0x20, 0x00, 0x01, 0x01, 0x00, 0x80, 0x32, 0x09, 0x04,
                       0x00, 0x00, 0x02, 0x58, 0x42, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03,
                       0x20, 0x00, 0x04, 0x07, 0x05, 0x02, 0x03, 0x20, 0x00, 0x04};

Bytes head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

class PadDevice : public testing::Test {
 protected:
  void SetUp() override {
    usb::pad_reset();
    usb::input_reset_switches();
  }
  void TearDown() override {
    usb::pad_reset();
    __atomic_store_n(&usb_gamepad_inject, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&usb_gamepad_inject_analog, 0, __ATOMIC_SEQ_CST);
    __atomic_store_n(&usb_gamepad_block, 0, __ATOMIC_SEQ_CST);
  }
  // -1 for a stall, else the data stage.
  static int control(const Bytes& setup, Bytes* data, int pad = 0, int capacity = 64) {
    uint8_t out[64] = {};
    const int n = usb_gamepad_control(pad, setup.data(), out, capacity);
    if (n >= 0) data->assign(out, out + n);
    return n;
  }
  static Bytes report(int pad = 0) {
    uint8_t r[32] = {};
    EXPECT_EQ(usb_gamepad_report(pad, r, 32), 20);
    return Bytes(r, r + 20);
  }
  usbt::Env keyboard_{"RECOMP_KEYBOARD", "0"};  // no keyboard stand-in for pad 1
  usbt::FakeClock clock_;
};

struct ControlCase {
  const char* name;
  Bytes setup;
  int capacity;
  int result;  // -1 stall
  Bytes data;  // compared when result >= 0
};

// Guards against wrong descriptor bytes, a reply longer than the host asked
// for or has room for, and requests that must stall being answered (or the
// reverse), any of which makes the game's USB stack give up on the pad.
TEST_F(PadDevice, ControlRequests) {
  const Bytes xid = {0x10, 0x42, 0x00, 0x01, 0x01, 0x02, 0x14, 0x06,
                     0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  Bytes in_caps = {0x00, 0x14, 0xFF, 0x00};
  in_caps.resize(20, 0xFF);
  const Bytes out_caps = {0x00, 0x06, 0xFF, 0xFF, 0xFF, 0xFF};
  const ControlCase cases[] = {
      {"device descriptor, 8", {0x80, 6, 0, 1, 0, 0, 8, 0}, 64, 8, head(kDevice, 8)},
      {"device descriptor, 64", {0x80, 6, 0, 1, 0, 0, 64, 0}, 64, 18, kDevice},
      {"device descriptor, room 4", {0x80, 6, 0, 1, 0, 0, 64, 0}, 4, 4, head(kDevice, 4)},
      {"configuration, 9", {0x80, 6, 0, 2, 0, 0, 9, 0}, 64, 9, head(kConfig, 9)},
      {"configuration, 0xFF", {0x80, 6, 0, 2, 0, 0, 0xFF, 0}, 64, 32, kConfig},
      {"string descriptor", {0x80, 6, 1, 3, 0x09, 0x04, 0xFF, 0}, 64, -1, {}},
      {"XID", {0xC1, 6, 0, 0x42, 0, 0, 16, 0}, 64, 16, xid},
      {"input capabilities", {0xC1, 1, 0, 1, 0, 0, 20, 0}, 64, 20, in_caps},
      {"output capabilities", {0xC1, 1, 0, 2, 0, 0, 6, 0}, 64, 6, out_caps},
      {"unknown vendor read", {0xC1, 7, 0, 1, 0, 0, 20, 0}, 64, -1, {}},
      {"vendor write", {0x41, 0x33, 0, 0, 0, 0, 0, 0}, 64, 0, {}},
      {"GET_STATUS", {0x80, 0, 0, 0, 0, 0, 2, 0}, 64, 2, {0, 0}},
      {"GET_STATUS without room", {0x80, 0, 0, 0, 0, 0, 2, 0}, 1, -1, {}},
      {"GET_STATUS to the device", {0x00, 0, 0, 0, 0, 0, 2, 0}, 64, -1, {}},
      {"SET_FEATURE", {0x00, 3, 1, 0, 0, 0, 0, 0}, 64, 0, {}},
      {"SET_INTERFACE", {0x01, 11, 0, 0, 0, 0, 0, 0}, 64, 0, {}},
      {"SET_DESCRIPTOR", {0x00, 7, 0, 1, 0, 0, 18, 0}, 64, -1, {}},
      {"GET_REPORT", {0xA1, 1, 0, 1, 0, 0, 20, 0}, 64, 20, {0x00, 0x14, 0, 0}},
      {"GET_REPORT of length 0", {0xA1, 1, 0, 1, 0, 0, 0, 0}, 64, -1, {}},
      {"SET_IDLE", {0x21, 0x0A, 0, 0, 0, 0, 0, 0}, 64, -1, {}},
      {"SET_REPORT status stage", {0x21, 9, 0, 2, 0, 0, 6, 0}, 64, 0, {}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data;
    ASSERT_EQ(control(c.setup, &data, 0, c.capacity), c.result);
    if (c.result < 0) continue;
    if (c.data.size() < data.size()) data.resize(c.data.size());  // GET_REPORT: its head
    EXPECT_EQ(data, c.data);
  }
}

// Guards against SET_ADDRESS keeping the high bits of wValue, against the
// pad index reaching past the four pads, and against a configuration that
// the host controller never sees.
TEST_F(PadDevice, AddressAndConfiguration) {
  Bytes data;
  EXPECT_EQ(control({0x00, 5, 0x85, 0x01, 0, 0, 0, 0}, &data, 1), 0);
  EXPECT_EQ(usb_gamepad_address(1), 5);
  EXPECT_EQ(usb_gamepad_address(5), 5) << "pad index modulo 4";
  EXPECT_EQ(usb_gamepad_address(0), 0);
  EXPECT_EQ(usb_gamepad_configured(1), 0);
  EXPECT_EQ(control({0x00, 9, 1, 0, 0, 0, 0, 0}, &data, 1), 0);
  EXPECT_EQ(usb_gamepad_configured(1), 1);
  EXPECT_EQ(control({0x80, 8, 0, 0, 0, 0, 1, 0}, &data, 1), 1);
  EXPECT_EQ(data, Bytes{1});
  EXPECT_EQ(control({0x80, 8, 0, 0, 0, 0, 1, 0}, &data, 1, 0), -1) << "no room";
}

// Guards against garbage in the report of a pad without host input, and
// against pad 1's injected bits leaking into the other pads.
TEST_F(PadDevice, ReportWithNothingConnected) {
  Bytes zero(20, 0);
  zero[1] = 0x14;
  for (int pad = 0; pad < 4; ++pad) EXPECT_EQ(report(pad), zero) << pad;
  uint8_t small[19];
  EXPECT_EQ(usb_gamepad_report(0, small, 19), 0);
  __atomic_or_fetch(&usb_gamepad_inject, 0x30, __ATOMIC_SEQ_CST);
  __atomic_or_fetch(&usb_gamepad_inject_analog, 0x81, __ATOMIC_SEQ_CST);
  Bytes r = report(0);
  EXPECT_EQ(r[2], 0x30);
  EXPECT_EQ(r[4], 0xFF);
  EXPECT_EQ(r[11], 0xFF);
  EXPECT_EQ(report(1), zero);
  __atomic_store_n(&usb_gamepad_block, 1, __ATOMIC_SEQ_CST);
  r = report(0);
  EXPECT_EQ(r[2], 0x30) << "digital injection passes a block";
  EXPECT_EQ(r[4], 0) << "the block holds back the analog injection";
}

struct PressCase {
  const char* value;
  uint32_t period, hold;
};

// Guards against the press's defaults, a hold that covers the whole period,
// and the window being measured from the wrong origin.
TEST_F(PadDevice, SynthesisedPress) {
  const PressCase cases[] = {
      {"0x10,1000,100", 1000, 100}, {"0x10", 2000, 250},      {"0x10,400,400", 400, 100},
      {"16,0", 2000, 250},          {"0x10,1000,0", 1000, 250},
  };
  for (const PressCase& c : cases) {
    SCOPED_TRACE(c.value);
    usbt::Env env("RECOMP_PAD_PRESS", c.value);
    usb::pad_reset();
    usbt::FakeClock::set(5000);
    for (uint64_t t = 0; t < 2 * c.period; t += 10) {
      usbt::FakeClock::set(5000 + t);
      const bool on = t % c.period < c.hold;
      ASSERT_EQ(report(0)[2], on ? 0x10 : 0x00) << "t=" << t;
      ASSERT_EQ(report(1)[2], 0x00) << "only pad 1";
    }
  }
}

int16_t axis(const Bytes& r, int i) { return static_cast<int16_t>(r[12 + 2 * i] | r[13 + 2 * i] << 8); }

// Guards against steps landing on the wrong pad, at the wrong time, with the
// wrong stick values, and against the bounds of the step list.
TEST_F(PadDevice, ScriptSteps) {
  EXPECT_EQ(usb::pad_script_parse("100:a+LRIGHT+lup+lb:300, 200:p2-start+rleft+rright+rdown "
                                  "0x400:rt+bogus+ldown"),
            3);
  usbt::FakeClock::set(10000);
  report(0);  // the script clock starts at the first report
  struct Probe {
    uint64_t t;
    int pad;
    uint8_t digital;
    uint8_t a, lb, rt;
    int16_t lx, ly, rx, ry;
  };
  const Probe probes[] = {
      {99, 0, 0, 0, 0, 0, 0, 0, 0, 0},          {100, 0, 0, 0xFF, 0xFF, 0, 32767, 32767, 0, 0},
      {399, 0, 0, 0xFF, 0xFF, 0, 32767, 32767, 0, 0}, {400, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      {250, 1, 0x10, 0, 0, 0, 0, 0, 32767, -32767},   {250, 0, 0, 0xFF, 0xFF, 0, 32767, 32767, 0, 0},
      {0x400, 0, 0, 0, 0, 0xFF, 0, -32767, 0, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.t);
    usbt::FakeClock::set(10000 + p.t);
    const Bytes r = report(p.pad);
    EXPECT_EQ(r[2], p.digital);
    EXPECT_EQ(r[4], p.a);
    EXPECT_EQ(r[8], p.lb);
    EXPECT_EQ(r[11], p.rt);
    EXPECT_EQ(axis(r, 0), p.lx);
    EXPECT_EQ(axis(r, 1), p.ly);
    EXPECT_EQ(axis(r, 2), p.rx);
    EXPECT_EQ(axis(r, 3), p.ry);
  }
  usb::pad_reset();
  std::string many;
  for (int i = 0; i < 300; ++i) many += std::to_string(i) + ":a ";
  EXPECT_EQ(usb::pad_script_parse(many.c_str()), 256);
  usb::pad_reset();
  EXPECT_EQ(usb::pad_script_parse("10:a 20:b missing 30:x"), 2) << "an entry without <ms> ends it";
}

std::string write_text(const testkit::TempDir& dir, const char* name, const std::string& text) {
  const std::string path = dir / name;
  FILE* f = fopen(path.c_str(), "w");
  EXPECT_TRUE(f);
  if (f) {
    fputs(text.c_str(), f);
    fclose(f);
  }
  return path;
}

// Guards against a script file read past its bound or not at all.
TEST_F(PadDevice, ScriptFromFile) {
  testkit::TempDir dir;
  // An entry past the first 16383 bytes is never read.
  const std::string path = write_text(dir, "script.txt", "0:start:1000" + std::string(16400, ' ') + "0:back:1000");
  usbt::Env env("RECOMP_PAD_SCRIPT", ("@" + path).c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(report(0)[2], 0x10);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("PAD: script of 1 step(s)"), std::string::npos) << text;
  usb::pad_reset();
  usbt::Env missing("RECOMP_PAD_SCRIPT", "@/nonexistent/script");
  testing::internal::CaptureStderr();
  report(0);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot open script /nonexistent/script"),
            std::string::npos);
}

// Guards against live lines being lost, started before the previous one of
// their pad has ended plus the gap, or read again.
TEST_F(PadDevice, LiveFile) {
  testkit::TempDir dir;
  const std::string path = write_text(dir, "live.txt", "a:100\nb:100\nP2-x\npartial");
  usbt::Env env("RECOMP_PAD_LIVE", path.c_str());
  usbt::FakeClock::set(20000);
  EXPECT_EQ(report(0)[4], 0xFF);  // t=0: a for 100 ms
  EXPECT_EQ(report(1)[6], 0xFF);  // pad 2's x starts at once
  usbt::FakeClock::set(20000 + 150);
  Bytes r = report(0);
  EXPECT_EQ(r[4] | r[5], 0) << "between a and b";
  usbt::FakeClock::set(20000 + 300);  // b: 100 + 200 ms after a began
  EXPECT_EQ(report(0)[5], 0xFF);
  FILE* f = fopen(path.c_str(), "a");
  ASSERT_TRUE(f);
  fputs("\n", f);  // completes "partial": an unknown token, no input
  fclose(f);
  usbt::FakeClock::set(20000 + 460);
  EXPECT_EQ(report(0)[5], 0) << "b ended; nothing read twice";
}

// Guards against the motors being swapped or read from the wrong bytes, and
// against short or switched-off reports reaching the host pad.
TEST_F(PadDevice, RumbleReachesTheHostPad) {
  usbt::VirtualPad pad(0x045E, 0x028E);
  ASSERT_TRUE(pad.ok());
  usbt::settle();
  const uint8_t report_ok[6] = {0x00, 0x06, 0x00, 0x80, 0x00, 0x40};
  const uint8_t short_len[6] = {0x00, 0x05, 0x01, 0x00, 0x01, 0x00};
  usb_gamepad_rumble(0, report_ok, 5);
  usb_gamepad_rumble(0, short_len, 6);
  {
    usbt::Env off("RECOMP_RUMBLE", "0");
    usb::pad_reset();
    usb_gamepad_rumble(0, report_ok, 6);
  }
  EXPECT_TRUE(pad.rumbles().empty());
  usb::pad_reset();
  usb_gamepad_rumble(0, report_ok, 6);
  using Pair = std::pair<uint16_t, uint16_t>;
  EXPECT_EQ(pad.rumbles(), (std::vector<Pair>{{0x8000, 0x4000}}));
}

// Guards against a torn or lost flag when the user interface changes the
// injection from several threads while the poll thread builds reports.
TEST_F(PadDevice, InjectAndBlockFromSeveralThreads) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> writers;
  for (int bit = 0; bit < 4; ++bit) {
    writers.emplace_back([bit, &wrong] {
      const uint8_t mask = static_cast<uint8_t>(1u << bit);
      for (int i = 0; i < 2000; ++i) {
        __atomic_or_fetch(&usb_gamepad_inject, mask, __ATOMIC_SEQ_CST);
        __atomic_or_fetch(&usb_gamepad_inject_analog, mask, __ATOMIC_SEQ_CST);
        uint8_t r[20];
        usb_gamepad_report(0, r, 20);
        if (!(r[2] & mask)) wrong++;
        __atomic_and_fetch(&usb_gamepad_inject, static_cast<uint8_t>(~mask), __ATOMIC_SEQ_CST);
        __atomic_and_fetch(&usb_gamepad_inject_analog, static_cast<uint8_t>(~mask), __ATOMIC_SEQ_CST);
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      uint8_t r[20];
      usb_gamepad_report(0, r, 20);
      if (r[2] & 0xF0) wrong++;  // bits nobody set
    }
  });
  for (std::thread& t : writers) t.join();
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(usb_gamepad_inject_load(), 0);
  EXPECT_EQ(report(0)[2], 0);
}

}  // namespace
