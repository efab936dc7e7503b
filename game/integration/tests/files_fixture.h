// Fixtures of the game-file tests: the kernel's folders, set up once per
// process with a mods folder (the kernel keeps its answer to "are there
// mods"), and a fresh game folder per test that both game-folder copies name.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/temp_dir.h"

struct KernelFolders {
  std::string game, save;
};
const KernelFolders& kernel_folders();

void write_file(const std::string& path, const std::vector<uint8_t>& bytes);

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  testkit::TempDir game_;
};
