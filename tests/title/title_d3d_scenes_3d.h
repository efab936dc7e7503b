// The test title's 3D scenes: a frame drawn through the interception's
// wrappers on the colour target of the first scenes: stencil, a point sprite
// reading stage 3, a fixed-function triangle lit by a directional and a point
// light with linear fog, a shadow-map compare, a vertex-program triangle
// shaded by a register combiner, triangles from a layout the GPU reads; two
// visibility tests (600 draws, and draws over two frames); then a last frame
// of the same triangles from a stride-18 layout that is converted on the CPU.
// The layout and the scenes' own values are shared with the tests that
// compute the expected pictures.
#pragma once

#include <cstdint>

#include "tests/title/title_d3d_scenes.h"

enum : uint32_t {
  // The scenes' data in the title's Direct3D data section.
  TD3X_OA = 0x003E0000,  // "D:\d3d-scenes-3d"
  TD3X_NAME = 0x003E0010,
  TD3X_NAME_TEXT = 0x003E0020,
  TD3X_COUNT = 0x003E0040,
  TD3X_BLOCK = 0x003E0044,  // the scenes' contiguous memory (0: not yet)
  TD3X_TEXTS = 0x003E0100,  // 0x40 bytes each
  // Headers.
  TD3X_DEPTH = 0x003E0400,  // 640 x 480 depth and stencil surface
  TD3X_SHADOW_DEPTH = 0x003E0420,  // 16 x 16 depth surface
  TD3X_SHADOW_TEXTURE = 0x003E0440,  // the same memory as a texture
  TD3X_SPRITE_TEXTURE = 0x003E0460,  // 2 x 2 A8R8G8B8
  TD3X_VB = 0x003E0480,  // screen-space vertices, 28 bytes
  TD3X_VB_SPRITE = 0x003E04A0,  // 20 bytes
  TD3X_VB_LIT = 0x003E04C0,  // position and normal, 24 bytes
  TD3X_VB_GPU = 0x003E04E0,  // position and diffuse, 16 bytes
  TD3X_VB_CPU = 0x003E0500,  // the same, 18 bytes apart
  TD3X_VB_SHADOW = 0x003E0520,  // screen position, diffuse, four coordinates: 36 bytes
  TD3X_VB_QUAD = 0x003E0540,  // position and diffuse, 16 bytes
  TD3X_VIEWPORT_LIT = 0x003E0560,
  TD3X_VIEWPORT_LAYOUT = 0x003E0580,
  TD3X_VIEWPORT_FULL = 0x003E05A0,
  TD3X_LIGHTS = 0x003E0600,  // two of 104 bytes
  TD3X_IDENTITY = 0x003E0700,
  TD3X_PROJECTION = 0x003E0740,
  TD3X_MATERIAL = 0x003E0780,
  TD3X_DECLARATION = 0x003E0800,
  TD3X_PROGRAM = 0x003E0840,  // header word, then the microcode
  TD3X_VS_HANDLE = 0x003E08C0,  // where CreateVertexShader leaves the handle
  TD3X_PIXEL_SHADER = 0x003E0900,  // the object; its definition at +12
  TD3X_SHIFTED = 0x003E0A00,  // a world matrix moving the visibility quad
  TD3X_PS_CONSTANT = 0x003E0A40,  // c0 of the pixel shader: four floats
  // The resources' data as the image holds it, copied into the block.
  TD3X_DATA = 0x003E1000,
  TD3X_O_SCREEN = 0x000,
  TD3X_O_SPRITE = 0x400,
  TD3X_O_SPRITE_TEXELS = 0x440,
  TD3X_O_LIT = 0x480,
  TD3X_O_GPU = 0x500,
  TD3X_O_CPU = 0x600,
  TD3X_O_SHADOW = 0x700,
  TD3X_O_QUAD = 0x840,
  TD3X_DATA_BYTES = 0x900,
  TD3X_BLOCK_SHADOW_DEPTH = 0x1000,
  TD3X_BLOCK_DEPTH = 0x2000,
  TD3X_BLOCK_SIZE = TD3X_BLOCK_DEPTH + TD3S_WIDTH * TD3S_HEIGHT * 4,
  // The vertex-shader handle the library hands out (an object, bit 0 set).
  TD3X_VS = 0x003E08E1,
};

// Screen-space quads of the 28-byte layout: columns [x0, x1), rows [y0, y1)
// at render scale 1, white unless said, their first vertex.
struct TitleD3d3Rect {
  uint32_t x0, y0, x1, y1, argb, first;
};
enum : uint32_t {
  TD3X_STENCIL_MARK,  // writes stencil 1 only
  TD3X_STENCIL_FILL,  // green where the stencil equals 1
  TD3X_VIS_MANY,  // drawn 600 times inside one test
  TD3X_RECTS,
};
inline constexpr TitleD3d3Rect kTitleD3d3Rects[TD3X_RECTS] = {
    {40, 40, 80, 80, 0xFFFF0000, 0},
    {20, 20, 100, 100, 0xFF00FF00, 4},
    {120, 104, 130, 114, 0xFFFFFFFF, 8},
};
enum : uint32_t { TD3X_VIS_DRAWS = 600, TD3X_VIS_QUERIES = 512 };

// The vertex-program triangle: corners (x0, y0), (x0 + side, y0) and
// (x0, y0 + side) on pixel edges, the 8 x 8 texture of the first scenes
// across it, diffuse `argb`; the combiner adds `constant`, set as c0 through
// SetPixelShaderConstant (the definition maps c0 to every stage's factor 0).
struct TitleD3d3Program {
  uint32_t x0, y0, side, argb, constant, first;
};
inline constexpr TitleD3d3Program kTitleD3d3Program = {240, 120, 64, 0xFF80FF40, 0xFF102030, 12};
enum : uint32_t { TD3X_SCREEN_VERTICES = 15 };

// The point sprite: 16 pixels wide with its centre on the pixel edge at
// (x, y), stage 3's 2 x 2 texture red, green (top), blue, white (bottom).
struct TitleD3d3Sprite {
  float x, y, size;
};
inline constexpr TitleD3d3Sprite kTitleD3d3Sprite = {167.5f, 59.5f, 16.0f};
inline constexpr uint32_t kTitleD3d3SpriteTexels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};

// The lit triangle in a 64 x 64 viewport: world units of 0.1 fill it
// (projection x and y scaled by 10), its lower-left half at depth 0.25 facing
// the viewer. Material diffuse (0.5, 0.25, 1), ambient light 20h, a
// directional light of 0.4 shining into the picture, a far point light of
// 0.2 in front; linear fog from 0 to 1 towards green.
struct TitleD3d3Viewport {
  uint32_t x, y, width, height;
};
inline constexpr TitleD3d3Viewport kTitleD3d3Lit = {240, 16, 64, 64};
inline constexpr float kTitleD3d3LitDepth = 0.25f;
inline constexpr float kTitleD3d3Diffuse[3] = {0.5f, 0.25f, 1.0f};
inline constexpr uint32_t kTitleD3d3Ambient = 0xFF202020;
inline constexpr float kTitleD3d3Directional = 0.4f, kTitleD3d3Point = 0.2f;
inline constexpr float kTitleD3d3FogStart = 0.0f, kTitleD3d3FogEnd = 1.0f;
inline constexpr uint32_t kTitleD3d3FogColour = 0xFF00FF00;

// A visibility test over two frames: a fixed-function quad in each, in a
// viewport over the whole target, its clip-space corners on the pixel edges
// of this rectangle; the second frame's world matrix moves it right by
// `shift` pixels. A fixed-function draw that pairs with the last frame's and
// moved makes the recording back end replay the frame for an intermediate
// picture.
inline constexpr TitleD3d3Rect kTitleD3d3Vis = {140, 104, 150, 114, 0xFFFFFFFF, 0};
inline constexpr uint32_t kTitleD3d3VisShift = 20;

// The shadow map: 16 x 16 cleared to depth 0.5, compared by the game's LESS
// with references 0.25 (left quad) and 0.75 (right quad) of 16 x 16 pixels.
inline constexpr uint32_t kTitleD3d3ShadowX = 320, kTitleD3d3ShadowY = 16;
inline constexpr float kTitleD3d3ShadowClear = 0.5f, kTitleD3d3ShadowRefs[2] = {0.25f, 0.75f};

// The layout triangles: three, in clip space, in this viewport; drawn in the
// first frame from the 16-byte layout and in the last from the 18-byte one.
// Their colour bytes are ones whose division by 255 (the CPU path) and
// multiplication by 1/255 (the GPU's fetch on lavapipe) give the same float:
// for the other half of the bytes the two differ in the last bit, which
// turns the rounding of an interpolated pixel now and then.
inline constexpr TitleD3d3Viewport kTitleD3d3Layout = {400, 16, 128, 64};
struct TitleD3d3Vertex {
  float x, y, z;
  uint32_t argb;
};
inline constexpr TitleD3d3Vertex kTitleD3d3Triangles[9] = {
    {-0.93f, -0.81f, 0.5f, 0xFF20B040}, {0.31f, 0.87f, 0.5f, 0xFF4080FF}, {0.97f, -0.33f, 0.5f, 0xFFFF8000},
    {-0.55f, 0.95f, 0.3f, 0xFFFFFFFF}, {-0.12f, 0.13f, 0.3f, 0xFF10202C}, {-0.99f, 0.41f, 0.3f, 0xFFB0B000},
    {0.45f, -0.97f, 0.7f, 0xFF00FFFF}, {0.99f, 0.99f, 0.7f, 0xFFFF00FF}, {0.62f, -0.05f, 0.7f, 0xFF808080},
};

enum : uint32_t {
  TD3X_T_WAITED,
  TD3X_T_MANY,
  TD3X_T_TWO_FRAMES,
  TD3X_T_STACK,
  TD3X_T_DONE,
  TD3X_T_COUNT
};
inline constexpr const char* kTitleD3d3Texts[TD3X_T_COUNT] = {
    "d3d scenes 3d: presents before the renderer took calls ",
    "d3d scenes 3d: visible pixels of 600 draws ",
    "d3d scenes 3d: visible pixels over two frames ",
    "d3d scenes 3d: stack moved by ",
    "d3d scenes 3d: done ",
};
inline constexpr char kTitleD3d3Flag[] = "D:\\d3d-scenes-3d";

// Pieces of these scenes that the Direct3D program draws again, each on the
// colour target of the first scenes.
namespace td3x {
// The scenes' contiguous memory, placed once; eax and the result hold it.
uint32_t place_resources(uint32_t return_va);
// The lit and fogged triangle in its viewport (the viewport stays set).
void draw_lit(uint32_t return_va);
// The shadow map's two quads, beside the target's own depth-less binding.
void draw_shadow(uint32_t return_va);
}  // namespace td3x

extern "C" {
// The 3D scenes; they run only with "D:\d3d-scenes-3d" in the game folder.
void sub_003D3000(void) __attribute__((weak));
}
