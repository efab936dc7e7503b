// The test title's DirectSound part: the kept translations of the 34
// intercepted library functions (stand-ins for the generator's, made from the
// same rows) and a scenario that plays a short tone through them. Its code
// and data sections are part of the title's executable in every build; the
// functions are linked only by programs and tests that link the interception
// (object library title_dsound).
#pragma once

#include <cstdint>
#include <vector>

#include "tests/kit/xbe_writer.h"

enum : uint32_t {
  TITLE_DS_CODE_LO = 0x0037A000,  // covers every intercepted address
  TITLE_DS_SCENARIO = 0x0037D000,
  TITLE_DS_CODE_HI = 0x0037E000,
  TITLE_DS_DATA = 0x0037E000,
  TITLE_DS_DATA_END = 0x0037F000,
};

extern "C" {
// The scenario, called by xbe_entry_point where it is linked; weak, so the
// title's other users need no audio engine.
void sub_0037D000(void) __attribute__((weak));
}

// The title's code and data sections of its DirectSound part.
std::vector<testkit::XbeSectionSpec> title_dsound_sections();

// What the kept translations saw: the last one's row and the guest esp and
// eax at its entry, and how often each row ran.
struct TitleDsoundCall {
  int row = -1;
  uint32_t esp = 0, eax = 0;
};
TitleDsoundCall title_dsound_last();
uint32_t title_dsound_calls(int row);
void title_dsound_forget();
// The value every kept translation returns in eax.
constexpr uint32_t TITLE_DS_ORIG_EAX = 0x0D50C0DE;
