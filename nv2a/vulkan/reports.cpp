// Occlusion counts reach the guest's report records only after the command
// buffer that counted them has run: requests wait in order, each remembering
// how many queries came before it.
#include <atomic>
#include <vector>

#include "nv2a/vulkan/reports.h"

namespace {

// Clear and get requests go onto a linked list, each stamped with the number of queries begun so
// far. pgraph_vk_process_pending_reports asks for a finish once the guest's command stream has run
// dry; pgraph_vk_process_pending_reports_internal reads the query results, replays the list in
// order and empties it. The running pixel count in NV2AVkReports outlives each pass, so counting
// goes on across command buffers until a clear request is replayed.
constexpr uint32_t DMA_PUT = 0x1240;
constexpr uint32_t DMA_GET = 0x1244;

// The stamp is exclusive: a value of 3 covers queries 0 to 2. A new query has to start afterwards,
// or later samples would be counted before this request.
void queue(NV2ADeviceState* d, bool clear, uint32_t parameter) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  NV2AVkReports* q = r->reports;
  auto* report = new NV2AReport{nullptr, clear, parameter,
                                static_cast<int>(r->num_queries_in_flight)};
  if (q->tail) q->tail->next = report;
  else q->head = report;
  q->tail = report;
  q->new_query_needed = true;
}

}  // namespace

bool pgraph_vk_init_reports(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  r->reports = new NV2AVkReports{};
  r->reports->max_queries_in_flight = NV2A_VK_MAX_QUERIES;
  r->num_queries_in_flight = 0;
  r->query_in_flight = false;
  VkQueryPoolCreateInfo info = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  info.queryType = VK_QUERY_TYPE_OCCLUSION;
  info.queryCount = NV2A_VK_MAX_QUERIES;
  if (!NV2A_VK_INIT_OK(vkCreateQueryPool(r->device, &info, nullptr, &r->query_pool), errp)) {
    // The NV2AVkReports made above stays for pgraph_vk_finalize_reports to free, which skips a
    // null pool.
    r->query_pool = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

void pgraph_vk_finalize_reports(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (NV2AVkReports* q = r->reports) {
    while (NV2AReport* report = q->head) {
      q->head = report->next;
      delete report;
    }
    delete q;
    r->reports = nullptr;
  }
  if (r->query_pool) vkDestroyQueryPool(r->device, r->query_pool, nullptr);
  r->query_pool = VK_NULL_HANDLE;
}

void pgraph_vk_clear_report_value(NV2ADeviceState* d) { queue(d, true, 0); }

void pgraph_vk_get_report(NV2ADeviceState* d, uint32_t parameter) { queue(d, false, parameter); }

void pgraph_vk_process_pending_reports(NV2ADeviceState* d) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  // Equal GET and PUT mean no commands are left to fetch. While they differ, the reports wait and
  // the command buffer is not cut short for them.
  const bool drained =
      std::atomic_ref<uint32_t>(d->pfifo.regs[DMA_GET]).load(std::memory_order_acquire) ==
      std::atomic_ref<uint32_t>(d->pfifo.regs[DMA_PUT]).load(std::memory_order_acquire);
  if (drained && r->in_command_buffer && r->reports && r->reports->head)
    pgraph_vk_finish(&d->pgraph, NV2A_VK_FINISH_STALLED);
}

void pgraph_vk_process_pending_reports_internal(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkReports* q = r->reports;
  if (!q) return;
  nv2a_vk_dgroup_indent++;
  const int n = static_cast<int>(r->num_queries_in_flight);
  std::vector<uint64_t> results(static_cast<size_t>(n));
  if (n > 0) {
    VkResult res;
    do {
      res = vkGetQueryPoolResults(r->device, r->query_pool, 0, static_cast<uint32_t>(n),
                                  results.size() * sizeof(uint64_t), results.data(),
                                  sizeof(uint64_t),
                                  VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    } while (res == VK_NOT_READY);
  }
  // Surface scaling multiplies both axes: at scale 2, 400 counted samples are reported as 100.
  const uint32_t scale = pg->kelvin.surface_scale_factor > 1 ? pg->kelvin.surface_scale_factor : 1;
  // One cursor runs through the results. With six queries and reports stamped 2 and 5, the first
  // adds results 0 and 1, the second adds 2 to 4, and the last loop carries result 5 over.
  int i = 0;
  while (NV2AReport* report = q->head) {
    for (; i < report->query_count && i < n; i++)
      q->zpass_pixel_count_result += static_cast<uint32_t>(results[i]);
    if (report->clear) {
      q->zpass_pixel_count_result = 0;
    } else if (!nv2a_vk_draws_off()) {
      pgraph_write_zpass_pixel_cnt_report(d, report->parameter,
                                          q->zpass_pixel_count_result / (scale * scale));
    }
    q->head = report->next;
    delete report;
  }
  q->tail = nullptr;
  for (; i < n; i++) q->zpass_pixel_count_result += static_cast<uint32_t>(results[i]);
  r->num_queries_in_flight = 0;
  nv2a_vk_dgroup_indent--;
}
