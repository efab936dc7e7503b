// Hand-off between two guest threads ping-ponging through events on the
// virtual CPU, against the same ping-pong on a bare mutex and condition
// variable (the floor; target at most 2x), and the cost of a host-code
// section around an empty body (target under 20 ns).
#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"

namespace {

// One iteration is a round trip: this thread wakes the partner, the partner
// wakes this thread.
void BM_PingPongEvents(benchmark::State& state) {
  HANDLE ping = CreateEventA(nullptr, 0, 0, nullptr);
  HANDLE pong = CreateEventA(nullptr, 0, 0, nullptr);
  std::atomic<bool> stop{false};
  vcpu_attach(0);
  std::thread partner([&] {
    vcpu_attach(0);
    for (;;) {
      WaitForSingleObject(ping, W32_INFINITE);
      if (stop.load()) break;
      SetEvent(pong);
    }
    vcpu_detach();
  });
  for (auto _ : state) {
    SetEvent(ping);
    WaitForSingleObject(pong, W32_INFINITE);
  }
  stop = true;
  SetEvent(ping);
  vcpu_block_begin();
  partner.join();
  vcpu_block_end();
  vcpu_detach();
  CloseHandle(ping);
  CloseHandle(pong);
}

void BM_PingPongBare(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  int turn = 0;  // 1: the partner's move, 0: ours, -1: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> g(m);
    for (;;) {
      cv.wait(g, [&] { return turn != 0; });
      if (turn < 0) break;
      turn = 0;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> g(m);
    turn = 1;
    cv.notify_all();
    cv.wait(g, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> g(m);
    turn = -1;
  }
  cv.notify_all();
  partner.join();
}

void BM_HostSection(benchmark::State& state) {
  vcpu_attach(0);
  for (auto _ : state) {
    compat_host_enter();
    benchmark::ClobberMemory();
    compat_host_leave();
  }
  vcpu_detach();
}

BENCHMARK(BM_PingPongBare)->UseRealTime();
BENCHMARK(BM_PingPongEvents)->UseRealTime();
BENCHMARK(BM_HostSection);


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double bare = reporter.ns("BM_PingPongBare/real_time");
  const double events = reporter.ns("BM_PingPongEvents/real_time");
  if (bare > 0 && events > 0)
    printf("event ping-pong on the virtual CPU / bare mutex+condvar: %.2fx (target <= 2x)\n",
           events / bare);
  const double host = reporter.ns("BM_HostSection");
  if (host > 0) printf("host-code section enter+leave: %.2f ns (target < 20 ns)\n", host);
  benchmark::Shutdown();
  return 0;
}
