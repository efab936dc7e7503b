// PGRAPH's draws and clears recorded into the draw command buffer: the
// surfaces bound, vertex data the GPU cannot read in place copied, the
// pipeline chosen, the render pass and its framebuffer kept open across
// draws, occlusion queries for the pixel counts, and the written surfaces
// marked drawn.
#include "nv2a/vulkan/draw.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/device/pgraph_kelvin.h"
#include "nv2a/vulkan/pipelines.h"
#include "nv2a/vulkan/reports.h"
#include "nv2a/vulkan/surfaces.h"
#include "nv2a/vulkan/vertex.h"

extern "C" {
// Counts down the draws still to be logged: pgraph_vk_flush_draw dumps the state of one draw and
// takes one off while it is above zero. Setting it to 5 logs the next five draws; zero or a
// negative value logs none.
int32_t vxm_nv2a_logdraws = 0;
}

namespace {

constexpr uint32_t CONTROL_0 = 0x194C;
constexpr uint32_t CONTROL_1 = 0x1950;
// Both clear registers hold an inclusive pair: the minimum in bits 0 to 11 and the maximum in bits
// 16 to 27.
constexpr uint32_t CLEAR_RECT_X = 0x1864;
constexpr uint32_t CLEAR_RECT_Y = 0x1868;
constexpr uint32_t DEPTH_TEST = 1u << 14;
constexpr uint32_t ZETA_WRITES = 0x3u << 24;
constexpr uint32_t COLOR_WRITES = 0xFu << 26;
constexpr uint32_t STENCIL_TEST = 1u;
constexpr uint64_t PAGE = 4096;

const float DRAW_LABEL[4] = {0.3f, 0.3f, 1.0f, 1.0f};
const float CLEAR_LABEL[4] = {1.0f, 0.5f, 0.0f, 1.0f};

// Divides instead of masking, so the alignment need not be a power of two, but it must not be
// zero. An aligned value stays as it is: with alignment 4, 13 becomes 16 and 16 stays 16.
VkDeviceSize align_up(VkDeviceSize v, VkDeviceSize a) { return (v + a - 1) / a * a; }

// Zeta counts as used when either test is on. The zeta write bits alone do not count, and both the
// surface binding in draw_begin and the dirty marking in draw_end rely on that.
bool zeta_tested(const NV2APgraphState* pg) {
  return (pg->regs[CONTROL_0] & DEPTH_TEST) || (pg->regs[CONTROL_1] & STENCIL_TEST);
}

// A scale factor of zero is taken as one, so sizes multiplied by it never collapse to nothing.
uint32_t scale_of(const NV2APgraphState* pg) { return std::max(pg->kelvin.surface_scale_factor, 1u); }

// The surface the framebuffer takes its size from: colour when bound.
const NV2AVkSurface* size_surface(const NV2AVkSurfaces* ss) {
  return ss->color_binding ? ss->color_binding : ss->zeta_binding;
}

// The pipeline key's render-pass formats follow the bindings.
void sync_formats(NV2AVkRendererState* r) {
  // Must run before the pipeline lookup, since a pipeline has to match its render pass's
  // attachment formats. VK_FORMAT_UNDEFINED stands for an attachment that is not bound.
  const NV2AVkSurfaces* ss = r->surfaces;
  r->color_format = ss->color_binding ? ss->color_binding->fmt.vk_format : VK_FORMAT_UNDEFINED;
  r->zeta_format = ss->zeta_binding ? ss->zeta_binding->fmt.vk_format : VK_FORMAT_UNDEFINED;
}

// Room in a staging buffer, after one finish if need be; false when even an
// empty buffer cannot take it.
bool make_room(NV2APgraphState* pg, int index, VkDeviceSize size, VkDeviceSize alignment) {
  // Callers ask for room before they record their draw, because the finish closes the command
  // buffer and anything already recorded for the draw would be cut off from the rest.
  if (pgraph_vk_buffer_has_space_for(pg, index, size, alignment)) return true;
  pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
  if (pgraph_vk_buffer_has_space_for(pg, index, size, alignment)) return true;
  static LogBudget budget(4);
  if (budget.take())
    vxm_log("nv2a: a draw needs %llu staging bytes, more than the buffer holds; skipped\n",
            static_cast<unsigned long long>(size));
  return false;
}

// ---- Vertex data ------------------------------------------------------------------------

// Bytes per component and component count of a vertex input format.
struct FormatShape {
  uint32_t c, k;
};
FormatShape format_shape(VkFormat f) {
  switch (f) {
    case VK_FORMAT_R8_UNORM: return {1, 1};
    case VK_FORMAT_R8G8_UNORM: return {1, 2};
    case VK_FORMAT_R8G8B8_UNORM: return {1, 3};
    case VK_FORMAT_R8G8B8A8_UNORM: return {1, 4};
    case VK_FORMAT_R16_SNORM:
    case VK_FORMAT_R16_SSCALED: return {2, 1};
    case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_SSCALED: return {2, 2};
    case VK_FORMAT_R16G16B16_SNORM:
    case VK_FORMAT_R16G16B16_SSCALED: return {2, 3};
    case VK_FORMAT_R16G16B16A16_SNORM:
    case VK_FORMAT_R16G16B16A16_SSCALED: return {2, 4};
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32_SINT: return {4, 1};
    case VK_FORMAT_R32G32_SFLOAT: return {4, 2};
    case VK_FORMAT_R32G32B32_SFLOAT: return {4, 3};
    // The four-component 32-bit float format lands here, as does any format not listed, which is
    // then treated as 16 bytes per element.
    default: return {4, 4};
  }
}

// Attributes whose data or stride the GPU cannot read at their alignment,
// and where their packed copies go.
struct CopyPlan {
  // The arrays are indexed by attribute number, not by binding. new_offset counts from the start
  // of this draw's block in the staging buffer, and copy_attributes adds the block's own position
  // later.
  bool copied[NV2A_VERTEX_ATTRS];
  uint64_t new_offset[NV2A_VERTEX_ATTRS];
  uint32_t old_stride[NV2A_VERTEX_ATTRS];
  uint32_t element[NV2A_VERTEX_ATTRS];
  VkDeviceSize total;
  bool any;
};

// False when the copies cannot be staged at all.
bool plan_copies(NV2APgraphState* pg, uint64_t elements, CopyPlan* plan) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  *plan = {};
  // Besides filling the plan, the loop rewrites the stride of each copied binding to the packed
  // element size. It has to run before the pipeline is looked up, because the stride is part of a
  // pipeline's vertex input state.
  for (unsigned i = 0; i < NV2A_VERTEX_ATTRS; i++) {
    const int b = r->vertex_attribute_to_binding[i];
    if (b < 0) continue;
    VkVertexInputBindingDescription& binding = r->vertex_binding_descriptions[b];
    const FormatShape f = format_shape(r->vertex_attribute_descriptions[b].format);
    const uint32_t t = binding.stride;
    // Both the start and the stride must be multiples of the component size, or later elements go
    // out of alignment even when the first is fine. Three floats with a stride of 14 are copied
    // for that reason; byte components always pass.
    if (r->vertex_attribute_offsets[i] % f.c == 0 && t % f.c == 0) continue;
    plan->copied[i] = true;
    // Each copied attribute gets its own packed run, placed at its component alignment. With 3
    // elements, three 16-bit components take bytes 0 to 17; two floats then start at 20 and end at
    // 44, which becomes the total.
    plan->new_offset[i] = align_up(plan->total, f.c);
    plan->old_stride[i] = t;
    plan->element[i] = f.c * f.k;
    binding.stride = f.c * f.k;
    plan->total = plan->new_offset[i] + static_cast<VkDeviceSize>(f.c) * f.k * elements;
    plan->any = true;
  }
  if (!plan->any) return true;
  // The block starts on 16 bytes, so the plan's relative offsets, aligned to at most 4, stay
  // aligned inside the buffer. The fill offset moves past the block only in copy_attributes.
  if (!make_room(pg, NV2A_VK_BUF_INLINE_VERTEX_STAGING, plan->total, 16)) return false;
  NV2AVkBuffer& staging = r->storage_buffers[NV2A_VK_BUF_INLINE_VERTEX_STAGING];
  staging.offset = align_up(staging.offset, 16);
  return true;
}

// Reads past guest memory come out as zeros.
void copy_attributes(NV2ADeviceState* d, const CopyPlan& plan, uint64_t elements) {
  // Copies start at element 0 and not at the lowest index used, so the draw can keep the guest's
  // first-vertex and index values unchanged. The data comes straight from guest memory, not from
  // the vertex RAM mirror.
  if (!plan.any) return;
  NV2AVkRendererState* r = pgraph_vk_state(&d->pgraph);
  NV2AVkBuffer& staging = r->storage_buffers[NV2A_VK_BUF_INLINE_VERTEX_STAGING];
  const uint64_t vram = d->vram.size;
  for (unsigned i = 0; i < NV2A_VERTEX_ATTRS; i++) {
    if (!plan.copied[i]) continue;
    const VkDeviceSize at = staging.offset + plan.new_offset[i];
    uint8_t* dst = staging.mapped + at;
    uint64_t src = r->vertex_attribute_offsets[i];
    for (uint64_t e = 0; e < elements; e++, src += plan.old_stride[i], dst += plan.element[i]) {
      // Comparing against the space left avoids a sum that could wrap. An element that straddles
      // the end is zeroed whole: 12 bytes starting 4 bytes before the end fail the test, since 12
      // is more than 4.
      if (src < vram && plan.element[i] <= vram - src) {
        memcpy(dst, d->vram_ptr + src, plan.element[i]);
      } else {
        memset(dst, 0, plan.element[i]);
      }
    }
    // From here on the offset counts within the inline vertex buffer. bind_vertex_buffers picks
    // that buffer by the same copied flag, so the two must stay in step.
    r->vertex_attribute_offsets[i] = at;
  }
  staging.offset += plan.total;
}

// The guest ranges the draw reads reach the vertex RAM mirror: copied when
// the CPU wrote them, otherwise only marked as in use by this command buffer.
int sync_vertex_ranges(NV2ADeviceState* d, NV2AVkRange* merged) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  int n = 0;
  // The caller's array must hold at least num_vertex_ranges entries; the merge works in place and
  // can only shorten the list.
  for (int i = 0; i < r->num_vertex_ranges; i++)
    merged[n++] = {r->vertex_ranges[i].offset, r->vertex_ranges[i].size};
  n = pgraph_vk_merge_vertex_ranges(merged, n);
  const uint64_t vram = d->vram.size;
  for (int i = 0; i < n; i++) {
    NV2AVkRange& m = merged[i];
    // A range wholly outside guest memory keeps its slot with length zero, so the returned count
    // still covers it and later walks over the list find nothing in it to mark.
    if (m.start >= vram) {
      m.length = 0;
      continue;
    }
    m.length = std::min(m.length, vram - m.start);
    // The test also clears the dirty state, so the upload has to follow at once. Leaving it out
    // after a positive test would lose the CPU's write, as the next draw would see clean pages.
    if (memory_region_test_and_clear_dirty(nullptr, m.start, m.length, 3)) {
      pgraph_vk_update_vertex_ram_buffer(pg, m.start, d->vram_ptr + m.start, m.length);
    } else {
      pgraph_vk_mark_vertex_pages(r, m.start, m.length);
    }
  }
  // The list is used up here, so the next draw's attributes start from an empty one.
  r->num_vertex_ranges = 0;
  return n;
}

// A null plan means that all vertex data was staged inline. With a plan, each attribute comes from
// the inline buffer if it was copied and from the vertex RAM mirror if not, so one draw can mix
// both.
void bind_vertex_buffers(NV2AVkRendererState* r, const CopyPlan* plan) {
  VkBuffer buffers[NV2A_VERTEX_ATTRS];
  VkDeviceSize offsets[NV2A_VERTEX_ATTRS];
  const uint32_t n = r->num_vertex_binding_descriptions;
  for (uint32_t l = 0; l < n; l++) {
    const uint32_t attr = r->vertex_attribute_descriptions[l].location;
    const bool inline_data = !plan || plan->copied[attr];
    buffers[l] = r->storage_buffers[inline_data ? NV2A_VK_BUF_INLINE_VERTEX : NV2A_VK_BUF_VERTEX_RAM]
                     .buffer;
    offsets[l] = r->vertex_attribute_offsets[attr];
  }
  // Vulkan does not allow a bind of zero buffers, and a draw may have no array attributes at all.
  if (n) vkCmdBindVertexBuffers(r->command_buffer, 0, n, buffers, offsets);
}

// Every bound attribute's data starts inside its buffer; a guest offset past
// it would have Vulkan read outside the buffer.
bool vertex_offsets_valid(NV2AVkRendererState* r, const CopyPlan* plan) {
  for (uint32_t l = 0; l < r->num_vertex_binding_descriptions; l++) {
    const uint32_t attr = r->vertex_attribute_descriptions[l].location;
    const bool inline_data = !plan || plan->copied[attr];
    const NV2AVkBuffer& b =
        r->storage_buffers[inline_data ? NV2A_VK_BUF_INLINE_VERTEX : NV2A_VK_BUF_VERTEX_RAM];
    // Vulkan wants each bind offset strictly below the buffer's size, so an offset equal to the
    // size is refused too. Only the start is tested here, not how far the draw reads.
    if (r->vertex_attribute_offsets[attr] >= b.size) {
      static LogBudget budget(4);
      if (budget.take())
        vxm_log("nv2a: vertex attribute %u at 0x%llx lies outside guest memory; draw skipped\n",
                attr, static_cast<unsigned long long>(r->vertex_attribute_offsets[attr]));
      return false;
    }
  }
  return true;
}

// ---- Render target and draw state -------------------------------------------------------

void create_frame_buffer(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const NV2AVkSurfaces* ss = r->surfaces;
  // Colour comes first and zeta second; a zeta surface alone takes slot 0. The order must match
  // the attachments of the render pass. At least one surface must be bound, because the size is
  // read from it without a null test; both entry points return early otherwise.
  VkImageView views[2];
  uint32_t n = 0;
  if (ss->color_binding) views[n++] = ss->color_binding->image_view;
  if (ss->zeta_binding) views[n++] = ss->zeta_binding->image_view;
  const NV2AVkSurface* s = size_surface(ss);
  pgraph_vk_create_frame_buffer(pg, views, n, s->width, s->height);
}

void make_render_target_ready(NV2APgraphState* pg, bool clearing) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkSurfaces* ss = r->surfaces;
  VkRenderPass pass = r->pipeline_entry->render_pass;
  // An open pass still uses the old framebuffer and render pass, so it is closed before either is
  // replaced. When neither changes, the pass stays open and successive draws share it.
  if (ss->framebuffer_dirty || pass != r->render_pass) pgraph_vk_ensure_not_in_render_pass(pg);
  r->render_pass = pass;
  if (ss->framebuffer_dirty) {
    create_frame_buffer(pg);
    ss->framebuffer_dirty = false;
  }
  if (!clearing) pgraph_vk_update_descriptor_sets(pg);
  // The list can be empty although the surfaces did not change. begin_draw takes the last entry by
  // its count minus one, so there must be one by now.
  if (r->num_framebuffers == 0) create_frame_buffer(pg);
  pgraph_vk_ensure_command_buffer(pg);
}

void start_query(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // Vulkan permits a query pool reset only outside a render pass, and a query must be reset before
  // it begins again.
  pgraph_vk_ensure_not_in_render_pass(pg);
  pgraph_vk_profile(NV2A_PROF_QUERY);
  // The number of queries in flight doubles as the next free slot, so ensure_query_slot has to
  // have kept it below the pool's size.
  const uint32_t index = r->num_queries_in_flight;
  vkCmdResetQueryPool(r->command_buffer, r->query_pool, index, 1);
  // The precise flag asks for the real sample count; without it an implementation may return any
  // non-zero value for a draw that passed.
  vkCmdBeginQuery(r->command_buffer, r->query_pool, index, VK_QUERY_CONTROL_PRECISE_BIT);
  r->reports->new_query_needed = false;
  r->query_in_flight = true;
  r->num_queries_in_flight++;
}

// A query spans render passes and ends outside one.
void end_query(NV2APgraphState* pg) {
  if (pgraph_vk_state(pg)->query_in_flight) pgraph_vk_ensure_not_in_render_pass(pg);
}

VkRect2D scissor_of(const NV2APgraphState* pg) {
  const PGRAPHSurfaceLayout& sh = pg->surface_layout;
  uint32_t x = sh.clip_x, y = sh.clip_y, w = sh.clip_width, h = sh.clip_height;
  // Mode 1 doubles the horizontal values only, mode 2 both axes, and the surface scale comes on
  // top. A clip of 10, 20, 640 x 480 in mode 1 at scale 2 becomes 40, 40, 2560 x 960.
  if (sh.antialias == 1) {
    x *= 2;
    w *= 2;
  } else if (sh.antialias == 2) {
    x *= 2;
    y *= 2;
    w *= 2;
    h *= 2;
  }
  const uint32_t s = scale_of(pg);
  return {{static_cast<int32_t>(x * s), static_cast<int32_t>(y * s)}, {w * s, h * s}};
}

void bind_pipeline(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const NV2AVkPipelineEntry* e = r->pipeline_entry;
  VkCommandBuffer cmd = r->command_buffer;
  pgraph_vk_profile(NV2A_PROF_PIPELINE_BIND);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, e->pipeline);
  const float s = static_cast<float>(scale_of(pg));
  const VkViewport viewport = {0.0f,
                               0.0f,
                               static_cast<float>(std::max(pg->kelvin.surface_binding_width, 1)) * s,
                               static_cast<float>(std::max(pg->kelvin.surface_binding_height, 1)) * s,
                               0.0f,
                               1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  const VkRect2D scissor = scissor_of(pg);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  if (e->dynamic_line_width) {
    const VkPhysicalDeviceLimits& l = r->device_properties.limits;
    float width = s;
    const float g = l.lineWidthGranularity;
    // Rounds to the nearest step the device can draw, counted from its minimum. With a minimum of
    // 1, a step of 0.75 and a wanted width of 2, the result is 1.75. A granularity of zero skips
    // this, which also avoids dividing by it.
    if (g != 0.0f) width = std::round((width - l.lineWidthRange[0]) / g) * g + l.lineWidthRange[0];
    // The clamp comes after the rounding, because a scale outside the device's range is still
    // outside it once rounded.
    width = std::clamp(width, l.lineWidthRange[0], l.lineWidthRange[1]);
    vkCmdSetLineWidth(cmd, width);
  }
}

void begin_draw(NV2APgraphState* pg, bool clearing) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  VkCommandBuffer cmd = r->command_buffer;

  // Queries are settled before the pass is looked at, because starting or ending one closes the
  // pass. The test further down then sees that and opens a new pass. Clears are kept out of the
  // pixel count.
  if (!clearing && pg->zpass_count_enable) {
    if (r->reports->new_query_needed) {
      end_query(pg);
      start_query(pg);
    } else if (!r->query_in_flight) {
      start_query(pg);
    }
  } else {
    end_query(pg);
  }

  bool bind = false;
  // A clear always gets a pass of its own, opened below and closed again in end_draw.
  if (clearing && r->in_render_pass) {
    vkCmdEndRenderPass(cmd);
    r->in_render_pass = false;
  }
  if (!r->in_render_pass) {
    pgraph_vk_profile(NV2A_PROF_PIPELINE_RENDERPASSES);
    const NV2AVkSurface* s = size_surface(r->surfaces);
    const uint32_t scale = scale_of(pg);
    VkRenderPassBeginInfo begin = {VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO};
    begin.renderPass = r->render_pass;
    // The newest framebuffer is the one for the current bindings. Earlier entries may still be
    // named by passes recorded before.
    begin.framebuffer = r->framebuffers[r->num_framebuffers - 1];
    begin.renderArea.extent = {s->width * scale, s->height * scale};
    vkCmdBeginRenderPass(cmd, &begin, VK_SUBPASS_CONTENTS_INLINE);
    r->in_render_pass = true;
    bind = true;
  } else {
    // Inside a pass that stays open the bound pipeline still holds, so it is bound again only when
    // it changed. A new pass always binds, which also covers a fresh command buffer, where nothing
    // is bound yet.
    bind = r->pipeline_changed;
  }
  if (bind) {
    bind_pipeline(pg);
    r->pipeline_changed = false;
  }

  if (!clearing) {
    const NV2AVkPipelineEntry* e = r->pipeline_entry;
    // The index is one past the set last written, so zero means there is no set to bind.
    if (r->descriptor_set_index > 0) {
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, e->layout, 0, 1,
                              &r->descriptor_sets[r->descriptor_set_index - 1], 0, nullptr);
    }
    const NV2AShaderBinding* b = r->shader_binding;
    // Attributes without an array have one constant value for the whole draw. They are pushed as
    // packed groups of four floats, 16 bytes each, so three of them take 48 bytes.
    if (r->use_push_constants && b && b->state.vsh.uniform_attrs) {
      float values[NV2A_VERTEX_ATTRS][4];
      int count = 0;
      pgraph_get_inline_values(pg, b->state.vsh.uniform_attrs, values, &count);
      if (count > 0)
        vkCmdPushConstants(cmd, e->layout, VK_SHADER_STAGE_VERTEX_BIT, 0,
                           static_cast<uint32_t>(count) * 16, values);
    }
  }
  r->in_draw = true;
}

void end_draw(NV2APgraphState* pg, bool clearing) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // A draw leaves its pass open for the next draw to join; only a clear closes it. The debug
  // marker ended below was begun by the caller, so every begin_draw needs a marker opened before
  // it.
  if (clearing && r->in_render_pass) {
    vkCmdEndRenderPass(r->command_buffer);
    r->in_render_pass = false;
  }
  r->in_draw = false;
  pgraph_vk_end_debug_marker(r, r->command_buffer);
}

// A counting draw needs a free query slot: the pool holds one command
// buffer's queries.
void ensure_query_slot(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  // start_query uses the count as its slot index, so a count equal to the pool size would already
  // be outside the pool. The finish happens here, before any part of the draw is recorded.
  if (pg->zpass_count_enable && r->num_queries_in_flight >= NV2A_VK_MAX_QUERIES)
    pgraph_vk_finish(pg, NV2A_VK_FINISH_NEED_BUFFER_SPACE);
}

// The pipeline and the render target; false when the draw cannot be made.
bool prepare(NV2APgraphState* pg, bool clearing) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  sync_formats(r);
  // The draw lookup's reuse test does not look at the clear flag: after a
  // clear it must build the key again.
  if (!clearing && r->pipeline_entry && r->pipeline_entry->key.clear) r->pipeline_entry = nullptr;
  // A clear samples no guest textures, so it skips the texture binding here and the descriptor
  // update in make_render_target_ready.
  if (!clearing) pgraph_vk_bind_textures(pg);
  if (!pgraph_vk_lookup_pipeline(pg, clearing) || !r->pipeline_entry) return false;
  make_render_target_ready(pg, clearing);
  // The steps above report no failure themselves, so success is judged by what they left behind:
  // an open command buffer and a framebuffer to draw into.
  return r->in_command_buffer && r->num_framebuffers > 0;
}

void mark_drawn(NV2APgraphState* pg, bool color, bool zeta) {
  NV2AVkSurfaces* ss = pgraph_vk_state(pg)->surfaces;
  // The flags are only ever added to here; a draw that writes nothing leaves earlier marks in
  // place. The frame time is stamped on both bound surfaces regardless, since being bound counts
  // as use.
  pg->kelvin.color_surface.drawn |= color;
  pg->kelvin.zeta_surface.drawn |= zeta;
  if (NV2AVkSurface* s = ss->color_binding) {
    s->draw_dirty |= color;
    s->frame_time = ss->frame_time;
  }
  if (NV2AVkSurface* s = ss->zeta_binding) {
    s->draw_dirty |= zeta;
    s->frame_time = ss->frame_time;
  }
}

void log_draw(NV2APgraphState* pg) {
  const uint32_t* regs = pg->regs;
  const PGRAPHKelvinState& k = pg->kelvin;
  // Reads the register word's bits as a float. memcpy does this without breaking the aliasing
  // rules, and the double is what printf takes.
  auto f = [](uint32_t w) {
    float v;
    memcpy(&v, &w, 4);
    return static_cast<double>(v);
  };
  // Folds eight two-bit fields into one bit each, set when the field is not zero. A low byte of
  // 0x09 has fields 1 and 2 at positions 0 and 1, giving 03.
  uint32_t enabled = 0;
  for (int i = 0; i < 8; i++)
    if (regs[0xFB4] >> (2 * i) & 3) enabled |= 1u << i;
  // The count is printed with "a" for arrays, where only the first array's size is shown, or "e"
  // for elements. Inline buffer and inline array draws show up as 0e.
  const bool arrays = pg->draw_array_count > 0;
  const PGRAPHVertexAttr& diffuse = pg->vertex_attrs[NV2A_VERTEX_ATTR_DIFFUSE];
  fprintf(stderr,
          "[NV2ADRAW] %d: n %d%s ff %d light %d en %02X amb %.3f %.3f %.3f l0 %.3f %.3f %.3f l1 "
          "%.3f %.3f %.3f fog %d\n",
          vxm_nv2a_logdraws,
          static_cast<int>(arrays ? k.draw_array_size[0] : pg->inline_element_count),
          arrays ? "a" : "e", regs[0xFB4] < 0x40000000 ? 1 : 0, regs[0xFB8] >> 31, enabled,
          f(k.ltctxa[17][0]), f(k.ltctxa[17][1]), f(k.ltctxa[17][2]), f(k.ltctxb[1][0]),
          f(k.ltctxb[1][1]), f(k.ltctxb[1][2]), f(k.ltctxb[7][0]), f(k.ltctxb[7][1]),
          f(k.ltctxb[7][2]), regs[0x1958] >> 8 & 1);
  fprintf(stderr,
          "           diffuse %s %.3f %.3f %.3f %.3f colormask %08X surface fmt %08X\n",
          diffuse.components ? "array" : "inline", diffuse.inline_value[0],
          diffuse.inline_value[1], diffuse.inline_value[2], diffuse.inline_value[3],
          regs[CONTROL_0], pg->surface_layout.color_format);
  fprintf(stderr,
          "           shadowctl %X texfmt0 %08X texoff0 %08X shaderprog %08X blend %08X raster "
          "%08X\n",
          regs[0x19A4], regs[0x1A04], regs[0x1A24], regs[0x199C], regs[0x1804], regs[0x1990]);
  fprintf(stderr,
          "           combinectl %08X ci0 %08X co0 %08X ai0 %08X ao0 %08X ci1 %08X co1 %08X "
          "specfog %08X %08X shaderctl %08X factor0 %08X\n",
          regs[0x1940], regs[0x1900], regs[0x1920], regs[0x18C0], regs[0x18E0], regs[0x1904],
          regs[0x1924], regs[0x1944], regs[0x1948], regs[0x1998], regs[0x1880]);
}

// Byte-sized copies can leave the fill offset anywhere; vertex data starts
// at an offset every attribute format allows.
void align_inline_staging(NV2AVkRendererState* r) {
  NV2AVkBuffer& staging = r->storage_buffers[NV2A_VK_BUF_INLINE_VERTEX_STAGING];
  // Callers have already asked make_room for an alignment of 16, so the padding added here is
  // covered by that check.
  staging.offset = align_up(staging.offset, 16);
}

// ---- The four draw kinds --------------------------------------------------------------------

// Pages a finish during the lookup unmarked are marked again: the new
// command buffer reads them too.
void remark_after_finish(NV2AVkRendererState* r, uint32_t finishes, const NV2AVkRange* merged,
                         int n) {
  // The caller notes the finish count before the lookup; an equal count means no finish ran in
  // between and the marks still stand.
  if (r->finish_tail_runs == finishes) return;
  for (int i = 0; i < n; i++) pgraph_vk_mark_vertex_pages(r, merged[i].start, merged[i].length);
}

// Vertex arrays in guest memory for that many elements: ranges synced,
// copies planned, pipeline and render target made ready, copies made; false
// when the draw cannot be made.
bool ready_arrays(NV2ADeviceState* d, uint64_t elements, CopyPlan* plan) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkRange merged[NV2A_VERTEX_ATTRS];
  // The order matters: planning settles the strides before the pipeline is looked up, and the
  // copies wait until the draw is known to be possible, so a refused draw fills no staging space
  // with them.
  const int n = sync_vertex_ranges(d, merged);
  if (!plan_copies(pg, elements, plan)) return false;
  const uint32_t finishes = r->finish_tail_runs;
  if (!prepare(pg, false) || !vertex_offsets_valid(r, plan)) return false;
  remark_after_finish(r, finishes, merged, n);
  copy_attributes(d, *plan, elements);
  return true;
}

// The draw's vertex data goes to the inline staging and is drawn from
// there; the attributes' offsets count from the start of that data.
void draw_staged(NV2APgraphState* pg, const char* label, void** data, VkDeviceSize* sizes,
                 size_t count, uint32_t vertices) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  align_inline_staging(r);
  const VkDeviceSize start = pgraph_vk_update_vertex_inline_buffer(pg, data, sizes, count);
  // The callers set offsets as if the data began at zero. If it was placed at 256, an attribute at
  // 32 moves to 288.
  for (uint32_t l = 0; l < r->num_vertex_attribute_descriptions; l++)
    r->vertex_attribute_offsets[r->vertex_attribute_descriptions[l].location] += start;
  pgraph_vk_begin_debug_marker(r, r->command_buffer, DRAW_LABEL, "%s", label);
  begin_draw(pg, false);
  bind_vertex_buffers(r, nullptr);
  vkCmdDraw(r->command_buffer, vertices, 1, 0, 0);
  end_draw(pg, false);
}

void draw_arrays(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const PGRAPHKelvinState& k = pg->kelvin;
  pgraph_vk_profile(NV2A_PROF_DRAW_ARRAYS);
  // The range given to the attribute binding is inclusive, hence the minus one. At least one array
  // must be queued, which pgraph_vk_flush_draw has checked.
  const uint32_t last = k.draw_array_max_end - 1;
  pgraph_vk_bind_vertex_attributes(d, k.draw_array_min_start, last, false, 0, last);
  // One past the highest vertex that any array reaches, since copies start at element 0. Arrays of
  // 3 from 0 and 6 from 10 need 16 elements, the unused gap included.
  uint64_t elements = 0;
  for (uint32_t i = 0; i < pg->draw_array_count; i++)
    elements = std::max<uint64_t>(elements, uint64_t{k.draw_array_first[i]} + k.draw_array_size[i]);
  CopyPlan plan;
  if (!ready_arrays(d, elements, &plan)) return;
  pgraph_vk_begin_debug_marker(r, r->command_buffer, DRAW_LABEL, "Draw Arrays");
  begin_draw(pg, false);
  bind_vertex_buffers(r, &plan);
  // All arrays share one set of vertex buffers and one pipeline, so each costs only a draw call
  // with its own first vertex.
  for (uint32_t i = 0; i < pg->draw_array_count; i++)
    vkCmdDraw(r->command_buffer, k.draw_array_size[i], 1, k.draw_array_first[i], 0);
  end_draw(pg, false);
}

void draw_inline_elements(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint32_t count = pg->inline_element_count;
  const uint32_t* elements = pg->kelvin.inline_elements;
  pgraph_vk_profile(NV2A_PROF_INLINE_ELEMENTS);
  const VkDeviceSize bytes = VkDeviceSize{count} * 4;
  if (!make_room(pg, NV2A_VK_BUF_INDEX_STAGING, bytes, 1)) return;
  // The list must not be empty, because both iterators are read below; the dispatcher only comes
  // here with a count above zero.
  const auto [lo, hi] = std::minmax_element(elements, elements + count);
  pgraph_vk_bind_vertex_attributes(d, *lo, *hi, false, 0, elements[count - 1]);
  CopyPlan plan;
  // The sum is made in 64 bits, so an index of 0xFFFFFFFF gives 0x100000000 elements instead of
  // wrapping to zero.
  if (!ready_arrays(d, uint64_t{*hi} + 1, &plan)) return;
  const VkDeviceSize offset =
      pgraph_vk_update_index_buffer(pg, const_cast<uint32_t*>(elements), bytes);
  pgraph_vk_begin_debug_marker(r, r->command_buffer, DRAW_LABEL, "Inline Elements");
  begin_draw(pg, false);
  bind_vertex_buffers(r, &plan);
  vkCmdBindIndexBuffer(r->command_buffer, r->storage_buffers[NV2A_VK_BUF_INDEX].buffer, offset,
                       VK_INDEX_TYPE_UINT32);
  vkCmdDrawIndexed(r->command_buffer, count, 1, 0, 0, 0);
  end_draw(pg, false);
}

void draw_inline_buffer(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  const uint32_t vertices = pg->kelvin.inline_buffer_vertices;
  pgraph_vk_profile(NV2A_PROF_INLINE_BUFFERS);
  pgraph_vk_bind_vertex_attributes_inline(d);
  void* data[NV2A_VERTEX_ATTRS];
  VkDeviceSize sizes[NV2A_VERTEX_ATTRS];
  VkDeviceSize total = 0;
  const uint32_t n = r->num_vertex_attribute_descriptions;
  // Each attribute has its own array of four floats per vertex, and the arrays are laid end to
  // end. Three attributes with 4 vertices get offsets 0, 64 and 128 and need 192 bytes.
  for (uint32_t l = 0; l < n; l++) {
    PGRAPHVertexAttr& a = pg->vertex_attrs[r->vertex_attribute_descriptions[l].location];
    r->vertex_attribute_offsets[r->vertex_attribute_descriptions[l].location] = total;
    data[l] = a.inline_buffer;
    sizes[l] = VkDeviceSize{vertices} * 16;
    // Dropped before the room check, so the flag is cleared even when the draw is then skipped.
    a.inline_buffer_filled = false;
    total += sizes[l];
  }
  if (!make_room(pg, NV2A_VK_BUF_INLINE_VERTEX_STAGING, total, 16)) return;
  if (!prepare(pg, false)) return;
  draw_staged(pg, "Inline Buffer", data, sizes, n, vertices);
}

void draw_inline_array(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  const uint32_t words = pg->kelvin.inline_array_count;
  pgraph_vk_profile(NV2A_PROF_INLINE_ARRAYS);
  const VkDeviceSize bytes = VkDeviceSize{words} * 4;
  if (!make_room(pg, NV2A_VK_BUF_INLINE_VERTEX_STAGING, bytes, 16)) return;
  uint32_t stride = 0;
  for (PGRAPHVertexAttr& a : pg->vertex_attrs) {
    // An attribute of unknown type has no size; it is not bound either.
    if (a.components == 0 || a.component_size == 0) continue;
    // Works out the layout of one interleaved vertex: each attribute starts at a multiple of its
    // component size. Three 16-bit components fill bytes 0 to 5, so two floats after them start at
    // 8 and the stride becomes 16.
    a.converted_offset = static_cast<uint32_t>(align_up(stride, a.component_size));
    stride = static_cast<uint32_t>(
        align_up(a.converted_offset + a.components * a.component_size, a.component_size));
  }
  if (stride == 0) return;
  // Rounds down, so words left over that do not fill a whole vertex are staged but not drawn: 200
  // bytes at a stride of 24 give 8 vertices. The test above keeps the divisor from being zero.
  const uint32_t vertices = static_cast<uint32_t>(bytes / stride);
  if (vertices == 0) return;
  pgraph_vk_bind_vertex_attributes(d, 0, vertices - 1, true, stride, vertices - 1);
  if (!prepare(pg, false)) return;
  void* data = pg->kelvin.inline_array;
  VkDeviceSize size = bytes;
  draw_staged(pg, "Inline Array", &data, &size, 1, vertices);
}

}  // namespace

int pgraph_vk_merge_vertex_ranges(NV2AVkRange* ranges, int count) {
  for (int i = 0; i < count; i++) {
    // Ranges grow outward to whole pages first: 0x1800 with length 0x1000 becomes 0x1000 with
    // length 0x2000. Ranges that share a page then overlap and can be joined.
    const uint64_t start = ranges[i].start / PAGE * PAGE;
    const uint64_t end = align_up(ranges[i].start + ranges[i].length, PAGE);
    ranges[i] = {start, end - start};
  }
  qsort(ranges, static_cast<size_t>(count), sizeof *ranges, pgraph_vk_compare_ranges);
  int n = 0;
  for (int i = 0; i < count; i++) {
    // Depends on the ranges being sorted by start. Ranges that merely touch are joined as well:
    // pages 0x1000 to 0x3000 and 0x3000 to 0x4000 become one range of length 0x3000.
    if (n > 0 && ranges[i].start <= ranges[n - 1].start + ranges[n - 1].length) {
      NV2AVkRange& m = ranges[n - 1];
      // The larger end wins, because a range that starts later may lie wholly inside the one
      // before it.
      m.length = std::max(m.start + m.length, ranges[i].start + ranges[i].length) - m.start;
    } else {
      ranges[n++] = ranges[i];
    }
  }
  return n;
}

void pgraph_vk_draw_begin(NV2ADeviceState* d) {
  if (nv2a_vk_draws_off()) return;
  // Zeta is asked for only when a test uses it, while colour is asked for on every draw.
  pgraph_vk_surface_update(d, true, true, zeta_tested(&d->pgraph));
}

void pgraph_vk_flush_draw(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (nv2a_vk_draws_off()) return;
  const NV2AVkSurfaces* ss = r->surfaces;
  // With nothing bound there is no size for a framebuffer, and the steps below read one without
  // checking.
  if (!ss->color_binding && !ss->zeta_binding) return;
  r->num_vertex_ranges = 0;
  if (vxm_nv2a_logdraws > 0) {
    vxm_nv2a_logdraws--;
    log_draw(pg);
  }
  ensure_query_slot(pg);
  // One flush draws one kind only, and the first with data in this order wins. The draw functions
  // rely on these tests for a count above zero.
  if (pg->draw_array_count > 0) {
    draw_arrays(d);
  } else if (pg->inline_element_count > 0) {
    draw_inline_elements(d);
  } else if (pg->kelvin.inline_buffer_vertices > 0) {
    draw_inline_buffer(d);
  } else if (pg->kelvin.inline_array_count > 0) {
    draw_inline_array(d);
  }
}

void pgraph_vk_draw_end(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  if (nv2a_vk_draws_off()) return;
  const uint32_t control = pg->regs[CONTROL_0];
  // Without colour writes, depth test or stencil test the draw could change nothing, so it is
  // dropped here, before the flush and the time stamps.
  if (!(control & (DEPTH_TEST | COLOR_WRITES)) && !(pg->regs[CONTROL_1] & STENCIL_TEST)) return;
  pgraph_vk_flush_draw(d);
  NV2AVkSurfaces* ss = pgraph_vk_state(pg)->surfaces;
  // A running draw number rather than a clock: of two surfaces, the one with the higher stamp was
  // drawn to later.
  ss->draw_time++;
  if (ss->color_binding && (control & COLOR_WRITES)) ss->color_binding->draw_time = ss->draw_time;
  if (ss->zeta_binding && (control & ZETA_WRITES)) ss->zeta_binding->draw_time = ss->draw_time;
  // With neither test on, Vulkan writes no depth or stencil whatever the write bits say, so zeta
  // is marked only when both the test and the write bits are set.
  pgraph_vk_set_surface_dirty(pg, (control & COLOR_WRITES) != 0,
                              zeta_tested(pg) && (control & ZETA_WRITES) != 0);
}

void pgraph_vk_set_surface_dirty(NV2APgraphState* pg, bool color, bool zeta) {
  mark_drawn(pg, color, zeta);
}

void pgraph_vk_clear_surface(NV2ADeviceState* d, uint32_t parameter) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  pgraph_vk_profile(NV2A_PROF_CLEAR);
  if (nv2a_vk_draws_off()) return;
  NV2AVkSurfaces* ss = r->surfaces;
  // Bits 4 to 7 of the parameter choose the colour channels, bit 0 depth and bit 1 stencil; 0xF3
  // clears everything.
  const bool color = (parameter & 0xF0) != 0;
  const bool zeta = (parameter & 0x3) != 0;
  // Set for the surface update and everything after it, so each way out of the function from here
  // has to reset it.
  ss->clearing = true;
  pgraph_vk_surface_update(d, true, color, zeta);
  const NV2AVkSurface* target = ss->color_binding ? ss->color_binding : ss->zeta_binding;
  if (!target) {
    ss->clearing = false;
    return;
  }
  r->clear_mask = parameter;
  const uint32_t rx = pg->regs[CLEAR_RECT_X], ry = pg->regs[CLEAR_RECT_Y];
  ensure_query_slot(pg);
  if (!prepare(pg, true)) {
    ss->clearing = false;
    return;
  }
  VkCommandBuffer cmd = r->command_buffer;
  pgraph_vk_begin_debug_marker(r, cmd, CLEAR_LABEL, "Clear %08lx",
                               static_cast<unsigned long>(target->addr));
  begin_draw(pg, true);

  // The rectangle in guest pixels, then anti-aliased and scaled; a maximum
  // below the minimum leaves one pixel.
  const auto span = [](uint32_t reg, uint32_t size, uint32_t* start, uint32_t* length) {
    // The ends are inclusive and are held to the last pixel. A register of 0x027F0000 on a
    // 640-wide surface gives start 0 and end 639, so length 640. A size of zero gives limit 0
    // instead of wrapping.
    const uint32_t limit = size ? size - 1 : 0;
    const uint32_t lo = std::min(reg & 0xFFF, limit), hi = std::min(reg >> 16 & 0xFFF, limit);
    *start = lo;
    *length = (hi >= lo ? hi - lo : 0) + 1;
  };
  uint32_t x, y, w, h;
  span(rx, target->width, &x, &w);
  span(ry, target->height, &y, &h);
  const uint32_t aa = pg->surface_layout.antialias;
  if (aa == 1 || aa == 2) {
    x *= 2;
    w *= 2;
  }
  if (aa == 2) {
    y *= 2;
    h *= 2;
  }
  const uint32_t s = scale_of(pg);
  // The render area bounds every clear: anti-aliasing can double a rectangle
  // that was clamped to the surface's own size.
  const uint32_t area_w = target->width * s, area_h = target->height * s;
  // The start is limited first, which leaves at least one pixel for the length. A full 640-wide
  // rectangle doubled to 1280 comes back to 640 at scale 1.
  x = std::min(x * s, area_w - 1);
  y = std::min(y * s, area_h - 1);
  w = std::min(w * s, area_w - x);
  h = std::min(h * s, area_h - y);
  const VkRect2D rect = {{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {w, h}};

  VkClearAttachment attachments[2];
  uint32_t count = 0;
  const bool color_bound = color && ss->color_binding;
  if (color_bound) {
    float rgba[4];
    pgraph_get_clear_color(pg, rgba);
    // vkCmdClearAttachments ignores the pipeline's colour write mask, so it can serve only a clear
    // of all four channels. A partial one is drawn below as a triangle instead.
    if ((parameter & 0xF0) == 0xF0) {
      VkClearAttachment& a = attachments[count++];
      a = {};
      a.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
      a.colorAttachment = 0;
      memcpy(a.clearValue.color.float32, rgba, sizeof rgba);
    } else {
      // The scissor confines the triangle to the rectangle, and the blend constants carry the
      // colour. No vertex buffer is bound for it. The changed scissor does not leak into later
      // draws: end_draw closes the pass, and the next one sets the scissor again.
      vkCmdSetScissor(cmd, 0, 1, &rect);
      vkCmdSetBlendConstants(cmd, rgba);
      vkCmdDraw(cmd, 3, 1, 0, 0);
    }
  }
  if (zeta && ss->zeta_binding) {
    float depth = 1.0f;
    int stencil = 0;
    pgraph_get_clear_depth_stencil_value(pg, &depth, &stencil);
    VkImageAspectFlags aspect = 0;
    if (parameter & 1) aspect |= VK_IMAGE_ASPECT_DEPTH_BIT;
    // Vulkan does not allow clearing an aspect the image lacks. On a depth-only format a parameter
    // of 3 clears just depth, and 2 adds no attachment at all.
    if ((parameter & 2) && (ss->zeta_binding->fmt.aspect & VK_IMAGE_ASPECT_STENCIL_BIT))
      aspect |= VK_IMAGE_ASPECT_STENCIL_BIT;
    if (aspect) {
      VkClearAttachment& a = attachments[count++];
      a = {};
      a.aspectMask = aspect;
      a.clearValue.depthStencil = {depth, static_cast<uint32_t>(stencil)};
    }
  }
  // Zero attachments would be an invalid call; that happens when the colour was drawn as a
  // triangle and zeta has nothing to clear.
  if (count) {
    const VkClearRect clear_rect = {rect, 0, 1};
    vkCmdClearAttachments(cmd, count, attachments, 1, &clear_rect);
  }
  end_draw(pg, true);
  ss->clearing = false;
  const uint32_t control = pg->regs[CONTROL_0];
  mark_drawn(pg, color && (control & COLOR_WRITES), zeta && (control & ZETA_WRITES));
}
