// Test kit: a game folder for the quick menu's picture, made by the archive
// and sheet generator: "spr.afs" with the arrow mark ("cos_menu.spr#11"), the
// four default sprites, "item.spr" and, when asked, the two panel sprites;
// "demo.afs" with the arrow and crosshair sprites of "game.spr".
#pragma once

#include <cstdint>
#include <string>

namespace testkit {

constexpr uint32_t QUICK_ITEM = 0xFF0000FF, QUICK_DEFAULT = 0xFF00FF00, QUICK_MARK = 0xFFFFFFFF,
                   QUICK_CROSSHAIR = 0xFFFFE000;
// Writes the two archives into dir (which must exist); false when one cannot be written.
bool quick_game_write(const std::string& dir, bool panels);

}  // namespace testkit
