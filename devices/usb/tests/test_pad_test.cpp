// The scripted "Test pad" (RECOMP_PAD_HOST) with its "Idle pad": the script
// file read like a growing log, entry timing, the stick percentages, and the
// slots holding only the two virtual pads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "tests/kit/temp_dir.h"

namespace {

testkit::TempDir* s_dir = nullptr;
std::string s_script;

// The test pad exists only when the variable is set before the start.
class TestPadInput : public testing::Environment {
 public:
  void SetUp() override {
    s_dir = new testkit::TempDir;
    s_script = s_dir->path() + "/pad.txt";
    FILE* f = fopen(s_script.c_str(), "w");
    ASSERT_TRUE(f);
    fclose(f);
    setenv("RECOMP_KEYBOARD", "0", 1);
    setenv("RECOMP_PAD_HOST_IDLE", "1", 1);
    clock_ = new usbt::FakeClock;
    setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
    setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
    setenv("RECOMP_PAD_HOST", s_script.c_str(), 1);
    testing::internal::CaptureStderr();
    xbox_InputInit();
    start_text_ = testing::internal::GetCapturedStderr();
  }
  void TearDown() override {
    delete clock_;
    delete s_dir;
  }
  static std::string start_text_;

 private:
  usbt::FakeClock* clock_ = nullptr;
};
std::string TestPadInput::start_text_;
const testing::Environment* const s_env = testing::AddGlobalTestEnvironment(new TestPadInput);

void append(const std::string& text) {
  FILE* f = fopen(s_script.c_str(), "a");
  ASSERT_TRUE(f);
  fputs(text.c_str(), f);
  fclose(f);
}

XboxInputState at(uint64_t ms) {
  usbt::FakeClock::set(ms);
  usbt::settle();
  XboxInputState s{};
  EXPECT_EQ(xbox_InputGetState(0, &s), 0u);
  return s;
}

// Guards against the test pad missing its slot, or other controllers taking
// player 1 from it.
TEST(TestPad, AttachedWithTheIdlePad) {
  EXPECT_NE(TestPadInput::start_text_.find("PAD: host test pad from " + s_script + "\n"), std::string::npos)
      << TestPadInput::start_text_;
  usbt::settle();
  EXPECT_EQ(xbox_InputIsConnected(0), 1) << "Idle pad";
  EXPECT_EQ(xbox_InputIsConnected(1), 1) << "Test pad";
  usbt::VirtualPad other(0x045E, 0x028E, "Other");
  usbt::settle();
  EXPECT_EQ(xbox_InputIsConnected(2), 0) << "only the two pads while a test pad exists";
}

// Guards against entries starting at the wrong time, stick percentages, the
// "&" chaining and lines dropped or read twice. The test pad starts in slot
// 2 behind the idle pad; its first press promotes it to player 1.
TEST(TestPad, ScriptTiming) {
  usbt::FakeClock::set(100000);
  append("start:50\n");
  usbt::settle();  // start now: the press promotes the test pad to player 1
  EXPECT_EQ(at(100000 + 10).buttons, 0x10);
  EXPECT_EQ(at(100000 + 60).buttons, 0);
  usbt::FakeClock::set(101000);
  append("a+lsr50:300\n&b\nnothing\n");
  usbt::settle();
  struct Probe {
    uint64_t t;
    uint8_t a, b;
    int16_t lx;
  };
  const Probe probes[] = {
      {1000, 0xFF, 0, 16383}, {1299, 0xFF, 0, 16383}, {1300, 0, 0xFF, 0},
      {1449, 0, 0xFF, 0},     {1450, 0, 0, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.t);
    const XboxInputState s = at(100000 + p.t);
    EXPECT_EQ(s.analog[0], p.a);
    EXPECT_EQ(s.analog[1], p.b);
    EXPECT_EQ(s.axis[0], p.lx);
  }
  // Not before 200 ms after the previous entry's end, nor before now.
  append("lsu:100\n");
  usbt::FakeClock::set(101500);
  usbt::settle();
  // Y reads as the bitwise NOT of SDL's (down-positive) axis: -1 at rest.
  EXPECT_EQ(at(101649).axis[1], -1);
  EXPECT_EQ(at(101650).axis[1], 32766) << "up: NOT of -32767";
  EXPECT_EQ(at(101750).axis[1], -1);
}

}  // namespace
