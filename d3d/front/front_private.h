// Shared inside the front end only: guest reads checked against mapped guest
// memory, the header-snapshot rule and the swizzle tables.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "d3d/front/d3d_front.h"

namespace gpu {

// A header word by the snapshot rule; false when neither the calling thread's
// snapshot nor mapped guest memory holds it.
bool HeaderWord(uint32_t resource, uint32_t offset, uint32_t& value);

// True when [host, host + bytes) lies in mapped guest memory.
bool HostInGuest(const void* host, uint64_t bytes);

// Bytes a vertex element of this data type takes in the vertex.
uint32_t AttributeSize(uint32_t type);

// A resource's data and the bytes readable behind it: the replay's data copy
// when the snapshot has one, else guest memory. {null, 0} when neither does.
std::pair<const uint8_t*, uint64_t> ResourceSpan(uint32_t resource);

// Per-level texel offsets of each column, row and slice in the console's
// swizzled order; a texel's offset is x[col] | y[row] | z[slice].
struct SwizzleTables {
  std::vector<uint32_t> x, y, z;
};
// The level must fit in 2^32 texels.
void BuildSwizzle(uint32_t w, uint32_t h, uint32_t d, SwizzleTables& t);

}  // namespace gpu
