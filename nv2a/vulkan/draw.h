// The draw path of the NV2A Vulkan renderer: PGRAPH's draws and clears
// recorded into the draw command buffer. Only nv2a/vulkan/ and its tests
// include this.
#pragma once

#include "nv2a/vulkan/renderer.h"

// The registry's draw and clear operations (FIFO thread, PGRAPH lock).
void pgraph_vk_draw_begin(NV2ADeviceState* d);
void pgraph_vk_flush_draw(NV2ADeviceState* d);
void pgraph_vk_draw_end(NV2ADeviceState* d);
void pgraph_vk_clear_surface(NV2ADeviceState* d, uint32_t parameter);
// Marks the bound surfaces as drawn, as a draw's end does, and nothing else.
void pgraph_vk_set_surface_dirty(NV2APgraphState* pg, bool color, bool zeta);

// Binds the texture stages for the next draw (the texture part); called
// right before the pipeline lookup of every draw.
void pgraph_vk_bind_textures(NV2APgraphState* pg);

// Sync-vertex-ranges arithmetic: ranges widened to whole pages, sorted and
// merged in place; the merged count.
struct NV2AVkRange;
int pgraph_vk_merge_vertex_ranges(NV2AVkRange* ranges, int count);
