// Reading the touch-control pieces kept in the save folder: the version
// line, every piece's file and sides, the header check before decoding, and
// handing pieces out by name.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/prompts/pictures_private.h"
#include "tests/kit/temp_dir.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Saves a full set of small generated pictures with a matching version line, has
// vxm_gp_touch_saved read the folder, then compares its stderr line, the read flag and the
// pictures vxm_gp_touch hands out. The fixture resets the module's globals around each test,
// because the folder name sticks once set and a later read would return at once. One test spoils a
// single file per round and expects no piece to be kept. The last test stands apart and checks
// what vxm_gp_write_file leaves on disk.
class TouchCacheTest : public ::testing::Test {
 public:
  void SetUp() override {
    vxm_gp_touch_reset_for_tests();
    setenv("VXM_TOUCH_ART", "1", 1);
    folder_ = dir_.path() + "/touch-art";
  }
  void TearDown() override {
    vxm_gp_touch_reset_for_tests();
    unsetenv("VXM_TOUCH_ART");
  }
  // Every piece a w x h picture whose bytes depend on the piece, and the
  // version line.
  void save_all(int w = 16, int h = 12) {
    for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
      std::vector<uint8_t> rgba(size_t(w) * h * 4);
      // 13 is odd, so i * 13 modulo 256 differs for all 45 pieces and a mixed-up slot shows: byte
      // 0 is 0 for piece 0 and 13 for piece 1.
      for (size_t k = 0; k < rgba.size(); k++) rgba[k] = uint8_t(k * 7 + i * 13);
      vxm_gp_save_png(folder_.c_str(), (std::string(vxm_gp_touch_names[i]) + ".png").c_str(), w, h, rgba.data());
      made_.push_back(rgba);
    }
    char line[64];
    vxm_gp_touch_version_line(line, sizeof line);
    // Written after the pictures, since write_text opens a file in the folder but does not make
    // the folder.
    write_text("version.txt", line);
  }
  void write_text(const std::string& name, const std::string& text) {
    FILE* f = fopen((folder_ + "/" + name).c_str(), "wb");
    // A failed ASSERT leaves this helper only; the calling test goes on.
    ASSERT_NE(f, nullptr);
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  std::string read() {
    CaptureStderr();
    vxm_gp_touch_saved(dir_.path().c_str());
    return GetCapturedStderr();
  }
  testkit::TempDir dir_;
  std::string folder_;
  std::vector<std::vector<uint8_t>> made_;
};

TEST_F(TouchCacheTest, SavedPiecesReadBackByName) {
  save_all();
  EXPECT_EQ(read(), "[PROMPTS] touch pieces read from " + folder_ + "\n");
  ASSERT_EQ(vxm_gp_touch_read_flag, 1);
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    const vxm_gp_touch_piece* p = vxm_gp_touch(vxm_gp_touch_names[i]);
    ASSERT_NE(p, nullptr) << vxm_gp_touch_names[i];
    EXPECT_EQ(p->width, 16);
    EXPECT_EQ(p->height, 12);
    EXPECT_EQ(std::vector<uint8_t>(p->pixels, p->pixels + 16 * 12 * 4), made_[i]) << vxm_gp_touch_names[i];
  }
  // Names must match whole and in case: a trailing space, a prefix or capitals find nothing.
  for (const char* name : {"button", "button_a ", "dpad_up_lit", "", "BUTTON_A"}) EXPECT_EQ(vxm_gp_touch(name), nullptr);
  EXPECT_EQ(vxm_gp_touch(nullptr), nullptr);
  // Once only: the folder is set now.
  EXPECT_EQ(read(), "");
}

TEST_F(TouchCacheTest, AnythingAmissMakesAllAgain) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas capture nothing and get the fixture as their
    // argument.
    void (*spoil)(TouchCacheTest*);
    const char* message;  // %s: the folder or the spoilt piece's path
  } cases[] = {
      {"foreign version", [](TouchCacheTest* t) { t->write_text("version.txt", "vxm touch art 8, 45 pieces, 1.0.8\n"); },
       "[PROMPTS] touch pieces in %s of another version: made again\n"},
      {"empty version file", [](TouchCacheTest* t) { t->write_text("version.txt", ""); },
       "[PROMPTS] touch pieces in %s of another version: made again\n"},
      {"4 x 4 piece",
       [](TouchCacheTest* t) {
         // A well-formed PNG, but sides of 4 are under the least side of 8. nub_lit is piece 25,
         // so 25 pieces are decoded before it and have to be released.
         std::vector<uint8_t> px(4 * 4 * 4, 200);
         vxm_gp_save_png(t->folder_.c_str(), "nub_lit.png", 4, 4, px.data());
       },
       "[PROMPTS] touch piece %s/nub_lit.png not read: made again\n"},
      {"file of 8 MiB",
       [](TouchCacheTest* t) { t->write_text("nub_lit.png", std::string(8 * 1024 * 1024, 'x')); },
       "[PROMPTS] touch piece %s/nub_lit.png not read: made again\n"},
      {"empty file", [](TouchCacheTest* t) { t->write_text("nub_lit.png", ""); },
       "[PROMPTS] touch piece %s/nub_lit.png not read: made again\n"},
      {"missing piece", [](TouchCacheTest* t) { remove((t->folder_ + "/hide_on_lit.png").c_str()); },
       "[PROMPTS] touch piece %s/hide_on_lit.png not read: made again\n"},
      // A header claiming 60000 x 60000: refused before anything is decoded.
      {"huge sides in the header",
       [](TouchCacheTest* t) {
         std::string png = "\x89PNG\r\n\x1A\n";
         // The length 21 is given because the literal holds zero bytes. Width and height land at
         // offsets 16 and 20 of the file, each 0xEA60 = 60000, far over the limit of 1024.
         png += std::string("\0\0\0\x0DIHDR\0\0\xEA\x60\0\0\xEA\x60\x08\x06\0\0\0", 21);
         png += std::string(4, '\0') + std::string(64, 'z');
         t->write_text("nub_lit.png", png);
       },
       "[PROMPTS] touch piece %s/nub_lit.png not read: made again\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the folder name left by the round before; save_all then writes good files over the
    // spoilt one.
    vxm_gp_touch_reset_for_tests();
    save_all();
    c.spoil(this);
    char expected[600];
    snprintf(expected, sizeof expected, c.message, folder_.c_str());
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(vxm_gp_touch_read_flag, 0);
    EXPECT_EQ(vxm_gp_touch("button_a"), nullptr);
    EXPECT_EQ(vxm_gp_touch_read[0].pixels, nullptr);  // released
  }
}

TEST_F(TouchCacheTest, OnlyWithTheSwitchAndAFolder) {
  save_all();
  unsetenv("VXM_TOUCH_ART");
  EXPECT_EQ(read(), "");
  // The refused call leaves the folder unset, so the read further down can still succeed.
  EXPECT_EQ(vxm_gp_touch_folder[0], 0);
  EXPECT_EQ(vxm_gp_touch("button_a"), nullptr);
  setenv("VXM_TOUCH_ART", "", 1);  // any value counts
  vxm_gp_touch_saved("");
  vxm_gp_touch_saved(nullptr);
  EXPECT_EQ(vxm_gp_touch_folder[0], 0);
  EXPECT_NE(read(), "");
  EXPECT_EQ(vxm_gp_touch_read_flag, 1);
}

TEST(GpFiles, WriteFileLeavesNoTemporary) {
  testkit::TempDir dir;
  const std::string path = dir.path() + "/a.bin";
  const uint8_t bytes[5] = {1, 2, 3, 4, 5};
  EXPECT_EQ(vxm_gp_write_file(path.c_str(), bytes, 5), 1);
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0);
  // A folder standing where the file goes: the rename fails, nothing stays.
  const std::string blocked = dir.path() + "/b.bin";
  ASSERT_EQ(mkdir(blocked.c_str(), 0755), 0);
  EXPECT_EQ(vxm_gp_write_file(blocked.c_str(), bytes, 5), 0);
  EXPECT_NE(stat((blocked + ".tmp").c_str(), &st), 0);
  // Missing parent folders count as a failure; they are not made.
  EXPECT_EQ(vxm_gp_write_file((dir.path() + "/no/such/c.bin").c_str(), bytes, 5), 0);
}

}  // namespace
