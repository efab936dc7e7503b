// Test fixture on lavapipe: a renderer state with its instance and device and,
// when asked, its command buffers, finish fence and semaphore and buffers.
// Teardown runs in the renderer's order, so the validation layer reports any
// object left at device destruction.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "nv2a/vulkan/renderer.h"

// Makes transfer writes to the buffer visible to host reads.
void transfer_to_host_barrier(VkCommandBuffer cmd, VkBuffer buffer);

class VkRendererTest : public ::testing::Test {
 protected:
  // Instance and device; the error text when they fail, else "".
  std::string bring_up_instance();
  // Instance, device, command buffers and the finish's fence and semaphore;
  // with buffers, the twelve buffers too. Fails the test on an error.
  void bring_up(bool buffers);
  void TearDown() override;

  // A mapped host-visible buffer; destroy it with nv2a_vk_mem_destroy_buffer.
  VkBuffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage, NV2AVkAllocation* alloc,
                       void** mapped);
  // Copies [0, size) of a device buffer out through a host buffer.
  std::vector<uint8_t> read_back(VkBuffer buffer, VkDeviceSize size);

  NV2ADeviceState* d = nullptr;
  NV2APgraphState* pg = nullptr;
  NV2AVkRendererState* r = nullptr;
  bool with_buffers_ = false;
};
