// The test title's file and hand-over scenario: a guest thread writing into
// the save folder's user data, a timer with its DPC, "[GUEST]" lines through
// the debug service, a launch of the arcade executable through the kernel
// when the game folder asks for it ("launch-arcade"), and a guest that stays
// ("linger") for a program whose window the user closes.
#pragma once

#include <cstdint>
#include <vector>

enum : uint32_t {
  TITLE_FILES = 0x00028000,        // the scenario's data (names, records, texts)
  TITLE_LAUNCH_PAGE = 0x0002A000,  // the page handed to HalReturnToFirmware
  // Nonzero (as the executable carries it): the scenario runs. Runs driven by
  // hand without a save folder clear it through title_prepare_data.
  TITLE_FILES_RUN = 0x00028008,
  TITLE_DATA_END = 0x00031000,     // end of the title's data section
  // Imports after the first four: LaunchDataPage (data), HalReturnToFirmware,
  // NtCreateFile, NtWriteFile, NtClose, KeDelayExecutionThread,
  // KeInitializeEvent, PsCreateSystemThreadEx, PsTerminateSystemThread,
  // KeInitializeTimerEx, KeInitializeDpc, KeSetTimer.
  TITLE_IMPORT_LAUNCH_PAGE = 4,
};

extern "C" {
void sub_00011E00(void);  // the scenario, called by xbe_entry_point
void sub_00011E40(void);
void sub_00011E80(void);
void sub_00011EC0(void);
void sub_00011F40(void);
void sub_00011F80(void);
void sub_00011FC0(void);
}

// Ordinals (with the import flag) the scenario adds to the title's imports.
std::vector<uint32_t> title_files_thunk_words();
// The title's data section from TITLE_FPTRS to TITLE_DATA_END as its
// executable carries it: what title_prepare_data writes, and the scenario's data.
std::vector<uint8_t> title_data_section();
