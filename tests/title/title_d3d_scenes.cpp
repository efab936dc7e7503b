// The title's Direct3D scenes in translated-code form: the game keeps calling
// until the renderer takes its calls (its device comes up beside the game),
// then draws a frame of quads through the interception's wrappers, presents
// until its visibility test has a result, and reports what it saw. The frame
// loop lets the lingering title present, for its window and the pictures
// the back end lays over it.
#include <bit>

#include "runtime/recomp_ops.h"
#include "tests/title/title.h"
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

constexpr uint32_t VISIBILITY_VA = 0x001A0BB0;
// NtClose and KeDelayExecutionThread in the title's imports.
constexpr uint32_t kImports = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE;
constexpr uint32_t kCloseImport = kImports + 16;
constexpr uint32_t kDelayImport = kImports + 20;
// MmAllocateContiguousMemory and MmGetPhysicalAddress.
constexpr uint32_t kAllocImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_GPU;
constexpr uint32_t kPhysicalImport = kAllocImport + 4;
constexpr uint32_t kFilesHandle = TITLE_FILES + 0x000;
constexpr uint32_t kColourMask = 0x358;  // all four channels written: 0x01010101
constexpr uint32_t kMaxWaits = 1500;  // 15 s of 10 ms waits
constexpr uint32_t kMaxResultFrames = 120;
constexpr uint32_t kStrip = 6;

// mov ecx,text / mov edx,TD3_LINE / call sub_00012480 (eax holds the value)
void say(uint32_t t, uint32_t return_va) {
  g_regs.ecx = TD3S_TEXTS + 0x40 * t;
  g_regs.edx = TD3_LINE;
  recomp_call(sub_00012480, return_va);
}

// mov ecx,1 (open) / mov edx,oa / call sub_00011EC0 / test eax,eax / jnz no
// push [FILES_HANDLE] / call [NtClose] / xor eax,eax / no: (eax nonzero)
uint32_t flag_missing(uint32_t oa, uint32_t return_va) {
  g_regs.ecx = 1;
  g_regs.edx = oa;
  recomp_call(sub_00011EC0, return_va);
  if (g_regs.eax != 0) return g_regs.eax;
  recomp_push32(guest_read32(kFilesHandle));
  recomp_icall(guest_read32(kCloseImport), return_va + 10);
  return 0;
}

// push TD3S_INTERVAL / push 0 / push 0 / call [KeDelayExecutionThread]
void wait_10ms(uint32_t return_va) {
  recomp_push32(TD3S_INTERVAL);
  recomp_push32(0);
  recomp_push32(0);
  recomp_icall(guest_read32(kDelayImport), return_va);
}

// mov ecx,method / mov edx,value / call SetRenderState_Simple
void simple(uint32_t method, uint32_t value, uint32_t return_va) {
  g_regs.ecx = method;
  g_regs.edx = value;
  recomp_call(sub_003C5C60, return_va);
}

// push stencil / push z / push colour / push 0F0h / push 0 / push 0 / call Clear
void clear(uint32_t colour, uint32_t return_va) {
  recomp_push32(0);
  recomp_push32(0x3F800000u);  // 1.0
  recomp_push32(colour);
  recomp_push32(0xF0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_call(sub_003CA270, return_va);
}

// xor eax,eax / call D3DDevice_Swap
void swap(uint32_t return_va) {
  g_regs.eax = 0;
  recomp_call(sub_003CC160, return_va);
}

// Stage 0 shows the diffuse colour (selects its first argument) or the
// texture with point sampling; stage 1 is off. The library keeps these in
// its table without an intercepted call.
void stages(bool textured) {
  const uint32_t s0 = TD3S_STAGE_TABLE, s1 = TD3S_STAGE_TABLE + 128;
  guest_write32(s0 + 4 * 12, 2);  // colour: the first argument
  guest_write32(s0 + 4 * 14, textured ? 2 : 0);  // the texture or the diffuse colour
  guest_write32(s0 + 4 * 16, 2);  // alpha: the same
  guest_write32(s0 + 4 * 18, textured ? 2 : 0);
  guest_write32(s0 + 4 * 3, 1);  // point magnification and minification, no mip levels
  guest_write32(s0 + 4 * 4, 1);
  guest_write32(s0 + 4 * 5, 0);
  guest_write32(s1 + 4 * 12, 1);  // stage 1 off
  guest_write32(s1 + 4 * 16, 1);
}

// push texture / xor eax,eax / call SetTexture (stage 0)
void texture(uint32_t header, uint32_t return_va) {
  recomp_push32(header);
  g_regs.eax = 0;
  recomp_call(sub_003C79A0, return_va);
  stages(header != 0);
}

// push 6 (strip) / mov ecx,first / mov eax,count / call DrawVertices
void quad(uint32_t q, uint32_t return_va) {
  recomp_push32(kStrip);
  g_regs.ecx = kTitleD3dQuads[q].first;
  g_regs.eax = kTitleD3dQuads[q].count;
  recomp_call(sub_003C9A70, return_va);
}

// (the P8 texture on stage 0) / (its quad) / (texture off)
void p8_quad(uint32_t return_va) {
  texture(TD3S_P8_TEXTURE, return_va);
  quad(TD3S_P8, return_va + 8);
  texture(0, return_va + 16);
}

// cmp dword [TD3S_BLOCK],0 / jnz done
// push TD3S_BLOCK_SIZE / call [MmAllocateContiguousMemory] / mov [TD3S_BLOCK],eax / test eax,eax / jz done
// push eax / call [MmGetPhysicalAddress]
// (copy the vertices and texels into the block) / mov [TD3S_VB+4],eax /
// (the headers' data words: each texture's and target's place in the block)
// done: mov eax,[TD3S_BLOCK]
uint32_t place_data(uint32_t return_va) {
  if (guest_read32(TD3S_BLOCK) == 0) {
    recomp_push32(TD3S_BLOCK_SIZE);
    recomp_icall(guest_read32(kAllocImport), return_va);
    guest_write32(TD3S_BLOCK, g_regs.eax);
    if (g_regs.eax != 0) {
      recomp_push32(g_regs.eax);
      recomp_icall(guest_read32(kPhysicalImport), return_va + 16);
      const uint32_t block = guest_read32(TD3S_BLOCK);
      for (uint32_t i = 0; i < 28 * TD3S_VERTEX_COUNT; i += 4)
        guest_write32(block + i, guest_read32(TD3S_VERTICES + i));
      for (uint32_t i = 0; i < TD3S_TEXEL_BYTES; i += 4)
        guest_write32(block + TD3S_BLOCK_TEXELS + i, guest_read32(TD3S_TEXELS + i));
      guest_write32(TD3S_VB + 4, g_regs.eax);
      guest_write32(TD3S_TEXTURE + 4, g_regs.eax + TD3S_BLOCK_TEXELS);
      guest_write32(TD3S_DXT1_TEXTURE + 4, g_regs.eax + TD3S_BLOCK_DXT1);
      guest_write32(TD3S_P8_TEXTURE + 4, g_regs.eax + TD3S_BLOCK_P8);
      guest_write32(TD3S_PALETTE + 4, g_regs.eax + TD3S_BLOCK_PALETTE);
      guest_write32(TD3S_TARGET + 4, g_regs.eax + TD3S_BLOCK_TARGET);
      guest_write32(TD3S_SMALL + 4, g_regs.eax + TD3S_BLOCK_SMALL);
      guest_write32(TD3S_SMALL_TEXTURE + 4, g_regs.eax + TD3S_BLOCK_SMALL);
    }
  }
  g_regs.eax = guest_read32(TD3S_BLOCK);
  return g_regs.eax;
}

// push 0 / push surface / call SetRenderTarget / push 144h / call SetVertexShader /
// push 28 / xor eax,eax / mov ebx,TD3S_VB / call SetStreamSource
void bind_target(uint32_t surface, uint32_t return_va) {
  recomp_push32(0);
  recomp_push32(surface);
  recomp_call(sub_003C6A80, return_va);
  recomp_push32(0x144);
  recomp_call(sub_003C9030, return_va + 8);
  recomp_push32(28);
  g_regs.eax = 0;
  g_regs.ebx = TD3S_VB;
  recomp_call(sub_003C8710, return_va + 16);
}

}  // namespace

extern "C" {

// (flag file) / push ebx / push esi / mov esi,esp / (place the data) / jz out / mov [3D83C8h],TD3_DEVICE
// push 0 / xor eax,eax / xor ecx,ecx / call Direct3D_CreateDevice
// mov [COUNT],0 / W: (SetRenderState_Simple 358h) / test eax,eax / jz R / call Swap / (wait 10 ms) /
//    inc [COUNT] / cmp [COUNT],1500 / jb W
// R: say TAKEN / mov eax,[COUNT] / say WAITED / mov eax,[TD3_RUNS+30*4] / say LIBRARY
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
  if (place_data(0x003D2C20) == 0) goto out;
  guest_write32(TD3_DEVICE_POINTER, TD3_DEVICE);
  recomp_push32(0);
  g_regs.eax = 0;
  g_regs.ecx = 0;
  recomp_call(sub_003CC310, 0x003D2C30);

  for (guest_write32(TD3S_COUNT, 0);;) {
    simple(kColourMask, 0x01010101, 0x003D2C3C);
    if (g_regs.eax == 0) break;
    swap(0x003D2C44);
    wait_10ms(0x003D2C50);
    guest_write32(TD3S_COUNT, guest_read32(TD3S_COUNT) + 1);
    if (guest_read32(TD3S_COUNT) >= kMaxWaits) break;
  }
  say(TD3S_T_TAKEN, 0x003D2C60);
  g_regs.eax = guest_read32(TD3S_COUNT);
  say(TD3S_T_WAITED, 0x003D2C6A);
  g_regs.eax = guest_read32(TD3_RUNS + 4 * 30);
  say(TD3S_T_LIBRARY, 0x003D2C74);

  bind_target(TD3S_TARGET, 0x003D2C80);
  clear(TD3S_CLEAR, 0x003D2CA0);
  stages(false);
  quad(TD3S_FLAT, 0x003D2CB0);
  say(TD3S_T_DRAWN, 0x003D2CBA);
  texture(TD3S_TEXTURE, 0x003D2CC0);
  quad(TD3S_TEXTURED, 0x003D2CD0);
  texture(TD3S_DXT1_TEXTURE, 0x003D2CD8);
  quad(TD3S_DXT1, 0x003D2CE0);
  texture(0, 0x003D2CE8);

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
  recomp_push32(4);
  g_regs.ecx = kTitleD3dLine.first;
  g_regs.eax = 2;
  recomp_call(sub_003C9A70, 0x003D2D94);
  guest_write32(TD3S_RENDER_STATES + 4 * 65, 0);

  // Into the small target, then that target as a texture.
  bind_target(TD3S_SMALL, 0x003D2DA0);
  clear(TD3S_SMALL_CLEAR, 0x003D2DC0);
  quad(TD3S_SMALL_QUAD, 0x003D2DC8);
  bind_target(TD3S_TARGET, 0x003D2DE0);
  texture(TD3S_SMALL_TEXTURE, 0x003D2DE8);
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
  if (guest_read32(TD3S_FRAMES_STATE) != 1 || place_data(0x003D2F20) == 0) RECOMP_RET(0);
  // The frame as cleared: the game's own ramp (which the game layer sets
  // from the game's settings) may be anything in the title.
  recomp_push32(TD3S_RAMP);
  recomp_push32(0);
  recomp_call(sub_003C6D90, 0x003D2F28);
  bind_target(TD3S_TARGET, 0x003D2F30);
  clear(TD3S_FRAMES_CLEAR, 0x003D2F50);
  swap(0x003D2F58);
  RECOMP_RET(0);
}

}  // extern "C"
