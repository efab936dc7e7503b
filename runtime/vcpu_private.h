// The virtual CPU's record of one attached thread, for the runtime's own
// units and its tests. Nothing outside runtime/ includes this.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "runtime/vcpu.h"

// Added to `busy` by a quiet section; scheduler operations count below it.
constexpr uint32_t VCPU_BUSY_QUIET = 0x10000;

// Allocated zeroed on attach and never freed: a late signal may still find it.
struct VcpuRecord {
  pthread_t thread;
  pthread_cond_t wake;  // waited on under the scheduler lock until holder
  int32_t priority;     // larger is more urgent
  uint32_t ready;
  uint64_t arrival;     // arrival counter when it last became ready
  int64_t ready_since;  // monotonic ms when it last became ready
  std::atomic<uint32_t> preempt_requested;
  // Scheduler-operation depth plus VCPU_BUSY_QUIET; while not 0 the
  // preemption and suspension signals only record. Written by its own thread.
  std::atomic<uint32_t> busy;
  int32_t block_depth;  // CPU releases made by vcpu_block_begin
  uint32_t detached;
  std::atomic<uint32_t> preempt_deferred;  // last signal landed outside the program's code
  int32_t deferral_count;                  // deferred since the last yield in the handler
  uint64_t deferrals_total;                // diagnostics: every deferral ever
  VcpuRecord* next_all;                    // every record ever made, kept reachable
};

// Threads waiting for the CPU (tests use it to line threads up).
int vcpu_ready_count(void);
// Executable code ranges preemption yields in; 0 means anywhere.
int vcpu_code_range_count(void);
// Finds the ranges (once); before it every place counts as in them.
void vcpu_code_ranges_init(void);
// Async-signal-safe: 1 when the interrupted context (a signal handler's
// third argument) is in the executable's code, where no host library lock
// is held, or when the ranges are unknown.
int vcpu_may_stop_at(void* uctx);
