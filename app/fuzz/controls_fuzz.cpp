// controls.ini as a player, a copied folder or a damaged disk leaves it.
#include <string>

#include "app/controls.h"
#include "app/fuzz/config_fuzz.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto load = [] {
    // The bindings are held behind the vxm_bind calls, so the save below takes no record from this
    // load.
    vxm_bind_load();
    std::string text;
    // The space keeps neighbours apart: 1, 23 and 12, 3 would otherwise both read 123.
    auto add = [&text](int64_t v) { text += std::to_string(v) + " "; };
    for (int32_t a = 0; a < VXM_BIND_ACTIONS; ++a)
      for (int32_t slot = 0; slot < 3; ++slot) add(vxm_bind_get(a, slot));
    // Walks the pairs (0,0), (0,1), (1,0) and (1,1).
    for (int32_t i = 0; i < 4; ++i) add(vxm_bind_invert(i / 2, i % 2));
    add(vxm_bind_third_person_start());
    add(vxm_bind_soft_reset());
    add(vxm_bind_dpad_camera());
    add(vxm_bind_mouse_sensitivity());
    add(vxm_bind_prompts());
    add(vxm_bind_prompt_high());
    return text;
  };
  config_fuzz_round_trip("controls.ini", data, size, load, [] { return vxm_bind_save(); });
  return 0;
}
