// The test title's GPU scenario: with "D:\gpu-scenario" in the game folder
// the title copies a push buffer from its executable into contiguous memory,
// writes the RAMHT and its DMA objects into PRAMIN, programs the FIFO channel
// once with plain (trapped) stores and once through the register functions,
// connects a routine to the graphics interrupt line that acknowledges the
// notify, waits for the semaphores the push buffer releases and prints what
// it finds ("[GUEST] gpu: ..." lines, each ending in eight hex digits).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

enum : uint32_t {
  TITLE_GPU = 0x0002C000,  // the scenario's data (names, texts, tables, push buffer)
  TITLE_GPU_MAIN = 0x00012000,
  TITLE_GPU_ISR = 0x00012400,  // stdcall (interrupt, context): acknowledges the notify
  // Imports after the files scenario's: MmAllocateContiguousMemory,
  // MmGetPhysicalAddress, KeInitializeInterrupt, KeConnectInterrupt,
  // AvSetDisplayMode.
  TITLE_IMPORT_GPU = 16,
  TITLE_GPU_NOTIFY = 0x4E,         // the notify's parameter
  TITLE_GPU_RELEASE_1 = 0x00000001,  // released after the first put
  TITLE_GPU_RELEASE_2 = 0x0000BEEF,  // released after the notify and the report
};

// The picture road, taken when the graphics chip does not answer (the
// model is off and the CPU executor draws): a 32 x 32 A8R8G8B8 surface is
// cleared and a triangle textured from an 8 x 8 linear, wrapping texture
// is drawn in screen space with texture coordinates equal to its pixel
// positions; the title then prints a checksum of the surface (h = h * 33 +
// pixel, row by row from the top).
enum : uint32_t {
  TITLE_PICTURE_SIDE = 32,
  TITLE_PICTURE_TEXTURE_SIDE = 8,
  TITLE_PICTURE_CLEAR = 0xFF203040,
  TITLE_GPU_PICTURE = 0x00012600,
  TITLE_GPU_WAIT_GET = 0x00012700,
};
// Vertex positions in pixels, (x, y) each.
constexpr float TITLE_PICTURE_TRIANGLE[3][2] = {{2, 3}, {29, 6}, {9, 30}};
constexpr uint32_t title_picture_texel(uint32_t x, uint32_t y) {
  return 0xFF000000u | (x * 36) << 16 | (y * 36) << 8 | (x + y) * 18;
}

extern "C" {
void sub_00012000(void);  // the scenario, called by the files scenario
void sub_00012400(void);
void sub_00012480(void);
void sub_000124C0(void);
void sub_00012500(void);
void sub_00012580(void);
void sub_00012600(void);
void sub_00012700(void);
}

// Ordinals (with the import flag) the scenario adds to the title's imports.
std::vector<uint32_t> title_gpu_thunk_words();
// Writes the scenario's data into the title's data section (which starts at
// TITLE_FPTRS): the push buffer made with the test kit's builder, the PRAMIN
// records and the channel's register writes.
void title_gpu_data(std::vector<uint8_t>& section);

// The drawing scene: with "D:\gpu-scenario" and "D:\gpu-variant-N" in the
// game folder the title draws variant N of a 640 x 480 scene through the
// chip (or, when the chip does not answer, through the CPU executor: the
// same push-buffer words either way), reads its colour surface back and
// writes it to "U:\gpu-picture.bin" (rows from the top, B, G, R, A bytes).
// It also shows the surface ("D:\gpu-gamma" first writes a gamma ramp into
// the DAC palette) and prints the report record's pixel count.
enum : uint32_t {
  TITLE_SCENE_WIDTH = 640,
  TITLE_SCENE_HEIGHT = 480,
  TITLE_SCENE_CLEAR = 0xFF283C50,
  TITLE_SCENE_PARTIAL_CLEAR = 0xFFA0B4C8,
  // The partial clear's rectangle: the bottom-right quarter.
  TITLE_SCENE_PARTIAL_X = 320,
  TITLE_SCENE_PARTIAL_Y = 240,
  TITLE_SCENE_TEXTURE_SIDE = 8,
  TITLE_SCENE_VARIANTS = 9,
  TITLE_GPU_SCENE = 0x00040000,  // the scene's data section
  TITLE_GPU_SCENE_END = 0x00048000,
  TITLE_GPU_SCENE_MAIN = 0x00012800,
};

enum TitleSceneTexture : uint32_t { TSCN_SWIZZLED, TSCN_DXT1, TSCN_P8, TSCN_LINEAR };

struct TitleSceneVertex {
  float x, y, z;     // pixels and depth (0 .. 2^24 - 1)
  uint32_t diffuse;  // A8R8G8B8
};
struct TitleSceneVariant {
  const char* name;
  TitleSceneTexture texture;
  bool alpha_test;     // texel alpha above 0x80 passes (the texture alternates 0x40 and 0xC0)
  bool blend;          // source alpha over the surface
  bool partial_clear;  // the bottom-right quarter cleared again after the full clear
  bool count_second;   // pixel counting on for the second triangle only
  uint32_t triangles;
  const TitleSceneVertex (*v)[3];
};

// Texture coordinates map the box below onto the whole texture. Corners lie
// on sixteenths of a pixel, as the chip snaps them, with edges of small
// integer slopes placed so that no pixel centre comes near one.
constexpr float TITLE_SCENE_BOX[4] = {64, 48, 576, 432};  // x0, y0, x1, y1
// One triangle, opaque or half transparent.
constexpr TitleSceneVertex TITLE_SCENE_ONE[1][3] = {
    {{80.8125f, 60.0625f, 4194304, 0xFFFFFFFF}, {560.8125f, 100.0625f, 4194304, 0xFFC0E0FF},
     {200.8125f, 420.0625f, 4194304, 0xFFFFD0A0}}};
constexpr TitleSceneVertex TITLE_SCENE_HALF[1][3] = {
    {{80.8125f, 60.0625f, 4194304, 0x80FFFFFF}, {560.8125f, 100.0625f, 4194304, 0x80C0E0FF},
     {200.8125f, 420.0625f, 4194304, 0x80FFD0A0}}};
// A near triangle, then a far one partly behind it.
constexpr TitleSceneVertex TITLE_SCENE_TWO[2][3] = {
    {{100.9375f, 70.3125f, 4194304, 0xFFFFFFFF}, {420.9375f, 90.3125f, 4194304, 0xFFFFFFFF},
     {150.9375f, 400.3125f, 4194304, 0xFFFFFFFF}},
    {{220.5625f, 150.375f, 8388608, 0xFF60FF60}, {550.5625f, 200.375f, 8388608, 0xFF60FF60},
     {300.5625f, 425.375f, 8388608, 0xFF60FF60}}};
constexpr TitleSceneVariant TITLE_SCENE_VARIANT_TABLE[TITLE_SCENE_VARIANTS] = {
    {"swizzled", TSCN_SWIZZLED, false, false, false, false, 1, TITLE_SCENE_ONE},
    {"dxt1", TSCN_DXT1, false, false, false, false, 1, TITLE_SCENE_ONE},
    {"p8", TSCN_P8, false, false, false, false, 1, TITLE_SCENE_ONE},
    {"linear", TSCN_LINEAR, false, false, false, false, 1, TITLE_SCENE_ONE},
    {"alpha_test", TSCN_SWIZZLED, true, false, false, false, 1, TITLE_SCENE_ONE},
    {"blend", TSCN_SWIZZLED, false, true, false, false, 1, TITLE_SCENE_HALF},
    {"depth", TSCN_SWIZZLED, false, false, false, false, 2, TITLE_SCENE_TWO},
    {"partial_clear", TSCN_SWIZZLED, false, false, true, false, 1, TITLE_SCENE_ONE},
    {"occlusion", TSCN_SWIZZLED, false, false, false, true, 2, TITLE_SCENE_TWO},
};

// The scene's vertex program, slot by slot: MOV o[out], v[in] in the chip's
// four-word slot format (MAC op 1 on operand A, identity swizzle, all four
// components written; B and C name inputs too, unused).
constexpr std::array<uint32_t, 4> title_scene_mov(uint32_t in, uint32_t out, bool final) {
  return {0, 1u << 21 | (in & 0xF) << 9 | 0x1B, 2u << 26 | 2u << 11,
          2u << 28 | 0xFu << 12 | 1u << 11 | (out & 0xFF) << 3 | (final ? 1u : 0u)};
}
// Position, diffuse colour and texture coordinate 0 through.
constexpr uint32_t TITLE_SCENE_PROGRAM[3][2] = {{0, 0}, {3, 3}, {9, 9}};  // input, output

// The ramp "D:\gpu-gamma" writes into the DAC palette: a gamma of 2.
constexpr uint32_t title_scene_gamma(uint32_t v) { return (v * v + 127) / 255; }

extern "C" {
void sub_00012800(void);  // the scene, called by the GPU scenario
void sub_00012A00(void);
void sub_00012B00(void);
void sub_00012C00(void);  // the vertical-blank routine
}

// The scene's data section (the push buffers of every variant, their
// textures and vertices, the flag and file names).
std::vector<uint8_t> title_gpu_scene_data();
