// Entry debug tools: capture and the guest debug service.
#include "tests/standins/standins.h"

int recomp_capture_entry(uint32_t va) {
  standin_record("recomp_capture_entry", va);
  return 0;
}

void recomp_debug_service(uint32_t service, uint32_t arg) {
  standin_record("recomp_debug_service", service, arg);
}
