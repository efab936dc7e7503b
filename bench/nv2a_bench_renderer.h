// The NV2A Vulkan renderer's pieces brought up by hand over a guest memory of
// the benchmark's own, without the FIFO engine or a window: instance, command
// buffers, buffers, finish sync, the GLSL compiler, compute and surfaces,
// plus the dummy texture and textures when asked. No validation, scale 1.
#pragma once

#include <cstdint>
#include <cstdio>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/textures.h"

struct Nv2aBenchRenderer {
  NV2ADeviceState* d = nullptr;
  NV2APgraphState* pg = nullptr;
  NV2AVkRendererState* r = nullptr;
  bool textures = false;

  // False, with a line naming `who` on standard error, when a piece fails.
  bool start(uint8_t* guest, uint64_t size, bool with_textures, const char* who) {
    textures = with_textures;
    nv2a_dirty_init(guest, size, nullptr, 0);
    d = nv2a_vk_state();
    d->vram.size = size;
    d->vram_ptr = guest;
    pg = &d->pgraph;
    r = new NV2AVkRendererState{};
    pg->renderer_state = r;
    g_config.validation = 0;
    g_config.surface_scale = 1;
    NV2AError* err = nullptr;
    pgraph_vk_init_instance(pg, &err);
    bool ok = !err && pgraph_vk_init_command_buffers(pg, &err) && pgraph_vk_init_buffers(d, &err) &&
              pgraph_vk_init_finish_sync(pg, &err);
    if (ok) {
      pgraph_vk_init_glsl_compiler();
      ok = pgraph_vk_init_compute(pg, &err) && pgraph_vk_init_surfaces(pg, &err) &&
           (!textures || (pgraph_vk_init_dummy_texture(pg) && pgraph_vk_init_textures(pg, &err)));
    }
    if (!ok) fprintf(stderr, "%s: %s\n", who, err ? err->msg : "the renderer did not come up");
    return ok;
  }

  void stop() {
    if (textures) {
      pgraph_vk_finalize_textures(pg);
      pgraph_vk_finalize_dummy_texture(pg);
    }
    pgraph_vk_finalize_surfaces(pg);
    pgraph_vk_finalize_compute(pg);
    pgraph_vk_finalize_glsl_compiler();
    pgraph_vk_finalize_buffers(d);
    pgraph_vk_finalize_finish_sync(pg);
    pgraph_vk_finalize_command_buffers(pg);
    pgraph_vk_finalize_instance(pg);
    delete r;
    pg->renderer_state = nullptr;
  }
};
