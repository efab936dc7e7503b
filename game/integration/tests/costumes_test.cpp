// The costume menu's host steps, the area start's variant and the costume
// swords on a synthetic guest, around kept bodies of the test's own.
#include <cstring>
#include <functional>
#include <string>

#include "game/integration/tests/game_fixture.h"
#include "kernel/memory.h"
#include "tests/kit/game/items.h"

extern "C" {
// The functions under test. Each runs the matching kept_ body below as the game's own part and
// adds the host's steps around it.
void sub_002FC190(void);
void sub_002EC9A0(void);
}

namespace {

// Optional hooks for the kept bodies, letting a test change guest memory in the middle of a call.
// They are global, so the fixture clears them before and after each test.
std::function<void()> g_area_body, g_setup_body;
// The modifier keys of the test's shell.
int32_t g_curse = 0, g_falcon = 0;

}  // namespace

// The game's bodies: whatever the test asks, then ret.
extern "C" void kept_002FC190(void) {
  if (g_area_body) g_area_body();
  // Pops the return address as the guest's ret would; without it the guest stack pointer would
  // come back four bytes too low.
  g_regs.esp += 4;
}
extern "C" void kept_002EC9A0(void) {
  if (g_setup_body) g_setup_body();
  g_regs.esp += 4;
}

namespace {

using testkit::call_sub;

// Five entries of three words, 12 bytes apiece: sprite, a word left 0 here, and the costume
// number.
constexpr uint32_t GAME_ENTRIES = 0x003E9D0C;
constexpr uint32_t WORN = 0x00589760, AREA_FLAG = 0x00589753, PLAYER_VARIANT = 0x005896FC;
constexpr uint32_t VARIANT_BLOCK = 0x00DB9AC6, HANDLE = 0x004B752C, OBJECT_VARIANT = 0x004B75CA;
constexpr uint32_t OBJECT_LIST = 0x00C05E2C, OBJECT_USED = 0x00C05E34;
// RULES holds 8-byte rules ended by kind 0xFF. EQUIPPED and SECOND form the pair of items the
// sword tests follow.
constexpr uint32_t RULES = 0x00447520, EQUIPPED = 0x005895BA, SECOND = 0x005895C0;
constexpr uint32_t RECORD_NUMBER = 0x004B7640, RECORDS = 0x0058A570, EVENT = 0x00DB9C6E;

class Costumes : public gt::GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    vxm_costumes_reset_for_tests();
    vxm_costume_pictures_reset_for_tests();
    g_area_body = g_setup_body = nullptr;
    g_curse = g_falcon = 0;
    // Starts from the installed shell and replaces just the two key callbacks. They read globals,
    // so a test can press or release a key after the installation.
    vxm_shell t = *vxm_shell_get();
    t.curse_modifier_held = [] { return g_curse; };
    t.falcon_modifier_held = [] { return g_falcon; };
    vxm_shell_install(&t);
    for (uint32_t i = 0; i < 5; ++i) {
      guest_write32(GAME_ENTRIES + 12 * i, 1860 + i);
      guest_write32(GAME_ENTRIES + 12 * i + 4, 0);
      // The last entry carries 255 instead of its index.
      guest_write32(GAME_ENTRIES + 12 * i + 8, i == 4 ? 255 : i);
    }
  }
  void TearDown() override {
    g_area_body = g_setup_body = nullptr;
    GameTest::TearDown();
  }
};

// Four neighbouring bytes. The added costumes open when none of them is zero; the values
// themselves do not matter.
void set_progress(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  guest_write8(0x00DB941C, a);
  guest_write8(0x00DB941D, b);
  guest_write8(0x00DB941E, c);
  guest_write8(0x00DB941F, d);
}

TEST_F(Costumes, AddedEntriesUnlockByTheirRules) {
  struct Case {
    const char* name;
    int32_t setting16;
    uint8_t progress[4];
    uint8_t first_unlock, second_lock;
    uint32_t second_unlock;
    int32_t first, second;
  };
  // Setting 16 or four nonzero progress bytes open both added costumes. The first also opens by
  // its own byte, the second by a zero lock byte or a nonzero unlock word. Most rows therefore
  // hold the lock byte at 1, or the second would be open regardless.
  const Case cases[] = {
      {"nothing set", 0, {0, 0, 0, 0}, 0, 1, 0, 0, 0},
      {"setting 16", 1, {0, 0, 0, 0}, 0, 1, 0, 1, 1},
      {"all four progress bytes", 0, {1, 2, 3, 4}, 0, 1, 0, 1, 1},
      {"three of four", 0, {1, 1, 1, 0}, 0, 1, 0, 0, 0},
      {"first's own byte", 0, {0, 0, 0, 0}, 1, 1, 0, 1, 0},
      {"second's lock byte zero", 0, {0, 0, 0, 0}, 0, 0, 0, 0, 1},
      {"second's unlock word", 0, {0, 0, 0, 0}, 0, 1, 0x100, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gt::shell().settings[16] = c.setting16;
    set_progress(c.progress[0], c.progress[1], c.progress[2], c.progress[3]);
    guest_write8(0x00DB9472, c.first_unlock);
    guest_write8(0x00DB986C, c.second_lock);
    guest_write32(0x00DB9880, c.second_unlock);
    EXPECT_EQ(vxm_costume_added_unlocked(0x100), c.first);
    EXPECT_EQ(vxm_costume_added_unlocked(0x101), c.second);
  }
}

TEST_F(Costumes, SetUpBuildsSevenEntriesAndLockedOnesCannotBeConfirmed) {
  guest_write8(0x00DB986C, 0);  // the second added entry is unlocked
  // The return value is the index of the last entry, one less than the count.
  ASSERT_EQ(vxm_costume_menu_setup(), 6);
  ASSERT_EQ(vxm_costume_count(), 7);
  const uint32_t table = vxm_costume_table();
  ASSERT_NE(table, 0u);
  // The 60 bytes are the game's five entries of 12; the two added ones follow at indices 5 and 6.
  EXPECT_EQ(std::memcmp(guest_ptr(table), guest_ptr(GAME_ENTRIES), 60), 0);
  // No sprite 1872 is loaded: the second entry falls back to the game's 1878.
  const uint32_t want[2][3] = {{1872, 0x100, 1}, {1878, 0x101, 2}};
  for (int i = 0; i < 2; ++i)
    for (int k = 0; k < 3; ++k) EXPECT_EQ(guest_read32(table + 12 * (5 + i) + 4 * k), want[i][k]) << i << " " << k;
  // The second argument is the game's own answer. For added entries it is overruled both ways:
  // entry 5 stays locked despite a 1, entry 6 is open despite a 0.
  EXPECT_EQ(vxm_costume_unlocked(5, 1), 0);
  EXPECT_EQ(vxm_costume_wheel_sprite(5, vxm_costume_unlocked(5, 1)), 1877u);
  EXPECT_EQ(vxm_costume_caption(vxm_costume_unlocked(5, 1)), 56u);
  // A locked entry swallows the confirm button but still lets the player go back.
  EXPECT_EQ(vxm_costume_input(0x010, vxm_costume_unlocked(5, 1)), VXM_COSTUME_NONE);
  EXPECT_EQ(vxm_costume_input(0x200, vxm_costume_unlocked(5, 1)), VXM_COSTUME_BACK);
  EXPECT_EQ(vxm_costume_unlocked(6, 0), 1);
  EXPECT_EQ(vxm_costume_caption(vxm_costume_unlocked(6, 0)), 57u);
  EXPECT_EQ(vxm_costume_input(0x400, vxm_costume_unlocked(6, 0)), VXM_COSTUME_CONFIRM);
  // The game's entries keep the game's answer.
  EXPECT_EQ(vxm_costume_unlocked(2, 0), 0);
  EXPECT_EQ(vxm_costume_unlocked(2, 1), 1);
  EXPECT_EQ(vxm_costume_unlocked(7, 1), 0) << "past the count";
  // A change of the game's entries shows at the next set-up.
  guest_write32(GAME_ENTRIES, 999);
  vxm_costume_menu_setup();
  EXPECT_EQ(guest_read32(table), 999u);
  EXPECT_EQ(vxm_costume_table(), table) << "made once";
}

TEST_F(Costumes, WheelShowsEachEntryAroundTheCursor) {
  vxm_costume_menu_setup();
  auto shown = [](int32_t cursor) {
    std::string s;
    // Scans past both ends of the visible wheel, so an entry showing up at a wrong position or
    // twice would lengthen the string. Negative results are empty positions.
    for (int32_t p = -1; p <= vxm_costume_count() + 6; ++p) {
      const int32_t e = vxm_costume_wheel_entry(p, cursor);
      if (e >= 0) s += std::to_string(e);
    }
    return s;
  };
  // With seven entries the cursor's own stands in the middle with three on either side, wrapping
  // around: 4, 5, 6, then 0, then 1, 2, 3.
  EXPECT_EQ(shown(0), "4560123");
  EXPECT_EQ(shown(3), "0123456");
  EXPECT_EQ(shown(6), "3456012");
  vxm_costumes_reset_for_tests();  // five entries: -2..2 around the cursor
  EXPECT_EQ(shown(0), "34012");
}

// ---- Area start -------------------------------------------------------------------

TEST_F(Costumes, AreaStartAppliesOrDropsTheVariant) {
  struct Case {
    const char* name;
    bool cursed;
    uint8_t entry_costume, worn, block;
    uint16_t before, after;
    bool refreshed;
  };
  // The variant is changed only if the worn costume is the chosen one. A block value of 14 keeps a
  // variant that would be dropped, and the inventory is refreshed only when the value really
  // changes.
  const Case cases[] = {
      {"cursed, worn", true, 1, 1, 0, 0, 1, true},
      {"cursed, another costume worn", true, 1, 2, 0, 0, 0, false},
      {"normal with 14 blocked", false, 1, 1, 14, 1, 1, false},
      {"normal", false, 1, 1, 0, 1, 0, true},
      {"already carried", true, 1, 1, 0, 1, 1, false},
  };
  vxm_costume_menu_setup();
  const uint32_t table = vxm_costume_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gt::shell().settings[16] = 1;
    // Sets the costume number of entry 0 straight in the built table. A set-up inside this loop
    // would copy the game's entries over it.
    guest_write32(table + 8, c.entry_costume);
    guest_write32(0x00C07650, 1);
    // Exactly one modifier is held in each case: the curse key chooses variant 1, the other key
    // variant 0.
    g_curse = c.cursed;
    g_falcon = !c.cursed;
    testing::internal::CaptureStderr();
    vxm_costume_confirm(0x00D00000, 0);
    int32_t costume = 0, variant = 0;
    vxm_costume_choice(&costume, &variant);
    EXPECT_EQ(costume, c.entry_costume);
    EXPECT_EQ(variant, c.cursed ? 1 : 0);
    guest_write8(WORN, c.worn);
    guest_write8(VARIANT_BLOCK, c.block);
    guest_write16(PLAYER_VARIANT, c.before);
    testkit::set_inventory_changed(0);
    guest_write32(HANDLE, 0);
    // A register value goes in and must come out unchanged, although host code runs around the
    // body.
    EXPECT_TRUE(call_sub(sub_002FC190, {}, 0, {.eax = 7}, {.eax = 7}));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(guest_read16(PLAYER_VARIANT), c.after);
    EXPECT_EQ(testkit::inventory_changed_all(1), c.refreshed);
    EXPECT_NE(log.find("[COSTUME] area start: worn"), std::string::npos) << log;
    vxm_costume_choice(&costume, &variant);
    // The choice is used up by the area start even in the cases where it was not applied.
    EXPECT_EQ(costume, -1);
    EXPECT_EQ(variant, -1) << "consumed";
  }
}

TEST_F(Costumes, AreaStartWalksToThePlayerAndSetsItsVariant) {
  auto& fake = testkit::fakes()[0x00308630];
  // Overwrites the registers on purpose, so the register check on the call below fails unless the
  // host step saves and restores them.
  fake.body = [](const testkit::FakeCall&) {
    g_regs.eax = 0x55;
    g_regs.ebx = g_regs.esi = g_regs.edi = g_regs.ecx = g_regs.edx = 0xDEAD;
  };
  const uint32_t list = xbox_HeapAlloc(176 * 8, 4);
  ASSERT_NE(list, 0u);
  std::memset(guest_ptr(list), 0, 176 * 8);
  guest_write32(OBJECT_LIST, list);
  // Records 0 (free), 1 (other), 2 (free), 3 (the player), 5 (another with the same handle)
  const uint32_t handle = 0x1234;
  // A record is 176 bytes: a used mark at 0, the handle at 4 and the busy word at 12.
  auto put = [&](uint32_t k, uint32_t h, uint16_t busy) {
    guest_write8(list + 176 * k, 1);
    guest_write32(list + 176 * k + 4, h);
    guest_write16(list + 176 * k + 12, busy);
  };
  put(1, 0x99, 0);
  put(3, handle, 0);
  put(5, handle, 1);
  // Three records are in use. The free ones at 0 and 2 must not count towards this number, or the
  // walk would end before it reaches record 3.
  guest_write32(OBJECT_USED, 3);
  guest_write32(HANDLE, handle);
  guest_write8(AREA_FLAG, 0);
  gt::shell().settings[16] = 1;
  g_curse = 1;
  vxm_costume_menu_setup();
  guest_write32(0x00C07650, 1);
  // Entry 0 carries costume 0, so the worn costume matches the choice and the variant applies.
  guest_write8(WORN, 0);
  guest_write16(OBJECT_VARIANT, 0);
  testing::internal::CaptureStderr();
  vxm_costume_confirm(0x00D00000, 0);
  ASSERT_TRUE(call_sub(sub_002FC190, {}, 0, {.eax = 3, .ecx = 4, .edx = 5, .ebx = 6, .esi = 7, .edi = 8},
                       {.eax = 3, .ecx = 4, .edx = 5, .ebx = 6, .esi = 7, .edi = 8}));
  testing::internal::GetCapturedStderr();
  // Record 5 has the same handle and adds no second call.
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(fake.calls[0].args[0], handle);
  EXPECT_EQ(fake.calls[0].args[1], 1u);
  EXPECT_EQ(fake.calls[0].args[2], 1u);
  EXPECT_EQ(fake.calls[0].args[3], 0u);
  EXPECT_EQ(guest_read16(OBJECT_VARIANT), 1u);

  // The walk stops at the player's record: a busy one there ends it.
  guest_write16(list + 176 * 3 + 12, 1);
  guest_write16(OBJECT_VARIANT, 0);
  testing::internal::CaptureStderr();
  // The previous area start consumed the choice, so each further call needs a new confirm.
  vxm_costume_confirm(0x00D00000, 0);
  EXPECT_TRUE(call_sub(sub_002FC190, {}, 0, {}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(guest_read16(OBJECT_VARIANT), 0u);

  // The area flag noted before the body keeps the object as it is.
  guest_write16(list + 176 * 3 + 12, 0);
  guest_write8(AREA_FLAG, 1);
  // The body clears the flag. If it were read afterwards it would be 0 and the object would be
  // changed, so the unchanged call count shows that the earlier value decides.
  g_area_body = [] { guest_write8(AREA_FLAG, 0); };
  testing::internal::CaptureStderr();
  vxm_costume_confirm(0x00D00000, 0);
  EXPECT_TRUE(call_sub(sub_002FC190, {}, 0, {}));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(fake.calls.size(), 1u);
}

// ---- Swords -------------------------------------------------------------------------

struct Rule {
  uint16_t kind, item, costume, replacement;
};

// Lays the rules out one after another and ends them with kind 0xFF. Only the kind of that last
// rule is written; its other words keep what was there.
void put_rules(std::initializer_list<Rule> rules) {
  uint32_t at = RULES;
  for (const Rule& r : rules) {
    guest_write16(at, r.kind);
    guest_write16(at + 2, r.item);
    guest_write16(at + 4, r.costume);
    guest_write16(at + 6, r.replacement);
    at += 8;
  }
  guest_write16(at, 0xFF);
}

class Swords : public Costumes {
 protected:
  void SetUp() override {
    Costumes::SetUp();
    testkit::clear_bag();
    // With the flag at 1 and no event 25 the sword step is free to act; tests that expect it to
    // stand still change one of the two.
    guest_write8(AREA_FLAG, 1);
    guest_write16(EVENT, 0xFFFF);
    guest_write8(RECORD_NUMBER, 40);
    guest_write16(EQUIPPED, 0);
    guest_write16(SECOND, 0);
  }
  std::string run() {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(call_sub(sub_002EC9A0, {}, 0, {.eax = 9}, {.eax = 9}));
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(Swords, KindFFEndsTheWalkEvenFirst) {
  guest_write8(WORN, 1);
  testkit::put_bag_slot(0, 1, 1);
  guest_write16(RULES, 0xFF);
  // A complete rule behind the end mark. Were it read, item 1 in the bag would become 206.
  guest_write16(RULES + 8, 2);
  guest_write16(RULES + 10, 1);
  guest_write16(RULES + 12, 1);
  guest_write16(RULES + 14, 206);
  EXPECT_EQ(run().find("swords changed"), std::string::npos);
  EXPECT_EQ(guest_read16(testkit::BAG), 1u);
}

TEST_F(Swords, SwapsSkipFixedEntriesAndStopAtTheTarget) {
  guest_write8(WORN, 1);
  put_rules({{2, 1, 1, 206}});
  testkit::put_bag_slot(0, 1, 1, 0x80);  // fixed
  testkit::put_bag_slot(1, 1, 1);
  guest_write16(EQUIPPED, 1);
  const std::string log = run();
  // Slots are four bytes apart. The fixed one keeps item 1 while the next becomes 206, which is
  // the single change the log counts.
  EXPECT_EQ(guest_read16(testkit::BAG), 1u);
  EXPECT_EQ(guest_read16(testkit::BAG + 4), 206u);
  EXPECT_EQ(guest_read16(EQUIPPED), 1u) << "a fixed entry stops before the equipped item";
  EXPECT_NE(log.find("[COSTUME] costume 1: 1 of its swords changed"), std::string::npos) << log;

  // Already holding the target: nothing.
  testkit::clear_bag();
  // Item 1 would match the rule, but 206 is already in the bag, so it stays.
  testkit::put_bag_slot(0, 1, 1);
  testkit::put_bag_slot(1, 206, 1);
  EXPECT_EQ(run().find("swords changed"), std::string::npos);
  EXPECT_EQ(guest_read16(testkit::BAG), 1u);
}

TEST_F(Swords, PairFollowsTheEquippedItem) {
  struct Case {
    const char* name;
    uint8_t worn;
    uint16_t bag_item, equipped, second;
    uint16_t record_item, record_second;
    uint16_t equipped_after, second_after, record_after, record_second_after;
    const char* line;
  };
  // Item 1 pairs with 132 and item 206 with 252. The first two rows change five places: the bag,
  // the equipped pair and the record's pair. In the third no rule fits costume 3 and item 7, and
  // only the two second items are corrected to match their first, hence 2.
  const Case cases[] = {
      {"worn costume gets the blade", 1, 1, 1, 132, 1, 132, 206, 252, 206, 252,
       "[COSTUME] costume 1: 5 of its swords changed"},
      {"another costume gives it back", 2, 206, 206, 252, 206, 252, 1, 132, 1, 132,
       "[COSTUME] costume 2: 5 of its swords changed"},
      {"pair follows without a swap", 3, 7, 206, 132, 1, 252, 206, 252, 1, 132,
       "[COSTUME] costume 3: 2 of its swords changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::clear_bag();
    put_rules({{2, 1, 1, 206}, {1, 1, 2, 206}, {2, 5, 1, 252}});
    guest_write8(WORN, c.worn);
    testkit::put_bag_slot(0, c.bag_item, 1);
    guest_write16(EQUIPPED, c.equipped);
    guest_write16(SECOND, c.second);
    guest_write8(RECORD_NUMBER, 2);
    // Records are 0x210 bytes apart, so number 2 starts 0x420 bytes in, with its second item 6
    // bytes further.
    guest_write16(RECORDS + 2 * 0x210, c.record_item);
    guest_write16(RECORDS + 2 * 0x210 + 6, c.record_second);
    // Cleared so that the 1 expected below must come from this run.
    guest_write8(0x007F1A9C, 0);
    const std::string log = run();
    EXPECT_EQ(guest_read16(EQUIPPED), c.equipped_after);
    EXPECT_EQ(guest_read16(SECOND), c.second_after);
    EXPECT_EQ(guest_read16(RECORDS + 2 * 0x210), c.record_after);
    EXPECT_EQ(guest_read16(RECORDS + 2 * 0x210 + 6), c.record_second_after);
    EXPECT_EQ(guest_read8(0x007F1A9C), 1u);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
  }
}

TEST_F(Swords, EventTwentyFiveAndTheAreaFlagKeepTheBag) {
  put_rules({{2, 1, 1, 206}});
  guest_write8(WORN, 1);
  testkit::put_bag_slot(0, 1, 1);
  guest_write16(EVENT, 25);
  run();
  EXPECT_EQ(guest_read16(testkit::BAG), 1u);
  guest_write16(EVENT, 0xFFFF);
  guest_write8(AREA_FLAG, 0);
  run();
  EXPECT_EQ(guest_read16(testkit::BAG), 1u);
  g_setup_body = [] { guest_write8(AREA_FLAG, 1); };  // read after the game's body
  // The same bag and rule now give the swap, which shows that the event and then the flag held
  // back the two earlier runs.
  run();
  EXPECT_EQ(guest_read16(testkit::BAG), 206u);
}

}  // namespace
