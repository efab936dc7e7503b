// Damaged and hostile disc images: each is refused with a clear message, and
// nothing is written outside the staging folder, which is removed again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
  return itest::param_name(info.param.name) + "_" + std::to_string(info.index);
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

// ---- Images made by hand: bounds of the image as a whole ------------------------

constexpr uint32_t DATA_SECTOR = 4096;  // past the root folder list of any case below

struct RawEntry {
  std::string name;
  uint32_t sector, size;
  bool dir;
};

// A disc image at base 0 whose root folder list holds `entries`, packed per
// sector as the format asks; the file is made `file_size` long (sparse).
void write_raw_image(const std::string& path, const std::vector<RawEntry>& entries, uint64_t file_size) {
  constexpr uint32_t ROOT_SECTOR = 40;  // after the volume descriptor at 0x10000
  std::vector<uint8_t> list;
  std::vector<uint8_t> sector(2048, 0xFF);
  size_t at = 0;
  for (const RawEntry& e : entries) {
    size_t len = (14 + e.name.size() + 3) & ~size_t{3};
    if (at + len > sector.size()) {
      list.insert(list.end(), sector.begin(), sector.end());
      sector.assign(2048, 0xFF);
      at = 0;
    }
    uint8_t* p = sector.data() + at;
    memset(p, 0, 14);
    memcpy(p + 4, &e.sector, 4);
    memcpy(p + 8, &e.size, 4);
    p[12] = e.dir ? 0x10 : 0x20;
    p[13] = static_cast<uint8_t>(e.name.size());
    memcpy(p + 14, e.name.data(), e.name.size());
    at += len;
  }
  list.insert(list.end(), sector.begin(), sector.end());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  uint8_t volume[2048] = {};
  memcpy(volume, "MICROSOFT*XBOX*MEDIA", 20);
  const uint32_t root[2] = {ROOT_SECTOR, static_cast<uint32_t>(list.size())};
  memcpy(volume + 20, root, 8);
  ASSERT_EQ(pwrite(fd, volume, sizeof volume, 0x10000), ssize_t(sizeof volume));
  ASSERT_EQ(pwrite(fd, list.data(), list.size(), off_t(ROOT_SECTOR) * 2048), ssize_t(list.size()));
  ASSERT_EQ(ftruncate(fd, off_t(std::max<uint64_t>({file_size, (ROOT_SECTOR * 2048) + list.size(), (DATA_SECTOR + 1) * 2048ull}))), 0);
  close(fd);
}

uint64_t free_space(const std::string& path) {
  struct statvfs vfs;
  return statvfs(path.c_str(), &vfs) == 0 ? uint64_t{vfs.f_bavail} * vfs.f_frsize : 0;
}

struct BoundCase {
  const char* name;
  // Builds the entries and the image's size for the temporary folder.
  std::function<std::vector<RawEntry>(const std::string& tmp, uint64_t* file_size)> make;
  const char* error;
};

std::vector<RawEntry> many(const char* prefix, uint32_t n, uint32_t first_sector, uint32_t sector_step,
                           uint32_t size, bool dir) {
  std::vector<RawEntry> out;
  for (uint32_t i = 0; i < n; ++i)
    out.push_back({prefix + std::to_string(i), first_sector + i * sector_step, size, dir});
  return out;
}

const BoundCase kBounds[] = {
    // A 64 MiB image whose 300 files all point at one 32 MiB extent.
    {"files sharing one extent",
     [](const std::string&, uint64_t* size) {
       *size = 64u << 20;
       return many("f", 300, DATA_SECTOR, 0, 32u << 20, false);
     },
     "The disc image's files add up to 9600 MB, far more than the image itself (64 MB)"},
    // Within the image's size (sparse), but more than the disk has free.
    {"more than the free space",
     [](const std::string& tmp, uint64_t* size) {
       const uint64_t each = 0xFFFFF800u;
       const uint32_t n = static_cast<uint32_t>(free_space(tmp) / each + 2);
       *size = std::max<uint64_t>(n * each / 2, DATA_SECTOR * 2048ull + each) + (1u << 20);
       return many("f", n, DATA_SECTOR, 0, each, false);
     },
     "The game needs "},
    // 2000 folder lists of 8 MiB each (16 GB read twice, for hours at the
    // format's limits).
    {"many large folder lists",
     [](const std::string&, uint64_t* size) {
       constexpr uint32_t list = (8u << 20) - 2048;
       *size = (DATA_SECTOR + 2000ull * 4096) * 2048;
       return many("d", 2000, DATA_SECTOR, 4096, list, true);
     },
     "The disc image's folder lists add up to more than 32 MB"},
    {"too many folders",
     [](const std::string&, uint64_t* size) {
       *size = (DATA_SECTOR + 70000ull) * 2048;
       return many("d", 70000, DATA_SECTOR, 1, 16, true);
     },
     "The disc image has more than 65536 folders"},
    {"too many entries",
     [](const std::string&, uint64_t* size) {
       *size = 0;
       return many("f", 270000, DATA_SECTOR, 0, 0, false);
     },
     "The disc image lists more than 262144 files and folders"},
};

class BoundedImage : public ::testing::TestWithParam<BoundCase> {
 protected:
  itest::TempDir tmp;
};

void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

// Guards against an image that is small on disk filling the disk or keeping
// the install busy for hours: it is refused before anything is copied.
TEST_P(BoundedImage, IsRefusedBeforeCopying) {
  const BoundCase& c = GetParam();
  uint64_t size = 0;
  std::vector<RawEntry> entries = c.make(tmp.path(), &size);
  std::string img = tmp / "disc.iso";
  write_raw_image(img, entries, size);
  char out[4096];
  EXPECT_EQ(vxm_install(img.c_str(), (tmp / "game").c_str(), out, sizeof out), -1);
  EXPECT_EQ(std::string(vxm_install_error()).rfind(c.error, 0), 0u) << vxm_install_error();
  EXPECT_FALSE(itest::exists(tmp / "game"));
  EXPECT_FALSE(itest::exists(tmp / "game.partial"));
}

INSTANTIATE_TEST_SUITE_P(Whole, BoundedImage, ::testing::ValuesIn(kBounds), [](const auto& info) {
  return itest::param_name(info.param.name);
});

// Guards against a cancel that only the copy of file contents sees: with
// 200000 empty files nothing is copied, and the walk must still stop.
TEST(HostileImageCancel, ReachesTheWalk) {
  itest::TempDir tmp;
  std::string img = tmp / "disc.iso";
  write_raw_image(img, many("f", 200000, DATA_SECTOR, 0, 0, false), 0);
  std::atomic<bool> finished{false};
  std::thread canceller([&] {
    while (!finished.load() && !itest::exists(tmp / "game.partial"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    vxm_install_cancel();
  });
  char out[4096];
  int rc = vxm_install(img.c_str(), (tmp / "game").c_str(), out, sizeof out);
  finished.store(true);
  canceller.join();
  EXPECT_EQ(rc, -1);
  EXPECT_STREQ(vxm_install_error(), "Cancelled.");
  EXPECT_FALSE(itest::exists(tmp / "game.partial"));
}

}  // namespace
