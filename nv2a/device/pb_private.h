// The CPU executor's state, shared by its units inside the device library.
// Only the acknowledge thread touches it.
#pragma once

#include <cstdint>

#include "nv2a/device/nv2a_pb.h"

constexpr uint32_t NV2A_PB_INDEX_MAX = 4096;
constexpr uint32_t NV2A_PB_INLINE_MAX = 65536;
constexpr uint32_t NV2A_PB_SNAPSHOT_MAX = 1024;
constexpr int NV2A_PB_UNHANDLED_MAX = 2048;
constexpr uint32_t NV2A_PB_DEPTH_SIDE = 1024;

struct NV2APbVertexArray {
  uint32_t address;  // guest address (inline: byte offset into the inline words)
  uint32_t type, size, stride;
};

struct NV2APbUnhandled {
  uint32_t method, count, last;
};

struct NV2APbExecState {
  bool started;
  // Surface.
  uint32_t clip_x, clip_w, clip_y, clip_h;
  uint32_t surface_format;
  uint32_t color_pitch;
  uint32_t color_offset, zeta_offset;
  uint32_t color_clear, zeta_clear;
  uint32_t last_clear_target;
  // Flip.
  uint32_t flip_read, flip_write, flip_modulo, flip_count;
  // Blend and output.
  uint32_t blend_enable, blend_src, blend_dst, blend_color, blend_eq, color_mask;
  uint32_t alpha_enable, alpha_func, alpha_ref;
  uint32_t depth_enable, depth_func, depth_mask;
  uint32_t fog_enable, fog_mode, fog_color, fog_p0, fog_p1;
  NV2APbCombiners rc;
  uint32_t rc_control_set;
  uint32_t stage_clip;
  uint32_t exec_mode;
  // Reports.
  uint32_t pixel_count_enable, report_value, report_counter;
  NV2APbVertexArray arrays[16];
  NV2APbTexStage stages[4];
  uint32_t stage0_params[16];
  bool stage0_written[16];
  // Draw input.
  uint32_t primitive;
  uint16_t indices[NV2A_PB_INDEX_MAX];
  uint32_t index_count;
  uint32_t inline_words[NV2A_PB_INLINE_MAX];
  uint32_t inline_count;
  float attrs[16][4];
  uint32_t snapshot_count;
  // Unhandled methods.
  NV2APbUnhandled unhandled[NV2A_PB_UNHANDLED_MAX];
  int unhandled_entries;
  uint32_t unhandled_total;
  // Clears and skipped guest accesses.
  uint32_t clears;
  uint32_t clear_values[8];
  uint32_t clear_value_count;
  uint32_t skipped_writes;  // clears, reports and pixels aimed outside guest memory
  bool refused_once;
  uint32_t draws_since_flip;
  bool flip_dumped;
  uint32_t verbose_counts[7];
};

extern NV2APbExecState g_nv2a_pb;

// The executor's heuristic turning a DMA-object offset into a guest address.
uint32_t nv2a_pb_guest_address(uint32_t value);
// Bytes per pixel of the colour surface (0 when unknown).
uint32_t nv2a_pb_bytes_per_pixel(void);
// The host depth buffer of the current zeta offset (1024 x 1024 floats), made
// on first use; null when it cannot be allocated.
float* nv2a_pb_depth_buffer(void);
