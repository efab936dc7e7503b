/*
 * Gives each cheat test a guest with the cheat, unlock and weapon state reset, and small helpers
 * that drive it. Time comes from one shared counter: SetUp starts it at 100000 and installs it as
 * the game clock, and the tests move it by hand. The kept hit and flag routines at the end run the
 * body a test has stored, or simply return when there is none.
 */
#include "game/integration/tests/cheats_fixture.h"

#include <cstdio>

namespace ct {

std::function<void()> hit_body;
std::function<void()> flag_body;

namespace {
uint64_t s_now = 0;
uint64_t now() { return s_now; }
}  // namespace

void set_now(uint64_t ms) { s_now = ms; }
void advance(uint64_t ms) { s_now += ms; }

void CheatTest::SetUp() {
  GameTest::SetUp();
  vxm_cheats_switches_reset_for_tests();
  vxm_unlocks_reset_for_tests();
  vxm_weapons_reset_for_tests();
  s_now = 100000;
  vxm_game_clock_for_tests(now);
  hit_body = nullptr;
  flag_body = nullptr;
  testkit::clear_bag();
  testkit::set_inventory_changed(0);
  ASSERT_NE(testkit::write_item_defs(testkit::default_item_defs()), 0u);
}

void CheatTest::TearDown() {
  vxm_game_clock_for_tests(nullptr);
  GameTest::TearDown();
}

void player_in_play() {
  guest_write8(cheats::PLAYER_SLOT, 0);
  guest_write16(cheats::PLAYER_MAX_HEALTH, 100);
  guest_write16(cheats::status_block(0) + cheats::BLOCK_MELEE, 0xFFFF);
  guest_write16(cheats::status_block(0) + cheats::BLOCK_PROJECTILE, 0xFFFF);
  guest_write16(cheats::status_block(0) + cheats::BLOCK_ARMLET, 0xFFFF);
}

::testing::AssertionResult item_count(uint16_t id, int32_t change) {
  // The upper half of eax holds junk, so id 0x059 goes in as 0xABCD0059; ebx carries the change
  // and must come back as it went in.
  return testkit::call_sub(sub_00154300, {}, 0, {.eax = 0xABCD0000u | id, .ebx = uint32_t(change)},
                           {.ebx = uint32_t(change)});
}

void start_session() {
  player_in_play();
  vxm_cheats_menu_shown();
  advance(1000);
  vxm_cheats_play_chosen();
  vxm_cheats_area_started();
  advance(3000);
}

void frames(int n) {
  for (int i = 0; i < n; ++i) vxm_weapons_frame();
}

std::string bag_text() {
  std::string text;
  for (uint32_t i = 0; i < testkit::BAG_SLOTS; ++i) {
    const uint32_t at = testkit::BAG + 4 * i;
    if (guest_read8(at + 2) == 0) continue;
    char one[32];
    snprintf(one, sizeof one, "%s%03X x%u", text.empty() ? "" : ", ", guest_read16(at), guest_read8(at + 2));
    text += one;
  }
  return text;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search resumes one character on, so overlapping matches count: "aa" is found twice in
  // "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace ct

extern "C" void kept_00154300(void) { testkit::item_count_body(); }

extern "C" void kept_001E1680(void) {
  // With no body set, dropping the 4-byte return address is the whole return; a body that is set
  // must do this itself.
  if (ct::hit_body) ct::hit_body();
  else g_regs.esp += 4;
}

extern "C" void kept_001DB520(void) {
  if (ct::flag_body) ct::flag_body();
  else g_regs.esp += 4;
}
