// The Xc cryptographic library: SHA-1, RC4 and HMAC-SHA1 on the caller's
// buffers, and the inert public-key and block-cipher services.
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/rtl.h"
#include "runtime/win32_io.h"

namespace {

enum : uint32_t { SHA_BLOCK = 64, SHA_LENGTH_LO = 20, SHA_LENGTH_HI = 24, SHA_BUFFER = 28 };

// The context is a plain byte record in guest memory: its words may sit at
// any alignment.
uint32_t load32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
void store32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

void sha_block(uint8_t* context, const uint8_t* block) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 | uint32_t(block[4 * i + 2]) << 8 |
           block[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t h[5];
  for (int i = 0; i < 5; ++i) h[i] = load32(context + 4 * i);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    const uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  const uint32_t out[5] = {h[0] + a, h[1] + b, h[2] + c, h[3] + d, h[4] + e};
  for (int i = 0; i < 5; ++i) store32(context + 4 * i, out[i]);
}

void report_stub(const char* text) {
  xbox_log(1, "CRYPTO", "%s", text);
}

}  // namespace

void xbox_XcSHAInit(uint8_t* context) {
  if (!context) return;
  static const uint32_t init[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  for (int i = 0; i < 5; ++i) store32(context + 4 * i, init[i]);
  memset(context + SHA_LENGTH_LO, 0, uint32_t(XBOX_SHA_CONTEXT_SIZE) - SHA_LENGTH_LO);
}

void xbox_XcSHAUpdate(uint8_t* context, const uint8_t* data, uint32_t length) {
  if (!context || !data || length == 0) return;
  uint32_t lo = load32(context + SHA_LENGTH_LO), hi = load32(context + SHA_LENGTH_HI);
  uint32_t used = (lo >> 3) & (SHA_BLOCK - 1);
  const uint64_t bits = uint64_t(length) << 3;
  const uint32_t new_lo = lo + uint32_t(bits);
  hi += uint32_t(bits >> 32) + (new_lo < lo ? 1 : 0);
  store32(context + SHA_LENGTH_LO, new_lo);
  store32(context + SHA_LENGTH_HI, hi);
  uint8_t* buffer = context + SHA_BUFFER;
  while (length > 0) {
    const uint32_t take = length < SHA_BLOCK - used ? length : SHA_BLOCK - used;
    memcpy(buffer + used, data, take);
    used += take;
    data += take;
    length -= take;
    if (used == SHA_BLOCK) {
      sha_block(context, buffer);
      used = 0;
    }
  }
}

void xbox_XcSHAFinal(uint8_t* context, uint8_t* digest) {
  if (!context || !digest) return;
  const uint32_t lo = load32(context + SHA_LENGTH_LO), hi = load32(context + SHA_LENGTH_HI);
  uint8_t length[8];
  for (int i = 0; i < 4; ++i) {
    length[i] = uint8_t(hi >> (24 - 8 * i));
    length[4 + i] = uint8_t(lo >> (24 - 8 * i));
  }
  const uint32_t used = (lo >> 3) & (SHA_BLOCK - 1);
  const uint32_t pad = used < 56 ? 56 - used : 120 - used;
  uint8_t padding[SHA_BLOCK * 2] = {0x80};
  xbox_XcSHAUpdate(context, padding, pad);
  xbox_XcSHAUpdate(context, length, 8);
  for (int i = 0; i < 5; ++i) {
    const uint32_t h = load32(context + 4 * i);
    digest[4 * i] = uint8_t(h >> 24);
    digest[4 * i + 1] = uint8_t(h >> 16);
    digest[4 * i + 2] = uint8_t(h >> 8);
    digest[4 * i + 3] = uint8_t(h);
  }
}

void xbox_XcRC4Key(uint8_t* state, uint32_t key_length, const uint8_t* key) {
  if (!state || !key || key_length == 0) return;
  for (int i = 0; i < 256; ++i) state[i] = uint8_t(i);
  uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = uint8_t(j + state[i] + key[i % key_length]);
    const uint8_t t = state[i];
    state[i] = state[j];
    state[j] = t;
  }
  state[256] = 0;
  state[257] = 0;
}

void xbox_XcRC4Crypt(uint8_t* state, uint32_t length, uint8_t* buffer) {
  if (!state || !buffer || length == 0) return;
  uint8_t i = state[256], j = state[257];
  for (uint32_t n = 0; n < length; ++n) {
    i = uint8_t(i + 1);
    j = uint8_t(j + state[i]);
    const uint8_t t = state[i];
    state[i] = state[j];
    state[j] = t;
    buffer[n] ^= state[uint8_t(state[i] + state[j])];
  }
  state[256] = i;
  state[257] = j;
}

void xbox_XcHMAC(const uint8_t* key, uint32_t key_length, const uint8_t* data1, uint32_t length1,
                 const uint8_t* data2, uint32_t length2, uint8_t* digest) {
  if (!key || !digest) return;
  uint8_t block[SHA_BLOCK] = {};
  uint8_t context[XBOX_SHA_CONTEXT_SIZE];
  uint8_t inner[XBOX_SHA_DIGEST_SIZE];
  if (key_length > SHA_BLOCK) {
    xbox_XcSHAInit(context);
    xbox_XcSHAUpdate(context, key, key_length);
    xbox_XcSHAFinal(context, block);
  } else {
    memcpy(block, key, key_length);
  }
  uint8_t pad[SHA_BLOCK];
  for (uint32_t i = 0; i < SHA_BLOCK; ++i) pad[i] = block[i] ^ 0x36;
  xbox_XcSHAInit(context);
  xbox_XcSHAUpdate(context, pad, SHA_BLOCK);
  xbox_XcSHAUpdate(context, data1, length1);
  xbox_XcSHAUpdate(context, data2, length2);
  xbox_XcSHAFinal(context, inner);
  for (uint32_t i = 0; i < SHA_BLOCK; ++i) pad[i] = block[i] ^ 0x5C;
  xbox_XcSHAInit(context);
  xbox_XcSHAUpdate(context, pad, SHA_BLOCK);
  xbox_XcSHAUpdate(context, inner, XBOX_SHA_DIGEST_SIZE);
  xbox_XcSHAFinal(context, digest);
  SecureZeroMemory(block, sizeof(block));
  SecureZeroMemory(pad, sizeof(pad));
  SecureZeroMemory(inner, sizeof(inner));
  SecureZeroMemory(context, sizeof(context));
}

uint32_t xbox_XcPKGetKeyLen(void) { return 0; }

uint32_t xbox_XcPKDecPrivate(void) {
  report_stub("XcPKDecPrivate: stubbed (no Xbox Live)");
  return 0;
}

uint32_t xbox_XcPKEncPublic(void) {
  report_stub("XcPKEncPublic: stubbed (no Xbox Live)");
  return 0;
}

uint32_t xbox_XcVerifyPKCS1Signature(void) { return 1; }

uint32_t xbox_XcModExp(void) {
  report_stub("XcModExp: stubbed");
  return 0;
}
