// Threads, suspension, queued procedures, timers and the thread pool of the
// Win32-style layer, on real host threads and signals.
#include "runtime/win32_thread.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/vcpu.h"
#include "runtime/win32_sync.h"

namespace {

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Win32Handle* rec(HANDLE h) { return static_cast<Win32Handle*>(h); }
bool parked(HANDLE h) { return __atomic_load_n(&rec(h)->parked, __ATOMIC_SEQ_CST) != 0; }

// The scheduler state letter of one of this process's threads.
char task_state(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(f, line);
  const size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() ? '?' : line[close + 2];
}

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

DWORD join(HANDLE t) {
  EXPECT_EQ(WaitForSingleObject(t, W32_INFINITE), W32_WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(t, &code), 1);
  CloseHandle(t);
  return code;
}

// A thread that spins in this program's own code, publishing its progress.
struct Spinner {
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> tid{0};
  static DWORD run(void* p) {
    auto* s = static_cast<Spinner*>(p);
    s->tid = static_cast<pid_t>(syscall(SYS_gettid));
    uint64_t local = 0;  // lives in a register across the parking
    while (!s->stop.load(std::memory_order_relaxed)) s->progress.store(++local, std::memory_order_relaxed);
    return static_cast<DWORD>(local != s->progress.load());
  }
};

// Guards against a created-suspended thread running its routine before its
// resume, and against a wrong exit code while running or after the routine.
TEST(Win32Thread, SuspendedStartGateAndExitCode) {
  std::atomic<int> ran{0};
  HANDLE go = CreateEventA(nullptr, 1, 0, nullptr);
  struct Ctx { std::atomic<int>* ran; HANDLE go; } ctx{&ran, go};
  DWORD id = 0;
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    c->ran->store(1);
    WaitForSingleObject(c->go, W32_INFINITE);
    return 77;
  }, &ctx, W32_CREATE_SUSPENDED, &id);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(rec(t)->thread_id, id);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(ran.load(), 0);
  DWORD code = 0;
  EXPECT_EQ(GetExitCodeThread(t, &code), 1);
  EXPECT_EQ(code, W32_STILL_ACTIVE);
  EXPECT_EQ(ResumeThread(t), 1u);
  wait_until([&] { return ran.load() == 1; });
  EXPECT_EQ(GetExitCodeThread(t, &code), 1);
  EXPECT_EQ(code, W32_STILL_ACTIVE);
  SetEvent(go);
  EXPECT_EQ(join(t), 77u);
  CloseHandle(go);
}

// Guards against the stack floor being skipped for small requests or a large
// request being cut; the host's own view of the thread's stack is the oracle.
TEST(Win32Thread, StackSizeFloor) {
  struct Case { size_t requested; size_t expected; } cases[] = {
      {4096, 65536}, {65536, 65536}, {1u << 20, 1u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    size_t got = 0;
    HANDLE t = CreateThread(nullptr, c.requested, [](void* p) -> DWORD {
      pthread_attr_t a;
      pthread_getattr_np(pthread_self(), &a);
      pthread_attr_getstacksize(&a, static_cast<size_t*>(p));
      pthread_attr_destroy(&a);
      return 0;
    }, &got, 0, nullptr);
    ASSERT_NE(t, nullptr);
    join(t);
    EXPECT_GE(got, c.expected);
    EXPECT_LT(got, c.expected + 16384);
  }
}

// Guards against a suspended spinning thread running on (it must sleep in the
// kernel, as /proc shows), and against it losing its place when resumed.
TEST(Win32Thread, SpinningThreadParksAndResumesInPlace) {
  Spinner sp;
  HANDLE t = CreateThread(nullptr, 0, Spinner::run, &sp, 0, nullptr);
  ASSERT_NE(t, nullptr);
  wait_until([&] { return sp.progress.load() > 1000; });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(SuspendThread(t), 0u);
    wait_until([&] { return parked(t); });
    wait_until([&] { return task_state(sp.tid) == 'S'; });
    const uint64_t at = sp.progress.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sp.progress.load(), at);
    EXPECT_EQ(ResumeThread(t), 1u);
    wait_until([&] { return sp.progress.load() > at + 1000; });
  }
  sp.stop = true;
  EXPECT_EQ(join(t), 0u);  // the register-held count never diverged from the published one
}

// Guards against counted suspension: two suspensions need two resumes.
TEST(Win32Thread, SuspensionIsCounted) {
  Spinner sp;
  HANDLE t = CreateThread(nullptr, 0, Spinner::run, &sp, 0, nullptr);
  wait_until([&] { return sp.progress.load() > 0; });
  EXPECT_EQ(SuspendThread(t), 0u);
  EXPECT_EQ(SuspendThread(t), 1u);
  wait_until([&] { return parked(t); });
  EXPECT_EQ(ResumeThread(t), 2u);
  const uint64_t at = sp.progress.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(parked(t));
  EXPECT_EQ(sp.progress.load(), at);
  EXPECT_EQ(ResumeThread(t), 1u);
  wait_until([&] { return sp.progress.load() > at; });
  EXPECT_EQ(ResumeThread(t), 0u);
  sp.stop = true;
  join(t);
}

// Guards against parking inside a host-code section (where layer locks may be
// held), and against a resume that comes before the section ends not
// cancelling the suspension.
TEST(Win32Thread, SuspensionInsideHostSectionWaitsForItsEnd) {
  for (bool resume_early : {false, true}) {
    SCOPED_TRACE(resume_early);
    struct Ctx { std::atomic<int> stage{0}; std::atomic<bool> leave{false}; } c;
    HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
      auto* c = static_cast<Ctx*>(p);
      compat_host_enter();
      c->stage = 1;
      while (!c->leave.load()) {
      }
      compat_host_leave();
      c->stage = 2;
      return 0;
    }, &c, 0, nullptr);
    wait_until([&] { return c.stage.load() == 1; });
    EXPECT_EQ(SuspendThread(t), 0u);
    EXPECT_EQ(rec(t)->suspend_pending, 1u);
    EXPECT_FALSE(parked(t));
    if (resume_early) {
      EXPECT_EQ(ResumeThread(t), 1u);
      c.leave = true;
      wait_until([&] { return c.stage.load() == 2; });
      EXPECT_FALSE(parked(t));
    } else {
      c.leave = true;
      wait_until([&] { return parked(t); });
      EXPECT_EQ(c.stage.load(), 1);
      EXPECT_EQ(ResumeThread(t), 1u);
      wait_until([&] { return c.stage.load() == 2; });
    }
    join(t);
  }
}

// Guards against a self-suspension inside a host-code section blocking at once
// (it must return 0 and park when the section ends).
TEST(Win32Thread, SelfSuspensionParksAtSectionEnd) {
  struct Ctx { std::atomic<int> stage{0}; DWORD result = 99; } c;
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    compat_host_enter();
    c->result = SuspendThread(W32_PSEUDO_THREAD);
    c->stage = 1;
    compat_host_leave();
    c->stage = 2;
    return 0;
  }, &c, 0, nullptr);
  wait_until([&] { return parked(t); });
  EXPECT_EQ(c.stage.load(), 1);
  EXPECT_EQ(c.result, 0u);
  EXPECT_EQ(ResumeThread(t), 1u);
  join(t);
  EXPECT_EQ(c.stage.load(), 2);
}

// Guards against a bad handle being taken for a thread, and against
// termination, which could strand the virtual CPU, being carried out.
TEST(Win32Thread, NonThreadHandlesAndRefusedTermination) {
  HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
  DWORD code;
  for (HANDLE h : {HANDLE{nullptr}, ev}) {
    EXPECT_EQ(SuspendThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(ResumeThread(h), 0xFFFFFFFFu);
    EXPECT_EQ(GetExitCodeThread(h, &code), 0);
    EXPECT_EQ(QueueUserAPC([](uintptr_t) {}, h, 0), 0);
    EXPECT_EQ(compat_is_thread(h), 0);
    EXPECT_EQ(GetThreadPriority(h), 0);
  }
  EXPECT_EQ(ResumeThread(W32_PSEUDO_THREAD), 0xFFFFFFFFu);
  EXPECT_EQ(compat_is_thread(W32_PSEUDO_THREAD), 1);
  HANDLE go = CreateEventA(nullptr, 1, 0, nullptr);
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    WaitForSingleObject(p, W32_INFINITE);
    return 5;
  }, go, 0, nullptr);
  EXPECT_EQ(TerminateThread(t, 1), 0);
  EXPECT_EQ(SetThreadPriority(t, 12), 1);
  EXPECT_EQ(GetThreadPriority(t), 12);
  SetEvent(go);
  EXPECT_EQ(join(t), 5u);
  CloseHandle(go);
  CloseHandle(ev);
}

// Guards against the registry missing a running thread or keeping an ended
// one, and against the user pointer not reaching another thread's query.
TEST(Win32Thread, RegistryUserPointerAndExitThread) {
  struct Ctx { std::atomic<int> stage{0}; pthread_t self{}; int marker = 0; } c;
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    c->self = pthread_self();
    compat_thread_set_user(&c->marker);
    c->stage = 1;
    while (c->stage.load() != 2) {
    }
    ExitThread(31);
  }, &c, 0, nullptr);
  wait_until([&] { return c.stage.load() == 1; });
  EXPECT_EQ(compat_thread_user(t), &c.marker);
  EXPECT_EQ(compat_thread_user(W32_PSEUDO_THREAD), nullptr);  // this thread has no record
  std::vector<pthread_t> list(W32_THREAD_REGISTRY);
  int n = compat_thread_list(list.data(), static_cast<int>(list.size()));
  int found = 0;
  for (int i = 0; i < n; ++i) found += pthread_equal(list[i], c.self) != 0;
  EXPECT_EQ(found, 1);
  EXPECT_EQ(compat_thread_list(list.data(), 0), 0);
  c.stage = 2;
  EXPECT_EQ(join(t), 31u);
  n = compat_thread_list(list.data(), static_cast<int>(list.size()));
  for (int i = 0; i < n; ++i) EXPECT_FALSE(pthread_equal(list[i], c.self));
}

// Guards against queued procedures running out of order, beyond the queue's
// capacity, or not at all when an alertable sleep finds them (it must not sleep).
TEST(Win32Thread, QueuedProceduresRunInOrderAndCutSleeps) {
  struct Ctx { std::vector<uintptr_t> ran; std::atomic<int> stage{0}; DWORD sleep_result = 0; } c;
  static Ctx* s_ctx;
  s_ctx = &c;
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    auto* c = static_cast<Ctx*>(p);
    EXPECT_EQ(SleepEx(0, 1), 0u);  // nothing queued yet
    c->stage = 1;
    while (c->stage.load() != 2) {
    }
    c->sleep_result = SleepEx(60000, 1);  // hangs the test if it sleeps
    return 0;
  }, &c, 0, nullptr);
  wait_until([&] { return c.stage.load() == 1; });
  for (uintptr_t i = 0; i < W32_APC_MAX; ++i)
    EXPECT_EQ(QueueUserAPC([](uintptr_t v) { s_ctx->ran.push_back(v); }, t, i), 1);
  EXPECT_EQ(QueueUserAPC([](uintptr_t v) { s_ctx->ran.push_back(v); }, t, 99), 0);
  c.stage = 2;
  join(t);
  EXPECT_EQ(c.sleep_result, W32_WAIT_IO_COMPLETION);
  ASSERT_EQ(c.ran.size(), size_t{W32_APC_MAX});
  for (uintptr_t i = 0; i < W32_APC_MAX; ++i) EXPECT_EQ(c.ran[i], i);
}

// Guards against an alertable sleep that a procedure queued while it already
// sleeps cannot end: an infinite one would never return.
TEST(Win32Thread, QueuedProcedureEndsAnAlertableSleep) {
  static std::atomic<int> s_ran;
  s_ran = 0;
  struct Case {
    const char* name;
    DWORD ms;
  } cases[] = {{"infinite", W32_INFINITE}, {"finite", 60000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    static DWORD s_ms;
    s_ms = c.ms;
    HANDLE t = CreateThread(nullptr, 0, [](void*) -> DWORD { return SleepEx(s_ms, 1); }, nullptr,
                            0, nullptr);
    // Long enough for the thread to be asleep; the fault shows either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(QueueUserAPC([](uintptr_t) { s_ran++; }, t, 0), 1);
    EXPECT_EQ(join(t), W32_WAIT_IO_COMPLETION);
  }
  EXPECT_EQ(s_ran.load(), 2);
  // A finite alertable sleep with nothing queued still ends on time.
  EXPECT_EQ(SleepEx(20, 1), 0u);
}

// Guards against an alertable wait ignoring queued procedures.
TEST(Win32Thread, AlertableWaitRunsQueuedProcedures) {
  static std::atomic<int> s_ran;
  s_ran = 0;
  HANDLE ev = CreateEventA(nullptr, 1, 0, nullptr);
  HANDLE t = CreateThread(nullptr, 0, [](void* p) -> DWORD {
    QueueUserAPC([](uintptr_t) { s_ran++; }, W32_PSEUDO_THREAD, 0);
    return WaitForSingleObjectEx(p, W32_INFINITE, 1);
  }, ev, 0, nullptr);
  EXPECT_EQ(join(t), W32_WAIT_IO_COMPLETION);
  EXPECT_EQ(s_ran.load(), 1);
  CloseHandle(ev);
}

// Guards against lost or busy-looping timer callbacks: one-shot timers call
// once on their own thread, a periodic timer changed to period 0 stops, and a
// deleted timer sets its completion event and calls no more.
TEST(Win32Timer, OneShotPeriodicChangeAndDelete) {
  struct Counter { std::atomic<int> calls{0}; std::atomic<bool> other_thread{false}; pthread_t main; };
  auto cb = [](void* p, uint8_t fired) {
    auto* c = static_cast<Counter*>(p);
    if (fired == 1 && !pthread_equal(pthread_self(), c->main)) c->other_thread = true;
    c->calls++;
  };
  struct Case { const char* name; DWORD period; DWORD flags; } once[] = {
      {"due 0, period 0", 0, 0}, {"execute once", 5, W32_WT_EXECUTEONLYONCE}};
  for (const Case& k : once) {
    SCOPED_TRACE(k.name);
    Counter c;
    c.main = pthread_self();
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, cb, &c, 0, k.period, k.flags), 1);
    wait_until([&] { return c.calls.load() >= 1; });
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    EXPECT_EQ(c.calls.load(), 1);
    EXPECT_TRUE(c.other_thread.load());
    EXPECT_EQ(DeleteTimerQueueTimer(nullptr, timer, nullptr), 1);
  }

  Counter c;
  c.main = pthread_self();
  HANDLE q = CreateTimerQueue();
  HANDLE timer = nullptr;
  ASSERT_EQ(CreateTimerQueueTimer(&timer, q, cb, &c, 1, 2, 0), 1);
  wait_until([&] { return c.calls.load() >= 3; });
  EXPECT_EQ(ChangeTimerQueueTimer(q, timer, 0, 0), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int after_change = c.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(c.calls.load(), after_change);
  HANDLE done = CreateEventA(nullptr, 1, 0, nullptr);
  EXPECT_EQ(DeleteTimerQueueTimer(q, timer, done), 1);
  EXPECT_EQ(WaitForSingleObject(done, 0), W32_WAIT_OBJECT_0);
  EXPECT_EQ(ChangeTimerQueueTimer(q, done, 0, 0), 0);
  EXPECT_EQ(DeleteTimerQueueTimer(q, done, nullptr), 0);
  EXPECT_EQ(DeleteTimerQueue(q), 1);
  CloseHandle(done);

  Counter p;
  p.main = pthread_self();
  ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, cb, &p, 0, 2, 0), 1);
  wait_until([&] { return p.calls.load() >= 3; });
  EXPECT_EQ(DeleteTimerQueueTimer(nullptr, timer, nullptr), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const int after_delete = p.calls.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(p.calls.load(), after_delete);
}

// Guards against the pool callback not running or getting other arguments.
TEST(Win32Timer, ThreadpoolCallback) {
  struct Ctx { std::atomic<int> calls{0}; void* instance = reinterpret_cast<void*>(1); } c;
  ASSERT_EQ(TrySubmitThreadpoolCallback([](void* inst, void* p) {
    auto* c = static_cast<Ctx*>(p);
    c->instance = inst;
    c->calls++;
  }, &c, nullptr), 1);
  wait_until([&] { return c.calls.load() == 1; });
  EXPECT_EQ(c.instance, nullptr);
}

// A record a timer callback writes to after a long pause: freed by the test
// once the timer is deleted, so a callback still running afterwards is a
// use-after-free (the address sanitizer's catch) and leaves `ended` unset.
struct SlowRecord {
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  int written = 0;
  static void callback(void* p, uint8_t) {
    auto* r = static_cast<SlowRecord*>(p);
    r->started = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->written = 1;
    r->ended = 1;
  }
};

// Guards against a delete that reports the callback done while it still runs:
// INVALID_HANDLE_VALUE must wait for it, a completion event must be set only
// after it; either way the record may be freed at once.
TEST(Win32Timer, DeleteWaitsForARunningCallback) {
  for (bool with_event : {false, true}) {
    SCOPED_TRACE(with_event ? "completion event" : "INVALID_HANDLE_VALUE");
    auto* r = new SlowRecord;
    HANDLE timer = nullptr;
    ASSERT_EQ(CreateTimerQueueTimer(&timer, nullptr, SlowRecord::callback, r, 0, 0, 0), 1);
    wait_until([&] { return r->started.load() == 1; });
    if (with_event) {
      HANDLE done = CreateEventA(nullptr, 1, 0, nullptr);
      EXPECT_EQ(DeleteTimerQueueTimer(nullptr, timer, done), 1);
      EXPECT_EQ(WaitForSingleObject(done, 0), W32_WAIT_TIMEOUT);
      EXPECT_EQ(WaitForSingleObject(done, 5000), W32_WAIT_OBJECT_0);
      CloseHandle(done);
    } else {
      EXPECT_EQ(DeleteTimerQueueTimer(nullptr, timer, INVALID_HANDLE_VALUE), 1);
    }
    EXPECT_EQ(r->ended.load(), 1);
    delete r;
  }
}

// Guards against a blocking delete from the timer's own callback waiting for
// itself for ever: it answers at once (0, ERROR_IO_PENDING) and the timer
// calls back no more.
TEST(Win32Timer, DeleteFromItsOwnCallbackDoesNotWait) {
  struct Ctx {
    HANDLE timer = nullptr;
    std::atomic<int> calls{0};
    BOOL result = 99;
    DWORD error = 0;
  } c;
  std::atomic<bool> created{false};
  static std::atomic<bool>* s_created;
  s_created = &created;
  ASSERT_EQ(CreateTimerQueueTimer(&c.timer, nullptr, [](void* p, uint8_t) {
    auto* c = static_cast<Ctx*>(p);
    while (!s_created->load()) std::this_thread::yield();
    if (c->calls++ == 0) {
      c->result = DeleteTimerQueueTimer(nullptr, c->timer, INVALID_HANDLE_VALUE);
      c->error = GetLastError();
    }
  }, &c, 1, 2, 0), 1);
  created = true;
  wait_until([&] { return c.calls.load() >= 1 && c.result != 99; });
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.error, static_cast<DWORD>(W32_ERROR_IO_PENDING));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(c.calls.load(), 1);
}

// Guards against a failed suspension send leaving the count raised (the
// thread would look suspended while it runs on) or being reported as done.
TEST(Win32Thread, SuspensionSendFailureKeepsTheCount) {
  Spinner sp;
  HANDLE t = CreateThread(nullptr, 0, Spinner::run, &sp, 0, nullptr);
  wait_until([&] { return sp.progress.load() > 0; });
  g_win32_thread_kill = [](pthread_t, int) { return ESRCH; };
  EXPECT_EQ(SuspendThread(t), 0xFFFFFFFFu);
  g_win32_thread_kill = pthread_kill;
  EXPECT_EQ(rec(t)->suspend_count, 0);
  EXPECT_EQ(ResumeThread(t), 0u);
  const uint64_t at = sp.progress.load();
  wait_until([&] { return sp.progress.load() > at + 1000; });
  EXPECT_FALSE(parked(t));
  sp.stop = true;
  join(t);
}

// Guards against wrong due-time arithmetic (relative and absolute 100 ns
// units), a timer signalled before its due time, and the reset kinds.
TEST(Win32Timer, WaitableTimerDueTimes) {
  auto filetime_now = [] {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100 + 116444736000000000LL;
  };
  struct Case { const char* name; bool absolute; BOOL manual; } cases[] = {
      {"relative, auto reset", false, 0}, {"absolute, manual reset", true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HANDLE t = CreateWaitableTimerW(nullptr, c.manual, nullptr);
    const int64_t due = c.absolute ? filetime_now() + 2000000 : -2000000;  // 200 ms
    const int64_t start = now_ms();
    ASSERT_EQ(SetWaitableTimer(t, &due, 0, nullptr, nullptr, 0), 1);
    EXPECT_EQ(WaitForSingleObject(t, 0), W32_WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(t, 5000), W32_WAIT_OBJECT_0);
    EXPECT_GE(now_ms() - start, 190);
    EXPECT_EQ(WaitForSingleObject(t, 0), c.manual ? W32_WAIT_OBJECT_0 : W32_WAIT_TIMEOUT);
    EXPECT_EQ(CancelWaitableTimer(t), 1);
    EXPECT_EQ(WaitForSingleObject(t, 0), W32_WAIT_TIMEOUT);
    CloseHandle(t);
  }
  const int64_t due = -1;
  EXPECT_EQ(SetWaitableTimer(nullptr, &due, 0, nullptr, nullptr, 0), 0);
  HANDLE ev = CreateEventA(nullptr, 0, 0, nullptr);
  EXPECT_EQ(SetWaitableTimer(ev, &due, 0, nullptr, nullptr, 0), 0);
  EXPECT_EQ(CancelWaitableTimer(ev), 0);
  HANDLE t = CreateWaitableTimerW(nullptr, 0, nullptr);
  EXPECT_EQ(SetWaitableTimer(t, nullptr, 0, nullptr, nullptr, 0), 0);
  const int64_t far_past = INT64_MIN;  // relative: unsigned negation keeps it defined
  EXPECT_EQ(SetWaitableTimer(t, &far_past, 0, nullptr, nullptr, 0), 1);
  EXPECT_EQ(WaitForSingleObject(t, 0), W32_WAIT_TIMEOUT);
  CloseHandle(t);
  CloseHandle(ev);
}

// Guards against a malformed suspension dump (the diagnostic handler's only
// view of suspension history) and events missing from it.
TEST(Win32Thread, SuspendDumpListsEvents) {
  Spinner sp;
  HANDLE t = CreateThread(nullptr, 0, Spinner::run, &sp, 0, nullptr);
  wait_until([&] { return sp.progress.load() > 0; });
  SuspendThread(t);
  wait_until([&] { return parked(t); });
  ResumeThread(t);
  wait_until([&] { return !parked(t); });
  testing::internal::CaptureStderr();
  compat_suspend_dump();
  const std::string out = testing::internal::GetCapturedStderr();
  sp.stop = true;
  join(t);
  std::istringstream lines(out);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\[SUSPEND\] the last \d+ of \d+ suspensions and resumes \(newest last; t ms before the newest\):)")))
      << line;
  std::string kinds;
  const std::regex entry(R"(\[SUSPEND\] t-[ \d]{5}\.\d ([SRPW]) thread 0x[0-9a-f]+ by (0x[0-9a-f]+|\(nil\)): count after -?\d+, parked [01], pending [012])");
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    kinds += m[1].str();
  }
  // The resumer's R and the woken thread's W race; both follow S and P.
  EXPECT_TRUE(std::regex_search(kinds, std::regex("SP(RW|WR)"))) << kinds;
}

}  // namespace
