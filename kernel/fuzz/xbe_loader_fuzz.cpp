// The executable loader on hostile images: the parser on the whole file, then
// a fresh address space laid out from it. A refusal names the bad field.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kernel/memory_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  XbeImage img;
  char err[256] = "";
  if (!xbe_parse(data, size, &img, err, sizeof err)) {
    if (!err[0]) {
      fprintf(stderr, "xbe_parse refused the image without saying why\n");
      abort();
    }
    return 0;
  }
  xbox_MemoryLayoutInit(data, size);
  xbox_MemoryLayoutShutdown();
  return 0;
}
