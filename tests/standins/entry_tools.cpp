// Entry debug tools: capture and the guest debug service.
#include "tests/standins/standins.h"

namespace {
uint32_t s_skip_va = 0;
}  // namespace

void standin_capture_skip(uint32_t va) { s_skip_va = va; }

int recomp_capture_entry(uint32_t va) {
  standin_record("recomp_capture_entry", va);
  return s_skip_va != 0 && va == s_skip_va;
}

void recomp_debug_service(uint32_t service, uint32_t arg) {
  standin_record("recomp_debug_service", service, arg);
}
