/*
 * Gives input tests a clock moved by hand, virtual joysticks and a quiet way to start host input.
 * A test changes a button or axis, calls settle() to carry it into the pad slots, then reads them.
 * The fake time is one process-wide value, so each new FakeClock sets it back to 1000.
 */
#include "devices/usb/tests/usb_fixture.h"

#include <atomic>

#include "devices/usb/usb.h"
#include "devices/usb/usb_private.h"

namespace usbt {

namespace {
std::atomic<uint64_t> s_now{1000};
uint64_t fake_now() { return s_now.load(); }
}  // namespace

FakeClock::FakeClock() {
  s_now = 1000;
  usb::set_clock(fake_now);
}
FakeClock::~FakeClock() { usb::set_clock(nullptr); }
void FakeClock::set(uint64_t ms) { s_now = ms; }
void FakeClock::advance(uint64_t ms) { s_now += ms; }

VirtualPad::VirtualPad(uint16_t vendor, uint16_t product, const char* name) {
  SDL_VirtualJoystickDesc d = usb::virtual_pad_desc(name);
  d.vendor_id = vendor;
  d.product_id = product;
  d.userdata = this;
  d.Rumble = on_rumble;
  const int index = SDL_JoystickAttachVirtualEx(&d);
  if (index < 0) {
    ADD_FAILURE() << "SDL_JoystickAttachVirtualEx: " << SDL_GetError();
    return;
  }
  js_ = SDL_JoystickOpen(index);
  if (!js_) {
    ADD_FAILURE() << "SDL_JoystickOpen: " << SDL_GetError();
    return;
  }
  id_ = SDL_JoystickInstanceID(js_);
  // An axis value of 0 would read as a half-pressed trigger; -32768 is fully released.
  axis(4, -32768);
  axis(5, -32768);
}

VirtualPad::~VirtualPad() {
  if (!js_) return;
  // Detaching takes a device index, which shifts as devices come and go, so it is looked up from
  // the lasting instance id.
  for (int i = 0; i < SDL_NumJoysticks(); ++i) {
    if (SDL_JoystickGetDeviceInstanceID(i) == id_) {
      SDL_JoystickClose(js_);
      SDL_JoystickDetachVirtual(i);
      break;
    }
  }
  settle();
}

void VirtualPad::button(int b, bool down) { SDL_JoystickSetVirtualButton(js_, b, down ? 1 : 0); }
void VirtualPad::axis(int a, int16_t value) { SDL_JoystickSetVirtualAxis(js_, a, value); }

std::vector<std::pair<uint16_t, uint16_t>> VirtualPad::rumbles() {
  // Shares the lock with on_rumble and returns a copy, so the caller's list stays fixed while more
  // requests arrive.
  std::lock_guard<std::mutex> g(lock_);
  return rumbles_;
}

int VirtualPad::on_rumble(void* self, uint16_t low, uint16_t high) {
  VirtualPad* p = static_cast<VirtualPad*>(self);
  std::lock_guard<std::mutex> g(p->lock_);
  // SDL stops a timed rumble with a zero request of its own; only requests count.
  if (low != 0 || high != 0) p->rumbles_.emplace_back(low, high);
  return 0;
}

void start_input() {
  setenv("SDL_VIDEODRIVER", "dummy", 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
  setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
  // Must precede xbox_InputInit, or an inherited value would add the test pad.
  unsetenv("RECOMP_PAD_HOST");
  xbox_InputInit();
  ASSERT_NE(SDL_WasInit(SDL_INIT_GAMECONTROLLER), 0u) << SDL_GetError();
  ASSERT_EQ(SDL_NumJoysticks(), 0) << "a real controller is attached";
}

void pump() {
  SDL_PumpEvents();
  // Event watches have already run by now, so the queued copies can be dropped.
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
}

void settle() {
  for (int i = 0; i < 3; ++i) {
    pump();
    xbox_InputHotplugPoll();
  }
}

}  // namespace usbt
