// Snapshots of a frame's draws: the transforms and constants each used, the
// identity keys the pairing looks for in the previous frame, and copies of
// stream 0 vertices for fixed-function draws.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "d3d/front/front_private.h"
#include "d3d/front/interp.h"

namespace gpu {

InterpSettings InterpSettings::FromEnvironment() {
  InterpSettings s;
  if (const char* v = getenv("VXM_INTERP_T")) s.t = strtod(v, nullptr);
  if (const char* v = getenv("VXM_INTERP_LOG")) {
    s.log = true;
    s.pair_log = v[0] == '2';
  }
  if (const char* v = getenv("VXM_INTERP_DBG")) s.switches = uint32_t(strtol(v, nullptr, 10));
  if (const char* v = getenv("VXM_INTERP_CUT")) s.cut = strtod(v, nullptr);
  if (const char* v = getenv("VXM_INTERP_JUMP")) s.jump = strtod(v, nullptr);
  s.any_hz = getenv("VXM_INTERP_ANY_HZ") != nullptr;
  return s;
}

namespace {

const float* Matrix(const State& s, int index) { return &s.transform[index][0][0]; }

// The program words and, after them, the pixel shader's definition.
uint64_t FoldShaders(const State& state, bool with_pixel) {
  uint64_t h = kFoldBasis;
  if (const VertexShader* vs = state.vertex_shader.get()) {
    h = Fold(h, vs->program_type);
    for (uint32_t w : vs->program) h = Fold(h, w);
  }
  if (with_pixel)
    if (const PixelShader* ps = state.pixel_shader.get())
      for (uint32_t w : ps->def) h = Fold(h, w);
  return h;
}

uint32_t LogHash(const uint32_t* words, size_t n) {
  uint32_t h = 0;
  for (size_t i = 0; i < n; ++i) h = 31 * h + words[i];
  return h;
}

}  // namespace

uint64_t InterpFrames::ShaderHash(const State& state) { return FoldShaders(state, true); }
uint64_t InterpFrames::ProgramHash(const State& state) { return FoldShaders(state, false); }

bool InterpFrames::VertexRange(uint32_t start, uint32_t count, const uint16_t* indices, uint32_t& first,
                               uint32_t& end) {
  if (!indices) {
    first = start;
    end = start + count;
    return true;
  }
  if (count == 0) return false;
  uint32_t lo = 0xFFFF, hi = 0;
  for (uint32_t i = 0; i < count; ++i) {
    lo = std::min<uint32_t>(lo, indices[i]);
    hi = std::max<uint32_t>(hi, indices[i]);
  }
  first = lo;
  end = hi + 1;
  return true;
}

uint64_t InterpFrames::VertexHash(const State& state, uint32_t start, uint32_t count, const uint16_t* indices) {
  uint32_t first, end;
  if (!VertexRange(start, count, indices, first, end)) return 0;
  uint64_t h = 0x9E3779B97F4A7C15ull;
  for (const StreamSource& s : state.stream) {
    if (s.buffer == 0 || s.stride == 0) continue;
    const auto [host, bytes] = ResourceSpan(s.buffer);
    const uint64_t at = uint64_t(first) * s.stride, length = uint64_t(s.stride) * (end - first);
    // Only what lies inside the resource's memory is read.
    if (!host || length < 8 || at + length > bytes) continue;
    for (uint64_t j = 0; j < 32; ++j) {
      uint64_t w;
      std::memcpy(&w, host + at + j * (length - 8) / 31, 8);
      h = Fold(h, w);
    }
  }
  return h;
}

const ConstantSet* InterpFrames::UsedConstants(const VertexShader& vs, uint64_t program_hash) {
  auto it = used_cache.find(program_hash);
  if (it != used_cache.end()) return &it->second;
  ConstantSet direct, relative;
  const std::vector<uint32_t>& p = vs.program;
  for (size_t i = 0; i + 4 <= p.size(); i += 4) {
    const uint32_t w1 = p[i + 1], w2 = p[i + 2], w3 = p[i + 3];
    const bool reads = ((w2 >> 26) & 3) == 3 || ((w2 >> 11) & 3) == 3 || ((w3 >> 28) & 3) == 3;
    const uint32_t index = (w1 >> 13) & 0xFF;
    if (!reads || index >= 192) continue;
    (w3 & 2 ? relative : direct).set(index);
  }
  ConstantSet used = direct;
  for (uint32_t c = 0; c < 192; ++c) {
    if (!relative[c]) continue;
    for (uint32_t k = c; k < 192; ++k) {
      if (k > c && direct[k]) break;
      used.set(k);
    }
  }
  if (used.none()) used.set();
  if (used_cache.size() >= kCacheLimit) return nullptr;
  return &used_cache.emplace(program_hash, used).first->second;
}

bool InterpFrames::Reciprocal(const VertexShader& vs, uint64_t program_hash) {
  auto it = reciprocal_cache.find(program_hash);
  if (it != reciprocal_cache.end()) return it->second;
  bool rcp = false;
  const std::vector<uint32_t>& p = vs.program;
  if (p.size() >= 4)
    for (size_t i = 0; i + 4 <= p.size() && !rcp; i += 4) rcp = ((p[i + 1] >> 25) & 7) == 2;
  if (rcp && set.log)
    std::fprintf(stderr, "[INTERP] program %016llx divides by a vertex's value: its constants as now\n",
                 static_cast<unsigned long long>(program_hash));
  if (reciprocal_cache.size() < kCacheLimit) reciprocal_cache.emplace(program_hash, rcp);
  return rcp;
}

uint8_t InterpFrames::CopyVertices(const State& state, const HeaderView& headers, uint32_t first, uint32_t end) {
  const uint32_t id = state.stream[0].buffer, stride = state.stream[0].stride;
  if ((state.vertex_shader_handle & 1) || int32_t(id) <= 0 || stride < 12 || stride > 96) return 0;
  auto h = headers.find(id);
  if (h != headers.end() && h->second.data) return 0;  // the recording carries its own copy
  if (end < first || end - first > 65536) return 0;
  VertexCopy& copy = copies[id];
  const bool has = !copy.bytes.empty();
  if (has && copy.stride == stride && copy.first <= first && end <= copy.end) return 1;
  if (has && copy.stride != stride) return 0;
  uint32_t from = first, to = end;
  if (has) {
    from = std::min(from, copy.first);
    to = std::max(to, copy.end);
  }
  const auto [host, bytes] = ResourceSpan(id);
  const uint64_t at = uint64_t(from) * stride, length = uint64_t(to - from) * stride;
  if (!host || at + length > bytes) return 0;
  copy.bytes.assign(host + at, host + at + length);
  copy.first = from;
  copy.end = to;
  copy.stride = stride;
  return 1;
}

void InterpFrames::TakeSnapshot(const State& state, const HeaderView& headers, uint32_t primitive, uint32_t start,
                                uint32_t count, const uint16_t* indices) {
  current.emplace_back();
  DrawSnapshot& s = current.back();
  std::memset(&s, 0, sizeof s);
  uint32_t first = 0, end = 0;
  const bool ranged = VertexRange(start, count, indices, first, end);
  if (set.log) {
    s.vertexHash = ranged ? VertexHash(state, start, count, indices) : 0;
    if (s.vertexHash != 0 && s.vertexHash != 0x9E3779B97F4A7C15ull) hashed++;
  }
  const uint64_t pair = uint64_t(state.render_target.data) << 32 | state.depth_stencil.data;
  auto found = std::find(targets.begin(), targets.end(), pair);
  const size_t slot = size_t(found - targets.begin());
  if (found == targets.end()) targets.push_back(pair);
  s.slot = int16_t(slot);
  s.blend = uint8_t(state.render_state[45]);
  const uint32_t F = state.vertex_shader_handle, A0 = state.stream[0].buffer, D0 = state.stream[0].stride;
  const uint32_t R = state.render_target.format, Q = uint32_t(slot) + 1;
  const uint64_t S = ShaderHash(state);
  auto fold = [](uint64_t h, std::initializer_list<uint64_t> items) {
    for (uint64_t w : items) h = Fold(h, w);
    return h;
  };
  const uint32_t* T = state.texture;
  s.alikeKey = fold(kFoldBasis, {F, S, T[0], T[1], T[2], T[3], 0x56420000, D0, primitive, start, count, R, Q});
  s.lookKey3 = fold(kFoldBasis, {F, S, T[0], T[1], T[2], T[3], A0, D0, primitive, start, count, R});
  s.lookKey6 = fold(0x84222325CBF29CE4ull, {F, S, T[0], T[1], T[2], T[3], primitive, R, Q});
  s.lookKey5 = fold(kFoldBasis, {F, S, A0, D0, primitive, start, count, R, Q});
  s.lookKey = fold(kFoldBasis, {F, S, 0x56420000, D0, primitive, start, count, R, Q});
  s.texPage = T[0];
  s.vbId = A0;
  s.vertexFormat = F;
  s.vbIdValid = ranged ? CopyVertices(state, headers, first, end) : 0;
  if (set.log) {
    s.prim = primitive;
    s.start = start;
    s.count = count;
    std::memcpy(s.tex, T, sizeof s.tex);
    s.vb = A0;
    s.blendState = state.render_state[45];
    s.fvf = F;
    s.stride = D0;
    if (const VertexShader* vs = state.vertex_shader.get()) {
      s.vsh = LogHash(vs->program.data(), vs->program.size());
      s.type = vs->program_type;
    }
    if (const PixelShader* ps = state.pixel_shader.get()) s.psh = LogHash(ps->def, 60);
    s.rtf = R;
    s.slotLogged = uint32_t(slot);
  }
  s.key = set.switches & IS_NO_SLOT_KEY ? s.lookKey3 : Fold(s.lookKey3, Q);
  s.vs = F & 1;
  if (s.vs && state.vertex_shader) {
    const uint64_t program = ProgramHash(state);
    s.usedConstants = UsedConstants(*state.vertex_shader, program);
    s.reciprocal = Reciprocal(*state.vertex_shader, program);
  }
  std::memcpy(s.view, Matrix(state, 2), 64);
  std::memcpy(s.projection, Matrix(state, 3), 64);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(s.world[i], Matrix(state, 256 + i), 64);
    std::memcpy(s.texture[i], Matrix(state, 16 + i), 64);
  }
  std::memcpy(s.constants, state.vs_constant, sizeof s.constants);
  s.tfactor = state.render_state[56];
}

void InterpFrames::EndFrame() {
  std::swap(current, last);
  current.clear();
  std::swap(copies, last_copies);
  copies.clear();
  targets.clear();
}

void InterpFrames::ClearCurrent() {
  current.clear();
  targets.clear();
  copies.clear();
}

}  // namespace gpu
