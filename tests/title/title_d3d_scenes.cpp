// The title's Direct3D scenes in translated-code form: the game keeps calling
// until the renderer takes its calls (its device comes up beside the game),
// then draws a frame of quads through the interception's wrappers, presents
// until its visibility test has a result, and reports what it saw. The frame
// loop lets the lingering title present, for its window and the pictures
// the back end lays over it.
#include <bit>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_files.h"
#include "tests/title/title_gpu.h"

// The wrappers the scenes call by name.
extern "C" {
#define X(row, digits, name, bytes, r1, r2, r3) void sub_##digits(void);
#include "d3d/front/d3d_rows.inc"
#undef X
}

namespace {

using namespace td3s;

constexpr uint32_t VISIBILITY_VA = 0x001A0BB0;
constexpr uint32_t kMaxResultFrames = 120;
constexpr uint32_t kStrip = 6;

void say(uint32_t t, uint32_t return_va) { td3s::say(TD3S_TEXTS, t, return_va); }

void quad(uint32_t q, uint32_t return_va) {
  draw(kStrip, kTitleD3dQuads[q].first, kTitleD3dQuads[q].count, return_va);
}

// (the P8 texture on stage 0) / (its quad) / (texture off)
void p8_quad(uint32_t return_va) {
  texture(0, TD3S_P8_TEXTURE, return_va);
  quad(TD3S_P8, return_va + 8);
  texture(0, 0, return_va + 16);
}

// (the colour target, the screen-space format, stream 0 over the quads)
void bind_target(uint32_t surface, uint32_t return_va) { td3s::bind_target(surface, 0, 0x144, TD3S_VB, 28, return_va); }

}  // namespace

// (the block, once) / jz done / (copy the vertices and texels into the block) / mov [TD3S_VB+4],edx /
// (the headers' data words: each texture's and target's place in the block)
// done: mov eax,[TD3S_BLOCK]
uint32_t title_d3d_scenes_place(uint32_t return_va) {
  bool fresh = false;
  const uint32_t block = contiguous(TD3S_BLOCK, TD3S_BLOCK_SIZE, &fresh, return_va);
  if (fresh) {
    const uint32_t physical = g_regs.edx;
    copy(block, TD3S_VERTICES, 28 * TD3S_VERTEX_COUNT);
    copy(block + TD3S_BLOCK_TEXELS, TD3S_TEXELS, TD3S_TEXEL_BYTES);
    guest_write32(TD3S_VB + 4, physical);
    guest_write32(TD3S_TEXTURE + 4, physical + TD3S_BLOCK_TEXELS);
    guest_write32(TD3S_DXT1_TEXTURE + 4, physical + TD3S_BLOCK_DXT1);
    guest_write32(TD3S_P8_TEXTURE + 4, physical + TD3S_BLOCK_P8);
    guest_write32(TD3S_PALETTE + 4, physical + TD3S_BLOCK_PALETTE);
    guest_write32(TD3S_TARGET + 4, physical + TD3S_BLOCK_TARGET);
    guest_write32(TD3S_SMALL + 4, physical + TD3S_BLOCK_SMALL);
    guest_write32(TD3S_SMALL_TEXTURE + 4, physical + TD3S_BLOCK_SMALL);
  }
  g_regs.eax = block;
  return block;
}

extern "C" {

// (flag file) / push ebx / push esi / mov esi,esp / (place the data) / jz out
// (create the device, probe until taken, presents counted in [COUNT])
// say TAKEN / mov eax,[COUNT] / say WAITED / mov eax,[TD3_RUNS+30*4] / say LIBRARY
// (bind the target, the vertex shader and the stream) / (clear)
// (flat quad) / say DRAWN / (swizzled texture on stage 0, its quad, the DXT1 texture, its quad, texture off)
// call [1A0BB0h] (indirect) / (visibility quad) / xor eax,eax / call EndVisibilityTest
// (blending on, half-transparent quad, blending off) / (alpha test on, two quads, off) /
// (line width 3 in the render-state table, the line strip, width back) /
// (the small target: bind, clear, its quad) / (the colour target again, the small target as stage 0's
// texture, its quad) / push TD3S_PALETTE / xor eax,eax / call SetPalette / (the P8 quad)
// mov [COUNT],0 / P: call Swap / cmp dword [TD3S_REPORTS],0 / jnz V / inc [COUNT] / cmp [COUNT],120 / jb P
// V: (palette entry 1 rewritten, the P8 quad again) / call Swap /
// mov eax,[TD3S_REPORTS+8] / say VISIBLE / mov eax,esp / sub eax,esi / say STACK / xor eax,eax / say DONE
// out: pop esi / pop ebx / ret
void sub_003D2C00(void) {
  RECOMP_ENTRY(0x003D2C00);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  if (flag_missing(TD3S_OA, 0x003D2C12)) RECOMP_RET(0);
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  g_regs.esi = g_regs.esp;
  if (title_d3d_scenes_place(0x003D2C20) == 0) goto out;
  start_device(TD3S_COUNT, 0x003D2C30);
  say(TD3S_T_TAKEN, 0x003D2C60);
  g_regs.eax = guest_read32(TD3S_COUNT);
  say(TD3S_T_WAITED, 0x003D2C6A);
  g_regs.eax = guest_read32(TD3_RUNS + 4 * 30);
  say(TD3S_T_LIBRARY, 0x003D2C74);

  bind_target(TD3S_TARGET, 0x003D2C80);
  clear(0xF0, TD3S_CLEAR, 1.0f, 0, 0x003D2CA0);
  stages(false);
  quad(TD3S_FLAT, 0x003D2CB0);
  say(TD3S_T_DRAWN, 0x003D2CBA);
  texture(0, TD3S_TEXTURE, 0x003D2CC0);
  quad(TD3S_TEXTURED, 0x003D2CD0);
  texture(0, TD3S_DXT1_TEXTURE, 0x003D2CD8);
  quad(TD3S_DXT1, 0x003D2CE0);
  texture(0, 0, 0x003D2CE8);

  recomp_icall(VISIBILITY_VA, 0x003D2CF0);
  quad(TD3S_VISIBLE, 0x003D2D00);
  g_regs.eax = 0;  // the first test of the first block
  recomp_call(sub_003C7C50, 0x003D2D08);

  simple(0x304, 1, 0x003D2D14);
  simple(0x344, 0x302, 0x003D2D20);  // source alpha
  simple(0x348, 0x303, 0x003D2D2C);  // one minus source alpha
  simple(0x350, 0x8006, 0x003D2D38);  // add
  quad(TD3S_BLENDED, 0x003D2D48);
  simple(0x304, 0, 0x003D2D54);

  simple(0x300, 1, 0x003D2D5C);  // alpha test
  simple(0x33C, 0x204, 0x003D2D64);  // greater than
  simple(0x340, 0x80, 0x003D2D6C);
  quad(TD3S_ALPHA_DROPPED, 0x003D2D74);
  quad(TD3S_ALPHA_KEPT, 0x003D2D7C);
  simple(0x300, 0, 0x003D2D84);

  // The line width is a deferred render state: the library keeps it in its
  // table. push 4 (line strip) / mov ecx,first / mov eax,2 / call DrawVertices
  guest_write32(TD3S_RENDER_STATES + 4 * 65, std::bit_cast<uint32_t>(kTitleD3dLine.width));
  draw(4, kTitleD3dLine.first, 2, 0x003D2D94);
  guest_write32(TD3S_RENDER_STATES + 4 * 65, 0);

  // Into the small target, then that target as a texture.
  bind_target(TD3S_SMALL, 0x003D2DA0);
  clear(0xF0, TD3S_SMALL_CLEAR, 1.0f, 0, 0x003D2DC0);
  quad(TD3S_SMALL_QUAD, 0x003D2DC8);
  bind_target(TD3S_TARGET, 0x003D2DE0);
  texture(0, TD3S_SMALL_TEXTURE, 0x003D2DE8);
  quad(TD3S_FROM_TARGET, 0x003D2DF0);

  recomp_push32(TD3S_PALETTE);
  g_regs.eax = 0;
  recomp_call(sub_003C7B50, 0x003D2DFC);
  p8_quad(0x003D2E00);

  for (guest_write32(TD3S_COUNT, 0); guest_read32(TD3S_COUNT) < kMaxResultFrames;
       guest_write32(TD3S_COUNT, guest_read32(TD3S_COUNT) + 1)) {
    swap(0x003D2D60);
    if (guest_read32(TD3S_REPORTS) != 0) break;
  }
  // The second frame: the palette's entry 1 rewritten by the CPU, the P8
  // quad drawn again over the first frame's picture.
  guest_write32(guest_read32(TD3S_BLOCK) + TD3S_BLOCK_PALETTE + 4, TD3S_P8_SECOND);
  p8_quad(0x003D2E40);
  swap(0x003D2E48);
  g_regs.eax = guest_read32(TD3S_REPORTS + 8);
  say(TD3S_T_VISIBLE, 0x003D2D80);
  g_regs.eax = g_regs.esp - g_regs.esi;
  say(TD3S_T_STACK, 0x003D2D8C);
  g_regs.eax = 0;
  say(TD3S_T_DONE, 0x003D2D96);
out:
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

// cmp dword [TD3S_FRAMES_STATE],0 / jnz K / (flag file) / (state 1 or 2)
// K: cmp dword [TD3S_FRAMES_STATE],1 / jnz leave / (place the data) / jz leave /
// push TD3S_RAMP / push 0 / call SetGammaRamp / (bind the target) / (clear) / call Swap
// leave: ret
void sub_003D2F00(void) {
  RECOMP_ENTRY(0x003D2F00);
  if (guest_read32(TD3S_FRAMES_STATE) == 0)
    guest_write32(TD3S_FRAMES_STATE, flag_missing(TD3S_FRAMES_OA, 0x003D2F12) ? 2 : 1);
  if (guest_read32(TD3S_FRAMES_STATE) != 1 || title_d3d_scenes_place(0x003D2F20) == 0) RECOMP_RET(0);
  // The frame as cleared: the game's own ramp (which the game layer sets
  // from the game's settings) may be anything in the title.
  recomp_push32(TD3S_RAMP);
  recomp_push32(0);
  recomp_call(sub_003C6D90, 0x003D2F28);
  bind_target(TD3S_TARGET, 0x003D2F30);
  clear(0xF0, TD3S_FRAMES_CLEAR, 1.0f, 0, 0x003D2F50);
  swap(0x003D2F58);
  RECOMP_RET(0);
}

}  // extern "C"
