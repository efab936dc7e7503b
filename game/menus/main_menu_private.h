// Shared by the main menu's set-up (general_page.cpp) and its overrides
// (main_menu.cpp): kept apart so that a plain link pulling the set-up in
// from vxm_pc_menu_init does not need the game-integration functions the
// overrides call.
#pragma once

#include <cstdint>

namespace mainmenu {

// VXM_KEEP_RANKING, read once.
bool keep_ranking();
// The caption pairs the set-up saved from 0x00436198, 0x004361A4 and
// 0x004361BC (zeros before it ran).
const uint32_t* saved_captions();
void general_reset();

}  // namespace mainmenu
