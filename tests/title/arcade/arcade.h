// The arcade test title: the translated code the arcade programs run until
// the generated code of the two arcade executables is present. Its entry
// reports the launch data page it was started with and then does what the
// page's command line (the text at byte 1024) asks, word by word in this
// order whatever the order of the words:
//   table          fills the table at ARCADE_TABLE with ARCADE_TABLE_DISTINCT
//                  distinct values (0x00200000 + 16 n, repeating)
//   ohci           reads the first register of the first OHCI controller
//   fault          reads an unmapped guest page with ARCADE_FAULT_REGS loaded
//   (always)       while "hold" exists in the game folder, waits
//   launch[=PATH]  launches PATH (default ARCADE_LAUNCH_DEFAULT) with its page
// Other words are ignored.
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  ARCADE_ENTRY = 0x00011000,
  ARCADE_DATA = 0x00020000,
  // LaunchDataPage (data), HalReturnToFirmware, NtCreateFile, NtClose,
  // KeDelayExecutionThread.
  ARCADE_IMPORTS = 0x00021000,
  ARCADE_TABLE = 0x003210A0,
  ARCADE_TABLE_ENTRIES = 65536,
  ARCADE_TABLE_DISTINCT = 10000,
  ARCADE_TABLE_FIRST = 0x00200000,
  ARCADE_TABLE_STEP = 16,
  ARCADE_OHCI_REGISTER = 0xFED00000,
  ARCADE_UNMAPPED = 0xC0000000,
};

// eax, ecx, edx, ebx, esi, edi at the unmapped read.
inline constexpr uint32_t ARCADE_FAULT_REGS[6] = {0xA0A0A0A1, 0xC0C0C0C1, 0xD0D0D0D1,
                                                  0xB0B0B0B1, 0x51515151, 0xD1D1D1D1};
inline constexpr char ARCADE_LAUNCH_DEFAULT[] = "\\Device\\CdRom0\\default.xbe";

// The arcade executable ("Selmarch.xbe" and "Quorvane.xbe" alike).
std::vector<uint8_t> arcade_title_xbe();
