// The test title's GPU scenario in translated-code form. The push buffer,
// the RAMHT entries and the channel's register writes are made at build time
// with the test kit's builder and carried in the executable's data; the DMA
// objects depend on where the contiguous memory lands and are written by the
// guest. Register accesses come in both forms the recompiler emits: plain
// loads and stores on the aperture (the model traps them) and the checked
// device-register form (the register functions).
#include "tests/title/title_gpu.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/recomp_ops.h"
#include "tests/kit/pushbuf.h"
#include "tests/title/title.h"
#include "tests/title/title_files.h"
#include "tests/title/title_sections.h"

namespace {

constexpr uint32_t APERTURE = 0xFD000000;
constexpr uint32_t PRAMIN = APERTURE + 0x700000;
constexpr uint32_t PMC_INTR = APERTURE + 0x000100, PMC_INTR_EN = APERTURE + 0x000140;
constexpr uint32_t PGRAPH_INTR = APERTURE + 0x400100, PGRAPH_INTR_EN = APERTURE + 0x400140;
constexpr uint32_t PGRAPH_TRAPPED_DATA = APERTURE + 0x400708;
constexpr uint32_t PGRAPH_INTR_NOTIFY = 0x00100000;
constexpr uint32_t PMC_PGRAPH = 0x00001000;
constexpr uint32_t GPU_LINE = 3;

// PRAMIN layout and object handles.
constexpr uint32_t RAMHT_BASE = 0x10000;
constexpr uint32_t DMA_PUSH_OBJ = 0x1000, DMA_SEM_OBJ = 0x1010, DMA_REPORT_OBJ = 0x1020;
constexpr uint32_t KELVIN_OBJ = 0x2000;
constexpr uint32_t KELVIN_HANDLE = 0xBEEF3097, SEM_HANDLE = 0xBEEF0001, REPORT_HANDLE = 0xBEEF0002;
// Contiguous memory: push buffer page, semaphore page, report page.
constexpr uint32_t CONTIG_SIZE = 0x3000;
constexpr uint32_t SEM_OFFSET = 0x10, REPORT_OFFSET = 0x20;
constexpr uint32_t SEM_WORD = 0x1000 + SEM_OFFSET, REPORT_RECORD = 0x2000 + REPORT_OFFSET;
constexpr uint32_t WAIT_PASSES = 5000;  // 1 ms each
constexpr uint32_t TEXT_MAX = 0x60;      // characters of a line before its digits

// Layout of TITLE_GPU.
enum : uint32_t {
  G_OA = TITLE_GPU + 0x000,  // OBJECT_ATTRIBUTES of the flag file
  G_NAME = TITLE_GPU + 0x010,
  G_NAME_TEXT = TITLE_GPU + 0x020,
  G_INTERVAL = TITLE_GPU + 0x040,  // 64-bit relative wait of 1 ms
  G_BASE = TITLE_GPU + 0x048,      // the contiguous memory's address
  G_PHYS = TITLE_GPU + 0x04C,      // and its physical address
  G_ISR_CALLS = TITLE_GPU + 0x050,
  G_PUT1 = TITLE_GPU + 0x058,
  G_PUT2 = TITLE_GPU + 0x05C,
  G_PUSH_WORDS = TITLE_GPU + 0x060,
  G_INTERRUPT = TITLE_GPU + 0x080,  // the interrupt object
  G_LINE = TITLE_GPU + 0x100,       // counted string and its text, main thread
  G_LINE_ISR = TITLE_GPU + 0x180,   // the same for the interrupt routine
  G_TEXTS = TITLE_GPU + 0x200,      // 0x50 bytes per text
  G_PRAMIN = TITLE_GPU + 0x600,     // count, then (offset, word) pairs
  G_SETUP = TITLE_GPU + 0x700,      // count, put's offset, then (offset, value) pairs
  G_PUSH = TITLE_GPU + 0x800,       // the push buffer's words
  G_PIC = TITLE_GPU + 0xA00,        // the picture road's data:
  G_PIC_BASE = G_PIC + 0x00,        //   its contiguous memory's address
  G_PIC_WORDS = G_PIC + 0x04,       //   push buffer words
  G_PIC_RELOCS = G_PIC + 0x08,      //   count, then the indexes of words holding block offsets
  G_PIC_PUT = G_PIC + 0x30,         //   the push buffer's physical address
  G_PIC_PUSH = G_PIC + 0x40,        //   the push buffer's words
  G_PIC_VERTS = G_PIC + 0x140,      //   (x, y, u, v) floats of the three vertices
  G_PIC_TEXELS = G_PIC + 0x180,     //   the texture
  G_PIC_TEXTS = G_PIC + 0x280,      //   0x50 bytes per text
  G_END = TITLE_GPU + 0x1000,
  FILES_HANDLE = TITLE_FILES + 0x000,  // where the files scenario's open leaves the handle
  IMP_FILES = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE,
  IMP = TITLE_IMPORTS + 4 * TITLE_IMPORT_GPU,
};

enum Text : uint32_t {
  T_NO_MEMORY,
  T_TRAPPED,
  T_REGISTERS,
  T_SEMAPHORE,
  T_ISR,
  T_REPORT_COUNT,
  T_REPORT_DONE,
  T_REPORT_TIME,
  T_GET,
  T_PUT,
  T_ISR_CALLS,
  T_DONE,
  T_COUNT,
};
const char* const kTexts[T_COUNT] = {
    "gpu: no contiguous memory ",
    "gpu: channel programmed with plain stores, put ",
    "gpu: channel programmed through the register functions, put ",
    "gpu: semaphore released ",
    "gpu: interrupt routine acknowledging the notify, parameter ",
    "gpu: report count ",
    "gpu: report done ",
    "gpu: report timestamp low ",
    "gpu: dma get ",
    "gpu: dma put ",
    "gpu: notifies acknowledged ",
    "gpu: scenario done ",
};
constexpr uint32_t text(uint32_t t) { return G_TEXTS + 0x50 * t; }

enum PictureText : uint32_t { P_GET, P_SUM, P_COUNT };
const char* const kPictureTexts[P_COUNT] = {
    "gpu: executor consumed the push buffer, get ",
    "gpu: picture checksum ",
};
constexpr uint32_t picture_text(uint32_t t) { return G_PIC_TEXTS + 0x50 * t; }

// The picture road's contiguous block.
constexpr uint32_t PIC_SIZE = 0x2000;
constexpr uint32_t PIC_PUSH = 0x0000, PIC_VERTS = 0x0400, PIC_TEXELS = 0x0800, PIC_SURFACE = 0x1000;
constexpr uint32_t PMC_BOOT_0 = APERTURE + 0x000000;
const char kFlagName[] = "D:\\gpu-scenario";

void put32(std::vector<uint8_t>& d, uint32_t va, uint32_t v) { memcpy(&d[va - TITLE_FPTRS], &v, 4); }

void put_rows(std::vector<uint8_t>& d, uint32_t va, const std::vector<std::pair<uint32_t, uint32_t>>& rows,
              uint32_t limit) {
  title_put_rows(d, TITLE_FPTRS, va, rows, limit);
}

// The body both channel programs share (it returns for them); they differ
// only in the form of their stores, as the recompiler emits them.
void program_channel(void (*store)(uint32_t, uint32_t)) {
  if (guest_read32(G_BASE) == 0) RECOMP_RET(0);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.ebx);
  g_regs.esi = G_SETUP + 8;
  g_regs.ebx = guest_read32(G_SETUP);
  for (; g_regs.ebx != 0; --g_regs.ebx) {
    g_regs.eax = guest_read32(g_regs.esi);
    g_regs.edx = guest_read32(g_regs.esi + 4);
    store(g_regs.eax + APERTURE, g_regs.edx);
    g_regs.esi += 8;
  }
  g_regs.eax = guest_read32(G_SETUP + 4);
  store(g_regs.eax + APERTURE, g_regs.ecx);
  g_regs.ebx = recomp_pop32();
  g_regs.esi = recomp_pop32();
  RECOMP_RET(0);
}

}  // namespace

extern "C" {

// Prints the text at ecx followed by eax in eight hex digits, through the
// counted string at edx (its text follows it):
//   push esi / lea esi,[edx+8]
//   L: mov bl,[ecx] / test bl,bl / jz H / mov [esi],bl / inc ecx / inc esi /
//      lea ebx,[edx+8+TEXT_MAX] / cmp esi,ebx / jb L
//   H: mov ecx,8 / N: rol eax,4 / mov ebx,eax / and ebx,0Fh / mov bl,[hex+ebx] / mov [esi],bl / inc esi / loop N
//   mov eax,esi / sub eax,edx / sub eax,8 / mov [edx],ax / mov [edx+2],ax / lea eax,[edx+8] / mov [edx+4],eax
//   mov eax,1 / mov ecx,edx / int 2Dh / pop esi / ret
void sub_00012480(void) {
  RECOMP_ENTRY(0x00012480);
  recomp_push32(g_regs.esi);
  g_regs.esi = g_regs.edx + 8;
  for (;;) {
    g_regs.ebx = (g_regs.ebx & 0xFFFFFF00u) | guest_read8(g_regs.ecx);
    if ((g_regs.ebx & 0xFF) == 0) break;
    guest_write8(g_regs.esi, static_cast<uint8_t>(g_regs.ebx));
    g_regs.ecx += 1;
    g_regs.esi += 1;
    g_regs.ebx = g_regs.edx + 8 + TEXT_MAX;
    if (g_regs.esi >= g_regs.ebx) break;
  }
  g_regs.ecx = 8;
  do {
    g_regs.eax = (g_regs.eax << 4) | (g_regs.eax >> 28);
    g_regs.ebx = g_regs.eax & 0xF;
    g_regs.ebx = static_cast<uint8_t>("0123456789ABCDEF"[g_regs.ebx]);
    guest_write8(g_regs.esi, static_cast<uint8_t>(g_regs.ebx));
    g_regs.esi += 1;
  } while (--g_regs.ecx != 0);
  g_regs.eax = g_regs.esi - g_regs.edx - 8;
  guest_write16(g_regs.edx, static_cast<uint16_t>(g_regs.eax));
  guest_write16(g_regs.edx + 2, static_cast<uint16_t>(g_regs.eax));
  guest_write32(g_regs.edx + 4, g_regs.edx + 8);
  g_regs.eax = 1;
  g_regs.ecx = g_regs.edx;
  recomp_debug_int2d();
  g_regs.esi = recomp_pop32();
  RECOMP_RET(0);
}

// Waits until the semaphore word holds eax, at most WAIT_PASSES naps of 1 ms;
// returns the word (0 before the scenario has its memory):
//   mov ecx,[G_BASE] / test ecx,ecx / jnz W / xor eax,eax / ret
//   W: push ebx / push edi / mov edi,eax / mov ebx,WAIT_PASSES
//   L: mov eax,[G_BASE] / mov eax,[eax+SEM_WORD] / cmp eax,edi / je E / dec ebx / jz E
//   push G_INTERVAL / push 0 / push 0 / call [KeDelayExecutionThread] / jmp L
//   E: pop edi / pop ebx / ret
void sub_000124C0(void) {
  RECOMP_ENTRY(0x000124C0);
  g_regs.ecx = guest_read32(G_BASE);
  if (g_regs.ecx == 0) {
    g_regs.eax = 0;
    RECOMP_RET(0);
  }
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.edi);
  g_regs.edi = g_regs.eax;
  g_regs.ebx = WAIT_PASSES;
  for (;;) {
    g_regs.eax = guest_read32(G_BASE);
    g_regs.eax = guest_read32(g_regs.eax + SEM_WORD);
    if (g_regs.eax == g_regs.edi) break;
    if (--g_regs.ebx == 0) break;
    recomp_push32(G_INTERVAL);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(IMP_FILES + 20), 0x000124E8);
  }
  g_regs.edi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

// Programs the channel with plain stores to the aperture (trapped by the
// model), put = ecx last; nothing before the scenario has its memory:
//   cmp dword [G_BASE],0 / je out / push esi / push ebx / mov esi,G_SETUP+8 / mov ebx,[G_SETUP]
//   L: test ebx,ebx / jz P / mov eax,[esi] / mov edx,[esi+4] / mov [eax+APERTURE],edx /
//      add esi,8 / dec ebx / jmp L
//   P: mov eax,[G_SETUP+4] / mov [eax+APERTURE],ecx / pop ebx / pop esi / out: ret
void sub_00012500(void) {
  RECOMP_ENTRY(0x00012500);
  program_channel(guest_write32);
}

// The same through the device-register form (checked accesses through eax).
void sub_00012580(void) {
  RECOMP_ENTRY(0x00012580);
  program_channel(recomp_dev_write32);
}

// The graphics interrupt routine (interrupt, context), stdcall:
//   xor eax,eax / cmp dword [G_BASE],0 / je out                    ; the scenario's device not set up
//   mov eax,[PGRAPH_INTR] / test eax,NOTIFY / jnz mine / xor eax,eax / ret 8     ; not ours: decline
//   mine: mov eax,[PGRAPH_TRAPPED_DATA] / mov ecx,T_ISR / mov edx,G_LINE_ISR / call sub_00012480
//   mov [PGRAPH_INTR],NOTIFY / mov [PMC_INTR],PMC_PGRAPH      ; the engine first, then the chip
//   inc dword [G_ISR_CALLS] / mov eax,1 / ret 8
void sub_00012400(void) {
  RECOMP_ENTRY(TITLE_GPU_ISR);
  g_regs.eax = 0;
  if (guest_read32(G_BASE) == 0) RECOMP_RET(8);
  g_regs.eax = recomp_dev_read32(PGRAPH_INTR);
  if ((g_regs.eax & PGRAPH_INTR_NOTIFY) == 0) {
    g_regs.eax = 0;
    RECOMP_RET(8);
  }
  g_regs.eax = recomp_dev_read32(PGRAPH_TRAPPED_DATA);
  g_regs.ecx = text(T_ISR);
  g_regs.edx = G_LINE_ISR;
  recomp_call(sub_00012480, 0x00012424);
  recomp_dev_write32(PGRAPH_INTR, PGRAPH_INTR_NOTIFY);
  recomp_dev_write32(PMC_INTR, PMC_PGRAPH);
  guest_write32(G_ISR_CALLS, guest_read32(G_ISR_CALLS) + 1);
  g_regs.eax = 1;
  RECOMP_RET(8);
}

}  // extern "C"

namespace {

// mov ecx,text / mov edx,G_LINE / call sub_00012480 (eax holds the value)
void say_text(uint32_t text_va, uint32_t return_va) {
  g_regs.ecx = text_va;
  g_regs.edx = G_LINE;
  recomp_call(sub_00012480, return_va);
}
void say(uint32_t t, uint32_t return_va) { say_text(text(t), return_va); }

// mov eax,[G_BASE] / mov ecx,[eax+offset] ... the word at offset in the contiguous memory
uint32_t contig(uint32_t offset) { return guest_read32(guest_read32(G_BASE) + offset); }

}  // namespace

extern "C" {

// cmp dword [TITLE_FILES_RUN],0 / je leave
// mov ecx,1 (open) / mov edx,G_OA / call sub_00011EC0 / test eax,eax / jnz leave
// push esi / push [FILES_HANDLE] / call [NtClose]
// call sub_00012800 (the drawing scene) / test eax,eax / jnz out
// push CONTIG_SIZE / call [MmAllocateContiguousMemory] / mov [G_BASE],eax / test eax,eax / jz no_memory
// push eax / call [MmGetPhysicalAddress] / mov [G_PHYS],eax
// (copy G_PUSH_WORDS words from G_PUSH to [G_BASE]; the PRAMIN rows to PRAMIN)
// (the three DMA objects at PRAMIN+DMA_PUSH_OBJ.., one page of [G_PHYS] each)
// mov [eax+SEM_WORD],0
// push 0 / push 0 / push 0 / push GPU_LINE / push 0 / push TITLE_GPU_ISR / push G_INTERRUPT /
//   call [KeInitializeInterrupt] / push G_INTERRUPT / call [KeConnectInterrupt]
// mov ecx,[G_PUT1] / call sub_00012500 / mov eax,ecx / say T_TRAPPED
// mov eax,RELEASE_1 / call sub_000124C0 / say T_SEMAPHORE
// (fill the report record with FFFFFFFFh)
// mov [PGRAPH_INTR_EN],NOTIFY / mov [PMC_INTR_EN],1          ; device-register form
// mov ecx,[G_PUT2] / call sub_00012580 / say T_REGISTERS
// mov eax,RELEASE_2 / call sub_000124C0 / say T_SEMAPHORE
// say T_REPORT_COUNT [record+8], T_REPORT_DONE [record+12], T_REPORT_TIME [record]
// say T_GET [APERTURE+800044h], T_PUT [APERTURE+800040h]          ; plain loads, trapped
// say T_ISR_CALLS [G_ISR_CALLS] / say T_DONE 0
// out: pop esi / leave: ret
void sub_00012000(void) {
  RECOMP_ENTRY(TITLE_GPU_MAIN);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  g_regs.ecx = 1;
  g_regs.edx = G_OA;
  recomp_call(sub_00011EC0, 0x0001200A);
  if (g_regs.eax != 0) RECOMP_RET(0);
  recomp_push32(g_regs.esi);
  recomp_push32(guest_read32(FILES_HANDLE));
  recomp_icall(guest_read32(IMP_FILES + 16), 0x00012016);
  // A drawing scene asked for by the game folder replaces the rest.
  recomp_call(sub_00012800, 0x00012017);
  if (g_regs.eax != 0) goto out;
  // A chip that does not answer is left to the CPU executor: draw a picture.
  if (guest_read32(PMC_BOOT_0) == 0) {
    recomp_call(sub_00012600, 0x0001201A);
    goto out;
  }

  recomp_push32(CONTIG_SIZE);
  recomp_icall(guest_read32(IMP + 0), 0x00012020);
  guest_write32(G_BASE, g_regs.eax);
  if (g_regs.eax == 0) {
    say(T_NO_MEMORY, 0x00012030);
    goto out;
  }
  recomp_push32(g_regs.eax);
  recomp_icall(guest_read32(IMP + 4), 0x0001203C);
  guest_write32(G_PHYS, g_regs.eax);

  g_regs.edx = guest_read32(G_BASE);
  g_regs.ecx = guest_read32(G_PUSH_WORDS);
  for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi)
    guest_write32(g_regs.edx + 4 * g_regs.esi, guest_read32(G_PUSH + 4 * g_regs.esi));
  g_regs.ecx = guest_read32(G_PRAMIN);
  for (g_regs.esi = 0; g_regs.esi != g_regs.ecx; ++g_regs.esi)
    guest_write32(PRAMIN + guest_read32(G_PRAMIN + 4 + 8 * g_regs.esi),
                  guest_read32(G_PRAMIN + 8 + 8 * g_regs.esi));
  // A DMA object: class 3Dh (in memory) with the address's low bits, the
  // limit (one page), the page frame with its valid bits.
  for (g_regs.esi = 0; g_regs.esi != 3; ++g_regs.esi) {
    g_regs.eax = guest_read32(G_PHYS) + 0x1000 * g_regs.esi;
    g_regs.edx = PRAMIN + DMA_PUSH_OBJ + 16 * g_regs.esi;
    guest_write32(g_regs.edx + 0, 0x3D | ((g_regs.eax & 0xFFF) << 20));
    guest_write32(g_regs.edx + 4, 0xFFF);
    guest_write32(g_regs.edx + 8, (g_regs.eax & 0xFFFFF000) | 3);
  }
  guest_write32(guest_read32(G_BASE) + SEM_WORD, 0);

  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(0);
  recomp_push32(GPU_LINE);
  recomp_push32(0);
  recomp_push32(TITLE_GPU_ISR);
  recomp_push32(G_INTERRUPT);
  recomp_icall(guest_read32(IMP + 8), 0x000120B0);
  recomp_push32(G_INTERRUPT);
  recomp_icall(guest_read32(IMP + 12), 0x000120B8);

  g_regs.ecx = guest_read32(G_PUT1);
  recomp_call(sub_00012500, 0x000120C4);
  g_regs.eax = g_regs.ecx;
  say(T_TRAPPED, 0x000120D0);
  g_regs.eax = TITLE_GPU_RELEASE_1;
  recomp_call(sub_000124C0, 0x000120DA);
  say(T_SEMAPHORE, 0x000120E4);

  for (uint32_t i = 0; i < 4; ++i) guest_write32(guest_read32(G_BASE) + REPORT_RECORD + 4 * i, 0xFFFFFFFF);
  recomp_dev_write32(PGRAPH_INTR_EN, PGRAPH_INTR_NOTIFY);
  recomp_dev_write32(PMC_INTR_EN, 1);
  g_regs.ecx = guest_read32(G_PUT2);
  recomp_call(sub_00012580, 0x00012120);
  g_regs.eax = g_regs.ecx;
  say(T_REGISTERS, 0x0001212C);
  g_regs.eax = TITLE_GPU_RELEASE_2;
  recomp_call(sub_000124C0, 0x00012136);
  say(T_SEMAPHORE, 0x00012140);

  g_regs.eax = contig(REPORT_RECORD + 8);
  say(T_REPORT_COUNT, 0x00012150);
  g_regs.eax = contig(REPORT_RECORD + 12);
  say(T_REPORT_DONE, 0x00012160);
  g_regs.eax = contig(REPORT_RECORD);
  say(T_REPORT_TIME, 0x00012170);
  g_regs.eax = guest_read32(APERTURE + testkit::pb_user_get(0));
  say(T_GET, 0x00012180);
  g_regs.eax = guest_read32(APERTURE + testkit::pb_user_put(0));
  say(T_PUT, 0x00012190);
  g_regs.eax = guest_read32(G_ISR_CALLS);
  say(T_ISR_CALLS, 0x000121A0);
  g_regs.eax = 0;
  say(T_DONE, 0x000121B0);
out:
  g_regs.esi = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"

extern "C" {

// Waits until DMA get equals eax (the executor's watcher moves get to put
// after each walk), at most WAIT_PASSES naps of 1 ms; returns get (0 before
// the picture road has its memory, when nothing was put):
//   cmp dword [G_PIC_BASE],0 / jne W / xor eax,eax / ret
//   W: push ebx / push edi / mov edi,eax / mov ebx,WAIT_PASSES
//   L: mov eax,[APERTURE+get] / cmp eax,edi / je E / dec ebx / jz E
//   push G_INTERVAL / push 0 / push 0 / call [KeDelayExecutionThread] / jmp L
//   E: pop edi / pop ebx / ret
void sub_00012700(void) {
  RECOMP_ENTRY(TITLE_GPU_WAIT_GET);
  if (guest_read32(G_PIC_BASE) == 0) {
    g_regs.eax = 0;
    RECOMP_RET(0);
  }
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.edi);
  g_regs.edi = g_regs.eax;
  g_regs.ebx = WAIT_PASSES;
  for (;;) {
    g_regs.eax = guest_read32(APERTURE + testkit::pb_user_get(0));
    if (g_regs.eax == g_regs.edi) break;
    if (--g_regs.ebx == 0) break;
    recomp_push32(G_INTERVAL);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(IMP_FILES + 20), 0x00012728);
  }
  g_regs.edi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

// The picture road:
//   push esi / push edi / push PIC_SIZE / call [MmAllocateContiguousMemory] / mov [G_PIC_BASE],eax
//   test eax,eax / jz no_memory
//   (copy the push buffer, vertices and texels into the block; each relocated
//    word w becomes MmGetPhysicalAddress(base + w), which also marks its page)
//   push [G_PIC_BASE] / call [MmGetPhysicalAddress] / mov [G_PIC_PUT],eax
//   mov [APERTURE+put],eax / call sub_00012700                    ; the watcher's starting point
//   add eax,[G_PIC_WORDS]*4 / mov [APERTURE+put],eax / call sub_00012700 / say P_GET
//   xor eax,eax / mov esi,[G_PIC_BASE] / add esi,PIC_SURFACE / mov ecx,SIDE*SIDE
//   L: imul eax,eax,33 / add eax,[esi] / add esi,4 / loop L / say P_SUM
//   xor eax,eax / say T_DONE / pop edi / pop esi / ret
void sub_00012600(void) {
  RECOMP_ENTRY(TITLE_GPU_PICTURE);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  recomp_push32(PIC_SIZE);
  recomp_icall(guest_read32(IMP + 0), 0x0001260C);
  guest_write32(G_PIC_BASE, g_regs.eax);
  if (g_regs.eax == 0) {
    say(T_NO_MEMORY, 0x0001261A);
    goto done;
  }
  g_regs.edi = g_regs.eax;
  for (g_regs.esi = 0; g_regs.esi != guest_read32(G_PIC_WORDS); ++g_regs.esi)
    guest_write32(g_regs.edi + PIC_PUSH + 4 * g_regs.esi, guest_read32(G_PIC_PUSH + 4 * g_regs.esi));
  for (g_regs.esi = 0; g_regs.esi != 0x40; g_regs.esi += 4)
    guest_write32(g_regs.edi + PIC_VERTS + g_regs.esi, guest_read32(G_PIC_VERTS + g_regs.esi));
  for (g_regs.esi = 0; g_regs.esi != 0x100; g_regs.esi += 4)
    guest_write32(g_regs.edi + PIC_TEXELS + g_regs.esi, guest_read32(G_PIC_TEXELS + g_regs.esi));
  for (g_regs.esi = 0; g_regs.esi != guest_read32(G_PIC_RELOCS); ++g_regs.esi) {
    g_regs.edi = guest_read32(G_PIC_BASE) + PIC_PUSH + 4 * guest_read32(G_PIC_RELOCS + 4 + 4 * g_regs.esi);
    recomp_push32(guest_read32(G_PIC_BASE) + guest_read32(g_regs.edi));
    recomp_icall(guest_read32(IMP + 4), 0x00012660);
    guest_write32(g_regs.edi, g_regs.eax);
  }
  recomp_push32(guest_read32(G_PIC_BASE));
  recomp_icall(guest_read32(IMP + 4), 0x0001266C);
  guest_write32(G_PIC_PUT, g_regs.eax);
  guest_write32(APERTURE + testkit::pb_user_put(0), g_regs.eax);
  recomp_call(sub_00012700, 0x0001267C);
  g_regs.eax = guest_read32(G_PIC_PUT) + 4 * guest_read32(G_PIC_WORDS);
  guest_write32(APERTURE + testkit::pb_user_put(0), g_regs.eax);
  recomp_call(sub_00012700, 0x00012690);
  say_text(picture_text(P_GET), 0x0001269A);
  g_regs.eax = 0;
  g_regs.esi = guest_read32(G_PIC_BASE) + PIC_SURFACE;
  g_regs.ecx = TITLE_PICTURE_SIDE * TITLE_PICTURE_SIDE;
  do {
    g_regs.eax = g_regs.eax * 33 + guest_read32(g_regs.esi);
    g_regs.esi += 4;
  } while (--g_regs.ecx != 0);
  say_text(picture_text(P_SUM), 0x000126BC);
  g_regs.eax = 0;
  say(T_DONE, 0x000126C6);
done:
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  RECOMP_RET(0);
}

}  // extern "C"

namespace {

// The picture's push buffer: surface, clear, texture stage 0, the position
// and coordinate arrays (interleaved), one triangle. Words holding offsets
// into the block are listed for relocation.
void picture_data(std::vector<uint8_t>& d) {
  using namespace testkit;
  constexpr uint32_t SIDE = TITLE_PICTURE_SIDE, TEX = TITLE_PICTURE_TEXTURE_SIDE;
  constexpr uint32_t FLOAT2_STRIDE16 = 2 | 2 << 4 | 16 << 8;
  PushBuffer pb;
  std::vector<uint32_t> relocs;
  auto offset = [&](uint32_t method, uint32_t value) {
    relocs.push_back(static_cast<uint32_t>(pb.words().size()) + 1);
    pb.method(0, method, {value});
  };
  pb.method(0, 0x0200, {SIDE << 16}).method(0, 0x0204, {SIDE << 16}).method(0, 0x0208, {0x128});
  pb.method(0, 0x020C, {4 * SIDE | 4 * SIDE << 16});
  offset(0x0210, PIC_SURFACE);
  pb.method(0, 0x1D90, {TITLE_PICTURE_CLEAR}).method(0, 0x1D94, {0xF0});
  offset(0x1B00, PIC_TEXELS);
  pb.method(0, 0x1B04, {0x00011220}).method(0, 0x1B08, {0x0101}).method(0, 0x1B10, {4 * TEX << 16});
  pb.method(0, 0x1B1C, {TEX << 16 | TEX});
  offset(0x1720, PIC_VERTS);      // array 0: positions
  offset(0x1744, PIC_VERTS + 8);  // array 9: texture coordinates
  pb.method(0, 0x1760, {FLOAT2_STRIDE16}).method(0, 0x1784, {FLOAT2_STRIDE16});
  pb.method(0, 0x17FC, {5}).method(0, 0x1810, {2u << 24}).method(0, 0x17FC, {0});
  if (4 * pb.words().size() > G_PIC_VERTS - G_PIC_PUSH || 4 + 4 * relocs.size() > G_PIC_PUT - G_PIC_RELOCS) {
    fprintf(stderr, "title_gpu: the picture's push buffer does not fit\n");
    abort();
  }
  put32(d, G_PIC_WORDS, static_cast<uint32_t>(pb.words().size()));
  for (size_t i = 0; i < pb.words().size(); ++i) put32(d, G_PIC_PUSH + 4 * static_cast<uint32_t>(i), pb.words()[i]);
  put32(d, G_PIC_RELOCS, static_cast<uint32_t>(relocs.size()));
  for (size_t i = 0; i < relocs.size(); ++i) put32(d, G_PIC_RELOCS + 4 + 4 * static_cast<uint32_t>(i), relocs[i]);
  for (uint32_t k = 0; k < 3; ++k) {
    // Coordinates in texels of the linear texture: the pixel position itself.
    const float v[4] = {TITLE_PICTURE_TRIANGLE[k][0], TITLE_PICTURE_TRIANGLE[k][1], TITLE_PICTURE_TRIANGLE[k][0],
                        TITLE_PICTURE_TRIANGLE[k][1]};
    memcpy(&d[G_PIC_VERTS + 16 * k - TITLE_FPTRS], v, sizeof v);
  }
  for (uint32_t y = 0; y < TEX; ++y)
    for (uint32_t x = 0; x < TEX; ++x) put32(d, G_PIC_TEXELS + 4 * (y * TEX + x), title_picture_texel(x, y));
  for (uint32_t t = 0; t < P_COUNT; ++t)
    memcpy(&d[picture_text(t) - TITLE_FPTRS], kPictureTexts[t], strlen(kPictureTexts[t]) + 1);
}

}  // namespace

std::vector<uint32_t> title_gpu_thunk_words() {
  return {0x80000000u | 165, 0x80000000u | 173, 0x80000000u | 109, 0x80000000u | 98, 0x80000000u | 3};
}

void title_gpu_data(std::vector<uint8_t>& d) {
  using namespace testkit;
  put32(d, G_OA + 4, G_NAME);
  put32(d, G_OA + 8, 0x40);  // case-insensitive
  const uint16_t length = sizeof kFlagName - 1;
  const uint32_t counts = length | static_cast<uint32_t>(length + 1) << 16;
  put32(d, G_NAME, counts);
  put32(d, G_NAME + 4, G_NAME_TEXT);
  memcpy(&d[uint32_t{G_NAME_TEXT} - TITLE_FPTRS], kFlagName, sizeof kFlagName);
  const int64_t interval = -10000;
  memcpy(&d[uint32_t{G_INTERVAL} - TITLE_FPTRS], &interval, 8);
  for (uint32_t t = 0; t < T_COUNT; ++t) memcpy(&d[text(t) - TITLE_FPTRS], kTexts[t], strlen(kTexts[t]) + 1);

  // The first put binds the 3D object and releases the first value; the
  // second asks for a report, notifies and releases the second.
  PushBuffer pb;
  pb.method(0, 0x0000, {KELVIN_HANDLE})
      .method(0, 0x01A4, {SEM_HANDLE})
      .method(0, 0x1D6C, {SEM_OFFSET})
      .method(0, 0x1D70, {TITLE_GPU_RELEASE_1});
  const uint32_t put1 = pb.bytes();
  pb.method(0, 0x01A8, {REPORT_HANDLE})
      .method(0, 0x17D0, {REPORT_OFFSET})
      .method(0, 0x0100, {TITLE_GPU_NOTIFY})
      .method(0, 0x1D70, {TITLE_GPU_RELEASE_2});
  put32(d, G_PUT1, put1);
  put32(d, G_PUT2, pb.bytes());
  put32(d, G_PUSH_WORDS, static_cast<uint32_t>(pb.words().size()));
  for (size_t i = 0; i < pb.words().size(); ++i) put32(d, G_PUSH + 4 * static_cast<uint32_t>(i), pb.words()[i]);

  std::vector<std::pair<uint32_t, uint32_t>> pramin = {{KELVIN_OBJ, 0x97}};
  const std::pair<uint32_t, uint32_t> objects[] = {
      {KELVIN_HANDLE, KELVIN_OBJ}, {SEM_HANDLE, DMA_SEM_OBJ}, {REPORT_HANDLE, DMA_REPORT_OBJ}};
  for (const auto& [handle, instance] : objects) {
    const uint32_t slot = pb_ramht_slot(RAMHT_BASE, 0, 0, handle);
    for (const auto& row : pramin) {
      if (row.first == slot) {
        fprintf(stderr, "title_gpu: handles 0x%08X and another share RAMHT slot 0x%X\n", handle, slot);
        abort();
      }
    }
    pramin.push_back({slot, handle});
    pramin.push_back({slot + 4, pb_context(instance, 1, 0)});
  }
  put_rows(d, G_PRAMIN, pramin, G_SETUP);

  std::vector<std::pair<uint32_t, uint32_t>> setup =
      pb_channel_setup(0, DMA_PUSH_OBJ, pb_ramht_register(RAMHT_BASE, 0), 0);
  const uint32_t put_offset = setup.back().first;
  setup.pop_back();
  // Rows from G_SETUP+8: the count goes to G_SETUP, put's offset after it.
  put_rows(d, G_SETUP + 4, setup, G_PUSH);
  put32(d, G_SETUP, static_cast<uint32_t>(setup.size()));
  put32(d, G_SETUP + 4, put_offset);
  picture_data(d);
  if (G_PUSH + 4 * pb.words().size() > G_PIC) {
    fprintf(stderr, "title_gpu: the push buffer does not fit\n");
    abort();
  }
}
