// The kernel's data exports in the kernel data page at guest 0x740000, and
// the launch data page a program started by another program receives.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/bridges_private.h"
#include "kernel/kernel_calls.h"
#include "kernel/memory.h"
#include "runtime/log.h"

namespace {

// Fills a page of guest memory with the values that the kernel exports as data rather than as
// functions, and maps an export ordinal to its address. The addresses are fixed, so the guest
// reads plain memory and no bridge runs. Along the way the writer installs a launch page, built
// from a command line or read from a hand-over file, and stores its address in one cell. Key bytes
// can come from a file as well. Guest memory and the guest heap must be ready first, because the
// launch page is allocated on that heap.
enum : uint32_t {
  HARDWARE_INFO = 0x740000,
  KRNL_VERSION = 0x740010,
  TICK_COUNT = 0x740020,
  THREAD_OBJECT_TYPE = 0x740040,
  EVENT_OBJECT_TYPE = 0x740050,
  IMAGE_FILE_NAME = 0x740060,
  COMPLETION_OBJECT_TYPE = 0x740070,
  DEVICE_OBJECT_TYPE = 0x740080,
  OBJECT_TYPE_22 = 0x740090,
  OBJECT_TYPE_30 = 0x7400A0,
  OBJECT_TYPE_31 = 0x7400B0,
  FILE_OBJECT_TYPE = 0x7400C0,
  EXPORT_157 = 0x7400D0,
  BOOT_VIDEO_MODE = 0x7400E0,
  HD_KEY = 0x740100,
  SIGNATURE_KEY = 0x740110,
  LAN_KEY = 0x740120,
  ALTERNATE_KEYS = 0x740130,
  PUBLIC_KEY_DATA = 0x740300,
  DISK_MODEL = 0x740420,
  // Text has to end before the next address: there are 48 bytes here, and the model string takes
  // 21 with its terminator.
  DISK_MODEL_TEXT = 0x740430,
  DISK_SERIAL = 0x740460,
  DISK_SERIAL_TEXT = 0x740470,
  CACHE_PARTITIONS = 0x7404A0,
  IMAGE_FILE_NAME_TEXT = 0x7404B0,
  IDEX_CHANNEL = 0x740500,
  IDEX_CHANNEL_SIZE = 512,
  IDEX_LIST_HEAD = 0x740528,
  XBE_CERTIFICATE_FIELD = 0x118,  // image header: the certificate's address
  CERT_TITLE_ID = 8,
};

struct DataExport {
  uint16_t ordinal;
  uint32_t va;
};

// The 24 data ordinals; a data import's thunk word becomes the address.
const DataExport kDataExports[] = {
    {16, EVENT_OBJECT_TYPE},  {22, OBJECT_TYPE_22},     {30, OBJECT_TYPE_30},
    {31, OBJECT_TYPE_31},     {40, CACHE_PARTITIONS},   {41, DISK_MODEL},
    {42, DISK_SERIAL},        {64, COMPLETION_OBJECT_TYPE}, {70, DEVICE_OBJECT_TYPE},
    {71, FILE_OBJECT_TYPE},   {156, TICK_COUNT},        {157, EXPORT_157},
    {164, XBOX_LAUNCH_PAGE_CELL}, {259, THREAD_OBJECT_TYPE}, {322, HARDWARE_INFO},
    {323, HD_KEY},            {324, KRNL_VERSION},      {325, SIGNATURE_KEY},
    {326, IMAGE_FILE_NAME},   {353, LAN_KEY},           {354, ALTERNATE_KEYS},
    {355, PUBLIC_KEY_DATA},   {356, BOOT_VIDEO_MODE},   {357, IDEX_CHANNEL},
};
static_assert(sizeof(kDataExports) / sizeof(kDataExports[0]) == 24);

// The key exports in ordinal order: the layout of a RECOMP_KERNEL_KEYS file.
struct KeyExport {
  uint32_t va;
  uint32_t size;
};
// An entry's place in the file is the sum of the sizes before it: 0, 16, 32, 48 and 304, ending at
// 588. Reordering the entries changes how a key file is read.
const KeyExport kKeys[] = {
    {HD_KEY, 16}, {SIGNATURE_KEY, 16}, {LAN_KEY, 16}, {ALTERNATE_KEYS, 256}, {PUBLIC_KEY_DATA, 284},
};
static_assert(16 + 16 + 16 + 256 + 284 == XBOX_KERNEL_KEY_BYTES);

// Writes the length, the length with terminator, and the text's address, then the text itself.
// "KV0000000000" gives 12 and 13, and 13 bytes are copied.
void write_counted(uint32_t va, uint32_t text_va, const char* text) {
  const uint16_t len = static_cast<uint16_t>(strlen(text));
  guest_write16(va, len);
  guest_write16(va + 2, len + 1);
  guest_write32(va + 4, text_va);
  memcpy(guest_ptr(text_va), text, len + 1u);
}

// The keys stay zero unless RECOMP_KERNEL_KEYS names a file of exactly
// XBOX_KERNEL_KEY_BYTES bytes; anything else is reported and ignored.
void write_keys() {
  // Cleared first, so that each early return below leaves zeros behind.
  for (const KeyExport& k : kKeys) memset(guest_ptr(k.va), 0, k.size);
  const char* path = getenv("RECOMP_KERNEL_KEYS");
  if (!path || !*path) return;
  // The spare byte exposes a file that is too long: one of 600 bytes reads as 589, which is
  // reported as more than 588.
  uint8_t bytes[XBOX_KERNEL_KEY_BYTES + 1];
  FILE* f = fopen(path, "rb");
  if (!f) {
    vxm_log("  [KERNEL] RECOMP_KERNEL_KEYS: cannot open %s (%s); keys stay zero\n", path, strerror(errno));
    return;
  }
  const size_t n = fread(bytes, 1, sizeof(bytes), f);
  fclose(f);
  if (n != XBOX_KERNEL_KEY_BYTES) {
    vxm_log("  [KERNEL] RECOMP_KERNEL_KEYS: %s holds %s%zu bytes, expected %u; keys stay zero\n", path,
            n > XBOX_KERNEL_KEY_BYTES ? "more than " : "", n > XBOX_KERNEL_KEY_BYTES ? n - 1 : n,
            XBOX_KERNEL_KEY_BYTES);
    return;
  }
  // Reached only with the whole file in memory, so a bad file never replaces just some of the
  // keys.
  uint32_t at = 0;
  for (const KeyExport& k : kKeys) {
    memcpy(guest_ptr(k.va), bytes + at, k.size);
    at += k.size;
  }
  vxm_log("  [KERNEL] kernel keys loaded from %s\n", path);
}

// The running executable's own title id, from its certificate; 0 without one.
uint32_t own_title_id() {
  if (g_xbox_image_hi == 0) return 0;
  const uint32_t cert = guest_read32(uint32_t{XBOX_XBE_BASE} + XBE_CERTIFICATE_FIELD);
  if (cert < XBOX_XBE_BASE || cert + CERT_TITLE_ID + 4 > g_xbox_image_hi) return 0;
  return guest_read32(cert + CERT_TITLE_ID);
}

void launch_page_from_cmdline(const char* cmdline) {
  // When this fails the cell is left alone and keeps the 0 that xbox_data_exports_write stored.
  const uint32_t page = xbox_HeapAlloc(7168, XBOX_LAUNCH_PAGE_SIZE);
  if (page == 0) return;
  memset(guest_ptr(page), 0, XBOX_LAUNCH_PAGE_SIZE);
  guest_write32(page, 3);
  guest_write32(page + 4, own_title_id());
  // At most 4096 - 1024 - 1 = 3071 characters, so the terminator still fits in the page's last
  // byte; a longer command line is cut.
  const size_t len = strnlen(cmdline, XBOX_LAUNCH_PAGE_SIZE - XBOX_LAUNCH_DATA - 1);
  memcpy(guest_ptr(page + XBOX_LAUNCH_DATA), cmdline, len);
  guest_write8(page + XBOX_LAUNCH_DATA + static_cast<uint32_t>(len), 0);
  // Stored last, once the page it points to is complete.
  guest_write32(XBOX_LAUNCH_PAGE_CELL, page);
  vxm_log("  Launch data: type 3 at 0x%08X, command line %s\n", page, cmdline);
}

bool named_launch_page(const char* path) {
  // Only the last path component counts: "/tmp/launch-page.bin" and a bare "launch-page.bin"
  // match, "old-launch-page.bin" does not.
  const char* slash = strrchr(path, '/');
  return strcmp(slash ? slash + 1 : path, "launch-page.bin") == 0;
}

// Only our own hand-over file is removed: a regular file (not a link) named
// "launch-page.bin", the same one that was read. Anything else that the
// variable names is left where it is.
void launch_page_remove(const char* path, const struct stat& opened) {
  struct stat now {};
  if (!named_launch_page(path)) {
    vxm_log("  Launch data: %s is not named launch-page.bin; left in place\n", path);
    return;
  }
  // lstat does not follow a link, so a link fails the regular-file test; device and inode tell
  // whether the path still names the file that was opened.
  if (lstat(path, &now) != 0 || !S_ISREG(now.st_mode) || now.st_dev != opened.st_dev ||
      now.st_ino != opened.st_ino) {
    vxm_log("  Launch data: %s is not the regular file that was read; left in place\n", path);
    return;
  }
  if (unlink(path) != 0) vxm_log("  Launch data: cannot remove %s (%s)\n", path, strerror(errno));
}

void launch_page_from_file(const char* path) {
  // Non-blocking, so a FIFO cannot hold the boot thread.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  // Asked of the open descriptor, not the path, so the answer holds for the very file that is read
  // below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    vxm_log("  Launch data: %s is not a regular file; not read\n", path);
    close(fd);
    unsetenv("RECOMP_LAUNCH_PAGE");
    return;
  }
  uint8_t page[XBOX_LAUNCH_PAGE_SIZE];
  size_t got = 0;
  // A read may return less than asked for, so it repeats until the page is full, the file ends or
  // an error other than an interruption occurs.
  while (got < sizeof(page)) {
    const ssize_t n = read(fd, page + got, sizeof(page) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // A longer file also gets here, with its first 4096 bytes; a shorter one is ignored.
  if (got == sizeof(page)) {
    const uint32_t va = xbox_HeapAlloc(XBOX_LAUNCH_PAGE_SIZE, XBOX_LAUNCH_PAGE_SIZE);
    if (va != 0) {
      memcpy(guest_ptr(va), page, sizeof(page));
      guest_write32(XBOX_LAUNCH_PAGE_CELL, va);
      uint32_t type, title;
      memcpy(&type, page, 4);
      memcpy(&title, page + 4, 4);
      // Ends the path for the log line only: the guest's copy was made above and keeps its
      // original byte.
      page[8 + 519] = 0;
      vxm_log("  Launch data: type %u from title 0x%08X, path '%.64s'\n", type, title,
              reinterpret_cast<const char*>(page + 8));
    } else {
      vxm_log("  Launch data: guest heap exhausted; page dropped\n");
    }
  } else {
    vxm_log("  Launch data: %s holds %zu bytes, not a whole page; ignored\n", path, got);
  }
  // Done whether or not the page was used, so a short file is not offered again at the next start.
  // Clearing the variable keeps later installs and child processes from seeing it.
  launch_page_remove(path, st);
  unsetenv("RECOMP_LAUNCH_PAGE");
}

}  // namespace

uint32_t xbox_data_export_va(uint32_t ordinal) {
  for (const DataExport& d : kDataExports)
    if (d.ordinal == ordinal) return d.va;
  return 0;
}

void xbox_launch_page_install(void) {
  // A command line takes precedence: the hand-over file is then neither read nor removed.
  const char* cmdline = getenv("RECOMP_CMDLINE");
  if (cmdline && *cmdline) return launch_page_from_cmdline(cmdline);
  guest_write32(XBOX_LAUNCH_PAGE_CELL, 0);
  const char* path = getenv("RECOMP_LAUNCH_PAGE");
  if (path && *path) launch_page_from_file(path);
}

void xbox_data_exports_write(void) {
  guest_write32(HARDWARE_INFO, 0);
  guest_write8(HARDWARE_INFO + 4, 0xA1);  // GPU revision
  guest_write8(HARDWARE_INFO + 5, 0xB1);  // MCP revision
  const uint16_t version[4] = {1, 0, 5849, 0};
  for (uint32_t i = 0; i < 4; ++i) guest_write16(KRNL_VERSION + 2 * i, version[i]);
  guest_write32(TICK_COUNT, static_cast<uint32_t>(xbox_BootTickCount64()));
  // Needed before the install, because its command-line path does not clear the cell itself.
  guest_write32(XBOX_LAUNCH_PAGE_CELL, 0);
  xbox_launch_page_install();
  for (uint32_t va : {THREAD_OBJECT_TYPE, EVENT_OBJECT_TYPE, OBJECT_TYPE_22, OBJECT_TYPE_30,
                      OBJECT_TYPE_31, FILE_OBJECT_TYPE})
    guest_write32(va, va);  // object types point at themselves
  write_counted(IMAGE_FILE_NAME, IMAGE_FILE_NAME_TEXT, "\\Device\\CdRom0\\default.xbe");
  guest_write32(COMPLETION_OBJECT_TYPE, 0);
  guest_write32(DEVICE_OBJECT_TYPE, 0);
  guest_write32(EXPORT_157, 10000);
  guest_write32(BOOT_VIDEO_MODE, 0);
  write_keys();
  write_counted(DISK_MODEL, DISK_MODEL_TEXT, "KELVARIN VIRTUAL HDD");
  write_counted(DISK_SERIAL, DISK_SERIAL_TEXT, "KV0000000000");
  guest_write32(CACHE_PARTITIONS, 3);
  memset(guest_ptr(IDEX_CHANNEL), 0, IDEX_CHANNEL_SIZE);
  // Has to follow the memset, since the head lies 0x28 bytes into the cleared block. Both links
  // point at the head itself.
  guest_write32(IDEX_LIST_HEAD, IDEX_LIST_HEAD);  // an empty list head
  guest_write32(IDEX_LIST_HEAD + 4, IDEX_LIST_HEAD);
}
