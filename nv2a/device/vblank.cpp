// The vertical blank: a thread that ticks at the refresh rate, raises the
// PCRTC interrupt and (with the FIFO work) asks for a present; and the pacing
// statistics that the model's threads feed and this thread prints.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <atomic>

#include "nv2a/device/nv2a_private.h"
#include "runtime/vcpu.h"

extern "C" {
// While nonzero, nv2a_vblank_wait keeps sleeping and lets no tick through.
int32_t nv2a_vblank_hold = 0;
uint64_t nv2a_vblank_us = 0;

// -1 means that the environment has not been read yet; nv2a_pace_enabled settles it to 0 or 1.
int32_t nv2a_pace_on = -1;
// Time of the latest tick, the reference point for the delays nv2a_pace_release records.
uint64_t nv2a_pace_tick_us = 0;
uint64_t nv2a_pace_late_sum = 0, nv2a_pace_late_max = 0;
uint32_t nv2a_pace_ticks = 0;
uint64_t nv2a_pace_rel_sum = 0, nv2a_pace_rel_max = 0;
uint32_t nv2a_pace_rels = 0;
uint64_t nv2a_pace_stall_sum = 0, nv2a_pace_stall_max = 0;
uint32_t nv2a_pace_stalls = 0;
uint64_t nv2a_pace_nap_us = 0;
uint32_t nv2a_pace_naps = 0;
uint64_t nv2a_pace_nop_sum = 0, nv2a_pace_nop_max = 0;
uint32_t nv2a_pace_nops = 0;
// Indexed by the reason passed to nv2a_pace_idle; the report gives each slot its label.
uint64_t nv2a_pace_idle_us[8] = {};
// Start of the software method now being waited for, or 0 when there is none.
uint64_t nv2a_pace_nop_start = 0;
}

namespace {

// At 60 Hz this makes one report every two seconds.
constexpr uint32_t PACE_REPORT_TICKS = 120;
constexpr int64_t FLIP_WAIT_DEFAULT_MS = 4;
constexpr int64_t FLIP_WAIT_MAX_MS = 40;
constexpr uint32_t PCRTC_VBLANK = 1;
constexpr uint32_t FLIP_WAIT_NAP_US = 100;
constexpr uint64_t PICTURE_FEED_US = 100000;  // a feed that changed this recently is live
constexpr uint32_t PICTURE_FEED_NAP_US = 4000;

template <typename T>
std::atomic_ref<T> atomic(T& v) {
  // The counters are plain integers with C linkage; wrapping each access in atomic_ref gives
  // atomic behaviour without changing their type.
  return std::atomic_ref<T>(v);
}

uint64_t now_us() { return static_cast<uint64_t>(qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) / 1000); }

void add_to(uint64_t& sum, uint64_t& max, uint32_t& count, uint64_t us) {
  atomic(sum).fetch_add(us, std::memory_order_relaxed);
  uint64_t m = atomic(max).load(std::memory_order_relaxed);
  // A failed exchange reloads m, so the loop ends either when this value is stored or when another
  // thread has stored one at least as large.
  while (us > m && !atomic(max).compare_exchange_weak(m, us, std::memory_order_relaxed)) {
  }
  atomic(count).fetch_add(1, std::memory_order_relaxed);
}

double ms(uint64_t us) { return us / 1000.0; }
// Without samples the average is 0 rather than a division by zero.
double avg_ms(uint64_t sum, uint32_t count) { return count ? sum / 1000.0 / count : 0.0; }

const char* dump_prefix() {
  // Read once, on first use; null turns the dumps off.
  static const char* prefix = getenv("NV2A_DUMP_SCANOUT");
  return prefix;
}

int64_t real_now(void*) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void real_sleep_until(void*, int64_t deadline) {
  timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
  // The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
  // clock_nanosleep returns its error instead of setting errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

void real_nap(void*, uint32_t us) { vcpu_nap_us(us); }

constexpr NV2AVblankClock kRealClock{real_now, real_sleep_until, nullptr, real_nap};

void* vblank_thread(void*) {
  NV2AVblank v;
  // The starting deadline is the present moment, which puts the first tick one period from now.
  nv2a_vblank_setup(&v, g_nv2a_refresh_rate, real_now(nullptr));
  for (;;) nv2a_vblank_tick(&v, nv2a_vblank_wait(&v, &kRealClock));
  return nullptr;
}

// The rest of a round that has a renderer to present: the game gets a short
// while to flip, and an external picture feed gets its own nap before the
// FIFO thread is asked to present.
void present_round(NV2AVblank* v, NV2ADeviceState* d, uint64_t now, uint32_t start_writes) {
  const NV2AVblankClock* clock = v->clock;
  uint32_t pictures = atomic(nv2a_ext_pictures).load(std::memory_order_acquire);
  // A changed count means that the feed has delivered a picture since the last round; the tick
  // time then starts its 100 ms of being live.
  if (pictures != v->ext_pictures_seen) {
    v->ext_pictures_seen = pictures;
    v->ext_change_us = now;
  }
  // A change time of 0 means that no picture has come yet. Feeds get special treatment only in
  // pace mode 1.
  const bool feed_recent = v->pace_mode == 1 && v->ext_change_us != 0 && now - v->ext_change_us < PICTURE_FEED_US;

  // The budget is in microseconds and the clock in nanoseconds. A budget of 0 makes the loop below
  // end at once.
  const int64_t flip_until = clock->now_ns(clock->ctx) + v->flip_wait_us * 1000;
  // start_writes was sampled before the interrupt was raised, so a single later write to the
  // scanout start ends the wait. Without one the round goes on when the budget runs out.
  while (atomic(nv2a_pcrtc_start_writes).load(std::memory_order_acquire) == start_writes &&
         clock->now_ns(clock->ctx) < flip_until) {
    clock->nap_us(clock->ctx, FLIP_WAIT_NAP_US);
  }

  if (feed_recent) {
    clock->nap_us(clock->ctx, PICTURE_FEED_NAP_US);
    // Equal counts mean that every picture the feed delivered has been presented already, so
    // another request would be redundant.
    if (atomic(nv2a_ext_presented).load(std::memory_order_acquire) ==
        atomic(nv2a_ext_pictures).load(std::memory_order_acquire)) {
      return;
    }
  }

  std::lock_guard<std::mutex> lk(d->pfifo.lock);
  // The request is stored before the kick, so that a thread woken by it finds the request in
  // place.
  atomic(d->pgraph.present_request).store(1);
  pfifo_kick(d);
}

}  // namespace

// ---- Pace statistics ---------------------------------------------------------------

extern "C" int nv2a_pace_enabled(void) {
  int32_t on = atomic(nv2a_pace_on).load(std::memory_order_relaxed);
  if (on < 0) {
    // Threads that race here read the same environment and store the same value, so no lock is
    // needed.
    on = getenv("NV2A_PACE_LOG") ? 1 : 0;
    atomic(nv2a_pace_on).store(on, std::memory_order_relaxed);
  }
  return on;
}

extern "C" void nv2a_pace_nap(uint64_t us) {
  if (!nv2a_pace_enabled()) return;
  atomic(nv2a_pace_nap_us).fetch_add(us, std::memory_order_relaxed);
  atomic(nv2a_pace_naps).fetch_add(1, std::memory_order_relaxed);
}

extern "C" void nv2a_pace_idle(uint32_t reason, uint64_t us) {
  // The range test comes first, as reason indexes an array of eight.
  if (reason < 8 && nv2a_pace_enabled()) {
    atomic(nv2a_pace_idle_us[reason]).fetch_add(us, std::memory_order_relaxed);
  }
}

extern "C" void nv2a_pace_nop(int start) {
  if (!nv2a_pace_enabled()) return;
  if (start) {
    atomic(nv2a_pace_nop_start).store(now_us(), std::memory_order_relaxed);
    return;
  }
  // Taking the start time and clearing it in one step means that an end without a start, or a
  // second end, records nothing.
  uint64_t begun = atomic(nv2a_pace_nop_start).exchange(0, std::memory_order_relaxed);
  if (begun) add_to(nv2a_pace_nop_sum, nv2a_pace_nop_max, nv2a_pace_nops, now_us() - begun);
}

extern "C" void nv2a_pace_release(void) {
  if (!nv2a_pace_enabled()) return;
  uint64_t tick = atomic(nv2a_pace_tick_us).load(std::memory_order_relaxed);
  uint64_t now = now_us();
  // A tick may land between the two reads; the comparison keeps the unsigned difference from
  // wrapping to a huge delay.
  add_to(nv2a_pace_rel_sum, nv2a_pace_rel_max, nv2a_pace_rels, now > tick ? now - tick : 0);
}

extern "C" void nv2a_pace_stall(uint64_t us) {
  if (nv2a_pace_enabled()) add_to(nv2a_pace_stall_sum, nv2a_pace_stall_max, nv2a_pace_stalls, us);
}

// Each report covers the time since the previous one, because every total is set back to zero as
// it is read.
void nv2a_pace_report(void) {
  // Read and reset without a lock: an update racing with this is lost.
  auto take = [](auto& v) { return atomic(v).exchange(0, std::memory_order_relaxed); };
  uint64_t late_sum = take(nv2a_pace_late_sum), late_max = take(nv2a_pace_late_max);
  uint32_t ticks = take(nv2a_pace_ticks);
  uint64_t rel_sum = take(nv2a_pace_rel_sum), rel_max = take(nv2a_pace_rel_max);
  uint32_t rels = take(nv2a_pace_rels);
  uint64_t stall_sum = take(nv2a_pace_stall_sum), stall_max = take(nv2a_pace_stall_max);
  uint32_t stalls = take(nv2a_pace_stalls);
  uint64_t nap_us = take(nv2a_pace_nap_us);
  uint32_t naps = take(nv2a_pace_naps);
  uint64_t nop_sum = take(nv2a_pace_nop_sum), nop_max = take(nv2a_pace_nop_max);
  uint32_t nops = take(nv2a_pace_nops);
  uint64_t idle[8];
  for (int i = 0; i < 8; i++) idle[i] = take(nv2a_pace_idle_us[i]);

  fprintf(stderr,
          "[PACE] vblank late avg %.2f max %.2f ms; release %d, avg %.2f max %.2f ms after it; "
          "flip stalls %d, avg %.2f max %.2f ms; guest naps %d, %.0f ms; software methods %d, "
          "waited avg %.3f max %.2f ms, %.0f ms in all\n",
          avg_ms(late_sum, ticks), ms(late_max), static_cast<int>(rels), avg_ms(rel_sum, rels),
          ms(rel_max), static_cast<int>(stalls), avg_ms(stall_sum, stalls), ms(stall_max),
          static_cast<int>(naps), ms(nap_us), static_cast<int>(nops), avg_ms(nop_sum, nops),
          ms(nop_max), ms(nop_sum));
  // The values are not in index order: slot 4 is the catch-all and is printed last.
  fprintf(stderr,
          "[PACE] PFIFO idle: no commands %.0f, no access %.0f, software method %.0f, flip %.0f, "
          "present due %.0f, halted %.0f, at the gate %.0f, other %.0f ms\n",
          ms(idle[0]), ms(idle[1]), ms(idle[2]), ms(idle[3]), ms(idle[5]), ms(idle[6]), ms(idle[7]),
          ms(idle[4]));
}

// ---- Periodic output ------------------------------------------------------------------

void nv2a_print_stats(NV2ADeviceState* d) {
  fprintf(stderr,
          "[NV2A] %lu flips, scanout 0x%08llX, presents %lu (%lu without a picture), get/put "
          "%08X/%08X\n",
          static_cast<unsigned long>(g_nv2a_stats.frame_count), static_cast<unsigned long long>(d->pcrtc.start),
          static_cast<unsigned long>(nv2a_host_presents),
          static_cast<unsigned long>(nv2a_host_present_blank), d->pfifo.regs[0x1244],
          d->pfifo.regs[0x1240]);
  fprintf(stderr,
          "       wait nop %d flip %d ctx %d; intr pmc %08X/%08X pgraph %08X/%08X pfifo %08X/%08X "
          "pcrtc %08X/%08X\n",
          d->pgraph.waiting_for_nop, d->pgraph.waiting_for_flip,
          d->pgraph.waiting_for_context_switch, d->pmc.pending_interrupts,
          d->pmc.enabled_interrupts, d->pgraph.pending_interrupts, d->pgraph.enabled_interrupts,
          d->pfifo.pending_interrupts, d->pfifo.enabled_interrupts, d->pcrtc.pending_interrupts,
          d->pcrtc.enabled_interrupts);
  // The ring is the FIFO thread's; a line torn by a frame closing meanwhile
  // is only a statistic.
  const NV2AFrameRecord& last = g_nv2a_stats.frame_history[(g_nv2a_stats.frame_ptr + NV2A_PROF_FRAMES - 1) % NV2A_PROF_FRAMES];
  // Allows 64 bytes a counter, the name and value together; longer text is cut off rather than
  // written past the end.
  char counters[64 * NV2A_PROF__COUNT];
  size_t used = 0;
  for (unsigned i = 0; i < NV2A_PROF__COUNT; i++) {
    if (last.counters[i] == 0) continue;
    int n = snprintf(counters + used, sizeof counters - used, " %s=%d", nv2a_profile_get_counter_name(i),
                     static_cast<int>(last.counters[i]));
    // snprintf returns the length it wanted, which may exceed the room left. The clamp keeps used
    // on the last byte at most, so the remaining size never wraps.
    if (n > 0) used = std::min(sizeof counters - 1, used + static_cast<size_t>(n));
  }
  // Needed when no counter was nonzero, since the buffer starts uninitialised.
  counters[used] = 0;
  fprintf(stderr, "       last frame %d ms:%s\n", static_cast<int>(last.frame_time_ms), counters);
  fprintf(stderr,
          "       pgraph fifo %08X; push0 %08X dma_push %08X dma_state %08X pull0 %08X\n",
          d->pgraph.regs[0x720], d->pfifo.regs[0x1200], d->pfifo.regs[0x1220],
          d->pfifo.regs[0x1228], d->pfifo.regs[0x1250]);
}

void nv2a_scanout_dump(NV2ADeviceState* d, const char* prefix, uint32_t* counter) {
  // The number advances even if the dump is skipped, so gaps in the file names show where pictures
  // were missing.
  uint32_t n = (*counter)++;
  uint64_t w = d->vga.width > 0 ? static_cast<uint64_t>(d->vga.width) : 0;
  uint64_t h = d->vga.height > 0 ? static_cast<uint64_t>(d->vga.height) : 0;
  uint64_t pitch = d->vga.pitch;
  uint64_t start = d->pcrtc.start;
  // The picture is read from guest memory: only a 32-bit format, and only
  // when every row lies inside the framebuffer window.
  uint64_t end = h == 0 ? start : start + (h - 1) * pitch + 4 * w;
  // The last row needs just its visible 4 * w bytes, not a whole pitch: 640 x 480 at pitch 2560
  // ends 1228800 bytes after the start.
  if (d->vga.bytes_per_pixel != 4 || w == 0 || h == 0 || end > d->vram.size) {
    fprintf(stderr,
            "[NV2A] scanout dump %u skipped: %ux%u, pitch %u, %u bytes per pixel at 0x%08llX\n", n,
            static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(pitch),
            d->vga.bytes_per_pixel, static_cast<unsigned long long>(start));
    return;
  }
  char path[4096];
  // The number is padded to three digits, so picture 7 ends in 007.ppm.
  snprintf(path, sizeof path, "%s%03u.ppm", prefix, n);
  FILE* f = fopen(path, "wb");
  if (!f) return;
  fprintf(f, "P6\n%d %d\n255\n", static_cast<int>(w), static_cast<int>(h));
  for (uint64_t y = 0; y < h; y++) {
    const uint8_t* row = d->vram_ptr + start + y * pitch;
    for (uint64_t x = 0; x < w; x++) {
      // Guest pixels are stored blue first, while a PPM wants red first; the fourth byte is
      // dropped.
      const uint8_t rgb[3] = {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
      fwrite(rgb, 1, 3, f);
    }
  }
  fclose(f);
}

// ---- The tick -----------------------------------------------------------------------------

int64_t nv2a_flip_wait_budget_us(void) {
  static const int64_t budget = [] {
    const char* s = getenv("NV2A_FLIP_WAIT_MS");
    if (!s) return FLIP_WAIT_DEFAULT_MS * 1000;
    long long ms = strtoll(s, nullptr, 10);
    // Text that is not a number parses as 0 and turns the wait off, as do negative values; 100 is
    // cut to 40 ms. The result is in microseconds.
    return static_cast<int64_t>(ms < 1 ? 0 : ms > FLIP_WAIT_MAX_MS ? FLIP_WAIT_MAX_MS : ms) * 1000;
  }();
  return budget;
}

void nv2a_vblank_setup(NV2AVblank* v, double rate, int64_t start_ns) {
  *v = NV2AVblank{};
  // The lower clamp keeps a zero or negative rate from giving an endless or negative period. At 60
  // Hz the period is 16666666 ns.
  v->period_ns = static_cast<int64_t>(1e9 / std::clamp(rate, 1.0, NV2A_REFRESH_HZ_MAX));
  v->deadline_ns = start_ns;
  const char* pace = getenv("NV2A_PACE");
  // Only the exact word tick selects mode 0, which gives up the special handling of picture feeds.
  v->pace_mode = pace && strcmp(pace, "tick") == 0 ? 0 : 1;
  v->flip_wait_us = nv2a_flip_wait_budget_us();
  v->clock = &kRealClock;
}

int64_t nv2a_vblank_wait(NV2AVblank* v, const NV2AVblankClock* clock) {
  for (;;) {
    // Counting from the previous deadline and not from the time of waking keeps small delays from
    // adding up into drift.
    v->deadline_ns += v->period_ns;
    clock->sleep_until_ns(clock->ctx, v->deadline_ns);
    int64_t now = clock->now_ns(clock->ctx);
    // After a stall the ticks start again from now instead of catching up
    // in a burst.
    if (now - v->deadline_ns > NV2A_VBLANK_RESYNC_NS) v->deadline_ns = now;
    // A held tick is swallowed here, so neither the interrupt nor the present request happens.
    if (atomic(nv2a_vblank_hold).load(std::memory_order_acquire) == 0) return now;
    // Restarting from now puts the first tick after the hold a full period later, with no burst
    // for the time held.
    v->deadline_ns = now;
  }
}

void nv2a_vblank_tick(NV2AVblank* v, int64_t now_ns) {
  NV2ADeviceState* d = nv2a_vk_state();
  uint64_t now = static_cast<uint64_t>(now_ns / 1000);
  atomic(nv2a_vblank_us).store(now, std::memory_order_release);

  if (nv2a_pace_enabled()) {
    atomic(nv2a_pace_tick_us).store(now, std::memory_order_relaxed);
    // After a resync the deadline equals now, so a long stall counts as no lateness in the
    // statistics.
    int64_t late_ns = std::max<int64_t>(now_ns - v->deadline_ns, 0);
    uint64_t late = static_cast<uint64_t>(late_ns) / 1000;
    add_to(nv2a_pace_late_sum, nv2a_pace_late_max, nv2a_pace_ticks, late);
    // The report zeroes the tick count, which is what starts the next interval.
    if (atomic(nv2a_pace_ticks).load(std::memory_order_relaxed) >= PACE_REPORT_TICKS) {
      nv2a_pace_report();
    }
  }

  v->ticks++;
  // Five seconds' worth of ticks, 300 at 60 Hz. A rate under 0.2 would give 0, so the test below
  // guards the modulo.
  uint32_t every = static_cast<uint32_t>(g_nv2a_refresh_rate * 5);
  if (every != 0 && v->ticks % every == 0) {
    if (const char* prefix = dump_prefix()) nv2a_scanout_dump(d, prefix, &v->dump_count);
    if (nv2a_params()->stats == 1) nv2a_print_stats(d);
  }

  // A flip is a scanout-start write after this point.
  const uint32_t start_writes = atomic(nv2a_pcrtc_start_writes).load(std::memory_order_acquire);
  // The interrupt state changes under the global lock, which is released before present_round:
  // that function naps for milliseconds and would hold up everyone else who needs the lock.
  bql_lock();
  d->pcrtc.pending_interrupts |= PCRTC_VBLANK;
  d->pcrtc.raster = 0;
  nv2a_update_irq(d);
  bql_unlock();

  // Without a renderer there is nothing to present, but the interrupt above still reaches the
  // guest.
  if (!nv2a_params()->null_renderer) present_round(v, d, now, start_writes);
}

void nv2a_vblank_start(void) {
  QemuThread thread;
  // The thread is detached because its loop never ends and nobody joins it. Every call starts
  // another one, so this must run once.
  qemu_thread_create(&thread, "nv2a.vblank", vblank_thread, nullptr, QEMU_THREAD_DETACHED);
}
