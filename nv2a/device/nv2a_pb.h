// The diagnostic push-buffer path that runs while the graphics model is not
// started: the scanner that the kernel's acknowledge thread hands each new
// stretch of push buffer to, the CPU executor's texture stages and texel
// fetch, and its register-combiner evaluation. Everything here runs on the
// acknowledge thread; the texel and constant caches are per thread.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/memory.h"
#include "runtime/recomp.h"

extern "C" {

// ---- Scanner ------------------------------------------------------------------------

constexpr uint32_t NV2A_PB_WINDOW = 0x400000;       // bytes one walk may cover
constexpr uint32_t NV2A_PB_WALK_WORDS = 0x100000;   // words one walk may read
constexpr int NV2A_PB_INVENTORY_MAX = 4096;

struct NV2APbMethodCount {
  uint32_t method;  // byte offset, multiple of 4
  uint32_t subchannel;
  uint32_t count;
};

struct NV2APbScanStats {
  uint32_t segments, words, jumps, calls, unrecognised;
  int32_t entries;  // inventory entries
  bool full;        // a pair was dropped (printed once)
};

// [start, end) in the contiguous window (bit 31 set). Walks nothing unless
// RECOMP_PB_SCAN or RECOMP_PB_EXEC is set.
void nv2a_pb_scan(uint32_t start, uint32_t end);
void nv2a_pb_scan_report(void);
// One walk; words read. The walk ends early at the first word outside
// guest memory.
uint32_t nv2a_pb_scan_segment(uint32_t start, uint32_t end, int nested, uint32_t* jumps,
                              uint32_t* unrecognised);
NV2APbScanStats nv2a_pb_scan_stats(void);
// Entry i of the inventory in insertion order; null beyond the entry count.
const NV2APbMethodCount* nv2a_pb_scan_entry(int i);

// The executor's front (subchannel, method byte offset, parameter).
void nv2a_pb_exec_method(uint32_t subchannel, uint32_t method, uint32_t param);
void nv2a_pb_exec_report(void);

// ---- Vertex programs -------------------------------------------------------------

// The executor's own store of 136 slots and 192 constants, filled through the
// load protocol of the transform-program and transform-constant methods.
void nv2a_vsh_set_load_slot(uint32_t slot);
void nv2a_vsh_program_word(uint32_t word);
void nv2a_vsh_set_constant_load(uint32_t slot);
void nv2a_vsh_constant_word(uint32_t word);
void nv2a_vsh_set_start_slot(uint32_t slot);
void nv2a_vsh_set_cxt_write(uint32_t value);
void nv2a_vsh_constant_component(uint32_t reg, uint32_t component, uint32_t word);
void nv2a_vsh_set_constant(uint32_t index, const void* sixteen_bytes);
void nv2a_vsh_set_instruction(uint32_t index, const void* sixteen_bytes);
// Constant register index (c[0] beyond 191).
const float* nv2a_vsh_constant(uint32_t index);
// Runs the loaded program from the start slot on one vertex. 1 when a final
// slot was reached and the eight delivered outputs (position, diffuse,
// specular, fog, texture coordinates 0 to 3) were written; 0 otherwise, the
// outputs untouched.
int nv2a_vsh_run(const float inputs[16][4], float outputs[8][4]);

// ---- Texture stages and texel fetch --------------------------------------------------

struct NV2APbTexStage {
  uint32_t address;  // guest address of level 0
  uint32_t width, height;
  uint32_t pitch;  // bytes per row of a linear format
  uint32_t color_format;
  uint32_t addr_u, addr_v;  // 1 wraps, anything else clamps
  uint32_t palette;         // guest address
  uint32_t levels;
  uint32_t filter;
  uint32_t cubemap;
  uint32_t valid;
};

// Formats laid out in the swizzled (Morton) order; everything else is linear
// or compressed.
int nv2a_pb_format_swizzled(uint32_t color_format);
// 0x0C, 0x0E, 0x0F.
int nv2a_pb_format_compressed(uint32_t color_format);
// Texel (u, v) of level 0 at stage address + offset as A8R8G8B8. 0 when the
// stage is invalid, the format unknown, a palette is missing or the texel
// lies outside guest memory. Defined below: a warm DXT1 texel is answered
// inline, everything else by nv2a_pb_fetch_texel_full.
inline int nv2a_pb_fetch_texel(const NV2APbTexStage* stage, uint32_t offset, int32_t u, int32_t v,
                               uint32_t* out);
int nv2a_pb_fetch_texel_full(const NV2APbTexStage* stage, uint32_t offset, int32_t u, int32_t v,
                             uint32_t* out);

// The per-thread cache of decoded compressed blocks. An entry stands for its
// block only while the block's guest bytes still equal raw (a DXT1 entry
// keeps raw[8..15] zero).
struct NV2APbCachedBlock {
  uint64_t address;
  uint32_t format;
  uint8_t raw[16];
  uint32_t texels[16];
};
constexpr unsigned NV2A_PB_BLOCK_CACHE = 4096;
extern constinit thread_local NV2APbCachedBlock t_nv2a_pb_blocks[NV2A_PB_BLOCK_CACHE];
// The entry a block at address maps to (bytes: 8 for DXT1, else 16).
inline unsigned nv2a_pb_block_slot(uint64_t address, unsigned shift) {
  return static_cast<unsigned>((address >> shift) ^ (address >> 16)) & (NV2A_PB_BLOCK_CACHE - 1);
}
// The last DXT1 block the inline fetch answered from, by content: its texels
// are always the decode of raw, wherever the block lies. Starts as the
// all-zero block, which decodes to opaque black.
struct NV2APbLastBlock {
  uint64_t raw;
  uint32_t texels[16];
};
extern constinit thread_local NV2APbLastBlock t_nv2a_pb_last_block;

// ---- Register combiners ---------------------------------------------------------------

struct NV2APbCombiners {
  uint32_t color_icw[8], alpha_icw[8];
  uint32_t color_ocw[8], alpha_ocw[8];
  uint32_t factor0[8], factor1[8];
  uint32_t final0, final1;
  uint32_t final_c0, final_c1;  // A8R8G8B8
  uint32_t control;
  uint32_t stage_program;  // 5 bits per texture stage
};

// Colours are (red, green, blue, alpha) floats. fog carries the fog colour
// and the fog factor as alpha; tex the four texture-stage inputs. The output
// is clamped to 0..1 (a NaN becomes 0).
void nv2a_rc_eval(const NV2APbCombiners* rc, const float diffuse[4], const float specular[4],
                  const float fog[4], const float tex[4][4], float out[4]);
// A8R8G8B8 to (red, green, blue, alpha) / 255; returns the red byte.
uint32_t nv2a_rc_unpack(uint32_t argb, float out[4]);

}  // extern "C"

// A DXT1 texel inside the texture (where both address modes leave the
// coordinates alone) whose block is cached and unchanged, in main RAM, is
// read straight from the cache: the same answer as the full fetch without
// setting the stage up (a call is several times a plain load). A row's
// texels meet each block four times in a row, so the last block is tried
// first, without the cache slot's hash.
inline int nv2a_pb_fetch_texel(const NV2APbTexStage* st, uint32_t offset, int32_t u, int32_t v, uint32_t* out) {
  if (st->color_format == 0x0C && st->valid && static_cast<uint32_t>(u) < st->width &&
      static_cast<uint32_t>(v) < st->height) {
    const uint64_t address = uint64_t{st->address + offset} +
                             8 * (uint64_t{static_cast<uint32_t>(v) / 4} * ((st->width + 3) / 4) +
                                  static_cast<uint32_t>(u) / 4);
    if (address >= 0x1000 && address + 8 <= g_xbox_guest_ram_end) {
      uint64_t now, was;
      memcpy(&now, reinterpret_cast<const uint8_t*>(g_xbox_mem_offset + address), 8);
      const unsigned texel = (v & 3) * 4 + (u & 3);
      NV2APbLastBlock& last = t_nv2a_pb_last_block;
      if (now == last.raw) {
        *out = last.texels[texel];
        return 1;
      }
      const NV2APbCachedBlock& e = t_nv2a_pb_blocks[nv2a_pb_block_slot(address, 3)];
      memcpy(&was, e.raw, 8);
      if (e.address == address && e.format == 0x0C && now == was) {
        last.raw = now;
        memcpy(last.texels, e.texels, sizeof last.texels);
        *out = e.texels[texel];
        return 1;
      }
    }
  }
  return nv2a_pb_fetch_texel_full(st, offset, u, v, out);
}
