// A fresh configuration folder per test, with the loaded settings, bindings,
// mapping memory and stand-in state forgotten on both ends.
#pragma once

#include <gtest/gtest.h>

#include <string>

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string file(const char* name) const { return dir_ + "/" + name; }
  std::string read(const char* name) const;
  void write(const char* name, const std::string& text) const;

  std::string dir_;
};

// The input clock the tests drive.
void test_clock_set(uint64_t ms);
void test_clock_advance(uint64_t ms);
