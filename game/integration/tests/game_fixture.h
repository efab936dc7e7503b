// Fixtures of the game-integration tests: a synthetic guest with every unit's
// once-read state reset, and a shell table of the test's own whose settings
// and calls the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "game/integration/game.h"
#include "tests/kit/game/synthetic_guest.h"

namespace gt {

struct Shell {
  std::map<int32_t, int32_t> settings;
  std::vector<int32_t> languages_chosen;
  int32_t frames = 0;
  int32_t pos_request = 0;
};
// The shell the installed table answers from.
Shell& shell();
// Installs the table over a fresh Shell.
void install_shell();

class GameTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  testkit::SyntheticGuest guest_;
};

// Sets or unsets an environment variable for one test.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace gt
