// Shared between the pause tab's pages, the Controls page and the exit
// plate: the shell calls they make from the guest thread and the page
// picture they draw into.
#pragma once

#include <cstdint>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "runtime/vcpu.h"

namespace ptab {

// A shell call from the guest thread: the settings and controls code takes
// mutexes, so it runs inside a host-code section.
template <typename F>
auto shell_call(F f) {
  VcpuHostSection section;
  return f(*vxm_shell_get());
}

inline int32_t setting(int32_t n) {
  return shell_call([n](const vxm_shell& s) { return s.pc_setting(n); });
}
inline int32_t cheats_unlocked() {
  return shell_call([](const vxm_shell& s) { return s.cheats_unlocked(); });
}

constexpr float PAGE_X = 250.0f;  // where sprite 0x7F02 puts the page
constexpr float PAGE_Y = 118.0f;
constexpr float PAGE_UNITS = 450.0f;

// The page canvas (1024 x 1024 pixels and coverage), cleared before each drawing.
uint32_t* page_pixels();
uint8_t* page_coverage();
void page_clear();
// Writes the canvas into the page texture when it exists; counted.
void page_upload();

// A port sprite: its guest texture, the 8-byte texture-table entry (the
// header twice) and the 24-byte definition (the whole texture, number
// texture, w x h menu units). 0 when guest memory ran out.
struct PortSprite {
  vxm_guest_tex tex;
  uint32_t entry, def;
};
int32_t port_sprite_make(PortSprite* p, int32_t tex_w, int32_t tex_h, uint32_t texture, uint16_t w, uint16_t h);

}  // namespace ptab
