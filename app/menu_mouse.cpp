// The mouse on the game's own menus, which know only the pad: window
// positions mapped into the game picture, and the hover step that steers the
// game's selection to the item under the pointer with pad presses.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_private.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

namespace {

// Capacity of both item arrays, also passed to vxm_menu_items as the limit.
constexpr int32_t kItems = 1024;
// Slack around an item, in units of the 720 by 480 game picture.
constexpr float kMargin = 3;
// How long navigation waits for a usable target or row before it ends.
constexpr uint64_t kGiveUpMs = 1200;
// Shortest wait after a press when the engine's row number guides the steps; the highlight route
// below waits longer.
constexpr uint64_t kEngineStepMs = 60;
constexpr uint64_t kHighlightStepMs = 130;
constexpr int32_t kHighlightTries = 10;

// Replaced as a whole by ui_mouse_reset, so a reference taken from ui_mouse() must not be kept
// across a reset.
vxm_mouse_menu* s_mouse = new vxm_mouse_menu;
// The hover step's and the tab test's own copies of the newest items.
vxm_menu_item s_items[kItems];
// Kept apart because a tab test must not overwrite s_items while the hover step holds pointers
// into it.
vxm_menu_item s_tab_items[kItems];

// Progress through the scripted test: `pos` is the next character to read and `next` the earliest
// time for the next event.
struct MouseTest {
  bool read = false;
  std::string script;
  size_t pos = 0;
  uint64_t next = 0;  // 0: not started
};
MouseTest s_test;

// The edges count as inside. With a margin of 3, an item from 100 to 200 accepts 97 to 203.
bool contains(const vxm_menu_item& it, float x, float y, float margin) {
  return x >= it.left - margin && x <= it.right + margin && y >= it.top - margin &&
         y <= it.bottom + margin;
}

float centre_x(const vxm_menu_item& it) { return (it.left + it.right) / 2; }
float centre_y(const vxm_menu_item& it) { return (it.top + it.bottom) / 2; }

// An item counts as a choice only if its tag also occurs with another index; a lone item offers
// nothing to steer between.
bool has_other_index(const vxm_menu_item* items, int32_t n, const vxm_menu_item& it) {
  for (int32_t i = 0; i < n; i++)
    if (items[i].tag == it.tag && items[i].index != it.index) return true;
  return false;
}

// Step 1: the smallest candidate under the pointer; list rows lose to any
// other kind.
const vxm_menu_item* item_under(int32_t n, float x, float y) {
  const vxm_menu_item* best = nullptr;
  double best_size = 0;
  for (int32_t i = 0; i < n; i++) {
    const vxm_menu_item& it = s_items[i];
    // Kind 3 items are button prompts, which click_prompt handles.
    if (it.kind == 3 || !contains(it, x, y, kMargin) || !has_other_index(s_items, n, it)) continue;
    double size = static_cast<double>(it.right - it.left) * (it.bottom - it.top);
    // The penalty exceeds the whole picture's area of 345,600: a 300 by 20 row counts as 1,006,000
    // and so loses to a picture-sized item of another kind. Among rows the smaller still wins.
    if (it.kind == 2) size += 1000000;
    if (!best || size < best_size) {
      best = &it;
      best_size = size;
    }
  }
  return best;
}

void log_items(int32_t n, float x, float y) {
  std::string line;
  char buf[96];
  // Only the first 12 items are written out; the count in the message is the full one.
  for (int32_t i = 0; i < n && i < 12; i++) {
    const vxm_menu_item& it = s_items[i];
    snprintf(buf, sizeof buf, " %08X %.0f,%.0f-%.0f,%.0f", it.tag, it.left, it.top, it.right,
             it.bottom);
    line += buf;
  }
  vxm_log("[HOVER] nothing at %.0f,%.0f; %d items:%s\n", x, y, n, line.c_str());
}

// Step 3: a click on a button prompt (or the text right after it) presses
// that prompt's button. true when it did.
bool click_prompt(int32_t n, float x, float y) {
  if (ui_env_cached(ENV_MOUSE_LOG)) {
    std::string line;
    char buf[96];
    for (int32_t i = 0; i < n; i++) {
      const vxm_menu_item& it = s_items[i];
      if (it.kind != 3) continue;
      snprintf(buf, sizeof buf, " %02X@%.0f,%.0f-%.0f,%.0f", it.index, it.left, it.top, it.right,
               it.bottom);
      line += buf;
    }
    vxm_log("[HOVER] click at %.0f,%.0f; prompts:%s\n", x, y, line.c_str());
  }
  for (int32_t i = 0; i < n; i++) {
    const vxm_menu_item& p = s_items[i];
    if (p.kind != 3 || y < p.top - kMargin || y > p.bottom + kMargin) continue;
    // The clickable area grows to the right over kind 0 text that starts between 3 units before
    // and 14 units after the prompt's edge and overlaps it in height. With the edge at 100 and
    // text from 104 to 180, clicks up to 183 count. Text is measured against the prompt's own
    // edge, so one text does not pull in the next.
    float right = p.right;
    for (int32_t j = 0; j < n; j++) {
      const vxm_menu_item& t = s_items[j];
      if (t.kind == 0 && t.left >= p.right - 3 && t.left <= p.right + 14 && t.top < p.bottom &&
          t.bottom > p.top)
        right = std::max(right, t.right);
    }
    if (x >= p.left - kMargin && x <= right + kMargin) {
      // The low byte of the index goes out with bit 0x100 set, so index 0x10 is pushed as 0x110.
      // Any navigation under way ends here, along with its waiting click.
      vxm_pause_tab_push(0x100u | (p.index & 0xFF));
      s_mouse->group = 0;
      s_mouse->click_pending = 0;
      return true;
    }
  }
  return false;
}

// Ends navigation after success and after giving up alike. Remembering the target stops
// ui_hover_step from picking it again for a resting pointer; a new motion or click still can.
void finish() {
  vxm_mouse_menu& m = *s_mouse;
  m.last_group = m.group;
  m.last_index = m.target_index;
  m.group = 0;
  m.click_pending = 0;
}

// The pointers lead into s_items and hold only until the next step refills it.
struct GroupView {
  const vxm_menu_item* target = nullptr;
  const vxm_menu_item* selected = nullptr;
  float second = 0;  // highest highlight among items of another index
};

// One index may cover several items, so the brightest stands for it. `second` skips items that
// share the selected index: with 0.9 and 0.8 for index 5 and 0.1 for index 6, it is 0.1 and the
// lead is 0.8.
GroupView view_group(int32_t n) {
  const vxm_mouse_menu& m = *s_mouse;
  GroupView v;
  for (int32_t i = 0; i < n; i++) {
    const vxm_menu_item& it = s_items[i];
    if (it.tag != m.group) continue;
    if (it.index == m.target_index && (!v.target || it.highlight > v.target->highlight))
      v.target = &it;
    if (!v.selected || it.highlight > v.selected->highlight) v.selected = &it;
  }
  bool any = false;
  for (int32_t i = 0; v.selected && i < n; i++) {
    const vxm_menu_item& it = s_items[i];
    if (it.tag == m.group && it.index != v.selected->index && (!any || it.highlight > v.second)) {
      v.second = it.highlight;
      any = true;
    }
  }
  return v;
}

// The list around the target: its length and the target's place in it, or
// a length below 2 when there is no list.
struct ListPlace {
  int32_t length = 0;
  int32_t place = 0;
};

// Works from geometry alone. Candidates share the target's kind, have a height within 4 units of
// its own and overlap it sideways; outside kind 2 they must share its tag too. Pieces whose
// centres lie less than half a height apart count as one row.
ListPlace list_of(int32_t n, const vxm_menu_item& target) {
  float h = target.bottom - target.top;
  float centres[64];
  int32_t count = 0;
  for (int32_t i = 0; i < n && count < 64; i++) {
    const vxm_menu_item& it = s_items[i];
    if (it.kind != target.kind || std::fabs((it.bottom - it.top) - h) > 4) continue;
    if (it.right < target.left || it.left > target.right) continue;
    if (target.kind != 2 && it.tag != target.tag) continue;
    float c = centre_y(it);
    bool distinct = true;
    for (int32_t k = 0; k < count && distinct; k++)
      if (std::fabs(centres[k] - c) < h / 2) distinct = false;
    if (distinct) centres[count++] = c;
  }
  ListPlace lp;
  if (count < 2) return lp;
  std::sort(centres, centres + count);
  float tc = centre_y(target);
  int32_t place = count - 1;
  for (int32_t k = 0; k < count; k++) {
    if (std::fabs(centres[k] - tc) <= h / 2) {
      place = k;
      break;
    }
  }
  // The gap to the next row is the measure, or the gap to the previous one when the target is
  // last. At least two rows exist here, so one neighbour is there.
  float spacing = place + 1 < count ? centres[place + 1] - centres[place]
                                    : centres[place] - centres[place - 1];
  auto fits = [&](int32_t k) {
    return std::fabs((centres[k + 1] - centres[k]) - spacing) < 0.2f * std::fabs(spacing);
  };
  // The run grows both ways while gaps stay within 20% of that spacing. Centres 100, 120, 140 and
  // 200 with the target at 120 give spacing 20; the gap of 60 ends the run, leaving length 3 and
  // place 1.
  int32_t lo = place, hi = place;
  while (lo > 0 && fits(lo - 1)) lo--;
  while (hi + 1 < count && fits(hi)) hi++;
  lp.length = hi - lo + 1;
  lp.place = place - lo;
  return lp;
}

// Called only with both a target and a selected item, so neither pointer is null. Each call makes
// at most one press, and the next call checks where the highlight went.
void highlight_step(int32_t n, const GroupView& v, uint64_t now) {
  vxm_mouse_menu& m = *s_mouse;
  if (v.selected->index == m.target_index) {
    if (m.click_pending) vxm_pause_tab_push(PRESS_A);
    finish();
    return;
  }
  if (m.tries >= kHighlightTries) {
    finish();
    return;
  }
  if (ui_env_cached(ENV_MOUSE_LOG))
    vxm_log("[HOVER] group %08X sel %08X (%.2f) target %08X try %d, %d items, second %.2f\n",
            m.group, v.selected->index, v.selected->highlight, m.target_index, m.tries, n,
            v.second);
  // The larger distance picks the axis, and a tie goes to vertical. y grows downward, so dx 40 and
  // dy -60 press up. Kind 1 looks at dx alone and uses the triggers.
  float dx = centre_x(*v.target) - centre_x(*v.selected);
  float dy = centre_y(*v.target) - centre_y(*v.selected);
  if (m.target_kind == 1)
    vxm_pause_tab_push(dx >= 0 ? PRESS_RT : PRESS_LT);
  else if (std::fabs(dy) >= std::fabs(dx))
    vxm_pause_tab_push(dy >= 0 ? PRESS_DOWN : PRESS_UP);
  else
    vxm_pause_tab_push(dx >= 0 ? PRESS_RIGHT : PRESS_LEFT);
  m.tries++;
  m.next_step = now + kHighlightStepMs;
}

// Step 6: one press toward the target, or the end of the navigation.
void navigate(int32_t n, uint64_t now) {
  vxm_mouse_menu& m = *s_mouse;
  GroupView v = view_group(n);
  // The target may be missing from the items for a moment, so navigation ends only after 1200 ms
  // without it.
  if (!v.target) {
    if (now - m.started >= kGiveUpMs) finish();
    return;
  }
  // The highlight is trusted only with a lead of at least 0.25, such as 0.9 against 0.5. Kind 2
  // rows go by the engine's row instead.
  bool decisive = v.selected && v.selected->highlight - v.second >= 0.25f && m.target_kind != 2;
  if (!decisive) {
    ListPlace lp = list_of(n, *v.target);
    int32_t first = 0;
    int32_t rows = vxm_engine_rows(&first);
    int32_t row = vxm_engine_row();
    // Place within the visible rows: with the first at 3 and the engine on row 5, this is 2.
    int32_t current = row - first;
    if (ui_env_cached(ENV_MOUSE_LOG) && (row != m.logged_row || lp.place != m.logged_place))
      vxm_log("[HOVER] engine: group %08X kind %d row %d target index %d of %d\n", m.group,
              m.target_kind, row, lp.place, lp.length);
    m.logged_row = row;
    m.logged_place = lp.place;
    // The engine's numbers are used only if its row count equals the length found on screen and
    // its row lies in that range; otherwise the two may describe different lists.
    if (lp.length >= 2 && rows == lp.length && row >= 0 && current >= 0 && current < lp.length) {
      if (current != lp.place) {
        // Allows one press more than the list has rows: a list of 4 gets at most 5.
        if (m.tries > lp.length) {
          finish();
          return;
        }
        vxm_pause_tab_push(lp.place < current ? PRESS_UP : PRESS_DOWN);
        m.tries++;
        m.next_step = now + kEngineStepMs;
        // Each press restarts the give-up time, so a long list does not run out of it halfway.
        m.started = now;
        return;
      }
      if (m.click_pending) vxm_pause_tab_push(PRESS_A);
      finish();
      return;
    }
    // Neither highlight nor row can guide the step yet. After the wait a pending click still
    // becomes an A press, except on kind 2, where it could activate the wrong row.
    if (now - m.started < kGiveUpMs) return;
    if (m.click_pending && m.target_kind != 2) vxm_pause_tab_push(PRESS_A);
    finish();
    return;
  }
  highlight_step(n, v, now);
}

}  // namespace

vxm_mouse_menu& ui_mouse() { return *s_mouse; }

// The cast drops the fraction. NaN fails both comparisons and becomes -1 as well, like a position
// out of range.
void ui_mouse_store(float gx, float gy) {
  // A window far larger than the picture must not overflow the position.
  auto clamp = [](float v) { return v > -1e6f && v < 1e6f ? static_cast<int32_t>(v) : -1; };
  s_mouse->game_x.store(clamp(gx), std::memory_order_relaxed);
  s_mouse->game_y.store(clamp(gy), std::memory_order_relaxed);
}

// An unknown window gives 1 for all four sizes, so callers can divide by them. The drawable size
// is in pixels and may exceed the window size on high-density displays; if it is not positive, the
// window size stands in.
void ui_window_sizes(uint32_t window_id, int32_t* w, int32_t* h, int32_t* dw, int32_t* dh) {
  *w = *h = *dw = *dh = 1;
  SDL_Window* window = SDL_GetWindowFromID(window_id);
  if (!window) return;
  SDL_GetWindowSize(window, w, h);
  SDL_Vulkan_GetDrawableSize(window, dw, dh);
  if (*dw <= 0 || *dh <= 0) {
    *dw = *w;
    *dh = *h;
  }
}

void vxm_window_to_game(uint32_t window_id, float x, float y, float* gx, float* gy) {
  int32_t w, h, dw, dh;
  ui_window_sizes(window_id, &w, &h, &dw, &dh);
  int32_t rx = 0, ry = 0, rw = 0, rh = 0;
  nv2a_present_picture_rect(dw, dh, &rx, &ry, &rw, &rh);
  // First from window units to drawable pixels, then into the 720 by 480 picture: pixel 720 in a
  // picture 1440 wide and starting at 0 becomes 360. An empty picture rectangle gives -1.
  float px = w > 0 ? x * dw / w : x;
  float py = h > 0 ? y * dh / h : y;
  float ox = rw > 0 ? (px - rx) * 720 / rw : -1;
  float oy = rh > 0 ? (py - ry) * 480 / rh : -1;
  float a = vxm_hud_shape();
  float sx = a, sy = 1;
  if (vxm_2d_stretched()) {
    sx = std::min(4 * a / 3, 1.0f);
    sy = std::min(0.75f / a, 1.0f);
  }
  // Undoes the scaling of the 2D layer around the centre at 360, 240: with sx 0.75, position 90
  // becomes (90 - 360) / 0.75 + 360 = 0. Negative positions, left of or above the picture, stay as
  // they are.
  if (ox >= 0 && sx > 0) ox = (ox - 360) / sx + 360;
  if (oy >= 0 && sy > 0) oy = (oy - 240) / sy + 240;
  *gx = ox;
  *gy = oy;
}

int32_t vxm_menu_tab_at(float gx, float gy) {
  int32_t n = vxm_menu_items(s_tab_items, kItems);
  for (int32_t i = 0; i < n; i++)
    if (s_tab_items[i].kind == 1 && contains(s_tab_items[i], gx, gy, kMargin)) return 1;
  return 0;
}

void ui_hover_step(uint64_t now) {
  vxm_mouse_menu& m = *s_mouse;
  int32_t n = vxm_menu_items(s_items, kItems);
  uint32_t motions = m.motions.load(std::memory_order_relaxed);
  uint32_t clicks = m.clicks.load(std::memory_order_relaxed);
  bool moved = motions != m.seen_motions;
  bool clicked = clicks != m.seen_clicks;
  // Stored before any early return, so an event is acted on once. Several clicks since the last
  // step count as one.
  m.seen_motions = motions;
  m.seen_clicks = clicks;
  float x = static_cast<float>(m.game_x.load(std::memory_order_relaxed));
  float y = static_cast<float>(m.game_y.load(std::memory_order_relaxed));
  const vxm_menu_item* under = item_under(n, x, y);
  if (moved && !under && ui_env_cached(ENV_MOUSE_LOG)) log_items(n, x, y);
  if (clicked && click_prompt(n, x, y)) return;
  // A pointer that moved within the last 1499 ms counts as moving again when idle navigation finds
  // an item under it, as when a menu opens beneath it. The last finished target is left out, or it
  // would be chosen over and over.
  if (under && !clicked && m.group == 0 &&
      now - m.motion_time.load(std::memory_order_relaxed) <= 1499 &&
      !(under->tag == m.last_group && under->index == m.last_index))
    moved = true;
  // Kind 1 items react to clicks only; a click with no item under it presses A for the game's
  // current selection.
  if (clicked || (moved && under && under->kind != 1)) {
    if (!under) {
      vxm_pause_tab_push(PRESS_A);
      return;
    }
    // Hovering on the same target keeps its tries and start time; a new target or a click starts
    // afresh.
    if (!(m.group == under->tag && m.target_index == under->index && !clicked)) {
      m.group = under->tag;
      m.target_index = under->index;
      m.target_kind = under->kind;
      m.tries = 0;
      m.started = now;
    }
    if (clicked && under->kind != 1) m.click_pending = 1;
  }
  // Waits until earlier presses are done and the step delay has passed, so the next decision sees
  // their effect.
  if (m.group != 0 && ui_press_idle() && now >= m.next_step) navigate(n, now);
}

// Unlike finish, this leaves the last target unchanged.
void ui_hover_clear() {
  s_mouse->group = 0;
  s_mouse->click_pending = 0;
}

// VXM_MOUSE_TEST: wheel, button and motion events posted every 500 ms from a
// second after a game menu (or, with VXM_MOUSE_TEST_ON=tab, the pause tab)
// came up.
void ui_mouse_test_step(uint64_t now) {
  MouseTest& t = s_test;
  if (!t.read) {
    t.read = true;
    const char* v = getenv("VXM_MOUSE_TEST");
    if (v) t.script = v;
  }
  if (t.pos >= t.script.size()) return;
  // Until the chosen menu is up, each call only checks for it; the first event then follows 1000
  // ms later.
  if (t.next == 0) {
    const char* on = getenv("VXM_MOUSE_TEST_ON");
    bool up = on && strcmp(on, "tab") == 0 ? vxm_pause_tab_polling() != 0 : vxm_menu_up() != 0;
    if (up) t.next = now + 1000;
    return;
  }
  if (now < t.next) return;
  t.next = now + 500;
  while (t.pos < t.script.size() && t.script[t.pos] == ' ') t.pos++;
  if (t.pos >= t.script.size()) return;
  char c = t.script[t.pos++];
  float gx = 0, gy = 0;
  if (c == 'L' || c == 'R' || c == 'M') {
    char* end = nullptr;
    // For "L100,200" strtof stops at the comma after 100, then reads 200, and `pos` moves past
    // both. Missing numbers leave 0.
    gx = strtof(t.script.c_str() + t.pos, &end);
    if (*end == ',') gy = strtof(end + 1, &end);
    t.pos = static_cast<size_t>(end - t.script.c_str());
  }
  SDL_Window* window = SDL_GetMouseFocus() ? SDL_GetMouseFocus() : SDL_GetKeyboardFocus();
  uint32_t id = window ? SDL_GetWindowID(window) : 1;
  int32_t w, h, dw, dh, rx = 0, ry = 0, rw = 0, rh = 0;
  ui_window_sizes(id, &w, &h, &dw, &dh);
  nv2a_present_picture_rect(dw, dh, &rx, &ry, &rw, &rh);
  // The way back from picture units through drawable pixels to window units, without the 2D
  // layer's scaling. With a picture 1440 wide at 0 and a drawable twice the window's width, 360
  // becomes pixel 720 and then 360.
  int32_t wx = static_cast<int32_t>((rx + gx * rw / 720) * w / dw);
  int32_t wy = static_cast<int32_t>((ry + gy * rh / 480) * h / dh);
  SDL_Event e;
  memset(&e, 0, sizeof e);
  switch (c) {
    case 'D':
    case 'U':
      e.type = SDL_MOUSEWHEEL;
      e.wheel.windowID = id;
      e.wheel.y = c == 'U' ? 1 : -1;
      e.wheel.preciseY = static_cast<float>(e.wheel.y);
      break;
    case 'L':
    case 'R':
      e.type = SDL_MOUSEBUTTONDOWN;
      e.button.windowID = id;
      e.button.button = c == 'L' ? SDL_BUTTON_LEFT : SDL_BUTTON_RIGHT;
      e.button.state = SDL_PRESSED;
      e.button.clicks = 1;
      e.button.x = wx;
      e.button.y = wy;
      break;
    case 'M':
      e.type = SDL_MOUSEMOTION;
      e.motion.windowID = id;
      e.motion.which = 0x5C51;  // the window filter lets this id through
      e.motion.x = wx;
      e.motion.y = wy;
      break;
    // An unknown letter is used up along with its 500 ms slot, but posts nothing.
    default: return;
  }
  vxm_log("[MOUSE] test %c %.0f,%.0f\n", c, gx, gy);
  SDL_PushEvent(&e);
}

// Clearing s_test also clears `read`, so the next test step fetches the script from the
// environment and starts at its beginning.
void ui_mouse_reset() {
  delete s_mouse;
  s_mouse = new vxm_mouse_menu;
  s_test = MouseTest{};
}
