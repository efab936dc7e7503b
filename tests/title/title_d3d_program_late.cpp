// The Direct3D program's scenes 5 to 8 in translated-code form, and the
// title's preparation before its first Direct3D call: its own entries in the
// front end's hook table and the game words above the loaded image. Each
// scene fills its vertices into the block every frame (as the game fills its
// dynamic buffers) and draws into the program's colour target.
#include "tests/title/title_d3d_program_late.h"

#include <bit>
#include <cmath>
#include <iterator>

#include "d3d/front/d3d_front.h"
#include "d3d/vulkan/d3d_vulkan.h"
#include "runtime/recomp_ops.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"

// Only programs with the Vulkan back end have it.
namespace gpu {
void SetGlowFingerprints(uint64_t bright, uint64_t blur) __attribute__((weak));
}

extern "C" {
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace {

using namespace td3s;

constexpr uint32_t kStrip = 6;
constexpr uint32_t kScreen = 0x144, kWorldVertex = 0x42, kGlowVertex = 0x404;
// Indices of the library's deferred render-state table and of a stage's
// entries in its stage table.
enum : uint32_t { RS_PS_TEXTURE_MODES = 44, RS_TFACTOR = 56 };
enum : uint32_t { TSS_ADDRESS_U = 0, TSS_ADDRESS_V = 1, TSS_MAG = 3, TSS_MIN = 4, TSS_COLOROP = 12, TSS_ARG1 = 14,
                  TSS_ARG2 = 15 };
constexpr uint32_t kClamp = 3, kLinear = 2;
// The device record's view, projection and world matrices, which the
// library writes where its SetTransform would.
constexpr uint32_t kViewRecord = 0xC60, kProjectionRecord = 0xCA0, kWorldRecord = 0xDE0;
// The game's words outside its image.
constexpr uint32_t RESOURCE_TABLE = 0x009504C0, RESOURCE_ROWS = 64, RESOURCE_ROW = 20;
constexpr uint32_t CPU_STAMP = 0x00D21680, GPU_LOAD_A = 0x00D21690, GPU_LOAD_B = 0x00D21694;
constexpr uint32_t CPU_LOAD = 0x00D21698;
constexpr uint32_t KMD = 0x00444D4B, SECTION_MARK = 0x004FF470;
constexpr float kCpuLoad = 25.0f;

uint32_t scene() { return guest_read32(TD3P_SCENE); }

// ---- The hook table's entries ---------------------------------------------------------

float aspect_21_9() { return kLateAspect219; }
float hud_shape() {
  const uint32_t n = scene();
  return n == 5 ? kLateShape219 : n == 7 ? kLateShape169 : 1.0f;
}
// Scene 5 is a menu laid for 16:9; scene 7's HUD is in play.
int32_t stretched_2d() { return scene() == 5; }
int32_t screen_flags_2d() {
  const uint32_t n = scene();
  return n == 5 ? 1 : n == 7 ? 4 : 0;
}
// Aiming straight ahead: the crosshair exactly in the middle.
int32_t bow_aiming() { return scene() == 5 ? 2 : 0; }
int32_t version_shown() { return scene() == 5; }
int32_t quick_frozen() { return 0; }

void fill(uint32_t* pixels, uint32_t row, const TitleLateLayer& l) {
  for (uint32_t y = 0; y < l.height; ++y)
    for (uint32_t x = 0; x < l.width; ++x) pixels[y * row + x] = l.argb;
}

// A text picture: the layer's block in scene 5, nothing elsewhere; a new
// picture (a new generation) whenever that changes.
int32_t text_picture(const TitleLateLayer& l, uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height,
                     uint32_t* generation) {
  const bool shown = scene() == 5;
  const uint32_t wanted = shown ? 1 : 2;
  if (*generation == wanted) return 0;
  if (shown && (capacity < 0 || uint32_t(capacity) < l.width * l.height)) return 0;
  *generation = wanted;
  *width = shown ? int32_t(l.width) : 0;
  *height = shown ? int32_t(l.height) : 0;
  if (shown) fill(pixels, l.width, l);
  return 1;
}
int32_t fps_picture(uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height, uint32_t* generation) {
  return text_picture(kLateFps, pixels, capacity, width, height, generation);
}
int32_t version_picture(uint32_t* pixels, int32_t capacity, int32_t* width, int32_t* height, uint32_t* generation) {
  return text_picture(kLateVersion, pixels, capacity, width, height, generation);
}
int32_t crosshair_picture(uint32_t* pixels, int32_t side) {
  if (side != int32_t(kLateCrosshair.width)) return 0;
  fill(pixels, kLateCrosshair.width, kLateCrosshair);
  return 1;
}
int32_t quick_layer(uint32_t* pixels) {
  if (scene() != 5) return 0;
  if (pixels) fill(pixels, kLateQuick.width, kLateQuick);
  return 1;
}

// ---- Drawing --------------------------------------------------------------------------

// The block, once: vertices and the glow chain's targets.
// (the block, once) / jz done / (the headers' data words)
// done: mov eax,[TD3L_BLOCK]
uint32_t place(uint32_t return_va) {
  bool fresh = false;
  const uint32_t block = contiguous(TD3L_BLOCK, TD3L_BLOCK_SIZE, &fresh, return_va);
  if (fresh) {
    const uint32_t physical = g_regs.edx;
    const struct {
      uint32_t header, offset;
    } words[] = {{TD3L_VB_SCREEN, TD3L_O_SCREEN},     {TD3L_VB_WORLD, TD3L_O_WORLD},
                 {TD3L_VB_GLOW, TD3L_O_GLOW},         {TD3L_GLOW_BRIGHT, TD3L_O_BRIGHT},
                 {TD3L_GLOW_BRIGHT_TEX, TD3L_O_BRIGHT}, {TD3L_GLOW_WIDE, TD3L_O_WIDE},
                 {TD3L_GLOW_WIDE_TEX, TD3L_O_WIDE},   {TD3L_GLOW_SMALL, TD3L_O_SMALL},
                 {TD3L_GLOW_SMALL_TEX, TD3L_O_SMALL}};
    for (const auto& w : words) guest_write32(w.header + 4, physical + w.offset);
  }
  g_regs.eax = block;
  return block;
}

void put_float(uint32_t va, float v) { guest_write32(va, std::bit_cast<uint32_t>(v)); }

// A screen-space quad of columns [x0, x1) and rows [y0, y1) as vertex `first`
// onwards: a pixel's centre lies on whole guest coordinates; the texture
// coordinates run from (u0, v0) to (u1, v1).
void screen_quad(uint32_t first, float x0, float y0, float x1, float y1, uint32_t argb, float u0 = 0, float v0 = 0,
                 float u1 = 1, float v1 = 1) {
  const uint32_t base = guest_read32(TD3L_BLOCK) + TD3L_O_SCREEN + 28 * first;
  const float corners[4][4] = {{x0, y0, u0, v0}, {x0, y1, u0, v1}, {x1, y0, u1, v0}, {x1, y1, u1, v1}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = base + 28 * i;
    put_float(at, corners[i][0] - 0.5f);
    put_float(at + 4, corners[i][1] - 0.5f);
    put_float(at + 8, 0.0f);
    put_float(at + 12, 1.0f);
    guest_write32(at + 16, argb);
    put_float(at + 20, corners[i][2]);
    put_float(at + 24, corners[i][3]);
  }
}

void rect_quad(uint32_t first, const TitleLateRect& r) {
  screen_quad(first, float(r.x0), float(r.y0), float(r.x1), float(r.y1), r.argb);
}

// The program's colour target, screen-space vertices from the block.
void bind_screen(uint32_t return_va) { bind_target(TD3S_TARGET, 0, kScreen, TD3L_VB_SCREEN, 28, return_va); }

// push ramp / push 0 / call SetGammaRamp
void gamma(uint32_t ramp, uint32_t return_va) {
  recomp_push32(ramp);
  recomp_push32(0);
  recomp_call(sub_003C6D90, return_va);
}

// mov eax,state / mov edx,matrix / call SetTransform, then the device record's copy
void transform(uint32_t state, uint32_t matrix, uint32_t record, uint32_t return_va) {
  g_regs.eax = state;
  g_regs.edx = matrix;
  recomp_call(sub_003C7160, return_va);
  copy(guest_read32(TD3_DEVICE_POINTER) + record, matrix, 64);
}

void put_matrix(uint32_t va, const float m[16]) {
  for (uint32_t i = 0; i < 16; ++i) put_float(va + 4 * i, m[i]);
}

// Both ramps, the viewport record and the identity, written once.
void lay_tables() {
  for (uint32_t c = 0; c < 3; ++c)
    for (uint32_t v = 0; v < 256; ++v) {
      guest_write8(TD3L_RAMP + 256 * c + v, title_late_ramp(c, v));
      guest_write8(TD3L_IDENTITY_RAMP + 256 * c + v, uint8_t(v));
    }
  const uint32_t viewport[4] = {0, 0, TD3L_WIDTH, TD3L_HEIGHT};
  for (uint32_t i = 0; i < 4; ++i) guest_write32(TD3L_VIEWPORT + 4 * i, viewport[i]);
  put_float(TD3L_VIEWPORT + 16, 0.0f);
  put_float(TD3L_VIEWPORT + 20, 1.0f);
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  put_matrix(TD3L_IDENTITY, identity);
  guest_write32(TD3L_VB_SCREEN, 1);
  guest_write32(TD3L_VB_WORLD, 1);
  guest_write32(TD3L_VB_GLOW, 1);
}

// The chain's two combiner programs. Register codes: 1, 2 the stage's
// factors; 8-11 textures 0-3; 12, 13 r0, r1; 20h one. A stage's inputs are
// A, B, C, D from the high byte down and its sum AB + CD goes to the output
// word's register in bits 8-11; the final combiner gives C + D as AB + (1 -
// A)C + D with A = 0, and alpha one.
struct Definition {
  uint32_t word, value;
};
// r0 = t0.
constexpr Definition kBrightDefinition[] = {
    {34, 0x08200000}, {45, 0x00000C00}, {8, 0x00000C00}, {9, 0x00002000}, {53, 1}, {54, 1}};
// r0 = t0 f0 + t1 f1, r1 = t2 f0 + t3 f1 (the factors of stage 0 and of
// stage 1), out = r0 + r1; four 2D stages.
constexpr Definition kBlurDefinition[] = {
    {34, 0x08010902},      {35, 0x0A010B02},      {45, 0x00000C00}, {46, 0x00000D00},
    {10, kLateGlowFactor}, {11, kLateGlowFactor}, {18, kLateGlowFactor}, {19, kLateGlowFactor},
    {8, 0x00000C0D},       {9, 0x00002000},       {53, 2},          {54, 0x8421}};

void lay_definition(uint32_t object, const Definition* words, size_t n) {
  for (uint32_t i = 0; i < 60; ++i) guest_write32(object + 12 + 4 * i, 0);
  for (size_t i = 0; i < n; ++i) guest_write32(object + 12 + 4 * words[i].word, words[i].value);
}

// The back end's fingerprint of a pixel shader: FNV-1a of its 240-byte
// definition from its own starting value.
uint64_t fingerprint_of(uint32_t object) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (uint32_t i = 0; i < 240; ++i) h = (h ^ guest_read8(object + 12 + i)) * 0x100000001B3ull;
  return h;
}

// The glow chain's swizzled A8R8G8B8 targets (sides as powers of two) and the
// same memory as textures; the program's target as a linear texture.
void lay_glow_headers() {
  const struct {
    uint32_t target, texture, log_w, log_h;
  } chain[] = {{TD3L_GLOW_BRIGHT, TD3L_GLOW_BRIGHT_TEX, 8, 8},
               {TD3L_GLOW_WIDE, TD3L_GLOW_WIDE_TEX, 8, 7},
               {TD3L_GLOW_SMALL, TD3L_GLOW_SMALL_TEX, 7, 7}};
  for (const auto& c : chain) {
    const uint32_t format = 0x06u << 8 | 1u << 16 | c.log_w << 20 | c.log_h << 24 | 0x29;
    guest_write32(c.target, 0x00050001);
    guest_write32(c.target + 8, 0);
    guest_write32(c.target + 12, format);
    guest_write32(c.target + 16, 0);
    guest_write32(c.texture, 0x00040001);
    guest_write32(c.texture + 8, 0);
    guest_write32(c.texture + 12, format);
    guest_write32(c.texture + 16, 0);
  }
  guest_write32(TD3L_SCENE_TEX, 0x00040001);
  guest_write32(TD3L_SCENE_TEX + 8, 0);
  guest_write32(TD3L_SCENE_TEX + 12, 0x12u << 8 | 0x29);
  guest_write32(TD3L_SCENE_TEX + 16, (TD3L_WIDTH - 1) | (TD3L_HEIGHT - 1) << 12 | (TD3L_WIDTH * 4 / 64 - 1) << 24);
  lay_definition(TD3L_PS_BRIGHT, kBrightDefinition, std::size(kBrightDefinition));
  lay_definition(TD3L_PS_BLUR, kBlurDefinition, std::size(kBlurDefinition));
}

// The rectangles of `rects`, each its own strip.
void rects(const TitleLateRect* r, uint32_t n, uint32_t return_va) {
  for (uint32_t i = 0; i < n; ++i) rect_quad(4 * i, r[i]);
  for (uint32_t i = 0; i < n; ++i) draw(kStrip, 4 * i, 4, return_va + 8 * i);
}

// push esi / mov esi,stage / push set / call SetTextureState_TexCoordIndex / pop esi
void coordinate_set(uint32_t stage, uint32_t set, uint32_t return_va) {
  recomp_push32(g_regs.esi);
  g_regs.esi = stage;
  recomp_push32(set);
  recomp_call(sub_003C5C90, return_va);
  g_regs.esi = recomp_pop32();
}

// Stage `stage` reads its texture with clamped, linearly filtered
// coordinates.
void clamp_linear(uint32_t stage) {
  const uint32_t at = TD3S_STAGE_TABLE + 128 * stage;
  guest_write32(at + 4 * TSS_ADDRESS_U, kClamp);
  guest_write32(at + 4 * TSS_ADDRESS_V, kClamp);
  guest_write32(at + 4 * TSS_MAG, kLinear);
  guest_write32(at + 4 * TSS_MIN, kLinear);
}

// One pass of the chain as strip `first` of the chain's vertices: a quad
// over the whole w x h target whose four coordinate pairs run over the
// source from 0 to (span_w, span_h) (texels of the linear picture, or 0..1
// of a glow texture), each shifted by its tap's offset along one axis when
// `taps`.
void chain_quad(uint32_t first, float w, float h, float span_w, float span_h, bool vertical, bool taps) {
  const uint32_t base = guest_read32(TD3L_BLOCK) + TD3L_O_GLOW + 48 * first;
  const float corners[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (uint32_t i = 0; i < 4; ++i) {
    const uint32_t at = base + 48 * i;
    const float u = corners[i][0], v = corners[i][1];
    put_float(at, u * w);
    put_float(at + 4, v * h);
    put_float(at + 8, 0.0f);
    put_float(at + 12, 1.0f);
    for (uint32_t tap = 0; tap < 4; ++tap) {
      const float d = taps ? kLateGlowTaps[tap] : 0.0f;
      put_float(at + 16 + 8 * tap, u * span_w + (vertical ? 0.0f : d));
      put_float(at + 20 + 8 * tap, v * span_h + (vertical ? d : 0.0f));
    }
  }
}

// mov eax,object / call SetPixelShader
void pixel_shader(uint32_t object, uint32_t return_va) {
  g_regs.eax = object;
  recomp_call(sub_003C9300, return_va);
}

// (the target, the chain's vertices) / (the pass's pixel shader) / (its textures, clamped and linear) / (the quad)
void chain_pass(uint32_t target, uint32_t shader, uint32_t texture_header, uint32_t stages, uint32_t first,
                uint32_t return_va) {
  bind_target(target, 0, kGlowVertex, TD3L_VB_GLOW, 48, return_va);
  pixel_shader(shader, return_va + 4);
  // The library keeps the shader's texture modes in its table.
  render_state(RS_PS_TEXTURE_MODES, stages == 1 ? 1 : 0x8421);
  for (uint32_t i = 0; i < stages; ++i) {
    texture(i, texture_header, return_va + 8);
    clamp_linear(i);
    coordinate_set(i, i, return_va + 12);
  }
  draw(kStrip, first, 4, return_va + 16);
}

}  // namespace

// Fills the game's entries of the front end's table with the title's own
// and writes the game's words that lie outside the title's image: the
// resource table (one loaded section of the game's kind, which no scene's
// vertices lie in) and the load meters' words.
void title_d3d_program_prepare(void) {
  gpu::ShellHooks hooks{};
  hooks.aspect_21_9 = aspect_21_9;
  hooks.hud_shape = hud_shape;
  hooks.stretched_2d = stretched_2d;
  hooks.screen_flags_2d = screen_flags_2d;
  hooks.bow_aiming = bow_aiming;
  hooks.fps_picture = fps_picture;
  hooks.version_shown = version_shown;
  hooks.version_picture = version_picture;
  hooks.crosshair_picture = crosshair_picture;
  hooks.quick_layer = quick_layer;
  hooks.quick_frozen = quick_frozen;
  gpu::InstallHooks(hooks);

  for (uint32_t at = RESOURCE_TABLE; at < RESOURCE_TABLE + RESOURCE_ROWS * RESOURCE_ROW; at += 4) guest_write32(at, 0);
  guest_write32(TD3L_SECTION, KMD);
  guest_write32(TD3L_SECTION + 12, SECTION_MARK);
  guest_write32(RESOURCE_TABLE, TD3L_SECTION);
  guest_write32(RESOURCE_TABLE + 4, 1);
  guest_write32(RESOURCE_TABLE + RESOURCE_ROW, TD3L_SECTION_END);
  guest_write32(RESOURCE_TABLE + RESOURCE_ROW + 4, 1);
  guest_write32(CPU_STAMP, 0);
  guest_write32(CPU_STAMP + 4, 0);
  guest_write32(GPU_LOAD_A, 0);
  guest_write32(GPU_LOAD_B, 0);
  put_float(CPU_LOAD, kCpuLoad);
  lay_tables();
  lay_glow_headers();
  if (gpu::SetGlowFingerprints) gpu::SetGlowFingerprints(fingerprint_of(TD3L_PS_BRIGHT), fingerprint_of(TD3L_PS_BLUR));
}

extern "C" {

// Scene 5: (the block) / jz leave / push TD3L_RAMP / push 0 / call SetGammaRamp / (bind the target) /
// (clear) / (the menu's rectangles)
// leave: ret
void sub_003D3700(void) {
  RECOMP_ENTRY(0x003D3700);
  if (place(0x003D3708) == 0) RECOMP_RET(0);
  gamma(TD3L_RAMP, 0x003D3710);
  bind_screen(0x003D3718);
  clear(0xF0, kLateMenuClear, 1.0f, 0, 0x003D3730);
  texture(0, 0, 0x003D3738);
  rects(kLateMenu, TD3L_MENU_RECTS, 0x003D3740);
  RECOMP_RET(0);
}

// Scene 6: (the block) / jz leave / (identity ramp) / (bind the target) / (clear) /
// (the quad's vertices) / (this frame's world and view, the projection) / push TD3L_VIEWPORT / call SetViewport /
// (vertices of position and colour) / (the quad) / (the screen-space shader again)
// leave: ret
void sub_003D3780(void) {
  RECOMP_ENTRY(0x003D3780);
  if (place(0x003D3788) == 0) RECOMP_RET(0);
  const uint32_t frame = guest_read32(TD3P_FRAME);
  gamma(TD3L_IDENTITY_RAMP, 0x003D3790);
  bind_screen(0x003D3798);
  clear(0xF0, kLateMotionClear, 1.0f, 0, 0x003D37A0);
  texture(0, 0, 0x003D37A8);
  const float h = kLateMotion.side / 2;
  const float corners[4][2] = {{-h, h}, {-h, -h}, {h, h}, {h, -h}};
  const uint32_t vb = guest_read32(TD3L_BLOCK) + TD3L_O_WORLD;
  for (uint32_t i = 0; i < 4; ++i) {
    put_float(vb + 16 * i, corners[i][0]);
    put_float(vb + 16 * i + 4, corners[i][1]);
    put_float(vb + 16 * i + 8, 0.0f);
    guest_write32(vb + 16 * i + 12, kLateMotion.argb);
  }
  float m[16];
  title_late_motion_world(frame, m);
  put_matrix(TD3L_WORLD, m);
  title_late_motion_view(frame, m);
  put_matrix(TD3L_VIEW, m);
  title_late_motion_projection(m);
  put_matrix(TD3L_PROJECTION, m);
  transform(0, TD3L_VIEW, kViewRecord, 0x003D37B0);
  transform(1, TD3L_PROJECTION, kProjectionRecord, 0x003D37B8);
  transform(6, TD3L_WORLD, kWorldRecord, 0x003D37C0);
  recomp_push32(TD3L_VIEWPORT);
  recomp_call(sub_003C7270, 0x003D37C8);
  vertices(kWorldVertex, TD3L_VB_WORLD, 16, 0x003D37D0);
  draw(kStrip, 0, 4, 0x003D37E0);
  vertices(kScreen, TD3L_VB_SCREEN, 28, 0x003D37E8);
  RECOMP_RET(0);
}

// Scene 7: (the block) / jz leave / (bind the target) / (clear) / (the HUD's rectangles)
// leave: ret
void sub_003D3800(void) {
  RECOMP_ENTRY(0x003D3800);
  if (place(0x003D3808) == 0) RECOMP_RET(0);
  bind_screen(0x003D3810);
  clear(0xF0, kLateHudClear, 1.0f, 0, 0x003D3820);
  texture(0, 0, 0x003D3828);
  rects(kLateHud, TD3L_HUD_RECTS, 0x003D3830);
  RECOMP_RET(0);
}

// Scene 8: (the block) / jz leave / (bind the target) / (clear) / (the square) /
// (the chain: bright extraction, vertical blur, horizontal blur) / push 0 / call SetPixelShader /
// (stages 1-3 off) / (the target again) / (stage 0: the last glow target times the texture factor, twice) /
// (additive blending) / (the full-screen quad) / (blending off, the stages and the factor as they were)
// leave: ret
void sub_003D3880(void) {
  RECOMP_ENTRY(0x003D3880);
  if (place(0x003D3888) == 0) RECOMP_RET(0);
  bind_screen(0x003D3890);
  clear(0xF0, kLateGlowClear, 1.0f, 0, 0x003D3894);
  texture(0, 0, 0x003D3898);
  rect_quad(0, kLateGlowSquare);
  draw(kStrip, 0, 4, 0x003D389C);

  guest_write32(TD3L_SCENE_TEX + 4, guest_read32(TD3S_TARGET + 4));
  const float side = float(TD3L_GLOW_BRIGHT_SIDE), small = float(TD3L_GLOW_SMALL_SIDE);
  chain_quad(0, side, side, float(TD3L_WIDTH), float(TD3L_HEIGHT), false, false);
  chain_quad(4, side, float(TD3L_GLOW_WIDE_HEIGHT), 1.0f, 1.0f, true, true);
  chain_quad(8, small, small, 1.0f, 1.0f, false, true);
  chain_pass(TD3L_GLOW_BRIGHT, TD3L_PS_BRIGHT, TD3L_SCENE_TEX, 1, 0, 0x003D38A0);
  chain_pass(TD3L_GLOW_WIDE, TD3L_PS_BLUR, TD3L_GLOW_BRIGHT_TEX, 4, 4, 0x003D38A4);
  chain_pass(TD3L_GLOW_SMALL, TD3L_PS_BLUR, TD3L_GLOW_WIDE_TEX, 4, 8, 0x003D38A8);
  pixel_shader(0, 0x003D38AC);
  render_state(RS_PS_TEXTURE_MODES, 0);
  for (uint32_t i = 1; i < 4; ++i) texture(i, 0, 0x003D38AC);

  bind_screen(0x003D38B0);
  texture(0, TD3L_GLOW_SMALL_TEX, 0x003D38B4);
  clamp_linear(0);
  const uint32_t s0 = TD3S_STAGE_TABLE, s1 = TD3S_STAGE_TABLE + 128;
  guest_write32(s0 + 4 * TSS_COLOROP, 5);  // twice the product
  guest_write32(s0 + 4 * TSS_ARG1, 2);     // the texture
  guest_write32(s0 + 4 * TSS_ARG2, 3);     // the texture factor
  guest_write32(s1 + 4 * TSS_COLOROP, 1);
  render_state(RS_TFACTOR, kLateGlowTextureFactor);
  simple(0x304, 1, 0x003D38B8);
  simple(0x344, 1, 0x003D38BC);  // one
  simple(0x348, 1, 0x003D38C0);  // one
  simple(0x350, 0x8006, 0x003D38C4);  // add
  // Its corners on the picture's edges, as the game's composite has them.
  screen_quad(4, 0.5f, 0.5f, float(TD3L_WIDTH) + 0.5f, float(TD3L_HEIGHT) + 0.5f, 0xFFFFFFFF);
  draw(kStrip, 4, 4, 0x003D38C8);
  simple(0x304, 0, 0x003D38CC);
  render_state(RS_TFACTOR, 0);
  guest_write32(s0 + 4 * TSS_ARG2, 0);
  texture(0, 0, 0x003D38D0);
  for (uint32_t i = 0; i < 4; ++i)
    for (uint32_t e : {TSS_ADDRESS_U, TSS_ADDRESS_V, TSS_MAG, TSS_MIN}) guest_write32(TD3S_STAGE_TABLE + 128 * i + 4 * e, 0);
  for (uint32_t i = 1; i < 4; ++i) coordinate_set(i, 0, 0x003D38D4);
  RECOMP_RET(0);
}

}  // extern "C"
