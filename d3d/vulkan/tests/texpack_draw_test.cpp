// Texture packs in drawn pictures on lavapipe: the game's textures named by
// their content hash and replaced by DDS and PNG pictures from a real
// replacement folder, at once or in the background, pictures that can never
// be drawn remembered, large pictures uploaded in chunks, and decoded
// textures dumped for pack makers. Expected colours are computed here.
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "d3d/vulkan/tests/draw_scenes.h"
#include "d3d/vulkan/tests/pack_files.h"
#include "nv2a/vulkan/texpack.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"

namespace {

using packfiles::Bytes;
using packfiles::Dds;

constexpr uint32_t FMT_ARGB = 0x06;  // swizzled A8R8G8B8
constexpr uint32_t FMT_DXT1 = 0x0C;

// The game's textures: 8 x 8 of one colour, one or two levels.
struct Game {
  uint32_t argb;
  uint32_t levels;
};
constexpr Game kDdsBgra{0xFF102030, 1}, kDdsDxt1{0xFF112233, 1}, kPngMips{0xFF123456, 2}, kLater{0xFF203040, 1},
    kTooLarge{0xFF304050, 1}, kUnreadable{0xFF405060, 1}, kChunkBgra{0xFF506070, 1}, kChunkDxt5{0xFF607080, 1};

std::vector<uint32_t> GameTexels(const Game& g) { return std::vector<uint32_t>(g.levels == 1 ? 64 : 80, g.argb); }

// The name the draw path gives a texture: its bytes hashed with the format
// and the size as the seed.
uint64_t ContentHash(const void* bytes, size_t size, uint32_t format, uint32_t w, uint32_t h) {
  return gpu::Hash(bytes, size, static_cast<uint64_t>(format) << 32 | w << 16 | h);
}
uint64_t HashOf(const Game& g) {
  const std::vector<uint32_t> t = GameTexels(g);
  return ContentHash(t.data(), t.size() * 4, FMT_ARGB, 8, 8);
}

std::string Hex(uint64_t hash) {
  char text[17];
  snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// A picture's texels as 0xRRGGBB, row by row.
struct Texels {
  uint32_t width, height;
  std::function<uint32_t(uint32_t x, uint32_t y)> rgb;
};

// Opaque texels as B, G, R, A bytes, or as R, G, B, A.
Bytes Pixels(const Texels& t, bool bgra) {
  Bytes b(static_cast<size_t>(t.width) * t.height * 4);
  const int red = bgra ? 2 : 0;
  for (uint32_t y = 0; y < t.height; y++)
    for (uint32_t x = 0; x < t.width; x++) {
      const uint32_t c = t.rgb(x, y);
      uint8_t* p = &b[(static_cast<size_t>(y) * t.width + x) * 4];
      p[red] = c >> 16 & 0xFF, p[1] = c >> 8 & 0xFF, p[2 - red] = c & 0xFF, p[3] = 0xFF;
    }
  return b;
}

// Colours that 5:6:5 holds exactly.
constexpr uint16_t kPure[8] = {0x0000, 0xF800, 0x07E0, 0x001F, 0xFFE0, 0xF81F, 0x07FF, 0xFFFF};
uint32_t Rgb565(uint16_t c) {
  return (c & 0xF800 ? 0xFF0000u : 0) | (c & 0x07E0 ? 0xFF00u : 0) | (c & 0x1F ? 0xFFu : 0);
}

// Solid blocks of `colour(bx, by)`; DXT5 blocks carry an opaque alpha block.
Bytes SolidBlocks(uint32_t w, uint32_t h, bool dxt5, uint16_t (*colour)(uint32_t bx, uint32_t by)) {
  const size_t per = dxt5 ? 16 : 8;
  Bytes b(static_cast<size_t>(w / 4) * (h / 4) * per, 0);
  for (uint32_t by = 0; by < h / 4; by++)
    for (uint32_t bx = 0; bx < w / 4; bx++) {
      uint8_t* p = &b[(static_cast<size_t>(by) * (w / 4) + bx) * per];
      if (dxt5) {
        p[0] = p[1] = 0xFF;
        p += 8;
      }
      const uint16_t c = colour(bx, by);
      memcpy(p, &c, 2);
      memcpy(p + 2, &c, 2);
    }
  return b;
}

// The four pure blocks of an 8 x 8 DXT1 texture: red, green, blue, white.
uint16_t Quarters(uint32_t bx, uint32_t by) { return kPure[by * 2 + bx == 3 ? 7 : by * 2 + bx + 1]; }
// Pure colours in tiles of 64 x 64 blocks.
uint16_t Tiles(uint32_t bx, uint32_t by) { return kPure[(bx / 64 + by / 64 * 3) % 8]; }

const Texels kSmall{4, 4, [](uint32_t x, uint32_t y) { return (40 * x + 20) << 16 | (40 * y + 20) << 8 | 200; }};
const Texels kSmallPng{4, 4, [](uint32_t x, uint32_t y) { return 200u << 16 | (40 * x + 20) << 8 | (40 * y + 20); }};
const Texels kQuarters{8, 8, [](uint32_t x, uint32_t y) { return Rgb565(Quarters(x / 4, y / 4)); }};
const Texels kBigBgra{4096, 2560, [](uint32_t x, uint32_t y) { return 0x33u << 16 | (y / 10) << 8 | x / 16; }};
const Texels kBigDxt5{8192, 4096, [](uint32_t x, uint32_t y) { return Rgb565(Tiles(x / 4, y / 4)); }};

Bytes DdsBgra(const Texels& t) {
  const Bytes texels = Pixels(t, true);
  return packfiles::Make(Dds{"DX10", 87, t.width, t.height, 0, 0, 0, false, texels.size()}, texels.data());
}
Bytes DdsBlocks(const char* code, const Texels& t, uint16_t (*colour)(uint32_t, uint32_t)) {
  const Bytes blocks = SolidBlocks(t.width, t.height, strcmp(code, "DXT5") == 0, colour);
  return packfiles::Make(Dds{code, 0, t.width, t.height, 0, 0, 0, false, blocks.size()}, blocks.data());
}

// The replacement folder and the dump folder. The service lists its folder
// once per process, so every file is there from the start; the two large
// pictures are filled by the tests that read them.
class PackFolders : public ::testing::Environment {
 public:
  static PackFolders* it;
  testkit::TempDir pack, dump;
  std::string Path(const Game& g, const char* ext) const { return pack / (Hex(HashOf(g)) + ext); }

  void SetUp() override {
    setenv("NV2A_TEX_REPLACE", pack.path().c_str(), 1);
    setenv("NV2A_TEX_DUMP", dump.path().c_str(), 1);
    const Bytes png = Pixels(kSmallPng, false);
    const bool ok =
        packfiles::Write(Path(kDdsBgra, ".dds"), DdsBgra(kSmall)) &&
        packfiles::Write(Path(kDdsDxt1, ".dds"), DdsBlocks("DXT1", kQuarters, Quarters)) &&
        packfiles::Write(Path(kPngMips, ".png"), packfiles::Png(png.data(), 4, 4)) &&
        packfiles::Write(Path(kLater, ".dds"), DdsBgra(kSmall)) &&
        packfiles::Write(Path(kTooLarge, ".dds"),
                         packfiles::Make(Dds{"DXT1", 0, 8200, 4, 0, 0, 0, false, 8200 / 4 * 8})) &&
        packfiles::Write(Path(kUnreadable, ".dds"), packfiles::Make(Dds{"DX10", 98, 4, 4, 0, 0, 0, false, 16})) &&
        packfiles::Write(Path(kChunkBgra, ".dds"), {}) && packfiles::Write(Path(kChunkDxt5, ".dds"), {});
    ASSERT_TRUE(ok);
  }
};
PackFolders* PackFolders::it = static_cast<PackFolders*>(::testing::AddGlobalTestEnvironment(new PackFolders));

class PackDrawTest : public vt::OwnDeviceTest, protected scenes::Kit {
 protected:
  void SetUp() override {
    OwnDeviceTest::SetUp();
    ASSERT_TRUE(layout_.ok());
  }
  void StartKit() {
    Start();
    out = b.get();
    target_ = Colour(16, 16);
  }
  uint32_t GameTexture(const Game& g, uint32_t* data_at = nullptr) {
    const std::vector<uint32_t> t = GameTexels(g);
    return Texture(FMT_ARGB, 3, g.levels, t.data(), static_cast<uint32_t>(t.size() * 4), data_at);
  }
  // One frame: `texture` over the whole 16 x 16 target (or a w x h one),
  // point sampled; its picture before the present.
  vt::Picture Frame(uint32_t texture, const gpu::Surface* target = nullptr) {
    const gpu::Surface& t = target ? *target : target_;
    uint32_t w = 0, h = 0;
    gpu::SurfaceSize(t, w, h);
    gpu::State s = Screen(t);
    Textured(s, texture);
    Quad(s, -0.5f, -0.5f, w - 0.5f, h - 0.5f, 0xFFFFFFFF);
    vt::Picture p = Read(*b->FindTarget(t, false));
    b->Present(t);
    return p;
  }
  static uint32_t Rgb(const vt::Picture& p, uint32_t x, uint32_t y) {
    const uint8_t* px = p.at(x, y);
    return static_cast<uint32_t>(px[0] << 16 | px[1] << 8 | px[2]);
  }
  // Pixels that differ from `want` (x, y) (the first few reported).
  static uint32_t Wrong(const vt::Picture& p, const std::function<uint32_t(uint32_t, uint32_t)>& want) {
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < p.height; y++)
      for (uint32_t x = 0; x < p.width; x++)
        if (Rgb(p, x, y) != want(x, y) && wrong++ < 4)
          ADD_FAILURE() << "at " << x << ", " << y << ": " << std::hex << Rgb(p, x, y) << " not " << want(x, y);
    return p.width ? wrong : 1;
  }
  // The picture's texel under each pixel centre of a target of the picture's shape.
  static std::function<uint32_t(uint32_t, uint32_t)> Shown(const Texels& t, uint32_t w, uint32_t h) {
    return [&t, w, h](uint32_t x, uint32_t y) {
      return t.rgb(static_cast<uint32_t>((2 * x + 1) * uint64_t{t.width} / (2 * w)),
                   static_cast<uint32_t>((2 * y + 1) * uint64_t{t.height} / (2 * h)));
    };
  }
  static std::function<uint32_t(uint32_t, uint32_t)> Own(const Game& g) {
    return [g](uint32_t, uint32_t) { return g.argb & 0xFFFFFF; };
  }
  gpu::vkb::TextureEntry& Entry(uint32_t data_at) {
    return b->textures_.at(FMT_ARGB | static_cast<uint64_t>(data_at | 0x80000000u) << 8);
  }
  // The loader, made at the first texture the folder has a picture for.
  gpu::vkb::PackLoader* Loader() { return b->DrawRecord().packs.get(); }
  // Pictures the loader has read, and whether it has nothing queued.
  uint64_t Loads(bool* idle = nullptr) {
    std::lock_guard<std::mutex> hold(Loader()->mutex);
    if (idle) *idle = Loader()->wanted.empty() && Loader()->queue.empty();
    return Loader()->loads;
  }
  // The background load of `hash` is done (bounded: a loaded machine may be slow).
  bool Loaded(uint64_t hash) {
    return Loader() && vt::WaitFor(
                           [&] {
                             std::lock_guard<std::mutex> hold(Loader()->mutex);
                             return Loader()->cache.count(hash) != 0;
                           },
                           10000);
  }
  static std::string DumpOf(uint64_t hash) { return PackFolders::it->dump / (Hex(hash) + ".png"); }

  testkit::Layout layout_{testkit::layout_spec()};
  gpu::Surface target_{};
};

std::string DrawnLine(const Game& g, const Texels& t, const char* blocks) {
  char line[160];
  snprintf(line, sizeof line, "[D3D] texture pack: %s (8x8 fmt 6) drawn from %ux%u%s\n", Hex(HashOf(g)).c_str(),
           t.width, t.height, blocks);
  return line;
}

// With VXM_TEXPACK_SYNC the picture is read while drawing: the first frame
// shows it. A one-level picture of a texture with levels gets a mip chain.
TEST_F(PackDrawTest, ReplacedFromTheFirstFrameWhenSync) {
  testkit::EnvVar sync("VXM_TEXPACK_SYNC", "1");
  StartKit();
  struct Row {
    const char* name;
    Game game;
    const Texels& picture;
    const char* blocks;
    uint32_t levels;
  };
  const Row rows[] = {
      {"DDS B8G8R8A8", kDdsBgra, kSmall, "", 1},
      {"DDS DXT1", kDdsDxt1, kQuarters, " DXT1", 1},
      {"PNG for a texture with levels", kPngMips, kSmallPng, "", 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t data_at = 0;
    const uint32_t texture = GameTexture(r.game, &data_at);
    testing::internal::CaptureStderr();
    const vt::Picture p = Frame(texture);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Wrong(p, Shown(r.picture, 16, 16)), 0u);
    EXPECT_EQ(testkit::output_count(log, DrawnLine(r.game, r.picture, r.blocks)), 1u) << log;
    const gpu::vkb::TextureEntry& e = Entry(data_at);
    EXPECT_EQ(e.pack, 1);
    EXPECT_EQ(e.pack_pending, 0);
    EXPECT_EQ(e.image.width, r.picture.width);
    EXPECT_EQ(e.image.levels, r.levels);
    EXPECT_EQ(Wrong(Frame(texture), Shown(r.picture, 16, 16)), 0u) << "second frame";
  }
  ASSERT_TRUE(Loader());
  bool idle = false;
  EXPECT_EQ(Loads(&idle), 3u);
  EXPECT_TRUE(idle);
  // A texture drawn from a picture is not dumped.
  pgraph_vk_texpack_wait_dumps();
  for (const Row& r : rows) EXPECT_TRUE(vt::ReadFile(DumpOf(HashOf(r.game))).empty()) << r.name;
}

// A device without block sampling draws block pictures decoded at load.
TEST_F(PackDrawTest, BlockPicturesDecodedWithoutBlockSampling) {
  testkit::EnvVar sync("VXM_TEXPACK_SYNC", "1");
  StartKit();
  b->bc_ok_ = false;
  uint32_t data_at = 0;
  const uint32_t texture = GameTexture(kDdsDxt1, &data_at);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Wrong(Frame(texture), Shown(kQuarters, 16, 16)), 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(testkit::output_count(log, DrawnLine(kDdsDxt1, kQuarters, "")), 1u) << log;
  EXPECT_EQ(Entry(data_at).image.format, VK_FORMAT_B8G8R8A8_UNORM);
}

// Without it the game's own texture shows while the picture loads in the
// background, and the picture takes over within ten frames.
TEST_F(PackDrawTest, ReplacedWithinTenFramesInTheBackground) {
  StartKit();
  uint32_t data_at = 0;
  const uint32_t texture = GameTexture(kLater, &data_at);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Wrong(Frame(texture), Own(kLater)), 0u) << "frame 1 shows the game's own";
  EXPECT_EQ(Entry(data_at).pack_pending, 1);
  uint32_t frame = 2;
  for (; frame <= 10; frame++) {
    ASSERT_TRUE(Loaded(HashOf(kLater)));
    const vt::Picture p = Frame(texture);
    if (Rgb(p, 0, 0) != (kLater.argb & 0xFFFFFF)) {
      EXPECT_EQ(Wrong(p, Shown(kSmall, 16, 16)), 0u);
      break;
    }
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_LE(frame, 10u);
  EXPECT_EQ(Entry(data_at).pack, 1);
  EXPECT_EQ(Entry(data_at).pack_pending, 0);
  EXPECT_EQ(Loads(), 1u);
  EXPECT_EQ(testkit::output_count(log, DrawnLine(kLater, kSmall, "")), 1u) << log;
}

// A picture past the size limit and one the reader refuses are never drawn
// and never asked for again, even once the loader has forgotten them.
TEST_F(PackDrawTest, UnusablePicturesAreRemembered) {
  StartKit();
  struct Row {
    const char* name;
    Game game;
    std::string line;
  };
  const Row rows[] = {
      {"past the size limit", kTooLarge,
       "[D3D] texture pack: " + Hex(HashOf(kTooLarge)) + " is 8200x4, past 8192: the game's own is drawn\n"},
      {"BC7", kUnreadable, "[D3D] texture pack: " + Hex(HashOf(kUnreadable)) + ".dds is not DXT1/3/5 nor 32-bit\n"},
  };
  uint32_t loads = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t data_at = 0;
    const uint32_t texture = GameTexture(r.game, &data_at);
    const uint64_t hash = HashOf(r.game);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Wrong(Frame(texture), Own(r.game)), 0u);
    ASSERT_TRUE(Loaded(hash));
    EXPECT_EQ(Wrong(Frame(texture), Own(r.game)), 0u) << "the picture is ready";
    EXPECT_EQ(Entry(data_at).pack_pending, 0);
    EXPECT_EQ(b->DrawRecord().pack_unusable.count(hash), 1u);
    {
      std::lock_guard<std::mutex> hold(Loader()->mutex);
      Loader()->cache.clear();
      Loader()->total = 0;
    }
    // Other content and back: the same hash again, rebuilt without asking.
    uint32_t* texels = reinterpret_cast<uint32_t*>(Host(data_at));
    texels[0] ^= 0x00FFFFFF;
    EXPECT_EQ(Wrong(Frame(texture), [&](uint32_t x, uint32_t y) {
                return x < 2 && y < 2 ? (r.game.argb ^ 0xFFFFFF) & 0xFFFFFF : r.game.argb & 0xFFFFFF;
              }),
              0u);
    texels[0] ^= 0x00FFFFFF;
    EXPECT_EQ(Wrong(Frame(texture), Own(r.game)), 0u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testkit::output_count(log, r.line), 1u) << log;
    bool idle = false;
    EXPECT_EQ(Loads(&idle), ++loads);
    EXPECT_TRUE(idle);
    std::lock_guard<std::mutex> hold(Loader()->mutex);
    EXPECT_TRUE(Loader()->cache.empty());
  }
}

// Pictures larger than a chunk go up in pieces of at most 16 MiB (40 MiB of
// texels in three, 32 MiB of blocks in two) and are right at every pixel.
TEST_F(PackDrawTest, LargePicturesGoUpInChunks) {
  testkit::EnvVar sync("VXM_TEXPACK_SYNC", "1");
  StartKit();
  ASSERT_TRUE(packfiles::Write(PackFolders::it->Path(kChunkBgra, ".dds"), DdsBgra(kBigBgra)));
  ASSERT_TRUE(packfiles::Write(PackFolders::it->Path(kChunkDxt5, ".dds"), DdsBlocks("DXT5", kBigDxt5, Tiles)));
  const gpu::Surface wide = Colour(64, 16);
  struct Row {
    const char* name;
    Game game;
    const Texels& picture;
  };
  const Row rows[] = {{"B8G8R8A8 4096 x 2560", kChunkBgra, kBigBgra}, {"DXT5 8192 x 4096", kChunkDxt5, kBigDxt5}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    uint32_t data_at = 0;
    const uint32_t texture = GameTexture(r.game, &data_at);
    const uint32_t flushes = b->flushes_;
    EXPECT_EQ(Wrong(Frame(texture, &wide), Shown(r.picture, 64, 16)), 0u);
    EXPECT_EQ(Entry(data_at).pack, 1);
    EXPECT_EQ(Entry(data_at).image.width, r.picture.width);
    EXPECT_EQ(Entry(data_at).image.height, r.picture.height);
    if (r.picture.width == 4096) {
      EXPECT_GE(b->flushes_, flushes + 1) << "more than a ring half";
    }
  }
}

// NV2A_TEX_DUMP: a texture drawn as the game has it goes to the service
// decoded, under its content hash, as R, G, B, A.
TEST_F(PackDrawTest, DumpWritesDecodedLevelZero) {
  StartKit();
  auto argb = [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40; };
  const std::vector<uint32_t> swizzled = Swizzled(8, argb);
  const Bytes blocks = SolidBlocks(8, 8, false, Quarters);
  struct Row {
    const char* name;
    uint32_t format;
    const void* bytes;
    size_t size;
    std::function<uint32_t(uint32_t, uint32_t)> rgb;
  };
  const Row rows[] = {
      {"swizzled A8R8G8B8", FMT_ARGB, swizzled.data(), 256,
       [&](uint32_t x, uint32_t y) { return argb(x, y) & 0xFFFFFF; }},
      {"DXT1", FMT_DXT1, blocks.data(), blocks.size(), kQuarters.rgb},
  };
  for (const Row& r : rows) Frame(Texture(r.format, 3, 1, r.bytes, static_cast<uint32_t>(r.size)));
  pgraph_vk_texpack_wait_dumps();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string path = DumpOf(ContentHash(r.bytes, r.size, r.format, 8, 8));
    int w = 0, h = 0, n = 0;
    uint8_t* rgba = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(rgba, nullptr) << path;
    ASSERT_EQ(w, 8);
    ASSERT_EQ(h, 8);
    uint32_t wrong = 0;
    for (uint32_t i = 0; i < 64; i++) {
      const uint8_t* p = rgba + 4 * i;
      wrong += (static_cast<uint32_t>(p[0] << 16 | p[1] << 8 | p[2]) != r.rgb(i % 8, i / 8)) || p[3] != 255;
    }
    stbi_image_free(rgba);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace
