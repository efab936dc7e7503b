// Guest paths: the prefix table, partition images, letter-case fixing, the
// confinement to the game and data folders, and the guest's symbolic links.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kernel/paths.h"
#include "kernel/paths_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"

namespace {

// translate compares the prefix without regard to letter case and appends the rest of the guest
// path to the target. A prefix without a closing backslash leaves one at the start of the rest,
// which normalising drops: "\Device\Harddisk0\Partition1\TDATA\x" ends as "/TitleData/x".
struct PathPrefixRow {
  const char* prefix;
  bool data;              // target lies under the data folder
  const char* subfolder;  // below the data folder; null for game-folder rows
};

// First match wins, so the longer device prefixes come before the shorter
// partition rows they share a beginning with.
const PathPrefixRow ROWS[] = {
    {"\\Device\\CdRom0\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition1\\TDATA", true, "/TitleData"},
    {"\\Device\\Harddisk0\\Partition1\\UDATA", true, "/UserData"},
    {"\\Device\\Harddisk0\\Partition1\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition2\\", false, nullptr},
    {"C:\\", false, nullptr},
    {"\\??\\C:\\", false, nullptr},
    {"\\Device\\Harddisk0\\Partition2", true, "/SystemData"},
    {"\\Device\\Harddisk0\\Partition3", true, "/Cache"},
    {"\\Device\\Harddisk0\\Partition4", true, "/Cache"},
    {"\\Device\\Harddisk0\\Partition5", true, "/Cache"},
    {"D:\\", false, nullptr},
    {"d:\\", false, nullptr},
    {"Y:\\", false, nullptr},
    {"y:\\", false, nullptr},
    {"T:\\", true, "/TitleData"},
    {"U:\\", true, "/UserData"},
    {"Z:\\", true, "/Cache"},
    {"\\??\\D:\\", false, nullptr},
    {"\\??\\Y:\\", false, nullptr},
    {"\\??\\y:\\", false, nullptr},
    {"\\??\\T:\\", true, "/TitleData"},
};
// Adding or removing a row must change this count as well.
static_assert(sizeof(ROWS) / sizeof(ROWS[0]) == 22);

constexpr char PARTITION_PREFIX[] = "\\Device\\Harddisk0\\Partition";
constexpr size_t PARTITION_PREFIX_LENGTH = sizeof(PARTITION_PREFIX) - 1;
// Longest link target plus remainder, in characters. The buffer in expand_link adds two bytes, for
// the joining backslash and the terminator.
constexpr size_t EXPANSION_MAX = 510;
constexpr uint64_t SECTOR = 512;
constexpr uint32_t PARTITION_TABLE_OFFSET = 0x800;
constexpr int ENSURE_RING = 8;

struct PartitionEntry {
  const char* name;
  uint32_t first, count;
};
// Start and length are in sectors and the entries follow each other without a gap: 0x400 +
// 0x177000 = 0x177400, where the second begins. The image sizes below are indexed by partition
// number instead, so index 1 has the length of the last entry here.
const PartitionEntry PARTITIONS[5] = {
    {"XBOX_PART_X", 0x400, 0x177000},    {"XBOX_PART_Y", 0x177400, 0x177000},
    {"XBOX_PART_Z", 0x2EE400, 0x177000}, {"XBOX_PART_C", 0x465400, 0xFA000},
    {"XBOX_PART_E", 0x55F400, 0x465400},
};
// Sectors of the raw images of partitions 1 to 5.
const uint64_t PARTITION_SECTORS[6] = {0, 0x465400, 0xFA000, 0x177000, 0x177000, 0x177000};

// The array sizes match the local buffers in xbox_IoCreateSymbolicLink, which copies them whole;
// change them together.
struct SymbolicLinkEntry {
  char name[64];
  char target[128];
  uint32_t in_use;
};

// The folder texts carry no trailing slash (copy_folder removes it), because paths are built by
// adding "/" and a name.
struct PathsState {
  char game[XBOX_PATH_MAX];
  char data[XBOX_PATH_MAX];
  // The folders with every link resolved, for the confinement test; empty
  // when the folder did not exist at start (its text is used then).
  char game_real[PATH_MAX];
  char data_real[PATH_MAX];
  bool initialised;
  // Indexed by partition number, 1 to 5; set once the image file has been opened and its size
  // looked after.
  bool prepared[6];
  SymbolicLinkEntry links[XBOX_SYMLINKS];
};
PathsState s;

// The slot at next is the one overwritten, so the oldest folder is forgotten first.
struct EnsureRing {
  std::mutex lock;
  char folders[ENSURE_RING][XBOX_PATH_MAX];
  int next;
};
EnsureRing s_ring;

// Separate budgets keep a flood of one kind of message from using up the lines of another.
LogBudget s_path_budget(32);
LogBudget s_image_budget(8);
LogBudget s_refused_budget(16);
LogBudget s_unrecognised_budget(16);

thread_local uint32_t t_last_host_path[XBOX_LAST_HOST_PATH];

// Copies at most size - 1 bytes of text (a cut is intended where used).
void copy_clipped(char* out, size_t size, const char* text) {
  // size must not be 0, since size - 1 would wrap round to a huge limit.
  const size_t n = strnlen(text, size - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

void copy_folder(char* out, const char* text) {
  copy_clipped(out, XBOX_PATH_MAX, text);
  // Stopping at one character keeps the root folder "/" intact, while "/data//" becomes "/data".
  for (size_t n = strlen(out); n > 1 && out[n - 1] == '/'; --n) out[n - 1] = '\0';
}

// Given folders win. Otherwise the game is looked for in "game" under the working directory, and
// the data goes below XDG_DATA_HOME or else HOME. An empty variable counts as unset.
void default_folders(const char* game, const char* data) {
  if (game) {
    copy_folder(s.game, game);
  } else {
    char cwd[PATH_MAX];
    char joined[PATH_MAX + 8];
    snprintf(joined, sizeof(joined), "%s/game", getcwd(cwd, sizeof(cwd)) ? cwd : ".");
    copy_folder(s.game, joined);
  }
  if (data) {
    copy_folder(s.data, data);
    return;
  }
  char joined[PATH_MAX + 32];
  const char* xdg = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (xdg && *xdg)
    snprintf(joined, sizeof(joined), "%s/kelvarin", xdg);
  else
    snprintf(joined, sizeof(joined), "%s/.local/share/kelvarin", home && *home ? home : ".");
  copy_folder(s.data, joined);
}

// Builds one 512-byte sector: a 16-byte mark, then from byte 48 five entries of 32 bytes, each a
// name padded with spaces to 16 bytes and four words. Entry 1 thus starts at byte 80 and its words
// at 96.
void write_partition_table(void) {
  uint8_t table[512] = {};
  memcpy(table, "****PARTINFO****", 16);
  for (int i = 0; i < 5; ++i) {
    uint8_t* e = table + 48 + 32 * i;
    memset(e, ' ', 16);
    memcpy(e, PARTITIONS[i].name, strlen(PARTITIONS[i].name));
    const uint32_t words[4] = {0x80000000u, PARTITIONS[i].first, PARTITIONS[i].count, 0};
    // The words are stored low byte first whatever the host's order: 0x177400 becomes 00 74 17 00.
    for (int w = 0; w < 4; ++w)
      for (int b = 0; b < 4; ++b) e[16 + 4 * w + b] = static_cast<uint8_t>(words[w] >> (8 * b));
  }
  char path[XBOX_PATH_MAX + 16];
  snprintf(path, sizeof(path), "%s/Partition0.img", s.data);
  // Without O_TRUNC the rest of an existing image survives; each initialisation rewrites just the
  // table's sector.
  const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  const ssize_t n = fd >= 0 ? pwrite(fd, table, sizeof(table), PARTITION_TABLE_OFFSET) : -1;
  // A failed open also gives -1, with its errno still in place. A short write sets no errno, so
  // EIO is reported for it.
  if (n != static_cast<ssize_t>(sizeof(table)))
    xbox_log(1, "PATH", "partition table %s: %s", path, strerror(n < 0 ? errno : EIO));
  if (fd >= 0) close(fd);
}

// An empty result makes xbox_path_within_roots resolve the folder again at each call.
void resolve_root(const char* folder, char* real) {
  if (!realpath(folder, real)) real[0] = '\0';
}

void ensure_init(void) {
  if (!s.initialised) xbox_path_init(nullptr, nullptr);
}

// Makes sure a data subfolder exists, remembering the last few so that the
// common case costs no system call.
void ensure_dir(const char* folder) {
  {
    std::lock_guard<std::mutex> hold(s_ring.lock);
    for (const auto& known : s_ring.folders)
      if (strcmp(known, folder) == 0) return;
  }
  // A failure is not remembered, so the next call tries again. The folders are made outside the
  // lock; two threads doing so at once is harmless because an existing folder is accepted.
  if (xbox_path_make_dirs(folder) != 0) return;
  std::lock_guard<std::mutex> hold(s_ring.lock);
  copy_clipped(s_ring.folders[s_ring.next], XBOX_PATH_MAX, folder);
  s_ring.next = (s_ring.next + 1) % ENSURE_RING;
}

// Matches whole path components: root "/data" covers "/data" and "/data/x" but not "/database".
// The root "/" needs its own case since no slash follows it in "/x". An empty root covers nothing.
bool under(const char* path, const char* root) {
  const size_t n = strlen(root);
  if (n == 0 || strncmp(path, root, n) != 0) return false;
  return path[n] == '\0' || path[n] == '/' || (n == 1 && root[0] == '/');
}

// The raw image of a partition: exactly "...PartitionN", or "...Partition0\".
int partition_image(const char* guest, char* out, size_t size) {
  // Returns -1 when the name is not an image, 0 when the host path does not fit and 1 when it is
  // ready. "...Partition2" is the image, while "...Partition2\x" is left to the prefix table.
  if (_strnicmp(guest, PARTITION_PREFIX, PARTITION_PREFIX_LENGTH) != 0) return -1;
  const char digit = guest[PARTITION_PREFIX_LENGTH];
  if (digit < '0' || digit > '9') return -1;
  const char* tail = guest + PARTITION_PREFIX_LENGTH + 1;
  const bool whole = tail[0] == '\0' || (digit == '0' && (tail[0] == '\\' || tail[0] == '/') && tail[1] == '\0');
  if (!whole) return -1;
  const int n = snprintf(out, size, "%s/Partition%c.img", s.data, digit);
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  const int index = digit - '0';
  // Done once per partition until the state is reset. A file that is too small is grown, and a
  // larger one keeps its size. Partition 2 needs 0xFA000 * 512 = 524,288,000 bytes.
  if (index >= 1 && index <= 5 && !s.prepared[index]) {
    const int fd = open(out, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      const off_t want = static_cast<off_t>(PARTITION_SECTORS[index] * SECTOR);
      struct stat st;
      if (fstat(fd, &st) == 0 && st.st_size < want && ftruncate(fd, want) != 0)
        xbox_log(1, "PATH", "size %s: %s", out, strerror(errno));
      close(fd);
      s.prepared[index] = true;
    }
  }
  char shown[128];
  xbox_clip_text(guest, shown, sizeof(shown));
  uint64_t count = 0;
  if (s_image_budget.take(&count))
    vxm_log("  [PATH] %s -> partition image (#%llu)\n", shown, (unsigned long long)count);
  return 1;
}

// Only logs; the caller returns the failure itself.
void refuse(const char* why, const char* guest) {
  char shown[128];
  xbox_clip_text(guest, shown, sizeof(shown));
  uint64_t count = 0;
  if (s_refused_budget.take(&count))
    vxm_log("  [PATH] %s refused: %s (#%llu)\n", shown, why, (unsigned long long)count);
}

// A drive-letter path bound by a link to another path: 1 translated, 0
// refused, -1 not a link (or the expansion is not applied).
int expand_link(const char* guest, char* out, size_t size, int depth);

int translate(const char* guest, char* out, size_t size, int depth) {
  // Links come before the prefix table, so a drive letter the guest has bound itself wins over the
  // built-in row.
  const int linked = expand_link(guest, out, size, depth);
  if (linked >= 0) return linked;
  const int image = partition_image(guest, out, size);
  // 0 stops here too: an image path that does not fit must not be tried against the prefix table,
  // where its name could match a folder.
  if (image >= 0) return image;

  const PathPrefixRow* row = nullptr;
  for (const PathPrefixRow& r : ROWS)
    if (_strnicmp(guest, r.prefix, strlen(r.prefix)) == 0) {
      row = &r;
      break;
    }
  if (!row) {
    // Refused rather than taken relative to the working directory, which
    // lies outside both folders.
    char shown[128];
    xbox_clip_text(guest, shown, sizeof(shown));
    uint64_t count = 0;
    if (s_unrecognised_budget.take(&count))
      xbox_log(1, "PATH", "Unrecognized Xbox path: %s (#%llu)", shown, (unsigned long long)count);
    return 0;
  }
  uint64_t count = 0;
  if (s_path_budget.take(&count)) {
    char shown[128];
    xbox_clip_text(guest, shown, sizeof(shown));
    vxm_log("  [PATH] %s (#%llu)\n", shown, (unsigned long long)count);
  }
  char rest[XBOX_PATH_MAX];
  const char* tail = guest + strlen(row->prefix);
  if (strlen(tail) >= sizeof(rest)) {
    refuse("too long", guest);
    return 0;
  }
  snprintf(rest, sizeof(rest), "%s", tail);
  // This must precede normalising, which splits at "/" alone: "media\..\x.bin" has to become
  // "media/../x.bin" before it can shrink to "x.bin".
  for (char* c = rest; *c; ++c)
    if (*c == '\\') *c = '/';
  if (!xbox_path_normalise(rest)) {
    refuse("climbs out of its folder", guest);
    return 0;
  }
  char base[XBOX_PATH_MAX + 16];
  snprintf(base, sizeof(base), "%s%s", row->data ? s.data : s.game, row->data ? row->subfolder : "");
  // Data subfolders are created on demand; the game folder is not.
  if (row->data) ensure_dir(base);
  const int n = snprintf(out, size, "%s/%s", base, rest);
  // The limit of XBOX_PATH_MAX holds even for a larger caller buffer.
  if (n < 0 || static_cast<size_t>(n) >= size || static_cast<size_t>(n) >= XBOX_PATH_MAX) {
    refuse("too long", guest);
    return 0;
  }
  // An empty rest leaves "base/", so "D:\" comes out as the game folder itself without the slash.
  for (size_t len = strlen(out); len > 1 && out[len - 1] == '/'; --len) out[len - 1] = '\0';
  xbox_path_fix_case(out, strlen(base));
  // Tested last, on the final spelling, because matching the letter case may have turned the name
  // into that of an existing link.
  if (!xbox_path_within_roots(out)) {
    refuse("a host link leads out of the game and data folders", guest);
    return 0;
  }
  return 1;
}

int expand_link(const char* guest, char* out, size_t size, int depth) {
  const char* colon = nullptr;
  if (guest[0] && guest[1] == ':')
    colon = guest + 1;
  else if (_strnicmp(guest, "\\??\\", 4) == 0 && guest[4] && guest[5] == ':')
    colon = guest + 5;
  if (!colon) return -1;
  const char letter = static_cast<char>(toupper(static_cast<unsigned char>(colon[-1])));
  const char name[7] = {'\\', '?', '?', '\\', letter, ':', 0};
  const char* target = xbox_LookupSymbolicLink(name);
  if (!target || !*target) return -1;
  // Two drives bound to each other would recurse without end. At the limit, -1 lets translate go
  // on with the path as it stands.
  if (depth >= static_cast<int>(XBOX_SYMLINK_DEPTH)) {
    xbox_log(1, "PATH", "link %s nests deeper than %u; taken as written", name, XBOX_SYMLINK_DEPTH);
    return -1;
  }
  const char* rest = colon + 1;
  while (*rest == '\\' || *rest == '/') ++rest;
  const size_t tl = strlen(target), rl = strlen(rest);
  if (tl + rl > EXPANSION_MAX) return -1;
  char expanded[EXPANSION_MAX + 2];
  // Exactly one separator joins the parts: target "\Device\CdRom0" and "D:\media\a.bin" give
  // "\Device\CdRom0\media\a.bin". The last copy takes rl + 1 bytes to include the terminator.
  const bool slash = target[tl - 1] == '\\' || target[tl - 1] == '/';
  memcpy(expanded, target, tl);
  if (!slash) expanded[tl] = '\\';
  memcpy(expanded + tl + (slash ? 0 : 1), rest, rl + 1);
  // A target that leads to no row of the prefix table is not applied, and the drive letter keeps
  // its built-in meaning.
  for (const PathPrefixRow& r : ROWS)
    if (_strnicmp(expanded, r.prefix, strlen(r.prefix)) == 0) return translate(expanded, out, size, depth + 1);
  return -1;
}

}  // namespace

// ---- Folders -------------------------------------------------------------------

int xbox_path_make_dirs(const char* path) {
  const size_t n = path ? strlen(path) : 0;
  if (n == 0 || n >= XBOX_PATH_MAX) return -1;
  char walk[XBOX_PATH_MAX];
  memcpy(walk, path, n + 1);
  // Cuts the path at each slash in turn: "/a/b" makes "/a", then "/a/b". Starting at 1 skips the
  // leading slash, and going up to n includes the last component.
  for (size_t i = 1; i <= n; ++i) {
    if (walk[i] != '/' && walk[i] != '\0') continue;
    const char saved = walk[i];
    walk[i] = '\0';
    // A failure is logged but does not stop the walk; the stat at the end decides the result.
    if (mkdir(walk, 0755) != 0 && errno != EEXIST) xbox_log(1, "PATH", "mkdir %s: %s", walk, strerror(errno));
    walk[i] = saved;
  }
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : -1;
}

// The order matters: the data folder must exist before it can be resolved, and initialised must be
// set before the mods list is read, since that code calls xbox_data_folder and would come back
// here.
void xbox_path_init(const char* game_folder, const char* data_folder) {
  default_folders(game_folder, data_folder);
  xbox_path_make_dirs(s.data);
  for (const char* sub : {"/TitleData", "/UserData", "/Cache", "/SystemData"}) {
    char folder[XBOX_PATH_MAX + 16];
    snprintf(folder, sizeof(folder), "%s%s", s.data, sub);
    xbox_path_make_dirs(folder);
  }
  write_partition_table();
  resolve_root(s.game, s.game_real);
  resolve_root(s.data, s.data_real);
  s.initialised = true;
  xbox_log(2, "PATH", "Path init: game=%s, save=%s", s.game, s.data);
  xbox_mods_reconcile();
}

const char* xbox_game_folder(void) {
  ensure_init();
  return s.game;
}

const char* xbox_data_folder(void) {
  ensure_init();
  return s.data;
}

void xbox_paths_reset(void) {
  // Also drops the links and the prepared marks. The next folder getter or translation initialises
  // again with the default folders.
  s = PathsState{};
  std::lock_guard<std::mutex> hold(s_ring.lock);
  // Remembered folders must go too, or ensure_dir would skip creating one that has since been
  // removed.
  memset(s_ring.folders, 0, sizeof(s_ring.folders));
  s_ring.next = 0;
}

// ---- Translation -----------------------------------------------------------------

int xbox_translate_path(const char* guest, char* out, size_t size) {
  if (!guest || !*guest || !out || size == 0) return 0;
  ensure_init();
  return translate(guest, out, size, 0);
}

// Drops empty and "." components and resolves "..": "a/./b//../c" becomes "a/c". Works in place
// because the result is no longer than the input. False means the path climbs above its start or
// is too long, and it is then left unchanged.
bool xbox_path_normalise(char* path) {
  char result[XBOX_PATH_MAX];
  size_t used = 0;
  for (char* p = path; *p;) {
    char* end = strchr(p, '/');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      // Nothing is left to remove, so this ".." would leave the folder the path is relative to.
      if (used == 0) return false;
      while (used > 0 && result[used - 1] != '/') --used;
      if (used > 0) --used;
    } else if (n > 0 && !(n == 1 && p[0] == '.')) {
      if (used + n + 1 >= sizeof(result)) return false;
      if (used > 0) result[used++] = '/';
      memcpy(result + used, p, n);
      used += n;
    }
    p += n;
    if (*p == '/') ++p;
  }
  result[used] = '\0';
  memcpy(path, result, used + 1);
  return true;
}

// Replaces each component that does not exist as spelled by a directory entry that differs only in
// letter case. The length stays the same, so the caller's buffer suffices. The first base_length
// characters are left as given.
void xbox_path_fix_case(char* path, size_t base_length) {
  struct stat st;
  if (!path || lstat(path, &st) == 0) return;
  const size_t length = strlen(path);
  size_t pos = base_length < length ? base_length : length;
  while (pos < length) {
    while (pos < length && path[pos] == '/') ++pos;
    if (pos >= length) return;
    size_t end = pos;
    while (end < length && path[end] != '/') ++end;
    const char saved = path[end];
    path[end] = '\0';
    const bool exists = lstat(path, &st) == 0;
    if (!exists) {
      const char held = path[pos];
      // Walks back over the slashes to end the string after the parent: for "/g/media" cut is 2
      // and "/g" is opened. For "/media" it is 0 and the root is read. The two changed characters
      // are put back right after the opendir.
      size_t cut = pos;
      while (cut > 0 && path[cut - 1] == '/') --cut;
      path[pos] = '\0';
      const char keep_cut = path[cut];
      path[cut] = '\0';
      DIR* dir = opendir(cut == 0 ? "/" : path);
      path[cut] = keep_cut;
      path[pos] = held;
      bool found = false;
      if (dir) {
        const size_t n = end - pos;
        while (dirent* e = readdir(dir)) {
          // Equal length is required, since the found name is copied over the old one in place.
          if (strlen(e->d_name) == n && strncasecmp(e->d_name, path + pos, n) == 0) {
            memcpy(path + pos, e->d_name, n);
            found = true;
            break;
          }
        }
        closedir(dir);
      }
      // No match ends the work: the parents are already corrected and the rest keeps its spelling,
      // which is what a file about to be created needs.
      if (!found) {
        path[end] = saved;
        return;
      }
    }
    path[end] = saved;
    pos = end;
  }
}

// Resolves the links in a host path and tests that the result lies in one of the two folders. The
// part that does not exist yet is compared as text, so any ".." must have been normalised away
// before the call.
bool xbox_path_within_roots(const char* host) {
  char walk[PATH_MAX];
  if (!host || strlen(host) >= sizeof(walk)) return false;
  snprintf(walk, sizeof(walk), "%s", host);
  char real[PATH_MAX];
  size_t cut = strlen(walk);
  // The longest prefix that exists decides: what follows it does not exist
  // yet, so no link can hide in it.
  for (;;) {
    if (realpath(walk, real)) break;
    struct stat st;
    // The entry exists but cannot be resolved, so there is no telling where opening it would lead;
    // it is refused.
    if (lstat(walk, &st) == 0) return false;  // a dangling or looping link
    char* slash = strrchr(walk, '/');
    if (!slash) {
      // No slash is left, so the path is relative and none of it exists; the working directory
      // takes the place of the prefix.
      if (!realpath(".", real)) return false;
      cut = 0;
      break;
    }
    if (slash == walk) {
      snprintf(real, sizeof(real), "/");
      cut = 0;
      break;
    }
    *slash = '\0';
    cut = static_cast<size_t>(slash - walk);
  }
  char full[PATH_MAX * 2];
  const char* tail = host + cut;
  while (*tail == '/') ++tail;
  // If "/d" links to "/disk/d" and "new" does not exist, "/d/Cache/new/x" gives real
  // "/disk/d/Cache" and tail "new/x", joined to "/disk/d/Cache/new/x". No slash is added after the
  // root or before an empty tail.
  snprintf(full, sizeof(full), "%s%s%s", real, *tail && strcmp(real, "/") != 0 ? "/" : "", tail);
  // A folder that did not exist at start is resolved now (and then only
  // its text can match).
  char late_game[PATH_MAX], late_data[PATH_MAX];
  const char* game = s.game_real[0] ? s.game_real : realpath(s.game, late_game) ? late_game : s.game;
  const char* data = s.data_real[0] ? s.data_real : realpath(s.data, late_data) ? late_data : s.data;
  return under(full, game) || under(full, data);
}

bool xbox_path_is_regular(const char* host) {
  struct stat st;
  // stat follows links, so a link to a regular file counts as one.
  return stat(host, &st) == 0 && S_ISREG(st.st_mode);
}

// out must hold XBOX_PATH_MAX bytes. A name with a leading backslash or a drive letter is
// translated on its own, whatever RootDirectory says; other names are joined to the path behind
// the root handle.
int xbox_object_host_path(const XboxHostObjectAttributes* attributes, char* out) {
  if (!attributes || !attributes->ObjectName || !attributes->ObjectName->Buffer) return 0;
  const char* name = attributes->ObjectName->Buffer;
  // An empty name is relative too and stands for the root itself. Testing for it first also keeps
  // name[1] from being read past the end.
  const bool relative = name[0] == '\0' || (name[0] != '\\' && name[1] != ':');
  if (!attributes->RootDirectory || !relative) return xbox_translate_path(name, out, XBOX_PATH_MAX);
  const char* root = w32_handle_path(attributes->RootDirectory);
  if (!root) return 0;
  char rest[XBOX_PATH_MAX];
  if (strlen(name) >= sizeof(rest)) return 0;
  snprintf(rest, sizeof(rest), "%s", name);
  for (char* c = rest; *c; ++c)
    if (*c == '\\') *c = '/';
  if (!xbox_path_normalise(rest)) {
    refuse("climbs out of its root folder", name);
    return 0;
  }
  const size_t rl = strlen(root);
  const bool slash = rl > 0 && root[rl - 1] == '/';
  // An empty rest adds no slash, so the result is the root's own path.
  const int n = snprintf(out, XBOX_PATH_MAX, "%s%s%s", root, slash || !*rest ? "" : "/", rest);
  if (n < 0 || n >= static_cast<int>(XBOX_PATH_MAX)) return 0;
  if (!xbox_path_within_roots(out)) {
    refuse("a host link leads out of the game and data folders", name);
    return 0;
  }
  return 1;
}

// Each thread gets its own array, zeroed when the thread starts.
uint32_t* xbox_LastHostPath(void) { return t_last_host_path; }

// ---- Symbolic links ----------------------------------------------------------------

namespace {

// Length rules, not a terminator, so the copy is bounded by it and by the capacity. It also ends
// at a zero byte inside the text. Null text gives an empty string.
void copy_counted(const XboxHostString* text, char* out, size_t capacity) {
  size_t n = 0;
  if (text && text->Buffer) {
    n = text->Length < capacity - 1 ? text->Length : capacity - 1;
    n = strnlen(text->Buffer, n);
    memcpy(out, text->Buffer, n);
  }
  out[n] = '\0';
}

}  // namespace

// The match depends on letter case. The pointer leads into the table, so its text is gone once the
// link is deleted or the paths are reset.
const char* xbox_LookupSymbolicLink(const char* name) {
  if (!name) return nullptr;
  for (const SymbolicLinkEntry& e : s.links)
    if (e.in_use && strcmp(e.name, name) == 0) return e.target;
  return nullptr;
}

uint32_t xbox_IoCreateSymbolicLink(const XboxHostString* link, const XboxHostString* target) {
  if (!link) return XBOX_STATUS_INVALID_PARAMETER;
  char name[64], to[128];
  copy_counted(link, name, sizeof(name));
  copy_counted(target, to, sizeof(to));
  // An empty target is accepted, unlike an empty name; expand_link then treats the drive as not
  // linked.
  if (!name[0]) return XBOX_STATUS_INVALID_PARAMETER;
  if (xbox_LookupSymbolicLink(name)) {
    xbox_log(1, "IO", "IoCreateSymbolicLink: '%s' already exists", name);
    return XBOX_STATUS_OBJECT_NAME_COLLISION;
  }
  for (SymbolicLinkEntry& e : s.links) {
    if (e.in_use) continue;
    memcpy(e.name, name, sizeof(name));
    memcpy(e.target, to, sizeof(to));
    e.in_use = 1;
    xbox_log(3, "IO", "IoCreateSymbolicLink: '%s' -> '%s'", name, to);
    return XBOX_STATUS_SUCCESS;
  }
  xbox_log(0, "IO", "IoCreateSymbolicLink: table full (%d), dropping '%s'", static_cast<int>(XBOX_SYMLINKS), name);
  return XBOX_STATUS_INSUFFICIENT_RESOURCES;
}

uint32_t xbox_IoDeleteSymbolicLink(const XboxHostString* link) {
  if (!link) return XBOX_STATUS_INVALID_PARAMETER;
  char name[64];
  copy_counted(link, name, sizeof(name));
  for (SymbolicLinkEntry& e : s.links) {
    if (!e.in_use || strcmp(e.name, name) != 0) continue;
    // Clearing the entry frees the slot for a later link. One match is enough, because creation
    // refuses a name already in the table.
    e = SymbolicLinkEntry{};
    xbox_log(3, "IO", "IoDeleteSymbolicLink: '%s'", name);
    return XBOX_STATUS_SUCCESS;
  }
  xbox_log(1, "IO", "IoDeleteSymbolicLink: '%s' not found", name);
  return XBOX_STATUS_OBJECT_NAME_NOT_FOUND;
}

// ---- Shared record helpers ------------------------------------------------------------

uint64_t xbox_file_time(int64_t seconds) {
  // Counts in units of 100 ns, so one second is 10,000,000. Times before 1970 come out right as
  // well, because the unsigned product and sum wrap round together.
  return static_cast<uint64_t>(seconds) * 10000000ull + W32_FILETIME_UNIX_EPOCH;
}

// 0x10 marks a directory and 0x01 a read-only file, judged by the owner's write bit. 0x80 (normal)
// is valid only alone, so it is returned when neither applies.
uint32_t xbox_file_attributes(const struct stat& st) {
  uint32_t a = 0;
  if (S_ISDIR(st.st_mode)) a |= 0x10;
  if (!(st.st_mode & S_IWUSR)) a |= 0x01;
  return a ? a : 0x80;
}

// Rounds up to whole 4096-byte units: 0 stays 0, 1 gives 4096 and 5000 gives 8192.
int64_t xbox_allocation_size(int64_t size) { return (size + 4095) & ~int64_t{4095}; }

// Makes guest text fit for one log line: bytes outside printable ASCII become "\xNN", so a line
// feed shows as "\x0A". Null counts as empty; size must be at least 1 for the terminator.
void xbox_clip_text(const char* text, char* out, size_t size) {
  size_t used = 0;
  // Five bytes are kept free for the longest step, a four-character escape and the terminator, so
  // an escape is not cut in half.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : ""); *p && used + 5 < size; ++p) {
    if (*p >= 0x20 && *p < 0x7F) {
      out[used++] = static_cast<char>(*p);
    } else {
      used += static_cast<size_t>(snprintf(out + used, size - used, "\\x%02X", *p));
    }
  }
  out[used] = '\0';
}
