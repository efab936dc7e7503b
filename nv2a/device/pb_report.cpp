// The CPU executor's report: guest-memory peeks and what the executor has
// counted. Peeks read only guest memory that exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

namespace {

NV2APbExecState& x = g_nv2a_pb;

std::vector<uint32_t> split_numbers(const char* text) {
  std::vector<uint32_t> out;
  char buf[256];
  snprintf(buf, sizeof buf, "%s", text);
  char* save = nullptr;
  for (char* piece = strtok_r(buf, ",", &save); piece; piece = strtok_r(nullptr, ",", &save))
    out.push_back(static_cast<uint32_t>(strtoul(piece, nullptr, 0)));
  return out;
}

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
    memcpy(&f, &w, 4);
    vxm_log("  [PEEK] 0x%08X = %08X  (%g)\n", va, w, static_cast<double>(f));
  }
}

bool guest_pointer(uint32_t s) { return s >= 0x1000 && s <= 0x3FFFFFB; }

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
    s = w + pieces[k];
    vxm_log("  [CHAIN] step %d: deref +0x%X -> 0x%08X\n", static_cast<int>(k), pieces[k], s);
  }
  uint32_t w;
  if (guest_pointer(s) && read_word(s, &w)) vxm_log("  [CHAIN] final value at 0x%08X = 0x%08X\n", s, w);
}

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

}  // namespace

void nv2a_pb_exec_report(void) {
  peek();
  peek_chain();
  vxm_log("[GPU] surface 0x%08X pitch %u clip %ux%u+%u+%u clears %u | %u unhandled methods (%d distinct)\n",
          x.color_offset, x.color_pitch, x.clip_w, x.clip_h, x.clip_x, x.clip_y, x.clears, x.unhandled_total,
          x.unhandled_entries);
  if (x.skipped_writes) vxm_log("[GPU] %u writes outside guest memory skipped\n", x.skipped_writes);
  unhandled_top();
  fflush(stderr);
}
