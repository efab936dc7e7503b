// The 3D class's state that the state, draw and transform methods fill, and
// the calls the renderer and shader generator make on it. The record is
// embedded in NV2APgraphState as `kelvin`; the fields the dispatcher needs
// itself (open primitive, counts, constant file) live beside it there.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nv2a/device/nv2a_engines.h"

constexpr unsigned NV2A_INLINE_CAPACITY = 0x7FFFF;  // words, indices, buffer vertices
constexpr unsigned NV2A_MAX_BATCH_LENGTH = 1250;    // draw-array ranges
constexpr unsigned NV2A_PROGRAM_SLOTS = 136;
constexpr unsigned NV2A_LTCTXA_COUNT = 26;
constexpr unsigned NV2A_LTCTXB_COUNT = 52;
constexpr unsigned NV2A_LTC1_COUNT = 20;
constexpr unsigned NV2A_MAX_LIGHTS = 8;

// Attribute slots as the generated shaders name them.
enum {
  NV2A_VERTEX_ATTR_POSITION = 0,
  NV2A_VERTEX_ATTR_WEIGHT = 1,
  NV2A_VERTEX_ATTR_NORMAL = 2,
  NV2A_VERTEX_ATTR_DIFFUSE = 3,
  NV2A_VERTEX_ATTR_SPECULAR = 4,
  NV2A_VERTEX_ATTR_FOG = 5,
  NV2A_VERTEX_ATTR_POINT_SIZE = 6,
  NV2A_VERTEX_ATTR_BACK_DIFFUSE = 7,
  NV2A_VERTEX_ATTR_BACK_SPECULAR = 8,
  NV2A_VERTEX_ATTR_TEXTURE0 = 9,
};

// Vertex-array element types (0x1760 bits 0-3).
enum {
  NV2A_VTXFMT_UBYTE = 0,
  NV2A_VTXFMT_SNORM16 = 1,  // signed 16-bit, normalised
  NV2A_VTXFMT_FLOAT = 2,
  NV2A_VTXFMT_UBYTE_ALT = 4,
  NV2A_VTXFMT_SINT16 = 5,  // signed 16-bit
  NV2A_VTXFMT_PACKED = 6,  // packed 11:11:10
};

struct PGRAPHSurfaceTarget {
  bool drawn;            // kept by the renderer
  bool binding_changed;  // the renderer must look the surface up again
  bool writes_seen;      // writes were enabled since the renderer cleared this
  uint32_t pitch;
  uint64_t offset;  // in the surface's DMA object
};

// What a draw dropped because a list was full; reported once per draw.
struct PGRAPHDrawOverflow {
  uint32_t inline_elements;
  uint32_t inline_array;
  uint32_t inline_buffer;
};

struct PGRAPHKelvinState {
  // DMA objects (instance offsets) of the methods 0x180-0x1A0; the semaphore
  // and report ones are the dispatcher's.
  uint64_t ctxdma_notify;
  uint64_t ctxdma_a;  // texture and palette data, format bit 1 / palette bit 0 clear
  uint64_t ctxdma_b;
  uint64_t ctxdma_state;
  uint64_t ctxdma_color;
  uint64_t ctxdma_zeta;
  uint64_t ctxdma_vertex_a;
  uint64_t ctxdma_vertex_b;

  PGRAPHSurfaceTarget color_surface;
  PGRAPHSurfaceTarget zeta_surface;
  uint32_t surface_kind;  // 2: swizzled
  bool texture_changed[4];

  // Draw lists; the counts of elements and ranges sit in NV2APgraphState.
  uint16_t packed_attr_mask;  // bit i: attribute i has format 6
  uint32_t inline_array[NV2A_INLINE_CAPACITY];
  uint32_t inline_array_count;
  uint32_t inline_elements[NV2A_INLINE_CAPACITY];
  uint32_t inline_buffer_vertices;
  uint32_t draw_array_min_start;  // 0xFFFFFFFF when empty
  uint32_t draw_array_max_end;
  uint32_t draw_array_first[NV2A_MAX_BATCH_LENGTH];
  uint32_t draw_array_size[NV2A_MAX_BATCH_LENGTH];
  PGRAPHDrawOverflow overflow;

  // Transform and lighting; a row is four 32-bit words, normally floats.
  uint32_t program_slots[NV2A_PROGRAM_SLOTS][4];
  bool program_changed;
  uint32_t ltctxa[NV2A_LTCTXA_COUNT][4];
  bool ltctxa_dirty[NV2A_LTCTXA_COUNT];
  uint32_t ltctxb[NV2A_LTCTXB_COUNT][4];
  bool ltctxb_dirty[NV2A_LTCTXB_COUNT];
  uint32_t ltc1[NV2A_LTC1_COUNT][4];
  bool ltc1_dirty[NV2A_LTC1_COUNT];
  float lightInfiniteHalfVector[NV2A_MAX_LIGHTS][3];
  float lightInfiniteDirection[NV2A_MAX_LIGHTS][3];
  float lightLocalPosition[NV2A_MAX_LIGHTS][3];
  float lightLocalAttenuation[NV2A_MAX_LIGHTS][3];
  float specular_coefficients[6];
  float specularPower;
  float back_specular_coefficients[6];
  float backSpecularPower;
  float pointParams[8];
  float material_alpha_value;
  bool texmat_enable[4];
  uint32_t transform_data[4];  // v0 of a launched program
  bool program_write_enable;

  // Written by the renderer's attribute and surface binding; the shader-state
  // capture and the uniform values read them.
  uint16_t uniform_attr_mask;  // attributes fed from their inline values
  uint16_t swizzle_attr_mask;  // attributes stored as B, G, R, A bytes
  uint32_t surface_scale_factor;  // 0 until the renderer sets it; read as at least 1
  int32_t surface_binding_width, surface_binding_height;  // bound surface, pixels
};

// From pgraph_init, before the FIFO thread runs: registers the state, draw
// and transform families in the method table and empties the draw lists.
void pgraph_kelvin_init(NV2APgraphState* pg);
void pgraph_kelvin_register_methods(void);
// Its draw and transform parts.
void pgraph_kelvin_register_draw_methods(void);
void pgraph_kelvin_register_transform_methods(void);

// One row of a family's part of the method table.
struct PGRAPHKelvinRow {
  uint32_t first, end;
  PGRAPHMethodKind kind;
  PGRAPHMethodFn fn;
};
constexpr PGRAPHKelvinRow pgraph_kelvin_single(uint32_t method, PGRAPHMethodFn fn) {
  return {method, method + 4, PGRAPH_SINGLE, fn};
}
constexpr PGRAPHKelvinRow pgraph_kelvin_range(uint32_t first, uint32_t end, PGRAPHMethodFn fn) {
  return {first, end, PGRAPH_RANGE, fn};
}
template <size_t N>
void pgraph_kelvin_set_rows(const PGRAPHKelvinRow (&rows)[N], uint32_t offset = 0) {
  for (const PGRAPHKelvinRow& r : rows) {
    pgraph_kelvin_set(r.first + offset, r.end + offset, r.kind, r.fn);
  }
}

// ---- Draw lists and inline values (FIFO thread, PGRAPH lock) ------------------------

void pgraph_reset_inline_buffers(NV2APgraphState* pg);
void pgraph_reset_draw_arrays(NV2APgraphState* pg);
// Back-fills an attribute's first value into the vertices sent before it.
void pgraph_allocate_inline_buffer_vertices(NV2APgraphState* pg, unsigned attr);
void pgraph_finish_inline_buffer_vertex(NV2APgraphState* pg);
// Check hook of the immediate-mode methods; does nothing.
void pgraph_check_within_begin_end_block(NV2APgraphState* pg);
// The inline values of the attributes in the mask, in slot order.
void pgraph_get_inline_values(const NV2APgraphState* pg, uint16_t attrs, float values[][4],
                              int* count);
// One array element in guest memory as the attribute's format says, at most
// four components.
void pgraph_update_inline_value(PGRAPHVertexAttr* attr, const uint8_t* data);

// The specular exponent fitted to six coefficients.
float pgraph_specular_power_fit(const float coefficients[6]);
