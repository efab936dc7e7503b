// The library side of the title's mirror scenes: while scene 1 or 3 of the
// Direct3D program runs, the kept translations of the calls it makes also
// write the equivalent NV2A push buffer (the game's vertex microcode with the
// library's screen offset appended, the combiner words, the textures and
// vertices in place) and kick it off at Swap through the real FIFO, so that
// the NV2A renderer and the CPU executor draw what the Direct3D back end
// draws. Each scene draws on its own chip surface.
#pragma once

#include <cstdint>
#include <vector>

#include "d3d/shaders/tests/vsh_encode.h"
#include "tests/title/title_d3d_program.h"

enum : uint32_t {
  // The writer's data in the program's mirror range.
  TD3M_OA_HOLD = TD3P_DATA_MIRROR + 0x000,  // "D:\d3d-mirror-hold"
  TD3M_OA_SEEN = TD3P_DATA_MIRROR + 0x040,  // "D:\d3d-mirror-seen-k", k = 1..TD3M_HELD, 0x40 each
  TD3M_TEXTS = TD3P_DATA_MIRROR + 0x200,  // 0x40 bytes each
  TD3M_PRAMIN = TD3P_DATA_MIRROR + 0x400,  // count, then (offset, word) rows
  TD3M_SETUP1 = TD3P_DATA_MIRROR + 0x480,  // the channel's rows before get and put
  TD3M_SETUP2 = TD3P_DATA_MIRROR + 0x4C0,  // the rows after them
  TD3M_STATE = TD3P_DATA_MIRROR + 0x500,  // the writer's words (title_d3d_mirror.cpp)
  TD3M_STATE_END = TD3P_DATA_SOUND,
  // Pictures held on the display for the capture when "D:\d3d-mirror-hold"
  // is in the game folder: the first pass's mirror frames.
  TD3M_HELD = 4,
  // The chip's view of the writer's contiguous block: the push buffer, one
  // 640 x 480 A8R8G8B8 surface per mirror scene, one depth surface.
  TD3M_WIDTH = 640,
  TD3M_HEIGHT = 480,
  TD3M_PITCH = TD3M_WIDTH * 4,
  TD3M_B_PUSH = 0x000000,
  TD3M_PUSH_BYTES = 0x100000,
  TD3M_B_SURFACE1 = TD3M_B_PUSH + TD3M_PUSH_BYTES,
  TD3M_B_SURFACE3 = TD3M_B_SURFACE1 + TD3M_PITCH * TD3M_HEIGHT,
  TD3M_B_ZETA = TD3M_B_SURFACE3 + TD3M_PITCH * TD3M_HEIGHT,
  TD3M_B_SIZE = TD3M_B_ZETA + TD3M_PITCH * TD3M_HEIGHT,
  // The constant register the appended screen-offset slot reads: (0.5, 0.5,
  // 0, 0) moves the game's screen coordinates, whose pixel centres are
  // whole, onto the chip's, whose pixel edges are.
  TD3M_OFFSET_CONSTANT = 191,
};

enum : uint32_t {
  TD3M_T_NO_MEMORY,
  TD3M_T_PUSHED,
  TD3M_T_HOLDING,
  TD3M_T_RELEASED,
  TD3M_T_CANNOT,
  TD3M_T_FULL,
  TD3M_T_COUNT
};
inline constexpr const char* kTitleD3dMirrorTexts[TD3M_T_COUNT] = {
    "d3d mirror: no contiguous memory ",
    // The scene in the high half, the frame within it in the low half.
    "d3d mirror: pushed scene and frame ",
    // The picture's number (1 to TD3M_HELD) once the display shows it.
    "d3d mirror: holding picture ",
    // The same number, or 0 when the test never answered.
    "d3d mirror: released picture ",
    // The row of a call whose state the writer has no words for.
    "d3d mirror: cannot write the call of row ",
    "d3d mirror: push buffer full at ",
};
inline constexpr char kTitleD3dMirrorHoldFlag[] = "D:\\d3d-mirror-hold";
// The test's answer that it has picture k: "D:\d3d-mirror-seen-k".
inline constexpr char kTitleD3dMirrorSeenFlag[] = "D:\\d3d-mirror-seen-";

// The appended slot: oPos.xy = v0 + c[TD3M_OFFSET_CONSTANT], final (ADD of
// an input and a constant read through source 3). The game's slot writing
// oPos must be a plain move of v0.
inline std::vector<uint32_t> title_d3d_mirror_offset_slot() {
  shadertest::Instr i;
  i.mac = 3;
  i.input = 0;
  i.a = {shadertest::SRC_INPUT};
  i.constant = TD3M_OFFSET_CONSTANT;
  i.c = {shadertest::SRC_CONST3};
  i.out_mask = 0xC;  // x and y
  i.out_reg = 0;
  i.last = true;
  return shadertest::Program({i});
}

// Called by every kept translation with its row before its own work: keeps
// the state the push buffer needs and, in scenes 1 and 3, writes it.
void title_d3d_mirror_row(int row);

// The image's part: flag files, texts and the chip's set-up rows, in the
// title's Direct3D data section `d` (which starts at TITLE_D3D_DATA).
void title_d3d_mirror_data(std::vector<uint8_t>& d);
