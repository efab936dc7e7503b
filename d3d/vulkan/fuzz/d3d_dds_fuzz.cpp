// Replacement DDS files come from players: any bytes must give a refused
// picture or one whose levels lie inside its data.
#include <cstdint>
#include <cstdlib>

#include "d3d/vulkan/texpack_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool blocks : {true, false}) {
    const auto pic = gpu::vkb::ParseDds(1, data, size, blocks);
    if (!pic->ok) continue;
    if (pic->offsets.size() > pic->levels) abort();
    for (uint64_t at : pic->offsets)
      if (at >= pic->data.size()) abort();
  }
  return 0;
}
