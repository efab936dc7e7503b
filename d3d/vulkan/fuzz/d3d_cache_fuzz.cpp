// The cache files are read back from disk at every start: any bytes must
// give a scan position inside the file and records that stay inside it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3d/vulkan/vulkan_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(gpu::vkb::CACHE_MAGIC, gpu::vkb::CACHE_MAGIC + 8);
  file.insert(file.end(), data, data + size);
  size_t words = 0;
  const size_t stop = gpu::vkb::ScanSpirv(file.data(), file.size(), [&](uint64_t, size_t at, uint32_t n) {
    if (at % 4 || at + 4ull * n > file.size()) abort();
    std::vector<uint32_t> w(n);
    memcpy(w.data(), &file[at], 4ull * n);
    if (!gpu::vkb::SpirvWellFormed(w.data(), w.size())) abort();
    words += w.size();
  });
  if (stop > file.size() || words * 4 > file.size()) abort();
  std::vector<gpu::vkb::Recipe> records;
  for (bool kinds : {true, false}) {
    records.clear();
    size_t bytes = 0;
    if (gpu::vkb::ScanRecipes(file, kinds, &records) > file.size()) abort();
    for (const gpu::vkb::Recipe& r : records) bytes += 13 + r.payload.size();
    if (bytes > file.size()) abort();
  }
  return 0;
}
