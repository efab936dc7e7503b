// Damaged and hostile disc images: each is refused with a clear message, and
// nothing is written outside the staging folder, which is removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "app/install/install.h"
#include "app/install/tests/test_util.h"
#include "tests/kit/xbe_fixture.h"
#include "tests/kit/xiso_writer.h"

namespace {

using Layout = testkit::XisoLayout;

void patch(const std::string& image, uint64_t at, const void* bytes, size_t n) {
  int fd = open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, bytes, n, off_t(at)), ssize_t(n));
  close(fd);
}
void patch32(const std::string& image, uint64_t at, uint32_t v) { patch(image, at, &v, 4); }
void rename_entry(const std::string& image, const Layout& l, const char* entry, const char* name,
                  size_t len) {
  patch(image, l.entry.at(entry) + 14, name, len);
}
void cut(const std::string& image, uint64_t size) { ASSERT_EQ(truncate(image.c_str(), off_t(size)), 0); }

struct HostileCase {
  const char* name;
  std::function<void(const std::string& image, const Layout&)> damage;
  const char* error;  // the start of the expected message; %S is the staging folder
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

const HostileCase kCases[] = {
    {"folder that contains itself",
     [](auto& img, auto& l) { patch32(img, l.entry.at("sub/deeper") + 4, l.dir_sector.at("sub")); },
     "The disc image's folder list at sector"},
    {"folder that leads back to the root",
     [](auto& img, auto& l) { patch32(img, l.entry.at("sub/deeper") + 4, l.dir_sector.at("")); },
     "The disc image's folder list at sector"},
    {"huge root folder list",
     [](auto& img, auto& l) { patch32(img, l.volume_offset + 24, 0xFFFFF800u); },
     "Cannot read the disc image's folder list at sector"},
    {"huge sub folder list",
     [](auto& img, auto& l) { patch32(img, l.entry.at("sub") + 8, 0x7FFFF800u); },
     "Cannot read the disc image's folder list at sector"},
    {"folder list past the end",
     [](auto& img, auto& l) { patch32(img, l.entry.at("sub") + 4, 0x00FFFFFFu); },
     "Cannot read the disc image's folder list at sector"},
    {"file past the end",
     [](auto& img, auto& l) { patch32(img, l.entry.at("sub/inner.txt") + 8, 0xFFFFFFFFu); },
     "The disc image is cut short"},
    {"name ..", [](auto& img, auto& l) { rename_entry(img, l, "xy", "..", 2); },
     "The disc image has an unexpected file name in %S: \"..\""},
    {"name .", [](auto& img, auto& l) { rename_entry(img, l, "z", ".", 1); },
     "The disc image has an unexpected file name in %S: \".\""},
    {"name with /", [](auto& img, auto& l) { rename_entry(img, l, "a_b", "a/b", 3); },
     "The disc image has an unexpected file name in %S: \"a/b\""},
    {"name with backslash", [](auto& img, auto& l) { rename_entry(img, l, "a_b", "a\\b", 3); },
     "The disc image has an unexpected file name in %S: \"a\\b\""},
    {"name with :", [](auto& img, auto& l) { rename_entry(img, l, "a_b", "a:b", 3); },
     "The disc image has an unexpected file name in %S: \"a:b\""},
    {"name with NUL", [](auto& img, auto& l) { rename_entry(img, l, "a_b", "a\0b", 3); },
     "The disc image has an unexpected file name in %S: \"a\\x00b\""},
    {"cut inside a file",
     [](auto& img, auto& l) { cut(img, l.data.at("big.bin") + 100000); },
     "The disc image is cut short (a damaged or incomplete download?)."},
    {"cut before the folder list",
     [](auto& img, auto& l) { cut(img, l.volume_offset + 2048); },
     "Cannot read the disc image's folder list at sector"},
    {"no magic", [](auto& img, auto& l) { patch(img, l.volume_offset, "X", 1); },
     " is not an Xbox disc image."},
};

class HostileImage : public ::testing::TestWithParam<HostileCase> {
 protected:
  void SetUp() override {
    std::string s = tmp / "src";
    itest::make_dirs(s + "/sub/deeper");
    ASSERT_TRUE(testkit::xbe_fixture_write(s + "/default.xbe"));
    for (const char* f : {"xy", "z", "a_b", "sub/inner.txt", "sub/deeper/f.txt"})
      itest::write_file(s + "/" + f, f);
    itest::write_file(s + "/big.bin", std::string(3u << 20, 'b'));
    // An earlier install that every refused image must leave alone.
    itest::make_dirs(tmp / "save/game");
    itest::write_file(tmp / "save/game/.vxm-install", "marker");
    itest::write_file(tmp / "save/game/earlier.txt", "earlier");
  }
  itest::TempDir tmp;
};

// Guards against loops, oversized or out-of-range lists, names that climb out
// of the target, and cut images crashing, hanging or writing anything.
TEST_P(HostileImage, IsRefused) {
  const HostileCase& c = GetParam();
  std::string img = tmp / "disc.iso";
  Layout layout;
  std::string err;
  ASSERT_TRUE(testkit::xiso_write(tmp / "src", img, 0x30600, &layout, &err)) << err;
  c.damage(img, layout);
  char out[4096];
  EXPECT_EQ(vxm_install(img.c_str(), (tmp / "save/game").c_str(), out, sizeof out), -1);
  std::string want = c.error;
  if (size_t at = want.find("%S"); at != std::string::npos)
    want.replace(at, 2, tmp / "save/game.partial");
  EXPECT_NE(std::string(vxm_install_error()).find(want), std::string::npos) << vxm_install_error();
  EXPECT_EQ(itest::read_file(tmp / "save/game/earlier.txt"), "earlier");
  EXPECT_FALSE(itest::exists(tmp / "save/game.partial"));
  EXPECT_FALSE(itest::exists(tmp / "save/b"));
  EXPECT_FALSE(itest::exists(tmp / "b"));
}

INSTANTIATE_TEST_SUITE_P(Damage, HostileImage, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; ++p) n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return n + "_" + std::to_string(info.index);
});

// Guards against unbounded recursion on a chain of nested folders.
TEST(HostileImageDepth, DeepNestingIsRefused) {
  itest::TempDir tmp;
  std::string deep = tmp / "src";
  for (int i = 0; i < 70; ++i) deep += "/d";
  itest::make_dirs(deep);
  ASSERT_TRUE(testkit::xbe_fixture_write(tmp / "src/default.xbe"));
  std::string img = tmp / "deep.iso";
  ASSERT_TRUE(testkit::xiso_write(tmp / "src", img, 0));
  char out[4096];
  EXPECT_EQ(vxm_install(img.c_str(), (tmp / "game").c_str(), out, sizeof out), -1);
  EXPECT_NE(std::string(vxm_install_error()).find("nest deeper than"), std::string::npos)
      << vxm_install_error();
  EXPECT_FALSE(itest::exists(tmp / "game"));
  EXPECT_FALSE(itest::exists(tmp / "game.partial"));
}

}  // namespace
