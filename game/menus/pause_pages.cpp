// The pause menu's Settings tab: its pages of PC settings, their step per
// game frame, the page picture and the pointer hit tests the window's event
// hook asks.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "game/prompts/prompts.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "runtime/log.h"

// Runs the Settings tab once per call of vxm_settings_page_step, which reads a key or pointer code
// from the shell, moves the page, row or value, and queues the page's sprite. The picture is
// redrawn and uploaded when something it shows has changed, by redraw through draw_captions and
// either draw_rows or the Controls page's own drawing. vxm_settings_state carries the selection
// between calls, and also the caption ranges that draw_captions stores for vxm_pause_tab_hit. A
// setting is known by one number throughout, which indexes the captions, the help, the value texts
// and the stepping rules.
vxm_settings_tab_state vxm_settings_state;
vxm_guest_tex vxm_pause_page_tex;
// Counts calls of page_upload, including those made while the texture does not exist yet.
uint32_t vxm_pause_page_uploads;

// The index is the page number, and 64 plus it is the caption's hit code. Page 6, the unlocks, has
// no caption of its own.
const char* const vxm_settings_tab_names[6] = {"Graphics", "Display", "Sound", "Gameplay", "Cheats", "Controls"};

// Setting numbers by page and row, with 255 for no row. The used entries must match
// vxm_settings_row_count. Page 5 is empty here because the Controls page handles its own rows.
const uint8_t vxm_settings_rows[7][9] = {
    {0, 1, 10, 2, 18, 29, 30, 45, 255},   {7, 6, 3, 4, 5, 24, 41, 42, 8},
    {23, 25, 255, 255, 255, 255, 255, 255, 255}, {20, 19, 31, 33, 34, 36, 44, 47, 255},
    {11, 12, 13, 15, 21, 22, 39, 40, 255}, {255, 255, 255, 255, 255, 255, 255, 255, 255},
    {14, 16, 26, 27, 28, 32, 37, 38, 255},
};

// Indexed by setting number, so the empty strings at 35 and 46 hold the later ones in place. The
// help texts below follow the same order.
const char* const vxm_settings_captions[48] = {
    "Render Resolution", "Anisotropic Filtering", "Shadow Resolution", "Display", "V-Sync", "FPS Counter",
    "Window Size", "Aspect Ratio", "Skip Intros", "Settings at Startup", "Anti-Aliasing (MSAA)",
    "Infinite Health", "Infinite Ninpo", "Infinite Essence", "All Difficulties", "Golden Scarabs",
    "All Costumes", "Extra Costume", "Bloom", "Quick Menu Pause", "Quick Menu", "Infinite Items",
    "Infinite Projectiles", "Positional Audio", "HUD", "Audio Output", "Missions", "Arcade Orrivane",
    "Movie Theater", "Lower Detail Under Load", "Multithreaded Renderer", "Intercept", "All Weapons",
    "Essence-Only Charging", "Skip Any Cutscene", "", "Responsive Menus", "All Armlets", "All Scrolls",
    "One Hit Kill", "Unlocks", "HUD Style", "HUD Aspect", "Talisman of Rebirth", "Bow Crosshair",
    "Frame Interpolation", "", "Shuriken Icon",
};

const char* const vxm_settings_help[48] = {
    "Draws the game at a multiple of the console's resolution.",
    "Keeps textures sharp at an angle. Off: the console's filtering.",
    "The detail of the characters' shadows; 1x is the console's.",
    "A window, the whole screen, or a window without a frame.",
    "No tearing. Mailbox: least delay. FIFO: steadiest. Adaptive: a late frame goes at once.",
    "Frames per second, in the corner of the screen.",
    "The size of the window when not full screen.",
    "The shape of the picture and the window sizes offered.",
    "Starts at the title screen. From the next start.",
    "The settings screen before the game. From the next start.",
    "Smooths the edges of the 3D: 2x to 8x samples a pixel.",
    "Kesh's health stays full. For this session only.",
    "Ninpo is always ready. For this session only.",
    "As much essence as can be held. For this session only.",
    "Every difficulty at New Game, Kuvor Dog to Master Kuvor.",
    "All 50: Tobrin gives every reward. For this session only.",
    "Every costume at the Costume Selection, and three it never offers.",
    "Costumes in the game it never offers. From the next area.",
    "The game's glow around bright things, steady and even at any resolution.",
    "The game pauses while the quick menu is open (once Kesh's action ends).",
    "A d-pad menu of weapons, Ninpo and items (Up and Down open it), at this size.",
    "Healing items, talismans and jewels are not used up. For this session only.",
    "Shuriken, smoke bombs, arrows and spears are not used up. For this session only.",
    "Sounds placed around you. Console: as on the Xbox. Mixed: brighter, easier to place. Clear: by level only.",
    "The health and Ninpo bar, weapons and the rest drawn over play. Off: a clear screen.",
    "Speakers. Auto: 5.1 when the output device has 5.1 or 7.1 channels, else stereo. Needs a restart of the "
    "game.",
    "MISSIONS in the main menu without earning it.",
    "ARCADE ORRIVANE in the main menu without earning it.",
    "MOVIE THEATER in the main menu without earning it.",
    "Eases off detail when busy, as on the Xbox; Kesh's shadow may flicker.",
    "Drawing on a thread of its own, for slower CPUs. Needs restart.",
    "Tap guard as a hit lands to turn it aside (the Skelvar Pack's move Drevan left out).",
    "Every weapon, at Level 1 or at its highest level, with its ammunition. Turned off, they are taken back.",
    "Holding attack no longer charges an Ultimate Technique: only absorbing essence does.",
    "Start skips any movie or in-game cutscene, watched before or not. Off: as on the Xbox.",
    "",
    "Start at the title, in a cutscene's opening wait and after equipping in the pause menu works at once.",
    "Every armlet and band. Turned off, they are taken back.",
    "The Izuna Drop, Counter Attack and Guillotine Throw scrolls. Turned off, they are taken back.",
    "Any hit that hurts an enemy or a boss kills it. For this session only.",
    "Difficulties, costumes and the main menu's extras (saved); weapons, armlets and scrolls (this session).",
    "Compact: the health bar, weapon and karma window smaller and nearer the screen's corners.",
    "Corrected: the HUD in its own shape on a wide screen, not stretched across it.",
    "Off: a Talisman of Rebirth is never used; at no health Kesh dies, the talismans kept.",
    "On: a dot in the middle of the screen while aiming a bow in first person.",
    "Experimental. Pictures between the game's frames, on a 120 Hz or faster display.",
    "",
    "On: the HUD shows the Shuriken or Windmill Shuriken when one is equipped.",
};

namespace {

// This setting has no value to step: its row opens page 6.
constexpr int32_t UNLOCKS_SETTING = 40;
constexpr int32_t CONTROLS_PAGE = 5;
constexpr int32_t UNLOCKS_PAGE = 6;
constexpr int32_t CHEATS_PAGE = 4;
// Where setting 40 stands in page 4 of vxm_settings_rows, and so the row to come back to; moving
// it there means changing this too.
constexpr int32_t UNLOCKS_ROW = 7;
constexpr float UNIT = float(VXM_PAGE_SIDE) / ptab::PAGE_UNITS;

// (v + d) mod k computed on v + d + k, so a left step from 0 gives k - 1.
int32_t wrap(int32_t v, int32_t d, int32_t k) { return ((v + d + k) % k + k) % k; }

// A step through a fixed cycle; a value off the cycle counts as its last place.
int32_t cycle(const int32_t* values, int32_t count, int32_t v, int32_t d) {
  // In the cycle 1, 2, 4, 8 a value of 3 counts as the last place, so a step forward gives 1.
  int32_t at = count - 1;
  for (int32_t i = 0; i < count; ++i)
    if (values[i] == v) at = i;
  return values[wrap(at, d, count)];
}

const char* pick(int32_t v, std::initializer_list<const char*> names, const char* above) {
  if (v >= 0 && size_t(v) < names.size()) return names.begin()[v];
  return above;
}

// Answers 255 outside the table as well, so the later rows of the Controls page can be asked about
// without reading past the end.
int32_t setting_of(int32_t page, int32_t row) {
  if (page < 0 || page > 6 || row < 0 || row >= 9) return 255;
  return vxm_settings_rows[page][row];
}

void set_setting(int32_t n, int32_t v) {
  ptab::shell_call([n, v](const vxm_shell& s) {
    s.pc_set_setting(n, v);
    return 0;
  });
}

std::vector<uint32_t>& canvas() {
  // Empty until ptab::page_pixels first asks for it, then kept for the life of the program.
  static std::vector<uint32_t> pixels;
  return pixels;
}
std::vector<uint8_t>& coverage() {
  static std::vector<uint8_t> cover;
  return cover;
}

float text_width(const char* text, float size) {
  // Measured at the pixel size it will be drawn at, then turned back into page units.
  return vxm_menu_text_width(vxm_body_face(), text, UNIT * size, 1.0f) / UNIT;
}

void draw_captions(const vxm_settings_tab_state& s, bool unlocked) {
  uint32_t* pic = ptab::page_pixels();
  uint8_t* cov = ptab::page_coverage();
  vxm_page_fill(pic, 0x14141C, 4, 6, 442, 26, 0.8f, 0.8f);
  vxm_page_fill(pic, 0xB4B9D2, 4, 30.5f, 442, 1.5f, 0.6f, 0.6f);
  int32_t count = unlocked ? 6 : 5;
  float size = 13.0f, gap = 0.0f;
  // Takes the largest size that leaves at least 16 units between captions; 13 is accepted whatever
  // the gap. Six captions adding up to 332 leave (412 - 332) / 5 = 16 and pass, while 342 leaves
  // 14 and tries the next size down.
  for (float candidate : {17.0f, 16.0f, 15.0f, 14.0f, 13.0f}) {
    float sum = 0.0f;
    for (int32_t t = 0; t < 6; ++t)
      if (t != CHEATS_PAGE || unlocked) sum += text_width(vxm_settings_tab_names[t], candidate);
    gap = (412.0f - sum) / float(count - 1);
    size = candidate;
    if (gap >= 16.0f) break;
  }
  gap = std::fmin(26.0f, gap);
  // The unlocks page is reached from Cheats, so that caption stays lit.
  int32_t selected = s.page == UNLOCKS_PAGE ? CHEATS_PAGE : s.page;
  bool captions_focused = s.focused && s.row == -1;
  float x = 14.0f;
  for (int32_t t = 0; t < 6; ++t) {
    // An empty range that no pointer position falls in. It stays so for the Cheats caption while
    // that is locked.
    vxm_settings_state.hit[t][0] = vxm_settings_state.hit[t][1] = -1.0f;
    if (t == CHEATS_PAGE && !unlocked) continue;
    const char* name = vxm_settings_tab_names[t];
    float w = text_width(name, size);
    uint32_t colour = 0x8C8C96;
    if (t == selected) {
      colour = captions_focused ? 0xFFFFFF : 0xC8C4FF;
      if (captions_focused) vxm_page_fill(pic, 0x6E64DC, x - 6, 9, w + 12, 20, 0.75f, 0.75f);
    }
    vxm_page_text(pic, cov, name, colour, 0, x, 25, size, 1.0f);
    // Six units wider on both sides than the word, like the highlight box, so the pointer reacts
    // to the whole box.
    vxm_settings_state.hit[t][0] = x - 6;
    vxm_settings_state.hit[t][1] = x + w + 6;
    x += w + gap;
  }
}

void draw_help(const char* text, bool page1) {
  if (!text || !*text) return;
  uint32_t* pic = ptab::page_pixels();
  uint8_t* cov = ptab::page_coverage();
  // Page 1 has nine rows and ends at 50 + 9 * 23 = 257, against 242 for eight rows of 24, so its
  // help sits 4 units lower.
  float low = page1 ? 289.0f : 285.0f, high = page1 ? 271.0f : 267.0f;
  auto line = [&](const char* t, float y) {
    float size = 15.0f, w = text_width(t, size);
    if (w > 440.0f) size *= 440.0f / w;
    vxm_page_text(pic, cov, t, 0xFFFFFF, 2, 445, y, size, 1.0f);
  };
  // A line break is looked for in the first 160 bytes; without one the text is a single line on
  // the lower position.
  const char* nl = static_cast<const char*>(memchr(text, '\n', strnlen(text, 160)));
  if (!nl) {
    line(text, low);
    return;
  }
  // The first line is copied because it needs an end of its own, while the second runs to the end
  // of text.
  std::string first(text, size_t(nl - text));
  line(first.c_str(), high);
  line(nl + 1, low);
}

void draw_rows(const vxm_settings_tab_state& s) {
  uint32_t* pic = ptab::page_pixels();
  uint8_t* cov = ptab::page_coverage();
  int32_t n = vxm_settings_row_count(s.page);
  bool page1 = s.page == 1;
  // The top at 50 and these pitches are repeated in vxm_pause_tab_hit; the two must change
  // together or the pointer picks the wrong row.
  float pitch = page1 ? 23.0f : 24.0f, height = page1 ? 19.0f : 20.0f;
  for (int32_t i = 0; i < n; ++i) {
    int32_t setting = setting_of(s.page, i);
    float y = 50.0f + pitch * float(i);
    bool here = s.focused && s.row == i;
    if (here) {
      // A solid bar at the left edge, then a band that fades out toward the right.
      vxm_page_fill(pic, 0xE6E4FF, 0, y + 2, 10, height, 0.95f, 0.85f);
      vxm_page_fill(pic, 0x6E64DC, 10, y + 2, 440, height, 0.85f, 0.05f);
    }
    uint32_t label = here ? 0xF5EB5A : (s.focused ? 0xE6E6EB : 0xA0A0A8);
    vxm_page_text(pic, cov, vxm_settings_captions[setting], label, 0, 20, y + 18, 19, 1.0f);
    char value[64];
    vxm_settings_value_text(setting, ptab::setting(setting), value, sizeof value);
    vxm_page_text(pic, cov, value, here ? 0xFFFFFF : 0xB4B4BC, 1, 350, y + 18, 19, 1.0f);
    if (here) {
      // The unlocks row can be entered but not stepped back, so it gets the right arrow alone.
      if (setting != UNLOCKS_SETTING) vxm_page_text(pic, cov, "<", 0xFFFFFF, 1, 272, y + 17, 17, 1.0f);
      vxm_page_text(pic, cov, ">", 0xFFFFFF, 1, 428, y + 17, 17, 1.0f);
    }
  }
  if (s.focused && s.row >= 0 && s.row < n) draw_help(vxm_settings_help[setting_of(s.page, s.row)], page1);
}

void redraw(const vxm_settings_tab_state& s, bool unlocked) {
  // Clearing first matters because the drawing blends over what is there, and uploading last sends
  // the finished picture.
  ptab::page_clear();
  draw_captions(s, unlocked);
  if (s.page == CONTROLS_PAGE)
    vxm_controls_page_draw(ptab::page_pixels(), ptab::page_coverage(), s.focused, s.row);
  else
    draw_rows(s);
  ptab::page_upload();
}

}  // namespace

namespace ptab {

uint32_t* page_pixels() {
  // Allocated on first use, so callers can draw without a set-up call.
  if (canvas().empty()) canvas().assign(size_t(VXM_PAGE_SIDE) * VXM_PAGE_SIDE, 0);
  return canvas().data();
}
uint8_t* page_coverage() {
  if (coverage().empty()) coverage().assign(size_t(VXM_PAGE_SIDE) * VXM_PAGE_SIDE, 0);
  return coverage().data();
}
void page_clear() {
  memset(page_pixels(), 0, size_t(VXM_PAGE_SIDE) * VXM_PAGE_SIDE * 4);
  memset(page_coverage(), 0, size_t(VXM_PAGE_SIDE) * VXM_PAGE_SIDE);
}
// Makes the parts that are still missing and then writes the fields afresh, so it can be called
// again after a failure or to change the size. Returns 0 when a part could not be made and keeps
// the others for the next try.
int32_t port_sprite_make(PortSprite* p, int32_t tex_w, int32_t tex_h, uint32_t texture, uint16_t w, uint16_t h) {
  if (!p->tex.header && !vxm_guest_texture_create(&p->tex, tex_w, tex_h, 0)) return 0;
  if (!p->entry) p->entry = xbox_HeapAlloc(8, 4);
  if (!p->def) p->def = xbox_HeapAlloc(24, 4);
  if (!p->entry || !p->def) return 0;
  // Both words of the entry get the texture's header.
  guest_write32(p->entry, p->tex.header);
  guest_write32(p->entry + 4, p->tex.header);
  // The def begins with left, top, right and bottom as fractions, here the whole texture. The
  // texture reference follows at 16 and the two sizes at 20 and 22, which fills its 24 bytes.
  const float rect[4] = {0, 0, 1, 1};
  memcpy(guest_ptr(p->def), rect, sizeof rect);
  guest_write32(p->def + 16, texture);
  guest_write16(p->def + 20, w);
  guest_write16(p->def + 22, h);
  return 1;
}

void page_upload() {
  ++vxm_pause_page_uploads;
  if (vxm_pause_page_tex.header) vxm_guest_texture_upload(&vxm_pause_page_tex, page_pixels());
}

}  // namespace ptab

// Must agree with the used entries of vxm_settings_rows. Controls has 43 rows that are not in that
// table.
int32_t vxm_settings_row_count(int32_t page) {
  if (page == 1) return 9;
  if (page == 2) return 2;
  if (page == CONTROLS_PAGE) return 43;
  return 8;
}

// Cases that need a number print it and return; the rest choose a text for the single print at the
// end, where a null from the shell becomes an empty string. A null buffer or a size of 0 writes
// nothing.
void vxm_settings_value_text(int32_t n, int32_t v, char* out, size_t size) {
  if (!out || size == 0) return;
  const char* text = nullptr;
  switch (n) {
    case 0:
      // A multiple of 720 x 480: 2 reads "2x 1440x960".
      snprintf(out, size, "%dx %dx%d", v, 720 * v, 480 * v);
      return;
    case 1:
    case 10:
      // Covers both settings' lowest values, 0 for the filtering and 1 for the anti-aliasing.
      if (v < 2) text = "Off";
      else {
        snprintf(out, size, "%dx", v);
        return;
      }
      break;
    case 2:
      if (v == 1) text = "1x (console)";
      else {
        snprintf(out, size, "%dx", v);
        return;
      }
      break;
    case 3: text = v == 0 ? "Windowed" : v == 2 ? "Borderless" : "Fullscreen"; break;
    case 4: text = ptab::shell_call([v](const vxm_shell& s) { return s.vsync_name(v); }); break;
    case 6: {
      int32_t w = 0, h = 0;
      ptab::shell_call([v, &w, &h](const vxm_shell& s) {
        // The window size packs the shape and the place in that shape's list as 8 * shape + place,
        // so 10 is shape 1, place 2.
        s.size_at(v / 8, v % 8, &w, &h);
        return 0;
      });
      snprintf(out, size, "%d x %d", w, h);
      return;
    }
    case 7: text = pick(v, {"4:3", "16:9", "16:10", "21:9", "32:9"}, "16:9"); break;
    case 8: case 9: case 14: case 16: case 26: case 27: case 28: text = v == 0 ? "No" : "Yes"; break;
    // Here 3 stands for off and the other values, 0 among them, for on.
    case 18: text = v == 3 ? "Off" : "On"; break;
    case 20:
      if (v == 0) text = "Off";
      else {
        snprintf(out, size, "%d%%", v);
        return;
      }
      break;
    case 23: text = pick(v, {"Off", "Console", "Clear", "Mixed"}, "Console"); break;
    case 25: text = v == 0 ? "Auto" : v == 2 ? "5.1" : "Stereo"; break;
    case 31: text = v == 0 ? "Off" : v == 2 ? "Skelvar" : "Drevan"; break;
    case 32: text = v == 0 ? "Off" : v == 2 ? "Max Level" : "Level 1"; break;
    case 40: text = ""; break;
    case 41: text = v == 0 ? "Original" : "Compact"; break;
    case 42: text = v == 0 ? "Stretched" : "Corrected"; break;
    case 45: text = pick(v, {"Off", "Full Rate", "Half Rate", "2x"}, "Full Rate"); break;
    default: text = v == 0 ? "Off" : "On"; break;
  }
  snprintf(out, size, "%s", text ? text : "");
}

// Gives the value after v in direction d, 1 or -1, without storing it; lists wrap round at both
// ends.
int32_t vxm_settings_next_value(int32_t n, int32_t v, int32_t d) {
  static constexpr int32_t ANISO[] = {0, 2, 4, 8, 16};
  static constexpr int32_t SHADOW[] = {1, 2, 4, 8, 10};
  static constexpr int32_t MSAA[] = {1, 2, 4, 8};
  switch (n) {
    // The range starts at 1, so it is shifted to 0 for wrap and back: a step up from 10 gives
    // wrap(9, 1, 10) + 1 = 1.
    case 0: return wrap(v - 1, d, 10) + 1;
    case 1: return cycle(ANISO, 5, v, d);
    case 2: return cycle(SHADOW, 5, v, d);
    case 3: case 25: case 31: case 32: return wrap(v, d, 3);
    case 4: return ptab::shell_call([v, d](const vxm_shell& s) { return s.vsync_step(v, d); });
    case 6: {
      int32_t c = ptab::shell_call([v](const vxm_shell& s) { return s.size_count(v / 8); });
      // No sizes for this shape: the value stays, and wrap is kept from dividing by zero.
      if (c <= 0) return v;
      // The step stays inside the shape. With three sizes, 10 steps up to 8, the first place of
      // shape 1 again.
      return 8 * (v / 8) + wrap(v % 8, d, c);
    }
    case 7: return wrap(v, d, 5);
    case 10: return cycle(MSAA, 4, v, d);
    // The direction is not passed on, so left and right do the same here.
    case 18: return ptab::shell_call([v](const vxm_shell& s) { return s.glow_step(v); });
    case 20: return ptab::shell_call([v, d](const vxm_shell& s) { return s.quick_scale_step(v, d); });
    case 23: return ptab::shell_call([v, d](const vxm_shell& s) { return s.positional_step(v, d); });
    case 45: return wrap(v, d, 4);
    default: return v == 0 ? 1 : 0;
  }
}

// Goes through the input in a fixed order: capture, pointer, the unlocks page, the Controls page,
// then the general moves. A stage that has used the code sets it to 0 so that a later one does not
// act on it twice. Codes 1 and 2 move up and down, 3 and 4 step back and forward, 5 accepts, 6
// goes back from the unlocks page, and bit 0x10000 marks a pointer code.
void vxm_settings_page_step(void) {
  vxm_settings_tab_state& s = vxm_settings_state;
  bool unlocked = ptab::cheats_unlocked() != 0;
  int32_t n = vxm_settings_row_count(s.page);
  // The cheats may be locked again while their page is showing; the selection then moves to the
  // Controls caption.
  if ((s.page == CHEATS_PAGE || s.page == UNLOCKS_PAGE) && !unlocked) {
    s.page = CONTROLS_PAGE;
    s.row = -1;
    n = 43;
  }
  // Kept because pause_tab_key is handed the address of focused; the comparisons further down tell
  // gaining focus from losing it.
  int32_t was = s.focused;
  int32_t code = ptab::shell_call([&s](const vxm_shell& sh) { return sh.pause_tab_key(&s.focused); });
  // 7 has a meaning of its own on a Controls row; elsewhere it counts as accept.
  if (code == 7 && !(s.row >= 0 && s.page == CONTROLS_PAGE)) code = 5;

  bool capturing = ptab::shell_call([](const vxm_shell& sh) { return sh.bind_capturing(); }) != 0;
  // While a binding is being captured the keys belong to the capture, so the code is dropped and
  // the page stays still.
  if (capturing) {
    if (ptab::shell_call([](const vxm_shell& sh) { return sh.bind_capture_tick(); }) == 0) vxm_menu_sound(6);
    code = 0;
  } else if (code & 0x10000) {
    // The low 16 bits use the numbering of vxm_pause_tab_hit: above 127 a Controls cell, 64 to 69
    // a caption, lower a row.
    int32_t c = code & 0xFFFF;
    if (c > 127 && s.page == CONTROLS_PAGE) {
      vxm_controls_page_pointer(c, &s.row);
    } else if (c >= 64 && c <= 69) {
      // From a row, the current page's caption still counts, as it takes the selection up to the
      // captions. Otherwise the same caption does nothing, so a resting pointer makes no repeated
      // sound.
      if (s.row >= 0 || c - 64 != s.page) {
        s.page = c - 64;
        s.row = -1;
        vxm_menu_sound(1);
      }
    } else if (c != s.row && c < n) {
      s.row = c;
      vxm_menu_sound(1);
    }
    code = 0;
  } else if (code == 6 && s.page == UNLOCKS_PAGE) {
    ptab::shell_call([](const vxm_shell& sh) {
      sh.pause_tab_hold();
      return 0;
    });
    s.focused = 1;
    s.page = CHEATS_PAGE;
    s.row = UNLOCKS_ROW;
    vxm_menu_sound(3);
    code = 0;
  }
  // The pointer or the way back may have changed the page since n was read.
  n = vxm_settings_row_count(s.page);

  if ((code == 3 || code == 4 || code == 5) && s.page != CONTROLS_PAGE && s.row >= 0 && s.row < n &&
      setting_of(s.page, s.row) == UNLOCKS_SETTING) {
    // Accept and right open the page; left is swallowed. Clearing the code keeps the general step
    // below from treating setting 40 as a switch.
    if (code != 3) {
      s.page = UNLOCKS_PAGE;
      s.row = 0;
      vxm_menu_sound(6);
    }
    code = 0;
  }
  // Focus arriving on the tab starts at the captions, not at the row left last time.
  if (was == 0 && s.focused) {
    s.row = -1;
  } else if (code != 0 && s.page == CONTROLS_PAGE && s.row >= 0) {
    vxm_controls_page_input(code, &s.row, 1);
    code = 0;
  }
  if (s.page == CONTROLS_PAGE) {
    // Rows 9 to 41 have a pad column, and where the shell reports that binding as fixed the
    // selection moves back to column 1.
    if (s.row >= 9 && s.row <= 41 && s.column == 2 &&
        ptab::shell_call([&s](const vxm_shell& sh) { return sh.bind_pad_fixed(s.row - 9); }) == 1)
      s.column = 1;
    if (s.row < 0) s.top = 0;
    else if (s.row < s.top) s.top = s.row;
    else if (s.row >= s.top + 6) s.top = s.row - 5;
  }

  if ((code == 3 || code == 4 || code == 5) && s.row < 0) {
    if (code == 5) {
      s.row = 0;
    } else {
      // Five forward in six is one back. The loop steps over Cheats while it is locked, so going
      // right from Gameplay lands on Controls.
      int32_t step = code == 3 ? 5 : 1;
      do s.page = (s.page + step) % 6;
      while (s.page == CHEATS_PAGE && !unlocked);
    }
    vxm_menu_sound(1);
  } else if ((code == 3 || code == 4 || code == 5) && s.row >= 0 && s.row < n) {
    int32_t setting = setting_of(s.page, s.row);
    if (setting != 255) {
      int32_t v = ptab::setting(setting);
      // Accept steps forward just like right.
      set_setting(setting, vxm_settings_next_value(setting, v, code == 3 ? -1 : 1));
    }
    vxm_menu_sound(1);
  } else if (code == 2) {
    // The captions, at -1, sit between the last row and the first, so moving down or up goes round
    // through them.
    s.row = s.row + 1 >= n ? -1 : s.row + 1;
    vxm_menu_sound(1);
  } else if (code == 1) {
    s.row = s.row == -1 ? n - 1 : s.row - 1;
    vxm_menu_sound(1);
  }
  // Leaving the unlocks rows for the captions lands on Cheats, since page 6 has none.
  if (s.row == -1 && s.page == UNLOCKS_PAGE) s.page = CHEATS_PAGE;
  if (s.focused != was) vxm_menu_sound(s.focused ? 6 : 3);

  // Packs what the picture depends on into one number: column from bit 18, row + 1 from bit 20,
  // page from bit 28 and the unlock in bit 31. Page 1, row 2, column 0 and locked gives
  // 0x10300000. Anything new that changes the drawing has to enter this key or the snapshot, or
  // the old picture stays.
  uint32_t key = (uint32_t((s.row + 1) & 0xFF) << 20) | (uint32_t(s.page) << 28) | (uint32_t(s.column) << 18) |
                 (s.page == CONTROLS_PAGE ? uint32_t(s.top & 63) << 12 : 0u) | (unlocked ? 0x80000000u : 0u);
  if (s.page == CONTROLS_PAGE) {
    uint32_t capture = uint32_t(ptab::shell_call([](const vxm_shell& sh) { return sh.bind_capturing(); }));
    uint32_t pad = uint32_t(ptab::shell_call([](const vxm_shell& sh) { return sh.pad_set_pad(); }));
    uint32_t gen = ptab::shell_call([](const vxm_shell& sh) { return sh.bind_generation(); });
    // Mixes in the capture, the pad and the bindings' generation, so a changed binding redraws the
    // page though the selection has not moved.
    key ^= capture ^ (pad << 25) ^ ((4u * gen + 2u * uint32_t(vxm_gp_ready())) & 0xFFEu);
  }
  int32_t now[48];
  // Compares the values themselves, which also catches a setting changed from outside this tab.
  for (int32_t i = 0; i < 48; ++i) now[i] = ptab::setting(i);
  // A nonzero shown forces a redraw, after which it is 0.
  if (s.shown != 0 || s.focused != s.last_focused || key != s.last_key ||
      memcmp(now, s.snapshot, sizeof now) != 0) {
    redraw(s, unlocked);
    s.shown = 0;
    s.last_focused = s.focused;
    s.last_key = key;
    memcpy(s.snapshot, now, sizeof now);
    if (s.page == CONTROLS_PAGE && getenv("VXM_CTL_LOG"))
      vxm_log("[CTL] row %d col %d top %d\n", s.row, s.column, s.top);
  }
  // Queued on every call, whether or not the picture was redrawn.
  vxm_draw_sprite(0x7F02, 250, 118, 460, 1.0f, 1.0f, 1.0f, 1.0f);
}

// Returns 64 + page over a caption, 128 + 4 * row + column on the Controls page, the plain row
// number on the other pages, and -1 over nothing. side gets -1 or 1 over the two halves of a row's
// value and 0 otherwise; it may be null.
int32_t vxm_pause_tab_hit(int32_t* side, float x, float y) {
  int32_t ignored = 0;
  if (!side) side = &ignored;
  *side = 0;
  const vxm_settings_tab_state& s = vxm_settings_state;
  float px = x - ptab::PAGE_X, py = y - ptab::PAGE_Y;
  if (py >= 6 && py < 32) {
    for (int32_t j = 0; j < 6; ++j)
      if (s.hit[j][0] <= px && px < s.hit[j][1]) return 64 + j;
    return -1;
  }
  if (s.page == CONTROLS_PAGE) {
    // Six visible rows of 27 units from 74 end at 236.
    if (!(px >= 0 && px < 450 && py >= 74 && py < 236)) return -1;
    int32_t r = int32_t((py - 74) / 27) + s.top;
    if (r > 42) return -1;
    // Rows 0 to 8 and row 42 have no columns and report column 0. With top 5, py = 130 falls on
    // row 2 + 5 = 7 and gives 156.
    if (r < 9 || r == 42) return 128 + 4 * r;
    // The three cells are centred on 252, 343 and 420 and do not overlap; 3 means the row was hit
    // outside them.
    int32_t column = std::fabs(px - 420) <= 28 ? 2 : std::fabs(px - 343) <= 44 ? 1 : std::fabs(px - 252) <= 44 ? 0 : 3;
    return 128 + 4 * r + column;
  }
  int32_t n = vxm_settings_row_count(s.page);
  float pitch = s.page == 1 ? 23.0f : 24.0f;
  if (!(px >= 0 && px < 450 && py >= 50 && py < 50 + float(n) * pitch)) return -1;
  // Values are drawn centred on 350, so the part from 262 up to there steps back and the part
  // beyond steps forward.
  if (px >= 262) *side = px < 350 ? -1 : 1;
  return int32_t((py - 50) / pitch);
}

int32_t vxm_pause_tab_page(void) {
  // A confirm box comes before the controls panel, and both come before the page itself.
  if (vxm_confirm_is_open()) return 2;
  if (vxm_controls_panel_open()) return 3;
  return vxm_settings_state.shown == 1 ? 1 : 0;
}

void vxm_settings_reset_for_tests(void) {
  vxm_settings_state = vxm_settings_tab_state{};
  vxm_settings_state.row = -1;
  // Nonzero, so the first step after a reset draws the page whatever the key and the snapshot
  // hold.
  vxm_settings_state.shown = -1;
  for (auto& h : vxm_settings_state.hit) h[0] = h[1] = -1.0f;
  vxm_pause_page_uploads = 0;
}

namespace {
// The state's starting values (row -1 on the captions, nothing shown yet).
struct Init {
  // Runs during static initialisation. The state is defined earlier in the same source, so it
  // already exists by then.
  Init() { vxm_settings_reset_for_tests(); }
} s_init;
}  // namespace
