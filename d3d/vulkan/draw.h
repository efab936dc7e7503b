// The draw path's pure pieces: the shader hashes, the pipeline key of a
// draw, the sampler of a texture stage, the per-draw constants and the
// switches they read. Only d3d/vulkan/ and its tests include this.
#pragma once

#include <cstdint>

#include "d3d/vulkan/diagnostics.h"
#include "d3d/vulkan/texpack_loader.h"
#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

// A float the state holds as its bits.
inline float FloatBits(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}

// The environment's part of the glow mode, read once: -1 where unset or
// empty.
struct GlowEnv {
  int32_t bloom = -1;    // VXM_BLOOM, clamped to 0..3
  int32_t quality = -1;  // VXM_GLOW_QUALITY: 0 for exactly "0", else 1
};

// Environment switches of the draw path, read at a back end's first draw.
struct DrawSwitches {
  float zslope = 3.0f;          // VXM_D3D_ZSLOPE_X
  int32_t section_pull = 2;     // VXM_D3D_SECTION_PULL
  float section_slope = 0.5f;   // VXM_D3D_SECTION_SLOPE
  bool shadow_pull = true;      // VXM_D3D_SHADOW_PULL not "0"
  bool section_log = false;     // VXM_D3D_SECTION_LOG
  bool no_cull = false, cull_inv = false, no_depth = false;
  bool no_shadow = false;       // VXM_D3D_NOSHADOW
  bool keep_stale = false;      // VXM_D3D_KEEP_STALE_TARGETS
  bool shadow_barrier = false;  // VXM_D3D_SHADOW_BARRIER
  bool tex_stamp = true;        // VXM_D3D_TEX_STAMP not "0"
  bool no_mip = false;          // VXM_D3D_NOMIP
  bool shadow_nearest = false;  // VXM_D3D_SHADOW_MODE "nearest"
  bool bias_log = false;        // VXM_D3D_BIASLOG
  bool texpack_sync = false;    // VXM_TEXPACK_SYNC beginning with "1"
  bool tex_dump = false;        // NV2A_TEX_DUMP not empty
  std::string psdebug;          // VXM_D3D_PSDEBUG
  std::string shader_dump;      // VXM_D3D_SHADERDUMP
  // The game's effects.
  bool spark_fix = true;          // VXM_SPARK_ASPECT_FIX not "0"
  float spark_width = 1;          // VXM_SPARK_WIDTH
  bool haze_clamp = false;        // VXM_D3D_HAZE_CLAMP
  bool shadow_half_texel = true;  // VXM_D3D_SHADOW_HALF_TEXEL not "0"
  bool rt_half_texel = false;     // VXM_D3D_RT_HALF_TEXEL
  bool split = true;              // VXM_D3D_SPLIT not "0"
  bool no_wide = false;           // VXM_D3D_NO_WIDE
  bool no_quadsnap = false;       // VXM_D3D_NO_QUADSNAP
  bool quick_blur_all = false;    // VXM_QUICK_BLUR_ALL
  float glow_strength = 0.25f;    // VXM_GLOW_STRENGTH
  int32_t glow_soften = 0;        // VXM_GLOW_SOFTEN
  GlowEnv glow_env;               // VXM_BLOOM, VXM_GLOW_QUALITY
};
DrawSwitches ReadDrawSwitches();
// VXM_D3D_ZSLOPE_X: a value in 1..8, any other set value 1, unset 3.
float ParseZslope(const char* text);

// Render states and texture-stage states the draw path reads.
enum : uint32_t {
  RS_FOG = 0, RS_FOG_TABLE = 1, RS_FOG_START = 2, RS_FOG_END = 3, RS_FOG_DENSITY = 4, RS_LIGHTING = 10,
  RS_SPECULAR = 11, RS_AMBIENT = 23, RS_POINT_SIZE = 24, RS_POINT_SIZE_MIN = 25, RS_POINT_SPRITE = 26,
  RS_POINT_SCALE = 27, RS_POINT_A = 28, RS_POINT_B = 29, RS_POINT_C = 30, RS_POINT_SIZE_MAX = 31,
  RS_PS_TEXTURE_MODES = 44, RS_VERTEX_BLEND = 45, RS_FOG_COLOR = 46, RS_FILL_MODE = 47, RS_Z_ENABLE = 51,
  RS_STENCIL_ENABLE = 52, RS_STENCIL_FAIL = 53, RS_FRONT_FACE = 54, RS_CULL_MODE = 55, RS_TFACTOR = 56,
  RS_SHADOW_FUNC = 64, RS_LINE_WIDTH = 65,
};
enum : uint32_t {
  TSS_ADDRESS_U = 0, TSS_ADDRESS_V = 1, TSS_ADDRESS_W = 2, TSS_MAG = 3, TSS_MIN = 4, TSS_MIP = 5,
  TSS_LOD_BIAS = 6, TSS_MAX_MIP = 7, TSS_BUMP00 = 22, TSS_BUMP01 = 23, TSS_BUMP11 = 24, TSS_BUMP10 = 25,
  TSS_LSCALE = 26, TSS_LOFFSET = 27, TSS_BORDER = 29,
};

// ---- Shader hashes ----------------------------------------------------------

struct VertexHashInput {
  bool programmable = false;
  uint64_t program_hash = 0;  // with bit 0 set
  uint32_t handle = 0;        // the state's vertex-shader handle
  FixedKey fixed{};
  uint16_t input_mask = 0;
  uint64_t fixups = 0;
  bool pretransformed = false, flat = false, points = false;
  bool spark = false;  // a spark line drawn as a stroke
};
uint64_t ProgramHash(const std::vector<uint32_t>& words);
uint64_t VertexHash(const VertexHashInput& in);
// The final pixel hash of a key (after the sprite rewrite).
uint64_t PixelHash(const PixelKey& key, int idview_mode, bool idview, bool sprite);
// The point-sprite rewrite of a fixed-function key: stage 3's records alone.
void SpriteKey(const State& state, PixelKey& key);

// ---- Pipeline key -------------------------------------------------------------

struct KeyTargets {
  bool colour = false, depth = false;
  uint32_t samples = 1;
  float ratio = 1.0f;  // image width / guest width of the colour target (else the depth target)
  float colour_ratio = 1.0f;  // the same of the colour target, 1 without one
};
struct DepthPull {
  float constant = 0, slope = 0;
};
// Steps 1-10 of the key; `section` is the peek's flag, `shadow_stage` a
// depth target bound as a stage. Counts nothing.
PipelineKey DrawKey(const State& state, const Assembled& a, uint64_t vs, uint64_t ps, const KeyTargets& t,
                    const DrawSwitches& sw, bool section, bool shadow_stage, bool shadow_stage0, DepthPull& pull,
                    bool* pulled_section);

// ---- Samplers --------------------------------------------------------------------

struct SamplerKey {
  uint32_t address[3];
  uint32_t mag, min, mip;
  uint32_t bias_bits;  // the float's bits
  uint32_t max_mip;
  uint32_t border;     // 0: transparent
  uint32_t shadow;     // 0, else the shadow function
  int32_t anisotropy;
  bool operator<(const SamplerKey& o) const { return memcmp(this, &o, sizeof *this) < 0; }
};
SamplerKey StageSamplerKey(const State& state, uint32_t stage, bool shadow, int32_t anisotropy);
struct SamplerLimits {
  float max_lod_bias = 0;
  bool anisotropy_ok = false;
};
VkSamplerCreateInfo SamplerInfo(const SamplerKey& key, const DrawSwitches& sw, const SamplerLimits& limits);
// floor(bias x 256) clamped to -4096..4095, / 256; NaN gives -16.
float LodBias(float bias);

// ---- Draw constants ----------------------------------------------------------------

struct DrawConstants {
  float surf[4], fogp[4], fogcolor[4], misc[4];
  float pc[18][4];
  float tfactor[4];
  float texsize[4][4], bumpmat[4][4], bumplum[4][4];
  float wvp[16];
  float ext[4];
  float spread[4][4];
  float wv[16], wvn[16];
  float tm[4][16];
  float mat[5][4];
  float amb[4];
  float lt[56][4];
  float wvb[4][16], wvbn[4][16];
  float pv[16];
  float uvc[4][4], uvg[4][4];
  float qsnap[4];
};
static_assert(sizeof(DrawConstants) == 2800);
static_assert(offsetof(DrawConstants, pc) == 64 && offsetof(DrawConstants, wvp) == 560 &&
              offsetof(DrawConstants, ext) == 624 && offsetof(DrawConstants, wv) == 704 &&
              offsetof(DrawConstants, lt) == 1184 && offsetof(DrawConstants, wvb) == 2080 &&
              offsetof(DrawConstants, pv) == 2592 && offsetof(DrawConstants, qsnap) == 2784);

struct ConstantInputs {
  float surface_w = 640, surface_h = 480;  // guest size of the colour (else depth) surface
  float scale = 1;                         // image width / guest width
  bool programmable = false, pretransformed = false;
  const TextureDesc* textures[4] = {};     // stages with a texture
  FixedKey fixed{};
};
// Every member but ext, spread, uvc, uvg and qsnap.
void FillConstants(const State& state, const ConstantInputs& in, DrawConstants& dc);
// The viewport map of the fixed-function matrices (row-major, row vectors).
void ViewportMap(const State& state, float surface_w, float surface_h, float out[16]);
// c190 and c191 of a fixed-function point draw.
void PointConstants(const State& state, float surface_h, float max_point, float scale, float out[2][4]);

// ---- The draw path's record ------------------------------------------------------

// One texture stage of a draw.
struct StageView {
  TexInfo info{};
  VkImageView view = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  bool from_target = false;
  bool shadow = false;  // a depth target read as a shadow map
  bool described = false;
  TextureDesc desc;
  uint64_t hash = 0;
};

struct ContentMemo {
  uint32_t frame = 0;  // frame number + 1 of the last hashing
  uint64_t hash = 0, stamp = 0;
  bool stamp_valid = false;
  uint32_t address = 0, format = 0, width = 0, height = 0;
  uint64_t size = 0;
};

struct DrawData {
  DrawSwitches sw;
  Assembled assembled;
  std::atomic<uint32_t> left_out{0};  // left out while shaders are made; exchanged by the end of frame
  uint32_t sections_pulled = 0;
  std::unordered_map<uint64_t, ContentMemo> memo;
  std::map<SamplerKey, VkSampler> samplers;
  // The last constant uploads of the slot, for reuse.
  struct Last {
    std::vector<uint8_t> bytes;
    VkDeviceSize offset = 0;
    uint32_t generation = ~0u;
  } vc, dc;
  std::unordered_set<uint32_t> logged_size, logged_level, logged_copy;
  std::vector<uint8_t> first_level, level;  // decoding buffers
  uint32_t hashes = 0;  // content hashes computed (tests)
  uint32_t uploads = 0;  // texture rebuilds (tests)
  // The spark stroke that replaces a draw's vertex data.
  Assembled spark;
  std::vector<uint8_t> spark_record;
  uint32_t splits = 0;  // command-buffer splits (tests)
  DrawDiag diag;  // the diagnostics' switches, logged keys and files
  // Texture packs: the loader, made when the service first knows a hash,
  // and the hashes whose pictures are never to be drawn.
  std::unique_ptr<PackLoader> packs;
  std::unordered_set<uint64_t> pack_unusable;
};

// The four stages of a draw into `stages`; `colour` and `depth` are the
// draw's targets (the depth target is never dropped as stale).
void BindStages(VulkanBackend& b, DrawData& d, const State& state, Target* colour, Target* depth, bool flat,
                StageView stages[4]);
VkSampler StageSampler(VulkanBackend& b, DrawData& d, const SamplerKey& key);
// The memo key of a texture range.
uint64_t MemoKey(uint32_t address, uint64_t size, uint32_t format, uint32_t width, uint32_t height);

// ---- Texture packs (draw_texpack.cpp) ----------------------------------------------

// One level of a pack picture: texels, or rows of 4 x 4 blocks.
struct PackLevel {
  uint32_t width = 0, height = 0;
  uint32_t pitch = 0;  // bytes per row of texels or of blocks
  uint64_t bytes = 0;
};
PackLevel PackLevelOf(const PackPic& pic, uint32_t level);
// A texture a picture may replace (packs are active).
bool PackEligible(const TextureDesc& desc, const FormatInfo& info, bool bump);
struct PackChoice {
  std::shared_ptr<PackPic> pic;  // a picture to draw, or none
  bool pending = false;          // asked for in the background
};
// The picture for a content hash: at once, from the loader's cache, or
// queued; one that can never be drawn is remembered (and logged when too large).
PackChoice PackPick(VulkanBackend& b, DrawData& d, uint64_t hash, const TextureDesc& desc);
// A pending picture is ready; else its hash is queued again when not wanted.
bool PackReady(DrawData& d, uint64_t hash);
// A picture no image could be made for.
void PackLeftOut(DrawData& d, uint64_t hash, const PackPic& pic);
// NV2A_TEX_DUMP: level 0 in B, G, R, A to the replacement service;
// `decoded` when the caller holds it already.
void PackDump(uint64_t hash, const TextureDesc& desc, const FormatInfo& info, const uint8_t* palette,
              const std::vector<uint8_t>* decoded);

}  // namespace gpu::vkb
