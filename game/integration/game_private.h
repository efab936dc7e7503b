// Shared inside the game-integration library: shell calls from guest threads
// and the tick's steps' small helpers.
#pragma once

#include <cstdint>

#include "game/integration/game.h"
#include "runtime/vcpu.h"

namespace game {

// Shell calls may take the settings mutex: a guest thread makes them inside a
// host-code section.
inline int32_t setting(int32_t n) {
  VcpuHostSection section;
  return vxm_shell_get()->pc_setting(n);
}

}  // namespace game
