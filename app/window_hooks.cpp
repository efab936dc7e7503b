// The renderer's window callbacks as the game program defines them: the
// routing of every window event to the quick menu, the bindings, the
// overlay, the pause tab and the game's menus; the per-frame poll on the
// presenter's thread; the kept window mode; and the renderer-fatal message.
#include <SDL2/SDL.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_private.h"
#include "app/controls.h"
#include "app/launch.h"
#include "app/ui.h"
#include "app/ui_private.h"
#include "devices/usb/usb.h"
#include "game/menus/menus.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

// Turns SDL events and pad state into small codes and counters that the menus pick up later.
// nv2a_window_event_hook offers an event to a chain of takers, the quick menu first and keys()
// last, and the first to accept it ends the chain, so the order decides who wins when several
// could use it. nv2a_overlay_wanted does the timed work frame by frame: it gives the pad back to
// the game, steps the return to the main menu and answers whether the overlay should open. The two
// sides meet in the atomics and queues of the tab, mouse and overlay states.
int32_t vxm_trace_request = 0;
int32_t vxm_pos_request = 0;

namespace {

// 0 is not looked up yet, 1 is set and -1 is not set, so a zeroed array means nothing has been
// read. kEnvNames must keep the order of the ENV_ indexes.
std::atomic<int8_t> s_env[ENV_COUNT];
const char* const kEnvNames[ENV_COUNT] = {"VXM_F1_MENU", "VXM_MOUSE_LOG"};

bool menu_test_read = false;
uint64_t menu_test_open = 0;  // 0: none or done

// The words passed here are plain int32_t globals, so the atomic access has to be made through
// atomic_ref.
void set_word(int32_t& word, int32_t value) { std::atomic_ref<int32_t>(word).store(value); }

// 1 up, 2 down, 0 none; a zero integer y falls back to the precise one.
uint32_t wheel_direction(const SDL_MouseWheelEvent& w) {
  if (w.y > 0) return 1;
  if (w.y < 0) return 2;
  // A fine movement can arrive with y at 0 and only a fraction in preciseY: 0.6 counts as up, 0.3
  // as nothing.
  if (w.preciseY > 0.5f) return 1;
  if (w.preciseY < -0.5f) return 2;
  return 0;
}

bool alt_held(const SDL_KeyboardEvent& k) { return (k.keysym.mod & KMOD_ALT) != 0; }

bool is_mouse(uint32_t type) {
  return type == SDL_MOUSEMOTION || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP ||
         type == SDL_MOUSEWHEEL;
}

// Game position of a motion or button event.
void game_position(const SDL_Event& e, float* gx, float* gy) {
  if (e.type == SDL_MOUSEMOTION)
    vxm_window_to_game(e.motion.windowID, static_cast<float>(e.motion.x),
                       static_cast<float>(e.motion.y), gx, gy);
  else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP)
    vxm_window_to_game(e.button.windowID, static_cast<float>(e.button.x),
                       static_cast<float>(e.button.y), gx, gy);
  else
    *gx = *gy = -1;
}

// Step 5: the open overlay takes the mouse. true when done.
bool overlay_mouse(const SDL_Event& e) {
  if (e.type == SDL_MOUSEWHEEL) {
    // A wheel event without a direction is swallowed as well, so it cannot reach the menus under
    // the overlay.
    if (uint32_t d = wheel_direction(e.wheel)) vxm_overlay_queue.push(d);
    return true;
  }
  if (e.type == SDL_MOUSEMOTION) {
    vxm_overlay_push_mouse(OVERLAY_MOTION, e.motion.windowID, e.motion.x, e.motion.y);
    return true;
  }
  if (e.type != SDL_MOUSEBUTTONDOWN) return false;
  if (e.button.button == SDL_BUTTON_RIGHT) {
    vxm_overlay_queue.push(6);
    return true;
  }
  if (e.button.button == SDL_BUTTON_LEFT) {
    vxm_overlay_push_mouse(OVERLAY_CLICK, e.button.windowID, e.button.x, e.button.y);
    return true;
  }
  // Releases and the remaining buttons go on down the chain, where the menu routes are skipped
  // while the overlay is open.
  return false;
}

// Asks the hit test of the page that is showing. Callers take a negative result as no hit; pages 1
// to 3 leave side at 0.
int32_t tab_hit(int32_t page, float gx, float gy, int32_t* side) {
  *side = 0;
  switch (page) {
    case 1: return vxm_pause_exit_hit(gx, gy);
    case 2: return vxm_confirm_hit(gx, gy);
    case 3: return vxm_controls_hit(gx, gy);
    default: return vxm_pause_tab_hit(side, gx, gy);
  }
}

// Done ends the event, GameMenus offers it to the game's menus, and Keys goes straight to keys(),
// which drops whatever is not a key press.
enum class Route { Done, GameMenus, Keys };

// Step 9: the pause tab reads input.
Route pause_tab_mouse(const SDL_Event& e) {
  vxm_tab_input& t = ui_tab();
  vxm_mouse_menu& m = ui_mouse();
  bool has_pad = t.pad_taken.load(std::memory_order_relaxed) != 0;
  int32_t page = vxm_pause_tab_page();
  float gx, gy;
  game_position(e, &gx, &gy);
  bool down = e.type == SDL_MOUSEBUTTONDOWN;
  bool touch = down && e.button.which == SDL_TOUCH_MOUSEID;
  if (down && e.button.button == SDL_BUTTON_LEFT) {
    // A click on a tab label leaves the page. The pad goes back to the game at once, without the
    // wait for released buttons in nv2a_overlay_wanted, and the click is recorded for the game's
    // menus.
    if (page != 2 && vxm_menu_tab_at(gx, gy)) {
      if (has_pad) {
        if (ui_env_now("VXM_TAB_LOG"))
          vxm_log("[TAB] let go: click on a tab at %.0f,%.0f (touch %d)\n", gx, gy, touch);
        t.pad_taken.store(0);
        t.give_back_pending.store(0);
        set_word(usb_gamepad_block, 0);
      }
      // The position is stored before the count rises, so that a reader who notices the new click
      // does not pair it with the old place.
      ui_mouse_store(gx, gy);
      m.clicks.fetch_add(1);
      return Route::Done;
    }
    int32_t side;
    int32_t h = tab_hit(page, gx, gy, &side);
    if (h >= 0) {
      // Bit 16 tells a hit index from the plain key codes: hit 3 becomes 0x10003, while a bare 3
      // means left.
      uint32_t code = static_cast<uint32_t>(h) | 0x10000u;
      if (page == 2) {
        t.keys.push(code);
        t.keys.push(5);
        return Route::Done;
      }
      // The page does not hold the pad yet, so a 5 (accept) is queued ahead of the hit and its
      // action.
      if (!has_pad) t.keys.push(5);
      t.keys.push(code);
      // What follows the hit depends on page and index. Page 1 accepts it. Elsewhere an index
      // below 64 steps left or right by side, 64 to 127 adds nothing, and from 128 up the low two
      // bits decide: 130 & 3 is 2 and adds a 5, 131 & 3 is 3 and adds nothing.
      if (page == 1)
        t.keys.push(5);
      else if (h < 64)
        t.keys.push(side < 0 ? 3 : 4);
      else if (h >= 128 && (h & 3) != 3)
        t.keys.push(5);
      return Route::Done;
    }
  }
  if (down && e.button.button == SDL_BUTTON_RIGHT && has_pad) {
    if (ui_env_now("VXM_TAB_LOG")) vxm_log("[TAB] back: right click (touch %d)\n", touch);
    t.keys.push(6);
    return Route::Done;
  }
  if (e.type == SDL_MOUSEMOTION) {
    int32_t side;
    int32_t h = tab_hit(page, gx, gy, &side);
    // Only a changed hit is queued, so moving within one item does not flood the queue. A miss is
    // remembered too, so leaving an item and coming back queues it again.
    if (h >= 0 && has_pad && h != m.last_tab_hit.load(std::memory_order_relaxed))
      t.keys.push(static_cast<uint32_t>(h) | 0x10000u);
    m.last_tab_hit.store(h, std::memory_order_relaxed);
    ui_mouse_store(gx, gy);
    m.motions.fetch_add(1);
    m.motion_time.store(app_now_ms(), std::memory_order_relaxed);
    return Route::Done;
  }
  if (e.type == SDL_MOUSEWHEEL && has_pad) {
    if (uint32_t d = wheel_direction(e.wheel)) t.keys.push(d);
    return Route::Done;
  }
  // Without the pad, what was not used above belongs to the game's menus. With it, unused presses
  // stop here so that they do not act on the menu behind the page.
  if (!has_pad) return Route::GameMenus;
  if (down || (e.type == SDL_MOUSEBUTTONUP && page == 3)) return Route::Done;
  return Route::Keys;
}

// Step 10: the game's own menus. true when done.
bool game_menus_mouse(const SDL_Event& e) {
  switch (e.type) {
    case SDL_MOUSEWHEEL:
      if (uint32_t d = wheel_direction(e.wheel)) vxm_pause_tab_push(d);
      return true;
    case SDL_MOUSEMOTION: return true;  // stored by step 7
    case SDL_MOUSEBUTTONDOWN:
      switch (e.button.button) {
        case SDL_BUTTON_LEFT: {
          float gx, gy;
          game_position(e, &gx, &gy);
          ui_mouse_store(gx, gy);
          ui_mouse().clicks.fetch_add(1);
          break;
        }
        case SDL_BUTTON_RIGHT: vxm_pause_tab_push(PRESS_B); break;
        case SDL_BUTTON_X1: vxm_pause_tab_push(PRESS_LT); break;
        case SDL_BUTTON_X2: vxm_pause_tab_push(PRESS_RT); break;
        default: break;
      }
      // Presses of other buttons count as handled too.
      return true;
    default: return false;
  }
}

// 0 means the page has no use for the key. Alt+Return gives 0 because it is one of the window's
// own keys.
uint32_t tab_key_code(const SDL_KeyboardEvent& k) {
  switch (k.keysym.sym) {
    case SDLK_UP: return 1;
    case SDLK_DOWN: return 2;
    case SDLK_LEFT: return 3;
    case SDLK_RIGHT: return 4;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return alt_held(k) ? 0 : 5;
    case SDLK_ESCAPE:
    case SDLK_BACKSPACE: return 6;
    case SDLK_DELETE: return 7;
    default: return 0;
  }
}

// The codes of tab_key_code, with W, A, S, D and Space added and Delete left out.
uint32_t overlay_key_code(const SDL_KeyboardEvent& k) {
  switch (k.keysym.sym) {
    case SDLK_UP:
    case SDLK_w: return 1;
    case SDLK_DOWN:
    case SDLK_s: return 2;
    case SDLK_LEFT:
    case SDLK_a: return 3;
    case SDLK_RIGHT:
    case SDLK_d: return 4;
    case SDLK_RETURN:
    case SDLK_KP_ENTER:
    case SDLK_SPACE: return alt_held(k) ? 0 : 5;
    case SDLK_ESCAPE:
    case SDLK_BACKSPACE: return 6;
    default: return 0;
  }
}

// Step 11.
void keys(const SDL_Event& e) {
  if (e.type != SDL_KEYDOWN) return;
  const SDL_KeyboardEvent& k = e.key;
  vxm_overlay_state& o = ui_overlay();
  vxm_tab_input& t = ui_tab();
  // Read once, so the tests below agree with each other even if the overlay opens or closes
  // meanwhile.
  bool open = o.open.load() != 0;
  bool polling = vxm_pause_tab_polling() != 0;
  // Escape becomes a B press for the game's menus unless the page holds the pad; then it falls
  // through and tab_key_code turns it into 6. Repeats are excluded, so a held key sends one B.
  if (k.keysym.sym == SDLK_ESCAPE && !k.repeat && !open && vxm_menu_up_controls()) {
    if (!polling || t.pad_taken.load(std::memory_order_relaxed) == 0) {
      vxm_pause_tab_push(PRESS_B);
      return;
    }
  }
  // Repeats pass here, so a held arrow key keeps moving.
  if (!open && polling) {
    if (uint32_t code = tab_key_code(k)) t.keys.push(code);
  }
  // On an open overlay F1 sends 6, the same code as Escape; on a closed one it only leaves a
  // request, which nv2a_overlay_wanted reports.
  if (k.keysym.sym == SDLK_F1 && !k.repeat && ui_env_cached(ENV_F1_MENU)) {
    if (open)
      vxm_overlay_queue.push(6);
    else
      o.open_request.store(1);
    return;
  }
  if (open) {
    if (uint32_t code = overlay_key_code(k)) vxm_overlay_queue.push(code);
  }
}

}  // namespace

bool ui_env_cached(int which) {
  // Two threads may both find 0 and look the name up; both store the same answer, so relaxed order
  // is enough.
  int8_t v = s_env[which].load(std::memory_order_relaxed);
  if (v == 0) {
    v = vxm_env_set(kEnvNames[which]) ? 1 : -1;
    s_env[which].store(v, std::memory_order_relaxed);
  }
  return v > 0;
}

void ui_env_forget() {
  for (auto& e : s_env) e.store(0);
  menu_test_read = false;
  menu_test_open = 0;
}

// Asks the environment on every call, unlike ui_env_cached, and counts a variable with an empty
// value as set.
bool ui_env_now(const char* name) { return getenv(name) != nullptr; }

void nv2a_window_event_hook(const SDL_Event* event) {
  const SDL_Event& e = *event;
  if (vxm_quick_event(event)) return;
  // F7 and F8 only raise a request and do not end the chain, so vxm_bind_event still sees them.
  if (e.type == SDL_KEYDOWN && !e.key.repeat) {
    if (e.key.keysym.sym == SDLK_F8) set_word(vxm_pos_request, 1);
    if (e.key.keysym.sym == SDLK_F7) set_word(vxm_trace_request, 1);
  }
  if (vxm_bind_event(event)) return;
  bool motion = e.type == SDL_MOUSEMOTION;
  bool down = e.type == SDL_MOUSEBUTTONDOWN;
  bool wheel = e.type == SDL_MOUSEWHEEL;
  if (motion || down || wheel) {
    if (!xbox_InputKeyboardActive()) return;
    // SDL's relative mode hides the cursor, so its motion must not move the menu pointer.
    if (motion && (vxm_mouse_settling() || SDL_GetRelativeMouseMode())) return;
  }
  bool open = ui_overlay().open.load() != 0;
  if (open && overlay_mouse(e)) return;
  if ((down || wheel) && ui_env_cached(ENV_MOUSE_LOG))
    vxm_log("[MOUSE] %s: menu %d, Options tab %d (page has the pad %d)\n",
            down ? "button" : "wheel", vxm_menu_up(), vxm_pause_tab_polling(),
            ui_tab().pad_taken.load(std::memory_order_relaxed));
  // This happens even with no menu up, so a menu that opens later already has the pointer's place.
  if (motion && !open) {
    float gx, gy;
    game_position(e, &gx, &gy);
    ui_mouse_store(gx, gy);
    ui_mouse().motions.fetch_add(1);
    ui_mouse().motion_time.store(app_now_ms(), std::memory_order_relaxed);
  }
  if (!open && is_mouse(e.type) && vxm_menu_up_controls()) {
    Route route = vxm_pause_tab_polling() ? pause_tab_mouse(e) : Route::GameMenus;
    if (route == Route::Done) return;
    if (route == Route::GameMenus && game_menus_mouse(e)) return;
  }
  keys(e);
}

void nv2a_window_mode_changed(int32_t mode) {
  vxm_overlay_state& o = ui_overlay();
  {
    // The inner scope drops copy_mu before vxm_settings_edit, so the settings are not edited with
    // this lock held.
    std::lock_guard<std::mutex> lock(o.copy_mu);
    o.copy.fullscreen = mode;
  }
  vxm_settings_edit(
      [](vxm_settings* live, void* context) -> int32_t {
        // The live value changes in either case; the result is 0 when VXM_NO_SETTINGS is present
        // and 1 otherwise. context points at the parameter mode, so the callback has to run before
        // nv2a_window_mode_changed returns.
        live->fullscreen = *static_cast<int32_t*>(context);
        return !ui_env_now("VXM_NO_SETTINGS");
      },
      &mode);
}

namespace {

// Step 1: VXM_MENU_TEST is "<ms>[,<keys>]".
void menu_test(uint64_t now) {
  // The variable is read on the first call only, so the delay counts from the first frame, not
  // from program start.
  if (!menu_test_read) {
    menu_test_read = true;
    if (const char* v = getenv("VXM_MENU_TEST")) {
      // strtoull stops at the comma: a delay of 500 read at 2000 gives a deadline of 2500. A sum
      // of 0 becomes 1, since 0 stands for no deadline.
      menu_test_open = now + strtoull(v, nullptr, 10);
      if (menu_test_open == 0) menu_test_open = 1;
      const char* comma = strchr(v, ',');
      ui_overlay_set_test_keys(comma ? comma + 1 : nullptr);
    }
  }
  if (menu_test_open != 0 && now >= menu_test_open) {
    menu_test_open = 0;
    vxm_log("[MENU] test: open\n");
    ui_overlay().open_request.store(1);
  }
}

// Steps 8 to 10: the return to the game's main menu.
void return_to_main_menu(vxm_tab_input& t, uint64_t now) {
  // -1 means the environment has not been looked at yet. The variable is removed afterwards, so a
  // program started from this one does not inherit the request.
  if (t.return_active.load() == -1) {
    bool set = getenv("VXM_TO_MAIN_MENU") != nullptr;
    if (set) {
      t.main_menu_seen.store(0);
      t.begin_time = t.next_start_time = now;
    }
    t.return_active.store(set ? 1 : 0);
    unsetenv("VXM_TO_MAIN_MENU");
  }
  uint64_t start = t.start_back_time.load();
  if (start != 0) {
    std::atomic_ref<uint8_t> inject(usb_gamepad_inject);
    // With start at 10000, both buttons are held through 11499 and then released once. A title
    // seen after 10000 ends the attempt; without one, the first call past 18000 restarts the
    // program.
    if (now - start <= 1499) {
      inject.fetch_or(PAD_START | PAD_BACK);
    } else {
      if (!t.start_back_released) {
        inject.fetch_and(static_cast<uint8_t>(~(PAD_START | PAD_BACK)));
        t.start_back_released = true;
      }
      if (t.title_seen_time.load() > start) {
        t.start_back_time.store(0);
      } else if (now - start > 8000) {
        t.start_back_time.store(0);
        vxm_log("[MENU] Return to Main Menu: no title after Start+Back\n");
        vxm_restart_program();
      }
    }
  }
  if (t.return_active.load() == 1 && !t.main_menu_seen.load()) {
    uint64_t title = t.title_seen_time.load();
    // Start is pressed only if the title was seen less than 200 ms ago, and a press at 7000 allows
    // the next at 10000 at the earliest. More than a minute after begin_time the attempt is
    // dropped.
    if (now - t.begin_time > 60000) {
      t.return_active.store(0);
    } else if (now >= t.next_start_time && title != 0 && now - title < 200) {
      vxm_pause_tab_push(PRESS_START);
      vxm_log("[MENU] Return to Main Menu: Start at the title\n");
      t.next_start_time = now + 3000;
    }
  }
}

}  // namespace

// The answer stays 1 while a request stands and the overlay is not open; the request is not
// cleared here.
uint8_t nv2a_overlay_wanted(void) {
  vxm_tab_input& t = ui_tab();
  vxm_overlay_state& o = ui_overlay();
  uint64_t now = app_now_ms();
  menu_test(now);
  ui_press_consume(now);
  bool open = o.open.load() != 0;
  bool taken = t.pad_taken.load(std::memory_order_relaxed) != 0;
  if (!open && vxm_menu_up() == 1 && !(vxm_pause_tab_polling() && taken) &&
      xbox_InputKeyboardActive())
    ui_hover_step(now);
  else
    ui_hover_clear();
  ui_mouse_test_step(now);
  uint32_t bits = ui_pad_bits();
  // The page stopped polling while it still held the pad, so giving it back starts here.
  if (t.pad_taken.load(std::memory_order_relaxed) && !vxm_pause_tab_polling()) {
    if (ui_env_now("VXM_TAB_LOG"))
      vxm_log("[TAB] page let go of the pad: not seen for %llu ms\n",
              static_cast<unsigned long long>(now - t.poll_time.load()));
    t.pad_taken.store(0);
    t.give_back_pending.store(1);
  }
  // The block is lifted only when no button is down, or the button that closed the page could
  // reach the game as a press. The optional B is queued after that.
  if (t.give_back_pending.load() && bits == 0) {
    t.give_back_pending.store(0);
    set_word(usb_gamepad_block, 0);
    if (t.give_back_with_b.load()) {
      t.give_back_with_b.store(0);
      vxm_pause_tab_push(PRESS_B);
    }
  }
  return_to_main_menu(t, now);
  uint32_t last = o.last_pad_bits.load(std::memory_order_relaxed);
  // Both buttons must be down now and not both down on the previous call, so holding Start+Back
  // asks once. A pending give-back suppresses it.
  if (ui_env_cached(ENV_F1_MENU) && !t.give_back_pending.load() &&
      (bits & (PAD_START | PAD_BACK)) == (PAD_START | PAD_BACK) &&
      (last & (PAD_START | PAD_BACK)) != (PAD_START | PAD_BACK))
    o.open_request.store(1);
  o.last_pad_bits.store(bits, std::memory_order_relaxed);
  return o.open_request.load() && !o.open.load();
}

namespace {
std::atomic<int32_t> s_fatal_shown{0};
// Marks threads that entered vxm_renderer_fatal, so vxm_renderer_fatal_elsewhere is true only on
// the others.
thread_local bool t_fatal_caller = false;

// SDL's X11 message box neither wraps nor narrows to the screen: lines are
// broken at blanks so that none is longer than width (a longer word stands
// alone, cut at width). out holds at least twice the text's length plus one.
void wrap_text(const char* text, size_t width, char* out) {
  // column counts the bytes on the current output line, n all bytes written. width must be at
  // least 1, or the inner loop would never advance.
  size_t column = 0, n = 0;
  for (const char* p = text; *p;) {
    if (*p == '\n') {
      out[n++] = *p++;
      column = 0;
      continue;
    }
    // Blanks are dropped here and a single one is put back before the next word on the same line,
    // so runs shrink to one and no line ends in a blank.
    if (*p == ' ') {
      ++p;
      continue;
    }
    size_t word = strcspn(p, " \n");
    while (word > 0) {
      // The 1 is the blank. At width 70, column 65 and a word of 5 make 71 and break the line,
      // while a word of 4 makes 70 and stays. A word of 100 is written as 70, a break, then 30.
      if (column > 0 && column + 1 + std::min(word, width) > width) {
        out[n++] = '\n';
        column = 0;
      } else if (column > 0) {
        out[n++] = ' ';
        ++column;
      }
      size_t take = std::min(word, width - column);
      memcpy(out + n, p, take);
      n += take;
      column += take;
      p += take;
      word -= take;
    }
  }
  out[n] = '\0';
}
}  // namespace

void vxm_renderer_fatal(const char* message) {
  t_fatal_caller = true;
  // The first caller shows the message; a later one waits here until _exit ends the process, so it
  // never goes on without a renderer.
  if (s_fatal_shown.exchange(1) == 1) {
    for (;;) SDL_Delay(1000);
  }
  char text[1024];
  snprintf(text, sizeof text,
           "Vexmoor needs a GPU and driver with Vulkan 1.3's dynamic rendering and "
           "synchronization2 (in Vulkan 1.3, or as extensions of an older one), and this system "
           "does not offer them:\n\n%s\n\nPlease update your graphics driver. GPUs from before "
           "about 2016 (for example Nvidia's GTX 600 and 700 series) are not supported.",
           message ? message : "");
  fprintf(stderr, "[D3D] %s\n", text);
  fflush(stderr);
  char wrapped[2 * sizeof text + 1];
  wrap_text(text, 70, wrapped);
  if (SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, "Vexmoor", wrapped, nullptr) != 0)
    fprintf(stderr, "[D3D] the message box cannot be shown: %s\n", SDL_GetError());
  // _exit does not flush stdio, so buffered output is written out first.
  fflush(nullptr);
  _exit(1);
}

int32_t vxm_renderer_fatal_elsewhere(void) { return s_fatal_shown.load() == 1 && !t_fatal_caller; }

void nv2a_renderer_fatal(const char* message) { vxm_renderer_fatal(message); }

// The fatal-message flags are not part of this reset.
void vxm_ui_reset_for_tests(void) {
  ui_tab_reset();
  ui_mouse_reset();
  ui_overlay_reset();
  ui_env_forget();
  set_word(vxm_trace_request, 0);
  set_word(vxm_pos_request, 0);
  std::atomic_ref<int32_t>(usb_gamepad_block).store(0);
  std::atomic_ref<uint8_t>(usb_gamepad_inject).store(0);
  std::atomic_ref<uint8_t>(usb_gamepad_inject_analog).store(0);
}
