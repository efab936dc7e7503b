// Pictures of the Direct3D-level renderer: the current external picture, a
// queue of 8 timed pictures in due order and the pacer thread that shows each
// one when its due time comes.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "nv2a/vulkan/presenter.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

uint64_t nv2a_ext_set_us = 0;

namespace {

constexpr int QUEUE_SIZE = 8;
constexpr int64_t POLL_US = 1500;

struct Queue {
  NV2AExternalPicture entries[QUEUE_SIZE];
  int count = 0;
  std::mutex lock;
  std::condition_variable cond;
  bool pacer_started = false;
};
// Never destroyed: the detached pacer waits on it until the process ends.
Queue& s_q = *new Queue;
// Serialises hand-overs and the pacer's show step; taken before the queue lock.
std::mutex& s_present_mutex = *new std::mutex;

std::atomic<uint32_t> s_queued_use{0};
std::atomic<uint64_t> s_current_image{0};
std::atomic<int32_t> s_current_w{0};
std::atomic<int32_t> s_current_h{0};
std::atomic<uint64_t> s_last_show_us{0};
std::atomic<uint64_t> s_max_show_interval_us{0};
std::atomic<uint32_t> s_show_count{0};
std::atomic<nv2a_present::ShowSeam> s_seam{nullptr};

template <typename T>
std::atomic_ref<T> atomic(T& v) {
  return std::atomic_ref<T>(v);
}

bool pace_by_tick() {
  static const bool tick = [] {
    const char* v = getenv("NV2A_PACE");
    return v && strcmp(v, "tick") == 0;
  }();
  return tick;
}

// Takes the oldest entry out; the queue lock is held and the queue not empty.
NV2AExternalPicture pop_front_locked() {
  const NV2AExternalPicture e = s_q.entries[0];
  memmove(&s_q.entries[0], &s_q.entries[1], sizeof(NV2AExternalPicture) * (s_q.count - 1));
  s_q.count--;
  return e;
}

// Why a picture is shown: handed over to be shown at once, or queued with a
// due time and shown by the pacer when it came, or early: because the queue
// was full, or the queue was flushed (an immediate picture came after it, or
// the renderer flushed what it held).
enum class Shown { AtOnce, Due, QueueFull, Flushed };

void show(uint64_t image, int32_t width, int32_t height, Shown why = Shown::AtOnce, int64_t due = 0) {
  uint64_t now = nv2a_present_now_us();
  if (image == 0) {
    atomic(nv2a_ext_set_us).store(now);
    s_current_w.store(width);
    s_current_h.store(height);
    s_current_image.store(0);
    return;
  }
  static const bool log = vxm_env_set("NV2A_SHOW_LOG");
  const uint64_t last = s_last_show_us.load();
  if (log) {
    static const char* const kWhy[] = {"", "", " (the queue was full)", " (flushed)"};
    const double gap = last ? (now - last) / 1000.0 : 0.0;
    if (why == Shown::AtOnce)
      fprintf(stderr, "[SHOW] %+.2f ms, at once\n", gap);
    else
      fprintf(stderr, "[SHOW] %+.2f ms, %.3f ms after its due time%s\n", gap,
              (static_cast<int64_t>(now) - due) / 1000.0, kWhy[static_cast<int>(why)]);
  }
  if (last) {
    const uint64_t gap = now - last;
    uint64_t seen = s_max_show_interval_us.load();
    while (gap > seen && !s_max_show_interval_us.compare_exchange_weak(seen, gap)) {
    }
  }
  s_show_count.fetch_add(1);
  s_last_show_us.store(now);
  if (nv2a_present::ShowSeam seam = s_seam.load()) seam(image, now);
  atomic(nv2a_ext_set_us).store(nv2a_present_now_us());
  s_current_w.store(width);
  s_current_h.store(height);
  s_current_image.store(image);
  atomic(nv2a_ext_pictures).fetch_add(1);
  if (!pace_by_tick() && !nv2a_present::quality_pending()) nv2a_present::present_external();
}

// Shows every queued picture in due order, whether due or not; the present
// mutex is held.
void show_queue() {
  for (;;) {
    NV2AExternalPicture e;
    {
      std::lock_guard<std::mutex> q(s_q.lock);
      if (s_q.count == 0) return;
      e = pop_front_locked();
    }
    show(e.image, e.width, e.height, Shown::Flushed, e.due);
  }
}

void pacer() {
  pthread_setname_np(pthread_self(), "present-pacer");
  std::unique_lock<std::mutex> q(s_q.lock);
  for (;;) {
    if (s_q.count == 0) {
      s_q.cond.wait(q);
      continue;
    }
    const int64_t d = s_q.entries[0].due - static_cast<int64_t>(nv2a_present_now_us());
    if (d > POLL_US) {
      s_q.cond.wait_for(q, std::chrono::milliseconds(d / 1000 - 1));
      continue;
    }
    q.unlock();
    if (d > 0) {
      sched_yield();
      q.lock();
      continue;
    }
    {
      std::lock_guard<std::mutex> p(s_present_mutex);
      const int64_t now = static_cast<int64_t>(nv2a_present_now_us());
      q.lock();
      if (s_q.count > 0 && now >= s_q.entries[0].due) {
        const NV2AExternalPicture e = pop_front_locked();
        q.unlock();
        show(e.image, e.width, e.height, Shown::Due, e.due);
      } else {
        q.unlock();
      }
    }
    q.lock();
  }
}

}  // namespace

namespace nv2a_present {

Current current(void) { return {s_current_image.load(), s_current_w.load(), s_current_h.load()}; }
uint32_t show_count(void) { return s_show_count.load(); }
uint64_t take_max_show_interval_us(void) { return s_max_show_interval_us.exchange(0); }
bool take_queued_use(void) { return s_queued_use.exchange(0) != 0; }
void set_show_seam(ShowSeam seam) { s_seam.store(seam); }
int queue_length(void) {
  std::lock_guard<std::mutex> q(s_q.lock);
  return s_q.count;
}

}  // namespace nv2a_present

uint64_t nv2a_present_now_us(void) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void nv2a_present_set_external(uint64_t image, int32_t width, int32_t height) {
  VcpuHostSection host;
  {
    std::lock_guard<std::mutex> p(s_present_mutex);
    if (image != 0) {
      show_queue();
    } else {
      std::lock_guard<std::mutex> q(s_q.lock);
      s_q.count = 0;
    }
    show(image, width, height);
  }
  // A withdrawal is followed by the picture's destruction: a present that
  // read it just before must have submitted first. Outside the picture lock,
  // which a present under way may be waiting for.
  if (image == 0) nv2a_present::wait_present_done();
}

void nv2a_present_set_external_at(uint64_t image, int32_t width, int32_t height, int64_t due) {
  VcpuHostSection host;
  std::lock_guard<std::mutex> p(s_present_mutex);
  if (!s_q.pacer_started) {
    s_q.pacer_started = true;
    std::thread(pacer).detach();
  }
  for (;;) {
    NV2AExternalPicture oldest;
    {
      std::lock_guard<std::mutex> q(s_q.lock);
      if (s_q.count < QUEUE_SIZE) break;
      oldest = pop_front_locked();
    }
    show(oldest.image, oldest.width, oldest.height, Shown::QueueFull, oldest.due);
  }
  s_queued_use.store(1);
  std::lock_guard<std::mutex> q(s_q.lock);
  if (s_q.count > 0 && s_q.entries[s_q.count - 1].due > due) due = s_q.entries[s_q.count - 1].due;
  s_q.entries[s_q.count++] = {image, width, height, due};
  s_q.cond.notify_one();
}

void nv2a_present_flush_held(void) {
  VcpuHostSection host;
  std::lock_guard<std::mutex> p(s_present_mutex);
  show_queue();
}
