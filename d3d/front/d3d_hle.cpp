// The dispatch of intercepted calls: the state mirror follows the call's
// arguments, draw, clear, copy, gamma and present calls reach the active back
// end, and the take list decides which calls skip the game's own code.
#include <cstring>
#include <string>
#include <system_error>
#include <unordered_map>

#include "d3d/front/hle_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace gpu {

// Mirrors the game's Direct3D state and drives the back end from intercepted calls, each named by
// a row number. d3d_hle_call and the LockedWork functions lead to Work, which takes d3d_hle_mutex
// and lets RowWork update g_state or call the back end. Calls whose result exists only once the
// game's code has run are finished in d3d_hle_after, from arguments saved on the way in. The mutex
// guards g_state and the tables in `t` and is not recursive, so nothing reached from Work may lock
// it again.
Dispatch g_dispatch;
State g_state;
// d3d_seen marks rows that need no further work, so d3d_hle_call can pass them without the lock;
// d3d_take marks rows whose game code is skipped.
FastRows g_fast;

namespace {

constexpr uint32_t DEVICE_POINTER = 0x003D83C8;
constexpr uint32_t SLOTS = 136;

std::mutex d3d_hle_mutex;

struct Tables {
  std::unordered_map<uint32_t, std::shared_ptr<VertexShader>> d3d_vertex_shaders;
  std::unordered_map<uint32_t, std::shared_ptr<PixelShader>> d3d_pixel_shaders;
  std::shared_ptr<VertexShader> d3d_last_vertex_shader;
  uint32_t d3d_program_slots[SLOTS][4] = {};
  // Filled by rows 61 and 65 before the game's code runs and read afterwards. The pixel-shader
  // path uses only entries 0 and 2.
  uint32_t d3d_create_args[3] = {};
  uint32_t d3d_visibility_index = 0;
  uint32_t d3d_up_header = 0;
  uint32_t unknown_methods[64] = {};
  uint32_t unknown_count = 0;
  uint32_t presents = 0;
  // Far from a plausible offset, so the first one set is logged.
  float last_offset[2] = {-1.0e9f, -1.0e9f};
};
Tables t;

// Row -> index of `render_state` for the SetRenderState_ rows 0-29 (-1: none).
constexpr int8_t kRenderStateOf[30] = {59, 64, 46, 55, 54, 50, 51, 52, 53, 56, 65, 67, 68, 69, 70,
                                       71, 72, 73, -1, 62, 63, 60, 61, 66, 58, 47, 48, 49, 45, 44};

bool Fits(uint32_t va, uint64_t bytes) { return xbox_guest_fits_inline(va, bytes); }
template <class Regs>
uint32_t Arg(const Regs& r, uint32_t offset) {
  // The return address is at esp, so the first stack argument is at offset 4. An unreadable slot
  // counts as 0; many rows take further arguments in registers.
  return Fits(r.esp + offset, 4) ? guest_read32(r.esp + offset) : 0;
}

// One budget per kind of refused guest range.
void Refused(LogBudget& budget, const char* what, uint32_t va, uint64_t bytes) {
  if (budget.take()) vxm_log("[D3D] %s at %08X (%llu bytes) is outside guest memory\n", what, va,
                             static_cast<unsigned long long>(bytes));
}
// The static inside the macro gives each place of use its own budget, so one noisy kind of failure
// cannot silence another.
#define REFUSE(what, va, bytes)             \
  do {                                     \
    static LogBudget budget_(8);           \
    Refused(budget_, what, va, bytes);     \
  } while (0)

// Host pointer of a guest range, or null (with a line) when it leaves memory.
const void* HostRange(const char* what, uint32_t va, uint64_t bytes, LogBudget& budget) {
  // Absent and refused ranges both give null, but only the refused one is logged; callers test the
  // address again to tell them apart.
  if (!va) return nullptr;
  if (Fits(va, bytes)) return guest_ptr(va);
  Refused(budget, what, va, bytes);
  return nullptr;
}

// Takes the data, format and size words and skips the lock word at +8. An unreadable header keeps
// its address with zero words, so it still counts as bound.
Surface Capture(uint32_t header) {
  if (!header) return Surface{0, 0, 0, 0};
  if (!Fits(header, 20)) {
    REFUSE("surface header", header, 20);
    return Surface{header, 0, 0, 0};
  }
  return Surface{header, guest_read32(header + 4), guest_read32(header + 12), guest_read32(header + 16)};
}

bool EnvSet(const char* name) { return vxm_env_set(name); }

void BuildTakeList() {
  // In mirror mode, or with the variable set, no row is taken and the game's own code runs for all
  // of them.
  if (g_dispatch.d3d_mirror || EnvSet("VXM_D3D_KEEP_NV2A")) return;
  const char* env = getenv("VXM_D3D_TAKE");
  std::string list = env ? env : "CDevice_SetStateVB,D3DDevice_SetRenderState_Simple";
  if (list == "none") return;
  // Commas at both ends make the search match whole names only, so a name that is part of a longer
  // one is not taken. A space beside a comma prevents the match.
  std::string padded = "," + list + ",";
  // `pop` is the size of the stack arguments the skipped function would have removed: 8 bytes for
  // row 92, none for row 30, whose arguments are in registers.
  struct Item {
    const char* name;
    uint32_t row;
    int32_t pop;
  } const items[] = {{"CDevice_SetStateVB", 92, 8}, {"D3DDevice_SetRenderState_Simple", 30, 0}};
  for (const Item& item : items) {
    if (padded.find("," + std::string(item.name) + ",") == std::string::npos) continue;
    g_fast.d3d_take[item.row] = 1;
    g_fast.d3d_take_pop[item.row] = item.pop;
    vxm_log("[D3D] taking %s\n", item.name);
  }
}

// A zero colour target keeps the one already bound, whereas a zero depth surface unbinds depth.
// The viewport then covers the whole target, so a SetViewport must come after this call to last.
template <class Regs>
void SetRenderTarget(const Regs& r) {
  static const bool log = EnvSet("VXM_D3D_RTLOG");
  static LogBudget budget(400);
  State& st = g_state;
  uint32_t rt = Arg(r, 4), zs = Arg(r, 8);
  if (rt) st.render_target = Capture(rt);
  st.depth_stencil = Capture(zs);
  uint32_t w, h, zw = 0, zh = 0;
  SurfaceSize(st.render_target, w, h);
  if (zs) SurfaceSize(st.depth_stencil, zw, zh);
  if (log && (rt == 0 || (zs && (zw != w || zh != h))) && budget.take())
    vxm_log("[RT] SetRenderTarget rt %08X (data %08X fmt %08X %ux%u) zs %08X (data %08X fmt %08X %ux%u)\n", rt,
            st.render_target.data, st.render_target.format, w, h, zs, st.depth_stencil.data,
            st.depth_stencil.format, zw, zh);
  st.viewport = Viewport{0, 0, w, h, 0.0f, 1.0f};
  // The format code is in bits 8-15. The scale is the largest depth value, 2^16 - 1 for the two
  // codes tested and 2^24 - 1 otherwise; ViewportConstants multiplies by it.
  uint32_t depth_format = (st.depth_stencil.format >> 8) & 0xFF;
  st.depth_scale = zs && (depth_format == 0x2C || depth_format == 0x30) ? 65535.0f : 16777215.0f;
}

template <class Regs>
void SetViewport(const Regs& r) {
  static const bool log = EnvSet("VXM_D3D_RTLOG");
  static LogBudget budget(400);
  State& st = g_state;
  uint32_t rec = Arg(r, 4);
  if (!Fits(rec, 24)) {
    REFUSE("viewport record", rec, 24);
  } else {
    // The guest record has the layout of Viewport: four integers, then two floats. An unreadable
    // record leaves the old viewport, which is still clamped below.
    std::memcpy(&st.viewport, guest_ptr(rec), 24);
  }
  Viewport& v = st.viewport;
  if (log && (v.width < 257 || st.render_target.data == 0) && budget.take())
    vxm_log("[RT] SetViewport %u %u %u %u z %g..%g (rt data %08X)\n", v.x, v.y, v.width, v.height,
            double(v.min_z), double(v.max_z), st.render_target.data);
  uint32_t w, h;
  SurfaceSize(st.render_target, w, h);
  // The origin is clamped first so that w - v.x cannot wrap. On a 640-wide target, x 600 with
  // width 100 becomes width 40, and x 700 becomes x 640 with width 0.
  if (w && h) {
    v.x = v.x < w ? v.x : w;
    v.y = v.y < h ? v.y : h;
    v.width = v.width < w - v.x ? v.width : w - v.x;
    v.height = v.height < h - v.y ? v.height : h - v.y;
  }
  // A new viewport discards the scissor rectangles, so the game must set them after it.
  st.scissor_count = 0;
}

// Runs after the game's own code, because only then does the output address hold the new handle. A
// zero handle means the creation failed and nothing is recorded.
void CreateVertexShaderAfter() {
  static const bool log = EnvSet("VXM_D3D_VPLOG");
  uint32_t decl = t.d3d_create_args[0], prog = t.d3d_create_args[1], out = t.d3d_create_args[2];
  if (!out || !Fits(out, 4)) return;
  uint32_t h = guest_read32(out);
  if (!h) return;
  auto vs = std::make_shared<VertexShader>();
  if (decl) {
    // The end token is stored too. The cap of 1024 words stops the walk if the token is missing.
    for (uint32_t i = 0; i < 1024 && Fits(decl + 4 * i, 4); ++i) {
      uint32_t w = guest_read32(decl + 4 * i);
      vs->declaration.push_back(w);
      if (w == 0xFFFFFFFFu) break;
    }
  }
  if (prog && Fits(prog, 4)) {
    uint32_t header = guest_read32(prog);
    vs->program_type = header & 0xFFFF;
    // The upper half of the header counts instructions of four words each: 0x00142078 has 20
    // instructions, so 80 words. More than 1024 words are refused and the shader keeps an empty
    // program.
    uint64_t words = uint64_t(header >> 16) * 4;
    if (words && words <= 1024 && Fits(prog + 4, words * 4)) {
      vs->program.resize(words);
      std::memcpy(vs->program.data(), guest_ptr(prog + 4), words * 4);
    } else if (words) {
      REFUSE("vertex program", prog, words * 4);
    }
    if (log) {
      uint32_t f[4] = {};
      for (size_t i = 0; i < 4 && i < vs->program.size(); ++i) f[i] = vs->program[i];
      vxm_log("[VP] func %08X n %u first %08X %08X %08X %08X\n", prog, header >> 16, f[0], f[1], f[2], f[3]);
    }
  }
  ParseDeclaration(*vs);
  vs->handle = h;
  // A reused handle replaces the entry; a state that still holds the old shader keeps it alive
  // through its shared pointer.
  t.d3d_vertex_shaders[h] = std::move(vs);
}

// Copies a shader's program into the mirror of the chip's slots, four words per slot from slot `a`
// on, and drops what would pass the last slot. SelectVertexShader later reads it back.
template <class Regs>
void LoadVertexShader(const Regs& r) {
  uint32_t a = Arg(r, 4);
  auto it = t.d3d_vertex_shaders.find(r.eax);
  if (it == t.d3d_vertex_shaders.end() || it->second->program.size() < 4 || a >= SLOTS) return;
  const auto& p = it->second->program;
  for (size_t i = 0; i + 4 <= p.size() && a < SLOTS; i += 4, ++a) std::memcpy(t.d3d_program_slots[a], &p[i], 16);
}

// The game names a start slot in ebx instead of a program, so a fresh shader is built from the
// slots, with its vertex layout taken from the handle in eax.
template <class Regs>
void SelectVertexShader(const Regs& r) {
  auto vs = std::make_shared<VertexShader>();
  auto it = t.d3d_vertex_shaders.find(r.eax);
  if (it != t.d3d_vertex_shaders.end()) {
    vs->declaration = it->second->declaration;
    vs->registers = it->second->registers;
    vs->strides = it->second->strides;
  }
  vs->program_type = 0x2078;
  for (uint32_t a = r.ebx; a < SLOTS; ++a) {
    vs->program.insert(vs->program.end(), t.d3d_program_slots[a], t.d3d_program_slots[a] + 4);
    // Bit 0 of an instruction's fourth word marks the last one. The test follows the insert so
    // that this instruction is included.
    if (t.d3d_program_slots[a][3] & 1) break;
  }
  vs->handle = r.eax;
  t.d3d_last_vertex_shader = vs;
  // Bit 0 tells a shader handle from an FVF code, so it is set even if eax came without it.
  g_state.vertex_shader_handle = r.eax | 1;
  g_state.vertex_shader = std::move(vs);
}

// With bit 0 clear the value is an FVF code and the shader stays null. An unknown handle also
// leaves it null, though the handle itself is recorded.
template <class Regs>
void SetVertexShader(const Regs& r) {
  uint32_t h = Arg(r, 4);
  g_state.vertex_shader_handle = h;
  g_state.vertex_shader.reset();
  if (h & 1) {
    auto it = t.d3d_vertex_shaders.find(h);
    if (it != t.d3d_vertex_shaders.end()) g_state.vertex_shader = it->second;
  }
}

// Keeps the definition under the new handle, once the game's code has written it. The 240 bytes
// are the 60 words of PixelShader::def.
void CreatePixelShaderAfter() {
  uint32_t def = t.d3d_create_args[0], out = t.d3d_create_args[2];
  if (!out || !Fits(out, 4)) return;
  uint32_t h = guest_read32(out);
  if (!h || !def) return;
  if (!Fits(def, 240)) {
    REFUSE("pixel-shader definition", def, 240);
    return;
  }
  auto ps = std::make_shared<PixelShader>();
  ps->handle = h;
  std::memcpy(ps->def, guest_ptr(def), 240);
  t.d3d_pixel_shaders[h] = std::move(ps);
}

template <class Regs>
void SetPixelShader(const Regs& r) {
  State& st = g_state;
  uint32_t h = r.eax;
  st.pixel_shader.reset();
  if (!h) return;
  if (!Fits(h + 12, 240)) {
    REFUSE("pixel-shader object", h, 252);
    return;
  }
  auto& entry = t.d3d_pixel_shaders[h];
  // The object's address serves as the key, and the game may reuse it or alter the object.
  // Comparing the words catches both, and a new object is made so that copies of the state keep
  // the old definition.
  if (!entry || std::memcmp(entry->def, guest_ptr(h + 12), 240) != 0) {
    auto ps = std::make_shared<PixelShader>();
    ps->handle = h;
    std::memcpy(ps->def, guest_ptr(h + 12), 240);
    entry = std::move(ps);
  }
  st.pixel_shader = entry;
  const uint32_t* d = entry->def;
  // Spreads the definition over the chip methods it stands for. The method table is indexed by
  // offset / 4, so offset 0x260 is entry 152.
  auto put = [&](uint32_t method, uint32_t word) { st.method[method / 4] = d[word]; };
  for (uint32_t i = 0; i < 8; ++i) put(0x260 + 4 * i, i);
  put(0x288, 8);
  put(0x28C, 9);
  for (uint32_t i = 0; i < 32; ++i) put(0xA60 + 4 * i, 10 + i);
  put(0x17F8, 42);
  put(0x1E20, 43);
  put(0x1E24, 44);
  for (uint32_t i = 0; i < 8; ++i) put(0x1E40 + 4 * i, 45 + i);
  put(0x1E60, 53);
  // This word belongs to a render state, the same one that row 29 sets, and not to a method.
  st.render_state[44] = d[54];
  put(0x1E74, 55);
  put(0x1E78, 56);
}

// Scans up to 256 stack words above esp for the word after the marker 0x00308D6F and for the first
// eight values in the given address range. A data word that happens to lie in the range is
// collected too. The scan ends early once both are found.
template <class Regs>
void DrawContext(const Regs& r) {
  g_draw_node = 0;
  g_draw_stack_n = 0;
  for (uint32_t off = 0; off <= 1020 && (g_draw_node == 0 || g_draw_stack_n < 8); off += 4) {
    if (!Fits(r.esp + off, 4)) break;
    uint32_t w = guest_read32(r.esp + off);
    if (w == 0x00308D6F && g_draw_node == 0) {
      g_draw_node = off + 4 <= 1020 ? Arg(r, off + 4) : 0;
    } else if (w >= 0x00011000 && w < 0x0037A480 && g_draw_stack_n < 8) {
      g_draw_stack[g_draw_stack_n++] = w;
    }
  }
}

template <class Regs>
void DrawVerticesUp(const Regs& r) {
  uint32_t prim = Arg(r, 4), count = Arg(r, 8), data = Arg(r, 12), stride = Arg(r, 16);
  if (!count || !stride || !g_dispatch.d3d_backend) return;
  // The 20-byte header is allocated in guest memory once and then reused, because the vertex
  // readers expect a guest resource address. A failed allocation skips this draw and is tried
  // again at the next.
  if (!t.d3d_up_header) t.d3d_up_header = xbox_HeapAlloc(20, 16);
  if (!t.d3d_up_header) return;
  guest_write32(t.d3d_up_header, 0x80000001u);
  guest_write32(t.d3d_up_header + 4, data);
  // Stream 0 is borrowed for one draw and must be put back, or later draws would read the caller's
  // temporary vertices.
  StreamSource saved = g_state.stream[0];
  g_state.stream[0] = StreamSource{t.d3d_up_header, stride};
  d3d_hle_draw(prim, 0, count, nullptr);
  g_state.stream[0] = saved;
}

template <class Regs>
void Clear(const Regs& r) {
  static LogBudget budget(8);
  uint32_t count = Arg(r, 4), rects = Arg(r, 8);
  float depth;
  // The stack slot holds the bits of a float, so they are copied, not converted: 0x3F800000 is
  // 1.0.
  uint32_t dw = Arg(r, 20);
  std::memcpy(&depth, &dw, 4);
  // The size is computed in 64 bits; in 32 bits a count of 0x10000000 would wrap to 0 and pass the
  // range check.
  const void* host = count && rects ? HostRange("clear rectangles", rects, uint64_t(count) * 16, budget) : nullptr;
  if (count && rects && !host) return;  // the game's own code still clears
  if (g_dispatch.d3d_backend)
    g_dispatch.d3d_backend->Clear(g_state, count, host, Arg(r, 12), Arg(r, 16), depth, Arg(r, 24));
}

template <class Regs>
void CopyRects(const Regs& r) {
  static LogBudget budget(8);
  uint32_t count = Arg(r, 12), rects = Arg(r, 8), points = Arg(r, 20);
  const void* hr = HostRange("copy rectangles", rects, uint64_t(count) * 16, budget);
  const void* hp = HostRange("copy points", points, uint64_t(count) * 8, budget);
  // Null is passed on only where the game gave no list. If a given list was refused, the copy is
  // dropped, since null would mean something else to the back end.
  if ((rects && !hr) || (points && !hp)) return;
  if (g_dispatch.d3d_backend) g_dispatch.d3d_backend->CopyRects(Capture(Arg(r, 4)), Capture(Arg(r, 16)), count, hr, hp);
}

void Present() {
  static const bool aspect_log = EnvSet("VXM_ASPECT_LOG");
  // Logs the first present and then each 120th. The ratio m22 / m11 is the picture's width over
  // height: 1.0 and 1.7778 mean 16:9.
  if (aspect_log && t.presents++ % 120 == 0) {
    float m11 = g_state.transform[3][0][0], m22 = g_state.transform[3][1][1];
    vxm_log("[ASPECT] projection m11 %.4f m22 %.4f aspect %.4f\n", double(m11), double(m22), double(m22 / m11));
  }
  if (g_dispatch.d3d_backend) g_dispatch.d3d_backend->Present(g_state.render_target);
  d3d_hle_interp_switch();
}

// Every row but the render states and the transform; returns false for a
// row without work. Out of line, so that the hottest rows run without this
// switch's large frame.
template <class Regs>
[[gnu::noinline]] bool OtherRowWork(uint32_t row, const Regs& r) {
  State& st = g_state;
  // Recorded before the switch so that it is in place while the back end draws.
  if (row == 69 || row == 70 || row == 71) DrawContext(r);
  switch (row) {
    // Refresh copies only words 0-21 of each stage from the game's table, so words 22 and up
    // depend on the rows that set them here. The mask keeps the stage within the four the mirror
    // has.
    case 31: st.texture_state[r.esi & 3][28] = Arg(r, 4); return true;
    case 32: {
      uint32_t n = Arg(r, 4);
      if (n >= 22 && n <= 27) st.texture_state[r.eax & 3][n] = Arg(r, 8);
      return true;
    }
    case 33: st.texture_state[r.eax & 3][29] = r.ebx; return true;
    case 34: st.texture_state[r.eax & 3][30] = r.ebx; return true;
    case 35:
      // The state number comes straight from a register, and each stage has 32 words.
      if (r.edx <= 31) st.texture_state[r.eax & 3][r.edx] = r.ecx;
      return true;
    case 41: SetRenderTarget(r); return true;
    case 42: {
      static LogBudget budget(8);
      const void* ramp = HostRange("gamma ramp", Arg(r, 8), 768, budget);
      if (ramp && g_dispatch.d3d_backend) g_dispatch.d3d_backend->SetGammaRamp(ramp);
      return true;
    }
    case 43: CopyRects(r); return true;
    case 45: SetViewport(r); return true;
    case 46: {
      uint32_t i = Arg(r, 4), rec = Arg(r, 8);
      if (i <= 7 && rec) {
        if (Fits(rec, 104)) CopyFromGuest(st.light[i], rec, 104);
        else REFUSE("light", rec, 104);
      }
      return true;
    }
    case 47:
      // Replaces a single light's bit: with mask 1, enabling light 2 gives 5, and disabling it
      // gives 1 again.
      if (r.eax <= 7) st.light_enable = (st.light_enable & ~(1u << r.eax)) | (Arg(r, 4) ? 1u << r.eax : 0);
      return true;
    case 48: st.texture[r.eax & 3] = Arg(r, 4); return true;
    case 49: st.palette[r.eax & 3] = Arg(r, 4); return true;
    // Only remembered here; VisibilityAfter uses it once the game's code has run.
    case 50: t.d3d_visibility_index = r.eax; return true;
    case 53: {
      uint32_t n = Arg(r, 4), rects = Arg(r, 12);
      // Limited to the mirror's eight rectangles before the size is computed, so n * 16 is at most
      // 128. An unreadable list counts as no scissor.
      n = n < 8 ? n : 8;
      if (n && !Fits(rects, n * 16)) {
        REFUSE("scissor rectangles", rects, n * 16);
        n = 0;
      }
      st.scissor_count = n;
      if (n) std::memcpy(st.scissor, guest_ptr(rects), n * 16);
      return true;
    }
    case 56: {
      static const bool log = EnvSet("VXM_D3D_SSLOG");
      uint32_t x = Arg(r, 4), y = Arg(r, 8);
      std::memcpy(&st.screen_offset[0], &x, 4);
      std::memcpy(&st.screen_offset[1], &y, 4);
      if (log && (st.screen_offset[0] != t.last_offset[0] || st.screen_offset[1] != t.last_offset[1])) {
        t.last_offset[0] = st.screen_offset[0];
        t.last_offset[1] = st.screen_offset[1];
        vxm_log("[D3D] screen space offset %g %g\n", double(st.screen_offset[0]), double(st.screen_offset[1]));
      }
      return true;
    }
    case 57: st.stream[r.eax & 15] = StreamSource{r.ebx, Arg(r, 4)}; return true;
    case 58: LoadVertexShader(r); return true;
    case 59: SelectVertexShader(r); return true;
    // The arguments are saved now because d3d_hle_after works from `t` and not from the registers.
    case 61:
      t.d3d_create_args[0] = Arg(r, 4);
      t.d3d_create_args[1] = Arg(r, 8);
      t.d3d_create_args[2] = Arg(r, 12);
      return true;
    case 62: SetVertexShader(r); return true;
    case 65:
      t.d3d_create_args[0] = Arg(r, 4);
      t.d3d_create_args[2] = Arg(r, 8);
      return true;
    case 66: SetPixelShader(r); return true;
    case 67: {
      uint32_t start = r.ecx, count = r.eax, from = Arg(r, 4);
      if (count && start < 16) {
        // Clamped to the 16 registers: start 14 with count 4 copies two.
        uint32_t n = count < 16 - start ? count : 16 - start;
        if (Fits(from, uint64_t(n) * 16)) std::memcpy(st.ps_constant[start], guest_ptr(from), n * 16);
        else REFUSE("pixel constants", from, uint64_t(n) * 16);
      }
      ApplyPixelConstants(st, start, count);
      return true;
    }
    case 69: DrawVerticesUp(r); return true;
    case 70: d3d_hle_draw(Arg(r, 4), r.ecx, r.eax, nullptr); return true;
    case 71: {
      uint32_t count = Arg(r, 8), idx = Arg(r, 12);
      if (!idx) return true;
      if (!Fits(idx, uint64_t(count) * 2)) {
        REFUSE("indices", idx, uint64_t(count) * 2);
        return true;
      }
      d3d_hle_draw(Arg(r, 4), 0, count, reinterpret_cast<const uint16_t*>(guest_ptr(idx)));
      return true;
    }
    case 77: Clear(r); return true;
    case 84: d3d_hle_run_push_buffer(Arg(r, 4)); return true;
    case 85: Present(); return true;
    default: return false;
  }
}

// The index has two parts: the bits above 7 pick a block pointer in the device, the low eight a
// 16-byte record in that block. Index 0x0203 reads the pointer at device + 0x7D4 + 8 and reports
// the record at base + 48.
void VisibilityAfter() {
  if (!Fits(DEVICE_POINTER, 4)) return;
  uint32_t device = guest_read32(DEVICE_POINTER);
  if (!device) return;
  uint32_t block = t.d3d_visibility_index >> 8;
  uint32_t slot_va = device + 0x7D4 + 4 * block;
  if (!Fits(slot_va, 4)) {
    REFUSE("visibility slot", slot_va, 4);
    return;
  }
  uint32_t base = guest_read32(slot_va);
  if (base && g_dispatch.d3d_backend && !g_dispatch.d3d_mirror)
    g_dispatch.d3d_backend->EndVisibilityTest(base + 16 * (t.d3d_visibility_index & 0xFF));
}

// Called before the mutex is taken. The take list is built once, when set-up succeeds; until then
// each call tries again.
void SetupIfNeeded() {
  if (g_dispatch.d3d_hle_ready) return;
  d3d_hle_setup();
  if (g_dispatch.d3d_hle_ready) BuildTakeList();
}

[[gnu::noinline]] void TransformElsewhere(uint32_t slot, uint32_t va) {
  if (Fits(va, 64)) std::memcpy(g_state.transform[slot], guest_ptr(va), 64);
  else REFUSE("transform", va, 64);
}

// Returns false for a row without work.
template <class Regs>
[[gnu::always_inline]] inline bool RowWork(uint32_t row, const Regs& r) {
  State& st = g_state;
  // These rows store one argument into one render state. The row mapped to -1 has no such state
  // and reports no work.
  if (row < 30) {
    if (kRenderStateOf[row] < 0) return false;
    st.render_state[kRenderStateOf[row]] = Arg(r, 4);
    return true;
  }
  if (row == 30) {
    // The mask leaves an index of at most 2047, the last entry of the method table, whatever else
    // ecx contains.
    st.method[(r.ecx & 0x1FFC) / 4] = r.edx;
    return true;
  }
  if (row == 44) {
    if (r.eax <= 9) {
      // Turns the guest's transform number into the mirror's slot: 0-1 become 2-3, 2-5 become
      // 16-19 and 6-9 become 256-259, the same slots Refresh fills.
      uint32_t slot = r.eax <= 1 ? r.eax + 2 : (r.eax <= 5 ? r.eax + 14 : r.eax + 250);
      // 64 bytes: four vector moves inline beat the library call. A matrix
      // in main RAM is copied here; every other range goes out of line, so
      // this path makes no call that would need saved registers.
      const uint32_t va = r.edx, end = g_xbox_guest_ram_end;
      // va < end is tested before the subtraction, which would otherwise wrap.
      if (va >= 0x1000 && va < end && end - va >= 64) std::memcpy(st.transform[slot], guest_ptr(va), 64);
      else TransformElsewhere(slot, va);
    }
    return true;
  }
  return OtherRowWork(row, r);
}

template <class Regs>
[[gnu::always_inline]] inline void Work(uint32_t row, const Regs& r) {
  std::lock_guard<std::mutex> lock(d3d_hle_mutex);  // throws std::system_error on failure
  // A row without work is marked so that d3d_hle_call no longer takes the lock for it. Relaxed
  // order is enough: a thread that sees the mark late merely repeats a call that does nothing.
  if (!RowWork(row, r) || row > 85) g_fast.d3d_seen[row].store(1, std::memory_order_relaxed);
}

}  // namespace

void LockedWorkOnGuestRegs(uint32_t row) { Work(row, g_regs); }

// The row is a compile-time constant here, so the always-inlined RowWork can shrink to that row's
// branch.
template <uint32_t R>
void LockedWork() {
  Work(R, g_regs);
}

// The template's body is visible only in this file, so each listed row is instantiated here for
// other files to link against.
#define X(row, addr, name, bytes, r1, r2, r3) template void LockedWork<row>();
#include "d3d/front/d3d_rows.inc"
#undef X

// The mutex stays locked for as long as the caller keeps the returned object.
std::unique_lock<std::mutex> LockHle() {
  // std::mutex::lock throws std::system_error with the code on failure.
  return std::unique_lock<std::mutex>(d3d_hle_mutex);
}

// Replays a recorded command buffer by collecting its inline indices and drawing each primitive.
// Row 84 calls it with the mutex held.
void d3d_hle_run_push_buffer(uint32_t record) {
  if (!Fits(record, 16)) {
    REFUSE("push-buffer record", record, 16);
    return;
  }
  uint32_t data = guest_read32(record + 4) | 0x80000000u, size = guest_read32(record + 12);
  if (size < 4) return;
  if (!Fits(data, size)) {
    REFUSE("push-buffer data", data, size);
    return;
  }
  // Kept per thread and only cleared, so its capacity carries over to the next buffer.
  thread_local std::vector<uint16_t> list;
  list.clear();
  uint32_t prim = 0;
  for (uint32_t off = 0;;) {
    uint32_t h = guest_read32(data + off);
    // These headers are jumps, which are not followed; the walk ends at the first one.
    if ((h & 0xE0000003u) == 0x20000000u || (h & 3) == 1) break;
    // The method is in bits 2-12 and the word count in bits 18-28, so 0x40081800 is method 0x1800
    // with two words. All words of a packet go to that one method.
    uint32_t m = h & 0x1FFC, n = (h >> 18) & 0x7FF;
    uint64_t end = uint64_t(off) + 4 + 4ull * n;
    // A packet cut off by the buffer's end is read as far as it goes: size 20, offset 8 and five
    // words leave (20 - 8 - 4) / 4 = 2.
    uint32_t avail = end <= size ? n : (size - off - 4) / 4;
    for (uint32_t i = 0; i < avail; ++i) {
      uint32_t w = guest_read32(data + off + 4 + 4 * i);
      // A nonzero word opens a primitive and empties the list; zero closes it and draws what was
      // collected.
      if (m == 0x17FC) {
        if (w) {
          list.clear();
          prim = w;
        } else if (prim) {
          d3d_hle_draw(prim, 0, uint32_t(list.size()), list.data());
          prim = 0;
        }
      } else if (m == 0x1800) {
        // Two indices per word, the low half first: 0x00020001 adds 1 and then 2.
        list.push_back(uint16_t(w));
        list.push_back(uint16_t(w >> 16));
      } else if (m == 0x1808) {
        list.push_back(uint16_t(w));
      }
    }
    if (m != 0x17FC && m != 0x1800 && m != 0x1808) {
      bool known = false;
      // Each undrawn method is logged once, for up to 64 different methods.
      for (uint32_t i = 0; i < t.unknown_count; ++i) known |= t.unknown_methods[i] == m;
      if (!known && t.unknown_count < 64) {
        t.unknown_methods[t.unknown_count++] = m;
        vxm_log("[D3D] push buffer method %04X x%u not drawn\n", m, n);
      }
    }
    // Goes on only if a whole header still fits, which also keeps the subtraction for `avail` from
    // wrapping.
    if (end + 4 > size) break;
    off = uint32_t(end);
  }
  // A primitive still open at the end of the buffer is drawn as well.
  if (prim && !list.empty()) d3d_hle_draw(prim, 0, uint32_t(list.size()), list.data());
}

}  // namespace gpu

using namespace gpu;

// Runs before the game's function. A result of 1 tells the caller to skip that function, with the
// registers already set as if it had returned; 0 lets it run.
extern "C" int32_t d3d_hle_call(uint32_t row, HookRegisters* r) {
  SetupIfNeeded();
  if (row >= D3D_ROWS) return 0;
  if (!g_fast.d3d_seen[row].load(std::memory_order_relaxed)) Work(row, *r);
  if (!g_fast.d3d_take[row]) return 0;
  r->eax = 0;
  // Removes the arguments and the return address: 8 + 4 = 12 bytes for row 92, 4 for row 30.
  r->esp += uint32_t(g_fast.d3d_take_pop[row]) + 4;
  return 1;
}

extern "C" void d3d_hle_after(uint32_t row, HookRegisters* r) {
  SetupIfNeeded();
  // Only these rows have work afterwards; the others return without touching the lock.
  if (row != 50 && row != 61 && row != 65 && row != 85) return;
  auto lock = LockHle();
  switch (row) {
    case 50: VisibilityAfter(); break;
    case 61: CreateVertexShaderAfter(); break;
    case 65: CreatePixelShaderAfter(); break;
    default: {
      // The game's present code may have changed the header's words, so the bound target is
      // captured again.
      uint32_t header = g_state.render_target.resource;
      if (header) g_state.render_target = Capture(header);
      break;
    }
  }
  (void)r;
}

extern "C" void d3d_hle_frame_wait(void) {
  Backend* b;
  {
    // Declared before the lock, so it covers the wait for the mutex and ends only after the mutex
    // is released.
    VcpuHostSection host;
    auto lock = LockHle();
    b = g_dispatch.d3d_backend.get();
  }
  // Waits outside the mutex; holding it here would stall intercepted calls on other threads for
  // the whole wait.
  if (b) b->FrameWait();
}

extern "C" void d3d_visibility_begin(void) {
  SetupIfNeeded();
  auto lock = LockHle();
  // Uses the same condition as VisibilityAfter, so tests are begun and ended under the same mode.
  if (g_dispatch.d3d_backend && !g_dispatch.d3d_mirror) g_dispatch.d3d_backend->BeginVisibilityTest();
}
