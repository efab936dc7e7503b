// Replacement files made by the tests: DDS files of any header row with
// their data, PNG pictures, and files written whole.
#pragma once

#include <stb/stb_image_write.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace packfiles {

using Bytes = std::vector<uint8_t>;

inline void Put32(Bytes& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }

struct Dds {
  const char* code = nullptr;  // four-character code, or none
  uint32_t dxgi = 0;           // with "DX10"
  uint32_t width = 4, height = 4, mips = 0;  // mips 0: the flag clear
  uint32_t rgb_bits = 0, red_mask = 0;       // no code: RGB flag with these
  bool alpha_flag = false;
  size_t data = 0;  // bytes after the header(s)
};

inline size_t HeaderBytes(const Dds& d) { return d.code && strcmp(d.code, "DX10") == 0 ? 148 : 128; }

// The header and `d.data` bytes of a pattern (i x 7 + 1), or of `data` when given.
inline Bytes Make(const Dds& d, const void* data = nullptr) {
  Bytes b(HeaderBytes(d) + d.data, 0);
  memcpy(&b[0], "DDS ", 4);
  Put32(b, 4, 124);
  Put32(b, 8, d.mips ? 0x20000 : 0);
  Put32(b, 12, d.height);
  Put32(b, 16, d.width);
  Put32(b, 28, d.mips);
  if (d.code) {
    Put32(b, 80, 0x4);
    memcpy(&b[84], d.code, 4);
  } else {
    Put32(b, 80, 0x40 | (d.alpha_flag ? 1 : 0));
    Put32(b, 88, d.rgb_bits);
    Put32(b, 92, d.red_mask);
  }
  if (HeaderBytes(d) == 148) Put32(b, 128, d.dxgi);
  uint8_t* out = b.data() + HeaderBytes(d);
  if (data)
    memcpy(out, data, d.data);
  else
    for (size_t i = 0; i < d.data; i++) out[i] = static_cast<uint8_t>(i * 7 + 1);
  return b;
}

// R, G, B, A pixels as a PNG file's bytes.
inline Bytes Png(const uint8_t* rgba, int width, int height) {
  Bytes png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* out = static_cast<Bytes*>(context);
        out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
      },
      &png, width, height, 4, rgba, width * 4);
  return png;
}

inline bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace packfiles
