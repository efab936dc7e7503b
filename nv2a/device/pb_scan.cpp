// The push-buffer scanner of the diagnostic path: walks each stretch the
// kernel's acknowledge thread hands over, follows calls into sub-buffers,
// keeps counters and an inventory of (subchannel, method) pairs, and passes
// every method to the CPU executor when that is switched on. Only the
// acknowledge thread calls in, so nothing is locked.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_pb.h"
#include "runtime/log.h"

namespace {

// Added to the offset in a jump or call word to form the guest address the walk goes on at: call
// word 0x00012002 masked with TARGET_MASK is 0x00012000, so the sub-buffer is read from
// 0x80012000.
constexpr uint32_t CONTIG = 0x80000000u;
// Keeps bits 2 to 27 of a jump or call word. The two type bits and the top four bits drop out, so
// a target is word-aligned.
constexpr uint32_t TARGET_MASK = 0x0FFFFFFCu;

struct Switches {
  bool read = false, scan = false, exec = false;
};

struct ScanState {
  Switches sw;
  NV2APbScanStats stats;
  NV2APbMethodCount inventory[NV2A_PB_INVENTORY_MAX];
  // Inventory position + 1 of (method / 4, subchannel); 0: not recorded.
  uint16_t index[0x800 * 8];
};

ScanState s;

// The environment is read on the first call and remembered, so a later change to it does not alter
// what is scanned or executed.
const Switches& switches() {
  if (!s.sw.read) {
    s.sw.scan = vxm_env_set("RECOMP_PB_SCAN");
    s.sw.exec = vxm_env_set("RECOMP_PB_EXEC");
    s.sw.read = true;
  }
  return s.sw;
}

// method must be a multiple of 4 below 0x2000 and subchannel below 8, or the index is overrun; the
// caller's masks see to both. Method 0x0104 on subchannel 2 uses index 0x41 * 8 + 2 = 522.
void record(uint32_t method, uint32_t subchannel) {
  uint16_t& at = s.index[(method >> 2) * 8 + subchannel];
  if (at) {
    s.inventory[at - 1].count++;
    return;
  }
  // Once the table is full, a new pair keeps index 0 and is dropped each time it comes, while
  // pairs already recorded go on counting.
  if (s.stats.entries < NV2A_PB_INVENTORY_MAX) {
    s.inventory[s.stats.entries] = {method, subchannel, 1};
    at = static_cast<uint16_t>(++s.stats.entries);
    return;
  }
  if (!s.stats.full) {
    s.stats.full = true;
    vxm_log("[PB] method table full at %d -- inventory is truncated\n", NV2A_PB_INVENTORY_MAX);
  }
}

// The end of the guest memory stretch that holds pos, capped at end: the walk
// stops at the first word that does not exist.
uint64_t readable_end(uint64_t pos, uint64_t end) {
  // pos is 64 bits wide and may have run past the 32-bit guest space; handing it back as the limit
  // ends the caller's loop.
  if (pos > 0xFFFFFFFFu) return pos;
  // Rounded down to whole words, so a 4-byte read below the limit cannot cross the end of the
  // stretch.
  const uint64_t limit = pos + (xbox_guest_room(static_cast<uint32_t>(pos)) & ~3u);
  return limit < end ? limit : end;
}

uint32_t read_word(uint64_t pos) {
  uint32_t w;
  memcpy(&w, static_cast<const uint8_t*>(xbox_GetMemoryOffset()) + pos, 4);
  return w;
}

// Two encodings jump: low bits 01, or top three bits 001 with low bits 00, as in 0x20001000.
bool is_jump(uint32_t w) { return (w & 3) == 1 || ((w >> 29) == 1 && (w & 3) == 0); }

const char* label(uint32_t method) {
  static const struct {
    uint32_t method;
    const char* label;
  } LABELS[] = {
      {0x0000, "SET_OBJECT"},
      {0x0100, "NO_OPERATION"},
      {0x0104, "SET_WARNING_ENABLE"},
      {0x0120, "SET_FLIP_READ"},
      {0x0200, "SET_SURFACE_CLIP_HORIZONTAL"},
      {0x0204, "SET_SURFACE_CLIP_VERTICAL"},
      {0x0208, "SET_SURFACE_FORMAT"},
      {0x020C, "SET_SURFACE_PITCH"},
      {0x0210, "SET_SURFACE_COLOR_OFFSET"},
      {0x0214, "SET_SURFACE_ZETA_OFFSET"},
      {0x0300, "SET_ALPHA_TEST_ENABLE"},
      {0x0304, "SET_BLEND_ENABLE"},
      {0x030C, "SET_DEPTH_TEST_ENABLE"},
      {0x0310, "SET_DITHER_ENABLE"},
      {0x0314, "SET_LIGHTING_ENABLE"},
      {0x035C, "SET_DEPTH_MASK"},
      {0x1D8C, "SET_CLEAR_DEPTH"},
      {0x1D90, "SET_COLOR_CLEAR_VALUE"},
      {0x1D94, "CLEAR_SURFACE"},
      {0x1D6C, "SET_ZSTENCIL_CLEAR"},
      {0x0B00, "SET_TRANSFORM_PROGRAM"},
      {0x0B80, "SET_TRANSFORM_CONSTANT"},
      {0x1720, "SET_VERTEX_DATA_ARRAY_OFFSET"},
      {0x1760, "SET_VERTEX_DATA_ARRAY_FORMAT"},
      {0x17FC, "SET_BEGIN_END"},
      {0x1800, "ARRAY_ELEMENT16"},
      {0x1818, "INLINE_ARRAY"},
      {0x1810, "DRAW_ARRAYS"},
      {0x1B00, "SET_TEXTURE_OFFSET"},
      {0x1B04, "SET_TEXTURE_FORMAT"},
      {0x1B08, "SET_TEXTURE_ADDRESS"},
      {0x1B0C, "SET_TEXTURE_CONTROL0"},
      {0x1B1C, "SET_TEXTURE_IMAGE_RECT"},
      {0x0FD8, "SET_COMBINER_*"},
  };
  for (const auto& row : LABELS)
    if (row.method == method) return row.label;
  return "";
}

}  // namespace

// Returns the words walked, those of called sub-buffers included. At the top level a jump ends the
// walk; in a sub-buffer (nested) jumps are followed and a return word ends it.
uint32_t nv2a_pb_scan_segment(uint32_t start, uint32_t end_in, int nested, uint32_t* jumps,
                              uint32_t* unrecognised) {
  const bool exec = switches().exec;
  uint64_t pos = start, end = end_in;
  uint64_t limit = readable_end(pos, end);
  uint32_t words = 0;
  // The word cap is what ends a sub-buffer that jumps in a circle, since every jump opens a fresh
  // window. It is tested between headers, so one header's parameters can overshoot it.
  while (pos < limit && words < NV2A_PB_WALK_WORDS) {
    const uint32_t w = read_word(pos);
    words++;
    if (is_jump(w)) {
      (*jumps)++;
      if (!nested) break;
      pos = uint64_t(w & TARGET_MASK) + CONTIG;
      end = pos + NV2A_PB_WINDOW;
      limit = readable_end(pos, end);
      continue;
    }
    pos += 4;
    // This test must precede the one for unrecognised words: a return has bit 17 set and would be
    // counted there. At the top level there is nothing to return to, so the word is skipped.
    if ((w & 0xFFFF0003u) == 0x00020000u) {
      if (nested) break;
      continue;
    }
    // Calls go one level deep: inside a sub-buffer a call word is stepped over uncounted, which
    // bounds the recursion.
    if ((w & 3) == 2) {
      if (nested) continue;
      s.stats.calls++;
      words += nv2a_pb_scan_segment((w & TARGET_MASK) + CONTIG, (w & TARGET_MASK) + CONTIG + NV2A_PB_WINDOW,
                                    1, jumps, unrecognised);
      continue;
    }
    if ((w & 0x00030003u) != 0) {
      (*unrecognised)++;
      continue;
    }
    // Header 0x000C6200 gives count 3, subchannel 3 and method 0x0200, so its three words go to
    // methods 0x0200, 0x0204 and 0x0208.
    const uint32_t method = w & 0x1FFC, subchannel = (w >> 13) & 7, count = (w >> 18) & 0x7FF;
    // With top bits 010 all parameters go to the one method, as a data port needs.
    const bool incrementing = (w >> 29) != 2;
    for (uint32_t i = 0; i < count && pos < limit; i++) {
      // The mask wraps a long run from 0x1FFC back to 0, which keeps record() inside its index.
      const uint32_t m = incrementing ? (method + 4 * i) & 0x1FFC : method;
      record(m, subchannel);
      if (exec) nv2a_pb_exec_method(subchannel, m, read_word(pos));
      pos += 4;
      words++;
    }
  }
  return words;
}

void nv2a_pb_scan(uint32_t start, uint32_t end) {
  const Switches& sw = switches();
  // The order test comes first, so that the subtraction below cannot wrap.
  if (end <= start || (!sw.scan && !sw.exec)) return;
  if (end - start > NV2A_PB_WINDOW) end = start + NV2A_PB_WINDOW;
  uint32_t jumps = 0, unrecognised = 0;
  // The calls counter is not passed out like the other two; the walk adds to it directly.
  s.stats.words += nv2a_pb_scan_segment(start, end, 0, &jumps, &unrecognised);
  s.stats.jumps += jumps;
  s.stats.unrecognised += unrecognised;
  s.stats.segments++;
}

NV2APbScanStats nv2a_pb_scan_stats(void) { return s.stats; }

// The entry lives in the table, so its count goes on rising with later scans. An index outside the
// recorded entries gives null.
const NV2APbMethodCount* nv2a_pb_scan_entry(int i) {
  return i >= 0 && i < s.stats.entries ? &s.inventory[i] : nullptr;
}

void nv2a_pb_scan_report(void) {
  // This uses the remembered switch, so nothing of the executor is reported before the first scan
  // has read it.
  if (s.sw.read && s.sw.exec) {
    nv2a_pb_exec_report();
    vxm_log("[PB] %u pushbuffer calls followed\n", s.stats.calls);
  }
  // Read afresh on purpose: the inventory can be switched off between reports.
  if (s.stats.entries == 0 || !getenv("RECOMP_PB_SCAN")) return;
  vxm_log("[PB] %u segments, %u words, %u jumps, %u calls, %u unrecognised -- %d distinct (subchannel, method) pairs\n",
          s.stats.segments, s.stats.words, s.stats.jumps, s.stats.calls, s.stats.unrecognised, s.stats.entries);
  for (int i = 0; i < s.stats.entries; i++) {
    const NV2APbMethodCount& e = s.inventory[i];
    vxm_log("  [PB]   subch %u  method 0x%04X  x%-6u %s\n", e.subchannel, e.method, e.count, label(e.method));
  }
  fflush(stderr);
}
