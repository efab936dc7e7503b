// The test title's Direct3D scenes: a frame of screen-space quads drawn
// through the interception's wrappers on guest resources the title's data
// holds (a flat quad, a swizzled texture, a visibility test around a 100 x 50
// quad, a half-transparent quad), and a frame loop for the lingering title.
// The layout and the scenes' own values are shared with the tests that
// compute the expected pictures.
#pragma once

#include <cstdint>

#include "tests/title/title_d3d.h"

enum : uint32_t {
  // Where the scenes' own data lies in the title's Direct3D data section,
  // after the interception scenario's.
  TD3S_OA = 0x003DD000,  // "D:\d3d-scenes"
  TD3S_NAME = 0x003DD010,
  TD3S_NAME_TEXT = 0x003DD020,
  TD3S_FRAMES_OA = 0x003DD040,  // "D:\d3d-frames": the lingering title presents
  TD3S_FRAMES_NAME = 0x003DD050,
  TD3S_FRAMES_NAME_TEXT = 0x003DD060,
  TD3S_INTERVAL = 0x003DD080,  // 64-bit relative wait of 10 ms
  TD3S_FRAMES_STATE = 0x003DD090,  // 0 not looked yet, 1 presenting, 2 not
  TD3S_COUNT = 0x003DD094,  // the scenes' loop counter
  TD3S_BLOCK = 0x003DD098,  // contiguous memory of the resources' data (0: not yet)
  TD3S_TEXTS = 0x003DD100,  // 0x40 bytes each
  TD3S_TARGET = 0x003DD600,  // colour surface header
  TD3S_TEXTURE = 0x003DD620,  // 8 x 8 swizzled A8R8G8B8 texture header
  TD3S_VB = 0x003DD640,  // vertex buffer header
  TD3S_DXT1_TEXTURE = 0x003DD660,  // 8 x 8 DXT1 texture header
  TD3S_SMALL = 0x003DD680,  // 16 x 16 colour surface header
  TD3S_SMALL_TEXTURE = 0x003DD6A0,  // the same memory as a linear texture
  TD3S_P8_TEXTURE = 0x003DD6C0,  // 8 x 8 P8 texture header
  TD3S_PALETTE = 0x003DD6E0,  // its palette's header
  TD3S_REPORTS = 0x003DD800,  // visibility result records, 16 bytes each
  TD3S_RAMP = 0x003DD900,  // the identity gamma ramp: red, green, blue, 256 bytes each
  // The resources' data as the image holds it; the title copies it into
  // contiguous memory, where the chip reads it: vertices, the two textures'
  // texels, the colour target and the small target.
  TD3S_VERTICES = 0x003DE000,
  TD3S_TEXELS = 0x003DF000,  // A8R8G8B8 texels, the DXT1 blocks, P8 indices, the palette
  TD3S_TEXEL_BYTES = 0x600,
  TD3S_BLOCK_TEXELS = 0x1000,
  TD3S_BLOCK_DXT1 = 0x1100,
  TD3S_BLOCK_P8 = 0x1180,
  TD3S_BLOCK_PALETTE = 0x1200,
  TD3S_BLOCK_TARGET = 0x2000,
  // The game's tables the library writes without an intercepted call.
  TD3S_STAGE_TABLE = 0x003D5D10,  // four stages of 128 bytes
  TD3S_RENDER_STATES = 0x003D8548,
  // The colour target: linear A8R8G8B8.
  TD3S_WIDTH = 640,
  TD3S_HEIGHT = 480,
  TD3S_BLOCK_SMALL = TD3S_BLOCK_TARGET + TD3S_WIDTH * TD3S_HEIGHT * 4,
  TD3S_BLOCK_SIZE = TD3S_BLOCK_SMALL + 16 * 16 * 4,
  // Colours.
  TD3S_CLEAR = 0xFF102040,
  TD3S_FRAMES_CLEAR = 0xFF303030,
};

// The scenes' quads in screen space: columns [x0, x1) and rows [y0, y1)
// covered at render scale 1, their diffuse colour, their strip in the vertex
// buffer (pairs of a top and a bottom vertex, the coordinates running from 0
// to `uv` across), and what stage 0 shows. The textured quad has eight
// vertices, more than a flat draw's six: it takes the 3D draws' shaders and
// pipeline.
struct TitleD3dQuad {
  uint32_t x0, y0, x1, y1, argb, first, count;
  float uv;
};
enum : uint32_t {
  TD3S_FLAT,
  TD3S_TEXTURED,  // the 8 x 8 swizzled A8R8G8B8 texture
  TD3S_VISIBLE,  // inside a visibility test
  TD3S_BLENDED,  // source alpha over the clear colour
  TD3S_DXT1,  // the 8 x 8 DXT1 texture: red, green, blue and white blocks
  TD3S_ALPHA_DROPPED,  // alpha 7Fh against the alpha test's "greater than 80h"
  TD3S_ALPHA_KEPT,
  TD3S_FROM_TARGET,  // the small target as a linear texture, in texels
  TD3S_P8,  // the P8 texture: every index 1, whose colour the second frame changes
  TD3S_QUADS,
  TD3S_SMALL_QUAD = TD3S_QUADS,  // drawn into the small target
  TD3S_QUAD_ROWS,
};
inline constexpr TitleD3dQuad kTitleD3dQuads[TD3S_QUAD_ROWS] = {
    {16, 16, 80, 48, 0xFFFF0000, 0, 4, 1},
    {96, 16, 160, 80, 0xFFFFFFFF, 4, 8, 1},
    {200, 100, 300, 150, 0xFF00FF00, 12, 4, 1},
    {320, 16, 352, 48, 0x80FF0000, 16, 4, 1},
    {176, 16, 208, 48, 0xFFFFFFFF, 20, 4, 1},
    {368, 16, 384, 48, 0x7F00FF00, 24, 4, 1},
    {384, 16, 400, 48, 0xFF00FFFF, 28, 4, 1},
    {416, 16, 448, 48, 0xFFFFFFFF, 32, 4, 16},
    {464, 16, 496, 48, 0xFFFFFFFF, 42, 4, 1},
    {0, 0, 8, 16, 0xFFFFFF00, 36, 4, 1},
};
// The small target: 16 x 16, cleared to TD3S_SMALL_CLEAR, its left half
// covered by the small quad.
enum : uint32_t { TD3S_SMALL_SIDE = 16, TD3S_SMALL_CLEAR = 0xFF123456 };
// A line strip of width 3 along row `y` from column x0 to x1 (pixel centres),
// its two vertices after the quads'.
struct TitleD3dLine {
  uint32_t x0, x1, y, argb, first;
  float width;
};
inline constexpr TitleD3dLine kTitleD3dLine = {40, 300, 240, 0xFFFFFFFF, 40, 3.0f};
enum : uint32_t { TD3S_VERTEX_COUNT = 46 };
// Palette entry 1 in the first frame and the second.
enum : uint32_t { TD3S_P8_FIRST = 0xFFFF0000, TD3S_P8_SECOND = 0xFF0000FF };
// DXT1 block colours (5:6:5) of the four 4 x 4 blocks in swizzled order.
inline constexpr uint16_t kTitleD3dDxt1[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
// The texel at (x, y) of the 8 x 8 texture.
constexpr uint32_t title_d3d_texel(uint32_t x, uint32_t y) {
  return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40;
}

enum : uint32_t {
  TD3S_T_TAKEN,
  TD3S_T_WAITED,
  TD3S_T_LIBRARY,
  TD3S_T_DRAWN,
  TD3S_T_VISIBLE,
  TD3S_T_STACK,
  TD3S_T_DONE,
  TD3S_T_COUNT
};
inline constexpr const char* kTitleD3dScenesTexts[TD3S_T_COUNT] = {
    "d3d scenes: SetRenderState_Simple returned ",
    "d3d scenes: presents before the renderer took calls ",
    "d3d scenes: library's SetRenderState_Simple runs ",
    "d3d scenes: DrawVertices returned ",
    "d3d scenes: visible pixels ",
    "d3d scenes: stack moved by ",
    "d3d scenes: done ",
};
inline constexpr char kTitleD3dScenesFlag[] = "D:\\d3d-scenes";
inline constexpr char kTitleD3dFramesFlag[] = "D:\\d3d-frames";

// The scenes' contiguous memory, placed once: vertices, textures and the
// two colour targets, the headers' data words pointing there; eax and the
// result hold its address (0: none).
uint32_t title_d3d_scenes_place(uint32_t return_va);

extern "C" {
// The scenes (two frames, the second drawing the P8 quad again after its
// palette changed); they run only with "D:\d3d-scenes" in the game folder.
void sub_003D2C00(void) __attribute__((weak));
// One frame of the lingering title (identity gamma ramp, clear and present)
// when "D:\d3d-frames" is in the game folder, else nothing.
void sub_003D2F00(void) __attribute__((weak));
}
