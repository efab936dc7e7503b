/*
 * Collects text in a fixed member buffer and passes it to write(2) when that fills or flush runs.
 * Numbers are built in num, and all output goes through chr, which makes room before storing.
 */
#include "runtime/sig_text.h"

#include <errno.h>
#include <unistd.h>

void sig_write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    // Any other error, or a zero return, drops the remaining bytes, so a dead descriptor cannot
    // loop forever.
    if (n <= 0) return;
    p += n;
    len -= static_cast<size_t>(n);
  }
}

SigText& SigText::chr(char c) {
  if (len_ == sizeof(buf_)) flush();
  buf_[len_++] = c;
  return *this;
}

SigText& SigText::str(const char* s) { return str(s, SIZE_MAX); }

SigText& SigText::str(const char* s, size_t n) {
  if (!s) s = "(null)";
  for (size_t i = 0; i < n && s[i]; ++i) chr(s[i]);
  return *this;
}

SigText& SigText::num(uint64_t v, unsigned base, int width, char pad, bool upper, bool negative) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  // Bases 10 and 16 need at most 20 digits, leaving room for a sign; base 2 would overflow.
  char tmp[24];
  int n = 0;
  do {
    tmp[n++] = digits[v % base];
    v /= base;
  } while (v);
  // Digits are stored in reverse, so the sign goes last and counts toward width: -5 at width 4
  // gives two spaces, then -5.
  if (negative) tmp[n++] = '-';
  for (int i = n; i < width; ++i) chr(pad);
  while (n > 0) chr(tmp[--n]);
  return *this;
}

SigText& SigText::hex(uint64_t v, int width) { return num(v, 16, width, '0', true, false); }
SigText& SigText::hex_lower(uint64_t v) { return num(v, 16, 0, '0', false, false); }

SigText& SigText::dec(uint64_t v, int width) {
  if (width >= 0) return num(v, 10, width, ' ', false, false);
  // Left alignment counts the digits first.
  int digits = 1;
  for (uint64_t t = v; t >= 10; t /= 10) ++digits;
  num(v, 10, 0, ' ', false, false);
  for (int i = digits; i < -width; ++i) chr(' ');
  return *this;
}

SigText& SigText::sdec(int64_t v, int width) {
  const bool neg = v < 0;
  // Negating as unsigned keeps INT64_MIN defined, with magnitude 2^63.
  const uint64_t mag = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  if (width < 0) {
    int digits = neg ? 2 : 1;
    for (uint64_t t = mag; t >= 10; t /= 10) ++digits;
    num(mag, 10, 0, ' ', false, neg);
    for (int i = digits; i < -width; ++i) chr(' ');
    return *this;
  }
  return num(mag, 10, width, ' ', false, neg);
}

void SigText::flush() {
  if (len_) sig_write_all(fd_, buf_, len_);
  len_ = 0;
}
