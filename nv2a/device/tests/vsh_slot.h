// Builds vertex-program slots field by field for tests. The bit positions are
// found by probing vsh_get_field, so there is one field table only.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>

#include "nv2a/device/nv2a_vsh.h"

struct VshSlot {
  uint32_t w[4] = {0, 0, 0, 0};

  VshSlot& set(uint32_t field, uint32_t value) {
    for (uint32_t word = 1; word < 4; word++) {
      for (uint32_t b = 0; b < 32; b++) {
        uint32_t probe[4] = {0, 0, 0, 0};
        probe[word] = 1u << b;
        if (vsh_get_field(probe, field) == 0) continue;
        // The probe reads back as the bit's weight within the field.
        const uint32_t weight = vsh_get_field(probe, field);
        const uint32_t shift = static_cast<uint32_t>(__builtin_ctz(weight));
        w[word] = (w[word] & ~(1u << b)) | ((value >> shift & 1u) << b);
      }
    }
    return *this;
  }
  VshSlot& set(std::initializer_list<std::pair<uint32_t, uint32_t>> fields) {
    for (const auto& [f, v] : fields) set(f, v);
    return *this;
  }
  uint32_t get(uint32_t field) const { return vsh_get_field(w, field); }
};

// The identity swizzle of operand A, B or C (x, y, z, w in order) starting at
// its swizzle-x field.
inline VshSlot& vsh_identity_swizzle(VshSlot& s, uint32_t swizzle_x_field) {
  for (uint32_t i = 0; i < 4; i++) s.set(swizzle_x_field + i, i);
  return s;
}
