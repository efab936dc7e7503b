// show_hud's karma-window presses land in the shell's real press queue (the
// pad button the game uses for its karma window, pressed by the pause tab's
// per-frame poll).
#include <gtest/gtest.h>

#include "app/ui.h"
#include "app/ui_private.h"
#include "game/integration/game.h"
#include "tests/kit/game/synthetic_guest.h"

namespace {

int32_t g_show_hud = 1;

uint32_t queued() { return ui_tab().press_write.load() - ui_tab().press_read.load(); }
uint32_t last_code() { return ui_tab().presses[(ui_tab().press_write.load() - 1) % 16].load(); }

TEST(KarmaShell, PressesGoToTheShellsQueue) {
  testkit::SyntheticGuest guest;
  ASSERT_TRUE(guest.ok());
  ui_tab_reset();
  vxm_hud_reset_for_tests();
  vxm_shell t{};
  t.pc_setting = [](int32_t n) -> int32_t { return n == 24 ? g_show_hud : 0; };
  t.karma_window_press = vxm_karma_window_press;
  vxm_shell_install(&t);
  guest_write32(0x00D6AF00, 1);
  guest_write8(0x00DB5A63, 200);
  guest_write16(0x00DB9C6E, 0xFFFF);

  struct Frame {
    int32_t shown;
    uint16_t state;
    uint32_t queued;
  };
  const Frame frames[] = {{1, 3, 0}, {0, 3, 1}, {0, 0, 1}, {1, 0, 2}, {0, 7, 2}, {1, 7, 2}};
  for (const Frame& f : frames) {
    g_show_hud = f.shown;
    guest_write16(0x008DB6DC, f.state);
    vxm_hud_frame_step();
    EXPECT_EQ(queued(), f.queued) << f.shown << " " << f.state;
  }
  // The game's default assignment puts the karma window on pad button 5.
  EXPECT_EQ(last_code(), 0x100u | 1u << 5);
  vxm_shell_install(nullptr);
  vxm_shell t0{};
  vxm_shell_install(&t0);
}

}  // namespace
