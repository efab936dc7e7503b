// The Null renderer: draws nothing, but answers every request and report so
// that the FIFO protocol and the guest's waits keep running headless.
#include <atomic>

#include "nv2a/device/nv2a_private.h"

namespace {

// This renderer keeps no state of its own, so the pointer stays null, init cannot report an error
// and there is nothing for a finalize hook to free.
void null_init(NV2ADeviceState* d, NV2AError**) { d->pgraph.renderer_state = nullptr; }
void null_nothing(NV2ADeviceState*) {}
void null_with_parameter(NV2ADeviceState*, uint32_t) {}
void null_surface_update(NV2ADeviceState*, bool, bool, bool) {}

// Nothing is drawn, so the count is 0, but the report is still written for a guest that polls for
// it.
void null_get_report(NV2ADeviceState* d, uint32_t parameter) {
  pgraph_write_zpass_pixel_cnt_report(d, parameter, 0);
}

// FIFO thread, PFIFO lock held: completes the present and finish requests.
void null_process_pending(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  // The fields are plain bytes, so atomic_ref makes these accesses atomic without changing their
  // type.
  std::atomic_ref<uint8_t> present(pg->present_request), flush(pg->flush_pending);
  // With neither request pending, the lock swap is skipped.
  if (!present.load() && !flush.load()) return;
  // Both flags are loaded again after the swap, as they may change during it.
  pfifo_swap_to_pgraph(d);
  if (present.load()) {
    // Clear before signalling: a woken waiter may post a new request at once, which a later clear
    // would erase.
    present.store(0);
    nv2a_event_set(&pg->present_complete);
  }
  if (flush.load()) {
    flush.store(0);
    nv2a_event_set(&pg->flush_complete);
  }
  // Restores the lock state the caller entered with.
  pfifo_swap_to_pfifo(d);
}

}  // namespace

// Entries set to null_nothing can be called freely; a nullptr entry must be tested first.
const PGRAPHRendererEntry pgraph_null_renderer = {
    PGRAPH_RENDERER_NULL,
    "Null",
    {
        .early_init = nullptr,
        .init = null_init,
        .finalize = nullptr,
        .clear_report_value = null_nothing,
        .clear_surface = null_with_parameter,
        .draw_begin = null_nothing,
        .draw_end = null_nothing,
        .flip_stall = null_nothing,
        .flush_draw = null_nothing,
        .get_report = null_get_report,
        .image_blit = null_nothing,
        .pre_savevm_trigger = null_nothing,
        .pre_savevm_wait = null_nothing,
        .pre_shutdown_trigger = null_nothing,
        .pre_shutdown_wait = null_nothing,
        .process_pending = null_process_pending,
        .process_pending_reports = null_nothing,
        .surface_flush = nullptr,
        .surface_update = null_surface_update,
        .set_surface_scale_factor = nullptr,
        .get_surface_scale_factor = nullptr,
        .get_framebuffer_surface = nullptr,
        .get_gpu_properties = nullptr,
    },
};
