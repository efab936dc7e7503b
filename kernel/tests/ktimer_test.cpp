// The kernel timer thread through the guest's imports: periodic, one-shot
// and absolute guest timers with DPCs, the timer table's limit, interrupt
// routines on a line that stays raised, the IRQL deferral, IRQL accounting,
// worker stack slots and thread priorities.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tests/dispatcher_fixture.h"
#include "runtime/recomp.h"
#include "runtime/win32_io.h"
#include "runtime/win32_thread.h"

namespace {

using Clock = std::chrono::steady_clock;

enum : uint32_t {
  KE_CANCEL_TIMER = 97,
  KE_CONNECT_INTERRUPT = 98,
  KE_DISCONNECT_INTERRUPT = 100,
  KE_INIT_DPC = 107,
  KE_INIT_INTERRUPT = 109,
  KE_INIT_TIMER = 113,
  KE_INSERT_DPC = 119,
  KE_REMOVE_DPC = 137,
  KE_SET_TIMER = 149,
  KE_SET_TIMER_EX = 150,
  KE_WAIT_SINGLE = 159,
};
const std::vector<uint32_t> kImports = {KE_CANCEL_TIMER, KE_CONNECT_INTERRUPT, KE_INIT_DPC,   KE_INIT_INTERRUPT,
                                        KE_INIT_TIMER,   KE_INSERT_DPC,        KE_REMOVE_DPC, KE_SET_TIMER,
                                        KE_SET_TIMER_EX, KE_WAIT_SINGLE, KE_DISCONNECT_INTERRUPT};

constexpr uint32_t ISR_VA = 0x00011100, DPC_ROUTINE_VA = 0x00011200, SLOW_ISR_VA = 0x00011300,
                   COUNTING_ISR_VA = 0x00011380;
std::atomic<uint32_t> g_counting_isr_calls{0};
constexpr uint32_t TIMER = dt::SCRATCH, DPC = dt::SCRATCH + 0x40, INTERRUPT = dt::SCRATCH + 0x80,
                   ZERO = dt::SCRATCH + 0xC0, TIMERS = dt::SCRATCH + 0x1000;
constexpr uint32_t LINE = 5;

// What the guest routines saw; written on the timer thread.
struct Seen {
  std::mutex lock;
  std::vector<Clock::time_point> dpc_times;
  std::vector<uint32_t> dpc_args;  // dpc, context, argument 1, argument 2 of the last run
  std::vector<uint32_t> batches;   // interrupt-routine calls between two DPC runs
  std::atomic<uint32_t> isr_calls{0};
  std::atomic<int> slow_inside{0};  // the slow routine is between its entry and its return
  uint32_t isr_at_last_dpc = 0;
  uint32_t insert_slot = 0;  // the thunk slot of KeInsertQueueDpc, for the routine
};
Seen* g_seen;

size_t dpc_runs() {
  std::lock_guard<std::mutex> g(g_seen->lock);
  return g_seen->dpc_times.size();
}

}  // namespace

extern "C" {

// stdcall (interrupt, context): always claims; queues the DPC as a routine
// of the guest would, through its import.
void sub_00011100(void) {
  g_seen->isr_calls.fetch_add(1);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(DPC);
  recomp_icall(XBOX_THUNK_VA + 4 * g_seen->insert_slot, 0x00011110);
  g_regs.eax = 1;
  RECOMP_RET(8);
}

// stdcall (dpc, context, argument 1, argument 2)
void sub_00011200(void) {
  {
    std::lock_guard<std::mutex> g(g_seen->lock);
    g_seen->dpc_times.push_back(Clock::now());
    g_seen->dpc_args = {guest_read32(g_regs.esp + 4), guest_read32(g_regs.esp + 8), guest_read32(g_regs.esp + 12),
                        guest_read32(g_regs.esp + 16)};
    const uint32_t calls = g_seen->isr_calls.load();
    if (calls != g_seen->isr_at_last_dpc) g_seen->batches.push_back(calls - g_seen->isr_at_last_dpc);
    g_seen->isr_at_last_dpc = calls;
  }
  RECOMP_RET(16);
}

// stdcall (interrupt, context): takes a few milliseconds, claims.
void sub_00011300(void) {
  g_seen->slow_inside = 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  g_seen->isr_calls.fetch_add(1);
  g_seen->slow_inside = 0;
  g_regs.eax = 1;
  RECOMP_RET(8);
}

// stdcall (interrupt, context): counts, claims.
void sub_00011380(void) {
  g_counting_isr_calls.fetch_add(1);
  g_regs.eax = 1;
  RECOMP_RET(8);
}

const DispatchEntry recomp_dispatch_table[] = {{ISR_VA, sub_00011100},
                                               {DPC_ROUTINE_VA, sub_00011200},
                                               {SLOW_ISR_VA, sub_00011300},
                                               {COUNTING_ISR_VA, sub_00011380}};
const uint32_t recomp_dispatch_count = 4;

}  // extern "C"

namespace {

// Another thread that sits at dispatch level (IRQL 2) from construction until
// release(), so DPCs queued meanwhile must wait.
class DispatchLevelHolder {
 public:
  DispatchLevelHolder()
      : thread_([this] {
          dt::reset_guest(dt::OTHER_STACK);
          xbox_KfRaiseIrql(XBOX_IRQL_DISPATCH);
          step_ = 1;
          while (step_ != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          xbox_KfLowerIrql(0);
        }) {
    while (step_ != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~DispatchLevelHolder() { release(); }
  void release() {
    step_ = 2;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<int> step_{0};
  std::thread thread_;
};

class Timers : public ::testing::Test {
 protected:
  void SetUp() override {
    seen_ = std::make_unique<Seen>();
    g_seen = seen_.get();
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<dt::Boot>(kImports);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    seen_->insert_slot = boot_->slot(KE_INSERT_DPC);
    dt::reset_guest();
    guest_write64(ZERO, 0);
  }
  void TearDown() override {
    boot_.reset();  // stops the timer thread before the record goes
    g_seen = nullptr;
  }
  uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) { return dt::call(*boot_, ordinal, args); }
  // KeSetTimerEx with a 64-bit due time.
  uint32_t set_timer(uint32_t timer, int64_t due, uint32_t period, uint32_t dpc) {
    const auto d = static_cast<uint64_t>(due);
    return call(KE_SET_TIMER_EX, {timer, static_cast<uint32_t>(d), static_cast<uint32_t>(d >> 32), period, dpc});
  }
  std::unique_ptr<Seen> seen_;
  std::unique_ptr<dt::Boot> boot_;
};

int64_t filetime_now() {
  FILETIME ft{};
  GetSystemTimeAsFileTime(&ft);
  return static_cast<int64_t>((uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime);
}

// A periodic timer that fires early, skips its DPC, passes wrong DPC
// arguments, leaves its event clear, or keeps firing after cancellation.
TEST_F(Timers, PeriodicTimerRunsItsDpcEveryPeriod) {
  call(KE_INIT_TIMER, {TIMER, 1});
  call(KE_INIT_DPC, {DPC, DPC_ROUTINE_VA, 0xC0DE});
  EXPECT_EQ(guest_read8(TIMER), 9u);
  const auto armed = Clock::now();
  EXPECT_EQ(set_timer(TIMER, -100000, 10, DPC), 0u);
  ASSERT_TRUE(dt::eventually([] { return dpc_runs() >= 6; }));
  {
    std::lock_guard<std::mutex> g(seen_->lock);
    EXPECT_EQ(seen_->dpc_args, (std::vector<uint32_t>{DPC, 0xC0DE, 0, 0}));
    auto previous = armed;
    for (const auto& t : seen_->dpc_times) {
      EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(t - previous).count(), 9) << "fired early";
      previous = t;
    }
  }
  EXPECT_EQ(guest_read32(TIMER + 4), 1u) << "SignalState";
  EXPECT_EQ(call(KE_WAIT_SINGLE, {TIMER, 0, 0, 0, ZERO}), 0u) << "the timer's event is set";
  EXPECT_EQ(set_timer(TIMER, -100000, 10, DPC), 1u) << "already in the table";
  EXPECT_EQ(call(KE_CANCEL_TIMER, {TIMER}), 1u);
  EXPECT_EQ(call(KE_CANCEL_TIMER, {TIMER}), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const size_t after_cancel = dpc_runs();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(dpc_runs(), after_cancel);
}

// An absolute due time fired at once instead of at that time; a one-shot
// timer that fires twice or keeps its table entry.
TEST_F(Timers, AbsoluteOneShotFiresOnceAtItsTime) {
  call(KE_INIT_TIMER, {TIMER, 0});
  call(KE_INIT_DPC, {DPC, DPC_ROUTINE_VA, 0});
  const auto armed = Clock::now();
  const int64_t due = filetime_now() + 50 * 10000;
  EXPECT_EQ(call(KE_SET_TIMER, {TIMER, static_cast<uint32_t>(due), static_cast<uint32_t>(due >> 32), DPC}), 0u);
  ASSERT_TRUE(dt::eventually([] { return dpc_runs() == 1; }));
  {
    std::lock_guard<std::mutex> g(seen_->lock);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(seen_->dpc_times[0] - armed).count(), 45);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(dpc_runs(), 1u);
  EXPECT_EQ(call(KE_CANCEL_TIMER, {TIMER}), 0u) << "a fired one-shot timer frees its entry";
}

// A full table dropped the timer without a word; cancelling a timer never
// set must answer 0.
TEST_F(Timers, FullTableIsReported) {
  for (uint32_t i = 0; i < XBOX_GUEST_TIMERS; ++i) {
    call(KE_INIT_TIMER, {TIMERS + 0x40 * i, 0});
    ASSERT_EQ(set_timer(TIMERS + 0x40 * i, -100000000, 0, 0), 0u) << i;
  }
  const uint32_t extra = TIMERS + 0x40 * XBOX_GUEST_TIMERS;
  call(KE_INIT_TIMER, {extra, 0});
  testing::internal::CaptureStderr();
  EXPECT_EQ(set_timer(extra, -100000000, 0, 0), 0u);
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("NOT armed"), std::string::npos) << text;
  EXPECT_EQ(call(KE_CANCEL_TIMER, {extra}), 0u);
  EXPECT_EQ(call(KE_CANCEL_TIMER, {TIMERS}), 1u);
}

// A routine that always claims a line its device never lowers must run
// exactly four times per pass, with the pass's DPCs between the batches.
TEST_F(Timers, InterruptRoutineRunsFourTimesPerPass) {
  call(KE_INIT_DPC, {DPC, DPC_ROUTINE_VA, 0});
  call(KE_INIT_INTERRUPT, {INTERRUPT, ISR_VA, 0x1234, LINE, 0, 0, 0});
  EXPECT_EQ(call(KE_CONNECT_INTERRUPT, {INTERRUPT}), 1u);
  EXPECT_EQ(xbox_GetConnectedInterrupt(LINE), INTERRUPT);
  EXPECT_EQ(xbox_GetConnectedInterrupt(40), 0u);
  xbox_InterruptLine(40, 1);  // ignored
  xbox_InterruptLine(LINE, 1);
  ASSERT_TRUE(dt::eventually([this] {
    std::lock_guard<std::mutex> g(seen_->lock);
    return seen_->batches.size() >= 5;
  }));
  char counts[256];
  xbox_kernel_debug_counts(counts, sizeof(counts), 0);
  EXPECT_NE(std::string(counts).find("lines 00000020"), std::string::npos) << counts;
  std::vector<uint32_t> batches;
  {
    // Only passes that ended before the line was lowered.
    std::lock_guard<std::mutex> g(seen_->lock);
    batches = seen_->batches;
  }
  xbox_InterruptLine(LINE, 0);
  for (size_t i = 0; i < batches.size(); ++i) EXPECT_EQ(batches[i], 4u) << "pass " << i;
}

// A disconnected routine kept running (the export did nothing): once the
// call returns the routine is not running and never runs again, while its
// line stays raised; a second disconnect answers "was not connected".
TEST_F(Timers, DisconnectedRoutineStopsAtOnce) {
  call(KE_INIT_INTERRUPT, {INTERRUPT, SLOW_ISR_VA, 0, LINE, 0, 0, 0});
  EXPECT_EQ(call(KE_CONNECT_INTERRUPT, {INTERRUPT}), 1u);
  xbox_InterruptLine(LINE, 1);
  ASSERT_TRUE(dt::eventually([this] { return seen_->isr_calls.load() >= 3 && seen_->slow_inside.load() == 1; }));
  EXPECT_EQ(call(KE_DISCONNECT_INTERRUPT, {INTERRUPT}), 1u);
  EXPECT_EQ(seen_->slow_inside.load(), 0) << "still running after the disconnect returned";
  const uint32_t calls = seen_->isr_calls.load();
  EXPECT_EQ(xbox_GetConnectedInterrupt(LINE), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  EXPECT_EQ(seen_->isr_calls.load(), calls);
  EXPECT_EQ(call(KE_DISCONNECT_INTERRUPT, {INTERRUPT}), 0u);
  xbox_InterruptLine(LINE, 0);
}

// The RECOMP_VBLANK timer kept writing the NV2A aperture and running the
// routine after the graphics model had taken the aperture. It stands down
// at the hand-over.
TEST(Vblank, StandsDownAtTheHandOver) {
  setenv("RECOMP_VBLANK", "1", 1);
  dt::Boot boot(kImports);
  ASSERT_TRUE(boot.ok());
  dt::reset_guest();
  constexpr uint32_t VBLANK = 0xFD600100, MASTER = 0xFD000100;
  dt::call(boot, KE_INIT_INTERRUPT, {INTERRUPT, COUNTING_ISR_VA, 0, 3, 0, 0, 0});
  dt::call(boot, KE_CONNECT_INTERRUPT, {INTERRUPT});
  xbox_kernel_timer_start();  // the switch is read here
  unsetenv("RECOMP_VBLANK");
  // Both writes seen together: the routine may acknowledge between two reads.
  ASSERT_TRUE(dt::eventually([] {
    return g_counting_isr_calls.load() >= 2 && (guest_read32(VBLANK) & 1) && (guest_read32(MASTER) & (1u << 24));
  }));
  xbox_Nv2aAperture();
  guest_write32(VBLANK, 0);
  guest_write32(MASTER, 0);
  // A vertical blank past its writes at the hand-over may still run the
  // routine once; none starts afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t calls = g_counting_isr_calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_EQ(guest_read32(VBLANK), 0u);
  EXPECT_EQ(guest_read32(MASTER), 0u);
  EXPECT_EQ(g_counting_isr_calls.load(), calls) << "the model delivers its own vertical blank";
}

// DPCs ran while another thread held IRQL 2 (dispatch level).
TEST_F(Timers, RaisedIrqlHoldsDpcsBack) {
  call(KE_INIT_DPC, {DPC, DPC_ROUTINE_VA, 0});
  DispatchLevelHolder holder;
  EXPECT_EQ(xbox_IrqlBlocksInterrupts(), 1);
  EXPECT_EQ(call(KE_INSERT_DPC, {DPC, 7, 8}), 1u);
  EXPECT_EQ(call(KE_INSERT_DPC, {DPC, 7, 8}), 0u) << "already queued";
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(dpc_runs(), 0u) << "ran at dispatch level";
  holder.release();
  ASSERT_TRUE(dt::eventually([] { return dpc_runs() == 1; }));
  std::lock_guard<std::mutex> g(seen_->lock);
  EXPECT_EQ(seen_->dpc_args, (std::vector<uint32_t>{DPC, 0, 7, 8}));
  EXPECT_EQ(guest_read8(DPC + 2), 0u) << "Inserted cleared before the run";
}

// A removed DPC ran anyway, or removal of one never queued answered 1.
TEST_F(Timers, RemovedDpcIsSkipped) {
  call(KE_INIT_DPC, {DPC, DPC_ROUTINE_VA, 0});
  DispatchLevelHolder holder;
  EXPECT_EQ(call(KE_INSERT_DPC, {DPC, 1, 2}), 1u);
  EXPECT_EQ(call(KE_REMOVE_DPC, {DPC}), 1u);
  EXPECT_EQ(call(KE_REMOVE_DPC, {DPC}), 0u);
  holder.release();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(dpc_runs(), 0u);
}

// IRQL accounting across dispatch level, the guest's copy in the TIB, and a
// lowering call that raises.
TEST(Irql, TransitionsAndTibCopy) {
  dt::Boot boot({KE_WAIT_SINGLE});  // an executable needs one import
  ASSERT_TRUE(boot.ok());
  std::thread t([] {
    dt::reset_guest();
    const int32_t base = xbox_IrqlRaisedCount();
    struct Step {
      const char* name;
      int op;  // 0 raise, 1 lower, 2 to dispatch level
      uint8_t irql;
      uint8_t expect_irql;
      int32_t expect_raised;
    } steps[] = {
        {"lower to 2 from 0 counts as a raise", 1, 2, 2, 1},
        {"raise within the raised range", 0, 5, 5, 1},
        {"lower below dispatch level", 1, 0, 0, 0},
        {"raise to dispatch level", 2, 0, 2, 1},
        {"raise to an equal level", 0, 2, 2, 1},
        {"lower again", 1, 0, 0, 0},
    };
    testing::internal::CaptureStderr();
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      if (s.op == 0) xbox_KfRaiseIrql(s.irql);
      else if (s.op == 1) xbox_KfLowerIrql(s.irql);
      else xbox_KeRaiseIrqlToDpcLevel();
      EXPECT_EQ(xbox_IrqlCurrent(), s.expect_irql);
      EXPECT_EQ(guest_read8(uint32_t{XBOX_BOOT_TIB} + XBOX_TIB_IRQL), s.expect_irql);
      EXPECT_EQ(xbox_IrqlRaisedCount() - base, s.expect_raised);
      if (s.expect_raised == 1) xbox_IrqlDumpHolders();
    }
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("[IRQLBUG]"), std::string::npos);
    EXPECT_NE(text.find("[IRQLHOLD]   tid"), std::string::npos);
  });
  t.join();
}

// Slots handed out twice, or a seventeenth slot invented.
TEST(Threads, WorkerStackSlots) {
  std::vector<int> got;
  for (int i = 0; i < 17; ++i) got.push_back(xbox_worker_stack_alloc());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], i);
  EXPECT_EQ(got[16], -1);
  xbox_worker_stack_free(3);
  xbox_worker_stack_free(99);  // ignored
  EXPECT_EQ(xbox_worker_stack_alloc(), 3);
  for (int i = 0; i < 16; ++i) xbox_worker_stack_free(i);
}

// The guest's priority increments mapped to the wrong host priorities.
TEST(Threads, BasePriorityMapping) {
  HANDLE t = CreateThread(
      nullptr, 0, [](void*) -> DWORD { return SleepEx(W32_INFINITE, 1); }, nullptr, 0, nullptr);
  ASSERT_NE(t, nullptr);
  struct Case {
    int32_t increment;
    int32_t host;
  } cases[] = {{16, 15}, {-7, -2}, {1, 1}, {-20, -15}, {2, 2}, {0, 0}, {3, 15}, {-1, -1}};
  int32_t previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.increment);
    EXPECT_EQ(xbox_KeSetBasePriorityThread(t, c.increment), previous);
    EXPECT_EQ(GetThreadPriority(t), c.host);
    previous = c.host;
  }
  EXPECT_EQ(xbox_KeAlertThread(t), 0u);  // ends its alertable sleep
  WaitForSingleObject(t, W32_INFINITE);
  CloseHandle(t);
  EXPECT_EQ(xbox_KeDelayExecutionThread(0, 0, nullptr), XBOX_STATUS_INVALID_PARAMETER);
  const int64_t zero = 0, past = 1;
  EXPECT_EQ(xbox_KeDelayExecutionThread(0, 0, &zero), 0u);
  EXPECT_EQ(xbox_KeDelayExecutionThread(0, 0, &past), 0u);
}

}  // namespace
