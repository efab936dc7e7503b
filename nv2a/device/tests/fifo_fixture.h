// The device with its graphics engine and a real FIFO thread over test
// memory: one channel in DMA mode, a push buffer object, a RAMHT with a
// Kelvin object, and recording Kelvin handlers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "nv2a/device/tests/device_fixture.h"
#include "tests/kit/pushbuf.h"

namespace nv2a_test {

// PRAMIN layout.
constexpr uint32_t RAMHT_BASE = 0x10000;
// start_channel() and bind() both use this value together with RAMHT_BASE, so the table the
// entries are written to and the one the channel's register describes stay the same. Change it
// here rather than in one of the callers.
constexpr unsigned RAMHT_SIZE_CODE = 0;
constexpr uint32_t DMA_PUSH_OBJ = 0x1000;
constexpr uint32_t DMA_SEM_OBJ = 0x1010;
constexpr uint32_t DMA_REPORT_OBJ = 0x1020;
constexpr uint32_t KELVIN_OBJ = 0x2000;
constexpr uint32_t BETA_OBJ = 0x2010;
constexpr uint32_t BLIT_OBJ = 0x2020;
// Handles.
constexpr uint32_t KELVIN_HANDLE = 0xCAFE0097;
// The low byte repeats the class number SetUp gives the object: 0x12 here, 0x9F for the next one.
constexpr uint32_t BETA_HANDLE = 0xCAFE0012;
constexpr uint32_t BLIT_HANDLE = 0xCAFE009F;
constexpr uint32_t SEM_HANDLE = 0xD0A00001;
constexpr uint32_t REPORT_HANDLE = 0xD0A00002;
// Physical memory.
constexpr uint32_t PUSH_BASE = 0x00100000;
constexpr uint32_t PUSH_LIMIT = 0x0003FFFF;  // the last byte
// The push buffer ends at 0x13FFFF and this page at 0x200FFF, so neither runs into the region
// after it.
constexpr uint32_t SEM_BASE = 0x00200000;
constexpr uint32_t REPORT_BASE = 0x00201000;
constexpr uint32_t SMALL_LIMIT = 0xFFF;

// Aperture offsets.
constexpr uint32_t PFIFO = 0x2000;
constexpr uint32_t DMA_PUSH = PFIFO + 0x1220;
constexpr uint32_t DMA_STATE = PFIFO + 0x1228;
constexpr uint32_t DMA_PUT = PFIFO + 0x1240;
constexpr uint32_t DMA_GET = PFIFO + 0x1244;
constexpr uint32_t DMA_SUBROUTINE = PFIFO + 0x124C;
constexpr uint32_t JMP_SHADOW = PFIFO + 0x12A4;
constexpr uint32_t PGRAPH = 0x400000;

struct Call {
  uint32_t method;
  uint32_t param;
  bool operator==(const Call&) const = default;
};

// What the recording handlers saw, in order.
struct Recorder {
  // The FIFO thread appends while the test thread takes or counts, so every access to the list
  // goes through this lock.
  std::mutex lock;
  std::vector<Call> calls;
  void add(uint32_t m, uint32_t p) {
    std::lock_guard<std::mutex> lk(lock);
    calls.push_back({m, p});
  }
  std::vector<Call> take() {
    std::lock_guard<std::mutex> lk(lock);
    // The result is built before lk is destroyed, so the move happens under the lock and leaves
    // the list empty for the next round.
    return std::move(calls);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(lock);
    return calls.size();
  }
};
// Global because record_method is a plain function and has no fixture to reach. It therefore
// outlives a test, and SetUp empties it.
inline Recorder g_recorder;

inline void record_method(NV2ADeviceState*, NV2APgraphState*, unsigned, uint32_t m, uint32_t p) {
  g_recorder.add(m, p);
}

// Polls a condition for up to 10 s.
inline bool eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The condition is tested before the clock, so one that already holds returns at once.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

class FifoTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    params_.null_renderer = renderer_id() == PGRAPH_RENDERER_NULL;
    std::atomic_ref<int32_t>(g_config.renderer).store(renderer_id());
    pgraph_init(d_);
    uint8_t* ramin = ramin_.data();
    using namespace testkit;
    pb_dma_object(ramin, DMA_PUSH_OBJ, 0x3D, 0, PUSH_BASE, PUSH_LIMIT);
    pb_dma_object(ramin, DMA_SEM_OBJ, 0x3D, 0, SEM_BASE, SMALL_LIMIT);
    pb_dma_object(ramin, DMA_REPORT_OBJ, 0x3D, 0, REPORT_BASE, SMALL_LIMIT);
    pb_graphics_object(ramin, KELVIN_OBJ, 0x97);
    pb_graphics_object(ramin, BETA_OBJ, 0x12);
    pb_graphics_object(ramin, BLIT_OBJ, 0x9F);
    bind(KELVIN_HANDLE, KELVIN_OBJ);
    bind(BETA_HANDLE, BETA_OBJ);
    bind(BLIT_HANDLE, BLIT_OBJ);
    bind(SEM_HANDLE, DMA_SEM_OBJ);
    bind(REPORT_HANDLE, DMA_REPORT_OBJ);
    // Drops calls left by an earlier test, while no FIFO thread can be adding to the list.
    g_recorder.take();
    start_thread();
  }

  void TearDown() override {
    // The thread goes first: it uses the engine destroyed next and reads the handler table that
    // the loop then changes.
    stop_thread();
    pgraph_destroy(&d_->pgraph);
    for (uint32_t m : recorded_) pgraph_kelvin_set(m, m + 4, PGRAPH_SINGLE, nullptr);
    g_nv2a = nullptr;
    DeviceTest::TearDown();
  }

  virtual int32_t renderer_id() { return PGRAPH_RENDERER_NULL; }

  void bind(uint32_t handle, uint32_t instance) {
    testkit::pb_ramht_entry(ramin_.data(), RAMHT_BASE, RAMHT_SIZE_CODE, 0, handle,
                            testkit::pb_context(instance, 1, 0));
  }

  void start_thread() {
    // Cleared for tests that stop and restart the thread, since stop_thread() leaves it at 1. A
    // plain write is enough because no FIFO thread is running yet.
    d_->pfifo.quit = 0;
    qemu_thread_create(&d_->pfifo.thread, "nv2a.pfifo_thread", pfifo_thread, d_,
                       QEMU_THREAD_JOINABLE);
    // Set before the wait, so TearDown still joins the thread if the renderer does not appear in
    // time.
    running_ = true;
    // The thread starts its renderer first; tests that change the
    // configuration must not race that start.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> lk(d_->pgraph.renderer_lock);
      return d_->pgraph.renderer != nullptr;
    }));
  }

  void stop_thread() {
    // Tests may stop the thread themselves before TearDown does; a second join of the same thread
    // would be undefined.
    if (!running_) return;
    // The flag is stored before the kick, so the thread that wakes finds it set; the other order
    // could leave it asleep and the join waiting.
    std::atomic_ref<uint8_t>(d_->pfifo.quit).store(1);
    pfifo_kick(d_);
    pthread_join(d_->pfifo.thread.thread, nullptr);
    running_ = false;
  }

  // Kelvin methods whose handler records (method, word); undone at the end.
  void record(std::initializer_list<uint32_t> methods, PGRAPHMethodKind kind = PGRAPH_SINGLE) {
    for (uint32_t m : methods) {
      pgraph_kelvin_set(m, m + 4, kind, record_method);
      recorded_.push_back(m);
    }
  }

  // Channel 0 runs the push buffer object; put stays at 0 until put().
  void start_channel() {
    for (auto [reg, value] : testkit::pb_channel_setup(
             0, DMA_PUSH_OBJ, testkit::pb_ramht_register(RAMHT_BASE, RAMHT_SIZE_CODE), 0)) {
      wr(reg, value);
    }
  }

  // The offset is in bytes from PUSH_BASE and is not checked against PUSH_LIMIT. Load the words
  // before put() makes them visible to the pusher.
  void load(uint32_t offset, const testkit::PushBuffer& pb) {
    memcpy(vram_ + PUSH_BASE + offset, pb.words().data(), pb.bytes());
  }
  void put(uint32_t offset) { wr(testkit::pb_user_put(0), offset); }
  uint32_t get() { return static_cast<uint32_t>(rd(DMA_GET)); }
  bool suspended() { return rd(DMA_PUSH) & 0x1000; }
  // The code is the top three bits: a state of 0x80000000 reads as error 4.
  uint32_t error() { return static_cast<uint32_t>(rd(DMA_STATE) >> 29); }
  // Get reached put, or the pusher stopped with an error.
  bool settle(uint32_t offset) {
    // True does not mean success, as a suspended pusher also ends the wait. Callers check error()
    // as well.
    return eventually([&] { return get() == offset || suspended(); });
  }
  // Starts a stream with the Kelvin handle on subchannel 0, so that later methods there have an
  // object. It takes 8 bytes, a header and one word.
  testkit::PushBuffer with_kelvin() {
    testkit::PushBuffer pb;
    pb.method(0, 0, {KELVIN_HANDLE});
    return pb;
  }

  bool running_ = false;
  // Methods that TearDown has to reset. Handlers set directly with pgraph_kelvin_set are not in
  // this list.
  std::vector<uint32_t> recorded_;
};

}  // namespace nv2a_test
