// The exit plate behind the pause menu's Exit tab, the Yes/No dialog it
// shares with the main menu's Exit and the cheats question, and the
// talisman's Equipped line on the item page.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "runtime/recomp.h"

namespace {

// The dialog is drawn at (150, 188); its answers "Yes" and "No" are centred
// at 142.8 and 277.2 plate units, each 112 wide.
constexpr float DIALOG_X = 150.0f, DIALOG_Y = 188.0f;
constexpr int32_t DIALOG_W = 1024, DIALOG_H = 256;
constexpr float PLATE_UNIT = 1024.0f / 420.0f;
constexpr uint32_t DIALOG_SPRITE = 0x7F08, DIALOG_TEXTURE = 1310;
constexpr uint32_t TALISMAN_SPRITE = 0x7F0F, TALISMAN_TEXTURE = 1317;
constexpr int32_t TALISMAN_W = 512, TALISMAN_H = 128;
constexpr uint32_t PLAYER_INDEX = 0x00DB932E, PRESSED_WORDS = 0x00D219A8;

// One instance serves all three questions, so only one can be up at a time. The buffers stay empty
// until the first successful open, and the drawing calls return at once while they are.
struct Dialog {
  int32_t open = 0;
  // Only the pointer is kept, so the text must live as long as the dialog can be redrawn; the
  // callers here pass string literals.
  const char* message = "";
  // 0 is Yes and 1 is No.
  int32_t selection = 1;
  int32_t last_drawn = -1;
  // Handed by address to the shell's key poll. If it is zero after a poll, the dialog closes as No
  // unless Yes was given in that same tick.
  int32_t holds_pad = 0;
  int32_t closed_by_back = 0;
  int32_t deep = 0;
  int32_t main_menu_up = 0;
  int32_t cheats_up = 0;
  ptab::PortSprite sprite{};
  std::vector<uint32_t> canvas;
  std::vector<uint8_t> mask;
  std::vector<float> glow;
};
Dialog s_dialog;

struct Talisman {
  uint64_t last_ms = 0;
  // Until this is set, last_ms and last_button hold no earlier call to compare with.
  int32_t called = 0;
  int32_t last_button = -1;
  int32_t last_drawn = -1;
  int32_t failed = 0;
  ptab::PortSprite sprite{};
};
Talisman s_talisman;

const char* const EXIT_ENTRIES[3] = {"Return to Game", "Return to Main Menu", "Exit Game"};
const char* const EXIT_QUESTIONS[3] = {nullptr, "Return to the Main Menu?", "Exit Game?"};
const char* const EXIT_HELP[3] = {"Closes this menu.", "Back to the main menu. Unsaved progress is lost.",
                                  "Closes the game. Unsaved progress is lost."};

// Mixes the three low bytes and keeps p's own alpha, so a transparent texel stays transparent
// whatever colour is laid on it. Halfway from 0 to 255 gives 127.5, rounded to 128.
uint32_t toward(uint32_t p, uint32_t colour, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  uint32_t out = p & 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) {
    float a = float((p >> shift) & 0xFF), b = float((colour >> shift) & 0xFF);
    out |= uint32_t(std::lround(a + (b - a) * t)) << shift;
  }
  return out;
}

template <typename F>
void sound_call(F f) {
  ptab::shell_call([&f](const vxm_shell& s) {
    f(s);
    return 0;
  });
}

}  // namespace

// Takes plate units and rounds outwards to whole texels: y = 2 with h = 1.5 spans 4.88 to 8.53 and
// fills rows 4 to 8. Neighbouring strips can therefore share a row, which is then blended twice.
extern "C" void vxm_dialog_fill(uint32_t colour, float x, float y, float w, float h, float a) {
  Dialog& d = s_dialog;
  if (d.canvas.empty()) return;
  int32_t x0 = std::max(0, int32_t(std::floor(x * PLATE_UNIT))), y0 = std::max(0, int32_t(std::floor(y * PLATE_UNIT)));
  int32_t x1 = std::min(DIALOG_W, int32_t(std::ceil((x + w) * PLATE_UNIT)));
  int32_t y1 = std::min(DIALOG_H, int32_t(std::ceil((y + h) * PLATE_UNIT)));
  for (int32_t py = y0; py < y1; ++py)
    for (int32_t px = x0; px < x1; ++px) {
      uint32_t& p = d.canvas[size_t(py) * DIALOG_W + size_t(px)];
      float dst_a = float(p >> 24) / 255.0f;
      float out_a = a + (1.0f - a) * dst_a;
      if (out_a <= 0.0f) continue;
      // Colours are stored without alpha multiplied in, so the new colour's share is a / out_a.
      // Half alpha over half alpha gives out_a 0.75 and a share of two thirds.
      uint32_t c = toward(p, colour, a / out_a);
      p = (c & 0x00FFFFFFu) | (uint32_t(std::lround(out_a * 255.0f)) << 24);
    }
}

// Renders the text once into the mask, then uses that mask for glow, shadow and face in that
// order, each covering the one before. These passes leave alpha alone, so the plate's ground must
// be filled first for the text to show.
extern "C" void vxm_dialog_text(const char* text, uint32_t colour, int32_t glow, float centre_x, float y, float size) {
  Dialog& d = s_dialog;
  if (d.canvas.empty()) return;
  int32_t font = vxm_menu_game_font;
  // The font choice is a global shared with other menu text; it is switched for measuring and
  // drawing alike, then put back.
  vxm_menu_game_font = vxm_menu_font_match();
  std::fill(d.mask.begin(), d.mask.end(), 0);
  float px = PLATE_UNIT * size;
  float width = vxm_menu_text_width(vxm_body_face(), text, px, 1.0f);
  vxm_menu_text_draw(d.mask.data(), DIALOG_W, DIALOG_H, vxm_body_face(), text, px, 1.0f,
                     centre_x * PLATE_UNIT - width / 2, y * PLATE_UNIT);
  vxm_menu_game_font = font;
  size_t n = d.mask.size();
  if (glow) {
    for (size_t i = 0; i < n; ++i) d.glow[i] = float(d.mask[i]) / 255.0f;
    vxm_box_blur3(d.glow.data(), DIALOG_W, DIALOG_H, 5);
    for (size_t i = 0; i < n; ++i) {
      // The blurred mask is amplified and capped: 0.2 becomes 0.7 and then 0.63, while anything
      // from about 0.29 up reaches the full 0.9.
      float g = 0.9f * std::min(3.5f * d.glow[i], 1.0f);
      if (g > 0.01f) d.canvas[i] = toward(d.canvas[i], 0x8986F4, g);
    }
  }
  // The shadow lies three texels right and down. Starting both loops' lower bound at 3 keeps the
  // mask index from going negative.
  for (int32_t yy = DIALOG_H - 1; yy >= 3; --yy)
    for (int32_t xx = DIALOG_W - 1; xx >= 3; --xx) {
      float c = float(d.mask[size_t(yy - 3) * DIALOG_W + size_t(xx - 3)]) / 255.0f;
      if (c > 0) d.canvas[size_t(yy) * DIALOG_W + size_t(xx)] = toward(d.canvas[size_t(yy) * DIALOG_W + size_t(xx)], 0, 0.8f * c);
    }
  for (size_t i = 0; i < n; ++i)
    if (d.mask[i]) d.canvas[i] = toward(d.canvas[i], colour, float(d.mask[i]) / 255.0f);
}

namespace {

// Rebuilds the whole picture from a cleared canvas: ground, rules, message, highlight, then
// answers. The answers come last so that the highlight lies behind them.
void dialog_draw() {
  Dialog& d = s_dialog;
  std::fill(d.canvas.begin(), d.canvas.end(), 0);
  for (int32_t i = 0; i < 105; ++i) {
    // The ground is densest in the middle, at 0.93, and falls to 0.83 at the top edge, where t is
    // 1.
    float t = std::fabs(float(i) - 52.5f) / 52.5f;
    vxm_dialog_fill(0x040404, 0, float(i), 420, 1, 0.93f - 0.1f * t * t);
  }
  for (int32_t j = 0; j < 420; ++j) {
    float t = std::fabs(float(j) - 210.0f) / 210.0f;
    // The fourth power keeps the rules strong over most of their length: 0.89 halfway to the edge,
    // and 0 at the left end.
    float a = 0.95f * (1.0f - t * t * t * t);
    vxm_dialog_fill(0xA08A48, float(j), 2, 1, 1.5f, a);
    vxm_dialog_fill(0xA08A48, float(j), 101.5f, 1, 1.5f, a);
    vxm_dialog_fill(0x6A5A2A, float(j), 5, 1, 0.75f, 0.6f * a);
    vxm_dialog_fill(0x6A5A2A, float(j), 99, 1, 0.75f, 0.6f * a);
  }
  vxm_dialog_text(d.message, 0xF0F0F0, 0, 210, 45, 28);
  const float centres[2] = {142.8f, 277.2f};
  float cx = centres[d.selection & 1];
  // The highlight is an ellipse of 70 by 17 units around the chosen answer. Its centre at 79 units
  // puts it on rows 151 to 233, which all lie inside the canvas.
  for (int32_t row = 151; row <= 233; ++row)
    for (int32_t col = int32_t((cx - 70) * PLATE_UNIT); col <= int32_t((cx + 70) * PLATE_UNIT); ++col) {
      if (col < 0 || col >= DIALOG_W) continue;
      float u = (float(col) / PLATE_UNIT - cx) / 70.0f, v = (float(row) / PLATE_UNIT - 79.0f) / 17.0f;
      float r = u * u + v * v;
      if (r >= 1.0f) continue;
      uint32_t& p = d.canvas[size_t(row) * DIALOG_W + size_t(col)];
      p = toward(p, 0x6E64D2, 0.75f * (1.0f - r) * (1.0f - r));
    }
  vxm_dialog_text("Yes", d.selection == 0 ? 0xFFFFFF : 0x9A9A9A, d.selection == 0, 142.8f, 88, 27);
  vxm_dialog_text("No", d.selection == 1 ? 0xFFFFFF : 0x9A9A9A, d.selection == 1, 277.2f, 88, 27);
  vxm_guest_texture_upload(&d.sprite.tex, d.canvas.data());
}

// With the dialog up the chosen entry stays highlighted, but its help line is left out.
void exit_plate_draw(int32_t focused, int32_t choice, int32_t dialog) {
  uint32_t* pic = ptab::page_pixels();
  uint8_t* cov = ptab::page_coverage();
  ptab::page_clear();
  static constexpr float BAR_Y[3] = {14, 45, 76}, BASE[3] = {31, 62, 93};
  if (focused) {
    vxm_page_fill(pic, 0xE6E4FF, 0, BAR_Y[choice], 10, 23, 0.95f, 0.85f);
    vxm_page_fill(pic, 0x6E64DC, 10, BAR_Y[choice], 440, 23, 0.85f, 0.05f);
  }
  for (int32_t i = 0; i < 3; ++i) {
    uint32_t colour = !focused ? 0xA0A0A8 : i == choice ? 0xF5EB5A : 0xE6E6EB;
    vxm_page_text(pic, cov, EXIT_ENTRIES[i], colour, 0, 20, BASE[i], 20, 1.0f);
  }
  if (focused && !dialog) vxm_page_text(pic, cov, EXIT_HELP[choice], 0xFFFFFF, 2, 445, 123, 15, 1.0f);
  ptab::page_upload();
}

}  // namespace

int32_t vxm_confirm_is_open(void) { return s_dialog.open; }

// Returns 0 before touching the dialog's state if there is no font face or the sprite can't be
// made. A pad_held of 1 means that the caller has the pad already; otherwise it is taken here.
int32_t vxm_confirm_open(const char* message, int32_t pad_held) {
  Dialog& d = s_dialog;
  if (!vxm_body_face()) return 0;
  if (!d.sprite.def) {
    if (!ptab::port_sprite_make(&d.sprite, DIALOG_W, DIALOG_H, DIALOG_TEXTURE, 420, 105)) return 0;
    d.canvas.assign(size_t(DIALOG_W) * DIALOG_H, 0);
    d.mask.assign(d.canvas.size(), 0);
    d.glow.assign(d.canvas.size(), 0.0f);
  }
  d.message = message ? message : "";
  // Starting on No means that a confirm press straight after opening declines.
  d.selection = 1;
  d.open = 1;
  // The message may have changed while the selection is the same, so the picture must be redrawn.
  d.last_drawn = -1;
  d.holds_pad = 1;
  d.deep = 0;
  if (pad_held != 1) sound_call([](const vxm_shell& s) { s.tab_take_pad(); });
  return 1;
}

// Returns -1 while the question stands, 1 for Yes, and 0 for No, for backing out, for a lost pad
// or when nothing is open. It also submits the sprite, so it has to run each frame the dialog
// should be seen.
int32_t vxm_confirm_tick(void) {
  Dialog& d = s_dialog;
  if (!d.open) return 0;
  int32_t code = ptab::shell_call([&d](const vxm_shell& s) { return s.pause_tab_key(&d.holds_pad); });
  d.closed_by_back = code == 6;
  if (code == 7) code = 5;
  int32_t result = -1;
  // With this flag the low 16 bits name an answer directly: 0x10001 selects No. It only moves the
  // selection, and numbers above 1 are ignored.
  if (code & 0x10000) {
    int32_t c = code & 0xFFFF;
    if (c <= 1 && c != d.selection) {
      d.selection = c;
      vxm_menu_sound(1);
    }
  } else if (code >= 1 && code <= 4) {
    // With two answers, each of the four codes can simply flip the selection.
    d.selection ^= 1;
    vxm_menu_sound(1);
  } else if (code == 5) {
    vxm_menu_sound(d.selection == 1 ? 3 : 6);
    result = d.selection == 0 ? 1 : 0;
  } else if (code == 6) {
    vxm_menu_sound(3);
    result = 0;
  }
  // Losing the pad counts as No, but must not overrule a Yes given in this very tick.
  if (!d.holds_pad && result != 1) result = 0;
  if (result >= 0) {
    d.open = 0;
    return result;
  }
  if (d.selection != d.last_drawn) {
    dialog_draw();
    d.last_drawn = d.selection;
  }
  vxm_draw_sprite(DIALOG_SPRITE, int32_t(DIALOG_X), int32_t(DIALOG_Y), d.deep ? 506 : 460, 1, 1, 1, 1);
  return -1;
}

int32_t vxm_confirm_selection(void) { return s_dialog.selection; }

int32_t vxm_confirm_hit(float x, float y) {
  float px = x - DIALOG_X, py = y - DIALOG_Y;
  if (!(py >= 62 && py < 98)) return -1;
  if (px >= 86.8f && px < 198.8f) return 0;
  if (px >= 221.2f && px < 333.2f) return 1;
  return -1;
}

int32_t vxm_pause_exit_hit(float x, float y) {
  float px = x - ptab::PAGE_X, py = y - ptab::PAGE_Y;
  if (!(px >= 0 && px < ptab::PAGE_UNITS && py >= 12 && py < 105)) return -1;
  // Each entry's band is 31 units high, so 12 up to 43 is entry 0 and 104.9 still gives 2.
  return int32_t((py - 12) / 31);
}

// While the dialog is open it gets the keys and this returns early, so the pad is not polled twice
// in a step. Otherwise the step reads the plate's own keys, then redraws if something changed.
void vxm_exit_plate_step(void) {
  vxm_settings_tab_state& s = vxm_settings_state;
  if (s_dialog.open) {
    // This key can't equal 4 times a choice (0, 4 or 8), so the plate is redrawn once when the
    // dialog opens and again after it closes, when the help line returns.
    if (s.shown != 1 || s.last_key != 0xFFFFFFFEu) {
      exit_plate_draw(1, s.exit_choice, 1);
      s.shown = 1;
      s.last_key = 0xFFFFFFFEu;
    }
    vxm_draw_sprite(0x7F02, 250, 118, 460, 1, 1, 1, 1);
    int32_t r = vxm_confirm_tick();
    if (r == 1) {
      int32_t choice = s.exit_choice;
      sound_call([choice](const vxm_shell& sh) {
        if (choice == 1) sh.restart_to_menu();
        if (choice == 2) sh.quit_to_desktop();
      });
    } else if (r == 0 && s_dialog.closed_by_back) {
      sound_call([](const vxm_shell& sh) { sh.tab_take_pad(); });
    } else if (r == 0 && !s_dialog.holds_pad) {
      s.focused = 0;
    }
    return;
  }
  // Remembered before the poll, which gets the address of focused and may change it; the
  // comparisons below depend on the old value.
  int32_t was = s.focused;
  int32_t code = ptab::shell_call([&s](const vxm_shell& sh) { return sh.pause_tab_key(&s.focused); });
  if (code == 7) code = 5;
  bool resumed = false;
  if (code & 0x10000) {
    int32_t c = code & 0xFFFF;
    if (c <= 2 && c != s.exit_choice) {
      s.exit_choice = c;
      vxm_menu_sound(1);
    }
    code = 0;
  }
  // Gaining focus starts at the first entry, even if a pointer code picked another one just above.
  if (was == 0 && s.focused) s.exit_choice = 0;
  if (code == 1 || code == 2) {
    // Adding 2 modulo 3 steps back one: from 0 to 2, from 2 to 1.
    s.exit_choice = (s.exit_choice + (code == 1 ? 2 : 1)) % 3;
    vxm_menu_sound(1);
  } else if (code == 5 && s.focused) {
    vxm_menu_sound(6);
    if (s.exit_choice == 0) {
      s.focused = 0;
      resumed = true;
      sound_call([](const vxm_shell& sh) { sh.pause_resume(); });
    } else {
      vxm_confirm_open(EXIT_QUESTIONS[s.exit_choice], 1);
    }
  }
  // Resuming clears the focus as well, but its sound has been played already.
  if (s.focused != was && !resumed) vxm_menu_sound(s.focused ? 6 : 3);
  if (s.shown != 1 || s.focused != s.last_focused || uint32_t(4 * s.exit_choice) != s.last_key) {
    exit_plate_draw(s.focused, s.exit_choice, 0);
    s.shown = 1;
    s.last_focused = s.focused;
    s.last_key = uint32_t(4 * s.exit_choice);
  }
  vxm_draw_sprite(0x7F02, 250, 118, 460, 1, 1, 1, 1);
}

void vxm_main_menu_exit(void) {
  if (s_dialog.main_menu_up) return;
  if (vxm_confirm_open("Exit Game?", 0)) s_dialog.main_menu_up = 1;
}

int32_t vxm_main_menu_exit_tick(void) {
  if (!s_dialog.main_menu_up) return 0;
  int32_t r = vxm_confirm_tick();
  if (r < 0) return 1;
  // Cleared before the shell is called, so the question counts as finished by then. The pad is
  // handed back only when the answer is not Yes.
  s_dialog.main_menu_up = 0;
  sound_call([r](const vxm_shell& sh) {
    if (r == 1) sh.quit_to_desktop();
    else sh.tab_give_pad();
  });
  return 0;
}

int32_t vxm_cheats_ask_open(void) {
  if (s_dialog.cheats_up) return 1;
  if (!vxm_confirm_open("Do you want to use cheats?", 0)) return 0;
  // Must follow the open, which resets deep to 0. The flag draws the dialog at 506 instead of 460.
  s_dialog.deep = 1;
  s_dialog.cheats_up = 1;
  return 1;
}

// Returns -1 while waiting. 0 means either No or that no question was up, so a caller that must
// tell them apart has to know that it asked.
int32_t vxm_cheats_ask_tick(void) {
  if (!s_dialog.cheats_up) return 0;
  int32_t r = vxm_confirm_tick();
  if (r < 0) return -1;
  s_dialog.cheats_up = 0;
  sound_call([r](const vxm_shell& sh) {
    if (r == 1) sh.pc_set_setting(46, 1);
    sh.tab_give_pad();
  });
  return r;
}

void vxm_talisman_item_page(void) {
  Talisman& t = s_talisman;
  uint32_t player = guest_read8(PLAYER_INDEX);
  int32_t b = (guest_read32(PRESSED_WORDS + 120 * player) & 0x500u) != 0;
  uint64_t now = vxm_game_now_ms();
  // Toggles only on a fresh press, and only if the page was also stepped within the last 100 ms. A
  // button still down from opening the page therefore does nothing until it has been released.
  if (t.called && now - t.last_ms < 101 && b && t.last_button == 0) {
    int32_t on = ptab::setting(43) != 0 ? 0 : 1;
    sound_call([on](const vxm_shell& sh) { sh.pc_set_setting(43, on); });
    vxm_menu_sound(on ? 6 : 3);
  }
  t.called = 1;
  t.last_ms = now;
  t.last_button = b;
  // The toggle above works even without a picture; a failed creation is not tried again.
  if (t.failed) return;
  if (!t.sprite.def) {
    if (!vxm_body_face() || !ptab::port_sprite_make(&t.sprite, TALISMAN_W, TALISMAN_H, TALISMAN_TEXTURE, 150, 24)) {
      t.failed = 1;
      return;
    }
  }
  int32_t on = ptab::setting(43) != 0;
  if (on != t.last_drawn) {
    std::vector<uint32_t> canvas(size_t(TALISMAN_W) * TALISMAN_H, 0);
    std::vector<uint8_t> mask(canvas.size(), 0);
    const char* text = on ? "Equipped" : "Not Equipped";
    int32_t font = vxm_menu_game_font;
    vxm_menu_game_font = vxm_menu_font_match();
    float width = vxm_menu_text_width(vxm_body_face(), text, 64.85333f, 1.0f);
    // Right-aligned to texel 508, which leaves the 512-wide canvas room for the shadow's shift of
    // three.
    vxm_menu_text_draw(mask.data(), TALISMAN_W, TALISMAN_H, vxm_body_face(), text, 64.85333f, 1.0f, 508 - width, 61.44f);
    vxm_menu_game_font = font;
    // This canvas has no ground, so alpha has to be built up along with the colour; toward alone
    // would leave the text transparent.
    auto over = [](uint32_t p, uint32_t colour, float c) {
      float dst_a = float(p >> 24) / 255.0f, out_a = c + (1 - c) * dst_a;
      if (out_a <= 0) return p;
      return (toward(p, colour, c / out_a) & 0x00FFFFFFu) | (uint32_t(std::lround(out_a * 255)) << 24);
    };
    for (int32_t y = 3; y < TALISMAN_H; ++y)
      for (int32_t x = 3; x < TALISMAN_W; ++x) {
        float c = float(mask[size_t(y - 3) * TALISMAN_W + size_t(x - 3)]) / 255.0f;
        if (c > 0) canvas[size_t(y) * TALISMAN_W + size_t(x)] = over(canvas[size_t(y) * TALISMAN_W + size_t(x)], 0, 0.8f * c);
      }
    for (size_t i = 0; i < canvas.size(); ++i)
      if (mask[i]) canvas[i] = over(canvas[i], on ? 0xF0F0F0 : 0x9A9A9A, float(mask[i]) / 255.0f);
    vxm_guest_texture_upload(&t.sprite.tex, canvas.data());
    t.last_drawn = on;
  }
  vxm_draw_sprite(TALISMAN_SPRITE, 500, 292, 504, 1, 1, 1, 1);
}

// A sprite that has not been made yet gives 0, the same answer as an unknown number.
uint32_t vxm_port_sprite_def(uint32_t sprite) {
  switch (sprite) {
    case DIALOG_SPRITE: return s_dialog.sprite.def;
    case TALISMAN_SPRITE: return s_talisman.failed ? 0 : s_talisman.sprite.def;
    case 0x7F0B: return vxm_controls_panel_sprite();
    default: return 0;
  }
}

uint32_t vxm_port_texture_entry(uint32_t number) {
  switch (number) {
    case DIALOG_TEXTURE: return s_dialog.sprite.entry;
    case TALISMAN_TEXTURE: return s_talisman.failed ? 0 : s_talisman.sprite.entry;
    case 1313: return vxm_controls_panel_entry();
    default: return vxm_pause_tab_texture_entry(number);
  }
}

void vxm_exit_plate_reset_for_tests(void) {
  s_dialog = Dialog{};
  s_talisman = Talisman{};
}
