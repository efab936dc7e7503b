// The embedded icon and its install under a temporary XDG data folder.
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/ui.h"

namespace {

class Icon : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vxm-icon-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* v : {"VXM_NO_ICON", "VXM_TEST_HIDDEN", "VXM_ICON_REFRESH", "VXM_ICON_DUMP"})
      unsetenv(v);
    setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string png(int size) const {
    return dir_ + "/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
           "/apps/vexmoor.png";
  }
  std::string version_file() const { return dir_ + "/icons/hicolor/256x256/apps/vexmoor.version"; }
  std::string version() const {
    std::ifstream in(version_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Decoded size of a written PNG, 0 when missing.
  static int png_size(const std::string& path) {
    int w = 0, h = 0, n = 0;
    if (!stbi_info(path.c_str(), &w, &h, &n)) return 0;
    return w == h ? w : -1;
  }
  std::string dir_;
};

// Guards the embedded ICO: six images of the six sizes that decode at their
// size, and nothing for a size it does not hold.
TEST_F(Icon, EmbeddedImages) {
  for (int size : {16, 32, 48, 64, 128, 256}) {
    SCOPED_TRACE(size);
    std::vector<uint8_t> px(size * size * 4);
    ASSERT_EQ(vxm_app_icon_make(size, px.data()), 1);
    EXPECT_GT(px[(size / 2 * size + size / 2) * 4 + 3], 200);  // opaque centre
    EXPECT_EQ(px[3], 0);                                       // transparent corner
  }
  std::vector<uint8_t> px(24 * 24 * 4);
  EXPECT_EQ(vxm_app_icon_make(24, px.data()), 0);
}

// Guards the desktop install: the four sizes with the version file, never
// 128 and 16; an old version or a missing 256 icon writes them all again.
TEST_F(Icon, InstallsFourSizesWithVersion) {
  vxm_app_icon_setup(nullptr);
  for (int size : {256, 64, 48, 32}) EXPECT_EQ(png_size(png(size)), size);
  EXPECT_EQ(png_size(png(128)), 0);
  EXPECT_EQ(png_size(png(16)), 0);
  EXPECT_EQ(version(), "4\n");

  std::filesystem::remove(png(48));
  vxm_app_icon_setup(nullptr);
  EXPECT_EQ(png_size(png(48)), 0);  // up to date: nothing written

  std::ofstream(version_file()) << "3\n";
  vxm_app_icon_setup(nullptr);
  EXPECT_EQ(png_size(png(48)), 48);
  EXPECT_EQ(version(), "4\n");

  std::filesystem::remove(png(256));
  std::filesystem::remove(png(32));
  vxm_app_icon_setup(nullptr);
  EXPECT_EQ(png_size(png(256)), 256);
  EXPECT_EQ(png_size(png(32)), 32);
}

// Guards the data folder's fallback and the switches that stop the install.
TEST_F(Icon, DataFolderAndSwitches) {
  setenv("XDG_DATA_HOME", "", 1);
  std::string home = dir_ + "/home";
  std::filesystem::create_directories(home);
  const char* old_home = getenv("HOME");
  std::string saved = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  setenv("VXM_NO_ICON", "1", 1);
  std::string stem = dir_ + "/dump";
  setenv("VXM_ICON_DUMP", stem.c_str(), 1);
  vxm_app_icon_setup(nullptr);
  for (int size : {256, 128, 64, 48, 32, 16})
    EXPECT_EQ(png_size(stem + "_" + std::to_string(size) + ".png"), size);
  EXPECT_EQ(png_size(home + "/.local/share/icons/hicolor/256x256/apps/vexmoor.png"), 0);
  unsetenv("VXM_NO_ICON");
  unsetenv("VXM_ICON_DUMP");
  vxm_app_icon_setup(nullptr);
  EXPECT_EQ(png_size(home + "/.local/share/icons/hicolor/256x256/apps/vexmoor.png"), 256);
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
