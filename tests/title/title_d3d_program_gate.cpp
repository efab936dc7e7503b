// The Direct3D program's gate-position log: the title wraps the recording
// back end's gate entry so that every position is written to the title's
// data before the FIFO engine sees it, and a watcher thread samples the FIFO
// model's DMA get and put through the model's own register read path (the
// PFIFO block, whose reads run no hook) against the last logged position.
// Get read first and the log second can only find get at or before the gate
// when the gate holds the model; the watcher counts the samples that find it
// held there with put ahead, and any that find get past it.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "d3d/front/recorded_private.h"
#include "nv2a/device/nv2a.h"
#include "runtime/recomp_ops.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_d3d_program_sound.h"

namespace {

constexpr uint64_t kPfifo = 0x002000;
constexpr uint64_t kDmaPut = kPfifo + 0x1240, kDmaGet = kPfifo + 0x1244;
constexpr auto kSampleGap = std::chrono::microseconds(200);
constexpr auto kLongest = std::chrono::minutes(10);

using GateFn = void (*)(int, uint32_t);

// The real gate, kept when the log is installed.
std::atomic<GateFn> s_real_gate{nullptr};

std::atomic_ref<uint32_t> word(uint32_t va) { return std::atomic_ref<uint32_t>(*recomp_lock_ptr<uint32_t>(va)); }

void LoggedGate(int on, uint32_t put) {
  word(TD3P_GATE_LAST).store(put, std::memory_order_release);
  word(TD3P_GATE_CLOSED).store(on ? 1 : 0, std::memory_order_release);
  word(TD3P_GATE_COUNT).fetch_add(1, std::memory_order_acq_rel);
  s_real_gate.load()(on, put);
}

uint32_t ReadRegister(uint64_t offset) { return uint32_t(nv2a_vk_mmio_read(offset, 4)); }

struct WatchCounts {
  uint32_t samples = 0, held = 0, past = 0, gate_back = 0, get_back = 0, unset = 0;
  uint32_t get = 0, gate = 0, put = 0;
};

void Watch() {
  WatchCounts c;
  uint32_t previous_gate = 0, previous_get = 0, unset_get = 0;
  bool first = true;
  const auto end = std::chrono::steady_clock::now() + kLongest;
  while (word(TD3P_FRAMES).load(std::memory_order_relaxed) < word(TD3P_LIMIT).load(std::memory_order_relaxed) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kSampleGap);
    const uint32_t get = ReadRegister(kDmaGet);
    const uint32_t gate = word(TD3P_GATE_LAST).load(std::memory_order_acquire);
    const uint32_t put = ReadRegister(kDmaPut);
    // Judged whether or not the gate is switched on: open, it lets the
    // model pass the positions it would have held.
    if (word(TD3P_GATE_COUNT).load(std::memory_order_acquire) == 0) continue;
    // A gate closed at 0 was set before the channel had a push buffer (put
    // 0); the channel's set-up moves it to the get it writes, where the
    // model holds until the next position.
    if (gate == 0) {
      c.unset++;
      if (get != 0 && unset_get == 0) unset_get = get;
      if (get != 0 && get != unset_get && c.past++ == 0)
        std::fprintf(stderr, "[TITLE] gate watch: get %08X left %08X before the first gate position\n", get,
                     unset_get);
      continue;
    }
    c.samples++;
    if (get > gate && c.past++ == 0)
      std::fprintf(stderr, "[TITLE] gate watch: get %08X past the gate at %08X (put %08X)\n", get, gate, put);
    if (get == gate && put > get) c.held++;
    if (!first && gate < previous_gate) c.gate_back++;
    if (!first && get < previous_get) c.get_back++;
    first = false;
    previous_gate = gate;
    previous_get = get;
    c.get = get;
    c.gate = gate;
    c.put = put;
  }
  std::fprintf(stderr, kTitleD3dGateWatchLine, c.samples, c.held, c.past, c.unset,
               word(TD3P_GATE_COUNT).load(std::memory_order_acquire), c.gate_back, c.get_back, c.get, c.gate, c.put);
}

// Installs the log once; 1 when the watcher runs.
uint32_t StartGateLog() {
  gpu::RecordedNeighbours& n = gpu::Neighbours();
  std::atomic_ref<GateFn> entry(n.gate);
  if (entry.load() == LoggedGate) return 0;
  s_real_gate.store(entry.load());
  entry.store(LoggedGate);
  std::thread(Watch).detach();
  return 1;
}

}  // namespace

extern "C" {

// (install the log, start the watcher) / say GATE / ret
void sub_003D3C00(void) {
  RECOMP_ENTRY(TD3P_GATE_CODE);
  g_regs.eax = StartGateLog();
  td3s::say(TD3P_SOUND_TEXTS, TD3P_SOUND_T_GATE, 0x003D3C10);
  RECOMP_RET(0);
}

}  // extern "C"
