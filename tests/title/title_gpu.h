// The test title's GPU scenario: with "D:\gpu-scenario" in the game folder
// the title copies a push buffer from its executable into contiguous memory,
// writes the RAMHT and its DMA objects into PRAMIN, programs the FIFO channel
// once with plain (trapped) stores and once through the register functions,
// connects a routine to the graphics interrupt line that acknowledges the
// notify, waits for the semaphores the push buffer releases and prints what
// it finds ("[GUEST] gpu: ..." lines, each ending in eight hex digits).
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  TITLE_GPU = 0x0002C000,  // the scenario's data (names, texts, tables, push buffer)
  TITLE_GPU_MAIN = 0x00012000,
  TITLE_GPU_ISR = 0x00012400,  // stdcall (interrupt, context): acknowledges the notify
  // Imports after the files scenario's: MmAllocateContiguousMemory,
  // MmGetPhysicalAddress, KeInitializeInterrupt, KeConnectInterrupt.
  TITLE_IMPORT_GPU = 16,
  TITLE_GPU_NOTIFY = 0x4E,         // the notify's parameter
  TITLE_GPU_RELEASE_1 = 0x00000001,  // released after the first put
  TITLE_GPU_RELEASE_2 = 0x0000BEEF,  // released after the notify and the report
};

// The picture road, taken when the graphics chip does not answer (the
// model is off and the CPU executor draws): a 32 x 32 A8R8G8B8 surface is
// cleared and a triangle textured from an 8 x 8 linear, wrapping texture
// is drawn in screen space with texture coordinates equal to its pixel
// positions; the title then prints a checksum of the surface (h = h * 33 +
// pixel, row by row from the top).
enum : uint32_t {
  TITLE_PICTURE_SIDE = 32,
  TITLE_PICTURE_TEXTURE_SIDE = 8,
  TITLE_PICTURE_CLEAR = 0xFF203040,
  TITLE_GPU_PICTURE = 0x00012600,
  TITLE_GPU_WAIT_GET = 0x00012700,
};
// Vertex positions in pixels, (x, y) each.
constexpr float TITLE_PICTURE_TRIANGLE[3][2] = {{2, 3}, {29, 6}, {9, 30}};
constexpr uint32_t title_picture_texel(uint32_t x, uint32_t y) {
  return 0xFF000000u | (x * 36) << 16 | (y * 36) << 8 | (x + y) * 18;
}

extern "C" {
void sub_00012000(void);  // the scenario, called by the files scenario
void sub_00012400(void);
void sub_00012480(void);
void sub_000124C0(void);
void sub_00012500(void);
void sub_00012580(void);
void sub_00012600(void);
void sub_00012700(void);
}

// Ordinals (with the import flag) the scenario adds to the title's imports.
std::vector<uint32_t> title_gpu_thunk_words();
// Writes the scenario's data into the title's data section (which starts at
// TITLE_FPTRS): the push buffer made with the test kit's builder, the PRAMIN
// records and the channel's register writes.
void title_gpu_data(std::vector<uint8_t>& section);
