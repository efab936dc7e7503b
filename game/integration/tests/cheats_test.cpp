// The cheat switches, the status fills, one hit kill, the scarab reward rule,
// the flag query and the out-of-play query on a synthetic guest.
#include <string>

#include "game/integration/tests/cheats_fixture.h"

namespace {

using ct::CheatTest;
using ct::occurrences;
using testkit::call_sub;
using testkit::fakes;
using namespace cheats;

// ---- Switches ---------------------------------------------------------------------------

TEST_F(CheatTest, SwitchesClampAndLog) {
  struct Case {
    uint32_t n;
    int32_t value;
    uint32_t stored;
    const char* line;  // null: nothing logged
  };
  const Case cases[] = {
      {6, 7, 2, "[CHEAT] all weapons max level\n"},
      {6, -1, 0, "[CHEAT] all weapons off\n"},
      {6, 1, 1, "[CHEAT] all weapons level 1\n"},
      {3, 5, 1, "[CHEAT] golden scarabs on\n"},
      {3, 0, 0, "[CHEAT] golden scarabs off\n"},
      {9, -3, 1, "[CHEAT] one hit kill on\n"},
      {10, 1, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.value);
    testing::internal::CaptureStderr();
    vxm_cheat_set(c.n, c.value);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(vxm_cheat(c.n), c.stored);
    EXPECT_EQ(err, c.line ? c.line : "");
  }
  EXPECT_EQ(vxm_cheat(0xFFFFFFFFu), 0u);
}

// VXM_CHEATS applied past its end, to cheats it does not name, with a log line, or again on later frames.
TEST_F(CheatTest, CheatsVariableOnTheFirstFrameOnly) {
  struct Case {
    const char* value;
    uint32_t after[10];
  };
  // Before: 0-5 the opposite of "101000", 6-9 on.
  const uint32_t before[10] = {0, 1, 0, 1, 1, 1, 2, 1, 1, 1};
  const Case cases[] = {
      {"101000", {1, 0, 1, 0, 0, 0, 2, 1, 1, 1}},
      {"1010002", {1, 0, 1, 0, 0, 0, 2, 1, 1, 1}},
      {"1010001", {1, 0, 1, 0, 0, 0, 1, 1, 1, 1}},
      {"1010003", {1, 0, 1, 0, 0, 0, 0, 1, 1, 1}},
      {"", {0, 1, 0, 1, 1, 1, 2, 1, 1, 1}},
      {"020000100011", {0, 0, 0, 0, 0, 0, 1, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    vxm_cheats_switches_reset_for_tests();
    for (uint32_t n = 0; n < 10; ++n) vxm_cheat_set(n, int32_t(before[n]));
    gt::EnvVar cheats("VXM_CHEATS", c.value);
    testing::internal::CaptureStderr();
    vxm_cheat_frame();
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("[CHEAT]"), std::string::npos);
    for (uint32_t n = 0; n < 10; ++n) EXPECT_EQ(vxm_cheat(n), c.after[n]) << "cheat " << n;
    // Later frames leave the switches to the settings.
    vxm_cheat_set(0, 0);
    vxm_cheat_frame();
    EXPECT_EQ(vxm_cheat(0), 0u);
  }
}

// ---- Fills ------------------------------------------------------------------------------------

TEST_F(CheatTest, HealthFillSkipsUnusedGauges) {
  gt::EnvVar log("VXM_CHEAT_LOG", "1");
  vxm_cheat_set(0, 1);
  const uint32_t block = status_block(0);
  const uint16_t max[8] = {50, 0xFFFF, 0, 70, 10, 10, 10, 10};
  const uint16_t now[8] = {1, 3, 4, 70, 0, 0, 0, 0};
  for (uint32_t k = 0; k < 8; ++k) {
    guest_write16(block + BLOCK_MAX_GAUGES + 2 * k, max[k]);
    guest_write16(block + BLOCK_GAUGES + 2 * k, now[k]);
  }
  guest_write16(block + BLOCK_MAX_HEALTH, 0);
  guest_write16(block + BLOCK_HEALTH, 0);
  vxm_cheat_frame();  // maximum health 0: menus and loading screens
  EXPECT_EQ(guest_read16(block + BLOCK_GAUGES), 1);
  EXPECT_TRUE(testkit::inventory_changed_all(0));
  guest_write16(block + BLOCK_MAX_HEALTH, 200);
  guest_write16(block + BLOCK_HEALTH, 20);
  testing::internal::CaptureStderr();
  vxm_cheat_frame();
  guest_write16(block + BLOCK_HEALTH, 19);
  vxm_cheat_frame();
  const std::string err = testing::internal::GetCapturedStderr();
  const uint16_t want[8] = {50, 3, 4, 70, 10, 10, 10, 10};
  for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(guest_read16(block + BLOCK_GAUGES + 2 * k), want[k]) << k;
  EXPECT_EQ(guest_read16(block + BLOCK_HEALTH), 200);
  EXPECT_TRUE(testkit::inventory_changed_all(1));
  EXPECT_EQ(occurrences(err, "[CHEAT] health filled\n"), 1u) << err;
  // Nothing to fill: the bytes are left alone.
  testkit::set_inventory_changed(0);
  vxm_cheat_frame();
  EXPECT_TRUE(testkit::inventory_changed_all(0));
}

// The ninpo fill acting without a maximum, or the essence fill waiting for one.
TEST_F(CheatTest, NinpoAndEssenceFills) {
  const uint32_t block = status_block(0);
  vxm_cheat_set(1, 1);
  vxm_cheat_set(2, 1);
  guest_write16(block + BLOCK_MAX_NINPO, 0);
  guest_write16(block + BLOCK_NINPO, 0);
  guest_write32(0x00589570, 99998);
  vxm_cheat_frame();  // no ninpo yet; essence acts whatever the status
  EXPECT_EQ(guest_read16(block + BLOCK_NINPO), 0);
  EXPECT_EQ(guest_read32(0x00589570), 99999u);
  guest_write16(block + BLOCK_MAX_NINPO, 30);
  guest_write32(0x00589570, 100000);
  vxm_cheat_frame();
  EXPECT_EQ(guest_read16(block + BLOCK_NINPO), 30);
  EXPECT_EQ(guest_read32(0x00589570), 100000u);
}

// Scarabs lowered, a second scarab slot, or a full bag or the menus written to.
TEST_F(CheatTest, GoldenScarabs) {
  struct Case {
    const char* name;
    uint32_t handed_in;
    uint8_t held;     // 0: no scarab slot
    bool full_bag;
    uint16_t max_health;
    uint32_t want;    // count held afterwards
  };
  const Case cases[] = {
      {"20_and_10_held", 20, 10, false, 100, 30},
      {"49", 49, 0, false, 100, 1},
      {"50_does_nothing", 50, 0, false, 100, 0},
      {"already_enough", 20, 40, false, 100, 40},
      {"full_bag", 20, 0, true, 100, 0},
      {"no_maximum_health", 20, 0, false, 0, 0},
  };
  vxm_cheat_set(3, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::clear_bag();
    if (c.full_bag)
      for (uint32_t i = 0; i < testkit::BAG_SLOTS; ++i) testkit::put_bag_slot(i, 0x300, 1);
    if (c.held) testkit::put_bag_slot(5, 0x059, c.held);
    guest_write32(0x00589574, c.handed_in);
    guest_write16(PLAYER_MAX_HEALTH, c.max_health);
    vxm_cheat_frame();
    EXPECT_EQ(testkit::bag_count(0x059), c.want);
    EXPECT_LE(testkit::bag_slots_of(0x059), 1u);
    if (c.held && c.want) {
      EXPECT_EQ(guest_read8(testkit::BAG + 4 * 5 + 2), c.want);
    }
  }
}

// A reward above the game's level passed over while the cheat is on, or taken while it is off.
TEST_F(CheatTest, ScarabRewardRule) {
  const uint32_t entry = 0x00600000;
  guest_write8(0x00DB9AC6, 2);
  struct Case {
    uint8_t level;
    uint32_t cheat;
    int32_t goes_on;
  };
  const Case cases[] = {{0, 0, 1}, {2, 0, 1}, {3, 0, 0}, {3, 1, 1}, {255, 1, 1}};
  for (const Case& c : cases) {
    guest_write8(entry + 3, c.level);
    vxm_cheat_set(3, int32_t(c.cheat));
    EXPECT_EQ(vxm_scarab_reward_qualifies(entry), c.goes_on) << int(c.level) << " " << c.cheat;
  }
}

// ---- One hit kill -------------------------------------------------------------------------------

constexpr uint32_t ENEMY = 5, ENEMY_SLOT = 7;

// The hit body: takes `damage` from the record's health, removes its return
// address and `pops` bytes, and answers 0x300.
void hit_for(uint16_t damage, uint32_t pops) {
  ct::hit_body = [damage, pops] {
    const uint32_t record = guest_read32(g_regs.esp + 4);
    const uint32_t block = status_block(guest_read8(record + RECORD_SLOT));
    const uint16_t h = guest_read16(block + BLOCK_HEALTH);
    guest_write16(block + BLOCK_HEALTH, uint16_t(h > damage ? h - damage : 0));
    g_regs.eax = 0x300;
    g_regs.esp += 4 + pops;
  };
}

// A harmless hit killing, the player or a slot-0 record touched, or the stack
// left unbalanced for either form of return.
TEST_F(CheatTest, OneHitKill) {
  gt::EnvVar log("VXM_CHEAT_LOG", "1");
  vxm_cheat_set(9, 1);
  const uint32_t enemy = testkit::character_record(ENEMY);
  const uint32_t block = status_block(ENEMY_SLOT);
  auto reset_enemy = [&] {
    guest_write8(enemy + RECORD_SLOT, ENEMY_SLOT);
    guest_write16(enemy + 0x2774, 0x4242);
    guest_write16(block + BLOCK_HEALTH, 80);
    for (uint32_t k = 0; k < 8; ++k) guest_write16(block + BLOCK_GAUGES + 2 * k, k == 2 ? 0xFFFF : 9);
    guest_write8(0x00D7D2B0, 1);
    guest_write16(0x00D7D2B2, 0x4242);
  };
  for (uint32_t pops : {0u, 4u}) {
    SCOPED_TRACE(pops);
    // No damage: alive, the game's answer.
    reset_enemy();
    hit_for(0, pops);
    EXPECT_TRUE(call_sub(sub_001E1680, {enemy}, pops, {}, {.eax = 0x300}));
    EXPECT_EQ(guest_read16(block + BLOCK_HEALTH), 80);
    // Damage: health, gauges and the shown value go to 0.
    reset_enemy();
    guest_write16(0x00D7D2B6, 70);
    hit_for(10, pops);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call_sub(sub_001E1680, {enemy}, pops, {}, {.eax = 0x301}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[CHEAT] one hit: block 7 80 -> 0\n");
    EXPECT_EQ(guest_read16(block + BLOCK_HEALTH), 0);
    for (uint32_t k = 0; k < 8; ++k) EXPECT_EQ(guest_read16(block + BLOCK_GAUGES + 2 * k), k == 2 ? 0xFFFF : 0) << k;
    EXPECT_EQ(guest_read16(0x00D7D2B6), 0);
    // The shown value of another target stays.
    reset_enemy();
    guest_write16(0x00D7D2B2, 0x4243);
    guest_write16(0x00D7D2B6, 70);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call_sub(sub_001E1680, {enemy}, pops, {}, {.eax = 0x301}));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_read16(0x00D7D2B6), 70);
  }
  // The player, and a record whose slot byte is 0, take the game's hit only.
  hit_for(10, 4);
  const uint32_t player = testkit::character_record(0);
  guest_write8(player + RECORD_SLOT, 3);
  guest_write16(status_block(3) + BLOCK_HEALTH, 50);
  EXPECT_TRUE(call_sub(sub_001E1680, {player}, 4, {}, {.eax = 0x300}));
  EXPECT_EQ(guest_read16(status_block(3) + BLOCK_HEALTH), 40);
  const uint32_t other = testkit::character_record(9);
  guest_write8(other + RECORD_SLOT, 0);
  guest_write16(status_block(0) + BLOCK_HEALTH, 50);
  EXPECT_TRUE(call_sub(sub_001E1680, {other}, 4, {}, {.eax = 0x300}));
  EXPECT_EQ(guest_read16(status_block(0) + BLOCK_HEALTH), 40);
  // Off: the game's hit.
  vxm_cheat_set(9, 0);
  reset_enemy();
  EXPECT_TRUE(call_sub(sub_001E1680, {enemy}, 4, {}, {.eax = 0x300}));
  EXPECT_EQ(guest_read16(block + BLOCK_HEALTH), 70);
}

// ---- Flag query -------------------------------------------------------------------------------

TEST_F(CheatTest, FlagQuery) {
  std::vector<uint32_t> asked;
  ct::flag_body = [&asked] {
    asked.push_back(g_regs.ecx);
    g_regs.eax = 0;
    g_regs.esp += 4;
  };
  struct Case {
    int32_t difficulties, costumes;
    uint32_t unlocks[3];
    uint32_t flag;
    uint32_t eax;
    bool body;
  };
  const Case cases[] = {
      {0, 1, {0, 0, 0}, 4, 1, false},  {0, 1, {0, 0, 0}, 1, 1, false}, {0, 1, {0, 0, 0}, 5, 0, true},
      {1, 0, {0, 0, 0}, 5, 1, false},  {1, 0, {0, 0, 0}, 9, 1, false}, {1, 0, {0, 0, 0}, 4, 0, true},
      {1, 1, {1, 1, 1}, 13, 0, true},  {1, 1, {1, 1, 1}, 0, 0, true},  {0, 0, {0, 1, 0}, 11, 1, false},
      {0, 0, {0, 1, 0}, 10, 0, true},  {0, 0, {0, 0, 1}, 12, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    vxm_set_all_difficulties(c.difficulties);
    vxm_set_all_costumes(c.costumes);
    for (uint32_t n = 0; n < 3; ++n) vxm_set_unlock(n, int32_t(c.unlocks[n]));
    asked.clear();
    EXPECT_TRUE(call_sub(sub_001DB520, {}, 0, {.eax = 0x77, .ecx = c.flag}, {.eax = c.eax}));
    EXPECT_EQ(asked.size(), c.body ? 1u : 0u);
  }
  // Switch 3 is no switch.
  vxm_set_unlock(3, 1);
  EXPECT_EQ(vxm_unlock(3), 0u);
  for (uint32_t n = 0; n < 3; ++n) vxm_set_unlock(n, 0);
  for (uint32_t n = 0; n < 3; ++n) EXPECT_EQ(vxm_unlock(n), 0u);
  vxm_set_unlock(1, 5);
  EXPECT_EQ(vxm_unlock(1), 1u);
}

// ---- Out of play and the rebirth option ----------------------------------------------------------

constexpr uint32_t HELD_COUNT = 0x001542C0, REVIVE = 0x002FD470;
constexpr uint16_t TALISMAN = 0x0FB;

class OutOfPlay : public CheatTest {
 protected:
  void SetUp() override {
    CheatTest::SetUp();
    fakes()[HELD_COUNT].body = [](const testkit::FakeCall& c) { g_regs.eax = testkit::bag_count(uint16_t(c.eax)); };
    fakes()[REVIVE].body = [](const testkit::FakeCall& c) { guest_write16(c.ecx + BLOCK_HEALTH, 100); };
    player = testkit::character_record(0);
    guest_write8(player + RECORD_SLOT, 2);
    guest_write8(status_block(2) + BLOCK_IN_PLAY, 1);
  }
  // The answer in eax's low byte; ebx and esi as they were.
  ::testing::AssertionResult out(uint32_t record, uint32_t answer) {
    return call_sub(sub_002FD3E0, {}, 0, {.eax = record, .ebx = 0x1234, .esi = 0x5678},
                    {.eax = answer, .ebx = 0x1234, .esi = 0x5678});
  }
  uint32_t player = 0;
};

// A talisman not used up by a rebirth, or a rebirth without one.
TEST_F(OutOfPlay, OneTalismanRevivesOnce) {
  gt::shell().settings[43] = 1;
  testkit::put_bag_slot(3, TALISMAN, 1);
  guest_write16(status_block(2) + BLOCK_HEALTH, 0);
  EXPECT_TRUE(out(player, 0));
  EXPECT_EQ(guest_read16(status_block(2) + BLOCK_HEALTH), 100);
  EXPECT_EQ(testkit::bag_count(TALISMAN), 0u);
  ASSERT_EQ(fakes()[REVIVE].calls.size(), 1u);
  EXPECT_EQ(fakes()[REVIVE].calls[0].ecx, status_block(2));
  ASSERT_EQ(fakes()[HELD_COUNT].calls.size(), 1u);
  EXPECT_EQ(fakes()[HELD_COUNT].calls[0].eax & 0xFFFF, TALISMAN);
  guest_write16(status_block(2) + BLOCK_HEALTH, 0);
  EXPECT_TRUE(out(player, 1));
  EXPECT_EQ(fakes()[REVIVE].calls.size(), 1u);
}

// The rebirth happening, or a talisman taken, with the option off.
TEST_F(OutOfPlay, OptionOffKeepsTheTalismans) {
  gt::shell().settings[43] = 0;
  testkit::put_bag_slot(3, TALISMAN, 2);
  guest_write16(status_block(2) + BLOCK_HEALTH, 0);
  EXPECT_TRUE(out(player, 1));
  EXPECT_EQ(testkit::bag_count(TALISMAN), 2u);
  EXPECT_TRUE(fakes()[REVIVE].calls.empty());
  EXPECT_TRUE(fakes()[HELD_COUNT].calls.empty());
}

// An enemy revived, a record outside the table read as a character, or a living player called out.
TEST_F(OutOfPlay, OtherAnswers) {
  gt::shell().settings[43] = 1;
  testkit::put_bag_slot(3, TALISMAN, 2);
  const uint32_t enemy = testkit::character_record(4);
  guest_write8(enemy + RECORD_SLOT, 6);
  guest_write8(status_block(6) + BLOCK_IN_PLAY, 1);
  guest_write16(status_block(6) + BLOCK_HEALTH, 0);
  EXPECT_TRUE(out(enemy, 1));  // an enemy at 0 is out
  guest_write16(status_block(6) + BLOCK_HEALTH, 3);
  EXPECT_TRUE(out(enemy, 0));
  guest_write8(status_block(6) + BLOCK_IN_PLAY, 0);
  EXPECT_TRUE(out(enemy, 1));  // not in play
  EXPECT_TRUE(out(testkit::character_record(0) - 10241, 1));  // before the table
  EXPECT_TRUE(out(testkit::character_record(64), 1));         // after it
  guest_write16(status_block(2) + BLOCK_HEALTH, 5);
  EXPECT_TRUE(out(player, 0));
  EXPECT_TRUE(fakes()[REVIVE].calls.empty());
  EXPECT_EQ(testkit::bag_count(TALISMAN), 2u);
}

}  // namespace
