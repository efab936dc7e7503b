// Vulkan bring-up for the NV2A renderer: the loader, one instance, the device
// choice, features and extensions, the logical device with its one queue and
// the allocator, and the share record through which the Direct3D-level
// renderer uses the very same device.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "nv2a/vulkan/renderer.h"
#include "runtime/vcpu.h"

namespace {

// Process-wide records: one each.
struct Shared {
  // Filled at the end of create_device, but readers get it only once status is 1, after the
  // allocator exists too.
  NV2AVkShare share;
  std::atomic<int> status{0};  // 1 ready, 0 not yet, -1 failed; written last
  // Vulkan wants access to a queue serialised by the application, and both renderers submit to
  // this one.
  std::mutex queue_lock;
  // Starts as the configured wish and is cleared when the layer is not installed; create_device
  // reads the outcome.
  bool validation_in_use;
  // This flag and the next are set only when the device runs below Vulkan 1.3 and the extension is
  // being enabled.
  bool dynamic_rendering_ext;
  bool synchronization2_ext;
  bool push_descriptors;
  // Names of absent required features, joined by ", "; empty when none is absent. Meaningful only
  // once features_checked is set.
  char missing[256];
  std::atomic<bool> features_checked{false};
  // When set, it replaces the system's Vulkan library altogether.
  std::atomic<PFN_vkGetInstanceProcAddr> custom_loader{nullptr};
  // Null when a custom loader is in use, so teardown closes only what load_loader opened.
  void* loader_library;
};
Shared s_vk;

struct FeatureRow {
  const char* name;
  // A pointer to member lets one loop read the supported record and write the enabled one from the
  // same row.
  VkBool32 VkPhysicalDeviceFeatures::*member;
  // False means the feature is switched on where the device has it and its absence does not stop
  // bring-up.
  bool required;
};
// The order is the order of checking and of the missing-features text.
const FeatureRow FEATURES[NV2A_VK_FEATURE_COUNT] = {
    {"depthClamp", &VkPhysicalDeviceFeatures::depthClamp, true},
    {"fillModeNonSolid", &VkPhysicalDeviceFeatures::fillModeNonSolid, true},
    {"geometryShader", &VkPhysicalDeviceFeatures::geometryShader, true},
    {"occlusionQueryPrecise", &VkPhysicalDeviceFeatures::occlusionQueryPrecise, true},
    {"samplerAnisotropy", &VkPhysicalDeviceFeatures::samplerAnisotropy, false},
    {"shaderClipDistance", &VkPhysicalDeviceFeatures::shaderClipDistance, true},
    {"shaderTessellationAndGeometryPointSize",
     &VkPhysicalDeviceFeatures::shaderTessellationAndGeometryPointSize, true},
    {"wideLines", &VkPhysicalDeviceFeatures::wideLines, false},
    {"largePoints", &VkPhysicalDeviceFeatures::largePoints, false},
    {"textureCompressionBC", &VkPhysicalDeviceFeatures::textureCompressionBC, false},
};

// The create records want an array of names; the address of this pointer serves as an array of
// one.
const char* const VALIDATION_LAYER = "VK_LAYER_KHRONOS_validation";

VKAPI_ATTR VkBool32 VKAPI_CALL debug_callback(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                              VkDebugUtilsMessageTypeFlagsEXT,
                                              const VkDebugUtilsMessengerCallbackDataEXT* data,
                                              void*) {
  fprintf(stderr, "[vk] %s\n", data->pMessage);
  // VK_FALSE lets the Vulkan call that raised the message go on; VK_TRUE would ask the layer to
  // abort it.
  return VK_FALSE;
}

bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  for (const auto& e : list) {
    if (strcmp(e.extensionName, name) == 0) return true;
  }
  return false;
}

// Asks for the count, then for the records. A failure gives an empty list, which
// choose_physical_device sees as a device without swapchain support, so it is passed over.
std::vector<VkExtensionProperties> device_extensions(VkPhysicalDevice pd) {
  uint32_t n = 0;
  if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, nullptr) != VK_SUCCESS) return {};
  std::vector<VkExtensionProperties> list(n);
  if (vkEnumerateDeviceExtensionProperties(pd, nullptr, &n, list.data()) != VK_SUCCESS) return {};
  // The second call may write fewer records than the first one announced; the surplus empty
  // entries are cut off.
  list.resize(n);
  return list;
}

// Finds vkGetInstanceProcAddr, from the custom loader if there is one and otherwise from the
// system library, and hands it to volk. A missing library and a missing symbol end in the same
// error.
bool load_loader(NV2AError** errp) {
  PFN_vkGetInstanceProcAddr gipa = nv2a_vk_custom_loader();
  if (!gipa) {
    s_vk.loader_library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (s_vk.loader_library) {
      gipa = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
          dlsym(s_vk.loader_library, "vkGetInstanceProcAddr"));
    }
  }
  if (!gipa) {
    error_setg_internal(errp, "volkInitialize failed");
    return false;
  }
  // Fills volk's pointers for calls that need no instance; until then even vkCreateInstance is
  // null.
  volkInitializeCustom(gipa);
  return true;
}

// Settles the API version, the extensions and the validation layer, then creates the instance and,
// with debug utils, its messenger. On failure it leaves whatever exists in r for
// pgraph_vk_finalize_instance to destroy.
bool create_instance(NV2AVkRendererState* r, NV2AError** errp) {
  uint32_t version = VK_API_VERSION_1_0;
  // A Vulkan 1.0 loader lacks this function and volk leaves its pointer null; the version then
  // stays 1.0 and is refused below.
  if (vkEnumerateInstanceVersion) {
    uint32_t answer = VK_API_VERSION_1_0;
    if (vkEnumerateInstanceVersion(&answer) == VK_SUCCESS) version = answer;
  }
  // A loader answering 1.4 gives 1.3 here, or 1.2 when the cap is lowered through the environment.
  version = std::min(version, pgraph_vk_version_cap());
  if (version < VK_API_VERSION_1_1) {
    error_setg_internal(errp, "Vulkan 1.1 or higher is required");
    return false;
  }

  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.pApplicationName = "tarvo";
  app.applicationVersion = VK_MAKE_VERSION(0, 8, 0);
  app.pEngineName = "No Engine";
  app.engineVersion = VK_MAKE_VERSION(1, 0, 0);
  app.apiVersion = version;
  // Provisional: choose_physical_device lowers it again to what the chosen device offers.
  r->api_version = version;

  uint32_t n = 0;
  std::vector<VkExtensionProperties> available;
  if (vkEnumerateInstanceExtensionProperties(nullptr, &n, nullptr) == VK_SUCCESS) {
    available.resize(n);
    // A failed second call empties the list, so the later tests find no extension instead of
    // reading unfilled records.
    if (vkEnumerateInstanceExtensionProperties(nullptr, &n, available.data()) != VK_SUCCESS) n = 0;
    available.resize(n);
  }
  std::vector<const char*> enabled;
  s_vk.validation_in_use = g_config.validation != 0;
  if (s_vk.validation_in_use && has_extension(available, VK_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
    enabled.push_back(VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
    r->debug_utils = true;
  }
  uint32_t host_count = 0;
  // An extension the host wants but the loader lacks is only warned about; asking for it anyway
  // would make vkCreateInstance fail.
  const char* const* host = nv2a_host_vk_instance_extensions(&host_count);
  for (uint32_t i = 0; i < host_count; i++) {
    if (has_extension(available, host[i])) enabled.push_back(host[i]);
    else fprintf(stderr, "Warning: extension not available: %s\n", host[i]);
  }
  // The required VK_KHR_swapchain depends on VK_KHR_surface, window or not.
  const bool has_surface = std::any_of(enabled.begin(), enabled.end(), [](const char* e) {
    return strcmp(e, VK_KHR_SURFACE_EXTENSION_NAME) == 0;
  });
  if (!has_surface && has_extension(available, VK_KHR_SURFACE_EXTENSION_NAME))
    enabled.push_back(VK_KHR_SURFACE_EXTENSION_NAME);
  if (!enabled.empty()) {
    fprintf(stderr, "Enabled instance extensions:\n");
    for (const char* e : enabled) fprintf(stderr, "- %s\n", e);
  }

  VkInstanceCreateInfo info = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  info.pApplicationInfo = &app;
  info.enabledExtensionCount = static_cast<uint32_t>(enabled.size());
  info.ppEnabledExtensionNames = enabled.data();
  const VkValidationFeatureEnableEXT sync_validation =
      VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  // Declared outside the branch below because info.pNext may point to it until vkCreateInstance
  // has run.
  VkValidationFeaturesEXT features = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = &sync_validation;
  if (s_vk.validation_in_use) {
    uint32_t layers = 0;
    std::vector<VkLayerProperties> list;
    if (vkEnumerateInstanceLayerProperties(&layers, nullptr) == VK_SUCCESS) {
      list.resize(layers);
      if (vkEnumerateInstanceLayerProperties(&layers, list.data()) != VK_SUCCESS) layers = 0;
      list.resize(layers);
    }
    const bool found = std::any_of(list.begin(), list.end(), [](const VkLayerProperties& l) {
      return strcmp(l.layerName, VALIDATION_LAYER) == 0;
    });
    if (found) {
      fprintf(stderr, "Warning: Validation layers enabled. Expect performance impact.\n");
      info.enabledLayerCount = 1;
      info.ppEnabledLayerNames = &VALIDATION_LAYER;
      // Chained only together with the layer, which is what understands this record.
      info.pNext = &features;
    } else {
      fprintf(stderr, "desired validation layer not found: %s\n", VALIDATION_LAYER);
      fprintf(stderr, "Warning: validation layers not available\n");
      // Keeps create_device from naming a layer that is not there.
      s_vk.validation_in_use = false;
    }
  }

  const VkResult result = vkCreateInstance(&info, nullptr, &r->instance);
  if (result != VK_SUCCESS) {
    // Null tells the teardown that there is no instance to destroy.
    r->instance = VK_NULL_HANDLE;
    error_setg_internal(errp, "Failed to create instance (%d)", result);
    return false;
  }
  // The instance-level pointers used from here on, device enumeration included, are loaded by this
  // call.
  volkLoadInstance(r->instance);
  // The host must know the instance before the device choice, where the queue-family search asks
  // it whether a family can present.
  nv2a_host_vk_instance_created(r->instance);

  if (r->debug_utils) {
    VkDebugUtilsMessengerCreateInfoEXT m = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
    m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                    VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
    m.pfnUserCallback = debug_callback;
    if (!NV2A_VK_INIT_OK(vkCreateDebugUtilsMessengerEXT(r->instance, &m, nullptr,
                                                        &r->debug_messenger),
                         errp)) {
      // Clears the handle so that teardown destroys only the instance.
      r->debug_messenger = VK_NULL_HANDLE;
      return false;
    }
  }
  return true;
}

// Describes each device as a plain candidate record, lets pgraph_vk_choose_device pick one, and
// stores the handle and properties. The choice itself makes no Vulkan call.
bool choose_physical_device(NV2AVkRendererState* r, NV2AError** errp) {
  uint32_t n = 0;
  std::vector<VkPhysicalDevice> devices;
  if (vkEnumeratePhysicalDevices(r->instance, &n, nullptr) == VK_SUCCESS && n > 0) {
    devices.resize(n);
    // Only negative results are errors. VK_INCOMPLETE is positive and passes, because the handles
    // it did write can be used.
    if (vkEnumeratePhysicalDevices(r->instance, &n, devices.data()) < 0) n = 0;
    devices.resize(n);
  }
  if (devices.empty()) {
    error_setg_internal(errp, "Failed to find GPUs with Vulkan support");
    return false;
  }
  // Sized once and not resized afterwards, since each candidate's name points into its entry here.
  std::vector<VkPhysicalDeviceProperties> props(devices.size());
  std::vector<NV2AVkDeviceCandidate> candidates(devices.size());
  fprintf(stderr, "Available physical devices:\n");
  for (size_t i = 0; i < devices.size(); i++) {
    vkGetPhysicalDeviceProperties(devices[i], &props[i]);
    const bool preferred =
        g_config.preferred_device && strcmp(props[i].deviceName, g_config.preferred_device) == 0;
    fprintf(stderr, "- %s%s\n", props[i].deviceName, preferred ? " *" : "");
    NV2AVkDeviceCandidate& c = candidates[i];
    c.name = props[i].deviceName;
    c.type = props[i].deviceType;
    c.api_version = props[i].apiVersion;
    // One family must do graphics, compute and presenting; without it the device is not suitable,
    // whatever its type.
    c.has_queue = pgraph_vk_find_queue_families(devices[i]) != UINT32_MAX;
    c.has_swapchain = has_extension(device_extensions(devices[i]), VK_KHR_SWAPCHAIN_EXTENSION_NAME);
    if (!c.has_swapchain)
      fprintf(stderr, "required device extension not found: %s\n", VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  }
  const int chosen =
      pgraph_vk_choose_device(candidates.data(), static_cast<int>(candidates.size()),
                              g_config.preferred_device);
  if (chosen < 0) {
    error_setg_internal(errp, "Failed to find a suitable GPU");
    return false;
  }
  r->physical_device = devices[chosen];
  r->device_properties = props[chosen];
  // The configuration keeps the name for the life of the process.
  static std::string chosen_name;
  chosen_name = r->device_properties.deviceName;
  // A later bring-up in the same process therefore prefers the device chosen now, even if the name
  // configured at first was a different one.
  g_config.preferred_device = chosen_name.c_str();
  // The lower of the two counts: an instance at 1.3 with a device at 1.2 gives 1.2, and
  // create_device then looks for the KHR extensions.
  r->api_version = std::min(r->api_version, r->device_properties.apiVersion);
  const VkPhysicalDeviceProperties& p = r->device_properties;
  fprintf(stderr,
          "Selected physical device: %s\n- Vendor: %x, Device: %x\n- Driver Version: %d.%d.%d\n",
          p.deviceName, p.vendorID, p.deviceID, p.driverVersion >> 22,
          (p.driverVersion >> 12) & 0x3FF, p.driverVersion & 0xFFF);
  return true;
}

struct DeviceExtensions {
  std::vector<const char*> enabled;
};

// Builds the list for vkCreateDevice and records in r and s_vk which optional extensions are in
// it, so later code tests a flag and not the list.
DeviceExtensions choose_device_extensions(NV2AVkRendererState* r) {
  const std::vector<VkExtensionProperties> available = device_extensions(r->physical_device);
  DeviceExtensions out;
  // Needs no test here, as a device without it was not suitable.
  out.enabled.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  // An unwanted extension is skipped silently and an absent one with a warning. The flag is only
  // ever raised, so it has to be false before bring-up.
  auto optional = [&](const char* name, bool wanted, bool* flag) {
    if (!wanted) return;
    if (!has_extension(available, name)) {
      fprintf(stderr, "Warning: extension not available: %s\n", name);
      return;
    }
    out.enabled.push_back(name);
    if (flag) *flag = true;
  };
  optional(VK_EXT_CUSTOM_BORDER_COLOR_EXTENSION_NAME, true, &r->custom_border_color);
  optional(VK_EXT_MEMORY_BUDGET_EXTENSION_NAME, true, &r->memory_budget);
  optional(VK_KHR_PUSH_DESCRIPTOR_EXTENSION_NAME, true, &s_vk.push_descriptors);
  // Extensions that became core are asked for only below that version: a 1.1 device is asked for
  // all four below, a 1.2 device for the last two, a 1.3 device for none. The first two are there
  // because dynamic rendering depends on them at 1.1.
  const bool below_12 = r->api_version < VK_API_VERSION_1_2;
  const bool below_13 = r->api_version < VK_API_VERSION_1_3;
  optional(VK_KHR_CREATE_RENDERPASS_2_EXTENSION_NAME, below_12, nullptr);
  optional(VK_KHR_DEPTH_STENCIL_RESOLVE_EXTENSION_NAME, below_12, nullptr);
  optional(VK_KHR_DYNAMIC_RENDERING_EXTENSION_NAME, below_13, &s_vk.dynamic_rendering_ext);
  optional(VK_KHR_SYNCHRONIZATION_2_EXTENSION_NAME, below_13, &s_vk.synchronization2_ext);
  fprintf(stderr, "Enabled device extensions:\n");
  for (const char* e : out.enabled) fprintf(stderr, "- %s\n", e);
  return out;
}

// Creates the device with one queue, loads its functions and fills the share record. Needs the
// physical device and api_version from choose_physical_device. Missing dynamic rendering is no
// failure; it is passed on in the share record as not usable.
bool create_device(NV2AVkRendererState* r, NV2AError** errp) {
  r->queue_family = pgraph_vk_find_queue_families(r->physical_device);
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo queue = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  queue.queueFamilyIndex = r->queue_family;
  queue.queueCount = 1;
  queue.pQueuePriorities = &priority;

  const DeviceExtensions ext = choose_device_extensions(r);

  VkPhysicalDeviceFeatures supported;
  vkGetPhysicalDeviceFeatures(r->physical_device, &supported);
  // Fills enabled_features from the table, so features outside the table stay off even where the
  // device has them.
  if (!pgraph_vk_check_features(&supported, &r->enabled_features)) {
    error_setg_internal(errp, "Device does not support required features");
    return false;
  }

  // The feature chain: each record is put in front of what is there.
  void* chain = nullptr;
  // True only when dynamic rendering and synchronization2 are both there; one without the other
  // counts as neither.
  bool usable = false;
  bool load_khr = false;
  VkPhysicalDeviceVulkan13Features v13 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
  // The 1.3 feature record may be used only with a device of that version, so both the agreed
  // version and the device's own are tested.
  if (r->api_version >= VK_API_VERSION_1_3 &&
      r->device_properties.apiVersion >= VK_API_VERSION_1_3) {
    VkPhysicalDeviceVulkan13Features query = {
        VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES};
    VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &query};
    vkGetPhysicalDeviceFeatures2(r->physical_device, &f2);
    // Copies just the features the renderer uses; passing the query record itself would switch on
    // everything the device supports.
    v13.dynamicRendering = query.dynamicRendering;
    v13.synchronization2 = query.synchronization2;
    // Compute shaders compiled for SPIR-V 1.6 state their group size by id.
    v13.maintenance4 = query.maintenance4;
    v13.pNext = chain;
    chain = &v13;
    usable = query.dynamicRendering && query.synchronization2;
  }
  VkPhysicalDeviceDynamicRenderingFeaturesKHR dr = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DYNAMIC_RENDERING_FEATURES_KHR};
  VkPhysicalDeviceSynchronization2FeaturesKHR s2 = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES_KHR};
  // The two flags are set only below 1.3, so the 1.3 record is not in the chain at this point and
  // no feature is stated twice.
  if (!usable && s_vk.dynamic_rendering_ext && s_vk.synchronization2_ext) {
    dr.pNext = &s2;
    VkPhysicalDeviceFeatures2 f2 = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2, &dr};
    vkGetPhysicalDeviceFeatures2(r->physical_device, &f2);
    if (dr.dynamicRendering && s2.synchronization2) {
      s2.pNext = chain;
      // The query has filled both records, and they now serve as the request, linked as dr, s2 and
      // then the earlier chain.
      dr.pNext = &s2;
      chain = &dr;
      load_khr = true;
      usable = true;
    }
  }
  VkPhysicalDeviceCustomBorderColorFeaturesEXT border = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_CUSTOM_BORDER_COLOR_FEATURES_EXT};
  if (r->custom_border_color) {
    border.customBorderColors = VK_TRUE;
    // Without this feature a sampler with a custom border colour must state the format of its
    // image.
    border.customBorderColorWithoutFormat = VK_FALSE;
    border.pNext = chain;
    chain = &border;
  }

  VkDeviceCreateInfo info = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  // The chain points at local records, so they must live until vkCreateDevice returns.
  info.pNext = chain;
  info.queueCreateInfoCount = 1;
  info.pQueueCreateInfos = &queue;
  info.enabledExtensionCount = static_cast<uint32_t>(ext.enabled.size());
  info.ppEnabledExtensionNames = ext.enabled.data();
  // The basic features go in here because Vulkan forbids this field together with a
  // VkPhysicalDeviceFeatures2 in the chain.
  info.pEnabledFeatures = &r->enabled_features;
  if (s_vk.validation_in_use) {
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = &VALIDATION_LAYER;
  }
  const VkResult result = vkCreateDevice(r->physical_device, &info, nullptr, &r->device);
  if (result != VK_SUCCESS) {
    r->device = VK_NULL_HANDLE;
    error_setg_internal(errp, "Failed to create logical device (%d)", result);
    return false;
  }
  // Points volk's global functions straight at this device, which suits a process with a single
  // device. It must come before the replacements below, or it would overwrite them.
  volkLoadDevice(r->device);
  vkGetDeviceQueue(r->device, r->queue_family, 0, &r->queue);
  // Below 1.3 these functions exist only under their KHR names. Storing them in the core pointers
  // lets the rest of the renderer call one name on either kind of device.
  if (load_khr) {
    vkCmdBeginRendering = reinterpret_cast<PFN_vkCmdBeginRendering>(
        vkGetDeviceProcAddr(r->device, "vkCmdBeginRenderingKHR"));
    vkCmdEndRendering = reinterpret_cast<PFN_vkCmdEndRendering>(
        vkGetDeviceProcAddr(r->device, "vkCmdEndRenderingKHR"));
    vkCmdPipelineBarrier2 = reinterpret_cast<PFN_vkCmdPipelineBarrier2>(
        vkGetDeviceProcAddr(r->device, "vkCmdPipelineBarrier2KHR"));
    fprintf(stderr,
            "Vulkan 1.3's dynamic rendering and synchronization2 through extensions (Vulkan "
            "%u.%u)\n",
            (r->api_version >> 22) & 0x7F, (r->api_version >> 12) & 0x3FF);
  }

  // Written before status becomes 1, so a reader that sees 1 also sees these values complete.
  NV2AVkShare& sh = s_vk.share;
  sh.instance = r->instance;
  sh.physical_device = r->physical_device;
  sh.device = r->device;
  sh.queue_family = r->queue_family;
  sh.queue = r->queue;
  sh.dynamic_rendering_usable = usable;
  sh.push_descriptors = s_vk.push_descriptors;
  sh.api_version = r->api_version;
  return true;
}

bool create_allocator(NV2AVkRendererState* r, NV2AError** errp) {
  NV2AVkAllocatorCreateInfo info = {};
  // The budget flag may be set only when the memory budget extension was enabled on the device.
  info.flags = r->memory_budget ? uint32_t{NV2A_VK_ALLOCATOR_EXT_MEMORY_BUDGET} : 0u;
  info.physical_device = r->physical_device;
  info.device = r->device;
  info.instance = r->instance;
  // The agreed version and not the device's own, so the allocator does not count on functions
  // beyond it.
  info.vulkan_api_version = r->api_version;
  NV2AVkFunctions functions;
  if (nv2a_vk_mem_import_functions_from_volk(&info, &functions) != VK_SUCCESS) {
    error_setg_internal(errp, "vmaImportVulkanFunctionsFromVolk failed");
    return false;
  }
  info.functions = &functions;
  if (nv2a_vk_mem_create_allocator(&info, &r->allocator) != VK_SUCCESS) {
    error_setg_internal(errp, "vmaCreateAllocator failed");
    return false;
  }
  return true;
}

}  // namespace

// ---- Results ---------------------------------------------------------------------------

const char* nv2a_vk_result_name(VkResult r) {
  switch (r) {
// Turns each constant into a case returning its own spelling, so name and value cannot drift
// apart.
#define NAME(x) \
  case x:       \
    return #x;
    NAME(VK_SUCCESS)
    NAME(VK_NOT_READY)
    NAME(VK_TIMEOUT)
    NAME(VK_EVENT_SET)
    NAME(VK_EVENT_RESET)
    NAME(VK_INCOMPLETE)
    NAME(VK_ERROR_OUT_OF_HOST_MEMORY)
    NAME(VK_ERROR_OUT_OF_DEVICE_MEMORY)
    NAME(VK_ERROR_INITIALIZATION_FAILED)
    NAME(VK_ERROR_DEVICE_LOST)
    NAME(VK_ERROR_MEMORY_MAP_FAILED)
    NAME(VK_ERROR_LAYER_NOT_PRESENT)
    NAME(VK_ERROR_EXTENSION_NOT_PRESENT)
    NAME(VK_ERROR_FEATURE_NOT_PRESENT)
    NAME(VK_ERROR_INCOMPATIBLE_DRIVER)
    NAME(VK_ERROR_TOO_MANY_OBJECTS)
    NAME(VK_ERROR_FORMAT_NOT_SUPPORTED)
    NAME(VK_ERROR_FRAGMENTED_POOL)
    NAME(VK_ERROR_UNKNOWN)
    NAME(VK_ERROR_OUT_OF_POOL_MEMORY)
    NAME(VK_ERROR_SURFACE_LOST_KHR)
    NAME(VK_ERROR_OUT_OF_DATE_KHR)
    NAME(VK_SUBOPTIMAL_KHR)
#undef NAME
    default:
      // Reached by codes not listed above, such as those of other extensions; nv2a_vk_check prints
      // the number as well.
      return "VK_RESULT_UNKNOWN";
  }
}

// Only VK_SUCCESS counts as true, so positive codes such as VK_SUBOPTIMAL_KHR are reported and
// give false; a caller that accepts them must test the result itself.
bool nv2a_vk_check(VkResult r, const char* call, LogBudget* site) {
  if (r == VK_SUCCESS) return true;
  if (r == VK_ERROR_DEVICE_LOST) {
    // Static, so the text stays readable after this function has returned.
    static char text[256];
    snprintf(text, sizeof text, "The Vulkan device was lost (%s).", call);
    nv2a_renderer_fatal(text);
  }
  uint64_t n = 0;
  // Each call site has its own budget, so a call failing every frame cannot flood the log or
  // silence the others.
  if (site->take(&n)) {
    fprintf(stderr, "nv2a: %s: %s (%llu times)\nvk_result = %d\n", call, nv2a_vk_result_name(r),
            static_cast<unsigned long long>(n), r);
  }
  return false;
}

// The bring-up variant: the failure goes into errp for the caller to pass on, with no log line and
// no special case for a lost device.
bool nv2a_vk_init_ok(VkResult r, const char* call, NV2AError** errp) {
  if (r == VK_SUCCESS) return true;
  error_setg_internal(errp, "%s: %s", call, nv2a_vk_result_name(r));
  return false;
}

// ---- Loader, version cap, device choice ---------------------------------------------------

PFN_vkGetInstanceProcAddr nv2a_vk_custom_loader(void) { return s_vk.custom_loader.load(); }

// Takes effect at the next load_loader, so it has to be called before bring-up.
void nv2a_vk_set_custom_loader(PFN_vkGetInstanceProcAddr loader) { s_vk.custom_loader = loader; }

uint32_t pgraph_vk_version_cap(void) {
  // The environment is read once, on the first call; later changes to it have no effect.
  static const bool no13 = vxm_env_set("NV2A_VK_NO13");
  return no13 ? VK_API_VERSION_1_2 : VK_API_VERSION_1_3;
}

// Takes the preferred device if it is suitable, then the first suitable discrete GPU, then the
// first suitable one, and -1 if there is none. With a suitable integrated GPU at 0, a suitable
// discrete one at 1 and no preference, the answer is 1.
int pgraph_vk_choose_device(const NV2AVkDeviceCandidate* c, int count, const char* preferred) {
  auto suitable = [&](int i) {
    return c[i].api_version >= VK_API_VERSION_1_1 && c[i].has_queue && c[i].has_swapchain;
  };
  int pref = -1;
  for (int i = 0; i < count; i++) {
    // The search runs to the end, so among devices with the same name the last one counts.
    if (preferred && strcmp(c[i].name, preferred) == 0) pref = i;
  }
  if (pref >= 0 && suitable(pref)) return pref;
  for (int i = 0; i < count; i++) {
    if (suitable(i) && c[i].type == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU) return i;
  }
  for (int i = 0; i < count; i++) {
    if (suitable(i)) return i;
  }
  return -1;
}

bool pgraph_vk_check_features(const VkPhysicalDeviceFeatures* supported,
                              VkPhysicalDeviceFeatures* enabled) {
  // As large as the shared buffer, because the whole array is copied over it in one go.
  char text[sizeof s_vk.missing] = "";
  bool complete = true;
  *enabled = {};
  for (const FeatureRow& row : FEATURES) {
    const VkBool32 has = supported->*row.member;
    if (row.required && !has) {
      // Appends at the present end, with a separator only if something is there already: lacking
      // two features may give "depthClamp, geometryShader". snprintf gets just the space left and
      // cuts the text rather than running past it.
      const size_t used = strlen(text);
      snprintf(text + used, sizeof text - used, "%s%s", used ? ", " : "", row.name);
      fprintf(stderr, "Error: Device does not support required feature %s\n", row.name);
      // The loop goes on after a missing feature so that the text names all of them.
      complete = false;
    }
    enabled->*row.member = has;
  }
  memcpy(s_vk.missing, text, sizeof text);
  // Release order publishes the text above to a thread that sees the flag through
  // nv2a_vk_missing_draw_features.
  s_vk.features_checked.store(true, std::memory_order_release);
  return complete;
}

// Returns the first family with graphics, compute and presenting together, since the renderer
// creates one queue for all three; UINT32_MAX means there is none.
uint32_t pgraph_vk_find_queue_families(VkPhysicalDevice physical_device) {
  uint32_t n = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &n, nullptr);
  std::vector<VkQueueFamilyProperties> families(n);
  vkGetPhysicalDeviceQueueFamilyProperties(physical_device, &n, families.data());
  const VkQueueFlags want = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
  for (uint32_t i = 0; i < n; i++) {
    // Both bits must be set: a graphics-only family gives 1 under the mask 3 and is passed over.
    if ((families[i].queueFlags & want) == want && nv2a_host_vk_can_present(physical_device, i))
      return i;
  }
  return UINT32_MAX;
}

uint32_t pgraph_vk_get_memory_type(NV2APgraphState* pg, uint32_t type_bits,
                                   VkMemoryPropertyFlags properties) {
  // Needs the allocator, so it can be called only after create_allocator has succeeded.
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  return nv2a_vk_mem_find_type(nv2a_vk_mem_properties(r->allocator), type_bits, properties);
}

void pgraph_vk_check_memory_budget(NV2APgraphState*) {}

// ---- Bring-up and teardown -----------------------------------------------------------------

void pgraph_vk_init_instance(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AError* local = nullptr;
  // The order matters, as each step uses what the one before stored in r or loaded through volk;
  // the first failure skips the rest.
  const bool ok = load_loader(&local) && create_instance(r, &local) &&
                  choose_physical_device(r, &local) && create_device(r, &local) &&
                  create_allocator(r, &local);
  if (ok) {
    // Last of all, with release order: from here nv2a_vk_share hands the device to other threads.
    s_vk.status.store(1, std::memory_order_release);
    return;
  }
  // Undoes whatever part of the bring-up succeeded, before the failure is made visible.
  pgraph_vk_finalize_instance(pg);
  s_vk.status.store(-1, std::memory_order_release);
  if (local) {
    error_prepend(&local, "Failed to initialize Vulkan renderer: ");
  } else {
    error_setg_internal(&local, "Failed to initialize Vulkan renderer");
  }
  // The two special addresses are not places to leave an error in, so the text is raised anew
  // through them and the local error is freed here. With an ordinary errp, ownership of local
  // passes to the caller instead.
  if (errp == nullptr || errp == &error_fatal || errp == &error_abort) {
    error_setg_internal(errp, "%s", local->msg);
    error_free(local);
    return;
  }
  *errp = local;
}

void pgraph_vk_finalize_instance(NV2APgraphState* pg) {
  // Takes things down in the reverse order of creation. Each handle is tested and then cleared, so
  // this works after a bring-up that stopped halfway and does nothing harmful when called twice.
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (r->device) {
    // No new user takes a device that is going away.
    if (s_vk.status.load() == 1) s_vk.status.store(0, std::memory_order_release);
    // Waiting for the device counts as using all its queues, so submissions by the other renderer
    // must be kept out meanwhile.
    nv2a_vk_queue_lock();
    vkDeviceWaitIdle(r->device);
    nv2a_vk_queue_unlock();
    // The host lets go of its part while the device still exists and is idle.
    nv2a_host_vk_finalize();
  }
  // The allocator's memory belongs to the device and has to be released before it.
  if (r->allocator) {
    nv2a_vk_mem_destroy_allocator(r->allocator);
    r->allocator = nullptr;
  }
  if (r->device) {
    vkDestroyDevice(r->device, nullptr);
    r->device = VK_NULL_HANDLE;
  }
  // The messenger is a child of the instance and must go first.
  if (r->debug_messenger) {
    vkDestroyDebugUtilsMessengerEXT(r->instance, r->debug_messenger, nullptr);
    r->debug_messenger = VK_NULL_HANDLE;
  }
  if (r->instance) {
    vkDestroyInstance(r->instance, nullptr);
    r->instance = VK_NULL_HANDLE;
  }
  // Last, because the Vulkan entry points used above come from this library.
  if (s_vk.loader_library) {
    dlclose(s_vk.loader_library);
    s_vk.loader_library = nullptr;
  }
  // choose_device_extensions only raises these flags, so a new bring-up on another device would
  // otherwise inherit them.
  s_vk.dynamic_rendering_ext = s_vk.synchronization2_ext = s_vk.push_descriptors = false;
}

// ---- Shared services ---------------------------------------------------------------------

extern "C" {

// Returns 1, 0 or -1 as in the status field and fills share only for 1; a null share just asks for
// the status. The acquire load pairs with the release store at the end of bring-up.
int nv2a_vk_share(NV2AVkShare* share) {
  const int status = s_vk.status.load(std::memory_order_acquire);
  if (status == 1 && share) *share = s_vk.share;
  return status;
}

// A guest thread (the Direct3D-level renderer's) may take it: inside a
// host-code section, so a preemption never parks the holder.
void nv2a_vk_queue_lock(void) {
  compat_host_enter();
  s_vk.queue_lock.lock();
}

void nv2a_vk_queue_unlock(void) {
  // The reverse of the locking order: the host-code section ends only after the lock is free, so
  // the thread cannot be parked while holding it.
  s_vk.queue_lock.unlock();
  compat_host_leave();
}

void nv2a_vk_set_draws_off(int off) {
  // Relaxed order is enough for a lone switch that publishes no other data; a thread may notice
  // the change a little late.
  __atomic_store_n(&nv2a_draws_off, static_cast<uint8_t>(off), __ATOMIC_RELAXED);
}

uint8_t nv2a_vk_draws_off(void) { return __atomic_load_n(&nv2a_draws_off, __ATOMIC_RELAXED); }

const char* nv2a_vk_missing_draw_features(void) {
  // Null means the check has not run yet, while an empty string means that no required feature is
  // missing.
  return s_vk.features_checked.load(std::memory_order_acquire) ? s_vk.missing : nullptr;
}

}  // extern "C"

// ---- Image-layout transitions ---------------------------------------------------------------

namespace {

// One layout change: what must have finished, with which writes made available, and what has to
// wait for it.
struct TransitionRow {
  VkImageLayout from, to;
  VkPipelineStageFlags src_stage;
  VkAccessFlags src_access;
  VkPipelineStageFlags dst_stage;
  VkAccessFlags dst_access;
};

// Short names that keep the table below to one line per transition.
constexpr VkImageLayout UNDEF = VK_IMAGE_LAYOUT_UNDEFINED;
constexpr VkImageLayout DST = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
constexpr VkImageLayout SRC = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
constexpr VkImageLayout COLOR = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout DEPTH = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
constexpr VkImageLayout READ = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
constexpr VkPipelineStageFlags TOP = VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT;
constexpr VkPipelineStageFlags XFER = VK_PIPELINE_STAGE_TRANSFER_BIT;
constexpr VkPipelineStageFlags COLOR_OUT = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkPipelineStageFlags LATE = VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
// Depth and stencil may be read or written in either the early or the late tests, so a wait on
// depth use has to cover both.
constexpr VkPipelineStageFlags TESTS = VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | LATE;
constexpr VkPipelineStageFlags FRAG = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags ALL = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
constexpr VkAccessFlags XW = VK_ACCESS_TRANSFER_WRITE_BIT;
constexpr VkAccessFlags XR = VK_ACCESS_TRANSFER_READ_BIT;
constexpr VkAccessFlags CW = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags CRW = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | CW;
constexpr VkAccessFlags DW = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
constexpr VkAccessFlags DRW = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | DW;
constexpr VkAccessFlags SR = VK_ACCESS_SHADER_READ_BIT;

// Each row reads from left to right: {DST, READ, XFER, XW, FRAG, SR} makes fragment shader reads
// wait for the transfer writes of an upload. Rows from UNDEF have no source access, because the
// old contents are discarded and there is nothing to wait for.
const TransitionRow TRANSITIONS[] = {
    {UNDEF, DST, TOP, 0, XFER, XW},
    {UNDEF, COLOR, TOP, 0, COLOR_OUT, CW},
    {UNDEF, DEPTH, TOP, 0, LATE, DRW},
    {DST, READ, XFER, XW, FRAG, SR},
    {DST, COLOR, XFER, XW, COLOR_OUT, CRW},
    {DST, DEPTH, XFER, XW, TESTS, DRW},
    {DST, SRC, XFER, XW, XFER, XR},
    {READ, DST, FRAG, SR, XFER, XW},
    {READ, COLOR, FRAG, SR, COLOR_OUT, CRW},
    {COLOR, SRC, COLOR_OUT, CW, XFER, XR},
    {COLOR, DST, ALL, CRW, XFER, XW},
    {COLOR, READ, COLOR_OUT, CW, FRAG, SR},
    {DEPTH, SRC, LATE, DW, XFER, XR},
    {DEPTH, DST, TESTS, DRW, XFER, XW},
    {SRC, COLOR, XFER, XR, COLOR_OUT, CRW},
    {SRC, DEPTH, XFER, XR, TESTS, DRW},
};
// Has to be changed together with the table, so that a row is not added or lost unnoticed.
static_assert(sizeof TRANSITIONS / sizeof TRANSITIONS[0] == 16);

}  // namespace

// Records one barrier into cmd that changes the layout of the whole image. old_layout must be the
// image's real layout or UNDEFINED, and the latter gives up its contents.
void pgraph_vk_transition_image_layout(NV2APgraphState*, VkCommandBuffer cmd, VkImage image,
                                       VkFormat format, VkImageLayout old_layout,
                                       VkImageLayout new_layout) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = old_layout;
  b.newLayout = new_layout;
  // IGNORED on both sides means that no queue family hands the image over; only the layout and the
  // access change.
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  // For formats with stencil the barrier names both aspects, as Vulkan requires unless separate
  // layouts are enabled. Anything not listed is taken as colour, so a new depth format needs a
  // case here.
  switch (format) {
    case VK_FORMAT_D16_UNORM:
      b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
      break;
    case VK_FORMAT_D24_UNORM_S8_UINT:
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
      b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
      break;
    default:
      b.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      break;
  }
  // Starts at level and layer 0 and covers the rest, so all parts of an image share one layout and
  // the caller has one to keep track of.
  b.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
  b.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
  // A pair the renderer never asks for gets a full barrier rather than none.
  VkPipelineStageFlags src_stage = ALL, dst_stage = ALL;
  // Stands unless a row matches: all commands and all memory access on both sides, slower than a
  // table row but correct for any pair of layouts.
  b.srcAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
  bool known = false;
  for (const TransitionRow& row : TRANSITIONS) {
    if (row.from == old_layout && row.to == new_layout) {
      src_stage = row.src_stage;
      b.srcAccessMask = row.src_access;
      dst_stage = row.dst_stage;
      b.dstAccessMask = row.dst_access;
      known = true;
      break;
    }
  }
  if (!known) {
    // One budget for all unknown pairs together, so the log may show only the first of several.
    static LogBudget budget(1);
    if (budget.take())
      fprintf(stderr, "nv2a: layout transition %d -> %d not in the table\n", old_layout,
              new_layout);
  }
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}
