// The CPU executor's report: guest-memory peeks and what the executor has
// counted. Peeks read only guest memory that exists.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

namespace {

// Builds a diagnostic text report for the emulated GPU. One public entry point reads environment
// variables to choose optional memory peeks and searches, then logs counters that live in shared
// globals, most reached through this alias. Guest memory is touched through two routes: single
// reads that check their own address, and scans that take a bound once and then read unchecked
// below it. A small static record carries flip count, time and a done flag from one report to the
// next, so the frame rate describes the interval between two calls.
NV2APbExecState& x = g_nv2a_pb;

// Base 0 lets each piece choose its notation: "0x1000,,16" gives 4096 and 16, because strtok_r
// skips empty pieces. A piece that is no number becomes 0, a leading 0 means octal, and text
// beyond 255 characters is cut off.
std::vector<uint32_t> split_numbers(const char* text) {
  std::vector<uint32_t> out;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", text);
  char* save = nullptr;
  for (char* piece = strtok_r(buf, ",", &save); piece; piece = strtok_r(nullptr, ",", &save))
    out.push_back(static_cast<uint32_t>(strtoul(piece, nullptr, 0)));
  return out;
}

// Leaves *out untouched on failure, so callers must test the result before using the word. Copying
// with memcpy lets va be unaligned.
bool read_word(uint32_t va, uint32_t* out) {
  if (!xbox_guest_fits(va, 4)) return false;
  memcpy(out, static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + va, 4);
  return true;
}

void peek() {
  const char* text = getenv("RECOMP_PEEK");
  if (!text) return;
  for (uint32_t va : split_numbers(text)) {
    uint32_t w;
    if (va < 0x1000 || va > 0x3FFFFFF || !read_word(va, &w)) continue;
    float f;
    // Reinterprets the bits rather than converting the value, so 0x3F800000 prints as 1.
    memcpy(&f, &w, 4);
    vxm_log("  [PEEK] 0x%08X = %08X  (%g)\n", va, w, static_cast<double>(f));
  }
}

bool guest_pointer(uint32_t s) { return s >= 0x1000 && s <= 0x3FFFFFB; }

// For "0x10000,0x8,0x4", reads the word at 0x10000, adds 8, reads the word there, adds 4, and
// finally logs the word at that last address. The first number is only a start; each later one
// costs one dereference.
void peek_chain() {
  const char* text = getenv("RECOMP_PEEK_CHAIN");
  if (!text) return;
  const std::vector<uint32_t> pieces = split_numbers(text);
  if (pieces.empty()) return;
  uint32_t s = pieces[0];
  vxm_log("  [CHAIN] start 0x%08X\n", s);
  for (size_t k = 1; k < pieces.size(); k++) {
    uint32_t w;
    if (!guest_pointer(s) || !read_word(s, &w)) {
      vxm_log("  [CHAIN] step %d: 0x%08X is not a guest pointer -- chain ends\n", static_cast<int>(k), s);
      return;
    }
    // The sum wraps at 32 bits, so an offset of 0xFFFFFFFC steps back by 4.
    s = w + pieces[k];
    vxm_log("  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", static_cast<int>(k), pieces[k], s);
  }
  uint32_t w;
  if (guest_pointer(s) && read_word(s, &w)) vxm_log("  [CHAIN] final value at 0x%08X = 0x%08X\n", s, w);
}

// Words of guest RAM from 0x1000 up to `last_end` (exclusive), as far as RAM exists.
uint32_t ram_words(uint32_t last_end) {
  // The result is an exclusive word index counted from address 0, not from 0x1000. Scans therefore
  // start at 1024 (0x1000 / 4), and a result of 0 keeps their loops from running.
  const uint32_t room = xbox_guest_room(0x1000);
  // Added in 64 bits so that a large room cannot wrap the end round to a small address.
  const uint64_t end = std::min<uint64_t>(uint64_t(0x1000) + room, last_end);
  return end > 0x1000 ? static_cast<uint32_t>(end / 4) : 0;
}

// Does no range check: j must lie below a bound obtained from ram_words.
uint32_t ram_word(uint32_t j) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + 4 * uint64_t(j), 4);
  return w;
}

// The buffer holds 16 words of 9 characters plus the terminator, so n must not exceed 16. Each
// piece overwrites the terminator of the one before.
void print_words(uint32_t j, uint32_t n) {
  char line[16 * 9 + 1] = "";
  for (uint32_t k = 0; k < n; k++) snprintf(line + 9 * k, sizeof line - 9 * k, " %08X", ram_word(j + k));
  vxm_log("  [GPU]   0x%08X:%s\n", 4 * j, line);
}

// Starts zeroed as a static object; last_ms of 0 means there is no earlier sample to measure from.
struct Report {
  bool quad_done;
  uint32_t last_flips;
  uint64_t last_ms;
};
Report rep;

}  // namespace

void nv2a_pb_find_nan_matrices(void) {
  vxm_log("[GPU] searching guest RAM for NaN matrices...\n");
  const uint32_t end = ram_words(0x3FFFFAC + 64);
  uint32_t finds = 0;
  // Requiring j + 16 <= end keeps both the comparison and the 16-word print inside RAM.
  for (uint32_t j = 1024; j + 16 <= end && finds < 10; j++) {
    // Compares bit patterns because a NaN never equals itself as a float. Only this one NaN
    // encoding, three times in a row, counts as a match.
    if (ram_word(j) == 0xFFC00000u && ram_word(j + 1) == 0xFFC00000u && ram_word(j + 2) == 0xFFC00000u) {
      print_words(j, 16);
      finds++;
      // Together with the loop's own increment this moves on 16 words, so one printed block is not
      // reported again.
      j += 15;
    }
  }
  if (!finds) vxm_log("  [GPU]   none in RAM -- the NaNs are computed into registers, not stored\n");
}

void nv2a_pb_find_screen_quad(void) {
  vxm_log("[GPU] searching guest RAM for 640.0f/480.0f pairs...\n");
  const uint32_t end = ram_words(0x3FFFFDC + 32);
  uint32_t finds = 0;
  for (uint32_t j = 1024; j + 8 <= end && finds < 12; j++) {
    const uint32_t w = ram_word(j);
    // These are the bits of 640.0f and 480.0f. A window opens at either one, so their order in
    // memory does not matter.
    if (w != 0x44200000u && w != 0x43F00000u) continue;
    bool w640 = false, h480 = false;
    for (uint32_t k = 0; k < 8; k++) {
      w640 |= ram_word(j + k) == 0x44200000u;
      h480 |= ram_word(j + k) == 0x43F00000u;
    }
    // A lone value advances the scan by just one word, so a pair starting slightly later is still
    // found.
    if (w640 && h480) {
      print_words(j, 8);
      finds++;
      j += 7;
    }
  }
  if (!finds) vxm_log("  [GPU]   none found -- the quad is not in RAM in that form\n");
}

namespace {

// The highest counts first, reordering the table in place.
void unhandled_top() {
  const int shown = getenv("RECOMP_PB_UNHANDLED_ALL") ? x.unhandled_entries : 10;
  for (int i = 0; i < x.unhandled_entries && i < shown; i++) {
    int best = i;
    for (int j = i + 1; j < x.unhandled_entries; j++)
      if (x.unhandled[j].count > x.unhandled[best].count) best = j;
    const NV2APbUnhandled e = x.unhandled[best];
    x.unhandled[best] = x.unhandled[i];
    x.unhandled[i] = e;
    float f;
    memcpy(&f, &e.last, 4);
    vxm_log("  [GPU]   0x%04X x%-8u last=0x%08X (%.4f)\n", e.method, e.count, e.last, static_cast<double>(f));
  }
}

// A title and one piece per recorded value of a set of at most 16.
template <typename Piece>
void set_line(const char* title, const uint32_t* set, uint32_t count, Piece piece) {
  char line[16 * 24 + 1] = "";
  size_t used = 0;
  // snprintf returns the length it wanted, so used can pass the end of the buffer; this test stops
  // the loop before the remaining size would underflow.
  for (uint32_t i = 0; i < count && used < sizeof line; i++)
    used += static_cast<size_t>(piece(line + used, sizeof line - used, set[i]));
  vxm_log("%s%s\n", title, line);
}

}  // namespace

void nv2a_pb_exec_report(void) {
  peek();
  peek_chain();
  if (getenv("RECOMP_FIND_NAN")) nv2a_pb_find_nan_matrices();
  if (getenv("RECOMP_FIND_QUAD") && !rep.quad_done) {
    // Set whether or not anything is found, so this scan runs once per process, while the NaN
    // search repeats with each report.
    rep.quad_done = true;
    nv2a_pb_find_screen_quad();
  }
  // Processor time, as the frame rate of the diagnostic path has always been measured.
  const uint64_t ms = static_cast<uint64_t>(clock()) * 1000 / CLOCKS_PER_SEC;
  // Skips the first report and any interval too short to register, which would divide by zero. For
  // example, 30 flips over 500 ms of processor time give 60.00 fps.
  if (rep.last_ms && ms > rep.last_ms)
    vxm_log("[GPU] %.2f fps (%u flips)%c", (x.flip_count - rep.last_flips) * 1000.0 / static_cast<double>(ms - rep.last_ms),
            x.flip_count, '\n');
  rep.last_flips = x.flip_count;
  rep.last_ms = ms;
  vxm_log("[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct)\n",
          x.color_offset, x.color_pitch, x.clip_w, x.clip_h, x.clip_x, x.clip_y, x.clears, x.unhandled_total,
          x.unhandled_entries);
  const NV2APbDrawStats& ds = g_nv2a_pb_draw;
  vxm_log("[GPU] draws %u (%u with coordinates), %u indices; x %.1f..%.1f  y %.1f..%.1f\n", ds.draws,
          ds.with_coords, ds.indices, static_cast<double>(ds.min_x), static_cast<double>(ds.max_x),
          static_cast<double>(ds.min_y), static_cast<double>(ds.max_y));
  if (!x.flip_dumped) nv2a_pb_dump_framebuffer();
  const NV2APbRasterStats& r = g_nv2a_pb_raster;
  const NV2APbDisplaySurface& shown = g_nv2a_pb_display;
  vxm_log("[GPU] brightest pixel written 0x%08X\n", r.brightest);
  vxm_log("[GPU] %llu pixels written; draw surface 0x%08X -> 0x%08X, clear surface 0x%08X -> 0x%08X\n",
          static_cast<unsigned long long>(r.pixels_written), shown.offset, nv2a_pb_guest_address(shown.offset),
          x.color_offset, nv2a_pb_guest_address(x.color_offset));
  vxm_log("[GPU] rasterised %u triangles; %u batches skipped as not screen-space, %u triangles fully off-surface\n",
          r.triangles, ds.skipped, r.off_surface);
  const NV2APbRaster3dStats& t = g_nv2a_pb_raster3d;
  vxm_log("[GPU] vertex programs: %u batches, %u vertices; %u triangles dropped behind the eye\n",
          ds.program_batches, ds.program_vertices, t.behind_eye);
  vxm_log("[GPU]   of the rest: %u degenerate/NaN, %u off-surface, %u drawn; pixels %llu written, %llu depth-failed; "
          "x %.0f..%.0f y %.0f..%.0f z %g..%g\n",
          t.degenerate, t.off_surface, t.drawn, static_cast<unsigned long long>(t.pixels),
          static_cast<unsigned long long>(t.depth_failed), static_cast<double>(t.min_x), static_cast<double>(t.max_x),
          static_cast<double>(t.min_y), static_cast<double>(t.max_y), static_cast<double>(t.min_z),
          static_cast<double>(t.max_z));
  // Each recorded value packs the source factor in the high 16 bits and the destination in the low
  // 16: 0x03020303 prints as 302/303.
  set_line("[GPU]   blend pairs (src/dst):", ds.blend_pairs, ds.blend_pair_count, [](char* at, size_t room, uint32_t v) {
    return snprintf(at, room, " %X/%X", v >> 16, v & 0xFFFF);
  });
  // The slot sits above bit 7, the size in bits 4 to 7 and the type in bits 0 to 3, so 0x342
  // prints as v3:2/4.
  set_line("[GPU]   program attribute formats (slot:type/size):", ds.formats, ds.format_count,
           [](char* at, size_t room, uint32_t v) { return snprintf(at, room, " v%u:%u/%u", v >> 8, v & 0xF, v >> 4 & 0xF); });
  vxm_log("[GPU] batches: %u textured, %u with no texcoords, %u with texcoords but no usable stage\n", ds.textured,
          ds.no_coords, ds.coords_no_stage);
  nv2a_pb_report_texture_use();
  // Registers never written are left out, so a printed zero is a value that was really set. Index
  // 3 is shown as 0x1B0C.
  if (getenv("RECOMP_TEX_STATE"))
    for (uint32_t k = 0; k < 16; k++)
      if (x.stage0_written[k]) vxm_log("  [TEX] 0x%04X = 0x%08X\n", 0x1B00 + 4 * k, x.stage0_params[k]);
  if (x.skipped_writes) vxm_log("[GPU] %u writes outside guest memory skipped\n", x.skipped_writes);
  unhandled_top();
  fflush(stderr);
}
