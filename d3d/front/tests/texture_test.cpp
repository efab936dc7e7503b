// Texture headers, layout and level decoding on synthetic guest RAM.
#include <bit>
#include <cmath>
#include <random>

#include "d3d/front/tests/front_fixture.h"

namespace {

using namespace ft;

// Writes synthetic texture headers and texels into guest memory and checks both the layout the
// front end derives from them and the exact texels it decodes. The usual path is to put bytes at
// DATA, build a description with describe, pass it to decode, and read the result from the
// fixture's out_ and pitch_, which the next decode overwrites. Expected values are mostly literals
// or small formulas and encoders kept in the tests. HDR is for the checks that write a header by
// hand.
constexpr uint32_t HDR = TextureFixture::HEADER, DATA = 0x100000;

class Texture : public TextureFixture {
 public:
  // The format argument is the whole format word, not the bare format number: callers pass
  // format_word(...) or a number already shifted, such as 0x2400 for format 0x24. With size left
  // at 0 the dimensions come from the word's log2 fields; a size word replaces them.
  gpu::TextureDesc describe(uint32_t format, uint32_t size = 0, uint32_t common = TEXTURE_COMMON) {
    return describe_at(DATA, format, size, common);
  }
  // The description must have been made for DATA, because the texels are read from there. A null
  // palette is a case of its own: P8 then decodes to grey.
  bool decode(const gpu::TextureDesc& d, uint32_t level = 0, uint32_t face = 0, const uint8_t* palette = nullptr) {
    return decode_at(d, DATA, level, face, palette);
  }
  // The generator is seeded per call, so a given seed repeats the same bytes and a failure can be
  // reproduced.
  void fill(uint32_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint32_t i = 0; i < bytes; ++i) guest_ptr(DATA)[i] = uint8_t(rng());
  }
};

// The worked examples of the layout and decoding rules, one row each: a wrong
// field, shift or rounding in the description or decoder shows up here.
TEST_F(Texture, WorkedExamples) {
  // The lambdas capture nothing, so a row reaches the fixture only through its parameter. Rows
  // that decode write the guest bytes they depend on first, and a new row should do the same.
  run_rows<Texture>(*this, {
      {"size word 640 x 240, pitch 1024, overrides levels and depth",
       [](Texture& t) {
         // The two words disagree on purpose: the format word asks for an 8 x 8 volume of depth 4
         // with 5 levels, the size word for a flat 640 x 240 image. The size word must win on
         // every count.
         gpu::TextureDesc d = t.describe(format_word(0x12, 3, 3, 5, false, 2), size_word(640, 240, 1024));
         EXPECT_EQ(640u, d.width);
         EXPECT_EQ(240u, d.height);
         EXPECT_EQ(1024u, d.pitch);
         EXPECT_EQ(1u, d.levels);
         EXPECT_EQ(1u, d.depth);
         EXPECT_TRUE(d.linear);
         // The description holds the data address with the top bit set, not the bare DATA the
         // header was given.
         EXPECT_EQ(DATA | 0x80000000u, d.data);
       }},
      {"level count 0 is 1",
       [](Texture& t) { EXPECT_EQ(1u, t.describe(format_word(0x06, 4, 4, 0)).levels); }},
      {"256 x 256 DXT1 level offsets",
       [](Texture& t) {
         gpu::TextureDesc d = t.describe(format_word(0x0C, 8, 8, 9));
         EXPECT_FALSE(d.linear);
         // Level 0 is 64 x 64 blocks of 8 bytes, 32768 in all, and each level is a quarter of the
         // one before until 4 x 4 texels fill a single block. From there the size stays at 8, so
         // the last two steps are equal.
         const uint64_t steps[] = {32768, 8192, 2048, 512, 128, 32, 8, 8};
         for (uint32_t l = 1; l <= 8; ++l)
           EXPECT_EQ(steps[l - 1], gpu::LevelOffset(d, l) - gpu::LevelOffset(d, l - 1)) << "level " << l;
         EXPECT_EQ(8u, gpu::LevelSize(d, 8));
       }},
      {"cube of 43,704-byte faces: stride 43,776, total 262,656",
       [](Texture& t) {
         gpu::TextureDesc d = t.describe(format_word(0x0C, 8, 8, 9, true));
         EXPECT_TRUE(d.cube);
         // The nine levels add up to 43704 bytes, which rounds up to 342 units of 128, or 43776.
         // Six such faces make 262656.
         EXPECT_EQ(43776u, gpu::FaceSize(d));
         EXPECT_EQ(262656u, gpu::TotalSize(d));
         // Clearing the flag on the same description shows that the padding belongs to cube faces
         // only: the plain texture ends right after its last level.
         d.cube = false;
         EXPECT_EQ(43704u, gpu::TotalSize(d));
       }},
      {"volume depth 4, level 2 one slice",
       [](Texture& t) {
         gpu::TextureDesc d = t.describe(format_word(0x06, 4, 4, 3, false, 2));
         EXPECT_EQ(4u, d.depth);
         EXPECT_EQ(16u * 16 * 4 * 4, gpu::LevelSize(d, 0));
         // Depth halves along with width and height: at level 2 the 16 x 16 x 4 volume is 4 x 4
         // with one slice, 64 bytes.
         EXPECT_EQ(4u * 4 * 1 * 4, gpu::LevelSize(d, 2));
         EXPECT_EQ(1u, t.describe(format_word(0x06, 4, 4, 3)).depth);  // only a volume has depth
       }},
      {"linear counterparts",
       [](Texture&) {
         // Pairs of a format and its expected linear counterpart. 0x12 is linear already, 0x0C is
         // a block format and 0x42 is unknown, and these three map to themselves.
         const uint32_t color[][2] = {{0x04, 0x1E}, {0x12, 0x12}, {0x0C, 0x0C}, {0x00, 0x1E}, {0x02, 0x10},
                                      {0x03, 0x1C}, {0x05, 0x11}, {0x06, 0x12}, {0x07, 0x1E}, {0x3A, 0x1E},
                                      {0x2A, 0x1E}, {0x42, 0x42}};
         for (auto& c : color) EXPECT_EQ(c[1], gpu::LinearColorFormat(c[0])) << std::hex << c[0];
         // The last two entries are not depth formats, and both fall back to 0x2E.
         const uint32_t depth[][2] = {{0x2A, 0x2E}, {0x2D, 0x31}, {0x30, 0x30}, {0x06, 0x2E}, {0x99, 0x2E}};
         for (auto& c : depth) EXPECT_EQ(c[1], gpu::LinearDepthFormat(c[0])) << std::hex << c[0];
       }},
      {"unknown formats",
       [](Texture&) {
         // An unknown number still yields a usable entry with 32 bits, so callers can compute
         // sizes without a null check. 0x42 is the first number past the last known format, 0x41.
         for (uint32_t f : {0x08u, 0x42u, 0xFFu}) {
           EXPECT_STREQ("unknown", gpu::Format(f).name);
           EXPECT_EQ(32u, gpu::Format(f).bits);
           EXPECT_EQ(uint32_t(gpu::KIND_UNKNOWN), gpu::Format(f).kind);
         }
         EXPECT_STREQ("LIN_R8G8B8A8", gpu::Format(0x41).name);
       }},
      {"surface size falls back to 640 x 480",
       [](Texture&) {
         uint32_t w = 0, h = 0;
         gpu::SurfaceSize(gpu::Surface{0, 0, 0, 0}, w, h);
         EXPECT_EQ(640u, w);
         EXPECT_EQ(480u, h);
         // This header carries a valid 100 x 50 size word but is marked as a vertex resource, so
         // the size must be ignored. The same words under TEXTURE_COMMON are accepted below.
         header(HDR, VERTEX_COMMON, DATA, 0, size_word(100, 50, 512));
         gpu::SurfaceSize(gpu::Surface{HDR, 0, 0, 0}, w, h);
         EXPECT_EQ(640u, w);
         header(HDR, TEXTURE_COMMON, DATA, 0, size_word(100, 50, 512));
         gpu::SurfaceSize(gpu::Surface{HDR, 0, 0, 0}, w, h);
         EXPECT_EQ(100u, w);
         EXPECT_EQ(50u, h);
         gpu::TextureDesc d;
         // A sentinel: a failed Describe must leave the caller's description as it was.
         d.width = 77;
         EXPECT_FALSE(gpu::Describe(0, d));
         EXPECT_EQ(77u, d.width);
       }},
      {"4 x 4 swizzled order",
       [](Texture& t) {
         for (uint32_t i = 0; i < 16; ++i) guest_write32(DATA + 4 * i, i);
         ASSERT_TRUE(t.decode(t.describe(format_word(0x06, 2, 2, 1))));
         // Entry i is the stored index of output texel i. The bits of x and y interleave with x
         // lowest, so texel (3, 1), output 7, comes from 1 + 2 + 4 = 7, and texel (2, 0), output
         // 2, comes from 4.
         const uint32_t order[] = {0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15};
         for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(order[i], texel32(t.out_, i)) << i;
         EXPECT_EQ(16u, t.pitch_);
       }},
      {"8 x 2 swizzled order",
       [](Texture& t) {
         for (uint32_t i = 0; i < 16; ++i) guest_write32(DATA + 4 * i, i);
         ASSERT_TRUE(t.decode(t.describe(format_word(0x06, 3, 1, 1))));
         // With only one bit of y to interleave, the remaining x bits close up above it. Texel (5,
         // 1) is stored at 1 + 2 + 8 = 11.
         for (uint32_t y = 0; y < 2; ++y)
           for (uint32_t x = 0; x < 8; ++x)
             EXPECT_EQ((x & 1) | y << 1 | (x >> 1) << 2, texel32(t.out_, y * 8 + x)) << x << "," << y;
       }},
      {"level 9 of 512 x 256",
       [](Texture& t) {
         gpu::TextureDesc d = t.describe(format_word(0x06, 9, 8, 10));
         uint64_t sum = 0;
         // Height reaches 1 at level 8 while width is still 2, so level 9 is 1 x 1 only because
         // the height is held at 1 instead of shifting to 0. The sum is 699048 bytes.
         for (uint32_t l = 0; l < 9; ++l) sum += uint64_t(512 >> l) * std::max(1, 256 >> l) * 4;
         EXPECT_EQ(sum, gpu::LevelOffset(d, 9));
         guest_write32(DATA + uint32_t(sum), 0x11223344);
         ASSERT_TRUE(t.decode(d, 9));
         EXPECT_EQ(4u, t.out_.size());
         EXPECT_EQ(0x11223344u, texel32(t.out_, 0));
       }},
      {"DXT1 2 x 2 copies one block",
       [](Texture& t) {
         t.fill(16, 5);
         ASSERT_TRUE(t.decode(t.describe(format_word(0x0C, 1, 1, 1))));
         EXPECT_EQ(8u, t.pitch_);
         // The vector comparison also fixes the length at 8 bytes: a 2 x 2 image still takes a
         // whole 4 x 4 block, and the other 8 filled bytes must not follow it.
         EXPECT_EQ(std::vector<uint8_t>(guest_ptr(DATA), guest_ptr(DATA) + 8), t.out_);
       }},
      {"cube face 3 starts three face sizes in",
       [](Texture& t) {
         gpu::TextureDesc d = t.describe(format_word(0x06, 2, 2, 2, true));
         const uint64_t face = gpu::FaceSize(d);
         EXPECT_EQ(128u, face);  // 64 + 16 bytes rounded up
         t.fill(uint32_t(6 * face), 7);
         ASSERT_TRUE(t.decode(d, 1, 3));
         // Level 1 is 2 x 2, where swizzled and row order coincide, so the raw guest bytes can be
         // compared directly. They start at 3 * 128 + 64 = 448.
         EXPECT_EQ(0, memcmp(t.out_.data(), guest_ptr(DATA + uint32_t(3 * face + 64)), 16));
       }},
      {"P8 without a palette is grey, with one the entry",
       [](Texture& t) {
         for (uint32_t i = 0; i < 4; ++i) guest_ptr(DATA)[i] = uint8_t(0x10 * (i + 1));
         gpu::TextureDesc d = t.describe(format_word(0x0B, 1, 1, 1));
         ASSERT_TRUE(t.decode(d));
         EXPECT_EQ(0xFF101010u, texel32(t.out_, 0));
         EXPECT_EQ(0xFF202020u, texel32(t.out_, 1));
         const uint32_t pal = DATA + 0x1000;
         // Each entry carries its own index in the low byte and an alpha other than 0xFF, so a
         // wrong index or a forced alpha would show.
         for (uint32_t i = 0; i < 256; ++i) guest_write32(pal + 4 * i, 0xA0000000u | i);
         ASSERT_TRUE(t.decode(d, 0, 0, guest_ptr(pal)));
         EXPECT_EQ(0xA0000010u, texel32(t.out_, 0));
         EXPECT_EQ(0xA0000040u, texel32(t.out_, 3));
       }},
      {"YUY2 of odd width",
       [](Texture& t) {
         // Width 3 needs two pairs of texels, 8 bytes. The second pair's other luma, 41, has no
         // texel to go to, and the 0xEE bytes are row padding that must not reach the output.
         const uint8_t row[] = {81, 90, 145, 240, 210, 16, 41, 110, 0xEE, 0xEE, 0xEE, 0xEE};
         memcpy(guest_ptr(DATA), row, sizeof(row));
         // Stale, oversized contents show that decoding sets the length itself, to 3 texels of 4
         // bytes.
         t.out_.assign(64, 0xCD);
         ASSERT_TRUE(t.decode(t.describe(0x2400, size_word(3, 1, 64))));
         ASSERT_EQ(12u, t.out_.size());
         EXPECT_EQ(12u, t.pitch_);
         // Fixed-point conversion with 8 fraction bits, where 128 rounds to nearest. For (81, 90,
         // 240) the sums are -110 for blue, 2 for green and 65306 for red, which clamp and shift
         // to 0, 0 and 255: pure red. The shift has to come before the clamp.
         auto rgb = [](int y, int u, int v) {
           auto c = [](int x) { return uint32_t(std::clamp(x >> 8, 0, 255)); };
           y -= 16, u -= 128, v -= 128;
           return c(298 * y + 516 * u + 128) | c(298 * y - 100 * u - 208 * v + 128) << 8 |
                  c(298 * y + 409 * v + 128) << 16 | 0xFF000000u;
         };
         EXPECT_EQ(rgb(81, 90, 240), texel32(t.out_, 0));
         EXPECT_EQ(rgb(145, 90, 240), texel32(t.out_, 1));
         EXPECT_EQ(rgb(210, 16, 110), texel32(t.out_, 2));  // the last pair's first luma
       }},
      {"LIN_D24S8 0xFFFFFF00 is 1.0, D16 0 is 0.0",
       [](Texture& t) {
         // Depth sits in the upper 24 bits, so 0xFFFFFF is full scale and the zero low byte plays
         // no part.
         guest_write32(DATA, 0xFFFFFF00);
         ASSERT_TRUE(t.decode(t.describe(format_word(0x2E, 0, 0, 1))));
         EXPECT_EQ(1.0f, std::bit_cast<float>(texel32(t.out_, 0)));
         guest_write32(DATA, 0);
         ASSERT_TRUE(t.decode(t.describe(format_word(0x2C, 0, 0, 1))));
         EXPECT_EQ(0.0f, std::bit_cast<float>(texel32(t.out_, 0)));
       }},
  });
}

// Depth conversions by bit pattern: the float formats keep the stored
// exponent and mantissa bits, the integer ones scale to 1.0.
TEST_F(Texture, DepthConversions) {
  struct Row {
    uint32_t format, word;
    float expect;
  };
  // Format 0x2F keeps 8 exponent and 16 mantissa bits above the stencil: 0x7F0000 shifted left by
  // 7 is 0x3F800000, or 1.0. Format 0x31 has 4 exponent and 12 mantissa bits and is divided by its
  // largest value, 511.9375, so a stored 0 comes out as 2^-7 / 511.9375 and not as zero.
  const Row rows[] = {
      {0x2E, 0xFFFFFF00, 1.0f},
      {0x2E, 0x80000000, float(0x800000 / 16777215.0)},
      {0x2F, 0x7F000055, 1.0f},  // stencil bits and the low 7 bits fall away
      {0x2F, 0x80000000, 2.0f},
      {0x2F, 0x7E000000, 0.5f},
      {0x30, 0xFFFF, 1.0f},
      {0x30, 0x8000, float(0x8000 / 65535.0)},
      {0x31, 0xFFFF, 1.0f},
      {0x31, 0x8000, float(2.0 / 511.9375)},
      {0x31, 0x0000, float(std::ldexp(1.0, -7) / 511.9375)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.format << " " << r.word);
    // Picks the width of the guest writes; the output is a 4-byte float per texel either way.
    const bool wide = gpu::Format(r.format).bits == 32;
    // Two texels in a row: the second proves the texel size.
    if (wide) guest_write32(DATA, 0), guest_write32(DATA + 4, r.word);
    else guest_write16(DATA, 0), guest_write16(DATA + 2, uint16_t(r.word));
    ASSERT_TRUE(decode(describe(format_word(r.format, 1, 0, 1))));
    ASSERT_EQ(8u, out_.size());
    EXPECT_FLOAT_EQ(r.expect, std::bit_cast<float>(texel32(out_, 1)));
  }
  // The swizzled forms read the same texel through the swizzle.
  for (uint32_t i = 0; i < 16; ++i) guest_write32(DATA + 4 * i, i == 4 ? 0xFFFFFF00 : 0);
  ASSERT_TRUE(decode(describe(format_word(0x2A, 2, 2, 1))));
  EXPECT_EQ(1.0f, std::bit_cast<float>(texel32(out_, 2)));  // (2, 0) is stored fifth
  // Output 4 is texel (0, 1), stored third. A decoder that ignored the swizzle would put the 1.0
  // here.
  EXPECT_EQ(0.0f, std::bit_cast<float>(texel32(out_, 4)));
}

// One texel per colour row, bytes s0..s3 in, B, G, R, A out: catches a
// swapped channel or a wrong shift in the packed formats.
TEST_F(Texture, ColorRows) {
  struct Row {
    uint32_t format;
    uint8_t s[4];
    uint32_t bgra;  // B in the low byte
  };
  // Bytes are listed in memory order, so {0xE0, 0x03} is the word 0x03E0: green full and the top
  // bit clear, hence alpha 0 in 0x0000FF00. Unlisted bytes are zero and are not copied.
  const Row rows[] = {
      {0x06, {1, 2, 3, 4}, 0x04030201},      {0x07, {1, 2, 3, 4}, 0xFF030201},
      {0x02, {0x1F, 0x80}, 0xFF0000FF},      {0x02, {0xE0, 0x03}, 0x0000FF00},
      {0x03, {0x00, 0x7C}, 0xFFFF0000},      {0x04, {0x21, 0x43}, 0x44332211},
      {0x05, {0x1F, 0x00}, 0xFF0000FF},      {0x05, {0xE0, 0x07}, 0xFF00FF00},
      {0x05, {0x00, 0xF8}, 0xFFFF0000},      {0x01, {0x5A}, 0x5A5A5A5A},
      {0x19, {0x5A}, 0x5AFFFFFF},            {0x1A, {0x11, 0x22}, 0x22111111},
      {0x16, {0x11, 0x22}, 0x22221111},      {0x17, {0x11, 0x22}, 0x22112211},
      {0x27, {0x1F, 0x00}, 0xFFFF0000},      {0x27, {0x00, 0xFC}, 0xFF0000FF},
      {0x32, {0x11, 0x22}, 0xFF222222},      {0x33, {1, 2, 3, 4}, 0xFF020400},
      {0x38, {0x01, 0x00}, 0xFF000000},      {0x38, {0x3E, 0x00}, 0x000000FF},
      {0x39, {0x21, 0x43}, 0x11443322},      {0x3A, {1, 2, 3, 4}, 0x04010203},
      {0x3B, {1, 2, 3, 4}, 0x01020304},      {0x3C, {1, 2, 3, 4}, 0x01040302},
      {0x00, {0x77}, 0xFF777777},            {0x13, {0x77}, 0xFF777777},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.format);
    const uint32_t bytes = gpu::Format(r.format).bits / 8;
    memset(guest_ptr(DATA), 0, 8);
    // Using the second texel of a 2 x 1 image makes a wrong texel size fail as well as a wrong
    // channel.
    memcpy(guest_ptr(DATA + bytes), r.s, bytes);  // texel 1
    ASSERT_TRUE(decode(describe(format_word(r.format, 1, 0, 1))));
    EXPECT_EQ(r.bgra, texel32(out_, 1));
  }
}

// Swizzle round trip against an encoder written from the order's
// description: random sizes, non-square, 1 x N, volumes, every level and
// every cube face, for 4-, 2- and 1-byte texels.
TEST_F(Texture, SwizzleRoundTrip) {
  std::mt19937 rng(36);
  struct Fmt {
    uint32_t number, bytes;
    uint32_t (*expect)(uint32_t raw);
  };
  // Each lambda gets the full random word but must use only the bytes that were stored. For 0x1A
  // the word 0x2211 gives 0x22111111: the low byte in B, G and R, the high byte in alpha.
  const Fmt fmts[] = {
      {0x06, 4, [](uint32_t v) { return v; }},
      {0x1A, 2, [](uint32_t v) { return (v & 0xFF) * 0x010101u | (v >> 8 & 0xFF) << 24; }},
      {0x01, 1, [](uint32_t v) { return (v & 0xFF) * 0x01010101u; }},
  };
  for (int round = 0; round < 120; ++round) {
    const Fmt& fmt = fmts[rng() % 3];
    const int shape = round % 4;  // plain, 1 x N, volume, cube
    const uint32_t lw = shape == 1 ? 0 : rng() % 7, lh = rng() % 7;
    // -1 marks a texture that is not a volume, while 0 is a volume one slice deep.
    const int ld = shape == 2 ? int(rng() % 4) : -1;
    const bool cube = shape == 3;
    const uint32_t levels = 1 + rng() % 8;
    gpu::TextureDesc d = describe(format_word(fmt.number, lw, lh, levels, cube, ld));
    SCOPED_TRACE(testing::Message() << "format " << fmt.number << " " << d.width << "x" << d.height << "x"
                                    << d.depth << " levels " << levels << (cube ? " cube" : ""));
    for (uint32_t face = 0; face < (cube ? 6u : 1u); ++face) {
      for (uint32_t level = 0; level < d.levels; ++level) {
        // A dimension that shifts to 0 is held at 1, so short sides stay at 1 while long ones keep
        // halving.
        const uint32_t w = std::max(1u, d.width >> level), h = std::max(1u, d.height >> level);
        const uint32_t dd = std::max(1u, d.depth >> level);
        // Levels are packed within a face, and only cube faces add a stride, which includes the
        // padding.
        const uint32_t at = DATA + uint32_t((cube ? face * gpu::FaceSize(d) : 0) + gpu::LevelOffset(d, level));
        std::vector<uint32_t> raw(size_t(w) * h * dd);
        for (uint32_t z = 0; z < dd; ++z)
          for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
              const uint32_t v = uint32_t(rng());
              raw[(size_t(z) * h + y) * w + x] = v;
              // The log2 sizes are those of the current level, not of level 0, because the number
              // of bits to interleave shrinks with each level.
              const uint64_t off = swizzle_encode(x, y, z, log2_up(w), log2_up(h), log2_up(dd)) * fmt.bytes;
              memcpy(guest_ptr(at + uint32_t(off)), &v, fmt.bytes);
            }
        ASSERT_TRUE(decode(d, level, face));
        ASSERT_EQ(raw.size() * 4, out_.size());
        // Output is row by row and slice by slice with no padding, 4 bytes per texel whatever the
        // stored size, so raw and output share one index.
        for (size_t i = 0; i < raw.size(); ++i)
          ASSERT_EQ(fmt.expect(raw[i]), texel32(out_, i)) << "level " << level << " face " << face << " texel " << i;
      }
    }
  }
}

// The output vector is reused: decoding a smaller level keeps its capacity.
TEST_F(Texture, OutputCapacityReused) {
  // The larger level has to come first: going from 16384 bytes down to 4096 needs no new storage,
  // while growing could move the buffer.
  gpu::TextureDesc d = describe(format_word(0x06, 6, 6, 2));
  ASSERT_TRUE(decode(d, 0));
  const uint8_t* storage = out_.data();
  ASSERT_TRUE(decode(d, 1));
  EXPECT_EQ(32u * 32 * 4, out_.size());
  EXPECT_EQ(storage, out_.data());
}

}  // namespace
