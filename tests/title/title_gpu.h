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

extern "C" {
void sub_00012000(void);  // the scenario, called by the files scenario
void sub_00012400(void);
void sub_00012480(void);
void sub_000124C0(void);
void sub_00012500(void);
void sub_00012580(void);
}

// Ordinals (with the import flag) the scenario adds to the title's imports.
std::vector<uint32_t> title_gpu_thunk_words();
// Writes the scenario's data into the title's data section (which starts at
// TITLE_FPTRS): the push buffer made with the test kit's builder, the PRAMIN
// records and the channel's register writes.
void title_gpu_data(std::vector<uint8_t>& section);
