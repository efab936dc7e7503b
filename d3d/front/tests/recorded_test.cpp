// The recording back end without threads: random call streams recorded and
// replayed must reach the inner back end exactly as the game made them, with
// the state and resource headers the game had at each call.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>

#include "d3d/front/front_private.h"
#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/front_fixture.h"

namespace {

using gpu::Recorded;
using gpu::RecordedBatch;

// Checks that calls recorded by Recorded and replayed later look to the inner back end just as
// direct calls do. In the random stream test one Logging back end is called directly with the
// game's state to make the expected log, while a second sits inside Recorded and logs the replay;
// both note through See what was visible at the call. Batches are replayed on the test's own
// thread, by Drain or, in capture mode, within the call. The queued tests end with a Present
// before Drain, so that the open batch gets into the queue.
constexpr uint32_t kTex = 0x1000, kPal = 0x1100, kInline = 0x1200, kInlineData = 0x10000, kTarget = 0x1300;


// What the game made or the inner back end received, as comparable text and
// bytes; state-carrying calls also keep what they saw.
struct Op {
  std::string text;
  std::vector<uint8_t> bytes;
};

// The shaders are kept as bare addresses and compared for identity, so the replay must hand over
// the game's own shader objects. tex_words stays zero when texture 0 is not kTex, and inline_bytes
// stays empty when stream 0 is not kInline.
struct Seen {
  std::vector<uint8_t> tracked;
  const void* vs;
  const void* ps;
  uint32_t tex_words[5];
  std::vector<uint8_t> inline_bytes;
};

std::vector<uint8_t> Tracked(const gpu::State& s) {
  std::vector<uint8_t> out;
  // Range offsets count from the start of StateFields, so the pointer is converted to that base
  // before it is read as bytes.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<const gpu::StateFields*>(&s));
  for (const gpu::StateRange& r : Recorded::Ranges()) out.insert(out.end(), p + r.offset, p + r.offset + r.length);
  return out;
}

Seen See(const gpu::State& s, uint32_t vertices) {
  Seen seen{Tracked(s), s.vertex_shader.get(), s.pixel_shader.get(), {}, {}};
  if (s.texture[0] == kTex) {
    gpu::HeaderWord(kTex, 0, seen.tex_words[0]);
    // Types 0, 1 and 3 have three header words and the others five: 0x00030001 gives 3, 0x00040001
    // gives 5. For a short header words 3 and 4 stay zero, as the guest memory behind it is not
    // part of the header.
    const uint32_t type = seen.tex_words[0] & 0x70000, words = type < 0x20000 || type == 0x30000 ? 3 : 5;
    for (uint32_t i = 1; i < words; ++i) gpu::HeaderWord(kTex, i * 4, seen.tex_words[i]);
  }
  if (s.stream[0].buffer == kInline && vertices) {
    auto span = gpu::ResourceSpan(kInline);
    // A draw passes start + count, so the bytes run from the start of the buffer: start 3, count
    // 12 and stride 16 give 240. A span shorter than that leaves inline_bytes empty.
    const uint64_t n = uint64_t(vertices) * s.stream[0].stride;
    if (span.first && span.second >= n) seen.inline_bytes.assign(span.first, span.first + n);
  }
  return seen;
}

gpu::QuickPeek Quick(uint32_t scale) {
  gpu::QuickPeek q;
  q.quick_scale = int32_t(scale);
  return q;
}

std::string Hex(const void* p, size_t n) {
  std::string s;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(p)[i]);
    s += b;
  }
  return s;
}

// CapturePeek and CaptureQuick serve the recording side and return what the test last put in
// peek_node and quick_scale; UsePeek and UseQuick serve the replay. Peeks go to used_peeks and not
// to ops, so the log comparison covers the quick values but not the peeks.
class Logging : public gpu::NullBackend {
 public:
  Logging() : NullBackend(true) {}
  std::vector<Op> ops;
  std::vector<Seen> seen;
  uint32_t peek_node = 0;
  std::vector<uint32_t> used_peeks;
  uint32_t quick_scale = 0;

  void CapturePeek(const gpu::State&, gpu::Peek& p) override { p.node = peek_node; }
  void CaptureQuick(gpu::QuickPeek& q) override { q.quick_scale = int32_t(quick_scale); }
  void UsePeek(const gpu::Peek& p) override { used_peeks.push_back(p.node); }
  void UseQuick(const gpu::QuickPeek& q) override { Log("quick " + std::to_string(q.quick_scale)); }
  void Draw(const gpu::State& s, uint32_t prim, uint32_t start, uint32_t count, const uint16_t* idx) override {
    // Plain arguments go into the text and the data behind pointers into the bytes; a dash stands
    // for null, so a lost pointer differs from any data.
    Log("draw " + std::to_string(prim) + " " + std::to_string(start) + " " + std::to_string(count),
        idx ? Hex(idx, count * 2) : "-");
    seen.push_back(See(s, start + count));
  }
  void Clear(const gpu::State& s, uint32_t count, const void* rects, uint32_t flags, uint32_t color, float depth,
             uint32_t stencil) override {
    Log("clear " + std::to_string(count) + " " + std::to_string(flags) + " " + std::to_string(color) + " " +
            std::to_string(depth) + " " + std::to_string(stencil),
        rects ? Hex(rects, count * 16) : "-");
    seen.push_back(See(s, 0));
  }
  void CopyRects(const gpu::Surface& a, const gpu::Surface& b, uint32_t count, const void* rects,
                 const void* points) override {
    Log("copy " + Hex(&a, sizeof a) + " " + Hex(&b, sizeof b) + " " + std::to_string(count),
        (rects ? Hex(rects, count * 16) : "-") + (points ? Hex(points, count * 8) : "-"));
  }
  void Present(const gpu::Surface& t) override { Log("present " + Hex(&t, sizeof t)); }
  void Flush() override { Log("flush"); }
  void SetGammaRamp(const void* ramp) override { Log("gamma", Hex(ramp, 768)); }
  void BeginVisibilityTest() override { Log("vis begin"); }
  void EndVisibilityTest(uint32_t report) override { Log("vis end " + std::to_string(report)); }

  void Log(std::string text, std::string bytes = "") { ops.push_back({std::move(text), {bytes.begin(), bytes.end()}}); }
};

class RecordedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neighbours gives access to one shared object, so the original is kept here and put back in
    // TearDown for the tests that follow.
    saved_ = gpu::Neighbours();
    gpu::Neighbours() = gpu::WithoutFifo(gpu::Neighbours());
  }
  void TearDown() override {
    unsetenv("VXM_D3D_THREAD");
    gpu::Neighbours() = saved_;
  }
  // Threaded recording whose batches wait for Drain.
  std::unique_ptr<Recorded> Queued(Logging*& inner) {
    unsetenv("VXM_D3D_THREAD");
    auto owned = std::make_unique<Logging>();
    inner = owned.get();
    return std::make_unique<Recorded>(std::move(owned), false);
  }
  std::unique_ptr<Recorded> Captured(Logging*& inner) {
    // The variable has to be set before the constructor runs; TearDown removes it again.
    setenv("VXM_D3D_THREAD", "capture", 1);
    auto owned = std::make_unique<Logging>();
    inner = owned.get();
    return std::make_unique<Recorded>(std::move(owned));
  }
  // Plays the render thread's part on the calling thread: takes a batch under the queue lock,
  // replays it with the lock released and hands it back through BatchReplayed. It ends when the
  // queue is empty and leaves alone the batch still being recorded.
  static void Drain(Recorded& r) {
    // While a batch replays, header lookups go to the recorder's copies; the old view is put back
    // because the next calls on this thread are the game's and must read guest memory.
    const gpu::HeaderView* before = gpu::g_header_view;
    gpu::g_header_view = &r.headers_;
    for (;;) {
      std::unique_ptr<RecordedBatch> b;
      {
        std::lock_guard<std::mutex> q(r.queue_mutex_);
        if (r.queue_.empty()) break;
        b = std::move(r.queue_.front());
        r.queue_.pop_front();
      }
      r.ReplayBatch(*b);
      r.BatchReplayed(std::move(b));
    }
    gpu::g_header_view = before;
  }

  ft::GuestRam ram_;
  gpu::RecordedNeighbours saved_;
};

// One random stream: the game's calls and what each state-carrying call saw.
struct Game {
  // Every random choice of a stream comes from this generator, so the seed named in a failure
  // decides the calls.
  std::mt19937 rng;
  gpu::State state;
  std::vector<Op> ops;
  std::vector<Seen> seen;
  // The null entries give streams that draw without a shader or drop one set earlier.
  std::vector<std::shared_ptr<gpu::VertexShader>> vs{std::make_shared<gpu::VertexShader>(),
                                                     std::make_shared<gpu::VertexShader>(), nullptr};
  std::vector<std::shared_ptr<gpu::PixelShader>> ps{std::make_shared<gpu::PixelShader>(), nullptr};

  uint32_t R(uint32_t n) { return uint32_t(rng() % n); }
  uint32_t U() { return uint32_t(rng()); }

  void Mutate() {
    switch (R(6)) {
      case 0:
      case 1: {  // bytes anywhere in the tracked ranges
        const auto& ranges = Recorded::Ranges();
        const gpu::StateRange& r = ranges[R(uint32_t(ranges.size()))];
        uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<gpu::StateFields*>(&state));
        // n is 1 up to the range length, capped at 200, and the start leaves room for n bytes:
        // with length 8 and n 6, at is the offset plus 0 to 2.
        const uint32_t n = 1 + R(std::min<uint32_t>(r.length, 200));
        const uint32_t at = r.offset + R(r.length - n + 1);
        for (uint32_t i = 0; i < n; ++i) p[at + i] = uint8_t(rng());
        break;
      }
      case 2:
        state.vertex_shader = vs[R(3)];
        state.pixel_shader = ps[R(2)];
        break;
      case 3:  // the texture header rewritten, either length
        guest_write32(kTex, R(2) ? 0x00040001u : 0x00030001u);
        for (uint32_t i = 1; i < 5; ++i) guest_write32(kTex + i * 4, rng());
        break;
      case 4:  // inline vertex data rewritten
        // 64 words are 256 bytes, enough for the longest read in See, 15 vertices of 16 bytes.
        for (uint32_t i = 0; i < 64; ++i) guest_write32(kInlineData + i * 4, rng());
        break;
      default:
        state.stream[0].buffer = R(2) ? kInline : 0;
        state.stream[0].stride = 4 + 4 * R(4);
        state.texture[0] = R(4) ? kTex : 0;
        state.palette[1] = R(2) ? kPal : 0;
        break;
    }
  }

  template <typename F>
  void Expect(Logging& l, F call) {  // the expected log entry, made by the same logger
    // The game's lists are swapped into the logger for the length of the call, so new entries are
    // appended to them; the logger's own lists stay empty.
    l.ops.swap(ops);
    l.seen.swap(seen);
    call(static_cast<gpu::Backend&>(l));
    l.ops.swap(ops);
    l.seen.swap(seen);
  }
};

TEST_F(RecordedTest, ReplayEqualsRecordingOverRandomStreams) {
  guest_write32(kInline, 0x80000001u);
  guest_write32(kInline + 4, kInlineData);
  guest_write32(kPal, 0x00030001u);
  guest_write32(kTarget, 0x00040001u);
  for (uint32_t seed = 1; seed <= 10000; ++seed) {
    Logging* inner;
    auto rec = Queued(inner);
    Game g;
    g.rng.seed(seed);
    Logging expect;  // computes the expected entries against the game's state
    const uint32_t calls = 5 + g.R(40);
    for (uint32_t c = 0; c < calls; ++c) {
      for (uint32_t m = g.R(4); m > 0; --m) g.Mutate();
      if (g.R(3) == 0) Drain(*rec);  // the render side catching up at any point
      // Set anew before each call, often while earlier calls still wait in the queue: the recorder
      // must capture these values as it records, since by the replay they have changed.
      inner->peek_node = g.R(3);
      inner->quick_scale = g.R(100);
      const uint32_t kind = g.R(10);
      uint16_t idx[16];
      uint8_t rects[4 * 16], points[4 * 8], ramp[768];
      for (auto& v : idx) v = uint16_t(g.rng());
      for (auto& v : rects) v = uint8_t(g.rng());
      for (auto& v : points) v = uint8_t(g.rng());
      for (auto& v : ramp) v = uint8_t(g.rng());
      const uint32_t n = 1 + g.R(4), start = g.R(4), count = 1 + g.R(12);
      const gpu::Surface src{kTex, g.U(), g.U(), 0}, dst{kTarget, g.U(), 0, g.U()};
      auto run = [&](gpu::Backend& b) {
        switch (kind) {
          case 0:
          case 1:
          case 2: b.Draw(g.state, g.R(7), start, count, g.R(2) ? idx : nullptr); break;
          case 3: {
            const uint32_t cn = g.R(2) ? n : 0;
            b.Clear(g.state, cn, cn && g.R(2) ? rects : nullptr, 7, g.rng(), 0.5f, 3);
            break;
          }
          case 4: b.CopyRects(src, dst, n, g.R(4) ? rects : nullptr, g.R(2) ? points : nullptr); break;
          case 5: b.SetGammaRamp(ramp); break;
          case 6: b.BeginVisibilityTest(); break;
          case 7: b.EndVisibilityTest(g.rng()); break;
          default: b.Present(dst); break;
        }
      };
      // Same random draws for both: replay the generator.
      const std::mt19937 before = g.rng;
      g.Expect(expect, [&](gpu::Backend& b) {
        if (kind == 8 || kind == 9) {
          // A present replays its quick value ahead of itself, so kinds 8 and 9, which run sends
          // to Present, expect that entry first.
          b.UseQuick(Quick(inner->quick_scale));
        }
        run(b);
      });
      // run takes numbers from the generator itself, such as the primitive or the choice to leave
      // out a pointer. Set back, the generator makes the second call equal to the first.
      g.rng = before;
      run(*rec);
    }
    // Sends off the last batch; calls made after the previous present could otherwise miss the
    // Drain and the counts below would differ.
    rec->Present(gpu::Surface{kTarget, 0, 0, 0});
    g.Expect(expect, [&](gpu::Backend& b) {
      b.UseQuick(Quick(inner->quick_scale));
      b.Present(gpu::Surface{kTarget, 0, 0, 0});
    });
    Drain(*rec);
    ASSERT_EQ(inner->ops.size(), g.ops.size()) << "seed " << seed;
    for (size_t i = 0; i < g.ops.size(); ++i) {
      ASSERT_EQ(inner->ops[i].text, g.ops[i].text) << "seed " << seed << " op " << i;
      ASSERT_EQ(inner->ops[i].bytes, g.ops[i].bytes) << "seed " << seed << " op " << i;
    }
    ASSERT_EQ(inner->seen.size(), g.seen.size());
    for (size_t i = 0; i < g.seen.size(); ++i) {
      const Seen &got = inner->seen[i], &want = g.seen[i];
      ASSERT_TRUE(got.tracked == want.tracked) << "seed " << seed << " state of call " << i;
      ASSERT_EQ(got.vs, want.vs) << "seed " << seed;
      ASSERT_EQ(got.ps, want.ps) << "seed " << seed;
      ASSERT_EQ(0, std::memcmp(got.tex_words, want.tex_words, sizeof got.tex_words)) << "seed " << seed;
      ASSERT_EQ(got.inline_bytes, want.inline_bytes) << "seed " << seed;
    }
  }
}

// Record types of each replayed batch, in order.
struct Types {
  std::vector<std::vector<int>> batches;
  static void Hook(void* self, const RecordedBatch& b, size_t i, const gpu::State&) {
    auto& t = *static_cast<Types*>(self);
    if (i == 0) t.batches.emplace_back();
    t.batches.back().push_back(b.records[i].type);
  }
};

TEST_F(RecordedTest, RecordCounts) {
  guest_write32(kTex, 0x00040001u);
  guest_write32(kTarget, 0x00040001u);
  Logging* inner;
  auto rec = Captured(inner);
  Types t;
  // In capture mode the first call already replays, so the hook has to be in place before it.
  rec->after_record_ = Types::Hook;
  rec->after_record_context_ = &t;
  gpu::State s;
  s.texture[0] = kTex;
  rec->Present(gpu::Surface{kTarget, 0, 0, 0});  // a present with no draws
  rec->Draw(s, 4, 0, 3, nullptr);
  rec->Draw(s, 4, 0, 3, nullptr);  // identical: the draw alone
  // Three calls give three batches, as each is replayed within its own call. The second draw
  // changes nothing and leaves just its own record, type 3, while the first needs two records
  // ahead of it.
  ASSERT_EQ(t.batches.size(), 3u);
  EXPECT_EQ(t.batches[0], (std::vector<int>{1, 2, 6}));
  EXPECT_EQ(t.batches[1], (std::vector<int>{1, 0, 3}));  // the peek is unchanged since the present
  EXPECT_EQ(t.batches[2], (std::vector<int>{3}));
}

// Without a render thread each call reaches the inner back end at once.
TEST_F(RecordedTest, CaptureReplaysEveryCallAtOnce) {
  Logging* inner;
  auto rec = Captured(inner);
  EXPECT_FALSE(rec->threaded_);
  gpu::State s;
  uint8_t rects[16] = {}, ramp[768] = {};
  // Each name is the start of the text Logging writes for that call, such as draw 4 0 3. Present
  // is not listed, since its replay logs a quick entry as well.
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"draw", [&] { rec->Draw(s, 4, 0, 3, nullptr); }},
      {"clear", [&] { rec->Clear(s, 1, rects, 1, 2, 1.0f, 0); }},
      {"copy", [&] { rec->CopyRects({}, {}, 1, rects, nullptr); }},
      {"gamma", [&] { rec->SetGammaRamp(ramp); }},
      {"vis begin", [&] { rec->BeginVisibilityTest(); }},
      {"vis end", [&] { rec->EndVisibilityTest(8); }},
  };
  for (const auto& [name, call] : calls) {
    const size_t before = inner->ops.size();
    call();
    ASSERT_EQ(inner->ops.size(), before + 1) << name;
    EXPECT_EQ(inner->ops.back().text.rfind(name, 0), 0u) << name;
  }
}

TEST_F(RecordedTest, InlineVertexDataReplaysFromItsCopy) {
  guest_write32(kInline, 0x80000001u);
  guest_write32(kInline + 4, kInlineData);
  for (uint32_t i = 0; i < 6; ++i) guest_write32(kInlineData + i * 4, 100 + i);
  Logging* inner;
  auto rec = Queued(inner);
  gpu::State s;
  s.stream[0] = {kInline, 8};
  rec->Draw(s, 4, 0, 3, nullptr);
  for (uint32_t i = 0; i < 6; ++i) guest_write32(kInlineData + i * 4, 0xDEAD);  // the game reuses its buffer
  rec->Present({});
  Drain(*rec);
  ASSERT_EQ(inner->seen.size(), 1u);
  std::vector<uint8_t> want(24);
  for (uint32_t i = 0; i < 6; ++i) {
    const uint32_t v = 100 + i;
    std::memcpy(&want[i * 4], &v, 4);
  }
  EXPECT_EQ(inner->seen[0].inline_bytes, want);
  ASSERT_TRUE(rec->headers_.count(kInline));
  // The header copy stays after the drain, but the pointer to the copied vertices must be gone, so
  // that a later lookup cannot reach the bytes of a finished batch.
  EXPECT_EQ(rec->headers_[kInline].data, nullptr);
  EXPECT_TRUE(rec->data_keys_.empty());
}

// Header copies take 12 or 20 bytes by the type bits; the rest stays zero.
TEST_F(RecordedTest, HeaderCopyLengthFollowsTheTypeBits) {
  struct Case {
    uint32_t common;
    bool full;
  };
  const Case cases[] = {{0x00000001, false}, {0x00010001, false}, {0x00030001, false},
                        {0x00020001, true},  {0x00040001, true},  {0x00050001, true}};
  for (const Case& c : cases) {
    Logging* inner;
    // A new recorder for each case, so that words 3 and 4 of a longer header cannot remain from
    // the case before.
    auto rec = Queued(inner);
    for (uint32_t i = 0; i < 5; ++i) guest_write32(kTex + i * 4, i ? 0x11 * i : c.common);
    gpu::State s;
    s.texture[0] = kTex;
    rec->Draw(s, 4, 0, 3, nullptr);
    rec->Present({});
    Drain(*rec);
    const gpu::HeaderCopy& h = rec->headers_.at(kTex);
    EXPECT_EQ(h.words[0], c.common);
    EXPECT_EQ(h.words[2], 0x22u);
    // Guest memory holds 0x33 and 0x44 in every case; for 0x00030001 the copy stops after word 2
    // and shows 0 in their place.
    EXPECT_EQ(h.words[3], c.full ? 0x33u : 0u) << std::hex << c.common;
    EXPECT_EQ(h.words[4], c.full ? 0x44u : 0u) << std::hex << c.common;
  }
}

TEST_F(RecordedTest, CopyRectsWithoutPointsPassesNullPoints) {
  Logging* inner;
  auto rec = Queued(inner);
  uint8_t rects[32];
  for (int i = 0; i < 32; ++i) rects[i] = uint8_t(i);
  rec->CopyRects({}, {}, 2, rects, nullptr);
  rec->Present({});
  Drain(*rec);
  ASSERT_GE(inner->ops.size(), 1u);
  const std::string bytes(inner->ops[0].bytes.begin(), inner->ops[0].bytes.end());
  // The dash is what Logging writes for null points; two real points would have added 32 hex
  // digits instead.
  EXPECT_EQ(bytes, Hex(rects, 32) + "-");
}

// A record type this build does not know is passed over; the others replay.
TEST_F(RecordedTest, UnknownRecordTypeIsSkipped) {
  Logging* inner;
  auto rec = Queued(inner);
  gpu::State s;
  s.render_state[5] = 77;
  rec->Draw(s, 4, 0, 3, nullptr);
  {
    std::lock_guard<std::mutex> lock(rec->record_mutex_);
    gpu::RecordedCall odd;
    odd.type = 11;
    odd.side_offset = 0;
    // The record claims 64 bytes of side data, so a replay that took it for a known type would
    // have something to apply. It goes in front, so the draw's own records are replayed after it.
    odd.side_length = 64;
    rec->batch_->records.insert(rec->batch_->records.begin(), odd);
  }
  const std::vector<uint8_t> before = Tracked(rec->replay_);
  rec->Present({});
  struct Check {
    std::vector<uint8_t> before;
    // Starts false, so the test also fails if the hook is not reached for the odd record.
    bool same_after_odd = false;
    static void Hook(void* self, const RecordedBatch& b, size_t i, const gpu::State& st) {
      auto& c = *static_cast<Check*>(self);
      if (b.records[i].type == 11) c.same_after_odd = Tracked(st) == c.before;
    }
  } check{before};
  rec->after_record_ = Check::Hook;
  rec->after_record_context_ = &check;
  Drain(*rec);
  EXPECT_TRUE(check.same_after_odd);
  ASSERT_EQ(inner->seen.size(), 1u);
  // 77 comes from the records of the draw, which shows that they were still applied after the odd
  // one.
  EXPECT_EQ(rec->replay_.render_state[5], 77u);
  EXPECT_EQ(inner->ops.back().text.rfind("present", 0), 0u);
}

}  // namespace
