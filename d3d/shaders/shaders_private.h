// Pieces of the vertex scaffold that both vertex generators emit.
#pragma once

#include <cstdint>
#include <string>

#include "d3d/front/d3d_front.h"

namespace gpu {

// The console's arithmetic: mac_mul, mac_arl, magclamp, ilu_*, fogfactor.
const std::string& SupportHlsl();
// a0, R0-R11, oPos and the output registers, declared at the top of main.
const std::string& RegistersHlsl();
// oPos in console screen space to Vulkan clip space, the outputs, return.
const std::string& ScreenEndingHlsl();
// "i.vN" when the mask feeds register n, else the fallback constant.
std::string InputOr(uint16_t input_mask, unsigned n, const char* fallback);

struct PixelKey;

// Texture facts of the pixel generators.
constexpr uint8_t TEX_WIDE_TAPS = 4, TEX_BUMP_MAP = 8, TEX_WEIGHTED = 16;
// Kinds above 3 are not textures the generators know: they read as none.
inline unsigned KindOf(const TexInfo& t) { return t.kind <= 3 ? t.kind : 0; }
// The hooks' cube lookup, or the plain one at the coordinate.
std::string CubeLookup(const TexInfo& t, int s, const std::string& coordinate);
// " / texsize[s].xy" for texel coordinates, then " + texsize[s].zw".
std::string CoordinateSuffix(const TexInfo& t, int s);
// The general combiner stages and the final combiner, ending with outc.
std::string CombinerHlsl(const PixelKey& key);
// The fixed-function stage cascade, ending with outc.
std::string FixedPixelHlsl(const PixelKey& key);

}  // namespace gpu
