// NV2A device model start, for programs and tests that boot without the
// model: they get the start they asked for, with the flag recorded.
#include "nv2a/device/nv2a.h"
#include "tests/standins/standins.h"

int xbox_Nv2aVkStart(const NV2AStartParams* params) {
  standin_record("xbox_Nv2aVkStart", params ? params->null_renderer : 0xFF);
  return 0;
}
