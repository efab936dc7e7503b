// File handles: a Win32Handle of type 8 around a POSIX descriptor. The last
// reference closes the descriptor (win32_handle_unref).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "runtime/win32_error_private.h"
#include "runtime/win32_io.h"

namespace {

constexpr size_t kNameBuffer = 1024;  // with the terminator

// A file record with one reference held for the caller, or null (invalid
// handle). The reference keeps the descriptor from being closed and reused
// under a read or write that is still running.
Win32Handle* ref_file(HANDLE h) {
  // win32_handle_get only filters the pseudo values 0, -1 and -2. Whether the record is still open
  // is decided by the try_ref that follows.
  Win32Handle* r = win32_handle_get(h);
  if (!r || !win32_handle_try_ref(r)) return nullptr;
  // The type is read only once the reference is held: until then a concurrent last close could
  // turn the record into W32_CLOSED and close its descriptor. A record of another kind gets its
  // reference back.
  if (r->type != W32_FILE || r->fd < 0) {
    win32_handle_unref(r);
    return nullptr;
  }
  return r;
}

// Holds the reference from ref_file for one scope, so early returns drop it too. Copying is
// deleted because two destructors would drop the same reference twice.
struct FileRef {
  Win32Handle* h;
  explicit FileRef(HANDLE handle) : h(ref_file(handle)) {}
  ~FileRef() {
    if (h) win32_handle_unref(h);
  }
  FileRef(const FileRef&) = delete;
  FileRef& operator=(const FileRef&) = delete;
};

// W32_OPEN_EXISTING takes the default branch and adds no flags. Read access with W32_CREATE_ALWAYS
// gives O_CREAT | O_TRUNC | O_RDWR, while read access with W32_OPEN_EXISTING gives plain O_RDONLY.
int open_flags(DWORD access, DWORD disposition) {
  int flags;
  switch (disposition) {
    case W32_CREATE_NEW:
      flags = O_CREAT | O_EXCL;
      break;
    case W32_CREATE_ALWAYS:
      flags = O_CREAT | O_TRUNC;
      break;
    case W32_OPEN_ALWAYS:
      flags = O_CREAT;
      break;
    case W32_TRUNCATE_EXISTING:
      flags = O_TRUNC;
      break;
    default:
      flags = 0;
      break;
  }
  bool write = access & (W32_GENERIC_WRITE | W32_GENERIC_ALL);
  bool read = access & (W32_GENERIC_READ | W32_GENERIC_ALL);
  if (write)
    flags |= read ? O_RDWR : O_WRONLY;
  else
    flags |= flags ? O_RDWR : O_RDONLY;  // creating or truncating needs write access
  return flags | O_CLOEXEC;
}

// One host read or write; interruption by our own preemption signals is not
// a failure.
template <typename Io>
BOOL transfer(HANDLE file, DWORD* done, Io io) {
  // Cleared before the handle is looked at, so a failed call reports 0 bytes.
  if (done) *done = 0;
  FileRef f(file);
  if (!f.h) {
    w32_set_error(W32_ERROR_INVALID_HANDLE);
    return 0;
  }
  ssize_t n;
  // A host call that fails with EINTR has moved no data, so repeating it neither loses nor doubles
  // bytes.
  do n = io(f.h->fd);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    w32_set_error(W32_ERROR_GEN_FAILURE);
    return 0;
  }
  // A short count is still success; a read at the end of the file returns 1 with 0 bytes done.
  if (done) *done = DWORD(n);
  return 1;
}

}  // namespace

HANDLE CreateFileA(const char* name, DWORD access, DWORD, void*, DWORD disposition, DWORD, HANDLE) {
  if (!name || disposition < W32_CREATE_NEW || disposition > W32_TRUNCATE_EXISTING) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  // A name cut to fit would open or create some other file.
  size_t length = strlen(name);
  // 1023 bytes plus the terminator just fit; a name of 1024 bytes is refused.
  if (length >= kNameBuffer) {
    w32_set_error(W32_ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  char host[kNameBuffer];
  for (size_t i = 0; i <= length; i++) host[i] = name[i] == '\\' ? '/' : name[i];
  int fd = open(host, open_flags(access, disposition), 0644);
  if (fd < 0) {
    w32_set_error(W32_ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // The handle keeps a copy of the name as the caller wrote it, backslashes included, not the
  // converted host path.
  return w32_open_handle(fd, name);
}

HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share, void* attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  char utf8[kNameBuffer];
  size_t out = 0;
  bool fits = true;
  for (size_t i = 0; name && name[i] && fits; i++) {
    WCHAR u = name[i];
    // Bytes needed in UTF-8. U+00E9 needs 2 and becomes C3 A9; U+20AC needs 3 and becomes E2 82
    // AC.
    size_t need = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    // The >= keeps one byte free for the terminator.
    if (out + need >= kNameBuffer) {
      fits = false;
      break;
    }
    if (need == 1) {
      utf8[out++] = char(u);
    } else if (need == 2) {
      utf8[out++] = char(0xC0 | u >> 6);
      utf8[out++] = char(0x80 | (u & 0x3F));
    } else {
      utf8[out++] = char(0xE0 | u >> 12);
      utf8[out++] = char(0x80 | (u >> 6 & 0x3F));
      utf8[out++] = char(0x80 | (u & 0x3F));
    }
  }
  // A null or overlong name turns into an empty one, which open() rejects, so the caller gets
  // W32_ERROR_FILE_NOT_FOUND instead of a file with a cut name.
  utf8[fits ? out : 0] = 0;
  return CreateFileA(utf8, access, share, attributes, disposition, flags, template_file);
}

BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* done, void*) {
  return transfer(file, done, [&](int fd) { return read(fd, buffer, length); });
}

BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* done, void*) {
  return transfer(file, done, [&](int fd) { return write(fd, buffer, length); });
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  FileRef f(file);
  struct stat st;
  if (!f.h || fstat(f.h->fd, &st) != 0) return 0xFFFFFFFF;
  // A 5 GiB file (0x140000000) gives 1 here and returns 0x40000000. Without size_high the upper
  // half is lost.
  if (size_high) *size_high = DWORD(uint64_t(st.st_size) >> 32);
  return DWORD(st.st_size);
}

BOOL GetFileSizeEx(HANDLE file, int64_t* size) {
  FileRef f(file);
  if (!f.h || !size) {
    w32_set_error(W32_ERROR_INVALID_HANDLE);
    return 0;
  }
  struct stat st;
  if (fstat(f.h->fd, &st) != 0) {
    w32_set_error(W32_ERROR_GEN_FAILURE);
    return 0;
  }
  *size = st.st_size;
  return 1;
}

BOOL FlushFileBuffers(HANDLE file) {
  FileRef f(file);
  if (!f.h) {
    w32_set_error(W32_ERROR_INVALID_HANDLE);
    return 0;
  }
  return fsync(f.h->fd) == 0;
}

HANDLE w32_open_handle(int fd, const char* path) {
  if (fd < 0) {
    w32_set_error(W32_ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  // The single reference belongs to the returned handle, and CloseHandle drops it, which closes
  // the descriptor once no call still holds another.
  Win32Handle* h = win32_handle_new(W32_FILE, 1);
  h->fd = fd;
  if (path && !(h->path = strdup(path))) abort();
  return h;
}

int w32_handle_fd(HANDLE file) {
  Win32Handle* h = win32_handle_get(file);
  // No reference is taken, so the caller has to keep the handle open for as long as it uses the
  // descriptor.
  return h && h->type == W32_FILE ? h->fd : -1;
}

const char* w32_handle_path(HANDLE file) {
  Win32Handle* h = win32_handle_get(file);
  return h && h->type == W32_FILE ? h->path : nullptr;
}
