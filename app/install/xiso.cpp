// Reader of the console's disc file system. The image is untrusted: every
// extent is checked against the file, folders are bounded in size and depth,
// the image as a whole in folder-list bytes, folders and entries, a folder
// reached twice is refused, names that could leave the target folder are
// refused, and the files' total must fit the disk and the image's own size
// (entries may share one extent).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "app/install/install_private.h"
#include "runtime/log.h"

namespace install {
namespace {

constexpr uint64_t SECTOR = 2048;
constexpr uint64_t VOLUME_OFFSET = 0x10000;
constexpr char MAGIC[] = "MICROSOFT*XBOX*MEDIA";
constexpr size_t MAGIC_LEN = 20;
constexpr uint64_t BASES[] = {0, 0xFD90, 0x30600, 0xFD90000, 0x18300000};
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr size_t ENTRY_HEADER = 14;
// Real discs nest a handful of levels and keep folder lists in a few sectors.
constexpr int MAX_DEPTH = 64;
constexpr uint32_t MAX_DIR_BYTES = 8u << 20;
// Bounds of the whole image, far above a real disc (a few thousand files
// and well under a megabyte of folder lists), so a hostile one cannot make
// either pass run for long.
constexpr uint64_t MAX_ALL_DIR_BYTES = 32u << 20;
constexpr uint32_t MAX_DIRS = 65536;
constexpr uint32_t MAX_ENTRIES = 262144;
// The files of a real image never add up to more than the image.
constexpr uint64_t MAX_SIZE_FACTOR = 2;

uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t rd32(const uint8_t* p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Reads exactly n bytes at pos; returns the count read (short at end of file)
// or -1 with errno.
ssize_t read_full(int fd, void* buf, size_t n, uint64_t pos) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(pos + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// Names come from the image: control bytes are shown escaped.
std::string printable(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool bad_name(const std::string& name) {
  return name == "." || name == ".." || name.find_first_of(std::string("/\\:\0", 4)) != std::string::npos;
}

struct Walker {
  int fd = -1;
  uint64_t base = 0;
  uint64_t image_size = 0;
  bool copying = false;
  uint64_t total = 0;  // bytes of all files, from the counting pass
  uint64_t done = 0;
  uint64_t files = 0;
  uint64_t dir_bytes = 0;  // per pass: folder lists read
  uint32_t dirs = 0;
  uint32_t entries = 0;
  std::unordered_set<uint32_t> seen_dirs;
  std::unique_ptr<uint8_t[]> chunk;

  bool in_image(uint32_t sector, uint64_t size) const {
    uint64_t start = base + uint64_t{sector} * SECTOR;
    return start <= image_size && size <= image_size - start;
  }
  int walk(uint32_t sector, uint32_t size, const std::string& folder, int depth);
  int entry(const uint8_t* e, const std::string& name, const std::string& folder, int depth);
  int copy_file(uint32_t sector, uint32_t size, const std::string& path);
};

int Walker::walk(uint32_t sector, uint32_t size, const std::string& folder, int depth) {
  if (size == 0) return 0;
  if (depth > MAX_DEPTH)
    return fail("The disc image's folders nest deeper than %d levels (at %s): it is damaged.",
                MAX_DEPTH, folder.c_str());
  if (g_state.cancel.load()) return fail("Cancelled.");
  if (!seen_dirs.insert(sector).second)
    return fail("The disc image's folder list at sector %u is reached twice (for %s): it is damaged.",
                sector, folder.c_str());
  if (++dirs > MAX_DIRS)
    return fail("The disc image has more than %u folders: it is damaged or made to stall the install.",
                MAX_DIRS);
  const bool fits = size <= MAX_DIR_BYTES && in_image(sector, size);
  if (fits && (dir_bytes += size) > MAX_ALL_DIR_BYTES)
    return fail("The disc image's folder lists add up to more than %llu MB: it is damaged or made to "
                "stall the install.",
                (unsigned long long)(MAX_ALL_DIR_BYTES >> 20));
  std::vector<uint8_t> dir;
  if (fits) {
    dir.resize(size);
    if (read_full(fd, dir.data(), size, base + uint64_t{sector} * SECTOR) != ssize_t(size)) dir.clear();
  }
  if (dir.empty())
    return fail("Cannot read the disc image's folder list at sector %u (%u bytes, for %s): the image "
                "may be cut short or damaged.",
                sector, size, folder.c_str());
  for (uint32_t sec = 0; sec < size; sec += SECTOR) {
    uint32_t end = size - sec < SECTOR ? size : sec + static_cast<uint32_t>(SECTOR);
    for (uint32_t off = sec; end - off >= ENTRY_HEADER;) {
      const uint8_t* e = dir.data() + off;
      if (rd16(e) == 0xFFFF && rd16(e + 2) == 0xFFFF) break;
      uint32_t len = e[13];
      if (len == 0 || off + ENTRY_HEADER + len > end) break;
      std::string name(reinterpret_cast<const char*>(e + ENTRY_HEADER), len);
      if (int r = entry(e, name, folder, depth); r != 0) return r;
      off += (ENTRY_HEADER + len + 3) & ~3u;
      if (off >= end) break;
    }
  }
  return 0;
}

int Walker::entry(const uint8_t* e, const std::string& name, const std::string& folder, int depth) {
  if (g_state.cancel.load()) return fail("Cancelled.");
  if (++entries > MAX_ENTRIES)
    return fail("The disc image lists more than %u files and folders: it is damaged or made to stall "
                "the install.",
                MAX_ENTRIES);
  if (bad_name(name))
    return fail("The disc image has an unexpected file name in %s: \"%s\"", folder.c_str(),
                printable(name).c_str());
  std::string path = folder + "/" + name;
  uint32_t sector = rd32(e + 4), size = rd32(e + 8);
  if (e[12] & ATTR_DIRECTORY) {
    if (copying && make_dirs(path) != 0) return -1;
    return walk(sector, size, path, depth + 1);
  }
  if (copying) return copy_file(sector, size, path);
  if (!in_image(sector, size))
    return fail("The disc image is cut short (a damaged or incomplete download?).");
  total += size;
  return 0;
}

int Walker::copy_file(uint32_t sector, uint32_t size, const std::string& path) {
  // O_NOFOLLOW: only folders this walk made lie on the way, but a link must
  // never be written through.
  int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) return fail("Cannot write %s: %s", path.c_str(), strerror(errno));
  uint64_t pos = base + uint64_t{sector} * SECTOR;
  uint64_t copied = 0;
  int rc = 0;
  while (copied < size && rc == 0) {
    if (g_state.cancel.load()) {
      rc = fail("Cancelled.");
      break;
    }
    size_t n = static_cast<size_t>(std::min<uint64_t>(size - copied, COPY_CHUNK));
    ssize_t got = read_full(fd, chunk.get(), n, pos + copied);
    if (got < 0) {
      rc = fail("Cannot read the disc image at sector %u (for %s): %s", sector, path.c_str(),
                strerror(errno));
    } else if (static_cast<size_t>(got) < n) {
      rc = fail("The disc image is cut short (a damaged or incomplete download?).");
    } else if (ssize_t w = write(out, chunk.get(), n); w != ssize_t(n)) {
      rc = fail("Cannot write %s: %s", path.c_str(), strerror(w < 0 ? errno : ENOSPC));
    } else {
      copied += n;
      report_progress(done + copied, total);
    }
  }
  if (close(out) != 0 && rc == 0) rc = fail("Cannot write %s: %s", path.c_str(), strerror(errno));
  if (rc != 0) return rc;
  done += size;
  if (++files % 25 == 0)
    vxm_log("  %llu files, %llu MB\n", (unsigned long long)files, (unsigned long long)(done >> 20));
  return 0;
}

int open_image(const std::string& image) {
  static const char FD_PREFIX[] = "/proc/self/fd/";
  if (image.rfind(FD_PREFIX, 0) == 0) {
    const char* num = image.c_str() + sizeof FD_PREFIX - 1;
    char* end = nullptr;
    errno = 0;
    long n = strtol(num, &end, 10);
    if (*num && *end == '\0' && errno == 0 && n >= 0 && n <= 1 << 20) {
      struct stat st;
      int fd = fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 0);
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return fd;
      if (fd >= 0) close(fd);
      return fail("The chosen file cannot be read from where it is: copy it to the phone's storage first.");
    }
  }
  // O_NONBLOCK so that a FIFO named like an image cannot hang the install.
  int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail("Cannot open %s: %s", image.c_str(), strerror(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return fail("Cannot open %s: %s", image.c_str(), "it is not a regular file");
  }
  return fd;
}

// Free bytes for an unprivileged writer where `target` goes (its nearest
// existing folder); UINT64_MAX when unknown.
uint64_t free_bytes(const std::string& target) {
  struct statvfs vfs;
  for (std::string p = target;; p = parent_of(p)) {
    if (statvfs(p.c_str(), &vfs) == 0) return uint64_t{vfs.f_bavail} * vfs.f_frsize;
    if (p == "/" || p == ".") return UINT64_MAX;
  }
}

// Before anything is written: the counted total must fit the disk and stay
// within what an image of this size can hold.
int check_total(const Walker& w, const std::string& target) {
  const unsigned long long mb = w.total >> 20;
  if (w.total > MAX_SIZE_FACTOR * w.image_size)
    return fail("The disc image's files add up to %llu MB, far more than the image itself (%llu MB): it "
                "is damaged or made to fill the disk.",
                mb, (unsigned long long)(w.image_size >> 20));
  const uint64_t room = free_bytes(target);
  if (w.total > room)
    return fail("The game needs %llu MB but only %llu MB are free where it goes (%s).", mb,
                (unsigned long long)(room >> 20), target.c_str());
  return 0;
}

}  // namespace

int xiso_copy(const std::string& image, const std::string& target) {
  Walker w;
  w.fd = open_image(image);
  if (w.fd < 0) return -1;
  struct stat st;
  fstat(w.fd, &st);
  w.image_size = static_cast<uint64_t>(st.st_size);
  uint8_t volume[SECTOR];
  bool found = false;
  for (uint64_t base : BASES) {
    if (read_full(w.fd, volume, SECTOR, base + VOLUME_OFFSET) == ssize_t(SECTOR) &&
        memcmp(volume, MAGIC, MAGIC_LEN) == 0) {
      w.base = base;
      found = true;
      break;
    }
  }
  int rc = -1;
  if (!found) {
    rc = fail("%s is not an Xbox disc image.", image.c_str());
  } else {
    vxm_log("Extracting the game from %s ...\n", image.c_str());
    uint32_t root = rd32(volume + 20), root_size = rd32(volume + 24);
    w.chunk.reset(new uint8_t[COPY_CHUNK]);
    rc = w.walk(root, root_size, target, 0);
    if (rc == 0) rc = check_total(w, target);
    if (rc == 0) rc = make_dirs(target);
    if (rc == 0) {
      w.copying = true;
      w.seen_dirs.clear();
      w.dir_bytes = 0;
      w.dirs = w.entries = 0;
      rc = w.walk(root, root_size, target, 0);
    }
    if (rc == 0)
      vxm_log("  done: %llu files, %llu MB\n", (unsigned long long)w.files,
              (unsigned long long)(w.done >> 20));
    else if (!has_error())
      rc = fail("The disc image could not be read.");
  }
  close(w.fd);
  return rc;
}

}  // namespace install
