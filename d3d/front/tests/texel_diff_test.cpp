// The front end's level decoder against the CPU executor's texel fetch, an
// independent decoder of the same guest texture memory: random bytes, every
// format row, every texel of every level and face, compared in B, G, R, A
// order. Offsets handed to the executor are computed here, not taken from the
// front end's layout functions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>

#include "d3d/front/tests/front_fixture.h"
#include "nv2a/device/nv2a_pb.h"

namespace {

using namespace ft;

constexpr uint32_t HDR = TextureFixture::HEADER;
constexpr uint32_t DATA = 0x100000, PAL = 0x400000, REBLOCK = 0x800000;

enum Rule {
  SAME,       // identical colours
  WIDENED,    // identical once narrow channels are widened the same way
  BLOCKS,     // front end passes blocks through; the executor re-reads them
  UNFETCHED,  // the executor decodes nothing of this format
  NO_PALETTE  // P8 without a palette address
};

struct Row {
  uint32_t format;
  Rule rule;
  uint32_t bytes;     // per texel, or per 4 x 4 block
  uint8_t width[4];   // B, G, R, A: 5 or 6 for a field the two widen differently
  const char* why;    // null when the two agree exactly
};

constexpr const char* WIDEN5 = "5-bit fields widen by bit replication here, by floor(x * 255 / 31) in the executor";
constexpr const char* WIDEN56 =
    "5- and 6-bit fields widen by bit replication here, by floor(x * 255 / (2^n - 1)) in the executor";
constexpr const char* PASS = "blocks are passed through for the GPU to decode; their layout is checked by re-reading "
                             "them through the executor";
constexpr const char* NOFETCH = "the executor's decode table has no row for this format";
constexpr const char* NODEPTH = "depth formats become floats here; the executor does not sample them";

const Row kRows[] = {
    {0x00, SAME, 1, {}, nullptr},
    {0x01, UNFETCHED, 1, {}, NOFETCH},
    {0x02, WIDENED, 2, {5, 5, 5, 0}, WIDEN5},
    {0x03, WIDENED, 2, {5, 5, 5, 0}, WIDEN5},
    {0x04, SAME, 2, {}, nullptr},
    {0x05, WIDENED, 2, {5, 6, 5, 0}, WIDEN56},
    {0x06, SAME, 4, {}, nullptr},
    {0x07, SAME, 4, {}, nullptr},
    {0x0B, SAME, 1, {}, nullptr},
    {0x0B, NO_PALETTE, 1, {}, "without a palette the front end decodes grey; the executor fails the fetch"},
    {0x0C, BLOCKS, 8, {}, PASS},
    {0x0E, BLOCKS, 16, {}, PASS},
    {0x0F, BLOCKS, 16, {}, PASS},
    {0x10, WIDENED, 2, {5, 5, 5, 0}, WIDEN5},
    {0x11, WIDENED, 2, {5, 6, 5, 0}, WIDEN56},
    {0x12, SAME, 4, {}, nullptr},
    {0x13, SAME, 1, {}, nullptr},
    {0x16, UNFETCHED, 2, {}, NOFETCH},
    {0x17, UNFETCHED, 2, {}, NOFETCH},
    {0x19, SAME, 1, {}, nullptr},
    {0x1A, UNFETCHED, 2, {}, NOFETCH},
    {0x1B, UNFETCHED, 1, {}, NOFETCH},
    {0x1C, WIDENED, 2, {5, 5, 5, 0}, WIDEN5},
    {0x1D, SAME, 2, {}, nullptr},
    {0x1E, SAME, 4, {}, nullptr},
    {0x1F, SAME, 1, {}, nullptr},
    {0x20, UNFETCHED, 2, {}, NOFETCH},
    {0x24, SAME, 2, {}, nullptr},
    {0x25, SAME, 2, {}, nullptr},
    {0x27, UNFETCHED, 2, {}, NOFETCH},
    {0x28, UNFETCHED, 2, {}, NOFETCH},
    {0x29, UNFETCHED, 2, {}, NOFETCH},
    {0x2A, UNFETCHED, 4, {}, NODEPTH},
    {0x2B, UNFETCHED, 4, {}, NODEPTH},
    {0x2C, UNFETCHED, 2, {}, NODEPTH},
    {0x2D, UNFETCHED, 2, {}, NODEPTH},
    {0x2E, UNFETCHED, 4, {}, NODEPTH},
    {0x2F, UNFETCHED, 4, {}, NODEPTH},
    {0x30, UNFETCHED, 2, {}, NODEPTH},
    {0x31, UNFETCHED, 2, {}, NODEPTH},
    {0x32, UNFETCHED, 2, {}, NOFETCH},
    {0x33, UNFETCHED, 4, {}, NOFETCH},
    {0x35, UNFETCHED, 2, {}, NOFETCH},
    {0x36, UNFETCHED, 4, {}, NOFETCH},
    {0x37, UNFETCHED, 2, {}, NOFETCH},
    {0x38, UNFETCHED, 2, {}, NOFETCH},
    {0x39, UNFETCHED, 2, {}, NOFETCH},
    {0x3A, UNFETCHED, 4, {}, NOFETCH},
    {0x3B, UNFETCHED, 4, {}, NOFETCH},
    {0x3C, UNFETCHED, 4, {}, NOFETCH},
    {0x3D, UNFETCHED, 2, {}, NOFETCH},
    {0x3E, UNFETCHED, 2, {}, NOFETCH},
    {0x3F, SAME, 4, {}, nullptr},
    {0x40, SAME, 4, {}, nullptr},
    {0x41, SAME, 4, {}, nullptr},
};

// Swizzled and block textures described by a format word: log2 sizes, levels
// (each compared), cube (each face compared).
struct PowerShape {
  uint32_t lw, lh, levels;
  bool cube;
};
const PowerShape kPowerShapes[] = {
    {0, 0, 1, false}, {2, 2, 3, false}, {3, 1, 4, false}, {1, 4, 5, false}, {5, 3, 6, false},
    {8, 2, 9, false}, {6, 5, 7, false}, {3, 3, 4, true},  {2, 4, 5, true},
};

// Linear textures: a size word (width, height, pitch rounded up from the row
// plus `spare` units of 64 bytes), or a format word of log2 sizes when
// `word` is set.
struct LinearShape {
  uint32_t w, h, spare;
  bool word;
};
const LinearShape kLinearShapes[] = {
    {1, 1, 0, false},  {13, 7, 0, false}, {17, 5, 1, false}, {64, 3, 0, false},
    {3, 40, 2, false}, {100, 9, 0, false}, {16, 4, 0, true},  {2, 8, 0, true},
};

uint64_t round_up(uint64_t v, uint64_t to) { return (v + to - 1) / to * to; }
uint32_t shrink(uint32_t v, uint32_t level) { return std::max(1u, v >> level); }

// The executor's values of a narrow field are floor(x * 255 / max); the front
// end's are x replicated into 8 bits. Maps the former to the latter, or -1 for
// a value no field gives.
int rewiden(uint32_t value, uint32_t bits) {
  const uint32_t max = (1u << bits) - 1;
  for (uint32_t x = 0; x <= max; ++x)
    if (x * 255 / max == value) return int(x << (8 - bits) | x >> (2 * bits - 8));
  return -1;
}

class TexelDiff : public TextureFixture {
 public:
  uint64_t compared_ = 0;  // texels (or block texels) checked against the executor
  uint64_t bad_ = 0;       // disagreements of the current row
  std::string first_;      // the first of them, with where it lies
  std::string where_;      // the shape, level and face being compared

  void miss(uint32_t x, uint32_t y, const std::string& what) {
    if (bad_++ == 0) first_ = where_ + ", texel " + std::to_string(x) + "," + std::to_string(y) + ": " + what;
  }

  void fill(uint32_t at, uint64_t bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint64_t i = 0; i < bytes; ++i) guest_ptr(at)[i] = uint8_t(rng());
  }

  static NV2APbTexStage stage(const Row& row, uint32_t address, uint32_t w, uint32_t h, uint32_t pitch) {
    NV2APbTexStage s{};
    s.address = address;
    s.width = w;
    s.height = h;
    s.pitch = pitch;
    s.color_format = row.format;
    s.palette = row.rule == NO_PALETTE ? 0 : PAL;
    s.valid = 1;
    return s;
  }

  // One level of one face: decodes it here, fetches every texel from the
  // executor at `offset` from DATA, and checks the row's rule.
  void compare_level(const Row& row, const gpu::TextureDesc& d, uint32_t level, uint32_t face, uint32_t w,
                     uint32_t h, uint32_t exec_pitch, uint32_t offset) {
    const std::string shape = where_;
    where_ += ", level " + std::to_string(level) + " face " + std::to_string(face) + " (" + std::to_string(w) +
              " x " + std::to_string(h) + ")";
    compare_texels(row, d, level, face, w, h, exec_pitch, offset);
    where_ = shape;
  }

  void compare_texels(const Row& row, const gpu::TextureDesc& d, uint32_t level, uint32_t face, uint32_t w,
                      uint32_t h, uint32_t exec_pitch, uint32_t offset) {
    const uint8_t* palette = row.rule == NO_PALETTE ? nullptr : guest_ptr(PAL);
    if (!gpu::DecodeLevel(d, level, face, guest_ptr(DATA), palette, out_, pitch_))
      return miss(0, 0, "the front end refused the level");
    const NV2APbTexStage st = stage(row, DATA, w, h, exec_pitch);

    if (row.rule == UNFETCHED || row.rule == NO_PALETTE) {
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t c;
          if (nv2a_pb_fetch_texel(&st, offset, int32_t(x), int32_t(y), &c)) miss(x, y, "the executor decoded it");
        }
      return;
    }

    if (row.rule == BLOCKS) {
      const uint32_t across = std::max(1u, (w + 3) / 4), down = std::max(1u, (h + 3) / 4);
      if (pitch_ != across * row.bytes || out_.size() != uint64_t(across) * down * row.bytes)
        return miss(0, 0, "pitch " + std::to_string(pitch_) + ", " + std::to_string(out_.size()) + " bytes");
      memcpy(guest_ptr(REBLOCK), out_.data(), out_.size());
      const NV2APbTexStage copy = stage(row, REBLOCK, w, h, 0);
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          uint32_t want = 0, got = 0;
          if (!nv2a_pb_fetch_texel(&st, offset, int32_t(x), int32_t(y), &want) ||
              !nv2a_pb_fetch_texel(&copy, 0, int32_t(x), int32_t(y), &got)) {
            miss(x, y, "the executor failed the fetch");
            continue;
          }
          ++compared_;
          if (want != got) {
            std::ostringstream s;
            s << std::hex << "guest 0x" << want << ", passed-through blocks 0x" << got;
            miss(x, y, s.str());
          }
        }
      return;
    }

    if (pitch_ != w * 4 || out_.size() != uint64_t(w) * h * 4)
      return miss(0, 0, "pitch " + std::to_string(pitch_) + ", " + std::to_string(out_.size()) + " bytes");
    static const char* const kChannel[] = {"B", "G", "R", "A"};
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        uint32_t c = 0;
        if (!nv2a_pb_fetch_texel(&st, offset, int32_t(x), int32_t(y), &c)) {
          miss(x, y, "the executor failed the fetch");
          continue;
        }
        ++compared_;
        for (uint32_t k = 0; k < 4; ++k) {
          const uint32_t exec = (c >> (8 * k)) & 0xFF;
          const int want = row.width[k] ? rewiden(exec, row.width[k]) : int(exec);
          const uint32_t got = out_[(uint64_t(y) * w + x) * 4 + k];
          if (want != int(got)) {
            const std::string widened = row.width[k] ? " (widened here: " + std::to_string(want) + ")" : "";
            miss(x, y, std::string(kChannel[k]) + " executor " + std::to_string(exec) + widened + ", front end " +
                           std::to_string(got));
            break;
          }
        }
      }
  }

  void run_power(const Row& row, const PowerShape& s, uint32_t seed) {
    const uint32_t W = 1u << s.lw, H = 1u << s.lh;
    where_ = std::to_string(W) + " x " + std::to_string(H) + (s.cube ? " cube" : "");
    auto level_bytes = [&](uint32_t l) {
      const uint64_t w = shrink(W, l), h = shrink(H, l);
      return row.rule == BLOCKS ? std::max<uint64_t>(1, (w + 3) / 4) * std::max<uint64_t>(1, (h + 3) / 4) * row.bytes
                                : w * h * row.bytes;
    };
    uint64_t face_bytes = 0;
    for (uint32_t l = 0; l < s.levels; ++l) face_bytes += level_bytes(l);
    const uint64_t stride = s.cube ? round_up(face_bytes, 128) : face_bytes;
    const uint32_t faces = s.cube ? 6 : 1;
    fill(DATA, stride * faces + 256, seed);
    header(HDR, TEXTURE_COMMON, DATA, format_word(row.format, s.lw, s.lh, s.levels, s.cube), 0);
    gpu::TextureDesc d;
    if (!gpu::Describe(HDR, d)) return miss(0, 0, "not described");
    for (uint32_t f = 0; f < faces; ++f) {
      uint64_t offset = f * stride;
      for (uint32_t l = 0; l < s.levels; ++l) {
        compare_level(row, d, l, f, shrink(W, l), shrink(H, l), 0, uint32_t(offset));
        offset += level_bytes(l);
      }
    }
  }

  void run_linear(const Row& row, const LinearShape& s, uint32_t seed) {
    where_ = "linear " + std::to_string(s.w) + " x " + std::to_string(s.h) +
             (s.word ? " from a format word" : " from a size word");
    const uint32_t pitch = s.word ? s.w * row.bytes : uint32_t(round_up(s.w * row.bytes, 64)) + 64 * s.spare;
    fill(DATA, uint64_t(pitch) * s.h + 256, seed);
    if (s.word)
      header(HDR, TEXTURE_COMMON, DATA, format_word(row.format, log2_up(s.w), log2_up(s.h), 1), 0);
    else
      header(HDR, TEXTURE_COMMON, DATA, row.format << 8, size_word(s.w, s.h, pitch));
    gpu::TextureDesc d;
    if (!gpu::Describe(HDR, d)) return miss(0, 0, "not described");
    compare_level(row, d, 0, 0, s.w, s.h, pitch, 0);
  }
};

// Every number either decoder knows has a row, and the rows name only formats
// the front end knows; a decoder that learns a format fails here until its
// row is filled in.
TEST_F(TexelDiff, EveryKnownFormatHasARow) {
  fill(DATA, 4096, 1);
  fill(PAL, 1024, 2);
  for (uint32_t f = 0; f < 256; ++f) {
    SCOPED_TRACE("format " + std::to_string(f));
    const bool front = gpu::Format(f).kind != gpu::KIND_UNKNOWN;
    bool exec = false;
    NV2APbTexStage s = stage(kRows[0], DATA, 4, 4, 64);
    s.color_format = f;
    for (int32_t y = 0; y < 4; ++y)
      for (int32_t x = 0; x < 4; ++x) {
        uint32_t c;
        exec |= nv2a_pb_fetch_texel(&s, 0, x, y, &c) != 0;
      }
    const Row* any = nullptr;
    bool fetched_row = false;
    for (const Row& row : kRows)
      if (row.format == f) {
        any = &row;
        fetched_row |= row.rule != UNFETCHED && row.rule != NO_PALETTE;
      }
    if (!any) {
      EXPECT_FALSE(front || exec) << "no row";
      continue;
    }
    EXPECT_TRUE(front) << "a row for a format the front end does not know";
    EXPECT_EQ(exec, fetched_row) << "the executor's knowledge of the format and its rows disagree";
    if (fetched_row) {
      // Both must agree on where the texels lie, else a row would compare
      // one layout with another.
      EXPECT_EQ(gpu::Format(f).swizzled, nv2a_pb_format_swizzled(f) != 0);
      EXPECT_EQ(gpu::Format(f).compressed, nv2a_pb_format_compressed(f) != 0);
    }
  }
  for (const Row& row : kRows) {
    const uint32_t bits = gpu::Format(row.format).bits;
    EXPECT_EQ(row.bytes, gpu::Format(row.format).compressed ? bits : bits / 8) << "format " << row.format;
    EXPECT_EQ(row.rule == SAME, row.why == nullptr) << "format " << row.format << ": a difference needs its reason";
  }
}

// Each row over every shape of its layout: swizzled and block formats at
// square, non-square and 1 x 1 sizes through their whole mip chains and
// cube faces, linear formats at odd widths and padded pitches.
TEST_F(TexelDiff, EveryTexelOfEveryFormat) {
  fill(PAL, 1024, 99);
  for (const Row& row : kRows) {
    SCOPED_TRACE(std::string(gpu::Format(row.format).name) + (row.rule == NO_PALETTE ? " without a palette" : "") +
                 (row.why ? std::string(" (differs: ") + row.why + ")" : std::string()));
    const uint64_t before = compared_;
    bad_ = 0;
    const gpu::FormatInfo& info = gpu::Format(row.format);
    uint32_t seed = row.format * 131 + uint32_t(row.rule);
    if (info.swizzled || info.compressed)
      for (const PowerShape& s : kPowerShapes) run_power(row, s, seed++);
    else
      for (const LinearShape& s : kLinearShapes) run_linear(row, s, seed++);
    EXPECT_EQ(0u, bad_) << first_;
    if (row.rule == SAME || row.rule == WIDENED || row.rule == BLOCKS) {
      EXPECT_GT(compared_, before) << "nothing was compared";
    }
  }
}

// The widening rule of the differing rows, on its own: the two never differ
// by more than one step, and both end at 0 and 255.
TEST(TexelDiffWidening, ReplicationIsWithinOneOfTheExecutors) {
  for (uint32_t bits : {5u, 6u}) {
    const uint32_t max = (1u << bits) - 1;
    for (uint32_t x = 0; x <= max; ++x) {
      const int here = rewiden(x * 255 / max, bits);
      ASSERT_GE(here, 0);
      EXPECT_LE(std::abs(here - int(x * 255 / max)), 1) << bits << " bits, " << x;
    }
    EXPECT_EQ(0, rewiden(0, bits));
    EXPECT_EQ(255, rewiden(255, bits));
    EXPECT_EQ(-1, rewiden(bits == 5 ? 1 : 2, bits));  // no field gives it
  }
}

}  // namespace
