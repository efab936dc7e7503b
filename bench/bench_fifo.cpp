// The FIFO engine on its real thread with the Null renderer, against floors
// measured in the same run: state methods (runs of eight per header) against
// a loop that reads the same words and calls an empty handler through a
// 2048-entry table; the skip path with draws off over a draw-heavy buffer
// against memcpy of the same bytes; a semaphore release reaching a waiting
// thread against a bare condition-variable signal and wake-up.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "runtime/recomp.h"
#include "tests/kit/layout.h"
#include "tests/kit/pushbuf.h"

namespace {

constexpr uint32_t RAMHT_BASE = 0x10000;
constexpr uint32_t DMA_PUSH_OBJ = 0x1000, DMA_SEM_OBJ = 0x1010, KELVIN_OBJ = 0x2000;
constexpr uint32_t KELVIN_HANDLE = 0xCAFE0097, SEM_HANDLE = 0xD0A00001;
constexpr uint32_t PUSH_PHYS = 0x01000000, PUSH_LIMIT = 0x00FFFFFF;
constexpr uint32_t SEM_PHYS = 0x02000000;
constexpr uint32_t DMA_PUSH = 0x3220, DMA_GET = 0x3244;
constexpr uint32_t STATE_RUNS = 4096;        // runs of eight state methods per pass
constexpr uint32_t SKIP_BYTES = 4u << 20;    // draw data per skip pass
constexpr uint32_t RELEASES = 1u << 20;      // semaphore releases before the buffer restarts

uint8_t* g_push = nullptr;
uint32_t* g_sem = nullptr;

uint32_t* words_at(uint32_t offset) { return reinterpret_cast<uint32_t*>(g_push + offset); }

// Runs the push buffer from `from` to `to` and waits until the FIFO has,
// polling the USER get register as a guest does: a waiter asleep in
// nv2a_vk_wait_dma_get would add two thread wake-ups per pass (the waiter's
// and, with it asleep, the FIFO thread's), on this machine 60-100 us, more
// than the methods of a pass cost the floor.
void run_span(uint32_t from, uint32_t to) {
  nv2a_reg_write32(DMA_PUSH, 0);
  nv2a_reg_write32(DMA_GET, from);
  nv2a_reg_write32(testkit::pb_user_put(0), to);
  nv2a_reg_write32(DMA_PUSH, 1);
  while (nv2a_reg_read32(testkit::pb_user_get(0)) != to) {
    for (int i = 0; i < 64; i++) _mm_pause();
  }
}

// Binds the Kelvin object and the semaphore's DMA object once.
uint32_t g_after_setup = 0;

bool start_model() {
  const std::vector<uint8_t> xbe = testkit::xbe_write(testkit::layout_spec());
  NV2AStartParams params = {};
  params.null_renderer = 1;
  if (xbox_MemoryLayoutInit(xbe.data(), xbe.size()) != 1 || xbox_Nv2aVkStart(&params) != 0) return false;
  uint8_t* pramin = guest_ptr(XBOX_NV2A_BASE) + 0x700000;
  g_push = guest_ptr(0x80000000u + PUSH_PHYS);
  g_sem = reinterpret_cast<uint32_t*>(guest_ptr(0x80000000u + SEM_PHYS));
  testkit::pb_dma_object(pramin, DMA_PUSH_OBJ, 0x3D, 0, PUSH_PHYS, PUSH_LIMIT);
  testkit::pb_dma_object(pramin, DMA_SEM_OBJ, 0x3D, 0, SEM_PHYS, 0xFFF);
  testkit::pb_graphics_object(pramin, KELVIN_OBJ, 0x97);
  testkit::pb_ramht_entry(pramin, RAMHT_BASE, 0, 0, KELVIN_HANDLE, testkit::pb_context(KELVIN_OBJ, 1, 0));
  testkit::pb_ramht_entry(pramin, RAMHT_BASE, 0, 0, SEM_HANDLE, testkit::pb_context(DMA_SEM_OBJ, 1, 0));
  for (auto [reg, value] :
       testkit::pb_channel_setup(0, DMA_PUSH_OBJ, testkit::pb_ramht_register(RAMHT_BASE, 0), 0)) {
    nv2a_reg_write32(reg, value);
  }
  testkit::PushBuffer pb;
  pb.method(0, 0, {KELVIN_HANDLE}).method(0, 0x1A4, {SEM_HANDLE}).method(0, 0x1D6C, {0});
  memcpy(g_push, pb.words().data(), pb.bytes());
  g_after_setup = pb.bytes();
  run_span(0, g_after_setup);
  return true;
}

// ---- State methods ------------------------------------------------------------------

constexpr uint32_t STATE_FIRST = 0x1D80;  // 0x1D80-0x1D9C: clear values, rectangle, clear

uint32_t fill_state_runs(uint32_t at) {
  for (uint32_t r = 0; r < STATE_RUNS; r++) {
    uint32_t* w = words_at(at);
    w[0] = testkit::pb_method(0, STATE_FIRST, 8);
    for (uint32_t i = 0; i < 8; i++) w[1 + i] = r * 8 + i;
    at += 36;
  }
  return at;
}

void BM_StateMethodsThroughFifo(benchmark::State& state) {
  uint32_t end = fill_state_runs(g_after_setup);
  for (auto _ : state) run_span(g_after_setup, end);
  state.SetItemsProcessed(state.iterations() * STATE_RUNS * 8);
}

using Handler = void (*)(uint32_t method, uint32_t parameter);
__attribute__((noinline)) void empty_handler(uint32_t method, uint32_t parameter) {
  benchmark::DoNotOptimize(method);
  benchmark::DoNotOptimize(parameter);
}
Handler g_table[2048];

void BM_FloorTableDispatch(benchmark::State& state) {
  for (Handler& h : g_table) h = empty_handler;
  uint32_t end = fill_state_runs(g_after_setup);
  for (auto _ : state) {
    for (uint32_t at = g_after_setup; at < end; at += 36) {
      const uint32_t* w = words_at(at);
      uint32_t method = w[0] & 0x1FFC, count = (w[0] >> 18) & 0x7FF;
      for (uint32_t i = 0; i < count; i++) g_table[(method / 4 + i) % 2048](method + 4 * i, w[1 + i]);
    }
  }
  state.SetItemsProcessed(state.iterations() * STATE_RUNS * 8);
}

// ---- The skip path ------------------------------------------------------------------

// Inline-array data: non-incrementing runs of 2047 words.
uint32_t fill_draw_data(uint32_t at) {
  uint32_t end = at + SKIP_BYTES;
  while (at + 4 * 2048 <= end) {
    uint32_t* w = words_at(at);
    w[0] = testkit::pb_method_ni(0, 0x1818, 2047);
    for (uint32_t i = 1; i < 2048; i++) w[i] = i;
    at += 4 * 2048;
  }
  return at;
}

void BM_SkipPathDrawsOff(benchmark::State& state) {
  uint32_t end = fill_draw_data(g_after_setup);
  std::atomic_ref<uint8_t>(nv2a_draws_off).store(1);
  for (auto _ : state) run_span(g_after_setup, end);
  std::atomic_ref<uint8_t>(nv2a_draws_off).store(0);
  state.SetBytesProcessed(state.iterations() * (end - g_after_setup));
}

void BM_FloorMemcpy(benchmark::State& state) {
  uint32_t end = fill_draw_data(g_after_setup);
  std::vector<uint8_t> copy(end - g_after_setup);
  for (auto _ : state) {
    memcpy(copy.data(), g_push + g_after_setup, copy.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * copy.size());
}

// ---- Semaphore release to waiter -------------------------------------------------------

void BM_SemaphoreReleaseToWaiter(benchmark::State& state) {
  uint32_t at = g_after_setup;
  for (uint32_t n = 1; n <= RELEASES; n++) {
    uint32_t* w = words_at(at);
    w[0] = testkit::pb_method(0, 0x1D70, 1);
    w[1] = n;
    at += 8;
  }
  std::atomic_ref<uint32_t>(*g_sem).store(0);
  run_span(g_after_setup, g_after_setup);
  std::atomic<uint32_t> ack{0};
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    for (uint32_t n = 1;; n++) {
      nv2a_vk_wait_progress(g_sem, n, 0);
      ack.store(n, std::memory_order_release);
      if (stop.load()) break;
    }
  });
  uint32_t n = 0, put = g_after_setup;
  for (auto _ : state) {
    put += 8;
    nv2a_reg_write32(testkit::pb_user_put(0), put);
    ++n;
    while (ack.load(std::memory_order_acquire) != n) {
    }
  }
  // One more release wakes the waiter to see the stop.
  stop.store(true);
  nv2a_reg_write32(testkit::pb_user_put(0), put + 8);
  waiter.join();
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorConditionVariable(benchmark::State& state) {
  std::mutex lock;
  std::condition_variable cond;
  uint32_t value = 0;
  std::atomic<uint32_t> ack{0};
  std::thread waiter([&] {
    for (uint32_t n = 1;; n++) {
      std::unique_lock<std::mutex> lk(lock);
      cond.wait(lk, [&] { return value >= n; });
      if (value == ~0u) break;
      ack.store(n, std::memory_order_release);
    }
  });
  uint32_t n = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lk(lock);
      value = ++n;
    }
    cond.notify_all();
    while (ack.load(std::memory_order_acquire) != n) {
    }
  }
  {
    std::lock_guard<std::mutex> lk(lock);
    value = ~0u;
  }
  cond.notify_all();
  waiter.join();
  state.SetItemsProcessed(state.iterations());
}

// The work runs on the FIFO thread while this one sleeps: rates by the clock.
BENCHMARK(BM_StateMethodsThroughFifo)->UseRealTime();
BENCHMARK(BM_FloorTableDispatch)->UseRealTime();
BENCHMARK(BM_SkipPathDrawsOff)->UseRealTime();
BENCHMARK(BM_FloorMemcpy)->UseRealTime();
BENCHMARK(BM_SemaphoreReleaseToWaiter)->Iterations(20000);
BENCHMARK(BM_FloorConditionVariable)->Iterations(20000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!start_model()) {
    fprintf(stderr, "bench_fifo: the model did not start\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("state methods through the FIFO / table dispatch floor",
                       "BM_StateMethodsThroughFifo/real_time", "BM_FloorTableDispatch/real_time", 4.0);
  reporter.print_ratio("skip path / memcpy", "BM_SkipPathDrawsOff/real_time", "BM_FloorMemcpy/real_time", 4.0);
  reporter.print_ratio("semaphore release to waiter / condition variable",
                       "BM_SemaphoreReleaseToWaiter/iterations:20000",
                       "BM_FloorConditionVariable/iterations:20000", 2.0);
  return 0;
}
