// Which corner of a triangle the host GPU hands to the geometry stage first,
// for lists, the two triangle parities of strips and fans: a few triangles
// drawn off screen through a geometry shader that paints each triangle in the
// colour of its first corner, read back and classified.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/vulkan/pipelines.h"

namespace {

// Turns the corner order that the host gives a geometry shader into small codes in g_props.
// pgraph_vk_determine_gpu_properties draws one list triangle, a two-triangle strip and a
// two-triangle fan, copies the image to host memory and passes it to pgraph_vk_classify_winding,
// which samples five fixed pixels and maps their colours to codes. The vertex tables in the
// shader, the vertex ranges of the draws and the sample coordinates describe the same picture, so
// they have to change together. The probe needs a live device, a command buffer that is not
// recording and geometry shader support.
constexpr uint32_t W = 640, H = 480;
constexpr VkFormat FORMAT = VK_FORMAT_R8G8B8A8_UNORM;

// Zero until the probe has run. It stays zero on a device without geometry shaders, since
// pgraph_vk_renderer_init then skips the probe.
NV2AGpuProperties g_props = {};

// The order matters twice: a value indexes REFS, and for the list triangle and the first strip
// triangle it is also the corner number, as their corners are blue, green and cyan in vertex
// order. NONE has no entry in REFS.
enum Colour { BLUE, GREEN, CYAN, RED, NONE };
const uint8_t REFS[4][3] = {{0, 0, 255}, {0, 255, 0}, {0, 255, 255}, {255, 0, 0}};

// Compares by squared distance over red, green and blue; alpha is ignored. A sum up to 16 passes:
// (0, 252, 2) is 9 + 4 = 13 away from green and counts as GREEN, while (0, 250, 0) is 25 away and
// gives NONE. The references lie at least 65025 apart, so no more than one can match.
Colour classify(const uint8_t* p) {
  for (int c = 0; c < 4; c++) {
    int sum = 0;
    for (int k = 0; k < 3; k++) {
      const int d = p[k] - REFS[c][k];
      sum += d * d;
    }
    if (sum < 17) return static_cast<Colour>(c);
  }
  return NONE;
}

// Rows are tightly packed, 2560 bytes each, so pixel (160, 120) starts at byte (120 * 640 + 160) *
// 4 = 307840. Nothing checks the range: x must be 0 to 639 and y 0 to 479.
const uint8_t* pixel(const uint8_t* rgba, int x, int y) { return rgba + (y * W + x) * 4; }

}  // namespace

// Vertex, geometry and fragment source, in the order in which the probe compiles its stages.
// gl_VertexIndex picks position and colour: 0 to 2 for the list, 3 to 6 for the strip, 7 to 10 for
// the fan. The geometry stage gives all three emitted corners the colour of v_col[0], so the whole
// triangle shows which corner arrived first. The other terms are too small to matter: 0.999 * 255
// is about 254.7 and is stored as 255, the other two corners add about 0.013 each, and the
// position moves by about 0.02 of a pixel.
const char* const pgraph_vk_probe_glsl[3] = {
    "#version 450\n"
    "const vec2 pos[11] = vec2[](vec2(-0.5, -0.75), vec2(-0.25, -0.25), vec2(-0.75, -0.25),\n"
    "    vec2(0.25, -0.25), vec2(0.25, -0.75), vec2(0.75, -0.25), vec2(0.75, -0.75),\n"
    "    vec2(-0.75, 0.75), vec2(-0.75, 0.25), vec2(-0.25, 0.25), vec2(-0.25, 0.75));\n"
    "const vec3 col[11] = vec3[](vec3(0, 0, 1), vec3(0, 1, 0), vec3(0, 1, 1), vec3(0, 0, 1),\n"
    "    vec3(0, 1, 0), vec3(0, 1, 1), vec3(1, 0, 0), vec3(0, 0, 1), vec3(0, 1, 0),\n"
    "    vec3(0, 1, 1), vec3(1, 0, 0));\n"
    "layout(location = 0) out vec3 v_col;\n"
    "void main() {\n"
    "    gl_Position = vec4(pos[gl_VertexIndex], 0.0, 1.0);\n"
    "    v_col = col[gl_VertexIndex];\n"
    "}\n",
    "#version 450\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "layout(location = 0) in vec3 v_col[];\n"
    "layout(location = 0) out vec3 f_col;\n"
    "void main() {\n"
    "    for (int i = 0; i < 3; i++) {\n"
    "        gl_Position = gl_in[i].gl_Position + vec4(1.0 / 16384.0, 1.0 / 16384.0, 0.0, 0.0);\n"
    "        precise vec3 c = v_col[0] * (0.999 + gl_in[i].gl_Position.x / 16384.0)\n"
    "            + v_col[1] * 0.00005 + v_col[2] * 0.00005;\n"
    "        f_col = c;\n"
    "        EmitVertex();\n"
    "    }\n"
    "    EndPrimitive();\n"
    "}\n",
    "#version 450\n"
    "layout(location = 0) in vec3 f_col;\n"
    "layout(location = 0) out vec4 out_col;\n"
    "void main() { out_col = vec4(f_col, 1.0); }\n"};

void* pgraph_vk_get_gpu_properties(void) { return &g_props; }

// Works on the picture alone, without the device; rgba must hold 640 * 480 * 4 bytes. A triangle
// that cannot be classified keeps the 0 from the initialiser and is reported on stderr.
NV2AGpuProperties pgraph_vk_classify_winding(const uint8_t* rgba) {
  NV2AGpuProperties p = {};
  // The sample points lie well inside their triangles. The list triangle has its corners at (160,
  // 60), (240, 180) and (80, 180) in pixels, with x from (-0.5 + 1) * 320 = 160. The other points
  // sit near centroids: the first strip triangle has x = (400 + 400 + 560) / 3 = 453 and y = (180
  // + 60 + 180) / 3 = 140.
  const uint8_t* t = pixel(rgba, 160, 120);
  const uint8_t* s0 = pixel(rgba, 453, 139);
  const uint8_t* s1 = pixel(rgba, 506, 100);
  const uint8_t* f0 = pixel(rgba, 133, 340);
  const uint8_t* f1 = pixel(rgba, 186, 379);
  const struct {
    const uint8_t* px;
    int16_t* code;
    const char* what;
  } lists[] = {{t, &p.tri, "triangle"}, {s0, &p.tri_strip0, "triangle strip0"}};
  for (const auto& l : lists) {
    const Colour c = classify(l.px);
    // The enum value is the code here: green means that the second vertex came first and is stored
    // as 1. Red belongs to neither of these triangles, so it is reported like a miss.
    if (c == BLUE || c == GREEN || c == CYAN) {
      *l.code = static_cast<int16_t>(c);
    } else {
      fprintf(stderr, "Could not determine %s rotation, got color: R=%d, G=%d, B=%d\n", l.what,
              l.px[0], l.px[1], l.px[2]);
    }
  }
  // The second strip triangle uses vertices 4, 5 and 6, which are green, cyan and red. Vulkan
  // lists the corners of an odd strip triangle as 4, 6, 5 to keep the winding, and the codes count
  // along that order: green 0, red 1, cyan 2.
  switch (classify(s1)) {
    case GREEN: p.tri_strip1 = 0; break;
    case CYAN: p.tri_strip1 = 2; break;
    case RED: p.tri_strip1 = 1; break;
    default:
      fprintf(stderr, "Could not determine triangle strip1 rotation, got color: R=%d, G=%d, B=%d\n",
              s1[0], s1[1], s1[2]);
  }
  const Colour c0 = classify(f0);
  Colour c1 = classify(f1);
  // Vulkan puts the shared vertex of a fan last: green, cyan, blue for the first triangle and
  // cyan, red, blue for the second. The code is the place in that order of the corner that came
  // first, so green with cyan is 0, cyan with red is 1 and blue in both is 2.
  if (c0 == GREEN && c1 == CYAN) {
    p.tri_fan = 0;
  } else if (c0 == CYAN && c1 == RED) {
    p.tri_fan = 1;
  } else if (c0 == BLUE && (c1 == BLUE || c1 == GREEN)) {
    p.tri_fan = 2;
  } else {
    fprintf(stderr,
            "Unexpected inconsistency in triangle fan winding, got colors: R=%d, G=%d, B=%d and "
            "R=%d, G=%d, B=%d\n",
            f0[0], f0[1], f0[2], f1[0], f1[1], f1[2]);
  }
  return p;
}

// Builds the same pipeline for each topology, so that only primitive assembly differs between the
// draws. If creation fails the handle is null, and the caller leaves that draw out.
VkPipeline pgraph_vk_create_probe_pipeline(NV2ADeviceState* d, VkPrimitiveTopology topology,
                                           VkShaderModule vertex, VkShaderModule geometry,
                                           VkShaderModule fragment, VkPipelineLayout layout,
                                           VkRenderPass render_pass) {
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  VkPipelineShaderStageCreateInfo stages[3] = {};
  const VkShaderStageFlagBits bits[3] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_GEOMETRY_BIT,
                                         VK_SHADER_STAGE_FRAGMENT_BIT};
  const VkShaderModule mods[3] = {vertex, geometry, fragment};
  for (int i = 0; i < 3; i++) {
    stages[i] = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    stages[i].stage = bits[i];
    stages[i].module = mods[i];
    stages[i].pName = "main";
  }
  // No bindings or attributes, because the vertex shader takes its data from its own tables.
  VkPipelineVertexInputStateCreateInfo input = {
      VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  VkPipelineInputAssemblyStateCreateInfo assembly = {
      VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  assembly.topology = topology;
  // Baked into the pipeline with no dynamic state, so the command buffer need not set a viewport
  // or scissor.
  const VkViewport vp = {0, 0, static_cast<float>(W), static_cast<float>(H), 0, 1};
  const VkRect2D sc = {{0, 0}, {W, H}};
  VkPipelineViewportStateCreateInfo viewport = {
      VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  viewport.viewportCount = viewport.scissorCount = 1;
  viewport.pViewports = &vp;
  viewport.pScissors = &sc;
  VkPipelineRasterizationStateCreateInfo raster = {
      VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  // The probe triangles are clockwise on screen, and the geometry shader emits corners in the
  // order it got them. A rotated order keeps its winding and is drawn; a mirrored one would be
  // culled and leave the background for the classifier to report.
  raster.cullMode = VK_CULL_MODE_BACK_BIT;
  raster.frontFace = VK_FRONT_FACE_CLOCKWISE;
  raster.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms = {
      VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  VkPipelineColorBlendAttachmentState att = {};
  // All four channels; a zero mask would leave just the clear colour in the image.
  att.colorWriteMask = 0xF;
  VkPipelineColorBlendStateCreateInfo blend = {
      VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  blend.attachmentCount = 1;
  blend.pAttachments = &att;
  VkGraphicsPipelineCreateInfo info = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  info.stageCount = 3;
  info.pStages = stages;
  info.pVertexInputState = &input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &ms;
  info.pColorBlendState = &blend;
  info.layout = layout;
  info.renderPass = render_pass;
  VkPipeline p = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateGraphicsPipelines(r->device, VK_NULL_HANDLE, 1, &info, nullptr, &p));
  return p;
}

// Runs the probe to its end on the renderer's own command buffer and queue, blocking the caller,
// and releases its Vulkan objects before it returns. It must come after the command buffers and
// the shader compiler are set up, which is why pgraph_vk_renderer_init calls it last.
void pgraph_vk_determine_gpu_properties(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkDevice dev = r->device;

  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = FORMAT;
  ii.extent = {W, H, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
  VkImage image = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateImage(dev, &ii, nullptr, &image));
  VkMemoryRequirements req;
  vkGetImageMemoryRequirements(dev, image, &req);
  VkMemoryAllocateInfo ai = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  ai.allocationSize = req.size;
  ai.memoryTypeIndex =
      pgraph_vk_get_memory_type(pg, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  VkDeviceMemory image_mem = VK_NULL_HANDLE;
  NV2A_VK_OK(vkAllocateMemory(dev, &ai, nullptr, &image_mem));
  NV2A_VK_OK(vkBindImageMemory(dev, image, image_mem, 0));
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = FORMAT;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  VkImageView view = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateImageView(dev, &vi, nullptr, &view));

  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = W * H * 4;
  bi.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  VkBuffer buffer = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateBuffer(dev, &bi, nullptr, &buffer));
  vkGetBufferMemoryRequirements(dev, buffer, &req);
  ai.allocationSize = req.size;
  // Host-visible so that it can be mapped, host-coherent so that no vkInvalidateMappedMemoryRanges
  // is needed before the read.
  ai.memoryTypeIndex = pgraph_vk_get_memory_type(
      pg, req.memoryTypeBits,
      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
  VkDeviceMemory buffer_mem = VK_NULL_HANDLE;
  NV2A_VK_OK(vkAllocateMemory(dev, &ai, nullptr, &buffer_mem));
  NV2A_VK_OK(vkBindBufferMemory(dev, buffer, buffer_mem, 0));

  VkAttachmentDescription att = {};
  att.format = FORMAT;
  att.samples = VK_SAMPLE_COUNT_1_BIT;
  att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // The old content may be discarded because the clear replaces it. The final layout has to match
  // the old layout named in the transition before the copy.
  att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  att.finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  VkAttachmentReference ref = {0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub = {};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &ref;
  VkRenderPassCreateInfo rpi = {VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO};
  rpi.attachmentCount = 1;
  rpi.pAttachments = &att;
  rpi.subpassCount = 1;
  rpi.pSubpasses = &sub;
  VkRenderPass pass = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateRenderPass(dev, &rpi, nullptr, &pass));
  VkFramebufferCreateInfo fi = {VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO};
  fi.renderPass = pass;
  fi.attachmentCount = 1;
  fi.pAttachments = &view;
  fi.width = W;
  fi.height = H;
  fi.layers = 1;
  VkFramebuffer fb = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreateFramebuffer(dev, &fi, nullptr, &fb));

  const int stages[3] = {NV2A_STAGE_VERTEX, NV2A_STAGE_GEOMETRY, NV2A_STAGE_FRAGMENT};
  NV2AShaderModule* mods[3];
  for (int i = 0; i < 3; i++)
    mods[i] = pgraph_vk_create_shader_module_from_glsl(r, stages[i], pgraph_vk_probe_glsl[i]);
  VkPipelineLayoutCreateInfo li = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  VkPipelineLayout layout = VK_NULL_HANDLE;
  NV2A_VK_OK(vkCreatePipelineLayout(dev, &li, nullptr, &layout));
  const VkPrimitiveTopology topo[3] = {VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST,
                                       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP,
                                       VK_PRIMITIVE_TOPOLOGY_TRIANGLE_FAN};
  VkPipeline pipes[3];
  for (int i = 0; i < 3; i++) {
    pipes[i] = pgraph_vk_create_probe_pipeline(d, topo[i], mods[0]->module, mods[1]->module,
                                               mods[2]->module, layout, pass);
  }
  // Vulkan lets shader modules go as soon as the pipelines made from them exist.
  for (NV2AShaderModule* m : mods) pgraph_vk_destroy_shader_module(r, m);

  VkCommandBuffer cmd = r->command_buffer;
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  NV2A_VK_OK(vkBeginCommandBuffer(cmd, &begin));
  VkClearValue clear = {};
  // Black is none of the reference colours, so a sample that no triangle covered is classified as
  // NONE.
  clear.color = {{0, 0, 0, 1}};
  VkRenderPassBeginInfo rb = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
  rb.renderPass = pass;
  rb.framebuffer = fb;
  rb.renderArea = {{0, 0}, {W, H}};
  rb.clearValueCount = 1;
  rb.pClearValues = &clear;
  vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  // Three vertices make one list triangle, four make two strip or fan triangles. gl_VertexIndex
  // starts at the draw's first vertex, so these offsets select the entries in the shader's tables.
  const uint32_t counts[3] = {3, 4, 4}, firsts[3] = {0, 3, 7};
  for (int i = 0; i < 3; i++) {
    if (!pipes[i]) continue;
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipes[i]);
    vkCmdDraw(cmd, counts[i], 1, firsts[i], 0);
  }
  vkCmdEndRenderPass(cmd);
  pgraph_vk_transition_image_layout(pg, cmd, image, FORMAT, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                                    VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  // Buffer row length and image height stay 0, which Vulkan takes as tightly packed; pixel relies
  // on that.
  VkBufferImageCopy region = {};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {W, H, 1};
  vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  // The host reads the buffer after the queue went idle; the barrier makes
  // the copy's writes visible to it.
  VkBufferMemoryBarrier hb = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
  hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
  hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  hb.buffer = buffer;
  hb.size = VK_WHOLE_SIZE;
  vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                       nullptr, 1, &hb, 0, nullptr);
  NV2A_VK_OK(vkEndCommandBuffer(cmd));
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  // Submitting and waiting both need exclusive use of the queue, so the lock spans the two. The
  // idle wait takes the place of a fence: the copy must be complete before the buffer is read and
  // the objects are destroyed.
  nv2a_vk_queue_lock();
  NV2A_VK_OK(vkQueueSubmit(r->queue, 1, &submit, VK_NULL_HANDLE));
  NV2A_VK_OK(vkQueueWaitIdle(r->queue));
  nv2a_vk_queue_unlock();

  auto* picture = static_cast<uint8_t*>(malloc(W * H * 4));
  void* mapped = nullptr;
  if (NV2A_VK_OK(vkMapMemory(dev, buffer_mem, 0, VK_WHOLE_SIZE, 0, &mapped))) {
    memcpy(picture, mapped, W * H * 4);
    vkUnmapMemory(dev, buffer_mem);
  } else {
    // A black picture makes each sample classify as NONE, so a failed map ends in messages and
    // zero codes.
    memset(picture, 0, W * H * 4);
  }
  for (int i : {1, 2, 0})
    if (pipes[i]) vkDestroyPipeline(dev, pipes[i], nullptr);
  // Users go before what they use: the framebuffer before its view, the view before its image, and
  // buffer and image before their memory.
  vkDestroyPipelineLayout(dev, layout, nullptr);
  vkDestroyFramebuffer(dev, fb, nullptr);
  vkDestroyRenderPass(dev, pass, nullptr);
  vkDestroyImageView(dev, view, nullptr);
  vkDestroyBuffer(dev, buffer, nullptr);
  vkFreeMemory(dev, buffer_mem, nullptr);
  vkDestroyImage(dev, image, nullptr);
  vkFreeMemory(dev, image_mem, nullptr);

  g_props = pgraph_vk_classify_winding(picture);
  free(picture);
  fprintf(stderr, "VK geometry shader winding: %d, %d, %d, %d\n", g_props.tri, g_props.tri_strip0,
          g_props.tri_strip1, g_props.tri_fan);
}
