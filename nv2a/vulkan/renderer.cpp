// The Vulkan renderer's registry entry: bring-up and teardown order, the flip
// stall with its early present, the pending-work pump of the FIFO thread,
// downloads before a state save, the framebuffer-surface query and the
// quality change.
#include <algorithm>
#include <atomic>
#include <cstdio>

#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/draw.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/presenter.h"
#include "nv2a/vulkan/renderer.h"
#include "nv2a/vulkan/reports.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/textures.h"
#include "nv2a/vulkan/vertex.h"
#include "runtime/vcpu.h"

extern "C" {
// Ties the parts of the Vulkan renderer to the emulator's renderer table. Requests are left as
// flags; pgraph_vk_renderer_process_pending collects them on the FIFO thread, serves them in a
// fixed order and signals an event where someone may wait. At a flip stall the early present picks
// a picture the guest is likely to scan out next and shows it ahead of the vertical blank, and
// sync_present later checks that choice. Both share the state behind early() and reach surfaces
// and display through pgraph_vk_display_seam, while nv2a_present_due_us holds the time of a
// postponed present.
uint32_t nv2a_early_presents = 0;
int32_t pgraph_vk_tex_smooth = -1;  // NV2A_TEX_FILTER until the quality setting says
int32_t pgraph_vk_shadow_scale = 1;
}

namespace {

// Gives atomic access to variables declared as plain integers. While such a reference is in use,
// other threads must also go through an atomic_ref to reach the same variable.
template <typename T>
std::atomic_ref<T> atomic(T& v) {
  return std::atomic_ref<T>(v);
}

uint64_t now_us() { return static_cast<uint64_t>(qemu_clock_get_ns(QEMU_CLOCK_VIRTUAL) / 1000); }

// Leaves addr and size untouched when it returns false, which covers a missing renderer, missing
// surfaces and no bound colour surface.
bool bound_color_surface(NV2ADeviceState* d, uint64_t* addr, uint64_t* size) {
  const NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  const NV2AVkSurface* s = r && r->surfaces ? r->surfaces->color_binding : nullptr;
  if (!s) return false;
  *addr = s->addr;
  *size = s->size;
  return true;
}
// A scanout of 0 stands for the regular display path, so address 0 cannot be requested explicitly.
bool display_render(NV2ADeviceState* d, uint64_t scanout) {
  return scanout ? pgraph_vk_render_display_at(&d->pgraph, scanout)
                 : pgraph_vk_render_display(&d->pgraph);
}
// True means that a colour surface holds the address, even if it was not dirty and nothing had to
// be downloaded.
bool download_scanout_surface(NV2ADeviceState* d, uint64_t scanout) {
  NV2AVkSurface* s = pgraph_vk_state(&d->pgraph)->surfaces
                         ? pgraph_vk_surface_get_within(d, scanout)
                         : nullptr;
  if (!s || !s->color) return false;
  pgraph_vk_surface_download_if_dirty(d, s);
  return true;
}

constexpr int FLIP_RING = 120;
constexpr int OFFSET_RING = 60;
constexpr int RECENT = 4;
constexpr int64_t EARLY_WINDOW_US = 16701;  // one 59.94 Hz frame
// Together with the margin this puts a paced present at most 9500 + 500 = 10000 us after the
// vertical blank.
constexpr int64_t EARLY_OFFSET_CAP_US = 9500;
constexpr int64_t EARLY_MARGIN_US = 500;
constexpr int MISSES_BEFORE_GIVING_UP = 3;

// Early-present bookkeeping; only the FIFO thread touches it.
struct EarlyPresent {
  bool early_on;  // NV2A_EARLY_PRESENT begins with "1"
  bool pace_on;   // NV2A_PACE_PRESENT does not begin with "0"
  int flip_stalls;
  int flips[FLIP_RING];  // flip stalls minus scanout-start writes, per flip stall
  int flip_index;
  int flip_fill;
  uint64_t recent[RECENT];  // recent scanout addresses, oldest first
  int recent_count;
  bool presented;  // an early picture is on screen
  uint64_t presented_addr;
  // Vertical-blank presents since the early picture that found a different scanout start.
  int misses;
  int64_t offsets[OFFSET_RING];  // present offsets after the vblank, us
  int offset_index;
  bool last_steady;
};

EarlyPresent read_switches() {
  EarlyPresent e = {};
  const char* early = getenv("NV2A_EARLY_PRESENT");
  const char* pace = getenv("NV2A_PACE_PRESENT");
  e.early_on = early && early[0] == '1';
  e.pace_on = !(pace && pace[0] == '0');
  return e;
}

// Reads the environment at the first call; pgraph_vk_early_present_reset replaces the whole state,
// history included.
EarlyPresent& early() {
  static EarlyPresent e = read_switches();
  return e;
}

void present_now(NV2ADeviceState* d) { nv2a_host_vk_present(d); }

// Second largest of the ring (unwritten entries count as 0), capped.
int64_t present_offset(const EarlyPresent& e) {
  // Taking the second largest keeps a single late frame from delaying the others: 3000, 9000 and
  // 7000 give 7000. With one entry the result is 0, and negative offsets never count.
  int64_t first = 0, second = 0;
  for (int64_t v : e.offsets) {
    if (v > first) {
      second = first;
      first = v;
    } else if (v > second) {
      second = v;
    }
  }
  return std::min(second, EARLY_OFFSET_CAP_US);
}

// Acts once per shown frame: e.presented blocks further tries until sync_present clears it. Every
// early return leaves the bookkeeping as it was, so the next flip stall can try again.
void try_early_present(NV2ADeviceState* d, EarlyPresent& e, bool steady) {
  if (!e.early_on || e.presented || !steady || e.recent_count == 0) return;
  uint64_t base = 0, size = 0;
  if (!pgraph_vk_display_seam.bound_color_surface(d, &base, &size)) return;
  const uint64_t start = d->pcrtc.start;
  uint64_t addr = 0;
  bool found = false;
  for (int i = 0; i < e.recent_count && !found; i++) {
    // The address must lie in the surface just drawn, end excluded, and must not be the one being
    // scanned out now. The oldest remembered match wins.
    if (e.recent[i] != start && e.recent[i] >= base && e.recent[i] < base + size) {
      addr = e.recent[i];
      found = true;
    }
  }
  if (!found || !pgraph_vk_display_seam.display_render(d, addr)) return;

  const uint64_t now = now_us();
  const uint64_t vblank = atomic(nv2a_vblank_us).load(std::memory_order_acquire);
  bool deferred = false;
  // A vblank time of 0 means that none has been recorded. The difference is taken as signed, so a
  // vblank stamped just after now gives a small negative number, not a huge one.
  if (vblank != 0 && static_cast<int64_t>(now - vblank) < EARLY_WINDOW_US) {
    e.offsets[e.offset_index] = static_cast<int64_t>(now - vblank);
    e.offset_index = (e.offset_index + 1) % OFFSET_RING;
    // The current offset is already in the ring. With a second largest of 7000 the present is due
    // 7500 us after the vblank: a picture ready at 4000 waits 3500 us, one ready at 8000 is shown
    // at once.
    const uint64_t due = vblank + static_cast<uint64_t>(present_offset(e) + EARLY_MARGIN_US);
    if (due > now && e.pace_on) {
      atomic(nv2a_present_due_us).store(due, std::memory_order_release);
      deferred = true;
    }
  }
  if (!deferred) present_now(d);
  atomic(nv2a_early_presents).fetch_add(1, std::memory_order_relaxed);
  e.presented = true;
  e.presented_addr = addr;
  e.misses = 0;
  pgraph_vk_debug_frame_terminator();
}

// A known address keeps its place, so the order is that of first sighting. When full, the oldest
// falls out: A, B, C, D plus E becomes B, C, D, E.
void remember_scanout(EarlyPresent& e, uint64_t start) {
  for (int i = 0; i < e.recent_count; i++) {
    if (e.recent[i] == start) return;
  }
  if (e.recent_count == RECENT) {
    std::copy(e.recent + 1, e.recent + RECENT, e.recent);
    e.recent_count--;
  }
  e.recent[e.recent_count++] = start;
}

// A present requested by the vertical blank.
void sync_present(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  EarlyPresent& e = early();
  // A paced picture that is still waiting goes out first, ahead of anything this vertical blank
  // shows. The exchange takes the due time away, so it is not presented a second time.
  if (atomic(nv2a_present_due_us).exchange(0) != 0) present_now(d);
  const uint64_t start = d->pcrtc.start;
  remember_scanout(e, start);
  bool show = true;
  if (e.presented) {
    // The guest has now switched to the picture that was shown early, so presenting again would
    // only repeat it.
    if (start == e.presented_addr) {
      e.presented = false;
      // Until the guest catches up the early picture stays up for three requests; the fourth gives
      // up and shows the real scanout.
      show = false;
    } else if (e.misses++ >= MISSES_BEFORE_GIVING_UP) {
      e.presented = false;
    } else {
      show = false;
    }
  }
  if (show) {
    pgraph_vk_display_seam.display_render(d, 0);
    present_now(d);
  }
  // The request is cleared before the event is set; the other way round, a woken waiter could post
  // a new request and have it wiped here.
  atomic(pg->present_request).store(0);
  nv2a_event_set(&pg->present_complete);
}

// Draws read vertex arrays from the mirror in place: it starts as a copy of
// all of guest memory.
void upload_vertex_ram(NV2ADeviceState* d) {
  if (d->vram_ptr) pgraph_vk_update_vertex_ram_buffer(&d->pgraph, 0, d->vram_ptr, d->vram.size);
}

void flush(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // Submitted work has to finish first, because the steps below drop textures and rewrite the
  // vertex mirror that it may still be reading.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_FLUSH);
  if (r->drop_textures) {
    r->drop_textures = false;
    pgraph_vk_drop_textures(pg);
  }
  if (r->surfaces) pgraph_vk_surface_flush(d);
  pgraph_vk_mark_textures_possibly_dirty(d, 0, d->vram.size);
  upload_vertex_ram(d);
  for (bool& changed : pg->kelvin.texture_changed) changed = true;
  atomic(pg->flush_pending).store(0);
  nv2a_event_set(&pg->flush_complete);
}

// Every part of the renderer in its teardown order; each one copes with a
// part that was never made.
void teardown(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // Makes a second call harmless, since the pointer is cleared at the end.
  if (!r) return;
  if (r->device) {
    if (r->display) pgraph_vk_finalize_display(pg);
    if (r->textures) pgraph_vk_finalize_textures(pg);
    if (r->reports || r->query_pool) pgraph_vk_finalize_reports(pg);
    if (r->surfaces) pgraph_vk_finalize_surfaces(pg);
    if (r->compute) pgraph_vk_finalize_compute(pg);
    if (r->pipelines) pgraph_vk_finalize_pipelines(pg);
    if (r->shader_caches) pgraph_vk_finalize_shaders(pg);
    pgraph_vk_finalize_finish_sync(pg);
    if (r->glsl_compiler) pgraph_vk_finalize_glsl_compiler();
    pgraph_vk_finalize_buffers(d);
    pgraph_vk_finalize_command_buffers(pg);
  }
  // Outside the device check, because bring-up can fail with an instance but no device.
  pgraph_vk_finalize_instance(pg);
  delete r;
  pg->renderer_state = nullptr;
}

}  // namespace

// The early present, the vertical-blank present and the framebuffer query call through this table,
// whose entries can be replaced at run time.
NV2AVkDisplaySeam pgraph_vk_display_seam = {bound_color_surface, display_render,
                                            download_scanout_surface};

void pgraph_vk_early_present_reset(void) { early() = read_switches(); }

NV2AVkFlipStats pgraph_vk_flip_stats(void) {
  const EarlyPresent& e = early();
  NV2AVkFlipStats s = {e.flip_stalls, e.flip_fill, e.last_steady, e.recent_count, {}, e.presented};
  std::copy(e.recent, e.recent + RECENT, s.recent);
  return s;
}

void* pgraph_vk_renderer_early_init(void) { return nullptr; }

void pgraph_vk_renderer_init(NV2ADeviceState* d, NV2AError** errp) {
  NV2APgraphState* pg = &d->pgraph;
  auto* r = new NV2AVkRendererState{};
  pg->renderer_state = r;
  r->surface_scale = std::max(g_config.surface_scale, 1);
  r->shadow_scale = pgraph_vk_shadow_scale;
  // Only a filter that nobody has chosen is taken from the environment; a value from the quality
  // setting survives a new bring-up.
  if (pgraph_vk_tex_smooth < 0)
    pgraph_vk_tex_smooth = pgraph_vk_tex_filter_value(getenv("NV2A_TEX_FILTER"));
  r->tex_smooth = pgraph_vk_tex_smooth;
  pgraph_vk_debug_init();
  NV2AError* local = nullptr;
  pgraph_vk_init_instance(pg, &local);
  // From here each step runs only if all earlier ones succeeded, so local holds the first error
  // and later parts are never made on top of a missing one.
  bool ok = local == nullptr;
  ok = ok && pgraph_vk_init_command_buffers(pg, &local) && pgraph_vk_init_buffers(d, &local);
  ok = ok && pgraph_vk_init_surfaces(pg, &local);
  if (ok) {
    // This step reports no result, so the flag records that it ran and tells teardown to undo it.
    pgraph_vk_init_glsl_compiler();  // the shader set-up's first step
    r->glsl_compiler = true;
  }
  ok = ok && pgraph_vk_init_compute(pg, &local);
  ok = ok && pgraph_vk_init_reports(pg, &local);
  if (ok) pgraph_vk_init_shaders(pg);
  if (ok) pgraph_vk_init_pipelines(pg);
  ok = ok && pgraph_vk_init_textures(pg, &local);
  ok = ok && pgraph_vk_init_finish_sync(pg, &local);
  ok = ok && pgraph_vk_init_display(pg, &local);
  if (ok) upload_vertex_ram(d);
  // The probe pipelines contain a geometry stage, which is valid only with this feature enabled.
  if (ok && r->enabled_features.geometryShader) pgraph_vk_determine_gpu_properties(d);
  if (ok) return;
  // A half-made renderer is taken down here: the registry only falls back.
  teardown(d);
  // These special targets must go through error_setg_internal, as storing a pointer would not
  // trigger the fatal or abort handling. The local error is then freed here; in the ordinary case
  // the caller takes it over.
  if (errp == nullptr || errp == &error_fatal || errp == &error_abort) {
    error_setg_internal(errp, "%s", local->msg);
    error_free(local);
    return;
  }
  *errp = local;
}

void pgraph_vk_renderer_finalize(NV2ADeviceState* d) { teardown(d); }

void pgraph_vk_renderer_flip_stall(NV2ADeviceState* d) {
  pgraph_vk_finish(&d->pgraph, NV2A_VK_FINISH_FLIP_STALL);
  if (NV2AVkSurfaces* ss = pgraph_vk_state(&d->pgraph)->surfaces) ss->frame_time++;
  EarlyPresent& e = early();
  // The difference stays level while each flip comes with one write of the scanout start. With 10
  // stalls and 8 writes it is 2, and 11 and 9 give 2 again; a flip without a write makes it 12 - 9
  // = 3, above the smallest, and so not steady.
  const int diff = e.flip_stalls - static_cast<int>(atomic(nv2a_pcrtc_start_writes).load());
  e.flip_stalls++;
  e.flips[e.flip_index] = diff;
  e.flip_index = (e.flip_index + 1) % FLIP_RING;
  if (e.flip_fill < FLIP_RING) e.flip_fill++;
  // Only the filled part of the ring counts. An old minimum drops out after 120 flips, so a
  // lasting shift in the difference becomes the new steady level.
  const int smallest = *std::min_element(e.flips, e.flips + e.flip_fill);
  e.last_steady = diff == smallest;
  try_early_present(d, e, e.last_steady);
}

// Only posts the request; the download itself runs in pgraph_vk_renderer_process_pending. The flag
// is guarded by the mutex inside the event.
void pgraph_vk_renderer_request_download(NV2ADeviceState* d) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  {
    std::lock_guard<std::mutex> hold(r->dirty_surfaces_download_complete.lock);
    r->download_dirty_surfaces_pending = true;
  }
  nv2a_event_reset(&r->dirty_surfaces_download_complete);
}

// Call after pgraph_vk_renderer_request_download. It blocks until the FIFO thread has done the
// download and set the event.
void pgraph_vk_renderer_wait_download(NV2ADeviceState* d) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  vcpu_block_begin();
  nv2a_event_wait(&r->dirty_surfaces_download_complete);
  vcpu_block_end();
}

// Called at exit, with the FIFO thread stopped between the two: the
// renderer's other threads that use the device are the prewarm builders and
// the presenter's external side (pacer and hand-overs).
void pgraph_vk_renderer_pre_shutdown_trigger(NV2ADeviceState*) { pgraph_vk_prewarm_stop(); }

void pgraph_vk_renderer_pre_shutdown_wait(NV2ADeviceState*) {
  // Applies to each of the two waits separately. Running out of time is only reported, and the
  // exit goes on.
  constexpr int WAIT_MS = 2000;
  if (!pgraph_vk_prewarm_wait_ms(WAIT_MS))
    fprintf(stderr, "nv2a: exit with pipelines still being built after %d ms\n", WAIT_MS);
  if (!nv2a_present::park(WAIT_MS))
    fprintf(stderr, "nv2a: exit with a present still under way after %d ms\n", WAIT_MS);
}

void pgraph_vk_renderer_process_pending(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint64_t due = atomic(nv2a_present_due_us).load(std::memory_order_acquire);
  // 0 means that no present is waiting, so it must be ruled out before the comparison, which it
  // would pass.
  const bool present_due = due != 0 && due <= now_us();
  bool dirty_download;
  {
    std::lock_guard<std::mutex> hold(r->dirty_surfaces_download_complete.lock);
    dirty_download = r->download_dirty_surfaces_pending;
  }
  bool surface_download = false, scale_download = false;
  if (NV2AVkSurfaces* ss = r->surfaces) {
    // Both locks are held together from here, download before dirty_download; code that takes both
    // must keep this order.
    std::lock_guard<std::mutex> hold_download(ss->download.lock);
    surface_download = ss->download.requested;
    std::lock_guard<std::mutex> hold_dirty(ss->dirty_download.lock);
    scale_download = ss->dirty_download.requested;
  }
  const bool sync = atomic(pg->present_request).load() != 0;
  const bool flush_wanted = atomic(pg->flush_pending).load() != 0;
  // Leaves before the swap to the PGRAPH side, so an idle pass costs just these checks. Past this
  // point every path must reach the swap back at the end.
  if (!r->surface_download_pending && !surface_download && !scale_download && !dirty_download &&
      !sync && !flush_wanted && !present_due)
    return;
  pfifo_swap_to_pgraph(d);
  // The due time may have been taken since it was loaded; the present belongs to whoever swaps out
  // a non-zero value.
  if (present_due && atomic(nv2a_present_due_us).exchange(0) != 0) present_now(d);
  if (surface_download) pgraph_vk_process_pending_downloads(d);
  if (scale_download) pgraph_vk_download_dirty_surfaces(d);
  r->surface_download_pending = false;
  if (dirty_download) {
    if (r->surfaces) pgraph_vk_download_dirty_surfaces(d);
    {
      // Cleared and signalled only after the download, so a waiter finds it done. This happens
      // even without surfaces, or the waiter would hang.
      std::lock_guard<std::mutex> hold(r->dirty_surfaces_download_complete.lock);
      r->download_dirty_surfaces_pending = false;
    }
    nv2a_event_set(&r->dirty_surfaces_download_complete);
  }
  if (sync) sync_present(d);
  // Comes after the downloads, which pgraph_vk_apply_quality requests along with the flush, and
  // after the present, so that both still work on the surfaces as they were.
  if (flush_wanted) flush(d);
  pfifo_swap_to_pfifo(d);
}

int pgraph_vk_renderer_framebuffer_surface(NV2ADeviceState* d) {
  // The lock covers only the reading of the scanout position and is released before the download.
  // Without a get_offsets callback the line offset stays 0.
  std::unique_lock<std::mutex> hold(d->pfifo.lock);
  uint32_t line_offset = 0, start = 0, compare = 0;
  if (d->vga.get_offsets) d->vga.get_offsets(&d->vga, &line_offset, &start, &compare);
  const uint64_t scanout = d->pcrtc.start + line_offset;
  hold.unlock();
  // The surface that holds the scanout is stamped and downloaded by the
  // surface part.
  pgraph_vk_display_seam.download_scanout_surface(d, scanout);
  // The result is always 0: no surface is handed to the caller, whether or not one was found.
  return 0;
}

void pgraph_vk_apply_quality(NV2ADeviceState* d, int scale, int smoothing, int shadow_scale) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // Clamped before the comparison, so that asking for 0 while the scale is 1 counts as no change
  // and avoids a full flush.
  scale = std::clamp(scale, 1, 10);
  shadow_scale = std::clamp(shadow_scale, 1, 10);
  if (scale == r->surface_scale && smoothing == r->tex_smooth && shadow_scale == r->shadow_scale)
    return;
  // Textures are only marked here; flush drops them once the GPU has finished with them.
  if (smoothing != r->tex_smooth) r->drop_textures = true;
  r->surface_scale = scale;
  r->tex_smooth = smoothing;
  r->shadow_scale = shadow_scale;
  // The globals are kept in step, because a later bring-up starts from them and nv2a_quality_get
  // reads them while no setting is stored.
  g_config.surface_scale = scale;
  pgraph_vk_tex_smooth = smoothing;
  pgraph_vk_shadow_scale = shadow_scale;
  nv2a_event_reset(&r->dirty_surfaces_download_complete);
  {
    std::lock_guard<std::mutex> hold(r->dirty_surfaces_download_complete.lock);
    r->download_dirty_surfaces_pending = true;
  }
  // Reset before the request is posted, so the signal that answers it cannot be lost.
  nv2a_event_reset(&pg->flush_complete);
  atomic(pg->flush_pending).store(1);
}

// ---- Registration ------------------------------------------------------------------------

namespace {

const PGRAPHRendererEntry pgraph_vk_renderer_entry = {
    PGRAPH_RENDERER_VULKAN,
    "Vulkan",
    {
        .early_init = pgraph_vk_renderer_early_init,
        .init = pgraph_vk_renderer_init,
        .finalize = pgraph_vk_renderer_finalize,
        .clear_report_value = pgraph_vk_clear_report_value,
        .clear_surface = pgraph_vk_clear_surface,
        .draw_begin = pgraph_vk_draw_begin,
        .draw_end = pgraph_vk_draw_end,
        .flip_stall = pgraph_vk_renderer_flip_stall,
        .flush_draw = pgraph_vk_flush_draw,
        .get_report = pgraph_vk_get_report,
        .image_blit = pgraph_vk_image_blit,
        .pre_savevm_trigger = pgraph_vk_renderer_request_download,
        .pre_savevm_wait = pgraph_vk_renderer_wait_download,
        .pre_shutdown_trigger = pgraph_vk_renderer_pre_shutdown_trigger,
        .pre_shutdown_wait = pgraph_vk_renderer_pre_shutdown_wait,
        .process_pending = pgraph_vk_renderer_process_pending,
        .process_pending_reports = pgraph_vk_process_pending_reports,
        .surface_flush = pgraph_vk_surface_flush,
        .surface_update = pgraph_vk_surface_update,
        .set_surface_scale_factor = pgraph_vk_set_surface_scale_factor,
        .get_surface_scale_factor = pgraph_vk_get_surface_scale_factor,
        .get_framebuffer_surface = pgraph_vk_renderer_framebuffer_surface,
        .get_gpu_properties = pgraph_vk_get_gpu_properties,
    },
};

}  // namespace

// Runs when the program is loaded, before main, so no start-up code has to name this renderer.
__attribute__((constructor)) void pgraph_vk_register_renderer(void) {
  pgraph_renderer_register(&pgraph_vk_renderer_entry);
}
