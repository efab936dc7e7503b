// Occlusion reports of the NV2A Vulkan renderer: report and reset requests
// queued with the number of queries started before them, resolved in order
// once the command buffer has run. Only nv2a/vulkan/ and its tests include
// this.
#pragma once

#include "nv2a/vulkan/renderer.h"

struct NV2AReport {
  NV2AReport* next;
  bool clear;
  uint32_t parameter;
  int query_count;
};

struct NV2AVkReports {
  int max_queries_in_flight;
  bool new_query_needed;  // the next counting draw starts a new query
  uint32_t zpass_pixel_count_result;
  NV2AReport* head;
  NV2AReport* tail;
};

bool pgraph_vk_init_reports(NV2APgraphState* pg, NV2AError** errp);
void pgraph_vk_finalize_reports(NV2APgraphState* pg);
void pgraph_vk_clear_report_value(NV2ADeviceState* d);
void pgraph_vk_get_report(NV2ADeviceState* d, uint32_t parameter);
void pgraph_vk_process_pending_reports(NV2ADeviceState* d);
void pgraph_vk_process_pending_reports_internal(NV2ADeviceState* d);
