// The cache files without a device: the repair of damaged files (each case
// opened in a child, whose log line is read back), the scanners, the folder
// with its parents, the seed-record file's 'V' to 'W' translation, and the
// validator's verdict on a record with one flipped bit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "d3d/shaders/d3d_shaders.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/vulkan_private.h"
#include "tests/kit/child.h"
#include "tests/kit/env_var.h"
#include "tests/kit/temp_dir.h"
#include "tests/kit/xbe_writer.h"

namespace {

using gpu::vkb::Recipe;
using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, const void* p, size_t n) {
  const uint8_t* s = static_cast<const uint8_t*>(p);
  b.insert(b.end(), s, s + n);
}
// The argument's type sets the field's width, which is why callers cast sizes to uint32_t: a bare
// size() would write 8 bytes on a 64-bit host and shift all that follows.
template <typename T>
void Put(Bytes& b, T v) {
  Put(b, &v, sizeof v);
}
Bytes Magic() { return Bytes(gpu::vkb::CACHE_MAGIC, gpu::vkb::CACHE_MAGIC + 8); }

// A structurally whole module: header and "OpCapability Shader".
std::vector<uint32_t> Module(uint32_t bound = 1) { return {0x07230203u, 0x00010300u, 0, bound, 0, 0x00020011u, 1}; }

// Layout: 8 bytes of key, 4 of word count, then the words, with no padding. The 7 words of
// Module() make 12 + 28 = 40 bytes.
Bytes SpirvRecord(uint64_t key, const std::vector<uint32_t>& words) {
  Bytes b;
  Put(b, key);
  Put(b, static_cast<uint32_t>(words.size()));
  Put(b, words.data(), words.size() * 4);
  return b;
}

// Layout: 1 byte of kind, 8 of key, 4 of payload size, then the payload. The head is 13 bytes, so
// a 39-byte payload makes 52.
Bytes RecipeRecord(char kind, uint64_t key, const Bytes& payload) {
  Bytes b;
  Put(b, kind);
  Put(b, key);
  Put(b, static_cast<uint32_t>(payload.size()));
  Put(b, payload.data(), payload.size());
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) Put(out, p.data(), p.size());
  return out;
}

void WriteFile(const std::string& path, const Bytes& b) {
  FILE* f = fopen(path.c_str(), "wb");
  // A failed assertion returns from this helper only; the calling test is marked failed but runs
  // on.
  ASSERT_NE(f, nullptr) << path;
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

Bytes ReadBytes(const std::string& path) {
  Bytes b;
  gpu::vkb::ReadWholeFile(path, b);
  return b;
}

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// One row of DamageTable: the bytes put in the file before it is opened, and what the log, the
// record count and the file must show afterwards. For recipes.bin rows `records` is 0, as no
// spirv.bin is written.
struct DamageCase {
  const char* name;
  const char* file;  // "spirv.bin" or "recipes.bin"
  Bytes bytes;
  const char* message;  // the repair line, or "" for none
  long size_after;      // -1: deleted
  size_t records;       // SPIR-V records read
  bool read_only = false;
};

// Opens the cache files of `dir` in a child; the child prints how many
// SPIR-V records it read.
testkit::ChildResult OpenInChild(const std::string& dir, bool read_only) {
  // A child keeps the environment changes and the dropped user id out of the test process. The
  // group is changed before the user, because a process that has given up root may no longer
  // change its group. Exit code 3 means the drop failed.
  return testkit::run_child([&] {
    // A read-only folder must stay read-only for root too.
    if (read_only && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) return 3;
    setenv("VXM_D3D_CACHE", dir.c_str(), 1);
    unsetenv("VXM_D3D_SEED_RECORD");
    gpu::vkb::VulkanBackend b;
    std::vector<uint8_t> blob;
    b.CacheOpenFiles(blob);
    // Counts the keys in the map, not the records in the file; a repeated key would count once.
    printf("records=%zu\n", b.spirv_.size());
    // Output to a pipe or file is held in a buffer; flushed here, the line doesn't depend on how
    // the child exits.
    fflush(stdout);
    return 0;
  });
}

// Offsets in the messages follow from the sizes: the magic is 8 bytes and `a` 40, so damage after
// the first SPIR-V record is at 48; with the 52-byte `f` it is at 60. The totals add what follows,
// as in 8 + 40 + 12 + 40 = 100 for the record with word count 0. Whole records after the damage
// are dropped as well.
TEST(CacheFilesTest, DamageTable) {
  const Bytes a = SpirvRecord(1, Module()), bb = SpirvRecord(2, Module());  // 40 bytes each
  std::vector<uint32_t> bad_magic = Module();
  bad_magic[0] = 0x07230204u;
  std::vector<uint32_t> overrun = Module();
  // Word 5 is the module's only instruction, with its length in the high 16 bits. The record's own
  // word count stays right, so only a walk over the instructions can notice.
  overrun[5] = 0x00030011u;  // three words where two remain
  // 20 bytes hold the key, the count and 2 of the 7 words promised.
  const Bytes cut(bb.begin(), bb.begin() + 20);
  const Bytes fixed(39, 0x11);
  const Bytes f = RecipeRecord('F', 5, fixed);  // 52 bytes
  std::vector<DamageCase> cases = {
      {"shorter than the magic", "spirv.bin", Bytes{'V', 'X', 'M'}, "", -1, 0},
      {"bad magic", "spirv.bin", Cat({Bytes{'V', 'X', 'M', 'D', '3', 'D', 'C', '2'}, a}), "", -1, 0},
      {"record cut mid-words", "spirv.bin", Cat({Magic(), a, cut}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 68 bytes, kept up to there\n", 48, 1},
      {"1 to 11 bytes left over", "spirv.bin", Cat({Magic(), a, Bytes(11, 7)}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 59 bytes, kept up to there\n", 48, 1},
      {"word count 0", "spirv.bin", Cat({Magic(), a, SpirvRecord(3, {}), bb}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 100 bytes, kept up to there\n", 48, 1},
      {"bad SPIR-V magic", "spirv.bin", Cat({Magic(), a, SpirvRecord(3, bad_magic), bb}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 128 bytes, kept up to there\n", 48, 1},
      {"instruction count overrun", "spirv.bin", Cat({Magic(), a, SpirvRecord(3, overrun)}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 88 bytes, kept up to there\n", 48, 1},
      {"two files joined", "spirv.bin", Cat({Magic(), a, Magic(), bb}), "", 96, 2},
      {"kind X", "recipes.bin", Cat({Magic(), f, RecipeRecord('X', 6, fixed), f}),
       "[D3D] shader cache: recipes.bin damaged at 60 of 164 bytes, kept up to there\n", 60, 0},
      {"recipe payload past the end", "recipes.bin", Cat({Magic(), f, Bytes(f.begin(), f.end() - 1)}),
       "[D3D] shader cache: recipes.bin damaged at 60 of 111 bytes, kept up to there\n", 60, 0},
      {"recipes joined", "recipes.bin", Cat({Magic(), f, Magic(), f}), "", 120, 0},
      {"recipes bad magic", "recipes.bin", Cat({Bytes(8, 'x'), f}), "", -1, 0},
      {"read-only folder", "spirv.bin", Cat({Magic(), a, cut}),
       "[D3D] shader cache: spirv.bin damaged at 48 of 68 bytes, kept up to there\n", 68, 1, true},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    chmod(tmp.path().c_str(), 0755);  // the read-only case's child runs as nobody
    const std::string dir = tmp / "cache";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    WriteFile(dir + "/" + c.file, c.bytes);
    if (c.read_only) {
      // Done after the file is written, since a folder without write permission takes no new
      // files.
      ASSERT_EQ(chmod(dir.c_str(), 0555), 0);
    }
    const testkit::ChildResult r = OpenInChild(dir, c.read_only);
    // Writable again before any assertion can leave the loop body, so the temporary folder's
    // contents can be removed.
    chmod(dir.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    if (*c.message) {
      // The message includes its newline and must appear once, so a repair reported twice fails
      // too.
      EXPECT_EQ(testkit::output_count(r.output, c.message), 1u) << r.output;
    } else {
      // Files deleted for a bad magic and files joined whole must both pass without a damage line.
      EXPECT_FALSE(testkit::output_has(r.output, "damaged")) << r.output;
    }
    EXPECT_TRUE(testkit::output_has(r.output, "records=" + std::to_string(c.records) + "\n")) << r.output;
    const std::string path = dir + "/" + c.file;
    if (c.read_only) {
      EXPECT_EQ(ReadBytes(path), c.bytes) << "the damaged file is left as it was";
    } else if (c.size_after < 0) {
      // Deleted, then started afresh with the magic by the append handle.
      EXPECT_EQ(ReadBytes(path), Magic());
    } else {
      const Bytes after = ReadBytes(path);
      // Asserted before the comparison below, which walks the length of `after` and would run past
      // the end of c.bytes if the file had grown.
      ASSERT_EQ(static_cast<long>(after.size()), c.size_after);
      EXPECT_TRUE(std::equal(after.begin(), after.end(), c.bytes.begin())) << "the good prefix is kept";
    }
    // No temporary file may be left beside the original, whether the repair succeeded or the
    // folder refused it.
    EXPECT_FALSE(Exists(path + ".tmp"));
  }
}

// The records' words are used where the file was read: a later record of
// a key replaces the earlier, and every record waits for the validator.
TEST(CacheFilesTest, RecordsReadKeepTheLastWordsOfEachKey) {
  testkit::TempDir tmp;
  const std::vector<uint32_t> first = Module(1), second = Module(2), third = Module(3);
  WriteFile(tmp / "spirv.bin",
            Cat({Magic(), SpirvRecord(7, first), SpirvRecord(9, second), Magic(), SpirvRecord(7, third)}));
  testkit::EnvVar own("VXM_D3D_CACHE", tmp.path().c_str());
  gpu::vkb::VulkanBackend b;
  std::vector<uint8_t> blob;
  b.CacheOpenFiles(blob);
  // Three records but two keys: 7 is stored twice, the second time after another magic.
  ASSERT_EQ(b.spirv_.size(), 2u);
  for (const auto& [key, words] : std::initializer_list<std::pair<uint64_t, std::vector<uint32_t>>>{
           {7, third}, {9, second}}) {
    SCOPED_TRACE(key);
    const gpu::vkb::SpirvWords& entry = b.spirv_.at(key);
    // Copied out while `b` is alive, because the entry holds only a pointer and a size.
    EXPECT_EQ(std::vector<uint32_t>(entry.data, entry.data + entry.size), words);
    EXPECT_TRUE(entry.unchecked);
  }
}

TEST(CacheFilesTest, RecipeScanTakesEveryKindOnlyWhenAsked) {
  const Bytes file = Cat({Magic(), RecipeRecord('F', 1, Bytes(39, 1)), RecipeRecord('X', 2, Bytes(3, 2)),
                          Magic(), RecipeRecord('K', 0, Bytes(256, 3))});
  std::vector<Recipe> checked, all;
  // With the check on, the scan stops at the first unknown kind and returns the offset it reached:
  // 8 + 52 = 60, where the 'X' record begins.
  EXPECT_EQ(gpu::vkb::ScanRecipes(file, true, &checked), 60u);
  // With it off, 'X' is taken like the others and the scan goes on through the second magic to the
  // end: 60 + 16 + 8 + 269 = 353 bytes.
  EXPECT_EQ(gpu::vkb::ScanRecipes(file, false, &all), file.size());
  ASSERT_EQ(checked.size(), 1u);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].kind, 'X');
  EXPECT_EQ(all[1].payload, Bytes(3, 2));
  EXPECT_EQ(all[2].payload.size(), 256u);
}

TEST(CacheFilesTest, FolderWithMissingParents) {
  testkit::TempDir tmp;
  const std::string deep = tmp / "a/b/c/d3d";
  ASSERT_TRUE(gpu::vkb::MakeFolders(deep));
  EXPECT_TRUE(gpu::vkb::MakeFolders(deep)) << "an existing folder is fine";
  struct stat st;
  ASSERT_EQ(stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  WriteFile(tmp / "file", {1});
  // A plain file stands where a parent folder is needed, so the path can't be made.
  EXPECT_FALSE(gpu::vkb::MakeFolders(tmp / "file/x"));
  // Through the back end: NV2A_SHADER_CACHE's missing parents are made.
  testkit::EnvVar own("VXM_D3D_CACHE", nullptr);
  testkit::EnvVar nv2a("NV2A_SHADER_CACHE", (tmp / "x/y/shaders").c_str());
  {
    gpu::vkb::VulkanBackend b;
    std::vector<uint8_t> blob;
    b.CacheOpenFiles(blob);
    // With VXM_D3D_CACHE unset the folder comes from NV2A_SHADER_CACHE, with "d3d" added below it.
    EXPECT_EQ(b.cache_dir_, tmp / "x/y/shaders/d3d");
  }
  // Read only after the block has destroyed the back end, so nothing is still held in its open
  // files. A new cache file holds just the magic.
  EXPECT_EQ(ReadBytes(tmp / "x/y/shaders/d3d/spirv.bin"), Magic());
  EXPECT_EQ(ReadBytes(tmp / "x/y/shaders/d3d/recipes.bin"), Magic());
}

TEST(CacheFilesTest, NoVariableGivesNoFiles) {
  testkit::TempDir tmp;
  testkit::EnvVar own("VXM_D3D_CACHE", nullptr), nv2a("NV2A_SHADER_CACHE", nullptr);
  gpu::vkb::VulkanBackend b;
  std::vector<uint8_t> blob;
  b.CacheOpenFiles(blob);
  // With neither variable set, opening must leave the folder name empty and both handles null.
  EXPECT_TRUE(b.cache_dir_.empty());
  EXPECT_EQ(b.spirv_file_, nullptr);
  EXPECT_EQ(b.recipes_file_, nullptr);
}

// The 'V' payload of a program: head (mask, fixups, flat flag, count) and words.
Bytes VertexPayload(const std::vector<uint32_t>& words, uint16_t mask, uint64_t fixups, uint8_t flat) {
  Bytes p;
  // The fields are packed without padding: mask at 0, fixups at 2, flat flag at 10, count at 11
  // and words from 15. The 'W' check in SeedRecordFile relies on the first 11 bytes being the
  // head.
  Put(p, mask);
  Put(p, fixups);
  Put(p, flat);
  Put(p, static_cast<uint32_t>(words.size()));
  Put(p, words.data(), words.size() * 4);
  return p;
}

TEST(CacheFilesTest, SeedRecordFile) {
  testkit::TempDir tmp;
  const std::vector<uint32_t> program = {0x00000000u, 0x0020001Bu, 0x0836106Cu, 0x2F0007F8u};
  const std::vector<uint32_t> absent = {0xDEADBEEFu, 0x12345678u};
  // A synthetic executable with the program's words at an odd offset.
  testkit::XbeSpec spec;
  // The 0x101 filler bytes put the program at an odd place in the section, so a search that
  // stepped by 2 or 4 bytes would miss it.
  testkit::XbeSectionSpec text{".text", 0x11000, 0x1000, testkit::XBE_SECTION_EXEC, Bytes(0x101, 0x90)};
  Put(text.data, program.data(), program.size() * 4);
  spec.sections.push_back(text);
  const Bytes xbe = testkit::xbe_write(spec);
  WriteFile(tmp / "default.xbe", xbe);
  const Bytes head_bytes(reinterpret_cast<const uint8_t*>(program.data()),
                         reinterpret_cast<const uint8_t*>(program.data()) + program.size() * 4);
  const auto found = std::search(xbe.begin(), xbe.end(), head_bytes.begin(), head_bytes.end());
  // The test finds the offset by its own byte search, and makes sure the program is present and at
  // an odd offset before relying on it.
  ASSERT_NE(found, xbe.end());
  const uint32_t offset = static_cast<uint32_t>(found - xbe.begin());
  ASSERT_EQ(offset % 2, 1u);

  // Both cache folders are unset, so the seed file has to work without any cache files.
  testkit::EnvVar own("VXM_D3D_CACHE", nullptr), nv2a("NV2A_SHADER_CACHE", nullptr);
  testkit::EnvVar seed("VXM_D3D_SEED_RECORD", (tmp / "seed.bin").c_str());
  testkit::EnvVar exe("NV2A_SHADER_SEED_XBE", (tmp / "default.xbe").c_str());
  const Bytes v = VertexPayload(program, 0x0209, 0x0102030405060708ull, 1);
  const Bytes fixed(39, 4), pixel(340, 5), pipeline(256, 6);
  {
    gpu::vkb::VulkanBackend b;
    std::vector<uint8_t> blob;
    b.CacheOpenFiles(blob);
    ASSERT_NE(b.seed_file_, nullptr);
    b.CacheRecipe('V', 77, v.data(), static_cast<uint32_t>(v.size()), nullptr);
    // These words occur nowhere in the executable, so no offset can stand for them and the record
    // must be left out.
    const Bytes w = VertexPayload(absent, 1, 2, 0);
    b.CacheRecipe('V', 78, w.data(), static_cast<uint32_t>(w.size()), nullptr);
    b.CacheRecipe('F', 79, fixed.data(), 39, nullptr);
    b.CacheRecipe('P', 80, pixel.data(), 340, nullptr);
    b.CacheRecipe('K', 0, pipeline.data(), 256, nullptr);
  }
  std::vector<Recipe> records;
  const Bytes file = ReadBytes(tmp / "seed.bin");
  // A result equal to the file's size means each record was whole and of a known kind, with no
  // bytes left over.
  ASSERT_EQ(gpu::vkb::ScanRecipes(file, true, &records), file.size());
  ASSERT_EQ(records.size(), 4u) << "the program not in the executable is not written";
  EXPECT_EQ(records[0].kind, 'W');
  EXPECT_EQ(records[0].key, 77u);
  // A 'W' payload keeps the 11-byte head but gives the program's file offset and word count in
  // place of the words: 11 + 4 + 4 = 19 bytes, where the 'V' payload had 15 + 16 = 31.
  Bytes want(v.begin(), v.begin() + 11);
  Put(want, offset);
  Put(want, static_cast<uint32_t>(program.size()));
  EXPECT_EQ(records[0].payload, want);
  // The other kinds must come through byte for byte, in the order they were added.
  EXPECT_EQ(records[1].kind, 'F');
  EXPECT_EQ(records[1].payload, fixed);
  EXPECT_EQ(records[2].kind, 'P');
  EXPECT_EQ(records[2].payload, pixel);
  EXPECT_EQ(records[3].kind, 'K');
  EXPECT_EQ(records[3].payload, pipeline);
}

TEST(CacheFilesTest, VertexRecipeKeyIsTheDrawsKey) {
  const std::vector<uint32_t> program = {1, 2, 3, 4, 5};
  // Both values are tried, so a flag that reached only one of the two hashes would show as a
  // difference.
  for (bool flat : {false, true}) {
    gpu::vkb::VertexHashInput in;
    in.programmable = true;
    in.program_hash = gpu::vkb::ProgramHash(program);
    in.input_mask = 0x0209;
    in.fixups = 0x1122334455667788ull;
    in.flat = flat;
    const Bytes p = VertexPayload(program, in.input_mask, in.fixups, flat);
    // The recipe side gets the packed payload and the words separately, the draw side a filled
    // structure. Both must give one key, or a stored recipe would not match the draw it came from.
    EXPECT_EQ(gpu::vkb::VertexRecipeKey(p.data(), program.data(), 5), gpu::vkb::VertexHash(in)) << flat;
  }
}

// Damage that keeps every instruction's length passes the scan, so only
// the validator can tell; each row changes one thing in a compiled module.
TEST(CacheFilesTest, DamageKeepingTheStructureFailsTheValidator) {
  std::vector<uint32_t> module;
  ASSERT_TRUE(vkr::Compile("float4 main(float4 c : COLOR0) : SV_Target { return c * 0.5; }\n", false, module,
                           nullptr));
  // The module must pass before it is damaged; otherwise the rejections below would prove nothing.
  ASSERT_TRUE(gpu::vkb::SpirvValid(module));
  // The first instruction of `opcode`, or the end.
  auto find = [](const std::vector<uint32_t>& w, uint32_t opcode) {
    // Instructions start after the 5 header words; each first word has the opcode in its low half
    // and the length in words in its high half. A length of 0 would loop forever, so this is run
    // only on copies of the validated module.
    size_t at = 5;
    while (at < w.size() && (w[at] & 0xFFFF) != opcode) at += w[at] >> 16;
    return at;
  };
  // `damage` gets the index of the instruction's first word and must leave its length alone, or
  // the structural scan would reject the module first. The lambdas capture nothing, so they
  // convert to plain function pointers.
  struct Row {
    const char* name;
    uint32_t opcode;
    void (*damage)(std::vector<uint32_t>& w, size_t at);
  };
  const Row rows[] = {
      {"entry point's function id past the bound", 15, [](std::vector<uint32_t>& w, size_t at) {
         // Word 2 of OpEntryPoint is the function's id; flipping bit 12 adds 4096 to a small id.
         w[at + 2] ^= 1u << 12;
       }},
      {"pointer type's storage class unknown", 32, [](std::vector<uint32_t>& w, size_t at) {
         // Word 2 of OpTypePointer is the storage class; bit 20 makes it a value far outside the
         // defined ones.
         w[at + 2] ^= 1u << 20;
       }},
      {"load of a type id as its pointer", 61, [](std::vector<uint32_t>& w, size_t at) {
         // OpLoad holds its result type in word 1 and the pointer in word 3, so the id copied
         // exists but names a type.
         w[at + 3] = w[at + 1];
       }},
      {"opcode no instruction has", 61, [](std::vector<uint32_t>& w, size_t at) { w[at] |= 0x7FF0; }},
      {"return turned into a capability inside the function", 254 /* OpReturnValue */,
       [](std::vector<uint32_t>& w, size_t at) {
         // OpReturnValue and OpCapability are both two words long, so the instructions after it
         // stay in step.
         w[at] = 0x00020011u;
         w[at + 1] = 1;  // Shader
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row damages a fresh copy, so changes don't add up.
    std::vector<uint32_t> words = module;
    const size_t at = find(words, row.opcode);
    // An index at the end means the compiled module lacks the opcode; damaging it would write past
    // the vector.
    ASSERT_LT(at, words.size());
    row.damage(words, at);
    // The pair is the point of the test: the scan accepts the damaged words and the validator
    // refuses them.
    EXPECT_TRUE(gpu::vkb::SpirvWellFormed(words.data(), words.size()));
    EXPECT_FALSE(gpu::vkb::SpirvValid(words));
  }
}

}  // namespace
