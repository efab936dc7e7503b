// The recording back end in front of the Vulkan back end on lavapipe. The
// draw path's scenes three ways: drawn directly, recorded and replayed at
// once ("capture"), and recorded for the render thread; every frame dump
// (colour and alpha) must be byte for byte the same. And a two-frame scene
// with an in-between picture, against a CPU projection of blended matrices.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <thread>

#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/forward_backend.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/tests/turning_scene.h"
#include "tests/kit/layout.h"

namespace {

uint64_t g_now = 5000000;
uint64_t FakeNow() { return g_now; }
int32_t Hz120() { return 120; }

class RecordedPictures : public vt::OwnDeviceTest {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    ASSERT_TRUE(layout_.ok());
    saved_ = gpu::Neighbours();
    gpu::Neighbours() = gpu::WithoutFifo(saved_);
  }
  void TearDown() override {
    gpu::Neighbours() = saved_;
    OwnDeviceTest::TearDown();
  }
  // Every scene, each presented as a frame of its own, dumped into
  // `mode`'s folder; "direct" draws into the back end itself.
  std::map<std::string, std::string> Run(const char* mode) {
    const std::string dir = dir_ / mode;
    mkdir(dir.c_str(), 0755);
    Start();
    b->dump_dir_ = dir;
    scenes::Kit kit;
    std::unique_ptr<gpu::Recorded> rec;
    testkit::EnvVar thread("VXM_D3D_THREAD", std::strcmp(mode, "capture") == 0 ? "capture" : nullptr);
    if (std::strcmp(mode, "direct") == 0) {
      kit.out = b.get();
    } else {
      rec = std::make_unique<gpu::Recorded>(std::move(b));
      EXPECT_EQ(rec->threaded_, std::strcmp(mode, "threaded") == 0);
      kit.out = rec.get();
    }
    for (const scenes::Scene& scene : scenes::All()) {
      const gpu::State s = scene.draw(kit);
      kit.out->Present(s.render_target);
      // The next scene reuses no memory, but a frame's draws are read from
      // guest memory when replayed: keep the frames apart all the same.
      if (rec) WaitDrawn(*rec);
    }
    rec.reset();  // stops the render thread after the last batch
    b.reset();
    return vt::ReadFolder(dir);
  }
  static void WaitDrawn(gpu::Recorded& rec) {
    while (rec.drawn_seq_.load() < rec.submitted_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  testkit::Layout layout_{testkit::layout_spec()};
  gpu::RecordedNeighbours saved_;
};

TEST_F(RecordedPictures, ScenesDrawAlikeDirectCapturedAndThreaded) {
  const auto direct = Run("direct");
  ASSERT_EQ(direct.size(), 2 * scenes::All().size()) << "a picture and its alpha for each scene";
  for (const char* mode : {"capture", "threaded"}) {
    SCOPED_TRACE(mode);
    const auto other = Run(mode);
    ASSERT_EQ(other.size(), direct.size());
    size_t i = 0;  // names in frame order, each picture before its alpha
    for (const auto& [name, bytes] : direct) {
      auto it = other.find(name);
      ASSERT_NE(it, other.end()) << name;
      EXPECT_TRUE(it->second == bytes) << name << " differs: " << scenes::All()[i / 2].name;
      i++;
    }
  }
}

// Notes the pacing calls on their way to the Vulkan back end.
class Watch final : public gpu::ForwardBackend {
 public:
  using ForwardBackend::ForwardBackend;
  std::vector<std::string> log;
  void SetReplay(bool on) override {
    log.push_back(on ? "SetReplay 1" : "SetReplay 0");
    ForwardBackend::SetReplay(on);
  }
  void ReplayShowAt(long us) override {
    log.push_back("ReplayShowAt " + std::to_string(us));
    ForwardBackend::ReplayShowAt(us);
  }
  void ShowHeld(long us) override {
    log.push_back("ShowHeld " + std::to_string(us));
    ForwardBackend::ShowHeld(us);
  }
  void ShowHeldRepeated(int n, long us) override {
    log.push_back("ShowHeldRepeated " + std::to_string(n) + " " + std::to_string(us));
    ForwardBackend::ShowHeldRepeated(n, us);
  }
};

using namespace turning;

// A textured quad 10 units ahead moves 2.405 units to the right (100 pixels
// without the turn) while the camera turns; at 120 Hz and the 2x level the
// frame gets one in-between picture at t = 0.5, unless the turn is a cut.
TEST_F(RecordedPictures, InBetweenPictureOfATurningCamera) {
  const double kMove = Move();
  gpu::Neighbours().now_us = FakeNow;
  gpu::Neighbours().refresh_hz = Hz120;
  for (const double turn : {10.0, 31.0}) {
    SCOPED_TRACE(turn);
    const std::string dir = dir_ / ("turn" + std::to_string(int(turn)));
    mkdir(dir.c_str(), 0755);
    Start();
    b->dump_dir_ = dir;
    gpu::g_interp.store(3);
    testkit::EnvVar capture("VXM_D3D_THREAD", "capture");
    auto owned = std::make_unique<Watch>(*b);
    Watch& watch = *owned;
    auto rec = std::make_unique<gpu::Recorded>(std::move(owned));
    scenes::Kit kit;
    kit.out = rec.get();
    Scene scene(kit);
    uint64_t skipped_before = 0, now2 = 0;
    for (int frame = 0; frame < 2; ++frame) {
      scene.Draw(frame, turn);
      if (frame) {
        skipped_before = rec->frames_.skipped;
        watch.log.clear();
        now2 = g_now;
      }
      rec->Present(scene.target);
      g_now += 16667;
    }
    const bool in_between = turn < 30;
    EXPECT_EQ(rec->frames_.skipped, skipped_before + (in_between ? 0 : 1));
    const double average = rec->average_us_;
    const std::vector<std::string> log = watch.log;
    rec.reset();
    b.reset();
    gpu::g_interp.store(0);
    // The real picture of frame 2 where its own matrices put the quad.
    const vt::Picture real = vt::ReadPnm(dir + "/frame_00002.ppm");
    ASSERT_EQ(real.width, 640u);
    const Box real_want = Project(kMove, TurnY(turn), Perspective());
    if (real_want.x1 <= 640) ExpectBox(Found(real, kQuadRgb), real_want, "real picture");  // 31 degrees: off the side
    const vt::Picture mid = vt::ReadPnm(dir + "/frame_00002i.ppm");
    if (!in_between) {
      EXPECT_EQ(mid.width, 0u) << "no in-between picture after a cut";
      EXPECT_EQ(std::count(log.begin(), log.end(), "SetReplay 1"), 0);
      continue;
    }
    ASSERT_EQ(mid.width, 640u);
    // The blend: view in mode 2 (a turn about the eye: half the angle),
    // world in mode 1 (only moved: element by element), projection element
    // by element (unchanged).
    const Box want = Project(kMove / 2, TurnY(turn / 2), Perspective());
    ExpectBox(Found(mid, kQuadRgb), want, "in-between picture");
    const Box first = Project(0, Identity(), Perspective()), last = Project(kMove, TurnY(turn), Perspective());
    EXPECT_GT(want.x0, first.x0 + 0.4 * (last.x0 - first.x0)) << "about half way";
    EXPECT_LT(want.x0, first.x0 + 0.6 * (last.x0 - first.x0));
    EXPECT_GT(last.x0 - first.x0, 150) << "the turn adds to the move";
    const std::vector<std::string> paced = {"ReplayShowAt 0", "SetReplay 1", "SetReplay 0", "ReplayShowAt 0",
                                            "ShowHeld " + std::to_string(now2 + uint64_t(average / 2))};
    EXPECT_EQ(log, paced);
  }
}

}  // namespace
