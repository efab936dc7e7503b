// Capture of a new input for one binding slot: keys and mouse buttons arrive
// as window events on the main thread, pad buttons are polled by the menu's
// tick on the guest thread.
#include <SDL2/SDL_events.h>

#include <algorithm>
#include <iterator>
#include <mutex>

#include "app/app_private.h"
#include "app/bind_private.h"
#include "devices/usb/usb.h"

namespace {

// A pad pair must be completed within this long, or the first button counts alone.
constexpr uint64_t kPairWindowMs = 1500;
// Nothing pressed on the pad for this long ends the capture unchanged.
constexpr uint64_t kPadTimeoutMs = 6000;
// A pad button counts as newly pressed when it crosses this value.
constexpr int32_t kPressThreshold = 120;

struct Capture {
  int32_t action = -1;
  int32_t slot = 0;
  int32_t code = 0;  // 0 none yet, -1 cancel, else the input code
  uint64_t start = 0;
  int32_t first = -1;  // first button of a pad pair, -1 none
  uint64_t first_time = 0;
  int32_t baseline[16] = {};
};

std::mutex s_mu;
Capture s_cap;

void raw_pad_values(int32_t v[16]) {
  XboxInputState s{};
  if (xbox_InputGetStateRaw(0, &s) != 0) {
    for (int32_t i = 0; i < 16; i++) v[i] = 0;
    return;
  }
  bind_pad_values(s, v);
}

// The pad slot: a code taken from the buttons, 0 while waiting, -1 when the
// capture ends without a change.
int32_t poll_pad(Capture* c, uint64_t now) {
  int32_t v[16];
  raw_pad_values(v);
  bool pair_action = c->action == BIND_NINPO || c->action == BIND_WIND_RUN;
  int32_t taken = 0;
  for (int32_t b = 0; b < 16 && taken == 0; b++) {
    if (v[b] <= kPressThreshold || c->baseline[b] > kPressThreshold) continue;
    if (!pair_action) {
      taken = static_cast<int32_t>(VXM_INPUT_PAD) + b;
    } else if (c->first < 0) {
      c->first = b;
      c->first_time = now;
    } else if (b != c->first) {
      taken = static_cast<int32_t>(bind_make_pair(c->first, b));
    }
  }
  if (taken == 0 && c->first >= 0 && (v[c->first] <= 40 || now - c->first_time > kPairWindowMs))
    taken = static_cast<int32_t>(VXM_INPUT_PAD) + c->first;
  for (int32_t b = 0; b < 16; b++) c->baseline[b] = v[b];
  if (taken == 0 && c->first < 0 && now - c->start >= kPadTimeoutMs) return -1;
  return taken;
}

}  // namespace

void vxm_bind_capture_begin(int32_t action, int32_t slot) {
  if (action < 0 || action >= VXM_BIND_ACTIONS || slot < 0 || slot > 2) return;
  bind_snapshot();  // loads the bindings when needed
  Capture c;
  c.action = action;
  c.slot = slot;
  c.start = app_now_ms();
  raw_pad_values(c.baseline);
  std::lock_guard<std::mutex> lock(s_mu);
  s_cap = c;
}

int32_t vxm_bind_capture_tick(void) {
  Capture c;
  {
    std::lock_guard<std::mutex> lock(s_mu);
    c = s_cap;
  }
  if (c.action < 0) return 0;
  int32_t code = c.code;
  // Polled without the lock: events may record a code meanwhile.
  if (code == 0 && c.slot == 2) code = poll_pad(&c, app_now_ms());
  {
    std::lock_guard<std::mutex> lock(s_mu);
    if (s_cap.action != c.action || s_cap.slot != c.slot || s_cap.start != c.start)
      return 0;  // cancelled or begun anew meanwhile
    // Only the pad fields are the tick's to write back.
    s_cap.first = c.first;
    s_cap.first_time = c.first_time;
    std::copy(std::begin(c.baseline), std::end(c.baseline), s_cap.baseline);
    if (code == 0) code = s_cap.code;
    if (code == 0) return 1;
    s_cap.action = -1;
  }
  if (code > 0) vxm_bind_set(c.action, c.slot, static_cast<uint32_t>(code));
  return 0;
}

void vxm_bind_capture_cancel(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  s_cap.action = -1;
}

int32_t vxm_bind_capturing(void) {
  std::lock_guard<std::mutex> lock(s_mu);
  return s_cap.action >= 0;
}

int32_t vxm_bind_event(const SDL_Event* event) {
  std::lock_guard<std::mutex> lock(s_mu);
  if (s_cap.action < 0 || !event) return 0;
  bool keys = s_cap.slot < 2;
  switch (event->type) {
    case SDL_KEYDOWN:
      if (event->key.repeat || s_cap.code != 0) return 1;
      if (event->key.keysym.scancode == SDL_SCANCODE_ESCAPE) {
        s_cap.code = -1;
      } else if (keys) {
        int32_t sc = event->key.keysym.scancode;
        s_cap.code = sc > 0 && sc < 512 ? sc : -1;
      } else {
        s_cap.code = -1;
      }
      return 1;
    case SDL_MOUSEBUTTONDOWN: {
      if (s_cap.code != 0) return 1;
      uint8_t b = event->button.button;
      if (b == SDL_BUTTON_RIGHT && !keys) {
        s_cap.code = -1;
      } else if (keys && b >= 1 && b <= 5) {
        s_cap.code = static_cast<int32_t>(VXM_INPUT_MOUSE) + b;
      }
      return 1;
    }
    case SDL_KEYUP:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL: return 1;
    default: return 0;
  }
}

void capture_forget() {
  std::lock_guard<std::mutex> lock(s_mu);
  s_cap = Capture{};
}
