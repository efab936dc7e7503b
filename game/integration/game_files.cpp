// Game files read straight from the host: the lookup of a game file (mods
// folder first) and the one AFS reader, whose users differ only in the rules
// of their row.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "kernel/paths.h"

namespace {

constexpr uint32_t AFS_MAGIC = 0x00534641;  // "AFS\0"
constexpr uint32_t AFS_MAX_MEMBERS = 4096;
constexpr uint32_t AFS_NAME_BYTES = 32;
constexpr uint32_t AFS_ENTRY_BYTES = 48;
constexpr uint32_t XPR_MAGIC = 0x30525058;  // "XPR0"

// With either MODS_THEN value, a mod file that is found but cannot be opened falls through to the
// game folder. FILE_PATH takes the one path vxm_game_file_path returns, so a failed open there
// ends the lookup.
enum Lookup { MODS_THEN_HUD_DIR, MODS_THEN_FILE_PATH, FILE_PATH };

struct ReaderRow {
  Lookup lookup;
  bool directory_check;  // the directory pair's size must hold N entries
  uint32_t min_size, max_size;
  bool sheet;      // the member must begin with "XPR0"
  bool last_wins;  // the last of two namesakes, not the first
};

// Rows are indexed by the reader number, so their order must follow the VXM_AFS_ values. The
// static_assert below checks the count, not the order.
constexpr ReaderRow kReaders[] = {
    /* VXM_AFS_HUD   */ {MODS_THEN_HUD_DIR, false, 128, 4u << 20, false, false},
    /* VXM_AFS_QUICK */ {MODS_THEN_FILE_PATH, true, 128, 4u << 20, true, false},
    /* VXM_AFS_TOUCH */ {FILE_PATH, false, 128, 4u << 20, true, false},
    /* VXM_AFS_VOICE */ {FILE_PATH, false, 1, 8u << 20, false, true},
};
static_assert(sizeof kReaders / sizeof kReaders[0] == VXM_AFS_VOICE + 1);

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

int open_read(const char* path) { return open(path, O_RDONLY | O_CLOEXEC); }

// The steps of vxm_game_file_path after the mods folder.
int32_t folder_path(const char* name, char* out, size_t capacity) {
  const char* folder = game::quick_game_dir();
  // An empty folder means none was set; going on would build a path from the root of the host's
  // file system.
  if (!folder[0]) return 0;
  const int n = snprintf(out, capacity, "%s/%s", folder, name);
  // A cut path would name some other file.
  if (n < 0 || size_t(n) >= capacity) return 0;
  struct stat st;
  if (stat(out, &st) == 0) return 1;
  // The exact spelling is missing, so the folder is searched for a name that differs in case,
  // since the host's file system may tell case apart. If the folder can't be listed, the exact
  // path still goes back with 1: the result means a path was built, not that the file exists.
  DIR* dir = opendir(folder);
  if (!dir) return 1;
  while (const dirent* e = readdir(dir)) {
    if (strcasecmp(e->d_name, name) != 0) continue;
    const int m = snprintf(out, capacity, "%s/%s", folder, e->d_name);
    // The longer write failed and left a cut path in out, so the exact spelling is written back.
    if (m < 0 || size_t(m) >= capacity) snprintf(out, capacity, "%s/%s", folder, name);
    break;
  }
  closedir(dir);
  return 1;
}

int open_archive(Lookup lookup, const char* archive) {
  char path[game::GAME_DIR_BYTES + 128];
  // FILE_PATH skips this step because vxm_game_file_path asks for the mod file itself.
  if (lookup != FILE_PATH && xbox_mod_file(archive, path, sizeof path)) {
    const int fd = open_read(path);
    if (fd >= 0) return fd;
  }
  if (lookup == MODS_THEN_HUD_DIR) {
    if (!game::hud_game_dir()[0]) return -1;
    const int n = snprintf(path, sizeof path, "%s/%s", game::hud_game_dir(), archive);
    return n < 0 || size_t(n) >= sizeof path ? -1 : open_read(path);
  }
  const int32_t found = lookup == FILE_PATH ? vxm_game_file_path(archive, path, sizeof path)
                                            : folder_path(archive, path, sizeof path);
  return found ? open_read(path) : -1;
}

// Reads the whole length or fails. pread may return less than asked, so the loop goes on from
// where it stopped; end of file counts as failure. The file position is not used, so calls may
// come in any order.
bool read_at(int fd, void* buffer, size_t length, uint64_t offset) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = pread(fd, p, length, off_t(offset));
    if (n <= 0) return false;
    p += n, offset += uint64_t(n), length -= size_t(n);
  }
  return true;
}

// Where a member lies: found, or why not.
struct Place {
  int32_t status;
  uint32_t offset, size;
};

// Reads the table and directory only, never the archive's members.
Place find_member(int fd, const ReaderRow& row, const char* member) {
  // The file starts with the magic and the member count, followed by count + 1 pairs of offset and
  // size. The extra pair at the end places the directory of names. With 3 members the pairs take
  // 32 bytes from file offset 8, and the directory's pair is at byte 24 of the buffer.
  uint8_t head[8];
  if (!read_at(fd, head, 8, 0) || le32(head) != AFS_MAGIC) return {VXM_AFS_NOT_FOUND, 0, 0};
  const uint32_t count = le32(head + 4);
  if (count < 1 || count > AFS_MAX_MEMBERS) return {VXM_AFS_NOT_FOUND, 0, 0};
  // The limit on count keeps these products small: at most 32776 bytes of pairs and 196608 bytes
  // of names.
  uint8_t* pairs = static_cast<uint8_t*>(malloc(8 * (count + 1)));
  uint8_t* names = static_cast<uint8_t*>(malloc(AFS_ENTRY_BYTES * count));
  Place place{VXM_AFS_NOT_FOUND, 0, 0};
  const uint8_t* directory = pairs ? pairs + 8 * count : nullptr;
  if (pairs && names && read_at(fd, pairs, 8 * (count + 1), 8) &&
      (!row.directory_check || le32(directory + 4) >= AFS_ENTRY_BYTES * count) &&
      read_at(fd, names, AFS_ENTRY_BYTES * count, le32(directory))) {
    int64_t hit = -1;
    for (uint32_t i = 0; i < count; ++i) {
      // A name that fills its 32 bytes needs no terminator. A longer request is compared on its
      // first 32 characters, and case counts.
      if (strncmp(member, reinterpret_cast<const char*>(names + AFS_ENTRY_BYTES * i), AFS_NAME_BYTES) != 0)
        continue;
      hit = i;
      if (!row.last_wins) break;
    }
    if (hit >= 0) {
      const uint32_t offset = le32(pairs + 8 * hit), size = le32(pairs + 8 * hit + 4);
      // A size outside the row's range leaves the status at not found; another namesake is not
      // tried.
      if (size >= row.min_size && size <= row.max_size) place = {VXM_AFS_OK, offset, size};
    }
  }
  free(pairs);
  free(names);
  return place;
}

}  // namespace

// On 1, out holds a path that may still fail to open. On 0, don't use out: it may hold a cut path.
int32_t vxm_game_file_path(const char* name, char* out, size_t capacity) {
  if (!name || !out || capacity == 0) return 0;
  if (xbox_mod_file(name, out, capacity)) return 1;
  return folder_path(name, out, capacity);
}

// Returns a malloc'd copy that the caller must free, or null with the reason in status. size is
// written on success alone, and both size and status may be null.
uint8_t* vxm_afs_read(int32_t reader, const char* archive, const char* member, uint32_t* size, int32_t* status) {
  int32_t dummy;
  if (!status) status = &dummy;
  *status = VXM_AFS_NOT_FOUND;
  if (reader < 0 || reader > VXM_AFS_VOICE || !archive || !member) return nullptr;
  const ReaderRow& row = kReaders[reader];
  const int fd = open_archive(row.lookup, archive);
  if (fd < 0) return nullptr;
  Place place = find_member(fd, row, member);
  struct stat st;
  // In 64 bits: a member that wraps past 4 GiB is refused, not read short.
  if (place.status == VXM_AFS_OK &&
      (fstat(fd, &st) != 0 || uint64_t(place.offset) + place.size > uint64_t(st.st_size)))
    place.status = VXM_AFS_READ_FAILED;
  uint8_t* data = nullptr;
  if (place.status == VXM_AFS_OK) {
    data = static_cast<uint8_t*>(malloc(place.size));
    // Running out of memory is reported as not found, so that status does not prove the member is
    // absent.
    if (!data) place.status = VXM_AFS_NOT_FOUND;
    else if (!read_at(fd, data, place.size, place.offset)) place.status = VXM_AFS_READ_FAILED;
    else if (row.sheet && (place.size < 4 || le32(data) != XPR_MAGIC)) place.status = VXM_AFS_NOT_SHEET;
  }
  close(fd);
  *status = place.status;
  if (place.status != VXM_AFS_OK) {
    free(data);
    return nullptr;
  }
  if (size) *size = place.size;
  return data;
}

// Passes no status, so null stands for any failure, from a missing archive to a short read.
uint8_t* vxm_afs_member(const char* archive, const char* member, uint32_t* size) {
  return vxm_afs_read(VXM_AFS_HUD, archive, member, size, nullptr);
}
