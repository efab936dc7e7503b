// Direct3D Vulkan back end: the Vulkan implementation of gpu::Backend. A
// program gets it through gpu::CreateBackend (d3d/front/d3d_front.h), whose
// strong definition this library holds; link it whole (vxm_link_whole) so
// that definition replaces the front end's weak one.
//
// By default (VXM_RENDERER "d3d") it draws on the NV2A renderer's shared
// device and turns that renderer's own draws off while it lives; otherwise it
// makes an instance and device of its own.
#pragma once

#include <cstdint>

#include "d3d/front/d3d_front.h"

namespace gpu {

// Replaces the pixel-shader fingerprints by which the back end knows the
// game's glow chain (its bright extraction's and its blurs'), for a title
// that draws such a chain with definitions of its own. Before the first draw.
void SetGlowFingerprints(uint64_t bright, uint64_t blur);

}  // namespace gpu
