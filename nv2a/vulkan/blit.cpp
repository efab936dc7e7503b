// The 2D image blit: a copy or a blend of a rectangle between two places in
// guest memory, done by the CPU once the surfaces have brought that memory up
// to date.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/surfaces.h"

namespace {

constexpr uint32_t OP_BLEND = 2;
constexpr uint32_t OP_COPY = 3;

// One site's message: once, then at powers of ten.
void log_budgeted(LogBudget& site, const char* fmt, uint32_t value) {
  if (site.take()) fprintf(stderr, fmt, value);
}

// Guest physical address of a DMA object's memory plus an offset; false when
// it lies outside the window.
bool guest_address(NV2ADeviceState* d, uint64_t dma, uint64_t offset, uint64_t* out) {
  uint64_t len = 0;
  const uint8_t* base = static_cast<const uint8_t*>(nv_dma_map(d, dma, &len));
  const uint64_t at = static_cast<uint64_t>(base - d->vram_ptr) + offset;
  if (at < static_cast<uint64_t>(base - d->vram_ptr) || at >= d->vram.size) return false;
  *out = at;
  return true;
}

bool in_window(const NV2ADeviceState* d, uint64_t at, uint64_t n) {
  return at <= d->vram.size && n <= d->vram.size - at;
}

// One row (or the remainder row) of pixels bytes long in whole pixels.
void blit_row(NV2ADeviceState* d, uint32_t op, uint32_t k, uint64_t src, uint64_t dst,
              uint64_t bytes, uint32_t b, LogBudget& unknown_op) {
  uint8_t* m = d->vram_ptr;
  if (op == OP_COPY) {
    if (in_window(d, src, bytes) && in_window(d, dst, bytes)) memmove(m + dst, m + src, bytes);
    return;
  }
  if (op == OP_BLEND) {
    // Pixels are taken four bytes apart whatever the format's size.
    const uint64_t pixels = bytes / b;
    if (pixels == 0) return;
    const uint64_t span = 4 * (pixels - 1) + 3;
    if (!in_window(d, src, span) || !in_window(d, dst, span)) return;
    for (uint64_t i = 0; i < pixels; i++)
      for (int c = 0; c < 3; c++) {
        const uint32_t s = m[src + 4 * i + c], t = m[dst + 4 * i + c];
        m[dst + 4 * i + c] = static_cast<uint8_t>((k * s + t * (32640 - k)) / 32640);
      }
    return;
  }
  log_budgeted(unknown_op, "Unknown blit operation: 0x%x\n", op);
}

void force_alpha(NV2ADeviceState* d, uint64_t dst, uint64_t pixels, uint8_t alpha) {
  if (pixels == 0 || !in_window(d, dst, 4 * pixels)) return;
  for (uint64_t i = 0; i < pixels; i++) d->vram_ptr[dst + 4 * i + 3] = alpha;
}

// The surface starting at the destination is covered whole (its content is
// discarded) or in part (its drawing is downloaded first); either way the
// guest bytes become the newer.
void settle_destination(NV2ADeviceState* d, NV2AVkSurface* s, uint64_t rows, uint64_t width) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  if (rows < s->height || width < s->width) {
    pgraph_vk_surface_download_if_dirty(d, s);
  } else {
    s->draw_dirty = false;
    s->download_pending = false;
    pgraph_vk_surface_lazy_release(s);
  }
  s->upload_pending = true;
  r->surfaces->draw_time++;
}

}  // namespace

uint32_t pgraph_vk_blit_bytes_per_pixel(uint32_t color_format) {
  switch (color_format) {
    case 1: return 1;
    case 4: return 2;
    case 6:
    case 7:
    case 10:
    case 11: return 4;
    default: return 0;
  }
}

void pgraph_vk_image_blit(NV2ADeviceState* d) {
  if (nv2a_draws_off) return;
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r || !r->surfaces || !d->vram_ptr) return;
  pgraph_vk_surface_update(d, false, true, true);
  const PGRAPHBlitSurfaces& ctx = pg->blit_surfaces;
  const PGRAPHImageBlit& blit = pg->image_blit;
  static LogBudget unknown_format(1), outside(1), unknown_op(1);
  const uint32_t b = pgraph_vk_blit_bytes_per_pixel(ctx.color_format);
  if (b == 0) {
    // No size per pixel exists to place the rectangle by: nothing is moved.
    log_budgeted(unknown_format, "Unknown blit surface format: 0x%x\n", ctx.color_format);
    return;
  }
  uint64_t source = 0, dest = 0;
  if (!guest_address(d, ctx.dma_source, ctx.offset_source, &source) ||
      !guest_address(d, ctx.dma_dest, ctx.offset_dest, &dest)) {
    log_budgeted(outside, "nv2a: image blit outside guest memory (format 0x%x); skipped\n",
                 ctx.color_format);
    return;
  }
  if (NV2AVkSurface* s = pgraph_vk_surface_get(d, source)) pgraph_vk_surface_download_if_dirty(d, s);

  const uint64_t src_pitch = ctx.pitch_source, dst_pitch = ctx.pitch_dest;
  const uint64_t start = dest + blit.dst_y * dst_pitch + uint64_t{blit.dst_x} * b;
  if (blit.width == 0 || blit.height == 0) return;
  const uint64_t length = dst_pitch * (blit.height - 1) + uint64_t{b} * blit.width;
  const uint64_t clipped = nv_clip_gpu_tile_blit(d, start, length);
  const uint64_t width = std::min<uint64_t>(blit.width, std::min(src_pitch, dst_pitch) / b);
  uint64_t rows = blit.height, remainder = 0;
  if (clipped < length) {
    rows = dst_pitch ? clipped / dst_pitch : 0;
    remainder = dst_pitch ? clipped % dst_pitch : clipped;
  }
  if (NV2AVkSurface* s = pgraph_vk_surface_get(d, dest)) settle_destination(d, s, rows, width);

  const uint32_t k = pg->beta.beta >> 16;
  uint64_t src_row = source + blit.src_y * src_pitch + uint64_t{blit.src_x} * b;
  uint64_t dst_row = start;
  for (uint64_t y = 0; y < rows; y++, src_row += src_pitch, dst_row += dst_pitch)
    blit_row(d, blit.operation, k, src_row, dst_row, width * b, b, unknown_op);
  if (remainder) {
    if (blit.operation != OP_BLEND || remainder >= b)
      blit_row(d, blit.operation, k, src_row, dst_row, blit.operation == OP_BLEND ? remainder / b * b : remainder, b,
               unknown_op);
  }
  if (ctx.color_format == 6 || ctx.color_format == 7) {
    const uint8_t alpha = ctx.color_format == 6 ? 0 : 0xFF;
    for (uint64_t y = 0; y < rows; y++) force_alpha(d, start + y * dst_pitch, width, alpha);
    if (remainder) force_alpha(d, start + rows * dst_pitch, remainder / 4, alpha);
  }
  const uint64_t mark = in_window(d, start, clipped) ? clipped : (start < d->vram.size ? d->vram.size - start : 0);
  memory_region_set_client_dirty(nullptr, start, mark, 0);
  memory_region_set_client_dirty(nullptr, start, mark, 4);
}
