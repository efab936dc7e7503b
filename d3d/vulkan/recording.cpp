// Recording and submission: the two frame slots with their command buffers,
// fences and descriptor pools, the upload ring, descriptor binding, the
// visibility tests and the basic end of frame.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

#include "d3d/vulkan/vulkan_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// Commands are recorded into one of two slots, each with its own command buffers, fence,
// descriptor pools, queries and half of the upload ring. SubmitFrame sends the current slot off,
// moves to the other and waits for that one's earlier work, so one frame can be recorded while the
// previous one runs. Flush instead waits for both slots and goes on recording in the same one.
// Results of visibility tests are collected after a slot's fence wait, then written to game
// memory. The caller of SubmitFrame has to call BeginRecording itself, whereas Flush does so on
// its own.
uint64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void VulkanBackend::BeginRecording() {
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VKB_CHECK(d_.vkBeginCommandBuffer(cmd_, &bi));
  recording_ = true;
  // Vulkan wants queries reset before they are used again, and outside a render pass; at this
  // point none has begun.
  if (vis_pools_[slot_]) d_.vkCmdResetQueryPool(cmd_, vis_pools_[slot_], 0, VIS_QUERIES);
  if (time_pools_[slot_]) {
    d_.vkCmdResetQueryPool(cmd_, time_pools_[slot_], 0, 2);
    d_.vkCmdWriteTimestamp(cmd_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, time_pools_[slot_], 0);
    // Timestamp 1 follows in Flush or SubmitFrame. The flag tells ReadVisibility that there is a
    // pair to read.
    time_written_[slot_] = true;
  }
}

bool VulkanBackend::Submit(VkFence fence) {
  static LogBudget site(8);
  // Non-coherent ring memory must reach the device first (a no-op otherwise).
  VKB_CHECK(nv2a_vk_mem_flush(vma_, ring_mem_, 0, VK_WHOLE_SIZE));
  // Buffers run in list order: the parts closed by SplitRecording come first, the current one
  // last.
  pre_submit_.push_back(cmd_);
  VkSubmitInfo si = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  si.commandBufferCount = static_cast<uint32_t>(pre_submit_.size());
  si.pCommandBuffers = pre_submit_.data();
  // Vulkan leaves locking a queue to the caller, and a shared queue may be in use by the presenter
  // at the same moment.
  if (shared_) nv2a_vk_queue_lock();
  const VkResult r = d_.vkQueueSubmit(queue_, 1, &si, fence);
  if (shared_) nv2a_vk_queue_unlock();
  pre_submit_.clear();
  return Check(r, "d_.vkQueueSubmit(queue_, 1, &si, fence)", &site);
}

bool VulkanBackend::WaitSlot(int slot) {
  return WaitSliced(
      [&](uint64_t timeout) { return d_.vkWaitForFences(dev_, 1, &fences_[slot], VK_TRUE, timeout); }, slot);
}

// The slot's work has finished (or never ran): its command buffers, extra
// buffers and, when asked, descriptor pools are reused.
void VulkanBackend::ResetSlot(int slot, bool pools) {
  VKB_CHECK(d_.vkResetCommandBuffer(cmds_[slot], 0));
  for (uint32_t i = 0; i < extra_used_[slot]; i++) VKB_CHECK(d_.vkResetCommandBuffer(extra_cmds_[slot][i], 0));
  extra_used_[slot] = 0;
  if (!pools) return;
  for (VkDescriptorPool p : desc_pools_[slot]) VKB_CHECK(d_.vkResetDescriptorPool(dev_, p, 0));
  desc_pool_next_[slot] = 0;
  desc_sets_taken_[slot] = 0;
}

void VulkanBackend::Flush() {
  if (!recording_) return;
  EndRendering();
  if (time_pools_[slot_])
    d_.vkCmdWriteTimestamp(cmd_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, time_pools_[slot_], 1);
  VKB_CHECK(d_.vkEndCommandBuffer(cmd_));
  const uint64_t start = stats_ ? NowUs() : 0;
  // The fence must be unsignalled before it is submitted. If the reset fails, nothing is
  // submitted, and nothing is waited for in this slot.
  bool ran = VKB_CHECK(d_.vkResetFences(dev_, 1, &fence_)) && Submit(fence_);
  if (ran) ran = WaitSlot(slot_);
  const int other = slot_ ^ 1;
  // The other slot's frame is waited for too, and its results read, so that both slots can be
  // reset below.
  if (in_flight_[other]) {
    WaitSlot(other);
    in_flight_[other] = false;
    ReadVisibility(other);
  }
  in_flight_[slot_] = false;
  if (!ran) {
    // Nothing of it ran: its queries hold no results to wait for.
    vis_queries_[slot_].clear();
    time_written_[slot_] = false;
  }
  ReadVisibility(slot_);
  if (stats_) {
    waits_++;
    wait_us_ += NowUs() - start;
  }
  // After SplitRecording cmd_ is an extra buffer; recording goes on in the slot's own first
  // buffer.
  if (cmd_ != cmds_[slot_]) cmd_ = cmds_[slot_];
  ResetSlot(slot_, true);
  if (!in_flight_[other]) ResetSlot(other, true);
  recording_ = false;
  // The wait above means the GPU has finished reading this half, so it can be filled from the
  // start.
  ring_used_ = 0;
  submits_++;
  BeginRecording();
}

void VulkanBackend::SubmitFrame() {
  EndRendering();
  if (time_pools_[slot_])
    d_.vkCmdWriteTimestamp(cmd_, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, time_pools_[slot_], 1);
  VKB_CHECK(d_.vkEndCommandBuffer(cmd_));
  const bool ran = VKB_CHECK(d_.vkResetFences(dev_, 1, &fence_)) && Submit(fence_);
  in_flight_[slot_] = ran;
  if (!ran) {
    vis_queries_[slot_].clear();
    time_written_[slot_] = false;
  }
  recording_ = false;
  const int was = slot_;
  // The slot toggles between 0 and 1; cmd_ and fence_ have to follow before anything else uses
  // them.
  slot_ ^= 1;
  cmd_ = cmds_[slot_];
  fence_ = fences_[slot_];
  if (in_flight_[slot_]) {
    // This wait is for the frame submitted before the one just sent, and limits the frames in
    // flight to two.
    WaitSlot(slot_);
    in_flight_[slot_] = false;
  }
  ReadVisibility(slot_);
  // A slot that never reached the queue is reusable at once.
  if (!ran) ResetSlot(was, false);
  ResetSlot(slot_, true);
  // The ring position now belongs to the new slot's half, which the GPU no longer reads.
  ring_used_ = 0;
  submits_++;
}

VkCommandBuffer VulkanBackend::SplitRecording() {
  EndRendering();
  VKB_CHECK(d_.vkEndCommandBuffer(cmd_));
  pre_submit_.push_back(cmd_);
  std::vector<VkCommandBuffer>& list = extra_cmds_[slot_];
  // A buffer is allocated only when the slot's extras are used up. They stay in the list, and
  // ResetSlot makes them available again.
  if (extra_used_[slot_] == list.size()) {
    VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    cai.commandPool = pool_;
    cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cai.commandBufferCount = 1;
    VkCommandBuffer more = VK_NULL_HANDLE;
    if (!VKB_CHECK(d_.vkAllocateCommandBuffers(dev_, &cai, &more))) {
      // Keep recording into a fresh begin of nothing: submit what exists.
      pre_submit_.pop_back();
      Flush();
      return cmd_;
    }
    list.push_back(more);
  }
  cmd_ = list[extra_used_[slot_]++];
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VKB_CHECK(d_.vkBeginCommandBuffer(cmd_, &bi));
  return cmd_;
}

// ---- Upload ring -------------------------------------------------------------------------

bool VulkanBackend::RingAlloc(VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset) {
  // An allocation has to lie within one slot's half, so even an empty ring could not take more
  // than this.
  if (size > RING_HALF) {
    static LogBudget site(4);
    if (site.take()) vxm_log("[D3D] upload of %llu bytes refused: larger than a ring half\n",
                             static_cast<unsigned long long>(size));
    return false;
  }
  if (align == 0) align = 1;
  // Rounds up to the alignment: with 300 bytes used and an alignment of 256, the block starts at
  // 512.
  VkDeviceSize at = (ring_used_ + align - 1) / align * align;
  if (at + size > RING_HALF) {
    // With the half full, Flush waits for the GPU and the space is used again from 0. Offsets
    // handed out earlier then point at bytes that later uploads overwrite, and the recording in
    // cmd_ is a new one without the earlier bindings.
    Flush();
    flushes_++;
    at = 0;
  }
  *offset = static_cast<VkDeviceSize>(slot_) * RING_HALF + at;
  // The slot's base is left out here: ring_used_ counts within the half, while the returned offset
  // counts from the start of the ring.
  ring_used_ = at + size;
  return true;
}

bool VulkanBackend::Upload(const void* data, VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset) {
  if (!RingAlloc(size, align, offset)) return false;
  memcpy(ring_ptr_ + *offset, data, size);
  return true;
}

// ---- Descriptors ---------------------------------------------------------------------------

bool VulkanBackend::BindDescriptors(uint32_t count, const VkWriteDescriptorSet* writes) {
  if (push_desc_) {
    // Pushed descriptors are recorded straight into the command buffer, so no pool is needed and
    // dstSet is ignored.
    d_.vkCmdPushDescriptorSetKHR(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_layout_, 0, count, writes);
    return true;
  }
  std::vector<VkDescriptorPool>& pools = desc_pools_[slot_];
  VkDescriptorSet set = VK_NULL_HANDLE;
  for (;;) {
    // A full pool is passed over without asking the driver to fail.
    if (desc_sets_taken_[slot_] >= SETS_PER_POOL && desc_pool_next_[slot_] < pools.size()) {
      desc_pool_next_[slot_]++;
      desc_sets_taken_[slot_] = 0;
    }
    bool fresh = false;
    if (desc_pool_next_[slot_] == pools.size()) {
      // Room for full sets as BaseWrites lays them out: two uniform buffers, four images and four
      // samplers each.
      const VkDescriptorPoolSize sizes[3] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2 * SETS_PER_POOL},
                                             {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 4 * SETS_PER_POOL},
                                             {VK_DESCRIPTOR_TYPE_SAMPLER, 4 * SETS_PER_POOL}};
      VkDescriptorPoolCreateInfo pci = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
      pci.maxSets = SETS_PER_POOL;
      pci.poolSizeCount = 3;
      pci.pPoolSizes = sizes;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      if (!VKB_CHECK(d_.vkCreateDescriptorPool(dev_, &pci, nullptr, &pool))) return false;
      pools.push_back(pool);
      desc_sets_taken_[slot_] = 0;
      fresh = true;
    }
    VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
    ai.descriptorPool = pools[desc_pool_next_[slot_]];
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &set_layout_;
    if (d_.vkAllocateDescriptorSets(dev_, &ai, &set) == VK_SUCCESS) break;
    // A set that does not fit in a brand-new pool will not fit in another; without this return the
    // loop would go on making pools.
    if (fresh) return false;
    desc_pool_next_[slot_]++;
    desc_sets_taken_[slot_] = 0;
  }
  desc_sets_taken_[slot_]++;
  // The caller's writes are const and lack the set just allocated, so a copy receives it. The
  // buffer and image infos are still the caller's and must live until the update below.
  std::vector<VkWriteDescriptorSet> copy(writes, writes + count);
  for (VkWriteDescriptorSet& w : copy) w.dstSet = set;
  d_.vkUpdateDescriptorSets(dev_, count, copy.data(), 0, nullptr);
  d_.vkCmdBindDescriptorSets(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe_layout_, 0, 1, &set, 0, nullptr);
  return true;
}

// Fills the ten bindings with defaults a caller can then replace: 0 and 1 are uniform buffers, 2
// to 5 the blank picture, 6 to 9 samplers. The writes point into d's own arrays, so a copy of d
// would still refer to the original. Images start at binding 2, which puts binding 6 at images[4].
void VulkanBackend::BaseWrites(Writes& d) {
  const VkSampler sampler = FillSampler();
  for (uint32_t i = 0; i < 10; i++) {
    VkWriteDescriptorSet& w = d.w[i];
    w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
    w.dstBinding = i;
    w.descriptorCount = 1;
    if (i < 2) {
      d.buffers[i] = {ring_, 0, 256};
      w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
      w.pBufferInfo = &d.buffers[i];
    } else {
      d.images[i - 2] = {VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
      if (i < 6) {
        d.images[i - 2].imageView = blank_.view;
        d.images[i - 2].imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
      } else {
        d.images[i - 2].sampler = sampler;
        w.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
      }
      w.pImageInfo = &d.images[i - 2];
    }
  }
}

// ---- Visibility tests ------------------------------------------------------------------------

void VulkanBackend::BeginVisibilityTest() {
  if (replay_) return;
  vis_on_ = true;
  // The number rises at the start of a test and ties its queries, its sum and its end together,
  // even across a flush.
  vis_test_++;
}

void VulkanBackend::EndVisibilityTest(uint32_t address) {
  if (replay_) return;
  vis_on_ = false;
  // Only the address is noted here; the count is written once this slot's work has finished.
  vis_ended_[slot_].push_back({vis_test_, address});
}

namespace {

// The game polls the record while this thread writes it: the stamp goes
// last, with release ordering, so it never pairs with a stale count.
void WriteVisRecord(uint8_t* p, uint32_t count) {
  const uint32_t tail[2] = {count, 0};
  memcpy(p + 8, tail, 8);
  // An atomic_ref needs an address aligned for its type, so the other case uses a fence and a
  // plain copy.
  if (reinterpret_cast<uintptr_t>(p) % 8 == 0) {
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(p)).store(VIS_STAMP, std::memory_order_release);
  } else {
    std::atomic_thread_fence(std::memory_order_release);
    memcpy(p, &VIS_STAMP, 8);
  }
}

}  // namespace

// Call this after the slot's wait, or after its lists were cleared because nothing was submitted:
// the reads ask Vulkan to wait, and a query that never ran would not finish.
void VulkanBackend::ReadVisibility(int slot) {
  static LogBudget query_site(8), address_site(8);
  if (time_pools_[slot] && time_written_[slot]) {
    uint64_t t[2] = {};
    const VkResult r = d_.vkGetQueryPoolResults(dev_, time_pools_[slot], 0, 2, sizeof t, t, sizeof t[0],
                                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (Check(r, "d_.vkGetQueryPoolResults(timestamps)", &query_site) && t[1] > t[0])
      gpu_ns_ += static_cast<uint64_t>(static_cast<double>(t[1] - t[0]) * ns_per_tick_);
    time_written_[slot] = false;
  }
  std::vector<VisQuery>& queries = vis_queries_[slot];
  if (!queries.empty() && vis_pools_[slot]) {
    std::vector<uint64_t> results(queries.size());
    const VkResult r = d_.vkGetQueryPoolResults(dev_, vis_pools_[slot], 0, static_cast<uint32_t>(queries.size()),
                                                results.size() * 8, results.data(), 8,
                                                VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    if (Check(r, "d_.vkGetQueryPoolResults(occlusion)", &query_site)) {
      // A test can have several queries, some from an earlier submission, so they add up in
      // vis_sums_. Results of 800 and 400 with a divisor of 4 make 300.
      for (size_t i = 0; i < queries.size(); i++)
        vis_sums_[queries[i].test] += static_cast<double>(results[i]) / queries[i].divisor;
    }
  }
  queries.clear();
  static const bool log = vxm_env_set("VXM_VIS_LOG");
  for (const VisEnd& e : vis_ended_[slot]) {
    // A test that ended without any query reports 0, so the game still gets its answer.
    uint32_t count = 0;
    auto it = vis_sums_.find(e.test);
    if (it != vis_sums_.end()) {
      count = static_cast<uint32_t>(std::llround(it->second));
      vis_sums_.erase(it);
    }
    // The record is 16 bytes, the stamp and then the count, and has to fit as a whole. The sum is
    // already erased by now, so a refused record leaves nothing behind.
    if (!xbox_guest_fits(e.address, 16)) {
      if (address_site.take()) vxm_log("[VIS] test %u: result record %08X is outside guest memory\n", e.test, e.address);
      continue;
    }
    WriteVisRecord(guest_ptr(e.address), count);
    if (log) vxm_log("[VIS] test %u: %u pixels -> %08X\n", e.test, count, e.address);
  }
  vis_ended_[slot].clear();
  DropStaleSums();
}

// Past the cap only tests that can no longer receive queries go: older than
// every test still listed in either slot and than the open one.
void VulkanBackend::DropStaleSums() {
  if (vis_sums_.size() <= VIS_SUMS_MAX) return;
  // UINT32_MAX stands for no test being open. With test 50 open and 47 the lowest one listed, sums
  // below 47 are erased and 47 onwards stay.
  uint32_t oldest = vis_on_ ? vis_test_ : UINT32_MAX;
  for (int s = 0; s < 2; s++) {
    for (const VisQuery& q : vis_queries_[s]) oldest = std::min(oldest, q.test);
    for (const VisEnd& e : vis_ended_[s]) oldest = std::min(oldest, e.test);
  }
  vis_sums_.erase(vis_sums_.begin(), vis_sums_.lower_bound(oldest));
}

}  // namespace gpu::vkb
