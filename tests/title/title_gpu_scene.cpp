// The test title's drawing scene in translated-code form. The push buffer of
// every variant, its textures and vertices are made at build time and carried
// in the scene's own data section; the guest copies the chosen variant into
// contiguous memory, turns the block offsets the words hold into physical
// addresses and puts the same words whether the chip answers (a channel over
// a DMA object at physical 0 covering the contiguous memory) or the CPU
// executor draws (the kernel's watcher hands the words over). Offsets are
// physical addresses on both roads, which is how the executor reads them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "runtime/recomp_ops.h"
#include "tests/kit/pushbuf.h"
#include "tests/title/title.h"
#include "tests/title/title_chip.h"
#include "tests/title/title_files.h"
#include "tests/title/title_gpu.h"
#include "tests/title/title_sections.h"

namespace {

constexpr uint32_t APERTURE = TITLE_CHIP_APERTURE, PMC_BOOT_0 = TITLE_CHIP_PMC_BOOT_0;
constexpr uint32_t PCRTC_START = TITLE_CHIP_PCRTC_START;
constexpr uint32_t PCRTC_INTR = APERTURE + 0x600100, PCRTC_INTR_EN = APERTURE + 0x600140;
constexpr uint32_t PMC_INTR_EN = APERTURE + 0x000140;
constexpr uint32_t PGRAPH_INCREMENT = APERTURE + 0x40071C;
constexpr uint32_t PCRTC_VBLANK = 1, INCREMENT_READ_3D = 2;
constexpr uint32_t GPU_LINE = 3;
constexpr uint32_t SCENE_ISR = 0x00012C00;
constexpr uint32_t PRMDIO_WRITE_INDEX = APERTURE + 0x6813C8, PRMDIO_DATA = APERTURE + 0x6813C9;
constexpr uint32_t CONTIG_WINDOW = 0x80000000;

constexpr uint32_t KELVIN_HANDLE = TITLE_CHIP_KELVIN, WHOLE_HANDLE = TITLE_CHIP_WHOLE;

constexpr uint32_t W = TITLE_SCENE_WIDTH, H = TITLE_SCENE_HEIGHT, PITCH = 4 * W;
constexpr uint32_t WAIT_PASSES = 10000;  // 1 ms each

// The contiguous block.
enum : uint32_t {
  B_PUSH = 0x000000,
  B_VERTS = 0x008000,
  B_ASSETS = 0x009000,
  B_SURFACE = 0x010000,
  B_ZETA = B_SURFACE + PITCH * H,
  B_SIZE = B_ZETA + PITCH * H,
};
// Textures inside B_ASSETS (the palette 64-byte aligned, as the chip reads it).
enum : uint32_t {
  A_SWIZZLED = 0x000,
  A_ALPHA = 0x100,  // swizzled, alpha alternating 0x40 and 0xC0
  A_DXT1 = 0x200,
  A_P8 = 0x240,
  A_PALETTE = 0x400,
  A_LINEAR = 0x800,
  A_SIZE = 0x1000,
};
constexpr uint32_t VERTEX_STRIDE = 32;  // x, y, z, w floats; diffuse; u, v floats; padding
constexpr uint32_t VERTS_PER_VARIANT = 0x100;

// Layout of the scene's data section.
enum : uint32_t {
  S = TITLE_GPU_SCENE,
  S_OA_VARIANT = S + 0x000,  // 0x40 each: attributes, counted name, text
  S_OA_FILE = S + 0x400,
  S_OA_GAMMA = S + 0x440,
  S_BASE = S + 0x480,
  S_PHYS = S + 0x484,
  S_VARIANT = S + 0x488,
  S_START = S + 0x48C,  // the push buffer's physical start and end
  S_END = S + 0x490,
  S_VBLANKS = S + 0x494,  // vertical blanks the interrupt routine acknowledged
  S_IOSB = S + 0x4A0,
  S_INTERVAL = S + 0x4B0,  // 64-bit relative wait of 1 ms
  S_LINE = S + 0x500,
  S_TEXTS = S + 0x600,  // 0x50 bytes per text
  S_TABLE = S + 0x900,  // per variant: first push word, words, first relocation, relocations
  S_SETUP1 = S + 0xA00,  // count, then (offset, value) rows before get and put
  S_SETUP2 = S + 0xA80,  // the rows after them
  S_PRAMIN = S + 0xB00,  // count, then (offset, word) rows
  S_RAMP = S + 0xC00,    // 256 gamma bytes
  S_INTERRUPT = S + 0xD00,  // the interrupt object
  S_VERTS = S + 0x1000,
  S_ASSETS = S + 0x2000,
  S_RELOCS = S + 0x3000,  // indexes of words holding block offsets
  S_PUSH = S + 0x4000,
  S_PUSH_END = S + 0x7F00,
  // The report record's offset: a DMA object at 0 takes it to the contiguous
  // window's view of it, and so does the executor for an offset inside the
  // executable's image.
  S_REPORT = S + 0x7F00,
  REPORT_VA = CONTIG_WINDOW + S_REPORT,
  FILES_HANDLE = TITLE_FILES + 0x000,
  IMP_FILES = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE,
  IMP = TITLE_IMPORTS + 4 * TITLE_IMPORT_GPU,
};

enum Text : uint32_t { T_NO_MEMORY, T_VARIANT, T_GET, T_REPORT, T_SUM, T_WRITTEN, T_VBLANKS, T_DONE, T_COUNT };
const char* const kTexts[T_COUNT] = {
    "gpu scene: no contiguous memory ",
    "gpu scene: variant ",
    "gpu scene: dma get ",
    "gpu scene: report value ",
    "gpu scene: picture checksum ",
    "gpu scene: picture written, status ",
    "gpu scene: vertical blanks acknowledged ",
    "gpu scene: done ",
};
constexpr uint32_t text(uint32_t t) { return S_TEXTS + 0x50 * t; }

constexpr uint32_t as_bits(float f) { return __builtin_bit_cast(uint32_t, f); }

}  // namespace

extern "C" {

// Waits until the word at ecx equals eax (edx = 0) or differs from it
// (edx = 1), at most WAIT_PASSES naps of 1 ms; returns the word (the mode
// stays on the stack: the kernel call does not keep edx), or 0 before the
// scene has its memory:
//   cmp dword [S_BASE],0 / jne W / xor eax,eax / ret
//   W: push ebx / push esi / push edi / push edx / mov esi,ecx / mov edi,eax / mov ebx,WAIT_PASSES
//   L: mov eax,[esi] / cmp eax,edi / sete cl / movzx ecx,cl / xor ecx,[esp] / jnz E
//   dec ebx / jz E / push S_INTERVAL / push 0 / push 0 / call [KeDelayExecutionThread] / jmp L
//   E: pop edx / pop edi / pop esi / pop ebx / ret
void sub_00012A00(void) {
  RECOMP_ENTRY(0x00012A00);
  if (guest_read32(S_BASE) == 0) {
    g_regs.eax = 0;
    RECOMP_RET(0);
  }
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  recomp_push32(g_regs.edx);
  g_regs.esi = g_regs.ecx;
  g_regs.edi = g_regs.eax;
  g_regs.ebx = WAIT_PASSES;
  for (;;) {
    g_regs.eax = guest_read32(g_regs.esi);
    g_regs.ecx = (g_regs.eax == g_regs.edi) ? 1 : 0;
    if ((g_regs.ecx ^ guest_read32(g_regs.esp)) != 0) break;
    if (--g_regs.ebx == 0) break;
    recomp_push32(S_INTERVAL);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(IMP_FILES + 20), 0x00012A28);
  }
  g_regs.edx = recomp_pop32();
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

// The vertical-blank routine (interrupt, context), stdcall: acknowledges
// PCRTC and lets the flip go on by advancing the read index:
//   xor eax,eax / cmp dword [S_BASE],0 / je out                    ; the scene's device not set up
//   mov eax,[PCRTC_INTR] / test eax,PCRTC_VBLANK / jnz mine / xor eax,eax / out: ret 8   ; not ours
//   mine: mov [PCRTC_INTR],PCRTC_VBLANK / mov [PGRAPH_INCREMENT],INCREMENT_READ_3D /
//   inc dword [S_VBLANKS] / mov eax,1 / ret 8
void sub_00012C00(void) {
  RECOMP_ENTRY(SCENE_ISR);
  g_regs.eax = 0;
  if (guest_read32(S_BASE) == 0) RECOMP_RET(8);
  g_regs.eax = recomp_dev_read32(PCRTC_INTR);
  if ((g_regs.eax & PCRTC_VBLANK) == 0) {
    g_regs.eax = 0;
    RECOMP_RET(8);
  }
  recomp_dev_write32(PCRTC_INTR, PCRTC_VBLANK);
  recomp_dev_write32(PGRAPH_INCREMENT, INCREMENT_READ_3D);
  guest_write32(S_VBLANKS, guest_read32(S_VBLANKS) + 1);
  g_regs.eax = 1;
  RECOMP_RET(8);
}

// Sets up the chip for the scene (device-register form): the PRAMIN rows,
// the DMA object over the contiguous memory, the channel up to its DMA
// instance, get and put at the push buffer's start, then the enables:
//   cmp dword [S_BASE],0 / je out
//   push 0 / push 0 / push 0 / push GPU_LINE / push 0 / push SCENE_ISR / push S_INTERRUPT /
//   call [KeInitializeInterrupt] / push S_INTERRUPT / call [KeConnectInterrupt]
//   mov [PCRTC_INTR_EN],PCRTC_VBLANK / mov [PMC_INTR_EN],1
//   (PRAMIN rows) / mov [PRAMIN+WHOLE_OBJ],3Dh / mov [..+4],CONTIG_LIMIT / mov [..+8],3
//   (S_SETUP1 rows) / mov eax,[S_START] / mov [APERTURE+get],eax / mov [APERTURE+put],eax
//   (S_SETUP2 rows) / out: ret
void sub_00012B00(void) {
  RECOMP_ENTRY(0x00012B00);
  if (guest_read32(S_BASE) == 0) RECOMP_RET(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(GPU_LINE);
  recomp_push32(0);
  recomp_push32(SCENE_ISR);
  recomp_push32(S_INTERRUPT);
  recomp_icall(guest_read32(IMP + 8), 0x00012B1A);
  recomp_push32(S_INTERRUPT);
  recomp_icall(guest_read32(IMP + 12), 0x00012B22);
  recomp_dev_write32(PCRTC_INTR_EN, PCRTC_VBLANK);
  recomp_dev_write32(PMC_INTR_EN, 1);
  title_chip_channel(S_PRAMIN, S_SETUP1, S_SETUP2, guest_read32(S_START));
  RECOMP_RET(0);
}

}  // extern "C"

namespace {

// mov ecx,text / mov edx,S_LINE / call sub_00012480 (eax holds the value)
void say(uint32_t t, uint32_t return_va) {
  g_regs.ecx = text(t);
  g_regs.edx = S_LINE;
  recomp_call(sub_00012480, return_va);
}

// mov ecx,address / mov eax,value / mov edx,differ / call sub_00012A00
void wait_word(uint32_t address, uint32_t value, uint32_t differ, uint32_t return_va) {
  g_regs.ecx = address;
  g_regs.eax = value;
  g_regs.edx = differ;
  recomp_call(sub_00012A00, return_va);
}

}  // namespace

extern "C" {

// The scene; eax = 0 when no variant is asked for, else 1:
//   xor eax,eax / cmp dword [TITLE_FILES_RUN],0 / je leave
//   push esi / push edi / xor esi,esi
//   P: cmp esi,VARIANTS / je none / mov ecx,1 / lea edx,[S_OA_VARIANT+esi*40h] / call sub_00011EC0 /
//      test eax,eax / jz found / inc esi / jmp P
//   found: push [FILES_HANDLE] / call [NtClose] / mov [S_VARIANT],esi / mov eax,esi / say T_VARIANT
//   push B_SIZE / call [MmAllocateContiguousMemory] / mov [S_BASE],eax / test eax,eax / jz no_memory
//   push eax / call [MmGetPhysicalAddress] / mov [S_PHYS],eax
//   (copy the textures, the variant's vertices and push words; add [S_PHYS] to each relocated word)
//   (fill the report record with FFFFFFFFh; S_START, S_END)
//   push fb / push PITCH / push 6 / push 10001h / push 0 / push APERTURE / call [AvSetDisplayMode]
//   cmp dword [PMC_BOOT_0],0 / je executor
//   (with "D:\gpu-gamma": the ramp into the DAC palette) / call sub_00012B00 / jmp go
//   executor: mov eax,[S_START] / mov [APERTURE+put],eax / wait get = eax
//   go: mov eax,[S_END] / mov [APERTURE+put],eax / wait get = eax / say T_GET
//   wait [REPORT_VA+8] <> FFFFFFFFh / say T_REPORT / mov [PCRTC_START],fb
//   (on the chip's road: wait [S_VBLANKS] <> 0) / say T_VBLANKS [S_VBLANKS]
//   (checksum of the surface, rows from the top) / say T_SUM
//   mov ecx,5 / mov edx,S_OA_FILE / call sub_00011EC0 / (NtWriteFile of the surface, NtClose) / say T_WRITTEN
//   say T_DONE / mov eax,1 / pop edi / pop esi / leave: ret
void sub_00012800(void) {
  RECOMP_ENTRY(TITLE_GPU_SCENE_MAIN);
  g_regs.eax = 0;
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  for (g_regs.esi = 0;; ++g_regs.esi) {
    if (g_regs.esi == TITLE_SCENE_VARIANTS) {
      g_regs.eax = 0;
      goto out;
    }
    g_regs.ecx = 1;
    g_regs.edx = S_OA_VARIANT + 0x40 * g_regs.esi;
    recomp_call(sub_00011EC0, 0x00012816);
    if (g_regs.eax == 0) break;
  }
  recomp_push32(guest_read32(FILES_HANDLE));
  recomp_icall(guest_read32(IMP_FILES + 16), 0x00012822);
  guest_write32(S_VARIANT, g_regs.esi);
  g_regs.eax = g_regs.esi + 1;
  say(T_VARIANT, 0x00012830);

  recomp_push32(B_SIZE);
  recomp_icall(guest_read32(IMP + 0), 0x0001283A);
  guest_write32(S_BASE, g_regs.eax);
  if (g_regs.eax == 0) {
    say(T_NO_MEMORY, 0x00012848);
    g_regs.eax = 1;
    goto out;
  }
  recomp_push32(g_regs.eax);
  recomp_icall(guest_read32(IMP + 4), 0x00012852);
  guest_write32(S_PHYS, g_regs.eax);

  g_regs.edi = guest_read32(S_BASE);
  for (g_regs.esi = 0; g_regs.esi != A_SIZE; g_regs.esi += 4)
    guest_write32(g_regs.edi + B_ASSETS + g_regs.esi, guest_read32(S_ASSETS + g_regs.esi));
  g_regs.edx = S_VERTS + VERTS_PER_VARIANT * guest_read32(S_VARIANT);
  for (g_regs.esi = 0; g_regs.esi != VERTS_PER_VARIANT; g_regs.esi += 4)
    guest_write32(g_regs.edi + B_VERTS + g_regs.esi, guest_read32(g_regs.edx + g_regs.esi));
  g_regs.edx = S_TABLE + 16 * guest_read32(S_VARIANT);
  g_regs.ecx = guest_read32(g_regs.edx + 4);
  for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi)
    guest_write32(g_regs.edi + B_PUSH + 4 * g_regs.esi,
                  guest_read32(S_PUSH + 4 * (guest_read32(g_regs.edx) + g_regs.esi)));
  g_regs.ecx = guest_read32(g_regs.edx + 12);
  for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi) {
    g_regs.eax = g_regs.edi + B_PUSH + 4 * guest_read32(S_RELOCS + 4 * (guest_read32(g_regs.edx + 8) + g_regs.esi));
    guest_write32(g_regs.eax, guest_read32(g_regs.eax) + guest_read32(S_PHYS));
  }
  for (g_regs.esi = 0; g_regs.esi != 16; g_regs.esi += 4) guest_write32(REPORT_VA + g_regs.esi, 0xFFFFFFFF);
  g_regs.eax = guest_read32(S_PHYS) + B_PUSH;
  guest_write32(S_START, g_regs.eax);
  g_regs.eax += 4 * guest_read32(g_regs.edx + 4);
  guest_write32(S_END, g_regs.eax);

  recomp_push32(guest_read32(S_PHYS) + B_SURFACE);
  recomp_push32(PITCH);
  recomp_push32(6);
  recomp_push32(0x00010001);
  recomp_push32(0);
  recomp_push32(APERTURE);
  recomp_icall(guest_read32(IMP + 16), 0x000128E0);

  if (recomp_dev_read32(PMC_BOOT_0) == 0) goto executor;
  g_regs.ecx = 1;
  g_regs.edx = S_OA_GAMMA;
  recomp_call(sub_00011EC0, 0x000128F2);
  if (g_regs.eax == 0) {
    recomp_push32(guest_read32(FILES_HANDLE));
    recomp_icall(guest_read32(IMP_FILES + 16), 0x000128FE);
    recomp_dev_write32(PRMDIO_WRITE_INDEX, 0);
    for (g_regs.esi = 0; g_regs.esi != 3 * 256; ++g_regs.esi)
      recomp_dev_write32(PRMDIO_DATA, guest_read8(S_RAMP + g_regs.esi / 3));
  }
  recomp_call(sub_00012B00, 0x00012920);
  goto go;
executor:
  g_regs.eax = guest_read32(S_START);
  guest_write32(APERTURE + testkit::pb_user_put(0), g_regs.eax);
  wait_word(APERTURE + testkit::pb_user_get(0), g_regs.eax, 0, 0x00012934);
go:
  g_regs.eax = guest_read32(S_END);
  guest_write32(APERTURE + testkit::pb_user_put(0), g_regs.eax);
  wait_word(APERTURE + testkit::pb_user_get(0), g_regs.eax, 0, 0x00012948);
  say(T_GET, 0x00012952);
  wait_word(REPORT_VA + 8, 0xFFFFFFFF, 1, 0x00012960);
  say(T_REPORT, 0x0001296A);
  recomp_dev_write32(PCRTC_START, guest_read32(S_PHYS) + B_SURFACE);
  // On the chip's road the routine is connected: at least one vertical blank.
  if (recomp_dev_read32(PMC_BOOT_0) != 0) wait_word(S_VBLANKS, 0, 1, 0x0001297A);
  g_regs.eax = guest_read32(S_VBLANKS);
  say(T_VBLANKS, 0x00012984);

  // The guest's own read of the surface (on the chip's road, the download).
  g_regs.eax = 0;
  g_regs.esi = guest_read32(S_BASE) + B_SURFACE;
  g_regs.ecx = W * H;
  do {
    g_regs.eax = g_regs.eax * 33 + guest_read32(g_regs.esi);
    g_regs.esi += 4;
  } while (--g_regs.ecx != 0);
  say(T_SUM, 0x00012990);

  g_regs.ecx = 5;
  g_regs.edx = S_OA_FILE;
  recomp_call(sub_00011EC0, 0x0001299A);
  if (g_regs.eax == 0) {
    recomp_push32(0);
    recomp_push32(PITCH * H);
    recomp_push32(guest_read32(S_BASE) + B_SURFACE);
    recomp_push32(S_IOSB);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(0);
    recomp_push32(guest_read32(FILES_HANDLE));
    recomp_icall(guest_read32(IMP_FILES + 12), 0x000129B4);
    g_regs.esi = g_regs.eax;
    recomp_push32(guest_read32(FILES_HANDLE));
    recomp_icall(guest_read32(IMP_FILES + 16), 0x000129BC);
    g_regs.eax = g_regs.esi;
  }
  say(T_WRITTEN, 0x000129C4);
  g_regs.eax = 0;
  say(T_DONE, 0x000129CE);
  g_regs.eax = 1;
out:
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"

namespace {

// ---- Build time ---------------------------------------------------------------------

void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { memcpy(&d[va - S], &v, 4); }

constexpr uint32_t T = TITLE_SCENE_TEXTURE_SIDE;

uint32_t texel(uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32 + 16) << 16 | (y * 32 + 16) << 8 | ((x + y) * 16 + 8); }

// Morton order of a square power-of-two texture: x bits even, y bits odd.
uint32_t swizzle(uint32_t x, uint32_t y) {
  uint32_t at = 0;
  for (uint32_t b = 0; (1u << b) < T; ++b) at |= (x >> b & 1) << (2 * b) | (y >> b & 1) << (2 * b + 1);
  return at;
}

uint16_t rgb565(uint32_t argb) {
  return static_cast<uint16_t>((argb >> 8 & 0xF800) | (argb >> 5 & 0x07E0) | (argb >> 3 & 0x001F));
}

void assets(std::vector<uint8_t>& d) {
  const uint32_t base = S_ASSETS;
  for (uint32_t y = 0; y < T; ++y)
    for (uint32_t x = 0; x < T; ++x) {
      put32(d, base + A_SWIZZLED + 4 * swizzle(x, y), texel(x, y));
      const uint32_t alpha = (x + y) & 1 ? 0xC0000000u : 0x40000000u;
      put32(d, base + A_ALPHA + 4 * swizzle(x, y), (texel(x, y) & 0xFFFFFF) | alpha);
      put32(d, base + A_LINEAR + 4 * (y * T + x), texel(x, y));
      d[base + A_P8 + swizzle(x, y) - S] = static_cast<uint8_t>((x + 3 * y) % 32);
    }
  // 32 palette entries used; the rest stay 0.
  for (uint32_t i = 0; i < 32; ++i)
    put32(d, base + A_PALETTE + 4 * i, 0xFF000000u | (255 - 7 * i) << 16 | (40 + 6 * i) << 8 | (i * 97) % 256);
  // DXT1: four blocks of two colours (c0 > c1, four-colour mode) in a
  // checker of 2 x 2 texel squares, indices 0 and 1 only.
  const uint32_t colours[4][2] = {
      {0xFFE03020, 0xFF2040C0}, {0xFF30C060, 0xFF602010}, {0xFFF0E040, 0xFF104080}, {0xFFC0C0C0, 0xFF402040}};
  for (uint32_t b = 0; b < 4; ++b) {
    uint16_t c0 = rgb565(colours[b][0]), c1 = rgb565(colours[b][1]);
    if (c0 < c1) std::swap(c0, c1);
    uint32_t indices = 0;
    for (uint32_t ty = 0; ty < 4; ++ty)
      for (uint32_t tx = 0; tx < 4; ++tx) indices |= ((tx / 2 + ty / 2) & 1) << (2 * (4 * ty + tx));
    const uint32_t at = base + A_DXT1 + 8 * b;
    put32(d, at, c0 | uint32_t{c1} << 16);
    put32(d, at + 4, indices);
  }
}

// The texture coordinate of a position: the box onto [0, 1] (texels for the linear format).
float coord(float p, int axis, bool linear) {
  const float lo = TITLE_SCENE_BOX[axis], hi = TITLE_SCENE_BOX[axis + 2];
  return (p - lo) / (hi - lo) * (linear ? float(T) : 1.0f);
}

void vertices(std::vector<uint8_t>& d, uint32_t variant) {
  const TitleSceneVariant& v = TITLE_SCENE_VARIANT_TABLE[variant];
  const bool linear = v.texture == TSCN_LINEAR;
  for (uint32_t t = 0; t < v.triangles; ++t)
    for (uint32_t k = 0; k < 3; ++k) {
      const TitleSceneVertex& p = v.v[t][k];
      const uint32_t at = S_VERTS + VERTS_PER_VARIANT * variant + VERTEX_STRIDE * (3 * t + k);
      const float f[4] = {p.x, p.y, p.z, 1.0f};
      for (uint32_t c = 0; c < 4; ++c) put32(d, at + 4 * c, as_bits(f[c]));
      put32(d, at + 16, p.diffuse);
      put32(d, at + 20, as_bits(coord(p.x, 0, linear)));
      put32(d, at + 24, as_bits(coord(p.y, 1, linear)));
    }
}

struct Built {
  testkit::PushBuffer pb;
  std::vector<uint32_t> relocs;
  // A method whose one parameter is a block offset.
  void offset(uint32_t method, uint32_t value) {
    relocs.push_back(static_cast<uint32_t>(pb.words().size()) + 1);
    pb.method(0, method, {value});
  }
};

void texture_stage(Built& b, const TitleSceneVariant& v) {
  struct Format {
    uint32_t asset, format, log2;
  };
  const Format f = v.alpha_test                  ? Format{A_ALPHA, 0x06, 3}
                   : v.texture == TSCN_DXT1      ? Format{A_DXT1, 0x0C, 3}
                   : v.texture == TSCN_P8        ? Format{A_P8, 0x0B, 3}
                   : v.texture == TSCN_LINEAR    ? Format{A_LINEAR, 0x12, 0}
                                                 : Format{A_SWIZZLED, 0x06, 3};
  // DMA A, border from the texture, 2D, one level, the size's logarithms.
  const uint32_t format = 0x29 | f.format << 8 | 1u << 16 | f.log2 << 20 | f.log2 << 24;
  b.offset(0x1B00, uint32_t{B_ASSETS} + f.asset);
  b.pb.method(0, 0x1B04, {format, 0x00030303, 0x4003FFC0, 4 * T << 16, 0x01010000});  // clamp, enable, nearest
  b.pb.method(0, 0x1B1C, {T << 16 | T});
  if (v.texture == TSCN_P8) b.offset(0x1B20, uint32_t{B_ASSETS} + A_PALETTE);
}

void draw(Built& b, uint32_t first) {
  b.pb.method(0, 0x17FC, {5}).method(0, 0x1810, {2u << 24 | first}).method(0, 0x17FC, {0});
}

void scene_push(Built& b, const TitleSceneVariant& v, uint32_t verts) {
  testkit::PushBuffer& pb = b.pb;
  pb.method(0, 0x0000, {KELVIN_HANDLE});
  pb.method(0, 0x0184, {WHOLE_HANDLE, WHOLE_HANDLE});
  pb.method(0, 0x0194, {WHOLE_HANDLE, WHOLE_HANDLE, WHOLE_HANDLE, WHOLE_HANDLE});
  pb.method(0, 0x01A8, {WHOLE_HANDLE});
  // A pitch surface: A8R8G8B8 colour, Z24S8 depth.
  pb.method(0, 0x0200, {W << 16, H << 16, 0x128, PITCH | PITCH << 16});
  b.offset(0x0210, B_SURFACE);
  b.offset(0x0214, B_ZETA);
  // The window clip: one inclusive region over the surface (the chip draws
  // nothing outside its regions).
  pb.method(0, 0x02B4, {0}).method(0, 0x02C0, {(W - 1) << 16}).method(0, 0x02E0, {(H - 1) << 16});
  pb.method(0, 0x0394, {as_bits(0.0f), as_bits(16777215.0f)});
  pb.method(0, 0x0300, {v.alpha_test ? 1u : 0u, v.blend ? 1u : 0u, 0, v.triangles > 1 ? 1u : 0u});
  pb.method(0, 0x033C, {0x0204, 0x80, 0x0302, 0x0303, 0, 0x8006, 0x0201, 0x01010101, v.triangles > 1 ? 1u : 0u});

  pb.method(0, 0x1D8C, {0xFFFFFF00, TITLE_SCENE_CLEAR});
  pb.method(0, 0x1D98, {(W - 1) << 16, (H - 1) << 16});
  pb.method(0, 0x1D94, {0xF3});
  if (v.partial_clear) {
    // The chip clears the rectangle, the executor the clip: both say the quarter.
    constexpr uint32_t X = TITLE_SCENE_PARTIAL_X, Y = TITLE_SCENE_PARTIAL_Y;
    pb.method(0, 0x0200, {(W - X) << 16 | X, (H - Y) << 16 | Y});
    pb.method(0, 0x1D98, {(W - 1) << 16 | X, (H - 1) << 16 | Y});
    pb.method(0, 0x1D90, {TITLE_SCENE_PARTIAL_CLEAR}).method(0, 0x1D94, {0xF0});
    pb.method(0, 0x0200, {W << 16, H << 16});
  }

  // The program: screen position, diffuse colour and texture coordinate through.
  std::vector<uint32_t> program;
  for (uint32_t i = 0; i < 3; ++i) {
    const auto slot = title_scene_mov(TITLE_SCENE_PROGRAM[i][0], TITLE_SCENE_PROGRAM[i][1], i == 2);
    program.insert(program.end(), slot.begin(), slot.end());
  }
  pb.method(0, 0x1E94, {2}).method(0, 0x1E9C, {0}).method(0, 0x0B00, program).method(0, 0x1EA0, {0});

  // r0 = t0 x v0 in colour and alpha; the final combiner passes r0.
  pb.method(0, 0x1E60, {1}).method(0, 0x0260, {0x18140000}).method(0, 0x0AC0, {0x08040000});
  pb.method(0, 0x0AA0, {0xC0}).method(0, 0x1E40, {0xC0}).method(0, 0x0288, {0x0000000C, 0x00001C00});
  pb.method(0, 0x1E70, {1});
  texture_stage(b, v);

  std::vector<uint32_t> formats(16, 0x02);  // float, no components: off
  formats[0] = 0x02 | 4 << 4 | VERTEX_STRIDE << 8;
  formats[3] = 0x00 | 4 << 4 | VERTEX_STRIDE << 8;
  formats[9] = 0x02 | 2 << 4 | VERTEX_STRIDE << 8;
  pb.method(0, 0x1760, formats);
  b.offset(0x1720, verts);
  b.offset(0x172C, verts + 16);
  b.offset(0x1744, verts + 20);

  pb.method(0, 0x17CC, {0}).method(0, 0x17C8, {1});
  for (uint32_t t = 0; t < v.triangles; ++t) {
    if (v.count_second && t == 1) pb.method(0, 0x17CC, {1});
    draw(b, 3 * t);
  }
  pb.method(0, 0x17D0, {1u << 24 | S_REPORT});
  pb.method(0, 0x17CC, {0});
  // One flip: the write index moves past the read index, so the stall passes.
  pb.method(0, 0x0128, {2}).method(0, 0x012C, {0}).method(0, 0x0130, {0});
}

void put_name(std::vector<uint8_t>& d, uint32_t oa, const char* path) {
  if (strlen(path) + 1 > 0x28) {
    fprintf(stderr, "title_gpu_scene: name %s does not fit\n", path);
    abort();
  }
  title_put_flag_file(d, S, oa, oa + 0x10, oa + 0x18, path);
}

}  // namespace

std::vector<uint8_t> title_gpu_scene_data() {
  std::vector<uint8_t> d(TITLE_GPU_SCENE_END - TITLE_GPU_SCENE, 0);
  for (uint32_t i = 0; i < TITLE_SCENE_VARIANTS; ++i) {
    char name[32];
    snprintf(name, sizeof name, "D:\\gpu-variant-%u", i + 1);
    put_name(d, S_OA_VARIANT + 0x40 * i, name);
  }
  put_name(d, S_OA_FILE, "U:\\gpu-picture.bin");
  put_name(d, S_OA_GAMMA, "D:\\gpu-gamma");
  const int64_t interval = -10000;
  memcpy(&d[S_INTERVAL - S], &interval, 8);
  for (uint32_t t = 0; t < T_COUNT; ++t) memcpy(&d[text(t) - S], kTexts[t], strlen(kTexts[t]) + 1);
  for (uint32_t i = 0; i < 256; ++i) d[S_RAMP + i - S] = static_cast<uint8_t>(title_scene_gamma(i));
  assets(d);

  uint32_t words = 0, relocs = 0;
  for (uint32_t i = 0; i < TITLE_SCENE_VARIANTS; ++i) {
    vertices(d, i);
    Built b;
    scene_push(b, TITLE_SCENE_VARIANT_TABLE[i], B_VERTS);
    if (S_PUSH + 4 * (words + b.pb.words().size()) > S_PUSH_END || S_RELOCS + 4 * (relocs + b.relocs.size()) > S_PUSH) {
      fprintf(stderr, "title_gpu_scene: the push buffers do not fit\n");
      abort();
    }
    const uint32_t row[4] = {words, static_cast<uint32_t>(b.pb.words().size()), relocs,
                             static_cast<uint32_t>(b.relocs.size())};
    for (uint32_t k = 0; k < 4; ++k) put32(d, S_TABLE + 16 * i + 4 * k, row[k]);
    for (uint32_t w : b.pb.words()) put32(d, S_PUSH + 4 * words++, w);
    for (uint32_t r : b.relocs) put32(d, S_RELOCS + 4 * relocs++, r);
  }

  title_chip_rows(d, S, S_PRAMIN, S_RAMP, S_SETUP1, S_SETUP2, S_SETUP2, S_PRAMIN);
  return d;
}
