// The thread sampler's call into the NV2A model, recorded, for programs that
// boot with the model's start stand-in instead of the model.
#include "nv2a/device/nv2a.h"
#include "tests/standins/standins.h"

void nv2a_vk_sample_threads(void) { standin_record("nv2a_vk_sample_threads"); }
