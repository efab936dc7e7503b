// The Direct3D program's own data and the values of its first four scenes,
// shared by the title's code and image and by the tests that compute the
// expected pictures (and, for scenes 1 and 3, by the push buffer that draws
// the same scenes on the chip).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/title/title_d3d_program.h"

enum : uint32_t {
  // The program's state, around the words the layout fixes.
  TD3P_OA = TD3P_DATA + 0x000,  // "D:\d3d-program"
  TD3P_NAME = TD3P_DATA + 0x010,
  TD3P_NAME_TEXT = TD3P_DATA + 0x020,
  TD3P_LONG_OA = TD3P_DATA + 0x080,  // "D:\d3d-program-long"
  TD3P_LONG_NAME = TD3P_DATA + 0x090,
  TD3P_LONG_NAME_TEXT = TD3P_DATA + 0x0A0,
  TD3P_EVENT = TD3P_DATA + 0x0C0,  // set by the frame thread when it is done
  TD3P_THREAD_HANDLE = TD3P_DATA + 0x0D0,
  TD3P_LIMIT = TD3P_DATA + 0x0D4,  // frames to run, 0: one pass through the scenes
  TD3P_COUNT = TD3P_DATA + 0x0D8,  // presents before the renderer took the calls
  TD3P_BLOCK = TD3P_DATA + 0x0DC,  // the scenes' contiguous memory (0: not yet)
  TD3P_HEADERS = TD3P_DATA + 0x0E0,  // the resource headers in the guest heap (0: not yet)
  TD3P_HOLD = TD3P_DATA + 0x0E4,  // 1: each frame is held for the window to show it, 2: longer
  TD3P_TEXTS = TD3P_DATA + 0x100,  // 0x40 bytes each
  TD3P_HOLD_OA = TD3P_DATA + 0x2A0,  // "D:\d3d-program-hold"
  TD3P_HOLD_NAME = TD3P_DATA + 0x2B0,
  TD3P_HOLD_NAME_TEXT = TD3P_DATA + 0x2C0,
  TD3P_HOLD_FRAME = TD3P_DATA + 0x2E0,  // 64-bit relative waits: after each frame,
  TD3P_HOLD_START = TD3P_DATA + 0x2E8,  // and before the first
  TD3P_HOLD_LONG = TD3P_DATA + 0x2F0,  // after each frame with the long hold
  TD3P_SCENE_TABLE = TD3P_DATA + 0x300,  // the scenes' routines, called through the table
  TD3P_VS_HANDLES = TD3P_DATA + 0x340,  // where CreateVertexShader leaves scene 1's and scene 3's handles
  TD3P_VS_OBJECTS = TD3P_DATA + 0x360,  // the library's two vertex-shader objects, 0x20 bytes each
  TD3P_PS_CONSTANT = TD3P_DATA + 0x3A0,  // scene 3's pixel-shader c0: four floats
  TD3P_FULL_VIEWPORT = TD3P_DATA + 0x3C0,  // the whole 640 x 480 target
  // What the image holds and boot copies: the vertex-shader declaration, the
  // two programs (header word, then the microcode), the two pixel-shader
  // definitions, the resource headers (into the guest heap) and the
  // vertices (into contiguous memory).
  TD3P_DECLARATION = TD3P_DATA + 0x400,
  TD3P_PROGRAMS = TD3P_DATA + 0x440,  // 0x80 bytes each
  TD3P_PS_DEFS = TD3P_DATA + 0x540,  // 0x100 bytes each (the definition's 240 bytes)
  TD3P_HEADER_IMAGE = TD3P_DATA + 0x740,  // the headers as the heap receives them
  TD3P_VERTEX_IMAGE = TD3P_DATA + 0x800,
  TD3P_HOLD_LONG_OA = TD3P_DATA + 0xA00,  // "D:\d3d-program-hold-long"
  TD3P_HOLD_LONG_NAME = TD3P_DATA + 0xA10,
  TD3P_HOLD_LONG_NAME_TEXT = TD3P_DATA + 0xA20,
  TD3P_DATA_SCENES_END = TD3P_DATA_LATE,
  // The guest-heap block of headers: the vertex buffer at +0, the pixel
  // shaders' objects (definition at +12) at +0x20 and +0x120.
  TD3P_H_VB = 0x000,
  TD3P_H_PS1 = 0x020,
  TD3P_H_PS3 = 0x120,
  TD3P_HEADER_BYTES = 0x220,
  // The vertices: scene 1's quads as strips, scene 3's triangle.
  TD3P_V_SWIZZLED = 0,
  TD3P_V_DXT1 = 4,
  TD3P_V_TRIANGLE = 8,
  TD3P_VERTEX_COUNT = 11,
  // ExAllocatePool, after the GPU scenario's imports.
  TD3P_IMPORT_HEAP = 21,
};

// The simple render states the title keeps in the game's table
// (TD3_SIMPLE_METHODS), and the values its boot leaves there: alpha test and
// blending off, all four colour channels written.
struct TitleD3dSimpleState {
  uint32_t method, value;
};
inline constexpr TitleD3dSimpleState kTitleD3dSimpleStates[] = {
    {0x300, 0}, {0x304, 0}, {0x33C, 0x207}, {0x340, 0}, {0x344, 1}, {0x348, 0}, {0x350, 0x8006}, {0x358, 0x01010101},
};

// The scenes' common target: the first scenes' 640 x 480 colour target.
// Pixel (x, y) covers guest coordinates [x - 0.5, x + 0.5).

// Scene 1: each frame clears to its colour, then draws two quads with a
// pass-through vertex program and a combiner showing texture 0: the first
// scenes' swizzled 8 x 8 A8R8G8B8 texture, then their 8 x 8 DXT1 texture
// (one colour per 4 x 4 block), point-sampled. Columns [x0, x1), rows
// [y0, y1), texture coordinates 0 to 1 across.
struct TitleD3dProgramRect {
  uint32_t x0, y0, x1, y1;
};
inline constexpr uint32_t kTitleD3dProgramClear1[2] = {0xFF203040, 0xFF382818};
inline constexpr TitleD3dProgramRect kTitleD3dProgramSwizzled = {64, 64, 192, 192};
inline constexpr TitleD3dProgramRect kTitleD3dProgramDxt1 = {256, 64, 384, 192};
inline constexpr uint32_t kTitleD3dProgramDiffuse1 = 0xFFFFFFFF;

// Scene 3: clears to its colour, then one triangle with corners (x0, y0),
// (x0 + side, y0) and (x0, y0 + side) on pixel edges, the swizzled texture
// across it. The vertex program passes position and coordinates on and
// multiplies the diffuse colour by constant `vs_constant` (its value
// `vs_scale`, from the game's constant table); two combiner stages make
// r0 = t0 x v0, then r0 = r0 + c0 (c0 from SetPixelShaderConstant).
struct TitleD3dProgramTriangle {
  uint32_t x0, y0, side, argb;
};
inline constexpr uint32_t kTitleD3dProgramClear3 = 0xFF101010;
inline constexpr TitleD3dProgramTriangle kTitleD3dProgramTriangle = {320, 128, 128, 0xFF80FF40};
inline constexpr uint32_t kTitleD3dProgramVsConstant = 10;
inline constexpr float kTitleD3dProgramVsScale[4] = {1.0f, 0.5f, 1.0f, 1.0f};
inline constexpr float kTitleD3dProgramPsConstant[4] = {0.125f, 0.25f, 0.0f, 0.0f};

// The combiner words of scenes 1 and 3 (the chip's register values, which
// the pixel-shader definitions carry at these offsets): stage inputs and
// outputs per stage, the final combiner's two words, the stage count. None
// reads register 14 in a general stage or uses the multiplexer.
struct TitleD3dCombiner {
  uint32_t stages;
  uint32_t rgb_in[2], alpha_in[2], rgb_out[2], alpha_out[2];
  uint32_t final_abcd, final_efg;
};
// The pixel shaders' texture modes (the library's render state 44): stage 0
// a 2D texture, the others off.
inline constexpr uint32_t kTitleD3dProgramTextureModes = 1;
inline constexpr TitleD3dCombiner kTitleD3dProgramCombiner1 = {
    1, {0x08200000, 0}, {0x18200000, 0}, {0x00000C00, 0}, {0x00000C00, 0}, 0x0000000C, 0x00001C00};
inline constexpr TitleD3dCombiner kTitleD3dProgramCombiner3 = {
    2, {0x08040000, 0x0C200120}, {0x18140000, 0x1C201120}, {0x00000C00, 0x00000C00}, {0x00000C00, 0x00000C00},
    0x0000000C, 0x00001C00};

// Scene 2: clears to its colour, then the 3D scenes' lit and fogged
// triangle (kTitleD3d3Lit and its values). Scene 4: clears to its colour,
// renders the first scenes' small target and samples it (their quads
// TD3S_SMALL_QUAD and TD3S_FROM_TARGET), then the 3D scenes' shadow-map
// compare.
inline constexpr uint32_t kTitleD3dProgramClear2 = 0xFF302010;
inline constexpr uint32_t kTitleD3dProgramClear4 = 0xFF102030;

// The vertex programs of scenes 1 and 3 (1 or 3): the microcode words.
std::vector<uint32_t> title_d3d_program_microcode(uint32_t scene);

enum : uint32_t {
  TD3P_T_TAKEN,
  TD3P_T_WAITED,
  TD3P_T_SCENE,
  TD3P_T_STACK,
  TD3P_T_DONE,
  TD3P_T_COUNT
};
inline constexpr const char* kTitleD3dProgramTexts[TD3P_T_COUNT] = {
    "d3d program: SetRenderState_Simple returned ",
    "d3d program: presents before the renderer took calls ",
    // The scene in the high half, the frame within it in the low half.
    "d3d program: scene and frame ",
    "d3d program: frame thread's stack moved by ",
    "d3d program: done, frames ",
};

// The scenes' resources placed once: their data copied into contiguous
// memory, the headers in the guest heap pointing there, the game's tables
// as the library leaves them; eax and the result hold the block (0: none).
uint32_t title_d3d_program_place(uint32_t return_va);

// With this flag in the game folder as well, the frame thread waits
// kTitleD3dProgramHoldStartMs before its first frame and
// kTitleD3dProgramHoldMs after each, so that the window shows every frame
// (the presenter takes each picture but shows only the newest).
inline constexpr char kTitleD3dProgramHoldFlag[] = "D:\\d3d-program-hold";
inline constexpr uint32_t kTitleD3dProgramHoldMs = 250, kTitleD3dProgramHoldStartMs = 2000;
// With this one instead, each frame is held kTitleD3dProgramHoldLongMs: the
// tests' pictures, where a loaded machine may keep the presenter from
// showing a frame within a quarter of a second.
inline constexpr char kTitleD3dProgramHoldLongFlag[] = "D:\\d3d-program-hold-long";
inline constexpr uint32_t kTitleD3dProgramHoldLongMs = 1000;

// The program's image data: flag files, texts, the scenes' table and the
// scenes' resource data, in the title's Direct3D data section `d` (which
// starts at TITLE_D3D_DATA).
void title_d3d_program_data(std::vector<uint8_t>& d);
