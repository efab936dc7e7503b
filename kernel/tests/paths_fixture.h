// Test helpers for paths, mods and files: a fresh game folder and data folder
// under one temporary directory, initialised as the boot thread would, and
// small host file verbs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/kit/temp_dir.h"

#include "kernel/kernel.h"

namespace kp {

using TempDir = testkit::TempDir;

void write_file(const std::string& path, const std::string& content);
// The whole file, or "<missing>".
std::string read_file(const std::string& path);
bool exists(const std::string& path);
void make_dir(const std::string& path);

// <tmp>/g/game and <tmp>/d/data; paths forgotten and initialised again.
class Folders : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Called after the folders exist and before xbox_path_init.
  virtual void populate() {}
  void init();
  std::string game(const std::string& rel = "") const { return rel.empty() ? game_ : game_ + "/" + rel; }
  std::string data(const std::string& rel = "") const { return rel.empty() ? data_ : data_ + "/" + rel; }
  std::string root(const std::string& rel) const { return tmp_.path() + "/" + rel; }
  // The host path of a guest path, or "<refused>".
  static std::string translate(const std::string& guest);

  TempDir tmp_;
  std::string game_, data_;
};

}  // namespace kp
