// Game integration, charging: the answer settable, for the shell's tests of
// the input mapping.
#include <atomic>

#include "game/integration/game.h"
#include "tests/standins/standins.h"

namespace {
std::atomic<int32_t> s_charging{0};
}  // namespace

void standin_game_set_charging(int32_t on) { s_charging = on; }
int32_t vxm_ut_charging(void) { return s_charging; }
