// Readiness over the synthetic art laid into a synthetic guest the way the
// game keeps its textures: captures, pixel tests, retries on the settable
// clock, the switches and the dump.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "game/menus/menus.h"
#include "game/prompts/tests/pictures_fixture.h"
#include "tests/kit/temp_dir.h"

namespace gpt {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

TEST_F(PicturesTest, ReadyOnceAllSixAreCaptured) {
  lay_game_art();
  EXPECT_EQ(vxm_gp_poll(), 1);
  // One bit for each picture, at its index in vxm_gp_game_art: 1 + 2 + 4 + 8 + 16 + 32 = 63.
  EXPECT_EQ(vxm_gp_capture_flags, 63);
  EXPECT_EQ(vxm_gp_ready(), 1);
  EXPECT_EQ(vxm_gp_face_model.measured, 1);
  EXPECT_EQ(vxm_gp_game_art[VXM_GP_ART_FONT1].width, 256);
  EXPECT_EQ(vxm_gp_arena.count, 0);
  // From now on at once, whatever the guest holds.
  EXPECT_EQ(vxm_gp_poll(), 1);
  EXPECT_NE(vxm_gp_build("xbox/A"), nullptr);
}

// Clears the alpha of the single pixel at column 10, row 10, which is enough to have the face
// sheet rejected.
void clear_face_middle(int art, int w, int, uint8_t* rgba) {
  if (art == VXM_GP_ART_FACE) rgba[(10 * w + 10) * 4 + 3] = 0;
}

TEST_F(PicturesTest, RejectedFaceSheetIsTriedEveryFiveSeconds) {
  setenv("VXM_PROMPT_LOG", "1", 1);
  lay_game_art(clear_face_middle);
  // Each round moves the clock by 4999 + 1 = 5000 ms, so the next poll falls exactly on the end of
  // the wait and must try again.
  for (int round = 0; round < 3; round++) {
    CaptureStderr();
    EXPECT_EQ(vxm_gp_poll(), 0);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("[PROMPTS] the game's art not as expected (0x3e): tried again in 5 s\n"), std::string::npos)
        << log;
    EXPECT_EQ(vxm_gp_failures, round + 1);
    // Waiting: nothing is read until the 5 s are up.
    g_now += 4999;
    CaptureStderr();
    EXPECT_EQ(vxm_gp_poll(), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    g_now += 1;
  }
  // 0x3e is 63 without bit 1, the face sheet. The other five pictures stay captured while it is
  // retried, and the rejected canvas is not kept.
  EXPECT_EQ(vxm_gp_capture_flags, 0x3e);
  EXPECT_EQ(vxm_gp_game_art[VXM_GP_ART_FACE].pixels, nullptr);
}

void blank_a(int art, int, int, uint8_t* rgba) {
  if (art != VXM_GP_ART_FONT0) return;
  // The sheet is 256 wide with cells of 16 x 16, so this is column 15 of cell row 2.
  for (int y = 32; y < 48; y++)
    for (int x = 240; x < 256; x++) rgba[(y * 256 + x) * 4 + 3] = 0;
}
void blank_lower_a(int art, int, int, uint8_t* rgba) {
  if (art != VXM_GP_ART_FONT1) return;
  // Column 0 of cell row 5 in the second sheet.
  for (int y = 80; y < 96; y++)
    for (int x = 0; x < 16; x++) rgba[(y * 256 + x) * 4 + 3] = 0;
}

TEST_F(PicturesTest, FontSheetsNeedInkInTheirTestCell) {
  struct Case {
    void (*edit)(int, int, int, uint8_t*);
    int missing;
  } cases[] = {{blank_a, 16}, {blank_lower_a, 32}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // SetUp ran just once for both cases. Without this reset the second poll would still be
    // waiting, as the clock does not move, and flags and failures would carry over.
    vxm_gp_reset_for_tests();
    lay_game_art(c.edit);
    EXPECT_EQ(vxm_gp_poll(), 0);
    EXPECT_EQ(vxm_gp_capture_flags, 63 & ~c.missing);
    EXPECT_EQ(vxm_gp_failures, 1);
  }
}

// A sprite that is not there yet is normal while the game loads, so it adds no failure and the
// wait is 250 ms instead of 5 s.
TEST_F(PicturesTest, SpriteNotLoadedIsTriedAfterAQuarterSecond) {
  lay_game_art(nullptr, /*skip_small=*/true);
  EXPECT_EQ(vxm_gp_poll(), 0);
  EXPECT_EQ(vxm_gp_capture_flags, 63 & ~2);
  EXPECT_EQ(vxm_gp_failures, 0);
  lay_game_art();  // now it is loaded
  // 249 ms is still too early even though the sprite is now laid; the next millisecond completes
  // the wait.
  g_now += 249;
  EXPECT_EQ(vxm_gp_poll(), 0);
  g_now += 1;
  EXPECT_EQ(vxm_gp_poll(), 1);
}

TEST_F(PicturesTest, WrongSizeOrCellCountsOrWaits) {
  // A cell elsewhere in its texture waits 250 ms; a wrong size is a failure.
  lay_game_art();
  const uint32_t def = vxm_sprite_def(11);
  // Moves the top of the cell to half the texture, which in 32 rows is row 16. Expecting row 0
  // therefore fails, expecting row 16 succeeds, and -1 skips the comparison.
  testkit::put_guest_f32(def + 4, 0.5f);
  vxm_gp_canvas c{};
  EXPECT_EQ(vxm_gp_read_sprite(11, 32, 32, 0, 0, &c), 0);
  EXPECT_EQ(vxm_gp_failures, 0);
  EXPECT_EQ(vxm_gp_read_sprite(11, 32, 32, -1, 0, &c), 1);  // no check
  // A successful read hands over pixels that the caller has to free.
  std::free(c.pixels);
  c = {};
  EXPECT_EQ(vxm_gp_read_sprite(11, 32, 32, 0, 16, &c), 1);  // the cell's row as expected
  std::free(c.pixels);
  c = {};
  EXPECT_EQ(vxm_gp_read_sprite(12, 32, 32, 0, 0, &c), 0);
  // The count was 0 after the misplaced cell, so this one failure comes from the size of sprite
  // 12.
  EXPECT_EQ(vxm_gp_failures, 1);
  // The group laid above covers sprites 0 to 255, so 300 has no definition to read.
  EXPECT_EQ(vxm_gp_read_sprite(300, 32, 32, 0, 0, &c), 0);  // no definition
}

TEST_F(PicturesTest, PromptsOffEvenWhenEmpty) {
  // Being set is what counts, not the value: an empty string switches the prompts off too.
  setenv("VXM_GAME_PROMPTS_OFF", "", 1);
  lay_game_art();
  EXPECT_EQ(vxm_gp_poll(), 0);
  // Longer than both the 250 ms and the 5 s wait, so a poll that was merely waiting would read the
  // art now.
  g_now += 10000;
  EXPECT_EQ(vxm_gp_poll(), 0);
  EXPECT_EQ(vxm_gp_capture_flags, 0);
  EXPECT_EQ(vxm_gp_ready(), 0);
}

TEST_F(PicturesTest, DumpWritesEveryListedName) {
  testkit::TempDir dir;
  setenv("VXM_PROMPT_DUMP", dir.path().c_str(), 1);
  lay_game_art();
  CaptureStderr();
  EXPECT_EQ(vxm_gp_poll(), 1);
  EXPECT_NE(GetCapturedStderr().find("[PROMPTS] made from the game's textures, written to " + dir.path() + "\n"),
            std::string::npos);
  std::vector<std::string> names = {"ps/Cross", "nx/ZR", "xbox/Dpad_Right", "keys/Tab_E", "keys/Blank",
                                    "keys/Z",   "keys/9", "keys/F1",        "keys/F12",   "keys/PrintScreen",
                                    "keys/Space", "label/Mouse 4"};
  for (const std::string& n : names) {
    struct stat st{};
    EXPECT_EQ(stat((dir.path() + "/" + n + "_4x.png").c_str(), &st), 0) << n;
  }
  int files = 0;
  for (const char* sub : {"ps", "nx", "xbox", "keys", "label"}) {
    const std::string cmd = "ls '" + dir.path() + "/" + sub + "' | wc -l";
    FILE* f = popen(cmd.c_str(), "r");
    int n = 0;
    ASSERT_EQ(fscanf(f, "%d", &n), 1);
    pclose(f);
    files += n;
  }
  // Written-out names, letters and digits, function keys, named keys and one label: 125 files. A
  // picture added to the dump changes this sum.
  EXPECT_EQ(files, 49 + 36 + 12 + 27 + 1);
  // A dump also starts the touch-control thread, which dumps its pieces.
  for (int i = 0; i < 2400 && !vxm_gp_touch_finished_for_tests(); i++) usleep(50000);
  // The loop above allows 2400 waits of 50 ms, two minutes in all. The thread has to be done
  // before its files are checked and before dir goes out of scope.
  ASSERT_EQ(vxm_gp_touch_finished_for_tests(), 1);
  struct stat st{};
  for (const char* piece : {"button_a", "dpad_east_lit", "hide_on_lit"})
    EXPECT_EQ(stat((dir.path() + "/touch/touch_" + piece + ".png").c_str(), &st), 0) << piece;
  vxm_gp_touch_reset_for_tests();
}

}  // namespace
}  // namespace gpt
