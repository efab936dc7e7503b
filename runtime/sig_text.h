// Text for signal handlers and crash reports: formatted into a local buffer
// and written with write(2). No stdio, no allocation, no locks, so a thread
// stopped anywhere (inside malloc, holding the stdio lock) can still report.
#pragma once

#include <cstddef>
#include <cstdint>

class SigText {
 public:
  explicit SigText(int fd = 2) : fd_(fd) {}
  ~SigText() { flush(); }
  SigText(const SigText&) = delete;
  SigText& operator=(const SigText&) = delete;

  SigText& str(const char* s);
  // At most n characters of s (stops at a terminator).
  SigText& str(const char* s, size_t n);
  SigText& chr(char c);
  // Upper-case hexadecimal, zero-padded to width digits.
  SigText& hex(uint64_t v, int width = 0);
  // Lower-case hexadecimal without padding ("%lx").
  SigText& hex_lower(uint64_t v);
  // Decimal; a positive width right-aligns with spaces, a negative one
  // left-aligns ("%-4u").
  SigText& dec(uint64_t v, int width = 0);
  SigText& sdec(int64_t v, int width = 0);
  // Writes what is buffered; any later text starts a new buffer.
  void flush();

 private:
  SigText& num(uint64_t v, unsigned base, int width, char pad, bool upper, bool negative);
  int fd_;
  size_t len_ = 0;
  char buf_[512];
};

// write(2) of all bytes, retried over interruptions and short writes.
void sig_write_all(int fd, const void* data, size_t len);
