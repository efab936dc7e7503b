// The menus' settable answers, shared by the menu stand-in pieces (each piece
// leaves the programs' link on its own, the state stays).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "game/menus/menus.h"

struct StandinMenus {
  std::atomic<int32_t> menu_up{0};
  std::atomic<int32_t> quick_frozen{0};
  std::atomic<int32_t> quick_active{0};
  std::mutex mu;  // guards the rest
  std::vector<vxm_menu_item> items;
  int32_t menu_up_recent = 0;
  int32_t quick_consumes = 0;
  int32_t engine_rows = 0;
  int32_t engine_first = 0;
  int32_t engine_row = -1;
  int32_t tab_page = 0;
  int32_t tab_hit = -1;
  int32_t tab_side = 0;
};
StandinMenus& standin_menus();
