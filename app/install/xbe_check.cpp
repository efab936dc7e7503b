// Tells the retail executable the code was translated from apart from every
// other build: by the whole file, or (for a patched header) by its sections.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/install/install_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

// Exclusive limit: a file of exactly 67108864 bytes is already refused.
constexpr uint64_t MAX_XBE = 64u << 20;
// Covers the fixed fields read below, the last of which ends at 0x124 (292), so they need no
// bounds checks of their own.
constexpr size_t MIN_HEADER = 384;
constexpr size_t OFF_BASE = 0x104;
constexpr size_t OFF_SECTION_COUNT = 0x11C;
constexpr size_t OFF_SECTION_HEADERS = 0x120;
constexpr size_t SECTION_HEADER_SIZE = 56;
constexpr size_t SH_RAW_ADDR = 0x0C;
constexpr size_t SH_RAW_SIZE = 0x10;

// 64-bit FNV-1a: XOR the byte in, then multiply, modulo 2^64. The table's digests must come from
// the same function, and changing it invalidates them all.
uint64_t fnv1a64(const uint8_t* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Reads low byte first on any host. The top byte is cast before its shift because 0x80 << 24 does
// not fit an int. There is no bounds check: the caller guarantees off + 4 <= b.size().
uint32_t rd32(const std::vector<uint8_t>& b, uint64_t off) {
  return b[off] | b[off + 1] << 8 | b[off + 2] << 16 | static_cast<uint32_t>(b[off + 3]) << 24;
}

// 0 when every section matches the table, 1 otherwise.
int check_sections(const std::string& path, const std::vector<uint8_t>& f,
                   const RecompRetailImage& t) {
  uint64_t size = f.size();
  if (size < MIN_HEADER || memcmp(f.data(), "XBEH", 4) != 0 ||
      rd32(f, OFF_SECTION_COUNT) != RECOMP_RETAIL_SECTIONS) {
    vxm_log("%s: not this game's XBE (%ld bytes)\n", path.c_str(), static_cast<long>(size));
    return 1;
  }
  // The header field holds a load address, so subtracting the base gives the file offset. An
  // address below the base would wrap to a huge offset and is refused first.
  uint32_t headers = rd32(f, OFF_SECTION_HEADERS), base = rd32(f, OFF_BASE);
  if (headers < base) return 1;
  uint64_t first = headers - base;
  int result = 0;
  for (int i = 0; i < RECOMP_RETAIL_SECTIONS; ++i) {
    uint64_t h = first + uint64_t(i) * SECTION_HEADER_SIZE;
    if (h + SECTION_HEADER_SIZE > size) return 1;
    uint32_t raw = rd32(f, h + SH_RAW_ADDR), raw_size = rd32(f, h + SH_RAW_SIZE);
    const RecompRetailSection& want = t.sections[i];
    // A name may fill its whole field without a terminator; the extra zero byte ends it for the
    // log.
    char name[sizeof want.name + 1] = {};
    memcpy(name, want.name, sizeof want.name);
    // The sum is taken in 64 bits, since a raw address near 2^32 would wrap in 32. Skipping to the
    // next section keeps the digest from reading past the buffer and still lets later differences
    // be logged.
    if (raw_size != want.raw_size || uint64_t{raw} + raw_size > size) {
      vxm_log("%s: section %s is %u bytes, not %u\n", path.c_str(), name, raw_size, want.raw_size);
      result = 1;
      continue;
    }
    uint64_t digest = fnv1a64(f.data() + raw, raw_size);
    if (digest != want.digest) {
      vxm_log("%s: section %s differs (%016llx)\n", path.c_str(), name, (unsigned long long)digest);
      result = 1;
    }
  }
  if (result == 0)
    vxm_log("%s: a modified header (a media patch?), the game's sections as in the retail release: "
            "accepted\n",
            path.c_str());
  return result;
}

// Fills the size fstat reported and fails if the file ends sooner or a read fails. Empty files are
// refused, so a true result means at least one byte.
bool read_whole(int fd, std::vector<uint8_t>* out) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
      static_cast<uint64_t>(st.st_size) >= MAX_XBE)
    return false;
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = read(fd, out->data() + got, out->size() - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Returns -1 when the file cannot be opened, 0 when it is accepted and 1 for everything else,
// including an unreadable file or a null table.
int vxm_check_xbe_with(const char* folder, const RecompRetailImage* table) {
  std::string path = std::string(folder ? folder : "") + "/default.xbe";
  // O_NONBLOCK keeps a FIFO of this name from blocking the open; read_whole then refuses it as not
  // regular.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  std::vector<uint8_t> f;
  bool whole = read_whole(fd, &f);
  close(fd);
  if (!whole) return 1;
  if (!table) {
    vxm_log("%s: this program carries no retail check data, so no build of the game can be "
            "confirmed\n",
            path.c_str());
    return 1;
  }
  // The cheap size comparison comes first and spares the digest when it fails. A mismatch is not
  // final: the sections decide.
  if (f.size() == table->file_size && fnv1a64(f.data(), f.size()) == table->file_digest) return 0;
  return check_sections(path, f, *table);
}

int vxm_check_xbe(const char* folder) {
  // Weak: a program built without the generated code's table has none.
  return vxm_check_xbe_with(folder, &recomp_retail_image);
}
