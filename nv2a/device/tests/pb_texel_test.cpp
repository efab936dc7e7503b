// The CPU executor's texel fetch against the model's own texture decoders
// (S3TC, palette and YUV conversions, the swizzled order), its address modes
// and decode table, its block cache, and its guard at the end of guest
// memory; and the register combiners' evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_pb.h"
#include "nv2a/device/nv2a_texture.h"
#include "nv2a/device/pb_private.h"
#include "tests/kit/guest_memory.h"

namespace {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t TEX = 0x100000;
constexpr uint32_t PAL = 0x200000;

using Image = std::unique_ptr<uint8_t, decltype(&free)>;

class TexelFetch : public ::testing::Test {
 protected:
  void SetUp() override { xbox_SetGuestRamForTest(RAM); }
  void TearDown() override { xbox_SetGuestRamForTest(0); }
  uint8_t* at(uint32_t va) { return mem_.base() + va; }
  void put(uint32_t va, const std::vector<uint8_t>& bytes) { memcpy(at(va), bytes.data(), bytes.size()); }
  std::vector<uint8_t> random_bytes(size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng_());
    return v;
  }
  static NV2APbTexStage stage(uint32_t format, uint32_t w, uint32_t h, uint32_t pitch = 0) {
    NV2APbTexStage s{};
    s.address = TEX;
    s.width = w;
    s.height = h;
    s.pitch = pitch;
    s.color_format = format;
    s.valid = 1;
    return s;
  }
  uint32_t fetch(const NV2APbTexStage& s, int32_t u, int32_t v) {
    uint32_t c = 0xDEADBEEF;
    EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, u, v, &c), 1) << u << "," << v;
    return c;
  }
  // R, G, B, A bytes as A8R8G8B8.
  static uint32_t argb_of(const uint8_t* rgba) {
    return uint32_t(rgba[3]) << 24 | rgba[0] << 16 | rgba[1] << 8 | rgba[2];
  }

  testkit::GuestMemory mem_{RAM};
  std::mt19937 rng_{25};
};

// The executor's S3TC decoder and the renderer's must agree bit for bit on
// any block data, including the three-colour DXT1 and six-alpha DXT5 cases.
TEST_F(TexelFetch, S3tcMatchesTheModelsDecoder) {
  const struct {
    uint32_t format;
    int kind;
  } kinds[] = {{NV2A_TEX_FMT_DXT1, S3TC_DXT1}, {NV2A_TEX_FMT_DXT3, S3TC_DXT3}, {NV2A_TEX_FMT_DXT5, S3TC_DXT5}};
  for (const auto& k : kinds) {
    for (uint32_t w : {16u, 12u, 4u}) {
      const uint32_t h = 8;
      const auto data = random_bytes(s3tc_data_length(k.kind, w, h, 1));
      put(TEX, data);
      Image ref(s3tc_decompress_2d(k.kind, data.data(), w, h), &free);
      ASSERT_TRUE(ref);
      const NV2APbTexStage s = stage(k.format, w, h);
      for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++)
          ASSERT_EQ(fetch(s, int32_t(x), int32_t(y)), argb_of(ref.get() + 4 * (y * w + x)))
              << "format " << k.format << " width " << w << " at " << x << "," << y;
    }
  }
}

// A block the game rewrote must not be served from the decoded-block cache.
TEST_F(TexelFetch, RewrittenBlockIsDecodedAgain) {
  const NV2APbTexStage s = stage(NV2A_TEX_FMT_DXT1, 4, 4);
  put(TEX, {0xFF, 0xFF, 0x00, 0x00, 0, 0, 0, 0});  // c0 white, all texels index 0
  EXPECT_EQ(fetch(s, 1, 1), 0xFFFFFFFFu);
  put(TEX, {0x1F, 0x00, 0x00, 0x00, 0, 0, 0, 0});  // c0 pure blue
  EXPECT_EQ(fetch(s, 1, 1), 0xFF0000FFu);
}

// Palette textures: swizzled indices into 4-byte entries, as the renderer's
// conversion reads them once the order is undone.
TEST_F(TexelFetch, PaletteMatchesTheConversion) {
  const uint32_t w = 16, h = 8;
  const auto indices = random_bytes(w * h);
  const auto palette = random_bytes(1024);
  put(TEX, indices);
  put(PAL, palette);
  PGRAPHTextureShape shape{};
  shape.color_format = NV2A_TEX_FMT_PALETTE8;
  size_t size = 0;
  Image conv(pgraph_convert_texture_data(&shape, indices.data(), indices.size(), palette.data(), palette.size(), w,
                                         h, 1, w, w * h, &size),
             &free);
  ASSERT_TRUE(conv);
  std::vector<uint8_t> linear(4 * w * h);
  unswizzle_box(conv.get(), w, h, 1, linear.data(), 4 * w, 4 * w * h, 4);
  NV2APbTexStage s = stage(NV2A_TEX_FMT_PALETTE8, w, h);
  s.palette = PAL;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t want;
      memcpy(&want, &linear[4 * (y * w + x)], 4);
      ASSERT_EQ(fetch(s, int32_t(x), int32_t(y)), want) << x << "," << y;
    }
  s.palette = 0;
  uint32_t c;
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 0, 0, &c), 0);
}

// Both YUV byte orders on random data against the renderer's conversion.
TEST_F(TexelFetch, YuvMatchesTheConversion) {
  for (uint32_t format : {NV2A_TEX_FMT_YUY2, NV2A_TEX_FMT_UYVY}) {
    const uint32_t w = 16, h = 4, pitch = 2 * w + 8;
    const auto data = random_bytes(pitch * h);
    put(TEX, data);
    PGRAPHTextureShape shape{};
    shape.color_format = format;
    size_t size = 0;
    Image conv(pgraph_convert_texture_data(&shape, data.data(), data.size(), nullptr, 0, w, h, 1, pitch, 0, &size),
               &free);
    ASSERT_TRUE(conv);
    const NV2APbTexStage s = stage(format, w, h, pitch);
    for (uint32_t y = 0; y < h; y++)
      for (uint32_t x = 0; x < w; x++)
        ASSERT_EQ(fetch(s, int32_t(x), int32_t(y)), argb_of(conv.get() + 4 * (y * w + x)))
            << "format " << format << " at " << x << "," << y;
  }
}

// Swizzled 32-bit texels land where the model's unswizzle puts them, for
// square, wide and tall shapes.
TEST_F(TexelFetch, SwizzledOrderMatchesUnswizzle) {
  const struct {
    uint32_t w, h;
  } shapes[] = {{8, 8}, {16, 4}, {2, 32}, {1, 1}, {4, 2}};
  for (const auto& sh : shapes) {
    const auto data = random_bytes(4 * sh.w * sh.h);
    put(TEX, data);
    std::vector<uint8_t> linear(data.size());
    unswizzle_box(data.data(), sh.w, sh.h, 1, linear.data(), 4 * sh.w, data.size(), 4);
    const NV2APbTexStage s = stage(0x06, sh.w, sh.h);
    for (uint32_t y = 0; y < sh.h; y++)
      for (uint32_t x = 0; x < sh.w; x++) {
        uint32_t want;
        memcpy(&want, &linear[4 * (y * sh.w + x)], 4);
        ASSERT_EQ(fetch(s, int32_t(x), int32_t(y)), want) << sh.w << "x" << sh.h << " at " << x << "," << y;
      }
  }
}

// The decode table, one texel per code; swizzled formats through their
// shared codes.
TEST_F(TexelFetch, DecodeTable) {
  const struct {
    uint32_t format;
    uint32_t texel;  // little-endian bytes at the texel
    uint32_t want;
  } rows[] = {
      {0x10, 0x8000 | 31 << 10 | 1 << 5, 0xFFFF0800},  // linear A1R5G5B5: 1 -> 8
      {0x10, 0x7C00, 0x00FF0000},
      {0x02, 0x7C00, 0x00FF0000},                      // swizzled A1R5G5B5
      {0x11, 0xF800 | 63 << 5, 0xFFFFFF00},            // R5G6B5
      {0x05, 0x001F, 0xFF0000FF},
      {0x12, 0x12345678, 0x12345678},
      {0x06, 0x12345678, 0x12345678},
      {0x13, 0x40, 0xFF404040},
      {0x00, 0x40, 0xFF404040},
      {0x1C, 0x001F, 0xFF0000FF},
      {0x03, 0x001F, 0xFF0000FF},
      {0x1D, 0x1234, 0x11223344},
      {0x04, 0xF0A5, 0xFF00AA55},
      {0x1E, 0x00123456, 0xFF123456},
      {0x07, 0x00123456, 0xFF123456},
      {0x1F, 0x80, 0x80FFFFFF},
      {0x19, 0x80, 0x80FFFFFF},
      {0x3F, 0x11223344, 0x11443322},
      {0x40, 0x11223344, 0x44332211},
      {0x41, 0x11223344, 0x44112233},
  };
  for (const auto& r : rows) {
    memcpy(at(TEX), &r.texel, 4);
    const NV2APbTexStage s = stage(r.format, 1, 1, 4);
    EXPECT_EQ(fetch(s, 0, 0), r.want) << std::hex << r.format;
  }
  uint32_t c;
  const NV2APbTexStage unknown = stage(0x20, 1, 1, 4);
  EXPECT_EQ(nv2a_pb_fetch_texel(&unknown, 0, 0, 0, &c), 0);
}

// Wrap takes the remainder's sign into account; every other mode clamps.
TEST_F(TexelFetch, AddressModes) {
  std::vector<uint8_t> row(8 * 4);
  for (uint32_t i = 0; i < 8; i++) row[4 * i] = static_cast<uint8_t>(i + 1);
  put(TEX, row);
  NV2APbTexStage s = stage(0x12, 8, 1, 32);
  const struct {
    uint32_t mode;
    int32_t u;
    uint32_t column;
  } rows[] = {{1, -1, 7}, {1, 9, 1}, {1, -17, 7}, {3, -1, 0}, {2, 100, 7}, {0, INT32_MIN, 0}, {1, INT32_MIN, 0}};
  for (const auto& r : rows) {
    s.addr_u = r.mode;
    EXPECT_EQ(fetch(s, r.u, 0), r.column + 1) << "mode " << r.mode << " u " << r.u;
  }
}

// A texture that runs past the end of guest memory fails instead of reading
// beyond it; an invalid stage fails.
TEST_F(TexelFetch, OutsideGuestMemoryFails) {
  NV2APbTexStage s = stage(0x12, 4, 4, 16);
  s.address = RAM - 8;
  uint32_t c;
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 1, 0, &c), 1);
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 2, 0, &c), 0);
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 0, 1, &c), 0);
  s = stage(NV2A_TEX_FMT_DXT5, 8, 8);
  s.address = RAM - 16;
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 0, 0, &c), 1);
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 4, 0, &c), 0);
  s.valid = 0;
  EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 0, 0, &c), 0);
}

// The inline warm path of DXT1 fetches against the full fetch, called right
// after it each time: random sizes, offsets, coordinates inside and outside
// the texture, address modes, blocks rewritten between fetches, textures
// running past the end of RAM, and RAM that shrinks under a cached block.
// Textures made of a few repeated blocks put equal blocks at different
// addresses, which the last-block check answers by content alone.
TEST_F(TexelFetch, WarmDxt1PathMatchesTheFullFetch) {
  struct Case {
    uint32_t address;  // 0: TEX
    uint32_t ram;      // RAM after the first round; 0: unchanged
    bool repeated;     // blocks drawn from a pool of three; rewrites copy a pool block
  } cases[] = {{0, 0, false},      {RAM - 64, 0, false}, {RAM - 4096, RAM - 8192, false}, {TEX, TEX + 16, false},
               {0, 0, true},       {RAM - 64, 0, true},  {RAM - 4096, RAM - 8192, true}};
  for (const Case& k : cases) {
    for (int t = 0; t < 40; t++) {
      xbox_SetGuestRamForTest(RAM);
      NV2APbTexStage s = stage(NV2A_TEX_FMT_DXT1, 1 + rng_() % 40, 1 + rng_() % 40);
      if (k.address) s.address = k.address;
      s.addr_u = rng_() % 3;
      s.addr_v = rng_() % 3;
      const uint32_t offset = rng_() % 2 ? 0 : 8 * (rng_() % 4);
      const uint32_t bytes = (s.width + 3) / 4 * ((s.height + 3) / 4) * 8 + offset;
      const uint32_t room = s.address < RAM ? RAM - s.address : 0;
      const std::vector<uint8_t> pool = random_bytes(3 * 8);
      const auto pool_block = [&](uint32_t to) {
        const uint32_t from = 8 * (rng_() % 3);
        for (uint32_t i = 0; i < 8 && to + i < RAM; i++) *at(to + i) = pool[from + i];
      };
      put(s.address, random_bytes(std::min(bytes, room)));
      if (k.repeated)
        for (uint32_t b = 0; b < bytes; b += 8) pool_block(s.address + b);
      // The second round fetches the blocks the first one cached.
      for (int round = 0; round < 2; round++) {
        if (round == 1 && k.ram) xbox_SetGuestRamForTest(k.ram);
        for (int f = 0; f < 400; f++) {
          if (rng_() % 16 == 0) {
            const uint32_t at = s.address + rng_() % std::max(1u, std::min(bytes, room));
            if (k.repeated) pool_block(s.address + (at - s.address) / 8 * 8);
            else if (at < RAM) *this->at(at) ^= static_cast<uint8_t>(1 + rng_() % 255);
          }
          const int32_t u = static_cast<int32_t>(rng_() % (s.width + 8)) - 4;
          const int32_t v = static_cast<int32_t>(rng_() % (s.height + 8)) - 4;
          uint32_t warm = 0xDEADBEEF, full = 0xDEADBEEF;
          const int got = nv2a_pb_fetch_texel(&s, offset, u, v, &warm);
          ASSERT_EQ(got, nv2a_pb_fetch_texel_full(&s, offset, u, v, &full)) << u << "," << v;
          if (got) {
            ASSERT_EQ(warm, full) << u << "," << v;
          }
        }
      }
    }
  }
}

// A thread's first warm fetch of an all-zero block is answered by the
// last-block record's starting value, which must be that block's decode.
TEST_F(TexelFetch, FirstWarmDxt1FetchOfAThreadMatchesTheFullFetch) {
  put(TEX, std::vector<uint8_t>(8, 0));
  const NV2APbTexStage s = stage(NV2A_TEX_FMT_DXT1, 4, 4);
  for (int32_t i = 0; i < 16; i++) {
    uint32_t warm = 0xDEADBEEF, full = 0xDEADBEEF;
    int warm_got = 0, full_got = 0;
    std::thread([&] { warm_got = nv2a_pb_fetch_texel(&s, 0, i % 4, i / 4, &warm); }).join();
    std::thread([&] { full_got = nv2a_pb_fetch_texel_full(&s, 0, i % 4, i / 4, &full); }).join();
    ASSERT_EQ(warm_got, 1);
    ASSERT_EQ(full_got, 1);
    EXPECT_EQ(warm, full) << i;
  }
}

// A DXT3 or DXT5 block on the cache entry of a DXT1 block, with the same
// first 8 bytes: at the DXT1 block's own address (its raw bytes then match the
// entry's exactly, so only the format tells them apart) or elsewhere. Each
// fetch gives its own format's decode, before and after the other format
// refilled the entry.
TEST_F(TexelFetch, BlockCacheEntryTakenByAnotherFormat) {
  const std::vector<uint8_t> dxt1 = {0x00, 0xF8, 0x1F, 0x00, 0x1B, 0x6C, 0xB1, 0xE4};  // red over blue, four colours
  ASSERT_EQ(nv2a_pb_block_slot(TEX, 3), nv2a_pb_block_slot(TEX, 4));
  uint32_t elsewhere = 0;
  for (uint32_t a = TEX + 0x10000; a < RAM && !elsewhere; a += 16)
    if (nv2a_pb_block_slot(a, 4) == nv2a_pb_block_slot(TEX, 3)) elsewhere = a;
  ASSERT_NE(elsewhere, 0u);
  Image want1(s3tc_decompress_2d(S3TC_DXT1, dxt1.data(), 4, 4), &free);
  ASSERT_TRUE(want1);
  const struct {
    uint32_t format;
    int kind;
    uint32_t address;
    std::vector<uint8_t> second_half;
  } cases[] = {{NV2A_TEX_FMT_DXT3, S3TC_DXT3, TEX, std::vector<uint8_t>(8, 0)},
               {NV2A_TEX_FMT_DXT5, S3TC_DXT5, TEX, std::vector<uint8_t>(8, 0)},
               {NV2A_TEX_FMT_DXT3, S3TC_DXT3, elsewhere, {0xE0, 0x07, 0x00, 0x00, 0, 0, 0, 0}},  // green
               {NV2A_TEX_FMT_DXT5, S3TC_DXT5, elsewhere, {0xE0, 0x07, 0x00, 0x00, 0, 0, 0, 0}}};
  for (const auto& k : cases) {
    std::vector<uint8_t> block = dxt1;
    block.insert(block.end(), k.second_half.begin(), k.second_half.end());
    put(k.address, block);
    put(TEX, dxt1);
    Image want2(s3tc_decompress_2d(k.kind, block.data(), 4, 4), &free);
    ASSERT_TRUE(want2);
    const NV2APbTexStage s1 = stage(NV2A_TEX_FMT_DXT1, 4, 4);
    NV2APbTexStage s2 = stage(k.format, 4, 4);
    s2.address = k.address;
    const auto all_texels = [&](const NV2APbTexStage& s, const Image& want, const char* when) {
      for (int32_t i = 0; i < 16; i++)
        EXPECT_EQ(fetch(s, i % 4, i / 4), argb_of(want.get() + 4 * i))
            << "format " << s.color_format << " at " << std::hex << k.address << std::dec << " texel " << i << ", "
            << when;
    };
    all_texels(s1, want1, "first");
    all_texels(s1, want1, "warm");
    ASSERT_NE(argb_of(want2.get()), argb_of(want1.get())) << "the two decodes must differ for the case to tell";
    all_texels(s2, want2, "after DXT1");
    all_texels(s1, want1, "after the other format");
    all_texels(s2, want2, "after DXT1 again");
  }
}

// A block at the start of guest memory against RAM ends around it, after the
// block was cached with all of RAM present: the warm path fails exactly where
// the full fetch does, including while no RAM exists at all.
TEST_F(TexelFetch, WarmDxt1FetchAgainstTheRamEnd) {
  put(0x1000, {0x00, 0xF8, 0x1F, 0x00, 0x1B, 0x6C, 0xB1, 0xE4});
  NV2APbTexStage s = stage(NV2A_TEX_FMT_DXT1, 4, 4);
  s.address = 0x1000;
  const struct {
    uint32_t ram;
    int fits;
  } ends[] = {{0, 0}, {0x1000, 0}, {0x1007, 0}, {0x1008, 1}, {RAM, 1}};
  for (const auto& e : ends) {
    xbox_SetGuestRamForTest(RAM);
    uint32_t warm = 0, full = 0;
    // The first caches the block, the second is answered from the cache.
    ASSERT_EQ(nv2a_pb_fetch_texel(&s, 0, 1, 1, &warm), 1);
    ASSERT_EQ(nv2a_pb_fetch_texel(&s, 0, 1, 1, &warm), 1);
    xbox_SetGuestRamForTest(e.ram);
    EXPECT_EQ(nv2a_pb_fetch_texel(&s, 0, 1, 1, &warm), e.fits) << "RAM end " << e.ram;
    EXPECT_EQ(nv2a_pb_fetch_texel_full(&s, 0, 1, 1, &full), e.fits) << "RAM end " << e.ram;
    if (e.fits) {
      EXPECT_EQ(warm, full) << "RAM end " << e.ram;
    }
  }
}

// ---- Register combiners ------------------------------------------------------------

// Input descriptor: register, alpha/blue bit, mapping.
constexpr uint32_t in(uint32_t reg, uint32_t mapping, bool alpha = false) {
  return reg | (alpha ? 0x10 : 0) | mapping << 5;
}
constexpr uint32_t inputs(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

struct RcCase {
  const char* name;
  NV2APbCombiners rc;
  float diffuse[4];
  float tex0[4];
  float want[4];
};

NV2APbCombiners stage0(uint32_t color_icw, uint32_t color_ocw, uint32_t alpha_icw, uint32_t alpha_ocw) {
  NV2APbCombiners rc{};
  rc.control = 1;
  rc.color_icw[0] = color_icw;
  rc.color_ocw[0] = color_ocw;
  rc.alpha_icw[0] = alpha_icw;
  rc.alpha_ocw[0] = alpha_ocw;
  return rc;
}

// Evaluations whose results the combiner rules fix exactly.
TEST(RegisterCombiners, EdgeCases) {
  const uint32_t UNSIGNED = 0, ONE = 1;
  NV2APbCombiners with_tex_stage{};
  with_tex_stage.stage_program = 1;
  NV2APbCombiners final_diffuse{};
  final_diffuse.final0 = inputs(in(0, ONE), in(4, UNSIGNED), in(8, UNSIGNED), in(0, UNSIGNED));
  final_diffuse.final1 = in(4, UNSIGNED, true) << 8;
  // R0 = diffuse x 1 with output mapping 4 (x4): 0.5 x 4 clamps to 1.
  const NV2APbCombiners map4 = stage0(inputs(in(4, UNSIGNED), in(0, ONE), 0, 0), 4u << 15 | 12u << 4, 0, 0);
  const NV2APbCombiners map5 = stage0(inputs(in(4, UNSIGNED), in(0, ONE), 0, 0), 5u << 15 | 12u << 4, 0, 0);
  // Dot product of diffuse with texture 0 into R0, blue also into R0's alpha.
  const NV2APbCombiners dot = stage0(inputs(in(4, UNSIGNED), in(8, UNSIGNED), 0, 0), 1u << 19 | 1u << 13 | 12u << 4,
                                     0, 0);
  // A sum written into the zero register changes nothing.
  const NV2APbCombiners into_zero = stage0(inputs(in(4, UNSIGNED), in(0, ONE), 0, 0), 0, 0, 0);
  // Multiplexer on R0's alpha least significant bit: 3.5/255 scales to 3, odd,
  // so CD (texture 0); 3/255 itself may round to 2.99999 in floats.
  NV2APbCombiners mux = stage0(inputs(in(4, UNSIGNED), in(0, ONE), in(8, UNSIGNED), in(0, ONE)), 1u << 14 | 12u << 8,
                               0, 0);
  mux.stage_program = 1;
  // Signed identity with negation mapping 7 gives 0 after the final clamp.
  const NV2APbCombiners negate = stage0(inputs(in(4, 7), in(0, ONE), 0, 0), 12u << 4, 0, 0);
  const RcCase cases[] = {
      {"no stages gives R0 with alpha 1", NV2APbCombiners{}, {0.2f, 0.4f, 0.6f, 0.8f}, {1, 1, 1, 0.25f}, {0, 0, 0, 1}},
      {"no stages, stage 0 textured: R0 alpha from texture 0", with_tex_stage, {0, 0, 0, 0}, {1, 1, 1, 0.25f},
       {0, 0, 0, 0.25f}},
      {"final A = zero mapped to 1 gives diffuse", final_diffuse, {0.2f, 0.4f, 0.6f, 0.8f}, {0.9f, 0.9f, 0.9f, 0.9f},
       {0.2f, 0.4f, 0.6f, 0.8f}},
      {"output mapping 4 clamps", map4, {0.5f, 0.1f, 0, 0}, {0, 0, 0, 0}, {1, 0.4f, 0, 1}},
      {"output mapping 5 keeps", map5, {0.5f, 0.1f, 0, 0}, {0, 0, 0, 0}, {0.5f, 0.1f, 0, 1}},
      {"dot product blue into alpha", dot, {0.5f, 0.5f, 0.5f, 0}, {1, 0.5f, 0, 0}, {0.75f, 0.75f, 0.75f, 0.75f}},
      {"write to zero is discarded", into_zero, {0.5f, 0.5f, 0.5f, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}},
      {"mux picks CD on odd alpha", mux, {0.1f, 0.2f, 0.3f, 0}, {0.7f, 0.8f, 0.9f, 3.5f / 255}, {0.7f, 0.8f, 0.9f, 3.5f / 255}},
      {"negated input clamps to 0", negate, {0.5f, 0.5f, 0.5f, 0}, {0, 0, 0, 0}, {0, 0, 0, 1}},
  };
  const float zero[4] = {0, 0, 0, 0};
  for (const RcCase& c : cases) {
    SCOPED_TRACE(c.name);
    const float tex[4][4] = {{c.tex0[0], c.tex0[1], c.tex0[2], c.tex0[3]}, {}, {}, {}};
    float out[4];
    nv2a_rc_eval(&c.rc, c.diffuse, zero, zero, tex, out);
    for (int i = 0; i < 4; i++) EXPECT_NEAR(out[i], c.want[i], 1e-6) << "component " << i;
  }
}

// A random combiner program; with shaped, four stages in five have the
// simple stage's shape (inputs through mapping 0 or zero-register constants
// under any mapping, output mapping 0 or 1, no dot product), the rest and
// everything else random.
NV2APbCombiners random_program(std::mt19937& rng, bool shaped_stages) {
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto input = [&]() -> uint32_t {
    const uint32_t reg = pick(16), alpha = pick(2);
    return reg | alpha << 4 | (reg == 0 ? pick(8) : 0) << 5;
  };
  NV2APbCombiners rc{};
  for (int i = 0; i < 8; i++) {
    const bool shaped = shaped_stages && pick(5) != 0;
    if (shaped) {
      for (int k = 0; k < 4; k++) rc.color_icw[i] = rc.color_icw[i] << 8 | input();
    } else {
      rc.color_icw[i] = rng();
    }
    rc.alpha_icw[i] = rng();
    rc.color_ocw[i] = shaped ? (rng() & 0xCCFFF) | (pick(4) == 0 ? 0x4000 : 0) : rng() & 0xFFFFF;
    rc.alpha_ocw[i] = shaped && pick(3) ? 0 : rng() & 0xFFFFF;
    rc.factor0[i] = rng();
    rc.factor1[i] = rng();
  }
  rc.final0 = pick(3) ? rng() : 0;
  rc.final1 = pick(3) ? rng() & 0xFFFFFFE0 : 0;
  rc.final_c0 = rng();
  rc.final_c1 = rng();
  rc.control = pick(9) | (rng() & 0x11100);
  rc.stage_program = pick(2) ? rng() : 0;
  return rc;
}

// A combiner input: NaN, -0, negatives and values above one among them.
float random_input(std::mt19937& rng) {
  switch (rng() % 8) {
    case 0:
      return std::nanf("");
    case 1:
      return -0.0f;
    case 2:
      return -std::uniform_real_distribution<float>(0, 2)(rng);
    default:
      return std::uniform_real_distribution<float>(-0.2f, 1.3f)(rng);
  }
}

// Eight pixels' inputs: diffuse, specular, fog, textures 0 to 3.
void random_inputs(std::mt19937& rng, float (&in)[8][7][4]) {
  for (auto& pixel : in)
    for (auto& colour : pixel)
      for (float& c : colour) c = random_input(rng);
}

// Eight pixels' inputs (diffuse, specular, fog, textures 0 to 3) as the
// lanes of both widths (the four-lane form takes the first four pixels).
struct LaneInputs {
  NV2APbLanes4 d4[4], s4[4], f4[4], t4[4][4];
  NV2APbLanes8 d8[4], s8[4], f8[4], t8[4][4];
  explicit LaneInputs(const float (&in)[8][7][4]) {
    for (int k = 0; k < 8; k++)
      for (int c = 0; c < 4; c++) {
        d8[c][k] = in[k][0][c];
        s8[c][k] = in[k][1][c];
        f8[c][k] = in[k][2][c];
        for (int t = 0; t < 4; t++) t8[t][c][k] = in[k][3 + t][c];
        if (k >= 4) continue;
        d4[c][k] = in[k][0][c];
        s4[c][k] = in[k][1][c];
        f4[c][k] = in[k][2][c];
        for (int t = 0; t < 4; t++) t4[t][c][k] = in[k][3 + t][c];
      }
  }
};

// The rasteriser shades several pixels at once: each lane must give the
// one-pixel evaluation's bits, NaN, -0, negatives, 0.5 and values above one
// included (a lane helper that orders a comparison differently from the
// scalar rule, or a multiplexer choice that differs, shows up here). The
// eight-lane form runs only on processors with AVX2, like the rasteriser.
TEST(RegisterCombiners, LanesMatchOnePixelAtATime) {
  std::mt19937 rng(25);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto value = [&]() -> float {
    switch (pick(10)) {
      case 0: return std::nanf("");
      case 1: return -0.0f;
      case 2: return -std::uniform_real_distribution<float>(0, 2)(rng);
      case 3: return static_cast<float>(pick(256)) / 255;
      case 4: return 0.5f;  // the multiplexer's threshold in its 0.5 form
      default: return std::uniform_real_distribution<float>(-0.2f, 1.3f)(rng);
    }
  };
  const bool eight = __builtin_cpu_supports("avx2");
  for (int program = 0; program < 3000; program++) {
    const NV2APbCombiners rc = random_program(rng, false);
    NV2APbRcPlan plan;
    nv2a_rc_prepare(&rc, &plan);
    float in[8][7][4];  // per pixel: diffuse, specular, fog, textures 0 to 3
    for (auto& pixel : in)
      for (auto& colour : pixel)
        for (float& c : colour) c = value();
    const LaneInputs l(in);
    NV2APbLanes4 o4[4];
    NV2APbLanes8 o8[4];
    nv2a_rc_run_lanes(&plan, l.d4, l.s4, l.f4, l.t4, o4);
    if (eight) nv2a_rc_run_lanes(&plan, l.d8, l.s8, l.f8, l.t8, o8);
    for (int k = 0; k < (eight ? 8 : 4); k++) {
      float want[4];
      nv2a_rc_eval(&rc, in[k][0], in[k][1], in[k][2], in[k] + 3, want);
      for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(testing::Message() << "program " << program << " pixel " << k << " component " << c);
        const auto bits = [](float f) {
          uint32_t b;
          memcpy(&b, &f, 4);
          return b;
        };
        if (k < 4) {
          ASSERT_EQ(bits(o4[c][k]), bits(want[c])) << "four lanes";
        }
        if (eight) {
          ASSERT_EQ(bits(o8[c][k]), bits(want[c])) << "eight lanes";
        }
      }
    }
  }
}

// Stages prepared as simple against the same stages through the general
// stage: random programs whose stages are mostly of the simple shape (inputs
// through mapping 0 or zero-register constants under any mapping, output
// mapping 0, no dot product, random destinations, blue-to-alpha and
// multiplexer bits), some not; every lane of both lane widths and the
// one-pixel run bit for bit, inputs with NaN, -0, negatives and > 1.
TEST(RegisterCombiners, SimpleStagesMatchTheGeneralStage) {
  std::mt19937 rng(31);
  const bool eight = __builtin_cpu_supports("avx2");
  bool some_simple = false;
  for (int program = 0; program < 3000; program++) {
    const NV2APbCombiners rc = random_program(rng, true);
    NV2APbRcPlan simple, general;
    nv2a_rc_prepare(&rc, &simple);
    g_nv2a_rc_no_simple_stages = true;
    nv2a_rc_prepare(&rc, &general);
    g_nv2a_rc_no_simple_stages = false;
    for (int i = 0; i < simple.stages; i++) some_simple |= simple.stage[i].simple;
    float in[8][7][4];
    random_inputs(rng, in);
    const LaneInputs l(in);
    NV2APbLanes4 o4[2][4];
    NV2APbLanes8 o8[2][4];
    const NV2APbRcPlan* plans[2] = {&simple, &general};
    for (int p = 0; p < 2; p++) {
      nv2a_rc_run_lanes(plans[p], l.d4, l.s4, l.f4, l.t4, o4[p]);
      if (eight) nv2a_rc_run_lanes(plans[p], l.d8, l.s8, l.f8, l.t8, o8[p]);
    }
    const auto bits = [](float f) {
      uint32_t b;
      memcpy(&b, &f, 4);
      return b;
    };
    for (int k = 0; k < 8; k++) {
      float one[2][4];
      for (int p = 0; p < 2; p++) nv2a_rc_run(plans[p], in[k][0], in[k][1], in[k][2], in[k] + 3, one[p]);
      for (int c = 0; c < 4; c++) {
        SCOPED_TRACE(testing::Message() << "program " << program << " pixel " << k << " component " << c);
        ASSERT_EQ(bits(one[0][c]), bits(one[1][c])) << "one pixel";
        if (k < 4) {
          ASSERT_EQ(bits(o4[0][c][k]), bits(o4[1][c][k])) << "four lanes";
        }
        if (eight) {
          ASSERT_EQ(bits(o8[0][c][k]), bits(o8[1][c][k])) << "eight lanes";
        }
      }
    }
  }
  EXPECT_TRUE(some_simple) << "the programs made no simple stage";
}

// The rasteriser keeps one register file for a triangle's pixels: runs one
// after another on the same file, each with fresh inputs written into the
// registers the program reads (as the rasteriser writes them), must each
// give the one-pixel evaluation's bits; registers a stage writes and a later
// run reads again start every run afresh.
#pragma GCC diagnostic ignored "-Wpsabi"  // lane values pass by value only between inline functions
template <typename L>
void run_kept(const NV2APbRcPlan& plan, NV2APbRcFile<L>& file, const float (&in)[8][7][4], L out[4]) {
  static constexpr int REGS[] = {NV2A_RC_REG_DIFFUSE,  NV2A_RC_REG_SPECULAR, NV2A_RC_REG_FOG,     NV2A_RC_REG_TEX0,
                                 NV2A_RC_REG_TEX0 + 1, NV2A_RC_REG_TEX0 + 2, NV2A_RC_REG_TEX0 + 3};
  for (int i = 0; i < 7; i++) {
    if (!(plan.reads >> REGS[i] & 1)) continue;
    for (int c = 0; c < 4; c++)
      for (int k = 0; k < NV2A_PB_LANE_COUNT<L>; k++) file.reg(REGS[i])[c][k] = in[k][i][c];
  }
  nv2a_rc_run_file(&plan, &file, out);
}
__attribute__((target("avx2"), flatten)) void run_kept8(const NV2APbRcPlan& plan, NV2APbRcFile<NV2APbLanes8>& file,
                                                        const float (&in)[8][7][4], NV2APbLanes8 out[4]) {
  run_kept(plan, file, in, out);
}

TEST(RegisterCombiners, KeptFileMatchesOnePixelAtATime) {
  std::mt19937 rng(26);
  const bool eight = __builtin_cpu_supports("avx2");
  for (int program = 0; program < 1500; program++) {
    const NV2APbCombiners rc = random_program(rng, true);
    NV2APbRcPlan plan;
    nv2a_rc_prepare(&rc, &plan);
    NV2APbRcFile<NV2APbLanes4> file4;
    NV2APbRcFile<NV2APbLanes8> file8;
    nv2a_rc_start_file(&plan, &file4);
    if (eight) nv2a_rc_start_file(&plan, &file8);
    for (int run = 0; run < 4; run++) {
      float in[8][7][4];
      random_inputs(rng, in);
      NV2APbLanes4 o4[4];
      NV2APbLanes8 o8[4];
      run_kept(plan, file4, in, o4);
      if (eight) run_kept8(plan, file8, in, o8);
      for (int k = 0; k < (eight ? 8 : 4); k++) {
        float want[4];
        nv2a_rc_eval(&rc, in[k][0], in[k][1], in[k][2], in[k] + 3, want);
        for (int c = 0; c < 4; c++) {
          SCOPED_TRACE(testing::Message()
                       << "program " << program << " run " << run << " pixel " << k << " component " << c);
          if (k < 4) {
            ASSERT_EQ(std::bit_cast<uint32_t>(o4[c][k]), std::bit_cast<uint32_t>(want[c])) << "four lanes";
          }
          if (eight) {
            ASSERT_EQ(std::bit_cast<uint32_t>(o8[c][k]), std::bit_cast<uint32_t>(want[c])) << "eight lanes";
          }
        }
      }
    }
  }
}

// A file of several groups (one run of the program for all of them), as the
// rasteriser keeps one for a row's groups when every stage is simple: each
// group's lanes, over runs with fresh inputs, give the one-pixel
// evaluation's bits.
constexpr int GROUPS = 4;
template <typename L>
void run_groups(const NV2APbRcPlan& plan, NV2APbRcFile<L, GROUPS>& file, const float (&in)[GROUPS][8][7][4],
                L out[4 * GROUPS]) {
  static constexpr int REGS[] = {NV2A_RC_REG_DIFFUSE,  NV2A_RC_REG_SPECULAR, NV2A_RC_REG_FOG,     NV2A_RC_REG_TEX0,
                                 NV2A_RC_REG_TEX0 + 1, NV2A_RC_REG_TEX0 + 2, NV2A_RC_REG_TEX0 + 3};
  for (int i = 0; i < 7; i++) {
    if (!(plan.reads >> REGS[i] & 1)) continue;
    for (int g = 0; g < GROUPS; g++)
      for (int c = 0; c < 4; c++)
        for (int k = 0; k < NV2A_PB_LANE_COUNT<L>; k++) file.reg(REGS[i])[c * GROUPS + g][k] = in[g][k][i][c];
  }
  nv2a_rc_run_file(&plan, &file, out);
}
__attribute__((target("avx2"), flatten)) void start_groups8(const NV2APbRcPlan& plan,
                                                            NV2APbRcFile<NV2APbLanes8, GROUPS>& file) {
  nv2a_rc_start_groups(&plan, &file);
}
__attribute__((target("avx2"), flatten)) void run_groups8(const NV2APbRcPlan& plan,
                                                          NV2APbRcFile<NV2APbLanes8, GROUPS>& file,
                                                          const float (&in)[GROUPS][8][7][4],
                                                          NV2APbLanes8 out[4 * GROUPS]) {
  run_groups(plan, file, in, out);
}

TEST(RegisterCombiners, GroupedFileMatchesOnePixelAtATime) {
  std::mt19937 rng(31);
  const bool eight = __builtin_cpu_supports("avx2");
  int grouped = 0;
  for (int program = 0; program < 3000; program++) {
    NV2APbCombiners rc = random_program(rng, true);
    rc.final0 = rc.final1 = 0;
    NV2APbRcPlan plan;
    nv2a_rc_prepare(&rc, &plan);
    if (!plan.all_simple) continue;  // only such plans run on several groups
    grouped++;
    NV2APbRcFile<NV2APbLanes4, GROUPS> file4;
    NV2APbRcFile<NV2APbLanes8, GROUPS> file8;
    nv2a_rc_start_groups(&plan, &file4);
    if (eight) start_groups8(plan, file8);
    for (int run = 0; run < 3; run++) {
      float in[GROUPS][8][7][4];
      for (auto& group : in) random_inputs(rng, group);
      NV2APbLanes4 o4[4 * GROUPS];
      NV2APbLanes8 o8[4 * GROUPS];
      run_groups(plan, file4, in, o4);
      if (eight) run_groups8(plan, file8, in, o8);
      for (int g = 0; g < GROUPS; g++)
        for (int k = 0; k < (eight ? 8 : 4); k++) {
          float want[4];
          nv2a_rc_eval(&rc, in[g][k][0], in[g][k][1], in[g][k][2], in[g][k] + 3, want);
          for (int c = 0; c < 4; c++) {
            SCOPED_TRACE(testing::Message() << "program " << program << " run " << run << " group " << g
                                            << " pixel " << k << " component " << c);
            if (k < 4) {
              ASSERT_EQ(std::bit_cast<uint32_t>(o4[c * GROUPS + g][k]), std::bit_cast<uint32_t>(want[c]))
                  << "four lanes";
            }
            if (eight) {
              ASSERT_EQ(std::bit_cast<uint32_t>(o8[c * GROUPS + g][k]), std::bit_cast<uint32_t>(want[c]))
                  << "eight lanes";
            }
          }
        }
    }
  }
  EXPECT_GT(grouped, 0) << "no program ran on groups";
}

// The rasteriser's eight-lane texel unpack without a division: every byte in
// every channel gives nv2a_pb_unpack_colour's bits.
TEST(TexelUnpack, EightLanesMatchTheOnePixelUnpack) {
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma"))
    GTEST_SKIP() << "the eight-lane unpack runs on AVX2 with FMA only";
  for (uint32_t n = 0; n < 256; n += 8) {
    NV2APbMask8 words;
    for (int k = 0; k < 8; k++) {
      // Each channel a different byte, so a channel mixed up shows.
      const uint32_t b = n + static_cast<uint32_t>(k);
      words[k] = static_cast<int32_t>(b << 24 | (b ^ 0x55) << 16 | (b ^ 0xAA) << 8 | (255 - b));
    }
    NV2APbLanes8 out[4];
    nv2a_pb_unpack_lanes8(words, out);
    for (int k = 0; k < 8; k++) {
      float want[4];
      nv2a_pb_unpack_colour(static_cast<uint32_t>(words[k]), want);
      for (int c = 0; c < 4; c++)
        ASSERT_EQ(std::bit_cast<uint32_t>(out[c][k]), std::bit_cast<uint32_t>(want[c]))
            << "byte " << n + k << " channel " << c;
    }
  }
}

// The unpacked constant cache must not hand out another word's colour.
TEST(RegisterCombiners, UnpackCacheKeepsWordsApart) {
  float a[4], b[4];
  // Same cache slot (equal byte XOR), different words.
  nv2a_rc_unpack(0x01020300, a);
  nv2a_rc_unpack(0x00030201, b);
  EXPECT_FLOAT_EQ(a[0], 2.0f / 255);
  EXPECT_FLOAT_EQ(b[0], 3.0f / 255);
  EXPECT_EQ(nv2a_rc_unpack(0xFF804020, a), 0x80u);
  EXPECT_FLOAT_EQ(a[3], 1.0f);
  EXPECT_FLOAT_EQ(a[2], 32.0f / 255);
}

}  // namespace
