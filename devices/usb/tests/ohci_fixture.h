// Test helpers for the host controllers: a laid-out guest address space with
// the kernel bound (one import, KeConnectInterrupt), and a small USB driver in
// guest memory as the game's stack would build it: HCCA, endpoint and
// transfer descriptors in contiguous memory holding physical addresses, an
// interrupt routine (a hand-written translated function) that collects the
// done queue and acknowledges the controller.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

namespace usbt {

enum : uint32_t {
  HC0 = 0xFED00000u,
  HC_CONTROL = 0x04, HC_COMMAND_STATUS = 0x08, HC_INTERRUPT_STATUS = 0x0C, HC_INTERRUPT_ENABLE = 0x10,
  HC_INTERRUPT_DISABLE = 0x14, HC_HCCA = 0x18, HC_CONTROL_HEAD_ED = 0x20, HC_BULK_HEAD_ED = 0x28,
  HC_DONE_HEAD = 0x30, HC_FM_NUMBER = 0x3C, HC_RH_DESCRIPTOR_A = 0x48, HC_RH_PORT_STATUS = 0x54,
  ISR_VA = 0x00011100,
  TD_SETUP = 0, TD_OUT = 1u << 19, TD_IN = 2u << 19,
};

// What the interrupt routine saw, for the test to wait on.
struct IsrLog {
  std::mutex lock;
  int calls = 0;
  int at_irql_16 = 0;
  std::vector<uint32_t> esp;     // at entry
  std::set<uint32_t> retired;    // TD guest addresses from the done queue
  uint32_t status_seen = 0;      // OR of HcInterruptStatus at entry
  bool acknowledge = true;       // false: leave HcInterruptStatus as it is
  // Called after a done queue was collected, before the acknowledgement (the
  // driver resubmits its interrupt transfer here).
  std::function<void()> on_done;
};
IsrLog& isr_log();

// Layout, kernel and dispatch table; the OHCI model started (without its
// thread when `thread` is false) with the environment as the test set it.
class OhciBoot {
 public:
  explicit OhciBoot(bool thread);
  ~OhciBoot();
  OhciBoot(const OhciBoot&) = delete;
  OhciBoot& operator=(const OhciBoot&) = delete;
  bool ok() const { return ok_; }
  // Connects ISR_VA at `line` through the kernel's KeConnectInterrupt.
  void connect(uint32_t line);

 private:
  bool ok_ = false;
};

uint32_t rd(uint32_t offset);
void wr(uint32_t offset, uint32_t value);

// One controller's driver. Memory comes from the contiguous arena; every
// address handed to the controller is physical.
class Driver {
 public:
  explicit Driver(bool thread);
  // Reset, HCCA, list enables, operational, interrupts; waits for the pad's
  // arrival on its port and resets the port.
  void start();
  // Runs the controller until `done` holds; false after 5 s. The interrupt
  // routine may run on another thread (the kernel's timer thread), so the
  // limit is time, not frames.
  template <typename F>
  bool until(F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      frame();
    }
    return done();
  }
  void frame();

  // A control transfer to `address` with IN data in pieces of `piece` bytes:
  // the bytes read (empty after a stall; *stalled says which).
  std::vector<uint8_t> control(uint32_t address, const std::vector<uint8_t>& setup, uint32_t piece = 8,
                               bool* stalled = nullptr);
  // Puts one interrupt-IN TD of `room` bytes on the periodic ED of `address`;
  // returns the TD.
  uint32_t queue_report(uint32_t address, uint32_t room = 20);
  bool retired(uint32_t td);
  std::vector<uint8_t> bytes(uint32_t phys, uint32_t n);
  uint32_t td_word(uint32_t td, int i);
  uint32_t ed_head(uint32_t ed);
  uint32_t interrupt_ed() const { return int_ed_; }
  uint32_t hcca() const { return hcca_; }

  uint32_t alloc(uint32_t size, uint32_t align = 16);
  void put(uint32_t phys, uint32_t value);
  uint32_t get(uint32_t phys);

 private:
  uint32_t td(uint32_t info, uint32_t buffer, uint32_t len, uint32_t next);
  bool thread_;
  uint32_t base_va_ = 0, base_phys_ = 0, used_ = 0;
  uint32_t hcca_ = 0, ctl_ed_ = 0, int_ed_ = 0, int_tail_ = 0;
};

}  // namespace usbt
