// SHA-1, HMAC-SHA1 and RC4 against the published test vectors and against
// python3's hashlib and hmac on random inputs, and the Xc bridges' refusal
// of buffers outside guest memory.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernel/tests/kernel_boot.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each pair of digits becomes one byte, so "0102" gives {1, 2}. An odd last digit is dropped,
// because the loop needs two characters left.
Bytes from_hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
  std::string s;
  // Room for two digits and the terminator that snprintf adds.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// The length comes from strlen, so the terminator is not hashed: "abc" is 3 bytes and "" is an
// empty message.
Bytes text(const char* s) { return Bytes(s, s + strlen(s)); }

// Hashes through init, update and final, feeding `piece` bytes per update. A piece of 0 stands for
// the whole message in one update.
std::string sha1(const Bytes& data, size_t piece = 0) {
  uint8_t context[XBOX_SHA_CONTEXT_SIZE], digest[XBOX_SHA_DIGEST_SIZE];
  xbox_XcSHAInit(context);
  // The step must not be 0 or the loop would never advance. Empty data makes no update call at
  // all, so its digest comes from init and final alone.
  if (piece == 0) piece = data.size() ? data.size() : 1;
  for (size_t i = 0; i < data.size(); i += piece)
    xbox_XcSHAUpdate(context, data.data() + i, uint32_t(std::min(piece, data.size() - i)));
  xbox_XcSHAFinal(context, digest);
  return to_hex(digest, sizeof(digest));
}

// An empty part goes in as a null pointer with length 0, so the one-part calls also check that the
// HMAC accepts an absent second part.
std::string hmac(const Bytes& key, const Bytes& data1, const Bytes& data2 = {}) {
  uint8_t digest[XBOX_SHA_DIGEST_SIZE];
  xbox_XcHMAC(key.data(), uint32_t(key.size()), data1.empty() ? nullptr : data1.data(), uint32_t(data1.size()),
              data2.empty() ? nullptr : data2.data(), uint32_t(data2.size()), digest);
  return to_hex(digest, sizeof(digest));
}

// Runs python3 with a script; its standard output, trimmed.
std::string python(const std::string& script) {
  // The shell sees the script inside single quotes, so a script must not contain one; Python
  // strings in it use double quotes.
  const std::string command = "python3 -c '" + script + "'";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// FIPS 180 examples: a message split anywhere must hash the same.
TEST(Sha1, PublishedVectors) {
  const struct {
    Bytes message;
    const char* digest;
  } cases[] = {
      {text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {text(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"), "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Bytes(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(sha1(c.message), c.digest);
    // Single bytes and 63-byte pieces move the update edges across SHA-1's 64-byte blocks. The
    // million-byte message in pieces of 63 ends with a piece of 1 byte.
    EXPECT_EQ(sha1(c.message, 1), c.digest);
    EXPECT_EQ(sha1(c.message, 63), c.digest);
  }
}

// RFC 2202 test cases 1 to 7, including keys longer than a block.
TEST(Hmac, Rfc2202Vectors) {
  const struct {
    Bytes key, data;
    const char* digest;
  } cases[] = {
      {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
      {text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
      {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
       "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
      {Bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
      {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    EXPECT_EQ(hmac(c.key, c.data), c.digest);
    // The two data parts are one message.
    const Bytes first(c.data.begin(), c.data.begin() + long(c.data.size() / 2));
    // An odd length leaves the extra byte in the second part: 73 bytes split into 36 and 37.
    const Bytes second(c.data.begin() + long(c.data.size() / 2), c.data.end());
    EXPECT_EQ(hmac(c.key, first, second), c.digest);
  }
}

// RFC 6229 keystream of the 40-bit and 128-bit keys at the first offsets,
// and a second pass restoring the text.
TEST(Rc4, Rfc6229Keystreams) {
  const struct {
    const char* key;
    uint32_t offset;
    const char* stream;
  } cases[] = {
      {"0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8"},
      {"0102030405", 16, "6982944f18fc82d589c403a47a0d0919"},
      {"0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae"},
      {"0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97"},
      {"0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "@" + std::to_string(c.offset));
    const Bytes key = from_hex(c.key);
    uint8_t state[XBOX_RC4_STATE_SIZE];
    xbox_XcRC4Key(state, uint32_t(key.size()), key.data());
    // RC4 XORs its keystream into the buffer, so encrypting zeros exposes the keystream itself.
    // The cipher has to run from the start to reach an offset: for 4096 it processes 4112 bytes
    // and the last 16 are compared.
    Bytes zeros(c.offset + 16, 0);
    xbox_XcRC4Crypt(state, uint32_t(zeros.size()), zeros.data());
    EXPECT_EQ(to_hex(zeros.data() + c.offset, 16), c.stream);
  }
  uint8_t a[XBOX_RC4_STATE_SIZE], b[XBOX_RC4_STATE_SIZE];
  const Bytes key = text("Key");
  Bytes message = text("Plaintext"), original = message;
  xbox_XcRC4Key(a, 3, key.data());
  // Encrypting advances the state, so the copy is taken first. Decrypting with `b` then starts at
  // the same keystream position and restores the text.
  memcpy(b, a, sizeof(a));
  xbox_XcRC4Crypt(a, uint32_t(message.size()), message.data());
  EXPECT_EQ(to_hex(message.data(), message.size()), "bbf316e8d940af0ad3");
  xbox_XcRC4Crypt(b, uint32_t(message.size()), message.data());
  EXPECT_EQ(message, original);
  // A known fill makes a write by the zero-length key setup visible.
  memset(a, 0x5A, sizeof(a));
  xbox_XcRC4Key(a, 0, key.data());  // no key: the state stays as it was
  EXPECT_EQ(a[0], 0x5A);
  EXPECT_EQ(a[257], 0x5A);
}

// Random lengths (across block and padding boundaries), random splits and
// random keys against python3's hashlib and hmac.
TEST(XcOracle, RandomInputsAgainstPython) {
  ASSERT_EQ(python("print(1)"), "1") << "python3 is needed as the oracle";
  // The fixed seed makes lengths, contents and split sizes the same on each run.
  std::mt19937 rng(1234);
  std::string script = "import hashlib,hmac\n";
  std::vector<std::pair<Bytes, Bytes>> cases;
  for (int i = 0; i < 40; ++i) {
    // Data is 0 to 299 bytes and keys 0 to 149, so empty inputs and keys above the 64-byte block,
    // which HMAC hashes first, can both occur.
    Bytes data(rng() % 300), key(rng() % 150);
    for (auto& b : data) b = uint8_t(rng());
    for (auto& b : key) b = uint8_t(rng());
    cases.emplace_back(data, key);
    script += "d=bytes.fromhex(\"" + to_hex(data.data(), data.size()) + "\");k=bytes.fromhex(\"" +
              to_hex(key.data(), key.size()) + "\")\n";
    // One script holds all the cases and prints one line for each, in order, so Python starts once
    // and line i belongs to case i.
    script += "print(hashlib.sha1(d).hexdigest(), hmac.new(k,d,hashlib.sha1).hexdigest())\n";
  }
  const std::string out = python(script);
  size_t at = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // python() trims the final newline, so the last line ends at npos. Parking `at` at the end of
    // the output makes further substr calls return "" instead of throwing, and short output then
    // shows up as mismatches.
    at = end == std::string::npos ? out.size() : end + 1;
    const auto& [data, key] = cases[i];
    // Pieces of 1 to 70 bytes fall on both sides of the 64-byte block size.
    EXPECT_EQ(line, sha1(data, 1 + rng() % 70) + " " + hmac(key, data));
  }
}

// The bridges hash guest buffers, and refuse a buffer that runs past guest
// memory instead of reading host memory beyond it.
TEST(XcBridges, GuestBuffersOnly) {
  testing::internal::CaptureStderr();
  // The position in this list is the slot number used below: 0 init, 1 update, 2 final, 3 HMAC.
  kc::Boot boot({kc::ord(335), kc::ord(336), kc::ord(337), kc::ord(340)});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(boot.ok());
  kc::reset_guest();
  const uint32_t context = kc::SCRATCH, data = kc::SCRATCH + 0x100, digest = kc::SCRATCH + 0x200;
  memcpy(guest_ptr(data), "abc", 3);
  kc::call_slot(0, {context});
  kc::call_slot(1, {context, data, 3});
  kc::call_slot(2, {context, digest});
  EXPECT_EQ(to_hex(guest_ptr(digest), 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  const uint32_t end = uint32_t(xbox_GetMappedSize());
  // The marker shows whether a refused call still wrote a digest.
  memset(guest_ptr(digest), 0xEE, 20);
  testing::internal::CaptureStderr();
  kc::call_slot(0, {context});
  kc::call_slot(1, {context, end - 8, 64});  // runs past the end of RAM
  kc::call_slot(2, {context, end - 4});      // the digest would too
  // Only the key is out of range, with 8 of its 64 bytes inside; data and digest are valid. This
  // is the one refused call aimed at `digest`, so the 0xEE check at the end is about it.
  kc::call_slot(3, {end - 8, 64, data, 3, 0, 0, digest});
  const std::string log = testing::internal::GetCapturedStderr();
  // Each refusing export is named once per process.
  static bool first = true;
  // When the tests are repeated in one process the names are not logged again, so the log is
  // checked on the first run only.
  if (first) {
    EXPECT_NE(log.find("XcSHAUpdate"), std::string::npos);
    EXPECT_NE(log.find("XcHMAC"), std::string::npos);
  }
  first = false;
  EXPECT_EQ(guest_read8(digest), 0xEE);
}

}  // namespace
