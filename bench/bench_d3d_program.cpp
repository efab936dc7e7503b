// The test title's frames through the real interception on lavapipe, on the
// device the NV2A renderer brought up (no FIFO engine, no window: the
// presenter only records what it shows). Three parts, each in a forked child
// of its own, since the switches they need are read once per process:
// - interception: scenes 1 to 4 of the title's Direct3D program (every frame
//   of each) through the wrappers into the Vulkan back end, direct mode,
//   against the same back-end calls (recorded from one such pass) issued by
//   this driver on the same device;
// - load: with VXM_TEST_SWAP_BURN_US giving the title 8 ms of game work per
//   frame, the threaded frame time against max(game time, draw time), where
//   the game time is the title's frames into a back end that draws nothing
//   and the draw time is the driver's; direct mode's beside it;
// - pacing: with VXM_INTERP=3 and VXM_INTERP_ANY_HZ, the title's scene 6 (a
//   quad moving under a turning camera) at 60 frames a second in threaded
//   mode; each picture handed over with a due time is paired with its show,
//   and shown minus due is reported (median, 99th percentile).
// In direct mode each pass of frames ends with the back end's wait for the
// GPU, so its time is its whole cost.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/nv2a_bench_renderer.h"
#include "bench/ratio_reporter.h"
#include "d3d/front/hle_private.h"
#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/forward_backend.h"
#include "d3d/vulkan/vulkan_private.h"
#include "kernel/kernel_calls.h"
#include "nv2a/vulkan/presenter.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_program.h"
#include "tests/title/title_d3d_program_scenes.h"

namespace {

constexpr uint32_t kBurnUs = 8000;

// ---- The back-end calls of a pass, kept to be issued again ----------------------------------

// Hands every operation on to the Vulkan back end; while `recording` it also
// keeps each one, with copies of what it reads, so the driver can issue the
// same calls later.
class Tap final : public gpu::ForwardBackend {
 public:
  using Call = std::function<void(gpu::Backend&)>;
  explicit Tap(gpu::Backend& to) : ForwardBackend(to), to_(to) {}
  bool recording = false;
  std::vector<Call> calls;

  void CapturePeek(const gpu::State& s, gpu::Peek& p) override {
    ForwardBackend::CapturePeek(s, p);
    Keep([s](gpu::Backend& b) {
      gpu::Peek peek;
      b.CapturePeek(s, peek);
    });
  }
  void CaptureQuick(gpu::QuickPeek& q) override {
    ForwardBackend::CaptureQuick(q);
    Keep([](gpu::Backend& b) {
      gpu::QuickPeek quick;
      b.CaptureQuick(quick);
    });
  }
  void UsePeek(const gpu::Peek& p) override {
    ForwardBackend::UsePeek(p);
    Keep([p](gpu::Backend& b) { b.UsePeek(p); });
  }
  void UseQuick(const gpu::QuickPeek& q) override {
    ForwardBackend::UseQuick(q);
    Keep([q](gpu::Backend& b) { b.UseQuick(q); });
  }
  void Clear(const gpu::State& s, uint32_t n, const void* r, uint32_t f, uint32_t c, float d, uint32_t st) override {
    ForwardBackend::Clear(s, n, r, f, c, d, st);
    Keep([s, n, rects = Bytes(r, size_t(n) * 16), f, c, d, st](gpu::Backend& b) {
      b.Clear(s, n, rects.empty() ? nullptr : rects.data(), f, c, d, st);
    });
  }
  void Draw(const gpu::State& s, uint32_t p, uint32_t a, uint32_t n, const uint16_t* i) override {
    ForwardBackend::Draw(s, p, a, n, i);
    Keep([s, p, a, n, indices = i ? std::vector<uint16_t>(i, i + n) : std::vector<uint16_t>()](gpu::Backend& b) {
      b.Draw(s, p, a, n, indices.empty() ? nullptr : indices.data());
    });
  }
  void CopyRects(const gpu::Surface& a, const gpu::Surface& to, uint32_t n, const void* r, const void* p) override {
    ForwardBackend::CopyRects(a, to, n, r, p);
    Keep([a, to, n, rects = Bytes(r, size_t(n) * 16), points = Bytes(p, size_t(n) * 8)](gpu::Backend& b) {
      b.CopyRects(a, to, n, rects.empty() ? nullptr : rects.data(), points.empty() ? nullptr : points.data());
    });
  }
  void Present(const gpu::Surface& t) override {
    ForwardBackend::Present(t);
    Keep([t](gpu::Backend& b) { b.Present(t); });
  }
  void Flush() override {
    ForwardBackend::Flush();
    Keep([](gpu::Backend& b) { b.Flush(); });
  }
  void SetGammaRamp(const void* r) override {
    ForwardBackend::SetGammaRamp(r);
    Keep([ramp = Bytes(r, 768)](gpu::Backend& b) { b.SetGammaRamp(ramp.data()); });
  }
  void BeginVisibilityTest() override {
    ForwardBackend::BeginVisibilityTest();
    Keep([](gpu::Backend& b) { b.BeginVisibilityTest(); });
  }
  void EndVisibilityTest(uint32_t r) override {
    ForwardBackend::EndVisibilityTest(r);
    Keep([r](gpu::Backend& b) { b.EndVisibilityTest(r); });
  }
  // The fence calls are not forwarded by the plain forwarder.
  uint32_t Fence() override {
    Keep([](gpu::Backend& b) { b.Fence(); });
    return to_.Fence();
  }
  bool FencePending(uint32_t f) override { return to_.FencePending(f); }
  void WaitFence(uint32_t f) override { to_.WaitFence(f); }
  bool Busy(uint32_t f) override { return to_.Busy(f); }
  void WaitResource(uint32_t f) override { to_.WaitResource(f); }
  void FrameWait() override {
    Keep([](gpu::Backend& b) { b.FrameWait(); });
    to_.FrameWait();
  }

 private:
  static std::vector<uint8_t> Bytes(const void* p, size_t n) {
    if (!p) return {};
    const auto* b = static_cast<const uint8_t*>(p);
    return std::vector<uint8_t>(b, b + n);
  }
  void Keep(Call c) {
    if (recording) calls.push_back(std::move(c));
  }
  gpu::Backend& to_;
};

// ---- The title and its device ------------------------------------------------------------

struct Program {
  std::unique_ptr<testkit::Layout> layout;
  Nv2aBenchRenderer nv2a;
  std::unique_ptr<gpu::Backend> vulkan;  // taken from the interception after its set-up
  gpu::vkb::VulkanBackend* vk = nullptr;
  std::vector<Tap::Call> frame;  // the back-end calls of one pass
};
Program g;

// The frames of the title's Direct3D program as its frame thread runs them:
// the scene and frame words set, the scene's routine, then Swap.
recomp_func_t SceneRoutine(uint32_t n) {
  static const recomp_func_t kRoutines[TD3P_SCENES] = {sub_003D3500, sub_003D3580, sub_003D3600, sub_003D3680,
                                                       sub_003D3700, sub_003D3780, sub_003D3800, sub_003D3880};
  return kRoutines[n - 1];
}

void TitleFrame(uint32_t scene, uint32_t frame) {
  g_regs.esp = TITLE_STACK_TOP;
  guest_write32(TD3P_SCENE, scene);
  guest_write32(TD3P_FRAME, frame);
  recomp_call(SceneRoutine(scene), 0x003D34A0);
  td3s::swap(0x003D34B0);
  guest_write32(TD3P_FRAMES, guest_read32(TD3P_FRAMES) + 1);
  guest_write32(TD3P_SCENE, 0);
}

// Scenes 1 to 4, each of their frames: the measured pass.
constexpr uint32_t kPassScenes = 4;
constexpr uint32_t kPassFrames = [] {
  uint32_t n = 0;
  for (uint32_t s = 1; s <= kPassScenes; ++s) n += kTitleD3dProgramFrames[s];
  return n;
}();
void TitlePass() {
  for (uint32_t n = 1; n <= kPassScenes; ++n)
    for (uint32_t f = 0; f < kTitleD3dProgramFrames[n]; ++f) TitleFrame(n, f);
}

// The pacing's scene: the quad moving under the turning camera, its frames
// over and over.
constexpr uint32_t kPacedScene = 6;

// The driver's pass: the recorded calls issued straight to the back end.
void DriverPass(gpu::Backend& to) {
  for (const Tap::Call& c : g.frame) c(to);
}

// The title's image laid out with the kernel behind its imports, the NV2A
// renderer's device up, the device created through the title's wrapper call
// and the scenes' resources placed; the interception's back end is then
// taken over here.
bool Start(const char* who) {
  const std::vector<uint8_t> xbe = title_default_xbe();
  g.layout = std::make_unique<testkit::Layout>(xbe);
  if (!g.layout->ok()) {
    fprintf(stderr, "%s: the title's image was refused\n", who);
    return false;
  }
  xbox_kernel_init();
  xbox_kernel_bridge_init();
  recomp_dispatch_init();
  gpu::Neighbours() = gpu::WithoutFifo(gpu::Neighbours());
  setenv("VXM_RENDERER", "d3d", 1);
  setenv("VXM_D3D_THREAD", "0", 1);  // the parts choose their mode themselves
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  // The NV2A side draws nothing here: its memory is a block of its own.
  static std::vector<uint8_t> vram(16u << 20);
  if (!g.nv2a.start(vram.data(), vram.size(), false, who)) return false;
  for (uint32_t n : {1u, 2u, 3u, 4u, kPacedScene}) {
    if (!SceneRoutine(n)) {
      fprintf(stderr, "%s: scene %u is not linked\n", who, n);
      return false;
    }
  }
  // As the program's boot: its preparation, the resources, the device.
  g_regs.esp = TITLE_STACK_TOP;
  if (title_d3d_program_prepare) title_d3d_program_prepare();
  if (title_d3d_program_place(0x003D3430) == 0) {
    fprintf(stderr, "%s: the scenes' resources could not be placed\n", who);
    return false;
  }
  if (td3s::start_device(TD3P_COUNT, 0x003D3438) != 0 || !gpu::g_dispatch.d3d_backend) {
    fprintf(stderr, "%s: the interception did not take the title's calls\n", who);
    return false;
  }
  g.vulkan = std::move(gpu::g_dispatch.d3d_backend);
  g.vk = dynamic_cast<gpu::vkb::VulkanBackend*>(g.vulkan.get());
  if (!g.vk) {
    fprintf(stderr, "%s: the interception's back end is not the Vulkan one\n", who);
    return false;
  }
  // One pass to make every pipeline and texture, one recorded.
  auto tap = std::make_unique<Tap>(*g.vk);
  Tap& t = *tap;
  gpu::g_dispatch.d3d_backend = std::move(tap);  // the Vulkan one stays in g.vulkan
  TitlePass();
  t.recording = true;
  TitlePass();
  t.recording = false;
  g.frame = std::move(t.calls);
  g.vk->Flush();
  return true;
}

// The interception's back end for a benchmark: the Vulkan one itself, as the
// program has it in direct mode; the recording back end with its render
// thread in front of it (threaded, through a forwarder, as the recording one
// owns what it wraps); or one that draws nothing.
enum Mode { DIRECT, THREADED, NOTHING };
void UseMode(Mode m) {
  std::unique_ptr<gpu::Backend>& active = gpu::g_dispatch.d3d_backend;
  if (active.get() == g.vk) g.vulkan = std::move(active);
  active.reset();  // a recording one stops its thread first
  vxm_render_threaded = m == THREADED;
  if (m == NOTHING) active = std::make_unique<gpu::NullBackend>(true);
  else if (m == DIRECT) active = std::move(g.vulkan);
  else active = gpu::CreateThreadedBackend(std::make_unique<Tap>(*g.vk));
}

void Stop() {
  UseMode(NOTHING);
  if (g.vk) g.vk->Flush();
  g.vulkan.reset();
  g.nv2a.stop();
}

// Until the render thread drew every frame handed over.
void Drain() {
  auto* rec = dynamic_cast<gpu::Recorded*>(gpu::g_dispatch.d3d_backend.get());
  if (!rec) return;
  while (rec->drawn_seq_.load() < rec->submitted_.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  g.vk->Flush();
}

// ---- Interception overhead -----------------------------------------------------------------

void BM_TitlePassDirect(benchmark::State& state) {
  UseMode(DIRECT);
  for (auto _ : state) {
    TitlePass();
    g.vk->Flush();
  }
}

void BM_DriverPass(benchmark::State& state) {
  for (auto _ : state) {
    DriverPass(*g.vk);
    g.vk->Flush();
  }
  state.counters["calls"] = double(g.frame.size());
}

// ---- The render thread under load ---------------------------------------------------------

// Frames handed over as fast as the title makes them; the last iteration
// waits for the render thread's backlog.
void BM_TitlePassThreadedBurn(benchmark::State& state) {
  UseMode(THREADED);
  TitlePass();
  Drain();
  benchmark::IterationCount left = state.max_iterations;
  for (auto _ : state) {
    TitlePass();
    if (--left == 0) Drain();
  }
}

void BM_TitlePassDirectBurn(benchmark::State& state) { BM_TitlePassDirect(state); }

void BM_TitlePassGameOnly(benchmark::State& state) {
  UseMode(NOTHING);
  for (auto _ : state) TitlePass();
}

// ---- Pacing -----------------------------------------------------------------------------

// Due times by picture as handed over, and the shows paired with them.
std::mutex g_pace_mutex;
std::unordered_map<uint64_t, std::deque<int64_t>> g_due;  // one picture may be queued again
std::vector<int64_t> g_late;
bool g_paced_run = false;

int32_t Hz60() { return 60; }

void NoteShown(uint64_t image, uint64_t now_us) {
  std::lock_guard<std::mutex> l(g_pace_mutex);
  auto it = g_due.find(image);
  if (it == g_due.end() || it->second.empty()) return;  // handed over at once, not paced
  g_late.push_back(int64_t(now_us) - it->second.front());
  it->second.pop_front();
}

}  // namespace

// The Vulkan back end hands paced pictures over through this (linked with
// --wrap): their due times are noted before the real hand-over.
extern "C" void __real_nv2a_present_set_external_at(uint64_t image, int32_t width, int32_t height, int64_t due);
extern "C" void __wrap_nv2a_present_set_external_at(uint64_t image, int32_t width, int32_t height, int64_t due) {
  {
    std::lock_guard<std::mutex> l(g_pace_mutex);
    g_due[image].push_back(due);
  }
  __real_nv2a_present_set_external_at(image, width, height, due);
}

namespace {

double Percentile(std::vector<int64_t> v, int p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return double(v[std::min(v.size() - 1, v.size() * size_t(p) / 100)]) / 1000.0;
}

// The title at 60 frames a second; each iteration one frame.
void BM_PacedFrames(benchmark::State& state) {
  gpu::Neighbours().refresh_hz = Hz60;
  UseMode(THREADED);
  {
    std::lock_guard<std::mutex> l(g_pace_mutex);
    g_due.clear();
    g_late.clear();
  }
  g_paced_run = true;
  nv2a_present::set_show_seam(NoteShown);
  auto next = std::chrono::steady_clock::now();
  uint32_t frame = 0;
  for (auto _ : state) {
    next += std::chrono::microseconds(16667);
    std::this_thread::sleep_until(next);
    TitleFrame(kPacedScene, frame);
    frame = (frame + 1) % kTitleD3dProgramFrames[kPacedScene];
  }
  // The last pictures are shown by the pacer at their due times, not
  // flushed early.
  Drain();
  for (int i = 0; i < 1000 && nv2a_present::queue_length() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  nv2a_present::set_show_seam(nullptr);
  UseMode(DIRECT);
  std::lock_guard<std::mutex> l(g_pace_mutex);
  state.counters["paced"] = double(g_late.size());
  state.counters["median_ms"] = Percentile(g_late, 50);
  state.counters["p99_ms"] = Percentile(g_late, 99);
}

// ---- The parts --------------------------------------------------------------------------

constexpr int kRepeats = 5;

// A benchmark's time in microseconds (their unit): for the repeated ones
// the median.
double Us(const RatioReporter& r, const std::string& name) {
  const double median = r.ns(name + "/repeats:" + std::to_string(kRepeats) + "_median");
  return median > 0 ? median : r.ns(name);
}

void Ratio(const RatioReporter& r, const char* what, const char* name, const char* floor, double limit) {
  const double x = Us(r, name), f = Us(r, floor);
  if (x > 0 && f > 0) printf("%s: %.3fx (at most %.2gx)\n", what, x / f, limit);
}

double LoadAverage() {
  double one = 0;
  return getloadavg(&one, 1) == 1 ? one : -1;
}

int Interception(const char* who) {
  if (!Start(who)) return 1;
  // The frame is mostly the wait for lavapipe, whose time the loaded machine
  // moves by more than the interception costs: the medians of repetitions.
  for (auto* b : {benchmark::RegisterBenchmark("BM_TitlePassDirect", BM_TitlePassDirect),
                  benchmark::RegisterBenchmark("BM_DriverPass", BM_DriverPass)})
    b->Unit(benchmark::kMicrosecond)->Repetitions(kRepeats)->ReportAggregatesOnly(true);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("load average %.2f\n", LoadAverage());
  const double ms = 1e3 * kPassFrames;  // a pass's microseconds to a frame's milliseconds
  printf("a frame: %.3f ms through the wrappers, %.3f ms by the driver\n", Us(reporter, "BM_TitlePassDirect") / ms,
         Us(reporter, "BM_DriverPass") / ms);
  Ratio(reporter, "scenes 1-4 through the wrappers / the same back-end calls by the driver", "BM_TitlePassDirect",
        "BM_DriverPass", 1.1);
  Stop();
  return 0;
}

int Load(const char* who) {
  const std::string burn = std::to_string(kBurnUs) + ":0:0:0";
  setenv("VXM_TEST_SWAP_BURN_US", burn.c_str(), 1);
  if (!Start(who)) return 1;
  benchmark::RegisterBenchmark("BM_TitlePassGameOnly", BM_TitlePassGameOnly)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_DriverPass", BM_DriverPass)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TitlePassThreadedBurn", BM_TitlePassThreadedBurn)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_TitlePassDirectBurn", BM_TitlePassDirectBurn)->Unit(benchmark::kMicrosecond);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("load average %.2f\n", LoadAverage());
  const double game = Us(reporter, "BM_TitlePassGameOnly"), draw = Us(reporter, "BM_DriverPass");
  const double threaded = Us(reporter, "BM_TitlePassThreadedBurn"), direct = Us(reporter, "BM_TitlePassDirectBurn");
  const double ms = 1e3 * kPassFrames;  // a pass's microseconds to a frame's milliseconds
  if (game > 0 && draw > 0 && threaded > 0) {
    printf("a frame: game %.2f ms, draw %.2f ms, threaded %.2f ms", game / ms, draw / ms, threaded / ms);
    if (direct > 0) printf(", direct mode %.2f ms", direct / ms);
    printf("\nthreaded frame with %u us of game work / max(game, draw): %.4gx (at most 1.1x)\n", kBurnUs,
           threaded / std::max(game, draw));
  }
  Stop();
  return 0;
}

int Pacing(const char* who) {
  setenv("VXM_INTERP", "3", 1);
  setenv("VXM_INTERP_ANY_HZ", "1", 1);
  if (!Start(who)) return 1;
  benchmark::RegisterBenchmark("BM_PacedFrames", BM_PacedFrames)->Unit(benchmark::kMillisecond)->Iterations(300);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printf("load average %.2f\n", LoadAverage());
  Stop();
  std::vector<int64_t> late;
  {
    std::lock_guard<std::mutex> l(g_pace_mutex);
    late = g_late;
  }
  if (!g_paced_run) return 0;  // filtered out
  if (late.empty()) {
    fprintf(stderr, "%s: no picture was handed over with a due time\n", who);
    return 1;
  }
  double sum = 0;
  size_t early = 0;
  for (int64_t l : late) {
    sum += double(l);
    early += l < 0;
  }
  printf("shown minus due over %zu paced pictures: median %.3f ms (at most 0.5 ms), 99th percentile %.3f ms, "
         "mean %.3f ms, range %.3f to %.3f ms, %zu shown before their due time\n",
         late.size(), Percentile(late, 50), Percentile(late, 99), sum / 1e3 / double(late.size()),
         Percentile(late, 0), Percentile(late, 100), early);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  setenv("VXM_D3D_SYNC_COMPILE", "1", 1);
  struct Part {
    const char* name;
    int (*run)(const char*);
  };
  const Part parts[] = {{"interception", Interception}, {"load", Load}, {"pacing", Pacing}};
  int failed = 0;
  for (const Part& p : parts) {
    const std::string who = std::string("bench_d3d_program ") + p.name;
    printf("---- %s\n", p.name);
    fflush(stdout);
    const testkit::ChildResult r = testkit::run_child([&] { return p.run(who.c_str()); }, 900);
    fputs(r.output.c_str(), stdout);
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
      printf("%s: the part failed (status %d)\n", who.c_str(), r.status);
      failed = 1;
    }
  }
  benchmark::Shutdown();
  return failed;
}
