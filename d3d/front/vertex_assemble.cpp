// Vertex assembly of one draw: guest vertex memory bound where it lies when
// the host GPU can fetch it, gathered for sparse index sets, converted to
// floats on the CPU otherwise; primitives Vulkan lacks become index lists.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>

#include "d3d/front/front_private.h"
#include "runtime/log.h"

namespace gpu {

namespace {

// Hostile draws: more vertices than any draw of the game, or a CPU
// conversion larger than this, are refused instead of allocated.
constexpr uint32_t MAX_DRAW_VERTICES = 1u << 20;
constexpr uint64_t MAX_CPU_BYTES = uint64_t(64) << 20;
constexpr uint32_t CPU_PATH_LOGS = 32;

std::atomic<uint32_t> s_cpu_path_draws{0};

struct Fed {
  uint32_t reg;
  VertexRegister in;
  uint32_t stride;
  AttributeRow row;
  const uint8_t* data;
  uint64_t room;
};

// The log budget is shared by all reasons for refusal; the false result lets a caller log and
// refuse in one statement.
bool RefuseDraw(const char* why, uint64_t a, uint64_t b) {
  static LogBudget budget(8);
  if (budget.take())
    vxm_log("[D3D] vertex: draw refused: %s (%llu, %llu)\n", why, (unsigned long long)a, (unsigned long long)b);
  return false;
}

// Bytes of the element the CPU path reads: at most four components.
uint32_t CpuReadBytes(uint32_t type) {
  // Must match the bytes ConvertElement reads, since Assemble checks the stream's memory against
  // this size; a kind without conversion reads nothing and counts 0.
  const uint32_t kind = type & 0xF, n = std::min<uint32_t>((type >> 4) & 0xF, 4);
  // Tested before the kind: the high nibble 7 would be capped to 4 and give 16 bytes instead of
  // 12.
  if (type == 0x72) return 12;
  switch (kind) {
    case 0: case 6: return 4;
    case 1: case 5: return 2 * n;
    case 2: return 4 * n;
    case 4: return n;
    default: return 0;
  }
}

float S16(const uint8_t* p) {
  int16_t v;
  memcpy(&v, p, 2);
  return float(v);
}
// Shifts the field's sign bit up to bit 31, then back down arithmetically: at width 11, 0x7FF
// becomes -1 and 0x400 becomes -1024.
float Signed(uint32_t bits, uint32_t width) { return float(int32_t(bits << (32 - width)) >> (32 - width)); }

void ConvertElement(uint32_t type, const uint8_t* p, float* f) {
  // Components the element lacks keep these values, so a FLOAT2 arrives as (x, y, 0, 1).
  f[0] = f[1] = f[2] = 0;
  f[3] = 1;
  const uint32_t n = std::min<uint32_t>((type >> 4) & 0xF, 4);
  if (type == 0x72) {
    memcpy(f, p, 8);
    memcpy(f + 3, p + 8, 4);
    return;
  }
  switch (type & 0xF) {
    case 0:
      // Colours lie in memory as blue, green, red, alpha, so bytes 2, 1, 0, 3 become components 0
      // to 3.
      for (int i = 0; i < 4; ++i) f[i] = p[(i < 3 ? 2 - i : 3)] / 255.0f;
      break;
    case 1:
      for (uint32_t i = 0; i < n; ++i) f[i] = std::max(-1.0f, S16(p + 2 * i) / 32767.0f);
      break;
    case 2: memcpy(f, p, 4 * n); break;
    case 4:
      for (uint32_t i = 0; i < n; ++i) f[i] = p[i] / 255.0f;
      break;
    case 5:
      for (uint32_t i = 0; i < n; ++i) f[i] = S16(p + 2 * i);
      break;
    case 6: {
      uint32_t v;
      memcpy(&v, p, 4);
      // Signed fields of 11, 11 and 10 bits from the lowest bit up; the clamp catches the extra
      // negative value, as in -1024 / 1023.
      f[0] = std::max(-1.0f, Signed(v & 0x7FF, 11) / 1023.0f);
      f[1] = std::max(-1.0f, Signed((v >> 11) & 0x7FF, 11) / 1023.0f);
      f[2] = std::max(-1.0f, Signed(v >> 22, 10) / 511.0f);
      break;
    }
    default: break;
  }
}

// Index lists for the primitives drawn from one; p(i) names vertex i.
template <typename P>
bool Generate(uint32_t primitive, uint32_t count, P p, Assembled& out) {
  std::vector<uint32_t>& v = out.indices;
  v.reserve(3 * size_t(count));
  auto two = [&](uint32_t a, uint32_t b) { v.push_back(p(a)), v.push_back(p(b)); };
  auto three = [&](uint32_t a, uint32_t b, uint32_t c) { v.push_back(p(a)), v.push_back(p(b)), v.push_back(p(c)); };
  out.topology = primitive == 1 ? 0 : primitive <= 4 ? 1 : 2;
  switch (primitive) {
    case 1:
      for (uint32_t i = 0; i < count; ++i) v.push_back(p(i));
      break;
    case 2:
      for (uint32_t i = 0; i + 1 < count; i += 2) two(i, i + 1);
      break;
    case 3:
    case 4:
      for (uint32_t i = 0; i + 1 < count; ++i) two(i, i + 1);
      // Closes the loop; with two vertices that edge would only retrace the first.
      if (primitive == 3 && count > 2) two(count - 1, 0);
      break;
    case 5:
      for (uint32_t i = 0; i + 2 < count; i += 3) three(i, i + 1, i + 2);
      break;
    case 6:
      // Odd triangles swap their first two corners to keep the winding of the even ones: four
      // vertices give (0,1,2) and (2,1,3).
      for (uint32_t i = 0; i + 2 < count; ++i) (i & 1) ? three(i + 1, i, i + 2) : three(i, i + 1, i + 2);
      break;
    case 7:
    case 10:
      for (uint32_t i = 1; i + 1 < count; ++i) three(0, i, i + 1);
      break;
    case 8:
      for (uint32_t q = 0; q + 3 < count; q += 4) three(q, q + 1, q + 2), three(q, q + 2, q + 3);
      break;
    case 9:
      // The outline of each quad runs i, i+1, i+3, i+2, so four vertices give (0,1,2) and (1,3,2).
      for (uint32_t i = 0; i + 3 < count; i += 2) three(i, i + 1, i + 2), three(i + 1, i + 3, i + 2);
      break;
  }
  // Points into out's own vector, which must stay unchanged while index_data is in use.
  out.index_data = v.data();
  out.index16 = 0;
  out.index_count = uint32_t(v.size());
  return !v.empty();
}

// Both paths OR into input_mask and GpuPath counts binding_count up, so they must start at 0. Old
// bindings, attributes and staging stay, but count only where binding_count and input_mask name
// them.
void Reset(Assembled& out) {
  out.vertices.clear();
  out.indices.clear();
  out.input_mask = 0;
  out.vertex_count = 0;
  out.topology = 2;
  out.strip = 0;
  out.pretransformed = 0;
  out.fixups = 0;
  out.binding_count = 0;
  out.index_data = nullptr;
  out.index16 = 0;
  out.index_count = 0;
  out.draw_count = 0;
  out.vertex_offset = 0;
}

}  // namespace

namespace {

// One draw's vertex range: the game's indices (or none) and the span of
// vertices they name.
struct Draw {
  uint32_t primitive, start, count;
  const uint16_t* indices;
  uint32_t lo;  // lowest index
  // Lowest vertex, and the number of vertices from it to the highest: indices 10, 12, 11 give
  // first 10 and span 3.
  uint64_t first, span;
  // The state keeps no base vertex index: the game's word for it is always
  // 0, so game indices name vertices as they stand.
  static constexpr uint64_t BASE = 0;

  uint64_t Source(uint32_t i) const { return indices ? indices[i] + BASE : uint64_t(start) + i; }
  uint64_t Last() const { return first + span - 1; }
};

// One unfit register is enough to bring the draw here, and then every fed register becomes four
// floats in a single interleaved buffer.
bool CpuPath(const Draw& d, const Fed* fed, uint32_t nfed, uint32_t failed, Assembled& out) {
  const Fed& f = fed[failed];
  if (s_cpu_path_draws.fetch_add(1, std::memory_order_relaxed) < CPU_PATH_LOGS)
    vxm_log("[D3D] vertex: converted on the CPU: v%d type %02X offset %u stride %u\n", int(f.reg), f.in.type,
            f.in.offset, f.stride);
  // Scattered indices convert one vertex per index, others the whole span once: 100 indices switch
  // over when the span exceeds 264. Without indices span equals count, so this stays false.
  const bool per_index = uint64_t(d.count) * 2 + 64 < d.span;
  const uint64_t n = per_index ? d.count : d.span;
  if (n * nfed * 16 > MAX_CPU_BYTES) return RefuseDraw("CPU conversion size", n, nfed);
  out.vertices.resize(n * nfed * 4);
  for (uint64_t v = 0; v < n; ++v) {
    const uint64_t from = per_index ? d.Source(uint32_t(v)) : d.first + v;
    for (uint32_t k = 0; k < nfed; ++k)
      ConvertElement(fed[k].in.type, fed[k].data + fed[k].in.offset + from * fed[k].stride,
                     &out.vertices[(v * nfed + k) * 4]);
  }
  out.vertex_count = uint32_t(n);
  out.binding_count = 1;
  out.bindings[0] = {reinterpret_cast<const uint8_t*>(out.vertices.data()), uint32_t(n * nfed * 16), 16 * nfed};
  for (uint32_t k = 0; k < nfed; ++k) {
    out.input_mask |= uint16_t(1u << fed[k].reg);
    // Format 2 is what the attribute table gives FLOAT4. Fix-ups stay 0, as the values are already
    // converted.
    out.attributes[fed[k].reg] = {2, 0, uint16_t(16 * k)};
  }
  // Per-index vertices already lie in draw order; otherwise an index is taken relative to first,
  // so 12 becomes 2 when first is 10.
  if (per_index) return Generate(d.primitive, d.count, [](uint32_t i) { return i; }, out);
  return Generate(d.primitive, d.count, [&](uint32_t i) { return uint32_t(d.Source(i) - d.first); }, out);
}

bool GpuPath(const Draw& d, const Fed* fed, uint32_t nfed, Assembled& out) {
  // Vertices are gathered only when the span is far wider than the count: 100 indices bind
  // directly up to a span of 1424. Draws without indices are always direct.
  const bool direct = uint64_t(d.count) * 4 + 1024 >= d.span;
  int binding_of[16];
  // Maps stream to binding, -1 until a register first uses the stream; later registers share that
  // binding, so a stream is gathered once.
  std::fill(binding_of, binding_of + 16, -1);
  for (uint32_t k = 0; k < nfed; ++k) {
    const Fed& f = fed[k];
    int& b = binding_of[f.in.stream];
    if (b < 0) {
      b = int(out.binding_count++);
      if (direct) {
        out.bindings[b] = {f.data + f.stride * d.first, uint32_t(d.span * f.stride), f.stride};
      } else {
        std::vector<uint8_t>& copy = out.staging[b];
        copy.resize(uint64_t(d.count) * f.stride);
        // Vertex i of the copy belongs to index i, duplicates included, so native primitives then
        // draw without an index list.
        for (uint32_t i = 0; i < d.count; ++i)
          memcpy(copy.data() + uint64_t(i) * f.stride, f.data + d.Source(i) * f.stride, f.stride);
        out.bindings[b] = {copy.data(), uint32_t(copy.size()), f.stride};
      }
    }
    out.input_mask |= uint16_t(1u << f.reg);
    out.attributes[f.reg] = {f.row.host_format, uint8_t(b), uint16_t(f.in.offset)};
    out.fixups |= uint64_t(f.row.fixup) << (4 * f.reg);
  }
  out.vertex_count = uint32_t(direct ? d.span : d.count);

  static const uint32_t kMinimum[] = {0, 1, 2, 0, 2, 3, 3};  // by native primitive
  // The closed line loop (3), the fans (7, 10) and the quads (8, 9) go through Generate instead.
  if (d.primitive <= 6 && d.primitive != 3) {
    out.topology = d.primitive == 1 ? 0 : d.primitive <= 4 ? 1 : 2;
    out.strip = d.primitive == 4 || d.primitive == 6;
    if (d.indices && direct) {
      out.index_data = d.indices;
      out.index16 = 1;
      out.index_count = d.count;
      // The game's indices are used in place, but the binding starts at lo: with lo 10, index 12
      // must fetch its vertex 2.
      out.vertex_offset = -int32_t(d.lo);
    } else {
      out.draw_count = d.count;
    }
    return d.count >= kMinimum[d.primitive];
  }
  if (direct) return Generate(d.primitive, d.count, [&](uint32_t i) { return uint32_t(d.Source(i) - d.first); }, out);
  return Generate(d.primitive, d.count, [](uint32_t i) { return i; }, out);
}

}  // namespace

bool Assemble(const State& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices,
              Assembled& out) {
  Reset(out);
  if (primitive < 1 || primitive > 10 || count == 0) return false;
  if (count > MAX_DRAW_VERTICES) return RefuseDraw("vertex count", count, MAX_DRAW_VERTICES);
  VertexShader fvf;
  const VertexShader* shader = &fvf;
  // Bit 0 marks a shader object; otherwise the handle itself is a flexible-format code, expanded
  // into the local fvf.
  if (state.vertex_shader_handle & 1) {
    if (!(shader = state.vertex_shader.get())) return false;
  } else {
    FvfInputs(state.vertex_shader_handle, fvf);
    out.pretransformed = (state.vertex_shader_handle & 0xE) == 4;
  }

  Draw d{primitive, start, count, indices, 0, start, count};
  if (indices) {
    uint32_t hi = indices[0];
    d.lo = indices[0];
    for (uint32_t i = 1; i < count; ++i) {
      d.lo = std::min<uint32_t>(d.lo, indices[i]);
      hi = std::max<uint32_t>(hi, indices[i]);
    }
    d.first = d.lo + Draw::BASE;
    d.span = hi - d.lo + 1;
  }

  Fed fed[16];
  uint32_t nfed = 0, failed = 16;
  for (uint32_t r = 0; r < 16; ++r) {
    const VertexRegister& in = shader->registers[r];
    // The stream test comes first because it guards the index into state.stream. Skipped registers
    // stay out of input_mask.
    if (in.stream >= 16 || in.type == 0 || in.type == 0x02 || !state.stream[in.stream].buffer) continue;
    Fed& f = fed[nfed];
    f = {r, in, state.stream[in.stream].stride ? state.stream[in.stream].stride : shader->strides[in.stream],
         AttributeFormat(in.type), nullptr, 0};
    // host_format is tested first: an unknown type has an all-zero row, and its fetch_bytes of 0
    // would be a zero divisor below. A FLOAT3 at offset 6 fails the alignment, a two-byte type
    // there passes.
    const bool gpu = f.row.host_format && f.stride && f.stride % 4 == 0 && in.offset <= 65535 &&
                     in.offset % std::min<uint32_t>(f.row.fetch_bytes, 4) == 0;
    if (!gpu && failed == 16) failed = nfed;
    ++nfed;
  }
  if (nfed == 0) return false;
  const bool cpu = failed != 16;
  // Every byte either path reads or binds lies behind the stream's data.
  for (uint32_t k = 0; k < nfed; ++k) {
    Fed& f = fed[k];
    std::tie(f.data, f.room) = ResourceSpan(state.stream[f.in.stream].buffer);
    // The GPU can fetch more than the element holds: type 0x31 is 6 bytes long but is fetched as
    // 8.
    const uint64_t element = cpu ? CpuReadBytes(f.in.type) : f.row.fetch_bytes;
    // Whole strides are bound or copied, and an element may also reach past its stride: last
    // vertex 9, stride 20, offset 12 and 12 bytes need max(200, 204) = 204.
    const uint64_t need = std::max((d.Last() + 1) * f.stride, d.Last() * f.stride + f.in.offset + element);
    if (!f.data || need > f.room) return RefuseDraw("vertices leave the stream's memory", d.Last(), f.in.stream);
  }
  return cpu ? CpuPath(d, fed, nfed, failed, out) : GpuPath(d, fed, nfed, out);
}

}  // namespace gpu
