// The quick menu's picture and the game sprites it reads, against archives
// made by the test kit's generator, with the review sheet of the pictures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "tests/kit/env_var.h"
#include "tests/kit/game/quick_game.h"
#include "tests/kit/game/review_sheet.h"
#include "tests/kit/temp_dir.h"

namespace {

// Options by number, cleared by use() and changed by single tests. Numbers outside the array read
// as 0.
int32_t s_settings[64];
int32_t setting(int32_t n) { return n >= 0 && n < 64 ? s_settings[n] : 0; }
// No test here moves the clock, so anything in the picture that depends on time stays the same
// between two draws.
uint64_t s_now = 5000;
uint64_t test_now() { return s_now; }

// Gives n entries to the category named by code and leaves the other three empty. Counts start at
// 10, so lists_of(1, 3) holds items 1 to 3 with counts 10, 11 and 12, all usable and all showing
// their count.
vxm_quick_lists lists_of(int32_t code, int32_t n, int32_t ready = 1) {
  vxm_quick_lists l{};
  l.code = code;
  l.ready = ready;
  for (int32_t c = 1; c <= 4; c++) {
    vxm_quick_list& q = l.lists[c - 1];
    q.category = c;
    q.count = c == code ? n : 0;
    q.equipped = -1;
    for (int32_t i = 0; i < q.count; i++) {
      vxm_quick_entry& e = q.entries[i];
      e.item = uint16_t(i + 1);
      e.count = uint8_t(10 + i);
      e.usable = 1;
      e.show_count = 1;
      std::snprintf(e.picture, sizeof e.picture, "item.spr");
    }
  }
  return l;
}

// Pixels are 32 bits with alpha in the top byte, then red, green and blue.
uint32_t alpha(const std::vector<uint32_t>& p, int x, int y) { return p[size_t(y) * VXM_QUICK_WIDTH + x] >> 24; }

// Any pixel in the square of half side r around (x, y).
bool inked(const std::vector<uint32_t>& p, int x, int y, int r = 3) {
  // There is no check against the edges, so the whole square has to lie inside the picture.
  for (int j = y - r; j <= y + r; j++)
    for (int i = x - r; i <= x + r; i++)
      if (p[size_t(j) * VXM_QUICK_WIDTH + i] != 0) return true;
  return false;
}

class QuickPicture : public ::testing::Test {
 protected:
  void SetUp() override { use(false); }
  void TearDown() override {
    vxm_game_clock_for_tests(nullptr);
    quick::picture_reset_for_tests();
  }
  // Can be called again within a test to change to the other sprite folder. The picture's state is
  // reset before the new folder is set, so sprites already loaded from the old one are not used
  // again.
  void use(bool panels) {
    std::memset(s_settings, 0, sizeof s_settings);
    s_settings[19] = 1;
    s_settings[20] = 100;
    vxm_shell shell{};
    shell.pc_setting = setting;
    vxm_shell_install(&shell);
    vxm_game_clock_for_tests(test_now);
    quick::reset_for_tests();
    quick::picture_reset_for_tests();
    std::string dir = game_.path() + (panels ? "/panels" : "/plain");
    mkdir(dir.c_str(), 0755);
    ASSERT_TRUE(testkit::quick_game_write(dir, panels));
    vxm_quick_set_game_dir(dir.c_str());
  }
  static std::vector<uint32_t> draw(const vxm_quick_lists& l) {
    vxm_quick_open(&l);
    return layer();
  }
  static std::vector<uint32_t> layer() {
    // Filled with a nonzero pattern, so a pixel that the layer fails to write counts as inked and
    // breaks the checks for empty places.
    std::vector<uint32_t> p(size_t(VXM_QUICK_WIDTH) * VXM_QUICK_HEIGHT, 0xDEADBEEF);
    EXPECT_EQ(vxm_quick_layer(p.data()), 1);
    return p;
  }
  testkit::TempDir game_;
};

// Follows one table of sprite records from the first load to the full table: a plain file with a
// number, a member of an archive, a name without a number, failures, and the limit.
TEST_F(QuickPicture, SpriteNamesArchivesAndFailedRecords) {
  testing::internal::CaptureStderr();
  const struct vxm_game_asset* arrow = vxm_game_asset("cos_menu.spr#11");
  ASSERT_NE(arrow, nullptr);
  ASSERT_NE(arrow->pixels, nullptr);
  EXPECT_EQ(arrow->width, 16);
  EXPECT_EQ(arrow->height, 8);
  // Column 2 of row 1 is the upper left corner of the bounds in the log line below, 2,1,12,5; the
  // pixel at 0 lies outside them and is clear.
  EXPECT_EQ(arrow->pixels[1 * 16 + 2], testkit::QUICK_MARK);
  EXPECT_EQ(arrow->pixels[0], 0u);
  const struct vxm_game_asset* ring = vxm_game_asset("demo.afs/game.spr#85");
  ASSERT_NE(ring, nullptr);
  ASSERT_NE(ring->pixels, nullptr);
  EXPECT_EQ(ring->pixels[0], testkit::QUICK_CROSSHAIR);
  const struct vxm_game_asset* plain = vxm_game_asset("katana.spr");  // sprite 0
  ASSERT_NE(plain, nullptr);
  EXPECT_NE(plain->pixels, nullptr);
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("[QUICK] Drevan asset cos_menu.spr#11 16x8 bounds=2,1,12,5\n"), std::string::npos) << out;

  testing::internal::CaptureStderr();
  const struct vxm_game_asset* missing = vxm_game_asset("nothing.spr#3");
  // An archive part of 16 characters is part of the member's name.
  const struct vxm_game_asset* long_archive = vxm_game_asset("demo.afs.archive/game.spr#85");
  // A failed name keeps its record too. Asking again returns the same pointer with null pixels.
  EXPECT_EQ(vxm_game_asset("nothing.spr#3"), missing);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->pixels, nullptr);
  ASSERT_NE(long_archive, nullptr);
  EXPECT_EQ(long_archive->pixels, nullptr);
  // An empty name gives no record at all, so it does not count towards the five below.
  EXPECT_EQ(vxm_game_asset(""), nullptr);

  // Five records so far: 59 more names fit, the next new one does not.
  for (int i = 0; i < 59; i++) EXPECT_NE(vxm_game_asset(("x" + std::to_string(i)).c_str()), nullptr) << i;
  // 5 and 59 make 64 records. A full table returns null for a new name, while the known name below
  // is still found.
  EXPECT_EQ(vxm_game_asset("one.too.many"), nullptr);
  EXPECT_EQ(vxm_game_asset("cos_menu.spr#11"), arrow);
}

// Turns a picture of 3 by 2 with the rows 1 2 3 and 4 5 6. The box covers the pixels 2 and 3, its
// right and bottom edges excluded. One quarter clockwise gives the rows 4 1, 5 2 and 6 3, so the
// box moves to column 1, rows 1 and 2: {1, 1, 2, 3}.
TEST_F(QuickPicture, TurnedCopiesCarryTheirBoxes) {
  uint32_t px[3 * 2] = {1, 2, 3, 4, 5, 6};  // 3 wide, 2 high
  struct vxm_game_asset a{};
  a.pixels = px;
  a.width = 3;
  a.height = 2;
  a.left = 1, a.top = 0, a.right = 3, a.bottom = 1;
  struct Case {
    int32_t quarters;
    int32_t width, height;
    std::vector<uint32_t> pixels;
    int32_t box[4];
  } cases[] = {
      {2, 3, 2, {6, 5, 4, 3, 2, 1}, {0, 1, 2, 2}},
      {1, 2, 3, {4, 1, 5, 2, 6, 3}, {1, 1, 2, 3}},
      {3, 2, 3, {3, 6, 2, 5, 1, 4}, {0, 0, 1, 2}},
  };
  for (const Case& c : cases) {
    struct vxm_game_asset t{};
    quick::turn(&a, &t, c.quarters);
    EXPECT_EQ(t.width, c.width);
    EXPECT_EQ(t.height, c.height);
    EXPECT_EQ(std::vector<uint32_t>(t.pixels, t.pixels + 6), c.pixels) << c.quarters;
    EXPECT_EQ(t.left, c.box[0]) << c.quarters;
    EXPECT_EQ(t.top, c.box[1]);
    EXPECT_EQ(t.right, c.box[2]);
    EXPECT_EQ(t.bottom, c.box[3]);
    // turn() allocates the copy's pixels with new[], and the caller has to free them.
    delete[] t.pixels;
  }
}

// The side cards sit 89 pixels left and right of the centre at x 184, the arrows 145. One entry
// stands alone, two fill the centre and the left, and five fill both sides.
TEST_F(QuickPicture, CardsAndSideArrowsFollowTheCount) {
  struct Case {
    int32_t count;
    bool before, after, arrows;
  } cases[] = {{1, false, false, false}, {2, true, false, true}, {5, true, true, true}};
  for (const Case& c : cases) {
    std::vector<uint32_t> p = draw(lists_of(1, c.count));
    EXPECT_TRUE(inked(p, 184, 145)) << c.count;
    EXPECT_EQ(inked(p, 95, 145), c.before) << c.count;
    EXPECT_EQ(inked(p, 273, 145), c.after) << c.count;
    EXPECT_EQ(inked(p, 39, 145, 1), c.arrows) << c.count;
    EXPECT_EQ(inked(p, 329, 145, 1), c.arrows) << c.count;
    // The current card's count, in red at its lower right.
    bool red = false;
    // The mask drops alpha, so the red is found whatever the opacity of the pixel.
    for (int y = 165; y < 190; y++)
      for (int x = 208; x < 240; x++) red |= (p[size_t(y) * VXM_QUICK_WIDTH + x] & 0xFFFFFF) == 0xFF5757;
    EXPECT_TRUE(red) << c.count;
    vxm_quick_close();
  }
  // Closed: nothing drawn, 0.
  std::vector<uint32_t> p(size_t(VXM_QUICK_WIDTH) * VXM_QUICK_HEIGHT);
  EXPECT_EQ(vxm_quick_layer(p.data()), 0);
  // With nothing to draw the function returns 0 before it needs the buffer, so null is accepted
  // here.
  EXPECT_EQ(vxm_quick_layer(nullptr), 0);
  s_settings[20] = 0;
  EXPECT_EQ(vxm_quick_layer(nullptr), 0);
}

TEST_F(QuickPicture, EmptyCategoryAndReadinessDim) {
  struct Case {
    int32_t ready;
    // Expected alpha. 171/512 is about a third: 220 becomes 73 when ready and 120 becomes 40 when
    // not, both rounded down. The marks are not reduced by the third and have 255 or 100.
    uint32_t neighbour, mark;
  } cases[] = {{1, 220 * 171 / 512, 255}, {0, 120 * 171 / 512, 100}};
  for (const Case& c : cases) {
    std::vector<uint32_t> p = draw(lists_of(1, 0, c.ready));
    // Defaults of categories 2 (above) and 4 (below) at a third of the opacity.
    EXPECT_EQ(p[72 * VXM_QUICK_WIDTH + 184], c.neighbour << 24 | c.neighbour << 8);  // green at that weight
    EXPECT_EQ(alpha(p, 184, 218), c.neighbour);
    EXPECT_EQ(alpha(p, 184, 40), c.mark);
    EXPECT_EQ(alpha(p, 184, 250), c.mark);
    EXPECT_FALSE(inked(p, 184, 145, 20));  // no panel sprites in this folder
    vxm_quick_close();
  }
  // With the panel sprites, the empty centre panel is drawn.
  use(true);
  std::vector<uint32_t> p = draw(lists_of(1, 0));
  EXPECT_TRUE(inked(p, 184, 145, 2));
  EXPECT_FALSE(inked(p, 184 + 52, 145, 1));
}

// 80 percent of 64 is 51.2, hence 51 with one pixel of tolerance, measured along the middle row.
// The corner must be cleared to 0, so the old contents of the buffer do not show through.
TEST_F(QuickPicture, CrosshairIsFittedIn80PercentOfTheSide) {
  std::vector<uint32_t> p(64 * 64, 0x12345678);
  ASSERT_EQ(vxm_crosshair_picture(p.data(), 64), 1);
  int left = 64, right = 0;
  for (int x = 0; x < 64; x++)
    if (p[32 * 64 + x] >> 24) left = std::min(left, x), right = std::max(right, x + 1);
  EXPECT_NEAR(right - left, 51, 1);
  EXPECT_EQ(p[0], 0u);
}

// Three draws of the same lists give a single file, because a capture is written when the picture
// changes and not once per call.
TEST_F(QuickPicture, CaptureWritesOneFilePerChange) {
  testkit::TempDir out;
  testkit::EnvVar capture("VXM_QUICK_CAPTURE", out.path().c_str());
  vxm_quick_lists l = lists_of(1, 3);
  draw(l);
  layer();
  layer();
  auto exists = [&](int n) {
    char name[32];
    std::snprintf(name, sizeof name, "/quick_%04d.ppm", n);
    struct stat st;
    return stat((out.path() + name).c_str(), &st) == 0 ? st.st_size : -1L;
  };
  // The header "P6", "384 312" and "255" with its line ends takes 15 bytes, then come three bytes
  // per pixel: 359439 in all.
  EXPECT_EQ(exists(1), long(15 + 384 * 312 * 3));
  EXPECT_EQ(exists(2), -1L);
  // A refresh with another list is a change: the next number.
  l.lists[0].count = 2;
  vxm_quick_refresh(&l);
  layer();
  EXPECT_GT(exists(2), 0);
}

// Collects the menu's typical states in one sheet to be looked at. Apart from the drawing calls
// succeeding and the sheet being written, nothing about the pictures is checked here.
TEST_F(QuickPicture, ReviewSheet) {
  use(true);
  testkit::ReviewSheet sheet(4, 2);
  auto add = [&](const std::string& caption, const std::vector<uint32_t>& p, int w = VXM_QUICK_WIDTH,
                 int h = VXM_QUICK_HEIGHT) {
    std::vector<uint8_t> rgba(size_t(w) * h * 4);
    for (size_t k = 0; k < size_t(w) * h; k++) {
      // The sheet takes bytes in the order red, green, blue, alpha, so the packed pixels are split
      // up by shifts.
      rgba[4 * k] = uint8_t(p[k] >> 16);
      rgba[4 * k + 1] = uint8_t(p[k] >> 8);
      rgba[4 * k + 2] = uint8_t(p[k]);
      rgba[4 * k + 3] = uint8_t(p[k] >> 24);
    }
    sheet.add(caption, w, h, rgba.data());
  };
  for (int n : {1, 2, 6}) {
    vxm_quick_lists l = lists_of(1, n);
    // Gives the neighbouring category 2 an entry of its own, so this picture shows a filled
    // neighbour instead of a default one.
    if (n == 6) l.lists[1].count = 1, l.lists[1].entries[0] = l.lists[0].entries[0];
    add(std::to_string(n) + (n == 1 ? " entry" : " entries"), draw(l));
    vxm_quick_close();
  }
  add("empty", draw(lists_of(3, 0)));
  vxm_quick_close();
  add("not ready", draw(lists_of(1, 4, 0)));
  vxm_quick_close();
  vxm_quick_lists bow = lists_of(2, 4);
  const char* kinds[4] = {"core", "fire", "plain", ""};
  for (int i = 0; i < 4; i++) std::snprintf(bow.lists[1].entries[i].ammunition, 5, "%s", kinds[i]);
  for (int i = 0; i < 4; i++) {
    bow.lists[1].current = i;
    add(std::string("bow, arrow ") + (kinds[i][0] ? kinds[i] : "none"), draw(bow));
    vxm_quick_close();
  }
  // "Already full": Confirm on an entry that cannot be used.
  vxm_quick_lists full = lists_of(4, 3);
  for (int i = 0; i < 3; i++) full.lists[3].entries[i].usable = 0;
  vxm_quick_open(&full);
  layer();
  vxm_quick_poll();  // arms Confirm
  vxm_shell shell = *vxm_shell_get();
  // Confirm is bound after the poll above has seen it released. The next poll then counts as a
  // fresh press on an entry with usable 0, which brings up the message.
  shell.bind_quick_state = [](const uint8_t*, uint32_t, const XboxInputState*) -> uint32_t { return 0x10; };
  vxm_shell_install(&shell);
  vxm_quick_poll();
  add("Already full", layer());
  vxm_quick_close();
  std::vector<uint32_t> cross(64 * 64);
  ASSERT_EQ(vxm_crosshair_picture(cross.data(), 64), 1);
  add("crosshair", cross, 64, 64);
  std::string error;
  EXPECT_NE(sheet.write("menus", "quick_menu", &error), "") << error;
}

}  // namespace
