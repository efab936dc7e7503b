// Test helpers for the resource layer: a bare RAM window declared to the
// guest-memory query, synthetic resource headers, and the swizzle order
// written from its description (one bit of x, then y, then z, per level).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"

namespace ft {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t TEXTURE_COMMON = 0x00040001;  // a texture resource
constexpr uint32_t VERTEX_COMMON = 0x80000001;   // data word used as it stands

// RAM only, from guest 0; the contiguous window and tiled view answer 0.
class GuestRam {
 public:
  GuestRam() { xbox_SetGuestRamForTest(RAM); }
  ~GuestRam() { xbox_SetGuestRamForTest(0); }

 private:
  testkit::GuestMemory mem_{RAM};
};

// Format word of a texture whose size lives in it.
inline uint32_t format_word(uint32_t format, uint32_t lw, uint32_t lh, uint32_t levels, bool cube = false,
                            int ld = -1) {
  uint32_t f = format << 8 | levels << 16 | lw << 20 | lh << 24 | (cube ? 4u : 0u);
  if (ld >= 0) f |= 0x30 | uint32_t(ld) << 28;
  else f |= 0x20;
  return f;
}
// Size word: explicit width, height and pitch (a multiple of 64).
inline uint32_t size_word(uint32_t w, uint32_t h, uint32_t pitch) {
  return (w - 1) | (h - 1) << 12 | (pitch / 64 - 1) << 24;
}
inline void header(uint32_t at, uint32_t common, uint32_t data, uint32_t format, uint32_t size) {
  guest_write32(at, common);
  guest_write32(at + 4, data);
  guest_write32(at + 8, 0);
  guest_write32(at + 12, format);
  guest_write32(at + 16, size);
}

// Offset in texels of (x, y, z) in a swizzled level of lw x lh x ld bits.
inline uint64_t swizzle_encode(uint32_t x, uint32_t y, uint32_t z, uint32_t lw, uint32_t lh, uint32_t ld) {
  uint64_t off = 0;
  uint32_t bit = 0;
  for (uint32_t l = 0; l < lw || l < lh || l < ld; ++l) {
    if (l < lw) off |= uint64_t((x >> l) & 1) << bit++;
    if (l < lh) off |= uint64_t((y >> l) & 1) << bit++;
    if (l < ld) off |= uint64_t((z >> l) & 1) << bit++;
  }
  return off;
}
inline uint32_t log2_up(uint32_t v) {
  uint32_t n = 0;
  while ((1u << n) < v) ++n;
  return n;
}

// Textures whose header sits at HEADER; the tables of the tests reach in
// through a reference, so everything is public.
class TextureFixture : public ::testing::Test {
 public:
  static constexpr uint32_t HEADER = 0x2000;
  GuestRam ram_;
  std::vector<uint8_t> out_;
  uint32_t pitch_ = 0;

  gpu::TextureDesc describe_at(uint32_t data, uint32_t format, uint32_t size = 0, uint32_t common = TEXTURE_COMMON) {
    header(HEADER, common, data, format, size);
    gpu::TextureDesc d;
    EXPECT_TRUE(gpu::Describe(HEADER, d));
    return d;
  }
  bool decode_at(const gpu::TextureDesc& d, uint32_t at, uint32_t level = 0, uint32_t face = 0,
                 const uint8_t* palette = nullptr) {
    return gpu::DecodeLevel(d, level, face, guest_ptr(at), palette, out_, pitch_);
  }
};

// A table of named checks on one fixture, each run under its name.
template <typename F>
struct CheckRow {
  const char* name;
  std::function<void(F&)> check;
};
template <typename F>
void run_rows(F& fixture, std::initializer_list<CheckRow<F>> rows) {
  for (const CheckRow<F>& row : rows) {
    SCOPED_TRACE(row.name);
    row.check(fixture);
  }
}

inline uint32_t texel32(const std::vector<uint8_t>& out, size_t i) {
  uint32_t v;
  memcpy(&v, out.data() + 4 * i, 4);
  return v;
}

}  // namespace ft
