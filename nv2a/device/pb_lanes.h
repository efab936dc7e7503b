// Several pixels side by side for the executor's transformed-triangle path:
// one SSE register of floats (4 lanes) on every host, one AVX2 register (8
// lanes) where the processor has it. Each lane takes the scalar path's
// float operations in the scalar path's order, so it gives the same bits
// (the build never contracts a multiply and an add).
#pragma once

#include <cstdint>

typedef float NV2APbLanes4 __attribute__((vector_size(16)));
typedef int32_t NV2APbMask4 __attribute__((vector_size(16)));
typedef float NV2APbLanes8 __attribute__((vector_size(32)));
typedef int32_t NV2APbMask8 __attribute__((vector_size(32)));

template <typename L>
constexpr int NV2A_PB_LANE_COUNT = sizeof(L) / sizeof(float);
template <typename L>
using NV2APbMaskOf = decltype(L{} < L{});

// Lane values pass by value only between inline functions of one file, so
// the 32-byte calling-convention question never crosses a boundary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_splat(float v) {
  L r;
  for (int i = 0; i < NV2A_PB_LANE_COUNT<L>; i++) r[i] = v;
  return r;
}

// m ? a : b lane by lane.
template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_select(const NV2APbMaskOf<L>& m, const L& a, const L& b) {
  using M = NV2APbMaskOf<L>;
  return reinterpret_cast<L>((m & reinterpret_cast<M>(a)) | (~m & reinterpret_cast<M>(b)));
}

// std::clamp lane by lane (a NaN stays NaN).
template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_clamp(const L& v, float lo, float hi) {
  return nv2a_pb_select<L>(v < lo, nv2a_pb_splat<L>(lo), nv2a_pb_select<L>(hi < v, nv2a_pb_splat<L>(hi), v));
}

#pragma GCC diagnostic pop
