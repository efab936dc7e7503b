// Test kit: whether a byte of this process's memory can be read or written,
// asked through the kernel, which answers EFAULT instead of faulting.
#pragma once

#include <unistd.h>

#include <cstring>

namespace testkit {

inline bool page_readable(const void* p) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const bool ok = write(fds[1], p, 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

// Writes the byte's own value back.
inline bool page_writable(void* p) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  unsigned char byte = 0;
  if (page_readable(p)) memcpy(&byte, p, 1);
  const bool ok = write(fds[1], &byte, 1) == 1 && read(fds[0], p, 1) == 1;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

}  // namespace testkit
