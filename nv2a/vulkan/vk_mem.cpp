// Dedicated device memory: every buffer and image gets its own
// vkAllocateMemory. The renderers make a few hundred long-lived resources, so
// sub-allocation would buy nothing but fragmentation bookkeeping.
#include "nv2a/vulkan/vk_mem.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "runtime/vcpu.h"

// Creates buffers and images with memory of their own, and maps, flushes, names and counts that
// memory. The create calls run through create_bound, which makes the handle, has allocate pick a
// memory type and obtain the memory, then binds the two, undoing earlier steps on failure. An
// allocator needs a filled function table first, since its device calls go through its own copy of
// that table. Map counts change under the lock, whereas the heap totals and the live count are
// atomics that allocate and release update without it.
struct NV2AVkAllocatorImpl {
  NV2AVkFunctions fn;
  VkPhysicalDevice physical_device;
  VkDevice device;
  uint32_t flags;
  VkPhysicalDeviceMemoryProperties props;
  VkDeviceSize atom;  // nonCoherentAtomSize
  // Every allocation's map count. The Direct3D-level renderer maps on guest
  // threads: always taken inside a host-code section (Locked).
  std::mutex lock;
  // Indexed by heap, not by memory type; several types can share a heap.
  std::atomic<VkDeviceSize> heap_bytes[VK_MAX_MEMORY_HEAPS];
  // Compared with limit before each new allocation.
  std::atomic<uint32_t> live;
  std::atomic<uint32_t> limit;  // live allocations the driver accepts
  uint32_t frame_index;
};

// The record behind an allocation handle. mapped is non-null while the memory is mapped, either
// for its whole life (persistent) or while map_count is above zero. A persistent mapping starts
// with a map_count of zero, because the count covers explicit map calls alone.
struct NV2AVkAllocationImpl {
  VkDeviceMemory memory;
  VkDeviceSize size;
  // Index into the device's memory types, from which the heap and the property flags are looked
  // up.
  uint32_t type;
  uint32_t map_count;
  void* mapped;
  bool persistent;
};

namespace {

// Member order matters: the host section is entered before the mutex is taken and left after it is
// released, so the mutex is neither waited for nor held outside the section.
struct Locked {
  explicit Locked(std::mutex& m) : lock(m) {}
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock;
};

template <typename T>
bool missing(T fn) {
  return fn == nullptr;
}

// One spare record per thread: a buffer made and destroyed over and over (the
// staging and readback pattern) then costs no heap round trip of ours.
thread_local std::unique_ptr<NV2AVkAllocationImpl> t_spare;

// A reused record still holds its old contents, so the caller must overwrite every field, as
// allocate does. Null means the host is out of memory.
NV2AVkAllocationImpl* new_record() {
  if (t_spare) return t_spare.release();
  return new (std::nothrow) NV2AVkAllocationImpl;
}

// Keeps the record if this thread's slot is empty and deletes it otherwise, so a thread holds back
// at most one. The slot belongs to the thread that frees, not the one that allocated.
void free_record(NV2AVkAllocationImpl* m) {
  if (t_spare) delete m;
  else t_spare.reset(m);
}

// Preferred flags first, then only the required ones.
uint32_t choose_type(const NV2AVkAllocatorImpl* a, uint32_t bits,
                     const NV2AVkAllocationCreateInfo* ci) {
  VkMemoryPropertyFlags required = ci->required_flags;
  VkMemoryPropertyFlags preferred = 0;
  const bool host = ci->flags & (NV2A_VK_ALLOC_HOST_ACCESS_RANDOM |
                                 NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE | NV2A_VK_ALLOC_MAPPED);
  // Any of the three host flags makes host visibility a hard requirement, since such memory is
  // going to be mapped.
  if (host) required |= VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
  if (ci->flags & NV2A_VK_ALLOC_HOST_ACCESS_RANDOM) preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
  if (ci->flags & NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE)
    preferred |= VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  if (ci->usage == NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE)
    preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  // The preferences are tried together and dropped together. Random access with a device
  // preference asks for visible, cached and device-local memory; if no type has all three, the
  // second search settles for the required flags, even where a type with one of the two
  // preferences exists.
  uint32_t type = nv2a_vk_mem_find_type(&a->props, bits, required | preferred);
  if (type == UINT32_MAX) type = nv2a_vk_mem_find_type(&a->props, bits, required);
  return type;
}

// Obtains the memory and its record, and maps it when asked. Failure leaves no memory or record
// behind and out untouched.
VkResult allocate(NV2AVkAllocatorImpl* a, const VkMemoryRequirements& req,
                  const NV2AVkAllocationCreateInfo* ci, const VkMemoryDedicatedAllocateInfo* dedicated,
                  NV2AVkAllocationImpl** out) {
  const uint32_t type = choose_type(a, req.memoryTypeBits, ci);
  if (type == UINT32_MAX) return VK_ERROR_FEATURE_NOT_PRESENT;
  // Past the device's allocation count drivers fail in their own ways (some
  // only later): refuse here, so callers can free idle memory and retry.
  if (a->live.load() >= a->limit.load()) return VK_ERROR_TOO_MANY_OBJECTS;
  VkMemoryAllocateInfo info = {VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO};
  // Tells the driver which single buffer or image this memory is for.
  info.pNext = dedicated;
  info.allocationSize = req.size;
  info.memoryTypeIndex = type;
  VkDeviceMemory memory = VK_NULL_HANDLE;
  VkResult r = a->fn.allocate_memory(a->device, &info, nullptr, &memory);
  if (r != VK_SUCCESS) return r;
  NV2AVkAllocationImpl* m = new_record();
  if (m) *m = {memory, req.size, type, 0, nullptr, false};
  if (!m) {
    // The device memory already exists at this point and nothing else refers to it, so it has to
    // be freed here.
    a->fn.free_memory(a->device, memory, nullptr);
    return VK_ERROR_OUT_OF_HOST_MEMORY;
  }
  // One mapping of the whole allocation that lasts until release; nv2a_vk_mem_unmap leaves it in
  // place.
  if (ci->flags & NV2A_VK_ALLOC_MAPPED) {
    r = a->fn.map_memory(a->device, memory, 0, VK_WHOLE_SIZE, 0, &m->mapped);
    if (r != VK_SUCCESS) {
      a->fn.free_memory(a->device, memory, nullptr);
      free_record(m);
      return r;
    }
    m->persistent = true;
  }
  // Counted after the last step that can fail, so the error paths above have no totals to correct.
  a->heap_bytes[a->props.memoryTypes[type].heapIndex] += req.size;
  a->live++;
  *out = m;
  return VK_SUCCESS;
}

// Accepts null, which lets callers destroy a handle that never got memory. The heap total goes
// down by the same size allocate added, and the record goes last because the lines before it still
// read from it.
void release(NV2AVkAllocatorImpl* a, NV2AVkAllocationImpl* m) {
  if (!m) return;
  if (m->mapped) a->fn.unmap_memory(a->device, m->memory);
  a->fn.free_memory(a->device, m->memory, nullptr);
  a->heap_bytes[a->props.memoryTypes[m->type].heapIndex] -= m->size;
  a->live--;
  free_record(m);
}

void fill_info(const NV2AVkAllocationImpl* m, NV2AVkAllocationInfo* info) {
  if (!info) return;
  info->memory_type = m ? m->type : 0;
  info->device_memory = m ? m->memory : VK_NULL_HANDLE;
  info->size = m ? m->size : 0;
  // A pointer is reported for persistent mappings alone; one from a counted map could go away with
  // the last unmap.
  info->mapped_data = m && m->persistent ? m->mapped : nullptr;
}

// Buffers and images are made, given their own memory and bound the same way.
struct BufferKind {
  using Handle = VkBuffer;
  using CreateInfo = VkBufferCreateInfo;
  static VkResult create(NV2AVkAllocatorImpl* a, const CreateInfo* ci, Handle* h) {
    return a->fn.create_buffer(a->device, ci, nullptr, h);
  }
  static void requirements(NV2AVkAllocatorImpl* a, Handle h, VkMemoryRequirements* req) {
    a->fn.get_buffer_memory_requirements(a->device, h, req);
  }
  // Vulkan allows a buffer or an image here, not both; the other field stays null from the
  // initialiser in create_bound.
  static void dedicate(VkMemoryDedicatedAllocateInfo* d, Handle h) { d->buffer = h; }
  // Bound at offset 0, because the memory holds nothing else.
  static VkResult bind(NV2AVkAllocatorImpl* a, Handle h, VkDeviceMemory m) {
    return a->fn.bind_buffer_memory(a->device, h, m, 0);
  }
  static void destroy(NV2AVkAllocatorImpl* a, Handle h) { a->fn.destroy_buffer(a->device, h, nullptr); }
};

// Offers the same static operations as BufferKind under the same names, so create_bound selects
// the Vulkan calls at compile time.
struct ImageKind {
  using Handle = VkImage;
  using CreateInfo = VkImageCreateInfo;
  static VkResult create(NV2AVkAllocatorImpl* a, const CreateInfo* ci, Handle* h) {
    return a->fn.create_image(a->device, ci, nullptr, h);
  }
  static void requirements(NV2AVkAllocatorImpl* a, Handle h, VkMemoryRequirements* req) {
    a->fn.get_image_memory_requirements(a->device, h, req);
  }
  static void dedicate(VkMemoryDedicatedAllocateInfo* d, Handle h) { d->image = h; }
  static VkResult bind(NV2AVkAllocatorImpl* a, Handle h, VkDeviceMemory m) {
    return a->fn.bind_image_memory(a->device, h, m, 0);
  }
  static void destroy(NV2AVkAllocatorImpl* a, Handle h) { a->fn.destroy_image(a->device, h, nullptr); }
};

// The handle must come first: its memory requirements decide the size and the allowed types, and
// the dedicated allocation names it. The outputs are cleared at the start and filled once binding
// has succeeded, so a caller does not see a half-made resource.
template <typename Kind>
VkResult create_bound(NV2AVkAllocatorImpl* a, const typename Kind::CreateInfo* create_info,
                      const NV2AVkAllocationCreateInfo* alloc_info, typename Kind::Handle* out,
                      NV2AVkAllocation* allocation, NV2AVkAllocationInfo* info) {
  *out = VK_NULL_HANDLE;
  *allocation = nullptr;
  fill_info(nullptr, info);
  typename Kind::Handle h = VK_NULL_HANDLE;
  VkResult r = Kind::create(a, create_info, &h);
  if (r != VK_SUCCESS) return r;
  VkMemoryRequirements req;
  Kind::requirements(a, h, &req);
  VkMemoryDedicatedAllocateInfo dedicated = {VK_STRUCTURE_TYPE_MEMORY_DEDICATED_ALLOCATE_INFO};
  Kind::dedicate(&dedicated, h);
  NV2AVkAllocationImpl* m = nullptr;
  r = allocate(a, req, alloc_info, &dedicated, &m);
  if (r == VK_SUCCESS) {
    r = Kind::bind(a, h, m->memory);
    // A failed bind gives back the memory here; the handle is destroyed below, on the path shared
    // with a failed allocation.
    if (r != VK_SUCCESS) release(a, m);
  }
  if (r != VK_SUCCESS) {
    Kind::destroy(a, h);
    return r;
  }
  *out = h;
  *allocation = m;
  fill_info(m, info);
  return VK_SUCCESS;
}

// Host-coherent memory needs no flush or invalidate; other ranges widen to
// whole atoms and stay inside the allocation.
VkResult sync_range(NV2AVkAllocatorImpl* a, NV2AVkAllocationImpl* m, VkDeviceSize offset,
                    VkDeviceSize size, bool flush) {
  if (!m) return VK_ERROR_UNKNOWN;
  const VkMemoryPropertyFlags f = a->props.memoryTypes[m->type].propertyFlags;
  // The type actually chosen decides this, not the flags that were asked for.
  if (f & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) return VK_SUCCESS;
  if (offset >= m->size) return VK_SUCCESS;
  // Keeps the divisions below from dividing by zero.
  const VkDeviceSize atom = std::max<VkDeviceSize>(a->atom, 1);
  // VK_WHOLE_SIZE is handled apart because adding it to a non-zero offset would wrap.
  const VkDeviceSize end = size == VK_WHOLE_SIZE ? m->size : std::min(m->size, offset + size);
  VkMappedMemoryRange range = {VK_STRUCTURE_TYPE_MAPPED_MEMORY_RANGE};
  range.memory = m->memory;
  // Vulkan wants the offset on an atom boundary. With an atom of 64, offset 100 and size 50, the
  // range starts at 64 and ends at 192, so 128 bytes are synced.
  range.offset = offset / atom * atom;
  const VkDeviceSize rounded = (end + atom - 1) / atom * atom;
  // A size must be a multiple of the atom or reach the end of the memory. In a 1000-byte
  // allocation an end of 1000 rounds to 1024, past the end, so VK_WHOLE_SIZE is used instead.
  range.size = rounded >= m->size ? VK_WHOLE_SIZE : rounded - range.offset;
  return flush ? a->fn.flush_mapped_memory_ranges(a->device, 1, &range)
               : a->fn.invalidate_mapped_memory_ranges(a->device, 1, &range);
}

// Instance-level: volk's globals serve every instance's physical devices.
void physical_device_functions(NV2AVkFunctions& f) {
  f.get_physical_device_properties = vkGetPhysicalDeviceProperties;
  f.get_physical_device_memory_properties = vkGetPhysicalDeviceMemoryProperties;
  // Falls back to the extension's name for the same call. Both may be null;
  // nv2a_vk_mem_create_allocator then turns the driver budget off.
  f.get_physical_device_memory_properties2 = vkGetPhysicalDeviceMemoryProperties2
                                                 ? vkGetPhysicalDeviceMemoryProperties2
                                                 : vkGetPhysicalDeviceMemoryProperties2KHR;
}

}  // namespace

extern "C" {

VkResult nv2a_vk_mem_import_functions_from_volk(const NV2AVkAllocatorCreateInfo* info,
                                                NV2AVkFunctions* out) {
  (void)info;
  // Collected in a local table, so out stays unchanged when a function is missing.
  NV2AVkFunctions f = {};
  physical_device_functions(f);
  f.allocate_memory = vkAllocateMemory;
  f.free_memory = vkFreeMemory;
  f.map_memory = vkMapMemory;
  f.unmap_memory = vkUnmapMemory;
  f.flush_mapped_memory_ranges = vkFlushMappedMemoryRanges;
  f.invalidate_mapped_memory_ranges = vkInvalidateMappedMemoryRanges;
  f.create_buffer = vkCreateBuffer;
  f.destroy_buffer = vkDestroyBuffer;
  f.create_image = vkCreateImage;
  f.destroy_image = vkDestroyImage;
  f.bind_buffer_memory = vkBindBufferMemory;
  f.bind_image_memory = vkBindImageMemory;
  f.get_buffer_memory_requirements = vkGetBufferMemoryRequirements;
  f.get_image_memory_requirements = vkGetImageMemoryRequirements;
  // Not part of the check below: without it, naming an allocation does nothing.
  f.set_debug_utils_object_name = vkSetDebugUtilsObjectNameEXT;
  if (missing(f.get_physical_device_properties) || missing(f.get_physical_device_memory_properties) ||
      missing(f.allocate_memory) || missing(f.free_memory) || missing(f.map_memory) ||
      missing(f.unmap_memory) || missing(f.flush_mapped_memory_ranges) ||
      missing(f.invalidate_mapped_memory_ranges) || missing(f.create_buffer) ||
      missing(f.destroy_buffer) || missing(f.create_image) || missing(f.destroy_image) ||
      missing(f.bind_buffer_memory) || missing(f.bind_image_memory) ||
      missing(f.get_buffer_memory_requirements) || missing(f.get_image_memory_requirements))
    return VK_ERROR_INITIALIZATION_FAILED;
  *out = f;
  return VK_SUCCESS;
}

VkResult nv2a_vk_mem_create_allocator(const NV2AVkAllocatorCreateInfo* info,
                                      NV2AVkAllocator* allocator) {
  *allocator = nullptr;
  if (!info->functions || !info->device || !info->physical_device)
    return VK_ERROR_INITIALIZATION_FAILED;
  // Value-initialised, so the heap totals and the live count start at zero.
  auto* a = new (std::nothrow) NV2AVkAllocatorImpl{};
  if (!a) return VK_ERROR_OUT_OF_HOST_MEMORY;
  // Copied, so the caller's table need not outlive this call.
  a->fn = *info->functions;
  a->physical_device = info->physical_device;
  a->device = info->device;
  a->flags = info->flags;
  // The budget query needs this function; clearing the flag here spares
  // nv2a_vk_mem_get_heap_budgets a null check.
  if (!a->fn.get_physical_device_memory_properties2) a->flags &= ~NV2A_VK_ALLOCATOR_EXT_MEMORY_BUDGET;
  a->fn.get_physical_device_memory_properties(a->physical_device, &a->props);
  VkPhysicalDeviceProperties props;
  a->fn.get_physical_device_properties(a->physical_device, &props);
  a->atom = props.limits.nonCoherentAtomSize;
  // A reported limit of zero is taken as no limit.
  a->limit = props.limits.maxMemoryAllocationCount ? props.limits.maxMemoryAllocationCount : UINT32_MAX;
  *allocator = a;
  return VK_SUCCESS;
}

// Deletes the bookkeeping alone and makes no Vulkan call, so memory that is still live is not
// freed by it.
void nv2a_vk_mem_destroy_allocator(NV2AVkAllocator allocator) { delete allocator; }

uint32_t nv2a_vk_mem_find_type(const VkPhysicalDeviceMemoryProperties* props, uint32_t type_bits,
                               VkMemoryPropertyFlags flags) {
  for (uint32_t i = 0; i < props->memoryTypeCount; i++) {
    // The lowest matching index wins, and extra properties do no harm. With flags of 0 the first
    // type allowed by type_bits matches.
    if ((type_bits & (1u << i)) && (props->memoryTypes[i].propertyFlags & flags) == flags) return i;
  }
  return UINT32_MAX;
}

const VkPhysicalDeviceMemoryProperties* nv2a_vk_mem_properties(NV2AVkAllocator allocator) {
  // Points into the allocator, so it is valid for as long as the allocator exists.
  return &allocator->props;
}

VkResult nv2a_vk_mem_create_buffer(NV2AVkAllocator a, const VkBufferCreateInfo* buffer_info,
                                   const NV2AVkAllocationCreateInfo* alloc_info, VkBuffer* buffer,
                                   NV2AVkAllocation* allocation, NV2AVkAllocationInfo* info) {
  return create_bound<BufferKind>(a, buffer_info, alloc_info, buffer, allocation, info);
}

// The buffer goes before the memory it is bound to. Either handle may be null, which covers a
// partly set up resource.
void nv2a_vk_mem_destroy_buffer(NV2AVkAllocator a, VkBuffer buffer, NV2AVkAllocation allocation) {
  if (buffer) a->fn.destroy_buffer(a->device, buffer, nullptr);
  release(a, allocation);
}

VkResult nv2a_vk_mem_create_image(NV2AVkAllocator a, const VkImageCreateInfo* image_info,
                                  const NV2AVkAllocationCreateInfo* alloc_info, VkImage* image,
                                  NV2AVkAllocation* allocation, NV2AVkAllocationInfo* info) {
  return create_bound<ImageKind>(a, image_info, alloc_info, image, allocation, info);
}

// Same order and null handling as for buffers.
void nv2a_vk_mem_destroy_image(NV2AVkAllocator a, VkImage image, NV2AVkAllocation allocation) {
  if (image) a->fn.destroy_image(a->device, image, nullptr);
  release(a, allocation);
}

VkResult nv2a_vk_mem_map(NV2AVkAllocator a, NV2AVkAllocation m, void** data) {
  *data = nullptr;
  if (!m) return VK_ERROR_MEMORY_MAP_FAILED;
  Locked hold(a->lock);
  // Vulkan forbids mapping memory that is already mapped, so a second caller, or one using
  // persistent memory, shares the existing pointer. The whole allocation is mapped, which makes
  // that pointer its first byte for everyone.
  if (!m->mapped) {
    const VkResult r = a->fn.map_memory(a->device, m->memory, 0, VK_WHOLE_SIZE, 0, &m->mapped);
    if (r != VK_SUCCESS) {
      // Keeps a failed call from leaving a value that the next map would take for a live mapping.
      m->mapped = nullptr;
      return r;
    }
  }
  m->map_count++;
  *data = m->mapped;
  return VK_SUCCESS;
}

void nv2a_vk_mem_unmap(NV2AVkAllocator a, NV2AVkAllocation m) {
  if (!m) return;
  Locked hold(a->lock);
  // An unmap without a matching map is ignored; otherwise the unsigned count would wrap.
  if (m->map_count == 0) return;
  // After two maps the first unmap lowers the count to 1 and keeps the pointer valid, and the
  // second reaches 0 and unmaps. Persistent memory stays mapped even at 0.
  if (--m->map_count == 0 && !m->persistent) {
    a->fn.unmap_memory(a->device, m->memory);
    m->mapped = nullptr;
  }
}

// For use after the host has written and before the device reads.
VkResult nv2a_vk_mem_flush(NV2AVkAllocator a, NV2AVkAllocation m, VkDeviceSize offset,
                           VkDeviceSize size) {
  return sync_range(a, m, offset, size, true);
}

// For use after the device has written and before the host reads.
VkResult nv2a_vk_mem_invalidate(NV2AVkAllocator a, NV2AVkAllocation m, VkDeviceSize offset,
                                VkDeviceSize size) {
  return sync_range(a, m, offset, size, false);
}

// Gives the same figures as the create call; a null allocation yields zeros and null pointers.
void nv2a_vk_mem_get_allocation_info(NV2AVkAllocator a, NV2AVkAllocation m,
                                     NV2AVkAllocationInfo* info) {
  (void)a;
  fill_info(m, info);
}

void nv2a_vk_mem_set_allocation_name(NV2AVkAllocator a, NV2AVkAllocation m, const char* name) {
  if (!m || !a->fn.set_debug_utils_object_name) return;
  VkDebugUtilsObjectNameInfoEXT info = {VK_STRUCTURE_TYPE_DEBUG_UTILS_OBJECT_NAME_INFO_EXT};
  info.objectType = VK_OBJECT_TYPE_DEVICE_MEMORY;
  // Debug utils takes every kind of handle as a 64-bit integer.
  info.objectHandle = reinterpret_cast<uint64_t>(m->memory);
  info.pObjectName = name;
  a->fn.set_debug_utils_object_name(a->device, &info);
}

void nv2a_vk_mem_set_current_frame_index(NV2AVkAllocator a, uint32_t frame_index) {
  a->frame_index = frame_index;
}

// The caller's array needs room for one entry per heap of the device. Without the driver's
// figures, usage covers this allocator's own memory and nothing else in the process.
void nv2a_vk_mem_get_heap_budgets(NV2AVkAllocator a, NV2AVkBudget* budgets) {
  VkPhysicalDeviceMemoryBudgetPropertiesEXT budget = {
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT};
  const bool from_driver = a->flags & NV2A_VK_ALLOCATOR_EXT_MEMORY_BUDGET;
  if (from_driver) {
    VkPhysicalDeviceMemoryProperties2 props = {VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2};
    props.pNext = &budget;
    a->fn.get_physical_device_memory_properties2(a->physical_device, &props);
  }
  for (uint32_t h = 0; h < a->props.memoryHeapCount; h++) {
    // Read once, so the fields filled from it agree even if another thread allocates meanwhile.
    const VkDeviceSize held = a->heap_bytes[h];
    budgets[h].block_bytes = held;
    budgets[h].allocation_bytes = held;
    budgets[h].usage = from_driver ? budget.heapUsage[h] : held;
    // Without the driver's figure, 80% of the heap is the usual safe share.
    budgets[h].budget = from_driver ? budget.heapBudget[h] : a->props.memoryHeaps[h].size * 8 / 10;
  }
}

uint32_t nv2a_vk_mem_allocation_count(NV2AVkAllocator a) {
  return a->live;
}

// Lets an allocator work on a device other than the one volk's globals serve. As with the volk
// import, out is written on success alone.
VkResult nv2a_vk_mem_import_functions_from_table(const VolkDeviceTable* t, NV2AVkFunctions* out) {
  NV2AVkFunctions f = {};
  physical_device_functions(f);
  f.allocate_memory = t->vkAllocateMemory;
  f.free_memory = t->vkFreeMemory;
  f.map_memory = t->vkMapMemory;
  f.unmap_memory = t->vkUnmapMemory;
  f.flush_mapped_memory_ranges = t->vkFlushMappedMemoryRanges;
  f.invalidate_mapped_memory_ranges = t->vkInvalidateMappedMemoryRanges;
  f.create_buffer = t->vkCreateBuffer;
  f.destroy_buffer = t->vkDestroyBuffer;
  f.create_image = t->vkCreateImage;
  f.destroy_image = t->vkDestroyImage;
  f.bind_buffer_memory = t->vkBindBufferMemory;
  f.bind_image_memory = t->vkBindImageMemory;
  f.get_buffer_memory_requirements = t->vkGetBufferMemoryRequirements;
  f.get_image_memory_requirements = t->vkGetImageMemoryRequirements;
  // Debug names go through volk's global, which belongs to another device.
  f.set_debug_utils_object_name = nullptr;
  if (missing(f.get_physical_device_properties) || missing(f.get_physical_device_memory_properties) ||
      missing(f.allocate_memory) || missing(f.free_memory) || missing(f.map_memory) ||
      missing(f.unmap_memory) || missing(f.create_buffer) || missing(f.destroy_buffer) ||
      missing(f.create_image) || missing(f.destroy_image) || missing(f.bind_buffer_memory) ||
      missing(f.bind_image_memory) || missing(f.get_buffer_memory_requirements) ||
      missing(f.get_image_memory_requirements))
    return VK_ERROR_INITIALIZATION_FAILED;
  *out = f;
  return VK_SUCCESS;
}

void nv2a_vk_mem_get_statistics(NV2AVkAllocator a, NV2AVkStatistics* stats) {
  VkDeviceSize bytes = 0;
  // The heaps are read one after another without the lock, so a total taken during an allocation
  // on another thread may be slightly out of step with the count.
  for (uint32_t h = 0; h < a->props.memoryHeapCount; h++) bytes += a->heap_bytes[h];
  stats->block_count = stats->allocation_count = a->live;
  stats->block_bytes = stats->allocation_bytes = bytes;
}

// Describes the type that was chosen, which can lack preferred properties or have extra ones.
VkMemoryPropertyFlags nv2a_vk_mem_allocation_flags(NV2AVkAllocator a, NV2AVkAllocation m) {
  return m ? a->props.memoryTypes[m->type].propertyFlags : 0;
}

// Lowering the limit frees nothing. With 5 live allocations and a limit of 3, new requests are
// refused until the count has dropped to 2.
void nv2a_vk_mem_set_allocation_limit(NV2AVkAllocator a, uint32_t limit) { a->limit = limit; }

uint32_t nv2a_vk_mem_allocation_limit(NV2AVkAllocator a) { return a->limit; }

}  // extern "C"
