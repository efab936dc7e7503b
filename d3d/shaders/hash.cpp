// The seeded multiply-and-fold hash of every cache key.
#include <cstring>

#include "d3d/shaders/d3d_shaders.h"

namespace gpu {
namespace {

// Folds a byte range and a seed into 64 bits: blocks of 16 bytes, then the 1 to 15 left over, then
// the length.
constexpr uint64_t G = 0x9E3779B97F4A7C15ull;
constexpr uint64_t K = 0xE7037ED1A0B428DBull;

inline uint64_t Mix(uint64_t a, uint64_t b) {
  // The full 128-bit product is needed so that its upper half can be folded in.
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}

// Little-endian at any alignment (the host is x86-64).
inline uint64_t Word(const uint8_t* p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return w;
}

}  // namespace

uint64_t Hash(const void* data, uint64_t length, uint64_t seed) {
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t h = seed ^ G;
  uint64_t o = 0;
  for (; o + 16 <= length; o += 16) h = Mix(h ^ Word(p + o + 8), Word(p + o) ^ K);
  const uint64_t t = length - o;
  if (t != 0) {
    uint64_t w = 0;
    if (t >= 8) {
      // Two words may overlap: a tail of 10 bytes is read as bytes 2 to 9 and 0 to 7.
      h ^= Word(p + length - 8);
      w = Word(p + o);
    } else {
      memcpy(&w, p + o, t);
    }
    h = Mix(h ^ t, w ^ K);
  }
  return Mix(h ^ G, length ^ K);
}

}  // namespace gpu
