// Vertex layouts: flexible-format codes and vertex-shader declarations parsed
// into the input-register table, the attribute-format table and the
// resource-data readers.
#include <algorithm>
#include <cstring>

#include "d3d/front/front_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace gpu {

namespace {

enum : uint32_t {
  TYPE_NONE = 0x02,
  TYPE_FLOAT1 = 0x12,
  TYPE_FLOAT2 = 0x22,
  TYPE_FLOAT3 = 0x32,
  TYPE_FLOAT4 = 0x42,
  TYPE_COLOR = 0x40,
  TYPE_FLOAT2H = 0x72,
};

struct AttributeEntry {
  uint8_t type;
  AttributeRow row;
};

// Each row gives host format, fix-up and bytes fetched. Three-component types such as 0x31 borrow
// the four-component format with a fix-up, so their fetch is wider than AttributeSize.
const AttributeEntry kAttributes[] = {
    {0x11, {58, 0, 2}}, {0x12, {41, 0, 4}}, {0x14, {61, 0, 1}}, {0x15, {59, 2, 2}}, {0x16, {42, 4, 4}},
    {0x21, {37, 0, 4}}, {0x22, {16, 0, 8}}, {0x24, {49, 0, 2}}, {0x25, {38, 2, 4}}, {0x31, {13, 1, 8}},
    {0x32, {6, 0, 12}}, {0x34, {28, 1, 4}}, {0x35, {14, 3, 8}}, {0x40, {87, 0, 4}}, {0x41, {13, 0, 8}},
    {0x42, {2, 0, 16}}, {0x44, {28, 0, 4}}, {0x45, {14, 2, 8}}, {0x72, {6, 5, 12}},
};
static_assert(sizeof(kAttributes) / sizeof(kAttributes[0]) == 19);

const uint32_t kFloats[] = {0, TYPE_FLOAT1, TYPE_FLOAT2, TYPE_FLOAT3, TYPE_FLOAT4};

}  // namespace

// From the type's kind (low nibble) and component count (high nibble).
uint32_t AttributeSize(uint32_t type) {
  // The homogeneous 2D type's high nibble is not a count: it holds x, y, w.
  if (type == TYPE_FLOAT2H) return 12;
  const uint32_t kind = type & 0xF, count = (type >> 4) & 0xF;
  if (kind == 0 || kind == 6) return 4;
  if (kind == 1 || kind == 5) return 2 * count;
  if (kind == 4) return count;
  return 4 * count;
}

AttributeRow AttributeFormat(uint32_t type) {
  for (const AttributeEntry& e : kAttributes)
    if (e.type == type) return e.row;
  // Assemble takes host_format 0 as unfit for the GPU and converts on the CPU.
  return {0, 0, 0};
}

// Everything lies in stream 0, and offsets add up in the order of the place calls, so that order
// is the memory layout. Code 0x112 puts register 0 at 0, register 2 at 12 and register 9 at 24,
// with stride 32.
void FvfInputs(uint32_t fvf, VertexShader& shader) {
  shader.registers.fill(VertexRegister{});
  uint32_t offset = 0;
  auto place = [&](uint32_t reg, uint32_t type) {
    shader.registers[reg] = {0, offset, type};
    offset += AttributeSize(type);
  };
  const uint32_t position = fvf & 0xE;
  if (position == 2) {
    place(0, TYPE_FLOAT3);
  } else if (position == 4) {
    place(0, TYPE_FLOAT4);
  } else if (position >= 6 && position <= 12) {
    place(0, TYPE_FLOAT3);
    place(1, kFloats[(position - 4) / 2]);
  }
  if (fvf & 0x10) place(2, TYPE_FLOAT3);
  if (fvf & 0x20) place(6, TYPE_FLOAT1);
  if (fvf & 0x40) place(3, TYPE_COLOR);
  if (fvf & 0x80) place(4, TYPE_COLOR);
  // The cap keeps the sets within registers 9 to 12; two bits per set, from bit 16 up, choose its
  // size.
  const uint32_t sets = std::min<uint32_t>((fvf >> 8) & 0xF, 4);
  static const uint32_t kSetSize[] = {TYPE_FLOAT2, TYPE_FLOAT3, TYPE_FLOAT4, TYPE_FLOAT1};
  for (uint32_t t = 0; t < sets; ++t) place(9 + t, kSetSize[(fvf >> (16 + 2 * t)) & 3]);
  shader.strides.fill(0);
  shader.strides[0] = offset;
}

// Walks the tokens with a running offset in the current stream; the top three bits tell a token's
// kind. Registers that no token names keep their earlier values.
void ParseDeclaration(VertexShader& shader) {
  shader.strides.fill(0);
  shader.constants.clear();
  const std::vector<uint32_t>& tokens = shader.declaration;
  uint32_t stream = 0, offset = 0;
  size_t i = 0;
  while (i < tokens.size()) {
    const uint32_t token = tokens[i++];
    if (token == 0xFFFFFFFF) break;
    const uint32_t type = token >> 29;
    const bool bit28 = (token >> 28) & 1;
    if (type == 1 && !bit28) {
      // A stream may be selected again: its extent so far is saved as its stride, and a later
      // return goes on from there.
      shader.strides[stream] = std::max(shader.strides[stream], offset);
      stream = token & 0xF;
      offset = shader.strides[stream];
    } else if (type == 2 && !bit28) {
      const uint32_t data = (token >> 16) & 0xFF;
      if (data == TYPE_NONE) continue;
      shader.registers[token & 0xF] = {stream, offset, data};
      offset += AttributeSize(data);
    } else if (type == 2) {
      const uint32_t count = (token >> 16) & 0xFF;
      // A gap without data: the count is in bytes when bit 27 is set, otherwise in four-byte
      // words, so 3 skips 12 bytes.
      offset += (token & (1u << 27)) ? count : count * 4;
    } else if (type == 4) {
      const uint32_t count = (token >> 25) & 0xF, first = token & 0xFF;
      // Each constant takes four tokens; the bound stops at a list that is cut short.
      for (uint32_t g = 0; g < count && i + 4 <= tokens.size(); ++g, i += 4) {
        std::array<float, 4> value;
        memcpy(value.data(), &tokens[i], 16);
        shader.constants.emplace_back(first + g, value);
      }
    }
  }
  // No selection token follows the last stream, so its stride is recorded here.
  shader.strides[stream] = std::max(shader.strides[stream], offset);
}

uint32_t ResourceDataOf(uint32_t resource) {
  uint32_t common, data;
  if (!HeaderWord(resource, 0, common) || !HeaderWord(resource, 4, data)) return 0;
  // With the top bit of the first word clear, bit 31 is added to the address: 0x00123000 becomes
  // 0x80123000.
  return common & 0x80000000u ? data : data | 0x80000000u;
}

std::pair<const uint8_t*, uint64_t> ResourceSpan(uint32_t resource) {
  // An entry in the view wins only if it has data; otherwise the guest header is read.
  if (g_header_view) {
    auto it = g_header_view->find(resource);
    if (it != g_header_view->end() && it->second.data) return {it->second.data, it->second.data_bytes};
  }
  const uint32_t va = ResourceDataOf(resource);
  const uint32_t room = xbox_guest_room(va);
  // The null pointer makes Assemble refuse the draw.
  if (room == 0) return {nullptr, 0};
  return {guest_ptr(va), room};
}

const uint8_t* ResourceHost(uint32_t resource) { return ResourceSpan(resource).first; }

}  // namespace gpu
