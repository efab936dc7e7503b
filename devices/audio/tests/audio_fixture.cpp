/*
 * Lays out a minimal guest executable, moves 16-bit samples between vectors and WAV files, and
 * runs outside programs for comparison. Float output goes through to_s16 to write_wav, and
 * read_wav parses a file back into fields and samples. numpy writes a script to a temporary
 * directory and hands it to run. write_wav and run report failures through gtest, so they belong
 * inside a running test.
 */
#include "devices/audio/tests/audio_fixture.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>

#include "devices/audio/audio_private.h"

namespace audiot {

namespace {

testkit::XbeSpec spec() {
  testkit::XbeSpec s;
  s.title_id = 0x4B560034;
  s.title = "Audio Test";
  s.entry = 0x11000;
  testkit::XbeSectionSpec text{".text", 0x11000, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  // One import (KeConnectInterrupt): an executable needs a thunk table.
  testkit::XbeSectionSpec data{".data", 0x20000, 0x2000, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(0x400, 0);
  s.thunks = {0x80000000u | 98};
  s.thunk_va = 0x20400;
  s.sections = {text, data};
  return s;
}

}  // namespace

Guest::Guest() : layout_(spec()) {}

bool read_wav(const std::string& path, Wav* out) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // A missing file reads as an empty vector and fails the size test. The data chunk must start at
  // byte 36, so a WAV with another chunk before it is refused.
  if (b.size() < 44 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 36, "data", 4) != 0) return false;
  auto u16 = [&](size_t at) { return uint16_t(b[at] | b[at + 1] << 8); };
  auto u32 = [&](size_t at) { return uint32_t(u16(at) | uint32_t(u16(at + 2)) << 16); };
  out->format = u16(20), out->channels = u16(22), out->rate = u32(24);
  out->riff_size = u32(4), out->data_size = u32(40);
  if (u16(34) != 16) return false;
  // The count comes from the file's length, not from data_size, so a caller can hold the header's
  // sizes against the samples present.
  const size_t n = (b.size() - 44) / 2;
  out->samples.resize(n);
  for (size_t i = 0; i < n; ++i) out->samples[i] = int16_t(u16(44 + 2 * i));
  return true;
}

void write_wav(const std::string& path, const std::vector<int16_t>& samples, uint16_t channels) {
  audio::WavDump w;
  ASSERT_TRUE(w.open(path.c_str(), channels)) << path;
  w.append(samples.data(), uint32_t(samples.size() / channels));
}

std::vector<int16_t> to_s16(const std::vector<float>& v) {
  std::vector<int16_t> out(v.size());
  // Clamping first keeps the product inside int16_t: 1 gives 32767 and -1 gives -32767.
  for (size_t i = 0; i < v.size(); ++i) out[i] = int16_t(std::lrint(audio::clampf(v[i], -1, 1) * 32767.0f));
  return out;
}

std::string run(const std::string& command) {
  std::string text;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return text;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << text;
  return text;
}

std::string numpy(const std::string& script) {
  testkit::TempDir dir;
  const std::string file = dir / "check.py";
  // The temporary stream closes at the end of this statement, so the script is flushed before
  // python3 opens it.
  std::ofstream(file) << "import sys\nimport numpy as np\n" << script << "\n";
  // The Debian interpreter: python3-numpy is installed for it.
  return run("/usr/bin/python3 " + file);
}

}  // namespace audiot
