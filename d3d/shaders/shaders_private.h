// Pieces of the vertex scaffold that both vertex generators emit.
#pragma once

#include <cstdint>
#include <string>

namespace gpu {

// The console's arithmetic: mac_mul, mac_arl, magclamp, ilu_*, fogfactor.
const std::string& SupportHlsl();
// a0, R0-R11, oPos and the output registers, declared at the top of main.
const std::string& RegistersHlsl();
// oPos in console screen space to Vulkan clip space, the outputs, return.
const std::string& ScreenEndingHlsl();
// "i.vN" when the mask feeds register n, else the fallback constant.
std::string InputOr(uint16_t input_mask, unsigned n, const char* fallback);

}  // namespace gpu
