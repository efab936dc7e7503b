// The Controls page: the nine control options, the 33 bindings with their
// key and pad cells and "Default Controls", shared by the pause tab's page 5
// and the main menu's Controls panel. Everything goes through the shell's
// controls functions, which save the controls file.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "game/prompts/prompts.h"

namespace {

// Rows 0 to 8 are options, 9 to 41 bindings and 42 the defaults row, 43 in all. A binding's action
// number is its row minus FIRST_BINDING, so row 9 is action 0 and row 41 is action 32.
constexpr int32_t OPTION_ROWS = 9;
constexpr int32_t FIRST_BINDING = 9;
constexpr int32_t LAST_BINDING = 41;
constexpr int32_t DEFAULT_ROW = 42;
// vxm_controls_hit undoes this placement and scale to turn a screen point into page units, so
// drawing and pointing stay in step through these constants.
constexpr float PANEL_X = 62.0f, PANEL_Y = 86.0f, PANEL_SCALE = 1.16f;
constexpr uint32_t PANEL_SPRITE = 0x7F0B, PANEL_TEXTURE = 1313;

struct Option {
  const char* label;
  const char* help;
};
// The index here is the row number, and the switches in option_step and option_value use the same
// numbers. Moving an entry means moving its case in both.
constexpr Option OPTIONS[OPTION_ROWS] = {
    {"Invert Camera X", "Turns the third-person camera the other way left and right (play only)."},
    {"Invert Camera Y", "Turns the third-person camera the other way up and down (play only)."},
    {"Invert First-Person X", "Turns the first-person view the other way left and right (play only)."},
    {"Start in Third Person", "After loading, the right stick turns the camera instead of looking in first person."},
    {"D-Pad Camera While Charging",
     "While charging an Ultimate Technique the d-pad turns the camera; the left stick still aims the release."},
    {"Camera Sensitivity", "How fast the right stick and the mouse turn the camera (play only)."},
    {"Start+Back Reset", "Holding Start and Back (Select) goes back to the title screen. Off: the game ignores it."},
    {"Button Prompts", "The buttons the prompts show. Auto: whichever controller or keyboard is in use."},
    {"Button Resolution", "Original: as sharp as the game's own buttons. High: drawn sharper, the Xbox buttons too."},
};
constexpr const char* DEFAULT_LABEL = "Default Controls";
constexpr const char* DEFAULT_HELP = "Every action as it was.";

// The panel's own state; column and top are the page's, shared with the
// pause tab's state record.
struct Panel {
  int32_t state = 0;  // 0 closed, 1 open, -1 closed by the player
  int32_t open = 0;   // the input reader clears it on Back
  int32_t row = -1;
  // Holds the repaint key of the last upload; the all-ones value stands for nothing painted yet.
  uint32_t key = 0xFFFFFFFFu;
  ptab::PortSprite sprite{};
};
// One panel for the whole program. The tick function changes it and the small accessors below read
// it.
Panel s_panel;

bool binding_row(int32_t r) { return r >= FIRST_BINDING && r <= LAST_BINDING; }

// The row test comes first, so the shell is never asked about a negative action number for an
// option row.
bool pad_fixed(int32_t r) {
  return binding_row(r) &&
         ptab::shell_call([r](const vxm_shell& s) { return s.bind_pad_fixed(r - FIRST_BINDING); }) != 0;
}

bool pad_pair(int32_t r) {
  return binding_row(r) &&
         ptab::shell_call([r](const vxm_shell& s) { return s.bind_pad_pair(r - FIRST_BINDING); }) != 0;
}

constexpr float K = float(VXM_PAGE_SIDE) / 450.0f;  // page pixels per unit

// Pad button b's picture of the current pad set in a box of page units.
void pad_picture(vxm_pic_target* t, int32_t button, float x, float y, float w, float h) {
  // The pad set is asked for at the time of drawing, so the picture follows the pad in use. A null
  // name is harmless, as vxm_pad_button_draw returns at once on it.
  const char* name =
      ptab::shell_call([button](const vxm_shell& s) { return s.pad_picture_p(s.pad_set_pad(), button); });
  vxm_pad_button_draw(t, name, K * x, K * y, K * w, K * h);
}

// Page text whose size shrinks so that it is at most fit units wide.
void fitted_text(uint32_t* pic, uint8_t* cov, const char* text, uint32_t colour, int32_t align, float x, float y,
                 float size, float fit) {
  // The width is measured in pixels and divided by K to get back to page units. Text 372 units
  // wide at size 18 with a fit of 186 is drawn at size 9; text that already fits keeps its size.
  const float width = vxm_menu_text_width(vxm_body_face(), text, size * K, 1) / K;
  if (width > fit && fit > 0) size *= fit / width;
  vxm_page_text(pic, cov, text, colour, align, x, y, size, 1.0f);
}

// Two buttons side by side about a cell centre, a "+" between them.
void pad_pair_pictures(uint32_t* pic, uint8_t* cov, vxm_pic_target* t, int32_t first, int32_t second, float centre,
                       float y, uint32_t plus) {
  // In the pad column (centre 420) the boxes run from 395 to 414 and from 426 to 445. That leaves
  // 12 units for the plus and stays inside the cell, which spans 392 to 448.
  pad_picture(t, first, centre - 25, y + 5, 19, 17);
  pad_picture(t, second, centre + 6, y + 5, 19, 17);
  vxm_page_text(pic, cov, "+", plus, 1, centre, y + 18, 15, 1.0f);
}

// One left/right step (d) or confirm (d = +1, confirm) on an option row.
void option_step(int32_t r, int32_t d) {
  // On/off rows read the present value and write its opposite, so the direction makes no
  // difference to them. Rows 5 and 7 pass d on, and row 8 steps without a direction.
  ptab::shell_call([r, d](const vxm_shell& s) {
    switch (r) {
      case 0: case 1: case 2: {
        // Row 0 gives view 0 axis 0, row 1 gives view 0 axis 1, and row 2 gives view 1 axis 0.
        // option_value repeats this mapping and has to agree with it.
        int32_t view = r == 2 ? 1 : 0, axis = r == 1 ? 1 : 0;
        s.bind_set_invert(view, axis, s.bind_invert(view, axis) ? 0 : 1);
        break;
      }
      case 3: s.bind_set_third_person_start(s.bind_third_person_start() ? 0 : 1); break;
      case 4: s.bind_set_dpad_camera(s.bind_dpad_camera() ? 0 : 1); break;
      case 5: s.bind_step_mouse_sensitivity(d); break;
      case 6: s.bind_set_soft_reset(s.bind_soft_reset() ? 0 : 1); break;
      case 7: s.bind_step_prompts(d); break;
      case 8: s.bind_step_prompt_high(); break;
      default: break;
    }
    return 0;
  });
}

void option_value(int32_t r, char* out, size_t size) {
  ptab::shell_call([r, out, size](const vxm_shell& s) {
    auto on = [](int32_t v) { return v ? "On" : "Off"; };
    switch (r) {
      case 0: case 1: case 2:
        snprintf(out, size, "%s", on(s.bind_invert(r == 2 ? 1 : 0, r == 1 ? 1 : 0)));
        break;
      case 3: snprintf(out, size, "%s", on(s.bind_third_person_start())); break;
      case 4: snprintf(out, size, "%s", on(s.bind_dpad_camera())); break;
      case 5: snprintf(out, size, "%d%%", s.bind_mouse_sensitivity()); break;
      case 6: snprintf(out, size, "%s", on(s.bind_soft_reset())); break;
      case 7: {
        const char* name = s.bind_prompts_name(s.bind_prompts());
        // The name may be null, which must not reach the %s conversion, so it becomes an empty
        // value.
        snprintf(out, size, "%s", name ? name : "");
        break;
      }
      case 8: snprintf(out, size, "%s", s.bind_prompt_high() ? "High" : "Original"); break;
      default: out[0] = 0; break;
    }
    return 0;
  });
}

}  // namespace

int32_t vxm_controls_panel_open(void) { return s_panel.state == 1; }

void vxm_controls_panel_reset_for_tests(void) { s_panel = Panel{}; }

uint32_t vxm_controls_panel_entry(void) { return s_panel.sprite.entry; }

// Gives 0 unless the panel is open, even though the sprite made on opening is still held in the
// state.
uint32_t vxm_controls_panel_sprite(void) { return s_panel.state == 1 ? s_panel.sprite.def : 0; }

// Runs the panel as a small state machine: open when wanted, read input, keep the selection in
// view, repaint if something changed, then draw. The caller must pass 0 at some point after the
// player has closed it, since that is what lets it open again.
void vxm_controls_panel_tick(int32_t wanted) {
  Panel& p = s_panel;
  vxm_settings_tab_state& st = vxm_settings_state;
  auto capturing = [] { return ptab::shell_call([](const vxm_shell& s) { return s.bind_capturing(); }) != 0; };
  if (!wanted) {
    // The pad is handed over here just for an open panel. After a close by the player, state is -1
    // and the pad has already been given back below.
    if (p.state == 1)
      ptab::shell_call([](const vxm_shell& s) {
        s.bind_capture_cancel();
        s.tab_give_pad();
        return 0;
      });
    p.state = 0;
    return;
  }
  // Without this stop the panel would reopen on the next tick while the caller still wants it.
  if (p.state == -1) return;
  if (p.state == 0) {
    // If the font or the sprite is not available, state stays 0 and the next tick tries again.
    // Nothing has been taken from the pad or changed in the shared state by then.
    if (!vxm_body_face()) return;
    if (!ptab::port_sprite_make(&p.sprite, VXM_PAGE_SIDE, VXM_PAGE_SIDE, PANEL_TEXTURE, 450, 450)) return;
    p.state = 1;
    p.open = 1;
    p.row = 0;
    // Column and top are shared with the pause tab, so they may hold its last position and are set
    // back to the first cell and row.
    st.column = 0;
    st.top = 0;
    // Forces a repaint on opening, even when the rest of the state equals that of the last time.
    p.key = 0xFFFFFFFFu;
    ptab::shell_call([](const vxm_shell& s) {
      s.tab_take_pad();
      return 0;
    });
    vxm_menu_sound(6);
  }
  // Bit 0x10000 marks a pointer code, whose low 16 bits are a value from vxm_controls_hit when
  // above 127. Codes without that bit are navigation keys. The call may also clear p.open, which
  // is acted on further down.
  int32_t code = ptab::shell_call([&p](const vxm_shell& s) { return s.pause_tab_key(&p.open); });
  // While a binding waits for its button, codes are dropped here, so the press being recorded
  // cannot also move the selection or change an option.
  if (capturing()) {
    if (ptab::shell_call([](const vxm_shell& s) { return s.bind_capture_tick(); }) == 0) vxm_menu_sound(6);
  } else if ((code & 0x10000) && (code & 0xFFFF) > 127) {
    vxm_controls_page_pointer(code & 0xFFFF, &p.row);
  } else if (code != 0 && !(code & 0x10000)) {
    // Wrap is 0, so the selection stops at both ends and row never becomes -1 while the panel is
    // open.
    vxm_controls_page_input(code, &p.row, 0);
  }
  // Moving up or down keeps the column, so the selection can land on a pad cell that cannot be
  // changed. It then steps left to the second key cell.
  if (st.column == 2 && pad_fixed(p.row)) st.column = 1;
  // Keeps the selected row among the six shown. With top 0, moving to row 6 makes top 1; moving
  // back to row 0 makes it 0 again.
  if (p.row >= 0 && p.row < st.top) st.top = p.row;
  else if (p.row >= st.top + 6) st.top = p.row - 5;
  if (!p.open) {
    // Marks a close by the player. Any capture still running is cancelled before the pad goes
    // back, so it does not outlive the panel.
    p.state = -1;
    ptab::shell_call([](const vxm_shell& s) {
      s.bind_capture_cancel();
      s.tab_give_pad_back();
      return 0;
    });
    vxm_menu_sound(3);
    return;
  }
  uint32_t gen = ptab::shell_call([](const vxm_shell& s) { return s.bind_generation(); });
  uint32_t pad = uint32_t(ptab::shell_call([](const vxm_shell& s) { return s.pad_set_pad(); }));
  // Packs what the picture depends on into one number, so an unchanged page is not painted and
  // uploaded again. Row + 1 is at most 43 and fits the six bits from 12, top is at most 37 and
  // stays below bit 8, and pad must stay under 8 to keep clear of the capture bit. New state that
  // alters the page has to be added here.
  uint32_t key = (gen << 24) ^ (uint32_t(vxm_gp_ready()) << 23) ^ (uint32_t(capturing()) << 22) ^ (pad << 19) ^
                 (uint32_t(p.row + 1) << 12) ^ (uint32_t(st.column) << 8) ^ uint32_t(st.top);
  if (key != p.key) {
    p.key = key;
    uint32_t* pic = ptab::page_pixels();
    uint8_t* cov = ptab::page_coverage();
    ptab::page_clear();
    // The font choice is global, so it is saved here and put back after the page text is drawn;
    // otherwise other menus would draw in this font.
    int32_t font = vxm_menu_game_font;
    vxm_menu_game_font = vxm_menu_font_match();
    for (int32_t y = 0; y < 270; ++y) {
      float t = (float(y) - 135.0f) / 135.0f;
      // The background is densest in the middle, 0.95 at y = 135, and falls to 0.87 at the top
      // edge. Filling in strips one unit high makes the curve.
      float a = 0.95f - 0.08f * t * t;
      vxm_page_fill(pic, 0x040404, 0, float(y), 450, 1, a, a);
    }
    for (int32_t x = 0; x < 450; ++x) {
      float t = (float(x) - 225.0f) / 225.0f;
      // The fourth power keeps the two border lines strong over most of their length: 0.95 at the
      // centre, about 0.89 halfway out, and 0 at the left end.
      float a = (1.0f - t * t * t * t) * 0.95f;
      vxm_page_fill(pic, 0xA08A48, float(x), 2, 1, 1.5f, a, a);
      vxm_page_fill(pic, 0xA08A48, float(x), 266.5f, 1, 1.5f, a, a);
    }
    vxm_page_text(pic, cov, "Controls", 0xC8C4FF, 0, 14, 28, 22, 1.0f);
    vxm_controls_page_draw(pic, cov, 1, p.row);
    vxm_menu_game_font = font;
    vxm_guest_texture_upload(&p.sprite.tex, pic);
  }
  // Drawn on each open tick, whether or not the texture was repainted.
  vxm_draw_sprite(PANEL_SPRITE, int32_t(PANEL_X), int32_t(PANEL_Y), 504, PANEL_SCALE, PANEL_SCALE, 1.0f, 1.0f);
}

// Returns 0x80 + 4 * row + column, or -1 off the list. Screen point (460, 248) is about (343, 140)
// in page units; with top at 9 that is row 11, column 1, so the code is 173.
int32_t vxm_controls_hit(float x, float y) {
  float px = (x - PANEL_X) / PANEL_SCALE, py = (y - PANEL_Y) / PANEL_SCALE;
  // The list is six rows of 27 units, from 74 to 236. Written as a negated test, it also turns
  // away a NaN coordinate.
  if (!(px >= 0 && px < 450 && py >= 74 && py < 236)) return -1;
  int32_t r = vxm_settings_state.top + int32_t((py - 74) / 27);
  if (r > DEFAULT_ROW) return -1;
  if (!binding_row(r)) return 0x80 + 4 * r;
  // These centres and half widths repeat CENTRE and WIDTH in vxm_controls_page_draw and must
  // change with them. Column 3 means the label or a gap between cells.
  int32_t column = std::fabs(px - 420) <= 28 ? 2 : std::fabs(px - 343) <= 44 ? 1 : std::fabs(px - 252) <= 44 ? 0 : 3;
  return 0x80 + 4 * r + column;
}

void vxm_controls_page_pointer(int32_t code, int32_t* row) {
  // Undoes the packing of vxm_controls_hit: 173 gives 45 / 4 = row 11 and column 1. The low two
  // bits can be read without the subtraction because 128 is a multiple of 4.
  int32_t r = (code - 128) / 4, column = code & 3;
  int32_t& current = vxm_settings_state.column;
  if (r != *row || (column != 3 && column != current)) vxm_menu_sound(1);
  *row = r;
  // Pointing at an option, a label or a fixed pad cell keeps the earlier column, so the selection
  // stays on a cell that can be changed.
  if (binding_row(r) && column != 3 && (column != 2 || !pad_fixed(r))) current = column;
}

// Codes 1 and 2 move up and down, 3 and 4 left and right, 5 confirms and 7 clears. Column is a
// reference into the shared state, so changes show at the next repaint.
void vxm_controls_page_input(int32_t code, int32_t* row, int32_t wrap) {
  int32_t r = *row;
  int32_t& column = vxm_settings_state.column;
  switch (code) {
    case 1:
      if (r == 0 && !wrap) return;
      *row = r - 1;
      vxm_menu_sound(1);
      return;
    case 2:
      // With wrap set, going down from row 42 or up from row 0 gives -1, which selects nothing on
      // the page; going down from -1 returns to row 0.
      if (r == DEFAULT_ROW && !wrap) return;
      *row = r == DEFAULT_ROW ? -1 : r + 1;
      vxm_menu_sound(1);
      return;
    case 3:
    case 4: {
      int32_t d = code == 3 ? -1 : 1;
      if (r >= 0 && r < OPTION_ROWS) {
        option_step(r, d);
        vxm_menu_sound(1);
      } else if (binding_row(r)) {
        // A fixed pad cell is left out of the range, so the column stops at 1 on such a row.
        int32_t top = pad_fixed(r) ? 1 : 2;
        int32_t next = column + d;
        if (next >= 0 && next <= top) {
          column = next;
          vxm_menu_sound(1);
        }
      }
      return;
    }
    case 5:
      if (r >= 0 && r < OPTION_ROWS) {
        option_step(r, 1);
        vxm_menu_sound(6);
      } else if (r == DEFAULT_ROW) {
        // Restoring every binding; setting key 1 of action 0 to itself saves the file.
        ptab::shell_call([](const vxm_shell& s) {
          s.bind_defaults();
          // bind_get runs after bind_defaults, so the value written back is the restored one.
          s.bind_set(0, 0, s.bind_get(0, 0));
          return 0;
        });
        vxm_menu_sound(6);
      } else if (binding_row(r) && !(column == 2 && pad_fixed(r))) {
        int32_t c = column;
        ptab::shell_call([r, c](const vxm_shell& s) {
          // This just starts the capture. Later ticks carry it on through bind_capture_tick, and
          // navigation is held back until it ends.
          s.bind_capture_begin(r - FIRST_BINDING, c);
          return 0;
        });
        vxm_menu_sound(1);
      }
      return;
    case 7:
      if (binding_row(r) && !(column == 2 && pad_fixed(r))) {
        int32_t c = column;
        ptab::shell_call([r, c](const vxm_shell& s) {
          // Code 0 means unbound. A cleared pad cell then shows the action's combo, if it has one.
          s.bind_set(r - FIRST_BINDING, c, 0);
          return 0;
        });
        vxm_menu_sound(3);
      }
      return;
    default:
      return;
  }
}

// Paints the six visible rows, the scroll bar and the help line over what the page already holds.
// Clearing the page and choosing the font are the caller's job, and the shared state is read but
// not changed.
void vxm_controls_page_draw(uint32_t* pic, uint8_t* cov, int32_t active, int32_t selected) {
  const vxm_settings_tab_state& st = vxm_settings_state;
  // 297.5 is midway between the two key columns at 252 and 343, so one heading serves both.
  vxm_page_text(pic, cov, "Keyboard / Mouse", 0x8C8C96, 1, 297.5f, 66, 14, 0.6f);
  vxm_page_text(pic, cov, "Controller", 0x8C8C96, 1, 418, 66, 14, 0.6f);
  vxm_page_fill(pic, 0xB4B9D2, 4, 71, 440, 1, 0.35f, 0.0f);
  bool capturing = ptab::shell_call([](const vxm_shell& s) { return s.bind_capturing(); }) != 0;
  static constexpr float CENTRE[3] = {252, 343, 420}, WIDTH[3] = {88, 88, 56};
  vxm_pic_target target{pic, VXM_PAGE_SIDE, VXM_PAGE_SIDE};
  for (int32_t r = st.top; r < st.top + 6 && r <= DEFAULT_ROW; ++r) {
    // The start of 74 and the pitch of 27 are the ones vxm_controls_hit divides by.
    float y = 74.0f + 27.0f * float(r - st.top);
    bool here = active && r == selected;
    if (here) {
      vxm_page_fill(pic, 0xE6E4FF, 0, y + 2, 10, 23, 0.95f, 0.85f);
      vxm_page_fill(pic, 0x6E64DC, 10, y + 2, 440, 23, 0.85f, 0.05f);
    }
    uint32_t label_colour = here ? 0xF5EB5A : active ? 0xE6E6EB : 0xA0A0A8;
    const char* label = r < OPTION_ROWS ? OPTIONS[r].label : r == DEFAULT_ROW ? DEFAULT_LABEL : nullptr;
    if (!label) label = ptab::shell_call([r](const vxm_shell& s) { return s.bind_name(r - FIRST_BINDING); });
    // A binding label starts at 20 and may be 186 wide, ending at 206, just short of the first
    // cell at 208.
    fitted_text(pic, cov, label ? label : "", label_colour, 0, 20, y + 19, r == DEFAULT_ROW ? 19 : 18,
                r < OPTION_ROWS ? 260 : r == DEFAULT_ROW ? 450 : 186);
    if (r < OPTION_ROWS) {
      // A value has at most 63 characters, and the arrows and spaces add four, so the 80 bytes of
      // shown cannot cut it.
      char value[64], shown[80];
      option_value(r, value, sizeof value);
      if (here) snprintf(shown, sizeof shown, "< %s >", value);
      else snprintf(shown, sizeof shown, "%s", value);
      vxm_page_text(pic, cov, shown, here ? 0xFFFFFF : 0xC8C8D0, 2, 441, y + 18, 15, 1.0f);
      continue;
    }
    if (!binding_row(r)) continue;
    for (int32_t c = 0; c < 3; ++c) {
      bool current = here && c == st.column;
      vxm_page_fill(pic, current ? 0x6E64DC : 0x14141C, CENTRE[c] - WIDTH[c] / 2, y + 3, WIDTH[c], 21,
                    current ? 0.9f : 0.55f, current ? 0.9f : 0.55f);
      uint32_t colour = current ? 0xFFFFFF : 0xC8C8D0;
      const char* text = nullptr;
      char name[64] = "";
      const int32_t action = r - FIRST_BINDING;
      const float left = CENTRE[c] - WIDTH[c] / 2, top = y + 5, high = 17;
      if (capturing && current) {
        // The prompt takes the place of the cell's picture for as long as the capture runs, and
        // pad actions that accept a pair get their own wording.
        text = c < 2 ? "Press a key" : pad_pair(r) ? "Press 1 or 2" : "Press a button";
        colour = 0xF5EB5A;
      } else if (c == 2 && pad_fixed(r)) {
        pad_picture(&target, action < 18 ? 16 : 17, CENTRE[c] - 12, top, 24, high);
      } else {
        const uint32_t code =
            ptab::shell_call([action, c](const vxm_shell& s) { return s.bind_get(action, c); });
        // A combo is looked up just for a pad cell with no button of its own, so an assigned
        // button takes precedence over it.
        const char* combo =
            c == 2 && code == 0 ? ptab::shell_call([action](const vxm_shell& s) { return s.bind_pad_combo(action); })
                                : nullptr;
        if (c == 2 && (code & 0x2000)) {
          // Bits 16 to 20 hold the second button plus one, so that 0 can mean none. Code 0x52003
          // is button 3 together with button 4.
          const uint32_t second = (code >> 16) & 0x1F;
          if (second)
            pad_pair_pictures(pic, cov, &target, int32_t(code & 0xFF), int32_t(second) - 1, CENTRE[c], y, 0xC8C8D0);
          else pad_picture(&target, int32_t(code & 0xFF), CENTRE[c] - 12, top, 24, high);
        } else if (c < 2 && code) {
          vxm_key_picture_draw(&target, code, K * (left + 4), K * top, K * (WIDTH[c] - 8), K * high);
        } else if (combo && *combo) {
          // The combo's pair depends on its slot, 2 and 0 for slot 8 and 3 and 1 otherwise. The
          // darker plus sets it apart from a pair the player assigned.
          const bool eight =
              ptab::shell_call([action](const vxm_shell& s) { return s.bind_pad_combo_slot(action); }) == 8;
          pad_pair_pictures(pic, cov, &target, eight ? 2 : 3, eight ? 0 : 1, CENTRE[c], y, 0x6E6E78);
        } else {
          // Whatever has no picture, such as an empty cell without a combo, is shown by the
          // shell's name for the code.
          ptab::shell_call([code, &name](const vxm_shell& s) {
            s.bind_input_name(code, name, sizeof name);
            return 0;
          });
          text = name;
        }
      }
      // Text stays null where a picture was drawn, so the two never overlap.
      if (text) fitted_text(pic, cov, text, colour, 1, CENTRE[c], y + 18, 15, WIDTH[c] - 6);
    }
  }
  vxm_page_fill(pic, 0x50505A, 446, 76, 2, 158, 0.6f, 0.6f);
  // The thumb moves 162/43 units per row. At the last top, 37, it starts near 215.4 and ends at
  // 234, exactly the foot of the track.
  vxm_page_fill(pic, 0xC8C4FF, 446, 76 + float(st.top) * 162.0f / 43.0f, 2, 800.0f / 43.0f, 0.9f, 0.9f);
  if (!active || selected < 0) return;
  const char* help = nullptr;
  if (selected < OPTION_ROWS) help = OPTIONS[selected].help;
  else if (selected == DEFAULT_ROW) help = DEFAULT_HELP;
  else if (capturing)
    help = st.column < 2       ? "Press a key or mouse button (Esc cancels)."
           : pad_pair(selected) ? "Press a button, or two together for a pair (wait to cancel)."
                                : "Press the controller's button (wait to cancel).";
  else if (pad_fixed(selected) && st.column == 2)
    help = ptab::shell_call([selected](const vxm_shell& s) { return s.bind_help(selected - FIRST_BINDING); });
  else
    help = ptab::shell_call([](const vxm_shell& s) {
      // The hint follows the prompt setting, which can differ from the pad set the cells are drawn
      // with.
      if (s.pad_prompts_ps()) return "Cross: change   Square / Delete: clear   (play only; the menus keep theirs)";
      if (s.pad_prompts_nintendo() && s.bind_nintendo_position())
        return "B: change   Y / Delete: clear   (play only; the menus keep theirs)";
      return "A: change   X / Delete: clear   (play only; the menus keep theirs)";
    });
  if (help) fitted_text(pic, cov, help, 0xFFFFFF, 2, 445, 252, 14, 440);
}
