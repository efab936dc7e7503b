// The game's total-play-time query, with one step in front of its own body:
// an older build of the port could save a total stuck at the game's
// 999:59 limit, which then never moved again; such a total starts over.
#include "game/integration/game.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t SAVED_TOTAL = 0x00D7D2C0;  // u32 milliseconds
constexpr uint32_t TOTAL_COPY = 0x00DB9380;
constexpr uint32_t CAP_MS = 0xD692B9A0;  // 999 h 59 min

}  // namespace

extern "C" void kept_001DB330(void);

extern "C" void sub_001DB330(void) {
  RECOMP_ENTRY(0x001DB330);
  if (guest_read32(SAVED_TOTAL) >= CAP_MS) {
    vxm_log("[PLAYTIME] the saved total was the 999:59 cap (an old build's): from 0\n");
    guest_write32(SAVED_TOTAL, 0);
    if (guest_read32(TOTAL_COPY) >= CAP_MS) guest_write32(TOTAL_COPY, 0);
  }
  kept_001DB330();
}
