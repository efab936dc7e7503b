// The costume pictures: DDS decoding against ImageMagick and hand-built
// blocks, PNG sizes, halving and placement, the file sources in order and the
// card made from a synthetic sprite 1872.
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "game/integration/costumes_private.h"
#include "game/integration/tests/game_fixture.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/review_sheet.h"
#include "tests/kit/temp_dir.h"

namespace {

using costumes::Picture;

// Writes x lowest byte first. The index is not checked, so at + 4 must not pass the end of v.
void put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
  for (int i = 0; i < 4; ++i) v[at + i] = uint8_t(x >> (8 * i));
}

// A DDS header for the kind: "DXT1"/"DXT3"/"DXT5", or "" with flags and bits.
std::vector<uint8_t> dds(uint32_t w, uint32_t h, const char* code, uint32_t flags, uint32_t bits, uint32_t red_mask,
                         const std::vector<uint8_t>& data, uint32_t header_size = 124) {
  // Pixel data starts at byte 128, after the four magic bytes and the 124-byte header. header_size
  // changes only the length the header states, not this layout, so a file built with 120 differs
  // from a good one in that single field.
  std::vector<uint8_t> f(128 + data.size(), 0);
  std::memcpy(f.data(), "DDS ", 4);
  put32(f, 4, header_size);
  put32(f, 8, 0x1007);
  // The header stores the height before the width, the reverse of this function's parameters.
  put32(f, 12, h);
  put32(f, 16, w);
  put32(f, 76, 32);
  put32(f, 80, flags);
  if (*code) std::memcpy(&f[84], code, 4);
  put32(f, 88, bits);
  put32(f, 92, red_mask);
  // Green keeps the middle byte in both channel orders, while red and blue trade places: with red
  // at 0xFF blue is 0xFF0000, otherwise blue is 0xFF.
  put32(f, 96, red_mask == 0xFF ? 0xFF00 : 0xFF00);
  put32(f, 100, red_mask == 0xFF ? 0xFF0000 : 0xFF);
  // Bit 0 of flags decides whether the file has an alpha mask: 0x41 gets one, 0x40 does not and is
  // expected to decode as opaque.
  put32(f, 104, (flags & 1) ? 0xFF000000u : 0);
  put32(f, 108, 0x1000);
  if (!data.empty()) std::memcpy(&f[128], data.data(), data.size());
  return f;
}

// Decodes under the fixed name x.dds, which the expected log lines rely on, and hands back what
// was written to stderr. GoogleTest allows one stderr capture at a time, so a caller must not hold
// its own while calling this.
bool decode(const std::vector<uint8_t>& f, Picture* p, std::string* log = nullptr) {
  testing::internal::CaptureStderr();
  const bool ok = costumes::dds_decode("x.dds", f.data(), f.size(), p);
  const std::string text = testing::internal::GetCapturedStderr();
  if (log) *log = text;
  return ok;
}

// The channels are shifted but not masked, so a value above 255 would spill into the channel above
// it.
uint32_t argb(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return a << 24 | r << 16 | g << 8 | b; }

// ImageMagick's reading of a file as RGBA bytes, empty when it fails.
std::vector<uint8_t> magick(const std::string& path, size_t pixels) {
  // The output lands beside the input, so a test's temporary folder has to hold both. The path
  // goes to the shell in single quotes and must not contain one itself.
  const std::string out = path + ".rgba";
  const std::string cmd = "/usr/bin/convert-im6.q16 '" + path + "' -depth 8 'rgba:" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out, std::ios::binary);
  std::vector<uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A truncated or oversized result counts as a failure too, so callers may index pixels * 4 bytes
  // once the vector is not empty.
  return v.size() == pixels * 4 ? v : std::vector<uint8_t>{};
}

TEST(CostumeDds, AgreesWithImageMagick) {
  testkit::TempDir dir;
  // The fixed seed gives the same random bytes on each run, so a mismatch can be reproduced.
  std::mt19937 rng(58);
  struct Kind {
    const char* code;
    uint32_t flags, bits, red_mask, block;
  };
  // block is the number of bytes per 4 x 4 block. Zero marks the uncompressed kinds, which take
  // four bytes per pixel instead.
  const Kind kinds[] = {{"DXT1", 4, 0, 0, 8}, {"DXT3", 4, 0, 0, 16}, {"DXT5", 4, 0, 0, 16},
                        {"", 0x41, 32, 0x00FF0000, 0}, {"", 0x40, 32, 0x00FF0000, 0}};
  const uint32_t w = 20, h = 14;  // partial blocks at the right and the bottom
  for (const Kind& k : kinds) {
    SCOPED_TRACE(std::string(k.code) + " flags " + std::to_string(k.flags));
    std::vector<uint8_t> data;
    if (k.block) {
      // Both sides round up to whole blocks: 23 / 4 = 5 across and 17 / 4 = 4 down, 20 blocks in
      // all. Only two of the last block row's four pixel rows lie inside the picture.
      const uint32_t n = ((w + 3) / 4) * ((h + 3) / 4);
      data.resize(n * k.block);
      for (auto& b : data) b = uint8_t(rng());
      for (uint32_t i = 0; i < n; ++i) {
        // The colour half is the last eight bytes of a block: offset 0 in the 8-byte DXT1 block,
        // offset 8 in the 16-byte kinds, where the alpha half comes first.
        uint8_t* c = &data[i * k.block + k.block - 8];
        uint16_t c0 = uint16_t(c[0] | c[1] << 8), c1 = uint16_t(c[2] | c[3] << 8);
        // Equal colours would select the three-colour mode in DXT1. Flipping one bit makes them
        // differ, so that after the swap below c0 is strictly the greater.
        if (c0 == c1) c0 ^= 0x0800;
        if (c0 < c1) std::swap(c0, c1);  // four-colour blocks: decoded alike by both
        c[0] = uint8_t(c0);
        c[1] = uint8_t(c0 >> 8);
        c[2] = uint8_t(c1);
        c[3] = uint8_t(c1 >> 8);
      }
    } else {
      data.resize(w * h * 4);
      for (auto& b : data) b = uint8_t(rng());
    }
    const std::vector<uint8_t> f = dds(w, h, k.code, k.flags, k.bits, k.red_mask, data);
    // The flags are part of the name because both uncompressed kinds have an empty code; they
    // become t65.dds and t64.dds.
    const std::string path = dir / (std::string("t") + k.code + std::to_string(k.flags) + ".dds");
    // The temporary stream is closed at the end of this statement, so the whole file is on disk
    // before ImageMagick opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(f.data()), std::streamsize(f.size()));
    Picture p;
    ASSERT_TRUE(decode(f, &p));
    ASSERT_EQ(p.width, int32_t(w));
    ASSERT_EQ(p.height, int32_t(h));
    const std::vector<uint8_t> ref = magick(path, w * h);
    ASSERT_FALSE(ref.empty()) << "ImageMagick did not read " << path;
    int worst = 0;
    for (size_t i = 0; i < size_t(w) * h; ++i) {
      const uint32_t v = p.pixels[i];
      // Unpacks the A8R8G8B8 word in the byte order of the reference: red, green, blue, alpha.
      const int mine[4] = {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255), int(v >> 24)};
      for (int c = 0; c < 4; ++c) worst = std::max(worst, std::abs(mine[c] - int(ref[4 * i + c])));
    }
    // One step per channel leaves room for the two decoders to round interpolated values
    // differently.
    EXPECT_LE(worst, 1);
  }
}

TEST(CostumeDds, HandBuiltBlocksDecodeExactly) {
  // DXT1, first colour equal to the second: three colours, index 3 clear.
  // 0xF800 red, indices 0..3 across each row.
  std::vector<uint8_t> b1 = {0x00, 0xF8, 0x00, 0xF8, 0xE4, 0xE4, 0xE4, 0xE4};
  // The same Picture goes through the decodes below, so each has to replace the pixels of the one
  // before.
  Picture p;
  ASSERT_TRUE(decode(dds(4, 4, "DXT1", 4, 0, 0, b1), &p));
  EXPECT_EQ(p.pixels[0], argb(255, 0, 0, 255));
  EXPECT_EQ(p.pixels[1], argb(255, 0, 0, 255));
  // Index 2 is the average of the two colours in this mode, and the average of red and red is red.
  EXPECT_EQ(p.pixels[2], argb(255, 0, 0, 255));
  EXPECT_EQ(p.pixels[3], 0u);
  // Four-colour mode: white over black, thirds at 170 and 85.
  std::vector<uint8_t> b2 = {0xFF, 0xFF, 0x00, 0x00, 0xE4, 0xE4, 0xE4, 0xE4};
  ASSERT_TRUE(decode(dds(4, 4, "DXT1", 4, 0, 0, b2), &p));
  // Index 2 is (2 * 255 + 0) / 3 = 170 and index 3 is (255 + 2 * 0) / 3 = 85.
  EXPECT_EQ(p.pixels[2], argb(170, 170, 170, 255));
  EXPECT_EQ(p.pixels[3], argb(85, 85, 85, 255));
  // DXT3: alphas times 17.
  std::vector<uint8_t> b3 = {0x10, 0xF0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0};
  ASSERT_TRUE(decode(dds(4, 4, "DXT3", 4, 0, 0, b3), &p));
  // Each byte holds two alphas, low half first. 0x10 gives pixel 0 alpha 0 and pixel 1 alpha 1 *
  // 17; the high half of 0xF0 gives pixel 3 alpha 15 * 17 = 255.
  EXPECT_EQ(p.pixels[0] >> 24, 0u);
  EXPECT_EQ(p.pixels[1] >> 24, 17u);
  EXPECT_EQ(p.pixels[3] >> 24, 255u);
  // DXT5 six-alpha mode (first 0 not above 250): index 1 250, 2 50, 5 200, 6 0, 7 255.
  std::vector<uint8_t> b5(16, 0);
  b5[1] = 250;
  // Three-bit indices are packed from the lowest bit, so pixel n starts at bit 3n. The first five
  // pixels get 1, 2, 5, 6 and 7. Index 2 is (4 * 0 + 250) / 5 = 50 and index 5 is (0 + 4 * 250) /
  // 5 = 200.
  const uint64_t idx = 1ull << 0 | 2ull << 3 | 5ull << 6 | 6ull << 9 | 7ull << 12;
  // The 48 index bits follow the two alpha bytes, lowest byte first.
  for (int i = 0; i < 6; ++i) b5[2 + i] = uint8_t(idx >> (8 * i));
  ASSERT_TRUE(decode(dds(4, 4, "DXT5", 4, 0, 0, b5), &p));
  const uint32_t want5[5] = {250, 50, 200, 0, 255};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.pixels[i] >> 24, want5[i]) << i;
  // The eight-alpha mode: 210 over 0 in sevenths.
  b5[0] = 210;
  b5[1] = 0;
  ASSERT_TRUE(decode(dds(4, 4, "DXT5", 4, 0, 0, b5), &p));
  // The index bytes are unchanged, so pixel 1 still has index 2. With the first alpha now greater
  // than the second it means (6 * 210 + 0) / 7 = 180.
  EXPECT_EQ(p.pixels[1] >> 24, 180u);  // index 2: 6/7 of 210
}

TEST(CostumeDds, ThirtyTwoBitAndPaletteFiles) {
  const std::vector<uint8_t> px = {10, 20, 30, 40};
  struct Case {
    uint32_t flags, red_mask, want;
  };
  // The same four bytes are read under both masks. With red at 0xFF the first byte is red, giving
  // 10, 20, 30; with red at 0x00FF0000 the first byte is blue, so red becomes 30. Without the
  // alpha flag the fourth byte, 40, is ignored and alpha is 255.
  const Case cases[] = {
      {0x41, 0x000000FF, argb(10, 20, 30, 40)},
      {0x40, 0x000000FF, argb(10, 20, 30, 255)},
      {0x41, 0x00FF0000, argb(30, 20, 10, 40)},
      {0x40, 0x00FF0000, argb(30, 20, 10, 255)},
  };
  for (const Case& c : cases) {
    Picture p;
    ASSERT_TRUE(decode(dds(1, 1, "", c.flags, 32, c.red_mask, px), &p));
    EXPECT_EQ(p.pixels[0], c.want) << std::hex << c.flags << " " << c.red_mask;
  }
  // The palette is 256 entries of four bytes, red first, and stands before the indices. Entry 7
  // starts at byte 28; the entries left at zero decode as clear.
  std::vector<uint8_t> pal(1024, 0);
  pal[4 * 7 + 0] = 1;
  pal[4 * 7 + 1] = 2;
  pal[4 * 7 + 2] = 3;
  pal[4 * 7 + 3] = 4;
  std::vector<uint8_t> data = pal;
  // One index byte per pixel: the first pixel takes entry 7, the second the zero entry 0.
  data.insert(data.end(), {7, 0});
  Picture p;
  ASSERT_TRUE(decode(dds(2, 1, "", 0x20, 8, 0, data), &p));
  EXPECT_EQ(p.pixels[0], argb(1, 2, 3, 4));
  EXPECT_EQ(p.pixels[1], 0u);
}

TEST(CostumeDds, BadFilesAreRefusedWithTheLine) {
  const std::vector<uint8_t> block(8, 0);
  // Read as a signed 32-bit number this width is -16, so a limit test on a signed value would let
  // it through unless it also refuses negatives.
  std::vector<uint8_t> huge = dds(0xFFFFFFF0u, 4, "DXT1", 4, 0, 0, block);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  std::vector<uint8_t> short_file = dds(4, 4, "DXT1", 4, 0, 0, block);
  // 100 bytes end inside the 128 bytes of magic and header.
  short_file.resize(100);
  // Cases are built so that one property is wrong. DXT2 has its full 16 bytes and width 8193 has
  // its full 8193 * 4, so neither fails for lack of data. The last three are too short: two DXT1
  // blocks need 16 bytes and get 8, a palette with two indices needs 1026 and gets 1025, and 8192
  // x 8192 needs 2^28.
  const Case cases[] = {
      {"header size 120", dds(4, 4, "DXT1", 4, 0, 0, block, 120)},
      {"short", short_file},
      {"no four-character flag", dds(4, 4, "DXT1", 0, 0, 0, block)},
      {"24-bit", dds(1, 1, "", 0x40, 24, 0xFF, {1, 2, 3, 4})},
      {"DXT2", dds(4, 4, "DXT2", 4, 0, 0, std::vector<uint8_t>(16))},
      {"width 0", dds(0, 4, "DXT1", 4, 0, 0, block)},
      {"width 8193", dds(8193, 1, "", 0x40, 32, 0xFF, std::vector<uint8_t>(8193 * 4))},
      {"side near 2^32", huge},
      {"blocks short by one", dds(8, 4, "DXT1", 4, 0, 0, block)},
      {"palette short", dds(2, 1, "", 0x20, 8, 0, std::vector<uint8_t>(1025))},
      {"32-bit of 8192 x 8192 in 64 bytes", dds(8192, 8192, "", 0x40, 32, 0xFF, std::vector<uint8_t>(64))},
  };
  for (const Case& c : cases) {
    Picture p;
    std::string log;
    EXPECT_FALSE(decode(c.file, &p, &log)) << c.name;
    // Comparing the whole text also shows that a refusal is logged once and with nothing else.
    EXPECT_EQ(log, "[COSTUME] x.dds: not DXT1/3/5, 32-bit nor 8-bit with a palette\n") << c.name;
  }
}

// An opaque picture whose red and green are the low bytes of x and y, so a copied pixel shows
// where it came from. Colours repeat every 256 pixels.
Picture solid(int32_t w, int32_t h) {
  Picture p;
  p.width = w;
  p.height = h;
  p.pixels.resize(size_t(w) * h);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) p.pixels[size_t(y) * w + x] = argb(uint32_t(x) & 255, uint32_t(y) & 255, 7, 255);
  return p;
}

TEST(CostumeSizes, HalvingAndPlacement) {
  // Takes two halvings, 2048 to 1024 to 512, whereas the 600 x 100 picture below needs one. Both
  // sides are halved together, so the short side shrinks although it already fits.
  Picture big = solid(2048, 2048);
  costumes::fit(&big);
  EXPECT_EQ(big.width, 512);
  EXPECT_EQ(big.height, 512);
  Picture wide = solid(600, 100);
  costumes::fit(&wide);
  EXPECT_EQ(wide.width, 300);
  EXPECT_EQ(wide.height, 50);
  // Sides grow to the next power of two, 300 to 512 and 50 to 64, with the picture in the top left
  // corner.
  const Picture t = costumes::place(wide);
  EXPECT_EQ(t.width, 512);
  EXPECT_EQ(t.height, 64);
  EXPECT_FLOAT_EQ(300.0f / float(t.width), 0.5859375f);
  EXPECT_FLOAT_EQ(50.0f / float(t.height), 0.78125f);
  // The row strides differ, 512 in the placed picture and 300 in the source. Column 299 is the
  // last one copied; column 300 and row 50 are the first clear ones.
  EXPECT_EQ(t.pixels[size_t(10) * 512 + 299], wide.pixels[size_t(10) * 300 + 299]);
  EXPECT_EQ(t.pixels[size_t(10) * 512 + 300], 0u);
  EXPECT_EQ(t.pixels[size_t(50) * 512], 0u);
  // Odd sides repeat their last row and column; each channel rounds down.
  Picture odd;
  odd.width = 3;
  odd.height = 3;
  odd.pixels = {argb(0, 0, 0, 0), argb(3, 0, 0, 0), argb(100, 1, 2, 3),  //
                argb(1, 0, 0, 0), argb(0, 0, 0, 0), argb(50, 0, 0, 0),  //
                argb(9, 9, 9, 9), argb(10, 10, 10, 10), argb(200, 4, 4, 4)};
  // Odd sides round up, so 3 becomes 2 and the third row and column still reach the result.
  const Picture h = costumes::halve(odd);
  ASSERT_EQ(h.width, 2);
  ASSERT_EQ(h.height, 2);
  EXPECT_EQ(h.pixels[0], argb(1, 0, 0, 0));        // (0+3+1+0)/4
  EXPECT_EQ(h.pixels[1], argb(75, 0, 1, 1));       // (100+100+50+50)/4, (1+1)/4, (2+2)/4, (3+3)/4
  EXPECT_EQ(h.pixels[2], argb(9, 9, 9, 9));        // (9+10+9+10)/4
  EXPECT_EQ(h.pixels[3], argb(200, 4, 4, 4));      // the corner four times
}

TEST(CostumePng, SidesAreCheckedFromTheHeader) {
  testkit::TempDir dir;
  std::vector<uint8_t> rgba(2 * 3 * 4);
  // The largest value is 23 * 9 = 207, so no byte wraps and each of the 24 is distinct.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = uint8_t(i * 9);
  const std::string path = dir / "p.png";
  ASSERT_TRUE(stbi_write_png(path.c_str(), 2, 3, 4, rgba.data(), 8));
  size_t size = 0;
  uint8_t* data = vxm_read_whole_file(path.c_str(), &size);
  ASSERT_NE(data, nullptr);
  Picture p;
  ASSERT_TRUE(costumes::png_decode(path.c_str(), data, size, &p));
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 3);
  // Pixel 1 is bytes 4 to 7, that is 36, 45, 54, 63, turned from RGBA bytes into one A8R8G8B8
  // word.
  EXPECT_EQ(p.pixels[1], argb(rgba[4], rgba[5], rgba[6], rgba[7]));
  // The same file claiming 100000 x 3 in its header: refused before decoding.
  std::vector<uint8_t> big(data, data + size);
  // The buffer belongs to the caller and is released with free; the copy above has to come first.
  std::free(data);
  // PNG keeps the width in bytes 16 to 19, highest byte first: 0x000186A0 is 100000. The height in
  // the next four bytes stays 3.
  big[16] = 0;
  big[17] = 1;
  big[18] = 0x86;
  big[19] = 0xA0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(costumes::png_decode("big.png", big.data(), big.size(), &p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COSTUME] big.png: not a picture\n");
  testing::internal::CaptureStderr();
  // The remaining bytes are zero. This has no PNG signature and ends before the place where the
  // width would be.
  const uint8_t junk[16] = {1, 2, 3};
  EXPECT_FALSE(costumes::png_decode("junk.png", junk, sizeof junk, &p));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COSTUME] junk.png: not a picture\n");
}

TEST(CostumeFiles, ReadWholeFileLimits) {
  testkit::TempDir dir;
  // Starts at a value no failure should leave behind, so the check below proves that size is set
  // to 0.
  size_t size = 7;
  EXPECT_EQ(vxm_read_whole_file((dir / "missing").c_str(), &size), nullptr);
  EXPECT_EQ(size, 0u);
  std::ofstream(dir / "empty").close();
  EXPECT_EQ(vxm_read_whole_file((dir / "empty").c_str(), &size), nullptr);
  EXPECT_EQ(vxm_read_whole_file(dir.path().c_str(), &size), nullptr) << "a folder";
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(vxm_read_whole_file((dir / "fifo").c_str(), &size), nullptr) << "a FIFO, without blocking";
  {
    std::ofstream big(dir / "big", std::ios::binary);
    // Seeking and then writing one byte makes a file of 67108864 bytes, 64 MiB, without writing
    // the rest. A file of that size is already refused.
    big.seekp(67108863);
    big.put('x');
  }
  EXPECT_EQ(vxm_read_whole_file((dir / "big").c_str(), &size), nullptr);
  std::ofstream(dir / "three") << "abc";
  uint8_t* data = vxm_read_whole_file((dir / "three").c_str(), &size);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(std::memcmp(data, "abc", 3), 0);
  std::free(data);
}

}  // namespace

namespace {

// The game's card: sprite 1872 in sprite group 5, a 128 x 128 A8R8G8B8
// texture 900 whose card rectangle is (16, 8) 64 x 96, pixels a gradient.
class CostumeCard : public gt::GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    vxm_costume_pictures_reset_for_tests();
    vxm_text_reset_for_tests();
    // A folder of replacement pictures set in the environment would be used ahead of the card, so
    // the tests start without one.
    unsetenv("NV2A_TEX_REPLACE");
    ASSERT_EQ(testkit::lay_menu_font(), "");
    ASSERT_EQ(vxm_guest_texture_create(&card_, 128, 128, 0x29), 1);
    // Kept after the upload as the reference for the recoloured pixels. Alpha 200 tells card
    // pixels from the opaque ink of the caption.
    source_.resize(128 * 128);
    for (uint32_t y = 0; y < 128; ++y)
      for (uint32_t x = 0; x < 128; ++x) source_[y * 128 + x] = argb(x * 2, y * 2, 255 - x, 200);
    vxm_guest_texture_upload(&card_, source_.data());
    def_ = xbox_HeapAlloc(24, 4);
    // The group starts at sprite 1870 and a definition is 24 bytes, so stepping back two of them
    // puts sprite 1872 exactly on def_.
    testkit::put_sprite_group(5, 1870, 4, def_ - 2 * 24);
    set_rect(16, 8, 64, 96);
    // Two recognisable halves that the made definition must carry over; read as one little-endian
    // word they are 0x56781234.
    guest_write16(def_ + 20, 0x1234);
    guest_write16(def_ + 22, 0x5678);
    testkit::put_texture_entry(900, card_.header, 0);
  }
  void TearDown() override {
    vxm_text_reset_for_tests();
    GameTest::TearDown();
  }
  // Turns pixels into fractions of the 128-pixel texture. The default card becomes 0.125, 0.0625
  // to 0.625, 0.8125.
  void set_rect(float x, float y, float w, float h) {
    testkit::put_sprite_def(def_, x / 128, y / 128, (x + w) / 128, (y + h) / 128, 900);
  }
  // The made picture of index i read back from its texture.
  std::vector<uint32_t> made(int32_t i, int32_t* w, int32_t* h) {
    uint32_t def = 0, entry = 0;
    // An empty vector means the picture was not made; w and h are then left as they were.
    if (!vxm_extra_costume_made(i, &def, &entry)) return {};
    // The texture read allocates its buffer and fills in w and h, so the pixels are copied out and
    // the buffer freed here.
    uint32_t* px = vxm_guest_texture(guest_read32(entry), guest_read32(entry + 4), w, h);
    std::vector<uint32_t> v(px, px + size_t(*w) * size_t(*h));
    std::free(px);
    return v;
  }
  vxm_guest_tex card_{};
  std::vector<uint32_t> source_;
  uint32_t def_ = 0;
};

// A8R8G8B8 words as the review sheet's RGBA bytes.
std::vector<uint8_t> to_rgba(const std::vector<uint32_t>& px) {
  std::vector<uint8_t> rgba(px.size() * 4);
  for (size_t k = 0; k < px.size(); ++k) {
    rgba[4 * k] = uint8_t(px[k] >> 16);
    rgba[4 * k + 1] = uint8_t(px[k] >> 8);
    rgba[4 * k + 2] = uint8_t(px[k]);
    rgba[4 * k + 3] = uint8_t(px[k] >> 24);
  }
  return rgba;
}

// Brightness is the mean of the three channels, placed on a ramp from (28, 28, 42) to (122, 120,
// 150); alpha is kept. The card's first pixel (32, 16, 239) has l = 287 / 765 = 0.375 and becomes
// (63, 63, 83).
uint32_t recoloured(uint32_t v) {
  const float l = float(((v >> 16) & 255) + ((v >> 8) & 255) + (v & 255)) / 3.0f / 255.0f;
  return argb(uint32_t(std::lround(94 * l)) + 28, uint32_t(std::lround(92 * l)) + 28,
              uint32_t(std::lround(108 * l)) + 42, v >> 24);
}

TEST_F(CostumeCard, RecolouredCardWithItsCaption) {
  ASSERT_EQ(vxm_extra_costume_picture(1), 32524u);
  ASSERT_EQ(vxm_extra_costume_picture(2), 32525u);
  testkit::ReviewSheet sheet(4, 1), big(2, 4);
  for (int32_t i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    uint32_t def = 0, entry = 0;
    ASSERT_EQ(vxm_extra_costume_made(i, &def, &entry), 1);
    EXPECT_EQ(guest_read32(entry), guest_read32(entry + 4));
    EXPECT_FLOAT_EQ(testkit::guest_f32(def + 8), 1.0f);
    // The 64 x 96 card sits in a 64 x 128 texture, so it covers the full width and three quarters
    // of the height.
    EXPECT_FLOAT_EQ(testkit::guest_f32(def + 12), 96.0f / 128);
    EXPECT_EQ(guest_read32(def + 16), 1313u + uint32_t(i));
    EXPECT_EQ(guest_read32(def + 20), 0x56781234u);
    int32_t w = 0, h = 0;
    const std::vector<uint32_t> px = made(i, &w, &h);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 128);
    // Away from the caption: the recolour alone; below the card, clear.
    for (auto [x, y] : {std::pair{0, 0}, {63, 10}, {30, 95}})
      EXPECT_EQ(px[size_t(y) * 64 + size_t(x)], recoloured(source_[size_t(8 + y) * 128 + size_t(16 + x)])) << x << "," << y;
    EXPECT_EQ(px[size_t(100) * 64], 0u);
    // The caption's ink sits on the baseline at 0.56 h (53.76): bright
    // opaque pixels above it, within the caption's size, none far below.
    int32_t top = 999, bottom = -1;
    for (int32_t y = 0; y < 96; ++y)
      for (int32_t x = 0; x < 64; ++x) {
        const uint32_t v = px[size_t(y) * 64 + size_t(x)];
        // The recolour gives red 122 at most and keeps alpha 200, so a pixel passing both tests is
        // caption ink.
        if ((v >> 24) == 255 && ((v >> 16) & 255) >= 200) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
        }
      }
    EXPECT_GE(top, 53 - 10);
    EXPECT_LE(bottom, 54);
    // Also catches a card without a caption, since bottom would still be -1.
    EXPECT_GE(bottom, 50);
    const std::vector<uint8_t> rgba = to_rgba(px);
    sheet.add(i == 1 ? "card SHINOBI" : "card FUTURE", w, h, rgba.data());
    big.add(i == 1 ? "card SHINOBI x4" : "card FUTURE x4", w, h, rgba.data());
  }
  std::string error;
  EXPECT_NE(sheet.write("game", "costume_cards", &error), "") << error;
  EXPECT_NE(big.write("game", "costume_cards_x4", &error), "") << error;
}

TEST_F(CostumeCard, RectangleRulesAndTheFailedFlag) {
  struct Case {
    const char* name;
    float x, y, w, h;
    bool made;
  };
  // Both sides must exceed 8 pixels and the rectangle must lie within the texture: 100 + 29 = 129
  // is one too far, while the full 128 is accepted.
  const Case cases[] = {
      {"9 x 9", 0, 0, 9, 9, true},        {"8 wide", 0, 0, 8, 20, false},   {"8 high", 0, 0, 20, 8, false},
      {"past the right", 100, 0, 29, 20, false}, {"whole texture", 0, 0, 128, 128, true},
      {"left of 0", -1, 0, 20, 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Results and the failed state outlast a call, so each case has to start from a reset.
    vxm_costume_pictures_reset_for_tests();
    set_rect(c.x, c.y, c.w, c.h);
    EXPECT_EQ(vxm_extra_costume_picture(1), c.made ? 32524u : 0u);
    EXPECT_EQ(vxm_extra_costume_made(1, nullptr, nullptr), c.made ? 1 : 0);
  }
  // Picture 1 made, picture 2 fails: from then on both give 0.
  vxm_costume_pictures_reset_for_tests();
  set_rect(16, 8, 64, 96);
  ASSERT_EQ(vxm_extra_costume_picture(1), 32524u);
  set_rect(0, 0, 4, 4);
  EXPECT_EQ(vxm_extra_costume_picture(2), 0u);
  EXPECT_EQ(vxm_extra_costume_picture(1), 0u);
  // Set to 1 beforehand so that the zeros below prove the outputs are cleared on failure.
  uint32_t def = 1, entry = 1;
  EXPECT_EQ(vxm_extra_costume_made(1, &def, &entry), 0);
  EXPECT_EQ(def, 0u);
  EXPECT_EQ(entry, 0u);
}

TEST_F(CostumeCard, FilePicturesComeFirstDdsThenPng) {
  testkit::TempDir dir;
  gt::EnvVar env("NV2A_TEX_REPLACE", dir.path().c_str());
  // A DDS with header size 120 for picture 1 and a 600 x 100 PNG beside it.
  const std::vector<uint8_t> bad = dds(4, 4, "DXT1", 4, 0, 0, std::vector<uint8_t>(8), 120);
  std::ofstream(dir / "costume_shinobi.dds", std::ios::binary)
      .write(reinterpret_cast<const char*>(bad.data()), std::streamsize(bad.size()));
  std::vector<uint8_t> rgba(600 * 100 * 4);
  // An opaque grey ramp from left to right: the pixel's column divided by 3, from 0 to 199.
  for (size_t k = 0; k < rgba.size(); ++k) rgba[k] = uint8_t(k % 4 == 3 ? 255 : (k / 4) % 600 / 3);
  ASSERT_TRUE(stbi_write_png((dir / "costume_shinobi.png").c_str(), 600, 100, 4, rgba.data(), 600 * 4));
  // Picture 2: a 2048 x 2048 32-bit DDS.
  std::vector<uint8_t> px(size_t(2048) * 2048 * 4, 0x80);
  const std::vector<uint8_t> good = dds(2048, 2048, "", 0x41, 32, 0x00FF0000, px);
  std::ofstream(dir / "costume_future.dds", std::ios::binary)
      .write(reinterpret_cast<const char*>(good.data()), std::streamsize(good.size()));
  testing::internal::CaptureStderr();
  ASSERT_EQ(vxm_extra_costume_picture(1), 32524u);
  ASSERT_EQ(vxm_extra_costume_picture(2), 32525u);
  const std::string log = testing::internal::GetCapturedStderr();
  // The refused DDS leaves its line in the log, and the search then goes on to the PNG of the same
  // name.
  EXPECT_NE(log.find("[COSTUME] " + (dir / "costume_shinobi.dds") +
                     ": not DXT1/3/5, 32-bit nor 8-bit with a palette\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("not a picture"), std::string::npos) << log;
  testkit::ReviewSheet sheet(2, 1), big(1, 2);
  // Row 0 is a filler so that the picture numbers 1 and 2 index the tables directly.
  const int32_t want[3][2] = {{}, {512, 64}, {512, 512}};
  const float cover[3][2] = {{}, {0.5859375f, 0.78125f}, {1, 1}};
  for (int32_t i = 1; i <= 2; ++i) {
    uint32_t def = 0, entry = 0;
    ASSERT_EQ(vxm_extra_costume_made(i, &def, &entry), 1);
    EXPECT_FLOAT_EQ(testkit::guest_f32(def + 8), cover[i][0]);
    EXPECT_FLOAT_EQ(testkit::guest_f32(def + 12), cover[i][1]);
    int32_t w = 0, h = 0;
    const std::vector<uint32_t> got = made(i, &w, &h);
    EXPECT_EQ(w, want[i][0]);
    EXPECT_EQ(h, want[i][1]);
    const std::vector<uint8_t> out = to_rgba(got);
    sheet.add(i == 1 ? "PNG 600x100 -> 300x50 in 512x64" : "DDS 2048 -> 512", w, h, out.data());
    big.add(i == 1 ? "PNG x2" : "DDS x2", w, h, out.data());
  }
  std::string error;
  EXPECT_NE(sheet.write("game", "costume_files", &error), "") << error;
  EXPECT_NE(big.write("game", "costume_files_x2", &error), "") << error;
}

}  // namespace
