// The colour and zeta surfaces: one image (and a scratch image for scaled
// transfers) per guest buffer PGRAPH drew into lately, keyed by guest
// address; binding them for drawing, the scale they are drawn at, expiry and
// the cache of retired images.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nv2a/device/nv2a_dirty.h"
#include "nv2a/vulkan/surfaces.h"
#include "runtime/vcpu.h"

namespace {

// Keeps host images in step with the guest buffers being drawn to. pgraph_vk_surface_update drives
// it: with upload set it picks a scale, binds colour and then zeta, and uploads what is bound;
// with upload clear it closes off finished drawing. pgraph_vk_bind_surface finds a surface in the
// active list, takes a retired image from the cache, or creates one. Expired, overlapping or
// incompatible surfaces are downloaded if drawn to, moved to the cache, and destroyed once the
// cache is over its limit. Colour goes first because a zeta target takes its size from the bound
// colour surface.
constexpr VkImageUsageFlags COLOR_USAGE = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr VkImageUsageFlags ZETA_USAGE = VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
constexpr uint32_t CONTROL_0 = 0x194C;
constexpr uint32_t SETUP_RASTER = 0x1990;
constexpr uint32_t SURFACE_SWIZZLED = 2;

// Index = PGRAPH's colour format; vk_format 0 is no entry.
const NV2AVkSurfaceFormat COLOR_FORMATS[] = {
    {},
    {2, VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
    {},
    {2, VK_FORMAT_R5G6B5_UNORM_PACK16, 2, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
    {4, VK_FORMAT_B8G8R8A8_UNORM, 4, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
    {},
    {},
    {},
    {4, VK_FORMAT_B8G8R8A8_UNORM, 4, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
    {1, VK_FORMAT_R8_UNORM, 1, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
    {2, VK_FORMAT_R8G8_UNORM, 2, COLOR_USAGE, VK_IMAGE_ASPECT_COLOR_BIT},
};

// Read by pgraph_vk_init_surfaces when it picks the format for zeta format 2, so setting it later
// changes nothing until the next init.
bool force_d32s8 = false;

// Asks the device whether it can make an optimally tiled 2D image of this format as a
// depth-stencil attachment. Any result other than VK_SUCCESS counts as no.
bool depth_stencil_attachment(VkPhysicalDevice pd, VkFormat format) {
  VkPhysicalDeviceImageFormatInfo2 info = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_IMAGE_FORMAT_INFO_2};
  info.format = format;
  info.type = VK_IMAGE_TYPE_2D;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = ZETA_USAGE;
  VkImageFormatProperties2 props = {VK_STRUCTURE_TYPE_IMAGE_FORMAT_PROPERTIES_2};
  return vkGetPhysicalDeviceImageFormatProperties2(pd, &info, &props) == VK_SUCCESS;
}

NV2AVkSurfaces* surfaces(NV2ADeviceState* d) { return pgraph_vk_state(&d->pgraph)->surfaces; }

// back holds the address of the pointer that points at s, either a list head or the previous
// entry's next. That is why no head is passed in and the same code serves both the active list and
// the cache. s must be on a list, since back is written through without a test.
void unlink(NV2AVkSurface* s) {
  *s->back = s->next;
  if (s->next) s->next->back = s->back;
  s->next = nullptr;
  s->back = nullptr;
}

// s must be off every list first, because its old links are overwritten. Newest-first order
// matters for the cache: pruning cuts from the tail, so the images retired longest ago go first.
void push_front(NV2AVkSurface** head, NV2AVkSurface* s) {
  s->next = *head;
  if (s->next) s->next->back = &s->next;
  s->back = head;
  *head = s;
}

// Compares raw bytes, so any padding counts too. A mismatch makes pgraph_vk_surface_update choose
// the scale again and rebind both targets.
bool shapes_equal(const PGRAPHSurfaceLayout& a, const PGRAPHSurfaceLayout& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// The size test comes first, so a depth-only pass at 640x480 gets the configured scale, while a
// depth-only 512x512 pass gets the shadow scale. Small or swizzled targets that write colour stay
// at 1.
uint32_t choose_scale(NV2ADeviceState* d, bool color_write, bool zeta_write) {
  NV2APgraphState* pg = &d->pgraph;
  const PGRAPHSurfaceLayout& sh = pg->surface_layout;
  if (sh.clip_width >= 640 && sh.clip_height >= 448 &&
      pg->kelvin.surface_kind != SURFACE_SWIZZLED)
    return static_cast<uint32_t>(std::max(g_config.surface_scale, 1));
  if (zeta_write && !color_write) {
    if (pgraph_vk_shadow_scale > 0) return static_cast<uint32_t>(pgraph_vk_shadow_scale);
    // The environment is read once and the result kept in pgraph_vk_shadow_scale. Unset or
    // non-numeric text ends up as 1, and 25 is clamped to 10.
    const char* text = getenv("NV2A_SHADOW_SCALE");
    const long n = text ? strtol(text, nullptr, 10) : 1;
    pgraph_vk_shadow_scale = static_cast<int32_t>(std::clamp(n, 1L, 10L));
    return static_cast<uint32_t>(pgraph_vk_shadow_scale);
  }
  return 1;
}

// Drops the binding but leaves the surface on its list. framebuffer_dirty is raised only if
// something was bound, so repeated calls cost nothing.
void unbind(NV2AVkSurfaces* ss, NV2AVkSurface** binding) {
  if (!*binding) return;
  *binding = nullptr;
  ss->framebuffer_dirty = true;
}

// The download has to come before retiring, because a retired image can be given another address
// or destroyed. Surfaces without draw_dirty skip it.
void download_and_retire(NV2ADeviceState* d, NV2AVkSurface* s) {
  if (s->draw_dirty) pgraph_vk_download_surface(d, s, true);
  pgraph_vk_retire_surface(d, s);
}

// Both ranges exclude their end, so neighbours do not overlap: 0 with size 100 and 100 with size
// 50 gives 0 < 150 but not 100 < 100.
bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

// Publishes the size and clip of the surface really bound, which may be larger than the size the
// guest asked for when an existing surface is reused.
void set_bound(NV2APgraphState* pg, NV2AVkSurfaces* ss, const NV2AVkSurface* s) {
  pg->kelvin.surface_binding_width = static_cast<int32_t>(s->width);
  pg->kelvin.surface_binding_height = static_cast<int32_t>(s->height);
  ss->bound_clip_x = s->shape.clip_x;
  ss->bound_clip_y = s->shape.clip_y;
  ss->bound_clip_width = s->shape.clip_width;
  ss->bound_clip_height = s->shape.clip_height;
}

// Logs a format once, using a bitmap indexed by its low byte: 0x45 is 69, so word 2, bit 5.
// Formats that share a low byte share the one message.
void note_unknown_color_format(NV2AVkSurfaces* ss, uint32_t format) {
  const uint32_t bit = format & 0xFF;
  if (ss->unknown_color_formats_logged[bit / 32] & (1u << (bit % 32))) return;
  ss->unknown_color_formats_logged[bit / 32] |= 1u << (bit % 32);
  fprintf(stderr, "nv2a: unimplemented color surface format 0x%x\n", format);
}

}  // namespace

// Returns null for 0, 2, 5, 6, 7 and anything from 11 up; pgraph_vk_bind_surface then leaves the
// target unbound. Formats 4 and 8 map to the same vk_format, so a surface made for one can be
// reused for the other.
const NV2AVkSurfaceFormat* pgraph_vk_color_format(uint32_t format) {
  if (format >= std::size(COLOR_FORMATS) || !COLOR_FORMATS[format].vk_format) return nullptr;
  return &COLOR_FORMATS[format];
}

// The table is filled by pgraph_vk_init_surfaces, since the entry for format 2 depends on the
// device. Anything but 1 and 2 yields null.
const NV2AVkSurfaceFormat* pgraph_vk_zeta_format(NV2AVkRendererState* r, uint32_t format) {
  if (format < 1 || format > 2 || !r->surfaces->zeta_formats[format].vk_format) return nullptr;
  return &r->surfaces->zeta_formats[format];
}

void pgraph_vk_force_d32s8(bool on) { force_d32s8 = on; }

int pgraph_vk_surface_count(NV2AVkRendererState* r, bool cached) {
  int n = 0;
  for (NV2AVkSurface* s = cached ? r->surfaces->cache : r->surfaces->active; s; s = s->next) n++;
  return n;
}

// Returns a surface that is on no list yet, or null after undoing whatever was made. The zeroed
// allocation lets pgraph_vk_destroy_surface tell which handles exist on each failure path.
NV2AVkSurface* pgraph_vk_create_surface(NV2APgraphState* pg, const NV2AVkSurfaceFormat& fmt,
                                        bool color, uint64_t addr, uint32_t width,
                                        uint32_t height, uint32_t pitch, uint32_t scale) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  auto* s = static_cast<NV2AVkSurface*>(calloc(1, sizeof(NV2AVkSurface)));
  s->addr = addr;
  s->color = color;
  s->width = width;
  s->height = height;
  s->pitch = pitch;
  // Guest bytes covered, independent of scale. A pitch smaller than a row is replaced by the row:
  // 640x480 at 4 bytes with pitch 0 gives 480 * 2560 = 1228800.
  s->size = static_cast<uint64_t>(height) *
            std::max<uint64_t>(pitch, static_cast<uint64_t>(width) * fmt.bytes_per_pixel);
  s->scale = std::max(scale, 1u);
  s->fmt = fmt;
  s->upload_pending = true;

  VkImageCreateInfo info = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  info.imageType = VK_IMAGE_TYPE_2D;
  // Vulkan rejects a zero extent, hence the minimum of 1. A 640x480 surface at scale 2 gets a
  // 1280x960 image.
  info.extent = {std::max(width, 1u) * s->scale, std::max(height, 1u) * s->scale, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  info.format = fmt.vk_format;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  // The scratch image is created from this same description, so it matches the main image in
  // format, extent and usage.
  info.usage = fmt.usage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
               VK_IMAGE_USAGE_SAMPLED_BIT;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  const NV2AVkAllocationCreateInfo ai = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  char name[128];
  snprintf(name, sizeof name, "Surface %lxh fmt:%s,%02xh %dx%d aa:%d",
           static_cast<unsigned long>(addr), color ? "Color" : "Zeta",
           color ? pg->surface_layout.color_format : pg->surface_layout.zeta_format,
           static_cast<int>(width), static_cast<int>(height),
           static_cast<int>(pg->surface_layout.antialias));
  if (!NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &info, &ai, &s->image, &s->allocation,
                                           nullptr)) ||
      !NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &info, &ai, &s->scratch,
                                           &s->scratch_allocation, nullptr))) {
    pgraph_vk_destroy_surface(r, s);
    return nullptr;
  }
  nv2a_vk_mem_set_allocation_name(r->allocator, s->allocation, name);
  char scratch_name[160];
  snprintf(scratch_name, sizeof scratch_name, "%s (scratch)", name);
  nv2a_vk_mem_set_allocation_name(r->allocator, s->scratch_allocation, scratch_name);
  s->scratch_layout = VK_IMAGE_LAYOUT_UNDEFINED;

  VkImageViewCreateInfo view = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  view.image = s->image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = fmt.vk_format;
  view.subresourceRange = {fmt.aspect, 0, 1, 0, 1};
  if (!NV2A_VK_OK(vkCreateImageView(r->device, &view, nullptr, &s->image_view))) {
    // Vulkan leaves the output handle undefined on failure, so it is cleared before the destroy
    // call tests it.
    s->image_view = VK_NULL_HANDLE;
    pgraph_vk_destroy_surface(r, s);
    return nullptr;
  }

  // The main image is moved into its attachment layout here, so drawing can start from a known
  // layout. The scratch image stays undefined, as scratch_layout records.
  VkCommandBuffer cmd = pgraph_vk_begin_single_time_commands(pg);
  static const float label[4] = {0.0f, 1.0f, 0.0f, 1.0f};
  pgraph_vk_begin_debug_marker(r, cmd, label, "create_surface_image");
  pgraph_vk_transition_image_layout(pg, cmd, s->image, fmt.vk_format, VK_IMAGE_LAYOUT_UNDEFINED,
                                    color ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                          : VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL);
  pgraph_vk_end_debug_marker(r, cmd);
  pgraph_vk_profile(NV2A_PROF_QUEUE_SUBMIT_3);
  pgraph_vk_end_single_time_commands(pg, cmd);
  pgraph_vk_profile(NV2A_PROF_SURF_CREATE);
  return s;
}

// Accepts a half-built surface and frees s itself. It does not touch list links, so a listed
// surface must be unlinked first, as pgraph_vk_prune_surface_cache does.
void pgraph_vk_destroy_surface(NV2AVkRendererState* r, NV2AVkSurface* s) {
  if (s->image_view) vkDestroyImageView(r->device, s->image_view, nullptr);
  if (s->image) nv2a_vk_mem_destroy_image(r->allocator, s->image, s->allocation);
  if (s->scratch) nv2a_vk_mem_destroy_image(r->allocator, s->scratch, s->scratch_allocation);
  free(s);
}

bool pgraph_vk_init_surfaces(NV2APgraphState* pg, NV2AError** errp) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  auto* ss = new NV2AVkSurfaces{};
  // Stored before anything can fail, so after a false return pgraph_vk_finalize_surfaces can still
  // find the state and free it.
  r->surfaces = ss;
  if (pgraph_vk_lazy_downloads()) nv2a_dirty_set_gpu_fault_handler(pgraph_vk_gpu_fault_handler);
  ss->zeta_formats[1] = {2, VK_FORMAT_D16_UNORM, 2, ZETA_USAGE, VK_IMAGE_ASPECT_DEPTH_BIT};
  const VkImageAspectFlags ds = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
  // D24 is preferred and D32 float is the fallback. force_d32s8 skips the D24 test, but init then
  // fails if D32 is not supported either.
  if (!force_d32s8 && depth_stencil_attachment(r->physical_device, VK_FORMAT_D24_UNORM_S8_UINT)) {
    ss->zeta_formats[2] = {4, VK_FORMAT_D24_UNORM_S8_UINT, 4, ZETA_USAGE, ds};
  } else if (depth_stencil_attachment(r->physical_device, VK_FORMAT_D32_SFLOAT_S8_UINT)) {
    ss->zeta_formats[2] = {4, VK_FORMAT_D32_SFLOAT_S8_UINT, 8, ZETA_USAGE, ds};
  } else {
    error_setg_internal(errp,
                        "the device supports neither D24_UNORM_S8_UINT nor D32_SFLOAT_S8_UINT "
                        "as a depth-stencil attachment");
    return false;
  }
  ss->framebuffer_dirty = true;
  pg->kelvin.surface_scale_factor = static_cast<uint32_t>(std::max(g_config.surface_scale, 1));
  return true;
}

// The flush needs the surface state, so it runs before the delete, and the fault handler is
// removed before that state goes away. Clearing r->surfaces makes a second call do nothing.
void pgraph_vk_finalize_surfaces(NV2APgraphState* pg) {
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  if (!r->surfaces) return;
  pgraph_vk_surface_flush(pgraph_vk_device_of(pg));
  if (pgraph_vk_lazy_downloads()) nv2a_dirty_set_gpu_fault_handler(nullptr);
  delete r->surfaces;
  r->surfaces = nullptr;
}

// Empties both lists: active surfaces are downloaded if drawn to and moved to the cache, which is
// then pruned to zero. Afterwards the scale is reloaded from g_config.
void pgraph_vk_surface_flush(NV2ADeviceState* d) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkSurfaces* ss = r->surfaces;
  pg->kelvin.color_surface.drawn = false;
  pg->kelvin.zeta_surface.drawn = false;
  // A zeroed shape differs from any shape with a colour or zeta format set, so the next upload
  // pass chooses the scale again and rebinds.
  ss->last_shape = {};
  unbind(ss, &ss->color_binding);
  unbind(ss, &ss->zeta_binding);
  while (NV2AVkSurface* s = ss->active) download_and_retire(d, s);
  pgraph_vk_prune_surface_cache(r, 0);
  pgraph_vk_reload_surface_scale_factor(pg);
}

void pgraph_vk_retire_surface(NV2ADeviceState* d, NV2AVkSurface* s) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkSurfaces* ss = pgraph_vk_state(pg)->surfaces;
  // Outstanding GPU work is finished first, since the image may soon be reused for another address
  // or destroyed.
  pgraph_vk_finish(pg, NV2A_VK_FINISH_SURFACE_DOWN);
  // A binding must not keep pointing at a cached surface, so both are checked before s changes
  // lists.
  if (ss->color_binding == s) unbind(ss, &ss->color_binding);
  if (ss->zeta_binding == s) unbind(ss, &ss->zeta_binding);
  pgraph_vk_surface_lazy_release(s);
  unlink(s);
  push_front(&ss->cache, s);
}

// Keeps the first count entries. With five cached and count 2, link stops at the pointer to the
// third, and three are destroyed. link need not advance, because unlink stores the following entry
// into the pointer it refers to.
void pgraph_vk_prune_surface_cache(NV2AVkRendererState* r, int count) {
  NV2AVkSurface** link = &r->surfaces->cache;
  for (int i = 0; i < count && *link; i++) link = &(*link)->next;
  while (NV2AVkSurface* s = *link) {
    unlink(s);
    pgraph_vk_destroy_surface(r, s);
  }
}

// Matches the start address only; an address further inside a surface needs
// pgraph_vk_surface_get_within.
NV2AVkSurface* pgraph_vk_surface_get(NV2ADeviceState* d, uint64_t addr) {
  for (NV2AVkSurface* s = surfaces(d)->active; s; s = s->next)
    if (s->addr == addr) return s;
  return nullptr;
}

NV2AVkSurface* pgraph_vk_surface_get_within(NV2ADeviceState* d, uint64_t addr) {
  for (NV2AVkSurface* s = surfaces(d)->active; s; s = s->next)
    if (addr >= s->addr && addr < s->addr + s->size) return s;
  return nullptr;
}

int pgraph_vk_reload_surface_scale_factor(NV2APgraphState* pg) {
  const int scale = std::max(g_config.surface_scale, 1);
  pg->kelvin.surface_scale_factor = static_cast<uint32_t>(scale);
  return scale;
}

unsigned int pgraph_vk_get_surface_scale_factor(NV2ADeviceState* d) {
  return std::max(d->pgraph.kelvin.surface_scale_factor, 1u);
}

// With upload set, makes the target's surface current but copies no pixels, leaving that to
// pgraph_vk_surface_update through upload_pending. With upload clear, it makes sure the surface is
// bound and then marks its drawing done. On a missing format, a bad range or a failed creation,
// the target is left unbound.
void pgraph_vk_bind_surface(NV2ADeviceState* d, bool upload, bool color) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkSurfaces* ss = r->surfaces;
  PGRAPHSurfaceTarget& target = color ? pg->kelvin.color_surface : pg->kelvin.zeta_surface;
  NV2AVkSurface** binding = color ? &ss->color_binding : &ss->zeta_binding;
  NV2AVkSurface** other = color ? &ss->zeta_binding : &ss->color_binding;
  const PGRAPHSurfaceLayout& shape = pg->surface_layout;
  const bool swizzle = pg->kelvin.surface_kind == SURFACE_SWIZZLED;

  // 1. Target size.
  uint32_t width, height;
  // Zeta copies the colour surface's final size, antialias and clip offset included, so those
  // steps are skipped for it below. This relies on colour having been bound first.
  const bool follow_color = !color && ss->color_binding;
  if (follow_color) {
    width = ss->color_binding->width;
    height = ss->color_binding->height;
  } else if (swizzle) {
    // The exponent is capped because shifting a 32-bit value by 32 or more is undefined.
    width = 1u << std::min(shape.log2_width, 31u);
    height = 1u << std::min(shape.log2_height, 31u);
  } else {
    width = shape.clip_width;
    height = shape.clip_height;
  }
  if (!follow_color) {
    if (shape.antialias == 1) width *= 2;
    if (shape.antialias == 2) {
      width *= 2;
      height *= 2;
    }
    if (!swizzle) {
      // The offset is added after the antialias doubling: a clip of x 8 and width 640 in mode 2
      // gives 640 * 2 + 8 = 1288.
      width += shape.clip_x;
      height += shape.clip_y;
    }
  }
  const uint32_t scale = std::max(pg->kelvin.surface_scale_factor, 1u);

  // 2. Format; targets without one stay unbound.
  const NV2AVkSurfaceFormat* fmt = color ? pgraph_vk_color_format(shape.color_format)
                                         : pgraph_vk_zeta_format(r, shape.zeta_format);
  if (!fmt) {
    if (color) note_unknown_color_format(ss, shape.color_format);
    if (*binding) {
      pgraph_vk_ensure_not_in_render_pass(pg);
      unbind(ss, binding);
    }
    return;
  }

  // 3. Guest range; one outside the contiguous window is refused.
  const uint64_t dma = nv_dma_load(d, color ? pg->kelvin.ctxdma_color : pg->kelvin.ctxdma_zeta)
                           .address;
  const uint64_t addr = dma + target.offset;
  const uint32_t pitch = target.pitch;
  const uint64_t size = static_cast<uint64_t>(height) *
                        std::max<uint64_t>(pitch, static_cast<uint64_t>(width) * fmt->bytes_per_pixel);
  // Testing addr first keeps vram.size - addr from wrapping, and comparing by subtraction avoids
  // overflow in addr + size.
  if (addr > d->vram.size || size > d->vram.size - addr) {
    static LogBudget budget(1);
    if (budget.take())
      vxm_log("nv2a: %s surface at 0x%llx of %llu bytes leaves guest memory; not bound\n",
              color ? "color" : "zeta", static_cast<unsigned long long>(addr),
              static_cast<unsigned long long>(size));
    if (*binding) {
      pgraph_vk_ensure_not_in_render_pass(pg);
      unbind(ss, binding);
    }
    return;
  }

  // 4. Changed by the CPU since last looked at.
  const bool changed = memory_region_test_and_clear_dirty(nullptr, addr, size, 5) != 0;

  // 5.
  if (*binding) {
    if (!upload) goto download_mode;
    // The usual quick exit: same binding, no CPU writes and no request to rebind.
    if (!changed && !target.binding_changed) return;
  }

  // 6.
  pgraph_vk_ensure_not_in_render_pass(pg);
  unbind(ss, binding);

  {
    NV2AVkSurface* found = pgraph_vk_surface_get(d, addr);
    if (found) {
      // 7.
      if (*other == found) unbind(ss, other);
      bool compatible = found->scale == scale && found->color == color &&
                        found->fmt.vk_format == fmt->vk_format && found->pitch == pitch &&
                        found->width >= width && found->height >= height;
      // A larger colour surface may be reused for a smaller target unless its extra rows reach the
      // zeta buffer. For example, a 640x960 surface with pitch 2560 at 0 covers 2457600 bytes; if
      // 640x480 is now wanted with zeta at 1228800, the two overlap and the surface is retired.
      if (compatible && color && (found->width != width || found->height != height)) {
        const NV2AVkSurfaceFormat* zf = pgraph_vk_zeta_format(r, shape.zeta_format);
        const uint64_t zaddr =
            nv_dma_load(d, pg->kelvin.ctxdma_zeta).address + pg->kelvin.zeta_surface.offset;
        const uint64_t zsize =
            static_cast<uint64_t>(found->height) *
            std::max<uint64_t>(pg->kelvin.zeta_surface.pitch,
                               static_cast<uint64_t>(zf ? zf->bytes_per_pixel : 0) * found->width);
        if (ranges_overlap(found->addr, found->size, zaddr, zsize)) compatible = false;
      }
      // Zeta must equal the bound colour surface in size, so a larger match that passed the test
      // above is turned down here.
      if (compatible && !color && ss->color_binding &&
          (found->width != ss->color_binding->width ||
           found->height != ss->color_binding->height))
        compatible = false;
      if (compatible) {
        set_bound(pg, ss, found);
        // The dirty test above also cleared the flag, so the change has to be remembered here.
        // Or-ing keeps an upload that was already waiting.
        found->upload_pending |= changed;
        // Zeta takes its size from colour, so it has to be checked again whenever colour changes.
        if (color) pg->kelvin.zeta_surface.binding_changed = true;
        *binding = found;
        ss->framebuffer_dirty = true;
        target.binding_changed = false;
        if (!upload) goto download_mode;
        return;
      }
      download_and_retire(d, found);
    }

    // 8.
    NV2AVkSurface* s = nullptr;
    // Only the image is being reused, so address and pitch do not matter, but format, usage, size
    // and scale must match exactly because they are fixed when an image is created.
    for (NV2AVkSurface* c = ss->cache; c; c = c->next) {
      if (c->fmt.vk_format == fmt->vk_format && c->width == width && c->height == height &&
          c->fmt.usage == fmt->usage && c->scale == scale) {
        s = c;
        break;
      }
    }
    if (s) {
      unlink(s);
      s->addr = addr;
      s->pitch = pitch;
      s->size = size;
      s->fmt = *fmt;
      s->color = color;
      s->gpu_owned = false;
    } else {
      s = pgraph_vk_create_surface(pg, *fmt, color, addr, width, height, pitch, scale);
      if (!s) return;
    }
    // A zeta surface sized from colour also takes colour's shape, so the clip values published by
    // set_bound belong to that size.
    s->shape = follow_color ? ss->color_binding->shape : shape;
    s->swizzle = swizzle;
    // A reused image still holds pixels from its former address. They must be replaced by an
    // upload, and a leftover draw_dirty would cause them to be downloaded to the new address.
    s->upload_pending = true;
    s->draw_dirty = false;
    s->download_pending = false;
    s->frame_time = ss->frame_time;
    s->draw_time = ss->draw_time;

    // 9.
    for (NV2AVkSurface* o = ss->active; o;) {
      NV2AVkSurface* next = o->next;
      if (ranges_overlap(o->addr, o->size, s->addr, s->size)) {
        download_and_retire(d, o);
        next = ss->active;  // retiring may have moved others; start over
      }
      o = next;
    }
    push_front(&ss->active, s);
    set_bound(pg, ss, s);
    if (color && ss->zeta_binding &&
        (ss->zeta_binding->width != s->width || ss->zeta_binding->height != s->height))
      pg->kelvin.zeta_surface.binding_changed = true;

    // 10.
    *binding = s;
    ss->framebuffer_dirty = true;
    target.binding_changed = false;
    if (upload) return;
  }

download_mode:
  // 11.
  if (target.drawn) {
    // Every path to this label has set *binding, so it is not null here. Clearing drawn keeps
    // later download passes from marking the same drawing twice.
    pgraph_vk_surface_drawing_done(d, *binding);
    target.drawn = false;
    target.writes_seen = false;
  }
}

void pgraph_vk_surface_update(NV2ADeviceState* d, bool upload, bool color_write,
                              bool zeta_write) {
  if (nv2a_vk_draws_off()) return;
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkRendererState* r = pgraph_vk_state(pg);
  NV2AVkSurfaces* ss = r->surfaces;
  // depth_float is part of the shape compared below, so it is refreshed first; a change in it
  // alone forces a rebind.
  pg->surface_layout.depth_float = (pg->regs[SETUP_RASTER] >> 29) & 1;
  const uint32_t control = pg->regs[CONTROL_0];
  // A target counts as written only if the control register enables at least one of its write
  // bits. A clear ignores those bits here.
  color_write = color_write && (ss->clearing || (control & (0xFu << 26)) != 0);
  zeta_write = zeta_write && (ss->clearing || (control & (0x3u << 24)) != 0);

  if (upload) {
    const PGRAPHSurfaceLayout& shape = pg->surface_layout;
    // A shape with neither format set is ignored, leaving last_shape and the bindings as they
    // were.
    if (!shapes_equal(shape, ss->last_shape) && (shape.color_format || shape.zeta_format)) {
      const uint32_t scale = choose_scale(d, color_write, zeta_write);
      if (scale != pg->kelvin.surface_scale_factor) {
        pgraph_vk_ensure_not_in_render_pass(pg);
        pg->kelvin.surface_scale_factor = scale;
      }
      ss->last_shape = shape;
      pg->kelvin.color_surface.binding_changed = true;
      pg->kelvin.zeta_surface.binding_changed = true;
    }
    // Done even when colour is not written. Otherwise an outdated colour surface would stay bound
    // and zeta would take its size from it.
    if (pg->kelvin.color_surface.binding_changed && ss->color_binding) {
      pgraph_vk_ensure_not_in_render_pass(pg);
      unbind(ss, &ss->color_binding);
    }
    if (color_write) pgraph_vk_bind_surface(d, true, true);
    if (pg->kelvin.zeta_surface.binding_changed && ss->zeta_binding) {
      pgraph_vk_ensure_not_in_render_pass(pg);
      unbind(ss, &ss->zeta_binding);
    }
    if (zeta_write) pgraph_vk_bind_surface(d, true, false);
    // Advanced after binding and before the loop below, so the bound surfaces are stamped with the
    // new value.
    ss->draw_time++;
  } else {
    // Drawing is closed only for a target that was drawn to, and only if it is written now or
    // writes were seen earlier.
    if ((color_write || pg->kelvin.color_surface.writes_seen) && pg->kelvin.color_surface.drawn)
      pgraph_vk_bind_surface(d, false, true);
    if ((zeta_write || pg->kelvin.zeta_surface.writes_seen) && pg->kelvin.zeta_surface.drawn)
      pgraph_vk_bind_surface(d, false, false);
  }

  // Uploads wait until both bindings are settled, because binding zeta can still retire the colour
  // surface or download an overlapping one.
  for (NV2AVkSurface* s : {ss->color_binding, ss->zeta_binding}) {
    if (!s) continue;
    s->frame_time = ss->frame_time;
    if (upload) {
      pgraph_vk_upload_surface_data(d, s, false);
      s->draw_time = ss->draw_time;
      s->swizzle = pg->kelvin.surface_kind == SURFACE_SWIZZLED;
    }
  }

  for (NV2AVkSurface* s = ss->active; s;) {
    NV2AVkSurface* next = s->next;
    // Age is counted from the last pass in which the surface was bound. Those bound now were
    // stamped just above, so their age is zero.
    if (ss->frame_time - s->frame_time >= static_cast<uint32_t>(max_surface_frame_time_delta)) {
      download_and_retire(d, s);
      next = ss->active;
    }
    s = next;
  }
  // Pruning follows expiry so that surfaces retired in this pass count towards the limit too.
  pgraph_vk_prune_surface_cache(r, num_invalid_surfaces_to_keep);
}

// Changes the scale while the fifo is halted, and returns after a full flush. The caller sleeps
// until flush_complete is set, so it must not be the thread that sets it. A scale of 0 is stored
// as 1.
void pgraph_vk_set_surface_scale_factor(NV2ADeviceState* d, unsigned int scale) {
  NV2APgraphState* pg = &d->pgraph;
  NV2AVkSurfaces* ss = pgraph_vk_state(pg)->surfaces;
  g_config.surface_scale = scale ? static_cast<int>(scale) : 1;
  {
    std::lock_guard<std::mutex> hold(d->pfifo.lock);
    __atomic_store_n(&d->pfifo.halt, 1, __ATOMIC_RELEASE);
  }
  // Drawn surfaces are downloaded before the flush is requested.
  pgraph_vk_request_and_wait(d, ss->dirty_download);
  // Reset before flush_pending is raised; the other order could wipe out a completion that arrived
  // in between and leave the wait below hanging.
  nv2a_event_reset(&pg->flush_complete);
  __atomic_store_n(&pg->flush_pending, 1, __ATOMIC_RELEASE);
  {
    std::lock_guard<std::mutex> hold(d->pfifo.lock);
    pfifo_kick(d);
  }
  vcpu_block_begin();
  nv2a_event_wait(&pg->flush_complete);
  vcpu_block_end();
  {
    // The halt is lifted only after the flush, so the fifo resumes with no surfaces left at the
    // old scale.
    std::lock_guard<std::mutex> hold(d->pfifo.lock);
    __atomic_store_n(&d->pfifo.halt, 0, __ATOMIC_RELEASE);
    pfifo_kick(d);
  }
}
