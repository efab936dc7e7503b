// USB controllers: one register page that reads back what was written.
#include <map>
#include <mutex>

#include "tests/standins/standins.h"

namespace {
std::mutex s_mu;
int s_on = 0;
std::map<uint32_t, uint32_t> s_regs;
bool owns(uint32_t va) { return s_on && (va & 0xFFFFF000u) == 0xFED00000u; }
}  // namespace

void standin_ohci_set_on(int on) { s_on = on; }

int xbox_OhciRead32(uint32_t va, uint32_t* value) {
  if (!owns(va)) return 0;
  standin_record("xbox_OhciRead32", va);
  std::lock_guard<std::mutex> lock(s_mu);
  *value = s_regs[va];
  return 1;
}

int xbox_OhciWrite32(uint32_t va, uint32_t value) {
  if (!owns(va)) return 0;
  standin_record("xbox_OhciWrite32", va, value);
  std::lock_guard<std::mutex> lock(s_mu);
  s_regs[va] = value;
  return 1;
}
