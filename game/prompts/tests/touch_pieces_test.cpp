// The touch-control pieces: sizes, the lit arms, the two icons drawn from
// generator-made HUD sprites (a swirl with a halo, a flame on a disc), their
// fallbacks, and the thread that makes and keeps them.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "game/integration/game.h"
#include "game/prompts/tests/pictures_fixture.h"
#include "tests/kit/child.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/game/review_sheet.h"
#include "tests/kit/temp_dir.h"

namespace gpt {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Draws a swirl and a flame into a generated "demo.afs", has the touch pieces composed from it,
// and judges the result by counting colours and comparing with a plain round button. The earlier
// tests call vxm_gp_touch_compose on their own thread and look straight into the made slots. The
// later ones set a save folder, start the detached thread and wait for its finished flag before
// they look at messages, files or pieces. The last test repeats save, read and dump in child
// processes.
struct Rgb {
  uint8_t r, g, b;
};

// Point in polygon by crossings; the test's own, apart from the pieces' code.
bool inside(const std::vector<std::pair<double, double>>& poly, double x, double y) {
  bool in = false;
  // j trails i and begins at the last point, so the edge that closes the outline is tested too.
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const auto [ax, ay] = poly[j];
    const auto [bx, by] = poly[i];
    // One end must be above y and the other not, so a corner at exactly y is not counted twice,
    // and a level edge is skipped before its zero height could divide.
    if ((ay > y) != (by > y) && x < ax + (y - ay) / (by - ay) * (bx - ax)) in = !in;
  }
  return in;
}

double distance_to(const std::vector<std::pair<double, double>>& poly, double x, double y) {
  double best = 1e9;
  for (size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
    const auto [ax, ay] = poly[j];
    const auto [bx, by] = poly[i];
    const double dx = bx - ax, dy = by - ay;
    // The foot of the perpendicular as a fraction of the edge, held to 0..1 so that points beyond
    // an end measure to that end. Two equal neighbouring points would make the divisor 0, so
    // outlines must not repeat a point.
    const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    best = std::min(best, std::hypot(x - ax - t * dx, y - ay - t * dy));
  }
  return best;
}

// Four cubic Bezier curves joined end to end, flattened to 80 points in sprite pixels.
std::vector<std::pair<double, double>> swirl() {
  static const double seg[4][4][2] = {
      {{14.1, 6.825}, {10.92, 8.344}, {2.218, 13.967}, {2.846, 18.989}},
      {{2.846, 18.989}, {3.711, 25.901}, {15.244, 25.211}, {22.396, 20.739}},
      {{22.396, 20.739}, {15.773, 20.145}, {8.66, 15.345}, {9.858, 12.296}},
      {{9.858, 12.296}, {10.73, 10.078}, {13.007, 8.127}, {14.1, 6.825}}};
  std::vector<std::pair<double, double>> out;
  for (const auto& s : seg)
    for (int k = 0; k < 20; k++) {
      // t stops at 0.95: the curve's end is the next curve's t = 0, and the last end is the very
      // first point. No point comes twice, as distance_to needs.
      const double t = k / 20.0, u = 1 - t;
      out.push_back({u * u * u * s[0][0] + 3 * u * u * t * s[1][0] + 3 * u * t * t * s[2][0] + t * t * t * s[3][0],
                     u * u * u * s[0][1] + 3 * u * u * t * s[1][1] + 3 * u * t * t * s[2][1] + t * t * t * s[3][1]});
    }
  return out;
}

// The flame's outline, or with false the smaller core inside it; both in pixels of a sprite whose
// left edge is 0.
std::vector<std::pair<double, double>> flame(bool outer) {
  static const double o[29][2] = {{14.6, 26.5}, {10.9, 25.5}, {8.4, 22.8},  {7.7, 19.6},  {8.2, 16.4},  {9.2, 12.6},
                                  {10.0, 15.2}, {10.6, 17.4}, {10.1, 13.6}, {10.6, 10.8}, {12.2, 8.2},  {13.1, 5.0},
                                  {13.9, 1.0},  {14.8, 4.2},  {15.7, 6.5},  {17.3, 5.3},  {18.5, 3.0},  {18.7, 6.2},
                                  {19.1, 9.0},  {20.6, 11.2}, {20.9, 14.0}, {20.4, 18.4}, {21.4, 15.5}, {22.8, 12.3},
                                  {23.7, 16.0}, {23.9, 19.5}, {23.0, 22.8}, {20.6, 25.2}, {17.8, 26.3}};
  static const double in[10][2] = {{13.9, 14.3}, {15.5, 16.3}, {16.6, 18.8}, {16.8, 21.2}, {16.1, 23.1},
                                   {14.7, 23.8}, {13.5, 22.8}, {13.1, 20.6}, {13.3, 18.0}, {13.7, 16.0}};
  std::vector<std::pair<double, double>> out;
  if (outer)
    for (const auto& p : o) out.push_back({p[0], p[1]});
  else
    for (const auto& p : in) out.push_back({p[0], p[1]});
  return out;
}

constexpr Rgb kFlame = {250, 120, 30}, kCore = {255, 230, 120}, kDisc = {40, 50, 110};

// "demo.afs" with "game.spr": sprite 58 the swirl (white, halo colour
// around it), sprite 69 the flame on a disc; swirl_w wide for sprite 58.
void write_demo(const std::string& folder, Rgb halo, int swirl_w = 28, int swirl_h = 28) {
  testkit::XprTexture tex;
  tex.log_width = 7;
  tex.log_height = 5;
  // Index 0 with palette entry 0 is fully transparent, the ground for all that is not drawn.
  tex.indexes.assign(128 * 32, 0);
  tex.palette.assign(256, 0);
  auto argb = [](Rgb c, uint32_t a) { return a << 24 | uint32_t(c.r) << 16 | uint32_t(c.g) << 8 | c.b; };
  tex.palette[1] = argb({255, 255, 255}, 255);
  // The halo fades outward in four steps, with alpha 255, 195, 135 and 75.
  for (int k = 0; k < 4; k++) tex.palette[2 + k] = argb(halo, 255 - 60 * k);
  tex.palette[10] = argb(kDisc, 255);
  tex.palette[11] = argb(kFlame, 255);
  tex.palette[12] = argb(kCore, 255);
  const auto s = swirl(), fo = flame(true), fi = flame(false);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 128; x++) {
      uint8_t& i = tex.indexes[y * 128 + x];
      // Pixels are judged at their centres, in the same units as the outlines.
      const double cx = x + 0.5, cy = y + 0.5;
      if (x < 32) {
        // Inside wins over the halo. Outside, the whole part of the distance picks the step: 2.6
        // pixels away gives index 4, alpha 135.
        if (inside(s, cx, cy)) i = 1;
        else if (const double d = distance_to(s, cx, cy); d < 4) i = uint8_t(2 + int(d));
      } else if (x < 64) {
        // The second sprite begins at column 32, while its outlines begin at 0.
        const double fx = cx - 32;
        if (std::hypot(fx - 16, cy - 16) < 15.5) i = 10;
        // Drawn after the disc, so that flame and core cover it.
        if (inside(fo, fx, cy)) i = inside(fi, fx, cy) ? 12 : 11;
      }
    }
  // Records 0 to 69; the ones no test draws get a tiny rectangle just to keep 58 and 69 at their
  // places.
  std::vector<testkit::XprSprite> sprites(70, testkit::XprSprite{0, 0, 0.1f, 0.1f, 0});
  sprites[58] = {0, 0, float(swirl_w), float(swirl_h), 0};
  if (swirl_w <= 1) sprites[58] = {0, 0, 0.25f, 0.875f, 0};
  // Left, top, right and bottom in the texture, hence a sprite 32 wide and 28 high.
  sprites[69] = {32, 0, 64, 28, 0};
  const testkit::XprSheet sheet = testkit::xpr_build(sprites, {tex});
  const std::vector<uint8_t> afs = testkit::afs_build({{"game.spr", sheet.bytes}});
  FILE* f = fopen((folder + "/demo.afs").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fwrite(afs.data(), 1, afs.size(), f);
  fclose(f);
}

class TouchPiecesTest : public PicturesTest {
 protected:
  void SetUp() override {
    PicturesTest::SetUp();
    vxm_gp_touch_reset_for_tests();
    // Set before anything is composed, so "demo.afs" is looked for in this test's own folder; a
    // test that writes none gets the fallbacks.
    vxm_game_file_set_dir(game_.path().c_str());
    make_ready();
  }
  void TearDown() override {
    // Frees the made pieces. Tests that started the thread have waited for its finished flag by
    // now, since the thread uses these same slots.
    vxm_gp_touch_reset_for_tests();
    vxm_game_file_set_dir("");
    unsetenv("VXM_TOUCH_ART");
    PicturesTest::TearDown();
  }
  // Looks into the made slot without the made flag, which only the thread sets. After a direct
  // vxm_gp_touch_compose, vxm_gp_touch would still return null.
  const vxm_gp_touch_piece& piece(int i) { return *vxm_gp_touch_made_piece_for_tests(i); }
  testkit::TempDir game_;
};

// Rows from the top without padding, four bytes a pixel; x and y are not checked.
const uint8_t* at(const vxm_gp_touch_piece& p, int x, int y) { return p.pixels + (size_t(y) * p.width + x) * 4; }

// The plain variant-2 round button as bytes.
std::vector<uint8_t> plain_button() {
  // The mode is global, so it is put back to 0 straight after the picture is made.
  vxm_gp_high_mode = 1;
  vxm_gp_picture p = vxm_gp_to_bytes(vxm_gp_small_round(22, 2, 384));
  vxm_gp_high_mode = 0;
  // The byte picture does not live in the arena: it is read after this release and then given to
  // free.
  vxm_gp_arena_release();
  std::vector<uint8_t> out(p.pixels, p.pixels + 384 * 384 * 4);
  free(p.pixels);
  return out;
}

// Compares as many bytes as plain holds, so the piece must be at least 384 x 384.
bool same_as(const vxm_gp_touch_piece& p, const std::vector<uint8_t>& plain) {
  return std::equal(plain.begin(), plain.end(), p.pixels);
}

TEST_F(TouchPiecesTest, SizesArmsAndTheGameIcons) {
  write_demo(game_.path(), {255, 40, 40});
  vxm_gp_touch_compose();
  EXPECT_EQ(vxm_gp_touch_incomplete, 0);
  // Composing must give back its scratch memory and the drawing mode, or later drawing would start
  // from changed state.
  EXPECT_EQ(vxm_gp_arena.count, 0);
  EXPECT_EQ(vxm_gp_high_mode, 0);
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    SCOPED_TRACE(vxm_gp_touch_names[i]);
    // Pieces 29 to 32 are the lit arms, half the side of the others.
    const int side = (i >= 29 && i <= 32) ? 192 : 384;
    ASSERT_NE(piece(i).pixels, nullptr);
    EXPECT_EQ(piece(i).width, side);
    EXPECT_EQ(piece(i).height, side);
  }
  // Each lit arm is transparent outside its arm, and shows it.
  static const int kDir[4][2] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
  // The order up, down, left, right follows pieces 29 to 32: north, south, west, east.
  for (int arm = 0; arm < 4; arm++) {
    SCOPED_TRACE(arm);
    const int dx = kDir[arm][0], dy = kDir[arm][1];
    int shown = 0;
    for (int wy = 0; wy < 192; wy++)
      for (int wx = 0; wx < 192; wx++) {
        // The small picture is a window on the 384 wide cross, its middle moved 128 from the
        // centre at 192. For the upper arm x = wx + 96 and y = wy - 32, so the window's middle
        // (96, 96) is (192, 64) on the cross.
        const int x = wx + 96 + 128 * dx, y = wy + 96 + 128 * dy;
        // The first part is the distance sideways from the arm's axis, the second the distance
        // outward from the centre. For (192, 64) on the upper arm these are 0 and 128, well
        // inside.
        const bool in_arm = std::abs((x - 192) * dy - (y - 192) * dx) < 58 && (x - 192) * dx + (y - 192) * dy > 30;
        const uint8_t a = at(piece(29 + arm), wx, wy)[3];
        if (!in_arm) {
          EXPECT_EQ(a, 0) << wx << "," << wy;
        }
        // Counting nearly opaque pixels keeps an empty picture from passing the transparency
        // check.
        shown += a > 200;
      }
    EXPECT_GT(shown, 1000);
  }
  // Windjump: red just outside the white swirl, white inside it.
  const vxm_gp_touch_piece& wind = piece(37);
  int red = 0, white = 0;
  for (int y = 0; y < 384; y++)
    for (int x = 0; x < 384; x++) {
      const uint8_t* p = at(wind, x, y);
      // Strong red with little green and blue, which leaves out white and grey pixels.
      red += p[0] > 180 && p[1] < 110 && p[2] < 110;
      white += p[0] > 245 && p[1] > 245 && p[2] > 245;
    }
  EXPECT_GT(red, 2000);
  EXPECT_GT(white, 2000);
  // Ninpo: another picture than the plain button inside the flame, the same
  // one outside the disc.
  const std::vector<uint8_t> plain = plain_button();
  const vxm_gp_touch_piece& ninpo = piece(39);
  const auto fo = flame(true);
  int differ = 0, flame_pixels = 0;
  for (int y = 0; y < 384; y++)
    for (int x = 0; x < 384; x++) {
      const size_t i = (size_t(y) * 384 + x) * 4;
      const double r = std::hypot(x + 0.5 - 192, y + 0.5 - 192);
      if (r > 141.8) {
        // ASSERT ends the test at the first differing pixel instead of reporting thousands.
        ASSERT_EQ(std::vector<uint8_t>(ninpo.pixels + i, ninpo.pixels + i + 4),
                  std::vector<uint8_t>(plain.begin() + i, plain.begin() + i + 4))
            << x << "," << y;
      }
    }
  // The flame's middle: sprite (15, 18) maps near the piece's centre.
  for (int y = 150; y < 250; y++)
    for (int x = 150; x < 230; x++) {
      const size_t i = (size_t(y) * 384 + x) * 4;
      flame_pixels++;
      // Red alone is compared, and a difference of up to 20 is not counted as a change.
      differ += std::abs(int(ninpo.pixels[i]) - int(plain[i])) > 20;
    }
  // The rectangle has 80 x 100 = 8000 pixels, so more than 2666 must differ.
  EXPECT_GT(differ, flame_pixels / 3);
  (void)fo;
  testkit::ReviewSheet sheet(9, 1);
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++)
    sheet.add(vxm_gp_touch_names[i], piece(i).width, piece(i).height, piece(i).pixels);
  std::string error;
  const std::string path = sheet.write("prompts", "touch_pieces", &error);
  ASSERT_FALSE(path.empty()) << error;
  printf("review sheet: %s\n", path.c_str());
}

TEST_F(TouchPiecesTest, HaloColourComesFromTheSprite) {
  // The default blue-green is used only without samples; a blue halo makes
  // blue where red made red.
  write_demo(game_.path(), {40, 40, 255});
  vxm_gp_touch_compose();
  int blue = 0, red = 0;
  for (int y = 0; y < 384; y++)
    for (int x = 0; x < 384; x++) {
      const uint8_t* p = at(piece(37), x, y);
      // Red under 110 keeps the white swirl from being counted as blue.
      blue += p[2] > 180 && p[0] < 110;
      red += p[0] > 180 && p[1] < 110 && p[2] < 110;
    }
  EXPECT_GT(blue, 2000);
  EXPECT_EQ(red, 0);
}

TEST_F(TouchPiecesTest, FallbacksToThePlainButton) {
  // Made once before the loop; the bytes are a copy, so the resets below do not touch them.
  const std::vector<uint8_t> plain = plain_button();
  struct Case {
    const char* what;
    bool demo;
    int swirl_w, swirl_h;
    int incomplete;
  } cases[] = {{"no demo.afs", false, 0, 0, 1}, {"65 x 20 sprite", true, 65, 20, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the slots before the next compose, because storing a piece does not free what the
    // slot held.
    vxm_gp_touch_reset_for_tests();
    remove((game_.path() + "/demo.afs").c_str());
    if (c.demo) write_demo(game_.path(), {255, 40, 40}, c.swirl_w, c.swirl_h);
    vxm_gp_touch_compose();
    // A missing file marks the set incomplete, which keeps it from being saved. A sprite of unfit
    // size falls back too, but the set still counts as complete.
    EXPECT_EQ(vxm_gp_touch_incomplete, c.incomplete);
    EXPECT_TRUE(same_as(piece(37), plain));
    // With the file present sprite 69 is still usable, so piece 39 need not be plain there.
    if (!c.demo) {
      EXPECT_TRUE(same_as(piece(39), plain));
    }
  }
}

TEST_F(TouchPiecesTest, DiskSpriteFollowsTheSheet) {
  write_demo(game_.path(), {255, 40, 40});
  const vxm_gp_canvas s = vxm_gp_disk_sprite(69);
  EXPECT_EQ(s.width, 32);
  EXPECT_EQ(s.height, 28);
  // Pixel centre (3.5, 14.5) lies about 12.6 from the disc's middle (16, 16), within its radius of
  // 15.5; the flame begins at 7.7.
  const float* p = s.pixels + (14 * 32 + 3) * 4;  // on the disc, left of the flame
  EXPECT_NEAR(p[2], kDisc.b / 255.0, 1e-6);
  // The sheet has 70 records, so 70 is the first number past the end.
  EXPECT_EQ(vxm_gp_disk_sprite(70).width, 0);  // no such record
  // The largest 32-bit number, to catch an index check that overflows or takes it as -1.
  EXPECT_EQ(vxm_gp_disk_sprite(0xFFFFFFFF).width, 0);
}

// Waits for the detached thread: the made flag, then its last file.
bool wait_for(const std::function<bool()>& done) {
  // Up to 2400 waits of 50 ms, so about two minutes before giving up; done is asked once more at
  // the end.
  for (int i = 0; i < 2400 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return done();
}

bool exists(const std::string& path) {
  // True for a folder as well as for a file.
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

TEST_F(TouchPiecesTest, ThreadMakesSavesAndTheNextStartReads) {
  write_demo(game_.path(), {255, 40, 40});
  testkit::TempDir save;
  const std::string folder = save.path() + "/touch-art";
  setenv("VXM_TOUCH_ART", "1", 1);
  // The save folder is still empty: this only records where to save, and nothing is read.
  vxm_gp_touch_saved(save.path().c_str());
  EXPECT_EQ(vxm_gp_touch("button_a"), nullptr);
  // Capturing begins before the thread does, since the message comes from the thread.
  CaptureStderr();
  ASSERT_NE(vxm_gp_touch_start(), 0ul);
  EXPECT_EQ(vxm_gp_touch_start(), 0ul);  // once
  // The finished flag is the thread's last store, after saving, so from here on the files are
  // complete and the pieces may be read and reset.
  ASSERT_TRUE(wait_for(vxm_gp_touch_finished_for_tests));
  EXPECT_NE(GetCapturedStderr().find("[PROMPTS] touch pieces saved in " + folder + "\n"), std::string::npos);
  std::vector<std::vector<uint8_t>> made;
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    const vxm_gp_touch_piece* p = vxm_gp_touch(vxm_gp_touch_names[i]);
    ASSERT_NE(p, nullptr);
    // A copy, because the reset before the second read frees these pixels.
    made.emplace_back(p->pixels, p->pixels + size_t(p->width) * p->height * 4);
    // An independent decoder agrees on size and channels.
    const std::string cmd = "identify -format '%w %h %[channels]' '" + folder + "/" + vxm_gp_touch_names[i] + ".png'";
    // Needs the identify program on the path; without its output the fgets check fails.
    FILE* f = popen(cmd.c_str(), "r");
    char out[64] = {};
    ASSERT_NE(fgets(out, sizeof out, f), nullptr);
    pclose(f);
    const std::string want = std::to_string(p->width) + " " + std::to_string(p->height) + " srgba";
    EXPECT_EQ(std::string(out), want) << vxm_gp_touch_names[i];
  }
  // The next start: read back byte for byte.
  vxm_gp_touch_reset_for_tests();
  CaptureStderr();
  // Stands in for a new start: the reset cleared the folder name, so the saved files are read this
  // time.
  vxm_gp_touch_saved(save.path().c_str());
  EXPECT_EQ(GetCapturedStderr(), "[PROMPTS] touch pieces read from " + folder + "\n");
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    const vxm_gp_touch_piece* p = vxm_gp_touch(vxm_gp_touch_names[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(p->pixels, p->pixels + size_t(p->width) * p->height * 4), made[i]);
  }
  EXPECT_EQ(vxm_gp_touch_start(), 0ul);  // read, no dump: not made again
}

TEST_F(TouchPiecesTest, FailedWriteLeavesNoVersionLine) {
  write_demo(game_.path(), {255, 40, 40});
  testkit::TempDir save;
  const std::string folder = save.path() + "/touch-art";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((folder + "/dpad.png").c_str(), 0755), 0);  // piece 28's place
  setenv("VXM_TOUCH_ART", "1", 1);
  vxm_gp_touch_saved(save.path().c_str());
  CaptureStderr();
  ASSERT_NE(vxm_gp_touch_start(), 0ul);
  ASSERT_TRUE(wait_for(vxm_gp_touch_finished_for_tests));
  EXPECT_NE(GetCapturedStderr().find("[PROMPTS] touch piece " + folder +
                                     "/dpad.png not saved (disk full?): made again next start\n"),
            std::string::npos);
  // The version line is written last, and the save stopped at piece 28.
  EXPECT_FALSE(exists(folder + "/version.txt"));
  // Piece 29 comes right after the blocked one, so its absence shows that the first failure ends
  // the save.
  EXPECT_FALSE(exists(folder + "/dpad_north_lit.png"));
}

TEST_F(TouchPiecesTest, IncompletePiecesAreNotSaved) {
  testkit::TempDir save;  // no demo.afs
  setenv("VXM_TOUCH_ART", "1", 1);
  vxm_gp_touch_saved(save.path().c_str());
  ASSERT_NE(vxm_gp_touch_start(), 0ul);
  ASSERT_TRUE(wait_for(vxm_gp_touch_finished_for_tests));
  EXPECT_EQ(vxm_gp_touch_incomplete, 1);
  // The fallback pieces are still handed out for this run; they are just not kept.
  EXPECT_NE(vxm_gp_touch("windjump"), nullptr);
  // Not even the folder appears, because it is made as the first step of saving.
  EXPECT_FALSE(exists(save.path() + "/touch-art"));
}

TEST_F(TouchPiecesTest, NoThreadWithoutTheFolderOrADump) {
  // Readiness starts nothing without VXM_TOUCH_ART and VXM_PROMPT_DUMP.
  vxm_gp_touch_after_ready();
  EXPECT_EQ(vxm_gp_touch_made_for_tests(), 0);
  for (const char* name : {"button_a", "nub_lit", "pad"}) EXPECT_EQ(vxm_gp_touch(name), nullptr);
  // Not ready: vxm_gp_touch_start starts nothing either.
  vxm_gp_state = 0;
  // A refused start does not use up the single start allowed.
  EXPECT_EQ(vxm_gp_touch_start(), 0ul);
}

// Two starts of the program: the first makes and saves, the second reads and
// starts no thread, unless a dump is asked for.
TEST_F(TouchPiecesTest, CrossStart) {
  write_demo(game_.path(), {255, 40, 40});
  testkit::TempDir save, dump;
  const std::string dir = save.path(), dump_dir = dump.path();
  setenv("VXM_TOUCH_ART", "1", 1);
  // The parent process never sets the touch folder itself. The child's return value tells which
  // step failed: 2 for reading or starting, 3 for what follows.
  const testkit::ChildResult first = testkit::run_child(
      [&] {
        vxm_gp_touch_saved(dir.c_str());
        if (!vxm_gp_touch_start()) return 2;
        // version.txt exists only when all the pieces were written before it.
        return wait_for(vxm_gp_touch_finished_for_tests) && exists(dir + "/touch-art/version.txt") ? 0 : 3;
      },
      120);
  ASSERT_EQ(first.status, 0) << first.output;
  const testkit::ChildResult second = testkit::run_child([&] {
    vxm_gp_touch_saved(dir.c_str());
    if (!vxm_gp_touch_read_flag) return 2;
    // The pieces were read and no dump is asked for, so there is nothing left to make.
    return vxm_gp_touch_start() == 0 ? 0 : 3;
  });
  EXPECT_EQ(second.status, 0) << second.output;
  setenv("VXM_PROMPT_DUMP", dump_dir.c_str(), 1);
  const testkit::ChildResult third = testkit::run_child(
      [&] {
        vxm_gp_reset_for_tests();  // the dump switch is read afresh
        // The reset clears readiness as well, and vxm_gp_touch_start wants the state to be 1.
        vxm_gp_state = 1;
        vxm_gp_touch_saved(dir.c_str());
        // Both must hold: the saved pieces are read, and the dump still makes the thread compose a
        // new set.
        if (!vxm_gp_touch_read_flag || !vxm_gp_touch_start()) return 2;
        // hide_on_lit is the last name in the table, so its file shows that the dump ran to the
        // end.
        return wait_for(vxm_gp_touch_finished_for_tests) && exists(dump_dir + "/touch/touch_hide_on_lit.png") ? 0 : 3;
      },
      120);
  unsetenv("VXM_PROMPT_DUMP");
  EXPECT_EQ(third.status, 0) << third.output;
}

}  // namespace
}  // namespace gpt
