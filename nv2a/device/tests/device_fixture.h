// A device state over test memory: a lazily mapped 128 MiB framebuffer
// window, a PRAMIN buffer with a guard after it, and a recorded interrupt line.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "nv2a/device/nv2a_private.h"

namespace nv2a_test {

// SetUp wires new buffers and record_irq into the device and then fetches its state, so a test can
// drive registers with rd and wr and look for the effects in d_, vram_ and ramin_. The interrupt
// level and call count are globals that outlive a test and are reset in SetUp. TearDown stops the
// timer before it checks the guard and unmaps the window.
constexpr uint64_t VRAM_SIZE = 0x8000000;
constexpr size_t RAMIN_SIZE = 0x100000;
constexpr size_t RAMIN_GUARD = 64;

inline std::atomic<int> g_irq_level{-1};
inline std::atomic<int> g_irq_calls{0};

inline void record_irq(int level) {
  g_irq_level = level;
  g_irq_calls++;
}

inline uint64_t rd(uint64_t offset, unsigned width = 4) { return nv2a_vk_mmio_read(offset, width); }
inline void wr(uint64_t offset, uint64_t value, unsigned width = 4) {
  nv2a_vk_mmio_write(offset, value, width);
}

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vram_ = static_cast<uint8_t*>(
        mmap(nullptr, VRAM_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(vram_, MAP_FAILED);
    // Fills buffer and guard with 0xA5, then zeroes just the first 1 MiB, so a stray write past
    // PRAMIN shows up in TearDown.
    ramin_.assign(RAMIN_SIZE + RAMIN_GUARD, 0xA5);
    memset(ramin_.data(), 0, RAMIN_SIZE);
    params_ = NV2AVkInitParams{};
    params_.vram = vram_;
    params_.vram_size = VRAM_SIZE;
    params_.ramin = ramin_.data();
    params_.irq_line = record_irq;
    params_.render_scale = 1;
    nv2a_device_setup(&params_);
    // Reset after the device setup so that calls made during it do not count; -1 means the line
    // has not been driven since.
    g_irq_level = -1;
    g_irq_calls = 0;
    d_ = nv2a_vk_state();
  }

  void TearDown() override {
    bql_lock();
    timer_del(&d_->ptimer.timer);
    bql_unlock();
    for (size_t i = RAMIN_SIZE; i < ramin_.size(); i++) {
      ASSERT_EQ(ramin_[i], 0xA5) << "PRAMIN overrun";
    }
    munmap(vram_, VRAM_SIZE);
  }

  uint8_t* vram_ = nullptr;
  std::vector<uint8_t> ramin_;
  NV2AVkInitParams params_{};
  NV2ADeviceState* d_ = nullptr;
};

}  // namespace nv2a_test
