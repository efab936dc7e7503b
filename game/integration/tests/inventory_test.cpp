// The inventory cheats as scenarios over many frames with the settable clock:
// giving and taking back, the session gates, pickups and uses through the
// item-count replacement, another save, the area-start clean-up and the keep
// rule.
#include <string>

#include "game/integration/tests/cheats_fixture.h"

namespace {

using ct::CheatTest;
using ct::occurrences;
using ct::frames;
using ct::item_count;
using testkit::bag_count;
using testkit::bag_slots_of;
using testkit::put_bag_slot;
using namespace cheats;

void equip_melee(uint16_t id) { guest_write16(status_block(0) + BLOCK_MELEE, id); }

class Inventory : public CheatTest {
 protected:
  void SetUp() override {
    CheatTest::SetUp();
    ct::start_session();
  }
};

// ---- Session gates ------------------------------------------------------------------------

TEST_F(CheatTest, SessionGates) {
  ct::player_in_play();
  vxm_cheat_set(6, 2);
  frames(2);  // no play session yet: menus are left alone
  EXPECT_EQ(ct::bag_text(), "");

  vxm_cheats_menu_shown();
  ct::advance(500);
  vxm_cheats_play_chosen();
  frames(2);  // fresh start: no area yet
  EXPECT_EQ(ct::bag_text(), "");
  vxm_cheats_area_started();
  ct::advance(2400);  // 2,900 ms since the menu was shown
  frames(1);
  EXPECT_EQ(ct::bag_text(), "");
  ct::advance(100);
  frames(1);
  EXPECT_EQ(bag_count(0x001), 3u);

  // The menu shown within 10,000 ms of the choice keeps the session (the
  // game shows it once more while play starts) ...
  ct::advance(6000);
  vxm_cheats_menu_shown();
  testkit::clear_bag();
  frames(1);
  EXPECT_EQ(bag_count(0x001), 3u);
  // ... later it ends it: nothing is given or taken in the menus.
  ct::advance(4001);
  vxm_cheats_menu_shown();
  testkit::clear_bag();
  frames(2);
  EXPECT_EQ(ct::bag_text(), "");
  // The next session starts with an empty record, 3,000 ms after the menu.
  ct::advance(500);
  vxm_cheats_play_chosen();
  vxm_cheats_area_started();
  ct::advance(2000);
  frames(1);
  EXPECT_EQ(ct::bag_text(), "");
  EXPECT_EQ(vxm_weapon_record[0].active, 1);  // the last session's, not emptied yet
  ct::advance(500);
  frames(1);
  EXPECT_EQ(vxm_weapon_record[0].saved_id, 0xFFFF);
  EXPECT_EQ(bag_count(0x001), 3u);
}

// Giving while loading or while the game's own menu is up.
TEST_F(Inventory, NothingWithoutMaximumHealthOrWhileTheGamesMenuIsUp) {
  vxm_cheat_set(6, 2);
  guest_write16(PLAYER_MAX_HEALTH, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "");
  guest_write16(PLAYER_MAX_HEALTH, 100);
  guest_write8(0x00DB9AD5, 1);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "");
  guest_write8(0x00DB9AD5, 0);
  frames(1);
  EXPECT_EQ(bag_count(0x001), 3u);
}

// ---- Giving and taking back ------------------------------------------------------------------

TEST_F(Inventory, LevelOneOnAnEmptyBagAndBack) {
  gt::EnvVar log("VXM_CHEAT_LOG", "1");
  put_bag_slot(40, 0x060, 4);  // the player's own
  const std::string before = ct::bag_text();
  vxm_cheat_set(6, 1);
  testing::internal::CaptureStderr();
  frames(3);
  const std::string err = testing::internal::GetCapturedStderr();
  // The lowest levels of rows 3 and 7; row 9, not 8; row 20, not 19.
  for (uint16_t id : {0x12B, 0x182, 0x0CB, 0x08D, 0x001, 0x0C9, 0x0F7})
    EXPECT_EQ(bag_count(id), 1u) << std::hex << id;
  for (uint16_t id : {0x133, 0x134, 0x0CC, 0x183, 0x0E1, 0x0F8}) EXPECT_EQ(bag_count(id), 0u) << std::hex << id;
  // Ammunition at capacity.
  const struct {
    uint16_t id;
    uint32_t count;
  } ammunition[] = {{0x099, 20}, {0x008, 30}, {0x165, 10}, {0x08E, 40}, {0x0E3, 15}, {0x02A, 99}};
  for (const auto& a : ammunition) EXPECT_EQ(bag_count(a.id), a.count) << std::hex << a.id;
  EXPECT_EQ(occurrences(err, "[CHEAT] all weapons: given "), 24u) << err;
  EXPECT_NE(err.find("[CHEAT] all weapons: given 12B x1\n"), std::string::npos);
  // Every given slot carries the session mark.
  for (uint32_t i = 0; i < testkit::BAG_SLOTS; ++i) {
    const uint32_t at = testkit::BAG + 4 * i;
    if (guest_read8(at + 2) && guest_read16(at) != 0x060) {
      EXPECT_EQ(guest_read8(at + 3), vxm_cheat_mark);
    }
  }
  EXPECT_NE(vxm_cheat_mark & 0x80, 0);

  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), before);
  for (uint32_t i = 0; i < testkit::BAG_SLOTS; ++i) EXPECT_EQ(guest_read8(testkit::BAG + 4 * i + 3), 0) << i;
}

// The player's own count lost when the cheat is turned off.
TEST_F(Inventory, OwnedRowZeroAtMaxLevel) {
  put_bag_slot(7, 0x001, 1);
  vxm_cheat_set(6, 2);
  frames(2);
  EXPECT_EQ(bag_count(0x001), 3u);
  EXPECT_EQ(bag_slots_of(0x001), 1u);
  // The highest level of each triple, nothing lower.
  EXPECT_EQ(bag_count(0x134), 1u);
  EXPECT_EQ(bag_count(0x12B), 0u);
  EXPECT_EQ(bag_count(0x0E1), 1u);  // row 8 at max level
  EXPECT_EQ(bag_count(0x0F7), 0u);  // capacity 0 gives nothing
  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "001 x1");
}

// Items used while the cheat is on coming back when it is turned off.
TEST_F(Inventory, UseWhileOnLowersThePutBackCount) {
  put_bag_slot(7, 0x001, 2);
  vxm_cheat_set(6, 2);
  frames(1);
  EXPECT_EQ(bag_count(0x001), 3u);
  EXPECT_TRUE(item_count(0x001, -1));
  EXPECT_EQ(bag_count(0x001), 2u);
  frames(1);
  EXPECT_EQ(bag_count(0x001), 3u);  // topped up again
  EXPECT_TRUE(item_count(0x001, -1));
  vxm_cheat_set(6, 0);
  frames(1);
  EXPECT_EQ(ct::bag_text(), "");
  EXPECT_EQ(bag_count(0x001), 0u);  // two owned, two used
}

// A weapon taken out of the player's hand.
TEST_F(Inventory, AWeaponInHandStaysUntilUnequipped) {
  vxm_cheat_set(6, 2);
  frames(1);
  ASSERT_EQ(bag_count(0x0CD), 1u);
  equip_melee(0x0CD);
  vxm_cheat_set(6, 0);
  frames(3);
  EXPECT_EQ(ct::bag_text(), "0CD x1");
  equip_melee(0x001);
  frames(1);
  EXPECT_EQ(ct::bag_text(), "");
}

// A real pickup lost beside a given armlet or scroll, or a given armlet left equipped.
TEST_F(Inventory, ArmletsAndScrollsWithTheirCapacities) {
  put_bag_slot(0, 0x052, 1);  // the player's own armlet
  guest_write16(status_block(0) + BLOCK_ARMLET, 0x050);
  vxm_cheat_set(7, 1);
  vxm_cheat_set(8, 1);
  frames(2);
  for (uint16_t id : {0x050, 0x052, 0x17A, 0x0CF, 0x0D1}) EXPECT_EQ(bag_count(id), 1u) << std::hex << id;
  // A given one raises its capacity by one: the real one can still be taken.
  EXPECT_EQ(guest_read8(testkit::item_def_at(0x050) + 36), 2);
  EXPECT_EQ(guest_read8(testkit::item_def_at(0x052) + 36), 1);
  // The real one picked up: this session's gift becomes the player's.
  EXPECT_TRUE(item_count(0x0CF, 1));
  EXPECT_EQ(bag_count(0x0CF), 1u);
  vxm_cheat_set(7, 0);
  vxm_cheat_set(8, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "052 x1, 0CF x1");
  EXPECT_EQ(guest_read16(status_block(0) + BLOCK_ARMLET), 0xFFFF);  // the equipped gift went back
  EXPECT_EQ(guest_read8(testkit::item_def_at(0x050) + 36), 1);
}

// Max-level weapons kept, or level-1 ones never given, after a change of level.
TEST_F(Inventory, LevelChangeTakesEveryWeaponBackFirst) {
  vxm_cheat_set(6, 2);
  frames(1);
  EXPECT_EQ(bag_count(0x134), 1u);
  vxm_cheat_set(6, 1);
  frames(3);
  EXPECT_EQ(bag_count(0x134), 0u);
  EXPECT_EQ(bag_count(0x12B), 1u);
  EXPECT_EQ(bag_count(0x001), 1u);
  EXPECT_EQ(vxm_weapons_applied_level, 1);
  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "");
}

// ---- Pickups ---------------------------------------------------------------------------------

TEST_F(Inventory, PickupAtLevelOneKeepsTheHeldOne) {
  gt::EnvVar log("VXM_CHEAT_LOG", "1");
  vxm_cheat_set(6, 1);
  frames(1);
  ASSERT_EQ(bag_count(0x12B), 1u);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(item_count(0x12B, 1));  // the same level as the one given
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[CHEAT] all weapons: 12B picked up, 12B held: kept as it is\n"),
            std::string::npos);
  EXPECT_EQ(bag_count(0x12B), 1u);
  EXPECT_EQ(bag_slots_of(0x12B), 1u);
  frames(1);
  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "12B x1");  // the player's own now
}

// A stack of the player's own still grows at level 1, up to its capacity.
TEST_F(Inventory, OwnStackGrowsAtLevelOne) {
  put_bag_slot(0, 0x001, 2);
  vxm_cheat_set(6, 1);
  frames(1);
  EXPECT_TRUE(item_count(0x001, 1));
  EXPECT_EQ(bag_count(0x001), 3u);
  EXPECT_TRUE(item_count(0x001, 4));
  EXPECT_EQ(bag_count(0x001), 5u);  // capacity 5
  EXPECT_EQ(bag_slots_of(0x001), 1u);
  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(ct::bag_text(), "001 x5");
}

// A lower level added beside a higher one the player holds.
TEST_F(Inventory, PickupOfALowerLevelBesideAHigherOneOwned) {
  put_bag_slot(2, 0x134, 1);
  vxm_cheat_set(6, 1);
  frames(1);
  EXPECT_EQ(bag_count(0x12B), 0u);  // a level of row 3 is in the bag
  EXPECT_TRUE(item_count(0x12B, 1));
  EXPECT_EQ(bag_count(0x12B), 0u);
  vxm_cheat_set(6, 0);
  frames(2);
  EXPECT_EQ(bag_count(0x134), 1u);
}

// ---- Another save ----------------------------------------------------------------------------

TEST_F(Inventory, LoadingAnotherSaveEndsTheRecordOnce) {
  gt::EnvVar log("VXM_CHEAT_LOG", "1");
  put_bag_slot(0, 0x001, 1);
  vxm_cheat_set(6, 2);
  frames(2);
  ASSERT_EQ(bag_count(0x001), 3u);
  // The game loads another save: its own bag, none of this session's marks.
  testkit::clear_bag();
  put_bag_slot(0, 0x0C9, 1);
  put_bag_slot(1, 0x044, 2);
  put_bag_slot(2, 0x099, 5);
  put_bag_slot(3, 0x133, 1);
  testing::internal::CaptureStderr();
  frames(4);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(err, "none of its slots in the bag (another save), the record ends"), 1u) << err;
  vxm_cheat_set(6, 0);
  frames(3);
  EXPECT_EQ(ct::bag_text(), "0C9 x1, 044 x2, 099 x5, 133 x1");
}

// ---- Area-start clean-up -----------------------------------------------------------------------

TEST_F(CheatTest, AreaStartCleanUp) {
  ct::player_in_play();
  struct Case {
    const char* name;
    uint8_t player_slot;
    uint16_t melee, equipped_item;
    const char* after;
  };
  const Case cases[] = {
      {"lower_level_out", 0, 0xFFFF, 0xFFFF, "134 x1, 183 x1"},
      {"melee_weapon_stays", 0, 0x12B, 0xFFFF, "12B x1, 134 x1, 183 x1"},
      {"melee_weapon_of_no_player_slot", 32, 0x12B, 0xFFFF, "134 x1, 183 x1"},
      {"equipped_item_word_stays", 0, 0xFFFF, 0x12B, "12B x1, 134 x1, 183 x1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::clear_bag();
    put_bag_slot(0, 0x12B, 1);
    put_bag_slot(1, 0x134, 3);
    put_bag_slot(2, 0x0CC, 1);
    put_bag_slot(3, 0x183, 1);
    guest_write8(PLAYER_SLOT, c.player_slot);
    guest_write16(status_block(0) + BLOCK_MELEE, c.melee);
    guest_write16(0x005895BA, c.equipped_item);
    testing::internal::CaptureStderr();
    vxm_cheats_area_started();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ct::bag_text(), c.after);
    EXPECT_NE(err.find("[CHEAT] 134 x3 in one slot: one\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[CHEAT] 0CC beside 183: taken out\n"), std::string::npos) << err;
  }
}

// ---- Keep rule -----------------------------------------------------------------------------------

TEST_F(CheatTest, KeepRule) {
  struct Case {
    uint16_t id;
    uint32_t items, projectiles;  // cheats 4 and 5
    bool kept;
  };
  const Case cases[] = {
      {0x099, 0, 1, true},   // kind 3
      {0x099, 0, 0, false},  {0x099, 1, 0, false}, {0x063, 0, 1, true},  // kind 1
      {0x064, 0, 1, true},                                               // subkind 7
      {0x060, 1, 0, true},   // class 5 type 18
      {0x061, 1, 0, true},   // type 34
      {0x062, 1, 0, false},  // type 17
      {0x060, 0, 1, false},  {0x300, 1, 1, false},  // no definition
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << c.items << c.projectiles);
    testkit::clear_bag();
    put_bag_slot(4, c.id, 10);
    vxm_cheat_set(4, int32_t(c.items));
    vxm_cheat_set(5, int32_t(c.projectiles));
    EXPECT_TRUE(item_count(c.id, -1));
    EXPECT_EQ(bag_count(c.id), c.kept ? 10u : 9u);
    EXPECT_TRUE(item_count(c.id, 2));  // pickups are never kept
    EXPECT_EQ(bag_count(c.id), c.kept ? 12u : 11u);
  }
}

}  // namespace
