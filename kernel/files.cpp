// File services on host descriptors: open and create, read and write with
// positional calls straight into the caller's memory, information queries
// and sets, volume size, flush, attributes by name and delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "kernel/paths.h"
#include "kernel/paths_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

// Turns kernel-style file calls into POSIX calls and reports the outcome both as a return value
// and, where the caller gives one, in a status block filled through finish(). xbox_NtCreateFile is
// the way in: it resolves the name, picks the host flags and wraps the descriptor in a handle,
// from which the later calls get the descriptor back with w32_handle_fd. Reads and writes keep the
// descriptor's own offset current, because calls without an offset continue from it. Handles
// opened for writing in the data folder sit in a locked set until xbox_NtClose, and a separate
// atomic counts writes in progress.
void (*xbox_FileReadHook)(const char* path, int64_t position, uint32_t length) = nullptr;
void (*xbox_GuestDmaWriteHook)(void* host, uint32_t length) = nullptr;
uint32_t g_xbox_last_file_error = 0;

namespace {

enum : uint32_t {
  DISPOSITION_SUPERSEDE = 0,
  DISPOSITION_OPEN = 1,
  DISPOSITION_CREATE = 2,
  DISPOSITION_OPEN_IF = 3,
  DISPOSITION_OVERWRITE = 4,
  DISPOSITION_OVERWRITE_IF = 5,
  OPTION_DIRECTORY = 0x1,
  ACCESS_ANY_WRITE = 0x50010106,  // generic write/all, delete, write attributes, append, write data
  // Leaves out the delete and write-attributes bits of ACCESS_ANY_WRITE. A caller asking only for
  // those still gets a read-only descriptor, but is kept away from the mod copy.
  ACCESS_WRITE_DATA = 0x50000006,
  ACCESS_APPEND = 0x4,
  FILE_CREATED = 2,
  FILE_OPENED = 1,
};

constexpr uint64_t VOLUME_CAP = 0x123927400ull;  // the console's data partition
// Sizes are reported in units of 32 sectors of 512 bytes, 16384 bytes each. The query writes the
// same 32 and 512 into its record, so the three places must change together.
constexpr uint64_t VOLUME_UNIT = 32 * 512;

// Copies byte by byte because a record pointer need not be aligned for the value. The bytes land
// in host order.
void put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
void put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

// Fills the status block if there is one and hands the status back, so a caller can leave with one
// return statement. Information falls back to 0, which keeps failures from showing a stale byte
// count.
uint32_t finish(XboxIoStatusBlock* iosb, uint32_t status, uintptr_t information = 0) {
  if (iosb) {
    iosb->Status = status;
    iosb->Information = information;
  }
  return status;
}

// ENOTDIR covers both a file in the middle of a path and a directory open that met a plain file.
// Errors not listed collapse into the general failure. Pass errno before another call can
// overwrite it.
uint32_t status_of(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return XBOX_STATUS_ACCESS_DENIED;
    case ENOENT:
      return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOMEM:
      return XBOX_STATUS_NO_MEMORY;
    case EEXIST:
      return XBOX_STATUS_OBJECT_NAME_COLLISION;
    case ENOTDIR:
      return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
    default:
      return XBOX_STATUS_UNSUCCESSFUL;
  }
}

// Widens the path to one 32-bit word per byte. The unsigned cast stops sign extension: byte 0xC3
// is stored as 0x000000C3, not 0xFFFFFFC3. A long path is cut so that the closing zero still fits
// within XBOX_LAST_HOST_PATH words.
void record_last_path(const char* path) {
  uint32_t* out = xbox_LastHostPath();
  size_t i = 0;
  for (; path[i] && i + 1 < XBOX_LAST_HOST_PATH; ++i) out[i] = static_cast<unsigned char>(path[i]);
  out[i] = 0;
}

// Gives only the create and truncate part; the caller adds the access mode. OVERWRITE has no
// O_CREAT, so a missing file fails instead of appearing, and CREATE has O_EXCL, so an existing one
// fails with EEXIST. A plain open, like an unknown value, adds nothing.
int open_flags(uint32_t disposition) {
  switch (disposition) {
    case DISPOSITION_SUPERSEDE:
    case DISPOSITION_OVERWRITE_IF:
      return O_CREAT | O_TRUNC;
    case DISPOSITION_CREATE:
      return O_CREAT | O_EXCL;
    case DISPOSITION_OPEN_IF:
      return O_CREAT;
    case DISPOSITION_OVERWRITE:
      return O_TRUNC;
    default:
      return 0;
  }
}

// The four times, then (for the network-open and folder records) sizes.
void put_times(uint8_t* p, const struct stat& st) {
  put64(p, xbox_file_time(st.st_ctime));
  put64(p + 8, xbox_file_time(st.st_atime));
  put64(p + 16, xbox_file_time(st.st_mtime));
  put64(p + 24, xbox_file_time(st.st_mtime));
}

void put_network_open(uint8_t* p, const struct stat& st) {
  put_times(p, st);
  put64(p + 32, static_cast<uint64_t>(xbox_allocation_size(st.st_size)));
  put64(p + 40, static_cast<uint64_t>(st.st_size));
  put32(p + 48, xbox_file_attributes(st));
}

// Smallest buffer accepted for a class, and also the list of classes that can be queried: 0 means
// unsupported. A class added here needs its own case in xbox_NtQueryInformationFile, or it is
// answered as basic information.
uint32_t info_size(uint32_t info_class) {
  switch (info_class) {
    case XBOX_FILE_POSITION_INFORMATION:
      return 8;
    case XBOX_FILE_NETWORK_OPEN_INFORMATION:
      return 56;
    case XBOX_FILE_STANDARD_INFORMATION:
      return 24;
    case XBOX_FILE_BASIC_INFORMATION:
      return 40;
    default:
      return 0;
  }
}

}  // namespace

namespace {
// Guest files open for writing in the data folder, from create to close: a
// save is several calls, and the shell must not end the process between them.
std::mutex s_writers_mu;
// Keyed by handle, so two opens of one file count twice, and closing a handle that was not counted
// changes nothing. Guarded by s_writers_mu.
std::unordered_set<HANDLE> s_writers;

// The character after the prefix must be a slash: with the folder "/data", "/data/a" counts but
// "/database/a" does not. With a null or empty data folder nothing is counted.
void count_open_for_writing(HANDLE h, const char* path) {
  const char* data = xbox_data_folder();
  const size_t n = data ? strlen(data) : 0;
  if (n == 0 || strncmp(path, data, n) != 0 || path[n] != '/') return;
  std::lock_guard<std::mutex> lock(s_writers_mu);
  s_writers.insert(h);
}
}  // namespace

int xbox_FilesOpenForWriting(void) {
  std::lock_guard<std::mutex> lock(s_writers_mu);
  return static_cast<int>(s_writers.size());
}

uint32_t xbox_NtCreateFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                           XboxIoStatusBlock* iosb, const int64_t*, uint32_t, uint32_t, uint32_t disposition,
                           uint32_t options) {
  // The handle is cleared before anything else can fail, so a caller that ignores the status finds
  // null rather than an old value.
  if (!out) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  *out = nullptr;
  char path[XBOX_PATH_MAX];
  if (!xbox_object_host_path(attributes, path)) {
    static LogBudget budget(16);
    if (budget.take()) xbox_log(0, "FILE", "NtCreateFile: path translation failed");
    return finish(iosb, XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
  }
  // Follows whichever file is really opened, the game's or its mod copy. The handle's path, the
  // recorded last path and the data-folder test all use it, and set_disposition later relies on
  // the handle's path to recognise a mod file.
  const char* opened = path;
  char mod[XBOX_PATH_MAX];
  int fd;
  bool write = false;
  if (options & OPTION_DIRECTORY) {
    fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Only a missing folder is created, and only for the two dispositions that allow it. The
    // result of mkdir is not checked because the second open decides: it also succeeds if someone
    // else made the folder in between.
    if (fd < 0 && errno == ENOENT && (disposition == DISPOSITION_CREATE || disposition == DISPOSITION_OPEN_IF)) {
      mkdir(path, 0755);
      fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
  } else {
    int flags = open_flags(disposition);
    // The mod copy is used only for a plain open without any write-type access, so saves and
    // deletes go to the file that was named.
    if (disposition == DISPOSITION_OPEN && !(access & ACCESS_ANY_WRITE) && xbox_mod_path(path, mod, sizeof(mod))) {
      opened = mod;
      static LogBudget budget(32);
      uint64_t count = 0;
      if (budget.take(&count)) vxm_log("  [MODS] %s (#%llu)\n", mod, (unsigned long long)count);
    }
    // Creating or truncating forces a writable descriptor even when the caller asked only to read,
    // since O_TRUNC together with O_RDONLY is undefined in POSIX. OPEN_IF with read access
    // therefore opens O_RDWR and counts as a writer.
    write = (access & ACCESS_WRITE_DATA) || (flags & (O_CREAT | O_TRUNC));
    flags |= write ? O_RDWR : O_RDONLY;
    if (access & ACCESS_APPEND) flags |= O_APPEND;
    fd = open(opened, flags | O_CLOEXEC, 0644);
  }
  if (fd < 0) return finish(iosb, status_of(errno));
  HANDLE h = w32_open_handle(fd, opened);
  if (h == INVALID_HANDLE_VALUE) return finish(iosb, XBOX_STATUS_INSUFFICIENT_RESOURCES);
  record_last_path(opened);
  if (write) count_open_for_writing(h, opened);
  *out = h;
  return finish(iosb, XBOX_STATUS_SUCCESS, disposition == DISPOSITION_CREATE ? FILE_CREATED : FILE_OPENED);
}

uint32_t xbox_IoCreateFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                           XboxIoStatusBlock* iosb, const int64_t* allocation, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options) {
  return xbox_NtCreateFile(out, access, attributes, iosb, allocation, file_attributes, share, disposition,
                           options);
}

// Goes through the create path with the plain open disposition, so it does not create or truncate,
// and read-only opens can be redirected to a mod file.
uint32_t xbox_NtOpenFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                         XboxIoStatusBlock* iosb, uint32_t share, uint32_t options) {
  return xbox_NtCreateFile(out, access, attributes, iosb, nullptr, 0, share, DISPOSITION_OPEN, options);
}

uint32_t xbox_NtReadFile(HANDLE file, HANDLE event, void*, void*, XboxIoStatusBlock* iosb, void* buffer,
                         uint32_t length, const int64_t* offset) {
  if (!iosb) return XBOX_STATUS_INVALID_PARAMETER;
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_INVALID_HANDLE);
  if (length && !buffer) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  // A missing or negative offset means the descriptor's current position. On something that cannot
  // seek, lseek gives -1 and the read is refused below.
  const int64_t position = offset && *offset >= 0 ? *offset : lseek(fd, 0, SEEK_CUR);
  if (position < 0) return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
  // Both hooks run before any byte arrives and get the requested length, which can be more than is
  // finally read.
  if (xbox_FileReadHook) xbox_FileReadHook(w32_handle_path(file), position, length);
  if (xbox_GuestDmaWriteHook) xbox_GuestDmaWriteHook(buffer, length);
  uint32_t done = 0;
  // Goes on after short reads until the request is filled or the file ends. With 1000 bytes left
  // and a length of 4096, the first pread gives 1000, the next gives 0, and the call succeeds with
  // 1000.
  while (done < length) {
    const ssize_t n = pread(fd, static_cast<uint8_t*>(buffer) + done, length - done, position + done);
    if (n == 0) break;
    if (n > 0) {
      done += static_cast<uint32_t>(n);
      continue;
    }
    if (errno == EINTR || errno == EAGAIN) continue;
    // An error after some data counts as a short read, so the bytes already delivered are reported
    // and not lost.
    if (done > 0) break;
    static LogBudget budget(16);
    if (budget.take()) vxm_log("[FILE] read of %u at %lld failed: errno %d\n", length, (long long)position, errno);
    return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
  }
  // pread leaves the descriptor's offset alone, so it is moved here; the next read without an
  // offset depends on it.
  lseek(fd, position + done, SEEK_SET);
  // End of file is reported only when nothing was read for a non-zero length. A zero-length read
  // succeeds.
  if (length && done == 0) return finish(iosb, XBOX_STATUS_END_OF_FILE);
  if (event) SetEvent(event);
  return finish(iosb, XBOX_STATUS_SUCCESS, done);
}

namespace {
std::atomic<int> s_writes_in_flight{0};
// Counts by scope, so each return path of xbox_NtWriteFile, early failures included, takes its
// count back.
struct WriteInFlight {
  WriteInFlight() { s_writes_in_flight.fetch_add(1); }
  ~WriteInFlight() { s_writes_in_flight.fetch_sub(1); }
};
}  // namespace

int xbox_FileWritesInFlight(void) { return s_writes_in_flight.load(); }

uint32_t xbox_NtWriteFile(HANDLE file, HANDLE event, void*, void*, XboxIoStatusBlock* iosb, const void* buffer,
                          uint32_t length, const int64_t* offset) {
  WriteInFlight counted;
  if (!iosb) return XBOX_STATUS_INVALID_PARAMETER;
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_INVALID_HANDLE);
  if (length && !buffer) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  // A non-negative offset moves the descriptor first and write then advances it, so a later call
  // without an offset continues after these bytes.
  if (offset && *offset >= 0 && lseek(fd, *offset, SEEK_SET) < 0) return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
  ssize_t n;
  do {
    n = write(fd, buffer, length);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
  if (event) SetEvent(event);
  return finish(iosb, XBOX_STATUS_SUCCESS, static_cast<uintptr_t>(n));
}

uint32_t xbox_NtClose(HANDLE handle) {
  if (!handle || handle == INVALID_HANDLE_VALUE) return XBOX_STATUS_INVALID_HANDLE;
  // The folder context and the writer entry are dropped while the handle is still open. After
  // CloseHandle the same value could belong to a new open, and late cleanup would remove that
  // one's state.
  xbox_DirContextRelease(handle);
  {
    std::lock_guard<std::mutex> lock(s_writers_mu);
    s_writers.erase(handle);
  }
  CloseHandle(handle);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtQueryInformationFile(HANDLE file, XboxIoStatusBlock* iosb, void* buffer, uint32_t length,
                                     uint32_t info_class) {
  if (!buffer || !iosb) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_INVALID_HANDLE);
  const uint32_t size = info_size(info_class);
  if (size == 0) {
    xbox_log(1, "FILE", "NtQueryInformationFile: unhandled class %u", info_class);
    return finish(iosb, XBOX_STATUS_NOT_IMPLEMENTED);
  }
  if (length < size) return finish(iosb, XBOX_STATUS_INFO_LENGTH_MISMATCH);
  auto* p = static_cast<uint8_t*>(buffer);
  // Answered from the descriptor's offset alone, before the fstat the other classes need.
  if (info_class == XBOX_FILE_POSITION_INFORMATION) {
    const off_t at = lseek(fd, 0, SEEK_CUR);
    if (at < 0) return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
    put64(p, static_cast<uint64_t>(at));
    return finish(iosb, XBOX_STATUS_SUCCESS, size);
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return finish(iosb, XBOX_STATUS_UNSUCCESSFUL);
  switch (info_class) {
    case XBOX_FILE_NETWORK_OPEN_INFORMATION:
      put_network_open(p, st);
      break;
    case XBOX_FILE_STANDARD_INFORMATION:
      put64(p, static_cast<uint64_t>(xbox_allocation_size(st.st_size)));
      put64(p + 8, static_cast<uint64_t>(st.st_size));
      put32(p + 16, static_cast<uint32_t>(st.st_nlink));
      p[20] = 0;
      p[21] = S_ISDIR(st.st_mode) ? 1 : 0;
      break;
    default:  // basic
      put_times(p, st);
      put32(p + 32, xbox_file_attributes(st));
      break;
  }
  return finish(iosb, XBOX_STATUS_SUCCESS, size);
}

namespace {

uint32_t set_disposition(HANDLE file, const uint8_t* p) {
  const char* path = w32_handle_path(file);
  // A mod file stands in for a game file; deleting it would remove the mod.
  if (p[0] == 0 || !path || xbox_mod_owned(path)) return XBOX_STATUS_SUCCESS;
  // unlink refuses a directory with EISDIR on Linux and EPERM on other POSIX systems, so both lead
  // to rmdir, which removes only an empty folder.
  if (unlink(path) != 0 && (errno == EISDIR || errno == EPERM)) rmdir(path);
  return XBOX_STATUS_SUCCESS;
}

}  // namespace

uint32_t xbox_NtSetInformationFile(HANDLE file, XboxIoStatusBlock* iosb, const void* buffer, uint32_t length,
                                   uint32_t info_class) {
  if (!buffer || !iosb) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_INVALID_HANDLE);
  const auto* p = static_cast<const uint8_t*>(buffer);
  int64_t value = 0;
  switch (info_class) {
    case XBOX_FILE_BASIC_INFORMATION:
      return finish(iosb, XBOX_STATUS_SUCCESS);
    case XBOX_FILE_DISPOSITION_INFORMATION:
      if (length < 1) return finish(iosb, XBOX_STATUS_INFO_LENGTH_MISMATCH);
      return finish(iosb, set_disposition(file, p));
    case XBOX_FILE_POSITION_INFORMATION:
    case XBOX_FILE_ALLOCATION_INFORMATION:
    case XBOX_FILE_END_OF_FILE_INFORMATION:
      if (length < 8) return finish(iosb, XBOX_STATUS_INFO_LENGTH_MISMATCH);
      memcpy(&value, p, 8);
      break;
    default:
      vxm_log("  [FILE] NtSetInformationFile: unhandled class %u\n", info_class);
      return finish(iosb, XBOX_STATUS_NOT_IMPLEMENTED);
  }
  bool ok = true;
  if (info_class == XBOX_FILE_POSITION_INFORMATION) {
    ok = lseek(fd, value, SEEK_SET) >= 0;
  } else if (info_class == XBOX_FILE_END_OF_FILE_INFORMATION) {
    ok = ftruncate(fd, value) == 0;
  } else {
    // An allocation size can shorten the file but not lengthen it. For a 10000-byte file, 4096
    // cuts it to 4096 bytes, while 16384 changes nothing and still succeeds.
    struct stat st;
    if (fstat(fd, &st) == 0 && value >= 0 && value < st.st_size) ok = ftruncate(fd, value) == 0;
  }
  return finish(iosb, ok ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL);
}

uint32_t xbox_NtQueryVolumeInformationFile(HANDLE file, XboxIoStatusBlock* iosb, void* buffer, uint32_t length,
                                           uint32_t info_class) {
  if (!buffer || !iosb) return finish(iosb, XBOX_STATUS_INVALID_PARAMETER);
  if (info_class != XBOX_FILE_FS_SIZE_INFORMATION) {
    xbox_log(1, "FILE", "NtQueryVolumeInformationFile: unhandled class %u", info_class);
    return finish(iosb, XBOX_STATUS_NOT_IMPLEMENTED);
  }
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_INVALID_HANDLE);
  if (length < 24) return finish(iosb, XBOX_STATUS_INFO_LENGTH_MISMATCH);
  uint64_t total = 0x100000, available = 0x80000;
  struct statvfs vfs;
  if (fstatvfs(fd, &vfs) == 0) {
    // The total is capped first and the free space then held to it, so free never exceeds total. A
    // 500 GB disk with 100 GB free reports 298569 units for both, which is VOLUME_CAP / 16384
    // rounded down.
    uint64_t bytes = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_blocks;
    if (bytes > VOLUME_CAP) bytes = VOLUME_CAP;
    uint64_t free_bytes = static_cast<uint64_t>(vfs.f_frsize) * vfs.f_bavail;
    if (free_bytes > bytes) free_bytes = bytes;
    total = bytes / VOLUME_UNIT;
    available = free_bytes / VOLUME_UNIT;
  }
  auto* p = static_cast<uint8_t*>(buffer);
  put64(p, total);
  put64(p + 8, available);
  put32(p + 16, 32);
  put32(p + 20, 512);
  return finish(iosb, XBOX_STATUS_SUCCESS, 24);
}

// Any other handle (the DVD device among them) has nothing to flush: 0. A
// file whose data did not reach the disk is still reported.
uint32_t xbox_NtFlushBuffersFile(HANDLE file, XboxIoStatusBlock* iosb) {
  const int fd = w32_handle_fd(file);
  if (fd < 0) return finish(iosb, XBOX_STATUS_SUCCESS);
  return finish(iosb, fsync(fd) == 0 ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL);
}

// Works by name without opening a handle. No length is passed, so the caller must provide room for
// the whole network-open record.
uint32_t xbox_NtQueryFullAttributesFile(const XboxHostObjectAttributes* attributes, void* record) {
  if (!record) return XBOX_STATUS_INVALID_PARAMETER;
  char path[XBOX_PATH_MAX];
  if (!xbox_object_host_path(attributes, path)) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  struct stat st;
  if (stat(path, &st) != 0) return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
  put_network_open(static_cast<uint8_t*>(record), st);
  return XBOX_STATUS_SUCCESS;
}

uint32_t xbox_NtDeleteFile(const XboxHostObjectAttributes* attributes) {
  char path[XBOX_PATH_MAX];
  if (!xbox_object_host_path(attributes, path)) return XBOX_STATUS_OBJECT_PATH_NOT_FOUND;
  // Tries the name as a file, then as an empty folder. If both fail, the answer is name not found,
  // whatever errno says.
  if (unlink(path) == 0 || rmdir(path) == 0) return XBOX_STATUS_SUCCESS;
  return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
}

uint32_t xbox_LastFileError(void) { return g_xbox_last_file_error; }
