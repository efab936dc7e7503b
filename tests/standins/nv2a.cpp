// NV2A device model, register access only: a flat register file for the
// runtime's tests of the device-register form, which must not link the model.
#include <map>
#include <mutex>

#include "tests/standins/standins.h"

namespace {
std::mutex s_mu;
int s_live = 0;
std::map<uint32_t, uint32_t> s_regs;
}  // namespace

void standin_nv2a_set_live(int live) { s_live = live; }

void standin_nv2a_set_reg(uint32_t offset, uint32_t value) {
  std::lock_guard<std::mutex> lock(s_mu);
  s_regs[offset] = value;
}

int nv2a_reg_live(void) { return s_live; }

uint32_t nv2a_reg_read32(uint32_t offset) {
  standin_record("nv2a_reg_read32", offset);
  std::lock_guard<std::mutex> lock(s_mu);
  auto it = s_regs.find(offset);
  return it == s_regs.end() ? 0 : it->second;
}

void nv2a_reg_write32(uint32_t offset, uint32_t value) {
  standin_record("nv2a_reg_write32", offset, value);
  std::lock_guard<std::mutex> lock(s_mu);
  s_regs[offset] = value;
}
