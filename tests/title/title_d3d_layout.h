// The layout of the title's Direct3D data, shared by its executable image and
// its code.
#pragma once

#include <cstdint>

#include "tests/title/title_d3d.h"

enum : uint32_t {
  // The library's own words, where the game keeps them.
  TD3_DEVICE_POINTER = 0x003D83C8,
  TD3_KICKOFF = 0x003D9588,  // kick-off size, then the push-buffer size
  TD3_PUSH_SIZE = 0x003D958C,
  // The game's simple render states (their chip methods, then their values)
  // and its vertex-shader constants (192 of four floats), which the
  // interception copies before every draw.
  TD3_SIMPLE_METHODS = 0x003E9278,
  TD3_SIMPLE_VALUES = 0x003D83D8,
  TD3_SIMPLE_STATES = 92,
  TD3_VS_CONSTANTS = 0x003D8678,
  // The scenario's data, after the library's tables.
  TD3_DEVICE = 0x003DA000,  // the device record (0x2000 bytes)
  TD3_PROGRESS = 0x003DC000,  // the word BlockOnTime watches
  TD3_MATRIX = 0x003DC040,
  TD3_SURFACE = 0x003DC080,  // a render-target header
  TD3_RUNS = 0x003DC100,  // runs of each kept translation by row, then the visibility routine's
  TD3_VIS_RUNS = TD3_RUNS + 4 * 94,
  TD3_OA = 0x003DC300,  // OBJECT_ATTRIBUTES of the flag file
  TD3_NAME = 0x003DC310,
  TD3_NAME_TEXT = 0x003DC320,
  TD3_LINE = 0x003DC400,  // counted string and its text
  TD3_TEXTS = 0x003DC500,  // 0x40 bytes each
  // What the image carries: a 64 KiB kick-off in a 2 MiB push buffer.
  TD3_TITLE_KICKOFF = 0x10000,
  TD3_TITLE_PUSH_SIZE = 0x200000,
  TD3_CHIP_BASE = 0xFD000000,  // the register base in the device record
};

enum : uint32_t {
  TD3_T_KICKOFF,
  TD3_T_TRANSFORM,
  TD3_T_SIMPLE,
  TD3_T_DRAW,
  TD3_T_CPU_LOAD,
  TD3_T_GPU_LOAD,
  TD3_T_FRAME,
  TD3_T_BLOCK,
  TD3_T_VISIBILITY,
  TD3_T_FLUSH,
  TD3_T_ROWS,
  TD3_T_STACK,
  TD3_T_HOOKS,
  TD3_T_DONE,
  TD3_T_COUNT
};
inline constexpr const char* kTitleD3dTexts[TD3_T_COUNT] = {
    "d3d: kick-off size ",
    "d3d: SetTransform returned ",
    "d3d: SetRenderState_Simple returned ",
    "d3d: DrawVertices returned ",
    "d3d: CPU-load figure after the present ",
    "d3d: GPU-load words after the frame call ",
    "d3d: frame call returned ",
    "d3d: BlockOnTime returned ",
    "d3d: visibility routine ran ",
    "d3d: write-combine flush returned ",
    "d3d: library rows run ",
    "d3d: stack moved by ",
    "d3d: shell hooks not installed ",
    "d3d: scenario done ",
};
inline constexpr char kTitleD3dFlag[] = "D:\\d3d-scenario";
