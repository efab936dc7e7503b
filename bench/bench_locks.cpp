// Locks that guest threads take, under the virtual CPU's preemption: N = 4
// attached threads doing the same lock-taking work in turns, against one
// thread doing N times the work (the floor; target at most 1.3x). A lock
// held across a preemption makes the next thread block on it with the CPU
// in hand until the scheduler's escape, some 50 ms later.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "app/fiber.h"
#include "bench/pingpong_fibers.h"
#include "bench/ratio_reporter.h"
#include "runtime/vcpu.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr int kThreads = 4;
constexpr int kIterations = 2;

char s_region[4 * 4096];

// Per thread: set up (unattached), then `units` units of work.
struct Work {
  const char* name;
  // In all, split among the threads: some 300 ms, so that a run sees tens of
  // preemptions.
  int units;
  void (*setup)(int k);
  void (*run)(int k, int units);
};

void no_setup(int) {}

void registry_run(int, int units) {
  for (int i = 0; i < units; ++i) {
    void* base = nullptr;
    uint64_t length = 0;
    view_lookup(s_region + 64, &base, &length);
  }
}

void close_run(int, int units) {
  for (int i = 0; i < units; ++i) CloseHandle(CreateEventA(nullptr, 1, 0, nullptr));
}

// Thread k's ping-pong fibers, in a block of guest memory of its own.
PingPongFibers fibers_of(int k) {
  const uint32_t b = 0x00400000u + static_cast<uint32_t>(k) * 0x00100000u;
  return {b, b + 0x100, b + 0x200, b + 0x1000, b + 0x000FFFC0, b + 0x2000, b + 0x80000};
}

void fiber_setup(int k) { pingpong_fibers_setup(fibers_of(k)); }

void fiber_run(int k, int units) {
  const PingPongFibers f = fibers_of(k);
  for (int i = 0; i < units; ++i) pingpong_fibers_round(f);
}

const Work kWorks[] = {
    {"registry_lookup", 16000000, no_setup, registry_run},
    {"close_handle", 2400000, no_setup, close_run},
    {"fiber_switch", 2000000, fiber_setup, fiber_run},
};

// Wall seconds from the common start until the last thread is done.
double run_turns(const Work& w, int threads) {
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> ts;
  for (int k = 0; k < threads; ++k)
    ts.emplace_back([&, k] {
      w.setup(k);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      vcpu_attach(0);
      w.run(k, w.units / threads);
      vcpu_detach();
    });
  while (ready.load() != threads) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (std::thread& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Turns(benchmark::State& state, const Work* w, int threads) {
  for (auto _ : state) state.SetIterationTime(run_turns(*w, threads));
}

std::string name(const Work& w, int threads) {
  return std::string(w.name) + "/" + std::to_string(threads) + "_threads";
}

}  // namespace

int main(int argc, char** argv) {
  testkit::GuestMemory mem;
  recomp_dispatch_init();
  view_register(s_region, sizeof(s_region));
  for (const Work& w : kWorks)
    for (int threads : {1, kThreads})
      benchmark::RegisterBenchmark(name(w, threads).c_str(), BM_Turns, &w, threads)
          ->UseManualTime()
          ->Iterations(kIterations)
          ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const Work& w : kWorks) {
    const std::string suffix = "/iterations:" + std::to_string(kIterations) + "/manual_time";
    const double one = reporter.ns(name(w, 1) + suffix);
    const double many = reporter.ns(name(w, kThreads) + suffix);
    if (one > 0 && many > 0)
      printf("%s: %d threads in turns / 1 thread doing %dx the work: %.2fx (target <= 1.3x)\n",
             w.name, kThreads, kThreads, many / one);
  }
  benchmark::Shutdown();
  view_take(s_region);
  return 0;
}
