// Test helpers of the audio unit: a guest address space with a unit whose
// frame thread idles (the title never starts it), so that a test runs the
// unit's frames itself, and a driver that writes voice descriptors as the
// game's library does.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/audio/apu_private.h"
#include "devices/audio/audio.h"
#include "devices/audio/tests/audio_fixture.h"

namespace audiot {

enum : uint32_t {
  V_BINS = 0, V_FORMAT = 4, V_AMP_A = 8, V_AMP_B = 12, V_FLT_A = 16, V_FLT_B = 20, V_FLT_REL = 24, V_HRTF = 28,
  V_BASE = 32, V_LOOP = 36, V_COUNTERS = 52, V_STATE = 84, V_OFFSET = 88, V_END = 92, V_VOL = 96,
  V_AMP_REL = 108, V_NEXT = 124,
  FMT_STREAM = 1u << 24, FMT_LOOP = 1u << 25, FMT_STEREO = 1u << 27,
  SIZE_8 = 0u << 28, SIZE_16 = 1u << 28, CONT_1 = 0u << 30, CONT_2 = 1u << 30, CONT_ADPCM = 2u << 30,
  ACTIVE = 1u << 21,
};

class UnitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Guest memory for the unit's tables, 4 KiB aligned; physical = virtual.
  uint32_t alloc(uint32_t bytes);
  // Maps `pages` pages of `data` at scatter-gather entries from `first`.
  void map_pages(uint32_t data, uint32_t pages, uint32_t first = 0);
  uint32_t& word(uint32_t voice, uint32_t offset);
  // A voice playing outputs 0 and 1 into bins 0 and 1 at attenuation `volume`,
  // every other output silent.
  void setup_voice(uint32_t voice, uint32_t format, uint32_t base, uint32_t end, uint32_t volume = 0);
  // Runs `frames` unit frames as the frame thread would, without pacing;
  // returns bins 0 and 1 of each frame, interleaved.
  std::vector<float> run(uint32_t frames, bool output = false);
  void method(uint32_t offset, uint32_t value) { mcpx_apu_mmio_write(s_, 0x20000 + offset, value, 4); }
  // Voice on at the head of list 0 (2D), 1 (3D) or 2 (multipass), with the
  // envelope states in `states` (bits 24-31 of the method's value).
  void voice_on(uint32_t voice, uint32_t list = 0, uint32_t states = 0) {
    method(0x120, (list + 1) << 16);
    method(0x124, voice | states);
  }

  Guest guest_;
  MCPXAPUState* s_ = nullptr;
  uint32_t voices_ = 0, sg_ = 0, segments_ = 0, notifier_ = 0;
};

// One IMA ADPCM block of `channels` with random nibbles and the given header
// step index (the same seed gives the same block).
std::vector<uint8_t> adpcm_block(uint32_t seed, unsigned channels, uint8_t index);

}  // namespace audiot
