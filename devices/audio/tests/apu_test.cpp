// The audio unit: its registers and interrupt, the envelopes, voices played
// from buffers and streams against references computed here, the bounds on
// guest-given voice numbers, the register trap and the frame pacing.
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>

#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "runtime/win32_except.h"

namespace audiot {
namespace {

uint32_t rd(MCPXAPUState* s, uint32_t offset) { return mcpx_apu_mmio_read(s, offset, 4); }
void wr(MCPXAPUState* s, uint32_t offset, uint32_t value) { mcpx_apu_mmio_write(s, offset, value, 4); }

// Writes 16-bit samples at `at`.
void put_pcm16(uint32_t at, const std::vector<int16_t>& v) { memcpy(guest_ptr(at), v.data(), v.size() * 2); }

std::vector<int16_t> ramp(size_t n, int seed) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = int16_t((int(i) * 977 + seed * 131) % 60000 - 30000);
  return v;
}

class ApuTest : public UnitTest {};

TEST_F(ApuTest, InterruptStatusEnableAndLine) {
  struct Step {
    uint32_t offset, value;
    uint32_t status;
    int level;
  } steps[] = {
      {APU_INT_ENABLE, 0x11, 0, 0},
      {APU_FECTL, 0x20, 0, 0},                // front end trapped: bit 4 comes with the next update
      {APU_INT_STATUS, 0x00, 0x11, 1},        // update: bit 4, then bit 0 and line 5
      {APU_INT_STATUS, 0x10, 0x11, 1},        // bit 4 stays while FECTL & 0xE0
      {APU_FECTL, 0x00, 0x11, 1},
      {APU_INT_STATUS, 0x11, 0x00, 0},        // acknowledged: the line drops
      {APU_INT_ENABLE, 0x10, 0x00, 0},
      {APU_INT_STATUS, 0x00, 0x00, 0},
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(testing::Message() << std::hex << k.offset << " <- " << k.value);
    wr(s_, k.offset, k.value);
    EXPECT_EQ(rd(s_, APU_INT_STATUS), k.status);
    EXPECT_EQ(s_->irq_level.load(), k.level);
  }
}

TEST_F(ApuTest, RegistersWithBehaviour) {
  const uint32_t target = alloc(0x1000);
  wr(s_, APU_FE_MEM_ADDR, target + 8);
  wr(s_, APU_FE_MEM_DATA, 0xCAFEF00D);
  EXPECT_EQ(guest_read32(target + 8), 0xCAFEF00Du);
  EXPECT_EQ(rd(s_, APU_FE_MEM_DATA), 0xCAFEF00Du);
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint32_t now = uint32_t((uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) / 100);
  EXPECT_LT(rd(s_, APU_SAMPLE_COUNTER) - now, 1000000u) << "100 ns ticks of the host clock";
  EXPECT_EQ(rd(s_, 0x20010), 0x80u) << "method FIFO free space";
  EXPECT_EQ(rd(s_, 0x20014), 0u);
  wr(s_, 0x30000, 5);
  EXPECT_EQ(rd(s_, 0x30000), 0u);
  EXPECT_EQ(mcpx_apu_mmio_read(nullptr, APU_SECTL, 4), 0u);
  wr(s_, 0x1234, 0x89ABCDEF);
  EXPECT_EQ(mcpx_apu_mmio_read(s_, 0x1234, 2), 0xCDEFu);
  method(0x2F8, 5);
  method(0x300, 0x1234);
  EXPECT_EQ(word(5, V_BINS), 0x1234u);
  EXPECT_EQ(rd(s_, 0x1300), 0x300u) << "last method";
  EXPECT_EQ(rd(s_, 0x1310), 0x1234u) << "last parameter";
  struct Queue {
    const char* text;
    int64_t target;
  } queues[] = {{nullptr, 1536}, {"", 1536}, {"100", 1536}, {"255", 1536}, {"256", 256}, {"4096", 4096}};
  for (const Queue& q : queues) EXPECT_EQ(apu_queue_target_from(q.text), q.target) << (q.text ? q.text : "unset");
}

// Both envelopes run one step per 32-sample frame; times count sixteenths.
TEST_F(ApuTest, EnvelopeStateMachine) {
  struct Case {
    const char* name;
    ApuEnvelope start;
    ApuEnvelopeTimes times;
    std::vector<std::pair<uint32_t, float>> steps;  // state after the step, value
  } cases[] = {
      {"off plays at full level", {0, 5, 9}, {}, {{0, 1}, {0, 1}}},
      {"delay 1: 16 silent frames", {1, 16, 0}, {1, 0, 0, 0, 0, 0},
       {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0},
        {1, 0}, {1, 0}, {2, 0}, {3, 1}}},
      {"attack 1 rises over 16 frames", {2, 0, 0}, {0, 1, 2, 0, 0, 0},
       {{2, 0}, {2, 15 / 255.0f}, {2, 31 / 255.0f}, {2, 47 / 255.0f}}},
      {"end of attack holds", {2, 16, 0}, {0, 1, 2, 0, 0, 0}, {{3, 1}}},
      {"hold ends in decay", {3, 1, 255}, {0, 0, 1, 1, 128, 0}, {{4, 1}}},
      {"decay to the sustain level", {4, 16, 255}, {0, 0, 0, 1, 128, 0},
       {{4, 1}, {4, float(std::pow(0.999888, 4096.0))}, {5, float(std::pow(0.999888, 8192.0))},
        {5, 128 / 255.0f}}},
      {"decay time 0 goes straight to sustain", {4, 0, 255}, {0, 0, 0, 0, 64, 0}, {{5, 0}, {5, 64 / 255.0f}}},
      {"release", {6, 16, 200}, {0, 0, 0, 0, 0, 1},
       {{6, 200 * std::exp(-6.91f * 0) / 255}, {6, 200 * std::exp(-6.91f * (1 / 16.0f)) / 255}}},
      {"release ends", {6, 0, 200}, {0, 0, 0, 0, 0, 1}, {{7, 0}, {7, 0}}},
      {"unknown state", {9, 0, 0}, {}, {{9, 0}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ApuEnvelope env = k.start;
    for (size_t i = 0; i < k.steps.size(); ++i) {
      const float v = apu_envelope_step(&env, k.times);
      EXPECT_NEAR(v, k.steps[i].second, 1e-4) << "step " << i;
      EXPECT_EQ(env.state, k.steps[i].first) << "step " << i;
    }
  }
}

// Buffer voices: 16-bit and 8-bit samples, stereo, loop, end notification,
// volume, bin headroom and pitch, each against its own reference.
TEST_F(ApuTest, BufferVoicesPlayTheirSamples) {
  const uint32_t data = alloc(0x4000);
  map_pages(data, 4);
  const std::vector<int16_t> pcm = ramp(512, 1);
  put_pcm16(data, pcm);
  const auto s16 = [&](size_t i) { return pcm[i] / 32768.0f; };
  struct Case {
    const char* name;
    uint32_t format, end, volume, pitch, headroom;
    std::function<float(size_t frame, int channel)> expect;
    bool ends;
  } cases[] = {
      {"16-bit mono", SIZE_16 | CONT_2, 511, 0, 0, 0, [&](size_t f, int) { return f < 512 ? s16(f) : 0.0f; }, true},
      {"-20 dB", SIZE_16 | CONT_2, 511, 1280, 0, 0, [&](size_t f, int) { return f < 512 ? s16(f) * 0.1f : 0.0f; }, true},
      {"silent", SIZE_16 | CONT_2, 511, 0xFFF, 0, 0, [](size_t, int) { return 0.0f; }, true},
      {"bin 0 headroom 1", SIZE_16 | CONT_2, 511, 0, 0, 1,
       [&](size_t f, int c) { return f < 512 ? s16(f) / (c == 0 ? 2 : 1) : 0.0f; }, true},
      {"stereo", SIZE_16 | CONT_2 | FMT_STEREO, 255, 0, 0, 0,
       [&](size_t f, int c) { return f < 256 ? s16(2 * f + size_t(c)) : 0.0f; }, true},
      {"8-bit", SIZE_8 | CONT_1, 1023, 0, 0, 0,
       [&](size_t f, int) { return f < 1024 ? (guest_read8(data + uint32_t(f)) - 128) / 128.0f : 0.0f; }, true},
      {"looping from 100", SIZE_16 | CONT_2 | FMT_LOOP, 199, 0, 0, 0,
       [&](size_t f, int) { return s16(f < 200 ? f : 100 + (f - 200) % 100); }, false},
      {"pitch up an octave", SIZE_16 | CONT_2 | FMT_LOOP, 511, 0, 4096, 0,
       [&](size_t f, int) { return s16(2 * f < 512 ? 2 * f : 100 + (2 * f - 512) % 412); }, false},
      {"pitch down an octave: linear between samples", SIZE_16 | CONT_2 | FMT_LOOP, 511, 0, uint32_t(-4096), 0,
       [&](size_t f, int) {
         const auto at = [&](size_t n) { return s16(n < 512 ? n : 100 + (n - 512) % 412); };
         return f % 2 ? at(f / 2) + 0.5f * (at(f / 2 + 1) - at(f / 2)) : at(f / 2);
       },
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_reg(s_, APU_TOP_2D, 0xFFFF);
    setup_voice(3, k.format, 0, k.end, k.volume);
    word(3, V_LOOP) = 100;
    word(3, V_NEXT) = 0xFFFF | k.pitch << 16;
    method(0x200, k.headroom);
    voice_on(3);
    const std::vector<float> out = run(40);
    for (size_t f = 0; f < out.size() / 2; ++f)
      for (int c = 0; c < 2; ++c) ASSERT_NEAR(out[2 * f + size_t(c)], k.expect(f, c), 1e-6) << "frame " << f;
    EXPECT_EQ((word(3, V_STATE) & ACTIVE) == 0, k.ends);
    const uint8_t* notifier = guest_ptr(notifier_ + (0 + 3 * 4) * 16 + 32);
    EXPECT_EQ(notifier[14] == 1 && notifier[15] == 1, k.ends);
    memset(guest_ptr(notifier_), 0, 0x10000);
  }
  EXPECT_EQ(rd(s_, APU_INT_STATUS) & 0x60, 0x60u) << "voice end raises status bits 5 and 6";
}

// A stream voice walks its segment list, switches to the other list at the
// end and notifies for the list it finished; an ADPCM segment decodes too.
TEST_F(ApuTest, StreamVoiceFollowsItsSegments) {
  const uint32_t a = alloc(0x1000), b = alloc(0x1000), c = alloc(0x1000);
  const std::vector<int16_t> pa = ramp(64, 2), pb = ramp(32, 3);
  put_pcm16(a, pa);
  put_pcm16(b, pb);
  const std::vector<uint8_t> block = adpcm_block(99, 1, 40);
  memcpy(guest_ptr(c), block.data(), block.size());
  int16_t decoded[2][65];
  audio::adpcm_decode_block(block.data(), 1, decoded);
  const uint32_t segments[][2] = {{a, 63 | 1u << 16}, {b, 31 | 1u << 16}, {c, 63 | 2u << 16}};
  for (int i = 0; i < 3; ++i) guest_write32(segments_ + 8 * i, segments[i][0]), guest_write32(segments_ + 8 * i + 4, segments[i][1]);
  setup_voice(7, FMT_STREAM | SIZE_16, 0, 0);
  method(0x2F8, 7);
  method(0x320, 0 << 8 | 2);  // list A: segments 0 and 1
  method(0x35C, 2 << 8 | 1);  // list B: segment 2
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(7);
  std::vector<float> out = run(1);
  EXPECT_EQ(guest_read8(notifier_ + (0 + 7 * 4) * 16 + 32 + 14), 0) << "list A is still playing";
  const std::vector<float> last = run(4);
  EXPECT_EQ(guest_read8(notifier_ + (0 + 7 * 4) * 16 + 32 + 14), 1) << "list A finished";
  out.insert(out.end(), last.begin(), last.end());
  EXPECT_EQ(guest_read8(notifier_ + (1 + 7 * 4) * 16 + 32 + 15), 1) << "list B finished";
  std::vector<float> expect;
  for (int16_t v : pa) expect.push_back(v / 32768.0f);
  for (int16_t v : pb) expect.push_back(v / 32768.0f);
  for (int i = 0; i < 64; ++i) expect.push_back(decoded[0][i] / 32768.0f);
  for (size_t f = 0; f < expect.size(); ++f) ASSERT_NEAR(out[2 * f], expect[f], 1e-6) << f;
}

// The amplitude envelope through a voice: a delay of 1 keeps it silent for
// 16 frames, then attack 0 gives full level.
TEST_F(ApuTest, VoiceEnvelopeDelay) {
  const uint32_t data = alloc(0x10000);
  map_pages(data, 16);
  put_pcm16(data, std::vector<int16_t>(32 * 20, 16384));
  setup_voice(1, SIZE_16 | CONT_2 | FMT_LOOP, 0, 32 * 20 - 1);
  word(1, V_AMP_A) = 1u << 12;
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(1, 0, 1u << 28);
  const std::vector<float> out = run(18);
  for (int f = 0; f < 16; ++f) EXPECT_EQ(out[size_t(f) * 64], 0.0f) << f;
  EXPECT_EQ(out[16 * 64], 0.5f);
}

// Voice numbers come from 16-bit guest fields; only 256 voices exist, and a
// list the guest made cyclic must not hold the frame thread.
TEST_F(ApuTest, VoiceNumbersAndListsAreBounded) {
  const uint32_t data = alloc(0x1000);
  map_pages(data, 1);
  put_pcm16(data, std::vector<int16_t>(64, 8192));
  testing::internal::CaptureStderr();
  method(0x120, 1u << 16);
  method(0x124, 300);  // voice on of voice 300
  method(0x2F8, 0x1234);
  method(0x300, 1);    // descriptor write to voice 0x1234
  setup_voice(0, SIZE_16 | CONT_2 | FMT_LOOP, 0, 63);
  setup_voice(1, SIZE_16 | CONT_2 | FMT_LOOP, 0, 63);
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(1);
  voice_on(0);                       // list: 0 -> 1
  word(1, V_NEXT) = 0xFFFF0000u | 0; // 1 -> 0: a cycle
  std::vector<float> out = run(2);
  EXPECT_NEAR(out[64 + 0], 2 * 0.25f, 1e-6) << "each voice once per frame";
  word(1, V_NEXT) = 0xFFFF0000u | 300;  // 1 -> 300: past the voices
  out = run(1);
  EXPECT_NEAR(out[0], 2 * 0.25f, 1e-6);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("voice on names voice 300"), std::string::npos) << err;
  EXPECT_NE(err.find("meets voice 0 twice"), std::string::npos) << err;
  EXPECT_NE(err.find("links to voice 300"), std::string::npos) << err;
  // An HRTF entry on a voice from 64 up: the voice plays without HRTF.
  mcpx_apu_set_hrtf(1);
  setup_voice(100, SIZE_16 | CONT_2 | FMT_LOOP, 0, 63);
  word(100, V_HRTF) = 3;
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(100);
  out = run(1);
  mcpx_apu_set_hrtf(0);
  EXPECT_NEAR(out[0], 0.25f, 1e-6);
}

// The fixed mixdown: the surround and crosstalk bins join the front pair,
// the centre at -3 dB, the LFE at half.
TEST_F(ApuTest, MixdownOfTheBins) {
  float bins[APU_BINS][APU_FRAME] = {};
  const float level[10] = {0.1f, 0.2f, 0.1f, 0.2f, 0.01f, 0.02f, 0.03f, 0.04f, 0.05f, 0.06f};
  for (int b = 0; b < 10; ++b) bins[b][0] = level[b];
  bins[12][0] = 0.9f;  // an effect send: not mixed
  s_->frame = 3;
  mcpx_apu_dsp_frame(s_, bins);
  const float common = 0.7071f * 0.1f + 0.5f * 0.2f;
  EXPECT_EQ(s_->block[3 * 64], int16_t((0.1f + 0.01f + 0.03f + 0.05f + common) * 32767.0f));
  EXPECT_EQ(s_->block[3 * 64 + 1], int16_t((0.2f + 0.02f + 0.04f + 0.06f + common) * 32767.0f));
  bins[0][1] = 3.0f;
  mcpx_apu_dsp_frame(s_, bins);
  EXPECT_EQ(s_->block[3 * 64 + 2], 32767) << "clamped";
}

// Guest loads and stores on the register window, decoded by the shared
// decoder: the unit's registers behind them, the instruction skipped.
TEST_F(ApuTest, RegisterTrap) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    uint32_t offset, before;
    int handled;
    uint32_t after;  // register value afterwards (for writes)
  } cases[] = {
      {"or dword [rax+8], 0x10", {0x83, 0x48, 0x08, 0x10}, 0x1004, 0x3, 1, 0x13},
      {"mov word [rsi], 0x1234", {0x66, 0xC7, 0x06, 0x34, 0x12}, 0x1234, 0xAAAA0000, 1, 0x1234},
      {"mov [disp32] through SIB base 5", {0x89, 0x04, 0x25, 0x08, 0x12, 0x80, 0xFE}, 0x1208, 0, 1, 0x5A5A5A5A},
      {"adc eax, [rsi]: not emulated", {0x13, 0x06}, 0x1004, 0x7, 0, 0x7},
  };
  testing::internal::CaptureStderr();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    set_reg(s_, k.offset, k.before);
    std::vector<uint8_t> code = k.code;
    code.resize(16, 0x90);
    Win32FaultContext ctx{};
    ctx.regs[W32_REG_RAX] = 0x5A5A5A5A;
    ctx.rip = reinterpret_cast<uint64_t>(code.data());
    ctx.flags = 0x2 | 0x1;  // carry set before
    EXPECT_EQ(apu_hook_handle_mmio(&ctx, 0, APU_BASE + k.offset, 1), k.handled);
    EXPECT_EQ(ctx.rip, reinterpret_cast<uint64_t>(code.data()) + (k.handled ? k.code.size() : 0));
    EXPECT_EQ(reg(s_, k.offset), k.after);
    if (k.handled && k.code[0] == 0x83) {
      EXPECT_EQ(ctx.flags & 1, 0u) << "OR clears the carry";
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[APU] MMIO decode fail at RIP=0x"), std::string::npos) << err;
  EXPECT_NE(err.find("offset=0x1004: 13 06 90 90 90 90"), std::string::npos) << err;

  // A load of the sample counter into eax.
  const uint8_t load[8] = {0x8B, 0x06, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
  Win32FaultContext ctx{};
  ctx.regs[W32_REG_RAX] = 0xFFFFFFFF00000000ull;
  ctx.rip = reinterpret_cast<uint64_t>(load);
  ASSERT_EQ(apu_hook_handle_mmio(&ctx, 0, APU_BASE + APU_SAMPLE_COUNTER, 0), 1);
  EXPECT_EQ(ctx.rip, reinterpret_cast<uint64_t>(load) + 2);
  EXPECT_LT(mcpx_apu_read(s_, APU_SAMPLE_COUNTER) - uint32_t(ctx.regs[W32_REG_RAX]), 1000000u);
  EXPECT_EQ(ctx.regs[W32_REG_RAX] >> 32, 0u) << "a 32-bit load zero-extends";
}

// The doorbells of RECOMP_APU_DSP_ACK (set for this test binary): a word
// that holds a command is cleared on the next poll, a zero word is left.
TEST_F(ApuTest, DoorbellsAreAcknowledged) {
  uint32_t bells[8];
  ASSERT_EQ(apu_dsp_doorbells(bells, 8), 2u);
  guest_write32(bells[0], 0);
  guest_write32(bells[1], 0x1234);
  mcpx_apu_dsp_ack_poll(s_);
  EXPECT_EQ(guest_read32(bells[0]), 0u);
  EXPECT_EQ(guest_read32(bells[1]), 0u);
}

// Bursts of 256 frames paced against a deadline: 5333 us without a device,
// stretched or shrunk by at most 2 % to hold the SDL queue at its target.
TEST_F(ApuTest, PacingDeadlines) {
  struct Budget {
    int64_t queued;
    bool active;
    int64_t us;
  } budgets[] = {{0, false, 5333}, {-1, false, 5333}, {3072, true, 5439}, {9000, true, 5439},
                 {1536, true, 5333}, {0, true, 5226}, {-1, true, 0}};
  for (const Budget& b : budgets)
    EXPECT_EQ(apu_pace_budget_us(b.queued, 1536, b.active), b.us) << b.queued << " " << b.active;
  s_->deadline_us = -1;
  EXPECT_EQ(apu_pace_step(s_, 1000000, 5333), 1000000) << "no deadline: now";
  EXPECT_EQ(apu_pace_step(s_, 1000100, 5333), 1005333);
  EXPECT_EQ(apu_pace_step(s_, 1000200, 5439), 1010666);
  EXPECT_EQ(apu_pace_step(s_, 1000300, 0), 1016105);
  EXPECT_EQ(apu_pace_step(s_, 1000400, 5333), 1016105);
  EXPECT_EQ(apu_pace_step(s_, 1121439, 5333), 1121439) << "more than 100 ms behind: now";
  EXPECT_EQ(apu_pace_step(s_, 1121439 + 99999, 5333), 1121439 + 5333) << "within 100 ms: kept";
}

// Once the title starts the unit its thread runs frames; the host pause
// holds it.
TEST_F(ApuTest, StartedUnitRunsAndPauses) {
  testing::internal::CaptureStderr();
  wr(s_, APU_FECTL, 0x80);
  wr(s_, APU_SECTL, 0x18);
  EXPECT_TRUE(s_->not_started) << "FECTL 0x80 keeps the unit waiting";
  wr(s_, APU_FECTL, 0);
  EXPECT_FALSE(s_->not_started);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[APU] started by the title (SECTL=00000018 FECTL=00000000)"), std::string::npos) << err;
  const auto frames = [this] {
    std::lock_guard<std::mutex> g(s_->lock);
    return s_->frame;
  };
  const uint32_t f0 = frames();
  EXPECT_TRUE(testkit::eventually([&] { return frames() > f0 + 16; }));
  apu_host_pause(1);
  usleep(20000);
  const uint32_t held = frames();
  usleep(50000);
  EXPECT_EQ(frames(), held);
  apu_host_pause(0);
  EXPECT_TRUE(testkit::eventually([&] { return frames() > held; }));
}

}  // namespace
}  // namespace audiot

namespace audiot {
namespace {

// The host voices added to each output block: 16.16 positions, saturation,
// one-shot end and loop wrap, byte positions in and out.
TEST_F(ApuTest, HostVoices) {
  static const int16_t stereo[8] = {30000, -30000, 30000, -30000, 100, 200, 300, 400};
  const int32_t v = apu_mixer_alloc_voice();
  ASSERT_GE(v, 0);
  EXPECT_EQ(apu_mixer_play(v, stereo, 2, 2, 48000, 1.0f, 0), 0) << "less than one frame";
  ASSERT_EQ(apu_mixer_play(v, stereo, sizeof stereo, 2, 48000, 2.0f, 0), 1);
  int16_t block[16] = {10000, -10000};
  apu_mixer_add(s_, block, 8);
  EXPECT_EQ(block[0], 32767) << "saturates";
  EXPECT_EQ(block[1], -32768);
  EXPECT_EQ(block[6], 600);
  EXPECT_EQ(block[8], 0) << "one-shot: done after its 4 frames";
  int32_t active = 1, looping = 1;
  uint32_t position = 0;
  ASSERT_EQ(apu_mixer_get_state(v, &position, &active, &looping), 1);
  EXPECT_EQ(active, 0);
  ASSERT_EQ(apu_mixer_play(v, stereo, sizeof stereo, 2, 96000, 1.0f, 1), 1);
  EXPECT_EQ(apu_mixer_set_position(v, 16), 0) << "outside the data";
  EXPECT_EQ(apu_mixer_set_position(v, 8), 1);
  memset(block, 0, sizeof block);
  apu_mixer_add(s_, block, 3);
  EXPECT_EQ(block[0], 100) << "byte 8: frame 2";
  EXPECT_EQ(block[1], 200);
  EXPECT_EQ(block[2], 30000) << "two frames on: wrapped to frame 0";
  ASSERT_EQ(apu_mixer_get_state(v, &position, &active, &looping), 1);
  EXPECT_EQ(active, 1);
  EXPECT_EQ(looping, 1);
  EXPECT_EQ(position, 0u) << "frames 2, 0, 2, then 0 again";
  apu_mixer_free_voice(v);
  EXPECT_EQ(apu_mixer_get_voice(v), nullptr);
}

}  // namespace
}  // namespace audiot

namespace audiot {
namespace {

// HRTF entries written through methods 0x400..0x43C (sign and magnitude
// bytes, the interaural delay in 1/512 samples) and loaded into a voice's
// targets normalised to a tap magnitude sum of 2; an entry past the 128 the
// table holds is not written.
TEST_F(ApuTest, HrtfEntriesThroughMethods) {
  method(0x160, 3);
  method(0x400, 0x00400281);  // left taps 0, 1: -1, +2; right taps 0, 1: +64, 0
  method(0x43C, 0xFC009010);  // left tap 30 +16, right tap 30 -16, delay -2
  method(0x160, 200);
  method(0x400, 0x7F7F7F7F);
  method(0x2F8, 5);
  method(0x31C, 3);
  const ApuHrtfVoice& h = s_->vp.hrtf[5];
  const float g = 2 / (99 / 128.0f);
  EXPECT_FLOAT_EQ(h.target[0][0], -1 / 128.0f * g);
  EXPECT_FLOAT_EQ(h.target[0][1], 2 / 128.0f * g);
  EXPECT_FLOAT_EQ(h.target[1][0], 64 / 128.0f * g);
  EXPECT_FLOAT_EQ(h.target[0][30], 16 / 128.0f * g);
  EXPECT_FLOAT_EQ(h.target[1][30], -16 / 128.0f * g);
  EXPECT_EQ(h.target[0][2], 0.0f);
  EXPECT_EQ(h.target_delay, -2.0f);
  EXPECT_EQ(word(5, V_HRTF) & 0xFFFF, 3u);
}

// A multipass voice reads the bin another voice wrote in the same frame and
// clears it when asked.
TEST_F(ApuTest, MultipassVoiceReadsASourceBin) {
  const uint32_t data = alloc(0x1000);
  map_pages(data, 1);
  const std::vector<int16_t> pcm = ramp(64, 5);
  put_pcm16(data, pcm);
  setup_voice(8, SIZE_16 | CONT_2 | FMT_LOOP, 0, 63);
  word(8, V_BINS) = 9u | 31u << 5 | 31u << 10 | 31u << 16 | 31u << 21 | 31u << 26;  // output 0 to bin 9
  setup_voice(9, 1u << 21 | 1u << 26 | 9u << 16, 0, 0);
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  set_reg(s_, APU_TOP_MP, 0xFFFF);
  voice_on(8, 0);
  voice_on(9, 2);
  float bins[APU_BINS][APU_FRAME] = {};
  {
    std::lock_guard<std::mutex> g(s_->lock);
    mcpx_apu_vp_frame(s_, bins);
  }
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    EXPECT_NEAR(bins[0][i], pcm[i] / 32768.0f, 1e-6) << i;
    EXPECT_NEAR(bins[1][i], pcm[i] / 32768.0f, 1e-6) << i;
    EXPECT_EQ(bins[9][i], 0.0f) << "cleared after reading";
  }
}

}  // namespace
}  // namespace audiot

namespace audiot {
namespace {

// An HRTF voice: the working taps ease 1 % per sample towards the entry's
// (one left tap, normalised to 2), so a constant input rises as 1 - 0.99^n
// into the submix bins of outputs 0 and 1; clear mode scales by the ear's
// share of the energy instead.
TEST_F(ApuTest, HrtfVoiceFiltersIntoTheSubmixBins) {
  const uint32_t data = alloc(0x1000);
  map_pages(data, 1);
  put_pcm16(data, std::vector<int16_t>(64, 8192));
  method(0x160, 1);
  method(0x400, 0x0000007F);
  method(0x2C0, 0x03020100);
  setup_voice(6, SIZE_16 | CONT_2 | FMT_LOOP, 0, 63);
  method(0x2F8, 6);
  method(0x31C, 1);
  set_reg(s_, APU_TOP_2D, 0xFFFF);
  voice_on(6);
  mcpx_apu_set_hrtf(1);
  std::vector<float> out = run(4);
  for (size_t i = 0; i < out.size() / 2; ++i) {
    const float expect = 0.25f * 2 * (1 - std::pow(0.99f, float(i + 1)));
    ASSERT_NEAR(out[2 * i], expect, 1e-4) << i;
    ASSERT_NEAR(out[2 * i + 1], expect, 1e-4) << i;
  }
  mcpx_apu_set_hrtf(2);
  out = run(1);
  mcpx_apu_set_hrtf(0);
  EXPECT_NEAR(out[0], 0.25f * std::sqrt(2.0f), 1e-5) << "clear: all energy in the left ear";
}

}  // namespace
}  // namespace audiot
