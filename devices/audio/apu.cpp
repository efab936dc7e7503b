// The emulated audio unit's core: the register window at 0xFE800000, the
// interrupt line, and the frame thread that runs the voice processor and the
// DSP stage every 32 samples at the real-time rate.
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "devices/audio/apu_private.h"
#include "devices/audio/audio.h"
#include "kernel/kernel.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"

// Emulates the audio unit as a register file plus one frame thread. Register accesses arrive
// through mcpx_apu_mmio_read and mcpx_apu_mmio_write and touch atomic slots without s->lock, and
// control writes wake the thread. Holding s->lock, the thread renders 32-sample frames into eight
// slots of s->block, passes them to the output stage and services the interrupt line, dropping the
// lock to sleep and for guest calls. Host voices live in a separate table with its own mutex,
// taken inside s->lock by the thread, so code holding the table's mutex must not then take
// s->lock.
MCPXAPUState* g_apu_state = nullptr;
uint8_t* g_apu_ram_ptr = nullptr;

namespace {

// One output block at 48 kHz: 256 / 48000 s = 5333 us.
constexpr int64_t kBurstUs = 5333;
constexpr uint32_t kWorkerStackTop = 0x7BFFEC;  // + slot * XBOX_WORKER_STACK_STRIDE
constexpr uint32_t kIsrReturn = 0xDEADBEEF;
// Blocked delivery attempts tolerated before the interrupt is delivered regardless of the IRQL.
constexpr uint32_t kIrqlSkips = 50;

int64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// The environment is read on the first call only; later changes have no effect.
int64_t queue_target() {
  static const int64_t t = apu_queue_target_from(getenv("RECOMP_AUDIO_QUEUE"));
  return t;
}

// Runs after SECTL or FECTL is stored. The exchange lets one caller see the change from not
// started to started, so the message appears once.
void start_check(MCPXAPUState* s) {
  const uint32_t sectl = reg(s, APU_SECTL), fectl = reg(s, APU_FECTL);
  // Register writes come from the guest's fault handler: text through write(2).
  if ((sectl & 0x18) && (fectl & 0xE0) != 0x80 && s->not_started.exchange(false))
    SigText(2).str("[APU] started by the title (SECTL=").hex(sectl, 8).str(" FECTL=").hex(fectl, 8).str(")\n");
}

// The unit's line straight to the guest routine on this thread (the virtual
// CPU is off, so the kernel's timer thread does not run it).
void deliver_interrupt(MCPXAPUState* s, std::unique_lock<std::mutex>& lk) {
  // With the virtual CPU on, mcpx_apu_update_irq has already passed the level to the kernel, and
  // delivering here as well would run the routine twice.
  if (vcpu_enabled() || s->irq_level.load() != 1) return;
  // While the IRQL blocks, 50 attempts return here (irql_skips 0 to 49); the 51st goes through and
  // restarts the count.
  if (xbox_IrqlBlocksInterrupts() && s->irql_skips++ < kIrqlSkips) return;
  s->irql_skips = 0;
  const uint32_t object = xbox_GetConnectedInterrupt(APU_IRQ_LINE);
  if (!object) return;
  // The object's first word is the routine's address; the word at +4 goes to it as the second
  // argument, after the object itself.
  const uint32_t routine = guest_read32(object);
  recomp_func_t fn = recomp_lookup(routine);
  if (!fn) return;
  // Guest registers are set up once, on the first delivery. Later ones keep them and only replace
  // esp with a freshly allocated stack slot.
  if (!s->tib) {
    s->tib = xbox_AllocThreadTib();
    g_regs = GuestRegs RECOMP_REGS_INIT;
    g_regs.fs_base = s->tib;
  }
  const int stack = xbox_worker_stack_alloc();
  if (stack < 0) return;
  g_regs.esp = static_cast<uint32_t>(stack) * XBOX_WORKER_STACK_STRIDE + kWorkerStackTop;
  const uint32_t args[2] = {object, guest_read32(object + 4)};
  // The guest routine runs without s->lock, so other threads can take it meanwhile. State guarded
  // by the lock may have changed when this function returns.
  lk.unlock();
  const uint8_t old = xbox_IrqlEnterInterrupt(XBOX_IRQL_INTERRUPT);
  const uint32_t eax = recomp_call_guest_fn(fn, args, 2, kIsrReturn);
  xbox_IrqlLeaveInterrupt(old);
  lk.lock();
  xbox_worker_stack_free(stack);
  if (s->irq_deliveries++ < 3)
    vxm_log("[APU] interrupt delivered to 0x%08X -> %s\n", routine, (eax & 1) ? "claimed" : "declined");
}

// Clearing the request before recomputing keeps one that arrives during the update for the next
// call. The line is a level, not an edge: while irq_level stays 1, a later call delivers again.
void service_irq(MCPXAPUState* s, std::unique_lock<std::mutex>& lk) {
  if (s->irq_pending.exchange(0)) mcpx_apu_update_irq(s);
  deliver_interrupt(s, lk);
}

void test_tone_frame(MCPXAPUState* s) {
  // Each of the eight slots holds 32 interleaved stereo frames, so frame 3 starts at index 3 * 32
  // * 2 = 192.
  int16_t* out = s->block + (s->frame % 8) * APU_FRAME * 2;
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    const int16_t v = static_cast<int16_t>(6000 * std::sin(s->tone_phase));
    out[2 * i] = out[2 * i + 1] = v;
    s->tone_phase += 2 * M_PI * 440 / 48000;
  }
  // Wrapping the phase keeps it small, so precision holds over a long tone, without a jump between
  // frames.
  s->tone_phase = std::fmod(s->tone_phase, 2 * M_PI);
}

// Sleeps until the block's deadline. A register write can end a wait early, hence the loop that
// measures the time again; a remainder under 1 ms is not slept. The wait releases s->lock.
void pace(MCPXAPUState* s, std::unique_lock<std::mutex>& lk) {
  const int64_t budget = apu_pace_budget_us(apu_sdl_out_queued_frames(), queue_target(), apu_sdl_out_active());
  int64_t now = now_us();
  const int64_t due = apu_pace_step(s, now, budget);
  while (!s->not_started && !s->stop && due - now >= 1000) {
    s->wake.wait_for(lk, std::chrono::microseconds(due - now));
    now = now_us();
  }
}

// Renders one unit frame per pass with s->lock held, except around sleeps, yields and guest calls.
// The order within a pass matters: voices fill the bins, the DSP stage mixes them into the block,
// the monitor sends a full block, and only then does the frame number advance.
void frame_thread(MCPXAPUState* s) {
  pthread_setname_np(pthread_self(), "apu-frame");
  std::unique_lock<std::mutex> lk(s->lock);
  float bins[APU_BINS][APU_FRAME];
  while (!s->stop) {
    if (apu_host_paused.load(std::memory_order_acquire)) {
      lk.unlock();
      usleep(5000);
      lk.lock();
      // Dropping the deadline makes pacing start afresh on resume instead of catching up the
      // paused time.
      s->deadline_us = -1;
      continue;
    }
    if (s->not_started && !s->test_tone && !apu_mixer_any_active()) {
      // mcpx_apu_init_standalone waits for this flag before it publishes the state.
      s->idle = true;
      s->idle_cv.notify_all();
      // Bounded: a register write wakes without the lock and may come just
      // before the wait.
      s->wake.wait_for(lk, std::chrono::milliseconds(100));
      s->idle = false;
      continue;
    }
    // Pacing is per block: eight frames of 32 samples make the 256 that are queued together.
    if (s->frame % 8 == 0) pace(s, lk);
    // The unit is switched on, but a bit in FECTL's 0xE0 field stops it until the guest clears it.
    const auto halted = [s] { return (reg(s, APU_SECTL) & 0x18) && (reg(s, APU_FECTL) & 0xE0); };
    if (!s->not_started && halted()) {
      // Waits at most 10 ms for the guest, still acknowledging commands and delivering interrupts
      // so that its routine can clear FECTL. After that the frame passes with its slot left at the
      // zeros of the last block clear.
      const int64_t until = now_us() + 10000;
      while (halted() && now_us() < until && !s->stop) {
        mcpx_apu_dsp_ack_poll(s);
        service_irq(s, lk);
        lk.unlock();
        usleep(50);
        lk.lock();
      }
    }
    mcpx_apu_dsp_ack_poll(s);
    if (s->test_tone) {
      test_tone_frame(s);
    } else if ((reg(s, APU_SECTL) & 0x18) && !(reg(s, APU_FECTL) & 0xE0)) {
      // The array outlives the pass, so the previous frame's samples must be wiped.
      memset(bins, 0, sizeof bins);
      mcpx_apu_vp_frame(s, bins);
      mcpx_apu_dsp_frame(s, bins);
    }
    mcpx_apu_monitor_frame(s);
    s->frame++;
    service_irq(s, lk);
    // Gives threads waiting for s->lock a chance to take it between frames.
    lk.unlock();
    sched_yield();
    lk.lock();
  }
  s->idle = true;
  s->idle_cv.notify_all();
}

}  // namespace

int64_t apu_queue_target_from(const char* text) {
  // Text that is not a number reads as 0 and so falls back to the default too.
  const long long v = text && *text ? atoll(text) : 1536;
  return v < 256 ? 1536 : v;
}

// Steers the queue towards the target by at most 2 percent. With 768 frames queued against 1536
// the error is -0.5 and the budget 0.99 * 5333 = 5279 us, so blocks come slightly faster. Before
// playback starts the budget is 0, which fills the queue without waiting.
int64_t apu_pace_budget_us(int64_t queued, int64_t target, bool output_active) {
  if (!output_active) return kBurstUs;
  if (queued < 0) return 0;
  double error = double(queued - target) / double(target);
  error = error < -1 ? -1 : error > 1 ? 1 : error;
  return static_cast<int64_t>((1 + 0.02 * error) * kBurstUs);
}

int64_t apu_pace_step(MCPXAPUState* s, int64_t now, int64_t budget) {
  // Small delays are made up because the next deadline follows from the last one, not from now:
  // 1000000 becomes 1005333 even if now is 1002000. More than 100 ms behind, the schedule restarts
  // at now.
  if (s->deadline_us < 0 || s->deadline_us < now - 100000) s->deadline_us = now;
  const int64_t due = s->deadline_us;
  s->deadline_us += budget;
  return due;
}

// The image range is tested first, then contiguous pages, which are reached 0x80000000 above the
// RAM base. Other addresses wrap at 64 MiB: 0x84001000 becomes offset 0x1000.
uint8_t* mcpx_apu_phys(const MCPXAPUState* s, uint32_t address) {
  const uint32_t a = address & 0x0FFFFFFFu;
  if (g_xbox_image_hi && a >= g_xbox_image_lo && a < g_xbox_image_hi) return s->ram + a;
  if (xbox_PhysIsContig(a)) return s->ram + 0x80000000u + a;
  return s->ram + (address & 0x03FFFFFFu);
}

void mcpx_apu_update_irq(MCPXAPUState* s) {
  if (reg(s, APU_FECTL) & 0xE0) s->regs[APU_INT_STATUS].fetch_or(0x10);
  const uint32_t enable = reg(s, APU_INT_ENABLE);
  const uint32_t status = reg(s, APU_INT_STATUS);
  // Bit 0 is the summary and is masked out, or it would keep itself set. With enable 0x11 and
  // FECTL 0x80, status gains 0x10, the level is 1 and status ends as 0x11.
  const int level = (enable & 1) && (enable & status & ~1u) ? 1 : 0;
  if (level)
    s->regs[APU_INT_STATUS].fetch_or(1);
  else
    s->regs[APU_INT_STATUS].fetch_and(~1u);
  s->irq_level.store(level);
  if (vcpu_enabled()) xbox_InterruptLine(APU_IRQ_LINE, level);
}

uint32_t mcpx_apu_read(MCPXAPUState* s, uint32_t offset) {
  if (offset >= APU_REGS) return 0;
  // Computed from the monotonic clock in 100 ns units, not from the stored slot; the 32-bit value
  // wraps after about 429 s.
  if (offset == APU_SAMPLE_COUNTER) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>((uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec)) / 100);
  }
  return reg(s, offset);
}

void mcpx_apu_write(MCPXAPUState* s, uint32_t offset, uint32_t value) {
  if (offset >= APU_REGS) return;
  switch (offset) {
    case APU_INT_STATUS:
      // Writing a 1 clears that bit. The update that follows sets bit 4 again while FECTL still
      // has a bit of 0xE0, so the guest must clear FECTL first.
      s->regs[offset].fetch_and(~value);
      mcpx_apu_update_irq(s);
      break;
    case APU_FECTL:
    case APU_SECTL:
      // The store comes first because start_check and the woken thread read the register back.
      set_reg(s, offset, value);
      start_check(s);
      s->wake.notify_all();
      break;
    case APU_FE_MEM_DATA: {
      set_reg(s, offset, value);
      // A data write also stores the word in guest memory at the address register's current value,
      // so the address must be written beforehand.
      uint8_t* p = mcpx_apu_phys(s, reg(s, APU_FE_MEM_ADDR));
      memcpy(p, &value, 4);
      break;
    }
    default: set_reg(s, offset, value); break;
  }
}

uint32_t mcpx_apu_mmio_read(MCPXAPUState* s, uint32_t offset, unsigned size) {
  if (!s) return 0;
  uint32_t v = 0;
  if (offset >= APU_VP_WINDOW && offset < APU_VP_WINDOW + 0x10000)
    v = mcpx_apu_vp_read(s, offset - APU_VP_WINDOW);
  else if (offset < APU_REGS)
    v = mcpx_apu_read(s, offset);
  // Full-width accesses skip the mask because shifting a 32-bit value by 32 is undefined. A
  // two-byte read keeps 0xFFFF.
  return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void mcpx_apu_mmio_write(MCPXAPUState* s, uint32_t offset, uint32_t value, unsigned size) {
  if (!s) return;
  if (size < 4) value &= (1u << (8 * size)) - 1;
  if (offset >= APU_VP_WINDOW && offset < APU_VP_WINDOW + 0x10000)
    mcpx_apu_vp_write(s, offset - APU_VP_WINDOW, value);
  else if (offset < APU_REGS)
    mcpx_apu_write(s, offset, value);
}

MCPXAPUState* mcpx_apu_init_standalone(void* ram_base) {
  auto* s = new (std::nothrow) MCPXAPUState;
  if (!s) {
    vxm_log("[APU] Failed to allocate MCPXAPUState\n");
    return nullptr;
  }
  // Relaxed stores suffice, as the frame thread does not exist yet.
  for (auto& r : s->regs) r.store(0, std::memory_order_relaxed);
  s->ram = g_apu_ram_ptr = static_cast<uint8_t*>(ram_base);
  set_reg(s, APU_TOP_2D, 0xFFFF);
  set_reg(s, APU_TOP_3D, 0xFFFF);
  set_reg(s, APU_TOP_MP, 0xFFFF);
  mcpx_apu_vp_reset(s);
  mcpx_apu_dsp_init(s);
  apu_trap_init();
  mcpx_apu_monitor_init(s);
  {
    // Wait until the thread has gone idle, then publish the state; before that,
    // apu_hook_handle_mmio sees a null pointer and declines faults.
    std::unique_lock<std::mutex> lk(s->lock);
    s->thread = std::thread(frame_thread, s);
    s->idle_cv.wait(lk, [s] { return s->idle; });
  }
  g_apu_state = s;
  vxm_log("[APU] MCPX APU initialized (standalone)\n");
  vxm_log("[APU]   RAM pointer: %p\n", ram_base);
  vxm_log("[APU]   MMIO base: 0xFE800000 (512KB)\n");
  vxm_log("[APU]   VP: %d max voices, %d samples/frame\n", int(APU_VOICES), int(APU_FRAME));
  return s;
}

void mcpx_apu_shutdown(MCPXAPUState* s) {
  if (!s) return;
  vxm_log("[APU] Shutting down MCPX APU...\n");
  s->stop = 1;
  s->wake.notify_all();
  // The thread uses the state until it exits, so the join must come before the delete. Its waits
  // are bounded, so a missed wake only delays this.
  if (s->thread.joinable()) s->thread.join();
  if (g_apu_state == s) g_apu_state = nullptr;
  delete s;
  vxm_log("[APU] Shutdown complete\n");
}

void mcpx_debug_begin_frame(void) {}
void mcpx_debug_end_frame(void) {}

// ---- Host voices ------------------------------------------------------------------

namespace {

struct HostVoices {
  std::mutex lock;
  ApuHostVoice voice[64];
  uint32_t plays = 0;
};

// Never destroyed, so the table stays valid for a thread still running while static objects are
// torn down.
HostVoices& host() {
  static HostVoices* h = new HostVoices;
  return *h;
}

ApuHostVoice* voice_of(int32_t v) { return v >= 0 && v < 64 && host().voice[v].allocated ? &host().voice[v] : nullptr; }

}  // namespace

// Takes the lowest free slot and resets it to defaults; returns -1 when all 64 are taken.
int32_t apu_mixer_alloc_voice(void) {
  HostVoices& h = host();
  std::lock_guard<std::mutex> g(h.lock);
  for (int32_t i = 0; i < 64; ++i)
    if (!h.voice[i].allocated) {
      h.voice[i] = ApuHostVoice{};
      h.voice[i].allocated = true;
      return i;
    }
  return -1;
}

void apu_mixer_free_voice(int32_t v) {
  std::lock_guard<std::mutex> g(host().lock);
  // The reset also clears active and data, so a playing voice falls silent at once.
  if (ApuHostVoice* p = voice_of(v)) *p = ApuHostVoice{};
}

void apu_mixer_stop(int32_t v) {
  std::lock_guard<std::mutex> g(host().lock);
  if (ApuHostVoice* p = voice_of(v)) p->active = false;
}

ApuHostVoice* apu_mixer_get_voice(int32_t v) { return voice_of(v); }

int32_t apu_mixer_set_position(int32_t v, uint32_t byte_position) {
  std::lock_guard<std::mutex> g(host().lock);
  ApuHostVoice* p = voice_of(v);
  if (!p || byte_position >= p->bytes) return 0;
  // Rounds down to a whole frame: stereo byte 4002 / 4 gives frame 1000, stored as 1000 << 16. A
  // voice that has not been played has 0 bytes and was refused above.
  p->position = uint64_t(byte_position / (2 * p->channels)) << 16;
  return 1;
}

int32_t apu_mixer_get_state(int32_t v, uint32_t* byte_position, int32_t* active, int32_t* looping) {
  std::lock_guard<std::mutex> g(host().lock);
  ApuHostVoice* p = voice_of(v);
  if (!p) return 0;
  if (byte_position) *byte_position = static_cast<uint32_t>((p->position >> 16) * 2 * p->channels);
  if (active) *active = p->active;
  if (looping) *looping = p->loop;
  return 1;
}

// Keeps the caller's pointer rather than a copy, so the samples must stay valid while the voice
// can play. Replaying a voice restarts it from frame 0.
int32_t apu_mixer_play(int32_t v, const int16_t* data, uint32_t bytes, uint32_t channels, uint32_t rate,
                       float volume, int32_t loop) {
  HostVoices& h = host();
  {
    std::lock_guard<std::mutex> g(h.lock);
    ApuHostVoice* p = voice_of(v);
    channels = channels == 1 ? 1 : 2;
    // At least one whole frame is required, which keeps the mixer's loop modulo from dividing by
    // zero.
    if (!p || !data || bytes < 2 * channels) return 0;
    p->data = data, p->bytes = bytes, p->channels = channels, p->rate = rate, p->volume = volume;
    p->loop = loop != 0, p->position = 0, p->active = true;
    if (h.plays++ < 20)
      vxm_log("[APU-MIX] Play voice %d: %u bytes, %u ch, %u Hz, vol=%.2f, loop=%d\n", v, bytes, channels, rate,
              double(volume), loop);
  }
  // An idle frame thread would otherwise notice the voice only when its 100 ms wait ends.
  if (g_apu_state) g_apu_state->wake.notify_all();
  return 1;
}

bool apu_mixer_any_active() {
  HostVoices& h = host();
  std::lock_guard<std::mutex> g(h.lock);
  for (const ApuHostVoice& v : h.voice)
    if (v.active) return true;
  return false;
}

// Adds the active voices on top of the block's samples, resampling by picking the frame at or
// below the position, without interpolation. Mono goes to both sides.
void apu_mixer_add(MCPXAPUState*, int16_t* block, uint32_t frames) {
  HostVoices& h = host();
  std::lock_guard<std::mutex> g(h.lock);
  for (ApuHostVoice& v : h.voice) {
    if (!v.active || !v.data) continue;
    const uint64_t total = v.bytes / (2 * v.channels);
    for (uint32_t i = 0; i < frames && v.active; ++i) {
      const uint64_t f = v.position >> 16;
      for (uint32_t c = 0; c < 2; ++c) {
        const float x = v.data[f * v.channels + (v.channels == 2 ? c : 0)] * v.volume;
        // Converting a float outside the int32 range is undefined in C++, so such values become
        // INT32_MIN, as the x86 conversion gives.
        const int32_t add = std::isfinite(x) && x < 2147483648.0f && x >= -2147483648.0f ? int32_t(x) : INT32_MIN;
        const int64_t sum = int64_t(block[2 * i + c]) + add;
        block[2 * i + c] = static_cast<int16_t>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
      }
      // The step is 16.16 fixed point: 24000 Hz advances by 32768, half a frame per output sample,
      // and 44100 Hz by 60211.
      v.position += uint64_t(v.rate) * 65536 / 48000;
      if ((v.position >> 16) >= total) {
        if (v.loop)
          v.position %= total << 16;
        else
          v.active = false;
      }
    }
  }
}

void mcpx_apu_play_test_tone(MCPXAPUState* s) {
  if (!s) {
    vxm_log("[APU-TEST] No APU state\n");
    return;
  }
  VcpuHostSection section;
  // test_tone and the phase are plain fields that the frame thread reads under this lock.
  std::lock_guard<std::mutex> g(s->lock);
  s->test_tone = !s->test_tone;
  if (s->test_tone) {
    set_reg(s, APU_SECTL, 0x18);
    set_reg(s, APU_FECTL, 0);
    set_reg(s, APU_TOP_2D, 0xFFFF), set_reg(s, APU_TOP_3D, 0xFFFF), set_reg(s, APU_TOP_MP, 0xFFFF);
    // Lets the frame thread leave its idle wait and be paced even if the title has not started the
    // unit.
    s->not_started = false;
    vxm_log("[APU-TEST] Test tone ON - 440Hz sine, amplitude=%d\n", 6000);
  } else {
    vxm_log("[APU-TEST] Test tone OFF\n");
  }
  s->wake.notify_all();
}
