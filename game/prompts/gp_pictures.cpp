// The prompt pictures by name: the process-wide cache, the game's prompt
// sprite names, the catalogue of builders, the tab keys, label keys and the
// low-resolution look.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/integration/game.h"
#include "game/prompts/draw_private.h"
#include "game/prompts/pictures_private.h"

// A picture name is turned into RGBA bytes once and then served from a fixed array. vxm_gp_prompt
// maps a game sprite name to a picture name, vxm_gp_build adds the resolution to form the cache
// key, and on a miss build runs the maker that make_named picks by the part before the slash.
// Makers paint float canvases in an arena, and the bytes are copied out before the arena is
// released. Nothing is built unless vxm_gp_state is 1. The array and its count are plain globals,
// so two builds must not run at once.
uint8_t vxm_gp_state = 0;
vxm_gp_cache_entry vxm_gp_cache[VXM_GP_CACHE_SIZE];
int32_t vxm_gp_cache_count = 0;
int32_t vxm_gp_builds = 0;

namespace {

// Several game names may share a picture: PS3_Left_Stick and 360_Left_Stick both give xbox/LS,
// which is then built and cached once.
struct NameRow {
  const char* game;
  const char* picture;
};

// Every game name occurs once.
constexpr NameRow kPromptNames[] = {
    {"PS3_Cross", "ps/Cross"},
    {"PS3_Circle", "ps/Circle"},
    {"PS3_Square", "ps/Square"},
    {"PS3_Triangle", "ps/Triangle"},
    {"PS3_L1", "ps/L1"},
    {"PS3_R1", "ps/R1"},
    {"PS3_L2", "ps/L2"},
    {"PS3_R2", "ps/R2"},
    {"PS3_Start", "ps/Options"},
    {"PS3_Select", "ps/Create"},
    {"PS3_Left_Stick_Click", "xbox/LS_Click"},
    {"PS3_Right_Stick_Click", "xbox/RS_Click"},
    {"PS3_Dpad_Up", "xbox/Dpad_Up"},
    {"PS3_Dpad_Down", "xbox/Dpad_Down"},
    {"PS3_Dpad_Left", "xbox/Dpad_Left"},
    {"PS3_Dpad_Right", "xbox/Dpad_Right"},
    {"PS3_Left_Stick", "xbox/LS"},
    {"PS3_Right_Stick", "xbox/RS"},
    {"Switch_A", "nx/A"},
    {"Switch_B", "nx/B"},
    {"Switch_X", "nx/X"},
    {"Switch_Y", "nx/Y"},
    {"Switch_LB", "nx/L"},
    {"Switch_RB", "nx/R"},
    {"Switch_LT", "nx/ZL"},
    {"Switch_RT", "nx/ZR"},
    {"Switch_Plus", "nx/Plus"},
    {"Switch_Minus", "nx/Minus"},
    {"Switch_Left_Stick_Click", "xbox/LS_Click"},
    {"Switch_Right_Stick_Click", "xbox/RS_Click"},
    {"Switch_Dpad_Up", "xbox/Dpad_Up"},
    {"Switch_Dpad_Down", "xbox/Dpad_Down"},
    {"Switch_Dpad_Left", "xbox/Dpad_Left"},
    {"Switch_Dpad_Right", "xbox/Dpad_Right"},
    {"Switch_Left_Stick", "xbox/LS"},
    {"Switch_Right_Stick", "xbox/RS"},
    {"360_A", "xbox/A"},
    {"360_B", "xbox/B"},
    {"360_X", "xbox/X"},
    {"360_Y", "xbox/Y"},
    {"360_LB", "xbox/LB"},
    {"360_RB", "xbox/RB"},
    {"360_LT", "xbox/LT"},
    {"360_RT", "xbox/RT"},
    {"360_Start", "xbox/Start"},
    {"360_Back", "xbox/Back"},
    {"360_Left_Stick_Click", "xbox/LS_Click"},
    {"360_Right_Stick_Click", "xbox/RS_Click"},
    {"360_Dpad_Up", "xbox/Dpad_Up"},
    {"360_Dpad_Down", "xbox/Dpad_Down"},
    {"360_Dpad_Left", "xbox/Dpad_Left"},
    {"360_Dpad_Right", "xbox/Dpad_Right"},
    {"360_Left_Stick", "xbox/LS"},
    {"360_Right_Stick", "xbox/RS"},
    {"Space_Key_Dark", "keys/Space"},
    {"Shift_Key_Dark", "keys/Shift"},
    {"Ctrl_Key_Dark", "keys/Ctrl"},
    {"Alt_Key_Dark", "keys/Alt"},
    {"Tab_Key_Dark", "keys/Tab"},
    {"Esc_Key_Dark", "keys/Esc"},
    {"Enter_Key_Dark", "keys/Enter"},
    {"Home_Key_Dark", "keys/Home"},
    {"End_Key_Dark", "keys/End"},
    {"Insert_Key_Dark", "keys/Insert"},
    {"Semicolon_Key_Dark", "keys/Semicolon"},
    {"Quote_Key_Dark", "keys/Quote"},
    {"Slash_Key_Dark", "keys/Slash"},
    {"Minus_Key_Dark", "keys/Minus"},
    {"Win_Key_Dark", "keys/Win"},
    {"Backspace_Key_Dark", "keys/Backspace"},
    {"Caps_Lock_Key_Dark", "keys/CapsLock"},
    {"Del_Key_Dark", "keys/Delete"},
    {"Page_Up_Key_Dark", "keys/PageUp"},
    {"Page_Down_Key_Dark", "keys/PageDown"},
    {"Arrow_Up_Key_Dark", "keys/Up"},
    {"Arrow_Down_Key_Dark", "keys/Down"},
    {"Arrow_Left_Key_Dark", "keys/Left"},
    {"Arrow_Right_Key_Dark", "keys/Right"},
    {"Plus_Key_Dark", "keys/KpPlus"},
    {"Bracket_Left_Key_Dark", "keys/LBracket"},
    {"Bracket_Right_Key_Dark", "keys/RBracket"},
    {"Tilda_Key_Dark", "keys/Grave"},
    {"Mark_Left_Key_Dark", "keys/Comma"},
    {"Mark_Right_Key_Dark", "keys/Period"},
    {"Num_Lock_Key_Dark", "keys/NumLock"},
    {"Print_Screen_Key_Dark", "keys/PrintScreen"},
    {"Mouse_Left_Key_Dark", "keys/LMB"},
    {"Mouse_Middle_Key_Dark", "keys/MMB"},
    {"Mouse_Right_Key_Dark", "keys/RMB"},
    {VXM_GP_BLANK_KEY, "keys/Blank"},
};
// Catches a row lost or doubled in an edit; the number has to change together with the table.
static_assert(sizeof(kPromptNames) / sizeof(kPromptNames[0]) == 90);

using gp::clamp01;

// Only the value 1 means high; any other setting gives the low look.
int32_t prompt_high() { return vxm_shell_get()->bind_prompt_high() == 1 ? 1 : 0; }

using gp::path_of;

// Cells x0..x1 by y0..y1, both ends included.
void fill_cells(const vxm_gp_mask& m, int x0, int y0, int x1, int y1, uint8_t v) {
  // Clipping to the mask lets a rectangle stick out without writing past the cells.
  for (int y = std::max(y0, 0); y <= std::min(y1, m.mask_height - 1); y++)
    for (int x = std::max(x0, 0); x <= std::min(x1, m.mask_width - 1); x++)
      m.cells[static_cast<size_t>(y) * m.mask_width + x] = v;
}

vxm_gp_canvas face_look(const double base[3], vxm_gp_map symbol, const float colour[3], float shadow) {
  return vxm_gp_paint_shadowed(vxm_gp_round_button(base, 4), symbol, colour, shadow);
}

vxm_gp_canvas ps_symbol(const char* what) {
  static constexpr double kBase[3] = {0.115, 0.115, 0.135};
  // Paths are given in units of the 21 x 23 cell, but ellipses and rectangles in the much finer
  // mask cells, which is why their numbers run into the hundreds.
  vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
  float colour[3];
  if (!std::strcmp(what, "Cross")) {
    vxm_gp_path a = path_of({{6.2, 6.2}, {14.8, 14.8}}), b = path_of({{6.2, 14.8}, {14.8, 6.2}});
    vxm_gp_mask_stroke(&m, &a, 0, 2.0);
    vxm_gp_mask_stroke(&m, &b, 0, 2.0);
    colour[0] = 0.5f, colour[1] = 0.7f, colour[2] = 0.95f;
  } else if (!std::strcmp(what, "Circle")) {
    vxm_gp_mask_fill_ellipse(&m, 147, 147, 523, 523, 255, VXM_GP_NO_CLIP);
    // Filling the middle with 0 turns the disc into a ring 64 cells thick, so this must follow the
    // outer fill. The square and the triangle are hollowed out the same way.
    vxm_gp_mask_fill_ellipse(&m, 211, 211, 459, 459, 0, VXM_GP_NO_CLIP);
    colour[0] = 0.96f, colour[1] = 0.36f, colour[2] = 0.36f;
  } else if (!std::strcmp(what, "Square")) {
    fill_cells(m, 169, 169, 501, 501, 255);
    fill_cells(m, 230, 230, 440, 440, 0);
    colour[0] = 0.9f, colour[1] = 0.56f, colour[2] = 0.8f;
  } else {
    // This branch also takes any name not matched above. The inner triangle is the outer one
    // halved about its centroid (10.5, 11.5), so the outline is equally thick on its three sides.
    vxm_gp_path outer = path_of({{10.5, 4.9}, {16.215768, 14.8}, {4.784232, 14.8}});
    vxm_gp_path inner = path_of({{10.5, 8.2}, {13.357884, 13.15}, {7.642116, 13.15}});
    vxm_gp_mask_fill_polygon(&m, &outer, 255);
    vxm_gp_mask_fill_polygon(&m, &inner, 0);
    colour[0] = 0.3f, colour[1] = 0.86f, colour[2] = 0.64f;
  }
  return face_look(kBase, vxm_gp_mask_coverage(&m), colour, 0.45f);
}

// The game font's letter laid out like the game's own cells, softened.
vxm_gp_map font_letter_cover(char letter) {
  const vxm_gp_map cell = vxm_gp_map_trim(vxm_gp_font_cell(letter));
  vxm_gp_map grid = vxm_gp_map_new(21, 23);
  // Centres the trimmed ink on 10.5: a letter 9 columns wide starts at 10.5 - 4.5 = 6 and fills
  // columns 6 to 14. The check in the loop drops ink that would fall outside the grid.
  const int x0 = static_cast<int>(std::lround(10.5 - cell.width / 2.0));
  const int y0 = static_cast<int>(std::lround(10.5 - cell.height / 2.0));
  for (int y = 0; y < cell.height; y++)
    for (int x = 0; x < cell.width; x++) {
      const int gx = x0 + x, gy = y0 + y;
      if (gx >= 0 && gx < 21 && gy >= 0 && gy < 23) grid.values[gy * 21 + gx] = cell.values[y * cell.width + x];
    }
  vxm_gp_map big{84, 92, vxm_gp_map_resize(grid.values, 21, 23, 84, 92)};
  // Clamped before the blur, so that a value outside 0..1 is not spread to its neighbours.
  for (int i = 0; i < 84 * 92; i++) big.values[i] = static_cast<float>(clamp01(big.values[i]));
  vxm_gp_map soft = vxm_gp_map_blur(big, 1.68);
  // Steepens the blurred edge around 0.42: about 0.26 and less becomes 0, about 0.58 and more
  // becomes 1. A middle below 0.5 makes the strokes slightly heavier.
  for (int i = 0; i < 84 * 92; i++) soft.values[i] = static_cast<float>(clamp01((soft.values[i] - 0.42) * 3.2 + 0.5));
  // 42 is the button's centre, 10.5 units, at scale 4.
  vxm_gp_map_center(soft, 42, 42);
  return soft;
}

vxm_gp_canvas nx_face(char letter) {
  static constexpr double kBase[3] = {0.14, 0.14, 0.15};
  static constexpr float kColour[3] = {0.88f, 0.88f, 0.90f};
  vxm_gp_map cover;
  // High mode draws the letter as strokes, the low look takes the game font's ink. The position in
  // XYBA is the number vxm_gp_face_letter expects, so B gives 2.
  if (vxm_gp_high_mode) {
    vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
    vxm_gp_face_letter(&m, static_cast<int32_t>(std::strchr("XYBA", letter) - "XYBA"), 10.5, 10.5, 1.9, 1.0);
    cover = vxm_gp_mask_coverage(&m);
  } else {
    cover = font_letter_cover(letter);
  }
  return face_look(kBase, cover, kColour, 0.5f);
}

vxm_gp_canvas cap_with_text(int32_t height, const char* text, double size) {
  vxm_gp_canvas cap = vxm_gp_key_cap(height);
  vxm_gp_cap_text(cap, text, height, 4, size);
  return cap;
}

vxm_gp_canvas game_art_enlarged(int art, int side) {
  return vxm_gp_canvas_upscale4(vxm_gp_canvas_crop(vxm_gp_game_art[art], 0, side, side));
}

bool one_of(const char* s, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (!std::strcmp(s, n)) return true;
  return false;
}

// r is the part after the slash. This maker and the three below leave *out alone and return false
// for a name they do not know.
bool make_ps(const char* r, vxm_gp_canvas* out) {
  if (one_of(r, {"Cross", "Circle", "Square", "Triangle"})) *out = ps_symbol(r);
  else if (one_of(r, {"L1", "R1"})) *out = vxm_gp_text_key(r, 17, 0.8);
  else if (one_of(r, {"L2", "R2"})) *out = cap_with_text(21, r, 0.8);
  else if (!std::strcmp(r, "Options")) *out = vxm_gp_small_button('O');
  else if (!std::strcmp(r, "Create")) *out = vxm_gp_small_button('C');
  else return false;
  return true;
}

bool make_nx(const char* r, vxm_gp_canvas* out) {
  if (one_of(r, {"A", "B", "X", "Y"})) *out = nx_face(r[0]);
  else if (one_of(r, {"L", "R"})) *out = cap_with_text(17, r, 1.0);
  else if (!std::strcmp(r, "ZL")) *out = vxm_gp_text_key(r, 21, 0.8);
  else if (!std::strcmp(r, "ZR")) *out = vxm_gp_text_key(r, 21, 0.76);
  else if (!std::strcmp(r, "Plus")) *out = vxm_gp_small_button('+');
  else if (!std::strcmp(r, "Minus")) *out = vxm_gp_small_button('-');
  else return false;
  return true;
}

bool make_xbox(const char* r, vxm_gp_canvas* out) {
  if (one_of(r, {"X", "Y", "B", "A"})) {
    // The position in XYBA is also the cell number on the face-button sheet: X 0, Y 1, B 2, A 3.
    const int n = static_cast<int>(std::strchr("XYBA", r[0]) - "XYBA");
    *out = vxm_gp_high_mode ? vxm_gp_face_button(n, 4) : vxm_gp_canvas_upscale4(vxm_gp_game_cell(n));
  } else if (!std::strcmp(r, "LB")) {
    *out = vxm_gp_high_mode ? vxm_gp_small_round(4, 0, 100) : game_art_enlarged(VXM_GP_ART_SMALL, 25);
  } else if (!std::strcmp(r, "RB")) {
    *out = vxm_gp_high_mode ? vxm_gp_small_textured(4, 52) : game_art_enlarged(VXM_GP_ART_TEXTURED, 13);
  } else if (one_of(r, {"LT", "RT"})) {
    // The trigger keys show only L or R, passed on as a string of one character.
    const char letter[2] = {r[0], 0};
    *out = vxm_gp_text_key(letter, 21, 1.0);
  } else if (one_of(r, {"Start", "Back"})) {
    *out = vxm_gp_start_back(r[0] == 'S');
  } else if (one_of(r, {"LS", "RS", "LS_Click", "RS_Click"})) {
    *out = vxm_gp_stick(r[0], r[2] == '_');
  } else if (one_of(r, {"Dpad_Up", "Dpad_Down", "Dpad_Left", "Dpad_Right"})) {
    *out = vxm_gp_dpad(r[5] == 'U' ? 0 : r[5] == 'D' ? 1 : r[5] == 'L' ? 2 : 3);
  } else {
    return false;
  }
  return true;
}

bool make_keys(const char* r, vxm_gp_canvas* out) {
  // Special shapes are tried first, then letters, digits and function keys, which are their own
  // label, and the name table last. F12 passes the atoi test; F13 does not, is missing from the
  // table too and gives false.
  const size_t n = std::strlen(r);
  if (one_of(r, {"Tab_Q", "Tab_E"})) {
    *out = vxm_gp_tab_key_picture(r[4]);
  } else if (n == 1 && ((r[0] >= 'A' && r[0] <= 'Z') || (r[0] >= '0' && r[0] <= '9'))) {
    *out = vxm_gp_label_key(r);
  } else if (r[0] == 'F' && r[1] >= '1' && r[1] <= '9' && std::atoi(r + 1) < 13) {
    *out = vxm_gp_label_key(r);
  } else if (one_of(r, {"Up", "Right", "Down", "Left"})) {
    *out = vxm_gp_arrow_key(r[0] == 'U' ? 0 : r[0] == 'R' ? 1 : r[0] == 'D' ? 2 : 3);
  } else if (!std::strcmp(r, "Win")) {
    *out = vxm_gp_win_key();
  } else if (one_of(r, {"LMB", "MMB", "RMB"})) {
    *out = vxm_gp_mouse(r[0]);
  } else if (!std::strcmp(r, "Blank")) {
    *out = vxm_gp_key_cap_tall();
  } else {
    // A row with a second word becomes a key with two labels, such as Page and Up; the others show
    // their first label alone.
    for (const vxm_gp_key_name& k : vxm_gp_key_names)
      if (!std::strcmp(r, k.name)) {
        *out = k.second ? vxm_gp_two_label_key(k.first, k.second) : vxm_gp_label_key(k.first);
        return true;
      }
    return false;
  }
  return true;
}

bool make_named(const char* name, vxm_gp_canvas* out) {
  const char* slash = std::strchr(name, '/');
  if (!slash) return false;
  const size_t prefix = static_cast<size_t>(slash - name);
  const char* rest = slash + 1;
  // The length is compared as well as the characters, so neither p nor psx is taken for ps.
  auto is = [&](const char* p) { return std::strlen(p) == prefix && !std::strncmp(name, p, prefix); };
  if (is("ps")) return make_ps(rest, out);
  if (is("nx")) return make_nx(rest, out);
  if (is("xbox")) return make_xbox(rest, out);
  if (is("keys")) return make_keys(rest, out);
  return false;
}

// full tells the caller that there is nothing left to build: the key is already present, perhaps
// as a failed build, or no slot is free. Null with full true is therefore a final answer, and null
// with full false asks for a build.
vxm_gp_picture* lookup(const char* key, bool* full) {
  *full = false;
  for (int32_t i = 0; i < vxm_gp_cache_count; i++)
    if (!std::strcmp(vxm_gp_cache[i].key, key)) {
      // Entries stay where they are in the static array, so this pointer remains good while later
      // pictures are added.
      vxm_gp_picture* p = &vxm_gp_cache[i].picture;
      *full = true;  // found: nothing to build either way
      return p->made ? p : nullptr;
    }
  *full = vxm_gp_cache_count >= VXM_GP_CACHE_SIZE;
  return nullptr;
}

// One build with the resolution flag set for its whole run.
template <typename Make>
vxm_gp_picture* build(const char* key, int32_t high, Make make) {
  // Failed attempts are counted as well.
  vxm_gp_builds++;
  // The makers read this global to choose between the two looks, so it must be set before make
  // runs; it goes back to 0 right after.
  vxm_gp_high_mode = high;
  vxm_gp_canvas c{};
  const bool made = make(&c);
  vxm_gp_high_mode = 0;
  // Softening works on the float canvas and so has to come before the conversion to bytes.
  if (made && !high) c = vxm_gp_low_detail(c);
  // A failed build takes a slot too, with made left at 0, so lookup answers for that key from then
  // on and the work is not repeated. There is no bounds check here: the caller must have asked
  // lookup whether a slot is free.
  vxm_gp_cache_entry& e = vxm_gp_cache[vxm_gp_cache_count++];
  std::snprintf(e.key, sizeof e.key, "%s", key);
  e.picture = made ? vxm_gp_to_bytes(c) : vxm_gp_picture{};
  // The canvas lives in the arena, so its bytes must have been copied out before this point.
  vxm_gp_arena_release();
  return made ? &e.picture : nullptr;
}

}  // namespace

// Each row holds the picture name, the first label and the second label or null. Name and label
// may differ: Backspace shows Bksp.
const vxm_gp_key_name vxm_gp_key_names[27] = {
    {"Space", "Space", nullptr},   {"Shift", "Shift", nullptr},     {"Ctrl", "Ctrl", nullptr},
    {"Alt", "Alt", nullptr},       {"Tab", "Tab", nullptr},         {"Esc", "Esc", nullptr},
    {"Enter", "Enter", nullptr},   {"Backspace", "Bksp", nullptr},  {"CapsLock", "Caps", nullptr},
    {"Delete", "Del", nullptr},    {"Insert", "Ins", nullptr},      {"Home", "Home", nullptr},
    {"End", "End", nullptr},       {"PageUp", "Page", "Up"},        {"PageDown", "Page", "Down"},
    {"Minus", "-", nullptr},       {"KpPlus", "+", nullptr},        {"LBracket", "[", nullptr},
    {"RBracket", "]", nullptr},    {"Semicolon", ";", nullptr},     {"Quote", "'", nullptr},
    {"Slash", "/", nullptr},       {"Grave", "~", nullptr},         {"Comma", ",", nullptr},
    {"Period", ".", nullptr},      {"NumLock", "Num", "Lock"},      {"PrintScreen", "Prt", "Scr"},
};

// The pixels go to heap memory owned by the returned picture, which lets it outlive the arena
// canvas.
vxm_gp_picture vxm_gp_to_bytes(vxm_gp_canvas c) {
  vxm_gp_picture p{};
  const size_t n = static_cast<size_t>(c.width) * c.height * 4;
  // malloc(0) may return null, so an empty canvas asks for one byte; a null result then means that
  // memory has run out.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(n ? n : 1));
  if (!bytes) std::abort();
  for (size_t i = 0; i < n; i++) {
    // Adding 0.5 before the cast rounds to the nearest byte: 0.5 becomes 127.5 + 0.5 = 128.
    const float v = c.pixels[i];
    // NaN counts as below 0.
    bytes[i] = v > 0 ? static_cast<uint8_t>(std::min(v, 1.0f) * 255.0f + 0.5f) : 0;
  }
  p.width = c.width;
  p.height = c.height;
  p.pixels = bytes;
  p.made = 1;
  return p;
}

// The returned picture belongs to the cache and must not be freed by the caller. Null stands for
// not ready, an unknown name or a full cache.
vxm_gp_picture* vxm_gp_build(const char* name) {
  if (vxm_gp_state != 1 || !name) return nullptr;
  const int32_t high = prompt_high();
  char key[VXM_GP_KEY_SIZE];
  // The resolution is part of the key, so after a change of the setting the other look is built
  // once and both stay cached.
  std::snprintf(key, sizeof key, "%s%s", high ? "high/" : "", name);
  bool settled;
  if (vxm_gp_picture* p = lookup(key, &settled); p || settled) return p;
  return build(key, high, [&](vxm_gp_canvas* c) { return make_named(name, c); });
}

vxm_gp_picture* vxm_gp_prompt(const char* name) {
  if (!name || vxm_gp_state != 1) return nullptr;
  // The table goes before the suffix rule because some names differ from their picture:
  // Del_Key_Dark has to give keys/Delete, while the rule would ask for keys/Del, which no maker
  // knows.
  for (const NameRow& row : kPromptNames)
    if (!std::strcmp(row.game, name)) return vxm_gp_build(row.picture);
  static constexpr char kSuffix[] = "_Key_Dark";
  const char* at = std::strstr(name, kSuffix);
  // The suffix must end the name, with at most three characters before it: F12_Key_Dark becomes
  // keys/F12. The limit also bounds the copy below to 5 + 3 + 1 bytes, well within the buffer.
  if (!at || at[sizeof kSuffix - 1] != 0 || at - name > 3) return nullptr;
  char picture[16];
  std::snprintf(picture, sizeof picture, "keys/%.*s", static_cast<int>(at - name), name);
  return vxm_gp_build(picture);
}

vxm_gp_picture* vxm_gp_tab_key(int32_t e) { return vxm_gp_build(e ? "keys/Tab_E" : "keys/Tab_Q"); }

int32_t vxm_gp_ready(void) { return vxm_gp_state; }

vxm_gp_picture* vxm_gp_key_label(const char* text) {
  if (!text || !text[0] || vxm_gp_state != 1) return nullptr;
  // Accepts 1 to 12 characters; index 12 may hold only the terminator. Each character must be a
  // space or have a slot in the game's font, so a label is refused as a whole and not drawn with
  // gaps.
  for (int i = 0; i < 13; i++) {
    if (!text[i]) break;
    if (i == 12) return nullptr;
    int32_t s, r, c;
    if (text[i] != ' ' && !vxm_gp_font_slot(static_cast<uint8_t>(text[i]), &s, &r, &c)) return nullptr;
  }
  const int32_t high = prompt_high();
  char key[VXM_GP_KEY_SIZE];
  // The label/ part keeps free text apart from picture names: the text Tab and the picture
  // keys/Tab get separate entries.
  std::snprintf(key, sizeof key, "%slabel/%s", high ? "high/" : "", text);
  bool settled;
  if (vxm_gp_picture* p = lookup(key, &settled); p || settled) return p;
  return build(key, high, [&](vxm_gp_canvas* c) {
    *c = vxm_gp_label_key(text);
    return true;
  });
}

vxm_gp_canvas vxm_gp_tab_key_picture(char letter) {
  const bool e = letter == 'E';
  // E gives a key pointing right with its tip at x 28. Q is its mirror image about x 16, so the
  // pairs 23 and 9, 4 and 28 add up to 32.
  const double a = e ? 23 : 9, b = e ? 4 : 28, c = e ? 28 : 4;
  vxm_gp_mask shape = vxm_gp_mask_new(32, 32, 4);
  vxm_gp_path pentagon = path_of({{a, 5}, {b, 5}, {b, 28}, {a, 28}, {c, 16.5}});
  vxm_gp_mask_fill_polygon(&shape, &pentagon, 255);
  const vxm_gp_map cover = vxm_gp_mask_coverage(&shape);
  const vxm_gp_map glow = vxm_gp_map_blur(cover, 7.2);
  vxm_gp_canvas out = vxm_gp_canvas_new(128, 128);
  for (int i = 0; i < 128 * 128; i++) {
    float* p = out.pixels + static_cast<size_t>(i) * 4;
    // Black inside the shape and white outside. The white shows only where the blurred shape
    // supplies alpha, which puts a light glow around a black key.
    p[0] = p[1] = p[2] = 1 - cover.values[i];
    p[3] = std::max(cover.values[i], static_cast<float>(clamp01(glow.values[i] * 1.6)));
  }
  vxm_gp_mask ink = vxm_gp_mask_new(32, 32, 4);
  if (e) {
    // A stem and three bars. Where they overlap they write the same value, so their order does not
    // matter.
    fill_cells(ink, 240, 247, 391, 799, 255);
    fill_cells(ink, 240, 247, 664, 362, 255);
    fill_cells(ink, 240, 465, 635, 578, 255);
    fill_cells(ink, 240, 684, 674, 799, 255);
  } else {
    vxm_gp_mask_fill_ellipse(&ink, 342, 239, 821, 808, 255, VXM_GP_NO_CLIP);
    vxm_gp_mask_fill_ellipse(&ink, 488, 355, 675, 693, 0, VXM_GP_NO_CLIP);
    // The tail is filled after the hole has been cut, so the cut cannot remove any of it.
    vxm_gp_path tail = path_of({{18.6, 19.6}, {21.2, 17.6}, {26.6, 24.4}, {24.0, 26.4}});
    vxm_gp_mask_fill_polygon(&ink, &tail, 255);
  }
  vxm_gp_paint(out, vxm_gp_mask_coverage(&ink), 1.0f);
  return out;
}

// Lays a label on the tall cap around column 42, with a separate layout for small punctuation,
// dash and tilde, other single characters, the two drawn symbols, and words. text must not be
// null. Where a width limit applies, it is measured on the trimmed ink, while the untrimmed rows
// are what is scaled.
vxm_gp_canvas vxm_gp_label_key(const char* text) {
  vxm_gp_canvas cap = vxm_gp_key_cap_tall();
  const size_t n = std::strlen(text);
  const char ch = text[0];
  if (n == 1 && std::strchr("',.;", ch)) {
    const vxm_gp_map strip = vxm_gp_label_strip(text);
    // Finds the top and bottom ink rows, so that a comma stays low on the key and a quote stays
    // high instead of both being centred.
    int first = -1, last = -1;
    for (int y = 0; y < strip.height; y++)
      for (int x = 0; x < strip.width; x++)
        if (strip.values[y * strip.width + x] > 0.04f) {
          if (first < 0) first = y;
          last = y;
          break;
        }
    // Carries the offset from the middle of the 16 rows over to the cap: ink on rows 11 to 14 has
    // its middle at 13, so y = 5 * 0.55 + 10.5 = 13.25 units, or pixel row 53. Without ink the
    // middle of the cap is used.
    const double y = first < 0 ? 10.5 : ((first + last + 1) / 2.0 - 8) * 0.55 + 10.5;
    const vxm_gp_map mark = vxm_gp_label_smooth(strip, 1.7);
    vxm_gp_paint_at(cap, mark, static_cast<int32_t>(std::lround(42 - mark.width / 2.0)),
                    static_cast<int32_t>(std::lround(4 * y - mark.height / 2.0)), VXM_GP_GREY);
  } else if (n == 1 && (ch == '-' || ch == '~')) {
    const vxm_gp_map strip = vxm_gp_label_strip(text);
    vxm_gp_map mark{4 * strip.width, 64, vxm_gp_map_resize(strip.values, strip.width, strip.height, 4 * strip.width, 64)};
    // Doubles the contrast around one half, which sharpens the enlarged mark: 0.25 and less
    // becomes 0, 0.75 and more becomes 1.
    for (int i = 0; i < mark.width * mark.height; i++)
      mark.values[i] = static_cast<float>(clamp01((clamp01(mark.values[i]) - 0.5) * 2 + 0.5));
    // The mark is four times as wide as the strip, so half its width is 2 * strip.width.
    vxm_gp_paint_at(cap, mark, static_cast<int32_t>(std::lround(42 - 2.0 * strip.width)), 8, VXM_GP_GREY);
  } else if (n == 1) {
    const vxm_gp_map strip = vxm_gp_label_strip(text);
    const vxm_gp_map trimmed = vxm_gp_map_trim(strip);
    // The factor only ever shrinks: ink 20 columns wide is scaled by 14 / 20 = 0.7, while ink of
    // up to 14 columns keeps 1.
    const vxm_gp_map mark = vxm_gp_label_smooth(strip, std::min(14.0 / trimmed.width, 1.0));
    vxm_gp_paint_at(cap, mark, static_cast<int32_t>(std::lround(42 - mark.width / 2.0)),
                    static_cast<int32_t>(std::lround(42 - mark.height / 2.0)), VXM_GP_GREY);
  } else if (!std::strcmp(text, "Space") || !std::strcmp(text, "Enter")) {
    // These two words are drawn as symbols: an open bracket for Space, a bent arrow with a filled
    // head for Enter.
    vxm_gp_mask m = vxm_gp_mask_new(21, 23, 4);
    if (text[0] == 'S') {
      vxm_gp_path bracket = path_of({{5.5, 8.6}, {5.5, 12.0}, {15.5, 12.0}, {15.5, 8.6}});
      vxm_gp_mask_stroke(&m, &bracket, 1, 1.5);
    } else {
      vxm_gp_path hook = path_of({{15.1, 6.6}, {15.1, 11.2}, {7.9, 11.2}});
      vxm_gp_mask_stroke(&m, &hook, 1, 1.5);
      vxm_gp_path head = path_of({{4.9, 11.2}, {8.3, 8.6}, {8.3, 13.8}});
      vxm_gp_mask_fill_polygon(&m, &head, 255);
    }
    vxm_gp_paint_at(cap, vxm_gp_mask_coverage(&m), 0, 0, VXM_GP_GREY);
  } else {
    const vxm_gp_map strip = vxm_gp_label_strip(text);
    vxm_gp_map rows = vxm_gp_map_new(strip.width, 14);
    // Leaves out the top two of the strip's 16 rows and keeps the 14 below them.
    std::memcpy(rows.values, strip.values + 2 * strip.width, sizeof(float) * 14 * strip.width);
    // Function keys have short labels and can be larger. Long words are limited by their ink in
    // the scaling below: 40 columns give 14.2 / 40 = 0.355 in place of 0.42.
    const double factor = (ch == 'F' && text[1] >= '0' && text[1] <= '9') ? 0.7 : 0.42;
    const vxm_gp_map trimmed = vxm_gp_map_trim(rows);
    const vxm_gp_map mark = vxm_gp_label_scale(rows, std::min(factor, 14.2 / trimmed.width));
    vxm_gp_paint_at(cap, mark, static_cast<int32_t>(std::lround(42 - mark.width / 2.0)),
                    static_cast<int32_t>(std::lround(43.2 - mark.height / 2.0)), VXM_GP_GREY);
  }
  return cap;
}

vxm_gp_canvas vxm_gp_low_detail(vxm_gp_canvas c) {
  // The averaging needs whole 4 x 4 blocks, so a canvas with other sides, or an empty one, comes
  // back unchanged.
  if (c.width % 4 || c.height % 4 || c.width <= 0 || c.height <= 0) return c;
  const int qw = c.width / 4, qh = c.height / 4;
  // The blocks are summed with += and not cleared here, so the arena has to hand out zeroed
  // memory.
  float* q = static_cast<float*>(vxm_gp_arena_alloc(sizeof(float) * 4 * qw * qh));
  for (int y = 0; y < c.height; y++)
    for (int x = 0; x < c.width; x++) {
      const float* p = c.pixels + (static_cast<size_t>(y) * c.width + x) * 4;
      float* s = q + (static_cast<size_t>(y / 4) * qw + x / 4) * 4;
      // Weighting by alpha keeps the colour of transparent pixels out of the average. One opaque
      // white pixel in a clear block leaves 1/16 in all four sums, and the division further down
      // turns that back into white at 1/16 opacity.
      for (int k = 0; k < 3; k++) s[k] += p[k] * p[3] / 16;
      s[3] += p[3] / 16;
    }
  vxm_gp_canvas out = vxm_gp_canvas_new(c.width, c.height);
  auto at = [&](int x, int y) {
    // Positions past the border repeat the outermost block.
    return q + (static_cast<size_t>(std::clamp(y, 0, qh - 1)) * qw + std::clamp(x, 0, qw - 1)) * 4;
  };
  for (int y = 0; y < c.height; y++) {
    // Maps a pixel centre to block centres, for columns as for rows: pixel 6 gives 6.5 * 0.25 -
    // 0.5 = 1.125, an eighth of the way from block 1 to block 2. Pixel 0 gives -0.375, so block -1
    // is asked for and the clamp supplies block 0.
    const double sy = (y + 0.5) * 0.25 - 0.5;
    const int y0 = static_cast<int>(std::floor(sy));
    const double fy = sy - y0;
    for (int x = 0; x < c.width; x++) {
      const double sx = (x + 0.5) * 0.25 - 0.5;
      const int x0 = static_cast<int>(std::floor(sx));
      const double fx = sx - x0;
      double v[4];
      for (int k = 0; k < 4; k++)
        v[k] = (at(x0, y0)[k] * (1 - fx) + at(x0 + 1, y0)[k] * fx) * (1 - fy) +
               (at(x0, y0 + 1)[k] * (1 - fx) + at(x0 + 1, y0 + 1)[k] * fx) * fy;
      float* o = out.pixels + (static_cast<size_t>(y) * c.width + x) * 4;
      const double a = std::min(v[3], 1.0);
      // With almost no alpha there is no colour to recover and the division would blow up, so the
      // pixel stays as the new canvas had it.
      if (a > 0.000001) {
        for (int k = 0; k < 3; k++) o[k] = static_cast<float>(clamp01(v[k] / a));
        o[3] = static_cast<float>(a);
      }
    }
  }
  return out;
}
