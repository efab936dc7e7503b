// Guest formatted printing against the host's snprintf on random formats and
// arguments, the conversions the host lacks, truncation, and the printing
// exports' argument lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kernel/tests/kernel_boot.h"

namespace {

constexpr uint32_t OUT = kc::SCRATCH, FORMAT = kc::SCRATCH + 0x1000, ARGS = kc::SCRATCH + 0x2000,
                   TEXT = kc::SCRATCH + 0x3000;

class GuestPrintf : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(std::vector<uint32_t>{kc::ord(361), kc::ord(362), kc::ord(363), kc::ord(364)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kc::reset_guest();
  }
  void TearDown() override { boot_.reset(); }

  // Formats with the words as the guest argument list; returns the text.
  std::string print(const char* format, std::initializer_list<uint32_t> words, uint32_t size = 256,
                    uint32_t* count = nullptr) {
    strcpy(reinterpret_cast<char*>(guest_ptr(FORMAT)), format);
    uint32_t at = ARGS;
    for (uint32_t w : words) {
      guest_write32(at, w);
      at += 4;
    }
    memset(guest_ptr(OUT), 0x7E, 1024);
    const uint32_t n = xbox_guest_vformat(reinterpret_cast<char*>(guest_ptr(OUT)), size,
                                          reinterpret_cast<const char*>(guest_ptr(FORMAT)), ARGS);
    if (count) *count = n;
    return reinterpret_cast<const char*>(guest_ptr(OUT));
  }
  std::unique_ptr<kc::Boot> boot_;
};

uint32_t lo(uint64_t v) { return uint32_t(v); }
uint32_t hi(uint64_t v) { return uint32_t(v >> 32); }

// Random conversions (flags, widths, precisions, modifiers, star arguments)
// print what the host prints for the same conversion; a guest that
// mis-parses one shifts every later argument.
TEST_F(GuestPrintf, RandomConversionsMatchHost) {
  std::mt19937 rng(77);
  const char* flag_set = " #+-0";
  const char conversions[] = "diuxXoceEfgGs";
  for (int iteration = 0; iteration < 3000; ++iteration) {
    std::string guest = "<%", host = "<%";
    std::string flags;
    for (int f = int(rng() % 4); f > 0; --f) flags += flag_set[rng() % 5];
    guest += flags;
    host += flags;
    int star_width = 0, star_precision = 0;
    bool has_width = false, has_precision = false;
    switch (rng() % 3) {
      case 1: {
        const std::string w = std::to_string(rng() % 40);
        guest += w;
        host += w;
        break;
      }
      case 2:
        guest += "*";
        host += "*";
        star_width = int(rng() % 60) - 30;
        has_width = true;
        break;
    }
    switch (rng() % 3) {
      case 1: {
        const std::string p = "." + std::to_string(rng() % 30);
        guest += p;
        host += p;
        break;
      }
      case 2:
        guest += ".*";
        host += ".*";
        star_precision = int(rng() % 30);
        has_precision = true;
        break;
    }
    const char c = conversions[rng() % (sizeof(conversions) - 1)];
    const bool integer = strchr("diuxXo", c) != nullptr;
    // Every modifier on every conversion: a single l is dropped, the 64-bit
    // ones widen only the integers and change nothing else's words.
    const int m = int(rng() % 5);
    const char* modifiers[] = {"", "l", "I64", "ll", "q"};
    guest += modifiers[m];
    const bool wide = integer && m >= 2;
    if (wide) host += "ll";
    guest += c;
    host += c;
    guest += ">";
    host += ">";

    std::vector<uint32_t> words;
    if (has_width) words.push_back(uint32_t(star_width));
    if (has_precision) words.push_back(uint32_t(star_precision));
    const uint64_t value = uint64_t(rng()) << 32 | rng();
    double real = 0;
    char host_text[600];
    char guest_string[40];
    snprintf(guest_string, sizeof(guest_string), "str%u", unsigned(rng() % 100000));
    const int sw = star_width, sp = star_precision;
    // The host call with the same conversion and typed arguments.
    auto host_print = [&](auto v) {
      if (has_width && has_precision) return snprintf(host_text, sizeof(host_text), host.c_str(), sw, sp, v);
      if (has_width) return snprintf(host_text, sizeof(host_text), host.c_str(), sw, v);
      if (has_precision) return snprintf(host_text, sizeof(host_text), host.c_str(), sp, v);
      return snprintf(host_text, sizeof(host_text), host.c_str(), v);
    };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    if (integer && wide) {
      words.push_back(lo(value));
      words.push_back(hi(value));
      host_print(static_cast<long long>(value));
    } else if (integer) {
      words.push_back(lo(value));
      if (c == 'd' || c == 'i')
        host_print(int32_t(lo(value)));
      else
        host_print(lo(value));
    } else if (c == 'c') {
      const uint32_t ch = 'A' + rng() % 26;
      words.push_back(ch);
      host_print(int(ch));
    } else if (c == 's') {
      strcpy(reinterpret_cast<char*>(guest_ptr(TEXT)), guest_string);
      words.push_back(TEXT);
      host_print(static_cast<const char*>(guest_string));
    } else {
      real = (int64_t(value % 2000000) - 1000000) / 37.0;
      uint64_t bits;
      memcpy(&bits, &real, 8);
      words.push_back(lo(bits));
      words.push_back(hi(bits));
      host_print(real);
    }
#pragma GCC diagnostic pop
    SCOPED_TRACE(guest + " / " + host);
    for (size_t i = 0; i < words.size(); ++i) guest_write32(ARGS + 4 * uint32_t(i), words[i]);
    strcpy(reinterpret_cast<char*>(guest_ptr(FORMAT)), guest.c_str());
    const uint32_t size = 1 + rng() % 120;  // truncation at any point
    const uint32_t n = xbox_guest_vformat(reinterpret_cast<char*>(guest_ptr(OUT)), size,
                                          reinterpret_cast<const char*>(guest_ptr(FORMAT)), ARGS);
    const std::string expected = std::string(host_text).substr(0, size - 1);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(guest_ptr(OUT))), expected);
    ASSERT_EQ(n, expected.size());
  }
}

// The conversions the host does not share, and the walk's own rules.
TEST_F(GuestPrintf, GuestRules) {
  const uint64_t big = 0x123456789ABCDEF0ull;
  double one_half = 1.5;
  uint64_t bits;
  memcpy(&bits, &one_half, 8);
  const struct {
    const char* name;
    const char* format;
    std::initializer_list<uint32_t> words;
    uint32_t size;
    const char* text;
  } cases[] = {
      {"truncated copy", "abcdef", {}, 5, "abcd"},
      {"doubled percent", "100%%", {}, 64, "100%"},
      {"width", "[%5d]", {42}, 64, "[   42]"},
      {"left", "[%-5d]", {42}, 64, "[42   ]"},
      {"negative star width", "[%*d]", {uint32_t(-5), 42}, 64, "[42   ]"},
      {"string precision", "%.3s", {TEXT}, 64, "abc"},
      {"null string", "%s", {0}, 64, "(null)"},
      {"I64 takes two words", "%I64x|%d", {lo(big), hi(big), 7}, 64, "123456789abcdef0|7"},
      {"single l takes one word", "%lx|%d", {0xAB, 7}, 64, "ab|7"},
      {"I64 on a string", "%I64s|%d", {TEXT, 7}, 64, "abcdef|7"},
      {"ll on a character", "%llc|%d", {'A', 7}, 64, "A|7"},
      {"ll on a double", "%llf|%d", {lo(bits), hi(bits), 7}, 64, "1.500000|7"},
      {"q on a double", "%qg|%d", {lo(bits), hi(bits), 7}, 64, "1.5|7"},
      {"double", "%f", {lo(bits), hi(bits)}, 64, "1.500000"},
      {"pointer", "%p", {0x1234}, 64, "00001234"},
      {"pointer with #", "%#p", {0x1234}, 64, "0x001234"},
      {"unknown conversion", "%5y!", {}, 64, "%y!"},
      {"I without 64", "%I", {}, 64, "%I"},
      {"ends after a flag", "ab%-", {}, 64, "ab"},
      {"ends after a width", "ab%12", {}, 64, "ab"},
      {"size one", "abc", {}, 1, ""},
  };
  strcpy(reinterpret_cast<char*>(guest_ptr(TEXT)), "abcdef");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t n = 0;
    EXPECT_EQ(print(c.format, c.words, c.size, &n), c.text);
    EXPECT_EQ(n, strlen(c.text));
  }
  EXPECT_EQ(xbox_guest_vformat(reinterpret_cast<char*>(guest_ptr(OUT)), 0, "x", ARGS), 0u);
}

// %n stores the characters stored so far, only into guest memory; a text
// longer than the scratch is cut at 511 characters before the room check.
TEST_F(GuestPrintf, CountAndLongConversions) {
  const uint32_t target = kc::SCRATCH + 0x4000;
  guest_write32(target, 0xFFFF);
  EXPECT_EQ(print("abc%nde", {target}), "abcde");
  EXPECT_EQ(guest_read32(target), 3u);
  EXPECT_EQ(print("ab%n", {uint32_t(xbox_GetMappedSize()) - 2}), "ab");  // refused, no crash
  uint32_t n = 0;
  const std::string text = print("%600d", {1}, 1000, &n);
  EXPECT_EQ(n, 511u);
  EXPECT_EQ(text, std::string(511, ' '));
}

// A string argument or format at the end of RAM is read only up to it.
TEST_F(GuestPrintf, GuestTextsStopAtTheEndOfMemory) {
  const uint32_t end = uint32_t(xbox_GetMappedSize());
  memcpy(guest_ptr(end - 3), "xyz", 3);  // no terminator before the end
  EXPECT_EQ(print("<%s>", {end - 3}), "<xyz>");
  char* out = reinterpret_cast<char*>(guest_ptr(OUT));
  EXPECT_EQ(xbox_guest_vformat(out, 64, reinterpret_cast<const char*>(guest_ptr(end - 3)), ARGS), 3u);
  EXPECT_STREQ(out, "xyz");
}

// The four exports: variadic words after the format, or a list address; the
// sprintf forms bound the buffer by the end of guest memory.
TEST_F(GuestPrintf, Exports) {
  strcpy(reinterpret_cast<char*>(guest_ptr(FORMAT)), "%d-%s");
  strcpy(reinterpret_cast<char*>(guest_ptr(TEXT)), "go");
  guest_write32(ARGS, 5);
  guest_write32(ARGS + 4, TEXT);
  EXPECT_EQ(kc::call_slot(0, {OUT, 4, FORMAT, 9, TEXT}), 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(OUT)), "9-g");
  EXPECT_EQ(kc::call_slot(1, {OUT, FORMAT, 12, TEXT}), 5u);
  EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(OUT)), "12-go");
  EXPECT_EQ(kc::call_slot(2, {OUT, 64, FORMAT, ARGS}), 4u);
  EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(OUT)), "5-go");
  EXPECT_EQ(kc::call_slot(3, {OUT, FORMAT, ARGS}), 4u);
  EXPECT_EQ(kc::call_slot(3, {OUT, FORMAT, 0}), 0u);
  EXPECT_EQ(kc::call_slot(1, {0, FORMAT, 1}), 0u);
  const uint32_t end = uint32_t(xbox_GetMappedSize());
  strcpy(reinterpret_cast<char*>(guest_ptr(FORMAT)), "0123456789");
  EXPECT_EQ(kc::call_slot(1, {end - 4, FORMAT}), 3u);  // sprintf near the end: cut, not written past it
  EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(end - 4)), "012");
}

}  // namespace
