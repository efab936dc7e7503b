// Helpers shared by the install module's tests: temporary trees, environment
// guards and outside programs run without a shell.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/env_var.h"
#include "tests/kit/temp_dir.h"

namespace itest {

using TempDir = testkit::TempDir;

// Sets (or with a null value unsets) a variable and restores it at the end.
using EnvGuard = testkit::EnvVar;

void write_file(const std::string& path, const std::string& bytes, int mode = 0644);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dirs(const std::string& path);
inline void remove_all(const std::string& path) { testkit::remove_tree(path); }

// Runs argv with PATH search, no shell; returns the exit status (or 128 +
// signal) and stores standard output and error together in *output.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);

// A game tree that exercises the copy: the synthetic default.xbe, a file of
// several copy chunks, empty files and folders, a folder list longer than one
// sector, nesting and names with spaces, case and UTF-8.
void make_game_tree(const std::string& root);
// Total bytes of the regular files under root.
uint64_t tree_bytes(const std::string& root);

// A table row's name as a test name: letters and digits kept, the rest "_".
std::string param_name(const char* name);

// "diff -r" output between two trees, ignoring the install marker.
std::string diff_trees(const std::string& a, const std::string& b);

}  // namespace itest
