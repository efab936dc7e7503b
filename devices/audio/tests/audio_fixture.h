// Test helpers of the audio engines: a laid-out guest address space with its
// heap, environment switches undone at the end, WAV files in and out, and the
// two outside oracles (sox and python3 with numpy).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/env_var.h"
#include "tests/kit/layout.h"
#include "tests/kit/temp_dir.h"

namespace audiot {

// A guest address space with the kernel's heap (an executable of one small
// section; nothing runs).
class Guest {
 public:
  Guest();
  bool ok() const { return layout_.ok(); }

 private:
  testkit::Layout layout_;
};

using Env = testkit::EnvVar;

struct Wav {
  uint16_t format = 0, channels = 0;
  uint32_t rate = 0, riff_size = 0, data_size = 0;
  std::vector<int16_t> samples;
};
// False when the file is missing or not a 16-bit PCM WAV.
bool read_wav(const std::string& path, Wav* out);
void write_wav(const std::string& path, const std::vector<int16_t>& samples, uint16_t channels);
std::vector<int16_t> to_s16(const std::vector<float>& v);

// Runs a shell command; its standard output (standard error goes along).
// Fails the test when the command fails.
std::string run(const std::string& command);
// /usr/bin/python3 with numpy imported as np and `script` appended; its output.
std::string numpy(const std::string& script);

}  // namespace audiot
