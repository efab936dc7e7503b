// Texture formats: the swizzled order against an independent bit-deposit
// reference, S3TC against Pillow's DDS reader and the decoder's own rules,
// the shape, length and palette of a stage, the conversions, and the bound
// that keeps the renderer inside guest memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_private.h"
#include "nv2a/device/nv2a_texture.h"
#include "nv2a/device/tests/device_fixture.h"
#include "tests/kit/child.h"
#include "tests/kit/temp_dir.h"

namespace {

using Image = std::unique_ptr<uint8_t, decltype(&free)>;
Image own(uint8_t* p) { return Image(p, &free); }

// Position of (x, y, z) written from the rule "the lowest bits interleave x,
// y, z; a dimension that has run out of bits stops taking positions".
uint64_t reference_position(uint32_t w, uint32_t h, uint32_t d, uint32_t x, uint32_t y,
                            uint32_t z) {
  uint64_t pos = 0;
  unsigned out = 0;
  for (unsigned i = 0; (1ull << i) < w || (1ull << i) < h || (1ull << i) < d; i++) {
    if ((1ull << i) < w) pos |= uint64_t{(x >> i) & 1} << out++;
    if ((1ull << i) < h) pos |= uint64_t{(y >> i) & 1} << out++;
    if ((1ull << i) < d) pos |= uint64_t{(z >> i) & 1} << out++;
  }
  return pos;
}

// Every texel lands where the reference puts it and comes back unchanged,
// for each power-of-two box up to 256 x 256 x 4 and each copy path.
TEST(Swizzle, RoundTripAndPositionsOverEveryBox) {
  std::mt19937 rng(24);
  for (size_t bpt : {1u, 2u, 3u, 4u, 16u}) {
    for (uint32_t d = 1; d <= 4; d *= 2) {
      for (uint32_t h = 1; h <= 256; h *= 2) {
        for (uint32_t w = 1; w <= 256; w *= 2) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << "x" << d << " bpt " << bpt);
          const size_t n = size_t{w} * h * d * bpt;
          std::vector<uint8_t> linear(n), swizzled(n), back(n);
          for (uint8_t& b : linear) b = static_cast<uint8_t>(rng());
          swizzle_box(linear.data(), w, h, d, swizzled.data(), w * bpt, size_t{w} * h * bpt, bpt);
          bool placed = true;
          for (uint32_t z = 0; z < d && placed; z++) {
            for (uint32_t y = 0; y < h && placed; y++) {
              for (uint32_t x = 0; x < w && placed; x++) {
                const size_t lin = ((size_t{z} * h + y) * w + x) * bpt;
                const size_t swz = reference_position(w, h, d, x, y, z) * bpt;
                placed = memcmp(&linear[lin], &swizzled[swz], bpt) == 0;
                if (!placed) ADD_FAILURE() << "texel " << x << "," << y << "," << z;
              }
            }
          }
          unswizzle_box(swizzled.data(), w, h, d, back.data(), w * bpt, size_t{w} * h * bpt, bpt);
          ASSERT_EQ(back, linear);
        }
      }
    }
  }
}

// A linear side with padded rows and slices: the pitches are honoured and the
// padding is never written (one slice takes the 4 x 4 tile path, two the
// general one).
TEST(Swizzle, PitchesLeavePaddingAlone) {
  for (uint32_t d = 1; d <= 2; d++) {
    SCOPED_TRACE(d);
    const uint32_t w = 8, h = 4;
    const size_t bpt = 4, row = w * bpt + 12, slice = row * h + 20;
    std::vector<uint8_t> linear(slice * d, 0xEE), swizzled(size_t{w} * h * d * bpt);
    for (size_t i = 0; i < swizzled.size(); i++) swizzled[i] = static_cast<uint8_t>(i * 7);
    unswizzle_box(swizzled.data(), w, h, d, linear.data(), row, slice, bpt);
    for (uint32_t z = 0; z < d; z++) {
      for (uint32_t y = 0; y < h; y++) {
        const uint8_t* r = &linear[z * slice + y * row];
        for (size_t b = w * bpt; b < row; b++) EXPECT_EQ(r[b], 0xEE);
      }
      for (size_t b = row * h; b < slice; b++) EXPECT_EQ(linear[z * slice + b], 0xEE);
    }
    std::vector<uint8_t> again(swizzled.size());
    swizzle_box(linear.data(), w, h, d, again.data(), row, slice, bpt);
    EXPECT_EQ(again, swizzled);
  }
}

TEST(Swizzle, MasksAndOffsets) {
  NV2ASwizzleMasks m = nv2a_swizzle_masks(4, 1, 1);
  EXPECT_EQ(m.x, 0b11u);
  EXPECT_EQ(m.y, 0u);
  EXPECT_EQ(m.z, 0u);
  m = nv2a_swizzle_masks(16, 4, 1);
  EXPECT_EQ(m.x, 0b110101u);
  EXPECT_EQ(m.y, 0b001010u);
  m = nv2a_swizzle_masks(16, 16, 1);
  struct {
    uint32_t x, y;
    uint64_t byte;
  } cases[] = {{1, 0, 4}, {0, 1, 8}, {2, 0, 16}, {15, 15, 1020}};
  for (const auto& c : cases) EXPECT_EQ(nv2a_swizzle_position(m, c.x, c.y, 0) * 4, c.byte);
}

// ---- S3TC ---------------------------------------------------------------------------

void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
  v[at] = static_cast<uint8_t>(x);
  v[at + 1] = static_cast<uint8_t>(x >> 8);
}

uint32_t texel(const uint8_t* img, uint32_t w, uint32_t x, uint32_t y) {
  uint32_t v;
  memcpy(&v, img + (size_t{y} * w + x) * 4, 4);
  return v;
}

constexpr uint32_t rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
  return r | g << 8 | b << 16 | a << 24;
}

// A DDS file of the blocks, decoded by Pillow into raw RGBA bytes. The
// Debian interpreter is the one the python3-pil package serves.
std::vector<uint8_t> pillow_decode(const testkit::TempDir& dir, const char* fourcc, uint32_t w,
                                   uint32_t h, const std::vector<uint8_t>& blocks) {
  std::vector<uint8_t> dds(128, 0);
  auto put32 = [&](size_t at, uint32_t x) { memcpy(&dds[at], &x, 4); };
  memcpy(&dds[0], "DDS ", 4);
  put32(4, 124);
  put32(8, 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000);
  put32(12, h);
  put32(16, w);
  put32(20, static_cast<uint32_t>(blocks.size()));
  put32(76, 32);
  put32(80, 0x4);  // four-character code
  memcpy(&dds[84], fourcc, 4);
  put32(108, 0x1000);
  dds.insert(dds.end(), blocks.begin(), blocks.end());
  const std::string in = dir.path() + "/t.dds", out = dir.path() + "/t.rgba";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(dds.data()), dds.size());
  const std::string cmd =
      "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
      "im = Image.open(sys.argv[1]).convert(\"RGBA\")\n"
      "open(sys.argv[2], \"wb\").write(im.tobytes())' " +
      in + " " + out;
  EXPECT_EQ(system(cmd.c_str()), 0) << "python3 with Pillow is the oracle";
  std::ifstream f(out, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Pillow widens 5- and 6-bit colours by bit replication where the chip takes
// floor(v * 255 / 31): every channel agrees within one.
TEST(S3tc, RandomBlocksMatchPillowWithinOne) {
  testkit::TempDir dir;
  std::mt19937 rng(2024);
  const uint32_t w = 400, h = 400;  // 10^4 blocks
  const struct {
    int kind;
    const char* fourcc;
  } kinds[] = {{S3TC_DXT1, "DXT1"}, {S3TC_DXT3, "DXT3"}, {S3TC_DXT5, "DXT5"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.fourcc);
    std::vector<uint8_t> blocks(s3tc_data_length(k.kind, w, h, 1));
    for (uint8_t& b : blocks) b = static_cast<uint8_t>(rng());
    Image ours = own(s3tc_decompress_2d(k.kind, blocks.data(), w, h));
    ASSERT_TRUE(ours);
    const std::vector<uint8_t> theirs = pillow_decode(dir, k.fourcc, w, h, blocks);
    ASSERT_EQ(theirs.size(), size_t{w} * h * 4);
    size_t bad = 0;
    for (size_t i = 0; i < theirs.size(); i++) {
      if (std::abs(int{ours.get()[i]} - int{theirs[i]}) > 1 && bad++ < 5) {
        ADD_FAILURE() << "byte " << i << ": " << int{ours.get()[i]} << " vs " << int{theirs[i]};
      }
    }
    EXPECT_EQ(bad, 0u);
  }
}

// The decoder's own rules, exactly: widening by floor, the three-colour mode
// with its transparent black, DXT5's six-alpha mode.
TEST(S3tc, HandBuiltBlocks) {
  // DXT1, colour 0 = colour 1: three-colour rule; indices 0, 1, 2, 3 in row 0.
  std::vector<uint8_t> b(8, 0);
  put16(b, 0, 0x0841);  // r 1, g 2, b 1
  put16(b, 2, 0x0841);
  b[4] = 0b11100100;
  Image img = own(s3tc_decompress_2d(S3TC_DXT1, b.data(), 4, 4));
  const uint32_t c = rgba(255 / 31, 2 * 255 / 63, 255 / 31, 255);  // floor widening
  EXPECT_EQ(texel(img.get(), 4, 0, 0), c);
  EXPECT_EQ(texel(img.get(), 4, 1, 0), c);
  EXPECT_EQ(texel(img.get(), 4, 2, 0), c);
  EXPECT_EQ(texel(img.get(), 4, 3, 0), 0u);

  // DXT1 four-colour rule: colour 0 white, colour 1 black.
  put16(b, 0, 0xFFFF);
  put16(b, 2, 0x0000);
  img = own(s3tc_decompress_2d(S3TC_DXT1, b.data(), 4, 4));
  EXPECT_EQ(texel(img.get(), 4, 2, 0), rgba(170, 170, 170, 255));
  EXPECT_EQ(texel(img.get(), 4, 3, 0), rgba(85, 85, 85, 255));

  // DXT3 with colour 0 <= colour 1 still uses two interpolated colours;
  // alpha nibbles x 17.
  std::vector<uint8_t> b3(16, 0);
  b3[0] = 0x5F;  // texel 0 alpha 15, texel 1 alpha 5
  put16(b3, 8, 0x0000);
  put16(b3, 10, 0xFFFF);
  b3[12] = 0b00001011;  // texel 0 index 3, texel 1 index 2
  img = own(s3tc_decompress_2d(S3TC_DXT3, b3.data(), 4, 4));
  EXPECT_EQ(texel(img.get(), 4, 0, 0), rgba(170, 170, 170, 255));
  EXPECT_EQ(texel(img.get(), 4, 1, 0), rgba(85, 85, 85, 85));

  // DXT5, a0 <= a1: four interpolated alphas, then 0 and 255.
  std::vector<uint8_t> b5(16, 0);
  b5[0] = 10;
  b5[1] = 200;
  const uint64_t idx = 2 | 5ull << 3 | 6ull << 6 | 7ull << 9;
  memcpy(&b5[2], &idx, 6);
  put16(b5, 8, 0xFFFF);
  put16(b5, 10, 0xFFFF);
  img = own(s3tc_decompress_2d(S3TC_DXT5, b5.data(), 4, 4));
  EXPECT_EQ(texel(img.get(), 4, 0, 0) >> 24, (4u * 10 + 200) / 5);
  EXPECT_EQ(texel(img.get(), 4, 1, 0) >> 24, (1u * 10 + 4 * 200) / 5);
  EXPECT_EQ(texel(img.get(), 4, 2, 0) >> 24, 0u);
  EXPECT_EQ(texel(img.get(), 4, 3, 0) >> 24, 255u);
  // a0 > a1: six interpolated alphas.
  b5[0] = 200;
  b5[1] = 10;
  img = own(s3tc_decompress_2d(S3TC_DXT5, b5.data(), 4, 4));
  EXPECT_EQ(texel(img.get(), 4, 0, 0) >> 24, (6u * 200 + 10) / 7);
  EXPECT_EQ(texel(img.get(), 4, 3, 0) >> 24, (1u * 200 + 6 * 10) / 7);

  EXPECT_EQ(s3tc_decompress_2d(3, b5.data(), 4, 4), nullptr);
}

// A 6 x 6 image takes 2 x 2 blocks and writes 36 texels (the image is
// exactly 144 bytes, so a write past it trips the address sanitizer).
TEST(S3tc, PartialBlocksWriteOnlyTheImage) {
  std::vector<uint8_t> blocks(4 * 8, 0);
  for (int i = 0; i < 4; i++) put16(blocks, 8 * i, static_cast<uint16_t>(0x1000 * (i + 1)));
  Image img = own(s3tc_decompress_2d(S3TC_DXT1, blocks.data(), 6, 6));
  ASSERT_TRUE(img);
  for (uint32_t y = 0; y < 6; y++) {
    for (uint32_t x = 0; x < 6; x++) {
      const uint32_t block = (y / 4) * 2 + x / 4;
      const uint32_t r = ((0x1000 * (block + 1)) >> 11) * 255 / 31;
      EXPECT_EQ(texel(img.get(), 6, x, y), rgba(r, 0, 0, 255)) << x << "," << y;
    }
  }
}

// Volume data comes in slabs of four slices: per block position the slab's
// slices follow one another; the last slab may be shorter.
TEST(S3tc, VolumeSlabs) {
  const uint32_t w = 8, h = 4, depth = 5;  // 2 x 1 blocks, slabs of 4 and 1
  std::vector<uint8_t> blocks(s3tc_data_length(S3TC_DXT1, w, h, depth), 0);
  ASSERT_EQ(blocks.size(), 2u * 5 * 8);
  for (size_t i = 0; i < blocks.size() / 8; i++)
    put16(blocks, 8 * i, static_cast<uint16_t>(i << 11));
  Image img = own(s3tc_decompress_3d(S3TC_DXT1, blocks.data(), w, h, depth));
  ASSERT_TRUE(img);
  auto block_of = [](uint32_t bx, uint32_t z) -> uint32_t {
    if (z < 4) return bx * 4 + z;  // slab 0: 2 positions x 4 slices
    return 8 + bx;                 // slab 1: 2 positions x 1 slice
  };
  for (uint32_t z = 0; z < depth; z++) {
    for (uint32_t bx = 0; bx < 2; bx++) {
      const uint32_t r = block_of(bx, z) * 255 / 31;
      EXPECT_EQ(texel(img.get() + size_t{z} * w * h * 4, w, bx * 4, 0), rgba(r, 0, 0, 255))
          << "slice " << z << " block " << bx;
    }
  }
}

// ---- Shape, length, palette -----------------------------------------------------------

struct StageRegs {
  uint32_t format, control0, control1, rect;
};

constexpr uint32_t fmt(uint32_t color, uint32_t dims, uint32_t levels, uint32_t u, uint32_t v,
                       uint32_t p, bool cube = false) {
  return (cube ? 4u : 0u) | dims << 6 | color << 8 | levels << 16 | u << 20 | v << 24 | p << 28;
}

class TextureShapeTest : public ::testing::Test {
 protected:
  void SetUp() override { pg_.reset(new NV2APgraphState()); }
  void set_stage(unsigned s, const StageRegs& r) {
    pg_->regs[0x1A04 + 4 * s] = r.format;
    pg_->regs[0x19CC + 4 * s] = r.control0;
    pg_->regs[0x19DC + 4 * s] = r.control1;
    pg_->regs[0x1A14 + 4 * s] = r.rect;
  }
  std::unique_ptr<NV2APgraphState> pg_;
};

TEST_F(TextureShapeTest, ShapesAndLengths) {
  constexpr uint32_t ALL_LEVELS = 0xFFFu << 6;  // max_level as large as it goes
  const struct Case {
    const char* name;
    StageRegs regs;
    uint32_t levels, width, height, depth, min_level, max_level;
    uint64_t length;
  } cases[] = {
      {"256x256, 9 levels, max level 3",
       {fmt(0x06, 2, 9, 8, 8, 0), 3u << 6 | 7u << 18, 0, 0},
       4,
       256,
       256,
       1,
       3,
       3,
       (256 * 256 + 128 * 128 + 64 * 64 + 32 * 32) * 4ull},
      {"volume 2x8", {fmt(0x06, 3, 4, 1, 3, 2), ALL_LEVELS, 0, 0}, 1, 2, 8, 4, 0, 0, 2 * 8 * 4 * 4},
      {"0 levels", {fmt(0x06, 2, 0, 4, 4, 0), 5u << 6 | 9u << 18, 0, 0}, 0, 16, 16, 1, 9, 5, 0},
      {"cube 32x32 0x06",
       {fmt(0x06, 2, 1, 5, 5, 0, true), ALL_LEVELS, 0, 0},
       1,
       32,
       32,
       1,
       0,
       0,
       24576},
      {"cube 32x32 DXT1",
       {fmt(0x0C, 2, 1, 5, 5, 0, true), ALL_LEVELS, 0, 0},
       1,
       32,
       32,
       1,
       0,
       0,
       3072},
      {"DXT5 8x2, 3 levels",
       {fmt(0x0F, 2, 3, 3, 1, 0), ALL_LEVELS, 0, 0},
       3,
       8,
       2,
       1,
       0,
       2,
       (2 + 1 + 1) * 16},
      {"linear 0x12",
       {fmt(0x12, 2, 1, 0, 0, 0), ALL_LEVELS, 640u << 16, 160u << 16 | 120},
       1,
       160,
       120,
       1,
       0,
       0xFFF,
       640 * 120},
      {"dimensionality 1", {fmt(0x06, 1, 1, 4, 4, 0), ALL_LEVELS, 0, 0}, 1, 16, 16, 1, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_stage(1, c.regs);
    PGRAPHTextureShape s;
    ASSERT_TRUE(pgraph_get_texture_shape(&s, pg_.get(), 1));
    EXPECT_EQ(s.levels, c.levels);
    EXPECT_EQ(s.width, c.width);
    EXPECT_EQ(s.height, c.height);
    EXPECT_EQ(s.depth, c.depth);
    EXPECT_EQ(s.min_level, c.min_level);
    EXPECT_EQ(s.max_level, c.max_level);
    EXPECT_EQ(pgraph_get_texture_length(&s), c.length);
  }
}

// An unsupported format (also one beyond the 66-entry table) is refused with
// one line per stage and format.
TEST_F(TextureShapeTest, UnsupportedFormatIsReportedOncePerStageAndFormat) {
  PGRAPHTextureShape s;
  testing::internal::CaptureStderr();
  for (uint32_t color : {0x08u, 0x08u, 0x7Fu}) {
    set_stage(2, {fmt(color, 2, 1, 2, 2, 0), 0, 0, 0});
    EXPECT_FALSE(pgraph_get_texture_shape(&s, pg_.get(), 2));
  }
  set_stage(3, {fmt(0x08, 2, 1, 2, 2, 0), 0, 0, 0});
  EXPECT_FALSE(pgraph_get_texture_shape(&s, pg_.get(), 3));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(err, "nv2a: unimplemented texture color format 0x8\n"), 2u);
  EXPECT_EQ(testkit::output_count(err, "nv2a: unimplemented texture color format 0x7f\n"), 1u);
}

TEST_F(TextureShapeTest, SignedBumpSources) {
  const struct {
    uint32_t format, prog, ctl;
    unsigned stage;
    bool bump;
  } cases[] = {
      {0x28, 6u << 5, 0, 0, true},           // stage 1's program 6 reads stage 0
      {0x17, 7u << 5, 0, 0, true},           // program 7, linear source
      {0x28, 6u << 5, 0, 1, false},          // only stage 0 feeds stage 1
      {0x28, 6u << 10, 1u << 16, 1, true},   // stage 2 reads the stage named in Q
      {0x28, 7u << 15, 2u << 20, 2, true},   // stage 3 likewise
      {0x28, 7u << 15, 1u << 20, 2, false},  // Q names another stage
      {0x06, 6u << 5, 0, 0, false},          // not a bump format
  };
  for (const auto& c : cases) {
    pg_->regs[0x1A04 + 4 * c.stage] = fmt(c.format, 2, 1, 2, 2, 0);
    pg_->regs[0x199C] = c.prog;
    pg_->regs[0x1998] = c.ctl;
    EXPECT_EQ(pgraph_texture_is_signed_bump(pg_.get(), c.stage), c.bump)
        << std::hex << c.format << " " << c.prog << " stage " << c.stage;
  }
}

// ---- Conversions --------------------------------------------------------------------

PGRAPHTextureShape shape_of(uint32_t color_format) {
  PGRAPHTextureShape s{};
  s.color_format = color_format;
  return s;
}

TEST(TextureConvert, YuvCornersAndByteOrders) {
  // Black, white and a colour in both byte orders; the odd width's last pair
  // lies beyond the data and reads as 0 (not past the buffer).
  const std::vector<uint8_t> yuy2 = {16, 128, 235, 128, 81, 90, 81, 240, 16, 128};
  const std::vector<uint8_t> uyvy = {128, 16, 128, 235, 90, 81, 240, 81, 128, 16};
  for (const auto* data : {&yuy2, &uyvy}) {
    const uint32_t f = data == &yuy2 ? NV2A_TEX_FMT_YUY2 : NV2A_TEX_FMT_UYVY;
    const PGRAPHTextureShape s = shape_of(f);
    size_t size = 0;
    Image out = own(pgraph_convert_texture_data(&s, data->data(), data->size(), nullptr, 0, 5, 1, 1,
                                                data->size(), 0, &size));
    ASSERT_TRUE(out);
    ASSERT_EQ(size, 20u);
    EXPECT_EQ(texel(out.get(), 5, 0, 0), rgba(0, 0, 0, 255));
    EXPECT_EQ(texel(out.get(), 5, 1, 0), rgba(255, 255, 255, 255));
    // Y 81, U 90, V 240: the BT.601 integer form gives pure red.
    EXPECT_EQ(texel(out.get(), 5, 2, 0), rgba(255, 0, 0, 255));
    EXPECT_EQ(texel(out.get(), 5, 3, 0), rgba(255, 0, 0, 255));
  }
}

TEST(TextureConvert, PaletteEntriesAndShortPalettes) {
  // A 32-entry palette (length code 3): indices beyond it read 0.
  std::vector<uint8_t> palette(128);
  for (size_t i = 0; i < palette.size(); i++) palette[i] = static_cast<uint8_t>(i + 1);
  // 2 x 1 x 2 texels, row pitch 2, slice pitch 3.
  const std::vector<uint8_t> indices = {0, 31, 32, 255, 1, 2};
  const PGRAPHTextureShape s = shape_of(NV2A_TEX_FMT_PALETTE8);
  size_t size = 0;
  Image out = own(pgraph_convert_texture_data(&s, indices.data(), indices.size(), palette.data(),
                                              palette.size(), 2, 1, 2, 2, 3, &size));
  ASSERT_TRUE(out);
  ASSERT_EQ(size, 16u);
  EXPECT_EQ(texel(out.get(), 4, 0, 0), rgba(1, 2, 3, 4));
  EXPECT_EQ(texel(out.get(), 4, 1, 0), rgba(125, 126, 127, 128));
  EXPECT_EQ(texel(out.get(), 4, 2, 0), 0u);  // slice 1 starts at 3: index 255
  EXPECT_EQ(texel(out.get(), 4, 3, 0), rgba(5, 6, 7, 8));
}

TEST(TextureConvert, SixFiveFiveAndNoConversion) {
  const std::vector<uint8_t> t = {0xFF, 0xFF, 0x10, 0x02, 0x00, 0x00};
  const PGRAPHTextureShape s = shape_of(NV2A_TEX_FMT_R6G5B5);
  size_t size = 0;
  Image out =
      own(pgraph_convert_texture_data(&s, t.data(), t.size(), nullptr, 0, 3, 1, 1, 6, 0, &size));
  ASSERT_TRUE(out);
  ASSERT_EQ(size, 9u);
  const int8_t* o = reinterpret_cast<const int8_t*>(out.get());
  // 0xFFFF: 63 -> 127; u = 0xFDEF: 15 -> 123 - 128 twice.
  EXPECT_EQ(o[0], 127);
  EXPECT_EQ(o[1], -5);
  EXPECT_EQ(o[2], -5);
  // 0x0210: u = 0, both colour channels -128.
  EXPECT_EQ(o[3], 0);
  EXPECT_EQ(o[4], -128);
  EXPECT_EQ(o[5], -128);
  // 0: u = 0x0210, 16 -> 131 - 128.
  EXPECT_EQ(o[7], 3);
  EXPECT_EQ(o[8], 3);

  const PGRAPHTextureShape plain = shape_of(0x06);
  size = 99;
  EXPECT_EQ(
      pgraph_convert_texture_data(&plain, t.data(), t.size(), nullptr, 0, 1, 1, 1, 4, 0, &size),
      nullptr);
  EXPECT_EQ(size, 99u);
}

// ---- Binding: addresses and the bound ---------------------------------------------------

class TextureBindingTest : public nv2a_test::DeviceTest {
 protected:
  // A DMA object at PRAMIN offset `at`: base and limit in the window.
  void dma_object(uint32_t at, uint32_t base, uint32_t limit) {
    const uint32_t words[3] = {0x0002003D | (base & 0xFFF) << 20, limit, base & 0xFFFFF000};
    memcpy(ramin_.data() + at, words, sizeof words);
  }
  NV2APgraphState& pg() { return d_->pgraph; }
};

TEST_F(TextureBindingTest, AddressesAndPaletteLengths) {
  dma_object(0x100, 0x01000000, 0x00100000);
  dma_object(0x200, 0x02000000, 0x00100000);
  pg().kelvin.ctxdma_a = 0x100;
  pg().kelvin.ctxdma_b = 0x200;
  pg().regs[0x1A24 + 4] = 0x1000;
  pg().regs[0x1A04 + 4] = fmt(0x06, 2, 1, 2, 2, 0);
  EXPECT_EQ(pgraph_get_texture_phys_addr(d_, 1), 0x01001000u);
  pg().regs[0x1A04 + 4] |= 2;  // DMA B
  EXPECT_EQ(pgraph_get_texture_phys_addr(d_, 1), 0x02001000u);

  const struct {
    uint32_t reg;
    uint64_t addr;
    uint32_t length;
  } palettes[] = {{0x00000040, 0x01000040, 1024},
                  {0x00000085, 0x02000080, 512},  // DMA B
                  {0x0000007A, 0x01000040, 256},  // offset bits below 6 ignored
                  {0x0000100C, 0x01001000, 128}};
  for (const auto& p : palettes) {
    pg().regs[0x1A34 + 4] = p.reg;
    uint32_t length = 0;
    EXPECT_EQ(pgraph_get_texture_palette_phys_addr_length(d_, 1, &length), p.addr);
    EXPECT_EQ(length, p.length);
  }
}

// An image or palette that would reach past its DMA object is unbound, so the
// renderer never reads beyond guest memory.
TEST_F(TextureBindingTest, RangesOutsideTheDmaObjectAreUnbound) {
  dma_object(0x100, 0x07F00000, 0x00100000);  // the last MiB of the window
  pg().kelvin.ctxdma_a = 0x100;
  pg().kelvin.ctxdma_b = 0x100;
  pg().regs[0x1A04] = fmt(0x06, 2, 1, 4, 4, 0);  // 16 x 16 x 4 = 1 KiB
  PGRAPHTextureBinding b;
  pg().regs[0x1A24] = 0x000FFC00;  // ends exactly at the limit
  ASSERT_TRUE(pgraph_get_texture_binding(d_, 0, &b));
  EXPECT_EQ(b.addr, 0x07FFFC00u);
  EXPECT_EQ(b.length, 1024u);

  testing::internal::CaptureStderr();
  pg().regs[0x1A24] = 0x000FFC04;
  EXPECT_FALSE(pgraph_get_texture_binding(d_, 0, &b));
  pg().regs[0x1A24] = 0xFFFFFFFF;
  EXPECT_FALSE(pgraph_get_texture_binding(d_, 0, &b));

  // A palette texture: the image fits, the 1 KiB palette does not.
  pg().regs[0x1A04] = fmt(NV2A_TEX_FMT_PALETTE8, 2, 1, 4, 4, 0);
  pg().regs[0x1A24] = 0;
  pg().regs[0x1A34] = 0x000FFF00;
  EXPECT_FALSE(pgraph_get_texture_binding(d_, 0, &b));
  pg().regs[0x1A34] = 0x000FFC00;
  ASSERT_TRUE(pgraph_get_texture_binding(d_, 0, &b));
  EXPECT_EQ(b.palette_addr, 0x07FFFC00u);
  EXPECT_EQ(b.palette_length, 1024u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(err, "texture stage 0 (format 0x6)"), 1u);
  EXPECT_EQ(testkit::output_count(err, "texture stage 0 (format 0xb)"), 1u);
}

}  // namespace
