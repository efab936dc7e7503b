/*
 * Runs a generated vertex shader on a real Vulkan device and returns what chosen expressions held
 * at each vertex. The text gets a storage buffer and store statements spliced in, is compiled to
 * SPIR-V and drawn as points with rasterisation off, and the buffer is read back as floats. The
 * first run brings up one shared device, which later runs reuse until shutdown; it has no lock, so
 * runs must not overlap. Objects made for a single run are released when it ends. A failed step
 * records a test failure and gives an empty result, while validation messages set a separate flag.
 */
#include "nv2a/device/tests/vsh_lavapipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "nv2a/vulkan/renderer.h"

namespace {

// Sixteen attributes of 16 bytes each, so attribute v of a vertex starts 16 * v bytes into its
// 256.
constexpr uint32_t ATTR_STRIDE = 16 * 16;
constexpr uint32_t UBO_SIZE = 8192;

// Stays set until it is read, and is atomic because the callback runs on whichever thread makes
// the offending Vulkan call.
std::atomic<bool> s_validation_failed{false};

// Severity bits grow with seriousness, so one comparison drops info and verbose messages. Warnings
// set the flag just as errors do. Returning VK_FALSE lets the Vulkan call that raised the message
// go on.
VKAPI_ATTR VkBool32 VKAPI_CALL on_message(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                          VkDebugUtilsMessageTypeFlagsEXT,
                                          const VkDebugUtilsMessengerCallbackDataEXT* data,
                                          void*) {
  if (severity < VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT) return VK_FALSE;
  fprintf(stderr, "Validation Error: %s\n", data->pMessage);
  s_validation_failed = true;
  return VK_FALSE;
}

// Returns false from the enclosing function, so it fits only functions that return bool. Positive
// codes such as VK_INCOMPLETE fail too. Handles made so far stay where they are, for ~Objects or
// shut_down to release.
#define VK_OK(call)                                              \
  do {                                                           \
    const VkResult res_ = (call);                                \
    if (res_ != VK_SUCCESS) {                                    \
      ADD_FAILURE() << #call << " = " << static_cast<int>(res_); \
      return false;                                              \
    }                                                            \
  } while (0)

struct Buffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  void* data = nullptr;
};

struct Device {
  VkInstance instance = VK_NULL_HANDLE;
  VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t family = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkRenderPass pass = VK_NULL_HANDLE;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  bool up = false;

  bool bring_up();
  bool make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage);
  void destroy(Buffer& b);
  void shut_down();
};

Device s_dev;

// Returns at once when the device is already up. The order follows volk: the loader comes first,
// instance functions are loaded once the instance exists and device functions once the device
// does. Calling an entry point before its load would jump through a null pointer.
bool Device::bring_up() {
  if (up) return true;
  VK_OK(volkInitialize());
  VkApplicationInfo app = {VK_STRUCTURE_TYPE_APPLICATION_INFO};
  app.apiVersion = VK_API_VERSION_1_3;
  const char* layers[] = {"VK_LAYER_KHRONOS_validation"};
  const char* extensions[] = {VK_EXT_DEBUG_UTILS_EXTENSION_NAME};
  // Synchronisation checks are off by default in the layer. With them on, conflicting accesses
  // without a barrier are reported too.
  const VkValidationFeatureEnableEXT sync = VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT;
  VkValidationFeaturesEXT features = {VK_STRUCTURE_TYPE_VALIDATION_FEATURES_EXT};
  features.enabledValidationFeatureCount = 1;
  features.pEnabledValidationFeatures = &sync;
  VkInstanceCreateInfo ii = {VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
  ii.pNext = &features;
  ii.pApplicationInfo = &app;
  ii.enabledLayerCount = 1;
  ii.ppEnabledLayerNames = layers;
  ii.enabledExtensionCount = 1;
  ii.ppEnabledExtensionNames = extensions;
  VK_OK(vkCreateInstance(&ii, nullptr, &instance));
  volkLoadInstance(instance);
  VkDebugUtilsMessengerCreateInfoEXT mi = {VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT};
  mi.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                       VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
  mi.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                   VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
  mi.pfnUserCallback = on_message;
  VK_OK(vkCreateDebugUtilsMessengerEXT(instance, &mi, nullptr, &messenger));

  // Asks for one device. With several present Vulkan answers VK_INCOMPLETE and still fills in one,
  // so that code is accepted here and VK_OK would not do.
  uint32_t n = 1;
  const VkResult res = vkEnumeratePhysicalDevices(instance, &n, &physical);
  if ((res != VK_SUCCESS && res != VK_INCOMPLETE) || n == 0) {
    ADD_FAILURE() << "no Vulkan device (is lavapipe installed?)";
    return false;
  }
  uint32_t families = 0;
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, nullptr);
  std::vector<VkQueueFamilyProperties> props(families);
  vkGetPhysicalDeviceQueueFamilyProperties(physical, &families, props.data());
  for (family = 0; family < families; family++) {
    if (props[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) break;
  }
  if (family == families) {
    ADD_FAILURE() << "no graphics queue";
    return false;
  }
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qi = {VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO};
  qi.queueFamilyIndex = family;
  qi.queueCount = 1;
  qi.pQueuePriorities = &priority;
  VkPhysicalDeviceFeatures enabled = {};
  // Lets a vertex shader write to a storage buffer, which the spliced stores do. Device creation
  // fails where the feature is not supported.
  enabled.vertexPipelineStoresAndAtomics = VK_TRUE;
  VkDeviceCreateInfo di = {VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO};
  di.queueCreateInfoCount = 1;
  di.pQueueCreateInfos = &qi;
  di.pEnabledFeatures = &enabled;
  VK_OK(vkCreateDevice(physical, &di, nullptr, &device));
  volkLoadDevice(device);
  vkGetDeviceQueue(device, family, 0, &queue);
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = family;
  VK_OK(vkCreateCommandPool(device, &pi, nullptr, &pool));
  VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
  VK_OK(vkCreateFence(device, &fi, nullptr, &fence));
  // No attachments: the rasteriser is off, only the vertex stage runs.
  VkSubpassDescription sub = {};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  VkRenderPassCreateInfo rp = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  VK_OK(vkCreateRenderPass(device, &rp, nullptr, &pass));
  VkFramebufferCreateInfo fb = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fb.renderPass = pass;
  fb.width = fb.height = fb.layers = 1;
  VK_OK(vkCreateFramebuffer(device, &fb, nullptr, &framebuffer));
  pgraph_vk_init_glsl_compiler();
  pgraph_vk_shader_cache_set_dir(nullptr);
  // Set last, so shut_down finalises the GLSL compiler only if it was initialised here.
  up = true;
  return true;
}

// Leaves partly made handles in b on failure, so destroy(b) has to follow either way. The memory
// is host-coherent, so access through data needs no flush or invalidate.
bool Device::make_buffer(Buffer& b, VkDeviceSize size, VkBufferUsageFlags usage) {
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  VK_OK(vkCreateBuffer(device, &bi, nullptr, &b.buffer));
  VkMemoryRequirements req;
  vkGetBufferMemoryRequirements(device, b.buffer, &req);
  VkPhysicalDeviceMemoryProperties mp;
  vkGetPhysicalDeviceMemoryProperties(physical, &mp);
  const VkMemoryPropertyFlags want =
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t type = 0;
  while (type < mp.memoryTypeCount &&
         (!(req.memoryTypeBits & (1u << type)) || (mp.memoryTypes[type].propertyFlags & want) != want)) {
    type++;
  }
  if (type == mp.memoryTypeCount) {
    ADD_FAILURE() << "no host-visible memory";
    return false;
  }
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = type;
  VK_OK(vkAllocateMemory(device, &ai, nullptr, &b.memory));
  VK_OK(vkBindBufferMemory(device, b.buffer, b.memory, 0));
  VK_OK(vkMapMemory(device, b.memory, 0, VK_WHOLE_SIZE, 0, &b.data));
  memset(b.data, 0, size);
  return true;
}

void Device::destroy(Buffer& b) {
  if (b.buffer) vkDestroyBuffer(device, b.buffer, nullptr);
  if (b.memory) vkFreeMemory(device, b.memory, nullptr);
  b = Buffer{};
}

// Waits for the device, then destroys children before the device and instance they belong to. The
// final reset lets a later run bring everything up again, and makes a second call do nothing.
void Device::shut_down() {
  if (device) {
    vkDeviceWaitIdle(device);
    if (framebuffer) vkDestroyFramebuffer(device, framebuffer, nullptr);
    if (pass) vkDestroyRenderPass(device, pass, nullptr);
    if (fence) vkDestroyFence(device, fence, nullptr);
    if (pool) vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  if (messenger) vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr);
  if (instance) vkDestroyInstance(instance, nullptr);
  if (up) pgraph_vk_finalize_glsl_compiler();
  *this = Device{};
}

// std140 layout of VshUniforms: arrays step 16 bytes, vec3 aligns as vec4.
std::vector<uint8_t> pack_uniforms(const PGRAPHVshUniformValues& v, bool with_inline) {
  std::vector<uint8_t> out(UBO_SIZE, 0);
  size_t at = 0;
  // Rows are laid out in table order, so the shader's block has to declare its members in the same
  // order.
  for (unsigned row = 0; row < VSH_UNIFORM_COUNT; row++) {
    if (row == VSH_UNIFORM_INLINE_VALUE && !with_inline) continue;
    const PGRAPHUniformInfo& u = VshUniformInfo[row];
    const auto* src = reinterpret_cast<const uint8_t*>(&v) + u.offset;
    if (u.count > 1) {
      // Rounds up to the next multiple of 16: 20 becomes 32. Elements are then 16 bytes apart even
      // if each is a 4-byte float, and the next member starts after the last element's padding.
      at = (at + 15) / 16 * 16;
      for (uint64_t e = 0; e < u.count; e++) memcpy(&out[at + e * 16], src + e * u.size, u.size);
      at += 16 * u.count;
    } else {
      // A 12-byte vec3 is aligned to 16 but advances by 12, so a float after it fills the gap: a
      // vec3 at 16 ends at 28 and the float goes to 28.
      const size_t align = u.size <= 4 ? 4 : u.size <= 8 ? 8 : 16;
      at = (at + align - 1) / align * align;
      memcpy(&out[at], src, u.size);
      at += u.size;
    }
  }
  return out;
}

// The shader with the capture buffer and its stores spliced in.
std::string splice(const VshRun& run, uint32_t* captures) {
  std::string text = run.text;
  // GLSL wants #version before any declaration, so the capture buffer goes in after the first
  // line.
  const size_t version_end = text.find('\n') + 1;
  text.insert(version_end, "layout(std430, binding = 1) buffer Capture { vec4 cap[]; };\n");
  std::string stores;
  for (size_t k = 0; k < run.captures.size(); k++) {
    // Each vertex owns a run of captures: with 3 captures, vertex 2's second one goes to cap[2 * 3
    // + 1] = cap[7]. An expression must be one that vec4() accepts alone, such as a vec4, or a
    // scalar, which fills the four components.
    stores += "  cap[gl_VertexIndex * " + std::to_string(run.captures.size()) + " + " +
              std::to_string(k) + "] = vec4(" + run.captures[k] + ");\n";
  }
  // Without a marker the stores go before the last closing brace, so main has to be the final
  // function in the text. With one they go before its first occurrence, which has to be the start
  // of a statement in main.
  const size_t at = run.before.empty() ? text.rfind('}') : text.find(run.before);
  if (at == std::string::npos) return "";
  text.insert(at, stores);
  *captures = static_cast<uint32_t>(run.captures.size());
  return text;
}

struct Objects {
  VkShaderModule module = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkDescriptorPool dpool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  Buffer vtx, ubo, cap;

  // Runs on each way out of run_once once the objects are declared, after a failure too, and skips
  // what was never made. The GPU must be done with them by then; on the normal path the fence wait
  // sees to that.
  ~Objects() {
    Device& d = s_dev;
    if (cmd) vkFreeCommandBuffers(d.device, d.pool, 1, &cmd);
    if (dpool) vkDestroyDescriptorPool(d.device, dpool, nullptr);
    if (pipeline) vkDestroyPipeline(d.device, pipeline, nullptr);
    if (layout) vkDestroyPipelineLayout(d.device, layout, nullptr);
    if (set_layout) vkDestroyDescriptorSetLayout(d.device, set_layout, nullptr);
    if (module) vkDestroyShaderModule(d.device, module, nullptr);
    d.destroy(vtx);
    d.destroy(ubo);
    d.destroy(cap);
  }
};

bool make_pipeline(const VshRun& run, const std::string& text, uint32_t push_bytes, Objects& o) {
  Device& d = s_dev;
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(NV2A_GLSL_STAGE_VERTEX, text.c_str());
  if (!spv) {
    ADD_FAILURE() << "the vertex shader does not compile:\n" << text;
    return false;
  }
  VkShaderModuleCreateInfo si = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  si.codeSize = spv->len;
  si.pCode = reinterpret_cast<const uint32_t*>(spv->data);
  const VkResult res = vkCreateShaderModule(d.device, &si, nullptr, &o.module);
  nv2a_spirv_free(spv);
  VK_OK(res);

  const VkDescriptorSetLayoutBinding bindings[2] = {
      {0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}};
  VkDescriptorSetLayoutCreateInfo dl = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  dl.bindingCount = 2;
  dl.pBindings = bindings;
  VK_OK(vkCreateDescriptorSetLayout(d.device, &dl, nullptr, &o.set_layout));
  const VkPushConstantRange range = {VK_SHADER_STAGE_VERTEX_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo pl = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pl.setLayoutCount = 1;
  pl.pSetLayouts = &o.set_layout;
  // A push constant range of size 0 is not allowed, so the range is left out when nothing is
  // pushed.
  pl.pushConstantRangeCount = push_bytes ? 1 : 0;
  pl.pPushConstantRanges = &range;
  VK_OK(vkCreatePipelineLayout(d.device, &pl, nullptr, &o.layout));

  // Every attribute the shader reads comes from one interleaved binding.
  std::vector<VkVertexInputAttributeDescription> attrs;
  // Attributes marked uniform get their values from the uniform block or push constants and have
  // no vertex input. A packed one is read as a single signed 32-bit integer from the first 4 bytes
  // of its 16.
  for (uint32_t v = 0; v < 16; v++) {
    if (run.state.uniform_attrs & (1u << v)) continue;
    const VkFormat f = run.state.packed_attrs & (1u << v) ? VK_FORMAT_R32_SINT
                                                          : VK_FORMAT_R32G32B32A32_SFLOAT;
    attrs.push_back({v, 0, f, 16 * v});
  }
  const VkVertexInputBindingDescription binding = {0, ATTR_STRIDE, VK_VERTEX_INPUT_RATE_VERTEX};
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &binding;
  vi.vertexAttributeDescriptionCount = static_cast<uint32_t>(attrs.size());
  vi.pVertexAttributeDescriptions = attrs.data();
  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = VK_PRIMITIVE_TOPOLOGY_POINT_LIST;
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  // With rasterisation discarded the pipeline needs no viewport, multisample or blend state and no
  // fragment shader.
  rs.rasterizerDiscardEnable = VK_TRUE;
  rs.lineWidth = 1.0f;
  VkPipelineShaderStageCreateInfo stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
  stage.stage = VK_SHADER_STAGE_VERTEX_BIT;
  stage.module = o.module;
  stage.pName = "main";
  VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  gi.stageCount = 1;
  gi.pStages = &stage;
  gi.pVertexInputState = &vi;
  gi.pInputAssemblyState = &ia;
  gi.pRasterizationState = &rs;
  gi.layout = o.layout;
  gi.renderPass = d.pass;
  VK_OK(vkCreateGraphicsPipelines(d.device, VK_NULL_HANDLE, 1, &gi, nullptr, &o.pipeline));
  return true;
}

bool run_once(const VshRun& run, uint32_t vertices, std::vector<float>* out) {
  Device& d = s_dev;
  if (!d.bring_up()) return false;
  uint32_t captures = 0;
  const std::string text = splice(run, &captures);
  if (text.empty()) {
    ADD_FAILURE() << "capture point \"" << run.before << "\" not in the text";
    return false;
  }
  const int uniform_count = __builtin_popcount(run.state.uniform_attrs);
  // Four floats for each uniform attribute, so 3 of them push 48 bytes. Vulkan guarantees room for
  // 128 bytes, which is 8 attributes; beyond that it depends on the device.
  const uint32_t push_bytes = run.push ? 16u * static_cast<uint32_t>(uniform_count) : 0;
  Objects o;
  if (!make_pipeline(run, text, push_bytes, o)) return false;

  // One vec4 per capture and vertex. Neither count may be 0, as Vulkan has no empty buffers.
  const VkDeviceSize cap_size = VkDeviceSize{16} * captures * vertices;
  if (!d.make_buffer(o.vtx, VkDeviceSize{ATTR_STRIDE} * vertices, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT) ||
      !d.make_buffer(o.ubo, UBO_SIZE, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT) ||
      !d.make_buffer(o.cap, cap_size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT)) {
    return false;
  }
  // Input beyond the last drawn vertex is ignored, and missing input stays at the zeros from
  // make_buffer.
  memcpy(o.vtx.data, run.attrs.data(),
         std::min<size_t>(run.attrs.size() * 4, size_t{ATTR_STRIDE} * vertices));
  // Inline values go into the block only when some attribute is uniform and they are not pushed.
  // The shader text has to be generated with the same choice, or members after them would shift.
  const std::vector<uint8_t> ubo = pack_uniforms(run.uniforms, uniform_count && !run.push);
  memcpy(o.ubo.data, ubo.data(), ubo.size());

  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo dp = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  dp.maxSets = 1;
  dp.poolSizeCount = 2;
  dp.pPoolSizes = sizes;
  VK_OK(vkCreateDescriptorPool(d.device, &dp, nullptr, &o.dpool));
  VkDescriptorSetAllocateInfo da = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  da.descriptorPool = o.dpool;
  da.descriptorSetCount = 1;
  da.pSetLayouts = &o.set_layout;
  VkDescriptorSet set;
  VK_OK(vkAllocateDescriptorSets(d.device, &da, &set));
  const VkDescriptorBufferInfo infos[2] = {{o.ubo.buffer, 0, UBO_SIZE}, {o.cap.buffer, 0, cap_size}};
  VkWriteDescriptorSet writes[2] = {{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET},
                                    {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET}};
  for (uint32_t i = 0; i < 2; i++) {
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = sizes[i].type;
    writes[i].pBufferInfo = &infos[i];
  }
  vkUpdateDescriptorSets(d.device, 2, writes, 0, nullptr);

  VkCommandBufferAllocateInfo ca = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ca.commandPool = d.pool;
  ca.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ca.commandBufferCount = 1;
  VK_OK(vkAllocateCommandBuffers(d.device, &ca, &o.cmd));
  VkCommandBufferBeginInfo bi = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VK_OK(vkBeginCommandBuffer(o.cmd, &bi));
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rb.renderPass = d.pass;
  rb.framebuffer = d.framebuffer;
  rb.renderArea.extent = {1, 1};
  vkCmdBeginRenderPass(o.cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  vkCmdBindPipeline(o.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.pipeline);
  vkCmdBindDescriptorSets(o.cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, o.layout, 0, 1, &set, 0, nullptr);
  const VkDeviceSize zero = 0;
  vkCmdBindVertexBuffers(o.cmd, 0, 1, &o.vtx.buffer, &zero);
  if (push_bytes) {
    vkCmdPushConstants(o.cmd, o.layout, VK_SHADER_STAGE_VERTEX_BIT, 0, push_bytes,
                       run.uniforms.inlineValue);
  }
  vkCmdDraw(o.cmd, vertices, 1, 0, 0);
  vkCmdEndRenderPass(o.cmd);
  // The fence wait alone does not make shader writes visible to the host; this barrier does. It
  // stands after the render pass because the pass declares no self-dependency that would permit it
  // inside.
  VkBufferMemoryBarrier mb = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  mb.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
  mb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  mb.srcQueueFamilyIndex = mb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  mb.buffer = o.cap.buffer;
  mb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(o.cmd, VK_PIPELINE_STAGE_VERTEX_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &mb, 0, nullptr);
  VK_OK(vkEndCommandBuffer(o.cmd));
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &o.cmd;
  VK_OK(vkQueueSubmit(d.queue, 1, &submit, d.fence));
  VK_OK(vkWaitForFences(d.device, 1, &d.fence, VK_TRUE, UINT64_MAX));
  // A fence must be unsignalled when submitted, and the next run uses this same one.
  VK_OK(vkResetFences(d.device, 1, &d.fence));
  out->resize(size_t{4} * captures * vertices);
  memcpy(out->data(), o.cap.data, out->size() * 4);
  return true;
}

}  // namespace

// Component c of capture k at vertex v is at 4 * (v * captures + k) + c. An empty result means
// that the run failed, with a test failure already recorded.
std::vector<float> vsh_lavapipe_run(const VshRun& run, uint32_t vertices) {
  std::vector<float> out;
  if (!run_once(run, vertices, &out)) out.clear();
  return out;
}

// Reads and clears in one step, so each call covers the messages since the one before.
bool vsh_lavapipe_validation_failed() { return s_validation_failed.exchange(false); }

void vsh_lavapipe_shutdown() { s_dev.shut_down(); }
