// The quick menu's list builder on a synthetic guest: item records, the
// category rules, consumables by effect kind, levels, counts, the current
// entry and foreign entries.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"
#include "tests/kit/game/items.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/temp_dir.h"

namespace {

// Option 19 answers 1, the freeze choice, which the list test reads back as freeze 1 in each
// category. Option 20 answers 100 and the rest answer 0.
int32_t setting(int32_t n) { return n == 19 ? 1 : n == 20 ? 100 : 0; }

// Compact form of one guest item record. SetUp puts slot in byte 13, usable in byte 29 and
// base_level in byte 30. The effect kinds and the ammunition id don't fit in the record, so they
// go into spare records that it points to by offset.
struct Item {
  uint16_t id;
  uint8_t slot, usable, base_level;
  uint16_t effect_kinds[3];  // 0 ends; none: no effect list
  int32_t ammo;              // -2: no ammunition field, else the i16 it names
};

// 0x011 takes the names of 0x010, so both are expected with the same picture, w_mid.spr, while
// staying separate entries in the list.
const quick::NameFold kFolds[] = {{0x011, 0x010}};
// First and last id, both included, then up to three pictures from the highest level down, the
// name and a fixed ammunition name. Level 2 takes the middle picture (0x010 gives w_mid), level 3
// the first (0x030 gives art2) and level 0 the last (0x020 gives bow). No range covers 0x044, so
// that item is left out of the lists although its effect kind alone would fit.
const quick::NameCase kCases[] = {
    {0x010, 0x010, "w_hi", "w_mid", "w_lo", "Sword", nullptr},
    {0x020, 0x022, nullptr, nullptr, "bow", "Bow", "fire"},
    {0x030, 0x030, "art2", nullptr, "art1", "Art", nullptr},
    {0x040, 0x041, nullptr, nullptr, "potion", "Potion", nullptr},
    {0x042, 0x043, nullptr, nullptr, "odd", "Odd", nullptr},
    {0x098, 0x098, nullptr, nullptr, "scroll", "Scroll", nullptr},
    {0x165, 0x170, nullptr, nullptr, "misc", "Misc", nullptr},
};
// The 1 and the 7 are the lengths of the two arrays and are kept by hand: a row added above needs
// its count raised here, or it is not seen.
const quick::NameTable kNames = {kFolds, 1, kCases, 7};

// Puts a small item table, a bag and the player's status into guest memory, all chosen to hit the
// rules of the list builder. QuickFrame builds on the same data, so a changed bag slot, count or
// health value also changes the numbers expected there.
class QuickLists : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    vxm_shell shell{};
    shell.pc_setting = setting;
    vxm_shell_install(&shell);
    quick::set_names_for_tests(&kNames);
    const Item items[] = {
        {0x001, 1, 0, 0, {}, -2},        {0x010, 1, 0, 1, {}, -2},        {0x011, 1, 0, 1, {}, -2},          {0x012, 1, 0, 1, {}, -2},
        {0x098, 2, 0, 0, {}, -2},        {0x170, 0, 0, 0, {}, -2},          {0x020, 2, 0, 0, {}, 0x021},
        {0x021, 0, 0, 0, {}, -2},        {0x165, 2, 0, 0, {}, -1},          {0x022, 2, 0, 0, {}, -2},
        {0x030, 3, 0, 2, {}, -2},        {0x040, 0, 1, 0, {18, 18, 0}, -2}, {0x041, 0, 1, 0, {19, 0, 0}, -2},
        {0x042, 0, 1, 0, {18, 19, 0}, -2}, {0x043, 0, 1, 0, {0, 18, 0}, -2}, {0x044, 0, 1, 0, {18, 0, 0}, -2},
    };
    std::vector<testkit::ItemDef> defs;
    // Ids are declared before their bytes are filled, because item_def_at has to find a record for
    // each id used below.
    for (const Item& it : items) defs.push_back({it.id, 0, 0});
    // Sixteen spare ids, 0x1F0 to 0x1FF, the last ones below the table size of 0x200. Their
    // records serve as room for effect lists and ammunition fields. The items above use seven:
    // five effect lists and two ammunition fields.
    for (uint16_t spare = 0x1F0; spare < 0x1F0 + 16; spare++) defs.push_back({spare, 0, 0});
    const uint32_t table = testkit::write_item_defs(defs, 0x200);
    uint16_t spare = 0x1F0;
    for (const Item& it : items) {
      const uint32_t rec = testkit::item_def_at(it.id);
      // Clears what write_item_defs put in the record, so that a zero offset at 4 or 16 means no
      // ammunition field or no effect list.
      for (uint32_t k = 0; k < testkit::ITEM_DEF_BYTES; k++) guest_write8(rec + k, 0);
      guest_write8(rec + 13, it.slot);
      guest_write8(rec + 29, it.usable);
      guest_write8(rec + 30, it.base_level);
      // The second kind is tested too, so that 0x043 with {0, 18, 0} still gets a list. That list
      // ends at its first entry, which is a different case from having no list, and the item must
      // not show up among the consumables.
      if (it.effect_kinds[0] || it.effect_kinds[1]) {
        const uint32_t list = testkit::item_def_at(spare++);
        // Entries are 8 bytes apart with the kind in the first word. The fourth is written as 0,
        // so even three used kinds would have an end mark.
        for (uint32_t k = 0; k < 4; k++) guest_write32(list + 8 * k, k < 3 ? it.effect_kinds[k] : 0);
        // The record holds the distance from the start of the table, not a guest address; the
        // ammunition offset below follows the same rule.
        guest_write32(rec + 16, list - table);
      }
      if (it.ammo != -2) {
        const uint32_t at = testkit::item_def_at(spare++);
        // -1 becomes 0xFFFF in the guest. 0x165 uses it and is expected to show its own count of
        // 5, while 0x020 names 0x021 and shows that item's 30.
        guest_write16(at, uint16_t(int16_t(it.ammo)));
        guest_write32(rec + 4, at - table);
      }
    }
    testkit::clear_bag();
    // The order matters, since the lists follow it: 0x011 comes before 0x010. 0x011 appears twice
    // but is expected once, and 0x012 has a count of 0. 0x040 sits at index 10, which the frame
    // tests use to reach its count directly.
    const struct {
      uint16_t id;
      uint8_t count;
    } bag[] = {{0x011, 1}, {0x010, 1}, {0x098, 1}, {0x170, 1}, {0x011, 1}, {0x020, 1}, {0x021, 30}, {0x165, 5},
               {0x022, 2}, {0x030, 1}, {0x040, 3}, {0x041, 2}, {0x042, 1}, {0x043, 1}, {0x044, 1}, {0x012, 0}};
    uint32_t slot = 0;
    for (const auto& b : bag) testkit::put_bag_slot(slot++, b.id, b.count);
    guest_write8(0x004B7640, 0);
    const uint32_t status = 0x0058A564;
    guest_write16(status, 100);      // max health
    // Health below its maximum makes 0x040 (kind 18) usable, while the full ninpo below makes
    // 0x041 (kind 19) unusable. Making either pair full or not full flips the usable flag expected
    // for that item.
    guest_write16(status + 2, 50);   // health
    guest_write16(status + 8, 20);   // max ninpo
    guest_write16(status + 10, 20);  // ninpo: full
    // The next three words are the equipped items of categories 1 to 3. They give the expected
    // equipped values, and also the entry on which the cursor starts.
    guest_write16(status + 12, 0x010);
    guest_write16(status + 14, 0x020);
    guest_write16(status + 16, 0x030);
  }
  // The name table is global to the process, so it is taken out again before another test runs.
  void TearDown() override { quick::set_names_for_tests(nullptr); }
  testkit::SyntheticGuest guest_;
};

// Runs the builder once over the whole bag and compares the four categories entry by entry. The
// last argument, 0x041, is the current consumable: category 4 has no equipped word in the status,
// so its equipped value and its cursor at index 1 come from here.
TEST_F(QuickLists, CategoriesCountsLevelsAndTheCurrentEntry) {
  static vxm_quick_lists l;
  quick::build_lists(&l, 2, 1, 0x041);
  EXPECT_EQ(l.code, 2);
  EXPECT_EQ(l.ready, 1);
  struct Want {
    uint16_t item;
    uint8_t count, usable, show, level, foreign;
    const char* picture;
    const char* ammunition;
  };
  const struct {
    int32_t category, current, equipped;
    // The entries must match in number and order. 0x021 is missing because it counts as ammunition
    // for 0x020, and 0x042, with the mixed kinds 18 and 19, is in no list either.
    std::vector<Want> entries;
  } want[] = {
      {1, 1, 0x010, {{0x011, 1, 1, 0, 2, 0, "w_mid.spr", ""}, {0x010, 1, 1, 0, 2, 0, "w_mid.spr", ""},
                     {0x098, 1, 1, 0, 0, 1, "scroll.spr", ""}, {0x170, 1, 1, 0, 0, 1, "misc.spr", ""}}},
      {2, 0, 0x020, {{0x020, 30, 1, 1, 0, 0, "bow.spr", "fire"}, {0x165, 5, 1, 1, 0, 0, "misc.spr", ""},
                     {0x022, 2, 1, 0, 0, 0, "bow.spr", "fire"}}},
      {3, 0, 0x030, {{0x030, 1, 1, 0, 3, 0, "art2.spr", ""}}},
      {4, 1, 0x041, {{0x040, 3, 1, 1, 0, 0, "potion.spr", ""}, {0x041, 2, 0, 1, 0, 0, "potion.spr", ""}}},
  };
  for (const auto& w : want) {
    const vxm_quick_list& q = l.lists[w.category - 1];
    EXPECT_EQ(q.category, w.category);
    EXPECT_EQ(q.freeze, 1);
    // An assertion rather than an expectation, because the loop below indexes the entries by the
    // wanted size.
    ASSERT_EQ(q.count, int32_t(w.entries.size())) << "category " << w.category;
    EXPECT_EQ(q.current, w.current) << "category " << w.category;
    EXPECT_EQ(q.equipped, w.equipped) << "category " << w.category;
    for (size_t i = 0; i < w.entries.size(); i++) {
      const vxm_quick_entry& e = q.entries[i];
      const Want& x = w.entries[i];
      SCOPED_TRACE(testing::Message() << "category " << w.category << " entry " << i);
      EXPECT_EQ(e.item, x.item);
      EXPECT_EQ(e.count, x.count);
      EXPECT_EQ(e.usable, x.usable);
      EXPECT_EQ(e.show_count, x.show);
      EXPECT_EQ(e.level, x.level);
      EXPECT_EQ(e.foreign, x.foreign);
      EXPECT_STREQ(e.picture, x.picture);
      EXPECT_STREQ(e.ammunition, x.ammunition);
    }
  }
}

// The bag and the equipped words are still filled in, so the zero counts and the equipped value of
// -1 come from the missing names alone.
TEST_F(QuickLists, AnEmptyNameTableListsNothing) {
  quick::set_names_for_tests(nullptr);
  static vxm_quick_lists l;
  quick::build_lists(&l, 1, 0, 0xFFFF);
  for (const vxm_quick_list& q : l.lists) {
    EXPECT_EQ(q.count, 0);
    EXPECT_EQ(q.equipped, -1);
  }
}

TEST_F(QuickLists, AnItemTableOutOfRangeGivesNoRecords) {
  static vxm_quick_lists l;
  // Zero records and 1025 records are both refused; the table of 0x200 used elsewhere is accepted.
  for (uint32_t count : {0u, 1025u}) {
    guest_write32(testkit::ITEM_TABLE_COUNT, count);
    quick::build_lists(&l, 1, 1, 0xFFFF);
    for (const vxm_quick_list& q : l.lists) EXPECT_EQ(q.count, 0) << count;
  }
  // The count is made valid again first, so that the bad base address is the one thing left to
  // stop the builder.
  guest_write32(testkit::ITEM_TABLE_COUNT, 0x200);
  guest_write32(testkit::ITEM_TABLE_BASE, 0xFFFFF000u);  // not guest memory
  quick::build_lists(&l, 1, 1, 0xFFFF);
  for (const vxm_quick_list& q : l.lists) EXPECT_EQ(q.count, 0);
}

}  // namespace

namespace {

// The freeze switch and the per-frame tick on the synthetic guest, the
// game's pad resume a fake that clobbers registers.
class QuickFreeze : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    vxm_shell shell{};
    shell.pc_setting = setting;
    vxm_shell_install(&shell);
    quick::reset_for_tests();
    quick::hooks_reset_for_tests();
    // Leaves rubbish in four registers, so the unfreezing test can tell whether set_freeze puts
    // the caller's values back.
    testkit::fakes()[RESUME].body = [](const testkit::FakeCall&) {
      g_regs.eax = g_regs.ebx = g_regs.esi = g_regs.edi = 0xBAD;
    };
    // In play: state 1, mode 2, player 0 alive, no game menu.
    guest_write8(0x007F1B12, 1);
    guest_write8(0x007F1B11, 0);
    guest_write8(0x00DB9894, 2);
    guest_write8(0x004B7640, 0);
    guest_write16(0x0058A566, 40);
    guest_write8(0x00DB9AD5, 0);
  }
  // The fakes are shared by the whole process, so both their bodies and their recorded calls have
  // to go before the next test.
  void TearDown() override { testkit::fakes().clear(); }
  static constexpr uint32_t RESUME = 0x00032460, DEPTH = 0x00DB5A68, ACTIONS = 0x00DB9420, PADS = 0x00D219A0;
  testkit::SyntheticGuest guest_;
};

// Freezes and unfreezes with different action slots set, and checks what is left of the pads'
// button words. Unfreezing must also undo the depth count, call the resume function once and leave
// the caller's registers as they were.
TEST_F(QuickFreeze, UnfreezingKeepsOnlyTheHeldActionButtons) {
  const struct {
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // slot, value
    // Bits that survive in a pad's button word. Slots holding 7 keep their buttons, so slots 7 and
    // 9 together leave 0x8A00 of 0xFFFF. A slot holding 1 or 5 adds nothing: slot 2 with 5 leaves
    // 0. With all slots at 0 the result is 0x4000.
    uint32_t mask;
  } cases[] = {
      {{}, 0x4000},
      {{{0, 7}, {3, 1}, {8, 7}}, 0x100 | 0x500},
      {{{7, 7}, {9, 7}}, 0x8000 | 0xA00},
      {{{2, 5}}, 0},
  };
  for (const auto& c : cases) {
    for (uint32_t k = 0; k < 10; k++) guest_write32(ACTIONS + 4 * k, 0);
    for (const auto& [slot, value] : c.slots) guest_write32(ACTIONS + 4 * slot, value);
    // Five pads, 120 bytes apart. The word at 0 is filled with ones so that the mask shows, the
    // word at 8 must be cleared by unfreezing, and the byte at 118 must become 1.
    for (uint32_t n = 0; n < 5; n++) {
      guest_write32(PADS + 120 * n, 0xFFFF);
      guest_write32(PADS + 120 * n + 8, 0x55);
      guest_write8(PADS + 120 * n + 118, 0);
    }
    // Starting at 3 shows that freezing adds one to the depth and unfreezing takes one away,
    // rather than writing fixed values: 3, 4, 3.
    guest_write8(DEPTH, 3);
    testkit::fakes()[RESUME].calls.clear();
    quick::set_freeze(true);
    EXPECT_EQ(guest_read8(DEPTH), 4);
    EXPECT_TRUE(quick::frozen_flag());
    // Unfreezing calls into guest code, so the guest stack pointer needs room below the top before
    // the registers are saved for comparison.
    g_regs.esp = guest_.stack_top() - 64;
    const GuestRegs before = g_regs;
    quick::set_freeze(false);
    EXPECT_FALSE(quick::frozen_flag());
    EXPECT_EQ(guest_read8(DEPTH), 3);
    EXPECT_EQ(testkit::fakes()[RESUME].calls.size(), 1u);
    EXPECT_EQ(g_regs.esp, before.esp);
    EXPECT_EQ(g_regs.eax, before.eax);
    EXPECT_EQ(g_regs.ebx, before.ebx);
    EXPECT_EQ(g_regs.esi, before.esi);
    EXPECT_EQ(g_regs.edi, before.edi);
    for (uint32_t n = 0; n < 5; n++) {
      EXPECT_EQ(guest_read32(PADS + 120 * n), 0xFFFF & c.mask) << std::hex << c.mask;
      EXPECT_EQ(guest_read32(PADS + 120 * n + 8), 0u);
      EXPECT_EQ(guest_read8(PADS + 120 * n + 118), 1);
    }
    quick::set_freeze(false);  // already off: nothing
    EXPECT_EQ(testkit::fakes()[RESUME].calls.size(), 1u);
  }
}

// The tick keeps the menu while play goes on and, once the state byte leaves 1, closes it and
// drops the freeze in the same call.
TEST_F(QuickFreeze, TheTickClosesTheMenuWhenPlayStops) {
  static vxm_quick_lists l;
  // The object is static, so it is cleared by hand before code and ready are set.
  l = vxm_quick_lists{};
  l.code = 1;
  l.ready = 1;
  g_regs.esp = guest_.stack_top() - 64;
  vxm_quick_open(&l);
  quick::set_freeze(true);
  vxm_quick_tick();
  EXPECT_EQ(vxm_quick_wanted(), 1);
  EXPECT_TRUE(quick::frozen_flag());
  guest_write8(0x00DB9AD5, 1);  // the game's own menu while frozen: still in play
  vxm_quick_tick();
  EXPECT_EQ(vxm_quick_wanted(), 1);
  guest_write8(0x007F1B12, 2);
  vxm_quick_tick();
  EXPECT_EQ(vxm_quick_wanted(), 0);
  EXPECT_FALSE(quick::frozen_flag());
  EXPECT_FALSE(quick::play_check());
}

}  // namespace

namespace {
// Call counts of the two kept bodies below. They show whether a replacement passed the call on or
// returned by itself.
int g_kept_155e30 = 0, g_kept_2fce40 = 0;
}  // namespace

// The game's bodies of the two functions that stand still while frozen.
extern "C" void kept_00155E30(void) {
  g_kept_155e30++;
  // Takes the return address off the guest stack, as the ret of the real function would. Without
  // it the stack check in call_sub would be off by 4.
  g_regs.esp += 4;
}
extern "C" void kept_002FCE40(void) {
  g_kept_2fce40++;
  g_regs.esp += 4;
}
// The replacements under test. They are called like guest functions and decide by the freeze flag
// whether the kept body runs.
extern "C" void sub_00155E30(void);
extern "C" void sub_002FCE40(void);

namespace {

// Both functions must hand eax back unchanged, frozen or not. The kept bodies run once each when
// not frozen and not at all when frozen.
TEST_F(QuickFreeze, FrozenFunctionsReturnAtOnce) {
  for (bool frozen : {false, true}) {
    g_kept_155e30 = g_kept_2fce40 = 0;
    quick::set_freeze(frozen);
    EXPECT_TRUE(testkit::call_sub(sub_00155E30, {}, 0, {.eax = 7}, {.eax = 7}));
    EXPECT_TRUE(testkit::call_sub(sub_002FCE40, {}, 0, {.eax = 9}, {.eax = 9}));
    EXPECT_EQ(g_kept_155e30, frozen ? 0 : 1);
    EXPECT_EQ(g_kept_2fce40, frozen ? 0 : 1);
  }
  quick::set_freeze(false);
}

}  // namespace

// ---- The per-frame check ----------------------------------------------------------------

extern "C" void sub_00166960(void);

namespace {

uint32_t g_bits = 0;
// Moved forward by hand. SetUp does not put it back, so tests may rely on differences but not on
// the starting value.
uint64_t g_now = 10000;
int32_t g_freeze_setting = 1;
int g_kept_frame = 0;
// Ignores keyboard and pad and hands out g_bits, so a test sets the menu's input directly.
uint32_t bind(const uint8_t*, uint32_t, const XboxInputState*) { return g_bits; }
int32_t frame_setting(int32_t n) { return n == 19 ? g_freeze_setting : n == 20 ? 100 : 0; }
uint64_t frame_now() { return g_now; }

// Drives the menu as the game does: polled input, one guest frame, then the renderer's step. It
// adds to the lists' guest data a shell with input, a clock in the test's hands, and fakes for the
// game functions that a command calls.
class QuickFrame : public QuickLists {
 protected:
  void SetUp() override {
    // Comes first because it installs a shell of its own, which the one below with the input
    // binding must replace.
    QuickLists::SetUp();
    vxm_shell shell{};
    shell.pc_setting = frame_setting;
    shell.bind_quick_state = bind;
    vxm_shell_install(&shell);
    vxm_game_clock_for_tests(frame_now);
    g_bits = 0;
    g_freeze_setting = 1;
    g_kept_frame = 0;
    quick::reset_for_tests();
    quick::hooks_reset_for_tests();
    quick::frame_reset_for_tests();
    guest_write8(0x007F1B12, 1);
    guest_write8(0x00DB9894, 2);
    guest_write8(0x00DB9AD5, 0);
    const uint32_t marks[5][2] = {{0x00428210, 4}, {0x00428214, 0x000320E0}, {0x00428218, 6}, {0x00428248, 4},
                                  {0x00428250, 5}};
    for (const auto& m : marks) guest_write32(m[0], m[1]);
    auto& f = testkit::fakes();
    // Reads permission_ at call time, so a test can take the permission away between two frames.
    // It holds a pointer to the fixture, which is one more reason for TearDown to clear the fakes.
    f[0x00166BD0].body = [this](const testkit::FakeCall&) { g_regs.eax = permission_; };
    f[0x00183EC0].body = [](const testkit::FakeCall&) { g_regs.eax = 1; };
    // Stands for using a consumable: health rises by 10, so the log line reads 50->60. The spoilt
    // ebx, esi and edi would fail the register check in frame() if the replacement did not restore
    // them.
    f[0x00183C60].body = [](const testkit::FakeCall&) {
      guest_write16(0x0058A566, uint16_t(guest_read16(0x0058A566) + 10));
      g_regs.eax = 0x80;
      g_regs.ebx = g_regs.esi = g_regs.edi = 0xBAD;
    };
    // Takes one piece of the item named at 0x00DB5E20 from the first bag slot that holds it. Slots
    // are 4 bytes, with the id at 0 and the count at byte 2.
    f[0x00155D10].body = [](const testkit::FakeCall&) {
      const uint16_t item = guest_read16(0x00DB5E20);
      for (uint32_t i = 0; i < 128; i++)
        if (guest_read16(0x005891D0 + 4 * i) == item) {
          guest_write8(0x005891D0 + 4 * i + 2, uint8_t(guest_read8(0x005891D0 + 4 * i + 2) - 1));
          break;
        }
    };
    f[0x001542C0].body = [](const testkit::FakeCall&) { g_regs.eax = 1; };
    f[0x001550F0].body = [](const testkit::FakeCall&) { g_regs.eax = 0; };
    // Writes the item into the equipped word chosen by eax. Index 0 is the word for category 1 and
    // index 1 the one at 0x0058A572.
    f[0x002EAA20].body = [](const testkit::FakeCall& c) {
      guest_write16(0x0058A570 + 2 * c.eax, uint16_t(c.args[0]));
      g_regs.eax = 1;
    };
    f[0x001E3400];
    f[0x002FD820];
    f[0x00166B90];
    f[0x00032460];
    quick::navigation_step(nullptr);  // the renderer asked: available
    g_regs.esp = guest_.stack_top() - 256;
  }
  void TearDown() override {
    testkit::fakes().clear();
    vxm_game_clock_for_tests(nullptr);
    QuickLists::TearDown();
  }
  // One game frame through the replacement, registers and stack checked.
  void frame() {
    // Six different values, so that a lost or swapped register shows up.
    const testkit::Regs in{.eax = 1, .ecx = 2, .edx = 3, .ebx = 4, .esi = 5, .edi = 6};
    EXPECT_TRUE(testkit::call_sub(sub_00166960, {}, 0, in,
                                  {.eax = 1, .ecx = 2, .edx = 3, .ebx = 4, .esi = 5, .edi = 6}));
  }
  // One poll per call. The tests put a press(0) between two presses, since a button has to be
  // released before it counts again.
  void press(uint32_t bits) {
    g_bits = bits;
    vxm_quick_poll();
  }
  // Opens the category on a press of bits, then confirms the entry under the cursor.
  void open_and_confirm(uint32_t bits, int32_t moves = 0) {
    press(bits);
    // The poll asks for the menu; the guest frame answers with the lists, which the steps below
    // then move through.
    frame();
    press(0);
    for (int32_t i = 0; i < moves; i++) {
      press(0x08);
      step();
      press(0);
    }
    // Confirm leaves a request behind. It is carried out by the caller's next frame(), which gives
    // a test the chance to change the bag in between.
    press(0x10);
    step();
    press(0);
  }
  static quick::Snapshot step() {
    static quick::Snapshot s;
    quick::navigation_step(&s);
    return s;
  }
  static size_t calls(uint32_t va) { return testkit::fakes()[va].calls.size(); }
  uint32_t permission_ = 1;
};

}  // namespace

extern "C" void kept_00166960(void) {
  g_kept_frame++;
  g_regs.esp += 4;
}
namespace {

// Bits 0x02 open category 4 with the cursor on 0x040. After the command the menu is still wanted
// and its list has been rebuilt, so the snapshot shows a count of 2 instead of 3.
TEST_F(QuickFrame, AConsumableUsedInAFrozenMenuKeepsItOpen) {
  testing::internal::CaptureStderr();
  open_and_confirm(0x02);
  EXPECT_TRUE(quick::frozen_flag());
  frame();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[QUICK] used 0040 stock=3->2 health=50->60 ninpo=20->20"), std::string::npos) << out;
  EXPECT_EQ(vxm_quick_wanted(), 1);
  quick::Snapshot s = step();
  EXPECT_EQ(s.lists.lists[3].entries[0].count, 2);
  EXPECT_EQ(g_kept_frame, 0);  // frozen: the game's own check stands still
}

TEST_F(QuickFrame, AConsumableUsedWithoutFreezeClosesTheMenu) {
  g_freeze_setting = 0;
  open_and_confirm(0x02);
  EXPECT_FALSE(quick::frozen_flag());
  frame();
  EXPECT_EQ(vxm_quick_wanted(), 0);
  // The stock of 0x040 in bag slot 10 went from 3 to 2, so the item was used before the menu
  // closed.
  EXPECT_EQ(guest_read8(0x005891D0 + 4 * 10 + 2), 2);
  EXPECT_GT(g_kept_frame, 0);
}

// The bag changes after Confirm but before the frame. The frame checks the stock again, logs the
// refusal and does not call the function that uses the item.
TEST_F(QuickFrame, AConsumableGoneIsAStaleSelection) {
  open_and_confirm(0x02);
  guest_write8(0x005891D0 + 4 * 10 + 2, 0);  // 0x040's slot
  testing::internal::CaptureStderr();
  frame();
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[QUICK] refused stale selection 0040"), std::string::npos) << out;
  EXPECT_EQ(calls(0x00183C60), 0u);
}

TEST_F(QuickFrame, EquippingTheEquippedWeaponOnlyConfirms) {
  open_and_confirm(0x01, 1);  // category 1 on 0x010 (index 1), one Next: 0x098
  frame();
  EXPECT_EQ(calls(0x002EAA20), 1u);  // 0x098 is equipped into its own slot
  // 0x098 lands in the second equipped word, the one of category 2, although it was chosen from
  // category 1.
  EXPECT_EQ(guest_read16(0x0058A572), 0x098);
  testkit::fakes()[0x001E3400].calls.clear();
  press(0);
  frame();  // closed after the command; held until released
  open_and_confirm(0x01);
  testing::internal::CaptureStderr();
  frame();
  std::string out = testing::internal::GetCapturedStderr();
  // Still the one call from before: choosing what is already equipped plays the confirmation but
  // equips nothing.
  EXPECT_EQ(calls(0x002EAA20), 1u) << out;
  EXPECT_NE(out.find("[QUICK] confirmation sound=5"), std::string::npos) << out;
}

// Just the exact text "0" turns the menu off; "00" and an unset variable both leave it on.
TEST_F(QuickFrame, QuickSelectZeroBlocksOpening) {
  const struct {
    const char* value;
    int32_t open;
  } cases[] = {{"0", 0}, {"00", 1}, {nullptr, 1}};
  for (const auto& c : cases) {
    if (c.value) setenv("VXM_QUICK_SELECT", c.value, 1);
    else unsetenv("VXM_QUICK_SELECT");
    vxm_quick_close();
    press(0);
    press(0x01);
    frame();
    EXPECT_EQ(vxm_quick_wanted(), c.open) << (c.value ? c.value : "unset");
    vxm_quick_close();
    press(0);
  }
  unsetenv("VXM_QUICK_SELECT");
}

// With no permission the wait starts at the first refused frame. At exactly 1000 the menu is still
// open, at 1001 it closes, unless it is frozen, in which case it stays.
TEST_F(QuickFrame, AMenuNotAllowedClosesAfterASecondUnlessFrozen) {
  for (int32_t freeze : {0, 1}) {
    g_freeze_setting = freeze;
    vxm_quick_close();
    quick::set_freeze(false);
    press(0);
    press(0x01);
    frame();
    ASSERT_EQ(vxm_quick_wanted(), 1);
    permission_ = 0;
    frame();
    g_now += 1000;
    frame();
    EXPECT_EQ(vxm_quick_wanted(), 1);
    g_now += 1;
    frame();
    EXPECT_EQ(vxm_quick_wanted(), freeze) << "freeze " << freeze;
    // Given back so that the next round can open the menu at all.
    permission_ = 1;
  }
}

}  // namespace

namespace {

// The two counters stop under different conditions. Freezing stops both; a set pause byte stops
// the first alone; the open game menu with gate_a at 5 stops the second alone.
TEST_F(QuickFreeze, FrameCountersStandStillWhileFrozen) {
  const struct {
    uint8_t menu, state, pause;
    uint16_t gate;
    uint32_t gate_a;
    bool frozen;
    uint32_t first, second;  // advances
  } cases[] = {
      {0, 1, 0, 0xFFFF, 0, false, 1, 1}, {0, 1, 0, 0xFFFF, 0, true, 0, 0}, {1, 2, 0, 0, 0, false, 0, 0},
      {1, 1, 0, 0xFFFF, 5, false, 1, 0}, {0, 1, 1, 0xFFFF, 0, false, 0, 1}, {1, 3, 0, 0xFFFF, 0, true, 0, 0},
  };
  for (const auto& c : cases) {
    guest_write8(0x00DB9AD5, c.menu);
    guest_write8(0x007F1B12, c.state);
    guest_write8(0x007F1B11, c.pause);
    guest_write16(0x00DB9C6E, c.gate);
    guest_write32(0x008DB028, c.gate_a);
    guest_write32(0x008DB034, 0);
    // Different starting values, so the checks measure the advance and would notice counters that
    // were mixed up.
    guest_write32(0x00D52CF0, 100);
    guest_write32(0x005893EC, 200);
    g_regs.esp = guest_.stack_top() - 64;
    quick::set_freeze(c.frozen);
    vxm_quick_advance_counters();
    EXPECT_EQ(guest_read32(0x00D52CF0), 100 + c.first);
    EXPECT_EQ(guest_read32(0x005893EC), 200 + c.second);
    quick::set_freeze(false);
  }
}

}  // namespace

namespace {

// The scripted input end to end inside one process: the main loop's poll and
// event routing, the guest frame on the synthetic guest with the test's name
// table, and the renderer's picture with captures, in a child (the script is
// read once per process).
TEST_F(QuickFrame, ScriptedInputDrivesTheWholeMenu) {
  testkit::TempDir dir;
  const std::string script = dir / "input.txt";
  // The empty script must exist before the child starts; turn() then adds one line at a time.
  std::ofstream(script).close();
  // Exit status 2 means SDL did not start and 3 that a guest call failed its check. The folder
  // belongs to the parent, so the captures can be looked at after the child has ended.
  const testkit::ChildResult r = testkit::run_child([&] {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("VXM_TEST_HIDDEN", "1", 1);
    setenv("VXM_TEST_INPUT", script.c_str(), 1);
    setenv("VXM_QUICK_CAPTURE", dir.path().c_str(), 1);
    if (SDL_Init(SDL_INIT_EVENTS | SDL_INIT_JOYSTICK | SDL_INIT_GAMECONTROLLER) != 0) return 2;
    quick::reset_for_tests();
    vxm_shell shell = *vxm_shell_get();
    // Maps the arrow keys and Return to the same bits that press() uses in the other tests: 1, 2,
    // 4, 8 and 0x10.
    shell.bind_quick_state = [](const uint8_t* keys, uint32_t, const XboxInputState*) -> uint32_t {
      return (keys[SDL_SCANCODE_UP] ? 0x01u : 0) | (keys[SDL_SCANCODE_DOWN] ? 0x02u : 0) |
             (keys[SDL_SCANCODE_LEFT] ? 0x04u : 0) | (keys[SDL_SCANCODE_RIGHT] ? 0x08u : 0) |
             (keys[SDL_SCANCODE_RETURN] ? 0x10u : 0);
    };
    vxm_shell_install(&shell);
    quick::navigation_step(nullptr);
    static uint32_t pixels[VXM_QUICK_WIDTH * VXM_QUICK_HEIGHT];
    // One turn of the main loop. The first poll comes after the new script line, the events are
    // then drained into the menu, and the second poll sees the resulting keys before the guest
    // frame and the picture follow.
    auto turn = [&](const char* line) {
      std::ofstream(script, std::ios::app) << line << "\n";
      vxm_quick_poll();
      SDL_Event e;
      while (SDL_PollEvent(&e)) vxm_quick_event(&e);
      vxm_quick_poll();
      if (!testkit::call_sub(sub_00166960, {}, 0, {})) return false;
      vxm_quick_layer(pixels);
      return true;
    };
    // SDL scancodes: 82 is Up, 81 Down, 79 Right and 40 Return. Up opens category 1 and Down goes
    // to category 4. Right twice goes from 0040 to 0041 and back round to 0040, as there are two
    // entries, and Return uses it.
    for (const char* line : {"k 82 1", "k 82 0", "k 81 1", "k 81 0", "k 79 1", "k 79 0", "k 79 1", "k 79 0",
                             "k 40 1", "k 40 0"})
      if (!turn(line)) return 3;
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.output;
  size_t at = 0;
  for (const char* line : {"[QUICK INPUT TEST] virtual controller: ready", "[QUICK INPUT TEST] k 82 1 at ",
                           "[QUICK] menu open category=1", "[QUICK] category=4", "[QUICK] selected category=4 item=0041",
                           "[QUICK] selected category=4 item=0040", "[QUICK] requested category=4 item=0040",
                           "[QUICK] used 0040"}) {
    // Each search starts at the last match, so the lines must appear in this order and not merely
    // somewhere in the output.
    const size_t found = r.output.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\n" << r.output;
    if (found != std::string::npos) at = found;
  }
  for (int n = 1; n <= 4; n++) {
    char name[32];
    std::snprintf(name, sizeof name, "/quick_%04d.ppm", n);
    EXPECT_TRUE(std::ifstream(dir.path() + name).good()) << name;
  }
}

}  // namespace
