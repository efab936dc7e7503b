// The draw path's diagnostics at their steps of Draw: logs of selected draws
// and textures, the bump-map read-back check, the vertex dump, the id view,
// the draw trace and the step dump. Everything here runs only when a switch,
// a trace or the step frame asks for it.
#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "d3d/vulkan/diagnostics.h"
#include "d3d/vulkan/draw.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// Indexes into a row of State::texture_state, added to the TSS_ values of draw.h. They are
// unscoped like those, so both sets can index a row without a cast.
enum : uint32_t {
  TSS_COLOR_OP = 12, TSS_COLOR_ARG0 = 13, TSS_COLOR_ARG1 = 14, TSS_COLOR_ARG2 = 15, TSS_ALPHA_OP = 16,
  TSS_ALPHA_ARG1 = 18, TSS_ALPHA_ARG2 = 19, TSS_COLOR_SIGN = 10, TSS_TEXCOORD = 28,
};
// Attribute format codes the logs tell apart: FLOAT4 marks a diffuse colour of 16 bytes in
// DiffuseWord, FLOAT2 a texture coordinate of 8 bytes in HudLogs.
constexpr uint8_t FLOAT4 = 2, FLOAT2 = 16;

// A count that lets the first `limit` pass, per process.
bool Within(std::atomic<uint32_t>& n, uint32_t limit) {
  // The count is raised only while it is below the limit, so it stops there and can't wrap round
  // to let lines through again. With a limit of 12, the values 0 to 11 pass and the count then
  // stays at 12.
  uint32_t v = n.load();
  // A failed exchange reloads v, so the limit is tested again against the count another thread has
  // just stored.
  while (v < limit && !n.compare_exchange_weak(v, v + 1)) {
  }
  // After a successful exchange v still holds the count from before the step, which is below the
  // limit. Otherwise the loop ended because v had reached it.
  return v < limit;
}

// The stage's texture as described, zeros without one.
TextureDesc DescOf(const StageView& s) {
  // The description means something only when the stage is marked as described. The three sizes
  // are zeroed by hand below so that a trace shows 0x0 for an empty stage.
  if (s.described) return s.desc;
  TextureDesc none;
  none.width = none.height = none.levels = 0;
  return none;
}

// Vertex 0's bytes of register `reg` when it is fed with `bytes` of data.
const uint8_t* FirstOf(const Assembled& a, uint32_t reg, uint32_t bytes) {
  // The tests run from the outside in: the register must be fed, its binding must exist, and the
  // binding must hold enough data. Callers take null as the answer to all three.
  if (!(a.input_mask & (1u << reg))) return nullptr;
  const Assembled::Attribute& at = a.attributes[reg];
  if (at.binding >= a.binding_count) return nullptr;
  const Assembled::Binding& b = a.bindings[at.binding];
  // The sum is made in 64 bits, as an offset near the top of 32 bits would otherwise wrap and pass
  // the test. The stride plays no part because vertex 0 starts at the attribute's offset.
  if (!b.data || static_cast<uint64_t>(at.offset) + bytes > b.size) return nullptr;
  return b.data + at.offset;
}

// Copied rather than read through a cast pointer, as vertex and guest bytes need not be aligned
// for a 32-bit load.
uint32_t Word(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

// Guest words at a node that lies in the game's heap.
bool NodeInRange(uint32_t node) { return node >= 0x10000 && node <= 0x3FFFFFF; }
// Each word is printed with a space before it, so the result can be appended to a line as it is.
// NodeInRange looks only at the first address; the test here covers the whole run of n words, and
// an empty string comes back when it doesn't fit.
std::string NodeWords(uint32_t node, uint32_t n) {
  std::string out;
  if (!xbox_guest_fits(node, 4ull * n)) return out;
  for (uint32_t i = 0; i < n; i++) out += StringPrintf(" %08X", Word(guest_ptr(node + 4 * i)));
  return out;
}

// Entries past the recorded depth read as 0, so the trace can always print four columns. The clamp
// keeps a depth outside 0..8 from reaching past the entries that are read.
uint32_t StackEntry(int32_t i) {
  return i < std::clamp(g_draw_stack_n, 0, 8) ? g_draw_stack[i] : 0;
}

// The Vulkan compare operation's number of a shadow function.
uint32_t CompareIndex(uint32_t func) {
  // Indexed by func - 0x200. Against OpenGL's numbering of the same range, less and greater change
  // places, and so do their or-equal forms: 0x201 gives 4 (greater) and 0x203 gives 6 (greater or
  // equal). Anything outside the range gives 7, always.
  static const uint32_t map[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return func >= 0x200 && func <= 0x207 ? map[func - 0x200] : 7;
}

// Vertex 0's diffuse colour as a word, -1 when register 3 is not fed.
uint32_t DiffuseWord(const Assembled& a) {
  // The colour comes either as four floats or as one packed word, and the number of bytes that
  // must be present follows from that.
  const bool four = a.attributes[3].format == FLOAT4;
  const uint8_t* p = FirstOf(a, 3, four ? 16 : 4);
  // The same word is also opaque white, so a trace can't tell a missing colour from a white one.
  if (!p) return 0xFFFFFFFFu;
  if (!four) return Word(p);
  float c[4];
  memcpy(c, p, sizeof c);
  // Rounds to the nearest step after clamping: 0.5 becomes 127.5 + 0.5 = 128, or 0x80.
  auto byte = [](float f) { return static_cast<uint32_t>(std::clamp(f, 0.0f, 1.0f) * 255.0f + 0.5f); };
  // Packs alpha, red, green, blue from the top byte down, so the floats 1, 0.5, 0, 1 give
  // FFFF8000.
  return byte(c[3]) << 24 | byte(c[0]) << 16 | byte(c[1]) << 8 | byte(c[2]);
}

}  // namespace

// The record owns both files. VertexDump and IdViewStep close the previous one when a new frame
// opens its own, which leaves the last of each to be closed here.
DrawDiag::~DrawDiag() {
  if (vertex_file) fclose(vertex_file);
  if (id_file) fclose(id_file);
}

// Most switches here only ask whether a variable is set; the two read with getenv keep their text,
// and an unset one leaves the member's default. HudLogs uses the hud_log text as the path of a
// trigger file.
DiagSwitches ReadDiagSwitches() {
  DiagSwitches s;
  s.sprite_log = vxm_env_set("VXM_D3D_SPRITELOG");
  s.bump_log = vxm_env_set("VXM_D3D_BUMPLOG");
  s.psc_log = vxm_env_set("VXM_D3D_PSCLOG");
  s.mip_log = vxm_env_set("VXM_D3D_MIPLOG");
  s.ratio_log = vxm_env_set("VXM_HUD_RATIO_LOG");
  s.trace_pre = vxm_env_set("VXM_TRACE_PRE");
  if (const char* v = getenv("VXM_D3D_TEXDUMP")) s.texdump = v;
  if (const char* v = getenv("VXM_HUD_LOG")) s.hud_log = v;
  s.idview = IdViewMode();
  return s;
}

// ---- Step 8 ------------------------------------------------------------------------

void SpriteLog(DrawDiag& g, const State& s) {
  // Draws count as alike when textures 0 and 3 and the colour operation of stage 0 agree. Other
  // state, such as the point sizes, may change without a new line.
  const uint64_t key = (static_cast<uint64_t>(s.texture[0]) << 32 | s.texture[3]) ^
                       static_cast<uint64_t>(s.texture_state[0][TSS_COLOR_OP]) << 8;
  // The size is tested before the insert, so the set stops growing at 24 entries. A key already
  // held makes insert report false and ends the step too.
  if (g.sprite_keys.size() >= 24 || !g.sprite_keys.insert(key).second) return;
  std::string line = "[D3D] point sprites:";
  for (int i = 0; i < 4; i++) {
    TextureDesc desc;
    // Describe is asked only about a bound texture, and its fields are printed only if it
    // succeeded; otherwise zeros stand in for them.
    const bool has = s.texture[i] && Describe(s.texture[i], desc);
    const uint32_t* ts = s.texture_state[i];
    line += StringPrintf(" stage %d tex %08X @%08X fmt %X %ux%u levels %u op %u/%u lodbias %08X maxmip %u texcoord %X;",
                         i, s.texture[i], has ? desc.data : 0, has ? desc.format : 0, has ? desc.width : 0,
                         has ? desc.height : 0, has ? desc.levels : 0, ts[TSS_COLOR_OP], ts[TSS_ALPHA_OP],
                         ts[TSS_LOD_BIAS], ts[TSS_MAX_MIP], ts[TSS_TEXCOORD]);
  }
  const uint32_t* rs = s.render_state;
  line += StringPrintf(" size %g min %g max %g\n", FloatBits(rs[RS_POINT_SIZE]), FloatBits(rs[RS_POINT_SIZE_MIN]),
                       FloatBits(rs[RS_POINT_SIZE_MAX]));
  // Passed as an argument to a fixed format, so the built text is never itself read as a format
  // string.
  vxm_log("%s", line.c_str());
}

// ---- Step 10 and the texture stage's bump-map logs ------------------------------------

void BumpDrawDiag(VulkanBackend& b, DrawDiag& g, const State& s, const Target* colour, const StageView* st) {
  // Bit 3 of the stage's flags, the same bit TraceLine prints under "signed". A draw without it on
  // stage 0 gets neither the log nor the check.
  if (!(st[0].info.flags & 8)) return;
  if (g.sw.bump_log && g.bump_draws < 40) {
    g.bump_draws++;
    std::string line = StringPrintf("[D3D] bump draw: rt @%08X %ux%u modes %05X:", colour ? colour->address : 0,
                                    colour ? colour->width : 0, colour ? colour->height : 0,
                                    s.render_state[RS_PS_TEXTURE_MODES]);
    for (int i = 0; i < 4; i++) {
      if (!st[i].described) {
        line += " -";
        continue;
      }
      const TextureDesc& d = st[i].desc;
      // True when the stage samples the very target being drawn to: looking up the texture's
      // address must give the same Target as the draw's colour target.
      const bool own = st[i].from_target && colour && b.TextureTarget(d.data) == colour;
      line += StringPrintf(" t%d@%08X fmt %X %ux%u%s%s", i, d.data, d.format, d.width, d.height,
                           st[i].from_target ? " TARGET" : "", own ? "(=rt,copy)" : "");
    }
    vxm_log("%s\n", line.c_str());
    // The count has already been raised for this draw, so the first six logged draws get the extra
    // line with the sampler states.
    if (g.bump_draws <= 6) {
      const uint32_t* ts = s.texture_state[0];
      vxm_log("[D3D] water stage 0: mag %u min %u mip %u maxmip %u lodbias %08X addr %u %u\n", ts[TSS_MAG],
              ts[TSS_MIN], ts[TSS_MIP], ts[TSS_MAX_MIP], ts[TSS_LOD_BIAS], ts[TSS_ADDRESS_U], ts[TSS_ADDRESS_V]);
    }
  }
  // The check has its own switch and still runs once the 40 log lines are used up.
  if (!b.bump_check_ || !g.has_last_bump) return;
  // The entry is found again by key because it may have left the cache since it was last bound;
  // then there is nothing to check.
  auto it = b.textures_.find(g.last_bump);
  if (it == b.textures_.end()) return;
  // A different view is only reported. The comparison below still runs on the entry last bound,
  // not on the texture this draw uses.
  if (it->second.image.view != st[0].view) vxm_log("[D3D] water draw: tex0 is not the bump map last bound\n");
  BumpCheck(b, it->second, "at the water draw");
}

void BumpUpload(VulkanBackend& b, DrawDiag& g, TextureEntry& e, const TextureDesc& desc, uint32_t level,
                const uint8_t* bytes, size_t size) {
  // BumpCheck later compares the image with this copy. It is taken before the line limit is
  // tested, since the upload must be kept even when no more lines may be logged.
  if (level == 0 && b.bump_check_) e.bump.assign(bytes, bytes + size);
  static std::atomic<uint32_t> lines{0};
  // Within comes last, so a level that is skipped doesn't use up a line. Without the bump log,
  // level 0 alone is reported and the shared count stops at 8 instead of 24.
  if ((level > 0 && !g.sw.bump_log) || !Within(lines, g.sw.bump_log ? 24 : 8)) return;
  // The ranges start inside out, so the first texel sets both ends. Data shorter than one texel
  // leaves them at 127..-128.
  int umin = 127, umax = -128, vmin = 127, vmax = -128;
  for (size_t t = 0; t + 4 <= size; t += 4) {
    // A texel is four bytes, of which the first two are taken as signed u and v: a byte of FF
    // counts as -1, not 255.
    const int u = static_cast<int8_t>(bytes[t]), v = static_cast<int8_t>(bytes[t + 1]);
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  uint8_t first[8] = {};
  // A level of fewer than eight bytes leaves the rest of the array zero, so the log line reads no
  // byte beyond the data.
  memcpy(first, bytes, std::min<size_t>(8, size));
  vxm_log("[D3D] bump map @%08X %ux%u levels %u (level %u at +%X): u %d..%d v %d..%d, first bytes %02X%02X %02X%02X "
          "%02X%02X %02X%02X\n",
          desc.data, desc.width, desc.height, desc.levels, level, static_cast<uint32_t>(LevelOffset(desc, level)),
          umin, umax, vmin, vmax, first[0], first[1], first[2], first[3], first[4], first[5], first[6], first[7]);
}

// Reads the image back from the GPU and compares it with the copy BumpUpload kept. Without that
// copy there is nothing to compare and it returns silently. At most 12 checks run per process, and
// a read-back that fails has already used one of them.
void BumpCheck(VulkanBackend& b, TextureEntry& e, const char* occasion) {
  static std::atomic<uint32_t> checks{0};
  Image& img = e.image;
  const VkDeviceSize size = e.bump.size();
  // The copy covers level 0 whole: a kept copy of another size has nothing
  // to be compared with.
  if (!img.image || !size || size != static_cast<VkDeviceSize>(img.width) * img.height * 4 ||
      !Within(checks, 12))
    return;
  std::vector<uint8_t> read;
  if (!b.ReadBack(img, size, true, true, read)) return;
  const uint8_t* gpu = read.data();
  const uint8_t* cpu = e.bump.data();
  const size_t texels = size / 4;
  size_t differ = 0;
  int umin = 127, umax = -128, vmin = 127, vmax = -128;
  for (size_t t = 0; t < texels; t++) {
    const uint8_t* gp = gpu + 4 * t;
    const uint8_t* cp = cpu + 4 * t;
    // Only u and v decide whether a texel differs; a difference in the other two bytes is not
    // counted.
    if (gp[0] != cp[0] || gp[1] != cp[1]) differ++;
    umin = std::min<int>(umin, static_cast<int8_t>(gp[0]));
    umax = std::max<int>(umax, static_cast<int8_t>(gp[0]));
    vmin = std::min<int>(vmin, static_cast<int8_t>(gp[1]));
    vmax = std::max<int>(vmax, static_cast<int8_t>(gp[1]));
  }
  // A 1 x 1 level has no second texel.
  auto at = [&](const uint8_t* p, size_t i) { return i < size ? p[i] : 0; };
  vxm_log("[D3D] bump map %s: the GPU's copy %s the upload (%zu of %zu texels differ; GPU u %d..%d v %d..%d; first "
          "bytes GPU %02X%02X %02X%02X CPU %02X%02X %02X%02X; image %ux%u levels %u memory %X, ring memory %X)\n",
          occasion, differ ? "DIFFERS from" : "matches", differ, texels, umin, umax, vmin, vmax, at(gpu, 0),
          at(gpu, 1), at(gpu, 4), at(gpu, 5), at(cpu, 0), at(cpu, 1), at(cpu, 4), at(cpu, 5), img.width, img.height,
          img.levels, nv2a_vk_mem_allocation_flags(b.vma_, img.mem), nv2a_vk_mem_allocation_flags(b.vma_, b.ring_mem_));
}

void MipLog(const TextureDesc& desc, const FormatInfo& info, bool candidate) {
  static std::atomic<uint32_t> lines{0};
  // Only textures with a single level that are not cubes are of interest. They are sorted out
  // first, so the 300 lines go to them alone.
  if (desc.levels != 1 || desc.cube || !Within(lines, 300)) return;
  vxm_log("[MIP] tex %08X fmt %X %ux%u host %d candidate %d\n", desc.data, desc.format, desc.width, desc.height,
          static_cast<int>(info.kind), candidate ? 1 : 0);
}

void TextureDumpFirst(VulkanBackend& b, const std::string& folder, const TextureDesc& desc, const FormatInfo& info,
                      const uint8_t* data, const uint8_t* palette) {
  // The count covers all textures together and nothing here looks for repeats, so a texture passed
  // twice takes two of the 40 places.
  static std::atomic<uint32_t> dumped{0};
  if (Within(dumped, 40)) b.DumpTexture(desc, info, data, palette, folder.c_str(), nullptr);
}

// ---- Steps 18 and 19 ------------------------------------------------------------------

void PsConstantLog(DrawDiag& g, const State& s) {
  const uint32_t* m = s.method;
  // The handle is read without a test, so the caller must only come here with a pixel shader bound
  // in the state.
  const uint32_t handle = s.pixel_shader->handle;
  // The key is the shader's handle and the word at 0xA60. A change in that word logs the shader
  // again; a change in only the other five words does not. Methods are indexed by byte offset / 4.
  if (g.psc_keys.size() >= 64 || !g.psc_keys.insert(static_cast<uint64_t>(handle) << 32 | m[0xA60 / 4]).second)
    return;
  vxm_log("[D3D] ps %08X c0 %08X %08X c1 %08X %08X final %08X %08X\n", handle, m[0xA60 / 4], m[0xA64 / 4],
          m[0xA80 / 4], m[0xA84 / 4], m[0x1E20 / 4], m[0x1E24 / 4]);
}

// Two separate logs share the box found by HudBox: one lists the draws of a frame asked for from
// outside, the other reports textures stretched unevenly on the screen. A draw HudBox turns down
// gets neither.
void HudLogs(VulkanBackend& b, DrawDiag& g, const State& s, const Assembled& a, const StageView& stage0) {
  uint32_t n = 0;
  float box[4];
  if (!HudBox(a, 4096, &n, box)) return;
  if (!g.sw.hud_log.empty()) {
    // Zero means no frame is asked for. Once the asked frame is past, the mark is cleared so that
    // a new trigger file is looked for.
    if (g.hud_log_frame && b.frame_no_ > g.hud_log_frame) g.hud_log_frame = 0;
    if (!g.hud_log_frame && access(g.sw.hud_log.c_str(), F_OK) == 0) {
      // The next frame is chosen so that it is logged from its first draw. A file found in frame
      // 100 sets 101, frame 101 is logged, and frame 102 clears the mark. Removing the file makes
      // one request give one frame.
      g.hud_log_frame = b.frame_no_ + 1;
      remove(g.sw.hud_log.c_str());
    }
    if (g.hud_log_frame && g.hud_log_frame == b.frame_no_)
      vxm_log("[HUD] frame %u menu %d n %u x %.0f..%.0f y %.0f..%.0f tex %08X%s\n", b.frame_no_,
              b.hud_.cover_2d ? 1 : 0, n, box[0], box[1], box[2], box[3], s.texture[0],
              stage0.from_target ? " (target)" : "");
  }
  // FirstOf also proves that register 9 is fed and its binding exists, which the indexing just
  // below relies on.
  if (!g.sw.ratio_log || !stage0.described || a.attributes[9].format != FLOAT2 || !FirstOf(a, 9, 8)) return;
  const Assembled::Attribute& at = a.attributes[9];
  const Assembled::Binding& tb = a.bindings[at.binding];
  float u0 = 1.0e30f, u1 = -1.0e30f, v0 = 1.0e30f, v1 = -1.0e30f;
  const uint32_t m = std::min(n, 4096u);
  for (uint32_t i = 0; i < m; i++) {
    const uint64_t off = static_cast<uint64_t>(i) * tb.stride + at.offset;
    // Stops at the first vertex whose eight bytes would run past the binding; the ranges then
    // cover the vertices before it.
    if (off + 8 > tb.size) break;
    float uv[2];
    memcpy(uv, tb.data + off, sizeof uv);
    u0 = std::min(u0, uv[0]);
    u1 = std::max(u1, uv[0]);
    v0 = std::min(v0, uv[1]);
    v1 = std::max(v1, uv[1]);
  }
  const TextureDesc& d = stage0.desc;
  // Coordinates of a linear texture already count texels; others are fractions and are scaled by
  // the size. A span of 0.5 on a texture 256 wide gives 128 texels.
  const float tw = (u1 - u0) * (d.linear ? 1.0f : static_cast<float>(d.width));
  const float th = (v1 - v0) * (d.linear ? 1.0f : static_cast<float>(d.height));
  const float sw = box[1] - box[0], sh = box[3] - box[2];
  // A draw of no height or width on the screen has no ratio.
  if (!(tw > 8 && th > 8 && sw > 0 && sh > 0)) return;
  // The horizontal scale over the vertical one. A part of 128x64 texels drawn 256 wide and 96 high
  // gives 2 / 1.5 = 1.33, while an even enlargement gives 1 and is dropped by the 5 % band below.
  const float r = (sw / tw) / (sh / th);
  if (!std::isfinite(r) || (r >= 0.95f && r <= 1.05f)) return;
  // Made of the texture, the box's top edge in whole units and the ratio in hundredths, so the
  // same picture at another height or stretch is logged anew. The limits of 1e15 come before the
  // casts because converting a float beyond the range of int64_t is undefined.
  const uint64_t key = static_cast<uint64_t>(s.texture[0]) * 0x100000u ^
                       static_cast<uint64_t>(static_cast<int64_t>(std::clamp(box[2], -1.0e15f, 1.0e15f))) ^
                       static_cast<uint64_t>(static_cast<int64_t>(std::min(100.0f * r, 1.0e15f))) * 256u;
  if (g.ratio_keys.insert(key).second)
    vxm_log("[RATIO] %.2f tex %08X x %.0f..%.0f y %.0f..%.0f texels %.0fx%.0f\n", r, s.texture[0], box[0], box[1],
            box[2], box[3], tw, th);
}

// ---- Step 20 -------------------------------------------------------------------------

void VertexDump(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd) {
  if (b.dump_dir_.empty() || dd.prog || dd.pre) return;
  // One file holds one frame. The stored number is the frame's plus one, which keeps frame 0 apart
  // from a plain zero. It is set even if the file can't be opened, so a failure isn't tried again
  // for every draw of the frame.
  if (g.vertex_frame != b.frame_no_ + 1) {
    if (g.vertex_file) fclose(g.vertex_file);
    g.vertex_file = fopen(StringPrintf("%s/vertices_%u.txt", b.dump_dir_.c_str(), b.frame_no_).c_str(), "w");
    g.vertex_frame = b.frame_no_ + 1;
  }
  FILE* f = g.vertex_file;
  const Assembled& a = *dd.a;
  const Assembled::Attribute& pos = a.attributes[0];
  // A zero stride must be turned away: it would divide by zero in the header line and keep the
  // vertex loop from ever advancing.
  if (!f || !(a.input_mask & 1) || pos.binding >= a.binding_count || !a.bindings[pos.binding].stride) return;
  const Assembled::Binding& bind = a.bindings[pos.binding];
  const State& s = *dd.state;
  const PipelineKey& k = *dd.key;
  // The number written is dd.index + 1, whereas StepDump and TraceLine print dd.index itself.
  // "verts" counts the whole strides in the binding and may differ from the draw's own count n.
  std::string out = StringPrintf("draw %u tex0 %08X n %u verts %u fmt %u zen %u zw %u zf %X stack", dd.index + 1,
                                 s.texture[0], dd.count, bind.size / bind.stride, pos.format, k.depth_test,
                                 k.depth_write, k.depth_func);
  for (int32_t i = 0; i < std::clamp(g_draw_stack_n, 0, 8); i++) out += StringPrintf(" %08X", g_draw_stack[i]);
  out += "\n";
  const uint32_t node = dd.peek->node;
  if (NodeInRange(node)) out += StringPrintf("node %08X", node) + NodeWords(node, 24) + "\n";
  for (int m : {256, 2, 3}) {
    out += StringPrintf("m%d", m);
    // Nine significant digits are enough to get the exact float back from the text.
    for (int e = 0; e < 16; e++) out += StringPrintf(" %.9g", s.transform[m][e / 4][e % 4]);
    out += "\n";
  }
  const Viewport& v = s.viewport;
  out += StringPrintf("vp %u %u %u %u %.9g %.9g zscale %.9g\n", v.x, v.y, v.width, v.height, v.min_z, v.max_z,
                      s.depth_scale);
  // Writes the positions of the whole binding, not just of the vertices drawn, so the n-th line
  // belongs to vertex n and the indices below can be looked up. With stride 32, offset 0 and 100
  // bytes, the offsets 0, 32 and 64 are written; 96 + 12 is too far.
  for (uint64_t off = pos.offset; bind.data && off + 12 <= bind.size; off += bind.stride) {
    float p[3];
    memcpy(p, bind.data + off, sizeof p);
    out += StringPrintf("v %.9g %.9g %.9g\n", p[0], p[1], p[2]);
  }
  if (a.index_data) {
    // The vertex offset is written once, ahead of the indices, which follow as stored without it
    // added.
    out += StringPrintf("i %u %d", a.index_count, a.vertex_offset);
    for (uint32_t i = 0; i < a.index_count; i++) {
      const uint32_t index = a.index16 ? static_cast<const uint16_t*>(a.index_data)[i]
                                       : static_cast<const uint32_t*>(a.index_data)[i];
      out += StringPrintf(" %u", index);
    }
    out += "\n";
  }
  fwrite(out.data(), 1, out.size(), f);
  // Flushed after each draw, so the draws written so far survive if the process dies in a later
  // one.
  fflush(f);
}

// ---- Step 23 -------------------------------------------------------------------------

bool IdViewStep(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd, float qsnap[4]) {
  const State& s = *dd.state;
  const PipelineKey& k = *dd.key;
  // Only such draws are given a number or colour. The depth test and write must both be on and
  // blending off, and the colour target must be at least 640 wide, which leaves out small
  // off-screen targets.
  const bool opaque = !dd.pre && k.depth_test && k.depth_write && !k.blend_enable && dd.a->topology == 2 &&
                      dd.colour && dd.colour->width >= 640;
  const uint32_t next = b.frame_no_ + 1;
  const uint32_t node = dd.peek->node, tex = s.texture[0];
  const int32_t chunk = dd.peek->node_slot;
  // The frames captured are those where next runs from dump_from_ for dump_count_ frames: from 10
  // with a count of 3 takes 10, 11 and 12. Testing the lower end first keeps the difference from
  // going below zero.
  if (g.sw.idview == 2 && !b.dump_dir_.empty() && next >= b.dump_from_ && next - b.dump_from_ < b.dump_count_) {
    // The only path that returns false: in a capture frame a draw that gets no id is reported to
    // the caller, with qsnap left as it was.
    if (!opaque) return false;
    // Ids count from 1 in each capture frame: the picture holds 12 bits.
    if (g.id_frame != next) {
      if (g.id_file) fclose(g.id_file);
      // Named after the frame number plus one, while the vertex dump uses the plain number, so
      // ids_11 and vertices_10 belong to the same frame.
      g.id_file = fopen(StringPrintf("%s/ids_%u.txt", b.dump_dir_.c_str(), next).c_str(), "w");
      g.id_frame = next;
      g.ids = 0;
    }
    const uint32_t id = ++g.ids;
    // A negative third value goes with an exact id in the fourth. The colour mode below writes 1
    // to 24 there instead and leaves the fourth alone.
    qsnap[2] = -1;
    qsnap[3] = static_cast<float>(id);
    if (g.id_file) {
      std::string line = StringPrintf("%u piece %08X chunk %d tex %08X n %u", id, node, chunk, tex, dd.count);
      if (NodeInRange(node)) line += NodeWords(node, 8);
      line += "\n";
      fwrite(line.data(), 1, line.size(), g.id_file);
    }
    return true;
  }
  if (!opaque) return true;
  // The colour depends only on the node and texture, or on the texture and vertex buffer without a
  // node, so a piece keeps it from frame to frame while these stay the same. The products may
  // wrap; only the mixed bits matter.
  const uint32_t h = node ? (node * 0x9E3779B1u) ^ (tex * 40503u) : tex ^ (s.stream[0].buffer * 0x9E3779B1u);
  // Drops the low seven bits and picks one of 24 colours. Several pieces can share one, so the
  // legend collects entries per colour.
  const uint32_t c = (h / 128) % 24;
  qsnap[2] = static_cast<float>(c + 1);
  LegendAdd(g.legend[c], StringPrintf("piece %08X chunk %d tex %08X n %u", node, chunk, tex, dd.count));
  // The legend is gathered over 300 frames or more, then logged and emptied. Only a coloured draw
  // gets this far, so it comes out at the first such draw after that time.
  if (b.frame_no_ < g.legend_frame + 300) return true;
  std::string text = StringPrintf("[IDVIEW] frame %u legend:\n", b.frame_no_);
  for (uint32_t i = 0; i < 24; i++) {
    if (!g.legend[i].empty())
      text += StringPrintf("[IDVIEW]   %2u %-12s %s\n", i + 1, ID_COLOURS[i], g.legend[i].c_str());
    g.legend[i].clear();
  }
  vxm_log("%s", text.c_str());
  g.legend_frame = b.frame_no_;
  return true;
}

// ---- Step 28 -------------------------------------------------------------------------

namespace {

// Writes one line per draw. The caller must have an open trace file and a colour target, as both
// are used without a test.
void TraceLine(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd) {
  const State& s = *dd.state;
  // With trace_pre set, a draw without dd.pre is traced only when its render target differs from
  // that of the draw before, which leaves one line to mark each change of target.
  if (g.sw.trace_pre && !dd.pre && s.render_target.data == g.trace_last_rt) return;
  g.trace_last_rt = s.render_target.data;
  const uint32_t* rs = s.render_state;
  const uint32_t* t0 = s.texture_state[0];
  const uint32_t* t1 = s.texture_state[1];
  const PipelineKey& k = *dd.key;
  const TextureDesc d0 = DescOf(dd.stages[0]), d1 = DescOf(dd.stages[1]);
  const float* mat = s.material;
  // The format and its arguments match by position alone, so a field must be added or removed in
  // both at the same place. The hashes are cast because %llx expects unsigned long long.
  const std::string line = StringPrintf(
      "%u %u prim %u n %u pre %d prog %d ps %08X blend %u %X %X %X wm %X z %u%u%X st %u rt %08X %ux%u tex0 %08X "
      "@%08X %X %ux%u%s tex1 %08X %X tss0 %u %u %u %u|%u %u %u tss1 %u %u %u|%u tf %08X modes %08X vs %08X ext %.2f "
      "fog %u mode %u col %08X %g..%g d0 %08X signed %u%u%u%u uv %s shaders %016llx %016llx light %X spec %g %g %g "
      "pow %g csign %X %X %X %X lw %08X pt %u %u %g %g %g %u %g %g %g regs %X stk %08X %08X %08X %08X\n",
      b.frame_no_, dd.index, dd.primitive, dd.count, dd.pre ? 1 : 0, dd.prog ? 1 : 0,
      s.pixel_shader ? s.pixel_shader->handle : 0, k.blend_enable, k.src_blend, k.dst_blend, k.blend_op,
      k.write_mask, k.depth_test, k.depth_write, k.depth_func, k.stencil_test, s.render_target.data,
      dd.colour->width, dd.colour->height, s.texture[0], d0.data, d0.format, d0.width, d0.height,
      dd.stages[0].from_target ? " (target)" : "", s.texture[1], d1.format, t0[TSS_COLOR_OP], t0[TSS_COLOR_ARG1],
      t0[TSS_COLOR_ARG2], t0[TSS_COLOR_ARG0], t0[TSS_ALPHA_OP], t0[TSS_ALPHA_ARG1], t0[TSS_ALPHA_ARG2],
      t1[TSS_COLOR_OP], t1[TSS_COLOR_ARG1], t1[TSS_COLOR_ARG2], t1[TSS_ALPHA_OP], rs[RS_TFACTOR],
      rs[RS_PS_TEXTURE_MODES], s.vertex_shader_handle, dd.ext0, rs[RS_FOG], rs[RS_FOG_TABLE], rs[RS_FOG_COLOR],
      FloatBits(rs[RS_FOG_START]), FloatBits(rs[RS_FOG_END]), DiffuseWord(*dd.a),
      (dd.stages[0].info.flags >> 3) & 1, (dd.stages[1].info.flags >> 3) & 1, (dd.stages[2].info.flags >> 3) & 1,
      (dd.stages[3].info.flags >> 3) & 1, UvSummary(*dd.a).c_str(), static_cast<unsigned long long>(dd.vs_hash),
      static_cast<unsigned long long>(dd.ps_hash), dd.prog || !dd.fixed ? 0 : dd.fixed->words[0], mat[8], mat[9],
      mat[10], mat[16], s.texture_state[0][TSS_COLOR_SIGN] >> 28, s.texture_state[1][TSS_COLOR_SIGN] >> 28,
      s.texture_state[2][TSS_COLOR_SIGN] >> 28, s.texture_state[3][TSS_COLOR_SIGN] >> 28, rs[RS_LINE_WIDTH],
      rs[RS_POINT_SPRITE], rs[RS_POINT_SCALE], FloatBits(rs[RS_POINT_SIZE]), FloatBits(rs[RS_POINT_SIZE_MIN]),
      FloatBits(rs[RS_POINT_SIZE_MAX]), dd.primitive == 1 ? 1 : 0, FloatBits(rs[RS_POINT_A]),
      FloatBits(rs[RS_POINT_B]), FloatBits(rs[RS_POINT_C]), dd.a->input_mask, StackEntry(0), StackEntry(1),
      StackEntry(2), StackEntry(3));
  fwrite(line.data(), 1, line.size(), b.trace_file_);
}

// Logs a summary line, then the details as one block, and writes pictures where a dump folder is
// set. The shadow map and the colour target are dumped only after the text.
void StepDump(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd) {
  const State& s = *dd.state;
  const uint32_t* rs = s.render_state;
  const uint32_t* t0 = s.texture_state[0];
  const PipelineKey& k = *dd.key;
  const StageView& st0 = dd.stages[0];
  const TextureDesc d0 = DescOf(st0);
  const bool folder = !b.dump_dir_.empty();
  const uint32_t frame = b.frame_no_;
  vxm_log("[STEP] %u prim %u count %u pre %d prog %d ps %08X blend %u %X %X op %X wmask %X zen %u zw %u zf %X sten %u "
          "cull %X front %X tex %08X %08X rt %08X ds %08X idx %u\n",
          dd.index, dd.primitive, dd.count, dd.pre ? 1 : 0, dd.prog ? 1 : 0,
          s.pixel_shader ? s.pixel_shader->handle : 0, k.blend_enable, k.src_blend, k.dst_blend, k.blend_op,
          k.write_mask, k.depth_test, k.depth_write, k.depth_func, k.stencil_test, rs[RS_CULL_MODE],
          rs[RS_FRONT_FACE], s.texture[0], s.texture[1], s.render_target.data, dd.depth ? s.depth_stencil.data : 0,
          dd.a->index_count);
  // The picture is decoded from guest memory, so a stage fed by a target is left out. The index
  // limit keeps the dumps to the early draws of the frame.
  if (s.texture[0] && st0.described && folder && dd.index <= 40 && !st0.from_target) {
    // Only format 0x0B has its palette looked up. A null palette is passed on when there is none
    // or its 1024 bytes don't fit in guest memory.
    const uint32_t va = d0.format == 0x0B ? ResourceDataOf(s.palette[0]) : 0;
    const uint8_t* palette = va && xbox_guest_fits(va, 1024) ? guest_ptr(va) : nullptr;
    b.DumpTexture(d0, Format(d0.format), guest_ptr(d0.data), palette, b.dump_dir_.c_str(),
                  StringPrintf("step_%05u_%04u_tex0", frame, dd.index).c_str());
  }
  std::string out = StringPrintf("       rt format %08X zs format %08X tfactor %08X\n", s.render_target.format,
                                 s.depth_stencil.format, rs[RS_TFACTOR]);
  out += StringPrintf("       regs %04X light %u tss0 cop %u %u %u aop %u %u %u tci %u | tex0 fmt %X %ux%u lin %d view "
                      "%d tss1 cop %u | ps prog %d texmodes %X\n",
                      dd.a->input_mask, rs[RS_LIGHTING], t0[TSS_COLOR_OP], t0[TSS_COLOR_ARG1], t0[TSS_COLOR_ARG2],
                      t0[TSS_ALPHA_OP], t0[TSS_ALPHA_ARG1], t0[TSS_ALPHA_ARG2], t0[TSS_TEXCOORD], d0.format,
                      d0.width, d0.height, d0.linear ? 1 : 0, st0.view ? 1 : 0, s.texture_state[1][TSS_COLOR_OP],
                      s.pixel_shader ? 1 : 0, rs[RS_PS_TEXTURE_MODES]);
  Target* shadow_map = nullptr;
  if (st0.shadow) {
    out += "       tss0 raw:";
    for (int i = 0; i < 32; i++) out += StringPrintf(" %X", t0[i]);
    out += StringPrintf("\n       tfactor %08X psmodes %08X\n", rs[RS_TFACTOR], rs[RS_PS_TEXTURE_MODES]);
    const Viewport& v = s.viewport;
    out += StringPrintf("       shadow: func %X (vk %u) tex0 data %08X shadow %d viewport %u %u %u %u zscale %g\n",
                        rs[RS_SHADOW_FUNC], CompareIndex(rs[RS_SHADOW_FUNC]), d0.data, st0.info.depth, v.x, v.y,
                        v.width, v.height, s.depth_scale);
    // One shadow map is dumped per frame, at the first draw that reads one. The frame is marked as
    // done even if no target is found at the address.
    if (folder && g.shadow_dump_frame != frame + 1) {
      g.shadow_dump_frame = frame + 1;
      shadow_map = b.TextureTarget(d0.data, true);
    }
  }
  if (!dd.prog && dd.fixed) {
    const float* mat = s.material;
    out += StringPrintf("       fixed light %X types %X enable %X ambient %08X mat d %g %g %g a %g %g %g e %g %g %g\n",
                        dd.fixed->words[0], dd.fixed->words[1], s.light_enable, rs[RS_AMBIENT], mat[0], mat[1],
                        mat[2], mat[4], mat[5], mat[6], mat[12], mat[13], mat[14]);
    for (int i = 0; i < 8; i++) {
      if (!(s.light_enable & (1u << i))) continue;
      // Type, diffuse, specular and ambient colours, position, direction,
      // range, falloff, three attenuations, two angles.
      float f[26];
      // The 26 words are copied whole. One word of type and three colours of four put the position
      // at 1 + 3 x 4 = 13; the falloff at 20 and the angles at 24 and 25 are not printed.
      memcpy(f, s.light[i], sizeof f);
      // The type is held as an integer, so its bits are read with Word and converted; printed as
      // f[0] it would show a meaningless tiny number.
      out += StringPrintf("       light %d type %g dif %g %g %g amb %g %g %g pos %g %g %g dir %g %g %g range %g att %g "
                          "%g %g\n",
                          i, static_cast<double>(Word(s.light[i])), f[1], f[2], f[3], f[9], f[10], f[11], f[13],
                          f[14], f[15], f[16], f[17], f[18], f[19], f[21], f[22], f[23]);
    }
  }
  out += StringPrintf("       vs %08X decl:", s.vertex_shader_handle);
  const Assembled& a = *dd.a;
  for (int r = 0; r < 16; r++) {
    if (!(a.input_mask & (1u << r))) continue;
    const Assembled::Attribute& at = a.attributes[r];
    // The first word is printed as 0 when it can't be read, which looks the same as data that is
    // zero.
    const uint8_t* first = FirstOf(a, static_cast<uint32_t>(r), 4);
    // Each register has four bits of the 64-bit fixups, so register 9 is read from bits 36 to 39.
    out += StringPrintf(" v%d fmt %u off %u stride %u decode %X [%08X];", r, at.format, at.offset,
                        at.binding < a.binding_count ? a.bindings[at.binding].stride : 0,
                        static_cast<uint32_t>((a.fixups >> (4 * r)) & 15), first ? Word(first) : 0);
  }
  out += "\n";
  vxm_log("%s", out.c_str());
  if (shadow_map) b.DumpTarget(*shadow_map, StringPrintf("step_%05u_%04u_shadowmap", frame, dd.index).c_str());
  // The interval is tested before the remainder is taken, since an interval of 0 would divide by
  // zero. With 10, the target is dumped at indices that are multiples of 10.
  if (b.step_interval_ > 0 && folder && dd.colour && dd.index % static_cast<uint32_t>(b.step_interval_) == 0)
    b.DumpTarget(*dd.colour,
                 StringPrintf("step_%05u_%04u_%08X", frame, dd.index, s.render_target.data).c_str());
}

}  // namespace

// The trace and the step dump are independent, and a draw may get both. The trace needs a colour
// target because TraceLine reads its size; the step dump also takes draws with depth alone.
void DrawTraces(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd) {
  if (b.trace_file_ && dd.colour) {
    // A 512 x 512 target read back from a target keeps the trace's
    // pictures coming for four more frames.
    if (dd.colour->width == 512 && dd.colour->height == 512 && dd.stages[0].from_target)
      b.trace_copy_end_ = b.frame_no_ + 4;
    TraceLine(b, g, dd);
  }
  // Zero switches the step dump off, so frame 0 can't be chosen.
  if (b.step_frame_ && b.frame_no_ == b.step_frame_) StepDump(b, g, dd);
}

}  // namespace gpu::vkb
