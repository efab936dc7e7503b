// 8-bit/UTF-16 conversions and the 16-bit string helpers the kernel's path
// and string services use.
#include <strings.h>

#include <climits>
#include <cstring>

#include "runtime/win32_error_private.h"
#include "runtime/win32_io.h"

namespace {

// Decodes one character at src[i]; returns how many bytes it took. A UTF-8
// lead byte counts only when the bytes that follow are continuation bytes:
// anything else is read as a Latin-1 byte, so a broken sequence never
// swallows the characters after it.
int decode(uint32_t code_page, const unsigned char* src, size_t i, size_t n, uint32_t* cp) {
  unsigned char b = src[i];
  int extra = 0;
  if (code_page == W32_CP_UTF8) {
    if ((b & 0xE0) == 0xC0)
      extra = 1;
    else if ((b & 0xF0) == 0xE0)
      extra = 2;
    else if ((b & 0xF8) == 0xF0)
      extra = 3;
  }
  // A sequence needs extra + 1 bytes from i on. With lead 0xE2 (extra 2) and only two bytes left,
  // 2 <= 2 holds, so the lead is taken alone and nothing past n is read.
  if (extra == 0 || n - i <= size_t(extra)) {
    *cp = b;
    return 1;
  }
  // Keeps the lead byte's payload bits: mask 0x1F, 0x0F or 0x07 for extra 1, 2 or 3. E2 82 AC
  // starts as 2, becomes 0x82, then 0x20AC.
  uint32_t v = b & (0x3F >> extra);
  for (int k = 1; k <= extra; k++) {
    unsigned char c = src[i + k];
    if ((c & 0xC0) != 0x80) {
      *cp = b;
      return 1;
    }
    v = v << 6 | (c & 0x3F);
  }
  *cp = v;
  return extra + 1;
}

// A null dst is accepted with length 0, which both conversions treat as a request for the size
// alone.
bool bad_buffer(const void* dst, int dst_length) {
  if (dst_length < 0 || (dst_length > 0 && !dst)) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return true;
  }
  return false;
}

}  // namespace

int MultiByteToWideChar(uint32_t code_page, DWORD, const char* src, int src_length, WCHAR* dst,
                        int dst_length) {
  if (!src || bad_buffer(dst, dst_length)) return 0;
  // A negative length takes in the terminator, so it is converted and counted; with an explicit
  // length none is added.
  size_t n = src_length < 0 ? strlen(src) + 1 : size_t(src_length);
  auto bytes = reinterpret_cast<const unsigned char*>(src);
  size_t i = 0;
  int units = 0;
  while (i < n) {
    // Tested only while input remains, so a result that fills dst exactly still succeeds. On
    // failure the units already written stay in dst.
    if (dst_length > 0 && units == dst_length) return 0;  // stopped before the end
    uint32_t cp;
    i += decode(code_page, bytes, i, n, &cp);
    if (units == INT_MAX) return 0;
    if (dst_length > 0) dst[units] = WCHAR(cp > 0xFFFF ? '?' : cp);
    units++;
  }
  return units;
}

int WideCharToMultiByte(uint32_t code_page, DWORD, const WCHAR* src, int src_length, char* dst,
                        int dst_length, const char*, BOOL*) {
  if (!src || bad_buffer(dst, dst_length)) return 0;
  size_t n;
  if (src_length < 0) {
    n = xbox_wcslen(src) + 1;
  } else {
    n = size_t(src_length);
  }
  if (n == 0) return 0;
  size_t out = 0;
  for (size_t i = 0; i < n; i++) {
    WCHAR u = src[i];
    unsigned char seq[3];
    size_t len;
    // Each unit is encoded by itself, so three bytes are enough: 0x20AC gives E2 82 AC.
    if (code_page == W32_CP_UTF8 && u >= 0x80) {
      if (u < 0x800) {
        seq[0] = uint8_t(0xC0 | u >> 6);
        seq[1] = uint8_t(0x80 | (u & 0x3F));
        len = 2;
      } else {
        seq[0] = uint8_t(0xE0 | u >> 12);
        seq[1] = uint8_t(0x80 | (u >> 6 & 0x3F));
        seq[2] = uint8_t(0x80 | (u & 0x3F));
        len = 3;
      }
    } else {
      seq[0] = u < 256 ? uint8_t(u) : uint8_t('?');
      len = 1;
    }
    if (out + len > size_t(INT_MAX)) return 0;
    if (dst_length > 0) {
      // Checked for the whole sequence before copying, so a character is never split at the end of
      // dst.
      if (out + len > size_t(dst_length)) return 0;
      memcpy(dst + out, seq, len);
    }
    out += len;
  }
  return int(out);
}

int _stricmp(const char* a, const char* b) {
  if (!a || !b) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return INT_MAX;
  }
  return strcasecmp(a, b);
}

int _strnicmp(const char* a, const char* b, size_t n) {
  // With n of 0 the pointers are not looked at and the strings count as equal.
  if (n && (!a || !b)) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return INT_MAX;
  }
  return n ? strncasecmp(a, b, n) : 0;
}

size_t xbox_wcslen(const WCHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) n++;
  return n;
}

int xbox_wcsncmp(const WCHAR* a, const WCHAR* b, size_t n) {
  static const WCHAR kEmpty = 0;
  if (!a) a = &kEmpty;
  if (!b) b = &kEmpty;
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) return int(a[i]) - int(b[i]);
    if (!a[i]) break;
  }
  return 0;
}

WCHAR* xbox_wcscpy(WCHAR* dst, const WCHAR* src) {
  if (!dst) return dst;
  size_t n = xbox_wcslen(src);
  // The length is measured before anything moves, so src and dst may overlap. A null src has
  // length 0 and leaves dst empty.
  if (n) memmove(dst, src, n * sizeof(WCHAR));
  dst[n] = 0;
  return dst;
}

WCHAR* xbox_wcscat(WCHAR* dst, const WCHAR* src) {
  if (dst) xbox_wcscpy(dst + xbox_wcslen(dst), src);
  return dst;
}
