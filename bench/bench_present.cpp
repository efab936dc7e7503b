// The pacer's lateness at the 99th percentile against a bare loop of
// absolute-deadline sleeps measured in the same run: both show a picture at
// each due time of a 240 Hz sequence; each iteration's manual time is the
// 99th percentile of how late the pictures were.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/presenter.h"

namespace {

constexpr int FRAMES = 60;
constexpr int64_t PERIOD_US = 4167;

std::vector<int64_t> g_due;
std::vector<int64_t> g_late;
std::atomic<int> g_shown{0};

void on_show(uint64_t, uint64_t now_us) {
  const int i = g_shown.load();
  if (i < FRAMES) g_late[i] = static_cast<int64_t>(now_us) - g_due[i];
  g_shown.store(i + 1);
}

double p99_seconds(std::vector<int64_t> late) {
  std::sort(late.begin(), late.end());
  return std::max<int64_t>(late[late.size() * 99 / 100], 0) / 1e6;
}

void BM_BareDeadlineSleeps(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<int64_t> late(FRAMES);
    const int64_t start = static_cast<int64_t>(nv2a_present_now_us()) + 2000;
    for (int i = 0; i < FRAMES; i++) {
      const int64_t due = start + i * PERIOD_US;
      std::this_thread::sleep_for(std::chrono::microseconds(due - static_cast<int64_t>(nv2a_present_now_us())));
      late[i] = static_cast<int64_t>(nv2a_present_now_us()) - due;
    }
    state.SetIterationTime(p99_seconds(late));
  }
}

void BM_PacerLateness(benchmark::State& state) {
  nv2a_present::set_show_seam(on_show);
  for (auto _ : state) {
    g_due.assign(FRAMES, 0);
    g_late.assign(FRAMES, 0);
    g_shown.store(0);
    const int64_t start = static_cast<int64_t>(nv2a_present_now_us()) + 2000;
    // Handed over one frame ahead, as the other renderer does.
    for (int i = 0; i < FRAMES; i++) {
      g_due[i] = start + i * PERIOD_US;
      const int64_t at = g_due[i] - PERIOD_US;
      const int64_t now = static_cast<int64_t>(nv2a_present_now_us());
      if (at > now) std::this_thread::sleep_for(std::chrono::microseconds(at - now));
      nv2a_present_set_external_at(static_cast<uint64_t>(i + 1), 64, 64, g_due[i]);
    }
    while (g_shown.load() < FRAMES) std::this_thread::yield();
    state.SetIterationTime(p99_seconds(g_late));
  }
  nv2a_present_set_external(0, 0, 0);
  nv2a_present::set_show_seam(nullptr);
}

BENCHMARK(BM_BareDeadlineSleeps)->UseManualTime()->Iterations(10);
BENCHMARK(BM_PacerLateness)->UseManualTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("pacer lateness p99 / bare deadline sleeps p99", "BM_PacerLateness/iterations:10/manual_time",
                       "BM_BareDeadlineSleeps/iterations:10/manual_time", 2.0);
  benchmark::Shutdown();
  return 0;
}
