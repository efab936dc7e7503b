// The render thread, the game thread's frame wait, the FIFO gate and the read
// hook: what the game can observe of the GPU never runs ahead of what has
// been drawn, and the game runs at most one frame ahead of drawing.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "d3d/front/recorded_private.h"
#include "runtime/vcpu.h"

namespace gpu {
namespace {

using Clock = std::chrono::steady_clock;

// Runs recorded batches on their own thread and keeps the game in step with them. RenderThreadMain
// takes batches from the queue, replays them, moves the gate and then publishes the sequence
// number in `drawn_seq_`, on which FrameWait sleeps. Batches that nobody has handed over are
// pushed along by KickPending, from the idle render thread or from the read hook. Stop unhooks
// first, then lets the thread drain its queue and end. This counter tells Stop whether a hook may
// still be using the recorder.
std::atomic<int32_t> s_in_hook{0};

// Pace counters since the last report.
struct Pace {
  // Atomic because the read hook counts on other threads; the plain fields below are touched only
  // by PaceAfterReplay.
  std::atomic<uint32_t> hook_calls{0}, hook_busy{0}, hook_handed{0}, hook_gate{0};
  std::atomic<uint32_t> idle{0}, idle_busy{0}, idle_handed{0};
  uint32_t batches = 0;
  double replay_ms = 0, latency_sum_ms = 0, latency_max_ms = 0;
  uint64_t last_report_us = 0;
};
Pace s_pace;

bool WaitRelease() {
  static const bool release = [] {
    const char* v = getenv("VXM_D3D_WAIT_RELEASE");
    return v && v[0] == '1';
  }();
  return release;
}

[[noreturn]] void Leave(const char* message) {
  if (message) std::fputs(message, stderr);
  // _exit skips the usual cleanup at exit, so buffered output would be lost without this.
  std::fflush(nullptr);
  _exit(1);
}

void PaceAfterReplay(uint64_t handed_us, double replay_ms) {
  const uint64_t now = Neighbours().now_us();
  Pace& p = s_pace;
  p.batches++;
  p.replay_ms += replay_ms;
  // A batch with no hand-over time, or a clock that has not moved on, counts as no delay; 5000 to
  // 8500 us is 3.5 ms.
  const double latency = handed_us && now > handed_us ? double(now - handed_us) / 1000.0 : 0.0;
  p.latency_sum_ms += latency;
  if (latency > p.latency_max_ms) p.latency_max_ms = latency;
  if (p.last_report_us == 0) p.last_report_us = now;
  if (now - p.last_report_us < 2000000) return;
  // The exchanges read and clear in one step, so a count added meanwhile goes into the next
  // report.
  std::fprintf(stderr,
               "[PACE] render: %u batches, drawing %.0f ms, handed over to drawn avg %.2f max %.2f ms; title waits %u "
               "(lock busy %u, handed %u, gate %u); idle takes %u (lock busy %u, handed %u)\n",
               p.batches, p.replay_ms, p.batches ? p.latency_sum_ms / p.batches : 0.0, p.latency_max_ms,
               p.hook_calls.exchange(0), p.hook_busy.exchange(0), p.hook_handed.exchange(0), p.hook_gate.exchange(0),
               p.idle.exchange(0), p.idle_busy.exchange(0), p.idle_handed.exchange(0));
  p.batches = 0;
  p.replay_ms = p.latency_sum_ms = p.latency_max_ms = 0;
  p.last_report_us = now;
}

}  // namespace

bool RecordedPaceLog() {
  static const bool on = getenv("NV2A_PACE_LOG") != nullptr;
  return on;
}

void Recorded::RenderThreadMain() {
  g_header_view = &headers_;
  std::unique_lock<std::mutex> q(queue_mutex_);
  for (;;) {
    // Fixed before the loop, so early wake-ups do not lengthen the wait.
    const auto deadline = Clock::now() + std::chrono::microseconds(1500);
    bool timed_out = false;
    while (queue_.empty() && !stop_) {
      if (queued_.wait_until(q, deadline) == std::cv_status::timeout) {
        timed_out = queue_.empty() && !stop_;
        break;
      }
    }
    // A stop ends the thread only once the queue is empty, so batches already queued are still
    // drawn.
    if (stop_ && queue_.empty()) {
      stopped_ = true;
      drawn_.notify_all();
      return;  // `this` may be gone once the mutex is released
    }
    if (!queue_.empty()) {
      std::unique_ptr<RecordedBatch> batch = std::move(queue_.front());
      queue_.pop_front();
      q.unlock();
      // Copied now because BatchReplayed takes the batch away.
      const uint64_t seq = batch->sequence, handed = batch->handed_us;
      const uint32_t put = batch->put;
      const auto begin = Clock::now();
      ReplayBatch(*batch);
      if (RecordedPaceLog())
        PaceAfterReplay(handed, std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
      BatchReplayed(std::move(batch));
      Neighbours().gate(RecordedGateOn(), put);
      q.lock();
      // Stored after the gate call and under the mutex, so a waiter in FrameWait cannot check the
      // old number and then miss the wake-up.
      drawn_seq_.store(seq);
      drawn_.notify_all();
      continue;
    }
    if (timed_out) {
      q.unlock();
      if (RecordedPaceLog()) s_pace.idle++;
      // Never waits for a thread that is recording; if the lock is taken, the next idle turn tries
      // again. The queue mutex was let go first, so the two are not held together here.
      if (record_mutex_.try_lock()) {
        if (RecordedPaceLog() && !batch_->records.empty()) s_pace.idle_handed++;
        KickPending();
        record_mutex_.unlock();
      } else if (RecordedPaceLog()) {
        s_pace.idle_busy++;
      }
      q.lock();
    }
  }
}

void Recorded::KickPending() {
  if (!batch_->records.empty()) {
    HandOver();
    return;
  }
  // With batches still on their way, the render thread will move the gate itself after each one.
  // Only when all are drawn, say 8 submitted and 8 drawn, is the gate given the current put here.
  if (drawn_seq_.load() < submitted_.load()) return;
  if (RecordedPaceLog()) s_pace.hook_gate++;
  Neighbours().gate(RecordedGateOn(), Neighbours().put());
}

void RecordedUserReadHook() {
  // Counted before the recorder is looked up. Stop clears the pointer first and then waits for
  // zero, so a hook that got the old pointer has finished by then.
  s_in_hook++;
  compat_host_enter();
  if (Recorded* r = g_active_recorded.load()) {
    if (RecordedPaceLog()) s_pace.hook_calls++;
    if (r->record_mutex_.try_lock()) {
      if (RecordedPaceLog() && !r->batch_->records.empty()) s_pace.hook_handed++;
      r->KickPending();
      r->record_mutex_.unlock();
    } else if (RecordedPaceLog()) {
      s_pace.hook_busy++;
    }
  }
  compat_host_leave();
  s_in_hook--;
}

void Recorded::FrameWait() {
  // Taking the number out means each target is waited for once; 0 means there is nothing to wait
  // for.
  uint64_t target = previous_present_seq_.exchange(0);
  if (target == 0 || !threaded_ || drawn_seq_.load() >= target) return;
  // The awaited present is still in the open batch, and waiting without handing it over would
  // never end. The wait is then for that batch's own number.
  if (submitted_.load() < target) {
    VcpuHostSection host;
    std::lock_guard<std::mutex> lock(record_mutex_);
    target = HandOver();
  }
  const bool release = WaitRelease();
  if (release) vcpu_block_begin();
  {
    VcpuHostSection host;
    std::unique_lock<std::mutex> q(queue_mutex_);
    vcpu_yield_anywhere_begin();
    int seconds = 0, next_report = 10;
    while (drawn_seq_.load() < target) {
      // The one-second timeout serves only the report, printed after 10 s, 20 s and so on; the
      // wait itself has no limit.
      if (drawn_.wait_for(q, std::chrono::seconds(1)) != std::cv_status::timeout) continue;
      if (++seconds >= next_report) {
        std::fprintf(stderr, "[D3D] frame %llu not drawn after %d s: the render thread is held up (drawn %llu)\n",
                     static_cast<unsigned long long>(target), seconds,
                     static_cast<unsigned long long>(drawn_seq_.load()));
        next_report += 10;
      }
    }
    vcpu_yield_anywhere_end();
  }
  if (release) vcpu_block_end();
}

const char* Recorded::Stop(std::chrono::milliseconds wait) {
  if (!threaded_) return nullptr;
  // No new hook can find the recorder after these two lines, so the count below can only run out.
  Neighbours().set_read_hook(nullptr);
  g_active_recorded.store(nullptr);
  // Timed by the clock: a 100 us sleep often lasts twice as long.
  const auto hook_limit = Clock::now() + wait;
  while (s_in_hook.load() != 0) {
    if (Clock::now() >= hook_limit) return "a thread still in the progress hook after";
    usleep(100);
  }
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    stop_ = true;
  }
  queued_.notify_all();
  // Opens the gate before waiting for the thread.
  Neighbours().gate(0, 0);
  if (!has_thread_) return nullptr;
  // Waiting for itself would only run into the time limit.
  if (std::this_thread::get_id() == render_thread_) return "";
  {
    std::unique_lock<std::mutex> q(queue_mutex_);
    // This is a second full wait, so with 500 ms given, Stop can take about a second.
    if (!drawn_.wait_for(q, wait, [this] { return stopped_; })) return "the render thread did not stop in";
  }
  // Batches still queued at the stop were drawn and gated after the first
  // opening; the FIFO must not stay held at their positions.
  Neighbours().gate(0, 0);
  return nullptr;
}

bool Recorded::StopForExit(int wait_ms) {
  const char* busy = Stop(std::chrono::milliseconds(wait_ms));
  // An exit on the render thread itself (a fatal error in a replay) leaves
  // it drawing nothing, so the inner back end's threads are stopped too.
  if (busy && *busy) {
    std::fprintf(stderr, "[D3D] exit: %s %d ms\n", busy, wait_ms);
    return false;
  }
  return inner_->StopForExit(wait_ms);
}

// Members must not be freed while a thread may still use them, so unless Stop returned null the
// process ends here with code 1. The empty string, meaning the render thread itself, ends it
// without a message.
Recorded::~Recorded() {
  constexpr int WAIT_S = 5;
  const char* busy = Stop(std::chrono::seconds(WAIT_S));
  if (!busy) return;
  if (*busy) std::fprintf(stderr, "[D3D] %s %d s: leaving\n", busy, WAIT_S);
  Leave(nullptr);
}

}  // namespace gpu
