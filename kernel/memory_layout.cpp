// The guest address space: RAM and its mirrors, the contiguous window and
// its tiled view, and the device apertures.
#include "kernel/memory.h"

uint64_t g_xbox_total_ram = XBOX_RAM_DEFAULT;
uint64_t g_xbox_map_size = 0;
uint32_t g_xbox_image_lo = 0;
uint32_t g_xbox_image_hi = 0;

void xbox_SetTotalRam(uint64_t size) { g_xbox_total_ram = size; }
void xbox_SetMapSize(uint64_t size) { g_xbox_map_size = size; }
