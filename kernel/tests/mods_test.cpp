// The mods overlay over real folders: a mod file wins over the game's file,
// "mods-cache.txt" records it once, and reconciliation at start puts the
// game's own file back when the mod is gone.
#include <cstring>
#include <string>

#include "kernel/paths_private.h"
#include "kernel/tests/paths_fixture.h"

namespace {

using kp::exists;
using kp::make_dir;
using kp::read_file;
using kp::write_file;

class Mods : public kp::Folders {
 protected:
  void populate() override {
    make_dir(game("Media"));
    write_file(game("Media/Intro.BIN"), "game intro");
    make_dir(game("kept"));
    write_file(game("kept/k.bin"), "game k");
    make_dir(data("mods/media"));
    write_file(data("mods/media/intro.bin"), "mod intro");
    make_dir(data("mods/kept"));
    write_file(data("mods/kept/k.bin"), "mod k");
  }
  // Opens a guest path through the host-form service and reads it whole.
  static std::string read_guest(const char* guest, uint32_t access = 0x80000000, HANDLE* keep = nullptr) {
    XboxHostString name{static_cast<uint16_t>(strlen(guest)), static_cast<uint16_t>(strlen(guest) + 1),
                        const_cast<char*>(guest)};
    XboxHostObjectAttributes oa{nullptr, &name, 0};
    XboxIoStatusBlock sb{};
    HANDLE h = nullptr;
    if (xbox_NtOpenFile(&h, access, &oa, &sb, 1, 0) != 0) return "<open failed>";
    char buffer[64] = {};
    const int64_t at = 0;
    xbox_NtReadFile(h, nullptr, nullptr, nullptr, &sb, buffer, sizeof(buffer), &at);
    if (keep)
      *keep = h;
    else
      xbox_NtClose(h);
    return std::string(buffer, sb.Information);
  }
};

// Guards against the game's file being served while a mod replaces it, a
// writer being handed the mod, and the remembered list growing a line per open.
TEST_F(Mods, ModFileWinsAndIsRememberedOnce) {
  EXPECT_EQ(read_guest("D:\\media\\intro.bin"), "mod intro");
  EXPECT_EQ(read_guest("D:\\MEDIA\\INTRO.BIN"), "mod intro");
  EXPECT_EQ(read_guest("D:\\media\\intro.bin", 0xC0000000), "game intro");
  EXPECT_EQ(read_file(data("mods-cache.txt")), "Media/Intro.BIN\n");

  char out[XBOX_PATH_MAX];
  ASSERT_EQ(xbox_mod_file("Media\\Intro.BIN", out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), data("mods/media/intro.bin"));
  EXPECT_EQ(xbox_mod_file("../d/data/mods/kept/k.bin", out, sizeof(out)), 0);
  EXPECT_EQ(xbox_mod_file("Media/none.bin", out, sizeof(out)), 0);
  EXPECT_EQ(xbox_mod_owned(data("mods/media/intro.bin").c_str()), 1);
  EXPECT_EQ(xbox_mod_owned(game("Media/Intro.BIN").c_str()), 0);
}

// Guards against a delete request on a served mod removing the mod itself.
TEST_F(Mods, DeleteOnModFileKeepsIt) {
  HANDLE h = nullptr;
  ASSERT_EQ(read_guest("D:\\Media\\Intro.BIN", 0x80000000, &h), "mod intro");
  const uint8_t remove = 1;
  XboxIoStatusBlock sb{};
  EXPECT_EQ(xbox_NtSetInformationFile(h, &sb, &remove, 1, XBOX_FILE_DISPOSITION_INFORMATION), 0u);
  xbox_NtClose(h);
  EXPECT_TRUE(exists(data("mods/media/intro.bin")));
  EXPECT_TRUE(exists(game("Media/Intro.BIN")));
}

// Guards against a stale cached copy surviving a removed mod, a kept mod
// being forgotten, and lines of the list reaching outside the folders.
TEST_F(Mods, ReconcileAfterModRemoved) {
  make_dir(data("Cache/Media"));
  write_file(data("Cache/Media/Intro.BIN"), "cached from mod");
  write_file(root("escape.bin"), "outside source");
  write_file(root("d/escape.bin"), "victim");
  write_file(data("mods-cache.txt"), "Media/Intro.BIN\r\nkept/k.bin\n\n../../escape.bin\n/etc/passwd\n");
  ASSERT_EQ(remove(data("mods/media/intro.bin").c_str()), 0);
  init();
  EXPECT_EQ(read_file(data("Cache/Media/Intro.BIN")), "game intro");
  EXPECT_FALSE(exists(data("Cache/Media/Intro.BIN.vxmtmp")));
  EXPECT_EQ(read_file(data("mods-cache.txt")), "kept/k.bin\n");
  EXPECT_FALSE(exists(data("mods-cache.new")));
  EXPECT_EQ(read_file(root("d/escape.bin")), "victim");

  // With the last mod gone too, the list file goes away.
  ASSERT_EQ(remove(data("mods/kept/k.bin").c_str()), 0);
  init();
  EXPECT_FALSE(exists(data("mods-cache.txt")));
}

// Guards against an overlay being reported without a mods folder.
TEST(ModsAbsent, NoFolderNoOverlay) {
  kp::TempDir tmp;
  const std::string game = tmp.path() + "/game", data = tmp.path() + "/data";
  make_dir(game);
  write_file(game + "/a.bin", "a");
  xbox_paths_reset();
  xbox_mods_reset();
  xbox_path_init(game.c_str(), data.c_str());
  char out[XBOX_PATH_MAX];
  EXPECT_EQ(xbox_mods_present(), 0);
  EXPECT_EQ(xbox_mod_file("a.bin", out, sizeof(out)), 0);
  xbox_paths_reset();
}

}  // namespace
