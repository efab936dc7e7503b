// The pause tab's borrowing of pad 1: its key queue from the window events,
// the press queue through which the program presses pad buttons for the
// game, the title and main-menu marks, and the argument vector and open
// descriptors kept for a re-execution.
#include <SDL2/SDL.h>
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "app/app_private.h"
#include "app/controls.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "runtime/log.h"

namespace {

// Merges queued window keys, an optional test script and new pad presses into one code per poll
// for the pause tab, and tracks whether the tab or the game owns the pad. In the other direction,
// vxm_pause_tab_push queues button presses and ui_press_consume plays them into the USB gamepad's
// inject bytes with fixed hold and gap times. Both paths keep their state in the one object behind
// s_tab. The tab is expected to poll steadily: after a long enough gap, queued keys and buttons
// already held are forgotten before the next code is worked out.
vxm_tab_input* s_tab = new vxm_tab_input;

constexpr uint64_t kPollMs = 250;
constexpr uint64_t kRepeatFirstMs = 380;
constexpr uint64_t kRepeatMs = 90;
constexpr uint64_t kPressHoldMs = 45;
constexpr uint64_t kPressGapMs = 40;
constexpr uint32_t kTriggers = PAD_LT | PAD_RT;

struct BitCode {
  uint32_t bit;
  int32_t code;
};
// The order decides which of several new presses counts.
constexpr BitCode kPadCodes[] = {{PAD_UP, 1},   {PAD_DOWN, 2}, {PAD_LEFT, 3},  {PAD_RIGHT, 4},
                                 {PAD_A, 5},    {PAD_B, 6},    {PAD_START, 6}, {PAD_X, 7}};

// A poll time of 0 means "never polled"; a poll at clock 0 is kept as 1.
void record_poll(vxm_tab_input& t, uint64_t now) {
  // The frame count is kept with the time because stale() needs both to have moved on.
  t.poll_frame.store(t.game_frames.load(), std::memory_order_relaxed);
  t.poll_time.store(now ? now : 1, std::memory_order_relaxed);
}

bool polled_lately(const vxm_tab_input& t, uint64_t now) {
  const uint64_t at = t.poll_time.load(std::memory_order_relaxed);
  return at != 0 && now - at < kPollMs;
}

// Takes entries until the queue is empty or a 0 entry was taken.
void drain_keys(vxm_tab_input& t) {
  while (t.keys.take() != 0) {
  }
}

// Both tests must fail, so a slow frame alone does not discard input. After a poll at 1000 ms in
// frame 50, a read at 1300 ms is still fresh in frame 51 and stale from frame 52.
bool stale(const vxm_tab_input& t, uint64_t now) {
  return !polled_lately(t, now) && t.game_frames.load() - t.poll_frame.load(std::memory_order_relaxed) >= 2;
}

// Bit 0x100 picks the analog byte and the low eight bits are the mask: 0x108 changes bit 3 of
// usb_gamepad_inject_analog. The atomic or/and leaves the other injected bits of that byte alone.
void inject(uint32_t code, bool set) {
  uint8_t bits = static_cast<uint8_t>(code & 0xFF);
  std::atomic_ref<uint8_t> target((code & 0x100) ? usb_gamepad_inject_analog : usb_gamepad_inject);
  if (set)
    target.fetch_or(bits);
  else
    target.fetch_and(static_cast<uint8_t>(~bits));
}

void block(int32_t on) { std::atomic_ref<int32_t>(usb_gamepad_block).store(on); }

// Gives the same codes as kPadCodes; an unknown letter gives 0, so in a script it only uses up a
// 400 ms step.
int32_t script_code(char c) {
  switch (c) {
    case 'u': return 1;
    case 'd': return 2;
    case 'l': return 3;
    case 'r': return 4;
    case 'o': return 5;
    case 'b': return 6;
    default: return 0;
  }
}

// VXM_OPTIONS_TEST: one key every 400 ms, from a second after the first read,
// held back while the file named by VXM_OPTIONS_TEST_GO does not exist.
int32_t test_script_code(vxm_tab_input& t, uint64_t now, int32_t code) {
  if (t.test_next == 0) {
    t.test_script = getenv("VXM_OPTIONS_TEST");
    t.test_next = now + 1000;
  }
  const char* go = getenv("VXM_OPTIONS_TEST_GO");
  struct stat st;
  // Moves the due time along while the file is missing, so the script goes on a second after it
  // appears.
  if (go && t.test_script && *t.test_script && stat(go, &st) != 0) t.test_next = now + 1000;
  // A real key wins, and the script letter is not used up but waits for a later poll.
  if (code != 0 || !t.test_script || !*t.test_script || now < t.test_next) return code;
  char c = *t.test_script++;
  t.test_next = now + 400;
  vxm_log("[OPTIONS] test key %c\n", c);
  return script_code(c);
}

// Step 9 of the key read: a new pad press, or the repeat of a held direction.
int32_t pad_code(vxm_tab_input& t, uint32_t cur, uint32_t pressed, uint64_t now, int32_t code) {
  // A queued key takes precedence. The caller has already stored the current pad bits, so a pad
  // press in the same poll is dropped, not delayed.
  if (code == 0) {
    for (const BitCode& bc : kPadCodes) {
      if (pressed & bc.bit) {
        t.held_bit = bc.bit;
        t.repeat_time = now + kRepeatFirstMs;
        return bc.code;
      }
    }
    // Only directions repeat. Held from 1000 ms, one gives its code at once, again at 1380 and
    // then every 90 ms; a late poll gives a single repeat, with no catching up.
    bool direction = (t.held_bit & (PAD_UP | PAD_DOWN | PAD_LEFT | PAD_RIGHT)) != 0;
    if (direction && (cur & t.held_bit)) {
      if (now >= t.repeat_time) {
        t.repeat_time = now + kRepeatMs;
        for (const BitCode& bc : kPadCodes)
          if (bc.bit == t.held_bit) return bc.code;
      }
      return 0;
    }
  }
  if (t.held_bit && !(cur & t.held_bit)) t.held_bit = 0;
  return code;
}

}  // namespace

vxm_tab_input& ui_tab() { return *s_tab; }

// Folds the left stick into the direction bits and the pressure buttons into plain bits, so
// callers compare one mask. A stick must pass 16000 either way and a button must exceed 40, which
// keeps drift and light touches out. Without a pad the result is 0.
uint32_t ui_pad_bits() {
  XboxInputState s{};
  if (xbox_InputGetState(0, &s) != 0) return 0;
  uint32_t bits = s.buttons;
  if (s.axis[1] >= 16001) bits |= PAD_UP;
  if (s.axis[1] <= -16001) bits |= PAD_DOWN;
  if (s.axis[0] <= -16001) bits |= PAD_LEFT;
  if (s.axis[0] >= 16001) bits |= PAD_RIGHT;
  if (s.analog[0] > 40) bits |= PAD_A;
  if (s.analog[1] > 40) bits |= PAD_B;
  if (s.analog[6] > 40) bits |= PAD_LT;
  if (s.analog[7] > 40) bits |= PAD_RT;
  if (s.analog[2] > 40) bits |= PAD_X;
  return bits;
}

// has_pad is both input and output: the caller passes its own idea of ownership and gets it
// corrected. A code is returned only while the tab owns the pad; otherwise the result is 0.
int32_t vxm_pause_tab_key(int32_t* has_pad) {
  vxm_tab_input& t = *s_tab;
  uint64_t now = app_now_ms();
  // Keeps the baseline current during a capture, so the button or key being bound does not act on
  // the tab once the capture ends.
  if (vxm_bind_capturing() && *has_pad) {
    record_poll(t, now);
    t.last_pad_bits = ui_pad_bits();
    drain_keys(t);
    return 0;
  }
  if (*has_pad && t.pad_taken.load(std::memory_order_relaxed) == 0) *has_pad = 0;
  // Must come before record_poll, which would make the gap look fresh. Taking the held buttons as
  // the baseline keeps them from counting as new presses.
  if (stale(t, now)) {
    t.last_pad_bits = ui_pad_bits();
    drain_keys(t);
  }
  record_poll(t, now);
  uint32_t cur = ui_pad_bits();
  uint32_t pressed = cur & ~t.last_pad_bits;
  if (xbox_InputKeyboardActive()) pressed &= ~PAD_START;
  int32_t code = static_cast<int32_t>(t.keys.take());
  code = test_script_code(t, now, code);
  t.last_pad_bits = cur;
  code = pad_code(t, cur, pressed, now, code);

  if (*has_pad) {
    // Ownership ends here but the block stays on; give_back_pending marks the return as
    // unfinished.
    if (code == 6) {
      if (ui_env_now("VXM_TAB_LOG"))
        vxm_log("[TAB] back: pad %08X pressed %08X (B %d, Start %d, queued %d)\n", cur, pressed,
                (pressed & PAD_B) != 0, (pressed & PAD_START) != 0,
                (pressed & (PAD_B | PAD_START)) == 0);
      t.pad_taken.store(0);
      *has_pad = 0;
      t.give_back_pending.store(1);
    }
    // Comes after the back case and overrides it when both happen in one poll: nothing stays
    // pending, the block is lifted at once and no code is returned.
    if (pressed & kTriggers) {
      if (ui_env_now("VXM_TAB_LOG")) {
        XboxInputState s{};
        bool present = xbox_InputGetState(0, &s) == 0;
        vxm_log("[TAB] let go: L/R pad %08X pressed %08X (triggers %d %d)\n", cur, pressed,
                present ? s.analog[6] : -1, present ? s.analog[7] : -1);
      }
      t.pad_taken.store(0);
      *has_pad = 0;
      t.give_back_pending.store(0);
      block(0);
      return 0;
    }
    return code;
  }
  // Without the pad, only code 5 matters. It takes the pad but still returns 0, so the same press
  // does not also activate something in the tab.
  if (code == 5 && ui_overlay().open.load() == 0) {
    t.pad_taken.store(1);
    *has_pad = 1;
    block(1);
  }
  return 0;
}

void vxm_tab_take_pad(void) {
  vxm_tab_input& t = *s_tab;
  t.pad_taken.store(1);
  block(1);
  t.give_back_pending.store(0);
  record_poll(t, app_now_ms());
  // The press that led here may still be down; as part of the baseline it is not read as a new
  // one.
  t.last_pad_bits = ui_pad_bits();
}

void vxm_tab_give_pad(void) {
  s_tab->pad_taken.store(0);
  s_tab->give_back_pending.store(1);
}

void vxm_tab_give_pad_back(void) {
  vxm_tab_give_pad();
  s_tab->give_back_with_b.store(1);
}

void vxm_pause_resume(void) {
  // The return is complete before Start is queued, so no pending hand-back is left behind it.
  s_tab->pad_taken.store(0);
  s_tab->give_back_pending.store(0);
  block(0);
  vxm_pause_tab_push(PRESS_START);
}

// Leaves the block as it is, unlike vxm_tab_take_pad.
void vxm_pause_tab_hold(void) {
  s_tab->pad_taken.store(1);
  s_tab->give_back_pending.store(0);
}

void vxm_tab_game_frame(void) { s_tab->game_frames.fetch_add(1); }

void vxm_main_menu_seen(void) { s_tab->main_menu_seen.store(1); }

void vxm_title_seen(void) {
  vxm_boot_over();
  if (s_tab->title_seen_time.load() == 0 && ui_env_now("VXM_MENU_LOG")) vxm_log("[MENU] title up\n");
  // Updated on each call, while the log line above appears only while no time is stored.
  s_tab->title_seen_time.store(app_now_ms());
}

void vxm_karma_window_press(void) {
  int32_t b = vxm_game_button_for(10);
  if (b >= 0 && b < 8) vxm_pause_tab_push(0x100u | (1u << b));
}

void vxm_quit_to_desktop(void) {
  SDL_Event e;
  memset(&e, 0, sizeof e);
  e.type = SDL_QUIT;
  SDL_PushEvent(&e);
}

// The exact opposite of stale(); keep the two conditions in step.
int32_t vxm_pause_tab_polling(void) {
  const vxm_tab_input& t = *s_tab;
  uint64_t now = app_now_ms();
  return polled_lately(t, now) || t.game_frames.load() - t.poll_frame.load(std::memory_order_relaxed) < 2;
}

void vxm_pause_tab_push(uint32_t code) {
  vxm_tab_input& t = *s_tab;
  // The lock orders several pushers; the consumer does not take it and relies on the acquire and
  // release of the two counters.
  SDL_AtomicLock(&t.press_lock);
  uint32_t w = t.press_write.load(std::memory_order_relaxed);
  // The counters run freely and only their difference counts. With write 20 and read 5 the entry
  // goes into slot 4 and fills the ring; the next push is dropped silently until one is consumed.
  if (w - t.press_read.load(std::memory_order_acquire) <= 15) {
    t.presses[w % 16].store(code, std::memory_order_relaxed);
    t.press_write.store(w + 1, std::memory_order_release);
  }
  SDL_AtomicUnlock(&t.press_lock);
}

// Needs repeated calls from one consumer. A press begun at 1000 ms is released at 1045 and the
// next starts no earlier than 1085, so two equal presses stay distinct.
void ui_press_consume(uint64_t now) {
  vxm_tab_input& t = *s_tab;
  if (t.press_held && now >= t.release_time) {
    inject(t.pressing, false);
    t.press_held = false;
    t.pressing = 0;
    t.next_press_time = now + kPressGapMs;
  }
  uint32_t r = t.press_read.load(std::memory_order_relaxed);
  if (!t.press_held && now >= t.next_press_time &&
      r != t.press_write.load(std::memory_order_acquire)) {
    t.pressing = t.presses[r % 16].load(std::memory_order_relaxed);
    // Advanced only after the slot has been read, since a pusher may reuse the slot from this
    // moment.
    t.press_read.store(r + 1, std::memory_order_release);
    inject(t.pressing, true);
    t.press_held = true;
    t.release_time = now + kPressHoldMs;
  }
}

bool ui_press_idle() {
  const vxm_tab_input& t = *s_tab;
  return !t.press_held && t.press_read.load() == t.press_write.load();
}

void vxm_set_argv(char** argv) {
  vxm_tab_input& t = *s_tab;
  // Only the pointer is kept, so the vector must outlive its later use.
  t.argv = argv;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  int own = dirfd(dir);
  while (const dirent* e = readdir(dir)) {
    long fd = 0;
    const char* p = e->d_name;
    // Stops growing past 1023, so a long number cannot overflow: 10245 stays at 1024 and the range
    // check below drops it.
    for (; *p >= '0' && *p <= '9'; p++) fd = fd > 1023 ? fd : fd * 10 + (*p - '0');
    if (*p != '\0') fd = 0;
    // The descriptor of this directory scan is left out because it is closed below.
    if (fd <= 1023 && fd != own) t.fd_open[fd] = 1;
  }
  closedir(dir);
}

// References from ui_tab() dangle after this. The gamepad's block and inject bytes are not
// touched.
void ui_tab_reset() {
  delete s_tab;
  s_tab = new vxm_tab_input;
}
