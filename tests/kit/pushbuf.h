// Test kit: push buffers for the NV2A FIFO engine as words, and the PRAMIN
// records (DMA objects, RAMHT entries) and register writes that set up a
// channel to run them. Nothing here touches a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace testkit {

// Command words.
uint32_t pb_method(unsigned subchannel, uint32_t method, uint32_t count);     // incrementing
uint32_t pb_method_ni(unsigned subchannel, uint32_t method, uint32_t count);  // non-incrementing
uint32_t pb_jump(uint32_t offset);      // new-style jump
uint32_t pb_jump_old(uint32_t offset);  // old-style jump
uint32_t pb_call(uint32_t offset);
uint32_t pb_return();

class PushBuffer {
 public:
  PushBuffer& method(unsigned subchannel, uint32_t method, std::vector<uint32_t> params);
  PushBuffer& method_ni(unsigned subchannel, uint32_t method, std::vector<uint32_t> params);
  PushBuffer& word(uint32_t w);
  PushBuffer& jump(uint32_t offset) { return word(pb_jump(offset)); }
  PushBuffer& jump_old(uint32_t offset) { return word(pb_jump_old(offset)); }
  PushBuffer& call(uint32_t offset) { return word(pb_call(offset)); }
  PushBuffer& ret() { return word(pb_return()); }
  const std::vector<uint32_t>& words() const { return words_; }
  uint32_t bytes() const { return static_cast<uint32_t>(4 * words_.size()); }

 private:
  std::vector<uint32_t> words_;
};

// A DMA object at a PRAMIN byte offset (16-byte aligned): class, target,
// physical address and limit (the last byte).
void pb_dma_object(uint8_t* pramin, uint32_t offset, uint32_t dma_class, uint32_t target,
                   uint32_t address, uint32_t limit);

// The RAMHT slot of a handle, as the chip hashes it: byte offset in PRAMIN.
uint32_t pb_ramht_slot(uint32_t ramht_base, unsigned size_code, unsigned channel, uint32_t handle);
// The RAMHT register value for a table at that PRAMIN offset (4 KiB units).
uint32_t pb_ramht_register(uint32_t ramht_base, unsigned size_code);
// The context word of an object: its PRAMIN offset, engine (1 graphics) and channel.
uint32_t pb_context(uint32_t instance_offset, unsigned engine, unsigned channel);
void pb_ramht_entry(uint8_t* pramin, uint32_t ramht_base, unsigned size_code, unsigned channel,
                    uint32_t handle, uint32_t context);
// A graphics object of that class at a PRAMIN offset (its first word).
void pb_graphics_object(uint8_t* pramin, uint32_t offset, uint32_t object_class);

// Register writes (aperture offset, value) that make channel `channel` run
// the push buffer whose DMA object lies at `dma_instance`: RAMHT, DMA mode,
// push and pull enables, the DMA instance, the loaded graphics context, the
// graphics FIFO access; put last, through the channel's USER page.
std::vector<std::pair<uint32_t, uint32_t>> pb_channel_setup(unsigned channel, uint32_t dma_instance,
                                                            uint32_t ramht_register, uint32_t put);
// The USER-page offsets of a channel's put and get.
uint32_t pb_user_put(unsigned channel);
uint32_t pb_user_get(unsigned channel);

}  // namespace testkit
