// The title's 3D scenes in translated-code form: the same start as the first
// scenes (the renderer's device comes up beside the game), then one frame of
// stencil, a point sprite, lighting with fog, a shadow map, a vertex program
// with a register combiner and triangles the GPU reads in place; two
// visibility tests; a last frame of the same triangles from a layout the
// renderer converts on the CPU.
#include "tests/title/title_d3d_scenes_3d.h"

#include <bit>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_files.h"

extern "C" {
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace {

using namespace td3s;

constexpr uint32_t VISIBILITY_VA = 0x001A0BB0;
constexpr uint32_t kMaxResultFrames = 120;
constexpr uint32_t kStrip = 6, kTriangles = 5, kPoints = 1;
constexpr uint32_t kScreen = 0x144, kSprite = 0x44, kLit = 0x12, kLayout = 0x42, kShadow = 0x20144;
// Indices of the library's deferred render-state table.
enum : uint32_t {
  FOG = 0, FOG_TABLE = 1, FOG_START = 2, FOG_END = 3, LIGHTING = 10, AMBIENT = 23, POINT_SIZE = 24,
  POINT_SPRITE = 26, POINT_SIZE_MAX = 31, PS_TEXTURE_MODES = 44, FOG_COLOR = 46, Z_ENABLE = 51,
  STENCIL_ENABLE = 52, STENCIL_FAIL = 53, SHADOW_FUNC = 64,
};
// The device record's view, projection and world matrices and material,
// which the library writes where its SetTransform and SetMaterial would.
constexpr uint32_t kView = TD3_DEVICE + 0xC60, kProjection = TD3_DEVICE + 0xCA0, kWorld = TD3_DEVICE + 0xDE0;
constexpr uint32_t kMaterial = TD3_DEVICE + 0xF00;

void say(uint32_t t, uint32_t return_va) { td3s::say(TD3X_TEXTS, t, return_va); }

void rect(uint32_t r, uint32_t return_va) { draw(kStrip, kTitleD3d3Rects[r].first, 4, return_va); }

// push record / call SetViewport
void viewport(uint32_t record, uint32_t return_va) {
  recomp_push32(record);
  recomp_call(sub_003C7270, return_va);
}

// call [1A0BB0h] (indirect, the test begins)
void begin_test(uint32_t return_va) { recomp_icall(VISIBILITY_VA, return_va); }

// mov eax,index / call EndVisibilityTest
void end_test(uint32_t index, uint32_t return_va) {
  g_regs.eax = index;
  recomp_call(sub_003C7C50, return_va);
}

// (the block, once) / jz done / (copy the data in) / (the headers' data words)
uint32_t place(uint32_t return_va) {
  bool fresh = false;
  const uint32_t block = contiguous(TD3X_BLOCK, TD3X_BLOCK_SIZE, &fresh, return_va);
  if (fresh) {
    const uint32_t physical = g_regs.edx;
    copy(block, TD3X_DATA, TD3X_DATA_BYTES);
    const struct {
      uint32_t header, offset;
    } words[] = {{TD3X_DEPTH, TD3X_BLOCK_DEPTH},
                 {TD3X_SHADOW_DEPTH, TD3X_BLOCK_SHADOW_DEPTH},
                 {TD3X_SHADOW_TEXTURE, TD3X_BLOCK_SHADOW_DEPTH},
                 {TD3X_SPRITE_TEXTURE, TD3X_O_SPRITE_TEXELS},
                 {TD3X_VB, TD3X_O_SCREEN},
                 {TD3X_VB_SPRITE, TD3X_O_SPRITE},
                 {TD3X_VB_LIT, TD3X_O_LIT},
                 {TD3X_VB_GPU, TD3X_O_GPU},
                 {TD3X_VB_CPU, TD3X_O_CPU},
                 {TD3X_VB_SHADOW, TD3X_O_SHADOW},
                 {TD3X_VB_QUAD, TD3X_O_QUAD}};
    for (const auto& w : words) guest_write32(w.header + 4, physical + w.offset);
  }
  g_regs.eax = block;
  return block;
}

// A quad marks the stencil without colour, a larger green quad then colours
// only where the stencil equals 1.
void stencil(uint32_t return_va) {
  td3s::bind_target(TD3S_TARGET, TD3X_DEPTH, kScreen, TD3X_VB, 28, return_va);
  clear(0x03, 0, 1.0f, 0, return_va + 0x18);
  render_state(STENCIL_ENABLE, 1);
  render_state(STENCIL_FAIL, 0x1E00);  // keep
  simple(0x36C, 0xFF, return_va + 0x20);
  simple(0x360, 0xFF, return_va + 0x28);
  simple(0x374, 0x1E00, return_va + 0x30);
  simple(0x378, 0x1E01, return_va + 0x38);  // replace
  simple(0x368, 1, return_va + 0x40);
  simple(0x364, 0x207, return_va + 0x48);  // always
  simple(0x358, 0, return_va + 0x50);  // no colour
  rect(TD3X_STENCIL_MARK, return_va + 0x58);
  simple(0x364, 0x202, return_va + 0x60);  // equal
  simple(0x358, 0x01010101, return_va + 0x68);
  rect(TD3X_STENCIL_FILL, return_va + 0x70);
  render_state(STENCIL_ENABLE, 0);
  render_state(STENCIL_FAIL, 0);
  td3s::bind_target(TD3S_TARGET, 0, kScreen, TD3X_VB, 28, return_va + 0x78);
}

// One point with sprites on: stage 3's texture across it.
void sprite(uint32_t return_va) {
  const uint32_t s3 = TD3S_STAGE_TABLE + 3 * 128;
  for (uint32_t i : {12u, 14u, 16u, 18u}) guest_write32(s3 + 4 * i, 2);  // the texture, colour and alpha
  guest_write32(s3 + 4 * 3, 1);  // point sampling
  guest_write32(s3 + 4 * 4, 1);
  texture(3, TD3X_SPRITE_TEXTURE, return_va);
  render_state(POINT_SPRITE, 1);
  render_state(POINT_SIZE, std::bit_cast<uint32_t>(kTitleD3d3Sprite.size));
  render_state(POINT_SIZE_MAX, std::bit_cast<uint32_t>(64.0f));
  vertices(kSprite, TD3X_VB_SPRITE, 20, return_va + 8);
  draw(kPoints, 0, 1, return_va + 0x18);
  render_state(POINT_SPRITE, 0);
  render_state(POINT_SIZE, 0);
  render_state(POINT_SIZE_MAX, 0);
  texture(3, 0, return_va + 0x20);
  for (uint32_t i : {12u, 14u, 16u, 18u, 3u, 4u}) guest_write32(s3 + 4 * i, 0);
}

// push record / push index / call SetLight / push 1 / mov eax,index / call LightEnable
void light(uint32_t index, uint32_t return_va) {
  recomp_push32(TD3X_LIGHTS + 104 * index);
  recomp_push32(index);
  recomp_call(sub_003C7490, return_va);
  recomp_push32(1);
  g_regs.eax = index;
  recomp_call(sub_003C7850, return_va + 8);
}

// mov eax,state / mov edx,matrix / call SetTransform, then the device record's copy
void transform(uint32_t state, uint32_t matrix, uint32_t record, uint32_t return_va) {
  g_regs.eax = state;
  g_regs.edx = matrix;
  recomp_call(sub_003C7160, return_va);
  copy(record, matrix, 64);
}

// The fixed-function triangle with two lights and linear fog, in its
// viewport.
void lit(uint32_t return_va) {
  transform(0, TD3X_IDENTITY, kView, return_va);
  transform(1, TD3X_PROJECTION, kProjection, return_va + 8);
  transform(6, TD3X_IDENTITY, kWorld, return_va + 0x10);
  copy(kMaterial, TD3X_MATERIAL, 68);
  light(0, return_va + 0x18);
  light(1, return_va + 0x28);
  render_state(Z_ENABLE, 1);  // a deep draw
  render_state(LIGHTING, 1);
  render_state(AMBIENT, kTitleD3d3Ambient);
  render_state(FOG, 1);
  render_state(FOG_TABLE, 3);  // linear
  render_state(FOG_START, std::bit_cast<uint32_t>(kTitleD3d3FogStart));
  render_state(FOG_END, std::bit_cast<uint32_t>(kTitleD3d3FogEnd));
  render_state(FOG_COLOR, kTitleD3d3FogColour);
  viewport(TD3X_VIEWPORT_LIT, return_va + 0x38);
  vertices(kLit, TD3X_VB_LIT, 24, return_va + 0x40);
  draw(kTriangles, 0, 3, return_va + 0x50);
  for (uint32_t i : {Z_ENABLE, LIGHTING, AMBIENT, FOG, FOG_TABLE, FOG_START, FOG_END, FOG_COLOR}) render_state(i, 0);
}

// The layout triangles, fixed function without lighting, in their viewport.
void layout_triangles(uint32_t vb, uint32_t stride, uint32_t return_va) {
  transform(0, TD3X_IDENTITY, kView, return_va);
  transform(1, TD3X_IDENTITY, kProjection, return_va + 8);
  transform(6, TD3X_IDENTITY, kWorld, return_va + 0x10);
  render_state(Z_ENABLE, 1);
  viewport(TD3X_VIEWPORT_LAYOUT, return_va + 0x18);
  vertices(kLayout, vb, stride, return_va + 0x20);
  draw(kTriangles, 0, 9, return_va + 0x30);
  render_state(Z_ENABLE, 0);
}

// The fixed-function visibility quad moved by the world matrix at `world`.
void vis_quad(uint32_t world, uint32_t return_va) {
  transform(0, TD3X_IDENTITY, kView, return_va);
  transform(1, TD3X_IDENTITY, kProjection, return_va + 8);
  transform(6, world, kWorld, return_va + 0x10);
  viewport(TD3X_VIEWPORT_FULL, return_va + 0x18);
  vertices(kLayout, TD3X_VB_QUAD, 16, return_va + 0x20);
  draw(kStrip, 0, 4, return_va + 0x30);
}

// A depth target cleared to 0.5 beside the small colour target, then read
// as a texture with the game's LESS: references below it fail, above pass.
void shadow(uint32_t return_va) {
  td3s::bind_target(TD3S_SMALL, TD3X_SHADOW_DEPTH, kShadow, TD3X_VB_SHADOW, 36, return_va);
  clear(0x01, 0, kTitleD3d3ShadowClear, 0, return_va + 0x18);
  td3s::bind_target(TD3S_TARGET, 0, kShadow, TD3X_VB_SHADOW, 36, return_va + 0x20);
  texture(0, TD3X_SHADOW_TEXTURE, return_va + 0x38);
  render_state(SHADOW_FUNC, 0x201);  // less
  draw(kStrip, 0, 4, return_va + 0x40);
  draw(kStrip, 4, 4, return_va + 0x48);
  render_state(SHADOW_FUNC, 0);
  texture(0, 0, return_va + 0x50);
}

// CreateVertexShader(declaration, program, &handle) / SetVertexShader(handle) /
// SetPixelShader(object) / SetPixelShaderConstant(0, c0, 1) / (the texture) / DrawVertices / SetPixelShader(0)
void program(uint32_t return_va) {
  guest_write32(TD3X_VS_HANDLE, TD3X_VS);  // the library's new shader
  recomp_push32(TD3X_VS_HANDLE);
  recomp_push32(TD3X_PROGRAM);
  recomp_push32(TD3X_DECLARATION);
  recomp_call(sub_003C8DC0, return_va);
  vertices(guest_read32(TD3X_VS_HANDLE), TD3X_VB, 28, return_va + 0x10);
  g_regs.eax = TD3X_PIXEL_SHADER;
  recomp_call(sub_003C9300, return_va + 0x20);
  // push TD3X_PS_CONSTANT / xor ecx,ecx / mov eax,1 / call SetPixelShaderConstant
  recomp_push32(TD3X_PS_CONSTANT);
  g_regs.ecx = 0;
  g_regs.eax = 1;
  recomp_call(sub_003C9510, return_va + 0x24);
  render_state(PS_TEXTURE_MODES, 1);  // stage 0: 2D
  texture(0, TD3S_TEXTURE, return_va + 0x28);
  draw(kTriangles, kTitleD3d3Program.first, 3, return_va + 0x30);
  g_regs.eax = 0;
  recomp_call(sub_003C9300, return_va + 0x38);
  render_state(PS_TEXTURE_MODES, 0);
  texture(0, 0, return_va + 0x40);
  vertices(kScreen, TD3X_VB, 28, return_va + 0x48);
}

// Presents until the result records of tests 1 and 2 are written.
void wait_results(uint32_t return_va) {
  for (guest_write32(TD3X_COUNT, 0); guest_read32(TD3X_COUNT) < kMaxResultFrames;
       guest_write32(TD3X_COUNT, guest_read32(TD3X_COUNT) + 1)) {
    if (guest_read32(TD3S_REPORTS + 16) != 0 && guest_read32(TD3S_REPORTS + 32) != 0) break;
    swap(return_va);
  }
}

}  // namespace

namespace td3x {
uint32_t place_resources(uint32_t return_va) { return place(return_va); }
void draw_lit(uint32_t return_va) { lit(return_va); }
void draw_shadow(uint32_t return_va) { shadow(return_va); }
}  // namespace td3x

extern "C" {

// (flag file) / push ebx / push esi / mov esi,esp / (place both blocks) / jz out /
// (create the device, probe until taken) / mov eax,[TD3X_COUNT] / say WAITED
// (target, clear) / (stencil) / (sprite) / (lit) / (shadow) / (program) / (layout, 16 bytes)
// call [1A0BB0h] / (600 draws) / mov eax,1 / call EndVisibilityTest / call Swap
// call [1A0BB0h] / (the quad) / call Swap / (the quad moved) / mov eax,2 / call EndVisibilityTest / call Swap
// (present until both results) / mov eax,[TD3S_REPORTS+18h] / say MANY / mov eax,[TD3S_REPORTS+28h] / say TWO
// (full viewport, clear) / (layout, 18 bytes) / call Swap
// mov eax,esp / sub eax,esi / say STACK / xor eax,eax / say DONE / out: pop esi / pop ebx / ret
void sub_003D3000(void) {
  RECOMP_ENTRY(0x003D3000);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  if (flag_missing(TD3X_OA, 0x003D3012)) RECOMP_RET(0);
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  g_regs.esi = g_regs.esp;
  if (title_d3d_scenes_place(0x003D3020) == 0 || place(0x003D3030) == 0) goto out;
  start_device(TD3X_COUNT, 0x003D3040);
  g_regs.eax = guest_read32(TD3X_COUNT);
  say(TD3X_T_WAITED, 0x003D3060);

  td3s::bind_target(TD3S_TARGET, 0, kScreen, TD3X_VB, 28, 0x003D3068);
  clear(0xF0, TD3S_CLEAR, 1.0f, 0, 0x003D3080);
  stages(false);
  stencil(0x003D3088);
  sprite(0x003D3108);
  lit(0x003D3130);
  shadow(0x003D3188);
  program(0x003D31E0);
  layout_triangles(TD3X_VB_GPU, 16, 0x003D3240);
  td3s::bind_target(TD3S_TARGET, 0, kScreen, TD3X_VB, 28, 0x003D3260);

  begin_test(0x003D3280);
  for (uint32_t i = 0; i < TD3X_VIS_DRAWS; ++i) rect(TD3X_VIS_MANY, 0x003D3288);
  end_test(1, 0x003D3290);
  swap(0x003D3298);
  begin_test(0x003D32A0);
  vis_quad(TD3X_IDENTITY, 0x003D32A8);
  swap(0x003D32E0);
  vis_quad(TD3X_SHIFTED, 0x003D32E8);
  end_test(2, 0x003D3320);
  swap(0x003D3328);
  wait_results(0x003D3330);
  g_regs.eax = guest_read32(TD3S_REPORTS + 16 + 8);
  say(TD3X_T_MANY, 0x003D3338);
  g_regs.eax = guest_read32(TD3S_REPORTS + 32 + 8);
  say(TD3X_T_TWO_FRAMES, 0x003D3340);

  // The last frame: the same triangles from the 18-byte layout alone (the
  // clear covers the viewport, the whole target's again).
  viewport(TD3X_VIEWPORT_FULL, 0x003D3348);
  clear(0xF0, TD3S_CLEAR, 1.0f, 0, 0x003D3350);
  layout_triangles(TD3X_VB_CPU, 18, 0x003D3358);
  swap(0x003D3390);
  g_regs.eax = g_regs.esp - g_regs.esi;
  say(TD3X_T_STACK, 0x003D3398);
  g_regs.eax = 0;
  say(TD3X_T_DONE, 0x003D33A0);
out:
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"
