/*
 * Builds a game and data folder pair per test and starts path handling over it; path and mod state
 * outlives the fixture object, so it is reset before each start and at teardown.
 */
#include "kernel/tests/paths_fixture.h"

#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kernel/files_private.h"
#include "kernel/paths_private.h"

namespace kp {

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// lstat does not follow links, so a dangling symlink still counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void make_dir(const std::string& path) { xbox_path_make_dirs(path.c_str()); }

void Folders::SetUp() {
  ASSERT_FALSE(tmp_.path().empty());
  // The extra g and d levels keep a path that climbs one step out of either folder inside the
  // temporary directory.
  game_ = tmp_.path() + "/g/game";
  data_ = tmp_.path() + "/d/data";
  make_dir(game_);
  make_dir(data_);
  populate();
  init();
}

void Folders::init() {
  xbox_paths_reset();
  xbox_mods_reset();
  xbox_async_handles_reset();
  xbox_path_init(game_.c_str(), data_.c_str());
}

void Folders::TearDown() {
  xbox_paths_reset();
  xbox_mods_reset();
}

std::string Folders::translate(const std::string& guest) {
  char out[XBOX_PATH_MAX];
  return xbox_translate_path(guest.c_str(), out, sizeof(out)) ? std::string(out) : "<refused>";
}

}  // namespace kp
