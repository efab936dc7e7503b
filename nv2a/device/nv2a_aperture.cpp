// The model's start, the aperture trap and the register access functions
// that generated code and hand-written replacements call.
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/dispatcher.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "nv2a/device/nv2a.h"
#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/x86_access.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"

namespace {

constexpr uint64_t APERTURE_SIZE = XBOX_NV2A_SIZE;
constexpr uint64_t PRAMIN_OFFSET = 0x700000, PRAMIN_SIZE = 0x100000;
constexpr uint64_t VRAM_SIZE = XBOX_CONTIG_SIZE;
constexpr uint64_t USER_DMA_GET = 0x800044;  // channel 0: the get pointer the game polls
constexpr uint32_t POLL_YIELDS = 33;          // repeated reads that only yield before naps begin
constexpr uint32_t POLL_NAP_US = 100;
constexpr uint32_t UNDECODED_LINES = 20;
constexpr uint32_t NV2A_IRQ_LINE = 3;

struct Aperture {
  std::atomic<uint8_t*> base{nullptr};
  // NV2A_MMIO_TRACE lines left; -1 until read. Decrements may be lost to a
  // race, which only changes how many lines are printed.
  std::atomic<int64_t> trace_budget{-1};
  std::atomic<uint32_t> undecoded{0};
};

Aperture s;

// The thread's previous register read and how often in a row it repeated.
constinit thread_local uint64_t t_prev_offset = ~0ull;
constinit thread_local uint32_t t_repeat = 0;

void read_trace_budget() {
  if (s.trace_budget.load(std::memory_order_relaxed) < 0)
    s.trace_budget.store(vxm_env_int("NV2A_MMIO_TRACE", 0), std::memory_order_relaxed);
}

// Fault-path safe: the budget is read at start, before the trap exists.
void trace(const char* word, uint64_t offset, unsigned width, uint64_t value) {
  if (s.trace_budget.load(std::memory_order_relaxed) <= 0) return;
  if (s.trace_budget.fetch_sub(1, std::memory_order_relaxed) <= 0) return;
  SigText(2).str("  [NV2A] ").str(word).str(" +0x").hex(offset, 6).chr('/').dec(width).str(" = 0x")
      .hex(value, 8).chr('\n');
}

uint64_t monotonic_us() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// A guest thread spinning on a status register gives the others (and the
// FIFO thread) the CPU: it yields at first, then naps with the CPU released.
void pace_polling(uint64_t offset) {
  if (!vcpu_self()) return;
  vcpu_check_preempt();
  if (offset == t_prev_offset) {
    if (++t_repeat < POLL_YIELDS) {
      vcpu_yield_any();
    } else {
      const uint64_t start = monotonic_us();
      vcpu_block_begin();
      vcpu_nap_us(POLL_NAP_US);
      vcpu_block_end();
      nv2a_pace_nap(monotonic_us() - start);
    }
  } else {
    t_repeat = 0;
    if (offset == USER_DMA_GET) vcpu_yield_any();
  }
  t_prev_offset = offset;
}

uint64_t register_read(uint64_t offset, unsigned width) {
  const uint64_t value = nv2a_vk_mmio_read(offset, width) & (width >= 8 ? ~0ull : (1ull << (8 * width)) - 1);
  pace_polling(offset);
  trace("read ", offset, width, value);
  return value;
}

void register_write(uint64_t offset, uint64_t value, unsigned width) {
  trace("write", offset, width, value);
  nv2a_vk_mmio_write(offset, value, width);
}

uint64_t trap_read(void* user, unsigned width) {
  return register_read(*static_cast<uint64_t*>(user), width);
}

void trap_write(void* user, uint64_t value, unsigned width) {
  register_write(*static_cast<uint64_t*>(user), value, width);
}

constexpr X86AccessOps kTrapOps = {trap_read, trap_write};

void log_undecoded(uint64_t offset, const uint8_t* code) {
  if (s.undecoded.fetch_add(1, std::memory_order_relaxed) >= UNDECODED_LINES) return;
  SigText line(2);
  line.str("[NV2A] undecoded register access at +0x").hex(offset, 6).chr(':');
  for (int i = 0; i < 6; ++i) line.chr(' ').hex(code[i], 2);
  line.chr('\n');
}

// The vectored handler: a guest load or store on a register page.
int32_t aperture_trap(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  uint8_t* base = s.base.load(std::memory_order_acquire);
  if (!base || rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2)
    return W32_EXCEPTION_CONTINUE_SEARCH;
  uint64_t offset = rec->parameters[1] - reinterpret_cast<uint64_t>(base);
  if (offset >= APERTURE_SIZE) return W32_EXCEPTION_CONTINUE_SEARCH;
  const auto* code = reinterpret_cast<const uint8_t*>(info->context->rip);
  if (x86_access_emulate(code, info->context, &kTrapOps, &offset) > 0)
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  log_undecoded(offset, code);
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

void raise_line(int level) { xbox_InterruptLine(NV2A_IRQ_LINE, level); }

int display_mode_hook(uint32_t mode, uint32_t format, uint32_t pitch, uint32_t framebuffer) {
  return nv2a_vk_set_display_mode(mode, format, pitch, framebuffer);
}

// Present, not empty and a non-zero decimal number.
uint8_t env_flag(const char* name) {
  const char* v = getenv(name);
  return v && *v && strtol(v, nullptr, 10) != 0 ? 1 : 0;
}

int32_t render_scale_from(const NV2AStartParams* params) {
  if (params && params->render_scale) return static_cast<int32_t>(params->render_scale);
  const char* v = getenv("NV2A_SCALE");
  const long scale = v && *v ? strtol(v, nullptr, 10) : 1;
  return scale >= 1 && scale <= INT32_MAX ? static_cast<int32_t>(scale) : 1;
}

}  // namespace

int xbox_Nv2aVkStart(const NV2AStartParams* params) {
  auto* memory = static_cast<uint8_t*>(xbox_GetMemoryOffset());
  uint8_t* aperture = memory ? static_cast<uint8_t*>(xbox_Nv2aAperture()) : nullptr;
  if (!memory || !aperture) {
    fprintf(stderr, "[NV2A] memory layout not ready\n");
    return -1;
  }
  read_trace_budget();
  s.base.store(aperture, std::memory_order_release);

  NV2AVkInitParams init = {};
  init.vram = memory + XBOX_CONTIG_BASE;
  init.vram_size = VRAM_SIZE;
  init.ramin = aperture + PRAMIN_OFFSET;
  init.irq_line = raise_line;
  init.render_scale = render_scale_from(params);
  init.refresh_rate = params ? params->refresh_rate : 0;
  init.null_renderer = params ? params->null_renderer : 0;
  init.validation = env_flag("NV2A_VK_VALIDATION");
  init.stats = env_flag("NV2A_STATS");

  memset(aperture, 0, APERTURE_SIZE);
  AddVectoredExceptionHandler(1, aperture_trap);
  DWORD old;
  if (!VirtualProtect(aperture, PRAMIN_OFFSET, W32_PAGE_NOACCESS, &old) ||
      !VirtualProtect(aperture + PRAMIN_OFFSET + PRAMIN_SIZE, APERTURE_SIZE - PRAMIN_OFFSET - PRAMIN_SIZE,
                      W32_PAGE_NOACCESS, &old)) {
    fprintf(stderr, "[NV2A] cannot trap the register aperture\n");
    return -1;
  }

  // The tiled view is tracked only when it really shows the window's memory.
  void* alias = xbox_TiledAlias();
  nv2a_dirty_init(init.vram, VRAM_SIZE, alias, alias ? VRAM_SIZE : 0);
  xbox_GuestDmaWriteHook = nv2a_dirty_dma_write;
  xbox_DisplayModeHook = display_mode_hook;

  if (nv2a_vk_init(&init) != 0) return -1;
  fprintf(stderr, "[NV2A] tarvo NV2A model up: Vulkan renderer, scale %dx\n", init.render_scale);
  return 0;
}

int nv2a_reg_live(void) { return s.base.load(std::memory_order_relaxed) ? 1 : 0; }

uint32_t nv2a_reg_read32(uint32_t offset) {
  read_trace_budget();
  return static_cast<uint32_t>(register_read(offset, 4));
}

void nv2a_reg_write32(uint32_t offset, uint32_t value) {
  read_trace_budget();
  register_write(offset, value, 4);
}
