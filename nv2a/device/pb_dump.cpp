// The CPU executor's outputs for people: the frame trace armed by a trigger
// file, and 24-bit BMP dumps of the displayed surface and of texture stage 0.
// Surface reads stay inside guest memory; rows that leave it dump as black.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/pb_private.h"
#include "runtime/log.h"

namespace {

// Writes surfaces and textures to BMP files and decides when a frame is traced. Both dump
// functions pass write_bmp a callback that converts one row at a time, so the file layout is
// handled once. The draw code reports each use of stage 0 through nv2a_pb_note_texture_use, which
// keeps a table of textures and triggers their dumps. The trace advances one state at each call of
// nv2a_pb_frame_trace_step, and other code asks nv2a_pb_frame_tracing whether to log.
NV2APbExecState& x = g_nv2a_pb;

enum : int { TRACE_IDLE = 0, TRACE_ON = 2, TRACE_DONE = 3 };

// A texture is identified by address and format together. Width and height are those seen at its
// first use.
struct NV2APbTexUse {
  uint32_t address, format, width, height, batches;
};

struct DumpState {
  bool trace_read;
  const char* trace_file;  // null: no frame trace
  int trace;
  uint32_t fb_dumps;
  NV2APbTexUse uses[64];
  uint32_t use_count;
  // Uses of textures already in the table, counted across all of them, and the dumps made because
  // of that count.
  uint32_t repeat_uses, repeat_dumps;
  bool every_read;
  long long every;  // RECOMP_TEX_DUMP_EVERY
};
DumpState d;

bool file_exists(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  fclose(f);
  return true;
}

// Stores byte by byte, low byte first, which is the order BMP headers need whatever the host's own
// order.
void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// Writes rows (bottom first) that row(r, bgr) fills; false when the file
// cannot be created.
template <typename Row>
bool write_bmp(const char* path, uint32_t w, uint32_t h, Row row) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  // BMP rows must be a multiple of four bytes. Since 3 * w + (w mod 4) always is, width 5 gives 15
  // + 1 = 16.
  const uint32_t pad = w & 3, stride = 3 * w + pad;
  uint8_t header[54] = {'B', 'M'};
  put32(header + 2, 54 + h * stride);
  put32(header + 10, 54);
  put32(header + 14, 40);
  put32(header + 18, w);
  put32(header + 22, h);
  put16(header + 26, 1);
  put16(header + 28, 24);
  bool ok = fwrite(header, sizeof header, 1, f) == 1;
  // Zeroed once; the callbacks fill 3 * w bytes, so the padding at the end stays zero.
  std::vector<uint8_t> line(stride, 0);
  // Starts at the last row and stops at 0 without the unsigned counter wrapping in the body: h = 3
  // visits 2, 1, 0.
  for (uint32_t r = h; ok && r-- > 0;) {
    row(r, line.data());
    ok = fwrite(line.data(), stride, 1, f) == 1;
  }
  // fclose comes first in the test so the file is closed even after a failed write, and an error
  // while flushing also counts as failure.
  return fclose(f) == 0 && ok;
}

}  // namespace

bool nv2a_pb_frame_tracing(void) { return d.trace == TRACE_ON; }

// Makes at most one transition per call, so a trace spans exactly the time between two calls.
// After it, the trigger file has to disappear before a new trace can be armed; otherwise a file
// left in place would trace every other frame.
void nv2a_pb_frame_trace_step(void) {
  if (!d.trace_read) {
    d.trace_file = getenv("RECOMP_FRAME_TRACE");
    d.trace_read = true;
  }
  if (!d.trace_file) return;
  if (d.trace == TRACE_IDLE && file_exists(d.trace_file)) {
    d.trace = TRACE_ON;
    vxm_log("[FTRACE] frame begins (flip %u)\n", x.flip_count);
  } else if (d.trace == TRACE_ON) {
    d.trace = TRACE_DONE;
    vxm_log("[FTRACE] end of frame\n");
  } else if (d.trace == TRACE_DONE && !file_exists(d.trace_file)) {
    d.trace = TRACE_IDLE;
  }
}

void nv2a_pb_dump_framebuffer(void) {
  const NV2APbDisplaySurface& s = g_nv2a_pb_display;
  NV2APbDisplaySurface src = s;
  // With no displayed surface known yet, the current colour target and its clip rectangle are
  // dumped instead.
  if (!s.offset) {
    src = {x.color_offset, x.color_pitch, x.clip_x, x.clip_y, x.clip_w, x.clip_h, nv2a_pb_bytes_per_pixel(), false};
  }
  const char* prefix = getenv("RECOMP_FB_DUMP");
  if (!prefix || !src.width || !src.height || (src.bpp != 2 && src.bpp != 4) || !src.offset) return;
  char path[4096];
  snprintf(path, sizeof path, "%s%05d.bmp", prefix, static_cast<int>(d.fb_dumps));
  // The number is used up even if the file cannot be written; only dump 0 is logged.
  const uint32_t number = d.fb_dumps++;
  const uint32_t base = nv2a_pb_guest_address(src.offset);
  const uint8_t* mem = static_cast<const uint8_t*>(xbox_GetMemoryOffset());
  const bool written = write_bmp(path, src.width, src.height, [&](uint32_t r, uint8_t* bgr) {
    // Worked out in 64 bits, so a row past the top of the address space is caught by the test
    // below instead of wrapping.
    const uint64_t at = base + uint64_t(src.y + r) * src.pitch + uint64_t(src.x) * src.bpp;
    const uint64_t bytes = uint64_t(src.width) * src.bpp;
    if (at > 0xFFFFFFFFu || !xbox_guest_fits(static_cast<uint32_t>(at), bytes)) {
      memset(bgr, 0, 3 * src.width);
      return;
    }
    const uint8_t* p = mem + at;
    for (uint32_t c = 0; c < src.width; c++) {
      if (src.bpp == 4) {
        // The low three bytes of a 32-bit pixel are already in BMP order (blue, green, red); the
        // fourth is dropped.
        memcpy(bgr + 3 * c, p + 4 * c, 3);
      } else {
        // Expands 5-6-5 by shifting each field to the top of its byte, leaving the low bits zero.
        // 0xF800 gives red 0xF8 with green and blue 0, and white comes out as F8 FC F8.
        const uint32_t v = p[2 * c] | p[2 * c + 1] << 8;
        bgr[3 * c] = static_cast<uint8_t>(v * 8);
        bgr[3 * c + 1] = static_cast<uint8_t>((v >> 3) & 0xFC);
        bgr[3 * c + 2] = static_cast<uint8_t>((v >> 8) & 0xF8);
      }
    }
  });
  if (written && number == 0)
    vxm_log("  [GPU] framebuffer dump: %s (%ux%u from 0x%08X %ubpp)\n", path, src.width, src.height, src.offset,
            src.bpp);
}

void nv2a_pb_dump_texture(uint32_t index) {
  const NV2APbTexStage& st = x.stages[0];
  const char* prefix = getenv("RECOMP_TEX_DUMP");
  if (!prefix || st.width < 1 || st.width > 4096 || st.height < 1 || st.height > 4096) return;
  char path[4096];
  snprintf(path, sizeof path, "%s%02u_%08X_fmt%02X.bmp", prefix, index, st.address, st.color_format);
  const bool written = write_bmp(path, st.width, st.height, [&](uint32_t r, uint8_t* bgr) {
    for (uint32_t c = 0; c < st.width; c++) {
      uint32_t t = 0;
      // A texel that cannot be fetched counts as fully transparent, which the blend below turns
      // into plain grey.
      if (!nv2a_pb_fetch_texel(&st, 0, static_cast<int32_t>(c), static_cast<int32_t>(r), &t)) t = 0;
      const uint32_t a = t >> 24;
      // Blends over mid grey so that alpha shows in a format without it: a channel of 200 stays
      // 200 at alpha 255, becomes 164 at alpha 128 and 128 at alpha 0.
      for (int k = 0; k < 3; k++) bgr[3 * c + k] = static_cast<uint8_t>((((t >> (8 * k)) & 0xFF) * a + 128 * (255 - a)) / 255);
    }
  });
  if (written) vxm_log("  [TEXDUMP] %s (%ux%u fmt 0x%02X)\n", path, st.width, st.height, st.color_format);
}

void nv2a_pb_note_texture_use(void) {
  const NV2APbTexStage& st = x.stages[0];
  if (!st.valid) return;
  if (!d.every_read) {
    d.every = vxm_env_int("RECOMP_TEX_DUMP_EVERY", 0);
    d.every_read = true;
  }
  for (uint32_t i = 0; i < d.use_count; i++) {
    if (d.uses[i].address != st.address || d.uses[i].format != st.color_format) continue;
    d.uses[i].batches++;
    // The test on every comes first because it is the divisor. Repeat dumps stop at 40 and are
    // numbered from 1000, clear of the first-use numbers 0 to 63.
    if (d.every > 0 && ++d.repeat_uses % d.every == 0 && d.repeat_dumps < 40)
      nv2a_pb_dump_texture(1000 + d.repeat_dumps++);
    return;
  }
  // When the table is full, new textures are neither counted nor dumped; those already listed go
  // on counting.
  if (d.use_count == 64) return;
  d.uses[d.use_count] = {st.address, st.color_format, st.width, st.height, 1};
  nv2a_pb_dump_texture(d.use_count++);
}

void nv2a_pb_report_texture_use(void) {
  for (uint32_t i = 0; i < d.use_count; i++) {
    const NV2APbTexUse& u = d.uses[i];
    const char* kind = nv2a_pb_format_compressed(u.format) ? " dxt" : nv2a_pb_format_swizzled(u.format) ? " swz" : " lin";
    vxm_log("  [TEXUSE] 0x%08X %ux%u fmt 0x%02X%s: %u batches\n", u.address, u.width, u.height, u.format, kind,
            u.batches);
  }
}
