// The CPU executor's per-draw lines for people: the draw trace of a traced
// frame, the vertex trace of sampled program batches and the verbose log of
// the first draws. Guest bytes they show are read only where guest memory
// exists; a byte outside it shows as 0.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

namespace {

// A constant view of the executor's state: the tracers read it and cannot change a draw.
const NV2APbExecState& x = g_nv2a_pb;

double d(float f) { return static_cast<double>(f); }

// A byte at a time, so an array that runs off the end of guest memory still shows the part that
// exists.
uint8_t guest_byte(uint64_t va) {
  if (va > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(va), 1)) return 0;
  return static_cast<const uint8_t*>(xbox_GetMemoryOffset())[va];
}

// A number outside the constant file shows the values of constant 0 under the number asked for,
// since that is what nv2a_vsh_constant() hands back.
void constant_lines(const char* prefix, const uint32_t* which, int n) {
  for (int i = 0; i < n; i++) {
    const float* c = nv2a_vsh_constant(which[i]);
    vxm_log("%sc[%u] %g %g %g %g%c", prefix, which[i], d(c[0]), d(c[1]), d(c[2]), d(c[3]), '\n');
  }
}

void combiner_lines() {
  const NV2APbCombiners& rc = x.rc;
  // The longest piece a stage can add is 59 characters, so four pieces fit in 4 * 64 and the
  // running length stays below the buffer size.
  char stages[4 * 64] = "";
  size_t used = 0;
  for (int i = 0; i < 4; i++) {
    // Each stage has five bits of the program word, stage 2 for instance bits 10 to 14; a stage
    // whose bits are zero is left out.
    if (!((rc.stage_program >> (5 * i)) & 0x1F)) continue;
    const NV2APbTexStage& st = x.stages[i];
    used += static_cast<size_t>(snprintf(stages + used, sizeof stages - used, " | t%d %08X %ux%u fmt %02X%s", i,
                                         st.address, st.width, st.height, st.color_format,
                                         st.valid ? "" : " (invalid)"));
  }
  vxm_log("[FTRACE]     rc stages %u ctl %08X prog %05X fin %08X %08X%s\n", rc.control & 0xFF, rc.control,
          rc.stage_program, rc.final0, rc.final1, stages);
  // The low byte of the control word is the number of combiner stages, held to 8 whatever it says.
  for (uint32_t i = 0; i < std::min<uint32_t>(rc.control & 0xFF, 8); i++)
    vxm_log("[FTRACE]       s%d icw %08X %08X ocw %08X %08X c %08X %08X%c", static_cast<int>(i), rc.color_icw[i],
            rc.alpha_icw[i], rc.color_ocw[i], rc.alpha_ocw[i], rc.factor0[i], rc.factor1[i], '\n');
}

void uv_lines(uint32_t count) {
  // Stops at the draw's own index count, and a vertex without readable coordinates gets no line,
  // so the numbers shown can have gaps.
  for (uint32_t k = 0; k < std::min(count, x.index_count); k++) {
    float uv[2];
    if (nv2a_pb_vertex_uv(x.indices[k], uv)) vxm_log("  [GPU]   uv[%u] = %.3f %.3f\n", k, d(uv[0]), d(uv[1]));
  }
}

}  // namespace

// out is indexed by vertex, then output, then component, so out[1][0][0] is the x position of the
// second vertex. For a vertex-program draw it must hold at least three vertices.
void nv2a_pb_draw_trace(const float (*out)[8][4], uint32_t triangles, uint64_t pixels) {
  // The low two bits of the mode tell a vertex program (2) from the fixed pipeline; the program's
  // positions and constants are shown for the former alone.
  const bool program = (x.exec_mode & 3) == 2;
  const NV2APbTexStage& st = x.stages[0];
  vxm_log("[FTRACE] %s prim %u n %u surf %08X %ux%u+%u+%u pitch %u | tex %s %08X %ux%u fmt %02X | blend %u %X/%X eq "
          "%X | z test %u func %X mask %u | tris %u px %llu\n",
          program ? "PRG" : "FIX", x.primitive, x.index_count, x.color_offset, x.clip_w, x.clip_h, x.clip_x,
          x.clip_y, x.color_pitch, st.valid ? "on" : "off", st.address, st.width, st.height, st.color_format,
          x.blend_enable, x.blend_src, x.blend_dst, x.blend_eq, x.depth_enable, x.depth_func, x.depth_mask,
          triangles, static_cast<unsigned long long>(pixels));
  if (program)
    vxm_log("[FTRACE]     v0 %g %g %g %g  v1 %g %g  v2 %g %g%c", d(out[0][0][0]), d(out[0][0][1]), d(out[0][0][2]),
            d(out[0][0][3]), d(out[1][0][0]), d(out[1][0][1]), d(out[2][0][0]), d(out[2][0][1]), '\n');
  // Until the control word has been set the combiner registers say nothing about this draw, so
  // they are left out.
  if (x.rc_control_set) combiner_lines();
  static const uint32_t WATCHED[4] = {112, 113, 114, 115};
  if (program) constant_lines("[FTRACE]     ", WATCHED, 4);
}

// Expects a batch with at least one index and three transformed vertices in out. It shows inputs,
// constants and results together, so that a wrong position can be followed back to its source.
void nv2a_pb_vertex_trace(const float (*out)[8][4]) {
  const uint32_t n = x.index_count;
  vxm_log("[VTRACE] prim %u n %u idx %u %u %u\n", x.primitive, n, x.indices[0], n > 1 ? x.indices[1] : 0u,
          n > 2 ? x.indices[2] : 0u);
  for (uint32_t i = 0; i < 16; i++) {
    const NV2APbVertexArray& a = x.arrays[i];
    // Size 0 marks an array that is switched off.
    if (!a.size) continue;
    float v[4];
    nv2a_pb_fetch_attrib(&a, x.indices[0], v);  // a failed fetch shows (0, 0, 0, 1)
    vxm_log("[VTRACE]   v%u off %08X type %u size %u stride %u = %g %g %g %g\n", i, a.address, a.type, a.size,
            a.stride, d(v[0]), d(v[1]), d(v[2]), d(v[3]));
  }
  // These are read after the batch has run, so a constant the program itself wrote shows its new
  // value.
  static const uint32_t WATCHED[8] = {58, 59, 96, 97, 112, 113, 114, 115};
  constant_lines("[VTRACE]   ", WATCHED, 8);
  for (uint32_t k = 0; k < 3; k++)
    vxm_log("[VTRACE]   out%u pos %g %g %g %g\n", k, d(out[k][0][0]), d(out[k][0][1]), d(out[k][0][2]),
            d(out[k][0][3]));
}

// The draw's state comes first, then what memory holds behind it: texture coordinates, inline
// words, arrays, raw position bytes, indices and the first decoded positions.
void nv2a_pb_verbose_draw_log(bool inline_flag) {
  const NV2APbVertexArray& pos = x.arrays[0];
  const NV2APbTexStage& st = x.stages[0];
  vxm_log("  [GPU] prim %u, %u indices, pos attr: off 0x%08X type %u size %u stride %u\n", x.primitive,
          x.index_count, pos.address, pos.type, pos.size, pos.stride);
  vxm_log("  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X swizzled %d valid %d\n", st.address, st.width,
          st.height, st.pitch, st.color_format, nv2a_pb_format_swizzled(st.color_format),
          static_cast<int>(st.valid));
  uv_lines(3);
  if (inline_flag) {
    // Each word takes exactly nine characters, a space and eight digits, so word i can be written
    // at 9 * i. Sixteen words and the final zero fill the buffer.
    char words[16 * 9 + 1] = "";
    for (uint32_t i = 0; i < std::min(x.inline_count, 16u); i++)
      snprintf(words + 9 * i, sizeof words - 9 * i, " %08X", x.inline_words[i]);
    vxm_log("  [GPU]   inline %u dwords:%s\n", x.inline_count, words);
    uv_lines(4);
    vxm_log("  [GPU]   tex: off 0x%08X %ux%u pitch %u colour 0x%02X valid %d\n", st.address, st.width, st.height,
            st.pitch, st.color_format, static_cast<int>(st.valid));
  }
  for (uint32_t i = 0; i < 16; i++) {
    const NV2APbVertexArray& a = x.arrays[i];
    if (!a.address || !a.size) continue;
    uint32_t set = 0;
    // Counts the non-zero bytes among the array's first 64. A result of 0/64 means the data is
    // blank or the address does not exist, since missing bytes read as 0.
    for (uint32_t b = 0; b < 64; b++) set += guest_byte(uint64_t(a.address) + b) != 0;
    vxm_log("  [GPU]   attr%-2u off 0x%08X type %u size %u stride %-3u  %u/64 bytes set\n", i, a.address, a.type,
            a.size, a.stride, set);
  }
  // Three characters a byte, so byte b starts at 3 * b.
  char bytes[32 * 3 + 1] = "";
  for (uint32_t b = 0; b < 32; b++)
    snprintf(bytes + 3 * b, sizeof bytes - 3 * b, " %02X", guest_byte(uint64_t(pos.address) + b));
  vxm_log("  [GPU]   bytes @0x%08X:%s\n", pos.address, bytes);
  // Seven characters apiece leave room for a space and an index of up to six digits.
  char indices[8 * 7 + 1] = "";
  size_t used = 0;
  for (uint32_t k = 0; k < std::min(x.index_count, 8u); k++)
    used += static_cast<size_t>(snprintf(indices + used, sizeof indices - used, " %u", x.indices[k]));
  vxm_log("  [GPU]   indices:%s\n", indices);
  // At most three vertices, and unlike in the vertex trace a failed fetch prints nothing instead
  // of a default position.
  for (uint32_t k = 0; k < std::min(x.index_count, 3u); k++) {
    float v[4];
    if (nv2a_pb_fetch_attrib(&pos, x.indices[k], v))
      vxm_log("  [GPU]   v[%u] = %.3f %.3f %.3f %.3f\n", x.indices[k], d(v[0]), d(v[1]), d(v[2]), d(v[3]));
  }
}
