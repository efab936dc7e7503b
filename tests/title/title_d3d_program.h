// The test title's Direct3D program: the title boots like the game, creates
// the device through the interception's wrapper, builds its resources in
// guest memory and runs eight scenes frame by frame on a guest thread, each
// frame ended by Swap. It runs with "D:\d3d-program" in the game folder.
// The layout, the scenes' frames and their own values are shared with the
// tests that compute the expected pictures.
#pragma once

#include <cstdint>

#include "tests/title/title_d3d.h"

enum : uint32_t {
  // Code, inside the title's Direct3D code section.
  TD3P_BOOT = 0x003D3400,  // called by the entry point: flags, device, resources, thread
  TD3P_THREAD = 0x003D3480,  // the frame thread's routine
  TD3P_SCENE_CODE = 0x003D3500,  // scene n's frame routine at TD3P_SCENE_CODE + 0x80 * (n - 1)
  TD3P_SOUND_CODE = 0x003D3900,  // the DirectSound scene
  TD3P_MIRROR_CODE = 0x003D3A00,  // the push-buffer writers of the mirror scenes
  TD3P_GATE_CODE = 0x003D3C00,  // the gate-position log around the recording's neighbours
  // Data, inside the title's Direct3D data section, one range per part.
  // (0x003E1000-0x003E1900 holds the 3D scenes' resource data.)
  TD3P_DATA = 0x003E2000,  // the program's own state (below) and scenes 1-4
  TD3P_SCENE = 0x003E2040,  // the scene being drawn (1-8), 0 outside a scene
  TD3P_FRAME = 0x003E2044,  // the frame within that scene, from 0
  TD3P_FRAMES = 0x003E2048,  // frames ended by Swap so far
  TD3P_DATA_LATE = 0x003E4000,  // scenes 5-8 and the hook table's pictures
  TD3P_DATA_MIRROR = 0x003E7000,  // the mirror scenes' push-buffer state
  TD3P_DATA_SOUND = 0x003E8000,  // the DirectSound scene and the gate log
  TD3P_DATA_END = 0x003E9000,  // the game table at 0x003E9278 follows
};

enum : uint32_t {
  TD3P_SCENES = 8,
  // The program's frames are cycled through the scenes until this many
  // frames when "D:\d3d-program-long" is in the game folder as well.
  TD3P_LONG_FRAMES = 600,
};

// Frames each scene draws (index: scene number).
inline constexpr uint32_t kTitleD3dProgramFrames[TD3P_SCENES + 1] = {0, 2, 1, 1, 1, 1, 3, 1, 2};

inline constexpr char kTitleD3dProgramFlag[] = "D:\\d3d-program";
inline constexpr char kTitleD3dProgramLongFlag[] = "D:\\d3d-program-long";

extern "C" {
// Weak, so the title's users without the interception need none of them.
void sub_003D3400(void) __attribute__((weak));
void sub_003D3480(void) __attribute__((weak));
// Scene n draws frame [TD3P_FRAME] of itself into the current target; the
// thread ends the frame with Swap.
void sub_003D3500(void) __attribute__((weak));
void sub_003D3580(void) __attribute__((weak));
void sub_003D3600(void) __attribute__((weak));
void sub_003D3680(void) __attribute__((weak));
void sub_003D3700(void) __attribute__((weak));
void sub_003D3780(void) __attribute__((weak));
void sub_003D3800(void) __attribute__((weak));
void sub_003D3880(void) __attribute__((weak));
void sub_003D3900(void) __attribute__((weak));
}

// Run by the boot before its first Direct3D call: the game entries of the
// front end's hook table and the game words above the loaded image; weak, so
// the boot runs without them.
void title_d3d_program_prepare(void) __attribute__((weak));
