// In-game menus: the pause tab's and the main menu's set-up, recorded until
// their units land.
#include "game/menus/menus.h"
#include "tests/standins/standins.h"

void vxm_pause_tab_init(void) { standin_record("vxm_pause_tab_init"); }
void vxm_general_page_init(void) { standin_record("vxm_general_page_init"); }
