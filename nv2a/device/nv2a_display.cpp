// The display side of the chip: PRAMDAC clocks, the VGA compatibility ports
// (PRMCIO, PRMVIO), the palette port (PRMDIO) and the display mode the kernel
// sets, with the two queries the renderer reads the picture's shape by.
#include <cstdio>
#include <cstring>

#include "nv2a/device/nv2a_private.h"
#include "runtime/vcpu.h"

namespace {

constexpr uint32_t PRAMDAC_NVPLL_COEFF = 0x500;
constexpr uint32_t PRAMDAC_MPLL_COEFF = 0x504;
constexpr uint32_t PRAMDAC_VPLL_COEFF = 0x508;
constexpr uint32_t PRAMDAC_PLL_TEST_COUNTER = 0x514;
constexpr uint32_t PRAMDAC_GENERAL_CONTROL = 0x600;
constexpr uint32_t PRAMDAC_PLL_TEST_VALUE = 0xE8000000;
// The list skips 0x830, so an address there matches no slot: it reads as 0 and writes to it are
// dropped.
constexpr uint32_t PRAMDAC_8XX[7] = {0x800, 0x808, 0x810, 0x818, 0x820, 0x828, 0x838};

// This value decodes to m = 1, n = 0x1C (28) and p = 1 in pramdac_write's formula: 16666666 * 28
// >> 1 = 233333324, which is NVPLL_RESET_HZ. Change the two together, since reset stores both
// without computing one from the other.
constexpr uint32_t NVPLL_RESET = 0x00011C01;
constexpr uint64_t NVPLL_RESET_HZ = 233333324;
constexpr uint32_t VPLL_RESET = 0x0003C20D;
constexpr uint32_t CRYSTAL_HZ = 16666666;

constexpr uint32_t VGA_ATTR_PAS = 0x20;  // palette address source: display enabled
constexpr uint32_t VGA_ST01_TOGGLE = 0x09;
constexpr uint32_t PRMDIO_WRITE_INDEX = 0x3C8;
constexpr uint32_t PRMDIO_DATA = 0x3C9;
constexpr unsigned PALETTE_BYTES = 768;
constexpr uint8_t CR_PIXEL_DEPTH = 0x28;
constexpr uint8_t CR_39 = 0x39;

// Needs an exact register address and returns its index in regs_8xx, or -1, which callers must
// test before indexing.
int pramdac_8xx_index(uint64_t addr) {
  for (int i = 0; i < 7; i++) {
    if (PRAMDAC_8XX[i] == addr) return i;
  }
  return -1;
}

// The start address comes from the global device's pcrtc, not from s, and is converted from bytes
// to 4-byte units: a start of 0x1000 gives 0x400. The line offset stays in bytes.
void vga_get_offsets(NV2AVgaState* s, uint32_t* line_offset, uint32_t* start_addr,
                     uint32_t* line_compare) {
  *line_offset = s->pitch;
  *start_addr = static_cast<uint32_t>(nv2a_vk_state()->pcrtc.start / 4);
  *line_compare = 0;
}

void vga_get_resolution(NV2AVgaState* s, int* width, int* height) {
  *width = s->width;
  *height = s->height;
}

}  // namespace

// ---- PRAMDAC ---------------------------------------------------------------------------

uint64_t pramdac_read(NV2ADeviceState* d, uint64_t addr, unsigned size) {
  // The register is selected by its aligned address; the low two address bits only choose the
  // shift at the end.
  uint64_t a = addr & ~3ull;
  uint64_t r = 0;
  switch (a) {
    case PRAMDAC_NVPLL_COEFF: r = d->pramdac.core_clock_coeff; break;
    case PRAMDAC_MPLL_COEFF: r = d->pramdac.memory_clock_coeff; break;
    case PRAMDAC_VPLL_COEFF: r = d->pramdac.video_clock_coeff; break;
    case PRAMDAC_PLL_TEST_COUNTER: r = PRAMDAC_PLL_TEST_VALUE; break;
    case PRAMDAC_GENERAL_CONTROL: r = d->pramdac.general_control; break;
    default: {
      int i = pramdac_8xx_index(a);
      if (i >= 0) r = d->pramdac.regs_8xx[i];
      break;
    }
  }
  // Narrow reads see the register from its top byte down: a 1-byte read of
  // 0x514 gives 0xE8.
  unsigned shift = (32 - 8 * size - 8 * (addr & 3)) & 63;
  // The mask above keeps the count below 64, as a larger shift of a 64-bit value is undefined. An
  // aligned 4-byte read shifts by 0.
  return r >> shift;
}

// Unlike reads, writes match the full address and ignore the access size, so an unaligned write
// changes nothing. The test counter at 0x514 has no case either and keeps its constant value.
void pramdac_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  uint32_t v = static_cast<uint32_t>(val);
  switch (addr) {
    case PRAMDAC_NVPLL_COEFF: {
      d->pramdac.core_clock_coeff = v;
      uint32_t m = v & 0xFF, n = (v >> 8) & 0xFF, p = (v >> 16) & 7;
      // A zero m gives frequency 0 instead of a division by zero. The product fits 32 bits even at
      // n = 255 (4249999830).
      d->pramdac.core_clock_freq = m == 0 ? 0 : ((CRYSTAL_HZ * n) >> p) / m;
      break;
    }
    case PRAMDAC_MPLL_COEFF: d->pramdac.memory_clock_coeff = v; break;
    case PRAMDAC_VPLL_COEFF: d->pramdac.video_clock_coeff = v; break;
    case PRAMDAC_GENERAL_CONTROL: d->pramdac.general_control = v; break;
    default: {
      int i = pramdac_8xx_index(addr);
      if (i >= 0) d->pramdac.regs_8xx[i] = v;
      break;
    }
  }
}

// ---- VGA ports --------------------------------------------------------------------------

uint8_t vga_ioport_read(NV2AVgaState* s, uint32_t port) {
  switch (port) {
    case 0x3B4: case 0x3D4: return s->cr_index;
    case 0x3B5: case 0x3D5: return s->cr[s->cr_index];
    case 0x3BA: case 0x3DA:
      // Reading input status 1 resets the attribute flip-flop; the toggling
      // retrace bits let polling loops see both states.
      s->ar_flip_flop = 0;
      s->st01 ^= VGA_ST01_TOGGLE;
      return s->st01;
    case 0x3C0: return s->ar_flip_flop ? 0 : s->ar_index;
    case 0x3C1: {
      // Bit 5 of the index is the display-enable bit, so only the low five bits select a register.
      // Indexes past the array read as 0, and writes to them are dropped.
      unsigned i = s->ar_index & 0x1F;
      return i < NV2A_AR_COUNT ? s->ar[i] : 0;
    }
    case 0x3C2: return s->st00;
    case 0x3C4: return s->sr_index;
    case 0x3C5: return s->sr[s->sr_index];
    case 0x3CC: return s->msr;
    case 0x3CE: return s->gr_index;
    case 0x3CF: return s->gr[s->gr_index];
    default: return 0xFF;
  }
}

void vga_ioport_write(NV2AVgaState* s, uint32_t port, uint32_t val) {
  uint8_t v = static_cast<uint8_t>(val);
  switch (port) {
    case 0x3B4: case 0x3D4: s->cr_index = v; break;
    case 0x3B5: case 0x3D5: s->cr[s->cr_index] = v; break;
    case 0x3C0:
      // Port 0x3C0 takes index and data in turn: with the flip-flop at 0 the byte is the index, at
      // 1 it is data. Reading 0x3BA or 0x3DA restarts the pair at the index.
      if (s->ar_flip_flop) {
        unsigned i = s->ar_index & 0x1F;
        if (i < NV2A_AR_COUNT) s->ar[i] = v;
      } else {
        s->ar_index = v & 0x3F;
      }
      s->ar_flip_flop ^= 1;
      break;
    // Written here but read back at 0x3CC; reading 0x3C2 returns st00 instead.
    case 0x3C2: s->msr = v; break;
    case 0x3C4: s->sr_index = v; break;
    case 0x3C5: s->sr[s->sr_index] = v; break;
    case 0x3CE: s->gr_index = v; break;
    case 0x3CF: s->gr[s->gr_index] = v; break;
    default: break;
  }
}

uint64_t prmcio_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  return vga_ioport_read(&d->vga, static_cast<uint32_t>(addr));
}

void prmcio_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  // An attribute index written without the display-enable bit would blank
  // the screen on real hardware; the guest never means that.
  if (addr == 0x3C0 && d->vga.ar_flip_flop == 0) val |= VGA_ATTR_PAS;
  vga_ioport_write(&d->vga, static_cast<uint32_t>(addr), static_cast<uint32_t>(val));
}

uint64_t prmvio_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  return vga_ioport_read(&d->vga, static_cast<uint32_t>(addr));
}

void prmvio_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  vga_ioport_write(&d->vga, static_cast<uint32_t>(addr), static_cast<uint32_t>(val));
}

// ---- PRMDIO (palette) ---------------------------------------------------------------------

uint64_t prmdio_read(NV2ADeviceState* d, uint64_t addr, unsigned) {
  // The position counts bytes, three per palette entry: after index 5 and four data bytes it is
  // 19, which reads as entry 6.
  return addr == PRMDIO_WRITE_INDEX ? d->prmdio.write_pos / 3 : 0;
}

void prmdio_write(NV2ADeviceState* d, uint64_t addr, uint64_t val, unsigned) {
  if (addr == PRMDIO_WRITE_INDEX) {
    d->prmdio.write_pos = static_cast<uint16_t>((val & 0xFF) * 3);
  } else if (addr == PRMDIO_DATA) {
    // The modulo wraps the byte after the last entry, position 768, to the first byte of entry 0.
    d->prmdio.palette[d->prmdio.write_pos % PALETTE_BYTES] = static_cast<uint8_t>(val);
    d->prmdio.write_pos++;
  }
}

// ---- Reset and display mode ----------------------------------------------------------------

void nv2a_display_reset(NV2ADeviceState* d) {
  NV2AVgaState& vga = d->vga;
  NV2AVgaOffsets offsets = vga_get_offsets;
  NV2AVgaResolution resolution = vga_get_resolution;
  memset(&vga, 0, sizeof vga);
  vga.width = 640;
  vga.height = 480;
  vga.pitch = 2560;
  vga.bytes_per_pixel = 4;
  // The memset above also cleared both callbacks, so they must be installed after it.
  vga.get_offsets = offsets;
  vga.get_resolution = resolution;
  vga.cr[CR_39] = 0xFF;
  vga.msr = 1;
  vga.ar[0x10] = VGA_ATTR_PAS;

  d->pcrtc.start = 0;
  d->pramdac.core_clock_coeff = NVPLL_RESET;
  d->pramdac.core_clock_freq = NVPLL_RESET_HZ;
  d->pramdac.memory_clock_coeff = 0;
  d->pramdac.video_clock_coeff = VPLL_RESET;
  d->pramdac.general_control = 0;
  memset(d->pramdac.regs_8xx, 0, sizeof d->pramdac.regs_8xx);

  d->prmdio.write_pos = 0;
  for (unsigned i = 0; i < 256; i++) {
    // The default palette is a grey ramp: entry 128 has all three of its bytes, 384 to 386, set to
    // 128.
    memset(&d->prmdio.palette[3 * i], static_cast<int>(i), 3);
  }
}

extern "C" int nv2a_vk_set_display_mode(uint32_t mode, uint32_t format, uint32_t pitch,
                                        uint32_t scanout) {
  static constexpr int32_t FIXED_WIDTH[5] = {0, 640, 720, 1280, 1920};
  uint32_t bpp = (format == 6 || format == 18 || format == 30) ? 4 : 2;
  // Without a fixed width the pitch decides: 2560 bytes at 4 bytes per pixel give 640.
  int32_t width = static_cast<int32_t>(pitch / bpp);
  // Bits 16 to 23 of the mode, when 1 to 4, override the pitch-derived width, which matters when
  // lines are padded. Other values keep the derived width.
  uint32_t fixed = (mode >> 16) & 0xFF;
  if (fixed >= 1 && fixed <= 4) width = FIXED_WIDTH[fixed];
  // Width is tested first, so the mode's low byte matters only below 1280: 2 or 3 selects 576
  // lines, anything else 480.
  int32_t height = width >= 1920 ? 1080 : width >= 1280 ? 720 : (mode & 0xFE) == 2 ? 576 : 480;

  NV2ADeviceState* d = nv2a_vk_state();
  {
    VcpuHostSection section;
    // The whole mode changes under one lock, so a reader holding it never sees a new width with an
    // old pitch. The scope ends before the log line is printed.
    bql_lock();
    d->vga.width = width;
    d->vga.height = height;
    d->vga.pitch = pitch;
    d->vga.bytes_per_pixel = bpp;
    d->vga.cr[CR_PIXEL_DEPTH] = bpp == 4 ? 3 : 2;
    // Keeps the low 27 bits, an offset within 128 MiB: 0x83C00000 becomes 0x3C00000.
    d->pcrtc.start = scanout & 0x7FFFFFF;
    bql_unlock();
  }
  fprintf(stderr, "nv2a: display mode 0x%08X -> %dx%d, pitch %u, scanout 0x%08X\n", mode, width,
          height, pitch, scanout);
  return 0;
}
