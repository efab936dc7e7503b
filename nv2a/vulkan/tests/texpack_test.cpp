// Replacement textures and dumps without a device: the folder scan over
// generated fixtures (names, letter case, depth, DDS over PNG), damaged and
// oversized pictures, in-memory registrations with their round robin, the
// generator hook, ids, and dumps decoded with Pillow against the source
// texels for each converter.
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <volk.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nv2a/device/nv2a_texture.h"
#include "nv2a/vulkan/texpack.h"
#include "tests/kit/temp_dir.h"

namespace {

testkit::TempDir* g_dir;

std::string replace_dir() { return *g_dir / "replace"; }
std::string dump_dir() { return *g_dir / "dump"; }

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (size_t i = 1; i <= dir.size(); i++)
    if (i == dir.size() || dir[i] == '/') mkdir(dir.substr(0, i).c_str(), 0755);
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

void png_bytes(void* ctx, void* data, int size) {
  auto* v = static_cast<std::vector<uint8_t>*>(ctx);
  v->insert(v->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

std::vector<uint8_t> png_of(int w, int h, uint8_t seed) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (size_t i = 0; i < px.size(); i++) px[i] = static_cast<uint8_t>(seed + i * 7);
  std::vector<uint8_t> out;
  stbi_write_png_to_func(png_bytes, &out, w, h, 4, px.data(), w * 4);
  return out;
}

// A PNG signature and an IHDR chunk claiming w x h, and nothing else.
std::vector<uint8_t> png_header_only(uint32_t w, uint32_t h) {
  std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                            'I', 'H', 'D', 'R'};
  for (uint32_t x : {w, h})
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
  for (uint8_t b : {8, 6, 0, 0, 0}) v.push_back(b);
  for (int i = 0; i < 4; i++) v.push_back(0);  // CRC, not checked by the header read
  return v;
}

// Fixtures for the whole process: the folders are read at the first call.
class PackEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    g_dir = new testkit::TempDir;
    const std::string r = replace_dir();
    write_file(r + "/a/b/0123456789ABCDEF.PNG", png_of(4, 2, 1));
    write_file(r + "/00000000000000aa.png", png_of(2, 2, 2));
    write_file(r + "/00000000000000AA.dds", {'D', 'D', 'S', ' ', 1, 2, 3});
    std::vector<uint8_t> damaged = png_of(16, 16, 3);
    damaged.resize(damaged.size() / 2);
    write_file(r + "/00000000000000bb.png", damaged);
    write_file(r + "/00000000000000cc.png", png_header_only(20000, 20000));
    write_file(r + "/00000000000000cd.png", png_header_only(16385, 16));
    write_file(r + "/1/2/3/4/00000000000000d4.png", png_of(1, 1, 4));    // depth 4: found
    write_file(r + "/1/2/3/4/5/00000000000000d5.png", png_of(1, 1, 5));  // depth 5: not entered
    write_file(r + "/.hidden/00000000000000ee.png", png_of(1, 1, 6));
    write_file(r + "/0123.png", png_of(1, 1, 7));
    write_file(r + "/00000000000000ff.jpg", png_of(1, 1, 8));
    setenv("NV2A_TEX_REPLACE", r.c_str(), 1);
    setenv("NV2A_TEX_DUMP", dump_dir().c_str(), 1);
    setenv("NV2A_TEX_DUMP_RAW", "", 1);
  }
  void TearDown() override {
    pgraph_vk_texpack_wait_dumps();
    delete g_dir;
  }
};
testing::Environment* const g_env = testing::AddGlobalTestEnvironment(new PackEnvironment);

}  // namespace

TEST(Texpack, FolderScanFindsNamesInAnyCaseToDepthFourAndDdsWins) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(pgraph_vk_texpack_active());
  const std::string out = testing::internal::GetCapturedStderr();
  // 0123456789abcdef, aa, bb, cc, cd, d4.
  EXPECT_NE(out.find("nv2a: 6 replacement textures in " + replace_dir() + " (1 DDS)"),
            std::string::npos)
      << out;
  EXPECT_TRUE(pgraph_vk_texpack_has(0x0123456789ABCDEFull));
  EXPECT_EQ(pgraph_vk_texpack_kind(0x0123456789ABCDEFull), 1);
  EXPECT_TRUE(pgraph_vk_texpack_has(0xD4));
  for (uint64_t id : {0xD5ull, 0xEEull, 0xFFull, 0x123ull}) EXPECT_FALSE(pgraph_vk_texpack_has(id)) << id;
  int w = 0, h = 0;
  uint8_t* px = pgraph_vk_texpack_load(0x0123456789ABCDEFull, &w, &h);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 2);
  EXPECT_EQ(px[5], static_cast<uint8_t>(1 + 5 * 7));
  pgraph_vk_texpack_free(px);
  // A PNG and a DDS of one id: the DDS is served, and only through read.
  EXPECT_EQ(pgraph_vk_texpack_kind(0xAA), 2);
  EXPECT_EQ(pgraph_vk_texpack_load(0xAA, &w, &h), nullptr);
  size_t len = 0;
  uint8_t* dds = pgraph_vk_texpack_read(0xAA, &len);
  ASSERT_NE(dds, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dds), len), std::string("DDS \1\2\3", 7));
  pgraph_vk_texpack_free_read(dds);
  testing::internal::CaptureStderr();
  EXPECT_EQ(pgraph_vk_texpack_read(0x77, &len), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "nv2a: cannot read the replacement 0000000000000077"),
            std::string::npos);
}

// Player files: a truncated PNG, one whose header claims 20000 x 20000 and
// one of 16385 x 16 give a line and null, the large ones before any pixel is
// decoded (the sanitizer build would see the allocation).
TEST(Texpack, DamagedAndOversizedPicturesAreRefused) {
  int w = 0, h = 0;
  for (uint64_t id : {0xBBull, 0xCCull, 0xCDull}) {
    EXPECT_TRUE(pgraph_vk_texpack_has(id));
    testing::internal::CaptureStderr();
    EXPECT_EQ(pgraph_vk_texpack_load(id, &w, &h), nullptr) << id;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("nv2a: cannot read " + replace_dir()), std::string::npos) << out;
    if (id == 0xCD) {
      EXPECT_NE(out.find("16385x16 is larger than 16384 per side"), std::string::npos);
    }
  }
  EXPECT_TRUE(pgraph_vk_texpack_picture_size(0xCD, &w, &h));
  EXPECT_EQ(w, 16385);
}

TEST(Texpack, ContentIdsHashTheirRecord) {
  PGRAPHTextureShape s{};
  s.color_format = 0x06;
  s.width = 256;
  s.height = 128;
  const uint64_t record[4] = {0x1122334455667788ull, 0x06, 256, 128};  // little-endian host
  EXPECT_EQ(pgraph_vk_texpack_id(0x1122334455667788ull, &s), XXH3_64bits(record, sizeof record));
}

// 96 slots: a 97th new address overwrites slot 0, then slot 1; ids of the
// overwritten slots stop being live; a known address keeps its slot.
TEST(Texpack, InMemoryRegistrationsGoRoundRobin) {
  std::vector<uint8_t> bytes(64);
  const uint8_t px[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::vector<uint64_t> ids;
  for (uint32_t i = 0; i < 96; i++) {
    bytes[0] = static_cast<uint8_t>(i);
    pgraph_vk_texpack_register(0x1000 * (i + 1), bytes.data(), bytes.size(), px, 2, 2);
    ids.push_back(pgraph_vk_texpack_mem_id(0x1000 * (i + 1), bytes.data(), bytes.size()));
    ASSERT_EQ(ids.back() >> 56, 0xFEu);
    ASSERT_EQ((ids.back() >> 48) & 0xFF, i);
    ASSERT_TRUE(pgraph_vk_texpack_is_mem(ids.back()));
  }
  EXPECT_EQ(pgraph_vk_texpack_kind(ids[5]), 1);
  int w, h;
  uint8_t* copy = pgraph_vk_texpack_load(ids[5], &w, &h);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(memcmp(copy, px, 16), 0);
  pgraph_vk_texpack_free(copy);
  bytes[0] = 200;
  EXPECT_EQ(pgraph_vk_texpack_mem_id(0x1000, bytes.data(), bytes.size()), 0u);  // other bytes
  pgraph_vk_texpack_register(0x900000, bytes.data(), bytes.size(), px, 2, 2);
  pgraph_vk_texpack_register(0x910000, bytes.data(), bytes.size(), px, 2, 2);
  EXPECT_FALSE(pgraph_vk_texpack_is_mem(ids[0]));
  EXPECT_FALSE(pgraph_vk_texpack_is_mem(ids[1]));
  EXPECT_TRUE(pgraph_vk_texpack_is_mem(ids[2]));
  EXPECT_EQ((pgraph_vk_texpack_mem_id(0x910000, bytes.data(), bytes.size()) >> 48) & 0xFF, 1u);
  // A known address keeps its slot.
  pgraph_vk_texpack_register(0x3000, bytes.data(), bytes.size(), px, 2, 2);
  EXPECT_EQ((pgraph_vk_texpack_mem_id(0x3000, bytes.data(), bytes.size()) >> 48) & 0xFF, 2u);
}

namespace {
struct Generated {
  uint32_t address, format, width, height;
  bool palette;
  int calls;
} g_generated;
void generator(uint32_t address, const uint8_t*, size_t, uint32_t format, uint32_t width,
               uint32_t height, const uint8_t* palette) {
  g_generated = {address, format, width, height, palette != nullptr, g_generated.calls + 1};
}
}  // namespace

TEST(Texpack, GeneratorHookSeesEachCall) {
  const uint8_t bytes[4] = {};
  pgraph_vk_texpack_generate(0x10, bytes, 4, 6, 2, 2, nullptr);  // none installed
  pgraph_vk_texpack_set_generator(generator);
  EXPECT_TRUE(pgraph_vk_texpack_active());
  pgraph_vk_texpack_generate(0x2000, bytes, 4, 0x0B, 8, 4, bytes);
  EXPECT_EQ(g_generated.calls, 1);
  EXPECT_EQ(g_generated.address, 0x2000u);
  EXPECT_EQ(g_generated.format, 0x0Bu);
  EXPECT_TRUE(g_generated.palette);
  pgraph_vk_texpack_set_generator(nullptr);
}

// Each of the seven converters: the dumped PNG, decoded by Pillow, equals
// the source texels converted and mapped; the raw dump equals the guest
// bytes; an unsupported format neither writes nor marks the id.
TEST(Texpack, DumpsDecodeToTheSourceTexels) {
  constexpr int W = 5, H = 3;
  const struct {
    VkFormat format;
    uint32_t bytes;
    int32_t mapping[4];
  } rows[] = {
      {VK_FORMAT_R5G6B5_UNORM_PACK16, 2, {0, 0, 0, 0}},
      {VK_FORMAT_A1R5G5B5_UNORM_PACK16, 2, {0, 0, 0, 0}},
      {VK_FORMAT_R8_UNORM, 1, {3, 3, 3, 1}},  // R, R, R, 1 (L8)
      {VK_FORMAT_R8G8_UNORM, 2, {3, 3, 3, 4}},  // A8L8
      {VK_FORMAT_R8G8B8A8_UNORM, 4, {4, 5, 6, 3}},  // G, B, A, R
      {VK_FORMAT_B8G8R8A8_UNORM, 4, {0, 0, 0, 2}},  // X8R8G8B8
      {VK_FORMAT_A4R4G4B4_UNORM_PACK16, 2, {0, 0, 0, 0}},
  };
  std::mt19937 rng(9);
  uint64_t id = 0xD000;
  const uint8_t zero[4] = {};
  const int32_t ident[4] = {};
  pgraph_vk_texpack_dump(0xBAD, zero, 1, 1, VK_FORMAT_R16_UNORM, ident);  // not marked
  pgraph_vk_texpack_dump(0xD0D, zero, 1, 0, VK_FORMAT_R8_UNORM, ident);   // nothing
  std::vector<std::vector<uint8_t>> wants;
  for (const auto& row : rows) {
    std::vector<uint8_t> texels(W * H * row.bytes);
    for (uint8_t& b : texels) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> want(W * H * 4);
    for (int i = 0; i < W * H; i++) {
      const uint8_t* p = &texels[i * row.bytes];
      const uint32_t v = row.bytes >= 2 ? p[0] | p[1] << 8 : p[0];
      int c[4];
      switch (row.format) {
        case VK_FORMAT_R5G6B5_UNORM_PACK16:
          c[0] = (v >> 11) * 255 / 31, c[1] = ((v >> 5) & 63) * 255 / 63, c[2] = (v & 31) * 255 / 31, c[3] = 255;
          break;
        case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
          c[0] = ((v >> 10) & 31) * 255 / 31, c[1] = ((v >> 5) & 31) * 255 / 31;
          c[2] = (v & 31) * 255 / 31, c[3] = (v >> 15) * 255;
          break;
        case VK_FORMAT_R8_UNORM: c[0] = p[0], c[1] = c[2] = 0, c[3] = 255; break;
        case VK_FORMAT_R8G8_UNORM: c[0] = p[0], c[1] = p[1], c[2] = 0, c[3] = 255; break;
        case VK_FORMAT_R8G8B8A8_UNORM: c[0] = p[0], c[1] = p[1], c[2] = p[2], c[3] = p[3]; break;
        case VK_FORMAT_B8G8R8A8_UNORM: c[0] = p[2], c[1] = p[1], c[2] = p[0], c[3] = p[3]; break;
        default:
          c[0] = ((v >> 8) & 15) * 17, c[1] = ((v >> 4) & 15) * 17, c[2] = (v & 15) * 17;
          c[3] = (v >> 12) * 17;
      }
      for (int k = 0; k < 4; k++) {
        const int32_t m = row.mapping[k];
        want[4 * i + k] = static_cast<uint8_t>(m == 0 ? c[k] : m == 1 ? 0 : m == 2 ? 255 : c[m - 3]);
      }
    }
    pgraph_vk_texpack_dump(id, texels.data(), W, H, row.format, row.mapping);
    pgraph_vk_texpack_dump(id, zero, 1, 1, VK_FORMAT_R8_UNORM, ident);  // already dumped
    wants.push_back(want);
    id++;
  }
  pgraph_vk_texpack_dump(0xBAD, zero, 1, 1, VK_FORMAT_R8_UNORM, ident);  // now it is
  const uint8_t raw[5] = {9, 8, 7, 6, 5};
  pgraph_vk_texpack_dump_raw(0xAB, raw, sizeof raw);
  pgraph_vk_texpack_wait_dumps();

  for (size_t k = 0; k < wants.size(); k++) {
    char name[64];
    snprintf(name, sizeof name, "/%016lx.png", static_cast<unsigned long>(0xD000 + k));
    const std::string path = dump_dir() + name;
    const std::string cmd =
        "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
        "im = Image.open(sys.argv[1]).convert(\"RGBA\")\n"
        "sys.stdout.write(\" \".join(str(b) for b in im.tobytes()))' " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<uint8_t> got;
    int b;
    while (fscanf(p, "%d", &b) == 1) got.push_back(static_cast<uint8_t>(b));
    EXPECT_EQ(pclose(p), 0) << path;
    // The converter widens by repeating top bits; 5- and 6-bit channels
    // differ from the floor model by at most 1.
    ASSERT_EQ(got.size(), wants[k].size()) << path;
    for (size_t i = 0; i < got.size(); i++)
      ASSERT_NEAR(got[i], wants[k][i], 1) << path << " byte " << i;
  }
  struct stat st;
  EXPECT_NE(stat((dump_dir() + "/0000000000000d0d.png").c_str(), &st), 0);
  EXPECT_EQ(stat((dump_dir() + "/0000000000000bad.png").c_str(), &st), 0);
  std::ifstream in(dump_dir() + "/00000000000000ab.raw", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(raw), sizeof raw));
}
