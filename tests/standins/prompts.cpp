// Prompt and touch-control pictures: the start-up call recorded.
#include "game/prompts/prompts.h"
#include "tests/standins/standins.h"

void vxm_gp_touch_saved(const char*) { standin_record("vxm_gp_touch_saved"); }
