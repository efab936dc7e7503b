// Game files on the host: the AFS readers' rules, the mods folder's
// precedence, the XPR0 sheets and the swizzled texel order, against the test
// kit's generator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "game/integration/game.h"
#include "game/integration/tests/files_fixture.h"
#include "game/menus/menus.h"
#include "kernel/paths.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/temp_dir.h"

namespace {

using namespace testkit;

// Builds a member's contents: a first byte that tells which member a reader returned, then 0x5A
// filler. A size of 0 gives an empty vector, with no tag.
std::vector<uint8_t> bytes_of(size_t n, uint8_t first) {
  std::vector<uint8_t> b(n, 0x5A);
  if (n) b[0] = first;
  return b;
}

// The sheet magic takes bytes 0 to 3 and replaces the 'X', so the tag moves to byte 4, and cases
// that read a sheet set tag_at to 4. n must be at least 5, because the copy and the tag are
// written without a check.
std::vector<uint8_t> sheet_member(size_t n, uint8_t tag) {
  std::vector<uint8_t> b = bytes_of(n, 'X');
  memcpy(b.data(), "XPR0", 4);
  b[4] = tag;
  return b;
}

// ---- AFS readers ---------------------------------------------------------------------

struct ReaderCase {
  const char* name;
  // Called only when its case runs, so the archives of several MiB are not all held in memory at
  // once.
  std::function<std::vector<uint8_t>()> archive;
  int32_t reader;
  std::string member;
  int32_t status;
  uint32_t size = 0;
  // -1 skips the comparison, as the cases that expect a failure need.
  int32_t tag = -1;  // byte at `tag_at` of the member read
  uint32_t tag_at = 0;
  // Differs from the file on disk only in the cases about letter case and a missing archive.
  const char* asked = "demo.afs";  // the archive on disk is "demo.afs"
};

// Takes the archive by value, so the change stays in the returned copy. Only the four bytes at
// `at` change; the rest of the archive stays consistent, so a refusal can be put down to that one
// field.
std::vector<uint8_t> patched(std::vector<uint8_t> b, size_t at, uint32_t v) {
  put_le32(b, at, v);
  return b;
}

// Fills the 32-byte name field exactly and so leaves no room for a terminator.
const std::string k32(32, 'n');
// 40 characters, of which the first 32 equal k32. Only those can be told apart in an archive's
// name field.
const std::string k40 = k32 + "-longer!";

// Guards the rules of each reader's row and the bounds of values from the
// file: a refused archive or member never reads or allocates past the file.
const ReaderCase kReaderCases[] = {
    {"count 0 is not an archive", [] { return afs_build({{"a", bytes_of(200, 1)}}, nullptr, 0); }, VXM_AFS_HUD,
     "a", VXM_AFS_NOT_FOUND},
    {"count 4097 is not an archive", [] { return afs_build({{"a", bytes_of(200, 1)}}, nullptr, 4097); },
     VXM_AFS_HUD, "a", VXM_AFS_NOT_FOUND},
    {"4096 members are read",
     [] {
       std::vector<AfsMember> m;
       // The tag is the member's index cut to a byte, so the last member, x4095, carries 255.
       // Finding it shows that the whole table of 4096 entries is searched, the largest count that
       // is accepted.
       for (int i = 0; i < 4096; ++i) m.push_back({"x" + std::to_string(i), bytes_of(128, uint8_t(i))});
       return afs_build(m);
     },
     VXM_AFS_HUD, "x4095", VXM_AFS_OK, 128, 4095 & 0xFF},
    {"a 32-character name matches its unterminated field",
     [] { return afs_build({{k32, bytes_of(200, 7)}, {"b", bytes_of(200, 8)}}); }, VXM_AFS_HUD, k32, VXM_AFS_OK,
     200, 7},
    {"a longer wanted name matches on its first 32 characters",
     [] { return afs_build({{"b", bytes_of(200, 8)}, {k40, bytes_of(200, 9)}}); }, VXM_AFS_HUD, k40 + "x",
     VXM_AFS_OK, 200, 9},
    {"a 31-character prefix does not match", [] { return afs_build({{k32, bytes_of(200, 7)}}); }, VXM_AFS_HUD,
     k32.substr(0, 31), VXM_AFS_NOT_FOUND},
    {"names compare case-sensitively", [] { return afs_build({{"game.spr", bytes_of(200, 7)}}); }, VXM_AFS_HUD,
     "GAME.spr", VXM_AFS_NOT_FOUND},
    {"the HUD refuses a 127-byte member", [] { return afs_build({{"s", bytes_of(127, 1)}}); }, VXM_AFS_HUD, "s",
     VXM_AFS_NOT_FOUND},
    {"the HUD takes 128 bytes", [] { return afs_build({{"s", bytes_of(128, 1)}}); }, VXM_AFS_HUD, "s", VXM_AFS_OK,
     128, 1},
    {"the voice reader takes a 1-byte member", [] { return afs_build({{"v", bytes_of(1, 3)}}); }, VXM_AFS_VOICE,
     "v", VXM_AFS_OK, 1, 3},
    {"the HUD refuses 4 MiB + 1", [] { return afs_build({{"s", bytes_of((4u << 20) + 1, 1)}}); }, VXM_AFS_HUD,
     "s", VXM_AFS_NOT_FOUND},
    {"the voice reader takes 8 MiB", [] { return afs_build({{"v", bytes_of(8u << 20, 4)}}); }, VXM_AFS_VOICE, "v",
     VXM_AFS_OK, 8u << 20, 4},
    {"the voice reader refuses 8 MiB + 1", [] { return afs_build({{"v", bytes_of((8u << 20) + 1, 4)}}); },
     VXM_AFS_VOICE, "v", VXM_AFS_NOT_FOUND},
    {"the HUD takes the first of two namesakes",
     [] { return afs_build({{"d", bytes_of(200, 1)}, {"d", bytes_of(200, 2)}}); }, VXM_AFS_HUD, "d", VXM_AFS_OK,
     200, 1},
    {"the voice reader takes the last of two namesakes",
     [] { return afs_build({{"d", bytes_of(200, 1)}, {"e", bytes_of(200, 9)}, {"d", bytes_of(200, 2)}}); },
     VXM_AFS_VOICE, "d", VXM_AFS_OK, 200, 2},
    {"the quick menu takes a sheet", [] { return afs_build({{"q.spr", sheet_member(300, 6)}}); }, VXM_AFS_QUICK,
     "q.spr", VXM_AFS_OK, 300, 6, 4},
    {"the quick menu refuses a member that is no sheet", [] { return afs_build({{"q.spr", bytes_of(300, 6)}}); },
     VXM_AFS_QUICK, "q.spr", VXM_AFS_NOT_SHEET},
    {"the touch art refuses a member that is no sheet", [] { return afs_build({{"q.spr", bytes_of(300, 6)}}); },
     VXM_AFS_TOUCH, "q.spr", VXM_AFS_NOT_SHEET},
    {"the quick menu refuses a directory smaller than its names",
     [] {
       AfsLayout l;
       std::vector<uint8_t> b = afs_build({{"a", sheet_member(200, 1)}, {"q.spr", sheet_member(300, 6)}}, &l);
       // The table starts after 8 bytes and has 8 bytes per member, so with two members the
       // directory's own entry is at 24 and its size at 28. Two names of 48 bytes need 96, and 95
       // is one byte short.
       return patched(b, 8 + 8 * 2 + 4, 95);
     },
     VXM_AFS_QUICK, "q.spr", VXM_AFS_NOT_FOUND},
    {"the HUD ignores the directory's size",
     [] {
       std::vector<uint8_t> b = afs_build({{"a", bytes_of(200, 1)}, {"s", bytes_of(300, 6)}});
       // The same field as in the case above, now 0, and the member is still found: this check
       // belongs to the quick menu's row, not to the HUD's.
       return patched(b, 8 + 8 * 2 + 4, 0);
     },
     VXM_AFS_HUD, "s", VXM_AFS_OK, 300, 6},
    {"a missing member", [] { return afs_build({{"a", bytes_of(200, 1)}}); }, VXM_AFS_HUD, "b", VXM_AFS_NOT_FOUND},
    {"a wrong magic", [] { return patched(afs_build({{"a", bytes_of(200, 1)}}), 0, 0x00534642); }, VXM_AFS_HUD,
     "a", VXM_AFS_NOT_FOUND},
    {"a directory past the end", [] { return patched(afs_build({{"a", bytes_of(200, 1)}}), 16, 0x7FFFFFF0); },
     VXM_AFS_HUD, "a", VXM_AFS_NOT_FOUND},
    {"a member running past the file",
     [] {
       std::vector<uint8_t> b = afs_build({{"a", bytes_of(200, 1)}});
       // Offset 12 is the first member's size. 4 MiB is the largest size the HUD takes, so the
       // member passes the size limit and it is the read that fails, hence READ_FAILED and not
       // NOT_FOUND.
       return patched(b, 12, 4u << 20);
     },
     VXM_AFS_HUD, "a", VXM_AFS_READ_FAILED},
    {"a member whose offset and size wrap past 4 GiB",
     [] {
       std::vector<uint8_t> b = afs_build({{"a", bytes_of(200, 1)}});
       // Offset 8 is the first member's position. 0xFFFFFF80 + 200 is 0x100000048, which in 32
       // bits becomes 0x48, or 72, a place inside the file. A bounds check on a 32-bit sum would
       // let it through.
       return patched(b, 8, 0xFFFFFF80u);
     },
     VXM_AFS_VOICE, "a", VXM_AFS_READ_FAILED},
    {"the HUD does not search the folder's letter case", [] { return afs_build({{"a", bytes_of(200, 1)}}); },
     VXM_AFS_HUD, "a", VXM_AFS_NOT_FOUND, 0, -1, 0, "DEMO.AFS"},
    {"the voice reader finds DEMO.AFS as demo.afs", [] { return afs_build({{"a", bytes_of(200, 1)}}); },
     VXM_AFS_VOICE, "a", VXM_AFS_OK, 200, 1, 0, "DEMO.AFS"},
    {"no archive", [] { return afs_build({{"a", bytes_of(200, 1)}}); }, VXM_AFS_VOICE, "a", VXM_AFS_NOT_FOUND, 0,
     -1, 0, "none.afs"},
};

// Runs the table through vxm_afs_read. Rows stay independent because every pass rewrites the
// archive, and SCOPED_TRACE names the row in a failure.
TEST_F(FilesTest, ReadersFollowTheirRows) {
  for (const ReaderCase& c : kReaderCases) {
    SCOPED_TRACE(c.name);
    write_file(game_ / "demo.afs", c.archive());
    // Values that no row expects, so that a status or size left unwritten shows. On failure the
    // size must still be 0xDEAD.
    uint32_t size = 0xDEAD;
    int32_t status = -1;
    uint8_t* data = vxm_afs_read(c.reader, c.asked, c.member.c_str(), &size, &status);
    EXPECT_EQ(status, c.status);
    // The pointer and the status must agree: data comes back exactly when the status is OK.
    EXPECT_EQ(data != nullptr, c.status == VXM_AFS_OK);
    if (data) {
      EXPECT_EQ(size, c.size);
      if (c.tag >= 0) {
        EXPECT_EQ(data[c.tag_at], c.tag);
      }
    } else {
      EXPECT_EQ(size, 0xDEADu) << "no size is stored on failure";
    }
    // The caller owns the returned buffer. After a failure the pointer is null, which free
    // accepts.
    free(data);
  }
}

// Guards the HUD's reader against reading the quick menu's folder, and both
// against a missing folder.
TEST_F(FilesTest, EachReaderUsesItsFolder) {
  TempDir other;
  write_file(other / "demo.afs", afs_build({{"s", bytes_of(200, 7)}}));
  vxm_hud_set_game_dir(other.path().c_str());
  // From here only the HUD's folder is set, so a reader that used the other setting would return
  // the wrong result in one of the two checks below.
  vxm_game_file_set_dir("");
  uint32_t size = 0;
  uint8_t* hud = vxm_afs_member("demo.afs", "s", &size);
  ASSERT_NE(hud, nullptr);
  EXPECT_EQ(hud[0], 7);
  free(hud);
  // The archive exists in the HUD's folder, yet the voice reader must not find it. The null status
  // pointer is also a permitted argument.
  EXPECT_EQ(vxm_afs_read(VXM_AFS_VOICE, "demo.afs", "s", &size, nullptr), nullptr);
  char path[64];
  // With no folder set there is no path to build, so the result is 0 even though the buffer is
  // large enough for the name.
  EXPECT_EQ(vxm_game_file_path("demo.afs", path, sizeof path), 0);
  vxm_hud_set_game_dir("");
  EXPECT_EQ(vxm_afs_member("demo.afs", "s", &size), nullptr);
}

// Guards the lookup's order: exact name, then the folder's own spelling, and
// a path that does not fit is refused rather than cut.
TEST_F(FilesTest, GameFilePathFindsTheFoldersSpelling) {
  write_file(game_ / "demo.afs", {1});
  write_file(game_ / "Spr.AFS", {1});
  char path[4200];
  // No file has this exact spelling, so the answer must carry the folder's own spelling, not the
  // one asked for.
  ASSERT_EQ(vxm_game_file_path("DEMO.AFS", path, sizeof path), 1);
  EXPECT_EQ(std::string(path), game_ / "demo.afs");
  ASSERT_EQ(vxm_game_file_path("spr.afs", path, sizeof path), 1);
  EXPECT_EQ(std::string(path), game_ / "Spr.AFS");
  ASSERT_EQ(vxm_game_file_path("missing.afs", path, sizeof path), 1) << "1 does not promise the file";
  EXPECT_EQ(std::string(path), game_ / "missing.afs");
  // Eight bytes cannot hold even "demo.afs" with its terminator, and the folder comes before it.
  char small[8];
  EXPECT_EQ(vxm_game_file_path("demo.afs", small, sizeof small), 0);
  EXPECT_EQ(vxm_quick_set_game_dir(std::string(5000, 'a').c_str()), 5000) << "the length before the cut";
  EXPECT_EQ(vxm_hud_set_game_dir("abc"), 3);
}

// Guards the mods folder's precedence through the kernel's own lookup: a
// modded archive is read from the mods folder by every reader, an archive
// only in the mods folder is not.
TEST_F(FilesTest, ModsFolderComesFirst) {
  const KernelFolders& k = kernel_folders();
  // The tags tell the sources apart: 1 is the game folder's copy, 2 the mod, and 3 the archive
  // that only the mods folder has.
  write_file(k.game + "/modded.afs", afs_build({{"s", bytes_of(200, 1)}}));
  write_file(k.save + "/mods/modded.afs", afs_build({{"s", bytes_of(200, 2)}}));
  write_file(k.save + "/mods/only-mods.afs", afs_build({{"s", bytes_of(200, 3)}}));
  // Replaces the test's own folder with the game folder the kernel's paths were set up with, since
  // the mods folder is tied to those. TearDown clears both settings again.
  vxm_hud_set_game_dir(k.game.c_str());
  vxm_game_file_set_dir(k.game.c_str());
  char path[4200];
  ASSERT_EQ(vxm_game_file_path("modded.afs", path, sizeof path), 1);
  EXPECT_EQ(std::string(path), k.save + "/mods/modded.afs");
  ASSERT_EQ(vxm_game_file_path("only-mods.afs", path, sizeof path), 1);
  // The path names the game folder, where no such file exists. That is why both readers return
  // null for this archive at the end of the loop.
  EXPECT_EQ(std::string(path), k.game + "/only-mods.afs");
  for (int32_t reader : {VXM_AFS_HUD, VXM_AFS_VOICE}) {
    uint32_t size = 0;
    uint8_t* data = vxm_afs_read(reader, "modded.afs", "s", &size, nullptr);
    ASSERT_NE(data, nullptr) << reader;
    EXPECT_EQ(data[0], 2) << reader;
    free(data);
    EXPECT_EQ(vxm_afs_read(reader, "only-mods.afs", "s", &size, nullptr), nullptr) << reader;
  }
}

// ---- Sprite sheets ---------------------------------------------------------------------

std::vector<uint32_t> test_palette(uint32_t salt) {
  // Each index gives a different colour, because it is repeated in all four bytes before the XOR
  // with a constant for the whole palette. A texel read from a wrong index holding another value
  // therefore shows as a wrong colour.
  std::vector<uint32_t> p(256);
  for (uint32_t i = 0; i < 256; ++i) p[i] = (i * 0x01010101u) ^ (salt * 0x9E3779B9u);
  return p;
}

// Sides are given as powers of two: texture(2, 1, 1) is 4 x 2 and has 8 indexes. The seed fixes
// both the indexes and the palette, so the same arguments give the same texture in each run.
// Without a palette the vector stays empty.
XprTexture texture(uint32_t log_w, uint32_t log_h, uint32_t seed, bool palette = true) {
  XprTexture t;
  t.log_width = log_w, t.log_height = log_h;
  std::mt19937 rng(seed);
  // The shift is done in size_t, one index per texel, row after row.
  t.indexes.resize(size_t(1) << (log_w + log_h));
  for (uint8_t& i : t.indexes) i = uint8_t(rng());
  if (palette) t.palette = test_palette(seed);
  return t;
}

struct TextureCase {
  const char* name;
  std::function<XprSheet()> sheet;
  // Runs on the finished sheet, so it can use the offsets the generator recorded for headers and
  // data.
  std::function<void(XprSheet&)> patch;
  // The texture asked for, counted from 0.
  uint32_t n;
  bool found;
};

// The smallest useful sheet: no sprites and one 4 x 2 texture with its palette.
XprSheet plain_sheet() { return xpr_build({}, {texture(2, 1, 1)}); }
XprSheet wide_header_sheet() {
  // 0xFFFFFF00 is 256 below 2^32, so a sum wrapped in 32 bits lands 256 bytes before the data.
  // Twelve sprite records make the header long enough for that place to be inside the sheet, where
  // a wrapped check would accept it.
  std::vector<XprSprite> sprites(12, XprSprite{0, 0, 1, 1, 0});
  return xpr_build(sprites, {texture(2, 1, 1)});
}
// For rows whose sheet is used as it was built.
void nothing(XprSheet&) {}

// Guards the walk over resource headers and the bounds of every offset in a
// sheet, computed so that values near 2^32 cannot wrap past the checks.
const TextureCase kTextureCases[] = {
    {"a 4 x 2 texture with a palette", plain_sheet, nothing, 0, true},
    {"texture 0 without a palette", [] { return xpr_build({}, {texture(2, 1, 1, false), texture(3, 3, 2)}); },
     nothing, 0, false},
    {"a texture past the last", plain_sheet, nothing, 1, false},
    {"a format other than 8-bit", plain_sheet,
     [](XprSheet& s) { put_le32(s.bytes, s.texture_header[0] + 12, get_le32(s.bytes, s.texture_header[0] + 12) ^ 0x100); },
     0, false},
    {"a side above 1024", plain_sheet,
     [](XprSheet& s) { put_le32(s.bytes, s.texture_header[0] + 12, 0x0B << 8 | 11u << 20 | 1u << 24); }, 0, false},
    {"pixels past the end", plain_sheet,
     [](XprSheet& s) { s.bytes.resize(s.data_offset + get_le32(s.bytes, s.texture_header[0] + 4) + 7); }, 0, false},
    {"a Data of 0xFFFFFF00", wide_header_sheet,
     [](XprSheet& s) { put_le32(s.bytes, s.texture_header[0] + 4, 0xFFFFFF00u); }, 0, false},
    {"a palette Data near 2^32", wide_header_sheet,
     [](XprSheet& s) { put_le32(s.bytes, s.palette_header[0] + 4, 0xFFFFFF00u); }, 0, false},
    {"a header size past the sheet", plain_sheet, [](XprSheet& s) { put_le32(s.bytes, 8, uint32_t(s.bytes.size()) + 1); },
     0, false},
    {"a sprite table past the header", plain_sheet, [](XprSheet& s) { put_le32(s.bytes, 16, s.data_offset - 19); }, 0,
     false},
    {"a sprite table near 2^32", plain_sheet, [](XprSheet& s) { put_le32(s.bytes, 16, 0xFFFFFFF0u); }, 0, false},
    {"a wrong magic", plain_sheet, [](XprSheet& s) { s.bytes[3] = '1'; }, 0, false},
    {"fewer than 32 bytes", plain_sheet, [](XprSheet& s) { s.bytes.resize(31); }, 0, false},
};

// Each row builds a good sheet, spoils at most one thing and asks for one texture. The size passed
// is taken after the patch, so a shortened sheet is presented with its shortened length.
TEST(SpriteSheets, TexturesAreLocatedAndChecked) {
  for (const TextureCase& c : kTextureCases) {
    SCOPED_TRACE(c.name);
    XprSheet s = c.sheet();
    c.patch(s);
    int32_t w = 0, h = 0;
    const uint8_t *pixels = nullptr, *palette = nullptr;
    EXPECT_EQ(vxm_xpr_p8_texture(s.bytes.data(), uint32_t(s.bytes.size()), c.n, &w, &h, &pixels, &palette),
              c.found ? 1 : 0);
    // The one row that succeeds uses plain_sheet, whose logs 2 and 1 give 4 and 2.
    if (c.found) {
      EXPECT_EQ(w, 4);
      EXPECT_EQ(h, 2);
    }
  }
}

// Guards the step over a texture without a palette (20 bytes, not 32).
TEST(SpriteSheets, TextureAfterOneWithoutPaletteIsFound) {
  const XprTexture second = texture(3, 3, 2);
  XprSheet s = xpr_build({}, {texture(2, 1, 1, false), second});
  // Checks the generator first: unless the second header is 20 bytes on, the lookup below would
  // not test the short step.
  ASSERT_EQ(s.texture_header[1], s.texture_header[0] + 20);
  int32_t w = 0, h = 0;
  const uint8_t *pixels = nullptr, *palette = nullptr;
  ASSERT_EQ(vxm_xpr_p8_texture(s.bytes.data(), uint32_t(s.bytes.size()), 1, &w, &h, &pixels, &palette), 1);
  EXPECT_EQ(w, 8);
  EXPECT_EQ(h, 8);
  // The word at header + 4 counts from the start of the data, not of the sheet. The results point
  // into the caller's buffer, so they last only as long as it does.
  EXPECT_EQ(pixels, s.bytes.data() + s.data_offset + get_le32(s.bytes, s.texture_header[1] + 4));
  EXPECT_EQ(palette, s.bytes.data() + s.data_offset + get_le32(s.bytes, s.palette_header[1] + 4));
}

TEST(SpriteSheets, SpriteRecordsAndCoordinates) {
  XprSheet s = xpr_build({{0.25f, 0.5f, 1.01f, 1.02f, 3}, {2.5f, -0.5f, 64, 16, 1}}, {texture(2, 1, 1)});
  float rect[4];
  uint32_t t = 0;
  ASSERT_EQ(vxm_xpr_sprite(s.bytes.data(), uint32_t(s.bytes.size()), 1, rect, &t), 1);
  // 2.5 is the first value of the second record, so index 1 counts from 0.
  EXPECT_EQ(rect[0], 2.5f);
  EXPECT_EQ(t, 1u);
  // Two records exist, so index 2 is the first one past the table.
  EXPECT_EQ(vxm_xpr_sprite(s.bytes.data(), uint32_t(s.bytes.size()), 2, rect, &t), 0);
  // The word at offset 16 sizes the sprite table. With a bad size even record 0, which is still
  // there, must be refused.
  put_le32(s.bytes, 16, 47);
  EXPECT_EQ(vxm_xpr_sprite(s.bytes.data(), uint32_t(s.bytes.size()), 0, rect, &t), 0) << "table not whole records";

  struct Coord {
    float value;
    int32_t side, expected;
  };
  // 1.01 is still a fraction, 1.02 a texel; halves round away from zero.
  const Coord coords[] = {{1.01f, 64, 65}, {1.02f, 64, 1},  {0.25f, 64, 16}, {0.5f, 3, 2},
                          {2.5f, 64, 3},   {-0.5f, 3, -2}, {64.0f, 64, 64}, {0.0f, 64, 0}};
  // Fractions are multiplied by the side: 1.01 x 64 = 64.64 gives 65, 0.5 x 3 = 1.5 gives 2 and
  // -0.5 x 3 = -1.5 gives -2. Texel values ignore the side, so 1.02 gives 1 and 2.5 gives 3.
  for (const Coord& c : coords) EXPECT_EQ(vxm_sprite_coord(c.value, c.side), c.expected) << c.value << " of " << c.side;
}

// ---- Swizzled texels -------------------------------------------------------------------

struct Located {
  XprSheet sheet;
  XprTexture texture;
  int32_t w = 0, h = 0;
  // Both point into sheet.bytes of the object they were located in. A copy of a Located would
  // still point into the original's buffer.
  const uint8_t *pixels = nullptr, *palette = nullptr;
};

// Builds a one-texture sheet and keeps the source texture beside it for comparison. The lookup's
// result is not checked here: after a failure the pointers are left for the caller to test.
Located locate(uint32_t log_w, uint32_t log_h, uint32_t seed) {
  Located l;
  l.texture = texture(log_w, log_h, seed);
  l.sheet = xpr_build({}, {l.texture});
  vxm_xpr_p8_texture(l.sheet.bytes.data(), uint32_t(l.sheet.bytes.size()), 0, &l.w, &l.h, &l.pixels, &l.palette);
  return l;
}

// Texels that differ from the generator's.
int mismatches(const Located& l) {
  int bad = 0;
  // The expected colour comes from the generator's unswizzled indexes, row after row at y * w + x,
  // and then its palette. With w or h at 0 the loops do nothing and the result is 0.
  for (int32_t y = 0; y < l.h; ++y)
    for (int32_t x = 0; x < l.w; ++x)
      bad += vxm_swizzled_texel(l.pixels, l.palette, l.w, l.h, x, y) !=
             l.texture.palette[l.texture.indexes[size_t(y) * l.w + x]];
  return bad;
}

// Guards the bit interleave on square, wide and very wide textures.
TEST(Swizzle, MatchesTheGenerator) {
  // Logs of the sides: 1 x 1, 4 x 2, 64 x 64, 128 x 32 and 1024 x 8. Where the sides differ, the
  // shorter one runs out of bits and the longer one's remaining bits follow without interleaving.
  const uint32_t sizes[][2] = {{0, 0}, {2, 1}, {6, 6}, {7, 5}, {10, 3}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(std::to_string(1 << s[0]) + " x " + std::to_string(1 << s[1]));
    const Located l = locate(s[0], s[1], s[0] * 16 + s[1]);
    // Needed before the comparison: a failed lookup would leave the sides at 0, and mismatches
    // would then report 0 without reading a texel.
    ASSERT_NE(l.pixels, nullptr);
    EXPECT_EQ(mismatches(l), 0);
  }
}

// The places the layout's description names.
TEST(Swizzle, KnownPlaces) {
  // Each pixel holds its own offset, and the palette turns index i into 0xFF000000 | i, so the low
  // byte of a result is the offset that was read.
  uint8_t pixels[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<uint8_t> palette(1024);
  for (uint32_t i = 0; i < 256; ++i) put_le32(palette, 4 * i, 0xFF000000u | i);
  // In a 4 x 2 texture the offset's bits are, from the lowest, x bit 0, y bit 0, x bit 1. So (1,
  // 1) is 1 + 2 = 3, and (2, 0) below is 4.
  EXPECT_EQ(vxm_swizzled_texel(pixels, palette.data(), 4, 2, 1, 1), 0xFF000003u);
  EXPECT_EQ(vxm_swizzled_texel(pixels, palette.data(), 4, 2, 2, 0), 0xFF000004u);
  // A 1 x 1 texture uses no coordinate bits, so even 1000 must reach pixel 0 and not read past it.
  for (int32_t xy : {0, 1, 5, 1000}) EXPECT_EQ(vxm_swizzled_texel(pixels, palette.data(), 1, 1, xy, xy), 0xFF000000u);
}

// Guards against masks shared between threads: the quick-menu picture and
// the touch art read textures of different sizes at the same time.
TEST(Swizzle, TwoThreadsOfDifferentSizes) {
  // 64 x 64 and 128 x 32 both have 4096 texels but interleave differently, so masks taken from the
  // other size would give wrong texels.
  const Located a = locate(6, 6, 11), b = locate(7, 5, 12);
  int bad_a = 0, bad_b = 0;
  std::thread ta([&] {
    // Many rounds make it likely that the two threads overlap. Each adds to its own counter, and
    // the textures are only read.
    for (int r = 0; r < 300; ++r) bad_a += mismatches(a);
  });
  std::thread tb([&] {
    for (int r = 0; r < 300; ++r) bad_b += mismatches(b);
  });
  // The counters may be read only after both joins.
  ta.join();
  tb.join();
  EXPECT_EQ(bad_a, 0);
  EXPECT_EQ(bad_b, 0);
}

}  // namespace
