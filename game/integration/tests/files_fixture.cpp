/*
 * Prepares the host folders that the game-file tests read from. One game and save pair is built on
 * the first call and lasts for the whole process, because the kernel's path setup runs once. Each
 * test also has its own folder, which SetUp hands to both the HUD's setting and the game-file
 * lookup's, and which TearDown clears from both.
 */
#include "game/integration/tests/files_fixture.h"

#include <sys/stat.h>

#include <cstdio>

#include "game/integration/game.h"
#include "kernel/paths.h"

namespace {

struct Kernel {
  testkit::TempDir root;
  KernelFolders folders;
  Kernel() {
    folders = {root / "game", root / "save"};
    mkdir(folders.game.c_str(), 0755);
    mkdir(folders.save.c_str(), 0755);
    mkdir((folders.save + "/mods").c_str(), 0755);
    xbox_path_init(folders.game.c_str(), folders.save.c_str());
    xbox_mods_present();  // its one "[MODS]" line goes out here, not in a test's captured output
  }
};

}  // namespace

const KernelFolders& kernel_folders() {
  static Kernel k;
  return k.folders;
}

void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  // ASSERT_NE leaves only this helper: the failure is recorded, but the calling test goes on
  // without the file.
  ASSERT_NE(f, nullptr) << path;
  EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  fclose(f);
}

void FilesTest::SetUp() {
  kernel_folders();
  vxm_hud_set_game_dir(game_.path().c_str());
  vxm_game_file_set_dir(game_.path().c_str());
}

void FilesTest::TearDown() {
  vxm_hud_set_game_dir("");
  vxm_game_file_set_dir("");
}
