// The Direct3D program's DirectSound scene and its gate-position log: the
// layout of their data, their texts and the values the tests check.
// The scene plays a 1 kHz tone through the DirectSound wrappers and leaves
// it looping for the rest of the run. In the long run the gate log wraps the
// recording back end's gate and put entries, and a watcher thread samples
// the FIFO model's DMA get and put against the last gate position logged.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_program.h"

enum : uint32_t {
  TD3P_SOUND_DEVICE = TD3P_DATA_SOUND + 0x000,  // written by DirectSoundCreate
  TD3P_SOUND_BUFFER = TD3P_DATA_SOUND + 0x004,  // written by CreateSoundBuffer
  TD3P_SOUND_LOCKED = TD3P_DATA_SOUND + 0x008,  // first pointer, bytes, second pointer, bytes
  TD3P_SOUND_CURSORS = TD3P_DATA_SOUND + 0x018,  // play and write cursors
  TD3P_SOUND_DESC = TD3P_DATA_SOUND + 0x040,
  TD3P_SOUND_FORMAT = TD3P_DATA_SOUND + 0x060,
  TD3P_SOUND_TEXTS = TD3P_DATA_SOUND + 0x100,  // 0x40 bytes each
  // The gate log, written by the wrapped gate before the real one runs.
  TD3P_GATE_LAST = TD3P_DATA_SOUND + 0x800,  // the last position logged
  TD3P_GATE_CLOSED = TD3P_DATA_SOUND + 0x804,  // 1: that position closes the gate
  TD3P_GATE_COUNT = TD3P_DATA_SOUND + 0x808,  // positions logged so far
};

enum : uint32_t {
  TD3P_SOUND_HZ = 1000,
  TD3P_SOUND_RATE = 48000,
  TD3P_SOUND_PERIOD = TD3P_SOUND_RATE / TD3P_SOUND_HZ,  // frames
  TD3P_SOUND_FRAMES = 100 * TD3P_SOUND_PERIOD,  // the looping buffer: whole periods
  TD3P_SOUND_AMPLITUDE = 8000,
};

enum : uint32_t {
  TD3P_SOUND_T_CREATE,
  TD3P_SOUND_T_PLAY,
  TD3P_SOUND_T_CURSOR,
  TD3P_SOUND_T_OWN,
  TD3P_SOUND_T_GATE,
  TD3P_SOUND_T_COUNT
};
inline constexpr const char* kTitleD3dSoundTexts[TD3P_SOUND_T_COUNT] = {
    "d3d program: DirectSoundCreate returned ",
    "d3d program: sound buffer Play returned ",
    "d3d program: sound play cursor ",
    "d3d program: sound calls the title's own library code ran ",
    "d3d program: gate log on, watcher ",
};

// The watcher's closing line on standard error.
inline constexpr char kTitleD3dGateWatchLine[] =
    "[TITLE] gate watch: samples %u, at the gate with put ahead %u, past the gate %u, before the channel %u, "
    "gates logged %u, "
    "gate moved back %u, get moved back %u, last get %08X, last gate %08X, last put %08X\n";

// The scene's descriptions and texts in the title's Direct3D data section
// (which starts at TITLE_D3D_DATA).
inline void title_d3d_program_sound_data(std::vector<uint8_t>& d) {
  auto put = [&](uint32_t va, const void* v, size_t n) { std::memcpy(&d[va - TITLE_D3D_DATA], v, n); };
  auto put32 = [&](uint32_t va, uint32_t v) { put(va, &v, 4); };
  auto put16 = [&](uint32_t va, uint16_t v) { put(va, &v, 2); };
  // Buffer description: size, flags, bytes, format.
  put32(TD3P_SOUND_DESC + 0, 20);
  put32(TD3P_SOUND_DESC + 8, TD3P_SOUND_FRAMES * 4);
  put32(TD3P_SOUND_DESC + 12, TD3P_SOUND_FORMAT);
  // 16-bit stereo PCM.
  put16(TD3P_SOUND_FORMAT + 0, 1);
  put16(TD3P_SOUND_FORMAT + 2, 2);
  put32(TD3P_SOUND_FORMAT + 4, TD3P_SOUND_RATE);
  put32(TD3P_SOUND_FORMAT + 8, TD3P_SOUND_RATE * 4);
  put16(TD3P_SOUND_FORMAT + 12, 4);
  put16(TD3P_SOUND_FORMAT + 14, 16);
  for (uint32_t i = 0; i < TD3P_SOUND_T_COUNT; ++i)
    put(TD3P_SOUND_TEXTS + 0x40 * i, kTitleD3dSoundTexts[i], std::strlen(kTitleD3dSoundTexts[i]) + 1);
}
