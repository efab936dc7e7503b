// Replacement pictures without a device: a DDS corpus made here (every row
// of the reader's table, levels and truncation, sizes, the refusals and
// their line), the loader's budget, eviction and queue, and PNG and DDS
// pictures through the real replacement service in children (it reads its
// folder once per process).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d3d/vulkan/tests/pack_files.h"
#include "d3d/vulkan/texpack_loader.h"
#include "d3d/vulkan/vulkan_private.h"
#include "tests/kit/child.h"
#include "tests/kit/temp_dir.h"

namespace {

using gpu::vkb::PackPic;
using packfiles::Bytes;
using packfiles::Dds;
using packfiles::Make;
using packfiles::Put32;

// ParseDds prints the hash as 16 hex digits, so this matches only the 0xAB that Parse passes.
const char* kRefused = "[D3D] texture pack: 00000000000000ab.dds is not DXT1/3/5 nor 32-bit\n";

// Runs ParseDds with stderr captured, so that a test can compare the whole log and also notice a
// line that should not be there. The result is non-null even for a refused file, which is why
// callers look at ok.
std::shared_ptr<PackPic> Parse(const Bytes& file, bool blocks_ok, std::string* log) {
  testing::internal::CaptureStderr();
  auto pic = gpu::vkb::ParseDds(0xAB, file.data(), file.size(), blocks_ok);
  *log = testing::internal::GetCapturedStderr();
  return pic;
}

// Builds one file per row and parses it with blocks allowed. Refused rows must log exactly
// kRefused, accepted ones nothing, and their bytes are then compared with the payload at the end
// of the file.
TEST(DdsTest, Table) {
  struct Row {
    const char* name;
    Dds dds;
    int kind;  // -1 refused
    uint32_t levels;
    bool opaque;
  };
  // Bytes for 4 x 4 texels: one DXT1 block is 8, one DXT3 or DXT5 block 16, and 32-bit pixels take
  // 4 * 4 * 4 = 64.
  const size_t block8 = 8, block16 = 16, pixels = 64;  // one 4 x 4 level
  // The size rows isolate one cause each. Width 16385 comes with all its 4097 blocks, so only the
  // size limit can refuse it; the incomplete 8 x 8 DXT5 has 3 of its 4 blocks, 48 bytes of 64.
  const Row rows[] = {
      {"DXT1", {"DXT1", 0, 4, 4, 0, 0, 0, false, block8}, 1, 1, true},
      {"DXT3", {"DXT3", 0, 4, 4, 0, 0, 0, false, block16}, 2, 1, false},
      {"DXT5", {"DXT5", 0, 4, 4, 0, 0, 0, false, block16}, 3, 1, false},
      {"DX10 71", {"DX10", 71, 4, 4, 0, 0, 0, false, block8}, 1, 1, true},
      {"DX10 72", {"DX10", 72, 4, 4, 0, 0, 0, false, block8}, 1, 1, true},
      {"DX10 74", {"DX10", 74, 4, 4, 0, 0, 0, false, block16}, 2, 1, false},
      {"DX10 75", {"DX10", 75, 4, 4, 0, 0, 0, false, block16}, 2, 1, false},
      {"DX10 77", {"DX10", 77, 4, 4, 0, 0, 0, false, block16}, 3, 1, false},
      {"DX10 78", {"DX10", 78, 4, 4, 0, 0, 0, false, block16}, 3, 1, false},
      {"DX10 28", {"DX10", 28, 4, 4, 0, 0, 0, false, pixels}, 0, 1, false},
      {"DX10 29", {"DX10", 29, 4, 4, 0, 0, 0, false, pixels}, 0, 1, false},
      {"DX10 87", {"DX10", 87, 4, 4, 0, 0, 0, false, pixels}, 0, 1, false},
      {"DX10 91", {"DX10", 91, 4, 4, 0, 0, 0, false, pixels}, 0, 1, false},
      {"RGB32 red first", {nullptr, 0, 4, 4, 0, 32, 0xFF, true, pixels}, 0, 1, false},
      {"RGB32 without the alpha flag", {nullptr, 0, 4, 4, 0, 32, 0xFF0000, false, pixels}, 0, 1, true},
      {"RGB24", {nullptr, 0, 4, 4, 0, 24, 0xFF0000, false, pixels}, -1, 0, false},
      {"DX10 98 (BC7)", {"DX10", 98, 4, 4, 0, 0, 0, false, block16}, -1, 0, false},
      {"DXT5 mip count 0 counts as 1", {"DXT5", 0, 8, 8, 0, 0, 0, false, 4 * block16}, 3, 1, false},
      {"width 0", {"DXT1", 0, 0, 4, 0, 0, 0, false, block8}, -1, 0, false},
      {"width 16385", {"DXT1", 0, 16385, 4, 0, 0, 0, false, 4097 * block8}, -1, 0, false},
      {"level 0 incomplete", {"DXT5", 0, 8, 8, 0, 0, 0, false, 3 * block16}, -1, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::string log;
    const Bytes file = Make(r.dds);
    auto pic = Parse(file, true, &log);
    if (r.kind < 0) {
      EXPECT_EQ(pic->ok, 0);
      EXPECT_EQ(log, kRefused);
      continue;
    }
    // Trace and log are per row, but a failed ASSERT below leaves the whole test, so later rows
    // are not run after it.
    EXPECT_EQ(log, "");
    ASSERT_EQ(pic->ok, 1);
    EXPECT_EQ(pic->kind, r.kind);
    EXPECT_EQ(pic->levels, r.levels);
    EXPECT_EQ(pic->opaque, r.opaque ? 1 : 0);
    ASSERT_EQ(pic->offsets.size(), r.levels);
    // The payload ends the file, so counting back from the end finds it after a 128-byte header as
    // well as after a 148-byte one.
    const size_t at = file.size() - r.dds.data;
    if (r.kind != 0) {
      // With blocks_ok set, compressed data must come through byte for byte.
      EXPECT_TRUE(std::equal(pic->data.begin(), pic->data.end(), file.begin() + static_cast<long>(at)));
      continue;
    }
    // Output is blue first. Formats 28 and 29 and a red mask of 0xFF store red first, so bytes 0
    // and 2 trade places; in the other 32-bit rows they stay.
    const bool swapped = (r.dds.code && (r.dds.dxgi == 28 || r.dds.dxgi == 29)) || r.dds.red_mask == 0xFF;
    const uint8_t* src = &file[at];
    const uint8_t* out = pic->data.data();
    EXPECT_EQ(out[0], swapped ? src[2] : src[0]);
    EXPECT_EQ(out[2], swapped ? src[0] : src[2]);
    EXPECT_EQ(out[1], src[1]);
    // Alpha is kept for files with a format code or the alpha flag. Otherwise the fourth byte
    // carries no alpha and must read 255.
    EXPECT_EQ(out[3], r.dds.code || r.dds.alpha_flag ? src[3] : 255);
  }
}

// A DXT5 chain's bytes: 4096 x 4096 down to 1 x 1 is 13 levels.
size_t Dxt5Bytes(uint32_t side, uint32_t levels) {
  size_t n = 0;
  for (uint32_t l = 0; l < levels; l++) {
    // The shift reaches 0 for levels past the last size, so the side is held at 1.
    const size_t w = std::max(1u, side >> l);
    // A started block counts whole: sides 2 and 1 still take 16 bytes. For side 16 the five levels
    // are 256 + 64 + 16 + 16 + 16 = 368.
    n += ((w + 3) / 4) * ((w + 3) / 4) * 16;
  }
  return n;
}

TEST(DdsTest, LevelsAndTruncation) {
  std::string log;
  Dds d{"DXT5", 0, 4096, 4096, 13, 0, 0, false, Dxt5Bytes(4096, 13)};
  auto whole = Parse(Make(d), true, &log);
  ASSERT_EQ(whole->ok, 1);
  EXPECT_EQ(whole->levels, 13u);
  EXPECT_EQ(whole->data.size(), Dxt5Bytes(4096, 13));
  // Level 1 starts right after level 0, at 1024 * 1024 * 16 = 16777216.
  EXPECT_EQ(whole->offsets[1], Dxt5Bytes(4096, 1));
  // Level 3 is 512 x 512 and needs 262144 bytes, so 100 of them are not enough. Parsing keeps the
  // three whole levels and drops the tail instead of refusing the file.
  d.data = Dxt5Bytes(4096, 3) + 100;  // cut inside level 3
  auto cut = Parse(Make(d), true, &log);
  ASSERT_EQ(cut->ok, 1);
  EXPECT_EQ(cut->levels, 3u);
  EXPECT_EQ(cut->data.size(), Dxt5Bytes(4096, 3));
  // 16, 8, 4, 2 and 1 are all the sizes there are, so a count of 20 is cut to 5.
  d = {"DXT5", 0, 16, 16, 20, 0, 0, false, Dxt5Bytes(16, 5)};  // more mips than sizes
  EXPECT_EQ(Parse(Make(d), true, &log)->levels, 5u);
}

TEST(DdsTest, SizesAndShortFiles) {
  std::string log;
  // Past 8192: ok and sized, but without data.
  auto wide = Parse(Make({"DXT1", 0, 16384, 16, 0, 0, 0, false, 4096 * 4 * 8}), true, &log);
  // The payload holds all 4096 * 4 blocks of level 0; the picture is accepted first and loses its
  // data only because of its width.
  EXPECT_EQ(wide->ok, 1);
  EXPECT_EQ(wide->width, 16384u);
  EXPECT_TRUE(wide->data.empty());
  EXPECT_TRUE(wide->offsets.empty());
  // A DX10 file shorter than its extended header is refused, not read past its end.
  Bytes dx10 = Make({"DX10", 87, 4, 4, 0, 0, 0, false, 0});
  // 140 bytes cover the plain header and the format number at 128, but not the 148 where extended
  // data starts.
  dx10.resize(140);
  EXPECT_EQ(Parse(dx10, true, &log)->ok, 0);
  EXPECT_EQ(log, kRefused);
  Bytes short_header = Make({"DXT1", 0, 4, 4, 0, 0, 0, false, 0});
  // One byte less than the plain header.
  short_header.resize(127);
  EXPECT_EQ(Parse(short_header, true, &log)->ok, 0);
  Bytes bad = Make({"DXT1", 0, 4, 4, 0, 0, 0, false, 8});
  // Offset 4 holds the header's own size, which must be 124. The block data is complete, so this
  // field alone causes the refusal.
  Put32(bad, 4, 123);
  EXPECT_EQ(Parse(bad, true, &log)->ok, 0);
  EXPECT_EQ(log, kRefused);
}

TEST(DdsTest, BlocksDecodedWhenTheDeviceLacksThem) {
  // One DXT1 block: colour 0 white, colour 1 black, every texel colour 0;
  // one DXT5 block with alpha 0 everywhere.
  Bytes file = Make({"DXT1", 0, 4, 4, 0, 0, 0, false, 8});
  // The first two bytes are colour 0 as 5:6:5, 0xFFFF, the next two colour 1, and the four zero
  // bytes pick colour 0 for all 16 texels.
  const uint8_t block[8] = {0xFF, 0xFF, 0, 0, 0, 0, 0, 0};
  memcpy(&file[128], block, 8);
  std::string log;
  auto pic = Parse(file, false, &log);
  ASSERT_EQ(pic->ok, 1);
  EXPECT_EQ(pic->kind, 0);
  // Decoding turns the 8-byte block into 4 * 4 * 4 = 64 bytes of pixels.
  ASSERT_EQ(pic->data.size(), 64u);
  EXPECT_EQ(pic->data[0], 255);
  EXPECT_EQ(pic->data[3], 255);
  EXPECT_EQ(pic->opaque, 1);
  Bytes dxt5 = Make({"DXT5", 0, 4, 4, 0, 0, 0, false, 16});
  // Zero end points and zero indices give alpha 0 in all texels, so the decoded picture must not
  // be marked opaque.
  memset(&dxt5[128], 0, 16);
  auto clear = Parse(dxt5, false, &log);
  EXPECT_EQ(clear->kind, 0);
  EXPECT_EQ(clear->opaque, 0);
}

// The text is a number of megabytes, and the result is in bytes. A missing text, one without a
// number and values below 1 all fall back to 1024 MB.
TEST(PackLoaderTest, Budget) {
  EXPECT_EQ(gpu::vkb::PackBudget(nullptr), 1024ull << 20);
  EXPECT_EQ(gpu::vkb::PackBudget("0"), 1024ull << 20);
  EXPECT_EQ(gpu::vkb::PackBudget("64"), 64ull << 20);
  EXPECT_EQ(gpu::vkb::PackBudget("abc"), 1024ull << 20);
  EXPECT_EQ(gpu::vkb::PackBudget("-5"), 1024ull << 20);
}

// Makes a picture with just what Store looks at: the size of data is its cost against the budget.
std::shared_ptr<PackPic> Sized(size_t bytes) {
  auto p = std::make_shared<PackPic>();
  p->ok = 1;
  p->data.resize(bytes);
  return p;
}

// The budget is 100 bytes here. Nothing is queued, since the one Lookup hits, so the worker stays
// asleep and the test can read cache and total without the lock.
TEST(PackLoaderTest, LeastRecentlyUsedWithinTheBudget) {
  gpu::vkb::PackLoader loader(true, 100);
  loader.Store(1, Sized(40));
  loader.Store(2, Sized(40));
  ASSERT_NE(loader.Lookup(1), nullptr);  // 1 is now the more recent
  loader.Store(3, Sized(40));            // 120 > 100: 2 goes
  EXPECT_EQ(loader.cache.count(2), 0u);
  EXPECT_EQ(loader.cache.count(1), 1u);
  EXPECT_EQ(loader.total, 80u);
  loader.Store(4, Sized(500));  // larger than the whole budget: every other goes, it stays
  EXPECT_EQ(loader.cache.size(), 1u);
  EXPECT_EQ(loader.cache.count(4), 1u);
  EXPECT_EQ(loader.total, 500u);
  // The old 500 bytes must be taken off before the new 10 are added; otherwise total would read
  // 510.
  loader.Store(4, Sized(10));  // replaced and uncounted
  EXPECT_EQ(loader.total, 10u);
}

// In a child: the replacement service reads its folder once per process,
// and the service test below needs its own.
TEST(PackLoaderTest, HashQueuedTwiceIsLoadedOnce) {
  // Each failing check returns its own number, which becomes the exit status and shows in the
  // parent's message.
  const testkit::ChildResult r = testkit::run_child([] {
    // Must come before the first load, so that a folder set in the caller's environment is not
    // picked up.
    unsetenv("NV2A_TEX_REPLACE");
    gpu::vkb::PackLoader loader(true, 1 << 20);
    if (loader.Lookup(0x1234) || loader.Lookup(0x1234)) return 2;
    // Polls for at least 20 seconds at 1 ms a step before giving up. The lock is let go before
    // each sleep, because the worker needs it to store its result.
    for (int i = 0; i < 20000; i++) {
      {
        std::lock_guard<std::mutex> hold(loader.mutex);
        if (loader.cache.count(0x1234)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Declared after loader, so it is released first on return. The loader's destructor locks the
    // same mutex and would hang if this were still held.
    std::lock_guard<std::mutex> hold(loader.mutex);
    // A failed load is cached too, as a picture with ok 0; that keeps later lookups from queueing
    // the hash again.
    if (!loader.cache.count(0x1234) || loader.cache[0x1234].picture->ok) return 3;  // no such replacement
    if (loader.wanted.count(0x1234)) return 4;
    return loader.loads == 1 ? 0 : 5;
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << WEXITSTATUS(r.status) << r.output;
}

TEST(PackLoaderTest, PicturesThroughTheReplacementService) {
  testkit::TempDir folder;
  // The third pixel has alpha 128, so the picture as a whole must not count as opaque.
  const uint8_t rgba[2 * 2 * 4] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 128, 9, 8, 7, 255};
  // The file name is the hash in 16 hex digits, the same value that is passed to Load below.
  ASSERT_TRUE(packfiles::Write(folder / "0123456789abcdef.png", packfiles::Png(rgba, 2, 2)));
  ASSERT_TRUE(packfiles::Write(folder / "00000000000000cd.dds", Make({"DX10", 87, 4, 4, 0, 0, 0, false, 64})));
  const testkit::ChildResult r = testkit::run_child([&] {
    // Set in the child before the service is first used, because later changes would not be seen.
    setenv("NV2A_TEX_REPLACE", folder.path().c_str(), 1);
    gpu::vkb::PackLoader loader(true, 1 << 20);
    // Load is called directly, so queue and cache play no part and the result is there at once.
    auto pic = loader.Load(0x0123456789ABCDEFull);
    if (!pic->ok || pic->width != 2 || pic->height != 2 || pic->kind != 0 || pic->opaque) return 2;
    // B, G, R, A: red first in the file, blue first here.
    const uint8_t want[16] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 128, 7, 8, 9, 255};
    if (memcmp(pic->data.data(), want, 16) != 0) return 3;
    auto d = loader.Load(0xCD);
    if (!d->ok || d->width != 4 || d->data.size() != 64) return 4;
    // A hash without a file gives a picture with ok 0, not null.
    if (loader.Load(0xEE)->ok) return 5;
    return 0;
  });
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << WEXITSTATUS(r.status) << r.output;
}

}  // namespace
