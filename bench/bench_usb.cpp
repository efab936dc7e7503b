// The pad's road through the USB model with the real 4 ms poll thread: the
// latency from a virtual joystick's button change to a retired interrupt
// transfer carrying it, against the poll period (target: 99th percentile at
// most 1.25 periods), and the poll thread's processor time with one
// configured pad whose driver resubmits its transfer on every completion,
// against one core (target: at most 1 %).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "devices/usb/tests/ohci_fixture.h"
#include "devices/usb/tests/usb_fixture.h"
#include "devices/usb/usb.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kPeriodMs = 4.0;

// Input, guest memory and an enumerated, configured pad on controller 0.
struct Rig {
  usbt::VirtualPad pad{0x045E, 0x028E, "Bench pad"};
  std::unique_ptr<usbt::OhciBoot> boot;
  std::unique_ptr<usbt::Driver> driver;

  Rig() {
    usbt::settle();
    boot = std::make_unique<usbt::OhciBoot>(true);
    boot->connect(1);
    driver = std::make_unique<usbt::Driver>(true);
    driver->start();
    driver->control(0, {0x00, 5, 1, 0, 0, 0, 0, 0});
    driver->control(1, {0x00, 9, 1, 0, 0, 0, 0, 0});
  }
  bool ok() const { return boot->ok() && usb_gamepad_configured(0); }
  uint32_t buffer(uint32_t td) { return driver->td_word(td, 3) - 19; }
  bool retired(uint32_t td) { return (driver->ed_head(driver->interrupt_ed()) & ~0xFu) != td; }
};

std::vector<double> s_latency_ms;

void BM_PadToReport(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the pad did not enumerate");
    return;
  }
  std::mt19937 rng(33);
  std::uniform_int_distribution<int> phase_us(0, 4000);
  bool down = false;
  uint32_t td = rig.driver->queue_report(1);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(phase_us(rng)));
    down = !down;
    rig.pad.button(0, down);
    usbt::pump();  // the window pump's part
    const auto t0 = Clock::now();
    for (;;) {
      if (!rig.retired(td)) continue;
      const bool carries = rig.driver->bytes(rig.buffer(td), 20)[4] == (down ? 0xFF : 0);
      const auto t1 = Clock::now();
      td = rig.driver->queue_report(1);
      if (!carries) continue;
      const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      s_latency_ms.push_back(ms);
      state.SetIterationTime(ms / 1000.0);
      break;
    }
  }
}

// On-CPU nanoseconds of the thread named `name`, from the scheduler's count.
long long thread_cpu_ns(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  long long ns = -1;
  while (dirent* e = readdir(dir)) {
    const std::string task = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(task + "/comm");
    std::string n;
    if (!std::getline(comm, n) || n != name) continue;
    std::ifstream sched(task + "/schedstat");
    sched >> ns;
  }
  closedir(dir);
  return ns;
}

double s_cpu_share = -1;

void BM_PollThreadCpu(benchmark::State& state) {
  Rig rig;
  if (!rig.ok()) {
    state.SkipWithError("the pad did not enumerate");
    return;
  }
  // The driver keeps one report transfer queued, as the game's does.
  {
    std::lock_guard<std::mutex> g(usbt::isr_log().lock);
    usbt::isr_log().on_done = [&rig] { rig.driver->queue_report(1); };
  }
  rig.driver->queue_report(1);
  for (auto _ : state) {
    const long long before = thread_cpu_ns("ohci-poll");
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long after = thread_cpu_ns("ohci-poll");
    const double wall_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (before < 0 || after < 0) {
      state.SkipWithError("no ohci-poll thread");
      break;
    }
    s_cpu_share = static_cast<double>(after - before) / wall_ns;
    state.SetIterationTime(wall_ns / 1e9);
  }
  std::lock_guard<std::mutex> g(usbt::isr_log().lock);
  usbt::isr_log().on_done = nullptr;
}

BENCHMARK(BM_PadToReport)->UseManualTime()->Iterations(300);
BENCHMARK(BM_PollThreadCpu)->UseManualTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  setenv("RECOMP_USB", "1", 1);
  setenv("RECOMP_KEYBOARD", "0", 1);
  setenv("SDL_JOYSTICK_HIDAPI", "0", 1);
  setenv("SDL_JOYSTICK_DISABLE_UDEV", "1", 1);
  xbox_InputInit();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  if (!s_latency_ms.empty()) {
    std::sort(s_latency_ms.begin(), s_latency_ms.end());
    const double p99 = s_latency_ms[(s_latency_ms.size() * 99) / 100 == s_latency_ms.size()
                                        ? s_latency_ms.size() - 1
                                        : (s_latency_ms.size() * 99) / 100];
    printf("pad change to retired report, 99th percentile / 4 ms poll period: %.2fx (%.2f ms of %zu; target <= 1.25x)\n",
           p99 / kPeriodMs, p99, s_latency_ms.size());
  }
  if (s_cpu_share >= 0)
    printf("poll thread processor time / one core, one configured pad: %.3f%% (target <= 1%%)\n",
           100.0 * s_cpu_share);
  benchmark::Shutdown();
  return 0;
}
