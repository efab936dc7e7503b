// The graphics engine around its methods: the PGRAPH register block with its
// dirty map and RDI window, channel context switches, start-up, and the
// renderer registry with the accessors that forward to the current renderer.
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

namespace {

// Guest accesses reach the engine through pgraph_read and pgraph_write, which hold the PGRAPH lock
// and treat a register as a plain cell of regs unless a case gives it a side effect. Interrupt
// acknowledgement, buffer flips and context switches change wait flags or registers and then kick
// the FIFO or raise an interrupt. Renderers enter a table of slots, g_config.renderer names one,
// and pgraph_init_thread makes it pg->renderer, falling back if it fails. The accessors at the end
// take renderer_lock and forward to that pointer, so they depend on the choice made there.
constexpr uint32_t CTX_CONTROL = 0x144;
constexpr uint32_t CTX_CONTROL_CHID_VALID = 1u << 16;
constexpr uint32_t INCREMENT = 0x71C;
constexpr uint32_t INCREMENT_READ_3D = 1u << 1;
constexpr uint32_t RDI_INDEX = 0x750;
constexpr uint32_t RDI_DATA = 0x754;
constexpr uint32_t CHANNEL_CTX_POINTER = 0x784;
constexpr uint32_t CHANNEL_CTX_TRIGGER = 0x788;
constexpr uint32_t CONTROL_3 = 0x1958;
constexpr uint32_t CONTROL_3_SHADEMODE = 1u << 7;

constexpr unsigned RDI_SELECT_CONSTANTS_0 = 0x17;
constexpr unsigned RDI_SELECT_CONSTANTS_1 = 0xCC;
constexpr uint32_t RDI_ADDRESS_MASK = 0x7FF;  // bits 2-12 of 0x750

// Indexed by the entry's type. The table stores bare pointers and owns nothing, so an entry must
// outlive its registration.
struct Registry {
  const PGRAPHRendererEntry* slots[PGRAPH_RENDERER_SLOTS];
};
// Zeroed before dynamic initialisers run, so a registration made before main is not wiped,
// whatever the order of the initialisers.
Registry s_registry;

// The Null renderer registers before main; the Vulkan one from its library.
[[maybe_unused]] const bool s_null_registered = [] {
  pgraph_renderer_register(&pgraph_null_renderer);
  return true;
}();

// The setting is a plain integer that start-up code here also stores to; atomic_ref keeps loads
// and stores from different threads whole.
int32_t configured_id() { return std::atomic_ref<int32_t>(g_config.renderer).load(); }

// Null means either an id out of range or an empty slot. The id comes from configuration, so
// negative values are checked too.
const PGRAPHRendererEntry* slot(int32_t id) {
  return id >= 0 && id < static_cast<int32_t>(PGRAPH_RENDERER_SLOTS) ? s_registry.slots[id] : nullptr;
}

void kick(NV2ADeviceState* d) { pfifo_kick(d); }

// Four addresses make one constant, and its components are stored in reverse: address 5 is row 1,
// component 3 - 1 = 2. An unknown select reads as 0.
uint32_t rdi_read(NV2APgraphState* pg, unsigned select, unsigned address) {
  if (select != RDI_SELECT_CONSTANTS_0 && select != RDI_SELECT_CONSTANTS_1) {
    static LogBudget budget(8);
    if (budget.take()) fprintf(stderr, "nv2a: unknown rdi read select 0x%x address 0x%x\n", select, address);
    return 0;
  }
  // The window reaches 2047 words; past the 192 constants it reads 0.
  if (address >= NV2A_VERTEX_CONSTANTS * 4) return 0;
  return pg->vertex_constants[address / 4][3 - address % 4];
}

// One access through the RDI window; the address field then advances.
uint32_t rdi_access(NV2APgraphState* pg, bool write, uint32_t value) {
  // With 0x170014 in the index register, select is 0x17 and address is 5; after the access the
  // register holds 0x170018.
  uint32_t index = pg->regs[RDI_INDEX];
  unsigned select = (index >> 16) & 0x1FF, address = (index >> 2) & RDI_ADDRESS_MASK;
  uint32_t result = 0;
  if (write) {
    pgraph_rdi_write(pg, select, address, value);
  } else {
    result = rdi_read(pg, select, address);
  }
  // The sum is masked before it is merged, so address 0x7FF wraps to 0 and does not carry into the
  // bits above the field.
  uint32_t next = (index & ~(RDI_ADDRESS_MASK << 2)) | (((address + 1) & RDI_ADDRESS_MASK) << 2);
  pgraph_reg_write(pg, RDI_INDEX, next);
  return result;
}

void write_interrupt_status(NV2ADeviceState* d, uint32_t value) {
  NV2APgraphState* pg = &d->pgraph;
  // Writing a 1 clears that pending bit and a 0 leaves it. The wait flags below are dropped once
  // their interrupt is no longer pending, and the kick comes last so that the FIFO sees the new
  // state.
  pg->pending_interrupts &= ~value;
  if (!(pg->pending_interrupts & NV_PGRAPH_INTR_ERROR)) {
    if (pg->waiting_for_nop && nv2a_pace_enabled()) nv2a_pace_nop(0);
    pg->waiting_for_nop = 0;
  }
  if (!(pg->pending_interrupts & NV_PGRAPH_INTR_CONTEXT_SWITCH)) pg->waiting_for_context_switch = 0;
  kick(d);
}

void increment_read_buffer(NV2ADeviceState* d, uint32_t value) {
  if (!(value & INCREMENT_READ_3D)) return;
  NV2APgraphState* pg = &d->pgraph;
  uint32_t surface = pg->regs[NV_PGRAPH_SURFACE];
  uint32_t count = (surface >> 28) & 7;
  // A buffer count of 0 has no next buffer: the index stays.
  if (count != 0) {
    // Bits 24-26 hold the read index and bits 28-30 the count. With count 3 and index 2, (2 + 1) %
    // 3 gives 0.
    uint32_t read = (((surface >> 24) & 7) + 1) % count;
    pgraph_reg_write_field(pg, NV_PGRAPH_SURFACE, 7u << 24, read << 24);
  }
  nv2a_profile_increment();
  if (nv2a_pace_enabled()) nv2a_pace_release();
  kick(d);
}

}  // namespace

// The library's own end for programs without the shell's message box.
extern "C" __attribute__((weak)) void nv2a_renderer_fatal(const char* message) {
  fprintf(stderr, "%s\n", message);
  fflush(stderr);
  exit(1);
}

// ---- Events -------------------------------------------------------------------------------

void nv2a_event_set(NV2AEvent* e) {
  {
    // Changing the flag under the lock closes the gap between a waiter's test and its sleep;
    // without it the notification could be lost.
    std::lock_guard<std::mutex> lk(e->lock);
    e->flag = 1;
  }
  e->cond.notify_all();
}

void nv2a_event_reset(NV2AEvent* e) {
  std::lock_guard<std::mutex> lk(e->lock);
  e->flag = 0;
}

// The flag is not consumed: later waits return at once until nv2a_event_reset. The predicate also
// covers a set that came before the wait, and spurious wake-ups.
void nv2a_event_wait(NV2AEvent* e) {
  std::unique_lock<std::mutex> lk(e->lock);
  e->cond.wait(lk, [e] { return e->flag != 0; });
}

// ---- Dirty-register map ------------------------------------------------------------------

void pgraph_reg_write(NV2APgraphState* pg, uint32_t reg, uint32_t value) { pgraph_reg_set(pg, reg, value); }

// The value must already be shifted to its field's position; bits outside the mask keep their old
// contents.
void pgraph_reg_write_field(NV2APgraphState* pg, uint32_t reg, uint32_t mask, uint32_t value) {
  pgraph_reg_write(pg, reg, (pg->regs[reg] & ~mask) | (value & mask));
}

bool pgraph_reg_dirty(const NV2APgraphState* pg, uint32_t reg) {
  // One map word covers 0x100 bytes of registers, one bit per 32-bit register: 0x1958 is word
  // 0x19, bit 0x58 / 4 = 22.
  return (pg->dirty_regs[reg >> 8] >> ((reg & 0xFF) / 4)) & 1;
}

void pgraph_clear_dirty_reg_map(NV2APgraphState* pg) { memset(pg->dirty_regs, 0, sizeof pg->dirty_regs); }

// ---- Register block -------------------------------------------------------------------------

uint64_t pgraph_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  NV2APgraphState* pg = &d->pgraph;
  std::lock_guard<std::mutex> lk(pg->lock);
  switch (addr) {
    case NV_PGRAPH_INTR: return pg->pending_interrupts;
    case NV_PGRAPH_INTR_EN: return pg->enabled_interrupts;
    // This read has a side effect: it advances the RDI address, so two reads in a row return
    // neighbouring words.
    case RDI_DATA: return rdi_access(pg, false, 0);
    default: return pg->regs[addr];
  }
}

void pgraph_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  NV2APgraphState* pg = &d->pgraph;
  uint32_t v = static_cast<uint32_t>(val);
  // The FIFO lock is taken before the PGRAPH lock; code that needs both must keep this order or
  // risk a deadlock. Both are still held when the helpers below call kick.
  std::lock_guard<std::mutex> fifo(d->pfifo.lock);
  std::lock_guard<std::mutex> lk(pg->lock);
  switch (addr) {
    case NV_PGRAPH_INTR: write_interrupt_status(d, v); break;
    case NV_PGRAPH_INTR_EN: pg->enabled_interrupts = v; break;
    case INCREMENT: increment_read_buffer(d, v); break;
    case RDI_DATA: rdi_access(pg, true, v); break;
    case CHANNEL_CTX_TRIGGER:
      if (v & 1) {
        uint32_t word;
        // The pointer's low 16 bits count 16-byte units into instance memory, so 0x1234 means
        // offset 0x12340. One word is loaded from there, as the channel's user context.
        uint64_t at = static_cast<uint64_t>(pg->regs[CHANNEL_CTX_POINTER] & 0xFFFF) * 16;
        memcpy(&word, d->ramin_ptr + at, sizeof word);
        pgraph_reg_write(pg, NV_PGRAPH_CTX_USER, word);
      }
      break;
    default:
      pgraph_reg_write(pg, static_cast<uint32_t>(addr), v);
      if (addr == NV_PGRAPH_FIFO) kick(d);
      break;
  }
}

void pgraph_rdi_write(NV2APgraphState* pg, unsigned select, unsigned address, uint32_t value) {
  if (select != RDI_SELECT_CONSTANTS_0 && select != RDI_SELECT_CONSTANTS_1) return;
  if (address >= NV2A_VERTEX_CONSTANTS * 4) return;
  uint32_t& cell = pg->vertex_constants[address / 4][3 - address % 4];
  // Compared before the store, so rewriting the same value does not mark the row. An earlier mark
  // is left standing.
  if (cell != value) pg->vertex_constants_dirty[address / 4] = true;
  cell = value;
}

// Unlike a read through the register window, this leaves the RDI index where it was.
uint32_t pgraph_rdi_read(NV2APgraphState* pg, unsigned select, unsigned address) {
  return rdi_read(pg, select, address);
}

// The caller must hold the PGRAPH lock. It is released and retaken inside, so anything read from
// pg before the call may be stale afterwards. Nothing happens when the context is valid and
// already belongs to this channel.
void pgraph_context_switch(NV2ADeviceState* d, unsigned channel_id) {
  NV2APgraphState* pg = &d->pgraph;
  bool valid = pg->regs[CTX_CONTROL] & CTX_CONTROL_CHID_VALID;
  if (valid && ((pg->regs[NV_PGRAPH_CTX_USER] >> 24) & 0x1F) == channel_id) return;
  // Puts the wanted channel in bits 20-24 for the interrupt handler: channel 3 is stored as
  // 0x300000.
  pgraph_reg_write_field(pg, NV_PGRAPH_TRAPPED_ADDR, 0x1Fu << 20, channel_id << 20);
  // Set before the interrupt is raised. Set later, it could follow the guest's acknowledgement,
  // which clears it, and the wait would then have nothing to end it.
  std::atomic_ref<uint8_t>(pg->waiting_for_context_switch).store(1);
  // Lock order: the device lock comes before the PGRAPH lock.
  pg->lock.unlock();
  bql_lock();
  pg->pending_interrupts |= NV_PGRAPH_INTR_CONTEXT_SWITCH;
  nv2a_update_irq(d);
  bql_unlock();
  pg->lock.lock();
}

// ---- Start-up -----------------------------------------------------------------------------

void pgraph_init(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  g_nv2a = d;
  nv2a_event_reset(&pg->flush_complete);
  nv2a_event_reset(&pg->present_complete);
  nv2a_event_reset(&pg->renderer_switch_complete);
  std::lock_guard<std::mutex> lk(pg->lock);
  pg->flush_pending = 0;
  pg->present_request = 0;
  pg->framebuffer_in_use = 0;
  pg->renderer_switch_phase = PGRAPH_SWITCH_IDLE;
  pgraph_reg_write_field(pg, CONTROL_3, CONTROL_3_SHADEMODE, CONTROL_3_SHADEMODE);
  pg->flip_count = 0;
  pg->open_primitive = 0;
  for (PGRAPHVertexAttr& attr : pg->vertex_attrs) {
    // Reserved, not committed: the pages appear as inline vertices fill them.
    if (!attr.inline_buffer) {
      void* p = mmap(nullptr, NV2A_INLINE_BUFFER_BYTES, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p == MAP_FAILED) {
        fprintf(stderr, "nv2a: fatal: %s\n", "cannot reserve the inline vertex buffers");
        exit(1);
      }
      attr.inline_buffer = static_cast<float*>(p);
    }
    attr.inline_buffer_filled = false;
  }
  pgraph_kelvin_init(pg);
  // Comes last so that the register writes made during start-up do not count as changes.
  pgraph_clear_dirty_reg_map(pg);
}

// True means the slot is filled and its init, if it has one, reported no error. pg->renderer is
// set before init runs and stays set on failure, until another attempt replaces it.
bool pgraph_try_configured_renderer(NV2APgraphState* pg) {
  NV2ADeviceState* d = nv2a_vk_state();
  const PGRAPHRendererEntry* entry = slot(configured_id());
  pg->renderer = entry;
  if (!entry) {
    fprintf(stderr, "nv2a error: %s\n", "Configured renderer not available");
    return false;
  }
  if (!entry->ops.init) return true;
  NV2AError* err = nullptr;
  entry->ops.init(d, &err);
  if (err) {
    fprintf(stderr, "nv2a error: %s\n", err->msg ? err->msg : "");
    error_free(err);
    return false;
  }
  return true;
}

void pgraph_init_thread(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  if (pgraph_try_configured_renderer(pg)) return;
  int32_t fallback = slot(PGRAPH_RENDERER_VULKAN) ? PGRAPH_RENDERER_VULKAN : PGRAPH_RENDERER_NULL;
  if (fallback == PGRAPH_RENDERER_NULL) fprintf(stderr, "Warning: No available renderer\n");
  // A fallback equal to the configured id has just failed and is not tried again. A configured
  // Vulkan renderer whose init fails therefore goes straight to the fatal message.
  if (fallback != configured_id()) {
    std::atomic_ref<int32_t>(g_config.renderer).store(fallback);
    if (pgraph_try_configured_renderer(pg)) {
      fprintf(stderr, "nv2a: Switched to default renderer: %s\n", pg->renderer->name);
      return;
    }
  }
  fprintf(stderr, "Fatal error: cannot initialize renderer\n");
  nv2a_renderer_fatal("No Vulkan device could be used.");
}

void pgraph_destroy(NV2APgraphState* pg) {
  // Runs while pg->renderer and the inline buffers still exist; both are torn down after it.
  if (auto finalize = pgraph_ops(pg->renderer).finalize) finalize(nv2a_vk_state());
  pg->renderer = nullptr;
  for (PGRAPHVertexAttr& attr : pg->vertex_attrs) {
    if (attr.inline_buffer) munmap(attr.inline_buffer, NV2A_INLINE_BUFFER_BYTES);
    // Cleared so that a later pgraph_init maps a new buffer rather than reusing the unmapped
    // address.
    attr.inline_buffer = nullptr;
  }
}

// ---- Registry --------------------------------------------------------------------------------

void pgraph_renderer_register(const PGRAPHRendererEntry* entry) {
  // A second registration of the same type replaces the first; a null entry or a type beyond the
  // table is ignored.
  if (entry && entry->type < PGRAPH_RENDERER_SLOTS) s_registry.slots[entry->type] = entry;
}

// Empties the slot alone: a pg->renderer already pointing at the entry is not changed.
void pgraph_renderer_unregister(uint32_t id) {
  if (id < PGRAPH_RENDERER_SLOTS) s_registry.slots[id] = nullptr;
}

extern "C" void* nv2a_context_init(void) {
  if (!slot(configured_id())) {
    int32_t id = PGRAPH_RENDERER_VULKAN;
    if (!slot(id)) {
      fprintf(stderr, "Warning: No available renderer\n");
      id = PGRAPH_RENDERER_NULL;
    }
    std::atomic_ref<int32_t>(g_config.renderer).store(id);
    fprintf(stderr, "Warning: Configured renderer unavailable. Switching to %s.\n",
            slot(id) ? slot(id)->name : "none");
  }
  void* result = nullptr;
  // Runs early_init for the registered renderers that have one, not just the configured one. The
  // result is Vulkan's, or null if it is absent or has no such hook.
  for (uint32_t id = 0; id < PGRAPH_RENDERER_SLOTS; id++) {
    const PGRAPHRendererEntry* e = s_registry.slots[id];
    if (e && e->ops.early_init) {
      void* r = e->ops.early_init();
      if (id == PGRAPH_RENDERER_VULKAN) result = r;
    }
  }
  return result;
}

// ---- Accessors (any thread) ---------------------------------------------------------------------

extern "C" uint32_t nv2a_get_framebuffer_surface(void) {
  NV2ADeviceState* d = nv2a_vk_state();
  VcpuHostSection section;
  std::lock_guard<std::mutex> lk(d->pgraph.renderer_lock);
  // Marked in use even if 0 is returned, so nv2a_release_framebuffer_surface is needed either way.
  d->pgraph.framebuffer_in_use = 1;
  auto get = pgraph_ops(d->pgraph.renderer).get_framebuffer_surface;
  return get ? static_cast<uint32_t>(get(d)) : 0;
}

extern "C" void nv2a_release_framebuffer_surface(void) {
  NV2ADeviceState* d = nv2a_vk_state();
  VcpuHostSection section;
  {
    std::lock_guard<std::mutex> lk(d->pgraph.renderer_lock);
    d->pgraph.framebuffer_in_use = 0;
  }
  // Notified after the lock is dropped, so a woken thread can take it without first blocking on
  // this one.
  d->pgraph.framebuffer_released.notify_all();
}

// Callers hold the device lock; the renderer lock comes before it.
extern "C" void nv2a_set_surface_scale_factor(uint32_t scale) {
  NV2ADeviceState* d = nv2a_vk_state();
  bool held = bql_locked();
  // State guarded by the device lock may change during this call, since a caller's hold is given
  // up and retaken. The inner scope ends first, so the renderer lock is free again by then.
  if (held) bql_unlock();
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> lk(d->pgraph.renderer_lock);
    if (auto set = pgraph_ops(d->pgraph.renderer).set_surface_scale_factor) set(d, scale);
  }
  if (held) bql_lock();
}

extern "C" uint32_t nv2a_get_surface_scale_factor(void) {
  NV2ADeviceState* d = nv2a_vk_state();
  bool held = bql_locked();
  if (held) bql_unlock();
  // The answer when the current renderer offers no scale query.
  uint32_t scale = 1;
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> lk(d->pgraph.renderer_lock);
    if (auto get = pgraph_ops(d->pgraph.renderer).get_surface_scale_factor) scale = get(d);
  }
  if (held) bql_lock();
  return scale;
}
