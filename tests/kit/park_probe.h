// Whether a suspended thread can be parked holding a lock: a thread loops on
// an operation, is suspended and resumed many times, and while it is parked
// another thread runs the same operation. A lock the parked thread still
// holds shows as that operation stalling until the resume.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>

#include "runtime/win32_thread.h"

namespace testkit {

struct ParkProbeResult {
  int stalls = 0;       // rounds in which the operation could not finish while parked
  int never_parked = 0;  // rounds in which the suspended thread did not park
};

namespace park_probe_detail {

inline int64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// True when done() became true within limit_us.
inline bool wait_for(const std::function<bool()>& done, int64_t limit_us) {
  const int64_t end = now_us() + limit_us;
  while (!done()) {
    if (now_us() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

struct Loop {
  const std::function<void()>* op;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> passes{0};
  static DWORD run(void* p) {
    auto* l = static_cast<Loop*>(p);
    while (!l->stop.load(std::memory_order_relaxed)) {
      (*l->op)();
      l->passes.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
  }
};

}  // namespace park_probe_detail

// `stall_us` is how long the other thread's run may take before it counts as
// blocked by the parked thread (far above the operation's own time). Stops
// early after three stalls.
inline ParkProbeResult park_probe(const std::function<void()>& op, int rounds,
                                  int64_t stall_us = 500000) {
  using namespace park_probe_detail;
  ParkProbeResult result;
  Loop loop;
  loop.op = &op;
  HANDLE t = CreateThread(nullptr, 0, Loop::run, &loop, 0, nullptr);
  if (!t) {
    result.never_parked = rounds;
    return result;
  }
  auto* rec = static_cast<Win32Handle*>(t);
  wait_for([&] { return loop.passes.load() > 100; }, 5000000);
  // A few stalls prove the fault; each costs stall_us.
  for (int i = 0; i < rounds && result.stalls < 3; ++i) {
    SuspendThread(t);
    if (!wait_for([&] { return __atomic_load_n(&rec->parked, __ATOMIC_SEQ_CST) != 0; }, 2000000))
      ++result.never_parked;
    std::atomic<bool> done{false};
    std::thread other([&] {
      op();
      done = true;
    });
    if (!wait_for([&] { return done.load(); }, stall_us)) ++result.stalls;
    ResumeThread(t);
    other.join();
    const uint64_t at = loop.passes.load();
    wait_for([&] { return loop.passes.load() > at + 10; }, 2000000);
  }
  loop.stop = true;
  WaitForSingleObject(t, W32_INFINITE);
  CloseHandle(t);
  return result;
}

}  // namespace testkit
