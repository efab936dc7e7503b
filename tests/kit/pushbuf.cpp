/*
 * Encodes FIFO command words and collects them in a PushBuffer, and writes the records a channel
 * needs into a PRAMIN image the caller owns. An object goes in at some offset, pb_context packs
 * that offset into a context word, and pb_ramht_entry files the word under a handle.
 * pb_channel_setup then returns the register writes as a list for the caller to apply in order.
 */
#include "tests/kit/pushbuf.h"

#include <cstring>

namespace testkit {

// Subchannel 0, method 0x100 and count 2 give 0x00080100. The count is not masked and must stay
// below 2048, or it runs into the bits that mark other commands.
uint32_t pb_method(unsigned subchannel, uint32_t method, uint32_t count) {
  return (count << 18) | ((subchannel & 7) << 13) | (method & 0x1FFC);
}

uint32_t pb_method_ni(unsigned subchannel, uint32_t method, uint32_t count) {
  return 0x40000000 | pb_method(subchannel, method, count);
}

uint32_t pb_jump(uint32_t offset) { return (offset & ~3u) | 1; }
// This form is marked by bit 29 and keeps offset bits 2 to 28, while the new jump and the call are
// marked in the low two bits.
uint32_t pb_jump_old(uint32_t offset) { return 0x20000000 | (offset & 0x1FFFFFFC); }
uint32_t pb_call(uint32_t offset) { return (offset & ~3u) | 2; }
uint32_t pb_return() { return 0x00020000; }

PushBuffer& PushBuffer::method(unsigned subchannel, uint32_t m, std::vector<uint32_t> params) {
  // The count comes from params, so the header always matches the words that follow it.
  words_.push_back(pb_method(subchannel, m, static_cast<uint32_t>(params.size())));
  words_.insert(words_.end(), params.begin(), params.end());
  return *this;
}

PushBuffer& PushBuffer::method_ni(unsigned subchannel, uint32_t m, std::vector<uint32_t> params) {
  words_.push_back(pb_method_ni(subchannel, m, static_cast<uint32_t>(params.size())));
  words_.insert(words_.end(), params.begin(), params.end());
  return *this;
}

PushBuffer& PushBuffer::word(uint32_t w) {
  words_.push_back(w);
  return *this;
}

static void put_words(uint8_t* at, std::initializer_list<uint32_t> words) {
  for (uint32_t w : words) {
    memcpy(at, &w, 4);
    at += 4;
  }
}

void pb_dma_object(uint8_t* pramin, uint32_t offset, uint32_t dma_class, uint32_t target,
                   uint32_t address, uint32_t limit) {
  // The address is split: 0x12345 puts 0x345 in the top 12 bits of this word and 0x12000 in the
  // third word.
  uint32_t flags = (dma_class & 0xFFF) | ((target & 3) << 16) | ((address & 0xFFF) << 20);
  put_words(pramin + offset, {flags, limit, (address & 0xFFFFF000) | 3});
}

uint32_t pb_ramht_slot(uint32_t ramht_base, unsigned size_code, unsigned channel, uint32_t handle) {
  unsigned bits = 11 + size_code;
  uint32_t hash = 0;
  // Folds the handle in pieces of 11 + size_code bits. With size_code 0, handle 0x1000 folds to 2,
  // channel 1 flips bit 7 to make 0x82, and the slot is 0x410 bytes past the base.
  for (uint32_t h = handle; h; h >>= bits) hash ^= h & ((1u << bits) - 1);
  hash ^= channel << (size_code + 7);
  return ramht_base + hash * 8;
}

uint32_t pb_ramht_register(uint32_t ramht_base, unsigned size_code) {
  // A table at 0x10000 is page 0x10, which gives 0x100 for size_code 0.
  return ((ramht_base / 4096) << 4) | (size_code << 16);
}

uint32_t pb_context(uint32_t instance_offset, unsigned engine, unsigned channel) {
  return (instance_offset / 16) | (engine << 16) | (channel << 24);
}

void pb_ramht_entry(uint8_t* pramin, uint32_t ramht_base, unsigned size_code, unsigned channel,
                    uint32_t handle, uint32_t context) {
  // A handle that hashes to a slot already in use replaces the entry there.
  put_words(pramin + pb_ramht_slot(ramht_base, size_code, channel, handle), {handle, context});
}

void pb_graphics_object(uint8_t* pramin, uint32_t offset, uint32_t object_class) {
  put_words(pramin + offset, {object_class, 0, 0, 0});
}

uint32_t pb_user_put(unsigned channel) { return 0x800000 + channel * 0x10000 + 0x40; }
uint32_t pb_user_get(unsigned channel) { return 0x800000 + channel * 0x10000 + 0x44; }

std::vector<std::pair<uint32_t, uint32_t>> pb_channel_setup(unsigned channel, uint32_t dma_instance,
                                                            uint32_t ramht_register, uint32_t put) {
  // The put offset comes last, because moving it gives the channel work and the rest must be in
  // place by then. Channel 1's is at 0x810040.
  return {
      {0x002210, ramht_register},        // PFIFO RAMHT
      {0x002504, 1u << channel},         // DMA mode
      {0x003204, channel},               // cache 1 push 1: the current channel
      {0x00322C, dma_instance / 16},     // DMA instance
      {0x003200, 1},                     // push access
      {0x003220, 1},                     // DMA push access
      {0x003250, 1},                     // pull access
      {0x400144, 0x10000},               // graphics context valid ...
      {0x400148, channel << 24},         // ... for this channel
      {0x400720, 1},                     // graphics FIFO access
      {pb_user_put(channel), put},
  };
}

}  // namespace testkit
