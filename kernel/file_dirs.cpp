// Folder listings: one entry per call from a directory stream kept per
// handle, matched against the caller's wildcard pattern ignoring case.
//
// Host folders can read empty or fail for a moment (network and FUSE file
// systems); a listing retries a few times before it reports the end.
#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "kernel/paths.h"
#include "kernel/paths_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"

namespace {

constexpr uint32_t RETRIES = 5;
constexpr useconds_t RETRY_WAIT_US = 2000;
constexpr uint32_t ENTRY_HEADER = 64;  // the name follows the fixed fields
constexpr int64_t LARGEST_FILE = 0x7FFFFFFF;

struct DirectoryContext {
  HANDLE handle;  // key; null: free
  DIR* stream;
  char pattern[64];
  uint32_t names_read;  // since the stream was (re)opened
  uint32_t retries;
};

struct Listings {
  std::mutex lock;
  DirectoryContext contexts[XBOX_DIR_CONTEXTS];
};
Listings s;

LogBudget s_retry_budget(16);

// Opens the folder, riding out errors other than a missing entry or a file
// in the folder's place.
bool open_stream(DirectoryContext& c, const char* path) {
  for (uint32_t attempt = 0;; ++attempt) {
    c.stream = opendir(path);
    if (c.stream) return true;
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || attempt >= RETRIES) return false;
    if (s_retry_budget.take()) vxm_log("[FILE] opening the folder %s failed (errno %d), again\n", path, error);
    usleep(RETRY_WAIT_US);
  }
}

void free_context(DirectoryContext& c) {
  if (c.stream) closedir(c.stream);
  c = DirectoryContext{};
}

DirectoryContext* context_for(HANDLE h) {
  DirectoryContext* free_slot = nullptr;
  for (DirectoryContext& c : s.contexts) {
    if (c.handle == h) return &c;
    if (!c.handle && !free_slot) free_slot = &c;
  }
  if (free_slot) free_slot->handle = h;
  return free_slot;
}

// The folder entry record in `entry` (ENTRY_HEADER bytes, then the name).
uint32_t fill_entry(uint8_t* entry, const char* folder, const char* name) {
  char full[PATH_MAX], mod[XBOX_PATH_MAX];
  snprintf(full, sizeof(full), "%s/%s", folder, name);
  struct stat st;
  const bool have = (xbox_mod_path(full, mod, sizeof(mod)) && stat(mod, &st) == 0) || stat(full, &st) == 0;
  uint64_t times[4], size = 0, allocation = 0;
  uint32_t attributes = 0x01;
  if (have) {
    times[0] = xbox_file_time(st.st_ctime);
    times[1] = xbox_file_time(st.st_atime);
    times[2] = times[3] = xbox_file_time(st.st_mtime);
    size = static_cast<uint64_t>(st.st_size);
    allocation = static_cast<uint64_t>(xbox_allocation_size(st.st_size));
    attributes = xbox_file_attributes(st);
  } else {
    for (uint64_t& t : times) t = W32_FILETIME_UNIX_EPOCH;
  }
  const uint32_t length = static_cast<uint32_t>(strlen(name));
  memset(entry, 0, ENTRY_HEADER);
  memcpy(entry + 8, times, sizeof(times));
  memcpy(entry + 40, &size, 8);
  memcpy(entry + 48, &allocation, 8);
  memcpy(entry + 56, &attributes, 4);
  memcpy(entry + 60, &length, 4);
  memcpy(entry + ENTRY_HEADER, name, length);
  return length;
}

bool too_large(const char* folder, const char* name) {
  char full[PATH_MAX];
  snprintf(full, sizeof(full), "%s/%s", folder, name);
  struct stat st;
  return stat(full, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > LARGEST_FILE;
}

// The next matching name of the context's stream, or false at the end of
// the listing (the context is freed then).
bool next_entry(DirectoryContext& c, const char* path, uint8_t* entry, uint32_t* name_length) {
  for (;;) {
    errno = 0;
    if (dirent* e = readdir(c.stream)) {
      const char* name = e->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (c.names_read == 0 && c.retries > 0 && s_retry_budget.take())
        vxm_log("[FILE] listing %s gave names at reading %u\n", path, c.retries + 1);
      ++c.names_read;
      if (fnmatch(c.pattern, name, FNM_CASEFOLD) != 0 || too_large(path, name)) continue;
      *name_length = fill_entry(entry, path, name);
      return true;
    }
    const int error = errno;
    if ((error == 0 && c.names_read > 0) || c.retries >= RETRIES) break;
    if (error != 0 && s_retry_budget.take())
      vxm_log("[FILE] listing %s failed (errno %d), again\n", path, error);
    ++c.retries;
    usleep(RETRY_WAIT_US);
    if (c.names_read == 0) {
      closedir(c.stream);
      c.stream = nullptr;
      if (!open_stream(c, path)) break;
    }
  }
  free_context(c);
  return false;
}

}  // namespace

uint32_t xbox_NtQueryDirectoryFile(HANDLE file, HANDLE, void*, void*, XboxIoStatusBlock* iosb, void* buffer,
                                   uint32_t length, uint32_t info_class, const XboxHostString* pattern,
                                   uint8_t restart) {
  if (!buffer || !iosb) return XBOX_STATUS_INVALID_PARAMETER;
  iosb->Information = 0;
  auto fail = [iosb](uint32_t status) {
    iosb->Status = status;
    return status;
  };
  if (info_class != XBOX_FILE_DIRECTORY_INFORMATION) return fail(XBOX_STATUS_INVALID_INFO_CLASS);
  const char* path = w32_handle_path(file);
  if (w32_handle_fd(file) < 0) return fail(XBOX_STATUS_INVALID_HANDLE);
  // The fixed part must fit before an entry is taken from the stream, or
  // the entry would be lost.
  if (length < ENTRY_HEADER) return fail(XBOX_STATUS_INFO_LENGTH_MISMATCH);

  uint8_t entry[ENTRY_HEADER + 256];
  uint32_t name_length = 0;
  {
    std::lock_guard<std::mutex> hold(s.lock);
    DirectoryContext* c = context_for(file);
    if (!c) return fail(XBOX_STATUS_INSUFFICIENT_RESOURCES);
    if (restart || !c->stream) {
      if (c->stream) closedir(c->stream);
      c->stream = nullptr;
      if (!path) {
        free_context(*c);
        return fail(XBOX_STATUS_UNSUCCESSFUL);
      }
      if (!open_stream(*c, path)) return fail(XBOX_STATUS_NO_MORE_FILES);
      c->names_read = 0;
      c->retries = 0;
      size_t n = 0;
      if (pattern && pattern->Buffer && pattern->Length) {
        n = strnlen(pattern->Buffer, pattern->Length < 63 ? pattern->Length : 63);
        memcpy(c->pattern, pattern->Buffer, n);
      }
      if (n == 0) c->pattern[n++] = '*';
      c->pattern[n] = '\0';
    }
    if (!next_entry(*c, path, entry, &name_length)) return fail(XBOX_STATUS_NO_MORE_FILES);
  }
  memset(buffer, 0, length);
  const uint32_t whole = ENTRY_HEADER + name_length;
  memcpy(buffer, entry, whole <= length ? whole : ENTRY_HEADER);
  iosb->Status = XBOX_STATUS_SUCCESS;
  iosb->Information = whole;
  return XBOX_STATUS_SUCCESS;
}

void xbox_DirContextRelease(HANDLE handle) {
  if (!handle) return;
  std::lock_guard<std::mutex> hold(s.lock);
  for (DirectoryContext& c : s.contexts)
    if (c.handle == handle) free_context(c);
}
