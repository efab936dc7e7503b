// The model's time and threads: the monotonic clock, the one timer thread
// behind every model timer, and the starter every model thread goes through.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>
#include <chrono>

#include "nv2a/device/nv2a_private.h"

namespace {

std::atomic<int64_t (*)(void)> s_clock_override{nullptr};

// Longest single wait: far deadlines are looked at again rather than turned
// into a time point the clock cannot hold.
constexpr int64_t MAX_WAIT_NS = 1000000000;

// The timer service: one list, one lock, one condition, one thread.
struct TimerService {
  std::mutex lock;
  std::condition_variable cond;
  QEMUTimer* head = nullptr;
  bool started = false;
};
// Never destroyed: the timer thread waits on its condition until the
// process ends, and destroying a condition with waiters blocks the exit.
TimerService& timers() {
  static TimerService* t = new TimerService;
  return *t;
}

// Due timer with the smallest deadline, or null; *next gets the smallest
// armed deadline (-1 when none is armed). Timer lock held.
QEMUTimer* due_timer(int64_t now, int64_t* next) {
  QEMUTimer* due = nullptr;
  *next = -1;
  for (QEMUTimer* t = timers().head; t; t = t->next) {
    if (t->deadline < 0) continue;
    if (*next < 0 || t->deadline < *next) *next = t->deadline;
    if (t->deadline <= now && (!due || t->deadline < due->deadline)) due = t;
  }
  return due;
}

void* timer_thread(void*) {
  pthread_setname_np(pthread_self(), "timer");
  std::unique_lock<std::mutex> lk(timers().lock);
  for (;;) {
    int64_t now = qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL);
    int64_t next;
    QEMUTimer* t = due_timer(now, &next);
    if (!t) {
      // Waited as a span of the model's clock, so an overridden clock in
      // tests cannot make the thread spin.
      if (next < 0) {
        timers().cond.wait(lk);
      } else {
        timers().cond.wait_for(lk, std::chrono::nanoseconds(std::min(next - now, MAX_WAIT_NS)));
      }
      continue;
    }
    t->deadline = -1;
    QEMUTimerCB cb = t->cb;
    void* opaque = t->opaque;
    // The device lock is taken only after the timer lock is released, so a
    // handler calling timer_mod under the device lock never waits for us.
    lk.unlock();
    bql_lock();
    cb(opaque);
    bql_unlock();
    lk.lock();
  }
  return nullptr;
}

struct ThreadStart {
  void* (*fn)(void*);
  void* arg;
  char name[16];
};

void* thread_trampoline(void* p) {
  ThreadStart* rec = static_cast<ThreadStart*>(p);
  pthread_setname_np(pthread_self(), rec->name);
  void* (*fn)(void*) = rec->fn;
  void* arg = rec->arg;
  delete rec;
  return fn(arg);
}

struct CpuWork {
  NV2ACpuWorkFn fn;
  void* data;
};

void* cpu_work_thread(void* p) {
  CpuWork* w = static_cast<CpuWork*>(p);
  CpuWork work = *w;
  delete w;
  work.fn(nullptr, work.data);
  return nullptr;
}

}  // namespace

int64_t qemu_clock_get_ns(int) {
  if (int64_t (*clock)(void) = s_clock_override.load(std::memory_order_acquire)) return clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void nv2a_clock_override(int64_t (*now_ns)(void)) {
  s_clock_override.store(now_ns, std::memory_order_release);
}

void timer_init_ns(QEMUTimer* timer, int, QEMUTimerCB cb, void* opaque) {
  std::lock_guard<std::mutex> lk(timers().lock);
  timer->cb = cb;
  timer->opaque = opaque;
  timer->deadline = -1;
  if (!timer->in_list) {
    timer->next = timers().head;
    timers().head = timer;
    timer->in_list = 1;
  }
  if (!timers().started) {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, timer_thread, nullptr) != 0) {
      fprintf(stderr, "nv2a: cannot start thread timer\n");
      abort();
    }
    pthread_detach(thread);
    timers().started = true;
  }
}

void timer_mod(QEMUTimer* timer, int64_t deadline_ns) {
  {
    std::lock_guard<std::mutex> lk(timers().lock);
    timer->deadline = deadline_ns <= 0 ? 0 : deadline_ns;
  }
  timers().cond.notify_all();
}

void timer_del(QEMUTimer* timer) {
  std::lock_guard<std::mutex> lk(timers().lock);
  timer->deadline = -1;
}

int timer_pending(QEMUTimer* timer) {
  std::lock_guard<std::mutex> lk(timers().lock);
  return timer->deadline >= 0;
}

void qemu_thread_create(QemuThread* thread, const char* name, void* (*fn)(void*), void* arg,
                        int mode) {
  ThreadStart* rec = new ThreadStart{fn, arg, {}};
  const char* shown = strncmp(name, "nv2a.", 5) == 0 ? name + 5 : name;
  snprintf(rec->name, sizeof rec->name, "%s", shown);

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, NV2A_THREAD_STACK);
  if (mode == QEMU_THREAD_DETACHED) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  int rc = pthread_create(&thread->thread, &attr, thread_trampoline, rec);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    fprintf(stderr, "nv2a: cannot start thread %s\n", name);
    fflush(stderr);
    abort();
  }
}

void async_safe_run_on_cpu(void*, NV2ACpuWorkFn fn, void* data) {
  QemuThread thread;
  qemu_thread_create(&thread, "nv2a.cpu_work", cpu_work_thread, new CpuWork{fn, data},
                     QEMU_THREAD_DETACHED);
}
