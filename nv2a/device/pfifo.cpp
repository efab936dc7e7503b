// The FIFO engine: the PFIFO and USER blocks, the FIFO thread with its DMA
// pusher, the gate and the progress waits guest threads sleep in.
#include <immintrin.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/nv2a_private.h"
#include "runtime/exit_hooks.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

extern "C" {
void (*nv2a_user_read_hook)(void) = nullptr;
}

// The thread CPU-load sample of the FIFO thread (nv2a_profile.cpp).
extern "C" void recomp_load_sample(int slot);

namespace {

// PFIFO block offsets.
constexpr uint32_t INTR_0 = 0x100;
constexpr uint32_t INTR_EN_0 = 0x140;
constexpr uint32_t RAMHT = 0x210;
constexpr uint32_t RUNOUT_STATUS = 0x400;
constexpr uint32_t RUNOUT_LOW_MARK = 0x10;
constexpr uint32_t MODE = 0x504;
constexpr uint32_t CACHE1_PUSH0 = 0x1200;
constexpr uint32_t CACHE1_PUSH1 = 0x1204;
constexpr uint32_t CACHE1_STATUS = 0x1214;
constexpr uint32_t CACHE1_STATUS_EMPTY = 0x10;
constexpr uint32_t DMA_PUSH = 0x1220;
constexpr uint32_t DMA_PUSH_ACCESS = 1u << 0;
constexpr uint32_t DMA_PUSH_SUSPENDED = 1u << 12;
constexpr uint32_t DMA_STATE = 0x1228;
constexpr uint32_t DMA_INSTANCE = 0x122C;
constexpr uint32_t DMA_PUT = 0x1240;
constexpr uint32_t DMA_GET = 0x1244;
constexpr uint32_t REF = 0x1248;
constexpr uint32_t DMA_SUBROUTINE = 0x124C;
constexpr uint32_t PULL0 = 0x1250;
constexpr uint32_t PULL1 = 0x1254;
constexpr uint32_t ENGINE = 0x1280;
constexpr uint32_t DMA_DATA_COUNT = 0x12A0;
constexpr uint32_t JMP_SHADOW = 0x12A4;
constexpr uint32_t RSVD_SHADOW = 0x12A8;
constexpr uint32_t DATA_SHADOW = 0x12AC;

// DMA state fields.
constexpr uint32_t STATE_NON_INC = 1u << 0;
constexpr uint32_t STATE_METHOD_SHIFT = 2, STATE_METHOD_MASK = 0x7FF;
constexpr uint32_t STATE_SUBCH_SHIFT = 13;
constexpr uint32_t STATE_COUNT_SHIFT = 18, STATE_COUNT_MASK = 0x7FF;
constexpr uint32_t STATE_ERROR_SHIFT = 29;
constexpr uint32_t STATE_ERROR_MASK = 0xE0000000;
enum : uint32_t { ERROR_CALL = 1, ERROR_RETURN = 3, ERROR_RESERVED_CMD = 4, ERROR_PROTECTION = 6 };

// USER block.
constexpr uint32_t USER_DMA_PUT = 0x40;
constexpr uint32_t USER_DMA_GET = 0x44;
constexpr uint32_t USER_REF = 0x48;

constexpr uint64_t GATE_CLOSED = 1ull << 32;
constexpr uint32_t BATCH_ROUNDS = 63;     // pusher rounds per PGRAPH-lock hold
constexpr uint32_t PROGRESS_EVERY = 63;   // commands between progress wake-ups
constexpr uint32_t LOAD_SAMPLE_ROUNDS = 16;
// A sleeper first watches its condition this long: a guest that writes put
// right after the last pass, or releases a semaphore a thread waits for,
// then reaches a running thread instead of waking a sleeping one.
constexpr uint64_t SPIN_US = 20;

enum IdleReason : uint32_t {
  IDLE_NO_COMMANDS = 0,
  IDLE_NO_ACCESS = 1,
  IDLE_SOFTWARE_METHOD = 2,
  IDLE_FLIP = 3,
  IDLE_OTHER = 4,
  IDLE_PRESENT_DUE = 5,
  IDLE_HALTED = 6,
  IDLE_AT_GATE = 7,
};

// A waiter publishes what it waits for in a slot, so a progress call wakes
// the sleepers only when one of them can go on: a waiter for the end of a
// long pass is not woken every 63 commands. Waiters beyond the slots are
// counted apart and woken by every call.
constexpr uint32_t PROGRESS_SLOTS = 16;
struct ProgressSlot {
  std::atomic<const uint32_t*> counter{nullptr};
  std::atomic<uint32_t> target{0};
  std::atomic<uint32_t> slack{0};
};
struct Progress {
  std::mutex lock;
  std::condition_variable cond;
  std::atomic<uint32_t> waiters{0};
  std::atomic<uint32_t> unslotted{0};
  ProgressSlot slots[PROGRESS_SLOTS];
};
// Never destroyed: waiters may sleep on it until the process ends.
Progress& progress() {
  static Progress* p = new Progress;
  return *p;
}

std::atomic<uint64_t> s_gate{0};

// A write of get moves a closed gate there: the gate's position named a
// place in the stream before the move (a gate closed before the channel had
// a push buffer sits at 0, below any get), so the model holds at the new get
// until the next position. With the FIFO lock held.
void gate_follows_get(uint32_t get) {
  if (s_gate.load(std::memory_order_relaxed) & GATE_CLOSED)
    s_gate.store(GATE_CLOSED | get, std::memory_order_release);
}
std::atomic<pthread_t> s_fifo_thread{};
std::atomic<bool> s_fifo_running{false};
// The device the FIFO thread serves while it runs, for the exit hook.
std::atomic<NV2ADeviceState*> s_fifo_device{nullptr};
std::atomic<uint64_t> s_stall_start_us{0};

template <typename T>
std::atomic_ref<T> atomic(T& v) {
  return std::atomic_ref<T>(v);
}

uint32_t load(NV2ADeviceState* d, uint32_t reg, std::memory_order o = std::memory_order_relaxed) {
  return atomic(d->pfifo.regs[reg]).load(o);
}
void store(NV2ADeviceState* d, uint32_t reg, uint32_t v,
           std::memory_order o = std::memory_order_relaxed) {
  atomic(d->pfifo.regs[reg]).store(v, o);
}

uint64_t now_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// True as soon as done() holds, false after SPIN_US without it.
template <typename Done>
bool spin_until(Done done) {
  const uint64_t end = now_us() + SPIN_US;
  do {
    for (int i = 0; i < 16; i++) {
      if (done()) return true;
      _mm_pause();
    }
  } while (now_us() < end);
  return done();
}

bool skip_switch() {
  static const bool on = [] {
    const char* s = getenv("NV2A_PFIFO_SKIP");
    return !(s && s[0] == '0');
  }();
  return on;
}

// Release mode frees the virtual CPU for the whole wait; quiet mode keeps it
// and yields after each timeout.
bool wait_release_mode() {
  static const bool release = [] {
    const char* s = getenv("VXM_GPU_WAIT_RELEASE");
    return !(s && s[0] == '0');
  }();
  return release;
}

// Set and cleared by the recording back end on its own thread.
void (*read_hook())(void) {
  return std::atomic_ref<void (*)(void)>(nv2a_user_read_hook).load(std::memory_order_acquire);
}

bool draws_off() { return atomic(nv2a_draws_off).load(std::memory_order_relaxed) != 0; }

uint8_t pgraph_flag(uint8_t& f) { return atomic(f).load(std::memory_order_relaxed); }

bool pgraph_fifo_access(NV2ADeviceState* d) { return d->pgraph.regs[NV_PGRAPH_FIFO] & 1; }

uint32_t state_error(uint32_t state) { return state >> STATE_ERROR_SHIFT; }

void set_error(NV2ADeviceState* d, uint32_t code) {
  store(d, DMA_STATE, (load(d, DMA_STATE) & ~STATE_ERROR_MASK) | (code << STATE_ERROR_SHIFT));
}

enum class Flip { GO, STALL };

// Holds the pusher while PGRAPH waits for a flip, a software-method
// acknowledgement or a context switch. PGRAPH lock held or taken here.
Flip flip_stall_check_locked(NV2ADeviceState* d, bool pgraph_held) {
  NV2APgraphState* pg = &d->pgraph;
  std::unique_lock<std::mutex> lk(pg->lock, std::defer_lock);
  if (!pgraph_held) lk.lock();
  if (pg->waiting_for_flip) {
    uint32_t surface = pg->regs[NV_PGRAPH_SURFACE];
    uint32_t write_index = (surface >> 20) & 7, read_index = (surface >> 24) & 7;
    if (write_index == read_index) {
      uint64_t expected = 0;
      if (nv2a_pace_enabled()) s_stall_start_us.compare_exchange_strong(expected, now_us());
      return Flip::STALL;
    }
    atomic(pg->waiting_for_flip).store(0, std::memory_order_relaxed);
    if (uint64_t start = s_stall_start_us.exchange(0)) nv2a_pace_stall(now_us() - start);
  }
  if (pg->waiting_for_nop || pg->waiting_for_context_switch || !pgraph_fifo_access(d)) {
    return Flip::STALL;
  }
  return Flip::GO;
}

// Checked before every method word: with the PGRAPH lock held and nothing
// waiting, a few plain loads decide.
inline Flip flip_stall_check(NV2ADeviceState* d, bool pgraph_held) {
  const NV2APgraphState* pg = &d->pgraph;
  if (pgraph_held && !(pg->waiting_for_flip | pg->waiting_for_nop | pg->waiting_for_context_switch) &&
      pgraph_fifo_access(d)) [[likely]] {
    return Flip::GO;
  }
  return flip_stall_check_locked(d, pgraph_held);
}

// The push buffer as the pusher reads it: fetches stop at the object's limit
// and never leave the framebuffer window.
struct PushBuffer {
  const uint8_t* base;
  uint64_t limit;  // get must stay below it
  bool readable(uint32_t get) const {
    return get < limit && limit - get >= 4 && ((reinterpret_cast<uintptr_t>(base) + get) & 3) == 0;
  }
  const uint32_t* at(uint32_t get) const { return reinterpret_cast<const uint32_t*>(base + get); }
};

PushBuffer map_push_buffer(NV2ADeviceState* d) {
  uint64_t limit = 0;
  const uint8_t* base = static_cast<const uint8_t*>(
      nv_dma_map(d, static_cast<uint64_t>(load(d, DMA_INSTANCE) & 0xFFFF) * 16, &limit));
  return {base, limit};
}

// Words the current method may take at get: up to the stop point when it
// lies ahead, else (put wrapped behind a jump) up to the object's limit.
size_t words_available(const PushBuffer& pb, uint32_t get, uint32_t stop) {
  uint64_t to_limit = (pb.limit - get) / 4;
  if (stop > get) to_limit = std::min<uint64_t>(to_limit, (stop - get) / 4);
  return std::max<uint64_t>(to_limit, 1);
}

uint32_t engine_of(NV2ADeviceState* d, unsigned subchannel) {
  return (load(d, ENGINE) >> (4 * subchannel)) & 3;
}

// Runs of skippable methods with draws off; see pfifo_in_skip_set.
size_t skip_run(uint32_t method, size_t n) {
  size_t k = 1;
  while (k < n && pfifo_in_skip_set((method + 4 * k) & 0x1FFC)) k++;
  return k;
}

// The DMA state after k more words of its method run.
inline uint32_t advanced_state(uint32_t state, uint32_t k, bool incrementing) {
  uint32_t count = (state >> STATE_COUNT_SHIFT) & STATE_COUNT_MASK;
  if (incrementing) {
    uint32_t method = ((state >> STATE_METHOD_SHIFT) + k) & STATE_METHOD_MASK;
    state = (state & ~(STATE_METHOD_MASK << STATE_METHOD_SHIFT)) | (method << STATE_METHOD_SHIFT);
  }
  count -= std::min(k, count);
  return (state & ~(STATE_COUNT_MASK << STATE_COUNT_SHIFT)) | (count << STATE_COUNT_SHIFT);
}

// Advances the method run by k consumed words.
inline void advance_method(NV2ADeviceState* d, uint32_t k, bool incrementing) {
  store(d, DMA_STATE, advanced_state(load(d, DMA_STATE), k, incrementing));
  store(d, DMA_DATA_COUNT, load(d, DMA_DATA_COUNT) + k);
}

// The DMA state a method header starts (the error and the reserved bits stay).
inline uint32_t header_state(uint32_t state, uint32_t word, bool incrementing) {
  return (state & 0xE0030002) + (word & 0x1FFCFFFC) + (incrementing ? 0 : 1);
}

enum class Header { INCREMENTING, NON_INCREMENTING, OTHER };
inline Header header_kind(uint32_t word) {
  if ((word & 0xE0030003) == 0x40000000) return Header::NON_INCREMENTING;
  if ((word & 0xE0030003) == 0) return Header::INCREMENTING;
  return Header::OTHER;
}

// With the PGRAPH lock held: a handler raised a flag that holds the pusher.
inline bool pgraph_holds_pusher(NV2ADeviceState* d) {
  const NV2APgraphState* pg = &d->pgraph;
  return (pg->waiting_for_flip | pg->waiting_for_nop | pg->waiting_for_context_switch) != 0 ||
         !pgraph_fifo_access(d);
}

// One command word at get; returns false when the pusher must stop.
bool run_command(NV2ADeviceState* d, uint32_t word, uint32_t* get) {
  store(d, RSVD_SHADOW, word);
  uint32_t state = load(d, DMA_STATE);
  uint32_t sub = load(d, DMA_SUBROUTINE);
  if ((word & 0xE0000003) == 0x20000000) {  // old-style jump
    store(d, JMP_SHADOW, *get + 4);
    *get = word & 0x1FFFFFFC;
  } else if ((word & 3) == 2) {  // call
    if (sub & 1) {
      set_error(d, ERROR_CALL);
      return false;
    }
    store(d, DMA_SUBROUTINE, (*get + 4) | 1);
    *get = word & 0xFFFFFFFC;
  } else if ((word & 3) == 1) {  // jump
    store(d, JMP_SHADOW, *get + 4);
    *get = word & 0xFFFFFFFC;
  } else if (word == 0x00020000) {  // return
    if (!(sub & 1)) {
      set_error(d, ERROR_RETURN);
      *get += 4;
      return true;  // get is stored, then the error stops the pusher
    }
    *get = sub & ~3u;
    store(d, DMA_SUBROUTINE, sub & ~1u);
  } else if (Header h = header_kind(word); h != Header::OTHER) {
    store(d, DMA_STATE, header_state(state, word, h == Header::INCREMENTING));
    store(d, DMA_DATA_COUNT, 0);
    *get += 4;
  } else {
    set_error(d, ERROR_RESERVED_CMD);
    *get += 4;
  }
  return true;
}

struct Pusher {
  NV2ADeviceState* d;
  PushBuffer pb;
  bool pgraph_held = false;
  uint32_t batch = 0;
  uint32_t since_progress = 0;
  const bool skip = skip_switch();  // read once per pass, not per word

  // Runs the lane may take: up to the end of the lock batch and the next
  // progress call, as many rounds would.
  uint32_t express_runs() const {
    return std::max<uint32_t>(1, std::min(BATCH_ROUNDS - std::min(batch, BATCH_ROUNDS),
                                          PROGRESS_EVERY + 1 - std::min(since_progress, PROGRESS_EVERY)));
  }

  void hold_pgraph() {
    if (!pgraph_held) {
      pfifo_swap_to_pgraph(d);
      pgraph_held = true;
      batch = 0;
    }
  }
  void hold_pfifo() {
    if (pgraph_held) {
      pfifo_swap_to_pfifo(d);
      pgraph_held = false;
    }
  }

  // Whole method runs one after another, header and data, with the pusher's
  // registers kept in locals and published once at the end; returns the
  // runs taken, 0 when the word at get is not a run this lane takes (the
  // rounds then handle it). Only with the PGRAPH lock held: the guest's
  // writes of these registers take both locks and so wait, and a handler
  // that drops the lock also holds the pusher, which ends the lane.
  uint32_t express(uint32_t* get_io, uint32_t stop, uint32_t max_runs) {
    if (flip_stall_check(d, true) == Flip::STALL || !(load(d, PULL0) & 1)) return 0;
    const uint32_t engines = load(d, ENGINE), engine = load(d, PULL1) & 3;
    uint32_t get = *get_io, state = load(d, DMA_STATE), header = 0, data_count = 0, shadow = 0;
    uint32_t runs = 0;
    while (runs < max_runs) {
      uint64_t gate = s_gate.load(std::memory_order_acquire);
      if (gate & GATE_CLOSED) stop = static_cast<uint32_t>(gate);
      if (get == stop || !pb.readable(get)) break;
      const uint32_t word = *pb.at(get);
      const Header h = header_kind(word);
      if (h == Header::OTHER) break;
      const bool inc = h == Header::INCREMENTING;
      const uint32_t m = word & 0x1FFC, s = (word >> STATE_SUBCH_SHIFT) & 7;
      const uint32_t count = (word >> STATE_COUNT_SHIFT) & STATE_COUNT_MASK;
      if (count == 0 || m < 0x100 || (m >= 0x180 && m < 0x200) || ((engines >> (4 * s)) & 3) != engine) break;
      // The whole run lies before the stop point and the object's limit.
      const size_t avail = words_available(pb, get, stop) - 1;
      if (avail < count || (skip && s == 0 && draws_off() && pfifo_in_skip_set(m)) ||
          (inc && incrementing_run(m, count) < count)) {
        break;
      }
      const uint32_t* words = pb.at(get + 4);
      const uint32_t k = pgraph_method_run(d, s, m, words, count, avail, inc);
      header = word;
      state = advanced_state(header_state(state, word, inc), k, inc);
      data_count = k;
      shadow = words[std::min(k, count) - 1];
      get += 4 + 4 * k;
      runs++;
      if (k != count || pgraph_holds_pusher(d)) break;
    }
    if (runs == 0) return 0;
    store(d, RSVD_SHADOW, header);
    store(d, DATA_SHADOW, shadow);
    store(d, DMA_STATE, (load(d, DMA_STATE) & STATE_ERROR_MASK) | (state & ~STATE_ERROR_MASK));
    store(d, DMA_DATA_COUNT, data_count);
    store(d, CACHE1_STATUS, load(d, CACHE1_STATUS) | CACHE1_STATUS_EMPTY);
    *get_io = get;
    return runs;
  }

  // Words of an incrementing run from m that may go to PGRAPH in one call:
  // not into the object methods nor past the last method, and with draws
  // off not into the skip set.
  size_t incrementing_run(uint32_t m, size_t n) const {
    n = std::min<size_t>(n, ((m < 0x180 ? 0x180 : 0x2000) - m) / 4);
    if (skip && draws_off()) {
      for (size_t k = 1; k < n; k++) {
        if (pfifo_in_skip_set(m + 4 * static_cast<uint32_t>(k))) return k;
      }
    }
    return n;
  }

  // One data word of the current method, or the run it starts; false stops
  // the pusher.
  bool run_data(uint32_t* get, uint32_t stop) {
    uint32_t state = load(d, DMA_STATE);
    unsigned s = (state >> STATE_SUBCH_SHIFT) & 7;
    uint32_t m = ((state >> STATE_METHOD_SHIFT) & STATE_METHOD_MASK) * 4;
    bool inc = !(state & STATE_NON_INC);
    uint32_t count = (state >> STATE_COUNT_SHIFT) & STATE_COUNT_MASK;
    size_t avail = words_available(pb, *get, stop);
    size_t n = std::min<size_t>(count, avail);
    const uint32_t* words = pb.at(*get);

    if (skip && draws_off() && s == 0 && pfifo_in_skip_set(m)) {
      if (flip_stall_check(d, pgraph_held) == Flip::STALL) return false;
      size_t k = inc ? skip_run(m, n) : n;
      store(d, DATA_SHADOW, words[k - 1]);
      advance_method(d, static_cast<uint32_t>(k), inc);
      *get += static_cast<uint32_t>(4 * k);
      return true;
    }

    uint32_t word = words[0];
    store(d, DATA_SHADOW, word);
    store(d, CACHE1_STATUS, load(d, CACHE1_STATUS) & ~CACHE1_STATUS_EMPTY);
    if (flip_stall_check(d, pgraph_held) == Flip::STALL) return false;
    if (!(load(d, PULL0) & 1)) return false;

    uint32_t parameter = word;
    if (m == 0) {
      uint32_t context = pfifo_ramht_lookup(d, word);
      uint32_t engine = (context >> 16) & 3;
      uint32_t engines = load(d, ENGINE) & ~(3u << (4 * s));
      store(d, ENGINE, engines | (engine << (4 * s)));
      store(d, PULL1, (load(d, PULL1) & ~3u) | engine);
      hold_pgraph();
      if (!pgraph_fifo_access(d)) return false;
      pgraph_context_switch(d, (context >> 24) & 0x1F);
      if (d->pgraph.waiting_for_context_switch) return false;
      parameter = (context & 0xFFFF) * 16;
    } else if (m < 0x100) {
      return false;  // left on the word: retried at the next kick
    } else {
      if (m >= 0x180 && m <= 0x1FC) parameter = (pfifo_ramht_lookup(d, word) & 0xFFFF) * 16;
      uint32_t pull1 = load(d, PULL1), engine = (pull1 & ~3u) | engine_of(d, s);
      if (engine != pull1) store(d, PULL1, engine);
      hold_pgraph();
      if (!pgraph_fifo_access(d)) return false;
    }
    uint32_t k;
    if (m == 0 || (m >= 0x180 && m <= 0x1FC)) {
      k = pgraph_method(d, s, m, parameter, words, n, avail, inc);
    } else {
      // The rest of the run in one call: between its words nothing but
      // PGRAPH's own flags can stop the pusher, and the handlers check them.
      size_t run = inc ? incrementing_run(m, n) : n;
      k = pgraph_method_run(d, s, m, words, run, avail, inc);
      if (k > 1) store(d, DATA_SHADOW, words[std::min<size_t>(k, run) - 1]);
    }
    store(d, CACHE1_STATUS, load(d, CACHE1_STATUS) | CACHE1_STATUS_EMPTY);
    advance_method(d, k, inc);
    *get += 4 * k;
    return true;
  }

  void run() {
    NV2APgraphState* pg = &d->pgraph;
    for (;;) {
      if (!pgraph_fifo_access(d) || pgraph_flag(pg->waiting_for_nop)) break;
      if (atomic(d->pfifo.quit).load(std::memory_order_relaxed)) break;
      uint32_t get = load(d, DMA_GET);
      uint64_t gate = s_gate.load(std::memory_order_acquire);
      uint32_t stop = (gate & GATE_CLOSED) ? static_cast<uint32_t>(gate)
                                           : load(d, DMA_PUT, std::memory_order_acquire);
      if (get == stop) break;
      if (!pb.readable(get)) {
        set_error(d, ERROR_PROTECTION);
        break;
      }
      if (pgraph_held) {
        if (++batch >= BATCH_ROUNDS) {
          hold_pfifo();
          batch = 0;
        }
      }
      uint32_t state = load(d, DMA_STATE);
      uint32_t word = *pb.at(get);
      bool go, more = true;
      if (((state >> STATE_COUNT_SHIFT) & STATE_COUNT_MASK) != 0) {
        go = run_data(&get, stop);
      } else if (uint32_t runs = pgraph_held ? express(&get, stop, express_runs()) : 0) {
        go = true;
        batch += runs - 1;
        since_progress += runs - 1;
      } else {
        go = run_command(d, word, &get);
        // A method header and its data make one round: the run follows at
        // once while the same snapshot of put and the gate allows it. When
        // the data must wait, the header is still taken.
        if (go && get != stop && pb.readable(get) &&
            ((load(d, DMA_STATE) >> STATE_COUNT_SHIFT) & STATE_COUNT_MASK) != 0) {
          more = run_data(&get, stop);
        }
      }
      if (!go) break;
      // Release: a writer that sees the new get may reuse the words behind it.
      store(d, DMA_GET, get, std::memory_order_release);
      if (since_progress >= PROGRESS_EVERY) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        nv2a_vk_progress();
        since_progress = 0;
      } else {
        since_progress++;
      }
      if (!more || state_error(load(d, DMA_STATE))) break;
    }
    hold_pfifo();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    nv2a_vk_progress();
    if (state_error(load(d, DMA_STATE))) store(d, DMA_PUSH, load(d, DMA_PUSH) | DMA_PUSH_SUSPENDED);
  }
};

bool pusher_may_run(NV2ADeviceState* d) {
  return !d->pfifo.halt && (load(d, CACHE1_PUSH0) & 1) &&
         (load(d, DMA_PUSH) & (DMA_PUSH_ACCESS | DMA_PUSH_SUSPENDED)) == DMA_PUSH_ACCESS;
}

// Only when pace logging is on; the tests run in the documented order.
uint32_t idle_reason(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  uint32_t get = load(d, DMA_GET), put = load(d, DMA_PUT);
  uint64_t gate = s_gate.load(std::memory_order_relaxed);
  if (get == put) return IDLE_NO_COMMANDS;
  if (!pgraph_fifo_access(d)) return IDLE_NO_ACCESS;
  if (pgraph_flag(pg->waiting_for_nop)) return IDLE_SOFTWARE_METHOD;
  if (pgraph_flag(pg->waiting_for_flip)) return IDLE_FLIP;
  if ((gate & GATE_CLOSED) && static_cast<uint32_t>(gate) == get) return IDLE_AT_GATE;
  if (atomic(nv2a_present_due_us).load(std::memory_order_relaxed) != 0) return IDLE_PRESENT_DUE;
  if (d->pfifo.halt || (load(d, DMA_PUSH) & DMA_PUSH_SUSPENDED)) return IDLE_HALTED;
  return IDLE_OTHER;
}

// Sleeps until kicked or until a due present; PFIFO lock held on entry and
// exit, released meanwhile.
void sleep_until_kicked(NV2ADeviceState* d, std::unique_lock<std::mutex>& fifo) {
  bool pace = nv2a_pace_enabled();
  uint32_t reason = pace ? idle_reason(d) : 0;
  uint64_t start = pace ? now_us() : 0;
  fifo.unlock();
  auto kicked = [d] { return atomic(d->pfifo.kick).load() != 0 || atomic(d->pfifo.quit).load(); };
  if (!spin_until(kicked)) {
    std::unique_lock<std::mutex> lk(d->pfifo.kick_lock);
    uint64_t due = atomic(nv2a_present_due_us).load(std::memory_order_relaxed);
    if (due == 0) {
      d->pfifo.kick_cond.wait(lk, kicked);
    } else {
      uint64_t now = now_us();
      if (due > now) d->pfifo.kick_cond.wait_for(lk, std::chrono::microseconds(due - now), kicked);
    }
  }
  fifo.lock();
  if (pace) nv2a_pace_idle(reason, now_us() - start);
}

}  // namespace

// ---- Registers ------------------------------------------------------------------------

uint64_t pfifo_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  std::lock_guard<std::mutex> lk(d->pfifo.lock);
  switch (addr) {
    case INTR_0: return d->pfifo.pending_interrupts;
    case INTR_EN_0: return d->pfifo.enabled_interrupts;
    case RUNOUT_STATUS: return RUNOUT_LOW_MARK;
    default: return load(d, static_cast<uint32_t>(addr));
  }
}

void pfifo_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  std::lock_guard<std::mutex> lk(d->pfifo.lock);
  uint32_t v = static_cast<uint32_t>(val);
  switch (addr) {
    case INTR_0:
      d->pfifo.pending_interrupts &= ~v;
      nv2a_update_irq(d);
      break;
    case INTR_EN_0:
      d->pfifo.enabled_interrupts = v;
      nv2a_update_irq(d);
      break;
    default: {
      std::lock_guard<std::mutex> pg(d->pgraph.lock);
      if (addr == DMA_GET) gate_follows_get(v);
      store(d, static_cast<uint32_t>(addr), v, std::memory_order_release);
      break;
    }
  }
  pfifo_kick(d);
}

uint64_t user_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  if (void (*hook)(void) = read_hook()) {
    // The hook may replay work that writes registers: it runs without any
    // of the model's locks, the device lock included.
    bool held = bql_locked();
    if (held) bql_unlock();
    hook();
    if (held) bql_lock();
  }
  uint32_t channel = static_cast<uint32_t>(addr >> 16), reg = addr & 0xFFFF;
  std::lock_guard<std::mutex> lk(d->pfifo.lock);
  if (!(load(d, MODE) & (1u << (channel & 31))) || channel != (load(d, CACHE1_PUSH1) & 0x1F)) return 0;
  switch (reg) {
    case USER_DMA_PUT: return load(d, DMA_PUT);
    case USER_DMA_GET: return load(d, DMA_GET, std::memory_order_acquire);
    case USER_REF: return load(d, REF);
    default: return 0;
  }
}

void user_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  uint32_t channel = static_cast<uint32_t>(addr >> 16), reg = addr & 0xFFFF;
  uint32_t v = static_cast<uint32_t>(val);
  std::lock_guard<std::mutex> lk(d->pfifo.lock);
  if (!(load(d, MODE) & (1u << (channel & 31))) || channel != (load(d, CACHE1_PUSH1) & 0x1F)) return;
  switch (reg) {
    case USER_DMA_PUT: store(d, DMA_PUT, v, std::memory_order_release); break;
    case USER_DMA_GET: {
      std::lock_guard<std::mutex> pg(d->pgraph.lock);
      gate_follows_get(v);
      store(d, DMA_GET, v, std::memory_order_release);
      break;
    }
    case USER_REF: {
      std::lock_guard<std::mutex> pg(d->pgraph.lock);
      store(d, REF, v);
      break;
    }
    default: break;
  }
  pfifo_kick(d);
}

void nv2a_engines_reset(NV2ADeviceState* d) {
  std::scoped_lock lk(d->pfifo.lock, d->pgraph.lock);
  for (uint32_t& r : d->pfifo.regs) atomic(r).store(0, std::memory_order_relaxed);
  memset(d->pgraph.regs, 0, sizeof d->pgraph.regs);
  memset(d->pgraph.dirty_regs, 0, sizeof d->pgraph.dirty_regs);
  d->pfifo.pending_interrupts = 0;
  store(d, CACHE1_STATUS, CACHE1_STATUS_EMPTY);
  atomic(d->pfifo.kick).store(0);
  d->pfifo.halt = 0;
  d->pgraph.waiting_for_nop = 0;
  d->pgraph.waiting_for_flip = 0;
  d->pgraph.waiting_for_context_switch = 0;
  d->pgraph.present_request = 0;
  d->pgraph.flush_pending = 0;
  s_gate.store(0);
  s_stall_start_us.store(0);
}

// ---- Kicks, lock swaps, RAMHT, skip set --------------------------------------------------

void pfifo_kick(NV2ADeviceState* d) {
  {
    std::lock_guard<std::mutex> lk(d->pfifo.kick_lock);
    atomic(d->pfifo.kick).store(1);
  }
  d->pfifo.kick_cond.notify_all();
}

void pfifo_swap_to_pgraph(NV2ADeviceState* d) {
  d->pfifo.lock.unlock();
  d->pgraph.lock.lock();
}

void pfifo_swap_to_pfifo(NV2ADeviceState* d) {
  d->pgraph.lock.unlock();
  d->pfifo.lock.lock();
}

// The stored handle is not compared: a wrong handle binds whatever object
// the slot holds, as the chip does.
uint32_t pfifo_ramht_lookup(NV2ADeviceState* d, uint32_t handle) {
  uint32_t ramht = load(d, RAMHT);
  uint32_t size_code = (ramht >> 16) & 3;
  uint32_t bits = 11 + size_code;
  uint32_t hash = 0;
  for (uint32_t h = handle; h != 0; h >>= bits) hash ^= h & ((1u << bits) - 1);
  hash ^= (load(d, CACHE1_PUSH1) & 0x1F) << (size_code + 7);
  uint64_t entry = static_cast<uint64_t>((ramht >> 4) & 0x1F) * 4096 + static_cast<uint64_t>(hash) * 8;
  uint32_t context = 0;
  if (entry + 8 <= d->ramin.size) memcpy(&context, d->ramin_ptr + entry + 4, 4);
  return context;
}

// The 3D class's methods whose only effect is drawing state and vertex
// data: with draws off they are consumed unseen.
bool pfifo_in_skip_set(uint32_t m) {
  static constexpr struct {
    uint32_t lo, hi;
  } ranges[] = {{0x260, 0x28C},   {0x3C0, 0x3CC},   {0x440, 0x7BC},   {0x9D0, 0xBFC},
                {0xC00, 0x13FC},  {0x1720, 0x17BC}, {0x17E0, 0x17E8}, {0x1800, 0x1AFC},
                {0x1B00, 0x1BFC}, {0x1E40, 0x1E60}};
  for (const auto& r : ranges) {
    if (m >= r.lo && m <= r.hi) return true;
  }
  return false;
}

// ---- Gate and progress ------------------------------------------------------------------

extern "C" void nv2a_pfifo_gate(int closed, uint32_t address) {
  NV2ADeviceState* d = g_nv2a;
  if (!d) return;
  VcpuHostSection section;
  {
    std::lock_guard<std::mutex> lk(d->pfifo.lock);
    s_gate.store(closed ? GATE_CLOSED | address : 0, std::memory_order_release);
  }
  pfifo_kick(d);
}

extern "C" uint32_t nv2a_pfifo_put(void) {
  NV2ADeviceState* d = g_nv2a;
  return d ? load(d, DMA_PUT, std::memory_order_acquire) : 0;
}

namespace {

// seq_cst against the waiter's slot store and check: either the waiter sees
// the new value before it sleeps, or this sees its slot.
bool progress_wakes_someone(Progress& p) {
  if (p.unslotted.load() != 0) return true;
  for (ProgressSlot& slot : p.slots) {
    const uint32_t* counter = slot.counter.load();
    if (counter && slot.target.load() - atomic(*const_cast<uint32_t*>(counter)).load() <= slot.slack.load())
      return true;
  }
  return false;
}

// Claims and releases happen under the progress lock; the counter is stored
// last, so a progress call that sees it sees its target and slack.
ProgressSlot* progress_claim(Progress& p, const uint32_t* counter, uint32_t target, uint32_t slack) {
  for (ProgressSlot& slot : p.slots) {
    if (slot.counter.load(std::memory_order_relaxed) != nullptr) continue;
    slot.target.store(target);
    slot.slack.store(slack);
    slot.counter.store(counter);
    return &slot;
  }
  p.unslotted.fetch_add(1);
  return nullptr;
}

void progress_release(Progress& p, ProgressSlot* slot) {
  if (slot) {
    slot->counter.store(nullptr);
  } else {
    p.unslotted.fetch_sub(1);
  }
}

}  // namespace

extern "C" void nv2a_vk_progress(void) {
  Progress& p = progress();
  if (p.waiters.load() == 0 || !progress_wakes_someone(p)) return;
  VcpuHostSection section;
  // Taking the lock orders this after a waiter's check; notifying after
  // releasing it spares the woken waiter a second sleep on the lock.
  { std::lock_guard<std::mutex> lk(p.lock); }
  p.cond.notify_all();
}

extern "C" void nv2a_vk_wait_progress(const uint32_t* counter, uint32_t target, uint32_t slack) {
  auto reached = [&] {
    return target - atomic(*const_cast<uint32_t*>(counter)).load(std::memory_order_acquire) <= slack;
  };
  if (reached()) return;
  VcpuHostSection section;
  if (void (*hook)(void) = read_hook()) hook();
  if (spin_until(reached)) return;
  bool release = wait_release_mode();
  if (release) {
    vcpu_block_begin();
  } else {
    vcpu_quiet_begin();
  }
  Progress& p = progress();
  {
    std::unique_lock<std::mutex> lk(p.lock);
    p.waiters.fetch_add(1);
    ProgressSlot* slot = progress_claim(p, counter, target, slack);
    while (!reached()) {
      p.cond.wait_for(lk, std::chrono::milliseconds(1));
      if (!release && !reached()) {
        lk.unlock();
        vcpu_quiet_end();
        vcpu_yield_any();
        vcpu_quiet_begin();
        lk.lock();
      }
    }
    progress_release(p, slot);
    p.waiters.fetch_sub(1);
  }
  if (release) {
    vcpu_block_end();
  } else {
    vcpu_quiet_end();
  }
}

extern "C" void nv2a_vk_wait_dma_get(uint32_t target, uint32_t slack) {
  NV2ADeviceState* d = g_nv2a;
  if (d) nv2a_vk_wait_progress(&d->pfifo.regs[DMA_GET], target, slack);
}

// ---- Exit ------------------------------------------------------------------------------

namespace {

// Long enough for a pusher pass of a whole frame through a software driver
// with validation on a loaded machine; past it the exit goes on regardless.
constexpr int EXIT_WAIT_MS = 5000;

// exit() runs the loaded libraries' exit destructors (the Vulkan loader's,
// the driver's, the validation layer's) while the detached FIFO thread may
// still be drawing or presenting into them. This parks the threads that do
// Vulkan work first: the renderer stops its helpers, the FIFO thread leaves
// between two methods, then the renderer parks its presenter. The calling
// thread keeps the virtual CPU, so no guest thread runs meanwhile.
void park_for_exit() {
  // A fatal error on the FIFO thread itself has nothing to wait for.
  const bool on_fifo = s_fifo_running.load() && pthread_equal(s_fifo_thread.load(), pthread_self());
  // A FIFO thread still starting its renderer uses the device as well (a
  // short run can end before the start does): it is let finish first.
  for (int waited = 0; !on_fifo && s_fifo_running.load() && !s_fifo_device.load() && waited < EXIT_WAIT_MS; waited++)
    usleep(1000);
  NV2ADeviceState* d = s_fifo_device.load();
  if (!d) return;
  pgraph_pre_shutdown_trigger(d);
  if (!on_fifo) {
    atomic(d->pfifo.quit).store(1);
    pfifo_kick(d);
    int waited = 0;
    while (s_fifo_running.load() && waited++ < EXIT_WAIT_MS) usleep(1000);
    if (s_fifo_running.load())
      fprintf(stderr, "nv2a: exit with the FIFO thread still busy after %d ms\n", EXIT_WAIT_MS);
  }
  pgraph_pre_shutdown_wait(d);
}

}  // namespace

extern "C" void nv2a_exit_hook_install(void) {
  static std::once_flag hook;
  std::call_once(hook, [] { vxm_exit_hook_add(park_for_exit); });
}

// ---- The FIFO thread ----------------------------------------------------------------------

void* pfifo_thread(void* device) {
  NV2ADeviceState* d = static_cast<NV2ADeviceState*>(device);
  s_fifo_thread.store(pthread_self());
  s_fifo_running.store(true);
  nv2a_dirty_set_gpu_thread();
  {
    std::lock_guard<std::mutex> renderer(d->pgraph.renderer_lock);
    pgraph_init_thread(d);
  }
  s_fifo_device.store(d);
  // Only now: the driver and the layer were loaded by the renderer's start,
  // so their exit destructors were registered before this hook and run after.
  nv2a_exit_hook_install();
  std::unique_lock<std::mutex> fifo(d->pfifo.lock);
  for (uint32_t round = 0; !atomic(d->pfifo.quit).load(); round++) {
    atomic(d->pfifo.kick).store(0);
    if (round % LOAD_SAMPLE_ROUNDS == 0) recomp_load_sample(1);
    pgraph_process_pending(d);
    if (pusher_may_run(d)) Pusher{d, map_push_buffer(d)}.run();
    pgraph_process_pending_reports(d);
    if (atomic(d->pfifo.kick).load()) continue;
    sleep_until_kicked(d, fifo);
  }
  s_fifo_device.store(nullptr);
  s_fifo_running.store(false);
  return nullptr;
}

bool pfifo_thread_id(pthread_t* out) {
  if (!s_fifo_running.load()) return false;
  *out = s_fifo_thread.load();
  return true;
}

void pfifo_start(NV2ADeviceState* d) {
  qemu_thread_create(&d->pfifo.thread, "nv2a.pfifo_thread", pfifo_thread, d, QEMU_THREAD_DETACHED);
}
