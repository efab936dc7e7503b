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

// m ? a : b lane by lane (m from a comparison). Written as the vector
// conditional, so a select on a comparison of its own operands becomes
// maxps/minps, which pick their first operand exactly as the comparison does.
template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_select(const NV2APbMaskOf<L>& m, const L& a, const L& b) {
  return m ? a : b;
}

// A bound for nv2a_pb_clamp_to: bounds GCC sees as constants keep their
// compare and blend, as plain registers both choices become minps and maxps.
template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_bound(float v) {
  L b = nv2a_pb_splat<L>(v);
#ifndef __clang__
  asm("" : "+x"(b));
#endif
  return b;
}

// std::clamp lane by lane (a NaN stays NaN), lo <= hi. The inner choice is
// hi < v ? hi : v; where v < lo that choice is v itself, so lo > inner
// decides as v < lo would, and a NaN fails both.
template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_clamp_to(const L& v, const L& lo, const L& hi) {
  const L inner = hi < v ? hi : v;
  return lo > inner ? lo : inner;
}

template <typename L>
inline __attribute__((always_inline)) L nv2a_pb_clamp(const L& v, float lo, float hi) {
  return nv2a_pb_clamp_to(v, nv2a_pb_bound<L>(lo), nv2a_pb_bound<L>(hi));
}

#pragma GCC diagnostic pop
