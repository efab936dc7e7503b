// Pairing a frame's draws with the last frame's, and the decision whether
// the frame is interpolated, on snapshot lists made here.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "d3d/front/interp.h"

namespace {

using gpu::DrawSnapshot;
using gpu::InterpFrames;

constexpr double kPi = 3.14159265358979323846;

// A fixed-function draw with its own keys (the look keys follow the key
// unless set), identity matrices, a perspective projection and world 0 at
// (x, y, z).
DrawSnapshot Snap(uint64_t key, float x = 0, float y = 0, float z = 5, bool vs = false) {
  DrawSnapshot s;
  std::memset(&s, 0, sizeof s);
  s.key = key;
  s.lookKey3 = key * 8 + 3;
  s.lookKey6 = key * 8 + 6;
  s.lookKey5 = key * 8 + 5;
  s.lookKey = key * 8 + 1;
  s.alikeKey = key * 8 + 7;
  s.vs = vs;
  for (int i = 0; i < 4; ++i) {
    s.view[i * 5] = 1;
    for (int w = 0; w < 4; ++w) s.world[w][i * 5] = 1;
    for (int t = 0; t < 4; ++t) s.texture[t][i * 5] = 1;
  }
  s.projection[0] = s.projection[5] = s.projection[10] = 1;
  s.projection[11] = 1;  // w = z: perspective
  s.world[0][12] = x;
  s.world[0][13] = y;
  s.world[0][14] = z;
  return s;
}

// The view of a camera at (ex, 0, ez) turned by `deg` about y.
void Camera(DrawSnapshot& s, double deg, double ex = 0, double ez = 0) {
  const double r = deg * kPi / 180, c = std::cos(r), n = std::sin(r);
  const double rows[3][3] = {{c, 0, n}, {0, 1, 0}, {-n, 0, c}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) s.view[i * 4 + j] = float(rows[i][j]);
  for (int j = 0; j < 3; ++j) s.view[12 + j] = float(-(ex * rows[0][j] + ez * rows[2][j]));
}

struct Frames {
  InterpFrames f{gpu::InterpSettings{}};
  bool Pair(std::vector<DrawSnapshot> last, std::vector<DrawSnapshot> current) {
    f.last = std::move(last);
    f.current = std::move(current);
    return f.PairDraws();
  }
  // How codes of each group of draws with one key.
  std::map<uint64_t, std::vector<int>> HowByKey() const {
    std::map<uint64_t, std::vector<int>> out;
    for (size_t c = 0; c < f.current.size(); ++c) out[f.current[c].key].push_back(f.match[c] < 0 ? -1 : f.how[c]);
    return out;
  }
};

// ---- Pairing --------------------------------------------------------------------------------

TEST(InterpPair, IdenticalFramesPairEveryDrawInPlace) {
  std::vector<DrawSnapshot> frame;
  for (int i = 0; i < 30; ++i) frame.push_back(Snap(uint64_t(i % 7), float(i), 0, 5));
  Frames fr;
  fr.Pair(frame, frame);
  for (size_t c = 0; c < frame.size(); ++c) {
    EXPECT_EQ(fr.f.match[c], int32_t(c)) << c;
    EXPECT_EQ(fr.f.how[c], 0) << c;
  }
  EXPECT_EQ(fr.f.matched, 30u);
}

// Groups of equal keys: scored while a group's pairs fit 4096 and the budget,
// else nearest position (fixed function) or in order (vertex programs).
TEST(InterpPair, GroupsScoredWhileTheBudgetLasts) {
  struct Row {
    const char* name;
    std::vector<std::pair<int, int>> groups;  // current x last draws per key
    bool vs;
    int scored, nearest, in_order;  // groups by outcome
    int64_t budget_left;
  } rows[] = {
      {"64 x 64 fixed function: scored", {{64, 64}}, false, 1, 0, 0, 1500000 - 262144},
      {"65 x 64 fixed function: nearest position", {{65, 64}}, false, 0, 1, 0, 1500000},
      {"six 64 x 64: five fit the budget", {{64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}, {64, 64}}, false, 5, 1,
       0, 1500000 - 5 * 262144},
      {"44 x 44 vertex programs: scored", {{44, 44}}, true, 1, 0, 0, 1500000 - 1486848},
      {"45 x 45 vertex programs: in order", {{45, 45}}, true, 0, 0, 1, 1500000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<DrawSnapshot> last, current;
    for (size_t g = 0; g < r.groups.size(); ++g) {
      for (int j = 0; j < r.groups[g].second; ++j) {
        last.push_back(Snap(100 + g, float(j * 10), 0, 5, r.vs));
        last.back().constants[0][0] = float(j);
      }
      for (int i = 0; i < r.groups[g].first; ++i) {
        // Vertex programs in reverse: scoring pairs them across, order does not.
        current.push_back(Snap(100 + g, float(i * 10), 0, 5, r.vs));
        current.back().constants[0][0] = float(r.groups[g].first - 1 - i);
      }
    }
    Frames fr;
    fr.Pair(last, current);
    int scored = 0, nearest = 0, in_order = 0;
    for (const auto& [key, hows] : fr.HowByKey()) {
      const int how = hows[0];
      scored += how == 0;
      nearest += how == 2;
      in_order += how == 1;
    }
    EXPECT_EQ(scored, r.scored);
    EXPECT_EQ(nearest, r.nearest);
    EXPECT_EQ(in_order, r.in_order);
    EXPECT_EQ(fr.f.budget, r.budget_left);
    if (r.vs && r.scored) {
      EXPECT_EQ(fr.f.match[0], 43) << "scored across the group";
    }
    if (r.vs && r.in_order) {
      EXPECT_EQ(fr.f.match[0], 0) << "paired in order";
    }
  }
}

// Nearest position: a draw that moved more than half way towards its
// nearest sibling stays unpaired.
TEST(InterpPair, NearestPositionKeepsSiblingsApart) {
  for (const float moved : {5.0f, 6.0f}) {
    SCOPED_TRACE(moved);
    std::vector<DrawSnapshot> last, current;
    for (int j = 0; j < 64; ++j) last.push_back(Snap(1, float(j * 10)));
    for (int i = 0; i < 65; ++i) current.push_back(Snap(1, float(i * 10), i == 5 ? moved : 0));
    Frames fr;
    fr.Pair(last, current);
    EXPECT_EQ(fr.f.how[4], 2);
    EXPECT_EQ(fr.f.match[5] >= 0, moved == 5.0f);
  }
}

// Rule 2: a better partner by look replaces the first only when some draw's
// score improves fourfold; else everything is put back.
TEST(InterpPair, LookPairingUndoneWithoutAFourfoldGain) {
  for (const float b_last_x : {0.6f, 0.2f}) {
    SCOPED_TRACE(b_last_x);
    std::vector<DrawSnapshot> last = {Snap(1, 1), Snap(2, b_last_x)}, current = {Snap(1, 0), Snap(2, 10)};
    for (auto* list : {&last, &current})
      for (DrawSnapshot& s : *list) s.lookKey = 77;
    Frames fr;
    fr.Pair(last, current);
    if (b_last_x > 0.5f) {
      EXPECT_EQ(fr.f.match[0], 0);
      EXPECT_EQ(fr.f.match[1], 1);
      EXPECT_EQ(fr.f.how[0], 0);
    } else {
      EXPECT_EQ(fr.f.match[0], 1);
      EXPECT_EQ(fr.f.how[0], 5) << "paired across keys";
      EXPECT_EQ(fr.f.match[1], 0);
    }
    EXPECT_EQ(fr.f.matched, 2u);
  }
}

// Rule 4: a draw gets only its best candidate by look; when that one's
// rotation differs too much, a worse one is not tried.
TEST(InterpPair, LookWithAnotherBufferTakesOnlyTheBestCandidate) {
  for (const bool best_similar : {true, false}) {
    SCOPED_TRACE(best_similar);
    DrawSnapshot cur = Snap(1, 0), best = Snap(2, 0.1f), worse = Snap(3, 5);
    if (!best_similar) {
      const float c = std::sqrt(0.5f);  // turned 45 degrees about z: still nearer than `worse`
      best.world[0][0] = best.world[0][5] = c;
      best.world[0][1] = c;
      best.world[0][4] = -c;
    }
    uint32_t vb = 10;
    for (DrawSnapshot* s : {&cur, &best, &worse}) {
      s->lookKey = 55;
      s->vbIdValid = 1;
      s->vbId = vb++;
    }
    Frames fr;
    fr.f.set.switches = gpu::IS_NO_LOOK;
    fr.Pair({best, worse}, {cur});
    EXPECT_EQ(fr.f.match[0], best_similar ? 0 : -1);
    EXPECT_EQ(fr.f.look_paired[0], best_similar ? 1 : 0);
    if (best_similar) {
      EXPECT_EQ(fr.f.how[0], 4);
    }
  }
}

// Rule 3 pairs by the key without the target slot, only in a frame whose
// number of render-target pairs changed.
TEST(InterpPair, AfterATargetChangeOnlyWhenTheCountChanged) {
  for (const size_t at_last_run : {1u, 2u}) {
    SCOPED_TRACE(at_last_run);
    DrawSnapshot cur = Snap(1), old = Snap(2);
    old.lookKey3 = cur.lookKey3;
    Frames fr;
    fr.f.targets = {1, 2};
    fr.f.targets_at_last_run = at_last_run;
    fr.Pair({old}, {cur});
    EXPECT_EQ(fr.f.match[0], at_last_run == 1 ? 0 : -1);
    if (at_last_run == 1) {
      EXPECT_EQ(fr.f.how[0], 3);
    }
    EXPECT_EQ(fr.f.targets_at_last_run, 2u);
  }
}

// Rule 6 pairs by likeness against the frame's typical score and is not
// counted as matched.
TEST(InterpPair, LikenessPairsAreNotMatched) {
  std::vector<DrawSnapshot> last, current;
  for (int i = 0; i < 10; ++i) {
    last.push_back(Snap(uint64_t(10 + i), float(i * 10)));
    current.push_back(Snap(uint64_t(10 + i), float(i * 10) + 1));  // moved 1: typical score 1
  }
  DrawSnapshot gone = Snap(90, 200), come = Snap(91, 200.5f);
  come.lookKey6 = gone.lookKey6;
  last.push_back(gone);
  current.push_back(come);
  Frames fr;
  fr.Pair(last, current);
  EXPECT_EQ(fr.f.match[10], 10);
  EXPECT_EQ(fr.f.how[10], 6);
  EXPECT_EQ(fr.f.paired_by_look, 1u);
  EXPECT_EQ(fr.f.matched, 10u);
}

// ---- The decision -----------------------------------------------------------------------------

TEST(InterpCut, Decisions) {
  struct Row {
    const char* name;
    std::function<void(std::vector<DrawSnapshot>& last, std::vector<DrawSnapshot>& cur, InterpFrames& f)> make;
    bool interpolate, cut;
    uint32_t jumped;
  };
  // Four objects seen by one camera, all paired by key.
  auto scene = [](int objects, std::vector<DrawSnapshot>& last, std::vector<DrawSnapshot>& cur) {
    for (int i = 0; i < objects; ++i) {
      last.push_back(Snap(uint64_t(i + 1), float(i) * 0.1f, 0, 5));
      cur.push_back(last.back());
    }
  };
  const Row rows[] = {
      {"turned 29 degrees",
       [&](auto& l, auto& c, auto&) {
         scene(4, l, c);
         for (auto& s : c) Camera(s, 29);
       },
       true, false, 0},
      {"turned 31 degrees",
       [&](auto& l, auto& c, auto&) {
         scene(4, l, c);
         for (auto& s : c) Camera(s, 31);
       },
       false, true, 0},
      {"moved 3.01",
       [&](auto& l, auto& c, auto&) {
         scene(4, l, c);
         for (auto& s : c) Camera(s, 0, 0, -3.01);
       },
       false, true, 0},
      {"moved 3.01 with a cut distance of 10",
       [&](auto& l, auto& c, auto& f) {
         f.set.cut = 10;
         scene(4, l, c);
         for (auto& s : c) Camera(s, 0, 0, -3.01);
       },
       true, false, 0},
      {"7 objects far across the screen",
       [&](auto& l, auto& c, auto&) {
         scene(7, l, c);
         for (auto& s : c) s.world[0][12] += 2.9f;
       },
       true, false, 0},
      {"8 objects far across the screen",
       [&](auto& l, auto& c, auto&) {
         scene(8, l, c);
         for (auto& s : c) s.world[0][12] += 2.9f;
       },
       false, true, 0},
      {"100 draws, 49 paired",
       [&](auto& l, auto& c, auto&) {
         scene(100, l, c);
         l.resize(49);
       },
       false, false, 0},
      {"100 draws, 50 paired",
       [&](auto& l, auto& c, auto&) {
         scene(100, l, c);
         l.resize(50);
       },
       true, false, 0},
      {"identical frames", [&](auto& l, auto& c, auto&) { scene(4, l, c); }, false, false, 0},
      {"identical frames with switch 0x10000",
       [&](auto& l, auto& c, auto& f) {
         f.set.switches = gpu::IS_NO_IDENTICAL_SKIP;
         scene(4, l, c);
       },
       true, false, 0},
      {"one object moved a little",
       [&](auto& l, auto& c, auto&) {
         scene(4, l, c);
         c[2].world[0][12] += 0.01f;
       },
       true, false, 0},
      {"one object moved 4 units",
       [&](auto& l, auto& c, auto&) {
         scene(4, l, c);
         c[2].world[0][14] += 4;
       },
       true, false, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Frames fr;
    std::vector<DrawSnapshot> last, cur;
    r.make(last, cur, fr.f);
    EXPECT_EQ(fr.Pair(last, cur), r.interpolate);
    EXPECT_EQ(fr.f.cut, r.cut);
    EXPECT_EQ(fr.f.jumped_count, r.jumped);
    EXPECT_EQ(fr.f.skipped, r.interpolate ? 0u : 1u);
  }
}

}  // namespace
