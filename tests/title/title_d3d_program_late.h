// The Direct3D program's scenes 5 to 8 and what the title puts in place before
// its first Direct3D call: its own entries in the front end's hook table
// (display shape, 2D-screen flags, the four overlay pictures) and the game
// words above the loaded image. The scenes' values are shared with the tests
// that compute the expected pictures.
//
// 5: a 2D menu at 21:9: the game lays it for 16:9, so the back end squeezes
//    it into the middle and fills the side bars with the colours along the
//    inner edges; a gamma ramp on the picture and the four overlay layers.
// 6: a fixed-function quad moving right under a camera turning left, for
//    the intermediate pictures of frame interpolation.
// 7: a HUD at 16:9 laid for 4:3: corner icons keep their corners, a gauge
//    its side and a box the centre, each narrowed by the display's shape.
// 8: the game's glow chain (bright extraction, two four-tap blurs, additive
//    composite) over a picture with a bright square.
#pragma once

#include <cmath>
#include <cstdint>

#include "tests/title/title_d3d_program.h"

enum : uint32_t {
  // The scenes' own data, in the range the layout gives them.
  TD3L_BLOCK = TD3P_DATA_LATE + 0x000,  // contiguous memory of vertices and targets (0: not yet)
  TD3L_VB_SCREEN = TD3P_DATA_LATE + 0x040,  // screen-space quads, 28 bytes a vertex
  TD3L_VB_WORLD = TD3P_DATA_LATE + 0x060,  // position and diffuse, 16 bytes
  TD3L_VB_GLOW = TD3P_DATA_LATE + 0x080,  // screen position and four coordinate pairs, 48 bytes
  TD3L_VIEWPORT = TD3P_DATA_LATE + 0x100,  // the whole target, depth 0 to 1
  TD3L_IDENTITY = TD3P_DATA_LATE + 0x140,
  TD3L_PROJECTION = TD3P_DATA_LATE + 0x180,
  TD3L_VIEW = TD3P_DATA_LATE + 0x1C0,  // this frame's
  TD3L_WORLD = TD3P_DATA_LATE + 0x200,
  TD3L_RAMP = TD3P_DATA_LATE + 0x300,  // red, green, blue: 256 bytes each
  TD3L_IDENTITY_RAMP = TD3P_DATA_LATE + 0x600,
  // The glow chain's targets and textures (the same memory), and its two
  // pixel shaders (objects; definitions at +12).
  TD3L_GLOW_BRIGHT = TD3P_DATA_LATE + 0x900,  // 256 x 256 target
  TD3L_GLOW_BRIGHT_TEX = TD3P_DATA_LATE + 0x920,
  TD3L_GLOW_WIDE = TD3P_DATA_LATE + 0x940,  // 256 x 128
  TD3L_GLOW_WIDE_TEX = TD3P_DATA_LATE + 0x960,
  TD3L_GLOW_SMALL = TD3P_DATA_LATE + 0x980,  // 128 x 128
  TD3L_GLOW_SMALL_TEX = TD3P_DATA_LATE + 0x9A0,
  TD3L_SCENE_TEX = TD3P_DATA_LATE + 0x9C0,  // the program's colour target as a texture
  TD3L_PS_BRIGHT = TD3P_DATA_LATE + 0xA00,
  TD3L_PS_BLUR = TD3P_DATA_LATE + 0xB00,
  // The game's resource table points at this section header ("KMD").
  TD3L_SECTION = TD3P_DATA_LATE + 0x1000,
  TD3L_SECTION_END = TD3P_DATA_LATE + 0x1100,
  // Offsets in the block.
  TD3L_O_SCREEN = 0x0000,
  TD3L_O_WORLD = 0x2000,
  TD3L_O_GLOW = 0x2100,
  TD3L_O_BRIGHT = 0x10000,
  TD3L_O_WIDE = 0x50000,
  TD3L_O_SMALL = 0x70000,
  TD3L_BLOCK_SIZE = 0x80000,
};

// The target every program scene draws into, as the first scenes' target.
enum : uint32_t { TD3L_WIDTH = 640, TD3L_HEIGHT = 480 };

// ---- The title's entries in the hook table -------------------------------------------

// The title's 21:9 display aspect, and the HUD shape of each display: 4:3
// outside scenes 5 and 7.
inline constexpr float kLateAspect219 = 64.0f / 27.0f;
inline constexpr float kLateShape219 = (4.0f / 3.0f) / kLateAspect219;  // 0.5625
inline constexpr float kLateShape169 = 0.75f;

// The overlay pictures, each one colour (premultiplied, opaque) over a
// transparent rest: the frame-rate and version texts' visible parts, the
// whole 64 x 64 crosshair and the whole 384 x 312 quick menu. They show in
// scene 5 only.
struct TitleLateLayer {
  uint32_t width, height, argb;
};
inline constexpr TitleLateLayer kLateFps = {96, 40, 0xFF00C0FF};
inline constexpr TitleLateLayer kLateVersion = {128, 24, 0xFFFFC000};
inline constexpr TitleLateLayer kLateCrosshair = {64, 64, 0xFFFF00FF};
inline constexpr TitleLateLayer kLateQuick = {384, 312, 0xFF40FF40};

// ---- Scene 5: the 2D menu at 21:9 -----------------------------------------------------

// Rectangles in guest pixels as the game lays them for 16:9 (columns
// [x0, x1), rows [y0, y1)), untextured, drawn in this order.
struct TitleLateRect {
  uint32_t x0, y0, x1, y1, argb;
};
enum : uint32_t { TD3L_MENU_LEFT, TD3L_MENU_RIGHT, TD3L_MENU_BOX, TD3L_MENU_RECTS };
inline constexpr TitleLateRect kLateMenu[TD3L_MENU_RECTS] = {
    {0, 0, 320, 480, 0xFF2060A0},
    {320, 0, 640, 480, 0xFFA04020},
    {200, 160, 440, 320, 0xFFE0E0E0},
};
inline constexpr uint32_t kLateMenuClear = 0xFF000000;
// The picture's gamma ramp: red inverted, green as it is, blue halved.
constexpr uint8_t title_late_ramp(uint32_t channel, uint32_t v) {
  return uint8_t(channel == 0 ? 255 - v : channel == 1 ? v : v / 2);
}

// ---- Scene 6: the moving quad under the turning camera -------------------------------

// A quad of side `side` world units in the plane z = `depth`, its centre at
// x = x0 + step * frame; the camera at the origin turns left about the
// vertical axis by `turn` degrees a frame from `yaw0`; the projection scales
// x and y by `focal` (x = focal * x / z in the picture's -1..1 range).
// With focal 2 at depth 10, `step` is 100 pixels of the 640-pixel target.
struct TitleLateMotion {
  float side, depth, x0, step, yaw0, turn, focal;
  uint32_t argb;
};
inline constexpr TitleLateMotion kLateMotion = {1.0f, 10.0f, -3.5f, 1.5625f, 0.0f, 10.0f, 2.0f, 0xFFFFD040};
inline constexpr uint32_t kLateMotionClear = 0xFF101830;
// Row-major matrices with row vectors, as the library takes them.
inline void title_late_motion_world(uint32_t frame, float out[16]) {
  const TitleLateMotion& m = kLateMotion;
  const float w[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, m.x0 + m.step * float(frame), 0, m.depth, 1};
  for (int i = 0; i < 16; ++i) out[i] = w[i];
}
inline void title_late_motion_view(uint32_t frame, float out[16]) {
  const TitleLateMotion& m = kLateMotion;
  const double a = (double(m.yaw0) + double(m.turn) * frame) * 3.14159265358979323846 / 180.0;
  const float c = float(std::cos(a)), s = float(std::sin(a));
  const float v[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) out[i] = v[i];
}
// Depth 1 to 100 into 0..1, w = z.
inline void title_late_motion_projection(float out[16]) {
  const float f = kLateMotion.focal, zn = 1.0f, zf = 100.0f, q = zf / (zf - zn);
  const float p[16] = {f, 0, 0, 0, 0, f, 0, 0, 0, 0, q, 1, 0, 0, -q * zn, 0};
  for (int i = 0; i < 16; ++i) out[i] = p[i];
}

// ---- Scene 7: the HUD at 16:9 ---------------------------------------------------------

// Laid for 4:3, untextured: two top corner icons, a tall gauge at the right
// (its frame, then its fill) and a message box in the middle.
enum : uint32_t { TD3L_HUD_ICON_LEFT, TD3L_HUD_ICON_RIGHT, TD3L_HUD_GAUGE, TD3L_HUD_FILL, TD3L_HUD_BOX, TD3L_HUD_RECTS };
inline constexpr TitleLateRect kLateHud[TD3L_HUD_RECTS] = {
    {20, 16, 84, 64, 0xFFFF4040},  {556, 16, 620, 64, 0xFF40FF40},   {580, 150, 612, 400, 0xFF303030},
    {586, 250, 606, 394, 0xFF40C0FF}, {200, 300, 440, 380, 0xFFE0E0A0},
};
inline constexpr uint32_t kLateHudClear = 0xFF204020;
// Where the back end anchors each element (0 left, 1 centre, 2 right).
inline constexpr uint32_t kLateHudAnchor[TD3L_HUD_RECTS] = {0, 2, 2, 2, 1};

// ---- Scene 8: the glow chain ----------------------------------------------------------

// The picture: cleared dark with a white square. The chain reads it into
// 256 x 256 (bilinear, texel coordinates), blurs that vertically into
// 256 x 128 and horizontally into 128 x 128 (four bilinear taps at
// +1/128, +3/128, -1/128 and -3/128 of the texture, each weighted by the
// combiner factor 40h / 255), and lays the result additively over the whole
// picture through stage 0 as 2 x texture x texture factor.
inline constexpr uint32_t kLateGlowClear = 0xFF102040;
inline constexpr TitleLateRect kLateGlowSquare = {240, 160, 400, 320, 0xFFFFFFFF};
inline constexpr float kLateGlowTaps[4] = {1.0f / 128, 3.0f / 128, -1.0f / 128, -3.0f / 128};
inline constexpr uint32_t kLateGlowFactor = 0x40404040, kLateGlowTextureFactor = 0x80808080;
enum : uint32_t { TD3L_GLOW_BRIGHT_SIDE = 256, TD3L_GLOW_WIDE_HEIGHT = 128, TD3L_GLOW_SMALL_SIDE = 128 };
