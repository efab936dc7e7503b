// Inside the game-integration library and its tests: the costume pictures'
// decoders and sizing steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace costumes {

// Row-major A8R8G8B8 words (0xAARRGGBB).
struct Picture {
  int32_t width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// A DDS file (DXT1/3/5, 32-bit, 8-bit with a palette); false, with the DDS
// line printed for path, when it is not one of those or its sizes do not hold.
bool dds_decode(const char* path, const uint8_t* data, size_t size, Picture* out);
// A PNG (or any picture the image decoder reads) with sides of 1 to 8192;
// false, with the "not a picture" line, otherwise.
bool png_decode(const char* path, const uint8_t* data, size_t size, Picture* out);
// Halved until the width is at most 512 and the height at most 1024.
void fit(Picture* p);
// One halving: the four-pixel average, the odd last row and column repeated.
Picture halve(const Picture& p);
// The picture at the top left of a texture whose sides are the next powers
// of two, the rest transparent.
Picture place(const Picture& p);
// The game's card, recoloured and captioned, in its padded texture; the
// picture's own size in *w, *h. False when the card cannot be used.
bool card(uint32_t card_def, const char* caption, Picture* out, int32_t* w, int32_t* h);

}  // namespace costumes
