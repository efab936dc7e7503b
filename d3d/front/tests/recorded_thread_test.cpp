// The recording back end with its render thread: the FIFO gate, the frame
// wait and the read hook, with the neighbour table logging every gate call.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "d3d/front/recorded_private.h"
#include "d3d/front/tests/front_fixture.h"
#include "nv2a/device/nv2a.h"

namespace {

using namespace std::chrono_literals;
using gpu::Recorded;

std::mutex g_log_mutex;
std::vector<std::pair<int, uint32_t>> g_gates;
std::atomic<uint32_t> g_put{0};

void LogGate(int on, uint32_t put) {
  std::lock_guard<std::mutex> lock(g_log_mutex);
  g_gates.emplace_back(on, put);
}
uint32_t GrowingPut() { return g_put.fetch_add(16) + 16; }
void NoHook(void (*)()) {}

// Counts presents; each can be slowed or held.
class Slow : public gpu::NullBackend {
 public:
  Slow() : NullBackend(true) {}
  std::atomic<uint32_t> presents{0};
  std::chrono::milliseconds delay{0};
  std::promise<void> gate_open;
  std::shared_future<void> hold;
  void Present(const gpu::Surface&) override {
    if (hold.valid()) hold.wait();
    std::this_thread::sleep_for(delay);
    presents++;
  }
};

class RecordedThread : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("VXM_D3D_THREAD");
    saved_ = gpu::Neighbours();
    gpu::Neighbours().gate = LogGate;
    gpu::Neighbours().put = GrowingPut;
    gpu::Neighbours().set_read_hook = NoHook;
    g_gates.clear();
  }
  void TearDown() override { gpu::Neighbours() = saved_; }
  std::unique_ptr<Recorded> Make(Slow*& inner) {
    auto owned = std::make_unique<Slow>();
    inner = owned.get();
    return std::make_unique<Recorded>(std::move(owned));
  }
  ft::GuestRam ram_;
  gpu::RecordedNeighbours saved_;
};

TEST_F(RecordedThread, GatePositionsNeverGoBack) {
  Slow* inner;
  auto rec = Make(inner);
  gpu::State s;
  for (int frame = 0; frame < 40; ++frame) {
    for (int d = 0; d < frame % 5 * 30; ++d) {
      s.render_state[d % 74] = uint32_t(d);
      rec->Draw(s, 4, 0, 3, nullptr);
    }
    if (frame % 3 == 0) std::this_thread::sleep_for(2ms);  // idle steps run
    if (frame % 4 == 0) gpu::RecordedUserReadHook();        // as a progress wait would
    rec->Present({});
    rec->FrameWait();
  }
  rec.reset();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  ASSERT_GE(g_gates.size(), 2u);
  EXPECT_EQ(g_gates.back(), (std::pair<int, uint32_t>{0, 0}));  // shutdown opens it for good
  uint32_t last = 0;
  for (const auto& [on, put] : g_gates) {
    if (on == 0) {
      EXPECT_EQ(put, 0u);  // only shutdown's
      continue;
    }
    EXPECT_GE(put, last);
    last = put;
  }
}

// Every gate position checked at the moment it is set. The render thread
// gates at the put of the batch it has just drawn, which is not yet counted
// as drawn; any other position needs an empty current batch and every
// handed-over batch drawn (`KickPending` holds the recording lock then, so
// the batch can be read), and is the put just read.
Recorded* g_checked = nullptr;
std::map<uint64_t, uint32_t> g_batch_put;  // by sequence: the last put read before it was handed over
std::vector<std::string> g_faults;
uint32_t g_kick_gates = 0;

uint32_t PutBySequence() {
  const uint32_t put = GrowingPut();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (g_checked) g_batch_put[g_checked->submitted_.load() + 1] = put;
  return put;
}

void CheckedGate(int on, uint32_t put) {
  LogGate(on, put);
  std::lock_guard<std::mutex> lock(g_log_mutex);
  if (!g_checked || !on) return;
  const uint64_t drawn = g_checked->drawn_seq_.load(), submitted = g_checked->submitted_.load();
  if (drawn < submitted) {
    if (put != g_batch_put[drawn + 1])
      g_faults.push_back("batch " + std::to_string(drawn + 1) + " gated at " + std::to_string(put) + ", handed at " +
                         std::to_string(g_batch_put[drawn + 1]));
    return;
  }
  g_kick_gates++;
  if (!g_checked->batch_->records.empty()) g_faults.push_back("gated past the drawn batches with records pending");
  if (put != g_put.load()) g_faults.push_back("gated at " + std::to_string(put) + ", not at the current put");
}

TEST_F(RecordedThread, GateBeyondTheDrawnBatchesOnlyWhenNothingIsPending) {
  gpu::Neighbours().gate = CheckedGate;
  gpu::Neighbours().put = PutBySequence;
  g_batch_put.clear();
  g_faults.clear();
  g_kick_gates = 0;
  Slow* inner;
  auto rec = Make(inner);
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_checked = rec.get();
  }
  gpu::State s;
  for (int frame = 0; frame < 40; ++frame) {
    for (int d = 0; d < frame % 5 * 30; ++d) {
      s.render_state[d % 74] = uint32_t(d);
      rec->Draw(s, 4, 0, 3, nullptr);
      if (d % 50 == 7) gpu::RecordedUserReadHook();  // a progress wait with records pending
    }
    if (frame % 3 == 0) std::this_thread::sleep_for(2ms);  // idle steps run
    if (frame % 4 == 0) gpu::RecordedUserReadHook();
    rec->Present({});
    rec->FrameWait();
  }
  while (rec->drawn_seq_.load() < rec->submitted_.load()) std::this_thread::sleep_for(1ms);
  gpu::RecordedUserReadHook();  // nothing pending, all drawn: opens up to the current put
  {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_checked = nullptr;
  }
  rec.reset();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  for (const std::string& fault : g_faults) ADD_FAILURE() << fault;
  EXPECT_GE(g_kick_gates, 1u);
  ASSERT_GE(g_gates.size(), 2u);
  EXPECT_EQ(g_gates.back().second, 0u);
}

TEST_F(RecordedThread, FirstPresentWaitsForNothing) {
  Slow* inner;
  auto rec = Make(inner);
  std::promise<void> release;
  inner->hold = release.get_future().share();
  rec->Present({});
  auto wait = std::async(std::launch::async, [&] { rec->FrameWait(); });
  EXPECT_EQ(wait.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(inner->presents.load(), 0u);  // still held: nothing was waited for
  release.set_value();
}

TEST_F(RecordedThread, GameStaysAtMostOneFrameAhead) {
  Slow* inner;
  auto rec = Make(inner);
  inner->delay = 30ms;
  gpu::State s;
  for (uint32_t n = 1; n <= 5; ++n) {
    rec->Draw(s, 4, 0, 3, nullptr);
    rec->Present({});
    const uint64_t previous = rec->previous_present_seq_.load();
    rec->FrameWait();
    EXPECT_GE(rec->drawn_seq_.load(), previous) << "present " << n;
    EXPECT_GE(inner->presents.load() + 1, n) << "present " << n;
  }
}

TEST_F(RecordedThread, ReadHookDoesNotBlockOnTheRecordingLock) {
  Slow* inner;
  auto rec = Make(inner);
  std::unique_lock<std::mutex> lock(rec->record_mutex_);
  auto hook = std::async(std::launch::async, [] { gpu::RecordedUserReadHook(); });
  EXPECT_EQ(hook.wait_for(2s), std::future_status::ready);
}

// Nothing pending and everything drawn: the hook opens the gate at the
// current put, so a waiter on progress can see it move.
TEST_F(RecordedThread, ReadHookOpensTheGateWhenAllIsDrawn) {
  Slow* inner;
  auto rec = Make(inner);
  rec->Draw(gpu::State(), 4, 0, 3, nullptr);
  rec->Present({});
  rec->Present({});
  rec->FrameWait();
  while (rec->drawn_seq_.load() < rec->submitted_.load()) std::this_thread::sleep_for(1ms);
  const uint32_t before = g_put.load();
  // The hook only tries the recording lock, which the render thread's idle
  // step takes every 1.5 ms: park that thread as the gate test does. The
  // recording lock is only tried, as the recorder takes the two locks in the
  // other order.
  {
    std::unique_lock<std::mutex> park(rec->queue_mutex_);
    while (!rec->record_mutex_.try_lock()) std::this_thread::sleep_for(100us);
    rec->record_mutex_.unlock();
    gpu::RecordedUserReadHook();
  }
  std::lock_guard<std::mutex> lock(g_log_mutex);
  bool opened = false;
  for (const auto& [on, put] : g_gates) opened |= on == 1 && put > before;
  EXPECT_TRUE(opened);
}

// The FIFO as seen by a guest thread waiting on progress: opening the gate
// from that thread lets the model reach the counter's target.
thread_local bool t_waiter = false;
uint32_t g_progress = 0;
void WaiterGate(int on, uint32_t put) {
  LogGate(on, put);
  if (t_waiter && on) __atomic_store_n(&g_progress, 1u, __ATOMIC_RELEASE);
}

TEST_F(RecordedThread, ProgressWaitEndsThroughTheReadHook) {
  gpu::Neighbours().gate = WaiterGate;
  gpu::Neighbours().set_read_hook = saved_.set_read_hook;  // the FIFO engine's own hook slot
  Slow* inner;
  auto rec = Make(inner);
  rec->Present({});
  while (rec->drawn_seq_.load() < rec->submitted_.load()) std::this_thread::sleep_for(1ms);
  // The hook only tries the recording lock; the render thread's idle step
  // takes it every 1.5 ms. Holding the queue lock parks that thread before
  // its next step, and getting the recording lock once waits out a step
  // already running, so the waiter's own hook is the one that opens the gate.
  // Only tried: the recorder takes the two locks in the other order.
  std::unique_lock<std::mutex> park(rec->queue_mutex_);
  while (!rec->record_mutex_.try_lock()) std::this_thread::sleep_for(100us);
  rec->record_mutex_.unlock();
  g_progress = 0;
  auto wait = std::async(std::launch::async, [] {
    t_waiter = true;
    nv2a_vk_wait_progress(&g_progress, 1, 0);
  });
  EXPECT_EQ(wait.wait_for(5s), std::future_status::ready);
  if (wait.wait_for(0s) != std::future_status::ready) __atomic_store_n(&g_progress, 1u, __ATOMIC_RELEASE);
  wait.wait();
  park.unlock();
  rec.reset();
  EXPECT_EQ(nv2a_user_read_hook, nullptr);
}

}  // namespace
