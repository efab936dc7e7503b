// The Direct3D program's first four scenes in translated-code form, and the
// placing of their resources: the vertices in contiguous memory, the headers
// and pixel-shader objects in the guest heap, the game's tables as the
// library leaves them, the two vertex shaders created once. The scenes draw
// on the first scenes' colour target and reuse their textures and targets
// and the 3D scenes' lit triangle and shadow map.
#include "tests/title/title_d3d_program_scenes.h"

#include <bit>
#include <iterator>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_d3d_scenes_3d.h"

extern "C" {
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace {

using namespace td3s;

constexpr uint32_t kHeapImport = TITLE_IMPORTS + 4 * TD3P_IMPORT_HEAP;
constexpr uint32_t kStrip = 6, kTriangles = 5, kScreen = 0x144;
constexpr uint32_t PS_TEXTURE_MODES = 44;  // in the deferred render-state table
constexpr uint32_t kSetViewport = 0x003C7270;

uint32_t headers() { return guest_read32(TD3P_HEADERS); }
uint32_t vs_handle(uint32_t k) { return guest_read32(TD3P_VS_HANDLES + 4 * k); }

// push record / mov eax,3C7270h / call eax (SetViewport through a register,
// resolved by the dispatch table)
void viewport(uint32_t record, uint32_t return_va) {
  recomp_push32(record);
  g_regs.eax = kSetViewport;
  recomp_icall(g_regs.eax, return_va);
}

// (the colour target with `shader` and stream 0 over `vb`) / (the whole
// target's viewport) / (clear to `colour`)
void begin(uint32_t shader, uint32_t vb, uint32_t colour, uint32_t return_va) {
  td3s::bind_target(TD3S_TARGET, 0, shader, vb, 28, return_va);
  viewport(TD3P_FULL_VIEWPORT, return_va + 0x10);
  clear(0xF0, colour, 1.0f, 0, return_va + 0x18);
}

// mov eax,object / call SetPixelShader
void pixel_shader(uint32_t object, uint32_t return_va) {
  g_regs.eax = object;
  recomp_call(sub_003C9300, return_va);
}

// (begin with vertex shader k and the pixel shader at `ps` of the heap
// block, clearing to `colour`) / (stage 0 read as 2D by the pixel shader)
void begin_programmable(uint32_t k, uint32_t ps, uint32_t colour, uint32_t return_va) {
  begin(vs_handle(k), headers() + TD3P_H_VB, colour, return_va);
  pixel_shader(headers() + ps, return_va + 0x20);
  render_state(PS_TEXTURE_MODES, kTitleD3dProgramTextureModes);
}

// The library's side of the programmable scenes ends: no pixel shader, the
// stage's texture off, the screen-space format on the first scenes' stream.
void end_programmable(uint32_t return_va) {
  pixel_shader(0, return_va);
  render_state(PS_TEXTURE_MODES, 0);
  texture(0, 0, return_va + 8);
  vertices(kScreen, TD3S_VB, 28, return_va + 0x10);
}

// CreateVertexShader(declaration, program, &handle), the handle being the
// library's new object.
void create_vertex_shader(uint32_t k, uint32_t return_va) {
  guest_write32(TD3P_VS_HANDLES + 4 * k, (TD3P_VS_OBJECTS + 0x20 * k) | 1);
  recomp_push32(TD3P_VS_HANDLES + 4 * k);
  recomp_push32(TD3P_PROGRAMS + 0x80 * k);
  recomp_push32(TD3P_DECLARATION);
  recomp_call(sub_003C8DC0, return_va);
}

// The game's tables as the library leaves them after its set-up: no
// deferred render state set, the simple states' methods and values, the
// stages showing the diffuse colour, the vertex program's constant.
void tables() {
  for (uint32_t i = 0; i < 74; ++i) render_state(i, 0);
  for (uint32_t i = 0; i < TD3_SIMPLE_STATES; ++i) {
    const TitleD3dSimpleState s = i < std::size(kTitleD3dSimpleStates) ? kTitleD3dSimpleStates[i] : TitleD3dSimpleState{};
    guest_write32(TD3_SIMPLE_METHODS + 4 * i, s.method);
    guest_write32(TD3_SIMPLE_VALUES + 4 * i, s.value);
  }
  for (uint32_t i = 0; i < 4 * 32; ++i) guest_write32(TD3S_STAGE_TABLE + 4 * i, 0);
  stages(false);
  for (uint32_t i = 0; i < 192 * 4; ++i) guest_write32(TD3_VS_CONSTANTS + 4 * i, 0);
  for (uint32_t c = 0; c < 4; ++c)
    guest_write32(TD3_VS_CONSTANTS + 16 * kTitleD3dProgramVsConstant + 4 * c,
                  std::bit_cast<uint32_t>(kTitleD3dProgramVsScale[c]));
}

}  // namespace

// (the first scenes' block, the 3D scenes' block) / jz done
// (the block, once) / jz done / (copy the vertices in)
// cmp dword [TD3P_HEADERS],0 / jnz T / push TD3P_HEADER_BYTES / call [ExAllocatePool] / mov [TD3P_HEADERS],eax /
//   test eax,eax / jz done / (copy the headers and the pixel-shaders' definitions in) / mov [eax+4],(the vertices)
// T: (the game's tables) / (the two vertex shaders)
// done: mov eax,[TD3P_BLOCK]
uint32_t title_d3d_program_place(uint32_t return_va) {
  g_regs.eax = 0;
  if (title_d3d_scenes_place(return_va) == 0 || td3x::place_resources(return_va + 8) == 0) return 0;
  bool fresh = false;
  const uint32_t block = contiguous(TD3P_BLOCK, TD3P_VERTEX_COUNT * 28, &fresh, return_va + 0x10);
  if (block == 0) return 0;
  const uint32_t physical = g_regs.edx;
  if (fresh) copy(block, TD3P_VERTEX_IMAGE, TD3P_VERTEX_COUNT * 28);
  if (headers() == 0) {
    recomp_push32(TD3P_HEADER_BYTES);
    recomp_icall(guest_read32(kHeapImport), return_va + 0x20);
    guest_write32(TD3P_HEADERS, g_regs.eax);
    if (g_regs.eax == 0) return 0;
    const uint32_t h = g_regs.eax;
    copy(h, TD3P_HEADER_IMAGE, TD3P_HEADER_BYTES);
    copy(h + TD3P_H_PS1 + 12, TD3P_PS_DEFS, 240);
    copy(h + TD3P_H_PS3 + 12, TD3P_PS_DEFS + 0x100, 240);
    guest_write32(h + TD3P_H_VB + 4, physical);
  }
  tables();
  create_vertex_shader(0, return_va + 0x30);
  create_vertex_shader(1, return_va + 0x40);
  g_regs.eax = guest_read32(TD3P_BLOCK);
  return g_regs.eax;
}

extern "C" {

// Scene 1: (begin with scene 1's shaders, clear to the frame's colour) /
// (the swizzled texture, its quad) / (the DXT1 texture, its quad) / (end)
void sub_003D3500(void) {
  RECOMP_ENTRY(TD3P_SCENE_CODE);
  const uint32_t frame = guest_read32(TD3P_FRAME) & 1;
  begin_programmable(0, TD3P_H_PS1, kTitleD3dProgramClear1[frame], 0x003D3504);
  texture(0, TD3S_TEXTURE, 0x003D352C);
  draw(kStrip, TD3P_V_SWIZZLED, 4, 0x003D3534);
  texture(0, TD3S_DXT1_TEXTURE, 0x003D353C);
  draw(kStrip, TD3P_V_DXT1, 4, 0x003D3544);
  end_programmable(0x003D354C);
  RECOMP_RET(0);
}

// Scene 2: (begin, clear) / (the 3D scenes' lit triangle) / (the whole target's viewport)
void sub_003D3580(void) {
  RECOMP_ENTRY(TD3P_SCENE_CODE + 0x80);
  begin(kScreen, TD3S_VB, kTitleD3dProgramClear2, 0x003D3584);
  stages(false);
  td3x::draw_lit(0x003D35A4);
  viewport(TD3P_FULL_VIEWPORT, 0x003D35F8);
  RECOMP_RET(0);
}

// Scene 3: (begin with scene 3's shaders) /
// push TD3P_PS_CONSTANT / xor ecx,ecx / mov eax,1 / call SetPixelShaderConstant /
// (the swizzled texture, the triangle) / (end)
void sub_003D3600(void) {
  RECOMP_ENTRY(TD3P_SCENE_CODE + 0x100);
  begin_programmable(1, TD3P_H_PS3, kTitleD3dProgramClear3, 0x003D3604);
  recomp_push32(TD3P_PS_CONSTANT);
  g_regs.ecx = 0;
  g_regs.eax = 1;
  recomp_call(sub_003C9510, 0x003D3630);
  texture(0, TD3S_TEXTURE, 0x003D3638);
  draw(kTriangles, TD3P_V_TRIANGLE, 3, 0x003D3640);
  end_programmable(0x003D3648);
  RECOMP_RET(0);
}

// Scene 4: (begin, clear) / (the small target: bind, clear, its quad) /
// (the colour target again, the small target as stage 0's texture, its quad, texture off) /
// (the 3D scenes' shadow map) / (the screen-space format on the first scenes' stream)
void sub_003D3680(void) {
  RECOMP_ENTRY(TD3P_SCENE_CODE + 0x180);
  begin(kScreen, TD3S_VB, kTitleD3dProgramClear4, 0x003D3684);
  stages(false);
  td3s::bind_target(TD3S_SMALL, 0, kScreen, TD3S_VB, 28, 0x003D36A4);
  clear(0xF0, TD3S_SMALL_CLEAR, 1.0f, 0, 0x003D36B4);
  draw(kStrip, kTitleD3dQuads[TD3S_SMALL_QUAD].first, kTitleD3dQuads[TD3S_SMALL_QUAD].count, 0x003D36BC);
  td3s::bind_target(TD3S_TARGET, 0, kScreen, TD3S_VB, 28, 0x003D36C4);
  texture(0, TD3S_SMALL_TEXTURE, 0x003D36D4);
  draw(kStrip, kTitleD3dQuads[TD3S_FROM_TARGET].first, kTitleD3dQuads[TD3S_FROM_TARGET].count, 0x003D36DC);
  texture(0, 0, 0x003D36E4);
  td3x::draw_shadow(0x003D36EC);
  vertices(kScreen, TD3S_VB, 28, 0x003D3740);
  RECOMP_RET(0);
}

}  // extern "C"
