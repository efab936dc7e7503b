// The arcade test title: the translated code the arcade programs run until
// the generated code of the two arcade executables is present. Its entry
// reports the launch data page it was started with.
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  ARCADE_ENTRY = 0x00011000,
  ARCADE_DATA = 0x00020000,
  ARCADE_IMPORTS = 0x00021000,  // LaunchDataPage (data)
};

// The arcade executable ("Selmarch.xbe" and "Quorvane.xbe" alike).
std::vector<uint8_t> arcade_title_xbe();
