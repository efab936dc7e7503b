// The Win32-style synchronisation layer: the wait rules per object kind, the
// multiple-object waits, critical sections with condition variables, lazy
// creation, and waits giving the virtual CPU away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"

namespace {

using namespace std::chrono_literals;

constexpr DWORD kFailed = W32_WAIT_FAILED;
constexpr DWORD kTimeout = W32_WAIT_TIMEOUT;
constexpr DWORD kInf = W32_INFINITE;

// A second thread with its own thread id, running steps in order.
class Worker {
 public:
  Worker() : thread_([this] { run(); }) {}
  ~Worker() { stop(); }
  // Runs f there and waits for it, unless `async`.
  void post(std::function<void()> f, bool async = false) {
    std::unique_lock<std::mutex> g(m_);
    jobs_.push_back(std::move(f));
    ++posted_;
    cv_.notify_all();
    if (!async) cv_.wait(g, [&] { return done_ == posted_; });
  }
  // Ends the thread once the queue is empty.
  void stop() {
    if (!thread_.joinable()) return;
    post([this] { quit_ = true; }, true);
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock<std::mutex> g(m_);
    while (!quit_) {
      cv_.wait(g, [&] { return !jobs_.empty(); });
      auto f = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      f();
      g.lock();
      ++done_;
      cv_.notify_all();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  uint64_t posted_ = 0, done_ = 0;
  bool quit_ = false;
  std::thread thread_;
};

enum class Who { kMe, kOther };
enum class Op { kWait, kSet, kReset, kPulse, kReleaseSem, kReleaseMutex, kLastError, kOtherEnds, kClose };

// One step of a case. kWait: arg is the timeout, expect the result.
// kReleaseSem: arg the amount, expect the previous count. kReleaseMutex:
// expect the BOOL. kLastError: expect the caller's last error. A delay runs
// the step later on the other thread while the case goes on.
struct Step {
  Who who;
  Op op;
  int64_t arg = 0;
  DWORD expect = 0;
  int delay_ms = 0;
};

struct WaitCase {
  const char* name;
  std::function<HANDLE()> make;
  std::vector<Step> steps;
};

HANDLE record(uint32_t type, std::function<void(Win32Handle*)> init = {}) {
  Win32Handle* h = win32_handle_new(type, 1);
  if (init) init(h);
  return h;
}

HANDLE timer_due_in(uint32_t ms, bool manual) {
  return record(W32_WAITABLE_TIMER, [=](Win32Handle* h) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t ns = now.tv_nsec + int64_t{ms} * 1000000;
    h->due_sec = now.tv_sec + ns / 1000000000;
    h->due_nsec = ns % 1000000000;
    h->armed = 1;
    h->timer_manual_reset = manual;
  });
}

HANDLE pseudo(intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Win32 has no delete for these two; tests free the host objects so that the
// leak check of the sanitizer build sees only real leaks.
void free_host_object(SRWLOCK* l) {
  pthread_rwlock_destroy(static_cast<pthread_rwlock_t*>(l->Ptr));
  delete static_cast<pthread_rwlock_t*>(l->Ptr);
}
void free_host_object(CONDITION_VARIABLE* c) {
  pthread_cond_destroy(static_cast<pthread_cond_t*>(c->Ptr));
  delete static_cast<pthread_cond_t*>(c->Ptr);
}

std::vector<WaitCase> wait_cases() {
  const Who me = Who::kMe, other = Who::kOther;
  return {
      {"auto-reset event is taken once",
       [] { return CreateEventA(nullptr, 0, 1, nullptr); },
       {{me, Op::kWait, 0, 0}, {me, Op::kWait, 0, kTimeout}}},
      {"manual-reset event stays signalled until reset",
       [] { return CreateEventA(nullptr, 1, 1, nullptr); },
       {{me, Op::kWait, 0, 0}, {me, Op::kWait, 0, 0}, {me, Op::kReset}, {me, Op::kWait, 0, kTimeout}}},
      {"unsignalled event times out (finite)",
       [] { return CreateEventA(nullptr, 0, 0, nullptr); },
       {{me, Op::kWait, 30, kTimeout}}},
      {"infinite wait ends when another thread sets",
       [] { return CreateEventA(nullptr, 0, 0, nullptr); },
       {{other, Op::kSet, 0, 0, 30}, {me, Op::kWait, kInf, 0}, {me, Op::kWait, 0, kTimeout}}},
      {"pulse with nobody waiting leaves the event unsignalled",
       [] { return CreateEventA(nullptr, 1, 0, nullptr); },
       {{me, Op::kPulse}, {me, Op::kWait, 0, kTimeout}}},
      {"semaphore counts down and stops at its maximum",
       [] { return CreateSemaphoreA(nullptr, 2, 3, nullptr); },
       {{me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, kTimeout},
        {me, Op::kReleaseSem, 5, 0},
        {me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, kTimeout}}},
      {"semaphore without maximum",
       [] { return CreateSemaphoreA(nullptr, 0, 0, nullptr); },
       {{me, Op::kReleaseSem, 1000, 0}, {me, Op::kReleaseSem, 1, 1000}}},
      {"infinite semaphore wait ends on a release",
       [] { return CreateSemaphoreA(nullptr, 0, 1, nullptr); },
       {{other, Op::kReleaseSem, 1, 0, 30}, {me, Op::kWait, kInf, 0}}},
      {"mutex is recursive for its owner and closed to others",
       [] { return CreateMutexA(nullptr, 0, nullptr); },
       {{me, Op::kWait, 0, 0},
        {me, Op::kWait, 0, 0},
        {other, Op::kWait, 0, kTimeout},
        {other, Op::kReleaseMutex, 0, 0},
        {other, Op::kLastError, 0, W32_ERROR_NOT_OWNER},
        {me, Op::kReleaseMutex, 0, 1},
        {other, Op::kWait, 10, kTimeout},
        {me, Op::kReleaseMutex, 0, 1},
        {other, Op::kWait, 0, 0},
        {me, Op::kWait, 0, kTimeout},
        {me, Op::kReleaseMutex, 0, 0},
        {me, Op::kLastError, 0, W32_ERROR_NOT_OWNER}}},
      {"mutex created owned",
       [] { return CreateMutexA(nullptr, 1, nullptr); },
       {{other, Op::kWait, 0, kTimeout}, {me, Op::kReleaseMutex, 0, 1}, {other, Op::kWait, 0, 0}}},
      {"infinite mutex wait ends on the owner's release",
       [] { return CreateMutexA(nullptr, 0, nullptr); },
       {{other, Op::kWait, 0, 0}, {other, Op::kReleaseMutex, 0, 1, 30}, {me, Op::kWait, kInf, 0}}},
      {"mutex of an ended owner is taken as abandoned",
       [] { return CreateMutexA(nullptr, 0, nullptr); },
       {{other, Op::kWait, 0, 0},
        {other, Op::kOtherEnds},
        {me, Op::kWait, 0, W32_WAIT_ABANDONED_0},
        {me, Op::kWait, 0, 0},
        {me, Op::kReleaseMutex, 0, 1},
        {me, Op::kReleaseMutex, 0, 1},
        {other, Op::kWait, 0, 0}}},
      {"infinite wait sees the owner end",
       [] { return CreateMutexA(nullptr, 0, nullptr); },
       {{other, Op::kWait, 0, 0}, {other, Op::kOtherEnds, 0, 0, 30}, {me, Op::kWait, kInf, W32_WAIT_ABANDONED_0}}},
      {"releasing what is not a mutex",
       [] { return CreateEventA(nullptr, 0, 0, nullptr); },
       {{me, Op::kReleaseMutex, 0, 0}, {me, Op::kLastError, 0, 6}}},
      {"thread record signals once exited",
       [] { return record(W32_THREAD, [](Win32Handle* h) { h->exited = 1; }); },
       {{me, Op::kWait, 0, 0}, {me, Op::kWait, 0, 0}}},
      {"running thread record",
       [] { return record(W32_THREAD); },
       {{me, Op::kWait, 0, kTimeout}}},
      {"timer-queue record is always signalled", [] { return record(W32_TIMER_QUEUE); }, {{me, Op::kWait, kInf, 0}}},
      {"file mapping is always signalled", [] { return record(W32_FILE_MAPPING); }, {{me, Op::kWait, kInf, 0}}},
      {"file is always signalled", [] { return record(W32_FILE); }, {{me, Op::kWait, kInf, 0}}},
      {"auto-reset waitable timer fires once at its due time",
       [] { return timer_due_in(40, false); },
       {{me, Op::kWait, 0, kTimeout}, {me, Op::kWait, kInf, 0}, {me, Op::kWait, 0, kTimeout}}},
      {"manual-reset waitable timer stays signalled",
       [] { return timer_due_in(40, true); },
       {{me, Op::kWait, 10, kTimeout}, {me, Op::kWait, 5000, 0}, {me, Op::kWait, 0, 0}}},
      {"closed record fails the wait",
       [] { return CreateEventA(nullptr, 1, 1, nullptr); },
       {{me, Op::kClose}, {me, Op::kWait, 0, kFailed}, {me, Op::kWait, kInf, kFailed}}},
      {"null handle is signalled", [] { return pseudo(0); }, {{me, Op::kWait, kInf, 0}}},
      {"current process is signalled", [] { return pseudo(-1); }, {{me, Op::kWait, kInf, 0}}},
      {"current thread is signalled", [] { return pseudo(-2); }, {{me, Op::kWait, kInf, 0}}},
  };
}

void run_step(HANDLE h, const Step& s) {
  switch (s.op) {
    case Op::kWait:
      EXPECT_EQ(WaitForSingleObject(h, static_cast<DWORD>(s.arg)), s.expect);
      break;
    case Op::kSet: EXPECT_EQ(SetEvent(h), 1); break;
    case Op::kReset: EXPECT_EQ(ResetEvent(h), 1); break;
    case Op::kPulse: EXPECT_EQ(PulseEvent(h), 1); break;
    case Op::kReleaseSem: {
      LONG prev = -1;
      EXPECT_EQ(ReleaseSemaphore(h, static_cast<LONG>(s.arg), &prev), 1);
      EXPECT_EQ(static_cast<DWORD>(prev), s.expect);
      break;
    }
    case Op::kReleaseMutex: EXPECT_EQ(static_cast<DWORD>(ReleaseMutex(h)), s.expect); break;
    case Op::kLastError: EXPECT_EQ(GetLastError(), s.expect); break;
    case Op::kClose: EXPECT_EQ(CloseHandle(h), 1); break;
    case Op::kOtherEnds: break;
  }
}

// Guards every object kind's wait rule: what counts as signalled, what a
// wait takes, ownership, abandonment and the three kinds of timeout.
TEST(Win32Wait, RulesPerObjectKind) {
  for (const WaitCase& c : wait_cases()) {
    SCOPED_TRACE(c.name);
    HANDLE h = c.make();
    bool closed = false;
    auto other = std::make_unique<Worker>();
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE(i);
      if (s.op == Op::kOtherEnds) {
        if (s.delay_ms) {
          other->post([d = s.delay_ms] { std::this_thread::sleep_for(std::chrono::milliseconds(d)); }, true);
          std::thread([w = other.release()] { delete w; }).detach();
        } else {
          other->stop();
        }
        other = std::make_unique<Worker>();
        continue;
      }
      if (s.op == Op::kClose) closed = true;
      if (s.who == Who::kMe) {
        run_step(h, s);
      } else {
        other->post(
            [=] {
              if (s.delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(s.delay_ms));
              run_step(h, s);
            },
            s.delay_ms != 0);
      }
    }
    other.reset();
    if (!closed) CloseHandle(h);
  }
}

// Guards PulseEvent on a manual-reset event: it releases the threads that
// already wait and leaves the event unsignalled.
TEST(Win32Wait, PulseReleasesWaiters) {
  HANDLE e = CreateEventA(nullptr, 1, 0, nullptr);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.emplace_back([&] { woken += WaitForSingleObject(e, 10000) == 0; });
  for (int i = 0; i < 1000 && woken.load() < 3; ++i) {
    PulseEvent(e);
    std::this_thread::sleep_for(5ms);
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 3);
  EXPECT_EQ(WaitForSingleObject(e, 0), kTimeout);
  CloseHandle(e);
}

// Guards an auto-reset event against releasing more than one waiter per set.
TEST(Win32Wait, AutoResetReleasesOneWaiterPerSet) {
  for (int iter = 0; iter < 20; ++iter) {
    HANDLE e = CreateEventA(nullptr, 0, 0, nullptr);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { woken += WaitForSingleObject(e, 100) == 0; });
    std::this_thread::sleep_for(10ms);
    SetEvent(e);
    for (auto& t : waiters) t.join();
    ASSERT_EQ(woken.load(), 1) << "iteration " << iter;
    CloseHandle(e);
  }
}

struct MultiCase {
  const char* name;
  std::vector<int> initial;  // per handle: -1 null, 0 unset auto event, 1 set auto event
  BOOL wait_all;
  DWORD timeout;
  DWORD expect;
  std::vector<int> after;  // per handle: still signalled afterwards
};

// Guards the multiple-object poll: the lowest signalled index for wait-any,
// all or nothing for wait-all, pseudo handles as signalled.
TEST(Win32Wait, MultipleObjects) {
  const std::vector<MultiCase> cases = {
      {"any: lowest signalled index", {0, 1, 1}, 0, 0, 1, {0, 0, 1}},
      {"any: null handle counts", {0, -1, 1}, 0, 0, 1, {0, 0, 1}},
      {"any: none within the timeout", {0, 0}, 0, 20, kTimeout, {0, 0}},
      {"all: all signalled are all taken", {1, 1, -1}, 1, 0, 0, {0, 0, 0}},
      {"all: one missing takes nothing", {1, 0, 1}, 1, 20, kTimeout, {1, 0, 1}},
  };
  for (const MultiCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<HANDLE> hs;
    for (int v : c.initial) hs.push_back(v < 0 ? nullptr : CreateEventA(nullptr, 0, v, nullptr));
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(hs.size()), hs.data(), c.wait_all, c.timeout), c.expect);
    for (size_t i = 0; i < hs.size(); ++i) {
      if (!hs[i]) continue;
      EXPECT_EQ(WaitForSingleObject(hs[i], 0), c.after[i] ? 0u : kTimeout) << "handle " << i;
      CloseHandle(hs[i]);
    }
  }
}

// Guards the inputs that used to poll for ever or read nothing: no handles
// to wait any of, a null array, the same object twice in a wait-all.
TEST(Win32Wait, MultipleObjectsBadArguments) {
  HANDLE e = CreateEventA(nullptr, 1, 1, nullptr);
  HANDLE twice[] = {e, e};
  struct {
    const char* name;
    DWORD count;
    const HANDLE* handles;
    BOOL all;
    DWORD expect;
  } cases[] = {
      {"any of none", 0, nullptr, 0, kFailed},
      {"any of none, infinite", 0, twice, 0, kFailed},
      {"null array", 2, nullptr, 1, kFailed},
      {"same object twice, all", 2, twice, 1, kFailed},
      {"all of none", 0, nullptr, 1, 0},
      {"same object twice, any", 2, twice, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.all, kInf), c.expect);
    EXPECT_EQ(GetLastError(), c.expect == kFailed ? 87u : 0u);
  }
  CloseHandle(e);
}

// Guards wait-all against partial consumption: while one of its objects is
// missing, another thread waiting for the signalled one alone must get it,
// and once both are set the wait-all takes both together.
TEST(Win32Wait, WaitAllTakesNothingUntilAll) {
  for (int iter = 0; iter < 200; ++iter) {
    SCOPED_TRACE(iter);
    HANDLE a = CreateEventA(nullptr, 0, 0, nullptr);
    HANDLE b = CreateSemaphoreA(nullptr, 0, 0, nullptr);
    HANDLE both[] = {a, b};
    std::atomic<DWORD> all_result{kFailed};
    std::thread all([&] { all_result = WaitForMultipleObjects(2, both, 1, 5000); });
    std::this_thread::sleep_for(2ms);
    SetEvent(a);
    // The wait-all polls every millisecond meanwhile and must leave it alone.
    std::this_thread::sleep_for(3ms);
    EXPECT_EQ(WaitForSingleObject(a, 0), 0u);
    SetEvent(a);
    ReleaseSemaphore(b, 1, nullptr);
    all.join();
    EXPECT_EQ(all_result.load(), 0u);
    EXPECT_EQ(WaitForSingleObject(a, 0), kTimeout);
    EXPECT_EQ(WaitForSingleObject(b, 0), kTimeout);
    CloseHandle(a);
    CloseHandle(b);
  }
}

// Guards handle lifetime: a duplicate with close-source keeps the count, and
// the last close leaves a closed record that waits refuse.
TEST(Win32Handle, DuplicateAndClose) {
  HANDLE e = CreateEventA(nullptr, 1, 1, nullptr);
  auto* r = static_cast<Win32Handle*>(e);
  HANDLE dup = nullptr;
  EXPECT_EQ(DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &dup, 0, 0, W32_DUPLICATE_CLOSE_SOURCE), 1);
  EXPECT_EQ(dup, e);
  EXPECT_EQ(r->references, 1);
  EXPECT_EQ(DuplicateHandle(nullptr, e, nullptr, &dup, 0, 0, 0), 1);
  EXPECT_EQ(r->references, 2);
  CloseHandle(dup);
  EXPECT_EQ(WaitForSingleObject(e, 0), 0u);
  CloseHandle(e);
  EXPECT_EQ(r->type, static_cast<uint32_t>(W32_CLOSED));
  EXPECT_EQ(WaitForSingleObject(e, 0), kFailed);
  EXPECT_EQ(SetEvent(e), 0);
  EXPECT_EQ(DuplicateHandle(nullptr, pseudo(-1), nullptr, &dup, 0, 0, 0), 1);
  EXPECT_EQ(dup, pseudo(-1));
  EXPECT_EQ(DuplicateHandle(nullptr, e, nullptr, nullptr, 0, 0, 0), 0);
}

// Guards a condition-variable sleep on a section entered twice: the section
// must be free for others during the sleep and entered twice again after.
TEST(Win32Cs, ConditionSleepReleasesNestedSection) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv;
  InitializeConditionVariable(&cv);
  std::atomic<int> other_entered{0};
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  std::thread t([&] {
    EnterCriticalSection(&cs);
    other_entered = 1;
    WakeConditionVariable(&cv);
    LeaveCriticalSection(&cs);
  });
  while (!other_entered.load()) SleepConditionVariableCS(&cv, &cs, 5000);
  EXPECT_EQ(cs.RecursionCount, 2);
  LeaveCriticalSection(&cs);
  t.join();
  std::thread([&] { EXPECT_EQ(TryEnterCriticalSection(&cs), 0); }).join();
  LeaveCriticalSection(&cs);
  std::thread([&] {
    EXPECT_EQ(TryEnterCriticalSection(&cs), 1);
    LeaveCriticalSection(&cs);
  }).join();
  SetLastError(0);
  EnterCriticalSection(&cs);
  EXPECT_EQ(SleepConditionVariableCS(&cv, &cs, 10), 0);
  EXPECT_EQ(GetLastError(), W32_ERROR_TIMEOUT);
  EXPECT_EQ(cs.RecursionCount, 1);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.LockSemaphore, nullptr);
  free_host_object(&cv);
}

// Guards lazy creation: threads racing to first use of zeroed locks and
// condition variables must share one host object (the sums stay exact, and
// the sanitizer build sees no leaked loser).
TEST(Win32Cs, LazyCreationDoesNotRace) {
  constexpr int kThreads = 8;
  for (int iter = 0; iter < 200; ++iter) {
    SCOPED_TRACE(iter);
    CRITICAL_SECTION cs = {};
    SRWLOCK srw = {};
    CONDITION_VARIABLE cv = {};
    int cs_sum = 0, srw_sum = 0;
    std::atomic<int> start{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!start.load()) {
        }
        for (int i = 0; i < 100; ++i) {
          EnterCriticalSection(&cs);
          ++cs_sum;
          WakeAllConditionVariable(&cv);
          LeaveCriticalSection(&cs);
          AcquireSRWLockExclusive(&srw);
          ++srw_sum;
          ReleaseSRWLockExclusive(&srw);
        }
      });
    }
    start = 1;
    for (auto& t : threads) t.join();
    ASSERT_EQ(cs_sum, kThreads * 100);
    ASSERT_EQ(srw_sum, kThreads * 100);
    DeleteCriticalSection(&cs);
    free_host_object(&srw);
    free_host_object(&cv);
  }
}

int s_once_calls;
BOOL once_fails_first(INIT_ONCE*, void* param, void** context) {
  ++s_once_calls;
  *context = param;
  return s_once_calls > 1;
}

// Guards one-time initialisation: a failed attempt is retried, a successful
// one never runs again.
TEST(Win32Cs, InitOnceRetriesFailure) {
  s_once_calls = 0;
  INIT_ONCE once = {};
  int param = 0;
  void* ctx = nullptr;
  EXPECT_EQ(InitOnceExecuteOnce(&once, once_fails_first, &param, &ctx), 0);
  EXPECT_EQ(InitOnceExecuteOnce(&once, once_fails_first, &param, &ctx), 1);
  EXPECT_EQ(ctx, &param);
  EXPECT_EQ(InitOnceExecuteOnce(&once, once_fails_first, &param, &ctx), 1);
  EXPECT_EQ(s_once_calls, 2);
}

// Guards the interlocked operations' results and their atomicity.
TEST(Win32Interlocked, ResultsAndAtomicity) {
  volatile LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchange(&v, 9), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 0), 12);
  EXPECT_EQ(v, 12);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 12), 12);
  EXPECT_EQ(v, 1);
  volatile int64_t w = int64_t{1} << 40;
  EXPECT_EQ(InterlockedCompareExchange64(&w, 7, int64_t{1} << 40), int64_t{1} << 40);
  EXPECT_EQ(w, 7);
  int a = 0, b = 0;
  void* volatile p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(p, &b);

  volatile LONG sum = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) InterlockedIncrement(&sum);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sum, 8 * 20000);
}

// Guards thread identity: ids are distinct per thread and stable within one.
TEST(Win32Identity, ThreadIds) {
  const DWORD mine = GetCurrentThreadId();
  EXPECT_NE(mine, 0u);
  EXPECT_EQ(GetCurrentThreadId(), mine);
  DWORD other = 0;
  std::thread([&] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, mine);
  EXPECT_EQ(GetCurrentThread(), pseudo(-2));
  EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
}

// ---- Waits and the virtual CPU --------------------------------------------

struct BlockCase {
  const char* name;
  std::function<void()> prepare;  // on the waker, before the waiter starts
  std::function<bool()> wait;     // on the waiter: blocks until wake ran
  std::function<void()> wake;     // on the waker, attached
};

// Guards every blocking path against keeping the virtual CPU: the waiter
// holds it when it starts waiting, and only another guest thread can end the
// wait. A path that kept the CPU would time out (or hang) instead.
TEST(Win32Vcpu, BlockingWaitsReleaseCpu) {
  HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
  HANDLE sem = CreateSemaphoreA(nullptr, 0, 1, nullptr);
  HANDLE mtx = CreateMutexA(nullptr, 0, nullptr);
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  CONDITION_VARIABLE cv;
  InitializeConditionVariable(&cv);
  SRWLOCK srw;
  InitializeSRWLock(&srw);
  std::atomic<int> flag{0};
  HANDLE pair[] = {ev, sem};
  auto nothing = [] {};

  const std::vector<BlockCase> cases = {
      {"single object", nothing, [&] { return WaitForSingleObject(ev, 3000) == 0; }, [&] { SetEvent(ev); }},
      {"any of two", nothing, [&] { return WaitForMultipleObjects(2, pair, 0, 3000) == 1; },
       [&] { ReleaseSemaphore(sem, 1, nullptr); }},
      {"all of two", nothing, [&] { return WaitForMultipleObjects(2, pair, 1, 3000) == 0; },
       [&] {
         SetEvent(ev);
         ReleaseSemaphore(sem, 1, nullptr);
       }},
      {"mutex", [&] { WaitForSingleObject(mtx, 0); },
       [&] { return WaitForSingleObject(mtx, 3000) == 0 && ReleaseMutex(mtx); }, [&] { ReleaseMutex(mtx); }},
      {"condition variable", nothing,
       [&] {
         EnterCriticalSection(&cs);
         bool ok = true;
         while (ok && !flag.load()) ok = SleepConditionVariableCS(&cv, &cs, 3000);
         LeaveCriticalSection(&cs);
         return ok;
       },
       [&] {
         EnterCriticalSection(&cs);
         flag = 1;
         WakeConditionVariable(&cv);
         LeaveCriticalSection(&cs);
       }},
      {"critical section", [&] { EnterCriticalSection(&cs); },
       [&] {
         EnterCriticalSection(&cs);
         LeaveCriticalSection(&cs);
         return flag.load() == 1;
       },
       [&] {
         flag = 1;
         LeaveCriticalSection(&cs);
       }},
      {"SRW lock", [&] { AcquireSRWLockExclusive(&srw); },
       [&] {
         AcquireSRWLockExclusive(&srw);
         ReleaseSRWLockExclusive(&srw);
         return flag.load() == 1;
       },
       [&] {
         flag = 1;
         ReleaseSRWLockExclusive(&srw);
       }},
  };
  for (const BlockCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (int iter = 0; iter < 20; ++iter) {
      flag = 0;
      std::atomic<int> stage{0};
      bool ok = false;
      std::thread waker([&] {
        c.prepare();
        stage = 1;
        while (stage.load() != 2) std::this_thread::sleep_for(1ms);
        vcpu_attach(0);
        c.wake();
        vcpu_detach();
      });
      while (stage.load() != 1) std::this_thread::sleep_for(1ms);
      std::thread waiter([&] {
        vcpu_attach(0);
        stage = 2;
        ok = c.wait();
        vcpu_detach();
      });
      waiter.join();
      waker.join();
      ASSERT_TRUE(ok) << "iteration " << iter;
    }
  }
  DeleteCriticalSection(&cs);
  free_host_object(&cv);
  free_host_object(&srw);
  CloseHandle(ev);
  CloseHandle(sem);
  CloseHandle(mtx);
}

}  // namespace
