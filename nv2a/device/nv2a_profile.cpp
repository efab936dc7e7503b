// What each frame cost (profile counters in a ring of 300 frames), the
// program's CPU-load line, and two aids for a stuck GPU: the FIFO thread's
// backtrace on demand and a one-line state summary.
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "nv2a/device/nv2a_private.h"
#include "runtime/vcpu.h"

extern "C" {
// Zero at start, so a reader that comes before the first finished frame sees zeros. Counters
// gather in frame_working, and nv2a_profile_flip_stall moves that record into the ring.
NV2AProfileStats g_nv2a_stats = {};
}

namespace {

// Indexed by the counter's enum value, so the order here must follow the enum. An entry left out
// would leave a null at the end, and nv2a_profile_get_counter_name would add the prefix length to
// it.
constexpr const char* kCounterNames[NV2A_PROF__COUNT] = {
    "NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY", "NV2A_PROF_FINISH_SURFACE_CREATE",
    "NV2A_PROF_FINISH_SURFACE_DOWN", "NV2A_PROF_FINISH_NEED_BUFFER_SPACE",
    "NV2A_PROF_FINISH_FRAMEBUFFER_DIRTY", "NV2A_PROF_FINISH_PRESENTING",
    "NV2A_PROF_FINISH_FLIP_STALL", "NV2A_PROF_FINISH_FLUSH", "NV2A_PROF_FINISH_STALLED",
    "NV2A_PROF_CLEAR", "NV2A_PROF_QUEUE_SUBMIT", "NV2A_PROF_QUEUE_SUBMIT_AUX",
    "NV2A_PROF_PIPELINE_NOTDIRTY", "NV2A_PROF_PIPELINE_GEN", "NV2A_PROF_PIPELINE_BIND",
    "NV2A_PROF_PIPELINE_RENDERPASSES", "NV2A_PROF_BEGIN_ENDS", "NV2A_PROF_DRAW_ARRAYS",
    "NV2A_PROF_INLINE_BUFFERS", "NV2A_PROF_INLINE_ARRAYS", "NV2A_PROF_INLINE_ELEMENTS",
    "NV2A_PROF_QUERY", "NV2A_PROF_SHADER_GEN", "NV2A_PROF_SHADER_BIND",
    "NV2A_PROF_SHADER_BIND_NOTDIRTY", "NV2A_PROF_SHADER_UBO_DIRTY",
    "NV2A_PROF_SHADER_UBO_NOTDIRTY", "NV2A_PROF_ATTR_BIND", "NV2A_PROF_TEX_UPLOAD",
    "NV2A_PROF_GEOM_BUFFER_UPDATE_1", "NV2A_PROF_GEOM_BUFFER_UPDATE_2",
    "NV2A_PROF_GEOM_BUFFER_UPDATE_3", "NV2A_PROF_GEOM_BUFFER_UPDATE_4",
    "NV2A_PROF_GEOM_BUFFER_UPDATE_4_NOTDIRTY", "NV2A_PROF_SURF_SWIZZLE",
    "NV2A_PROF_SURF_CREATE", "NV2A_PROF_SURF_DOWNLOAD", "NV2A_PROF_SURF_UPLOAD",
    "NV2A_PROF_SURF_TO_TEX", "NV2A_PROF_SURF_TO_TEX_FALLBACK", "NV2A_PROF_QUEUE_SUBMIT_1",
    "NV2A_PROF_QUEUE_SUBMIT_2", "NV2A_PROF_QUEUE_SUBMIT_3", "NV2A_PROF_QUEUE_SUBMIT_4",
    "NV2A_PROF_QUEUE_SUBMIT_5",
};
// sizeof counts the closing zero byte, hence the minus 1: the prefix is 10 characters, and
// "NV2A_PROF_CLEAR" is handed out as "CLEAR".
constexpr size_t kPrefixLength = sizeof "NV2A_PROF_" - 1;
constexpr uint64_t FPS_UPDATE_US = 250000;
constexpr uint64_t LOAD_REPORT_US = 5000000;
constexpr int SAMPLE_FRAMES = 48;

uint64_t now_us() { return static_cast<uint64_t>(qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) / 1000); }

// Both numbers are running totals of CPU microseconds. The report prints the difference between
// them, then moves reported up to sample.
struct LoadSlot {
  const char* name;
  std::atomic<uint64_t> sample{0};  // written by its own thread
  // Touched only in recomp_load_report under report_lock, so it needs no atomic.
  uint64_t reported = 0;
};

struct Load {
  // The position is the slot number passed to recomp_load_sample: 0 game, 1 GPU model, 2 audio.
  LoadSlot slots[3] = {{"game"}, {"GPU model"}, {"audio"}};
  std::mutex report_lock;
  uint64_t process_reported = 0;
  uint64_t last_report_us = 0;  // 0: not called yet
  int cpus = 0;
};
Load s_load;

// A clock that can't be read gives 0, which the report takes as "no sample" for a thread and as no
// progress for the process.
uint64_t cpu_clock_us(clockid_t clock) {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// ---- The FIFO thread's backtrace ----------------------------------------------------------

struct sigaction s_previous_usr2;
// Installing twice would save sample_signal as its own predecessor, and a signal meant for another
// handler would then recurse without end.
std::once_flag s_sampler_installed;

// Signal context: write, backtrace and backtrace_symbols_fd only.
void sample_signal(int sig, siginfo_t* info, void* ctx) {
  pthread_t fifo;
  // The handler is process-wide, so it first checks that it runs on the FIFO thread. Elsewhere the
  // signal belongs to whoever held SIGUSR2 before and is passed on.
  if (!pfifo_thread_id(&fifo) || !pthread_equal(fifo, pthread_self())) {
    // Another delivery (the coverage snapshots use SIGUSR2 too).
    if (s_previous_usr2.sa_flags & SA_SIGINFO) {
      // The saved flags tell which form of handler was stored; calling the wrong one would pass
      // the wrong arguments.
      if (s_previous_usr2.sa_sigaction) s_previous_usr2.sa_sigaction(sig, info, ctx);
    } else if (s_previous_usr2.sa_handler != SIG_DFL && s_previous_usr2.sa_handler != SIG_IGN) {
      s_previous_usr2.sa_handler(sig);
    }
    return;
  }
  static const char header[] = "[SAMPLE] nv2a pfifo thread:\n";
  // stdio may hold a lock the interrupted code already owns, so the header goes straight to
  // descriptor 2.
  ssize_t ignored = write(2, header, sizeof header - 1);
  (void)ignored;
  void* frames[SAMPLE_FRAMES];
  // Walks the stack of the thread that took the signal, which is why the signal must be sent to
  // the FIFO thread itself. Frames beyond SAMPLE_FRAMES are cut off.
  int n = backtrace(frames, SAMPLE_FRAMES);
  backtrace_symbols_fd(frames, n, 2);
}

void install_sampler() {
  // backtrace loads its unwinder on first use: do it here, not in the handler.
  void* warm[1];
  backtrace(warm, 1);
  struct sigaction sa = {};
  sa.sa_sigaction = sample_signal;
  // SA_RESTART lets restartable system calls that the sample interrupts carry on instead of
  // failing with EINTR.
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, &s_previous_usr2);
}

void dump_constants(NV2ADeviceState* d) {
  for (unsigned c = 0; c < NV2A_VERTEX_CONSTANTS; c++) {
    uint32_t w[4];
    bool any = false;
    for (int i = 0; i < 4; i++) {
      // Relaxed atomic loads allow reading while another thread writes. Each word is whole, but
      // the four words of a constant may come from different moments.
      w[i] = std::atomic_ref<uint32_t>(d->pgraph.vertex_constants[c][i]).load(std::memory_order_relaxed);
      any |= w[i] != 0;
    }
    // Tests the bits, not the float values, so a constant holding only -0.0 is still printed.
    if (!any) continue;
    float f[4];
    memcpy(f, w, sizeof f);
    // Slots are printed with a bias of 96: slot 0 appears as c-96, slot 96 as c0.
    fprintf(stderr, "  [VSHC] c%-3d %12g %12g %12g %12g\n", static_cast<int>(c) - 96, f[0], f[1], f[2], f[3]);
  }
}

}  // namespace

// ---- Frames --------------------------------------------------------------------------------

extern "C" void nv2a_profile_increment(void) {
  NV2AProfileStats& s = g_nv2a_stats;
  uint64_t now = now_us();
  s.last_flip_us = static_cast<int64_t>(now);
  s.fps_frames++;
  // The rate is refreshed once at least a quarter second has passed, over the real length of the
  // window: 15 frames in 250000 us give 15 * 1000000 / 250000 = 60.
  if (now - s.fps_since_us >= FPS_UPDATE_US) {
    s.fps = static_cast<uint32_t>(s.fps_frames * 1000000 / (now - s.fps_since_us));
    s.fps_since_us = now;
    s.fps_frames = 0;
  }
}

extern "C" void nv2a_profile_flip_stall(void) {
  NV2AProfileStats& s = g_nv2a_stats;
  // Measures from the last nv2a_profile_increment to this stall, in whole milliseconds, so 16700
  // us is stored as 16.
  s.frame_working.frame_time_ms =
      static_cast<uint32_t>((static_cast<int64_t>(now_us()) - s.last_flip_us) / 1000);
  s.frame_history[s.frame_ptr] = s.frame_working;
  // frame_ptr names the slot written next. After slot 299 it returns to 0 and the oldest record is
  // overwritten.
  s.frame_ptr = (s.frame_ptr + 1) % NV2A_PROF_FRAMES;
  s.frame_count++;
  s.frame_working = NV2AFrameRecord{};
}

extern "C" const char* nv2a_profile_get_counter_name(unsigned i) {
  return i < NV2A_PROF__COUNT ? kCounterNames[i] + kPrefixLength : nullptr;
}

extern "C" uint32_t nv2a_profile_get_counter_value(unsigned i) {
  if (i >= NV2A_PROF__COUNT) return 0;
  const NV2AProfileStats& s = g_nv2a_stats;
  // Reads the newest finished frame, the slot before frame_ptr. Adding the ring size first keeps
  // the index from going below zero: with frame_ptr 0 it is 299.
  return s.frame_history[(s.frame_ptr + NV2A_PROF_FRAMES - 1) % NV2A_PROF_FRAMES].counters[i];
}

// ---- CPU load ------------------------------------------------------------------------------

extern "C" void recomp_load_sample(int slot) {
  if (slot < 0 || slot > 2) return;
  // The clock is that of the calling thread, so each thread must sample itself; a call from
  // elsewhere would file the wrong thread's time under this slot.
  s_load.slots[slot].sample.store(cpu_clock_us(CLOCK_THREAD_CPUTIME_ID), std::memory_order_relaxed);
}

// Called on the game thread: the lock is taken inside a host-code section.
extern "C" void recomp_load_report(void) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> lk(s_load.report_lock);
  uint64_t now = now_us();
  // The first call only sets the starting point, since a rate needs two readings.
  if (s_load.last_report_us == 0) {
    s_load.last_report_us = now;
    s_load.process_reported = cpu_clock_us(CLOCK_PROCESS_CPUTIME_ID);
    return;
  }
  uint64_t elapsed = now - s_load.last_report_us;
  if (elapsed < LOAD_REPORT_US) return;
  if (s_load.cpus == 0) {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    s_load.cpus = n < 1 ? 1 : static_cast<int>(n);
  }
  uint64_t process = cpu_clock_us(CLOCK_PROCESS_CPUTIME_ID);
  char line[256];
  int len = snprintf(line, sizeof line, "[LOAD]");
  bool first = true;
  for (LoadSlot& slot : s_load.slots) {
    uint64_t sample = slot.sample.load(std::memory_order_relaxed);
    // Skips a thread that has not sampled yet, and a total below the last one, whose unsigned
    // difference would wrap to a huge number.
    if (sample == 0 || sample < slot.reported) continue;
    // snprintf returns the length it wanted, which can pass the buffer's end; without this test
    // the remaining size would wrap.
    if (len < static_cast<int>(sizeof line)) {
      // CPU time per second of elapsed time: 2500000 us used in 5000000 us prints as 500 ms/s,
      // half of one CPU.
      len += snprintf(line + len, sizeof line - len, "%s %s %llu ms/s", first ? "" : ",", slot.name,
                      static_cast<unsigned long long>((sample - slot.reported) * 1000 / elapsed));
    }
    first = false;
    slot.reported = sample;
  }
  // Held at 0 when the process clock reads lower than before, as it does when the read fails.
  uint64_t all = process >= s_load.process_reported ? process - s_load.process_reported : 0;
  if (len < static_cast<int>(sizeof line)) {
    // The ceiling is 1000 ms/s per CPU, so 8 CPUs print "of 8000 on 8 CPUs".
    snprintf(line + len, sizeof line - len, ", all threads %llu, of %d on %d CPUs",
             static_cast<unsigned long long>(all * 1000 / elapsed), s_load.cpus * 1000, s_load.cpus);
  }
  fprintf(stderr, "%s\n", line);
  s_load.process_reported = process;
  s_load.last_report_us = now;
}

// ---- Stuck-GPU aids ------------------------------------------------------------------------

extern "C" void nv2a_vk_sample_threads(void) {
  static const bool dump = getenv("NV2A_DUMP_CONSTANTS") != nullptr;
  // Must come before pthread_kill: with no handler installed, SIGUSR2 ends the process by default.
  std::call_once(s_sampler_installed, install_sampler);
  pthread_t fifo;
  // Only asks for the backtrace. The FIFO thread prints it when it takes the signal, which may be
  // after this function returns.
  if (pfifo_thread_id(&fifo)) pthread_kill(fifo, SIGUSR2);
  if (dump) dump_constants(nv2a_vk_state());
}

// Takes no device lock, so it still answers when a stuck thread holds it. The fields may therefore
// come from slightly different moments. The result is snprintf's: a value of size or more means
// the line was cut.
extern "C" int nv2a_debug_state(char* buffer, size_t size) {
  NV2ADeviceState* d = nv2a_vk_state();
  auto pf = [d](uint32_t r) { return std::atomic_ref<uint32_t>(d->pfifo.regs[r]).load(std::memory_order_relaxed); };
  auto flag = [](uint8_t& f) { return static_cast<int>(std::atomic_ref<uint8_t>(f).load(std::memory_order_relaxed)); };
  NV2APgraphState* pg = &d->pgraph;
  return snprintf(buffer, size,
                  "[NV2A] put %08X get %08X dma_push %08X dma_state %08X push0 %X pull0 %X halt %d "
                  "kick %d | waiting flip %d nop %d ctx %d surface %08X | intr pending/enabled pmc "
                  "%X/%X pfifo %X/%X pgraph %X/%X pcrtc %X/%X",
                  pf(0x1240), pf(0x1244), pf(0x1220), pf(0x1228), pf(0x1200), pf(0x1250),
                  flag(d->pfifo.halt), flag(d->pfifo.kick), flag(pg->waiting_for_flip),
                  flag(pg->waiting_for_nop), flag(pg->waiting_for_context_switch), pg->regs[0x710],
                  d->pmc.pending_interrupts, d->pmc.enabled_interrupts, d->pfifo.pending_interrupts,
                  d->pfifo.enabled_interrupts, pg->pending_interrupts, pg->enabled_interrupts,
                  d->pcrtc.pending_interrupts, d->pcrtc.enabled_interrupts);
}
