// The device state behind the register aperture, the block table and the
// locked dispatch, and the small blocks whose whole behaviour is a few
// registers: PMC, PBUS, PFB, PCRTC, PVIDEO and the silent ones.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

namespace {

// PRAMIN fills exactly one 1 MB step of the aperture, so the dispatch can recognise it by the
// offset's upper bits alone.
constexpr uint64_t PRAMIN_OFFSET = 0x700000;
constexpr uint64_t PRAMIN_SIZE = 0x100000;

// The interrupt pair of PMC, PFIFO, PGRAPH and PCRTC.
constexpr uint32_t INTR_0 = 0x100;
// Offsets are relative to the block, so the same pair serves the four blocks through
// nv2a_intr_read and nv2a_intr_write.
constexpr uint32_t INTR_EN_0 = 0x140;

constexpr uint32_t PMC_BOOT_0 = 0x000;
constexpr uint32_t PMC_ID = 0x02A000A3;

constexpr uint32_t PBUS_PCI_ID = 0x800;
constexpr uint32_t PBUS_PCI_COMMAND = 0x804;
constexpr uint32_t PBUS_PCI_CLASS = 0x808;

constexpr uint32_t PFB_CSTATUS = 0x20C;
constexpr uint32_t PFB_WBC = 0x410;
// Tile registers repeat every 16 bytes: tile 2 has its control word at 0x260 and its limit at
// 0x264.
constexpr uint32_t PFB_TILE = 0x240;
constexpr uint32_t PFB_TLIMIT = 0x244;
constexpr unsigned PFB_TILES = 8;

constexpr uint32_t PCRTC_START = 0x800;
constexpr uint32_t PCRTC_RASTER = 0x808;
// Keeps 27 bits, an offset within 128 MB.
constexpr uint32_t PCRTC_START_MASK = 0x7FFFFFF;

constexpr uint32_t PVIDEO_BUFFER = 0x700;
constexpr uint32_t PVIDEO_STOP = 0x704;

// The device context: the lock with its per-thread held byte, the start
// record's copy, and the state.
struct DeviceContext {
  std::mutex lock;
  NV2AVkInitParams params{};
  NV2ADeviceState state{};
};
// Never destroyed: model threads wait on its conditions until the process
// ends, and destroying a condition with waiters blocks the exit. Made on
// first use, so the state's address is valid at any time.
DeviceContext& ctx() {
  static DeviceContext* c = new DeviceContext;
  return *c;
}
// One per thread, so bql_locked answers for the caller alone and needs no synchronisation.
thread_local uint8_t t_bql_held = 0;

}  // namespace

extern "C" {
NV2ADeviceState* g_nv2a = nullptr;
// Raised with each write to PCRTC_START, even when the address stays the same.
uint32_t nv2a_pcrtc_start_writes = 0;
uint32_t nv2a_ext_pictures = 0;
uint32_t nv2a_ext_presented = 0;
uint64_t nv2a_present_due_us = 0;
uint64_t nv2a_host_presents = 0;
uint64_t nv2a_host_present_blank = 0;
uint8_t nv2a_draws_off = 0;

NV2ADeviceState* nv2a_vk_state(void) { return &ctx().state; }

// The mutex is not recursive: a thread that already holds it must not call this again. bql_locked
// tells whether it does.
void bql_lock(void) {
  ctx().lock.lock();
  t_bql_held = 1;
}

void bql_unlock(void) {
  // Cleared while the lock is still held, so the byte is not left set on a thread that has let go.
  t_bql_held = 0;
  ctx().lock.unlock();
}

uint8_t bql_locked(void) { return t_bql_held; }
}  // extern "C"

const NV2AVkInitParams* nv2a_params(void) { return &ctx().params; }

// Copies the record, so the caller's own may go away afterwards. No lock is taken, and
// nv2a_update_irq reads the copy, so set it before interrupts can be updated.
void nv2a_device_set_params(const NV2AVkInitParams* params) { ctx().params = *params; }

// ---- Dispatch ------------------------------------------------------------------------

extern "C" const NV2ARegisterBlock blocktable[NV2A_NUM_BLOCKS] = {
    {"PMC", 0x000000, 0x1000, pmc_read, pmc_write},
    {"PBUS", 0x001000, 0x1000, pbus_read, pbus_write},
    {"PFIFO", 0x002000, 0x2000, pfifo_read, pfifo_write},
    {nullptr, 0, 0, nullptr, nullptr},
    {"PRMA", 0x007000, 0x1000, prma_read, prma_write},
    {"PVIDEO", 0x008000, 0x1000, pvideo_read, pvideo_write},
    {"PTIMER", 0x009000, 0x1000, ptimer_read, ptimer_write},
    {"PCOUNTER", 0x00A000, 0x1000, pcounter_read, pcounter_write},
    {"PVPE", 0x00B000, 0x1000, pvpe_read, pvpe_write},
    {"PTV", 0x00D000, 0x1000, ptv_read, ptv_write},
    {"PRMFB", 0x0A0000, 0x20000, prmfb_read, prmfb_write},
    {"PRMVIO", 0x0C0000, 0x1000, prmvio_read, prmvio_write},
    {"PFB", 0x100000, 0x1000, pfb_read, pfb_write},
    {"PSTRAPS", 0x101000, 0x1000, pstraps_read, pstraps_write},
    {"PGRAPH", 0x400000, 0x2000, pgraph_read, pgraph_write},
    {"PCRTC", 0x600000, 0x1000, pcrtc_read, pcrtc_write},
    {"PRMCIO", 0x601000, 0x1000, prmcio_read, prmcio_write},
    {"PRAMDAC", 0x680000, 0x1000, pramdac_read, pramdac_write},
    {"PRMDIO", 0x681000, 0x1000, prmdio_read, prmdio_write},
    {nullptr, 0, 0, nullptr, nullptr},
    {"USER", 0x800000, 0x800000, user_read, user_write},
};

namespace {

// Rows of size 0 are fillers that keep the table's numbering, and are skipped. Null means the
// offset falls in a gap between blocks.
const NV2ARegisterBlock* find_block(uint64_t offset) {
  for (const NV2ARegisterBlock& b : blocktable) {
    if (b.size != 0 && offset >= b.offset && offset < b.offset + b.size) return &b;
  }
  return nullptr;
}

// PRAMIN is plain guest memory: no lock. Bytes past its end read as 0 and are
// not written, so an unaligned access at the last word never touches the
// trapped USER pages behind it.
// Bytes of an access that lie in PRAMIN: 1 and 2 as given, others 32 bits.
size_t pramin_span(uint64_t addr, unsigned size) {
  if (!ctx().state.ramin_ptr || addr >= PRAMIN_SIZE) return 0;
  // Near the end the access is shortened: 4 bytes at 0xFFFFE leave 0x100000 - 0xFFFFE = 2.
  unsigned n = size == 1 ? 1 : size == 2 ? 2 : 4;
  return std::min<uint64_t>(n, PRAMIN_SIZE - addr);
}

uint64_t pramin_read(uint64_t addr, unsigned size) {
  // Starts at 0 so that bytes the copy doesn't reach read as 0; a span of 0 leaves the whole value
  // 0.
  uint32_t v = 0;
  if (size_t n = pramin_span(addr, size)) memcpy(&v, ctx().state.ramin_ptr + addr, n);
  return v;
}

void pramin_write(uint64_t addr, uint64_t val, unsigned size) {
  uint32_t v = static_cast<uint32_t>(val);
  if (size_t n = pramin_span(addr, size)) memcpy(ctx().state.ramin_ptr + addr, &v, n);
}

}  // namespace

// PRAMIN goes straight to memory; other offsets find their block and run its handler with the lock
// held. The handler gets the offset within its block: 0x600808 reaches pcrtc_read as 0x808.
// Offsets without a block read as 0.
extern "C" uint64_t nv2a_vk_mmio_read(uint64_t offset, unsigned width) {
  if ((offset & 0xFFF00000) == PRAMIN_OFFSET) return pramin_read(offset - PRAMIN_OFFSET, width);
  const NV2ARegisterBlock* b = find_block(offset);
  if (!b) return 0;
  // Declared before the lock is taken and ended after it is released, so waiting for the lock also
  // falls inside the host section.
  VcpuHostSection section;
  bql_lock();
  uint64_t v = b->read(&ctx().state, offset - b->offset, width);
  bql_unlock();
  return v;
}

extern "C" void nv2a_vk_mmio_write(uint64_t offset, uint64_t value, unsigned width) {
  if ((offset & 0xFFF00000) == PRAMIN_OFFSET) {
    pramin_write(offset - PRAMIN_OFFSET, value, width);
    return;
  }
  const NV2ARegisterBlock* b = find_block(offset);
  if (!b) return;
  VcpuHostSection section;
  // Block handlers change device state without locking of their own and rely on this lock. They
  // must not take it again.
  bql_lock();
  b->write(&ctx().state, offset - b->offset, value, width);
  bql_unlock();
}

// Call this after changing a block's pending or enabled word; otherwise PMC's summary and the
// interrupt line stay at their old level.
void nv2a_update_irq(NV2ADeviceState* d) {
  // The three summary bits are dropped and built anew from their blocks. Bits of other sources are
  // kept until the guest clears them.
  uint32_t pending = d->pmc.pending_interrupts &
                     ~(NV2A_PMC_PFIFO | NV2A_PMC_PGRAPH | NV2A_PMC_PCRTC);
  if (d->pfifo.pending_interrupts & d->pfifo.enabled_interrupts) pending |= NV2A_PMC_PFIFO;
  if (d->pcrtc.pending_interrupts & d->pcrtc.enabled_interrupts) pending |= NV2A_PMC_PCRTC;
  if (d->pgraph.pending_interrupts & d->pgraph.enabled_interrupts) pending |= NV2A_PMC_PGRAPH;
  // The timer bit follows its source too, so it falls as soon as no enabled timer interrupt is
  // pending.
  if (d->ptimer.pending & d->ptimer.enabled) {
    pending |= NV2A_PMC_PTIMER;
  } else {
    pending &= ~NV2A_PMC_PTIMER;
  }
  d->pmc.pending_interrupts = pending;
  if (ctx().params.irq_line) {
    // The line is a level, reported on each call even when unchanged. The enable word is tested as
    // a whole, not matched bit by bit against pending.
    ctx().params.irq_line(pending != 0 && d->pmc.enabled_interrupts != 0 ? 1 : 0);
  }
}

// Writes *val only when the address is one of the pair. False tells the caller to go on with its
// own registers.
bool nv2a_intr_read(uint32_t pending, uint32_t enabled, uint64_t addr, uint64_t* val) {
  if (addr == INTR_0) *val = pending;
  if (addr == INTR_EN_0) *val = enabled;
  return addr == INTR_0 || addr == INTR_EN_0;
}

bool nv2a_intr_write(NV2ADeviceState* d, uint32_t* pending, uint32_t* enabled, uint64_t addr,
                     uint64_t val) {
  // Writing 1 to a pending bit clears it: pending 5 with 1 written leaves 4. The enable word is
  // simply replaced.
  if (addr == INTR_0) {
    *pending &= ~static_cast<uint32_t>(val);
  } else if (addr == INTR_EN_0) {
    *enabled = static_cast<uint32_t>(val);
  } else {
    return false;
  }
  // Either write can change the line's level, so it is worked out again before returning.
  nv2a_update_irq(d);
  return true;
}

// ---- PMC, PBUS -----------------------------------------------------------------------

uint64_t pmc_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  uint64_t v = 0;
  if (nv2a_intr_read(d->pmc.pending_interrupts, d->pmc.enabled_interrupts, addr, &v)) return v;
  return addr == PMC_BOOT_0 ? PMC_ID : 0;
}

void pmc_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  // Clearing a PFIFO, PGRAPH or PCRTC bit here does not last while the block itself still has an
  // enabled interrupt pending: the update sets it again. The guest must clear the source. Writes
  // to other offsets are dropped.
  nv2a_intr_write(d, &d->pmc.pending_interrupts, &d->pmc.enabled_interrupts, addr, val);
}

uint64_t pbus_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  switch (addr) {
    case PBUS_PCI_ID: return d->pci_id;
    case PBUS_PCI_COMMAND: return d->pci_command;
    case PBUS_PCI_CLASS: return d->pci_class;
    default: return 0;
  }
}

void pbus_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  // Only the command word can be written; the ID and class stay as they are.
  if (addr == PBUS_PCI_COMMAND) d->pci_command = static_cast<uint32_t>(val);
}

// ---- PFB -----------------------------------------------------------------------------

uint64_t pfb_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  switch (addr) {
    // The memory size comes from the device, so a value the guest stores at this offset isn't read
    // back.
    case PFB_CSTATUS: return d->vram.size;
    case PFB_WBC: return 0;  // write-back flushes finish at once
    default: return d->pfb.regs[addr];
  }
}

void pfb_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  // The array is indexed by the register's byte offset, not by word number; nv_clip_gpu_tile_blit
  // relies on the same indexing.
  d->pfb.regs[addr] = static_cast<uint32_t>(val);
}

// Shortens a blit that would run past the end of an active tile and returns the bytes that may be
// copied in one go.
uint64_t nv_clip_gpu_tile_blit(NV2ADeviceState* d, uint64_t address, uint64_t length) {
  for (unsigned i = 0; i < PFB_TILES; i++) {
    // Bit 0 marks the tile as in use.
    if (!(d->pfb.regs[PFB_TILE + 16 * i] & 1)) continue;
    uint64_t limit = d->pfb.regs[PFB_TLIMIT + 16 * i];
    // The limit is the tile's last byte, hence the + 1: from 0x1000 with length 0x3000 and limit
    // 0x1FFF, 0x1000 bytes remain. The first tile that matches decides.
    if (address < limit && limit < address + length) return limit + 1 - address;
  }
  return length;
}

// ---- PCRTC ---------------------------------------------------------------------------

uint64_t pcrtc_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  uint64_t v = 0;
  if (nv2a_intr_read(d->pcrtc.pending_interrupts, d->pcrtc.enabled_interrupts, addr, &v)) return v;
  switch (addr) {
    case PCRTC_START: return d->pcrtc.start;
    // Each read moves the raster on by one, so a guest loop waiting for the line to change makes
    // progress.
    case PCRTC_RASTER: return d->pcrtc.raster++;
    default: return 0;
  }
}

void pcrtc_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  // The interrupt pair is tried first; a write it takes needs no further handling.
  if (nv2a_intr_write(d, &d->pcrtc.pending_interrupts, &d->pcrtc.enabled_interrupts, addr, val)) {
    return;
  }
  if (addr == PCRTC_START) {
    // Drops the upper address bits: 0x83C00000 is kept as 0x3C00000.
    d->pcrtc.start = val & PCRTC_START_MASK;
    // Atomic because the counter is a global that code outside the device lock can read.
    std::atomic_ref<uint32_t>(nv2a_pcrtc_start_writes).fetch_add(1);
  }
}

// ---- PVIDEO --------------------------------------------------------------------------

uint64_t pvideo_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  // Stop always reads as 0, since the write acts at once and its value isn't kept.
  return addr == PVIDEO_STOP ? 0 : d->pvideo.regs[addr];
}

void pvideo_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  if (addr == PVIDEO_STOP) {
    // Bit 0 stops the overlay by clearing the buffer register; without that bit the write does
    // nothing.
    if (val & 1) d->pvideo.regs[PVIDEO_BUFFER] = 0;
    return;
  }
  d->pvideo.regs[addr] = static_cast<uint32_t>(val);
}

// ---- Blocks that answer nothing -------------------------------------------------------

#define NV2A_SILENT_BLOCK(name)                                                   \
  uint64_t name##_read(NV2ADeviceState*, uint64_t, unsigned) { return 0; }        \
  void name##_write(NV2ADeviceState*, uint64_t, uint64_t, unsigned) {}
// The dispatch calls a block's handlers without a null check, so even a block without behaviour
// needs both functions.
NV2A_SILENT_BLOCK(prma)
NV2A_SILENT_BLOCK(pcounter)
NV2A_SILENT_BLOCK(pvpe)
NV2A_SILENT_BLOCK(ptv)
NV2A_SILENT_BLOCK(prmfb)
NV2A_SILENT_BLOCK(pstraps)
#undef NV2A_SILENT_BLOCK

// ---- DMA objects in PRAMIN -------------------------------------------------------------

NV2ADmaObject nv_dma_load(NV2ADeviceState* d, uint64_t dma_obj_address) {
  NV2ADmaObject obj{};
  // An object is three words, 12 bytes. Subtracting from the size rather than adding to the
  // address keeps a huge address from wrapping past the test. A rejected address returns an
  // all-zero object, whose limit of 0 makes nv_dma_map give an empty range.
  if (dma_obj_address > d->ramin.size || d->ramin.size - dma_obj_address < 12) {
    // Static, so all calls share one budget instead of starting a new one each time.
    static LogBudget budget(8);
    if (budget.take()) vxm_log("[NV2A] DMA object at 0x%llX outside PRAMIN\n",
                               static_cast<unsigned long long>(dma_obj_address));
    return obj;
  }
  uint32_t w[3];
  memcpy(w, d->ramin_ptr + dma_obj_address, sizeof w);
  uint32_t flags = w[0];
  // The first word packs three fields. 0x12330002 gives adjust 0x123, target 3 and class 0x002.
  uint32_t adjust = flags >> 20;
  obj.dma_class = flags & 0xFFF;
  obj.dma_target = (flags >> 16) & 3;
  // The base is page-aligned and adjust fills its low 12 bits: a third word of 0x00ABC003 with
  // adjust 0x123 gives 0x00ABC123.
  obj.address = (w[2] & 0xFFFFF000u) | adjust;
  obj.limit = w[1];
  return obj;
}

// Returns a host pointer into video memory and the number of bytes usable from it. Callers must
// stay within *len, which may be 0.
void* nv_dma_map(NV2ADeviceState* d, uint64_t dma_obj_address, uint64_t* len) {
  NV2ADmaObject obj = nv_dma_load(d, dma_obj_address);
  uint32_t adjust = static_cast<uint32_t>(obj.address & 0xFFF);
  // Cuts the base to the 128 MB window but keeps the offset in the page: 0x83FFF123 becomes
  // 0x3FFF123. With 64 MB of memory, 0xEDD bytes are left from there.
  uint64_t addr = (obj.address & 0x7FFF000) | adjust;
  // The limit is the guest's word: cut it so [0, limit) stays in the window.
  uint64_t room = addr < d->vram.size ? d->vram.size - addr : 0;
  *len = std::min(obj.limit, room);
  // A base beyond memory gives a pointer to its end with a length of 0, not a null.
  return d->vram_ptr + std::min(addr, d->vram.size);
}
