// The test title's faulty variants for the diagnostics: a deliberate wild
// store two calls deep, and a title that never ends. Called by name; they
// have no dispatch rows.
#pragma once

#include <cstdint>

enum : uint32_t {
  TITLE_WILD_STORE_VA = 0x0BADF00C,  // beyond the title's RAM
  TITLE_WILD_OUTER = 0x00011600,     // calls TITLE_WILD_INNER
  TITLE_WILD_INNER = 0x00011640,     // stores to TITLE_WILD_STORE_VA
  TITLE_WILD_RET_OUTER = 0x00011608, // return address pushed by the outer call
  TITLE_STUCK = 0x00011680,          // spins on TITLE_STUCK_WORD for ever
  TITLE_STUCK_WORD = 0x00022400,
};

extern "C" {
void sub_00011600(void);
void sub_00011640(void);
void sub_00011680(void);
}
