#include <gtest/gtest.h>
#include <iconv.h>

#include <random>
#include <string>
#include <vector>

#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

namespace {

using Units = std::vector<WCHAR>;

Units to_wide(uint32_t cp, const std::string& bytes) {
  int n = MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  Units out(static_cast<size_t>(n));
  if (n) {
    EXPECT_EQ(MultiByteToWideChar(cp, 0, bytes.data(), int(bytes.size()), out.data(), n), n);
  }
  return out;
}

std::string to_bytes(uint32_t cp, const Units& units) {
  int n = WideCharToMultiByte(cp, 0, units.data(), int(units.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  if (n) {
    EXPECT_EQ(WideCharToMultiByte(cp, 0, units.data(), int(units.size()), out.data(), n, nullptr,
                                  nullptr),
              n);
  }
  return out;
}

// The host's own UTF-16 to UTF-8 converter.
std::string iconv_utf8(const Units& units) {
  iconv_t cd = iconv_open("UTF-8", "UTF-16LE");
  EXPECT_NE(cd, iconv_t(-1));
  std::string out(units.size() * 3 + 4, '\0');
  char* in = reinterpret_cast<char*>(const_cast<WCHAR*>(units.data()));
  size_t in_left = units.size() * 2, out_left = out.size();
  char* o = out.data();
  EXPECT_NE(iconv(cd, &in, &in_left, &o, &out_left), size_t(-1));
  iconv_close(cd);
  out.resize(out.size() - out_left);
  return out;
}

// Guards the UTF-8 encoder and decoder against the host's converter on
// random text of every length class (1, 2 and 3 bytes), both ways.
TEST(Win32Text, Utf8RoundTripsMatchTheHostConverter) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> cls(0, 2), len(0, 40);
  for (int round = 0; round < 2000; round++) {
    Units text(size_t(len(rng)));
    for (WCHAR& u : text) {
      switch (cls(rng)) {
        case 0:
          u = WCHAR(1 + rng() % 0x7F);
          break;
        case 1:
          u = WCHAR(0x80 + rng() % 0x780);
          break;
        default:
          do u = WCHAR(0x800 + rng() % 0xF800);
          while (u >= 0xD800 && u < 0xE000);  // lone surrogates have no UTF-8 form
      }
    }
    std::string utf8 = to_bytes(W32_CP_UTF8, text);
    ASSERT_EQ(utf8, iconv_utf8(text)) << "round " << round;
    ASSERT_EQ(to_wide(W32_CP_UTF8, utf8), text) << "round " << round;
  }
}

// Guards decoding of broken or unusual input: a bad or cut sequence falls
// back to Latin-1 for its lead byte and loses nothing after it; four-byte
// characters become '?'; other code pages read bytes as Latin-1.
TEST(Win32Text, DecodingOfInvalidAndForeignInput) {
  struct Case {
    const char* name;
    uint32_t cp;
    std::string bytes;
    Units expected;
  } cases[] = {
      {"euro sign", W32_CP_UTF8, "\xE2\x82\xAC", {0x20AC}},
      {"same bytes in 1252", 1252, "\xE2\x82\xAC", {0xE2, 0x82, 0xAC}},
      {"four-byte character", W32_CP_UTF8, "a\xF0\x9F\x98\x80z", {'a', '?', 'z'}},
      {"lone continuation", W32_CP_UTF8, "\x80x", {0x80, 'x'}},
      {"lead at the end", W32_CP_UTF8, "x\xC3", {'x', 0xC3}},
      {"cut three-byte", W32_CP_UTF8, "\xE2\x82", {0xE2, 0x82}},
      {"lead then ASCII",
       W32_CP_UTF8,
       "\xC3"
       "A",
       {0xC3, 'A'}},
      {"bad third byte",
       W32_CP_UTF8,
       "\xE2\x82"
       "Z",
       {0xE2, 0x82, 'Z'}},
      {"two-byte", W32_CP_UTF8, "\xC3\xA9t\xC3\xA9", {0xE9, 't', 0xE9}},
      {"embedded zero", W32_CP_UTF8, std::string("a\0b", 3), {'a', 0, 'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_wide(c.cp, c.bytes), c.expected);
  }
}

// Guards encoding outside UTF-8 (Latin-1 or '?') and of surrogate units in
// UTF-8 (three bytes each, never paired).
TEST(Win32Text, EncodingOfLatin1AndSurrogates) {
  EXPECT_EQ(to_bytes(1252, {'A', 0xE9, 0xFF, 0x100, 0x20AC}), "A\xE9\xFF??");
  EXPECT_EQ(to_bytes(W32_CP_UTF8, {0xD83D, 0xDE00}), "\xED\xA0\xBD\xED\xB8\x80");
}

// Guards the capacity rules: the size query, an exact fit, one unit or byte
// short (0, with nothing claimed), the terminator for negative lengths, and
// bad buffers refused instead of written.
TEST(Win32Text, CapacityAnswers) {
  const char* src = "h\xC3\xA9llo";
  EXPECT_EQ(MultiByteToWideChar(W32_CP_UTF8, 0, src, -1, nullptr, 0), 6);
  WCHAR w[8] = {};
  EXPECT_EQ(MultiByteToWideChar(W32_CP_UTF8, 0, src, -1, w, 6), 6);
  EXPECT_EQ(w[1], 0xE9);
  EXPECT_EQ(w[5], 0);
  EXPECT_EQ(MultiByteToWideChar(W32_CP_UTF8, 0, src, -1, w, 5), 0);
  EXPECT_EQ(MultiByteToWideChar(W32_CP_UTF8, 0, nullptr, -1, w, 8), 0);

  const WCHAR wide[] = {'a', 0x20AC, 0};
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr), 5);
  char b[8];
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, -1, b, 5, nullptr, nullptr), 5);
  EXPECT_STREQ(b, "a\xE2\x82\xAC");
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, -1, b, 4, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, 2, b, 3, nullptr, nullptr), 0);
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, 0, b, 8, nullptr, nullptr), 0);

  SetLastError(0);
  EXPECT_EQ(MultiByteToWideChar(W32_CP_UTF8, 0, src, -1, nullptr, 4), 0);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(WideCharToMultiByte(W32_CP_UTF8, 0, wide, -1, b, -1, nullptr, nullptr), 0);
}

// Guards the 16-bit string helpers: comparison sign and unsigned units,
// the n limit, stopping at terminators, null strings, and copy/append.
TEST(Win32Text, WideStringHelpers) {
  const WCHAR abc[] = {'a', 'b', 'c', 0}, abd[] = {'a', 'b', 'd', 0}, ab[] = {'a', 'b', 0};
  const WCHAR high[] = {0xFFFF, 0};
  struct Case {
    const WCHAR* a;
    const WCHAR* b;
    size_t n;
    int sign;
  } cases[] = {
      {abc, abc, 10, 0},    {abc, abd, 10, -1},       {abd, abc, 10, 1},
      {abc, abd, 2, 0},     {ab, abc, 10, -1},        {high, abc, 1, 1},
      {abc, nullptr, 5, 1}, {nullptr, nullptr, 5, 0}, {abc, abd, 0, 0},
  };
  for (const Case& c : cases) {
    int r = xbox_wcsncmp(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << "case " << (&c - cases);
  }
  EXPECT_EQ(xbox_wcsncmp(high, abc, 1), 0xFFFF - 'a');
  EXPECT_EQ(xbox_wcslen(abc), 3u);
  EXPECT_EQ(xbox_wcslen(nullptr), 0u);

  WCHAR buf[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  EXPECT_EQ(xbox_wcscpy(buf, ab), buf);
  EXPECT_EQ(xbox_wcscat(buf, abc), buf);
  const WCHAR expect[] = {'a', 'b', 'a', 'b', 'c', 0, 9};
  EXPECT_EQ(memcmp(buf, expect, sizeof(expect)), 0);

  EXPECT_EQ(_stricmp("HeLLo", "hello"), 0);
  EXPECT_LT(_strnicmp("abcX", "ABCy", 4), 0);
  EXPECT_EQ(_strnicmp("abcX", "ABCy", 3), 0);
}

}  // namespace
