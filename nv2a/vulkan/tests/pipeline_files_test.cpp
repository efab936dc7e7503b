// The pipeline files without a device: recording and loading, every record
// check, seed references into an executable, the second prewarm pass, the
// thread counts, the prewarm switch and a recorder killed mid-write; and the
// winding classifier on synthetic pictures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nv2a/vulkan/pipelines.h"
#include "tests/kit/temp_dir.h"
#include "tests/kit/xbe_writer.h"

namespace {

// Checks which recorded pipelines survive a trip through the state file and the pipeline file, and
// how five probe pixels turn into winding codes. The tests start from good_key and either send
// keys through the recorder or lay out the bytes themselves with header, append_state and
// append_record. A pipeline record names its shader state by hash, so a record loads only if the
// state file yields that state. The recorder has to be finalized before a test reads its files
// back, except where the test kills it on purpose.
NV2APipelineKey good_key(uint32_t variant) {
  NV2APipelineKey k;
  // Clears the padding too. Keys are compared with memcmp and states are hashed as raw bytes, so
  // stray padding would make equal keys differ.
  memset(&k, 0, sizeof k);
  k.render_pass = {VK_FORMAT_B8G8R8A8_UNORM, VK_FORMAT_D24_UNORM_S8_UINT};
  k.shader_state.vsh.surface_scale_factor = 1;
  k.shader_state.vsh.fixed_function = 1;
  k.shader_state.vsh.fog_mode = variant >> 8;  // a state per 256 variants
  k.shader_state.geom.primitive_mode = 5;
  k.shader_state.psh.combiner_control = 1;
  k.regs[0] = variant;
  k.binding_count = 1;
  k.bindings[0] = {0, 16, VK_VERTEX_INPUT_RATE_VERTEX};
  k.attribute_count = 1;
  k.attributes[0] = {0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0};
  return k;
}

std::vector<uint8_t> file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

void put(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The 12 bytes are the magic, the key size and the state size. Passing another state_size makes a
// file that claims a different struct layout.
std::vector<uint8_t> header(const char* magic, uint32_t state_size = sizeof(PGRAPHShaderState)) {
  std::vector<uint8_t> h(12);
  memcpy(h.data(), magic, 4);
  const uint32_t sizes[2] = {sizeof(NV2APipelineKey), state_size};
  memcpy(h.data() + 4, sizes, 8);
  return h;
}

void append_state(std::vector<uint8_t>& f, const PGRAPHShaderState& s) {
  const auto* p = reinterpret_cast<const uint8_t*>(&s);
  f.insert(f.end(), p, p + sizeof s);
}

// A record is the 8-byte state hash, the first 12 bytes of the key, then whatever follows the
// shader state in the key. The state itself is left out, as the hash stands for it.
void append_record(std::vector<uint8_t>& f, const NV2APipelineKey& k, uint64_t state_hash) {
  uint8_t rec[NV2A_PIPELINE_RECORD];
  const auto* b = reinterpret_cast<const uint8_t*>(&k);
  memcpy(rec, &state_hash, 8);
  memcpy(rec + 8, b, 12);
  memcpy(rec + 20, b + 12 + sizeof(PGRAPHShaderState), NV2A_PIPELINE_RECORD - 20);
  f.insert(f.end(), rec, rec + sizeof rec);
}

void record(uint32_t variant) {
  const NV2APipelineKey k = good_key(variant);
  pgraph_vk_record_pipeline(&k);
}

// Covers the whole struct with its padding, so a state must start from zeroed memory to get the
// same hash twice.
uint64_t state_hash(const PGRAPHShaderState& s) { return XXH3_64bits(&s, sizeof s); }

// Records keys through the renderer's recorder into dir (no prewarm).
class FilesTest : public ::testing::Test {
 protected:
  // The environment is in place before a test calls pgraph_vk_init_pipeline_files. With the
  // prewarm off, the zeroed renderer state r is enough and no device is needed.
  void SetUp() override {
    setenv("NV2A_SHADER_CACHE", dir.path().c_str(), 1);
    setenv("NV2A_NO_PREWARM", "", 1);
    unsetenv("NV2A_SHADER_SEED");
  }
  // Runs even when the test has finalized already or has not started the recorder at all, so
  // finalizing must tolerate both.
  void TearDown() override {
    pgraph_vk_finalize_pipeline_files();
    unsetenv("NV2A_SHADER_CACHE");
    unsetenv("NV2A_NO_PREWARM");
  }
  // Calls the loader directly instead of starting the recorder, which lets a test look at the kept
  // states, the records and the drop count.
  NV2AVkPipelineFiles load(const NV2ASeedXbe* seed = nullptr, bool* ok = nullptr) {
    NV2AVkPipelineFiles files;
    const bool r = pgraph_vk_load_pipeline_files((dir / "states.bin").c_str(),
                                                 (dir / "pipelines.bin").c_str(), &files, nullptr,
                                                 nullptr, seed);
    if (ok) *ok = r;
    return files;
  }
  testkit::TempDir dir;
  NV2AVkRendererState r{};
};

TEST_F(FilesTest, RecordAndReloadRoundTrip) {
  pgraph_vk_init_pipeline_files(&r);
  EXPECT_EQ(pgraph_vk_prewarm_threads_started(), 0);  // empty NV2A_NO_PREWARM: no prewarm
  for (uint32_t v = 0; v < 300; v++) record(v);
  record(3);  // seen: not written again
  pgraph_vk_finalize_pipeline_files();
  // Variants 0 to 255 have fog_mode 0 and 256 to 299 have fog_mode 1, so 300 pipelines share two
  // states.
  EXPECT_EQ(file(dir / "states.bin").size(), 12 + 2 * sizeof(PGRAPHShaderState));
  EXPECT_EQ(file(dir / "pipelines.bin").size(), 12 + 300 * NV2A_PIPELINE_RECORD);
  bool ok = false;
  NV2AVkPipelineFiles f = load(nullptr, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(f.records.size(), 300 * NV2A_PIPELINE_RECORD);
  EXPECT_EQ(f.dropped, 0u);
  // Records load in the order they were written, so record v must rebuild good_key(v) byte for
  // byte, shader state included.
  for (uint32_t v = 0; v < 300; v++) {
    NV2APipelineKey k;
    ASSERT_TRUE(pgraph_vk_record_key(f, f.records.data() + v * NV2A_PIPELINE_RECORD, &k));
    const NV2APipelineKey want = good_key(v);
    EXPECT_EQ(memcmp(&k, &want, sizeof k), 0) << v;
  }
  // A second run appends to the files it could read.
  pgraph_vk_init_pipeline_files(&r);
  record(5);  // known from the files
  record(300);
  pgraph_vk_finalize_pipeline_files();
  // The 300 old records plus variant 300. Had the second run recreated the file, it would hold
  // just variants 5 and 300.
  EXPECT_EQ(file(dir / "pipelines.bin").size(), 12 + 301 * NV2A_PIPELINE_RECORD);
}

TEST_F(FilesTest, WrongHeaderRecreatesBothFiles) {
  // Just the state file announces a wrong struct size. The pipeline file is well formed, yet it
  // has to go too, because its hashes point into the state file.
  std::vector<uint8_t> s = header("D2TS", 2767), p = header("E2IP");
  const NV2APipelineKey k = good_key(1);
  append_state(s, k.shader_state);
  append_record(p, k, state_hash(k.shader_state));
  put(dir / "states.bin", s);
  put(dir / "pipelines.bin", p);
  bool ok = true;
  load(nullptr, &ok);
  EXPECT_FALSE(ok);
  pgraph_vk_init_pipeline_files(&r);
  pgraph_vk_finalize_pipeline_files();
  EXPECT_EQ(file(dir / "states.bin"), header("D2TS"));
  EXPECT_EQ(file(dir / "pipelines.bin"), header("E2IP"));
}

TEST_F(FilesTest, BadRecordsAreDropped) {
  std::vector<uint8_t> s = header("D2TS"), p = header("E2IP");
  const NV2APipelineKey good = good_key(1);
  append_state(s, good.shader_state);
  append_record(p, good, state_hash(good.shader_state));
  struct Case {
    const char* what;
    void (*spoil)(NV2APipelineKey&);
  } cases[] = {
      {"attribute count 17", [](NV2APipelineKey& k) { k.attribute_count = 17; }},
      {"binding count 17", [](NV2APipelineKey& k) { k.binding_count = 17; }},
      {"location 16", [](NV2APipelineKey& k) { k.attributes[0].location = 16; }},
      {"binding 16", [](NV2APipelineKey& k) { k.attributes[0].binding = 16; }},
      {"vertex format", [](NV2APipelineKey& k) { k.attributes[0].format = VK_FORMAT_R64_SFLOAT; }},
      {"colour format", [](NV2APipelineKey& k) { k.render_pass.color_format = VK_FORMAT_R8G8B8A8_SRGB; }},
      {"zeta format", [](NV2APipelineKey& k) { k.render_pass.zeta_format = VK_FORMAT_S8_UINT; }},
  };
  for (auto& c : cases) {
    // Variants 1 and 2 share fog_mode 0 and so the same state. The hash therefore resolves, and
    // the spoiled field is the sole reason to drop the record.
    NV2APipelineKey k = good_key(2);
    c.spoil(k);
    append_record(p, k, state_hash(k.shader_state));
  }
  // A pipeline whose state is in no file.
  NV2APipelineKey orphan = good_key(1);
  orphan.shader_state.vsh.fog_mode = 77;
  append_record(p, orphan, state_hash(orphan.shader_state));
  // States a capture cannot make, and a pipeline on each.
  for (int bad = 0; bad < 3; bad++) {
    // Each bad state costs two drops: the state fails its own check, then the pipeline on it finds
    // no state under its hash.
    NV2APipelineKey k = good_key(1);
    if (bad == 0) k.shader_state.vsh.program_length = 137;
    if (bad == 1) k.shader_state.psh.stage_program = 31;
    if (bad == 2) k.shader_state.psh.combiner_control = 9;
    append_state(s, k.shader_state);
    append_record(p, k, state_hash(k.shader_state));
  }
  // A trailing partial record is ignored.
  p.resize(p.size() + 100, 0xAB);
  put(dir / "states.bin", s);
  put(dir / "pipelines.bin", p);
  bool ok = false;
  NV2AVkPipelineFiles f = load(nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(f.records.size(), NV2A_PIPELINE_RECORD);
  EXPECT_EQ(f.states.size(), 1u);
  // Seven spoiled keys, one orphan, three bad states and their three pipelines make 14. The 100
  // trailing bytes are not counted.
  EXPECT_EQ(f.dropped, 7u + 1u + 3u + 3u);
}

TEST_F(FilesTest, SeedReferencesResolveAgainstTheExecutable) {
  testkit::XbeSpec spec;
  testkit::XbeSectionSpec text;
  text.name = ".text";
  text.va = 0x11000;
  text.flags = testkit::XBE_SECTION_EXEC;
  for (int i = 0; i < 4096; i++) text.data.push_back(static_cast<uint8_t>(i * 7 + 3));
  spec.sections.push_back(text);
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec);
  const NV2ASeedXbe seed = {xbe.data(), xbe.size()};
  const uint32_t off = 0x1000, len = 64;

  // The "past the end" row starts 10 bytes before the end and asks for 11, so it overruns by a
  // single byte.
  struct Case {
    const char* what;
    uint32_t offset, length;
    bool wrong_hash, kept;
  } cases[] = {
      {"good", off, len, false, true},
      {"length 2177", off, 2177, false, false},
      {"past the end", static_cast<uint32_t>(xbe.size()) - 10, 11, false, false},
      {"wrong hash", off, len, true, false},
      {"length 0", off, 0, false, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> s = header("D2TS"), p = header("E2IP");
    PGRAPHShaderState st = good_key(1).shader_state;
    st.vsh.fixed_function = 0;
    st.vsh.program_length = 2;
    uint8_t* raw = reinterpret_cast<uint8_t*>(&st);
    // The reference lies over the start of the program data at byte 208 of the state: a 4-byte
    // tag, the file offset, the length and the 8-byte hash of the bytes it refers to.
    memcpy(raw + 208, "XBER", 4);
    memcpy(raw + 212, &c.offset, 4);
    memcpy(raw + 216, &c.length, 4);
    // Summed in 64 bits so that a large offset plus length cannot wrap and look as if it fitted.
    const uint64_t size = c.offset + static_cast<uint64_t>(c.length);
    uint64_t h = size <= xbe.size() ? XXH3_64bits(xbe.data() + c.offset, c.length) : 0;
    if (c.wrong_hash) h ^= 1;
    memcpy(raw + 220, &h, 8);
    append_state(s, st);
    // The resolved state is what the pipeline record names.
    PGRAPHShaderState resolved = st;
    // In the good case the 64 program bytes cover the whole 20-byte reference, so no trace of it
    // is left in the state that gets hashed.
    if (size <= xbe.size()) memcpy(reinterpret_cast<uint8_t*>(&resolved) + 208, xbe.data() + c.offset, c.length);
    NV2APipelineKey k = good_key(1);
    k.shader_state = resolved;
    append_record(p, k, state_hash(resolved));
    put(dir / "states.bin", s);
    put(dir / "pipelines.bin", p);
    NV2AVkPipelineFiles f = load(&seed);
    EXPECT_EQ(f.states.size(), c.kept ? 1u : 0u) << c.what;
    EXPECT_EQ(f.records.size(), c.kept ? NV2A_PIPELINE_RECORD : 0u) << c.what;
    if (c.kept) {
      NV2APipelineKey back;
      ASSERT_TRUE(pgraph_vk_record_key(f, f.records.data(), &back));
      EXPECT_EQ(memcmp(back.shader_state.vsh.program_data, xbe.data() + off, len), 0);
    }
    // Without the executable every reference is dropped.
    EXPECT_EQ(load(nullptr).states.size(), 0u) << c.what;
  }
}

TEST(Prewarm, SecondPassScalesAndThreadCounts) {
  EXPECT_EQ(pgraph_vk_prewarm_second_scale(1, 1), 0u);  // scale 1: the second pass skips
  EXPECT_EQ(pgraph_vk_prewarm_second_scale(1, 3), 3u);  // made at 1: built at 1 and 3
  EXPECT_EQ(pgraph_vk_prewarm_second_scale(3, 3), 1u);  // made at 3: built at 3 and 1
  // Pairs of processor count and expected threads, placed at the steps: 3 to 4 and 7 to 8 each add
  // a thread, and 64 still gives 3.
  const int threads[][2] = {{1, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {64, 3}};
  for (const auto& t : threads) EXPECT_EQ(pgraph_vk_prewarm_thread_count(t[0]), t[1]) << t[0];
}

TEST_F(FilesTest, KilledRecorderLeavesFilesThatLoad) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    NV2AVkRendererState cr{};
    pgraph_vk_init_pipeline_files(&cr);
    for (uint32_t v = 0;; v++) {
      record(v % 100000);
      // SIGKILL cannot be caught, so no destructor or exit handler gets to flush. Variants 0 to
      // 2000 are 2001 records by then, and the parent demands at least 2000 of them.
      if (v == 2000) kill(getpid(), SIGKILL);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  bool ok = false;
  NV2AVkPipelineFiles f = load(nullptr, &ok);
  ASSERT_TRUE(ok);
  EXPECT_GE(f.records.size(), 2000 * NV2A_PIPELINE_RECORD);
  // A record that reached its file ahead of its state would be counted here.
  EXPECT_EQ(f.dropped, 0u);
}

// ---- Winding classifier -----------------------------------------------------------------

struct Rgb {
  uint8_t r, g, b;
};
constexpr Rgb BLUE = {0, 0, 255}, GREEN = {0, 255, 0}, CYAN = {0, 255, 255}, RED = {255, 0, 0};

// Black except for the five probe pixels. The pixel at 160, 120 starts at byte (120 * 640 + 160) *
// 4 = 307840.
std::vector<uint8_t> picture(Rgb tri, Rgb s0, Rgb s1, Rgb f0, Rgb f1) {
  std::vector<uint8_t> p(640 * 480 * 4, 0);
  const struct {
    int x, y;
    Rgb c;
  } at[] = {{160, 120, tri}, {453, 139, s0}, {506, 100, s1}, {133, 340, f0}, {186, 379, f1}};
  for (const auto& a : at) {
    uint8_t* px = &p[(a.y * 640 + a.x) * 4];
    px[0] = a.c.r, px[1] = a.c.g, px[2] = a.c.b, px[3] = 255;
  }
  return p;
}

// A colour tells which vertex supplied the flat colour: for the list triangle blue is 0, green 1
// and cyan 2. Code 0 is also the answer when nothing matches, as in the red row. The fan code
// needs both fan pixels to agree on one order.
TEST(Winding, ClassifierTable) {
  struct Case {
    const char* what;
    Rgb tri, s0, s1, f0, f1;
    // In the order list triangle, first strip triangle, second strip triangle, fan.
    int16_t want[4];
  } cases[] = {
      {"defined order", BLUE, BLUE, GREEN, GREEN, CYAN, {0, 0, 0, 0}},
      {"rotated once", GREEN, GREEN, RED, CYAN, RED, {1, 1, 1, 1}},
      {"rotated twice", CYAN, CYAN, CYAN, BLUE, BLUE, {2, 2, 2, 2}},
      {"fan hub first, fan1 green", BLUE, BLUE, GREEN, BLUE, GREEN, {0, 0, 0, 2}},
      {"fans disagree", BLUE, BLUE, GREEN, BLUE, RED, {0, 0, 0, 0}},
      {"strip1 blue", BLUE, BLUE, BLUE, GREEN, CYAN, {0, 0, 0, 0}},
      {"red list triangle", RED, RED, GREEN, GREEN, CYAN, {0, 0, 0, 0}},
      {"off by 4 matches", {0, 4, 255}, {0, 255, 251}, {0, 255, 255}, GREEN, CYAN, {0, 2, 2, 0}},
      {"off by 5 does not", {0, 251, 5}, BLUE, GREEN, GREEN, CYAN, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const NV2AGpuProperties p =
        pgraph_vk_classify_winding(picture(c.tri, c.s0, c.s1, c.f0, c.f1).data());
    EXPECT_EQ(p.tri, c.want[0]) << c.what;
    EXPECT_EQ(p.tri_strip0, c.want[1]) << c.what;
    EXPECT_EQ(p.tri_strip1, c.want[2]) << c.what;
    EXPECT_EQ(p.tri_fan, c.want[3]) << c.what;
  }
}

}  // namespace
