/*
 * Reads a whole file into one malloc buffer, sized by seeking to its end; a failure after opening
 * falls through to the single fclose and returns null.
 */
#include "app/image_file.h"

#include <cstdio>
#include <cstdlib>

uint8_t* vxm_read_image(const char* path, size_t* size) {
  FILE* f = fopen(path, "rb");
  *size = 0;
  if (!f) return nullptr;
  uint8_t* data = nullptr;
  long n = -1;
  if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
  if (n > 0 && fseek(f, 0, SEEK_SET) == 0) data = static_cast<uint8_t*>(malloc(static_cast<size_t>(n)));
  if (data && fread(data, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) {
    free(data);
    data = nullptr;
  }
  fclose(f);
  if (data) *size = static_cast<size_t>(n);
  return data;
}
