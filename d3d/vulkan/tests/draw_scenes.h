// The draw path's scenes: guest resources laid out in guest memory and the
// calls of one picture each, made into any back end. The draw test checks
// their pictures; the recording test draws them directly, recorded and
// replayed at once, and on the render thread, and compares the frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "d3d/front/d3d_front.h"

namespace scenes {

constexpr uint32_t FVF_SCREEN = 0x144;  // position with rhw, diffuse, one float2 set
constexpr uint32_t STRIP = 6;

struct Vtx {
  float x, y, z, rhw;
  uint32_t argb;
  float u, v;
};
static_assert(sizeof(Vtx) == 28);

uint32_t Bits(float f);
// The console's swizzled order for a square power-of-two level.
uint32_t Swizzle(uint32_t x, uint32_t y);

// Guest resources for the scenes, page-aligned from one address upwards;
// resource data is reached through the contiguous window (bit 31), headers
// at their own address. Needs a laid-out guest memory.
class Kit {
 public:
  static constexpr uint32_t kFirst = 0x00400000;
  gpu::Backend* out = nullptr;  // where clears and draws go
  uint32_t next = kFirst;
  std::vector<gpu::Surface> surfaces;  // every colour surface made, in order

  uint32_t Alloc(uint32_t bytes);
  uint8_t* Host(uint32_t at);
  uint32_t Header(uint32_t common, uint32_t data, uint32_t format = 0, uint32_t size = 0);
  uint32_t Buffer(const void* data, uint32_t bytes);
  // A swizzled square texture of any texel bytes.
  uint32_t Texture(uint32_t format, uint32_t log2, uint32_t levels, const void* data, uint32_t bytes,
                   uint32_t* data_at = nullptr);
  std::vector<uint32_t> Swizzled(uint32_t side, uint32_t (*texel)(uint32_t x, uint32_t y));
  gpu::Surface Colour(uint32_t w, uint32_t h);
  gpu::Surface DepthSurface(uint32_t w, uint32_t h);
  // Screen-space draws of the diffuse colour (stage 0 selects its first
  // argument), all colours written, no depth, blending off; the target is
  // cleared to `clear`.
  gpu::State Screen(const gpu::Surface& target, uint32_t clear = 0xFF000000);
  // Stage 0 shows its texture with point sampling.
  static void Textured(gpu::State& s, uint32_t texture);
  void Quad(gpu::State& s, float x0, float y0, float x1, float y1, uint32_t argb, float u0 = 0, float v0 = 0,
            float u1 = 1, float v1 = 1, float z = 0);
  // A vertex program moving v0, v3 and v9 of the Vtx layout to oPos, oD0
  // and oT0.
  static std::shared_ptr<gpu::VertexShader> MovProgram();
  // A 16 x 16 depth target cleared to 0.5, as the header of a texture.
  uint32_t ShadowMap();
};

// One picture's calls, without the present; the state of the last draw.
struct Scene {
  const char* name;
  gpu::State (*draw)(Kit&);
};

gpu::State FlatQuads(Kit& k);
gpu::State SwizzledAndMirrored(Kit& k);
gpu::State Dxt1(Kit& k);
gpu::State BlendAndAlphaTest(Kit& k);
gpu::State WideLine(Kit& k);
gpu::State RenderToTexture(Kit& k);  // surfaces[0] is the texture's target
gpu::State Palette(Kit& k);          // P8 texels, index 1 red
gpu::State LitTriangleWithFog(Kit& k);
gpu::State ShadowCompare(Kit& k);
gpu::State Stencil(Kit& k);
gpu::State PointSprite(Kit& k);
gpu::State IndexedTriangle(Kit& k);
gpu::State VertexProgramQuad(Kit& k);
gpu::State CombinerQuad(Kit& k);

const std::vector<Scene>& All();

}  // namespace scenes
