/*
 * Builds a guest address space from a generated executable importing the chosen ordinals, and lets
 * tests call them by ordinal. An ordinal's index in the list is its slot, so thunks and lookup
 * share one order.
 */
#include "kernel/tests/dispatcher_fixture.h"

#include "kernel/tests/kernel_boot.h"
#include "tests/kit/xbe_writer.h"

namespace dt {

Boot::Boot(const std::vector<uint32_t>& ordinals) : ordinals_(ordinals) {
  std::vector<uint32_t> thunks;
  for (uint32_t o : ordinals) thunks.push_back(kc::ord(o));
  testkit::XbeSpec spec = kc::spec_with(thunks);
  spec.tls = true;
  spec.tls_spec.data.assign(16, 0x5A);
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
  ok_ = xbox_MemoryLayoutInit(xbe.data(), xbe.size()) == 1;
  // Kernel and bridge setup run only on a laid-out address space; callers must check ok().
  if (!ok_) return;
  xbox_kernel_init();
  xbox_kernel_bridge_init();
}

Boot::~Boot() { xbox_MemoryLayoutShutdown(); }

uint32_t Boot::slot(uint32_t ordinal) const {
  for (uint32_t i = 0; i < ordinals_.size(); ++i)
    if (ordinals_[i] == ordinal) return i;
  // The test is marked failed but goes on with slot 0, the first import.
  ADD_FAILURE() << "ordinal " << ordinal << " not imported";
  return 0;
}

void reset_guest(uint32_t stack) { kc::reset_guest(stack); }

uint32_t call(const Boot& boot, uint32_t ordinal, std::initializer_list<uint32_t> args) {
  return kc::call_slot(boot.slot(ordinal), args);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace dt
