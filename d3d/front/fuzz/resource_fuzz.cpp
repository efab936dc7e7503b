// Guest resource headers and draws from the input, on bare guest RAM that
// ends in unmapped pages: describing, sizing and decoding a texture and
// assembling a draw must refuse whatever leaves guest memory, never read
// past it, and never allocate more than a level's worth.
//
// Input: header words common, data, format, size (4 x 4 bytes); level, face,
// primitive (1 byte each); vertex-format code, stream data word, stride and
// start vertex (4 x 4 bytes); index count (2 bytes); then bytes copied to
// the texture and vertex area, whose first words also serve as indices.
#include <cstdint>
#include <cstring>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr uint32_t RAM = 4u << 20, HDR = 0x2000, VB = 0x3000, AREA = 0x10000;

struct Reader {
  const uint8_t* p;
  size_t left;
  uint32_t take(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n && left; ++i, --left) v |= uint32_t(*p++) << (8 * i);
    return v;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testkit::GuestMemory memory(RAM);
  xbox_SetGuestRamForTest(RAM);
  Reader in{data, size};
  for (uint32_t offset = 0; offset < 20; offset += 4) guest_write32(HDR + offset, offset == 8 ? 0 : in.take(4));
  const uint32_t level = in.take(1), face = in.take(1), primitive = in.take(1) % 12;
  const uint32_t fvf = in.take(4), stream_data = in.take(4), stride = in.take(4), start = in.take(4);
  const uint32_t count = in.take(2);
  const size_t bytes = in.left < RAM - AREA ? in.left : RAM - AREA;
  memcpy(guest_ptr(AREA), in.p, bytes);

  gpu::TextureDesc desc;
  if (gpu::Describe(HDR, desc)) {
    gpu::LevelSize(desc, level);
    gpu::TotalSize(desc);
    std::vector<uint8_t> out;
    uint32_t pitch;
    const uint8_t* texels = guest_ptr(desc.data & 0x7FFFFFFF);
    if (gpu::DecodeLevel(desc, level, face, texels, guest_ptr(AREA), out, pitch) && out.size() > (256u << 20))
      __builtin_trap();
  }

  guest_write32(VB, 0x80000001);
  guest_write32(VB + 4, stream_data);
  auto state = std::make_unique<gpu::State>();
  state->vertex_shader_handle = fvf & ~1u;
  state->stream[0] = {VB, stride};
  gpu::Assembled draw;
  const bool indexed = count && size_t(count) * 2 <= bytes;
  gpu::Assemble(*state, primitive, start, indexed ? count : count + 1,
                indexed ? reinterpret_cast<const uint16_t*>(guest_ptr(AREA)) : nullptr, draw);
  return 0;
}
