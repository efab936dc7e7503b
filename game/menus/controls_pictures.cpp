// Key and pad-button pictures of the Controls page, the tab-switch prompts
// and the game's prompt swaps: the prompt pictures fitted into a box, and
// drawn key caps with short labels or stroked pad symbols where a picture
// is missing.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "game/menus/menus.h"
#include "game/menus/menus_private.h"
#include "game/menus/pause_private.h"
#include "game/prompts/prompts.h"

namespace {

// Mouse buttons are numbered from this base, so MOUSE + 1 cannot clash with a keyboard code. The
// keyboard codes follow the USB HID usage numbers, where 4 is A and 40 is Enter.
constexpr uint32_t MOUSE = 0x1000;
constexpr uint32_t CAP_INSIDE = 0x26262B, CAP_EDGE = 0x5A5A64, LABEL_GREY = 0xE4E4E4;

struct Named {
  uint32_t code;
  const char* name;
};
// Holds the keys whose picture names cannot be computed; letters, digits and F1 to F12 are built
// in vxm_key_picture_name. A code in neither place, such as 228, falls back to a labelled cap.
constexpr Named KEY_NAMES[] = {
    {MOUSE + 1, "Mouse_Left_Key_Dark"},  {MOUSE + 2, "Mouse_Middle_Key_Dark"}, {MOUSE + 3, "Mouse_Right_Key_Dark"},
    {40, "Enter_Key_Dark"},              {41, "Esc_Key_Dark"},             {42, "Backspace_Key_Dark"},
    {43, "Tab_Key_Dark"},                {44, "Space_Key_Dark"},           {45, "Minus_Key_Dark"},
    {47, "Bracket_Left_Key_Dark"},       {48, "Bracket_Right_Key_Dark"},   {51, "Semicolon_Key_Dark"},
    {52, "Quote_Key_Dark"},              {53, "Tilda_Key_Dark"},           {54, "Mark_Left_Key_Dark"},
    {55, "Mark_Right_Key_Dark"},         {56, "Slash_Key_Dark"},           {57, "Caps_Lock_Key_Dark"},
    {70, "Print_Screen_Key_Dark"},       {73, "Insert_Key_Dark"},          {74, "Home_Key_Dark"},
    {75, "Page_Up_Key_Dark"},            {76, "Del_Key_Dark"},             {77, "End_Key_Dark"},
    {78, "Page_Down_Key_Dark"},          {79, "Arrow_Right_Key_Dark"},     {80, "Arrow_Left_Key_Dark"},
    {81, "Arrow_Down_Key_Dark"},         {82, "Arrow_Up_Key_Dark"},        {83, "Num_Lock_Key_Dark"},
    {87, "Plus_Key_Dark"},               {224, "Ctrl_Key_Dark"},           {225, "Shift_Key_Dark"},
    {226, "Alt_Key_Dark"},               {227, "Win_Key_Dark"},
};

struct Short {
  const char* from;
  const char* to;
};
// Matched against the whole name, so "Left Shift" becomes "Shift" while a name that is not listed
// keeps its full text.
constexpr Short CAP_LABELS[] = {
    {"Mouse Left", "LMB"},     {"Mouse Right", "RMB"},   {"Mouse Middle", "MMB"},  {"Mouse 4", "M4"},
    {"Mouse 5", "M5"},         {"Return", "Enter"},      {"Keypad Enter", "Enter"}, {"Backspace", "Bksp"},
    {"Escape", "Esc"},         {"Left Shift", "Shift"},  {"Right Shift", "Shift"}, {"Left Ctrl", "Ctrl"},
    {"Right Ctrl", "Ctrl"},    {"Left Alt", "Alt"},      {"Right Alt", "Alt"},     {"Left GUI", "Win"},
    {"Right GUI", "Win"},      {"CapsLock", "Caps"},     {"Delete", "Del"},        {"Insert", "Ins"},
    {"PageUp", "PgUp"},        {"PageDown", "PgDn"},     {"Numlock", "Num"},       {"PrintScreen", "PrtSc"},
    {"ScrollLock", "ScrLk"},   {"Pause", "Pause"},       {"Application", "Menu"},  {"Select", "Sel"},
    {"L Stick", "LS"},         {"R Stick", "RS"},        {"D-Pad Up", "Up"},       {"D-Pad Down", "Down"},
    {"D-Pad Left", "Left"},    {"D-Pad Right", "Right"},
};

struct PadShort {
  const char* prefix;  // null: any
  const char* part;
  const char* label;
};
// The first match wins, so entries with a prefix must stay above the general ones.
// "PS3_Left_Stick_Click" gives L3, and the same part under another prefix gives LS.
constexpr PadShort PAD_LABELS[] = {
    {"Switch_", "LB", "L"},     {"Switch_", "RB", "R"},        {"Switch_", "LT", "ZL"},
    {"Switch_", "RT", "ZR"},    {"Switch_", "Plus", "+"},      {"Switch_", "Minus", "-"},
    {"PS3_", "Left_Stick_Click", "L3"}, {"PS3_", "Right_Stick_Click", "R3"},
    {nullptr, "Left_Stick_Click", "LS"}, {nullptr, "Right_Stick_Click", "RS"}, {nullptr, "Left_Stick", "L Stick"},
    {nullptr, "Right_Stick", "R Stick"}, {nullptr, "Dpad_Up", "Up"},    {nullptr, "Dpad_Down", "Down"},
    {nullptr, "Dpad_Left", "Left"},      {nullptr, "Dpad_Right", "Right"},
};

bool ends_with(const char* s, const char* tail) {
  size_t n = strlen(s), m = strlen(tail);
  // The length test comes first, since s + n - m would point before the string if the tail were
  // longer.
  return n >= m && strcmp(s + n - m, tail) == 0;
}

// Turns a picture that is absent, unfinished or empty into null, so callers need one test before
// they go on to their next fallback.
const vxm_gp_picture* made(const vxm_gp_picture* p) {
  return p && p->made && p->pixels && p->width > 0 && p->height > 0 ? p : nullptr;
}

// Lays colour over one pixel of the picture with weight r, as vxm_page_fill does.
void lay(vxm_pic_target& t, int32_t x, int32_t y, uint32_t colour, float r) {
  // Clipping here lets the drawing loops work near the edges without checks of their own, and a
  // zero weight leaves the pixel as it was.
  if (x < 0 || y < 0 || x >= t.width || y >= t.height || r <= 0) return;
  uint32_t& p = t.pixels[size_t(y) * size_t(t.width) + size_t(x)];
  p = menus::blend_over(p, colour, std::min(r, 1.0f));
}

// Pixels whose centres a box covers, clipped to the picture.
struct Span {
  // The upper ends are exclusive. A box that lies off the picture gives an end at or below its
  // start, and the loops over it do nothing.
  int32_t x0, y0, x1, y1;
};
Span span(const vxm_pic_target& t, float x, float y, float w, float h) {
  // Rounds outwards, so partly covered pixels are included: x = 2.3 with width 1 gives 2 to 4,
  // that is pixels 2 and 3. The callers work out how much each one is covered.
  return {std::max(int32_t(std::floor(x)), 0), std::max(int32_t(std::floor(y)), 0),
          std::min(int32_t(std::ceil(x + w)), t.width), std::min(int32_t(std::ceil(y + h)), t.height)};
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
  const float dx = bx - ax, dy = by - ay;
  // Projects the point onto the line and clamps to the ends. From (13, 4) to the segment (0,
  // 0)-(10, 0), t is 1.3, clamped to 1, and the distance is 5. The two ends must differ, or this
  // divides zero by zero.
  const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(px - ax - t * dx, py - ay - t * dy);
}

// The four pad symbols as strokes; false for any other label.
bool symbol(vxm_pic_target& t, const char* label, float x, float y, float w, float h) {
  static constexpr const char* NAMES[4] = {"Cross", "Circle", "Square", "Triangle"};
  static constexpr uint32_t COLOURS[4] = {0x8CB8F0, 0xF07878, 0xE89CD0, 0x48D8A8};
  int32_t kind = -1;
  for (int32_t i = 0; i < 4; ++i)
    if (strcmp(label, NAMES[i]) == 0) kind = i;
  if (kind < 0) return false;
  // v sets the symbol's size, and half is half the stroke width plus half a pixel for a soft edge.
  // In a box of 20 the stroke is 1.7 wide and half is 1.35.
  const float m = std::min(w, h), v = 0.27f * m, half = std::max(0.085f * m, 1.2f) / 2 + 0.5f;
  const float cx = x + w / 2, cy = y + h / 2;
  const Span s = span(t, x, y, w, h);
  for (int32_t py = s.y0; py < s.y1; ++py)
    for (int32_t px = s.x0; px < s.x1; ++px) {
      const float dx = float(px) + 0.5f - cx, dy = float(py) + 0.5f - cy;
      // d becomes the distance from the pixel's centre to the nearest stroke, whichever symbol is
      // drawn, so one line below can shade all four.
      float d = 0;
      switch (kind) {
        case 0: {
          const float a = 0.8f * v;
          d = std::min(segment_distance(dx, dy, -a, -a, a, a), segment_distance(dx, dy, -a, a, a, -a));
          break;
        }
        case 1: d = std::fabs(std::hypot(dx, dy) - v); break;
        case 2: {
          const float a = 0.82f * v, qx = std::fabs(dx) - a, qy = std::fabs(dy) - a;
          // Inside the parentheses is a signed distance to a filled square, negative within it.
          // Taking the absolute value leaves the outline.
          d = std::fabs(std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f));
          break;
        }
        default: {
          // Y grows downwards, so the negative value is the apex and the positive one the base.
          const float top = -1.02f * v, base = 0.78f * v, side = 1.05f * v;
          d = std::min({segment_distance(dx, dy, 0, top, -side, base), segment_distance(dx, dy, 0, top, side, base),
                        segment_distance(dx, dy, -side, base, side, base)});
          break;
        }
      }
      // Coverage is full up to half a pixel inside the stroke's edge, one half at the edge and
      // zero half a pixel beyond it.
      lay(t, px, py, COLOURS[kind], std::clamp(half - d, 0.0f, 1.0f));
    }
  return true;
}

}  // namespace

// Writes the picture's name into the caller's buffer and returns it, or returns null when the key
// has none, which callers take as the sign to use a label.
const char* vxm_key_picture_name(uint32_t code, char* buffer, size_t size) {
  if (size == 0) return nullptr;
  // Code 4 gives "A_Key_Dark" and 29 gives "Z_Key_Dark". The digit keys run 1 to 9 and then 0,
  // which the remainder handles: code 39 gives 10 % 10 = 0.
  if (code >= 4 && code <= 29) snprintf(buffer, size, "%c_Key_Dark", char('A' + code - 4));
  else if (code >= 30 && code <= 39) snprintf(buffer, size, "%d_Key_Dark", int((code - 29) % 10));
  else if (code >= 58 && code <= 69) snprintf(buffer, size, "F%d_Key_Dark", int(code - 57));
  else {
    for (const Named& n : KEY_NAMES)
      if (n.code == code) {
        snprintf(buffer, size, "%s", n.name);
        return buffer;
      }
    return nullptr;
  }
  return buffer;
}

const char* vxm_key_cap_label(const char* text, char* buffer, size_t size) {
  if (size == 0) return "";
  for (const Short& s : CAP_LABELS)
    if (strcmp(text, s.from) == 0) {
      snprintf(buffer, size, "%s", s.to);
      return buffer;
    }
  // "Keypad 7" becomes "KP7". More than two characters after the prefix leave the name as it is,
  // and "Keypad Enter" never gets here because the table has caught it.
  if (strncmp(text, "Keypad ", 7) == 0 && strlen(text + 7) >= 1 && strlen(text + 7) <= 2)
    snprintf(buffer, size, "KP%s", text + 7);
  else
    snprintf(buffer, size, "%s", text);
  return buffer;
}

const char* vxm_pad_cap_label(const char* name, char* buffer, size_t size) {
  if (size == 0) return "";
  // Cuts the name at its first underscore, so "Switch_LT" is looked up as "LT" and becomes "ZL". A
  // part with no entry is the label itself, which is how a name ending in "_Cross" reaches the
  // drawn symbol.
  const char* under = strchr(name, '_');
  const char* part = under ? under + 1 : name;
  for (const PadShort& s : PAD_LABELS)
    if ((!s.prefix || strncmp(name, s.prefix, strlen(s.prefix)) == 0) && strcmp(part, s.part) == 0) {
      snprintf(buffer, size, "%s", s.label);
      return buffer;
    }
  snprintf(buffer, size, "%s", part);
  return buffer;
}

void vxm_fit_picture(vxm_pic_target* t, const uint8_t* rgba, int32_t w, int32_t h, float bx, float by, float bw,
                     float bh) {
  if (!rgba || w <= 0 || h <= 0 || bw <= 0 || bh <= 0) return;
  // The smaller ratio keeps the proportions, and the rest of the box is split evenly. A 200 by 100
  // picture in a 50 by 50 box gets k = 0.25, so it is 50 by 25 with 12.5 free above and below.
  const float k = std::min(bw / float(w), bh / float(h));
  const float x = bx + (bw - float(w) * k) / 2, y = by + (bh - float(h) * k) / 2;
  const Span s = span(*t, x, y, float(w) * k, float(h) * k);
  // The source rows (or columns) [a, b) whose centres fall in target pixel p
  // of a picture starting at origin; when the picture is enlarged and none
  // does, the one under the pixel's centre. False outside the picture.
  const auto sources = [k](int32_t p, float origin, int32_t n, int32_t& a, int32_t& b) {
    // At k = 0.25 and origin 0, pixel 0 takes source rows 0 to 3 and pixel 1 starts at row 4, so
    // neighbours neither share a row nor skip one.
    a = std::max(int32_t(std::ceil((float(p) - origin) / k - 0.5f)), 0);
    b = std::min(int32_t(std::ceil((float(p) + 1 - origin) / k - 0.5f)), n);
    if (a < b) return true;
    // At k = 4, pixel 0 has an empty range, as no source centre falls in it, and takes row
    // floor(0.125) = 0 instead.
    a = int32_t(std::floor((float(p) + 0.5f - origin) / k));
    b = a + 1;
    return a >= 0 && a < n;
  };
  for (int32_t py = s.y0; py < s.y1; ++py) {
    int32_t r0, r1;
    if (!sources(py, y, h, r0, r1)) continue;
    for (int32_t px = s.x0; px < s.x1; ++px) {
      int32_t c0, c1;
      if (!sources(px, x, w, c0, c1)) continue;
      float sum[3] = {}, alpha = 0;
      for (int32_t r = r0; r < r1; ++r)
        for (int32_t c = c0; c < c1; ++c) {
          const uint8_t* p = rgba + 4 * (size_t(r) * size_t(w) + size_t(c));
          const float a = float(p[3]) / 255.0f;
          // Colours are weighted by their alpha, so the hidden colour of transparent pixels does
          // not tint the edges.
          for (int32_t i = 0; i < 3; ++i) sum[i] += float(p[i]) * a;
          alpha += a;
        }
      // A fully transparent patch has nothing to draw and would divide by zero below.
      if (alpha <= 0) continue;
      const uint32_t colour = uint32_t(std::lround(sum[0] / alpha)) << 16 | uint32_t(std::lround(sum[1] / alpha)) << 8 |
                              uint32_t(std::lround(sum[2] / alpha));
      // The weight is the mean alpha over the whole patch, transparent pixels included: two opaque
      // pixels out of four give 0.5.
      lay(*t, px, py, colour, alpha / float((r1 - r0) * (c1 - c0)));
    }
  }
}

void vxm_key_label_draw(vxm_pic_target* t, const char* label, float x, float y, float w, float h) {
  if (!label || !*label || w <= 0 || h <= 0) return;
  // Symbols come before the font is fetched, so they are drawn even when there is no label font.
  if (symbol(*t, label, x, y, w, h)) return;
  const stbtt_fontinfo* face = vxm_label_face();
  if (!face) return;
  // The font setting is global. It is changed after the early returns, so each path that changes
  // it also reaches the line that restores it.
  const int32_t font = vxm_menu_game_font;
  vxm_menu_game_font = 0;
  float size = 0.6f * std::min(w, h), xscale = 1;
  float width = vxm_menu_text_width(face, label, size, 1);
  if (width > 0.8f * w) {
    // Narrows the letters first, then shrinks them, and squeezes further if both limits were not
    // enough. In a 20 by 20 box with text 40 wide, xscale stops at 0.72, the size drops from 12 to
    // 8.4, and xscale ends near 0.66 so the text is 18.4 wide.
    xscale = std::max(0.72f, 0.8f * w / width);
    if (width * xscale > 0.8f * w) {
      const float shrink = std::max(0.7f, 0.8f * w / (width * xscale));
      size *= shrink;
      width *= shrink;
    }
    if (width * xscale > 0.92f * w) xscale = 0.92f * w / width;
  }
  // Measured again at the final size and scale, because the centring below depends on it.
  width = vxm_menu_text_width(face, label, size, xscale);
  // The letters go into a mask of the box (with room for overhangs), then
  // over the picture by their coverage.
  const Span s = span(*t, x - 2, y - 2, w + 4, h + 4);
  const int32_t mw = s.x1 - s.x0, mh = s.y1 - s.y0;
  // A box wholly off the picture gives a mask size of zero or less, which must not reach the
  // allocation.
  if (mw > 0 && mh > 0) {
    std::vector<uint8_t> mask(size_t(mw) * size_t(mh), 0);
    // The mask starts at s.x0, s.y0, so the text position is shifted by that much, and the loop
    // below adds it back.
    vxm_menu_text_draw(mask.data(), mw, mh, face, label, size, xscale, x + (w - width) / 2 - float(s.x0),
                       y + 0.47f * h + 0.36f * size - float(s.y0));
    for (int32_t py = 0; py < mh; ++py)
      for (int32_t px = 0; px < mw; ++px)
        if (uint8_t c = mask[size_t(py) * size_t(mw) + size_t(px)])
          lay(*t, s.x0 + px, s.y0 + py, LABEL_GREY, c / 255.0f);
  }
  vxm_menu_game_font = font;
}

void vxm_key_cap_draw(vxm_pic_target* t, const char* text, float x, float y, float w, float h) {
  char label[64];
  vxm_key_cap_label(text ? text : "", label, sizeof label);
  const float f = 0.9f * std::min(w, h);
  const size_t n = strlen(label);
  // One or two characters get a square cap, three a cap 1.3 times as wide, and longer labels 1.6
  // times. In a box 30 by 20, f is 18 and "Ctrl" gets 28.8; a narrower box limits it to w.
  const float cw = std::min(n <= 2 ? f : n == 3 ? 1.3f * f : 1.6f * f, w);
  const float cx = x + w / 2, cy = y + h / 2;
  const float m = std::min(cw, f), radius = 0.2f * m, edge = std::max(0.05f * m, 1.0f);
  // One extra pixel on each side leaves room for the soft edge.
  const Span s = span(*t, cx - cw / 2 - 1, cy - f / 2 - 1, cw + 2, f + 2);
  for (int32_t py = s.y0; py < s.y1; ++py)
    for (int32_t px = s.x0; px < s.x1; ++px) {
      const float qx = std::fabs(float(px) + 0.5f - cx) - (cw / 2 - radius);
      const float qy = std::fabs(float(py) + 0.5f - cy) - (f / 2 - radius);
      // The signed distance to a rounded rectangle, negative inside. The corner radius was taken
      // off qx and qy beforehand and is subtracted again here, which rounds the corners.
      const float d =
          std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f)) + std::min(std::max(qx, qy), 0.0f) - radius;
      // Pixels less than edge inside the outline get the border colour and deeper ones the fill.
      // The weight fades across one pixel around the outline.
      lay(*t, px, py, -d < edge ? CAP_EDGE : CAP_INSIDE, std::clamp(0.5f - d, 0.0f, 1.0f));
    }
  vxm_key_label_draw(t, label, cx - cw / 2, cy - f / 2, cw, f);
}

// Tries the key's own picture, then a ready-made label picture, then the blank key with the text
// drawn on it, and last a cap drawn entirely here. The first one available is used.
void vxm_key_picture_draw(vxm_pic_target* t, uint32_t code, float x, float y, float w, float h) {
  char name[40];
  if (vxm_key_picture_name(code, name, sizeof name))
    if (const vxm_gp_picture* p = made(vxm_gp_prompt(name))) {
      vxm_fit_picture(t, p->pixels, p->width, p->height, x, y, w, h);
      return;
    }
  char text[64] = "";
  ptab::shell_call([code, &text](const vxm_shell& s) {
    s.bind_input_name(code, text, sizeof text);
    return 0;
  });
  // Until this reports ready, the label and blank pictures are not asked for and the drawn cap
  // stands in. The page's repaint key includes the same state, so the panel is painted again when
  // it changes.
  if (vxm_gp_ready()) {
    if (const vxm_gp_picture* p = made(vxm_gp_key_label(text))) {
      vxm_fit_picture(t, p->pixels, p->width, p->height, x, y, w, h);
      return;
    }
    if (const vxm_gp_picture* p = made(vxm_gp_prompt(VXM_GP_BLANK_KEY))) {
      vxm_fit_picture(t, p->pixels, p->width, p->height, x, y, w, h);
      // Repeats the fit of vxm_fit_picture to find where the blank key landed, so the text is
      // centred and sized on the key and not on the wider box.
      const float k = std::min(w / float(p->width), h / float(p->height));
      const float fw = float(p->width) * k, fh = float(p->height) * k;
      vxm_key_label_draw(t, text, x + (w - fw) / 2, y + (h - fh) / 2, fw, fh);
      return;
    }
  }
  vxm_key_cap_draw(t, text, x, y, w, h);
}

void vxm_pad_button_draw(vxm_pic_target* t, const char* name, float x, float y, float w, float h) {
  if (!name || !*name) return;
  if (const vxm_gp_picture* p = made(vxm_gp_prompt(name))) {
    vxm_fit_picture(t, p->pixels, p->width, p->height, x, y, w, h);
    return;
  }
  // A keyboard picture that is missing is left undrawn. Without this, "A_Key_Dark" would be cut at
  // its underscore and shown as a cap reading "Key_Dark".
  if (ends_with(name, "_Key_Dark") || strcmp(name, VXM_GP_BLANK_KEY) == 0) return;
  char label[64];
  // The shortened label passes through vxm_key_cap_label once more inside the call, where it stays
  // as it is unless that table lists it.
  vxm_key_cap_draw(t, vxm_pad_cap_label(name, label, sizeof label), x, y, w, h);
}
