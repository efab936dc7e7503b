// Keyboard and mouse through a real X server: keys sent with XTest to an SDL
// window drive player 1 through the built-in layout (the program has no
// keyboard map of its own here), and pointer motion drives the mouse stick.
#include <gtest/gtest.h>
// After gtest: the X headers behind it define None and Bool.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

// SDL's video start keeps a D-Bus connection for the process's life.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

struct Screen {
  std::unique_ptr<testkit::XvfbServer> server;
  std::unique_ptr<testkit::XTestInput> input;
  SDL_Window* window = nullptr;
  unsigned long xid = 0;
};
Screen s_screen;

class XInput : public testing::Environment {
 public:
  void SetUp() override {
    s_screen.server = std::make_unique<testkit::XvfbServer>();
    ASSERT_TRUE(s_screen.server->ok()) << s_screen.server->error();
    setenv("DISPLAY", s_screen.server->display().c_str(), 1);
    setenv("SDL_VIDEODRIVER", "x11", 1);
    setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
    setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
    unsetenv("RECOMP_KEYBOARD");
    unsetenv("RECOMP_PAD_HOST");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    s_screen.window = SDL_CreateWindow("usb input", 0, 0, 640, 480, SDL_WINDOW_SHOWN);
    ASSERT_NE(s_screen.window, nullptr) << SDL_GetError();
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    ASSERT_TRUE(SDL_GetWindowWMInfo(s_screen.window, &info)) << SDL_GetError();
    s_screen.xid = info.info.x11.window;
    xbox_InputInit();
    s_screen.input = std::make_unique<testkit::XTestInput>(s_screen.server->display());
    ASSERT_TRUE(s_screen.input->ok());
    for (int i = 0; i < 50; ++i) {  // mapped and exposed
      SDL_PumpEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    s_screen.input->focus(s_screen.xid, 320, 240);
  }
  void TearDown() override {
    s_screen.input.reset();
    if (s_screen.window) SDL_DestroyWindow(s_screen.window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    s_screen.server.reset();
  }
};
const testing::Environment* const s_env = testing::AddGlobalTestEnvironment(new XInput);

// Pumps SDL until the pad state satisfies `want` or two seconds pass.
bool wait_state(const std::function<bool(const XboxInputState&)>& want, XboxInputState* last) {
  for (int i = 0; i < 400; ++i) {
    SDL_PumpEvents();
    XboxInputState s{};
    if (xbox_InputGetState(0, &s) == 0) {
      *last = s;
      if (want(s)) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool neutral(const XboxInputState& s) {
  for (uint8_t a : s.analog)
    if (a) return false;
  return s.buttons == 0 && s.axis[0] == 0 && s.axis[1] == 0 && s.axis[2] == 0 && s.axis[3] == 0;
}

struct KeyCase {
  const char* key;
  uint16_t buttons;
  int analog;  // -1 none
  int axis;    // -1 none
  int16_t value;
};

// Guards against a key of the built-in layout reaching the wrong input.
TEST(Keyboard, BuiltInLayout) {
  const KeyCase cases[] = {
      {"Up", 0x01, -1, -1, 0},        {"Down", 0x02, -1, -1, 0},     {"Left", 0x04, -1, -1, 0},
      {"Right", 0x08, -1, -1, 0},     {"Return", 0x10, -1, -1, 0},   {"BackSpace", 0x20, -1, -1, 0},
      {"f", 0x40, -1, -1, 0},         {"g", 0x80, -1, -1, 0},        {"k", 0, 0, -1, 0},
      {"space", 0, 0, -1, 0},         {"l", 0, 1, -1, 0},            {"j", 0, 2, -1, 0},
      {"i", 0, 3, -1, 0},             {"e", 0, 4, -1, 0},            {"r", 0, 5, -1, 0},
      {"q", 0, 6, -1, 0},             {"Shift_L", 0, 7, -1, 0},      {"Shift_R", 0, 7, -1, 0},
      {"a", 0, -1, 0, -32767},        {"d", 0, -1, 0, 32767},        {"w", 0, -1, 1, 32767},
      {"s", 0, -1, 1, -32767},        {"KP_4", 0, -1, 2, -32767},    {"KP_6", 0, -1, 2, 32767},
      {"KP_8", 0, -1, 3, 32767},      {"KP_5", 0, -1, 3, -32767},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.key);
    XboxInputState s{};
    s_screen.input->key(c.key, true);
    ASSERT_TRUE(wait_state([](const XboxInputState& st) { return !neutral(st); }, &s)) << "the key never arrived";
    EXPECT_EQ(s.buttons, c.buttons);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(s.analog[i], i == c.analog ? 0xFF : 0) << "analog " << i;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(s.axis[i], i == c.axis ? c.value : 0) << "axis " << i;
    s_screen.input->key(c.key, false);
    ASSERT_TRUE(wait_state(neutral, &s));
  }
  // Both directions of one axis cancel out.
  XboxInputState s{};
  s_screen.input->key("a", true);
  s_screen.input->key("d", true);
  s_screen.input->key("Return", true);
  ASSERT_TRUE(wait_state([](const XboxInputState& st) { return st.buttons == 0x10; }, &s));
  EXPECT_EQ(s.axis[0], 0);
  for (const char* k : {"a", "d", "Return"}) s_screen.input->key(k, false);
  ASSERT_TRUE(wait_state(neutral, &s));
  EXPECT_EQ(xbox_InputKeyboardActive(), 1);
}

// Guards against pointer motion never reaching the mouse stick, or reaching
// it with the wrong sign (screen y grows downward, stick y upward).
TEST(Keyboard, MouseMotionDrivesTheStick) {
  usbt::FakeClock clock;
  int16_t x = 0, y = 0;
  for (int i = 0; i < 40; ++i) {  // whatever moved before dies away
    SDL_PumpEvents();
    usbt::FakeClock::advance(20);
    xbox_InputMouseStick(&x, &y, 900.0f);
  }
  ASSERT_EQ(x, 0);
  ASSERT_EQ(y, 0);
  s_screen.input->move_to(329, 231);  // 9 right, 9 up in 10 ms: 900 px/s, blended to 450
  for (int i = 0; i < 20; ++i) {
    SDL_PumpEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  usbt::FakeClock::advance(10);
  xbox_InputMouseStick(&x, &y, 900.0f);
  EXPECT_EQ(x, 16383);
  EXPECT_EQ(y, 16383);
  EXPECT_EQ(xbox_InputKeyboardActive(), 1) << "a move of 18 counts as mouse use";
}

}  // namespace
