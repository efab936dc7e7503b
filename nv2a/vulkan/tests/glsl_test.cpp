// GLSL to SPIR-V and the file cache in a temporary folder; spirv-val is the
// oracle for every file the cache keeps.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/vulkan/renderer.h"
#include "tests/kit/temp_dir.h"

namespace {

const char* const VERTEX =
    "#version 460\n"
    "layout(location = 0) in vec4 pos;\n"
    "void main() { gl_Position = pos; }\n";
const char* const FRAGMENT =
    "#version 460\n"
    "layout(location = 0) out vec4 color;\n"
    "void main() { color = vec4(1.0); }\n";
const char* const GEOMETRY =
    "#version 460\n"
    "layout(triangles) in;\n"
    "layout(triangle_strip, max_vertices = 3) out;\n"
    "void main() { for (int i = 0; i < 3; i++) { gl_Position = gl_in[i].gl_Position; "
    "EmitVertex(); } EndPrimitive(); }\n";
// Valid for both the vertex and the compute stage is not possible; this one
// compiles as vertex and as fragment.
const char* const NEUTRAL = "#version 460\nvoid main() {}\n";

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string cache_file(const std::string& dir, int stage, const char* glsl) {
  uint64_t k1, k2;
  pgraph_vk_shader_cache_key(stage, glsl, &k1, &k2);
  char name[64];
  snprintf(name, sizeof name, "%016llx%016llx.spv", static_cast<unsigned long long>(k1),
           static_cast<unsigned long long>(k2));
  return dir + "/" + name;
}

std::string bytes(const NV2ASpirv* spv) {
  return std::string(reinterpret_cast<const char*>(spv->data), spv->len);
}

// spirv-val on the SPIR-V part of a cache file.
bool spirv_valid(const std::string& file, const testkit::TempDir& tmp) {
  const std::string words = read_file(file).substr(8);
  const std::string path = tmp / "check.spv";
  write_file(path, words);
  const std::string cmd = "spirv-val --target-env vulkan1.3 " + path;
  return system(cmd.c_str()) == 0;
}

class GlslTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pgraph_vk_init_glsl_compiler();
    pgraph_vk_shader_cache_set_dir(dir.path().c_str());
  }
  void TearDown() override {
    pgraph_vk_shader_cache_set_dir(nullptr);
    pgraph_vk_finalize_glsl_compiler();
  }
  // Compiles (or loads) and frees; true when glslang ran.
  bool compiled(int stage, const char* glsl) {
    const uint64_t before = pgraph_vk_glsl_compile_count();
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(stage, glsl);
    EXPECT_NE(spv, nullptr);
    nv2a_spirv_free(spv);
    return pgraph_vk_glsl_compile_count() != before;
  }
  testkit::TempDir dir;
  testkit::TempDir scratch;
};

// The key is the cache's own FNV-1a variant and XXH3 with the stage mixed in.
TEST_F(GlslTest, KeyOfAKnownText) {
  uint64_t k1, k2;
  pgraph_vk_shader_cache_key(0, "", &k1, &k2);
  uint64_t h = 0xAD2ACA7747985764ull;
  for (int i = 0; i < 4; i++) h = (h ^ 0) * 0x100000001B3ull;
  EXPECT_EQ(k1, h);
  EXPECT_EQ(k2, 0x2D06800538D394C2ull);  // XXH3-64 of nothing, seed 0
  pgraph_vk_shader_cache_key(4, "", &k1, &k2);
  EXPECT_EQ(k2, 0x2D06800538D394C2ull ^ (4ull << 56));
}

// A stored file is used again: the second compile reads, it does not compile.
TEST_F(GlslTest, SecondCompileIsAHitWithTheSameWords) {
  NV2ASpirv* first = pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_VERTEX, VERTEX);
  ASSERT_NE(first, nullptr);
  const std::string file = cache_file(dir.path(), NV2A_GLSL_STAGE_VERTEX, VERTEX);
  const std::string stored = read_file(file);
  ASSERT_EQ(stored.size(), first->len + 8);
  uint64_t len = 0;
  memcpy(&len, stored.data(), 8);
  EXPECT_EQ(len, strlen(VERTEX));
  EXPECT_TRUE(spirv_valid(file, scratch));
  EXPECT_FALSE(compiled(NV2A_GLSL_STAGE_VERTEX, VERTEX));
  NV2ASpirv* again = pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_VERTEX, VERTEX);
  EXPECT_EQ(bytes(again), bytes(first));
  nv2a_spirv_free(first);
  nv2a_spirv_free(again);
}

// Damaged or foreign files are compiled again; the ones that fail a check
// after the length are rewritten, and nothing crashes on them.
TEST_F(GlslTest, DamagedFilesAreIgnored) {
  ASSERT_TRUE(compiled(NV2A_GLSL_STAGE_FRAGMENT, FRAGMENT));
  const std::string file = cache_file(dir.path(), NV2A_GLSL_STAGE_FRAGMENT, FRAGMENT);
  const std::string good = read_file(file);
  std::string wrong_length = good;
  wrong_length[0] ^= 1;
  std::string wrong_magic = good;
  wrong_magic[8] ^= 0xFF;
  std::string newer_version = good;
  newer_version[8 + 6] = 7;  // version 1.7
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"stored length differs", wrong_length},
      {"header only", good.substr(0, 8)},
      {"size not a multiple of 4", good.substr(0, good.size() - 2)},
      {"wrong magic", wrong_magic},
      {"newer SPIR-V", newer_version},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(file, c.content);
    EXPECT_TRUE(compiled(NV2A_GLSL_STAGE_FRAGMENT, FRAGMENT));
    EXPECT_EQ(read_file(file), good);
  }
}

// One text as two stages is two different files.
TEST_F(GlslTest, OneTextAsTwoStagesGivesTwoFiles) {
  ASSERT_TRUE(compiled(NV2A_GLSL_STAGE_VERTEX, NEUTRAL));
  ASSERT_TRUE(compiled(NV2A_GLSL_STAGE_FRAGMENT, NEUTRAL));
  EXPECT_NE(read_file(cache_file(dir.path(), NV2A_GLSL_STAGE_VERTEX, NEUTRAL)),
            read_file(cache_file(dir.path(), NV2A_GLSL_STAGE_FRAGMENT, NEUTRAL)));
  EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// A failing text: null, the matching message, no file.
TEST_F(GlslTest, FailingTextGivesNullItsMessageAndNoFile) {
  const struct {
    const char* glsl;
    const char* message;
  } cases[] = {
      {"#version 460\n#if\nvoid main() {}\n", "GLSL preprocessing failed"},
      {"#version 460\nvoid main() { undeclared = 1; }\n", "GLSL parsing failed"},
      {"#version 460\nvoid helper() {}\n", "GLSL linking failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    testing::internal::CaptureStderr();
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_VERTEX, c.glsl);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(spv, nullptr);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// No folder: compiles every time and writes nothing anywhere.
TEST_F(GlslTest, WithoutAFolderNothingIsStored) {
  pgraph_vk_shader_cache_set_dir(nullptr);
  EXPECT_TRUE(compiled(NV2A_GLSL_STAGE_VERTEX, VERTEX));
  EXPECT_TRUE(compiled(NV2A_GLSL_STAGE_VERTEX, VERTEX));
  EXPECT_TRUE(list_dir(dir.path()).empty());
}

// Precompiled stages are handed out once each from their slots; a single
// text is not precompiled at all.
TEST_F(GlslTest, PrecompileParksResultsAndOneTextStartsNothing) {
  pgraph_vk_shader_cache_set_dir(nullptr);
  const uint64_t base = pgraph_vk_glsl_compile_count();
  const int one_stage[] = {NV2A_GLSL_STAGE_VERTEX};
  const char* one_text[] = {VERTEX};
  pgraph_vk_precompile_glsl(one_stage, one_text, 1);
  EXPECT_EQ(pgraph_vk_glsl_compile_count(), base);

  const int stages[] = {NV2A_GLSL_STAGE_VERTEX, NV2A_GLSL_STAGE_FRAGMENT,
                        NV2A_GLSL_STAGE_GEOMETRY};
  const char* texts[] = {VERTEX, FRAGMENT, GEOMETRY};
  pgraph_vk_precompile_glsl(stages, texts, 3);
  EXPECT_EQ(pgraph_vk_glsl_compile_count(), base + 3);
  for (int i = 0; i < 3; i++) {
    NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stages[i], texts[i]);
    ASSERT_NE(spv, nullptr);
    nv2a_spirv_free(spv);
  }
  EXPECT_EQ(pgraph_vk_glsl_compile_count(), base + 3);
  // The slot was emptied by the first take.
  nv2a_spirv_free(pgraph_vk_compile_glsl_to_spv(NV2A_GLSL_STAGE_VERTEX, VERTEX));
  EXPECT_EQ(pgraph_vk_glsl_compile_count(), base + 4);
}

// Writers in several threads of two processes share one folder: every final
// file is whole valid SPIR-V, no temporary file stays, every text then hits.
TEST_F(GlslTest, ThreadsAndProcessesShareOneFolder) {
  std::vector<std::string> texts;
  for (int i = 0; i < 12; i++) {
    texts.push_back("#version 460\nlayout(location = 0) out vec4 c;\nvoid main() { c = vec4(" +
                    std::to_string(i) + ".0); }\n");
  }
  // Overlapping halves: the child takes 0..7, the parent 4..11.
  auto work = [&](int from, int to) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
      threads.emplace_back([&, t] {
        for (int i = from + t; i < to; i++) {
          nv2a_spirv_free(pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_FRAGMENT,
                                                               texts[i].c_str()));
        }
      });
    }
    for (auto& t : threads) t.join();
  };
  fflush(nullptr);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    work(0, 8);
    _exit(0);
  }
  work(4, 12);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const std::vector<std::string> files = list_dir(dir.path());
  EXPECT_EQ(files.size(), texts.size());
  for (const std::string& f : files) {
    EXPECT_EQ(f.size(), 36u) << f;  // no temporary name left
    EXPECT_TRUE(spirv_valid(dir / f, scratch)) << f;
  }
  const uint64_t before = pgraph_vk_glsl_compile_count();
  for (const std::string& t : texts) {
    nv2a_spirv_free(pgraph_vk_compile_glsl_to_spv_cached(NV2A_GLSL_STAGE_FRAGMENT, t.c_str()));
  }
  EXPECT_EQ(pgraph_vk_glsl_compile_count(), before);
}

}  // namespace
