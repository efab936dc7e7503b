// The device-state mirror's reset and copy rules, and pixel-shader constants
// packed into the combiner factors.
#include <cstring>

#include "d3d/front/tests/front_fixture.h"

namespace {

constexpr uint32_t FACTOR0 = 0x0A60 / 4, FACTOR1 = 0x0A80 / 4, FINAL0 = 0x1E20 / 4, FINAL1 = 0x1E24 / 4;
constexpr uint32_t UNTOUCHED = 0xDEADBEEF;

// A reset that missed a field or a copy that lost a shader reference would
// hand a renderer stale state.
TEST(StateMirror, ResetAndCopy) {
  auto state = std::make_unique<gpu::State>();
  EXPECT_EQ(640u, state->viewport.width);
  EXPECT_EQ(480u, state->viewport.height);
  EXPECT_EQ(1.0f, state->viewport.max_z);
  EXPECT_EQ(16777215.0f, state->depth_scale);
  state->method[7] = 5;
  state->transform[259][3][3] = 2.0f;
  state->light[7][103] = 9;
  state->vertex_shader = std::make_shared<gpu::VertexShader>();
  state->pixel_shader = std::make_shared<gpu::PixelShader>();

  auto copy = std::make_unique<gpu::State>();
  *copy = *state;
  EXPECT_EQ(0, memcmp(static_cast<gpu::StateFields*>(copy.get()), static_cast<gpu::StateFields*>(state.get()),
                      sizeof(gpu::StateFields)));
  EXPECT_EQ(state->vertex_shader.get(), copy->vertex_shader.get());
  EXPECT_EQ(state->pixel_shader.get(), copy->pixel_shader.get());
  EXPECT_EQ(2, state->pixel_shader.use_count());

  state->Reset();
  EXPECT_EQ(0u, state->method[7]);
  EXPECT_EQ(0.0f, state->transform[259][3][3]);
  EXPECT_EQ(0, state->light[7][103]);
  EXPECT_EQ(nullptr, state->vertex_shader);
  EXPECT_EQ(1, copy->pixel_shader.use_count());
  EXPECT_EQ(640u, state->viewport.width);
}

TEST(PixelConstants, PackColor) {
  struct Row {
    float rgba[4];
    uint32_t argb;
  };
  const Row rows[] = {
      {{1.5f, -0.2f, 0.5f, 1.0f}, 0xFFFF0080},
      {{0, 0, 0, 0}, 0x00000000},
      {{1, 1, 1, 1}, 0xFFFFFFFF},
      {{0.25f, 0.75f, 0.0f, 0.5f}, 0x8040BF00},
  };
  for (const Row& r : rows) EXPECT_EQ(r.argb, gpu::PackColor(r.rgba)) << std::hex << r.argb;
}

// Only the factors mapped to the changed constants are rewritten; mapping
// values 8-15 name no constant; without a pixel shader nothing moves.
TEST(PixelConstants, ApplyRewritesOnlyMappedFactors) {
  auto state = std::make_unique<gpu::State>();
  for (uint32_t c = 0; c < 16; ++c)
    for (uint32_t i = 0; i < 4; ++i) state->ps_constant[c][i] = float(c) / 16.0f;
  auto reset_factors = [&] {
    for (uint32_t s = 0; s < 8; ++s) state->method[FACTOR0 + s] = state->method[FACTOR1 + s] = UNTOUCHED;
    state->method[FINAL0] = state->method[FINAL1] = UNTOUCHED;
  };
  auto packed = [&](uint32_t c) { return gpu::PackColor(state->ps_constant[c]); };

  reset_factors();
  gpu::ApplyPixelConstants(*state, 0, 8);
  EXPECT_EQ(UNTOUCHED, state->method[FACTOR0]);  // no pixel shader

  auto ps = std::make_shared<gpu::PixelShader>();
  ps->def[228 / 4] = 0x9A543210;  // stage constant 0: stage s uses s; stages 6 and 7 name 10 and 9
  ps->def[232 / 4] = 0x22222222;  // stage constant 1: constant 2 everywhere
  ps->def[236 / 4] = 0x83;        // final factor 0 uses 3, factor 1 names 8
  state->pixel_shader = ps;

  gpu::ApplyPixelConstants(*state, 2, 2);
  for (uint32_t s = 0; s < 8; ++s) {
    EXPECT_EQ(s == 2 || s == 3 ? packed(s) : UNTOUCHED, state->method[FACTOR0 + s]) << "stage " << s;
    EXPECT_EQ(packed(2), state->method[FACTOR1 + s]) << "stage " << s;
  }
  EXPECT_EQ(packed(3), state->method[FINAL0]);
  EXPECT_EQ(UNTOUCHED, state->method[FINAL1]);

  reset_factors();
  gpu::ApplyPixelConstants(*state, 8, 8);
  gpu::ApplyPixelConstants(*state, 0, 0xFFFFFFFF);  // a count running past the end
  EXPECT_EQ(UNTOUCHED, state->method[FACTOR0 + 6]);
  EXPECT_EQ(UNTOUCHED, state->method[FACTOR0 + 7]);
  EXPECT_EQ(UNTOUCHED, state->method[FINAL1]);
  EXPECT_EQ(packed(5), state->method[FACTOR0 + 5]);
}

}  // namespace
