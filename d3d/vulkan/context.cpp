// The back end's device: the NV2A renderer's shared one by default, else an
// own instance and device; the allocator, device facts, render quality, the
// common frame resources and the order of teardown.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu {
namespace vkb {

// Init asks for the NV2A renderer's device through this pointer rather than by a direct call, so
// the handshake can be pointed at another function with the same signature.
int (*g_share_query)(NV2AVkShare* share) = nv2a_vk_share;

namespace {

// The allocator is made from the back end's own device table: in own-device
// and mirror mode volk's global device functions belong to the NV2A device.
struct AllocatorInfo : NV2AVkAllocatorCreateInfo {
  // Read only by the import below. The allocator call takes the same struct through its base type
  // and does not look at the table.
  const VolkDeviceTable* table;
};
// Fills fns from the back end's own table. SetUpDevice must run this first and then point
// ai.functions at the result, since the allocator is created from those pointers.
VkResult vmaImportVulkanFunctionsFromVolk(const AllocatorInfo* ai, NV2AVkFunctions* fns) {
  return nv2a_vk_mem_import_functions_from_table(ai->table, fns);
}
VkResult vmaCreateAllocator(const AllocatorInfo* ai, VmaAllocator* vma) {
  return nv2a_vk_mem_create_allocator(ai, vma);
}

// Set-up calls print their failure line every time: each runs once.
#define VKB_SETUP(expr) ::gpu::vkb::Check((expr), #expr, nullptr)

void Fatal(const char* text) { Hooks().renderer_fatal(text); }

}  // namespace

// Anything but VK_SUCCESS counts as failure, including positive codes such as VK_INCOMPLETE. With
// a site, its budget limits how often the line is logged; a null site logs each time. A lost
// device goes to the fatal hook first, and if that returns, the failure is still logged and false
// comes back.
bool Check(VkResult r, const char* call, LogBudget* site) {
  if (r == VK_SUCCESS) return true;
  if (r == VK_ERROR_DEVICE_LOST) {
    // Static, so the message stays valid after this function returns, should the hook keep the
    // pointer.
    static char text[256];
    snprintf(text, sizeof text, "The Vulkan device was lost (%s).", call);
    Fatal(text);
  }
  if (!site || site->take()) vxm_log("[D3D] vulkan: %s failed (%d)\n", call, static_cast<int>(r));
  return false;
}

// Waits without an overall limit, in slices of one second, so that a stuck GPU shows up in the log
// at 10 s, 20 s and so on. A timeout only starts the next slice; false means that the wait itself
// failed. The callback receives its timeout in nanoseconds.
bool WaitSliced(const std::function<VkResult(uint64_t)>& wait, int slot) {
  static LogBudget site(8);
  for (uint32_t seconds = 1;; seconds++) {
    const VkResult r = wait(1000000000ull);
    if (r == VK_SUCCESS) return true;
    if (r != VK_TIMEOUT) return Check(r, "vkWaitForFences", &site);
    if (seconds % 10 == 0) vxm_log("[D3D] frame slot %d: still waiting for the GPU after %u s\n", slot, seconds);
  }
}

// Clamps to 1..10. A null text gives 1, text without a leading number parses as 0 and becomes 1,
// and "25" becomes 10.
int32_t ParseScale(const char* text) {
  const long v = text ? strtol(text, nullptr, 10) : 1;
  return v < 1 ? 1 : (v > 10 ? 10 : static_cast<int32_t>(v));
}

VulkanBackend::VulkanBackend() { bump_check_ = vxm_env_set("VXM_D3D_BUMPCHECK"); }

// Stops the helper threads and waits for submitted frames, all within one deadline of wait_ms. If
// the helpers use 120 ms of 500, the two fences share the remaining 380 ms. Returns true only when
// the threads were joined and the frames in flight had finished; the Vulkan objects are left for
// the destructor.
bool VulkanBackend::StopForExit(int wait_ms) {
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> hold(queue_lock_);
    // Set under the queue's lock so that a worker which has just tested the flag, but is not yet
    // waiting, cannot miss the notification that follows.
    stop_ = true;
  }
  queue_cv_.notify_all();
  // A save under way finishes: it writes under a temporary name and renames.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (helpers_busy_.load() != 0 && std::chrono::steady_clock::now() < limit) usleep(1000);
  std::thread* threads[] = {&prewarm_thread_, &compile_thread_, &save_thread_};
  if (helpers_busy_.load() != 0) {
    // No last save beside a thread still at work; the file on disk stays
    // the previous whole one.
    fprintf(stderr, "[D3D] exit with the shader cache's threads still busy after %d ms\n", wait_ms);
    // Joining could block past the deadline, and destroying a std::thread that is still joinable
    // ends the process, so the threads are let go.
    for (std::thread* t : threads)
      if (t->joinable()) t->detach();
    return false;
  }
  for (std::thread* t : threads)
    if (t->joinable()) t->join();
  // Frames already submitted run on in the driver's own threads (a software
  // driver compiles shaders there): they end before its exit destructors.
  bool idle = true;
  for (int slot = 0; slot < 2; slot++) {
    // The fences are created unsignalled, so waiting on a slot with nothing submitted would only
    // run into the timeout.
    if (!in_flight_[slot] || !fences_[slot]) continue;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - std::chrono::steady_clock::now());
    // Past the deadline the timeout is 0, which makes the wait a plain poll: a frame that has
    // already finished still counts as idle.
    const uint64_t timeout = left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
    // The wait stands on the left of the && so that the second slot is waited for even when the
    // first timed out.
    idle = d_.vkWaitForFences(dev_, 1, &fences_[slot], VK_TRUE, timeout) == VK_SUCCESS && idle;
  }
  if (!idle) fprintf(stderr, "[D3D] exit with frames still on the GPU after %d ms\n", wait_ms);
  CacheClose();
  return idle;
}

// Tears down in dependency order: threads first, then the GPU brought to idle, then the objects
// made from the device, the allocator, and last the device and instance if they are the back end's
// own. Handles are tested before they are destroyed, because a failed Init leaves only some of
// them made.
VulkanBackend::~VulkanBackend() {
  stop_ = true;
  if (prewarm_thread_.joinable()) prewarm_thread_.join();
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> hold(queue_lock_);
    stop_ = true;
  }
  queue_cv_.notify_all();
  // The threads must have ended before the pipelines, modules and pipeline cache are destroyed
  // below, as they may still be using them.
  if (compile_thread_.joinable()) compile_thread_.join();
  // A retry or a failed handshake made nothing.
  if (!dev_) {
    CacheClose();
    DiagnosticsClose();
    // Reached with an instance but no device when InitOwnDevice found no suitable GPU or
    // vkCreateDevice failed.
    if (own_instance_) vkDestroyInstance(inst_, nullptr);
    return;
  }
  if (shared_) {
    // Undoes what the shared mode changed in the NV2A renderer: its draws, which Init turned off,
    // are allowed again, and it no longer presents an external picture.
    nv2a_vk_set_draws_off(0);
    nv2a_present_set_external(0, 0, 0);
    // vkDeviceWaitIdle requires that no other thread uses the device's queues meanwhile. The NV2A
    // renderer submits to the same device, so its queue lock is held around the wait.
    nv2a_vk_queue_lock();
    VKB_CHECK(d_.vkDeviceWaitIdle(dev_));
    nv2a_vk_queue_unlock();
  } else {
    VKB_CHECK(d_.vkDeviceWaitIdle(dev_));
  }
  rendering_ = false;
  DestroyRetired(true);
  DestroyDraw();
  DestroyGlow();
  for (auto& [key, target] : targets_) DestroyTarget(target);
  targets_.clear();
  for (auto& [key, entry] : textures_) DestroyImage(entry.image);
  textures_.clear();
  for (auto& [key, pipeline] : pipelines_) {
    // The map can hold a null handle for a key, so each one is tested.
    if (pipeline) d_.vkDestroyPipeline(dev_, pipeline, nullptr);
  }
  for (auto& [key, module] : modules_) {
    if (module) d_.vkDestroyShaderModule(dev_, module, nullptr);
  }
  CacheClose();
  DiagnosticsClose();
  if (pipeline_cache_) d_.vkDestroyPipelineCache(dev_, pipeline_cache_, nullptr);
  for (Image& img : out_ring_) DestroyImage(img);
  for (Image* img : {&edge_, &ramp_image_, &crosshair_.image, &fps_layer_.image, &version_layer_.image,
                     &quick_layer_.image, &qmb_copy_, &qmb_a_, &qmb_b_})
    DestroyImage(*img);
  for (VkSampler s : {fill_sampler_, edge_sampler_, layer_sampler_})
    if (s) d_.vkDestroySampler(dev_, s, nullptr);
  for (int s = 0; s < 2; s++) {
    if (vis_pools_[s]) d_.vkDestroyQueryPool(dev_, vis_pools_[s], nullptr);
    if (time_pools_[s]) d_.vkDestroyQueryPool(dev_, time_pools_[s], nullptr);
    // Destroying a descriptor pool also frees the sets allocated from it, so they are not freed
    // one by one.
    for (VkDescriptorPool p : desc_pools_[s]) d_.vkDestroyDescriptorPool(dev_, p, nullptr);
    if (fences_[s]) d_.vkDestroyFence(dev_, fences_[s], nullptr);
  }
  DestroyImage(blank_);
  DestroyImage(blank_cube_);
  if (ring_) vmaDestroyBuffer(vma_, ring_, ring_mem_);
  if (pipe_layout_) d_.vkDestroyPipelineLayout(dev_, pipe_layout_, nullptr);
  if (set_layout_) d_.vkDestroyDescriptorSetLayout(dev_, set_layout_, nullptr);
  // This frees both command buffers in cmds_ as well.
  if (pool_) d_.vkDestroyCommandPool(dev_, pool_, nullptr);
  // The allocator goes after the images and the ring buffer, whose memory it owns, and before the
  // device it was made from.
  if (vma_) nv2a_vk_mem_destroy_allocator(vma_);
  for (FILE* f : {spirv_file_, recipes_file_, seed_file_}) {
    if (f) fclose(f);
  }
  // In shared mode neither flag is set: the device and instance belong to the NV2A renderer and
  // must outlive this object.
  if (own_device_) d_.vkDestroyDevice(dev_, nullptr);
  if (own_instance_) vkDestroyInstance(inst_, nullptr);
}

// ---- Init --------------------------------------------------------------------------

namespace {

// A nonzero version means that volk has already found the Vulkan loader, perhaps for the NV2A
// renderer, and needs no second initialisation.
bool LoadVolk() {
  if (volkGetInstanceVersion()) return true;
  return VKB_SETUP(volkInitialize());
}

}  // namespace

// With VXM_RENDERER set to exactly "d3d" the NV2A renderer's device is borrowed; any other value,
// or none, makes an own device. Both ways end in InitCommon. After a false return the object can
// be destroyed as it is.
bool VulkanBackend::Init(int, int) {
  const char* mode = getenv("VXM_RENDERER");
  if (mode && strcmp(mode, "d3d") == 0) {
    NV2AVkShare share = {};
    const int status = g_share_query(&share);
    // Status 0 means that the shared device cannot be had yet: the retry flag is raised and
    // nothing has been made, so dev_ is still null and the destructor takes its short way out.
    // Status 1 is success, and any other value is fatal.
    if (status == 0) {
      g_init_retry = 1;
      return false;
    }
    if (status != 1) {
      Fatal("No Vulkan device could be used.");
      return false;
    }
    if (!share.dynamic_rendering_usable) {
      Fatal("The GPU's Vulkan driver has no dynamic rendering or synchronization2 (Vulkan 1.3's, or as "
            "extensions).");
      return false;
    }
    if (!LoadVolk()) return false;
    inst_ = reinterpret_cast<VkInstance>(share.instance);
    phys_ = reinterpret_cast<VkPhysicalDevice>(share.physical_device);
    dev_ = reinterpret_cast<VkDevice>(share.device);
    queue_family_ = share.queue_family;
    queue_ = reinterpret_cast<VkQueue>(share.queue);
    push_desc_ = share.push_descriptors != 0;
    api_ = share.api_version ? share.api_version : VK_API_VERSION_1_3;
    // Loads the instance functions only. Volk's global device functions stay as they are, and this
    // back end calls the device through its own table d_.
    if (!volkGetLoadedInstance()) volkLoadInstanceOnly(inst_);
    volkLoadDeviceTable(&d_, dev_);
    // Before Vulkan 1.3 these three calls exist only under their KHR names. Storing them in the
    // core slots of the table lets the rest of the back end call one name on either version.
    if (api_ < VK_API_VERSION_1_3) {
      d_.vkCmdBeginRendering =
          reinterpret_cast<PFN_vkCmdBeginRendering>(vkGetDeviceProcAddr(dev_, "vkCmdBeginRenderingKHR"));
      d_.vkCmdEndRendering =
          reinterpret_cast<PFN_vkCmdEndRendering>(vkGetDeviceProcAddr(dev_, "vkCmdEndRenderingKHR"));
      d_.vkCmdPipelineBarrier2 =
          reinterpret_cast<PFN_vkCmdPipelineBarrier2>(vkGetDeviceProcAddr(dev_, "vkCmdPipelineBarrier2KHR"));
    }
    // Must be set before SetUpDevice, which reads it to decide where the enabled features come
    // from.
    shared_ = true;
    if (!SetUpDevice()) return false;
    if (!vxm_env_set("VXM_D3D_KEEP_NV2A")) nv2a_vk_set_draws_off(1);
  } else if (!InitOwnDevice()) {
    return false;
  }
  return InitCommon();
}

// Creates an instance, picks a Vulkan 1.3 device and a graphics queue family, and creates the
// device with one queue. own_instance_ and own_device_ are set only once each creation has
// succeeded, so the destructor can clean up after a failure at any step.
bool VulkanBackend::InitOwnDevice() {
  if (!LoadVolk()) return false;
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "Vexmoor (Direct3D renderer)";
  app.apiVersion = VK_API_VERSION_1_3;
  VkInstanceCreateInfo ci = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ci.pApplicationInfo = &app;
  if (!VKB_SETUP(vkCreateInstance(&ci, nullptr, &inst_))) {
    inst_ = VK_NULL_HANDLE;
    return false;
  }
  own_instance_ = true;
  if (!volkGetLoadedInstance()) volkLoadInstanceOnly(inst_);

  uint32_t n = 0;
  std::vector<VkPhysicalDevice> devices;
  if (vkEnumeratePhysicalDevices(inst_, &n, nullptr) == VK_SUCCESS && n) {
    devices.resize(n);
    // Only negative results are errors. VK_INCOMPLETE is positive, and the n devices written so
    // far are still usable.
    if (vkEnumeratePhysicalDevices(inst_, &n, devices.data()) < 0) n = 0;
    devices.resize(n);
  }
  for (VkPhysicalDevice pd : devices) {
    VkPhysicalDeviceProperties p;
    vkGetPhysicalDeviceProperties(pd, &p);
    if (p.apiVersion < VK_API_VERSION_1_3) continue;
    // The first 1.3 device is taken and a discrete GPU replaces it. With an integrated GPU listed
    // before a discrete one the discrete one is used; of several discrete ones the last listed
    // stays.
    if (!phys_ || p.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) phys_ = pd;
  }
  if (!phys_) {
    vxm_log("[D3D] vulkan: no Vulkan 1.3 device\n");
    return false;
  }
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(phys_, &families, nullptr);
  std::vector<VkQueueFamilyProperties> props(families);
  vkGetPhysicalDeviceQueueFamilyProperties(phys_, &families, props.data());
  queue_family_ = 0;
  for (uint32_t i = 0; i < families; i++) {
    if (props[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) {
      queue_family_ = i;
      break;
    }
  }

  // Only what the device offers is asked for, so the device facts read
  // later are what was enabled.
  uint32_t ext_count = 0;
  vkEnumerateDeviceExtensionProperties(phys_, nullptr, &ext_count, nullptr);
  std::vector<VkExtensionProperties> exts(ext_count);
  vkEnumerateDeviceExtensionProperties(phys_, nullptr, &ext_count, exts.data());
  exts.resize(ext_count);
  bool has_push = false;
  for (const auto& e : exts) has_push |= strcmp(e.extensionName, VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME) == 0;
  // The extension can only take push descriptors away here: its presence leaves push_desc_ as it
  // was, and InitCommon may still turn it off.
  if (!has_push) push_desc_ = false;
  const char* push_name = VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME;

  VkPhysicalDeviceFeatures supported;
  vkGetPhysicalDeviceFeatures(phys_, &supported);
  enabled_ = {};
  enabled_.samplerAnisotropy = supported.samplerAnisotropy;
  enabled_.fillModeNonSolid = supported.fillModeNonSolid;
  enabled_.wideLines = supported.wideLines;
  enabled_.largePoints = supported.largePoints;
  enabled_.textureCompressionBC = supported.textureCompressionBC;
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // Vulkan 1.3 obliges devices to support these two, and older devices were passed over above, so
  // they are requested without a query.
  v13.synchronization2 = VK_TRUE;
  v13.dynamicRendering = VK_TRUE;
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qci.queueFamilyIndex = queue_family_;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  VkDeviceCreateInfo dci = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  dci.pNext = &v13;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = has_push ? 1 : 0;
  dci.ppEnabledExtensionNames = has_push ? &push_name : nullptr;
  dci.pEnabledFeatures = &enabled_;
  if (!VKB_SETUP(vkCreateDevice(phys_, &dci, nullptr, &dev_))) {
    dev_ = VK_NULL_HANDLE;
    return false;
  }
  own_device_ = true;
  volkLoadDeviceTable(&d_, dev_);
  d_.vkGetDeviceQueue(dev_, queue_family_, 0, &queue_);
  return SetUpDevice();
}

// Shared by both device paths. Creates the allocator and records the device's formats, limits and
// features, which later code reads instead of asking the driver. Needs phys_, dev_, inst_ and the
// table d_ filled in.
bool VulkanBackend::SetUpDevice() {
  AllocatorInfo ai = {};
  ai.physical_device = phys_;
  ai.device = dev_;
  ai.instance = inst_;
  ai.vulkan_api_version = api_;
  ai.table = &d_;
  NV2AVkFunctions fns;
  if (!VKB_SETUP(vmaImportVulkanFunctionsFromVolk(&ai, &fns))) return false;
  ai.functions = &fns;
  if (!VKB_SETUP(vmaCreateAllocator(&ai, &vma_))) return false;

  static const bool depth32 = vxm_env_set("VXM_D3D_DEPTH32");
  VkFormatProperties fp;
  vkGetPhysicalDeviceFormatProperties(phys_, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
  const bool d24 = fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
  // Vulkan does not oblige a device to support the 24-bit format as an attachment, so the 32-bit
  // float format is used where it is lacking or where VXM_D3D_DEPTH32 asks for it.
  depth_format_ = d24 && !depth32 ? VK_FORMAT_D24_UNORM_S8_UINT : VK_FORMAT_D32_SFLOAT_S8_UINT;
  vxm_log("[D3D] depth: %s\n", depth_format_ == VK_FORMAT_D32_SFLOAT_S8_UINT ? "32-bit float" : "24-bit");

  VkPhysicalDeviceProperties props;
  vkGetPhysicalDeviceProperties(phys_, &props);
  const VkPhysicalDeviceLimits& l = props.limits;
  // Uniform offsets are aligned to at least 16 bytes: a device minimum of 4 becomes 16, while 256
  // stays 256.
  ubo_align_ = l.minUniformBufferOffsetAlignment < 16 ? 16 : l.minUniformBufferOffsetAlignment;
  // The shared device enables every optional feature it supports, so its
  // supported set is its enabled set.
  if (shared_) vkGetPhysicalDeviceFeatures(phys_, &enabled_);
  anisotropy_ok_ = enabled_.samplerAnisotropy;
  bc_ok_ = enabled_.textureCompressionBC;
  if (!bc_ok_) vxm_log("[D3D] no DXT on this GPU: decoded to BGRA as they are made\n");
  wide_lines_ = enabled_.wideLines;
  // Without the largePoints feature Vulkan allows no point size but 1.0, whatever the reported
  // range says.
  max_point_ = enabled_.largePoints ? l.pointSizeRange[1] : 1.0f;
  max_lod_bias_ = l.maxSamplerLodBias;
  max_line_ = l.lineWidthRange[1];
  max_image_ = l.maxImageDimension2D;
  // A sample count is usable only if colour, depth and stencil attachments all support it, hence
  // the intersection.
  sample_mask_ = l.framebufferColorSampleCounts & l.framebufferDepthSampleCounts & l.framebufferStencilSampleCounts;
  ns_per_tick_ = l.timestampPeriod;
  device_name_ = props.deviceName;
  // Must follow sample_mask_, against which ReadQuality checks the requested sample count.
  ReadQuality();
  vxm_log("[D3D] vulkan: %s%s\n", props.deviceName, shared_ ? " (the NV2A renderer's device)" : "");
  return true;
}

bool VulkanBackend::InitCommon() {
  VkCommandPoolCreateInfo pci = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each of the two command buffers be reset on its own while the other slot's frame may
  // still be running.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = queue_family_;
  if (!VKB_SETUP(d_.vkCreateCommandPool(dev_, &pci, nullptr, &pool_))) return false;
  VkCommandBufferAllocateInfo cai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  cai.commandPool = pool_;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 2;
  if (!VKB_SETUP(d_.vkAllocateCommandBuffers(dev_, &cai, cmds_))) return false;
  VkFenceCreateInfo fci = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  if (!VKB_SETUP(d_.vkCreateFence(dev_, &fci, nullptr, &fences_[0]))) return false;
  if (!VKB_SETUP(d_.vkCreateFence(dev_, &fci, nullptr, &fences_[1]))) return false;
  cmd_ = cmds_[0];
  fence_ = fences_[0];

  VkBufferCreateInfo bci = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bci.size = RING_BYTES;
  // One persistently mapped buffer serves vertices, indices, uniforms and upload sources, so its
  // usage has to name all four.
  bci.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
              VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  VmaAllocationCreateInfo aci = {NV2A_VK_ALLOC_MAPPED | NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE,
                                 NV2A_VK_MEMORY_USAGE_AUTO, 0};
  VmaAllocationInfo info;
  if (!VKB_SETUP(vmaCreateBuffer(vma_, &bci, &aci, &ring_, &ring_mem_, &info))) return false;
  ring_ptr_ = static_cast<uint8_t*>(info.mapped_data);

  // Has to be settled before the set layout is created, because the layout's push flag below
  // depends on it.
  if (vxm_env_set("VXM_D3D_NO_PUSH")) push_desc_ = false;
  no_evict_ = vxm_env_set("VXM_D3D_NO_EVICT");
  const char* effect = getenv("VXM_D3D_EFFECT_SCALE");
  effect_scale_ = !(effect && strcmp(effect, "0") == 0);
  no_pass_barrier_ = vxm_env_set("VXM_D3D_NO_PASS_BARRIER");
  if (!push_desc_) vxm_log("[D3D] no push descriptors: a descriptor set per draw\n");

  VkDescriptorSetLayoutBinding b[10] = {};
  for (uint32_t i = 0; i < 10; i++) {
    b[i].binding = i;
    b[i].descriptorCount = 1;
    b[i].stageFlags = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    // Bindings 0 and 1 are uniform buffers, 2 to 5 sampled images and 6 to 9 samplers: four
    // textures, with their samplers kept apart from them.
    b[i].descriptorType = i < 2   ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER
                          : i < 6 ? VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE
                                  : VK_DESCRIPTOR_TYPE_SAMPLER;
  }
  VkDescriptorSetLayoutCreateInfo lci = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  lci.flags = push_desc_ ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_PUSH_DESCRIPTOR_BIT_KHR : 0;
  lci.bindingCount = 10;
  lci.pBindings = b;
  if (!VKB_SETUP(d_.vkCreateDescriptorSetLayout(dev_, &lci, nullptr, &set_layout_))) return false;
  VkPipelineLayoutCreateInfo plci = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &set_layout_;
  if (!VKB_SETUP(d_.vkCreatePipelineLayout(dev_, &plci, nullptr, &pipe_layout_))) return false;

  const VkImageUsageFlags blank_usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // Bound where a shader declares a texture that has no picture at the moment; GammaCopy does so
  // when there is no ramp or edge image.
  if (!MakeImage(blank_, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 1, 1, false, false, blank_usage, 1)) return false;
  if (!MakeImage(blank_cube_, VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 6, 1, false, true, blank_usage, 1)) return false;

  stats_ = vxm_env_set("VXM_D3D_STATS");
  if (const char* dump = getenv("VXM_D3D_DUMP")) {
    dump_dir_ = dump;
    dump_from_ = static_cast<uint32_t>(vxm_env_int("VXM_D3D_DUMP_FROM", 0));
    dump_count_ = static_cast<uint32_t>(vxm_env_int("VXM_D3D_DUMP_COUNT", 1073741824));
  }
  ReadStep();

  VkQueryPoolCreateInfo qci = {VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO};
  qci.queryType = VK_QUERY_TYPE_OCCLUSION;
  qci.queryCount = VIS_QUERIES;
  for (int s = 0; s < 2; s++) {
    // A missing query pool does not fail the start: the handle is nulled, and visibility tests
    // then report 0 pixels.
    if (d_.vkCreateQueryPool(dev_, &qci, nullptr, &vis_pools_[s]) != VK_SUCCESS) vis_pools_[s] = VK_NULL_HANDLE;
  }
  if (!vis_pools_[0] || !vis_pools_[1]) {
    static LogBudget once(1);
    if (once.take()) vxm_log("[VIS] no occlusion queries: visibility tests report 0 pixels\n");
  }
  if (stats_) {
    uint32_t families = 0;
    vkGetPhysicalDeviceQueueFamilyProperties(phys_, &families, nullptr);
    std::vector<VkQueueFamilyProperties> props(families);
    vkGetPhysicalDeviceQueueFamilyProperties(phys_, &families, props.data());
    // Zero valid bits mean that this queue family cannot write timestamps. The tick length is then
    // set to 0 and no timing pools are made.
    if (queue_family_ < families && props[queue_family_].timestampValidBits) {
      qci.queryType = VK_QUERY_TYPE_TIMESTAMP;
      qci.queryCount = 2;
      for (int s = 0; s < 2; s++) {
        if (d_.vkCreateQueryPool(dev_, &qci, nullptr, &time_pools_[s]) != VK_SUCCESS)
          time_pools_[s] = VK_NULL_HANDLE;
      }
    } else {
      ns_per_tick_ = 0;
    }
  }

  // The transitions below are recorded into the current command buffer, so recording must have
  // begun.
  if (!recording_) BeginRecording();
  Transition(blank_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  Transition(blank_cube_, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  if (!vxm_env_set("VXM_D3D_NO_CACHE")) CacheOpen();
  // The compile settings and the worker do not depend on the files: without
  // the worker, requests deferred under the budget would never be made.
  StartCompiling();
  return true;
}

// ---- Render quality ----------------------------------------------------------------

void VulkanBackend::ReadQuality() {
  // Starting values for the query below: scale 1, no anisotropy, shadow scale 1 and one sample.
  int32_t scale = 1, aniso = 0, shadow = 1, msaa = 1;
  nv2a_quality_get(&scale, &aniso, &shadow, &msaa);
  render_scale_ = scale;
  anisotropy_ = aniso;
  shadow_scale_ = shadow;
  // Vulkan's sample count bits equal the counts themselves, so the number can be tested directly
  // against the mask. Halving finds the next lower supported count: 8 requested on a device with
  // only 1 and 4 (mask 5) fails at 8 and stops at 4.
  int32_t s = msaa;
  while (s > 1 && !(sample_mask_ & static_cast<VkSampleCountFlags>(s))) s >>= 1;
  samples_ = s < 1 ? 1 : s;
  // Once the prewarm is done, a changed sample count calls for pipelines made for the new count.
  // If the stored count is still 0 the new one is merely noted and nothing is made again.
  if (prewarm_done_ && samples_ != quality_samples_) {
    const int32_t old = quality_samples_;
    quality_samples_ = samples_;
    if (old) {
      samples_target_ = samples_;  // stops a re-make still running
      if (prewarm_thread_.joinable()) prewarm_thread_.join();
      // The earlier thread was joined first, since assigning to a std::thread that is still
      // joinable ends the process. The count is captured by value because samples_ may change
      // while the helper runs.
      prewarm_thread_ = Helper([this, count = samples_] { MakeForSamples(count); });
    }
  }
  // The environment is read on the first call only. The frame number at that moment becomes the
  // origin from which the flip periods are counted.
  if (!quality_read_) {
    quality_read_ = true;
    scale_text_ = getenv("VXM_D3D_SCALE");
    flip_text_ = getenv("VXM_D3D_QUALITY_FLIP");
    flip_from_ = frame_no_;
  }
  if (scale_text_) render_scale_ = ParseScale(scale_text_);
  if (flip_text_) {
    const long n = strtol(flip_text_, nullptr, 10);
    // The period is 60 frames times the given number: "5" gives 300, so frames 0 to 299 after the
    // origin keep the normal quality, 300 to 599 get the other, and so on in turn. Values below 2,
    // or text without a number, give 60.
    const uint32_t period = 60u * static_cast<uint32_t>(n < 2 ? 1 : n);
    if (((frame_no_ - flip_from_) / period) & 1) {
      // In the odd periods these values override both the quality settings and VXM_D3D_SCALE, with
      // four samples only where the device supports them.
      samples_ = (sample_mask_ & VK_SAMPLE_COUNT_4_BIT) ? 4 : 1;
      render_scale_ = 3;
    }
  }
}

}  // namespace vkb

// Constructing the back end touches no device; the caller must call Init and heed its result
// before drawing.
std::unique_ptr<Backend> CreateBackend() { return std::make_unique<vkb::VulkanBackend>(); }

}  // namespace gpu
