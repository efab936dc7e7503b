// In-between pictures through the whole chain: the recording back end with
// its render thread in front of the Vulkan back end on the NV2A renderer's
// shared device, handing pictures to the real presenter (its clock, queue and
// pacer) in a private Xvfb; the shown pictures are read back from the
// presenter's capture files.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/forward_backend.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/tests/presenter_window.h"
#include "d3d/vulkan/tests/turning_scene.h"
#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"
#include "tests/kit/env_var.h"
#include "tests/kit/layout.h"

namespace {

using namespace turning;
using vt::WaitFor;

// Xvfb's only mode has no refresh rate (SDL reads 0 Hz), so the one faked
// neighbour is the display rate: four pictures a frame at the full level.
int32_t Hz240() { return 240; }

// Every picture the presenter showed, in order, with its time on the
// presenter's clock; the seam runs on the showing thread.
struct Shown {
  uint64_t image, us;
};
std::mutex g_shown_mutex;
std::vector<Shown> g_shown;
void NoteShown(uint64_t image, uint64_t now_us) {
  std::lock_guard<std::mutex> l(g_shown_mutex);
  g_shown.push_back({image, now_us});
}
std::vector<Shown> ShownSoFar() {
  std::lock_guard<std::mutex> l(g_shown_mutex);
  return g_shown;
}

// The due times the recording back end gives its pictures.
class Watch final : public gpu::ForwardBackend {
 public:
  using ForwardBackend::ForwardBackend;
  std::mutex mutex;
  std::vector<long> show_at, show_held;
  int replays = 0;
  void SetReplay(bool on) override {
    if (on) {
      std::lock_guard<std::mutex> l(mutex);
      replays++;
    }
    ForwardBackend::SetReplay(on);
  }
  void ReplayShowAt(long us) override {
    {
      std::lock_guard<std::mutex> l(mutex);
      show_at.push_back(us);
    }
    ForwardBackend::ReplayShowAt(us);
  }
  void ShowHeld(long us) override {
    {
      std::lock_guard<std::mutex> l(mutex);
      show_held.push_back(us);
    }
    ForwardBackend::ShowHeld(us);
  }
};

class InterpPresent : public VkRendererTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(layout_.ok());
    ASSERT_NO_FATAL_FAILURE(vt::OpenPresenterWindow(dir_, "vxm interp present test", x_));
    bring_up(false);
    nv2a_host_vk_present(d);
    renderer_ = std::make_unique<testkit::EnvVar>("VXM_RENDERER", "d3d");
    sync_ = std::make_unique<testkit::EnvVar>("VXM_D3D_SYNC_COMPILE", "1");
    saved_ = gpu::Neighbours();
    // No FIFO engine runs here; the clock stays the presenter's.
    gpu::Neighbours() = gpu::WithoutFifo(saved_);
    gpu::Neighbours().refresh_hz = Hz240;
    g_shown.clear();
    nv2a_present::set_show_seam(NoteShown);
  }
  void TearDown() override {
    rec_.reset();
    b_.reset();
    nv2a_present::set_show_seam(nullptr);
    gpu::Neighbours() = saved_;
    gpu::g_interp.store(0);
    nv2a_host_vk_finalize();
    VkRendererTest::TearDown();
  }
  int Captures() const {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
      n += e.path().filename().string().rfind("cap", 0) == 0;
    return n;
  }
  vt::Picture Capture(size_t index) {
    char name[32];
    snprintf(name, sizeof name, "cap%03zu.ppm", index);
    return vt::ReadPnm(dir_ / name);
  }

  testkit::Layout layout_{testkit::layout_spec()};
  testkit::TempDir dir_;
  std::unique_ptr<testkit::XvfbServer> x_;
  std::unique_ptr<testkit::EnvVar> renderer_, sync_;
  gpu::RecordedNeighbours saved_;
  std::unique_ptr<gpu::vkb::VulkanBackend> b_;
  std::unique_ptr<gpu::Recorded> rec_;
};

// The scene's second frame turns the camera 10 degrees: at the full level
// and 240 Hz it gets in-between pictures at t = 0.25 (at once), 0.5 and 0.75
// (queued), then the real picture. The t = 0.5 one must be queued due
// between the two frames' pictures and show the quad where the blended
// matrices put it.
TEST_F(InterpPresent, QueuedInBetweenPictureOfATurningCamera) {
  const double turn = 10;
  b_ = std::make_unique<gpu::vkb::VulkanBackend>();
  ASSERT_TRUE(b_->Init(640, 480));
  ASSERT_TRUE(b_->shared_);
  gpu::g_interp.store(1);
  auto owned = std::make_unique<Watch>(*b_);
  Watch& watch = *owned;
  rec_ = std::make_unique<gpu::Recorded>(std::move(owned));
  ASSERT_TRUE(rec_->threaded_);
  scenes::Kit kit;
  kit.out = rec_.get();
  Scene scene(kit);
  gpu::Recorded& rec = *rec_;
  const auto drawn = [&] { return rec.drawn_seq_.load() >= rec.submitted_.load(); };
  // Everything handed over is shown and captured; a capture file exists
  // before it is written out, so the newest must also read back whole.
  const auto settled = [&] {
    const size_t n = ShownSoFar().size();
    return drawn() && nv2a_present::queue_length() == 0 && Captures() == int(n) &&
           (n == 0 || Capture(n - 1).width != 0);
  };
  size_t first_shows = 0;
  for (int frame = 0; frame < 2; ++frame) {
    scene.Draw(frame, turn);
    rec.Present(scene.target);
    // The frames' draws are read from guest memory when replayed.
    ASSERT_TRUE(WaitFor(drawn, 60000)) << "frame " << frame << " not drawn";
    ASSERT_TRUE(WaitFor(settled, 60000)) << "frame " << frame << " not shown";
    if (frame == 0) first_shows = ShownSoFar().size();
  }
  const std::vector<Shown> shown = ShownSoFar();
  std::vector<long> show_at, show_held;
  int replays = 0;
  {
    std::lock_guard<std::mutex> l(watch.mutex);
    show_at = watch.show_at;
    show_held = watch.show_held;
    replays = watch.replays;
  }
  rec_.reset();  // stops the render thread

  ASSERT_GE(first_shows, 1u) << "the first frame was shown";
  ASSERT_EQ(replays, 3) << "three in-between pictures";
  // ReplayShowAt: 0 (t = 0.25 at once), the dues of t = 0.5 and 0.75, then 0
  // before the real picture, which ShowHeld queues.
  ASSERT_EQ(show_at.size(), 4u);
  ASSERT_FALSE(show_held.empty());
  EXPECT_EQ(show_at[0], 0);
  EXPECT_EQ(show_at[3], 0);
  const long due_mid = show_at[1], due_late = show_at[2], due_real = show_held.back();
  EXPECT_GT(due_mid, 0);
  EXPECT_LT(due_mid, due_late);
  EXPECT_LT(due_late, due_real);
  EXPECT_NEAR(double(due_late - due_mid), double(due_real - due_late), 1) << "evenly paced";

  // The second frame's four pictures are the last shown, in due order, each
  // an image of its own; the first frame's pictures come before them.
  ASSERT_EQ(shown.size(), first_shows + 4);
  const Shown& first = shown[first_shows - 1];
  const Shown& mid = shown[first_shows + 1];
  const Shown& real = shown[first_shows + 3];
  for (size_t i = first_shows; i < shown.size(); ++i)
    for (size_t j = i + 1; j < shown.size(); ++j) EXPECT_NE(shown[i].image, shown[j].image) << i << " " << j;
  EXPECT_LT(int64_t(first.us), due_mid) << "due after the first frame's picture";
  EXPECT_GE(int64_t(mid.us), due_mid) << "the pacer kept the due time";
  EXPECT_GE(int64_t(real.us), due_real);
  EXPECT_LE(mid.us, real.us);

  // The captures, one a shown picture: the first frame, the real second
  // frame and the in-between picture where the CPU projection puts the quad.
  const vt::Picture cap_first = Capture(first_shows - 1), cap_mid = Capture(first_shows + 1),
                    cap_real = Capture(first_shows + 3);
  ASSERT_EQ(cap_first.width, 640u);
  ASSERT_EQ(cap_first.height, 480u);
  ASSERT_EQ(cap_mid.width, 640u);
  ASSERT_EQ(cap_real.width, 640u);
  ExpectBox(Found(cap_first, kQuadRgb, 2), Project(0, Identity(), Perspective()), "first frame");
  ExpectBox(Found(cap_real, kQuadRgb, 2), Project(Move(), TurnY(turn), Perspective()), "real picture");
  // View mode 2 turns about the eye by half the angle, world mode 1 moves
  // half way, the unchanged projection stays.
  ExpectBox(Found(cap_mid, kQuadRgb, 2), Project(Move() / 2, TurnY(turn / 2), Perspective()), "in-between picture");
}

}  // namespace
