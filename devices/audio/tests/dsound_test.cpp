// The DirectSound-level engine's operations against buffers in a real guest
// heap, with the mixer driven block by block on the test's thread.
#include <bit>
#include <cmath>
#include <cstring>

#include "devices/audio/audio.h"
#include "devices/audio/dsound_private.h"
#include "devices/audio/tests/audio_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

using dsound::Engine;

// The OP_ values are the first argument of dsound_hle_call and must match the numbers its
// dispatcher expects. The E_ values come back through its result pointer, and the FLAG_ values go
// into the buffer descriptor that create() writes.
enum : uint32_t {
  OP_CREATE = 0, OP_SIGNAL = 1, OP_GET_POSITION = 3, OP_GET_STATUS = 4, OP_LOCK = 5, OP_PLAY = 6, OP_RELEASE = 7,
  OP_SET_DATA = 8, OP_SET_POSITION = 9, OP_SET_DISTANCE_FACTOR = 10, OP_SET_FILTER = 11, OP_SET_FREQUENCY = 12,
  OP_SET_HEADROOM = 13, OP_SET_LOOP = 14, OP_SET_MIN_DISTANCE = 16, OP_SET_BIN_VOLUMES = 17, OP_SET_BINS = 18,
  OP_NOTIFY = 19, OP_SET_3D_POSITION = 20, OP_SET_3D_VELOCITY = 22, OP_SET_VOLUME = 23, OP_STOP = 24,
  OP_STOP_EX = 25, OP_CREATE_BUFFER = 28, OP_EFFECTS = 29, OP_SPEAKERS = 30, OP_I3DL2 = 32, OP_BIN_HEADROOM = 33,
  OP_LISTENER_POSITION = 34,
  E_FAIL = 0x80004005u, E_INVALIDCALL = 0x88780032u,
  FLAG_3D = 0x10, FLAG_FULL_HEADROOM = 0x2000,
};

// Arguments travel in uint32_t slots, so a float is passed as its bit pattern: 1.0f goes in as
// 0x3F800000, not as 1.
uint32_t fbits(float f) { return std::bit_cast<uint32_t>(f); }

// Every test starts from an empty engine whose output counts as started, so
// no mixer thread runs beside the test's own blocks.
void reset_engine() {
  Engine& e = dsound::engine();
  // The engine is one shared object that outlives each test. The two free lists hold guest
  // addresses, which must not carry over into the next test's newly laid-out address space.
  std::lock_guard<std::mutex> g(e.lock);
  e.buffers.clear();
  e.free_objects.clear();
  e.free_data.clear();
  e.pending_events.clear();
  e.device_object = 0;
  memset(e.listener_pos, 0, sizeof e.listener_pos);
  memset(e.listener_vel, 0, sizeof e.listener_vel);
  memset(e.headroom, 0, sizeof e.headroom);
  e.reverb.set = e.reverb.pending_waits = false;
  e.positional = 0;
  e.output_mode = 0;
  e.hrtf_index = e.hrtf_coeffs = 0;
  e.surround = false;
  e.pcm.clear();
  e.started = true;
}

// Each test gets its own guest address space and scratch block over a freshly reset engine. Tests
// issue operations through call(), advance time with mix(), and then look at guest memory or
// straight into the engine's records. They read the engine without its lock, which works because
// nothing else runs beside the test.
class DsoundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    reset_engine();
    scratch_ = xbox_HeapAlloc(0x4000, 16);
    ASSERT_NE(scratch_, 0u);
  }

  // Unused argument slots are zero, and more than eight arguments would overrun the array. The
  // result starts as 0xDEADBEEF so that an operation that never writes it cannot pass for success.
  // The return value is expected to be 1 even when the operation fails; the failure code is in the
  // result.
  uint32_t call(uint32_t op, std::initializer_list<uint32_t> args) {
    uint32_t a[8] = {};
    std::copy(args.begin(), args.end(), a);
    uint32_t result = 0xDEADBEEF;
    EXPECT_EQ(dsound_hle_call(op, 0, a, &result), 1);
    return result;
  }

  // A buffer with a wave format; returns its object address.
  uint32_t create(uint32_t bytes, uint16_t format = 1, uint16_t channels = 1, uint32_t rate = 48000,
                  uint16_t bits = 16, uint32_t flags = FLAG_FULL_HEADROOM) {
    // The descriptor holds the flags at 4, the byte count at 8 and the address of the wave format
    // at 12. The memset also clears the output slot at 0x80, so a creation that writes nothing
    // there yields 0 instead of an older object.
    const uint32_t desc = scratch_, wfx = scratch_ + 0x40, out = scratch_ + 0x80;
    memset(guest_ptr(desc), 0, 0x90);
    guest_write32(desc + 4, flags);
    guest_write32(desc + 8, bytes);
    guest_write32(desc + 12, wfx);
    guest_write16(wfx, format);
    guest_write16(wfx + 2, channels);
    guest_write32(wfx + 4, rate);
    // Block size in bytes, with the channels capped at two: stereo ADPCM gives 36 * 2 = 72, 16-bit
    // stereo PCM gives 2 * 16 / 8 = 4, and a six-channel format also gives 4.
    const uint16_t align = format == 0x69 ? uint16_t(36 * std::min<uint16_t>(channels, 2))
                                          : uint16_t(std::min<uint16_t>(channels, 2) * bits / 8);
    guest_write16(wfx + 12, align);
    guest_write16(wfx + 14, bits);
    EXPECT_EQ(call(OP_CREATE_BUFFER, {0, desc, out}), 0u);
    return guest_read32(out);
  }

  // at() throws for an object the engine does not know, so a failed creation or a released buffer
  // stops the test here instead of adding an empty entry.
  DSoundHleBuffer& buffer(uint32_t object) { return *dsound::engine().buffers.at(object); }

  // A mix-bin list of (bin, millibels) pairs in scratch memory.
  uint32_t bins(std::initializer_list<std::pair<uint32_t, int32_t>> pairs) {
    // The header at 0x100 holds the pair count and the address of the pairs, which follow at
    // 0x110. The place is fixed, so a second call overwrites the first list; pass the result to an
    // operation before building another.
    const uint32_t list = scratch_ + 0x100, at = scratch_ + 0x110;
    guest_write32(list, uint32_t(pairs.size()));
    guest_write32(list + 4, at);
    uint32_t i = 0;
    for (auto [bin, mb] : pairs) guest_write32(at + 8 * i, bin), guest_write32(at + 8 * i++ + 4, uint32_t(mb));
    return list;
  }

  // Fills the whole buffer with a constant, so the expected output does not depend on where the
  // cursor stands. 0.5 is stored as 16384. The value must stay below 1, since 32768 does not fit
  // in int16_t.
  void fill16(uint32_t object, float value) {
    const DSoundHleBuffer& b = buffer(object);
    for (uint32_t i = 0; i < b.size / 2; ++i) guest_write16(b.data + 2 * i, uint16_t(int16_t(value * 32768)));
  }

  // Returns interleaved samples, six per frame in surround and two otherwise. A test that wants
  // surround has to set the flag before calling this, because the flag decides the vector's size.
  std::vector<float> mix(uint32_t frames) {
    std::vector<float> out(frames * (dsound::engine().surround ? 6 : 2));
    dsound::mix(out.data(), frames);
    return out;
  }

  // The play position in bytes, not frames: 480 mono 16-bit frames into a buffer it is 960. The
  // zero argument leaves out the address for the write position.
  uint32_t position(uint32_t object) {
    call(OP_GET_POSITION, {object, scratch_ + 0x200, 0});
    return guest_read32(scratch_ + 0x200);
  }

  audiot::Guest guest_;
  // Guest memory for the arguments and results of operations, split by fixed offsets: create()
  // clears the first 0x90 bytes, bins() writes from 0x100, position() uses 0x200, and tests take
  // offsets from 0x200 up for their own. Nothing that must survive a later create() may lie below
  // 0x90.
  uint32_t scratch_ = 0;
};

// Objects come back last-in first-out; data blocks are reused smallest-fit.
TEST_F(DsoundTest, CreationAndReleaseReuseObjectsAndData) {
  const uint32_t a = create(4096), b = create(1000), c = create(8192);
  const uint32_t data_a = buffer(a).data, data_b = buffer(b).data, data_c = buffer(c).data;
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(data_a % 16, 0u);
  for (uint32_t o : {a, b, c}) EXPECT_EQ(call(OP_RELEASE, {o}), 0u);
  EXPECT_EQ(call(OP_RELEASE, {a}), E_FAIL) << "second release of a destroyed buffer";
  // The release order a, b, c makes c the first object to return. Data is chosen apart from the
  // object: 2000 bytes skip the 1000 block and take the 4096 one rather than 8192, so object c
  // ends up with a's data. owned_size keeps the block's full size, while size is the request.
  struct Case {
    uint32_t bytes, object, data, owned_size;
  } cases[] = {{2000, c, data_a, 4096}, {900, b, data_b, 1000}, {5000, a, data_c, 8192}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes);
    const uint32_t o = create(k.bytes);
    EXPECT_EQ(o, k.object);
    EXPECT_EQ(buffer(o).data, k.data);
    EXPECT_EQ(buffer(o).owned_size, k.owned_size);
    EXPECT_EQ(buffer(o).size, k.bytes);
    EXPECT_EQ(guest_read8(k.data + k.bytes - 1), 0) << "requested bytes are zeroed";
  }
}

TEST_F(DsoundTest, LockAcrossTheEndAndAtThePlayPosition) {
  const uint32_t o = create(4096, 1, 2);
  const uint32_t data = buffer(o).data;
  // The loop covers bytes 400 to 1199. None of the spans below stop at those limits, which shows
  // that a lock wraps at the end of the buffer and not at the end of the loop.
  call(OP_SET_LOOP, {o, 400, 800});
  call(OP_SET_POSITION, {o, 1000});
  // A lock yields up to two spans. In the first row 4096 - 3000 = 1096 bytes remain before the
  // end, and the other 904 come from the start. An offset of 4106 wraps to 10. A request for 9000
  // is cut to the buffer's 4096 bytes, split into 3096 and 1000.
  struct Case {
    const char* name;
    uint32_t offset, bytes, flags, first, first_len, second, second_len;
  } cases[] = {
      {"wraps", 3000, 2000, 0, data + 3000, 1096, data, 904},
      {"inside", 100, 200, 0, data + 100, 200, 0, 0},
      {"whole buffer", 0, 5, 2, data, 4096, 0, 0},
      {"offset past the end", 4096 + 10, 20, 0, data + 10, 20, 0, 0},
      {"at the play position", 0, 100, 1, data + 1000, 100, 0, 0},
      {"more than the buffer", 1000, 9000, 0, data + 1000, 3096, data, 1000},
  };
  const uint32_t out = scratch_ + 0x300;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(call(OP_LOCK, {o, k.offset, k.bytes, out, out + 4, out + 8, out + 12, k.flags}), 0u);
    EXPECT_EQ(guest_read32(out), k.first);
    EXPECT_EQ(guest_read32(out + 4), k.first_len);
    EXPECT_EQ(guest_read32(out + 8), k.second);
    EXPECT_EQ(guest_read32(out + 12), k.second_len);
  }
  // A buffer without bytes has no span to hand out, so the lock has to fail instead of wrapping an
  // offset by a size of zero.
  const uint32_t empty = create(0);
  EXPECT_EQ(call(OP_LOCK, {empty, 0, 10, out, out + 4, 0, 0, 0}), E_FAIL);
}

// SetBufferData hands the buffer the game's own memory, or a new block for
// address 0; the old owned block goes back to the free list, and a range
// outside guest memory is refused (the mixer would fault reading it).
TEST_F(DsoundTest, SetBufferData) {
  const uint32_t o = create(4096);
  const uint32_t owned = buffer(o).data;
  const uint32_t game = xbox_HeapAlloc(1000, 16);
  // Moves the cursor off zero, so that the check for 0.0 after the data is replaced proves a
  // reset.
  call(OP_SET_POSITION, {o, 100});
  EXPECT_EQ(call(OP_SET_DATA, {o, game, 1000}), 0u);
  EXPECT_EQ(buffer(o).data, game);
  EXPECT_EQ(buffer(o).loop_length, 1000u);
  EXPECT_EQ(buffer(o).cursor, 0.0);
  // Zero marks memory that the engine does not own: the game allocated this block, so it must
  // never enter the free list.
  EXPECT_EQ(buffer(o).owned, 0u);
  ASSERT_EQ(dsound::engine().free_data.size(), 1u);
  EXPECT_EQ(dsound::engine().free_data.begin()->second, owned);
  EXPECT_EQ(call(OP_SET_DATA, {o, 0, 2000}), 0u);
  EXPECT_EQ(buffer(o).data, owned) << "a new block for address 0: the freed one fits";
  EXPECT_EQ(buffer(o).size, 2000u);
  EXPECT_EQ(call(OP_SET_DATA, {o, 0xC0000000u, 4096}), E_FAIL);
  // The start is valid guest memory, 100 bytes before the end, but the range reaches 3996 bytes
  // past it. Checking the start address alone would let it through.
  EXPECT_EQ(call(OP_SET_DATA, {o, XBOX_RAM_DEFAULT - 100, 4096}), E_FAIL) << "runs off the end of RAM";
  EXPECT_EQ(buffer(o).data, owned) << "a refused range changes nothing";
}

TEST_F(DsoundTest, LoopRegionsAndPositions) {
  const uint32_t o = create(1000);
  // The rows run in order on one buffer, so a refused row must show the region left by the row
  // before it. Length 0 means up to the end: start 100 gives 900 bytes. 900 + 200 exceeds 1000 and
  // is refused, while start 1000 is still accepted and gives an empty region.
  struct Case {
    uint32_t start, length, result, loop_start, loop_length;
  } cases[] = {{100, 0, 0, 100, 900}, {900, 200, E_INVALIDCALL, 100, 900}, {1001, 0, E_INVALIDCALL, 100, 900},
               {0, 1000, 0, 0, 1000}, {1000, 0, 0, 1000, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.start);
    EXPECT_EQ(call(OP_SET_LOOP, {o, k.start, k.length}), k.result);
    EXPECT_EQ(buffer(o).loop_start, k.loop_start);
    EXPECT_EQ(buffer(o).loop_length, k.loop_length);
  }
  // An ADPCM stereo buffer at frame 130: two whole blocks of 72 bytes played.
  const uint32_t adpcm = create(72 * 10, 0x69, 2);
  buffer(adpcm).cursor = 130;
  call(OP_GET_POSITION, {adpcm, scratch_ + 0x200, scratch_ + 0x204});
  EXPECT_EQ(guest_read32(scratch_ + 0x200), 144u);
  // The write position runs 288 bytes ahead of the play position, which is four stereo blocks of
  // 72.
  EXPECT_EQ(guest_read32(scratch_ + 0x204), 144u + 288u);
  const uint32_t pcm = create(2048, 1, 2);
  call(OP_SET_POSITION, {pcm, 2000});
  call(OP_GET_POSITION, {pcm, scratch_ + 0x200, scratch_ + 0x204});
  EXPECT_EQ(guest_read32(scratch_ + 0x200), 2000u);
  // For PCM the lead is 1024 bytes and wraps with the buffer: 2000 + 1024 = 3024, which is 976 in
  // a buffer of 2048.
  EXPECT_EQ(guest_read32(scratch_ + 0x204), (2000u + 1024u) % 2048u);
}

// Play, loop and stop as the mixer moves the cursor.
TEST_F(DsoundTest, PlayLoopAndStopMoveTheCursor) {
  const uint32_t o = create(2000);  // 1000 mono frames
  fill16(o, 0.25f);
  call(OP_PLAY, {o, 0, 0, 0});
  // The comma expression makes the call first and then reads the word it wrote. The same pattern
  // serves wherever a result comes back through guest memory.
  EXPECT_EQ((call(OP_GET_STATUS, {o, scratch_}), guest_read32(scratch_)), 1u);
  mix(480);
  EXPECT_EQ(position(o), 960u);
  mix(480);
  // The third block would bring the total to 1440 frames, past the 1000 in the buffer, so the
  // sound ends inside this block and the cursor goes back to 0.
  mix(480);
  EXPECT_FALSE(buffer(o).playing) << "a one-shot buffer stops at its end";
  EXPECT_EQ(buffer(o).cursor, 0.0);
  EXPECT_EQ((call(OP_GET_STATUS, {o, scratch_}), guest_read32(scratch_)), 0u);

  // Loop region of frames 100..199: crossing 200 continues at 100 plus the overshoot.
  call(OP_SET_LOOP, {o, 200, 200});
  // Byte 300 is frame 150. After 100 more frames the cursor would be at 250, which is 50 past the
  // region's end, so it lands on 100 + 50 = 150, the frame it started from.
  call(OP_SET_POSITION, {o, 300});
  call(OP_PLAY, {o, 0, 0, 1});
  // Status 5 is the playing bit, 1, together with the looping bit, 4.
  EXPECT_EQ((call(OP_GET_STATUS, {o, scratch_}), guest_read32(scratch_)), 5u);
  mix(100);
  EXPECT_EQ(buffer(o).cursor, 150.0);
  call(OP_STOP_EX, {o, 0, 0, 2});
  EXPECT_TRUE(buffer(o).playing) << "StopEx with bit 1 lets the buffer play to its end";
  EXPECT_FALSE(buffer(o).looping);
  call(OP_PLAY, {o, 0, 0, 2});
  EXPECT_EQ(buffer(o).cursor, 0.0) << "Play with bit 1 starts over";
  call(OP_STOP, {o});
  EXPECT_EQ((call(OP_GET_STATUS, {o, scratch_}), guest_read32(scratch_)), 0u);
  EXPECT_EQ(call(OP_PLAY, {0x12345670, 0, 0, 0}), E_FAIL) << "unknown buffer";
}

// Millibels to output level: DirectSound's 10^(mB/2000), -10000 silent,
// headroom the other way round; mix bins and their headroom.
TEST_F(DsoundTest, VolumesHeadroomAndMixBins) {
  // The buffer holds a constant 0.5, so each expected level is 0.5 times the gain. -600 mB is
  // 10^(-0.3) = 0.5011872 and -2000 is 0.1, giving 0.05. Without FLAG_FULL_HEADROOM a buffer
  // starts 600 mB down. A bin headroom of 2 cuts bin 0 to a quarter, 0.125, and leaves bin 1 at
  // 0.5.
  struct Case {
    const char* name;
    int32_t volume, headroom;
    uint32_t flags;
    std::vector<std::pair<uint32_t, int32_t>> bins;
    uint8_t bin_headroom;  // of bin 0
    float left, right;
  } cases[] = {
      {"no bins: unity on both", 0, 0, FLAG_FULL_HEADROOM, {}, 0, 0.5f, 0.5f},
      {"-600 mB", -600, 0, FLAG_FULL_HEADROOM, {}, 0, 0.5f * 0.5011872f, 0.5f * 0.5011872f},
      {"-10000 mB is silence", -10000, 0, FLAG_FULL_HEADROOM, {}, 0, 0, 0},
      {"default headroom -600 mB", 0, 0, 0, {}, 0, 0.5f * 0.5011872f, 0.5f * 0.5011872f},
      {"SetHeadroom 1200", 0, 1200, FLAG_FULL_HEADROOM, {}, 0, 0.5f * 0.25118864f, 0.5f * 0.25118864f},
      {"SetHeadroom 10000 is silence", 0, 10000, FLAG_FULL_HEADROOM, {}, 0, 0, 0},
      {"left only at -2000", 0, 0, FLAG_FULL_HEADROOM, {{0, -2000}}, 0, 0.05f, 0},
      {"bin headroom 2 quarters", 0, 0, FLAG_FULL_HEADROOM, {{0, 0}, {1, 0}}, 2, 0.125f, 0.5f},
      {"LFE only plays on the front pair", 0, 0, FLAG_FULL_HEADROOM, {{3, 0}}, 0, 0.5f, 0.5f},
      {"centre folds at -3 dB", 0, 0, FLAG_FULL_HEADROOM, {{2, 0}}, 0, 0.5f * 0.70710677f, 0.5f * 0.70710677f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The buffer of each case plays in a loop and is never stopped, so without the reset it would
    // add to the output of the next case.
    reset_engine();
    const uint32_t o = create(9600, 1, 1, 48000, 16, k.flags);
    fill16(o, 0.5f);
    if (!k.bins.empty()) {
      // The list is written by hand because bins() takes an initializer list, and the pairs here
      // are in a vector. The layout is the same.
      const uint32_t list = scratch_ + 0x100, at = scratch_ + 0x110;
      guest_write32(list, uint32_t(k.bins.size()));
      guest_write32(list + 4, at);
      for (size_t i = 0; i < k.bins.size(); ++i)
        guest_write32(at + 8 * i, k.bins[i].first), guest_write32(at + 8 * i + 4, uint32_t(k.bins[i].second));
      call(OP_SET_BINS, {o, list});
    }
    call(OP_SET_VOLUME, {o, uint32_t(k.volume)});
    // A headroom of 0 is not sent. In the default headroom case an explicit 0 would replace the
    // very value that the case is there to check.
    if (k.headroom) call(OP_SET_HEADROOM, {o, uint32_t(k.headroom)});
    call(OP_BIN_HEADROOM, {0, 0, k.bin_headroom});
    call(OP_BIN_HEADROOM, {0, 40, 7});  // no bin 40: ignored
    call(OP_PLAY, {o, 0, 0, 1});
    const std::vector<float> out = mix(64);
    // Samples 126 and 127 are left and right of frame 63, the last one of the block.
    EXPECT_NEAR(out[126], k.left, 1e-4);
    EXPECT_NEAR(out[127], k.right, 1e-4);
  }
  const uint32_t o = create(100);
  call(OP_SET_MIN_DISTANCE, {o, fbits(0)});
  EXPECT_EQ(buffer(o).min_distance, 1.0e-6f);
  // The volume for bin 38 is expected in entry 6, which is 38 - 32, so the table is not indexed by
  // the raw bin number.
  call(OP_SET_BIN_VOLUMES, {o, bins({{5, -300}, {38, -700}})});
  EXPECT_EQ(buffer(o).bin_volume[5], -300);
  EXPECT_EQ(buffer(o).bin_volume[6], -700);
  EXPECT_EQ(buffer(o).bin_count, 0) << "volumes leave the bin list alone";
}

// 3D position to speaker factors on 5.1 (front bins 6/7, rear 8/9) and
// distance attenuation, velocity to Doppler.
TEST_F(DsoundTest, PositionAndVelocityToGainsAndPitch) {
  // At the sides the level is shared between front and rear at 0.7071 each, so the squares add up
  // to 1. Left and right expect the same numbers because the position moves sound between front
  // and rear here; which side it plays on comes from the chosen bins.
  struct Case {
    const char* name;
    float x, y, z;
    float front, rear;
  } cases[] = {
      {"ahead", 0, 0, 1, 1, 0},
      {"behind", 0, 0, -1, 0, 1},
      {"left", -1, 0, 0, 0.70710677f, 0.70710677f},
      {"right", 1, 0, 0, 0.70710677f, 0.70710677f},
      {"above", 0, 1, 0, 0.70710677f, 0.70710677f},
      {"ahead at distance 5: 1/5", 0, 0, 5, 0.2f, 0},
      {"behind at distance 5", 0, 0, -5, 0, 0.2f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    reset_engine();
    // Has to follow reset_engine(), which clears the flag, and come before mix(), which sizes its
    // output by it.
    dsound::engine().surround = true;
    const uint32_t o = create(9600, 1, 1, 48000, 16, FLAG_FULL_HEADROOM | FLAG_3D);
    fill16(o, 0.5f);
    call(OP_SET_BINS, {o, bins({{6, 0}, {8, 0}})});
    call(OP_SET_3D_POSITION, {o, fbits(k.x), fbits(k.y), fbits(k.z)});
    call(OP_PLAY, {o, 0, 0, 1});
    const std::vector<float> out = mix(64);
    // Frame 63 starts at sample 378. Within a frame of six, index 0 is the front left speaker and
    // index 4 the back left.
    EXPECT_NEAR(out[63 * 6 + 0], 0.5f * k.front, 1e-4) << "front left";
    EXPECT_NEAR(out[63 * 6 + 4], 0.5f * k.rear, 1e-4) << "back left";
  }
  // The source sits at z = 10, so a negative velocity approaches. -171 against 342 gives a factor
  // of 1.5, rounded to 2396 steps of 1/4096 octave. The 24 kHz buffer adds a rate of 0.5. The two
  // lowest rows have no such factor, because the limit of -32767 steps applies to the buffer's
  // rate and the Doppler shift together.
  struct Doppler {
    const char* name;
    float velocity_z, distance_factor;
    double rate;  // the 24 kHz buffer's 0.5 with the pitch applied
  } doppler[] = {
      {"still", 0, 1, 0.5},
      {"receding at the speed of sound: the lowest pitch", 342, 1, std::exp2(-32767.0 / 4096)},
      {"receding faster", 1000, 1, std::exp2(-32767.0 / 4096)},
      {"approaching at half: pitch up", -171, 1, 0.5 * std::exp2(std::round(std::log2(1.5) * 4096) / 4096)},
      {"distance factor doubles the speed", -85.5f, 2, 0.5 * std::exp2(std::round(std::log2(1.5) * 4096) / 4096)},
      {"approaching at the speed of sound: one octave", -342, 1, 1.0},
  };
  for (const Doppler& k : doppler) {
    SCOPED_TRACE(k.name);
    reset_engine();
    // 240000 frames are far more than one block uses at the highest rate tested, so the cursor
    // never reaches the end, where it would be set back to 0.
    const uint32_t o = create(480000, 1, 1, 24000, 16, FLAG_3D);
    call(OP_SET_3D_POSITION, {o, 0, 0, fbits(10)});
    call(OP_SET_3D_VELOCITY, {o, 0, 0, fbits(k.velocity_z)});
    call(OP_SET_DISTANCE_FACTOR, {o, fbits(k.distance_factor)});
    call(OP_PLAY, {o, 0, 0, 0});
    mix(480);
    // The cursor counts source frames and keeps fractions, so after 480 output frames it shows the
    // pitch directly: 240 for a still source.
    EXPECT_NEAR(buffer(o).cursor, 480 * k.rate, 1e-6);
  }
}

TEST_F(DsoundTest, FormatsNotificationsAndTheEventBound) {
  // Capturing has to start before the buffer is created, since the message about the extra
  // channels is written during creation. The format is accepted all the same.
  testing::internal::CaptureStderr();
  const uint32_t six = create(1200, 1, 6);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(buffer(six).channels, 2);
  EXPECT_NE(err.find("[DSOUND] 6 channels: the first two play"), std::string::npos) << err;

  // Notifications at frames 100 and 300 of a 1000-frame buffer, and at stop.
  const uint32_t o = create(2000);
  const uint32_t array = scratch_ + 0x400;
  // Handle tokens of empty slots: signalling them does nothing.
  const uint32_t e1 = 0x48000F51, e2 = 0x48000F52, e3 = 0x48000F53;
  // Offsets are in bytes, so 200 and 600 are frames 100 and 300. 0xFFFFFFFF is no position but
  // asks for the event at stop.
  const uint32_t entries[][2] = {{200, e1}, {600, e2}, {0xFFFFFFFF, e3}};
  for (int i = 0; i < 3; ++i) guest_write32(array + 8 * i, entries[i][0]), guest_write32(array + 8 * i + 4, entries[i][1]);
  call(OP_NOTIFY, {o, 3, array});
  call(OP_PLAY, {o, 0, 0, 0});
  // Frames 0 to 199 pass the first mark and not the second. The next 900 pass frame 300 and then
  // the end, so the stop event is expected last.
  mix(200);
  EXPECT_EQ(dsound::engine().pending_events, (std::vector<uint32_t>{e1}));
  mix(900);
  EXPECT_EQ(dsound::engine().pending_events, (std::vector<uint32_t>{e1, e2, e3}));
  // Mixing just collects events; this operation signals them and empties the list.
  call(OP_SIGNAL, {});
  EXPECT_TRUE(dsound::engine().pending_events.empty());
  // Stop on a playing buffer queues its stop event; the list stays bounded.
  for (int i = 0; i < 1100; ++i) call(OP_PLAY, {o, 0, 0, 0}), call(OP_STOP, {o});
  // Nothing signals during the 1100 rounds, so an unbounded list would hold at least one event for
  // each. If PENDING_EVENTS_MAX is raised to 1100 or more, this test needs more rounds to reach
  // it.
  EXPECT_EQ(dsound::engine().pending_events.size(), dsound::PENDING_EVENTS_MAX);
  call(OP_SIGNAL, {});
}

TEST_F(DsoundTest, DeviceEffectsImageAndSettings) {
  const uint32_t out = scratch_ + 0x500;
  EXPECT_EQ(call(OP_CREATE, {0, out}), 0u);
  const uint32_t device = guest_read32(out);
  EXPECT_NE(device, 0u);
  EXPECT_EQ((call(OP_CREATE, {0, out}), guest_read32(out)), device) << "one device object";
  EXPECT_EQ((call(OP_SPEAKERS, {device, out}), guest_read32(out)), 0u);
  dsound::engine().surround = true;
  EXPECT_EQ((call(OP_SPEAKERS, {device, out}), guest_read32(out)), 0x00010002u);

  // An image with A = 1, B = 1: the count sits at 0x818 + 8, two effects.
  const uint32_t image = xbox_HeapAlloc(0x900, 16);
  guest_write32(image + 0x804, 1);
  guest_write32(image + 0x80C, 1);
  guest_write32(image + 0x820, 2);
  guest_write32(image + 0x824, 0xABCD);
  guest_write32(image + 0x828 + 4, 100);        // effect 0, first size
  guest_write32(image + 0x828 + 32 + 28, 16);  // effect 1, last size
  EXPECT_EQ(call(OP_EFFECTS, {device, image, 0x900, 0, out}), 0u);
  // The operation returns the address of a descriptor with the count at 0, the copied word at 4
  // and the 32-byte records from 8 on. Effect 0's first size therefore moves to 8 + 4 = 12 and
  // effect 1's last size to 8 + 32 + 28 = 68.
  const uint32_t desc = guest_read32(out);
  EXPECT_EQ(guest_read32(desc), 2u);
  EXPECT_EQ(guest_read32(desc + 4), 0xABCDu);
  EXPECT_EQ(guest_read32(desc + 12), 100u);
  EXPECT_EQ(guest_read32(desc + 8 + 32 + 28), 16u);
  EXPECT_NE(guest_read32(desc + 8 + 32 + 24), 0u) << "each effect gets a block";
  // An image too short for its count: no effects, the small descriptor.
  EXPECT_EQ(call(OP_EFFECTS, {device, image, 0x100, 0, out}), 0u);
  // The outer read follows the descriptor's address, so even the refused image must give a
  // readable descriptor with a count of 0.
  EXPECT_EQ(guest_read32(guest_read32(out)), 0u);

  // The mode is forced into 0 to 3 and the value in effect is returned: 7 becomes 3 and -1 becomes
  // 0. The output mode below is limited in the same way, with 9 becoming 2.
  EXPECT_EQ(dsound_hle_set_positional(7), 3u);
  EXPECT_EQ(dsound_hle_set_positional(-1), 0u);
  EXPECT_EQ(dsound_hle_set_positional(1), 1u);
  dsound_hle_set_output(9);
  EXPECT_EQ(dsound::engine().output_mode, 2);
  uint32_t result = 0;
  // Operation 36 is unknown, yet the call still counts as handled and reports E_FAIL in the
  // result. The argument pointer is null, so the dispatcher must not read arguments before it
  // knows the operation.
  EXPECT_EQ(dsound_hle_call(36, 0, nullptr, &result), 1);
  EXPECT_EQ(result, E_FAIL);
}

// The program's own one-shot sound: resampled to 48 kHz, a new one cuts the
// old one off, out-of-range rates are refused.
TEST_F(DsoundTest, OneShotPcm) {
  const int16_t ramp[4] = {0, 16384, -16384, 8192};
  dsound_hle_play_pcm(ramp, 4, 3999, 1.0f);
  dsound_hle_play_pcm(ramp, 4, 96001, 1.0f);
  EXPECT_TRUE(dsound::engine().pcm.empty());
  dsound_hle_play_pcm(ramp, 4, 24000, 0.5f);
  ASSERT_EQ(dsound::engine().pcm.size(), 8u);
  // Four samples at 24 kHz become eight at 48 kHz. At volume 0.5 they are 0, 0.25, -0.25 and
  // 0.125, and between two neighbours lies their mean: 0.125, 0 and -0.0625. The last sample has
  // no successor and is repeated.
  const float expect[8] = {0, 0.125f, 0.25f, 0, -0.25f, -0.0625f, 0.125f, 0.125f};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(dsound::engine().pcm[i], expect[i], 1e-6) << i;
  // Three frames leave the sound unfinished, so the position must be set back when the next one
  // starts.
  const std::vector<float> out = mix(3);
  EXPECT_NEAR(out[2], 0.125f, 1e-6);
  dsound_hle_play_pcm(ramp, 2, 48000, 1.0f);
  EXPECT_EQ(dsound::engine().pcm_pos, 0u) << "a new block cuts off the unfinished one";
  EXPECT_EQ(dsound::engine().pcm.size(), 2u);
}

// ---- HRTF voices ------------------------------------------------------------------

// Synthetic HRTF tables in guest memory: index slot k holds entry 2k; entry n
// has tap 0 = n & 0x7F, tap 1 = 0x25, the rest 0, and delay n % 50.
class HrtfTest : public DsoundTest {
 protected:
  void SetUp() override {
    DsoundTest::SetUp();
    index_ = xbox_HeapAlloc(61 * 31 * 2, 16);
    coeffs_ = xbox_HeapAlloc(61 * 31 * 2 * 32 + 64, 16);
    for (uint32_t k = 0; k < 61 * 31; ++k) guest_write16(index_ + 2 * k, uint16_t(2 * k));
    // There are 61 * 31 = 1891 slots with two entries each, the second one for the other ear. The
    // loop writes one entry more than those 3782, and the extra 64 bytes of the allocation make
    // room for it.
    for (uint32_t n = 0; n < 61 * 31 * 2 + 1; ++n) {
      uint8_t* e = guest_ptr(coeffs_ + 32 * n);
      memset(e, 0, 32);
      e[0] = uint8_t(n & 0x7F);
      e[1] = 0x25;
      // Delays that change from entry to entry let a test tell from the delay alone which entry an
      // ear was given.
      e[31] = uint8_t(n % 50);
    }
    // Must come after DsoundTest::SetUp(), whose engine reset sets both table addresses to zero.
    dsound_hle_set_hrtf_tables(index_, coeffs_);
  }
  uint32_t index_ = 0, coeffs_ = 0;
};

TEST_F(HrtfTest, IndexByDirectionAndTapsByMode) {
  // The column is (elevation + 90) / 6, rounded: 40 gives 21.67 and so 22, 2.9 gives 15.48 and so
  // 15, 3.1 gives 15.52 and so 16. Azimuths 100 and -100 share a slot, because the side is handled
  // later by swapping the ears. Straight down, azimuth 45 still gives row 0.
  struct Slot {
    float azimuth, elevation;
    uint32_t row, column;
  } slots[] = {
      {0, 0, 0, 15}, {100, 40, 34, 22}, {-100, 40, 34, 22}, {0, 90, 0, 30}, {45, -90, 0, 0},
      {180, 0, 60, 15}, {170, -70, 56, 3}, {1.4f, 2.9f, 0, 15}, {1.6f, 3.1f, 1, 16},
  };
  for (const Slot& k : slots)
    EXPECT_EQ(dsound::hrtf_index_slot(k.azimuth, k.elevation), k.row * 31 + k.column) << k.azimuth << " " << k.elevation;
  const float chip = std::pow(10.0f, 9.5f / 20);
  // The byte 0x25 is 37, which modes 2 and 3 read as 37/128. Mode 1 expects 42/2048 instead,
  // raised by 9.5 dB.
  struct Mode {
    int32_t mode;
    float tap1;  // byte 0x25
  } modes[] = {{1, 42 / 2048.0f * chip}, {2, 37 / 128.0f}, {3, 37 / 128.0f}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.mode);
    // Row 34 and column 22 make slot 1076, so n is 2152. The delays are then 2152 % 50 = 2 for ear
    // A and 3 for ear B, and a source at -100 must show 3 and 2.
    const uint32_t n = 2 * (34 * 31 + 22);
    DSoundHrtfFilter right = dsound::hrtf_build(dsound::engine(), 100, 40, m.mode, 0);
    EXPECT_NEAR(right.taps_a[1], m.tap1, 1e-6);
    EXPECT_EQ(right.delay_a, float(n % 50)) << "ear A: entry n";
    EXPECT_EQ(right.delay_b, float((n + 1) % 50)) << "ear B: entry n + 1";
    DSoundHrtfFilter left = dsound::hrtf_build(dsound::engine(), -100, 40, m.mode, 0);
    EXPECT_EQ(left.delay_a, right.delay_b) << "a source on the left swaps the ears";
    EXPECT_EQ(left.delay_b, right.delay_a);
  }
  // Delays above 33 would read newer history in the 64-sample ring.
  const uint32_t slot = 5;  // row 0, column 5: entries 10 and 11
  // Entry 10 gets a delay that is too long and entry 11 the longest one allowed, so one must be
  // cut to 33 while the other passes unchanged.
  guest_write8(coeffs_ + 32 * 10 + 31, 60);
  guest_write8(coeffs_ + 32 * 11 + 31, 33);
  const DSoundHrtfFilter f = dsound::hrtf_build(dsound::engine(), 0, -60, 2, 0);
  // Confirms that this direction really leads to the two edited entries; otherwise the delay
  // checks below would look at other ones.
  ASSERT_EQ(dsound::hrtf_index_slot(0, -60), slot);
  EXPECT_EQ(f.delay_a, 33.0f);
  EXPECT_EQ(f.delay_b, 33.0f);
}

// A source that moves between blocks cross-fades from the old filter to the
// new one over the block: no step in the output.
TEST_F(HrtfTest, PositionChangeCrossFades) {
  dsound_hle_set_positional(1);
  const uint32_t o = create(96000, 1, 1, 48000, 16, FLAG_FULL_HEADROOM | FLAG_3D);
  fill16(o, 0.5f);
  call(OP_SET_3D_POSITION, {o, 0, 0, fbits(1)});
  call(OP_PLAY, {o, 0, 0, 1});
  const DSoundHrtfFilter ahead = dsound::hrtf_build(dsound::engine(), 0, 0, 1, 0);
  const DSoundHrtfFilter side = dsound::hrtf_build(dsound::engine(), 90, 0, 1, 0);
  // For a constant input of 0.5 the settled output of a filter is 0.5 times the sum of its taps,
  // whatever its delay. This gives exact levels for the start and the end of the fade.
  const auto dc = [](const DSoundHrtfFilter& f) {
    float sum = 0;
    for (float t : f.taps_a) sum += t;
    return 0.5f * sum;
  };
  std::vector<float> out = mix(480);
  EXPECT_NEAR(out[2 * 479], dc(ahead), 1e-4) << "settled on the first filter";
  call(OP_SET_3D_POSITION, {o, fbits(1), 0, 0});
  out = mix(480);
  // A linear fade over 480 frames moves the output by 1/480 of the difference per frame. The check
  // allows 1% more plus 1e-6 for rounding, while an abrupt switch would jump by 480 times the
  // step.
  const float step = std::fabs(dc(side) - dc(ahead)) / 480;
  float previous = dc(ahead);
  for (int i = 0; i < 480; ++i) {
    ASSERT_LE(std::fabs(out[2 * i] - previous), step * 1.01f + 1e-6f) << i;
    previous = out[2 * i];
  }
  EXPECT_NEAR(out[2 * 479], dc(side), 1e-4) << "arrives at the new filter";
}

// ---- Reverb design --------------------------------------------------------------

// Two I3DL2 listeners designed by hand (the numbers were worked out apart
// from the code, step by step from the design rules).
TEST_F(DsoundTest, ReverbDesignForTwoPresets) {
  // Some of the numbers can be redone by hand. The predelay counts samples at 24 kHz: 0.007 s
  // gives 168 and 0.015 s gives 360. The reverb level adds two millibel values: -1000 + 200 = -800
  // gives 10^(-0.4) = 0.3981. The reflections differ by 2000 mB between the presets, hence the
  // factor of ten in reflections0.
  struct Case {
    const char* name;
    DSoundI3dl2 in;
    int32_t predelay, tap_a[4], tap_b[4], recirc[4], early[4][2], late;
    float reflections0, reverb, input_a, input_b, comb0_a, comb0_b, late_a, late_b;
  } cases[] = {
      {"generic", {-1000, -100, 1.49f, 0.83f, -2602, 0.007f, 200, 0.011f, 100, 100, 5000}, 168,
       {196, 184, 212, 232}, {432, 492, 568, 664}, {152, 140, 148, 164},
       {{932, 492}, {4520, 6000}, {5320, 5780}, {5320, 3160}}, 23292, 0.0090131138f, 0.39810717f,
       0.30372401f, 0.69627599f, 0.06710255f, 0.71340132f, 0.59308355f, 0.0045238193f},
      {"long bright", {-1000, 0, 2.91f, 1.3f, -602, 0.015f, -302, 0.022f, 100, 100, 5000}, 360,
       {416, 396, 452, 484}, {888, 948, 1024, 1120}, {216, 200, 208, 232},
       {{960, 508}, {4520, 6000}, {5480, 5956}, {5480, 3256}}, 24000, 0.090131138f, 0.22335722f, 0.0f, -1.0f,
       0.0f, 0.87196690f, 0.0f, 0.093218047f},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const DSoundReverbParams p = dsound::reverb_design(k.in);
    EXPECT_EQ(p.predelay, k.predelay);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(p.tap_a[i], k.tap_a[i]) << i;
      EXPECT_EQ(p.tap_b[i], k.tap_b[i]) << i;
      EXPECT_EQ(p.recirc[i], k.recirc[i]) << i;
      EXPECT_EQ(p.early[i][0], k.early[i][0]) << i;
      EXPECT_EQ(p.early[i][1], k.early[i][1]) << i;
    }
    EXPECT_EQ(p.late, k.late);
    EXPECT_NEAR(p.reflections[0], k.reflections0, 1e-6);
    EXPECT_NEAR(p.reverb, k.reverb, 1e-6);
    EXPECT_NEAR(p.input.a, k.input_a, 1e-5);
    EXPECT_NEAR(p.input.b, k.input_b, 1e-5);
    EXPECT_NEAR(p.comb[0].a, k.comb0_a, 1e-5);
    EXPECT_NEAR(p.comb[0].b, k.comb0_b, 1e-5);
    EXPECT_NEAR(p.late_filter[0].a, k.late_a, 1e-5);
    EXPECT_NEAR(p.late_filter[0].b, k.late_b, 1e-5);
    EXPECT_EQ(p.diffusion[8], 0.0f) << "1 - d at full diffusion";
  }
}

// A second listener while the first plays: the old reverb fades out over 128
// steps before the new one comes in.
TEST_F(DsoundTest, ReverbChangeFadesThroughSilence) {
  const uint32_t o = create(96000, 1, 1, 48000, 16, FLAG_FULL_HEADROOM);
  fill16(o, 0.5f);
  call(OP_SET_BINS, {o, bins({{10, 0}})});
  const uint32_t desc = scratch_ + 0x600;
  // The guest's record as raw words, integers as they are and floats as bits. The values are those
  // of the generic preset in the test above, with one more word, the 0 in third place.
  const uint32_t generic[12] = {uint32_t(-1000), uint32_t(-100), 0,     fbits(1.49f), fbits(0.83f), uint32_t(-2602),
                                fbits(0.007f),   200,            fbits(0.011f), fbits(100), fbits(100), fbits(5000)};
  memcpy(guest_ptr(desc), generic, sizeof generic);
  call(OP_I3DL2, {0, desc});
  EXPECT_TRUE(dsound::engine().reverb.set);
  call(OP_PLAY, {o, 0, 0, 1});
  // Far more than the 128 steps of a fade, so the first reverb has reached full level before the
  // second listener arrives.
  mix(4800);
  EXPECT_EQ(dsound::engine().reverb.fade, 1.0f);
  // The same record again: it still has to wait for the fade, so the engine may not skip a
  // listener whose values are unchanged.
  call(OP_I3DL2, {0, desc});
  EXPECT_TRUE(dsound::engine().reverb.pending_waits);
  mix(254);  // 127 steps at 24 kHz
  // The fade drops by 1/128 per step, so after 127 steps one part is left. The two frames that
  // follow are step 128, where the level reaches 0 and the records change over.
  EXPECT_NEAR(dsound::engine().reverb.fade, 1.0f / 128, 1e-5);
  mix(2);
  EXPECT_FALSE(dsound::engine().reverb.pending_waits) << "the new record is current";
  EXPECT_EQ(dsound::engine().reverb.fade, 0.0f);
  // 256 frames are 128 steps at 24 kHz, just enough to bring the new reverb from silence to full
  // level.
  mix(256);
  EXPECT_EQ(dsound::engine().reverb.fade, 1.0f);
}

}  // namespace
