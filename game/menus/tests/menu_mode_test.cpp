// Menu mode and drawn-item capture on a synthetic guest with a settable
// clock: the marks' timing, the engine's list state, glyph runs, the item
// ring, text recording around fakes of the game's measuring and drawing
// bodies, and the shell's hover step over the recorded texts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "app/ui_private.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "tests/kit/game/synthetic_guest.h"

extern "C" {
// The entries the tests call. Arguments and results travel through the guest stack and g_regs
// rather than C parameters, and each entry ends up running the kept_ body with the same number,
// which is faked below.
void sub_0017BB90(void);
void sub_001E6D30(void);
void sub_001E86A0(void);
}

namespace {

using testkit::call_sub;

// Milliseconds that only a test moves, so a limit such as 149 against 150 ms can be hit exactly.
uint64_t s_now = 0;
uint64_t test_clock() { return s_now; }

// The fakes of the game's bodies, as the test sets them.
struct Measure {
  // The rectangle the fake measuring body hands back; a test sets it before the call.
  float x = 0, y = 0, w = 0, h = 0;
  int calls = 0;
  // The three stack arguments of the latest measuring call.
  uint32_t args[3] = {};
};
Measure s_measure;
struct DrawSeen {
  int calls = 0;
  // Copy of the whole register state on entry to the fake draw, to compare a recorded draw with a
  // plain one.
  GuestRegs regs{};
  uint32_t ret = 0;
};
DrawSeen s_draw;
int s_engine_calls = 0;

}  // namespace

// The game's bodies (strong definitions over the registry's weak ones): the
// measuring body writes its result and clobbers every register the draw
// afterwards must not see changed.
extern "C" void kept_001E86A0(void) {
  s_measure.calls++;
  // On entry esp points at the return address, so the first argument lies at esp + 4.
  for (int i = 0; i < 3; ++i) s_measure.args[i] = guest_read32(g_regs.esp + 4 + 4 * i);
  const uint32_t out = s_measure.args[1];
  // The streak test passes 0 as the output address; writing through it would touch guest address
  // 0.
  if (out) {
    testkit::put_guest_f32(out, s_measure.x);
    testkit::put_guest_f32(out + 4, s_measure.y);
    testkit::put_guest_f32(out + 8, s_measure.w);
    testkit::put_guest_f32(out + 12, s_measure.h);
  }
  g_regs.eax = 0xDEAD0001;
  g_regs.ecx = 0xDEAD0002;
  g_regs.edx = 0xDEAD0003;
  g_regs.ebx = 0xDEAD0004;
  g_regs.esi = 0xDEAD0005;
  g_regs.edi = 0xDEAD0006;
  g_regs.ebp = 0xDEAD0007;
  // Moves the floating-point stack top by one, wrapping within 0..7, so a caller that fails to
  // restore it shows up in the register comparison.
  g_regs.fp_top = (g_regs.fp_top + 1) & 7;
  // 4 bytes of return address plus three 4-byte arguments. The 12 that tests pass to call_sub for
  // this entry matches those arguments.
  g_regs.esp += 4 + 12;  // removes its arguments too
}

extern "C" void kept_001E6D30(void) {
  s_draw.calls++;
  // Copied before esp moves, so the saved esp still points at the return address read on the next
  // line.
  s_draw.regs = g_regs;
  s_draw.ret = guest_read32(g_regs.esp);
  g_regs.esp += 4;
}

extern "C" void kept_0017BB90(void) {
  s_engine_calls++;
  g_regs.esp += 4;
}

namespace {

// LEVEL holds the current level and LEVELS starts an array of 48-byte level records: the selected
// row is at +1 and the page address at +40. SHARED_LAST supplies the last row when the page's own
// byte is 255.
constexpr uint32_t LEVEL = 0x00DA41C0, SHARED_LAST = 0x00DA41CC, LEVELS = 0x00DA41D0;

class MenuMode : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(guest_.ok());
    // Marks, the pending glyph run and the item ring outlive a test, so they are cleared before
    // and after each one.
    vxm_menu_mode_reset_for_tests();
    s_now = 100000;
    vxm_game_clock_for_tests(test_clock);
    s_measure = {};
    s_draw = {};
    s_engine_calls = 0;
  }
  void TearDown() override {
    vxm_game_clock_for_tests(nullptr);
    vxm_menu_mode_reset_for_tests();
  }
  std::vector<vxm_menu_item> items(int32_t max) {
    // Keeps at least one element so data() is a usable pointer even for max 0. The call still gets
    // the real max, and the vector is then cut to the count it returns.
    std::vector<vxm_menu_item> out(size_t(max > 0 ? max : 1));
    out.resize(size_t(vxm_menu_items(out.data(), max)));
    return out;
  }
  testkit::SyntheticGuest guest_;
};

TEST_F(MenuMode, MenuUpLastsJustUnder150Ms) {
  EXPECT_EQ(vxm_menu_up(), 0) << "before any mark";
  vxm_menu_mark();
  s_now += 149;
  EXPECT_EQ(vxm_menu_up(), 1);
  s_now += 1;
  EXPECT_EQ(vxm_menu_up(), 0);
}

TEST_F(MenuMode, ControlsFollowTheMarkForThreeFrames) {
  EXPECT_EQ(vxm_menu_up_controls(), 0);
  vxm_menu_frame();
  vxm_menu_frame();
  EXPECT_EQ(vxm_menu_up_controls(), 0) << "frames alone never mark";
  vxm_menu_mark();
  EXPECT_EQ(vxm_menu_up_controls(), 1) << "the mark's frame";
  // The mark's own frame is the first of the three: two further frame calls still read 1 and the
  // third reads 0.
  vxm_menu_frame();
  EXPECT_EQ(vxm_menu_up_controls(), 1);
  vxm_menu_frame();
  EXPECT_EQ(vxm_menu_up_controls(), 1);
  vxm_menu_frame();
  EXPECT_EQ(vxm_menu_up_controls(), 0);
  // Two frames before the mark and three after it; the count starts from the reset in SetUp.
  EXPECT_EQ(vxm_game_frames(), 5u);
}

// Measuring calls close together form a streak, and a call at least 50 ms into it marks the menu
// as up. Here the calls fall at 0, 30 and 60 ms, so only the last one marks.
TEST_F(MenuMode, TextMeasureStreakMarksAfter50Ms) {
  // Every 30 ms: the third call is 60 ms into the streak.
  const int expected[] = {0, 0, 1};
  for (int i = 0; i < 3; ++i) {
    if (i) s_now += 30;
    EXPECT_TRUE(call_sub(sub_001E86A0, {0, 0, 0}, 12, {}));
    EXPECT_EQ(vxm_menu_up(), expected[i]) << "call " << i;
  }
  EXPECT_EQ(s_measure.calls, 3) << "the game's body runs every time";
  // A 101 ms gap starts a new streak: no mark until 50 ms into it.
  s_now += 200;
  ASSERT_EQ(vxm_menu_up(), 0);
  EXPECT_TRUE(call_sub(sub_001E86A0, {0, 0, 0}, 12, {}));
  s_now += 101;
  EXPECT_TRUE(call_sub(sub_001E86A0, {0, 0, 0}, 12, {}));
  EXPECT_EQ(vxm_menu_up(), 0) << "101 ms after the previous call is a new streak";
  s_now += 100;
  EXPECT_TRUE(call_sub(sub_001E86A0, {0, 0, 0}, 12, {}));
  EXPECT_EQ(vxm_menu_up(), 1) << "100 ms continues it";
}

TEST_F(MenuMode, EngineEntryMarksAndRunsTheGameLoop) {
  EXPECT_EQ(vxm_engine_row(), -1) << "engine never ran";
  EXPECT_TRUE(call_sub(sub_0017BB90, {}, 0, {}));
  EXPECT_EQ(s_engine_calls, 1);
  EXPECT_EQ(vxm_menu_up(), 1);
  guest_write32(LEVEL, 1);
  // Level 1's record starts 48 bytes into the array; its row byte is at +1.
  guest_write8(LEVELS + 48 + 1, 5);
  EXPECT_EQ(vxm_engine_row(), 5);
  s_now += 150;
  EXPECT_EQ(vxm_engine_row(), -1) << "150 ms after the last pass";
  // Reporting a pass directly refreshes the engine state too, without running the game's body.
  vxm_menu_engine_pass();
  EXPECT_EQ(vxm_engine_row(), 5);
}

// The row count is last - first + 1, so 2..6 gives 5, and 1 with last taken from the shared byte 9
// gives 9. A refused page yields 0 rows while the selected row still reads 3, because that comes
// from the level record. Level 4 is out of range and loses both.
TEST_F(MenuMode, EngineRowsFromThePageRecord) {
  vxm_menu_engine_pass();
  constexpr uint32_t PAGE = 0x00200000;
  struct Case {
    const char* name;
    uint32_t level, page;
    uint8_t first, last, shared;
    int32_t rows, row;
  } cases[] = {
      {"rows 2..6", 0, PAGE, 2, 6, 0, 5, 3},
      {"last from the shared byte", 2, PAGE, 1, 255, 9, 9, 3},
      {"last before first", 3, PAGE, 4, 3, 0, 0, 3},
      {"level 4", 4, PAGE, 0, 5, 0, 0, -1},
      {"page below 0x10000", 0, 0x0000FFFF, 0, 5, 0, 0, 3},
      {"page above 0x03FFFFFF", 1, 0x04000000, 0, 5, 0, 0, 3},
      {"lowest page", 1, 0x00010000, 0, 0, 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_write32(LEVEL, c.level);
    // Only levels 0 to 3 have a record; writing for level 4 would land past the array.
    if (c.level <= 3) {
      guest_write8(LEVELS + 48 * c.level + 1, 3);
      guest_write32(LEVELS + 48 * c.level + 40, c.page);
    }
    // The out-of-range pages get no bytes, since the count must be refused from the address alone.
    if (c.page >= 0x10000 && c.page < 0x04000000) {
      guest_write8(c.page + 1, c.first);
      guest_write8(c.page + 2, c.last);
    }
    guest_write8(SHARED_LAST, c.shared);
    // A value no case expects, so a first row left unwritten is noticed whenever rows are
    // reported.
    int32_t first = -7;
    EXPECT_EQ(vxm_engine_rows(&first), c.rows);
    if (c.rows) EXPECT_EQ(first, c.first);
    EXPECT_EQ(vxm_engine_row(), c.row);
  }
}

TEST_F(MenuMode, GlyphRuns) {
  // Height 20: a gap of 18 joins (left at right + 0.9 x 20), 19 does not.
  vxm_menu_glyph(7, 100, 50, 110, 70, 0.5f);
  vxm_menu_glyph(7, 128, 50, 140, 70, 0.8f);
  EXPECT_TRUE(items(8).empty()) << "the run stays pending";
  vxm_menu_glyph(7, 159, 50, 170, 70, 0.1f);  // gap 19 ends it
  std::vector<vxm_menu_item> got = items(8);
  ASSERT_EQ(got.size(), 1u);
  const vxm_menu_item& run = got[0];
  EXPECT_EQ(run.left, 100);
  EXPECT_EQ(run.top, 50);
  EXPECT_EQ(run.right, 140);
  EXPECT_EQ(run.bottom, 70);
  EXPECT_FLOAT_EQ(run.highlight, 0.8f);
  // The tag combines a fixed prefix, the key and the height: key 7 and height 20 give 0x6C000714.
  EXPECT_EQ(run.tag, 0x6C000000u + (7u << 8) + 20u);
  // 100 / 8 is 12.5, which rounds up to 13, so the index is 0x0032000D.
  EXPECT_EQ(run.index, (50u << 16) | 13u) << "top << 16 | round(100 / 8)";
  EXPECT_EQ(run.kind, 0u);
  // The lone glyph at 159 is ended by another key and never reported.
  vxm_menu_glyph(8, 300, 50, 310, 70, 0);
  vxm_menu_glyph(8, 600, 50, 610, 70, 0);  // too far: ends the lone glyph of key 8
  // Still only the first run: a run of a single glyph is dropped when it ends.
  EXPECT_EQ(items(8).size(), 1u);
}

// Each case sends two glyphs and then a distant one that ends whatever is pending. If the two
// joined, one run is reported; if not, both were single glyphs and nothing is. The flushing glyph
// itself stays pending and is never counted.
TEST_F(MenuMode, GlyphRunBreaksAndRefusals) {
  struct Case {
    const char* name;
    uint32_t key;
    float left, top, right, bottom;
    bool joins;
  } cases[] = {
      {"same line", 1, 112, 50, 120, 70, true},
      {"other key", 2, 112, 50, 120, 70, false},
      {"top 2 lower", 1, 112, 52, 120, 72, false},
      {"top 1.9 lower", 1, 112, 51.9f, 120, 71.9f, true},
      {"height 2 more", 1, 112, 50, 120, 72, false},
      {"left of the run", 1, 99, 50, 120, 70, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_menu_mode_reset_for_tests();
    vxm_menu_glyph(1, 100, 50, 110, 70, 0);
    vxm_menu_glyph(c.key, c.left, c.top, c.right, c.bottom, 0);
    vxm_menu_glyph(9, 500, 300, 510, 320, 0);  // flushes
    EXPECT_EQ(items(8).size(), c.joins ? 1u : 0u);
  }
  // Ignored glyphs neither join nor end a run.
  vxm_menu_mode_reset_for_tests();
  vxm_menu_glyph(1, 100, 50, 110, 70, 0);
  vxm_menu_glyph(1, 112, 50, 112, 70, 0);  // left == right
  vxm_menu_glyph(1, 112, 50, 120, 50, 0);  // height 0
  vxm_menu_glyph(1, 112, 50, 120, 171, 0);  // height 121
  // Joins the first glyph across the three ignored ones, which proves they left the pending run
  // intact.
  vxm_menu_glyph(1, 112, 50, 120, 70, 0);
  vxm_menu_glyph(9, 500, 300, 510, 320, 0);
  std::vector<vxm_menu_item> got = items(8);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].right, 120);
}

TEST_F(MenuMode, ItemsOfTheLastBatchNewestFirst) {
  EXPECT_TRUE(items(5).empty()) << "nothing recorded";
  vxm_menu_add_item(1, 0, 2, 0, 0, 1, 1, 0);
  s_now += 21;
  vxm_menu_add_item(2, 0, 2, 0, 0, 1, 1, 0);
  s_now += 10;
  vxm_menu_add_item(3, 0, 2, 0, 0, 1, 1, 0);
  s_now += 10;
  vxm_menu_add_item(4, 0, 2, 0, 0, 1, 1, 0);
  std::vector<vxm_menu_item> got = items(5);
  // The records lie at 0, 21, 31 and 41 ms. Seen from the newest, tags 3 and 2 are 10 and 20 ms
  // old and stay; tag 1 is 41 ms old and is left out.
  ASSERT_EQ(got.size(), 3u) << "the record 41 ms older ends the copy";
  EXPECT_EQ(got[0].tag, 4u);
  EXPECT_EQ(got[1].tag, 3u);
  EXPECT_EQ(got[2].tag, 2u);
  EXPECT_EQ(items(2).size(), 2u);
  EXPECT_TRUE(items(0).empty());
  // A record 21 ms older than the newest ends the copy; 20 ms does not.
  s_now += 21;
  vxm_menu_add_item(5, 0, 2, 0, 0, 1, 1, 0);
  EXPECT_EQ(items(5).size(), 1u) << "newest 21 ms after its predecessor";
  s_now += 20;
  vxm_menu_add_item(6, 0, 2, 0, 0, 1, 1, 0);
  EXPECT_EQ(items(5).size(), 2u) << "20 ms apart";
  // Only the newest record's age decides whether the batch is reported at all: 149 ms still
  // passes, 150 does not.
  s_now += 149;
  EXPECT_EQ(items(5).size(), 2u);
  s_now += 1;
  EXPECT_TRUE(items(5).empty()) << "the newest is 150 ms old";
}

TEST_F(MenuMode, RingKeepsTheLast1024) {
  // The clock stands still, so no record is dropped for age and only the ring's size limits the
  // result.
  for (uint32_t i = 0; i < 1500; ++i) vxm_menu_add_item(i, 0, 2, 0, 0, 1, 1, 0);
  std::vector<vxm_menu_item> got = items(2000);
  ASSERT_EQ(got.size(), 1024u);
  EXPECT_EQ(got.front().tag, 1499u);
  // The oldest survivor is 476: tags 0 to 475 were overwritten.
  EXPECT_EQ(got.back().tag, 1499u - 1023u);
}

TEST_F(MenuMode, ConcurrentRecordersGetDistinctSlots) {
  // Repeated, because two threads claiming the same slot is a matter of timing and one round could
  // miss it.
  for (int round = 0; round < 50; ++round) {
    vxm_menu_mode_reset_for_tests();
    auto recorder = [](uint32_t who) {
      for (uint32_t i = 0; i < 500; ++i) vxm_menu_add_item(who, i, 2, 0, 0, 1, 1, 0);
    };
    std::thread a(recorder, 1u), b(recorder, 2u);
    a.join();
    b.join();
    std::vector<vxm_menu_item> got = items(1024);
    // Twice 500 stays below the ring's 1024 slots, so nothing is overwritten by wrapping and a
    // missing record means a slot was shared.
    ASSERT_EQ(got.size(), 1000u);
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const vxm_menu_item& it : got) seen.insert({it.tag, it.index});
    ASSERT_EQ(seen.size(), 1000u) << "round " << round;
  }
}

// A text record on the guest heap: string, colours, font, alignment.
class TextRecording : public MenuMode {
 protected:
  void SetUp() override {
    // Must run first: it clears s_measure, which is filled in below.
    MenuMode::SetUp();
    rec_ = 0x00300000;
    str_ = 0x00300200;
    std::memset(guest_ptr(rec_), 0, 96);
    const char text[] = "Settings";
    std::memcpy(guest_ptr(str_), text, sizeof text);
    guest_write32(rec_ + 16, str_);
    // Four floats from +20: 0.25, 0.50, 0.75 and 1.00. The first is the value the recording test
    // expects as highlight.
    for (int i = 0; i < 4; ++i) testkit::put_guest_f32(rec_ + 20 + 4 * i, 0.25f * float(i + 1));
    guest_write32(rec_ + 56, 0);
    s_measure.x = 100;
    s_measure.y = 200;
    s_measure.w = 80;
    s_measure.h = 20;
  }
  // Calls the override as the game's caller would; the fake draw removes only
  // its return address.
  void draw(const testkit::Regs& regs = {}) { ASSERT_TRUE(call_sub(sub_001E6D30, {rec_}, 0, regs)); }
  uint32_t rec_ = 0, str_ = 0;
};

TEST_F(TextRecording, RecordsTheMeasuredRectangle) {
  draw();
  EXPECT_EQ(s_draw.calls, 1);
  EXPECT_EQ(s_draw.ret, testkit::CALLER_RETURN);
  ASSERT_EQ(s_measure.calls, 1);
  EXPECT_NE(s_measure.args[0], rec_) << "measured on the kept copy";
  // The output rectangle sits directly behind the 96-byte copy of the record, in the same block.
  EXPECT_EQ(s_measure.args[1], s_measure.args[0] + 96);
  EXPECT_EQ(s_measure.args[2], 0u) << "0.0";
  EXPECT_EQ(guest_read32(s_measure.args[0] + 16), str_);
  std::vector<vxm_menu_item> got = items(4);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].left, 100);
  EXPECT_EQ(got[0].top, 200);
  EXPECT_EQ(got[0].right, 180);
  EXPECT_EQ(got[0].bottom, 220);
  EXPECT_EQ(got[0].highlight, 0.25f);
  // The tag is the draw call's return address, so texts from one call site share it; the string's
  // address as index tells them apart.
  EXPECT_EQ(got[0].tag, testkit::CALLER_RETURN);
  EXPECT_EQ(got[0].index, str_);
  EXPECT_EQ(got[0].kind, 0u);
  EXPECT_EQ(vxm_menu_up(), 0) << "the capture's measuring marks nothing";
  // The same block is kept for the next text.
  const uint32_t block = s_measure.args[0];
  draw();
  EXPECT_EQ(s_measure.args[0], block);
}

// The low digit of the byte at +74 shifts left by half (1) or all (2) of the width, the high digit
// shifts up likewise by the height. For 0x21 and an 80 x 20 text at (100, 200), left is 100 - 40 =
// 60 and top is 200 - 20 = 180. A low digit of 3 shifts nothing.
TEST_F(TextRecording, AlignmentPlacesTheRectangle) {
  struct Case {
    uint8_t align;
    float left, top;
  } cases[] = {{0x00, 100, 200}, {0x01, 60, 200}, {0x02, 20, 200}, {0x10, 100, 190},
               {0x20, 100, 180}, {0x21, 60, 180}, {0x12, 20, 190}, {0x03, 100, 200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.align);
    vxm_menu_mode_reset_for_tests();
    guest_write8(rec_ + 74, c.align);
    draw();
    std::vector<vxm_menu_item> got = items(4);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].left, c.left);
    EXPECT_EQ(got[0].top, c.top);
    EXPECT_EQ(got[0].right, c.left + 80);
    EXPECT_EQ(got[0].bottom, c.top + 20);
  }
}

TEST_F(TextRecording, RefusedTextsAreStillDrawn) {
  struct Case {
    const char* name;
    float w, h;
    // str is a flag here: 1 uses the fixture's string, 0 stores a null pointer. measured tells
    // whether the refusal comes after measuring (bad size) or before it (bad font or no string).
    uint32_t font, str;
    int measured;
  } cases[] = {
      {"width 0", 0, 20, 0, 1, 1},         {"width above 720", 721, 20, 0, 1, 1},
      {"height above 200", 80, 201, 1, 1, 1}, {"height 0", 80, 0, 2, 1, 1},
      {"font 3", 80, 20, 3, 1, 0},         {"no string", 80, 20, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vxm_menu_mode_reset_for_tests();
    s_measure.calls = s_draw.calls = 0;
    s_measure.w = c.w;
    s_measure.h = c.h;
    guest_write32(rec_ + 56, c.font);
    guest_write32(rec_ + 16, c.str ? str_ : 0);
    draw();
    EXPECT_EQ(s_measure.calls, c.measured);
    EXPECT_EQ(s_draw.calls, 1);
    EXPECT_TRUE(items(4).empty());
  }
  // The extremes that are kept.
  vxm_menu_mode_reset_for_tests();
  s_measure.w = 720;
  s_measure.h = 200;
  guest_write32(rec_ + 56, 2);
  guest_write32(rec_ + 16, str_);
  draw();
  EXPECT_EQ(items(4).size(), 1u);
}

TEST_F(TextRecording, TheDrawSeesTheCallersRegisters) {
  const testkit::Regs in{.eax = 0x11, .ecx = 0x22, .edx = 0x33, .ebx = 0x44, .esi = 0x55, .edi = 0x66};
  // ebp and fp_top are set directly in g_regs, and again before the second draw, so both draws
  // start from equal values.
  g_regs.ebp = 0x1234;
  g_regs.fp_top = 3;
  // Without recording (font 3) ...
  guest_write32(rec_ + 56, 3);
  draw(in);
  ASSERT_EQ(s_measure.calls, 0);
  // A copy, since the second draw overwrites s_draw.regs.
  const GuestRegs plain = s_draw.regs;
  // ... and with it: the same registers, though the measuring body clobbered them.
  guest_write32(rec_ + 56, 0);
  g_regs.ebp = 0x1234;
  g_regs.fp_top = 3;
  draw(in);
  ASSERT_EQ(s_measure.calls, 1);
  ASSERT_EQ(items(4).size(), 1u);
  const GuestRegs& rec = s_draw.regs;
  EXPECT_EQ(rec.eax, plain.eax);
  EXPECT_EQ(rec.ecx, plain.ecx);
  EXPECT_EQ(rec.edx, plain.edx);
  EXPECT_EQ(rec.ebx, plain.ebx);
  EXPECT_EQ(rec.esi, plain.esi);
  EXPECT_EQ(rec.edi, plain.edi);
  EXPECT_EQ(rec.ebp, plain.ebp);
  // An equal esp shows that the measuring call's arguments and return address are off the stack
  // again before the draw.
  EXPECT_EQ(rec.esp, plain.esp);
  EXPECT_EQ(rec.fp_top, plain.fp_top);
  EXPECT_EQ(rec.eax, 0x11u);
  EXPECT_EQ(rec.ebp, 0x1234u);
}

TEST_F(TextRecording, UnmappedRecordIsDrawnNotRead) {
  // The record's address must be checked before anything is copied from it; the draw still runs
  // once.
  rec_ = 0x7FFF0000;
  draw();
  EXPECT_EQ(s_measure.calls, 0);
  EXPECT_EQ(s_draw.calls, 1);
  EXPECT_TRUE(items(4).empty());
}

TEST_F(TextRecording, LogLinesWithTheirSwitches) {
  setenv("VXM_TEXT_LOG", "", 1);
  setenv("VXM_MENU_MODE_LOG", "0", 1);  // present counts as on
  // Reset after the variables are set, and again after they are removed, so no state from the
  // other setting carries over.
  vxm_menu_mode_reset_for_tests();
  ::testing::internal::CaptureStderr();
  guest_write32(rec_ + 56, 3);
  draw();
  guest_write32(rec_ + 56, 1);
  // Offset 60 is the s3c in the log line; the three zero words after it come from the cleared
  // record.
  guest_write16(rec_ + 60, 0x1A);
  // Four bytes: two letters, a control character and the terminator. The not-measured line prints
  // the control character as <01>, the recorded line as a dot.
  std::memcpy(guest_ptr(str_), "Ok\x01", 4);
  s_measure.w = 0;
  draw();
  s_measure.w = 80;
  draw();  // sequence 0: logged
  ASSERT_TRUE(call_sub(sub_0017BB90, {}, 0, {}));
  ASSERT_TRUE(call_sub(sub_0017BB90, {}, 0, {}));
  const std::string err = ::testing::internal::GetCapturedStderr();
  unsetenv("VXM_TEXT_LOG");
  unsetenv("VXM_MENU_MODE_LOG");
  vxm_menu_mode_reset_for_tests();
  EXPECT_NE(err.find("[TEXTLOG] 00ABCDE0 skipped: str 00300200 f3\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[TEXTLOG] 00ABCDE0 not measured: 100 200 0 20 f1 s3c 001A 0000 0000 0000 'Ok<01>'\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[TEXTLOG] 00ABCDE0 100,200-180,220 b 0.25 col 0.25 0.50 0.75 1.00 'Ok.'\n"),
            std::string::npos)
      << err;
  size_t engine = 0;
  for (size_t at = err.find("[MENUMODE] engine\n"); at != std::string::npos;
       at = err.find("[MENUMODE] engine\n", at + 1))
    ++engine;
  EXPECT_EQ(engine, 2u);
}

// The shell's own hover step finds a recorded text under the pointer, in the
// 720 x 480 game space both sides use.
TEST_F(TextRecording, TheShellsHoverStepHitsARecordedText) {
  const uint32_t second = str_ + 0x40;
  std::memcpy(guest_ptr(second), "Exit", 5);
  vxm_game_clock_for_tests(nullptr);  // the shell reads the items on the real clock
  draw();                                           // (100, 200)-(180, 220)
  // The same record now points at another string, so the two items share a group and differ only
  // in index.
  guest_write32(rec_ + 16, second);
  s_measure.y = 240;
  draw();                                           // (100, 240)-(180, 260), same call site
  ASSERT_EQ(items(8).size(), 2u);
  struct Case {
    float x, y;
    uint32_t group, index;
  } cases[] = {{140, 210, testkit::CALLER_RETURN, str_}, {170, 250, testkit::CALLER_RETURN, second},
               {400, 400, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    ui_mouse_reset();
    ui_mouse_store(c.x, c.y);
    // A new motion is counted and stamped with the same time the hover step receives, so the step
    // sees a pointer that has just moved.
    ui_mouse().motions.fetch_add(1);
    ui_mouse().motion_time.store(1000);
    ui_hover_step(1000);
    EXPECT_EQ(ui_mouse().group, c.group);
    // The index is compared only on a hit; the point at (400, 400) lies outside both rectangles
    // and must give group 0.
    if (c.group) EXPECT_EQ(ui_mouse().target_index, c.index);
  }
  // The pointer state is shared, so a hover target left here could reach later tests.
  ui_mouse_reset();
}

}  // namespace
