// settings.ini as a player, a copied folder or a damaged disk leaves it.
#include <string>

#include "app/fuzz/config_fuzz.h"
#include "app/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  config_fuzz_setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxm_settings record;
  auto load = [&] {
    vxm_settings_load(&record);
    const int32_t* field = reinterpret_cast<const int32_t*>(&record);
    std::string text;
    for (size_t i = 0; i < sizeof record / sizeof *field; ++i) text += std::to_string(field[i]) + " ";
    return text;
  };
  config_fuzz_round_trip("settings.ini", data, size, load, [&] { return vxm_settings_save(&record); });
  return 0;
}
