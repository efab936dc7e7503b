// Interpolated replay and picture pacing in the recording back end, against
// an inner back end that logs its calls, with the clock and the display rate
// faked through the neighbour table. Batches are replayed here, as the render
// thread would, so the state around each frame's end can be checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "d3d/front/front_private.h"
#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/front_fixture.h"
#include "tests/kit/env_var.h"
#include "tests/kit/layout.h"

namespace {

using gpu::Recorded;

uint64_t g_now = 1000000;
int32_t g_hz = 120;

uint64_t FakeNow() { return g_now; }
int32_t FakeHz() { return g_hz; }

struct Seen {
  bool replay;
  float view[16], world[16], tex[2][16];
  uint32_t tfactor;
  float c0;
  float vertex_x;  // x of the first vertex, as read through the resource layer
};

float* M(gpu::State& s, int i) { return &s.transform[i][0][0]; }
const float* M(const gpu::State& s, int i) { return &s.transform[i][0][0]; }

class Logger : public gpu::NullBackend {
 public:
  Logger() : NullBackend(true) {}
  std::vector<std::string> log;
  std::vector<Seen> draws;
  bool replay = false;
  void Log(const std::string& s) { log.push_back(s); }
  void CapturePeek(const gpu::State& s, gpu::Peek& p) override { p.node = s.render_state[0]; }
  void UsePeek(const gpu::Peek& p) override { Log("UsePeek " + std::to_string(p.node)); }
  void Draw(const gpu::State& s, uint32_t, uint32_t, uint32_t, const uint16_t*) override {
    Log("Draw");
    Seen d{replay, {}, {}, {}, s.render_state[56], s.vs_constant[0][0], 0};
    std::memcpy(d.view, M(s, 2), 64);
    std::memcpy(d.world, M(s, 256), 64);
    std::memcpy(d.tex[0], M(s, 16), 64);
    std::memcpy(d.tex[1], M(s, 17), 64);
    const auto span = gpu::ResourceSpan(s.stream[0].buffer);
    if (span.first && span.second >= 4) std::memcpy(&d.vertex_x, span.first, 4);
    draws.push_back(d);
  }
  // The first vertex x of `watch` as the resource layer reads it at each
  // present.
  uint32_t watch = 0;
  std::vector<float> present_x;
  void Present(const gpu::Surface&) override {
    Log("Present");
    if (!watch) return;
    const auto span = gpu::ResourceSpan(watch);
    float x = -1;
    if (span.first && span.second >= 4) std::memcpy(&x, span.first, 4);
    present_x.push_back(x);
  }
  void SetReplay(bool on) override {
    replay = on;
    Log(std::string("SetReplay ") + (on ? "1" : "0"));
  }
  void ReplaySkipped() override { Log("ReplaySkipped"); }
  void ReplayShowAt(long us) override { Log("ReplayShowAt " + std::to_string(us)); }
  void ReplayIndex(int i) override { Log("ReplayIndex " + std::to_string(i)); }
  void Pictures(int n) override { Log("Pictures " + std::to_string(n)); }
  void SetHold(bool on) override { Log(std::string("SetHold ") + (on ? "1" : "0")); }
  void ShowHeld(long us) override { Log("ShowHeld " + std::to_string(us)); }
  void ShowHeldRepeated(int n, long us) override {
    Log("ShowHeldRepeated " + std::to_string(n) + " " + std::to_string(us));
  }
  const Seen& Real() const {
    for (auto it = draws.rbegin(); it != draws.rend(); ++it)
      if (!it->replay) return *it;
    return draws.front();
  }
  std::vector<Seen> Between() const {
    std::vector<Seen> out;
    for (const Seen& d : draws)
      if (d.replay) out.push_back(d);
    return out;
  }
};

std::vector<uint8_t> Bytes(const gpu::State& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<const gpu::StateFields*>(&s));
  return std::vector<uint8_t>(p, p + sizeof(gpu::StateFields));
}

class InterpReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(layout_.ok());
    thread_ = std::make_unique<testkit::EnvVar>("VXM_D3D_THREAD", nullptr);
    saved_ = gpu::Neighbours();
    gpu::Neighbours() = gpu::WithoutFifo(saved_);
    gpu::Neighbours().now_us = FakeNow;
    gpu::Neighbours().refresh_hz = FakeHz;
    g_now = 1000000;
    g_hz = 120;
    Buffer(kVb, kVbData, 0);
    Buffer(kVb2, kVbData2, 0);
  }
  void TearDown() override {
    rec_.reset();
    gpu::g_interp.store(0);
    gpu::Neighbours() = saved_;
    gpu::g_header_view = nullptr;
  }
  // A vertex buffer header at its own address, three vertices of 12 bytes
  // through the contiguous window with x moved by `dx`.
  static void Buffer(uint32_t at, uint32_t data, float dx) {
    const uint32_t words[3] = {0x00000001, data, 0};
    std::memcpy(guest_ptr(at), words, 12);
    const float v[9] = {dx, 0, 0, 1 + dx, 0, 0, dx, 1, 0};
    std::memcpy(guest_ptr(data | 0x80000000u), v, sizeof v);
  }
  void Start(int32_t level) {
    gpu::g_interp.store(level);
    auto inner = std::make_unique<Logger>();
    log_ = inner.get();
    rec_ = std::make_unique<Recorded>(std::move(inner), false);
    ASSERT_TRUE(rec_->threaded_);
  }
  // One frame: an object drawn with the base state changed by `change`,
  // presented, replayed as the render thread would; the clock then moves on
  // by `interval`.
  void Frame(const std::function<void(gpu::State&)>& change, uint64_t interval = 16667) {
    gpu::State s;
    s.render_state[0] = ++frame_;
    s.vertex_shader_handle = 0x002;
    s.stream[0] = {kVb, 12};
    for (int m : {2, 3, 16, 17, 256})
      for (int i = 0; i < 4; ++i) M(s, m)[i * 5] = 1;
    M(s, 3)[11] = 1;  // perspective
    M(s, 3)[15] = 0;
    M(s, 256)[14] = 5;
    change(s);
    rec_->Draw(s, 5, 0, 3, nullptr);
    rec_->Present({});
    Drain();
    g_now += interval;
  }
  // Replays what is queued; at a frame's end the replay state must be the
  // same after the in-between pictures as before them.
  void Drain() {
    gpu::g_header_view = &rec_->headers_;
    while (std::unique_ptr<gpu::RecordedBatch> b = rec_->TakeQueued()) {
      rec_->ReplayBatch(*b);
      const bool end = rec_->frame_complete_;
      const std::vector<uint8_t> before = Bytes(rec_->replay_);
      const void* vs = rec_->replay_.vertex_shader.get();
      rec_->BatchReplayed(std::move(b));
      if (end) {
        EXPECT_TRUE(Bytes(rec_->replay_) == before) << "frame " << frame_;
        EXPECT_EQ(rec_->replay_.vertex_shader.get(), vs);
      }
    }
    gpu::g_header_view = nullptr;
  }
  // The log from `first` on.
  std::vector<std::string> LogFrom(const std::string& first) const {
    auto it = std::find(log_->log.begin(), log_->log.end(), first);
    return std::vector<std::string>(it, log_->log.end());
  }
  static void Moved(gpu::State& s) { M(s, 256)[12] = 1; }
  static void Still(gpu::State&) {}

  static constexpr uint32_t kVb = 0x00300000, kVbData = 0x00310000, kVb2 = 0x00320000, kVbData2 = 0x00330000;
  testkit::Layout layout_{testkit::layout_spec()};
  gpu::RecordedNeighbours saved_;
  std::unique_ptr<testkit::EnvVar> thread_;
  std::unique_ptr<Recorded> rec_;
  Logger* log_ = nullptr;
  uint32_t frame_ = 0;
};

TEST_F(InterpReplay, CallOrderOfAnInBetweenPicture) {
  Start(3);
  Frame([](gpu::State&) {});
  log_->log.clear();
  Frame(Moved);
  // The last frame's peek first; the frame's own peek record is replayed as
  // in a normal replay, before its draw.
  const std::vector<std::string> want = {"SetReplay 1", "UsePeek 1", "UsePeek 2", "Draw",
                                         "Present",     "UsePeek 2", "SetReplay 0"};
  std::vector<std::string> got = LogFrom("SetReplay 1");
  ASSERT_GE(got.size(), want.size());
  got.resize(want.size());
  EXPECT_EQ(got, want);
  const auto between = log_->Between();
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].world[12], 0.5f);
  EXPECT_EQ(log_->Real().world[12], 1.0f) << "the real frame drawn first";
}

TEST_F(InterpReplay, TOfOneDrawsTheRealFrame) {
  testkit::EnvVar t("VXM_INTERP_T", "1");
  Start(3);
  Frame([](gpu::State&) {});
  Frame(Moved);
  const auto between = log_->Between();
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].world[12], 1.0f);
}

// A draw that jumped 4 units keeps its own world, texture matrices and
// colour, but moves with the blended camera.
TEST_F(InterpReplay, JumpedDrawKeepsItsOwnMatrices) {
  Start(3);
  Frame([](gpu::State&) {});
  Frame([](gpu::State& s) {
    M(s, 256)[14] = 9;
    M(s, 2)[12] = 0.5f;  // the camera moves a little
    M(s, 16)[0] = 2;
    s.render_state[56] = 0x10101010;
  });
  const auto between = log_->Between();
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].world[14], 9.0f);
  EXPECT_EQ(between[0].tex[0][0], 2.0f);
  EXPECT_EQ(between[0].tfactor, 0x10101010u);
  EXPECT_NEAR(between[0].view[12], 0.25f, 1e-6);
}

TEST_F(InterpReplay, TextureScrollsFlipBooksAndColour) {
  struct Row {
    const char* name;
    std::function<void(gpu::State&, bool now)> set;
    std::function<void(const Seen&)> check;
  } rows[] = {
      {"a scroll from 0.95 to 0.05 moves on by 0.1",
       [](gpu::State& s, bool now) { M(s, 16)[8] = now ? 0.05f : 0.95f; },
       [](const Seen& d) { EXPECT_NEAR(d.tex[0][8], 0.0f, 1e-6); }},
      {"a flip-book of scale 0.25 stepping by 0.25 stays",
       [](gpu::State& s, bool now) {
         M(s, 17)[0] = 0.25f;
         M(s, 17)[8] = now ? 0.5f : 0.25f;
       },
       [](const Seen& d) { EXPECT_EQ(d.tex[1][8], 0.5f); }},
      {"a flip-book of scale 0.125 stepping by 0.125 stays",
       [](gpu::State& s, bool now) {
         M(s, 17)[0] = 0.125f;
         M(s, 17)[8] = now ? 0.25f : 0.125f;
       },
       [](const Seen& d) { EXPECT_EQ(d.tex[1][8], 0.25f); }},
      {"the same step at scale 1 scrolls",
       [](gpu::State& s, bool now) { M(s, 17)[8] = now ? 0.25f : 0.125f; },
       [](const Seen& d) { EXPECT_EQ(d.tex[1][8], 0.1875f); }},
      {"tfactor 0 to 0x40404040 is blended", [](gpu::State& s, bool now) { s.render_state[56] = now ? 0x40404040 : 0; },
       [](const Seen& d) { EXPECT_EQ(d.tfactor, 0x20202020u); }},
      {"tfactor 0 to 0x41000000 is not", [](gpu::State& s, bool now) { s.render_state[56] = now ? 0x41000000 : 0; },
       [](const Seen& d) { EXPECT_EQ(d.tfactor, 0x41000000u); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Start(3);
    Frame([&](gpu::State& s) { r.set(s, false); });
    Frame([&](gpu::State& s) { r.set(s, true); });
    const auto between = log_->Between();
    ASSERT_EQ(between.size(), 1u);
    r.check(between[0]);
    rec_.reset();
  }
}

TEST_F(InterpReplay, ReciprocalProgramsKeepTheirConstants) {
  struct Row {
    const char* name;
    bool reciprocal;
    const char* switches;
    float c0;
  } rows[] = {
      {"a program without a reciprocal", false, nullptr, 0.5f},
      {"a reciprocal", true, nullptr, 1.0f},
      {"a reciprocal with switch 0x2000", true, "8192", 0.5f},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    testkit::EnvVar dbg("VXM_INTERP_DBG", r.switches);
    auto vs = std::make_shared<gpu::VertexShader>();
    vs->program = {0, 3u << 13 | (r.reciprocal ? 2u << 25 : 0u), 3u << 26, 0};
    Start(3);
    for (float c0 : {0.0f, 1.0f})
      Frame([&](gpu::State& s) {
        s.vertex_shader = vs;
        s.vertex_shader_handle = 0x10001;
        s.vs_constant[0][0] = c0;
      });
    const auto between = log_->Between();
    ASSERT_EQ(between.size(), 1u);
    EXPECT_EQ(between[0].c0, r.c0);
    rec_.reset();
  }
}

// Two frames drawing one object from two vertex buffers: paired by look,
// the in-between picture reads vertices blended from both frames' copies,
// through the buffer's header for that draw only.
TEST_F(InterpReplay, LookPairedDrawReadsBlendedVertices) {
  Buffer(kVb2, kVbData2, 2);
  Start(3);
  log_->watch = kVb2;
  Frame([](gpu::State&) {});
  Frame([](gpu::State& s) { s.stream[0].buffer = kVb2; });
  ASSERT_EQ(rec_->frames_.look_paired.size(), 1u);
  EXPECT_EQ(rec_->frames_.look_paired[0], 1);
  const auto between = log_->Between();
  ASSERT_EQ(between.size(), 1u);
  EXPECT_EQ(between[0].vertex_x, 1.0f);
  EXPECT_EQ(log_->Real().vertex_x, 2.0f) << "the real frame from guest memory";
  // Each present reads guest memory, also the in-between picture's right
  // after its blended draw.
  EXPECT_EQ(log_->present_x, (std::vector<float>{2, 2, 2}));
}

// ---- Pacing ----------------------------------------------------------------------------------

TEST(InterpPictures, ByDisplayRateAndLevel) {
  struct Row {
    int32_t hz, full, half, twice;
  } rows[] = {{60, 1, 1, 1},   {117, 1, 1, 1},  {118, 2, 1, 2}, {120, 2, 1, 2}, {144, 2, 1, 2},
              {165, 2, 1, 2},  {180, 3, 1, 2},  {240, 4, 2, 2}, {360, 4, 2, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hz);
    EXPECT_EQ(gpu::InterpPictures(r.hz, 0, false), 1);
    EXPECT_EQ(gpu::InterpPictures(r.hz, 1, false), r.full);
    EXPECT_EQ(gpu::InterpPictures(r.hz, 2, false), r.half);
    EXPECT_EQ(gpu::InterpPictures(r.hz, 3, false), r.twice);
    EXPECT_EQ(gpu::InterpPictures(r.hz, 1, true), 2) << "VXM_INTERP_ANY_HZ";
    EXPECT_EQ(gpu::InterpPictures(r.hz, 0, true), 1);
  }
}

TEST_F(InterpReplay, TwoPicturesAt120Hz) {
  Start(3);
  Frame([](gpu::State&) {});
  log_->log.clear();
  const uint64_t now2 = g_now;
  Frame(Moved);
  const std::vector<std::string> want = {"ReplayShowAt 0", "ReplayIndex 1", "SetReplay 1"};
  std::vector<std::string> got = LogFrom("ReplayShowAt 0");
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 3), want);
  const std::vector<std::string> tail = {"ReplayShowAt 0", "ShowHeld " + std::to_string(now2 + 8333)};
  std::vector<std::string> end = LogFrom("SetReplay 0");
  ASSERT_GE(end.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(end.begin() + 1, end.begin() + 3), tail);
}

TEST_F(InterpReplay, FourPicturesAt240Hz) {
  for (const char* fixed : {static_cast<const char*>(nullptr), "0.3"}) {
    SCOPED_TRACE(fixed ? fixed : "i / n");
    testkit::EnvVar t("VXM_INTERP_T", fixed);
    g_hz = 240;
    Start(1);
    Frame([](gpu::State&) {});
    log_->log.clear();
    log_->draws.clear();
    const uint64_t now2 = g_now;
    Frame(Moved);
    const auto between = log_->Between();
    ASSERT_EQ(between.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(between[size_t(i)].world[12], fixed ? 0.3f : 0.25f * float(i + 1));
    const uint64_t step = uint64_t(rec_->average_us_ / 4);
    std::vector<std::string> shown;
    for (const std::string& line : log_->log)
      if (line.rfind("ReplayShowAt", 0) == 0 || line.rfind("ShowHeld", 0) == 0 || line.rfind("ReplayIndex", 0) == 0)
        shown.push_back(line);
    const std::vector<std::string> want = {"ReplayShowAt 0",
                                           "ReplayIndex 1",
                                           "ReplayShowAt " + std::to_string(now2 + step),
                                           "ReplayIndex 2",
                                           "ReplayShowAt " + std::to_string(now2 + 2 * step),
                                           "ReplayIndex 3",
                                           "ReplayShowAt 0",
                                           "ShowHeld " + std::to_string(now2 + 3 * step)};
    EXPECT_EQ(shown, want);
    rec_.reset();
  }
}

TEST_F(InterpReplay, LongIntervalsLeaveTheAverage) {
  Start(3);
  Frame(Still, 150000);
  Frame(Moved, 150000);
  Frame(Still, 20000);
  EXPECT_DOUBLE_EQ(rec_->average_us_, 1e6 / 60);
  Frame(Moved);
  EXPECT_DOUBLE_EQ(rec_->average_us_, 1e6 / 60 + (20000 - 1e6 / 60) * 0.1);
}

TEST_F(InterpReplay, OffAfterTheCurrentFrame) {
  Start(1);
  Frame([](gpu::State&) {});
  log_->log.clear();
  gpu::g_interp.store(0);
  testing::internal::CaptureStderr();
  Frame(Moved);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[INTERP] off\n"), std::string::npos) << err;
  EXPECT_FALSE(rec_->active_);
  const std::vector<std::string> tail = {"ShowHeld 0", "ReplaySkipped", "SetHold 0", "ReplaySkipped"};
  ASSERT_GE(log_->log.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(log_->log.end() - 4, log_->log.end()), tail);
  // Drawn straight on from now; on again at the next complete frame.
  log_->log.clear();
  Frame(Moved);
  EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "ShowHeld 0"), 0);
  gpu::g_interp.store(1);
  testing::internal::CaptureStderr();
  Frame(Moved);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[INTERP] on\n"), std::string::npos);
  EXPECT_TRUE(rec_->active_);
}

// A frame that never presents is cut off after 4,096 batches; the frame
// after it is shown without in-between pictures.
TEST_F(InterpReplay, OverflowReleasesAndSkipsTheNextFrame) {
  Start(3);
  Frame([](gpu::State&) {});
  for (int i = 0; i < 4097; ++i) {
    auto b = std::make_unique<gpu::RecordedBatch>();
    gpu::RecordedCall flush;
    flush.type = gpu::REC_FLUSH;
    b->records.push_back(flush);
    rec_->ReplayBatch(*b);
    rec_->BatchReplayed(std::move(b));
  }
  EXPECT_TRUE(rec_->held_.empty());
  EXPECT_EQ(rec_->pool_.size(), 64u);
  log_->log.clear();
  Frame(Moved);
  EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "SetReplay 1"), 0);
  EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "ShowHeld 0"), 1);
  log_->log.clear();
  Frame([](gpu::State&) {});
  EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "SetReplay 1"), 1) << "the one after is interpolated";
}

TEST_F(InterpReplay, SixtyHertzFullRateTakesNoSnapshots) {
  g_hz = 60;
  Start(1);
  for (int f = 0; f < 4; ++f) {
    log_->log.clear();
    Frame(f % 2 ? Moved : Still);
    EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "ShowHeld 0"), 1) << f;
    EXPECT_EQ(std::count(log_->log.begin(), log_->log.end(), "SetReplay 1"), 0) << f;
    if (f > 0) {
      EXPECT_TRUE(rec_->frames_.last.empty()) << f;
    }
  }
}

}  // namespace
