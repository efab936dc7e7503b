// Recording and submission: the long-lived draw command buffer, the auxiliary
// one that carries the staging copies ahead of it (and single-time work), the
// finish that submits both, and the debug labels.
#include <cstdio>
#include <cstring>

#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/renderer.h"
#include "nv2a/vulkan/reports.h"
#include "nv2a/vulkan/surfaces.h"

// Records GPU work into two reused command buffers and submits it synchronously. Draws and the
// work between them gather in one buffer, which is opened on demand and stays open until a finish.
// The finish closes it, records the staging copies into the auxiliary buffer, submits that one
// first and waits for both, after which what the draws used can be reused or destroyed.
// Single-time work borrows the same auxiliary buffer and is submitted alone, ahead of any draws
// still being recorded. The flags in_command_buffer, in_aux and in_render_pass track what is open.
// This counter holds the depth of open debug groups.
uint32_t nv2a_vk_dgroup_indent = 0;

namespace {

// The FIFO thread is the counters' only writer.
void profile(unsigned counter) { g_nv2a_stats.frame_working.counters[counter]++; }

// A staging buffer, the device buffer it fills, and the access and pipeline stage by which draws
// read that data. The last two become the destination half of the barrier after the copy.
struct StagingPair {
  int staging, device;
  VkAccessFlags access;
  VkPipelineStageFlags stage;
};
// The order the finish copies them in.
const StagingPair STAGING[] = {
    {NV2A_VK_BUF_INDEX_STAGING, NV2A_VK_BUF_INDEX, VK_ACCESS_INDEX_READ_BIT,
     VK_PIPELINE_STAGE_VERTEX_INPUT_BIT},
    {NV2A_VK_BUF_INLINE_VERTEX_STAGING, NV2A_VK_BUF_INLINE_VERTEX,
     VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT},
    {NV2A_VK_BUF_UNIFORM_STAGING, NV2A_VK_BUF_UNIFORM, VK_ACCESS_UNIFORM_READ_BIT,
     VK_PIPELINE_STAGE_VERTEX_SHADER_BIT},
};

// The offset stays 0 from the initializer, so the barrier covers the first size bytes. Ignored
// queue families mean that no ownership moves between queues.
VkBufferMemoryBarrier buffer_barrier(VkBuffer buffer, VkDeviceSize size, VkAccessFlags src,
                                     VkAccessFlags dst) {
  VkBufferMemoryBarrier b = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.size = size;
  return b;
}

// Records the copies and starts the staging buffers afresh. The offsets drop to zero before the
// GPU has read the data, so nothing may be appended until the finish has waited for its
// submission.
void copy_staging(NV2AVkRendererState* r, VkCommandBuffer cmd) {
  for (const StagingPair& p : STAGING) {
    NV2AVkBuffer& src = r->storage_buffers[p.staging];
    NV2AVkBuffer& dst = r->storage_buffers[p.device];
    // Nothing was appended, and Vulkan does not allow a copy region of size zero.
    if (src.offset == 0) continue;
    const VkBufferCopy region = {0, 0, src.offset};
    vkCmdCopyBuffer(cmd, src.buffer, dst.buffer, 1, &region);
    // Makes the copied bytes visible to the draws, which come later in submission order; without
    // it they could read the device buffer's old content.
    const VkBufferMemoryBarrier b =
        buffer_barrier(dst.buffer, src.offset, VK_ACCESS_TRANSFER_WRITE_BIT, p.access);
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, p.stage, 0, 0, nullptr, 1, &b, 0,
                         nullptr);
    src.offset = 0;
  }
  // With the bitmap cleared, no page counts as uploaded for the next recording.
  if (r->uploaded_bitmap) memset(r->uploaded_bitmap, 0, r->uploaded_bitmap_words * 8);
  r->vertex_copy_offset = 0;

  // Vertex ram is written by the CPU directly and has no staging copy. It needs a flush, for
  // memory that is not coherent, and a barrier from host writes to vertex reads.
  NV2AVkBuffer& ram = r->storage_buffers[NV2A_VK_BUF_VERTEX_RAM];
  NV2A_VK_OK(nv2a_vk_mem_flush(r->allocator, ram.allocation, 0, VK_WHOLE_SIZE));
  const VkBufferMemoryBarrier b = buffer_barrier(ram.buffer, VK_WHOLE_SIZE, VK_ACCESS_HOST_WRITE_BIT,
                                                 VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT);
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_HOST_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0,
                       nullptr, 1, &b, 0, nullptr);
}

// Work that follows every finish, with or without a submission: the counted
// queries have results now, and the compute sets are free again.
void finish_complete(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  r->finish_tail_runs++;
  // Reports may not exist, in which case there are no query results to hand out.
  if (r->reports) {
    pgraph_vk_process_pending_reports_internal(pgraph_vk_device_of(pg));
  }
  pgraph_vk_compute_finish_complete(r);
}

// Formats the text into a local array, cut to 255 characters plus the terminator. With begin set
// it opens a region that an end call must close; otherwise it places a single label.
void label(NV2AVkRendererState* r, VkCommandBuffer cmd, const float color[4], const char* fmt,
           va_list ap, bool begin) {
  char text[256];
  vsnprintf(text, sizeof text, fmt, ap);
  VkDebugUtilsLabelEXT l = {VK_STRUCTURE_TYPE_DEBUG_UTILS_LABEL_EXT};
  l.pLabelName = text;
  // The size comes from the destination, because color is a pointer here despite its array form.
  memcpy(l.color, color, sizeof l.color);
  if (begin) vkCmdBeginDebugUtilsLabelEXT(cmd, &l);
  else vkCmdInsertDebugUtilsLabelEXT(cmd, &l);
  (void)r;
}

}  // namespace

// On failure the handles are set to null, so pgraph_vk_finalize_command_buffers can run after a
// partial setup.
bool pgraph_vk_init_command_buffers(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkCommandPoolCreateInfo pool = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each buffer be reset by itself. Beginning a buffer again then discards its previous
  // recording, which is how both are reused without being allocated anew.
  pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool.queueFamilyIndex = r->queue_family;
  if (!NV2A_VK_INIT_OK(vkCreateCommandPool(r->device, &pool, nullptr, &r->command_pool), errp)) {
    r->command_pool = VK_NULL_HANDLE;
    return false;
  }
  VkCommandBufferAllocateInfo alloc = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  alloc.commandPool = r->command_pool;
  alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  alloc.commandBufferCount = 2;
  if (!NV2A_VK_INIT_OK(vkAllocateCommandBuffers(r->device, &alloc, r->command_buffers), errp)) {
    r->command_buffers[0] = r->command_buffers[1] = VK_NULL_HANDLE;
    return false;
  }
  r->command_buffer = r->command_buffers[0];
  r->aux_command_buffer = r->command_buffers[1];
  r->in_command_buffer = false;
  r->in_aux = false;
  return true;
}

// Neither buffer may still be executing. Without a pool there is nothing to free, so a repeated
// call returns at once.
void pgraph_vk_finalize_command_buffers(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->command_pool) return;
  if (r->command_buffers[0])
    vkFreeCommandBuffers(r->device, r->command_pool, 2, r->command_buffers);
  vkDestroyCommandPool(r->device, r->command_pool, nullptr);
  r->command_pool = VK_NULL_HANDLE;
  r->command_buffers[0] = r->command_buffers[1] = VK_NULL_HANDLE;
  r->command_buffer = r->aux_command_buffer = VK_NULL_HANDLE;
}

// Creates the semaphore that orders the two submissions of a finish and the fence the CPU waits
// on. If the fence fails, the semaphore stays for pgraph_vk_finalize_finish_sync.
bool pgraph_vk_init_finish_sync(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkSemaphoreCreateInfo sem = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
  if (!NV2A_VK_INIT_OK(
          vkCreateSemaphore(r->device, &sem, nullptr, &r->command_buffer_semaphore), errp)) {
    r->command_buffer_semaphore = VK_NULL_HANDLE;
    return false;
  }
  VkFenceCreateInfo fence = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (!NV2A_VK_INIT_OK(vkCreateFence(r->device, &fence, nullptr, &r->command_buffer_fence), errp)) {
    r->command_buffer_fence = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

void pgraph_vk_finalize_finish_sync(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (r->command_buffer_fence) vkDestroyFence(r->device, r->command_buffer_fence, nullptr);
  if (r->command_buffer_semaphore)
    vkDestroySemaphore(r->device, r->command_buffer_semaphore, nullptr);
  r->command_buffer_fence = VK_NULL_HANDLE;
  r->command_buffer_semaphore = VK_NULL_HANDLE;
}

// Opens the one auxiliary buffer, so uses cannot nest. A finish begins the same buffer and must
// not run between this call and its end.
VkCommandBuffer pgraph_vk_begin_single_time_commands(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  r->in_aux = true;
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  NV2A_VK_OK(vkBeginCommandBuffer(r->aux_command_buffer, &begin));
  return r->aux_command_buffer;
}

// Submits the buffer alone and waits until it has executed. Draws still being recorded are not
// part of it, so work that depends on them needs a finish beforehand.
void pgraph_vk_end_single_time_commands(NV2APgraphState* pg, VkCommandBuffer cmd) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (NV2A_VK_OK(vkEndCommandBuffer(cmd))) {
    VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    nv2a_vk_queue_lock();
    if (NV2A_VK_OK(vkQueueSubmit(r->queue, 1, &submit, VK_NULL_HANDLE))) {
      r->queue_submits_aux++;
      profile(NV2A_PROF_QUEUE_SUBMIT_AUX);
      // Waiting for the idle queue also counts as using it, so the lock is held until the wait
      // returns.
      NV2A_VK_OK(vkQueueWaitIdle(r->queue));
    }
    nv2a_vk_queue_unlock();
  }
  r->in_aux = false;
}

// If the begin fails, in_command_buffer stays false and the next ensure call tries again.
void pgraph_vk_begin_command_buffer(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (!NV2A_VK_OK(vkBeginCommandBuffer(r->command_buffer, &begin))) return;
  r->in_command_buffer = true;
  // Keeps the surfaces' draw time at which this recording began, or 0 when there are no surfaces.
  r->command_buffer_start_time = r->surfaces ? r->surfaces->draw_time : 0;
}

void pgraph_vk_ensure_command_buffer(NV2APgraphState* pg) {
  if (!pgraph_vk_state(pg)->in_command_buffer) pgraph_vk_begin_command_buffer(pg);
}

// Ends the pass before the query. Vulkan requires a query begun outside a render pass to end
// outside it, so queries have to be begun before the pass.
void pgraph_vk_ensure_not_in_render_pass(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (r->in_render_pass) {
    vkCmdEndRenderPass(r->command_buffer);
    r->in_render_pass = false;
  }
  if (r->query_in_flight) {
    // The open query is the newest one: with three in flight, its index is 2.
    vkCmdEndQuery(r->command_buffer, r->query_pool, r->num_queries_in_flight - 1);
    r->query_in_flight = false;
  }
}

// Gives access to the draw command buffer outside a render pass, where copies and dispatches are
// allowed. What is recorded keeps its place among the draws, and the next draw has to start a
// render pass again.
VkCommandBuffer pgraph_vk_begin_nondraw_commands(NV2APgraphState* pg) {
  pgraph_vk_ensure_command_buffer(pg);
  pgraph_vk_ensure_not_in_render_pass(pg);
  return pgraph_vk_state(pg)->command_buffer;
}

// Nothing to do: the commands stay in the draw command buffer and go out with the next finish.
void pgraph_vk_end_nondraw_commands(NV2APgraphState*, VkCommandBuffer) {}

// Ends the current recording and returns once the GPU has executed it. With no recording open it
// submits nothing and only runs the closing work. If recording or submission fails, the commands
// are dropped and the state is still reset for a new recording.
void pgraph_vk_finish(NV2APgraphState* pg, NV2AVkFinishReason reason) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (r->in_command_buffer) {
    r->finish_counts[reason]++;
    // The profile counters for finishes must follow the order of the reasons: reason 0 lands on
    // the first counter, reason 1 on the one after it.
    profile(NV2A_PROF_FINISH_VERTEX_BUFFER_DIRTY + static_cast<unsigned>(reason));
    // A command buffer cannot be ended with a render pass or a query still open.
    pgraph_vk_ensure_not_in_render_pass(pg);
    const bool recorded = NV2A_VK_OK(vkEndCommandBuffer(r->command_buffer));

    // Recorded after the draws, when the staging offsets have their final values, yet submitted
    // ahead of them.
    VkCommandBuffer aux = pgraph_vk_begin_single_time_commands(pg);
    copy_staging(r, aux);
    const bool aux_recorded = NV2A_VK_OK(vkEndCommandBuffer(aux));
    // Cleared by hand, because the matching end call would submit the copies alone and wait for
    // them.
    r->in_aux = false;

    bool submitted = false;
    if (recorded && aux_recorded) {
      r->queue_submits++;
      profile(NV2A_PROF_QUEUE_SUBMIT);
      // The fence is still signaled from the previous finish and must be reset before it can be
      // submitted again. This happens only when a submission follows.
      NV2A_VK_OK(vkResetFences(r->device, 1, &r->command_buffer_fence));
      // Holds back every stage of the draws until the copies have signaled the semaphore.
      const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
      VkSubmitInfo submit[2] = {{VK_STRUCTURE_TYPE_SUBMIT_INFO}, {VK_STRUCTURE_TYPE_SUBMIT_INFO}};
      submit[0].commandBufferCount = 1;
      submit[0].pCommandBuffers = &aux;
      submit[0].signalSemaphoreCount = 1;
      submit[0].pSignalSemaphores = &r->command_buffer_semaphore;
      submit[1].commandBufferCount = 1;
      submit[1].pCommandBuffers = &r->command_buffer;
      submit[1].waitSemaphoreCount = 1;
      submit[1].pWaitSemaphores = &r->command_buffer_semaphore;
      submit[1].pWaitDstStageMask = &wait_stage;
      nv2a_vk_queue_lock();
      // One call submits both batches, and the fence signals when both are complete.
      submitted = NV2A_VK_OK(vkQueueSubmit(r->queue, 2, submit, r->command_buffer_fence));
      nv2a_vk_queue_unlock();
    }

    bool budget_step = false;
    if (submitted) {
      // Counts successful submissions only, unlike queue_submits above, which also counts a failed
      // attempt.
      r->submit_count++;
      // A flip steps the allocator's frame index at once. Otherwise it steps when
      // NV2A_VK_BUDGET_STEP submissions have passed since the last step.
      if (reason == NV2A_VK_FINISH_FLIP_STALL ||
          r->submit_count - r->allocator_last_submit_index >= NV2A_VK_BUDGET_STEP) {
        nv2a_vk_mem_set_current_frame_index(r->allocator, r->submit_count);
        r->allocator_last_submit_index = r->submit_count;
        budget_step = true;
      }
      // Everything below relies on this wait: descriptor sets, pipelines and framebuffers must not
      // be reused or destroyed while the GPU may still use them.
      NV2A_VK_OK(vkWaitForFences(r->device, 1, &r->command_buffer_fence, VK_TRUE, UINT64_MAX));
    }
    r->descriptor_set_index = 0;
    r->in_command_buffer = false;
    pgraph_vk_release_retired_pipelines(r);
    for (int i = 0; i < r->num_framebuffers; i++)
      vkDestroyFramebuffer(r->device, r->framebuffers[i], nullptr);
    r->num_framebuffers = 0;
    // Comes after the releases, so the check runs with the retired objects already gone.
    if (budget_step) pgraph_vk_check_memory_budget(pg);
  }
  finish_complete(pg);
}

// ---- Debug labels -------------------------------------------------------------------------

void pgraph_vk_debug_init(void) {}

void pgraph_vk_debug_frame_terminator(void) {}

// Without the debug extension its commands must not be called, so the marker is skipped and the
// depth stays unchanged. The end call makes the same test, which keeps the two in balance.
void pgraph_vk_begin_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd,
                                  const float color[4], const char* fmt, ...) {
  if (!r->debug_utils) return;
  va_list ap;
  va_start(ap, fmt);
  label(r, cmd, color, fmt, ap, true);
  va_end(ap);
  nv2a_vk_dgroup_indent++;
}

void pgraph_vk_end_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd) {
  if (!r->debug_utils) return;
  vkCmdEndDebugUtilsLabelEXT(cmd);
  nv2a_vk_dgroup_indent--;
}

// Places a label that needs no end call, so the depth does not change.
void pgraph_vk_insert_debug_marker(NV2AVkRendererState* r, VkCommandBuffer cmd,
                                   const float color[4], const char* fmt, ...) {
  if (!r->debug_utils) return;
  va_list ap;
  va_start(ap, fmt);
  label(r, cmd, color, fmt, ap, false);
  va_end(ap);
}
