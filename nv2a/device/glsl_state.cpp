// The shader state: its text buffer, the capture from PGRAPH with its
// diagnostic logs, and the dirty check that keeps captures rare.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "nv2a/device/glsl_private.h"
#include "nv2a/device/nv2a_texture.h"

// The record is a file format: every offset is fixed.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "states.bin is little-endian");
// Stops the build when a field moves, with the field's name as the message. A field inserted in
// the middle therefore fails at the first offset it shifts instead of silently changing the
// record's layout.
#define AT(field, off) static_assert(offsetof(PGRAPHShaderState, field) == (off), #field)
AT(vsh.surface_scale_factor, 0);
AT(vsh.packed_attrs, 4);
AT(vsh.uniform_attrs, 6);
AT(vsh.swizzle_attrs, 8);
AT(vsh.fog_enable, 10);
AT(vsh.fog_mode, 12);
AT(vsh.specular_enable, 16);
AT(vsh.separate_specular, 17);
AT(vsh.ignore_specular_alpha, 18);
AT(vsh.specular_power, 20);
AT(vsh.back_specular_power, 24);
AT(vsh.point_params_enable, 28);
AT(vsh.point_size, 32);
AT(vsh.point_params, 36);
AT(vsh.smooth_shading, 68);
AT(vsh.z_perspective, 69);
AT(vsh.fixed_function, 70);
AT(vsh.normalize, 72);
AT(vsh.texture_matrix_enable, 73);
AT(vsh.texgen, 80);
AT(vsh.foggen, 144);
AT(vsh.skinning, 148);
AT(vsh.lighting, 152);
AT(vsh.light, 156);
AT(vsh.emission_src, 188);
AT(vsh.ambient_src, 192);
AT(vsh.diffuse_src, 196);
AT(vsh.specular_src, 200);
AT(vsh.local_eye, 204);
// The program store spans 208 to 2384, which is 2176 bytes or 136 slots of 16 bytes.
// program_length sits behind it and counts slots, not bytes.
AT(vsh.program_data, 208);
AT(vsh.program_length, 2384);
AT(geom, 2388);
AT(geom.primitive_mode, 2388);
AT(geom.polygon_front_mode, 2392);
AT(geom.polygon_back_mode, 2396);
AT(geom.smooth_shading, 2400);
AT(geom.first_vertex_provoking, 2401);
AT(geom.z_perspective, 2402);
AT(geom.tri_rotation_even, 2404);
AT(geom.tri_rotation_odd, 2406);
AT(psh, 2408);
AT(psh.combiner_control, 2408);
AT(psh.stage_program, 2412);
AT(psh.other_stage_input, 2416);
AT(psh.final_inputs_0, 2420);
AT(psh.final_inputs_1, 2424);
AT(psh.rgb_inputs, 2428);
AT(psh.rgb_outputs, 2460);
AT(psh.alpha_inputs, 2492);
AT(psh.alpha_outputs, 2524);
AT(psh.point_sprite, 2556);
AT(psh.rect_tex, 2557);
AT(psh.snorm_tex, 2561);
AT(psh.compare_mode, 2565);
AT(psh.alphakill, 2581);
AT(psh.colorkey_mode, 2588);
AT(psh.conv_kernel, 2604);
AT(psh.depth24_tex, 2620);
AT(psh.dim_tex, 2624);
AT(psh.cubemap, 2640);
AT(psh.border_logical_size, 2644);
AT(psh.border_inv_real_size, 2692);
AT(psh.shadow_map, 2740);
AT(psh.shadow_depth_func, 2744);
AT(psh.alpha_test, 2748);
AT(psh.alpha_func, 2752);
AT(psh.window_clip_exclusive, 2756);
AT(psh.smooth_shading, 2757);
AT(psh.depth_clipping, 2758);
AT(psh.z_perspective, 2759);
AT(psh.zeta_format, 2760);
AT(psh.depth_format, 2764);
#undef AT
// The three parts lie back to back: 2388 + 20 + 360 = 2768, so there is no padding between them or
// after the last one.
static_assert(sizeof(PGRAPHVshState) == 2388 && sizeof(PGRAPHGeomState) == 20 &&
              sizeof(PGRAPHPshState) == 360 && sizeof(PGRAPHShaderState) == 2768);
static_assert(sizeof(PGRAPHVshGlslOptions) == 8 && sizeof(PGRAPHPshGlslOptions) == 8);

// ---- Text -----------------------------------------------------------------------------

namespace {

// Makes room for `more` characters plus the terminator, which len does not count. With len 250 and
// cap 256, asking for 10 needs 261 bytes and doubles cap to 512. The buffer may move, so a pointer
// into t->data taken before the call must not be used after it.
void reserve(PGRAPHShaderText* t, size_t more) {
  if (t->len + more + 1 <= t->cap) return;
  size_t cap = std::max<size_t>(t->cap * 2, 256);
  while (cap < t->len + more + 1) cap *= 2;
  // On a fresh text data is null, and realloc then acts as malloc.
  char* data = static_cast<char*>(realloc(t->data, cap));
  if (!data) abort();  // shader texts are kilobytes; no memory left means no process either
  t->data = data;
  t->cap = cap;
}

// Formats in two passes: the first measures the result without writing, the second writes it
// behind the current text. An empty result or a formatting error leaves the text as it was.
// Arguments must not point into t's own buffer, since reserve may move it between the passes.
void append_vfmt(PGRAPHShaderText* t, const char* fmt, va_list ap) {
  va_list again;
  // The measuring pass uses up `ap`, so the writing pass needs its own copy.
  va_copy(again, ap);
  const int n = vsnprintf(nullptr, 0, fmt, ap);
  if (n > 0) {
    reserve(t, static_cast<size_t>(n));
    // The size includes the terminator, which vsnprintf writes itself; the old terminator is
    // overwritten by the first new character.
    vsnprintf(t->data + t->len, static_cast<size_t>(n) + 1, fmt, again);
    t->len += static_cast<size_t>(n);
  }
  va_end(again);
}

}  // namespace

// Returns an empty, terminated text holding one reference, which the caller gives back with
// pgraph_shader_text_unref. It does not return null, because running out of memory aborts.
PGRAPHShaderText* pgraph_shader_text_new(void) {
  auto* t = static_cast<PGRAPHShaderText*>(calloc(1, sizeof(PGRAPHShaderText)));
  if (!t) abort();
  t->refcount = 1;
  // Asking for 0 more characters still allocates the first 256 bytes, as the terminator needs a
  // place; without it the next line would write through null.
  reserve(t, 0);
  t->data[0] = '\0';
  return t;
}

PGRAPHShaderText* pgraph_shader_text_new_str(const char* s) {
  PGRAPHShaderText* t = pgraph_shader_text_new();
  pgraph_shader_text_append(t, s);
  return t;
}

PGRAPHShaderText* pgraph_shader_text_new_fmt(const char* fmt, ...) {
  PGRAPHShaderText* t = pgraph_shader_text_new();
  va_list ap;
  va_start(ap, fmt);
  append_vfmt(t, fmt, ap);
  va_end(ap);
  return t;
}

// `s` must be terminated and must not point into t's own buffer, which reserve may move before the
// copy.
void pgraph_shader_text_append(PGRAPHShaderText* t, const char* s) {
  const size_t n = strlen(s);
  reserve(t, n);
  // Copies n + 1 bytes so that the terminator comes along and the text stays a valid C string.
  memcpy(t->data + t->len, s, n + 1);
  t->len += n;
}

void pgraph_shader_text_append_fmt(PGRAPHShaderText* t, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  append_vfmt(t, fmt, ap);
  va_end(ap);
}

// Hands back the same pointer, not a copy, so an append through one holder shows up for the
// others. Each call needs a matching unref.
PGRAPHShaderText* pgraph_shader_text_ref(PGRAPHShaderText* t) {
  t->refcount++;
  return t;
}

// Accepts null. The buffer and the struct go together when the last reference is dropped.
void pgraph_shader_text_unref(PGRAPHShaderText* t) {
  if (!t || --t->refcount > 0) return;
  free(t->data);
  free(t);
}

// ---- Capture --------------------------------------------------------------------------

namespace {

using namespace nv2a_glsl;

// The process-wide "printed once" lists of the logs; FIFO thread only.
struct Logs {
  // The sets hold the keys of the lines already printed; the log functions cap their sizes, so a
  // long run can't flood stderr.
  std::unordered_set<uint32_t> psc;
  std::unordered_set<uint64_t> sprite, bump;
  // Fog and light remember just the last record printed, not all of them, so a game that
  // alternates between two settings prints at each switch.
  bool fog_printed;
  uint32_t fog[5];
  bool light_printed;
  // 56 words: two registers, two colours of three words, then six words for each of eight lights.
  // log_light takes the size of its own record from this array.
  uint32_t light[2 + 6 + 8 * 6];
};
// Created at the first call; the empty braces zero the printed flags, which the first comparison
// in log_fog and log_light relies on.
Logs& logs() {
  static Logs* l = new Logs{};  // kept to the process end, like the lines it stands for
  return *l;
}

// Looked up at every capture, so a log can be switched on in a running game.
bool log_on(const char* name) { return getenv(name) != nullptr; }

void log_psc(const NV2APgraphState* pg) {
  Logs& l = logs();
  // The register array is indexed by byte offset, so the neighbour of a register is at + 4, not +
  // 1.
  const uint32_t* r = pg->regs;
  // The key mixes three registers and wraps at 32 bits. A change in the other printed registers
  // alone yields no new line, and two settings whose keys collide share one.
  const uint32_t key = 31u * r[COMBINE_COLOR_I] + 7u * r[COMBINE_FACTOR0] + r[COMBINE_CTL];
  // The size is tested first, so a full set takes no more keys. insert reports false in `second`
  // for a key that is already there.
  if (l.psc.size() >= 64 || !l.psc.insert(key).second) return;
  fprintf(stderr,
          "[PSH] consts: stage0 rgb in %08X out %08X ctl %08X c0 %08X %08X c1 %08X %08X final "
          "%08X %08X\n",
          r[COMBINE_COLOR_I], r[COMBINE_COLOR_O], r[COMBINE_CTL], r[COMBINE_FACTOR0],
          r[COMBINE_FACTOR0 + 4], r[COMBINE_FACTOR1], r[COMBINE_FACTOR1 + 4], r[FINAL_CONST0],
          r[FINAL_CONST1]);
}

void log_sprite(const NV2APgraphState* pg, const PGRAPHPshState* psh) {
  Logs& l = logs();
  const unsigned stages = combiner_stage_count(psh->combiner_control);
  uint64_t key = uint64_t{psh->combiner_control} << 32 | psh->stage_program;
  for (unsigned k = 0; k < stages; k++) {
    // Only stages below the combiner count enter the key; multiplying at each step makes the order
    // of the stages matter.
    key = key * 131 + 7ull * psh->rgb_inputs[k] + psh->alpha_inputs[k];
  }
  if (l.sprite.size() >= 32 || !l.sprite.insert(key).second) return;
  char line[1024];
  // n is the running end of the line. snprintf returns the length it wanted, so the buffer must
  // hold the longest line, or `sizeof line - n` would wrap. Eight stages of about 46 characters
  // after a head of about 100 come to some 470, well under 1024.
  int n =
      snprintf(line, sizeof line,
               "[PSH] sprite: stage program %08X combinectl %08X final %08X %08X tex enabled",
               psh->stage_program, psh->combiner_control, psh->final_inputs_0, psh->final_inputs_1);
  for (unsigned i = 0; i < 4; i++) {
    n += snprintf(line + n, sizeof line - n, " %u", pg->regs[TEX_CTL0 + 4 * i] >> 30 & 1);
  }
  for (unsigned k = 0; k < stages; k++) {
    n += snprintf(line + n, sizeof line - n, " | %u rgb %08X>%08X a %08X>%08X", k,
                  psh->rgb_inputs[k], psh->rgb_outputs[k], psh->alpha_inputs[k],
                  psh->alpha_outputs[k]);
  }
  fprintf(stderr, "%s\n", line);
}

// Prints one line per new pairing of stage program and the four texture formats, whether or not a
// stage uses bump mapping.
void log_bump(const NV2APgraphState* pg, const PGRAPHPshState* psh) {
  Logs& l = logs();
  uint32_t f[4];
  uint64_t key = psh->stage_program;
  for (unsigned i = 0; i < 4; i++) {
    f[i] = pg->regs[TEX_FMT + 4 * i] >> 8 & 0x7F;
    key = key * 131 + f[i];
  }
  if (l.bump.size() >= 64 || !l.bump.insert(key).second) return;
  fprintf(stderr, "[PSH] stage program %08X formats %02X %02X %02X %02X\n", psh->stage_program,
          f[0], f[1], f[2], f[3]);
}

void log_fog(const NV2APgraphState* pg) {
  Logs& l = logs();
  const uint32_t* r = pg->regs;
  const uint32_t rec[5] = {r[CONTROL_3], r[XF_MODE], r[FOG_PARAM0], r[FOG_PARAM1], r[FOG_COLOR]};
  // Compares the five register words with the last ones printed. The plane printed below is not
  // part of the record, so a change in it alone prints nothing.
  if (l.fog_printed && memcmp(rec, l.fog, sizeof rec) == 0) return;
  l.fog_printed = true;
  memcpy(l.fog, rec, sizeof rec);
  const uint32_t* plane = pg->vertex_constants[57];
  fprintf(stderr,
          "[NV2AFOG] ff %d enable %u mode %u gen %u param %g %g color %08X plane %g %g %g %g\n",
          r[XF_MODE] < 0x40000000u, rec[0] >> 8 & 1, rec[0] >> 16 & 7, rec[1] >> 22 & 7,
          as_float(rec[2]), as_float(rec[3]), rec[4], as_float(plane[0]), as_float(plane[1]),
          as_float(plane[2]), as_float(plane[3]));
}

void log_light(const NV2APgraphState* pg) {
  Logs& l = logs();
  const uint32_t* r = pg->regs;
  const PGRAPHKelvinState& k = pg->kelvin;
  uint32_t rec[sizeof l.light / 4];
  rec[0] = r[XF_LIGHTING];
  rec[1] = r[XF_MODE];
  memcpy(rec + 2, k.ltctxa[17], 12);
  memcpy(rec + 5, k.ltctxa[19], 12);
  // Lights that are switched off are recorded too, so a change in one of them also brings a new
  // print, though the loop below leaves it out.
  for (unsigned i = 0; i < 8; i++) {
    memcpy(rec + 8 + 6 * i, k.ltctxb[6 * i], 12);
    memcpy(rec + 11 + 6 * i, k.ltctxb[6 * i + 1], 12);
  }
  // With bit 31 of XF_LIGHTING clear nothing is printed and the last record stays, so switching
  // lighting off and back on unchanged does not repeat the lines.
  if (!(rec[0] >> 31) || (l.light_printed && memcmp(rec, l.light, sizeof rec) == 0)) return;
  l.light_printed = true;
  memcpy(l.light, rec, sizeof rec);
  fprintf(stderr,
          "[NV2ALIGHT] csv0c %08X csv0d %08X amb %g %g %g emis %g %g %g src e%u a%u d%u s%u\n",
          rec[0], rec[1], as_float(rec[2]), as_float(rec[3]), as_float(rec[4]), as_float(rec[5]),
          as_float(rec[6]), as_float(rec[7]), rec[0] >> 25 & 3, rec[0] >> 23 & 3, rec[0] >> 21 & 3,
          rec[0] >> 19 & 3);
  for (unsigned i = 0; i < 8; i++) {
    // Two bits per light: light 3 sits in bits 6 and 7.
    const uint32_t kind = rec[1] >> (2 * i) & 3;
    if (kind == 0) continue;
    const uint32_t* a = rec + 8 + 6 * i;
    fprintf(stderr, "            light %u kind %u amb %g %g %g dif %g %g %g\n", i, kind,
            as_float(a[0]), as_float(a[1]), as_float(a[2]), as_float(a[3]), as_float(a[4]),
            as_float(a[5]));
  }
}

// Fields 3 bits wide at `first` + 3 c for the coordinates S, T, R, Q.
void texgen_of(uint32_t reg, unsigned first, uint32_t out[4]) {
  // With `first` 20 the fields start at bits 20, 23, 26 and 29, so Q ends exactly at bit 31.
  for (unsigned c = 0; c < 4; c++) out[c] = reg >> (first + 3 * c) & 7;
}

}  // namespace

// Expects *v zeroed. Settings that don't apply, such as the fog mode with fog off or the lights
// with lighting off, are left at 0, so leftover register values there don't make two equal states
// look different.
void pgraph_glsl_set_vsh_state(NV2APgraphState* pg, PGRAPHVshState* v) {
  const uint32_t* r = pg->regs;
  const PGRAPHKelvinState& k = pg->kelvin;
  const uint32_t mode = r[XF_MODE], lit = r[XF_LIGHTING], c3 = r[CONTROL_3];
  v->surface_scale_factor = surface_scale(pg);
  v->packed_attrs = k.packed_attr_mask;
  v->uniform_attrs = k.uniform_attr_mask;
  v->swizzle_attrs = k.swizzle_attr_mask;
  v->fog_enable = c3 >> 8 & 1;
  if (v->fog_enable) v->fog_mode = c3 >> 16 & 7;
  v->specular_enable = lit >> 16 & 1;
  v->separate_specular = lit >> 18 & 1;
  // The register bit has the opposite sense: a clear bit 17 sets this field.
  v->ignore_specular_alpha = !(lit >> 17 & 1);
  v->specular_power = k.specularPower;
  v->back_specular_power = k.backSpecularPower;
  v->point_params_enable = mode >> 25 & 1;
  // The register counts eighths: a raw 20 becomes 2.5.
  v->point_size = static_cast<float>(r[POINT_SIZE]) * 0.125f;
  if (v->point_params_enable) memcpy(v->point_params, k.pointParams, sizeof v->point_params);
  v->smooth_shading = c3 >> 7 & 1;
  v->z_perspective = r[CONTROL_0] >> 23 & 1;
  // True when the top two bits of XF_MODE are both 0.
  v->fixed_function = mode < 0x40000000u;
  v->ambient_src = lit >> 23 & 3;
  v->diffuse_src = lit >> 21 & 3;
  v->specular_src = lit >> 19 & 3;
  v->local_eye = lit >> 30 & 1;
  if (v->fixed_function) {
    v->normalize = lit >> 27 & 1;
    for (unsigned i = 0; i < 4; i++) v->texture_matrix_enable[i] = k.texmat_enable[i];
    // Each register serves two texture stages, the first from bit 4 and the second from bit 20.
    texgen_of(r[XF_TEXGEN_01], 4, v->texgen[0]);
    texgen_of(r[XF_TEXGEN_01], 20, v->texgen[1]);
    texgen_of(r[XF_TEXGEN_23], 4, v->texgen[2]);
    texgen_of(r[XF_TEXGEN_23], 20, v->texgen[3]);
    if (v->fog_enable) v->foggen = mode >> 22 & 7;
    v->skinning = mode >> 26 & 7;
    v->lighting = lit >> 31 & 1;
    if (v->lighting) {
      for (unsigned i = 0; i < 8; i++) v->light[i] = mode >> (2 * i) & 3;
    }
    v->emission_src = lit >> 25 & 3;
    // Leaves program_data and program_length at 0, as fixed function has no program.
    return;
  }
  // The program runs from the start slot to its final slot or the store's end.
  for (uint32_t slot = lit >> 8 & 0xFF; slot < PGRAPH_VSH_PROGRAM_SLOTS; slot++) {
    // Slots are packed to the front: a program starting at slot 10 with its end mark in slot 12 is
    // stored at 0 to 2 with program_length 3. The count goes up from the caller's zero. A start
    // slot beyond the store gives length 0, since the loop does not run.
    memcpy(v->program_data[v->program_length++], k.program_slots[slot], 16);
    // Bit 0 of the fourth word marks the final slot; it is tested after the copy, so that slot is
    // included.
    if (k.program_slots[slot][3] & 1) break;
  }
}

// Expects *g zeroed. The rotation codes come from the renderer, and stay 0 when it offers no
// properties or the primitive is not one of the triangle kinds below.
void pgraph_glsl_set_geom_state(NV2APgraphState* pg, PGRAPHGeomState* g) {
  const uint32_t* r = pg->regs;
  g->primitive_mode = pg->open_primitive;
  g->polygon_front_mode = r[SETUP_RASTER] & 3;
  g->polygon_back_mode = r[SETUP_RASTER] >> 2 & 3;
  g->smooth_shading = r[CONTROL_3] >> 7 & 1;
  g->first_vertex_provoking = r[CONTROL_3] & 1;
  g->z_perspective = r[CONTROL_0] >> 23 & 1;
  auto props = pgraph_ops(pg->renderer).get_gpu_properties;
  if (!props) return;
  // Rotation codes: triangles; strip even; strip odd; fan.
  const auto* codes = static_cast<const int16_t*>(props());
  if (!codes) return;
  switch (g->primitive_mode) {
    case PRIM_TRIANGLES: g->tri_rotation_even = g->tri_rotation_odd = codes[0]; break;
    case PRIM_TRIANGLE_STRIP:
      // Winding flips from one triangle of a strip to the next, so even and odd triangles have
      // codes of their own; the other kinds use one code for both.
      g->tri_rotation_even = codes[1];
      g->tri_rotation_odd = codes[2];
      break;
    case PRIM_TRIANGLE_FAN:
    case PRIM_POLYGON: g->tri_rotation_even = g->tri_rotation_odd = codes[3]; break;
    default: break;
  }
}

// Expects *p zeroed: unused combiner stages and disabled textures are skipped, not cleared.
void pgraph_glsl_set_psh_state(NV2APgraphState* pg, PGRAPHPshState* p) {
  const uint32_t* r = pg->regs;
  p->combiner_control = r[COMBINE_CTL];
  p->stage_program = r[SHADER_PROG];
  p->other_stage_input = r[SHADER_CTL];
  p->final_inputs_0 = r[FINAL_COMBINER0];
  p->final_inputs_1 = r[FINAL_COMBINER1];
  const unsigned stages = combiner_stage_count(p->combiner_control);
  for (unsigned k = 0; k < stages; k++) {
    p->rgb_inputs[k] = r[COMBINE_COLOR_I + 4 * k];
    p->rgb_outputs[k] = r[COMBINE_COLOR_O + 4 * k];
    p->alpha_inputs[k] = r[COMBINE_ALPHA_I + 4 * k];
    p->alpha_outputs[k] = r[COMBINE_ALPHA_O + 4 * k];
  }
  p->point_sprite = r[SETUP_RASTER] >> 9 & 1;
  for (unsigned i = 0; i < 4; i++) {
    // Four bits per texture stage, one per coordinate: stage 2, coordinate 1 is bit 9.
    for (unsigned j = 0; j < 4; j++) p->compare_mode[i][j] = r[SHADOW_COMPARE] >> (4 * i + j) & 1;
    const uint32_t ctl0 = r[TEX_CTL0 + 4 * i], fmt = r[TEX_FMT + 4 * i];
    const uint32_t mode = p->stage_program >> (5 * i) & 0x1F;
    // Modes 0 and 4 read no texture.
    if ((mode & 0x1B) == 0 || !(ctl0 >> 30 & 1)) continue;
    const uint32_t format = fmt >> 8 & 0x7F;
    // May be null for a format it does not know; the two fields below are then false.
    const NV2AColorFormatInfo* info = nv2a_color_format_info(format);
    p->rect_tex[i] = info && info->linear;
    p->shadow_map[i] = info && info->depth;
    p->depth24_tex[i] = format == 0x2E || format == 0x2F;
    p->snorm_tex[i] = format == NV2A_TEX_FMT_R6G5B5 || pgraph_texture_is_signed_bump(pg, i);
    p->alphakill[i] = ctl0 >> 2 & 1;
    p->colorkey_mode[i] = ctl0 & 3;
    const uint32_t filter = r[TEX_FILTER + 4 * i];
    // The kernel bits count only when the filter field is 7; otherwise they are dropped, so they
    // can't split equal states.
    p->conv_kernel[i] = (filter >> 16 & 0x3F) == 7 ? filter >> 13 & 7 : 0;
    p->dim_tex[i] = fmt >> 6 & 3;
    p->cubemap[i] = fmt >> 2 & 1;
    // Border sizes are filled in when bit 3 is clear and the texture is neither a cube map nor
    // linear. rect_tex and cubemap must therefore be set before this test.
    if (!(fmt >> 3 & 1) && !p->cubemap[i] && !p->rect_tex[i]) {
      for (unsigned c = 0; c < 3; c++) {
        const uint32_t e = fmt >> (20 + 4 * c) & 0xF;
        p->border_logical_size[i][c] = static_cast<float>(1u << e);
        // The size fields are powers of two. The real size is twice the logical one but at least
        // 16: e = 5 gives 32 and 1/64, while e = 2 gives 4 and 1/16, where doubling alone would
        // give 1/8.
        p->border_inv_real_size[i][c] = e < 3 ? 1.0f / 16 : 1.0f / static_cast<float>(2u << e);
      }
    }
  }
  p->shadow_depth_func = r[SHADOW_FUNC] & 7;
  p->alpha_test = r[CONTROL_0] >> 12 & 1;
  p->alpha_func = r[CONTROL_0] >> 8 & 0xF;
  p->window_clip_exclusive = r[SETUP_RASTER] >> 31 & 1;
  p->smooth_shading = r[CONTROL_3] >> 7 & 1;
  p->depth_clipping = !(r[DEPTH_CLAMP] >> 4 & 1);
  p->z_perspective = r[CONTROL_0] >> 23 & 1;
  p->zeta_format = pg->surface_layout.zeta_format;
  const uint32_t float_z = r[SETUP_RASTER] >> 29 & 1;
  switch (p->zeta_format) {
    // Bit 29 of SETUP_RASTER adds 2 to the base code: format 1 gives 1 or 3, format 2 gives 0 or
    // 2.
    case 1: p->depth_format = 1 + 2 * float_z; break;
    case 2: p->depth_format = 2 * float_z; break;
    // depth_format stays 0 here, the same value format 2 gives without the float bit.
    default: fprintf(stderr, "Unknown zeta surface format: 0x%x\n", p->zeta_format); break;
  }
}

// Takes a full snapshot by running the three setters on one zeroed state, then the logs on the
// result. It clears program_changed, which would otherwise make the dirty check ask for a capture
// each time; the dirty register bits are not cleared here.
PGRAPHShaderState pgraph_glsl_get_shader_state(NV2APgraphState* pg) {
  pg->kelvin.program_changed = false;
  PGRAPHShaderState s;
  // Zeroes the padding as well as the fields, which `= {}` need not do. The setters depend on it
  // for what they skip, and program_length is counted up from it.
  memset(&s, 0, sizeof s);
  pgraph_glsl_set_vsh_state(pg, &s.vsh);
  pgraph_glsl_set_geom_state(pg, &s.geom);
  pgraph_glsl_set_psh_state(pg, &s.psh);

  if (log_on("NV2A_PSC_LOG")) log_psc(pg);
  // The decoded state is tested before the environment, so the lookup is skipped for draws without
  // point sprites.
  if (s.psh.point_sprite && log_on("NV2A_SPRITE_LOG")) log_sprite(pg, &s.psh);
  if (log_on("NV2A_BUMP_LOG")) {
    log_bump(pg, &s.psh);
    for (unsigned i = 0; i < 4; i++) {
      // Has no printed-once list, so it repeats at each capture while the log is on.
      if (s.psh.snorm_tex[i]) fprintf(stderr, "[BUMP] stage %u: R6G5B5 (signed) texture\n", i);
    }
  }
  if (log_on("VXM_NV2A_FOGLOG")) log_fog(pg);
  if (s.vsh.fixed_function && log_on("VXM_NV2A_LIGHTLOG")) log_light(pg);
  return s;
}

// ---- Dirty check ----------------------------------------------------------------------

namespace {

// The dirty map keeps register r as bit (r & 0xFF) / 4 of word r >> 8; every
// register the check looks at lies in words 0x0F, 0x18, 0x19 and 0x1A, so it
// tests four masked words instead of some fifty bits one by one.
struct DirtyMasks {
  uint64_t word[4];  // 0x0F, 0x18, 0x19, 0x1A
};
// Maps the pages to array slots: 0x0F to 0, 0x18 to 1, 0x19 to 2 and 0x1A to 3. A register on
// another page has no slot of its own, so the table must grow before one is added.
constexpr unsigned dirty_slot(uint32_t reg) { return reg >> 8 == 0x0F ? 0 : (reg >> 8) - 0x17; }
// A page of 256 bytes holds 64 four-byte registers, one per bit of the word: offset 0x8C is bit
// 35. The 1 must be 64 bits wide for the upper half.
constexpr uint64_t dirty_bit(uint32_t reg) { return 1ull << ((reg & 0xFF) / 4); }

// Built at compile time from the registers that count in any state. The per-stage combiner
// registers are missing on purpose, as the check adds them according to the stage count.
constexpr DirtyMasks kDirtyFixed = [] {
  DirtyMasks m{};
  const uint32_t regs[] = {COMBINE_CTL,  FINAL_COMBINER0, FINAL_COMBINER1, CONTROL_0,
                           CONTROL_3,    XF_LIGHTING,     XF_MODE,         XF_TEXGEN_01,
                           XF_TEXGEN_23, POINT_SIZE,      SETUP_RASTER,    SHADOW_COMPARE,
                           SHADER_CTL,   SHADER_PROG,     SHADOW_FUNC,     DEPTH_CLAMP};
  for (uint32_t r : regs) m.word[dirty_slot(r)] |= dirty_bit(r);
  for (uint32_t i = 0; i < 4; i++) {
    for (uint32_t base : {TEX_CTL0, TEX_FILTER, TEX_FMT}) {
      m.word[dirty_slot(base + 4 * i)] |= dirty_bit(base + 4 * i);
    }
  }
  return m;
}();
// The check names its words by number, so this ties those numbers to the registers' pages: moving
// a constant to another page stops the build.
static_assert(dirty_slot(COMBINE_ALPHA_I) == 1 && dirty_slot(COMBINE_COLOR_I) == 2 &&
              dirty_slot(DEPTH_CLAMP) == 3);

}  // namespace

// Returns true when `s`, the last captured state, may no longer match and a new capture is due.
// The cheap flag and register bits come first, then the values compared one by one.
bool pgraph_glsl_check_shader_state_dirty(NV2APgraphState* pg, const PGRAPHShaderState* s) {
  if (pg->kelvin.program_changed) return true;
  // The combiner registers of the stages below the count.
  const uint64_t stages = (1ull << combiner_stage_count(pg->regs[COMBINE_CTL])) - 1;
  const uint64_t* d = pg->dirty_regs;
  // A count of 3 gives the mask 0b111, moved to the bit of each group's first register. Writes to
  // stages beyond the count cause no capture; a change of the count itself is caught through
  // COMBINE_CTL in the fixed masks.
  const uint64_t w18 = kDirtyFixed.word[1] | stages << (COMBINE_ALPHA_I & 0xFF) / 4 |
                       stages << (COMBINE_ALPHA_O & 0xFF) / 4;
  const uint64_t w19 = kDirtyFixed.word[2] | stages << (COMBINE_COLOR_I & 0xFF) / 4 |
                       stages << (COMBINE_COLOR_O & 0xFF) / 4;
  if ((d[0x0F] & kDirtyFixed.word[0]) | (d[0x18] & w18) | (d[0x19] & w19) |
      (d[0x1A] & kDirtyFixed.word[3])) {
    return true;
  }
  const PGRAPHKelvinState& k = pg->kelvin;
  // The attribute masks, the open primitive and the zeta format are plain fields of pg without a
  // dirty bit, so they are compared with the captured values directly.
  if (s->vsh.uniform_attrs != k.uniform_attr_mask || s->vsh.swizzle_attrs != k.swizzle_attr_mask ||
      s->vsh.packed_attrs != k.packed_attr_mask || s->geom.primitive_mode != pg->open_primitive ||
      s->vsh.surface_scale_factor != surface_scale(pg) ||
      s->psh.zeta_format != pg->surface_layout.zeta_format) {
    return true;
  }
  // A program state keeps its texture-matrix switches 0, so they are compared
  // only for fixed function; else a leftover switch would force a capture on
  // every draw.
  if (s->vsh.fixed_function) {
    for (unsigned i = 0; i < 4; i++) {
      if (k.texmat_enable[i] != (s->vsh.texture_matrix_enable[i] != 0)) return true;
    }
  }
  return false;
}

// The range test depends on the order of the primitive constants, so inserting or moving one
// changes the answer. A polygon counts only when its front mode is not 1; the back mode plays no
// part.
bool pgraph_glsl_need_geom(const PGRAPHGeomState* g) {
  if (g->primitive_mode >= PRIM_LINES && g->primitive_mode <= PRIM_QUAD_STRIP) return true;
  return g->primitive_mode == PRIM_POLYGON && g->polygon_front_mode != 1;
}
