// The recording back end's reports and shutdown, on real clocks, each in a
// child process: the switches are read once per process and the failure
// paths end it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <thread>

#include "d3d/front/recorded_private.h"
#include "runtime/vcpu.h"
#include "tests/kit/child.h"

namespace {

using namespace std::chrono_literals;
using gpu::Recorded;

// Runs the recording back end with its real render thread against a fake gate and an inner back
// end whose Present can delay, block or destroy its owner. Each test body runs in a child, so the
// counters below start from zero every time. The parent sees just the exit status and the printed
// text: it expects 0 where the body runs to its end and 1 where the back end has to end the
// process itself.
thread_local bool t_stick = false;
std::atomic<int> g_gate_off{0}, g_gate_calls{0}, g_last_on{-1};

// The counters change before the loop, so a stuck call is counted too. t_stick is per thread: the
// render thread can pass through here while the thread that set it stays inside for good.
void Gate(int on, uint32_t) {
  g_gate_calls++;
  g_last_on = on;
  if (!on) g_gate_off++;
  while (t_stick) std::this_thread::sleep_for(10ms);
}
uint32_t Put() { return 0; }
void NoHook(void (*)()) {}

std::unique_ptr<Recorded> g_rec;

class Inner : public gpu::NullBackend {
 public:
  Inner() : NullBackend(true) {}
  bool block = false, destroy_owner = false;
  std::chrono::milliseconds delay{0};
  void Present(const gpu::Surface&) override {
    std::this_thread::sleep_for(delay);
    while (block) std::this_thread::sleep_for(1s);
    // Present runs on the render thread, so the owner's destructor starts on the very thread it
    // would have to wait for.
    if (destroy_owner) g_rec.reset();
  }
};

std::unique_ptr<Recorded> Make(Inner*& inner) {
  // The neighbours are replaced before Recorded is built, since its thread may use them at once.
  // The Recorded owns the inner back end, so the pointer given out is good only as long as it
  // lives.
  gpu::Neighbours().gate = Gate;
  gpu::Neighbours().put = Put;
  gpu::Neighbours().set_read_hook = NoHook;
  auto owned = std::make_unique<Inner>();
  inner = owned.get();
  return std::make_unique<Recorded>(std::move(owned));
}

bool Exited(const testkit::ChildResult& r, int code) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code; }

TEST(RecordedReport, FrameNotDrawnIsReportedAfterTenSeconds) {
  auto r = testkit::run_child(
      [] {
        Inner* inner;
        auto rec = Make(inner);
        // Holds the first frame in the inner Present for good, which keeps the drawn count at the
        // 0 the report prints.
        inner->block = true;
        rec->Present({});
        rec->Present({});
        rec->FrameWait();
        return 0;
      },
      13);
  EXPECT_TRUE(testkit::output_has(
      r.output, "[D3D] frame 1 not drawn after 10 s: the render thread is held up (drawn 0)\n"))
      << r.output;
}

TEST(RecordedReport, PaceLineFormat) {
  auto r = testkit::run_child([] {
    setenv("NV2A_PACE_LOG", "1", 1);
    Inner* inner;
    auto rec = Make(inner);
    gpu::State s;
    const auto end = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < end) {
      rec->Draw(s, 4, 0, 3, nullptr);
      rec->Present({});
      rec->FrameWait();
      std::this_thread::sleep_for(16ms);
    }
    rec.reset();
    return 0;
  });
  EXPECT_TRUE(Exited(r, 0)) << r.output;
  // Only the shape is compared, as counts and times differ from run to run.
  const std::regex line(
      "\\[PACE\\] render: \\d+ batches, drawing \\d+ ms, handed over to drawn avg \\d+\\.\\d\\d max \\d+\\.\\d\\d ms; "
      "title waits \\d+ \\(lock busy \\d+, handed \\d+, gate \\d+\\); idle takes \\d+ \\(lock busy \\d+, handed "
      "\\d+\\)\n");
  EXPECT_TRUE(std::regex_search(r.output, line)) << r.output;
}

TEST(RecordedReport, CleanShutdown) {
  auto r = testkit::run_child([] {
    Inner* inner;
    auto rec = Make(inner);
    gpu::State s;
    for (int i = 0; i < 100; ++i) rec->Draw(s, 4, 0, 3, nullptr);
    rec->Present({});
    rec.reset();
    // More calls than off calls means the gate was on at least once; the last call must have
    // switched it off.
    return g_gate_off >= 1 && g_last_on == 0 && g_gate_calls > g_gate_off ? 0 : 2;  // shutdown's last
  });
  EXPECT_TRUE(Exited(r, 0)) << r.output;
}

TEST(RecordedReport, GateSwitchedOffEverywhere) {
  auto r = testkit::run_child([] {
    setenv("VXM_D3D_GATE", "0", 1);
    Inner* inner;
    auto rec = Make(inner);
    gpu::State s;
    for (int f = 0; f < 5; ++f) {
      rec->Draw(s, 4, 0, 3, nullptr);
      rec->Present({});
      rec->FrameWait();
    }
    rec.reset();
    // Equal counts mean that no call switched the gate on.
    return g_gate_calls > 5 && g_gate_off == g_gate_calls ? 0 : 2;
  });
  EXPECT_TRUE(Exited(r, 0)) << r.output;
}

TEST(RecordedReport, ThreadStuckInTheReadHookEndsTheProcess) {
  auto r = testkit::run_child(
      [] {
        Inner* inner;
        auto rec = Make(inner);
        std::this_thread::sleep_for(20ms);  // everything drawn: the hook gates
        // Detached, because a thread stuck in the gate cannot be joined; the end of the process
        // takes it along.
        std::thread([] {
          t_stick = true;  // the render thread's idle step may hold the lock now and then
          for (;;) gpu::RecordedUserReadHook();
        }).detach();
        std::this_thread::sleep_for(50ms);
        rec.reset();
        return 0;
      },
      20);
  EXPECT_TRUE(Exited(r, 1)) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[D3D] a thread still in the progress hook after 5 s: leaving\n"))
      << r.output;
}

TEST(RecordedReport, DestructionOnTheRenderThreadEndsTheProcess) {
  auto r = testkit::run_child([] {
    Inner* inner;
    g_rec = Make(inner);
    inner->destroy_owner = true;
    g_rec->Present({});
    // Keeps the main thread from returning 0 before the render thread has ended the process with
    // 1.
    std::this_thread::sleep_for(10s);
    return 0;
  });
  EXPECT_TRUE(Exited(r, 1)) << r.output;
}

// The game thread holds the virtual CPU; a second guest thread gets it only
// because the frame wait releases it.
TEST(RecordedReport, WaitReleaseLetsAnotherGuestThreadRun) {
  auto r = testkit::run_child([] {
    setenv("VXM_D3D_WAIT_RELEASE", "1", 1);
    unsetenv("RECOMP_VCPU");
    if (!vcpu_attach(0)) return 3;
    Inner* inner;
    auto rec = Make(inner);
    inner->delay = 300ms;
    rec->Present({});
    rec->Present({});
    std::atomic<int64_t> drawn_when_ran{-1};
    std::thread other([&] {
      vcpu_attach(0);
      drawn_when_ran = int64_t(rec->drawn_seq_.load());
      vcpu_detach();
    });
    std::this_thread::sleep_for(50ms);
    // The other thread has been waiting in vcpu_attach. Let in here, about 50 ms after the
    // presents, it runs well inside the 300 ms delay and reads a drawn count of 0; had it run
    // after the first frame, the count would be 1 or more.
    rec->FrameWait();
    other.join();
    rec.reset();
    return drawn_when_ran == 0 ? 0 : 2;  // ran before the first frame was drawn
  });
  EXPECT_TRUE(Exited(r, 0)) << r.output;
}

}  // namespace
