// Device memory for both Vulkan renderers: one dedicated allocation per
// buffer or image, placed by what the host does with it. Entry points come
// from volk, so this header is for code inside the Vulkan folders only.
#pragma once

#include <volk.h>

#include <cstdint>

extern "C" {

struct NV2AVkAllocatorImpl;
struct NV2AVkAllocationImpl;
typedef NV2AVkAllocatorImpl* NV2AVkAllocator;
typedef NV2AVkAllocationImpl* NV2AVkAllocation;

// Allocator creation flags.
enum : uint32_t {
  NV2A_VK_ALLOCATOR_EXT_MEMORY_BUDGET = 0x1,  // VK_EXT_memory_budget is enabled
};

// Allocation flags. Every allocation is dedicated; the flag is accepted so
// requests read as they are meant.
enum : uint32_t {
  NV2A_VK_ALLOC_DEDICATED_MEMORY = 0x1,
  NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE = 0x2,  // host-visible, write-combined is fine
  NV2A_VK_ALLOC_HOST_ACCESS_RANDOM = 0x4,            // host-visible, cached preferred
  NV2A_VK_ALLOC_MAPPED = 0x8,                        // mapped for its whole life
};

enum NV2AVkMemoryUsage : uint32_t {
  NV2A_VK_MEMORY_USAGE_AUTO = 0,
  NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE = 1,
  NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST = 2,
};

struct NV2AVkAllocationCreateInfo {
  uint32_t flags;
  NV2AVkMemoryUsage usage;
  VkMemoryPropertyFlags required_flags;  // on top of what usage and flags ask
};

struct NV2AVkAllocationInfo {
  uint32_t memory_type;
  VkDeviceMemory device_memory;
  VkDeviceSize size;
  void* mapped_data;  // with NV2A_VK_ALLOC_MAPPED, else null
};

// Entry points the allocator calls, filled from volk.
struct NV2AVkFunctions {
  PFN_vkGetPhysicalDeviceProperties get_physical_device_properties;
  PFN_vkGetPhysicalDeviceMemoryProperties get_physical_device_memory_properties;
  PFN_vkGetPhysicalDeviceMemoryProperties2 get_physical_device_memory_properties2;
  PFN_vkAllocateMemory allocate_memory;
  PFN_vkFreeMemory free_memory;
  PFN_vkMapMemory map_memory;
  PFN_vkUnmapMemory unmap_memory;
  PFN_vkFlushMappedMemoryRanges flush_mapped_memory_ranges;
  PFN_vkInvalidateMappedMemoryRanges invalidate_mapped_memory_ranges;
  PFN_vkCreateBuffer create_buffer;
  PFN_vkDestroyBuffer destroy_buffer;
  PFN_vkCreateImage create_image;
  PFN_vkDestroyImage destroy_image;
  PFN_vkBindBufferMemory bind_buffer_memory;
  PFN_vkBindImageMemory bind_image_memory;
  PFN_vkGetBufferMemoryRequirements get_buffer_memory_requirements;
  PFN_vkGetImageMemoryRequirements get_image_memory_requirements;
  PFN_vkSetDebugUtilsObjectNameEXT set_debug_utils_object_name;  // may be null
};

struct NV2AVkAllocatorCreateInfo {
  uint32_t flags;
  VkPhysicalDevice physical_device;
  VkDevice device;
  VkInstance instance;
  uint32_t vulkan_api_version;
  const NV2AVkFunctions* functions;
};

struct NV2AVkBudget {
  VkDeviceSize block_bytes;       // what this allocator holds in the heap
  VkDeviceSize allocation_bytes;  // the same: every block is one allocation
  VkDeviceSize usage;             // the process's use, from the driver when it can tell
  VkDeviceSize budget;            // what the process may use
};

// The volk entry points once volk has the device's functions; fails
// (VK_ERROR_INITIALIZATION_FAILED) when a required one is missing.
VkResult nv2a_vk_mem_import_functions_from_volk(const NV2AVkAllocatorCreateInfo* info,
                                                NV2AVkFunctions* out);
VkResult nv2a_vk_mem_create_allocator(const NV2AVkAllocatorCreateInfo* info,
                                      NV2AVkAllocator* allocator);
// Every allocation must be freed first.
void nv2a_vk_mem_destroy_allocator(NV2AVkAllocator allocator);

// The first memory type allowed by type_bits with all of flags; 0xFFFFFFFF
// when none.
uint32_t nv2a_vk_mem_find_type(const VkPhysicalDeviceMemoryProperties* props, uint32_t type_bits,
                               VkMemoryPropertyFlags flags);
const VkPhysicalDeviceMemoryProperties* nv2a_vk_mem_properties(NV2AVkAllocator allocator);

// On failure nothing is left behind and the outputs are null.
VkResult nv2a_vk_mem_create_buffer(NV2AVkAllocator allocator, const VkBufferCreateInfo* buffer_info,
                                   const NV2AVkAllocationCreateInfo* alloc_info, VkBuffer* buffer,
                                   NV2AVkAllocation* allocation, NV2AVkAllocationInfo* info);
void nv2a_vk_mem_destroy_buffer(NV2AVkAllocator allocator, VkBuffer buffer,
                                NV2AVkAllocation allocation);
VkResult nv2a_vk_mem_create_image(NV2AVkAllocator allocator, const VkImageCreateInfo* image_info,
                                  const NV2AVkAllocationCreateInfo* alloc_info, VkImage* image,
                                  NV2AVkAllocation* allocation, NV2AVkAllocationInfo* info);
void nv2a_vk_mem_destroy_image(NV2AVkAllocator allocator, VkImage image,
                               NV2AVkAllocation allocation);

// Maps are counted: the memory stays mapped until the last unmap.
VkResult nv2a_vk_mem_map(NV2AVkAllocator allocator, NV2AVkAllocation allocation, void** data);
void nv2a_vk_mem_unmap(NV2AVkAllocator allocator, NV2AVkAllocation allocation);
// Ranges are widened to nonCoherentAtomSize and clipped to the allocation;
// VK_WHOLE_SIZE reaches its end. Nothing to do on coherent memory.
VkResult nv2a_vk_mem_flush(NV2AVkAllocator allocator, NV2AVkAllocation allocation,
                           VkDeviceSize offset, VkDeviceSize size);
VkResult nv2a_vk_mem_invalidate(NV2AVkAllocator allocator, NV2AVkAllocation allocation,
                                VkDeviceSize offset, VkDeviceSize size);
void nv2a_vk_mem_get_allocation_info(NV2AVkAllocator allocator, NV2AVkAllocation allocation,
                                     NV2AVkAllocationInfo* info);
// Names the allocation's memory through debug utils, when that is enabled.
void nv2a_vk_mem_set_allocation_name(NV2AVkAllocator allocator, NV2AVkAllocation allocation,
                                     const char* name);
// Kept for the callers' frame bookkeeping; nothing depends on it.
void nv2a_vk_mem_set_current_frame_index(NV2AVkAllocator allocator, uint32_t frame_index);
// One record per memory heap.
void nv2a_vk_mem_get_heap_budgets(NV2AVkAllocator allocator, NV2AVkBudget* budgets);
// Live allocations (tests: destroy leaves nothing).
uint32_t nv2a_vk_mem_allocation_count(NV2AVkAllocator allocator);

// The device-level entry points from a device table of volk's own (a second
// device beside the one volk's globals belong to); the physical-device ones
// still come from volk's instance functions.
VkResult nv2a_vk_mem_import_functions_from_table(const struct VolkDeviceTable* table,
                                                 NV2AVkFunctions* out);

// Every allocation is its own block, so the two counts agree.
struct NV2AVkStatistics {
  uint32_t block_count;
  uint32_t allocation_count;
  VkDeviceSize block_bytes;
  VkDeviceSize allocation_bytes;
};
void nv2a_vk_mem_get_statistics(NV2AVkAllocator allocator, NV2AVkStatistics* stats);
// The property flags of the memory type an allocation lives in (0 for null).
VkMemoryPropertyFlags nv2a_vk_mem_allocation_flags(NV2AVkAllocator allocator,
                                                   NV2AVkAllocation allocation);
// Requests past this many live allocations fail with VK_ERROR_TOO_MANY_OBJECTS
// before reaching the driver. Starts at the device's maxMemoryAllocationCount.
void nv2a_vk_mem_set_allocation_limit(NV2AVkAllocator allocator, uint32_t limit);
uint32_t nv2a_vk_mem_allocation_limit(NV2AVkAllocator allocator);

}  // extern "C"
