// Programs without the menus' text pictures (the arcade programs) make no
// frame-rate, version or notice picture; the menus' own definition replaces
// this one.
#include "game/menus/menus.h"

__attribute__((weak)) int32_t vxm_game_text_picture(const char*, uint32_t*, int32_t, int32_t, int32_t*, int32_t*,
                                                    float) {
  return 0;
}
