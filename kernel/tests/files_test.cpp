// The file services driven through their bridges as the game drives them,
// checked against the real file system: bytes on disk, stat, an independent
// case-folded wildcard match of the folder, end-of-file rules, dispositions,
// the DVD device, refused guest buffers and escapes, hooks and log budgets.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/files_private.h"
#include "kernel/services_private.h"
#include "kernel/tests/kernel_boot.h"
#include "kernel/tests/paths_fixture.h"

namespace {

using kp::exists;
using kp::make_dir;
using kp::read_file;
using kp::write_file;

// Fixed guest addresses for the arguments, spaced so the blocks do not overlap. NAME has 0x800
// bytes before STRING begins, so a longer path would overwrite its own string header. Every helper
// reuses these blocks, so a test must read a result before its next call.
constexpr uint32_t NAME = 0x100000, STRING = 0x100800, OA = 0x100810, IOSB = 0x100820, OUT = 0x100830,
                   OFFSET = 0x100838, PATTERN = 0x100840, PATTERN_TEXT = 0x100900, BUF = 0x200000;
constexpr uint32_t STACK = 0x00E00000;
constexpr uint32_t READ = 0x80000000, READ_WRITE = 0xC0000000;
// An address the services are expected to refuse with an access violation, unlike the scratch
// blocks above.
constexpr uint32_t UNMAPPED = 0x7FFF0000;

// Case-folded '*' and '?' matching, written apart from the service's.
bool wild(const char* p, const char* s) {
  // A used-up pattern matches only a used-up name, so "a" does not match "ab".
  if (!*p) return !*s;
  // The star either matches nothing and is dropped, or takes one character and stays. For "*.txt"
  // against "beta.txt" it takes b, e, t and a, then the rest matches literally. This comes before
  // the end-of-name test so that a trailing star can match an empty rest.
  if (*p == '*') return wild(p + 1, s) || (*s && wild(p, s + 1));
  if (!*s) return false;
  // The casts matter because tolower is undefined for negative values, which a plain char may hold
  // for bytes above 0x7F.
  if (*p != '?' && tolower(static_cast<unsigned char>(*p)) != tolower(static_cast<unsigned char>(*s))) return false;
  return wild(p + 1, s + 1);
}

// Converts Unix seconds to 100-nanosecond ticks since 1601: the epochs lie 11644473600 seconds
// apart, so t = 1 gives 116444736010000000. Fractions of a second are absent, so the comparisons
// expect whole-second times from the service.
uint64_t file_time(time_t t) { return static_cast<uint64_t>(t) * 10000000ull + 116444736000000000ull; }

// Boots a guest for each test on top of the temporary host folders and calls the file bridges
// directly, without the trampoline. The helpers place names, offsets and data in the shared
// scratch blocks, run one bridge and return its eax, while the status block and BUF keep the
// details for the test to check. Those blocks are overwritten by later calls, so the order of
// calls and checks matters. Successful creates are remembered, which lets teardown close whatever
// a test left open, even after a failed assertion.
class Files : public kp::Folders {
 protected:
  void SetUp() override {
    // The captured boot output is thrown away, which keeps it out of the test log.
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(std::vector<uint32_t>{kc::ord(1)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kp::Folders::SetUp();
  }
  void TearDown() override {
    // Handles are closed while the guest still exists, because the close bridge takes its argument
    // from guest memory.
    for (uint32_t h : handles_) call(xbox_bridge_NtClose, {h});
    // Both hooks are globals, so one left set would run during the next test's reads.
    xbox_FileReadHook = nullptr;
    xbox_GuestDmaWriteHook = nullptr;
    kp::Folders::TearDown();
    boot_.reset();
  }

  // Lays the arguments from STACK upward in 4-byte steps, the first at the lowest address, and
  // returns what the bridge leaves in eax. Arguments such as attributes(...) are evaluated before
  // this body runs, so their scratch memory is already filled when the guest is reset and has to
  // survive that reset.
  static uint32_t call(void (*bridge)(void), std::initializer_list<uint32_t> args) {
    kc::reset_guest(STACK);
    uint32_t at = STACK;
    for (uint32_t a : args) {
      guest_write32(at, a);
      at += 4;
    }
    bridge();
    return g_regs.eax;
  }
  // Object attributes naming a guest path.
  static uint32_t attributes(const std::string& guest) {
    // No terminator is copied, and the tail of an earlier, longer name may follow, so the service
    // must go by the stored length. For "T:\save" the length is 7 and the maximum 8.
    memcpy(guest_ptr(NAME), guest.data(), guest.size());
    guest_write16(STRING, static_cast<uint16_t>(guest.size()));
    guest_write16(STRING + 2, static_cast<uint16_t>(guest.size() + 1));
    guest_write32(STRING + 4, NAME);
    // The root handle is 0, so the path stands on its own and is not relative to an open folder.
    // The second word points to the string header, not to the text.
    guest_write32(OA, 0);
    guest_write32(OA + 4, STRING);
    guest_write32(OA + 8, 0x40);
    return OA;
  }
  // Creates or opens a guest path and returns the status. The tests pass options 0x21 to open a
  // folder, 0x20 for a synchronous file and 0 for an asynchronous one.
  uint32_t create(const std::string& guest, uint32_t access, uint32_t disposition, uint32_t options = 0x20,
                  uint32_t* handle = nullptr) {
    // Cleared first so that a refused create does not hand back the handle of an earlier one.
    guest_write32(OUT, 0);
    const uint32_t status = call(xbox_bridge_NtCreateFile,
                                 {OUT, access, attributes(guest), IOSB, 0, 0x80, 0, disposition, options});
    if (status == 0) handles_.push_back(guest_read32(OUT));
    if (handle) *handle = guest_read32(OUT);
    return status;
  }
  void close(uint32_t handle) {
    call(xbox_bridge_NtClose, {handle});
    // Forgetting the handle keeps teardown from closing the same number again, when it might
    // belong to something else.
    handles_.erase(std::remove(handles_.begin(), handles_.end(), handle), handles_.end());
  }
  // Turns an offset into the guest pointer the services take. A negative offset gives a null
  // pointer, meaning "continue at the file's current position"; 0 is a real offset and goes
  // through OFFSET.
  static uint32_t offset_arg(int64_t offset) {
    if (offset < 0) return 0;
    guest_write64(OFFSET, static_cast<uint64_t>(offset));
    return OFFSET;
  }
  // The three zeros after the handle are the unused event and completion-routine arguments. The
  // buffer can be replaced so that tests can pass an address that must be refused.
  static uint32_t read(uint32_t h, uint32_t length, int64_t offset = -1, uint32_t buffer = BUF) {
    return call(xbox_bridge_NtReadFile, {h, 0, 0, 0, IOSB, buffer, length, offset_arg(offset)});
  }
  static uint32_t write(uint32_t h, const std::string& bytes, int64_t offset = -1) {
    // The data travels through BUF, so a write destroys whatever an earlier read or query left
    // there.
    memcpy(guest_ptr(BUF), bytes.data(), bytes.size());
    return call(xbox_bridge_NtWriteFile,
                {h, 0, 0, 0, IOSB, BUF, static_cast<uint32_t>(bytes.size()), offset_arg(offset)});
  }
  static uint32_t query(uint32_t h, uint32_t info_class, uint32_t length = 64) {
    return call(xbox_bridge_NtQueryInformationFile, {h, IOSB, BUF, length, info_class});
  }
  // The status block holds the status in its first word and the byte count or create result in the
  // second. Both keep old values if a bridge does not write them, which is why tests compare them
  // with the return value.
  static uint32_t status_block() { return guest_read32(IOSB); }
  static uint32_t information() { return guest_read32(IOSB + 4); }
  // Every name the listing hands out, one call each, until "no more files".
  static std::set<std::string> list(uint32_t h, const char* pattern, bool restart) {
    // A null pattern is passed on as address 0, which has to list everything.
    uint32_t pattern_va = 0;
    if (pattern) {
      memcpy(guest_ptr(PATTERN_TEXT), pattern, strlen(pattern));
      guest_write16(PATTERN, static_cast<uint16_t>(strlen(pattern)));
      guest_write16(PATTERN + 2, static_cast<uint16_t>(strlen(pattern)));
      guest_write32(PATTERN + 4, PATTERN_TEXT);
      pattern_va = PATTERN;
    }
    std::set<std::string> names;
    // The cap keeps a listing that never reports its end from hanging the test.
    for (int i = 0; i < 100; ++i) {
      // Asks for a single entry per call. Restart is passed on the first call alone; repeating it
      // would return the first entry again and again.
      const uint32_t st =
          call(xbox_bridge_NtQueryDirectoryFile, {h, 0, 0, 0, IOSB, BUF, 512, 1, pattern_va, restart && i == 0});
      if (st == XBOX_STATUS_NO_MORE_FILES) break;
      EXPECT_EQ(st, 0u);
      // The name length is at offset 60 and the unterminated name starts at 64, so the reported
      // size is 64 plus the length: 70 for "readme".
      const uint32_t n = guest_read32(BUF + 60);
      EXPECT_EQ(information(), 64 + n);
      names.insert(std::string(reinterpret_cast<const char*>(guest_ptr(BUF + 64)), n));
    }
    return names;
  }
  std::set<std::string> expected_listing(const std::string& folder, const char* pattern) {
    std::set<std::string> names;
    DIR* d = opendir(folder.c_str());
    // A folder that cannot be opened gives an empty set. The dot entries are skipped because the
    // service is expected not to report them.
    while (dirent* e = d ? readdir(d) : nullptr)
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && wild(pattern, e->d_name)) names.insert(e->d_name);
    if (d) closedir(d);
    return names;
  }

  std::unique_ptr<kc::Boot> boot_;
  std::vector<uint32_t> handles_;
};

// Guards against bytes landing at the wrong place, sequential I/O losing its
// position, records disagreeing with stat, and wrong end-of-file answers.
TEST_F(Files, ScriptedSessionMatchesHost) {
  uint32_t dir = 0, file = 0;
  ASSERT_EQ(create("T:\\Save", READ, 3, 0x21, &dir), 0u);
  EXPECT_EQ(information(), 1u);
  close(dir);
  ASSERT_TRUE(exists(data("TitleData/Save")));
  // The folder was created as "Save" and is named "save" here, so the lookup must fold case and
  // find the existing folder; the host path below keeps the original spelling.
  ASSERT_EQ(create("T:\\save\\Slot.dat", READ_WRITE, 2, 0x20, &file), 0u);
  EXPECT_EQ(information(), 2u);
  const std::string path = data("TitleData/Save/Slot.dat");

  // The expected image: a at 0 to 999, b at 1000 to 1499, zeros up to 1999 and c at 2000 to 2099.
  // The i * 7 pattern repeats only every 256 bytes, so shifted data shows up.
  std::string expect(2100, '\0'), a(1000, 'a'), b(500, 'b'), c(100, 'c');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 7);
  expect.replace(0, 1000, a);
  expect.replace(1000, 500, b);
  expect.replace(2000, 100, c);
  EXPECT_EQ(write(file, a, 0), 0u);
  EXPECT_EQ(information(), 1000u);
  // Without an offset this must continue at 1000, where the previous write with an explicit offset
  // ended.
  EXPECT_EQ(write(file, b), 0u);
  // Skips 500 bytes, and the hole must read back as zeros.
  EXPECT_EQ(write(file, c, 2000), 0u);
  EXPECT_EQ(read_file(path), expect);

  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(query(file, XBOX_FILE_NETWORK_OPEN_INFORMATION), 0u);
  EXPECT_EQ(information(), 56u);
  EXPECT_EQ(guest_read64(BUF), file_time(st.st_ctime));
  EXPECT_EQ(guest_read64(BUF + 8), file_time(st.st_atime));
  EXPECT_EQ(guest_read64(BUF + 16), file_time(st.st_mtime));
  // The allocation size is the length rounded up to 4096-byte units, so 2100 bytes occupy 4096.
  EXPECT_EQ(guest_read64(BUF + 32), 4096u);
  EXPECT_EQ(guest_read64(BUF + 40), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(guest_read32(BUF + 48), 0x80u);
  ASSERT_EQ(query(file, XBOX_FILE_STANDARD_INFORMATION), 0u);
  EXPECT_EQ(guest_read64(BUF + 8), 2100u);
  EXPECT_EQ(guest_read32(BUF + 16), static_cast<uint32_t>(st.st_nlink));
  EXPECT_EQ(guest_read8(BUF + 21), 0);

  // Cuts the file from 2100 to 1500 bytes, which sets the end that the reads below run into.
  guest_write64(BUF, 1500);
  ASSERT_EQ(call(xbox_bridge_NtSetInformationFile, {file, IOSB, BUF, 8, XBOX_FILE_END_OF_FILE_INFORMATION}), 0u);
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1500);

  // The offset has to be explicit, since the last write left the position at 2100, beyond the new
  // end.
  EXPECT_EQ(read(file, 600, 0), 0u);
  EXPECT_EQ(information(), 600u);
  EXPECT_EQ(memcmp(guest_ptr(BUF), expect.data(), 600), 0);
  // Starts at 600 with 900 bytes left, so asking for 1000 succeeds with a short count. End-of-file
  // is reported only when no byte at all can be read, as in the next read.
  EXPECT_EQ(read(file, 1000), 0u);  // reaches the end part-way
  EXPECT_EQ(information(), 900u);
  EXPECT_EQ(memcmp(guest_ptr(BUF), expect.data() + 600, 900), 0);
  EXPECT_EQ(read(file, 10), XBOX_STATUS_END_OF_FILE);
  EXPECT_EQ(status_block(), XBOX_STATUS_END_OF_FILE);
  EXPECT_EQ(information(), 0u);
  // A read of zero bytes at the end is a success, not an end-of-file.
  EXPECT_EQ(read(file, 0), 0u);
  EXPECT_EQ(read(file, 1, 1500), XBOX_STATUS_END_OF_FILE);
  ASSERT_EQ(query(file, XBOX_FILE_POSITION_INFORMATION), 0u);
  EXPECT_EQ(guest_read64(BUF), 1500u);

  // A nonzero byte requests deletion. The name must be gone from the host folder at once, although
  // the handle is still open.
  guest_write8(BUF, 1);
  EXPECT_EQ(call(xbox_bridge_NtSetInformationFile, {file, IOSB, BUF, 1, XBOX_FILE_DISPOSITION_INFORMATION}), 0u);
  EXPECT_FALSE(exists(path));
}

// One create call and its expected outcome; the status must appear both as the return value and in
// the status block.
struct DispositionCase {
  uint32_t disposition;
  bool exists;
  uint32_t status, information;
  const char* after;  // file content afterwards, "<missing>" when absent
};

// Guards against a disposition that truncates, creates or refuses where it
// must not.
TEST_F(Files, Dispositions) {
  // The NT dispositions are 0 supersede, 1 open, 2 create, 3 open-if, 4 overwrite and 5
  // overwrite-if. Each appears with the file present and absent. Only 2 reports 2 for a new file;
  // the others that create one report 1.
  const DispositionCase cases[] = {
      {0, true, 0, 1, ""},         {0, false, 0, 1, ""},
      {1, true, 0, 1, "old"},      {1, false, XBOX_STATUS_OBJECT_NAME_NOT_FOUND, 0, "<missing>"},
      {2, true, XBOX_STATUS_OBJECT_NAME_COLLISION, 0, "old"}, {2, false, 0, 2, ""},
      {3, true, 0, 1, "old"},      {3, false, 0, 1, ""},
      {4, true, 0, 1, ""},         {4, false, XBOX_STATUS_OBJECT_NAME_NOT_FOUND, 0, "<missing>"},
      {5, true, 0, 1, ""},         {5, false, 0, 1, ""},
  };
  int n = 0;
  for (const DispositionCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "disposition " << c.disposition << (c.exists ? " existing" : " missing"));
    // A new name for each case keeps the file left by one from changing the next.
    const std::string name = "f" + std::to_string(n++);
    if (c.exists) write_file(data("UserData/" + name), "old");
    uint32_t h = 0;
    EXPECT_EQ(create("U:\\" + name, READ_WRITE, c.disposition, 0x20, &h), c.status);
    EXPECT_EQ(status_block(), c.status);
    EXPECT_EQ(information(), c.information);
    if (c.status == 0) close(h);
    EXPECT_EQ(read_file(data("UserData/" + name)), c.after);
  }
  // A folder open with "open if" creates a missing folder; plain open does not.
  uint32_t h = 0;
  // The refused open comes first; if it created the folder by mistake, the second call would still
  // pass.
  EXPECT_EQ(create("U:\\newdir", READ, 1, 0x21, &h), XBOX_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(create("U:\\newdir", READ, 3, 0x21, &h), 0u);
  EXPECT_TRUE(exists(data("UserData/newdir")));
}

// Guards against listings that miss or repeat names, ignore letter case in
// the wrong way, or keep an old pattern after a restart.
TEST_F(Files, ListingMatchesIndependentWildcard) {
  make_dir(game("Levels/sub"));
  for (const char* n : {"Alpha.TXT", "beta.txt", "Beta2.dat", "gamma.Txt", "readme"})
    write_file(game(std::string("Levels/") + n), n);
  uint32_t h = 0;
  ASSERT_EQ(create("D:\\levels", READ, 1, 0x21, &h), 0u);
  const std::string folder = game("Levels");
  // Should yield Alpha.TXT, beta.txt and gamma.Txt, whatever the case of the extension.
  EXPECT_EQ(list(h, "*.txt", false), expected_listing(folder, "*.txt"));
  EXPECT_EQ(list(h, "?ETA*", true), expected_listing(folder, "?ETA*"));
  // The previous pattern was "?ETA*", so a restart without a pattern must return to all names
  // instead of the two it matched.
  EXPECT_EQ(list(h, nullptr, true), expected_listing(folder, "*"));
  // Five files and the folder "sub". This shows that the host side found the folder, since two
  // empty sets would also compare equal.
  EXPECT_EQ(expected_listing(folder, "*").size(), 6u);

  // The entry's size is the file's.
  ASSERT_EQ(call(xbox_bridge_NtQueryDirectoryFile, {h, 0, 0, 0, IOSB, BUF, 512, 1, 0, 1}), 0u);
  const std::string first(reinterpret_cast<const char*>(guest_ptr(BUF + 64)), guest_read32(BUF + 60));
  struct stat st;
  ASSERT_EQ(stat((folder + "/" + first).c_str(), &st), 0);
  EXPECT_EQ(guest_read64(BUF + 40), static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(guest_read32(BUF + 56), S_ISDIR(st.st_mode) ? 0x10u : 0x80u);

  uint32_t empty = 0;
  make_dir(game("Empty"));
  ASSERT_EQ(create("D:\\empty", READ, 1, 0x21, &empty), 0u);
  EXPECT_TRUE(list(empty, "*", true).empty());
  EXPECT_EQ(status_block(), XBOX_STATUS_NO_MORE_FILES);
}

// Guards against the DVD device being treated as a file, device control
// writing past a short output buffer, and wrong geometry fields.
TEST_F(Files, DvdDeviceAndDeviceControl) {
  uint32_t dvd = 0;
  // The doubled separator and the mixed case must still be recognised as the drive, which has a
  // fixed handle.
  ASSERT_EQ(create("\\??\\\\device\\CDROM0", READ, 1, 0x20, &dvd), 0u);
  EXPECT_EQ(dvd, XBOX_HANDLE_DVD);
  EXPECT_EQ(information(), 1u);
  // The 0xAA filling makes every byte the service leaves alone recognisable; with an 8-byte
  // buffer, byte 8 must keep it.
  memset(guest_ptr(BUF), 0xAA, 16);
  EXPECT_EQ(call(xbox_bridge_NtDeviceIoControlFile, {dvd, 0, 0, 0, IOSB, 0x2D0000, 0, 0, BUF, 8}), 0u);
  EXPECT_EQ(guest_read64(BUF), 0u);
  EXPECT_EQ(guest_read8(BUF + 8), 0xAA);
  EXPECT_EQ(information(), 8u);

  write_file(data("TitleData/disk.img"), std::string(5000, 'x'));
  uint32_t h = 0;
  ASSERT_EQ(create("T:\\disk.img", READ, 1, 0x20, &h), 0u);
  memset(guest_ptr(BUF), 0xAA, 64);
  // The geometry record needs 24 bytes, so 16 must be refused as a whole with nothing written.
  EXPECT_EQ(call(xbox_bridge_NtDeviceIoControlFile, {h, 0, 0, 0, IOSB, 0x70000, 0, 0, BUF, 16}),
            XBOX_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(status_block(), XBOX_STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(guest_read8(BUF), 0xAA);
  ASSERT_EQ(call(xbox_bridge_NtDeviceIoControlFile, {h, 0, 0, 0, IOSB, 0x70000, 0, 0, BUF, 24}), 0u);
  // The geometry is fixed and does not follow the 5000-byte image: 1216 * 255 * 63 * 512 is
  // 10001940480 bytes. The length query further down does report the real file size.
  EXPECT_EQ(guest_read64(BUF), 1216u);
  EXPECT_EQ(guest_read32(BUF + 8), 11u);
  EXPECT_EQ(guest_read32(BUF + 12), 255u);
  EXPECT_EQ(guest_read32(BUF + 16), 63u);
  EXPECT_EQ(guest_read32(BUF + 20), 512u);
  EXPECT_EQ(guest_read8(BUF + 24), 0xAA);
  ASSERT_EQ(call(xbox_bridge_NtDeviceIoControlFile, {h, 0, 0, 0, IOSB, 0x74004, 0, 0, BUF, 32}), 0u);
  EXPECT_EQ(guest_read64(BUF + 8), 5000u);
  EXPECT_EQ(call(xbox_bridge_NtDeviceIoControlFile, {h, 0, 0, 0, IOSB, 0x12345, 0, 0, BUF, 32}),
            XBOX_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(call(xbox_bridge_NtClose, {dvd}), 0u);
}

// Guards against host memory outside the guest being read or written for a
// guest buffer, records written past the caller's length, and failures that
// leave a success in the guest's status block.
TEST_F(Files, RefusedBuffersAndFailuresInStatusBlock) {
  write_file(game("a.bin"), "abcdef");
  uint32_t h = 0;
  ASSERT_EQ(create("D:\\a.bin", READ, 1, 0x20, &h), 0u);
  // Offset 0 lies inside the 6-byte file, so the buffer address is the reason for the refusal and
  // not the end of the file.
  EXPECT_EQ(read(h, 16, 0, UNMAPPED), XBOX_STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(status_block(), XBOX_STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(read(h, 16, 0, 0), XBOX_STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(call(xbox_bridge_NtQueryInformationFile, {h, IOSB, UNMAPPED, 56, 34}), XBOX_STATUS_ACCESS_VIOLATION);

  memset(guest_ptr(BUF), 0xAA, 64);
  // The record takes 56 bytes, so 40 is too short, and no partial record may be left behind.
  EXPECT_EQ(query(h, XBOX_FILE_NETWORK_OPEN_INFORMATION, 40), XBOX_STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(status_block(), XBOX_STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(guest_read8(BUF), 0xAA);
  EXPECT_EQ(call(xbox_bridge_NtQueryDirectoryFile, {h, 0, 0, 0, IOSB, BUF, 32, 1, 0, 1}),
            XBOX_STATUS_INFO_LENGTH_MISMATCH);
  EXPECT_EQ(guest_read8(BUF), 0xAA);
  EXPECT_EQ(query(h, 99), XBOX_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(status_block(), XBOX_STATUS_NOT_IMPLEMENTED);

  close(h);
  // The initialisers below make the calls, in order, on the handle just closed; the loop only
  // compares the statuses they returned.
  struct Case {
    const char* what;
    uint32_t status;
  } cases[] = {
      {"query", query(h, XBOX_FILE_STANDARD_INFORMATION)},
      {"set", call(xbox_bridge_NtSetInformationFile, {h, IOSB, BUF, 8, XBOX_FILE_POSITION_INFORMATION})},
      {"volume", call(xbox_bridge_NtQueryVolumeInformationFile, {h, IOSB, BUF, 24, 3})},
      {"read", read(h, 4, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.status, XBOX_STATUS_INVALID_HANDLE);
  }
  // A flush of anything but a file has nothing to do: 0, as for the DVD
  // device, which answered 0xC0000008 before.
  for (uint32_t other : {h, uint32_t{XBOX_HANDLE_DVD}}) {
    SCOPED_TRACE(other);
    // A value that is not a status, so the zero checked below must have been written by the flush.
    guest_write32(IOSB, 0x77);
    EXPECT_EQ(call(xbox_bridge_NtFlushBuffersFile, {other, IOSB}), 0u);
    EXPECT_EQ(status_block(), 0u);
  }
}

// Guards against guest names that reach outside the game and data folders
// through the open, delete and attribute services.
TEST_F(Files, EscapesRefusedThroughBridges) {
  // The file lies above both the game and the data folders. Disposition 5 would empty it if one of
  // the names got through, which the content check after the loop would show.
  write_file(root("victim"), "keep");
  for (const char* guest : {"D:\\..\\..\\victim", "T:\\..\\..\\..\\victim", "\\victim", "victim"}) {
    SCOPED_TRACE(guest);
    EXPECT_EQ(create(guest, READ_WRITE, 5), XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(status_block(), XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(call(xbox_bridge_NtDeleteFile, {attributes(guest)}), XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
    EXPECT_EQ(call(xbox_bridge_NtQueryFullAttributesFile, {attributes(guest), BUF}),
              XBOX_STATUS_OBJECT_PATH_NOT_FOUND);
  }
  EXPECT_EQ(read_file(root("victim")), "keep");
  // A missing name inside the game folder gets a different status, so the refusals above are not
  // just the answer for any absent file.
  EXPECT_EQ(create("D:\\x", READ, 1, 0x20, nullptr), XBOX_STATUS_OBJECT_NAME_NOT_FOUND);
  // Damages only the name pointer in the block the last create filled. OA is then passed directly,
  // because attributes() would repair it.
  guest_write32(OA + 4, UNMAPPED);
  EXPECT_EQ(call(xbox_bridge_NtCreateFile, {OUT, READ, OA, IOSB, 0, 0, 0, 1, 0}), XBOX_STATUS_ACCESS_VIOLATION);
}

// Guards against attributes by name disagreeing with stat and a delete that
// leaves the file or reports success for a missing one.
TEST_F(Files, FullAttributesAndDelete) {
  write_file(data("UserData/s.sav"), std::string(5000, 's'));
  struct stat st;
  ASSERT_EQ(stat(data("UserData/s.sav").c_str(), &st), 0);
  ASSERT_EQ(call(xbox_bridge_NtQueryFullAttributesFile, {attributes("U:\\S.SAV"), BUF}), 0u);
  EXPECT_EQ(guest_read64(BUF + 16), file_time(st.st_mtime));
  // 5000 bytes need two units of 4096.
  EXPECT_EQ(guest_read64(BUF + 32), 8192u);
  EXPECT_EQ(guest_read64(BUF + 40), 5000u);
  EXPECT_EQ(call(xbox_bridge_NtQueryFullAttributesFile, {attributes("U:\\none"), BUF}),
            XBOX_STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(call(xbox_bridge_NtDeleteFile, {attributes("U:\\s.sav")}), 0u);
  EXPECT_FALSE(exists(data("UserData/s.sav")));
  EXPECT_EQ(call(xbox_bridge_NtDeleteFile, {attributes("U:\\s.sav")}), XBOX_STATUS_OBJECT_NAME_NOT_FOUND);
}

// Guards against a volume size that ignores the host disk or passes the cap,
// and a flush that reports success without syncing a real descriptor.
TEST_F(Files, VolumeSizeAndFlush) {
  uint32_t h = 0;
  ASSERT_EQ(create("U:\\v", READ_WRITE, 3, 0x20, &h), 0u);
  ASSERT_EQ(call(xbox_bridge_NtQueryVolumeInformationFile, {h, IOSB, BUF, 24, 3}), 0u);
  struct statvfs vfs;
  ASSERT_EQ(statvfs(data().c_str(), &vfs), 0);
  // The size is capped at 4891767808 bytes. One allocation unit is 32 sectors of 512 bytes, or
  // 16384, so a host disk above the cap reports 298569 units after rounding down.
  const uint64_t total = std::min<uint64_t>(uint64_t(vfs.f_frsize) * vfs.f_blocks, 0x123927400ull);
  EXPECT_EQ(guest_read64(BUF), total / 16384);
  // Free space on the host can change between the calls, so it is only bounded by the total.
  EXPECT_LE(guest_read64(BUF + 8), total / 16384);
  EXPECT_EQ(guest_read32(BUF + 16), 32u);
  EXPECT_EQ(guest_read32(BUF + 20), 512u);
  EXPECT_EQ(information(), 24u);
  EXPECT_EQ(call(xbox_bridge_NtQueryVolumeInformationFile, {h, IOSB, BUF, 24, 1}), XBOX_STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(call(xbox_bridge_NtFlushBuffersFile, {h, IOSB}), 0u);
  EXPECT_EQ(status_block(), 0u);
}

// Guards against the read hooks being skipped or called after the bytes
// have already landed in guest memory.
TEST_F(Files, ReadHooksComeFirst) {
  write_file(game("hooked.bin"), "0123456789");
  uint32_t h = 0;
  ASSERT_EQ(create("D:\\hooked.bin", READ, 1, 0x20, &h), 0u);
  struct Seen {
    std::string path;
    int64_t position = -1;
    uint32_t length = 0, dma_length = 0;
    void* dma = nullptr;
    uint8_t byte_at_dma = 0;
  };
  // Static storage lets the hooks, which capture nothing, reach the record. It outlives the test
  // body, hence the reset on the next line.
  static Seen seen;
  seen = Seen{};
  xbox_FileReadHook = [](const char* p, int64_t position, uint32_t length) {
    seen.path = p ? p : "";
    seen.position = position;
    seen.length = length;
  };
  xbox_GuestDmaWriteHook = [](void* host, uint32_t length) {
    seen.dma = host;
    seen.dma_length = length;
    // Samples the target while the hook runs; 0xEE here proves that the file data has not arrived
    // yet.
    seen.byte_at_dma = *static_cast<uint8_t*>(host);
  };
  guest_write8(BUF, 0xEE);
  ASSERT_EQ(read(h, 4, 3), 0u);
  EXPECT_EQ(seen.path, game("hooked.bin"));
  EXPECT_EQ(seen.position, 3);
  EXPECT_EQ(seen.length, 4u);
  EXPECT_EQ(seen.dma, guest_ptr(BUF));
  EXPECT_EQ(seen.dma_length, 4u);
  EXPECT_EQ(seen.byte_at_dma, 0xEE);
  EXPECT_EQ(guest_read8(BUF), '3');
}

// Guards against a kernel path writing guest memory with a system call
// unannounced: the scattered read lands in each page-sized segment only
// after the hook was told of that segment.
TEST_F(Files, ScatteredReadAnnouncesEverySegment) {
  std::string content(6000, 'a');
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  write_file(game("scatter.bin"), content);
  uint32_t h = 0;
  ASSERT_EQ(create("D:\\scatter.bin", READ, 1, 0x20, &h), 0u);
  struct Announced {
    void* host;
    uint32_t length;
    uint8_t byte_then;
  };
  static std::vector<Announced> seen;
  seen.clear();
  xbox_GuestDmaWriteHook = [](void* host, uint32_t length) {
    seen.push_back({host, length, *static_cast<uint8_t*>(host)});
  };
  // The list sits at BUF with entries 8 bytes apart. The two target pages leave a gap between
  // them, so a read that ignored the list and ran on from the first page would miss the second.
  const uint32_t segments = BUF, first = BUF + 0x1000, second = BUF + 0x3000;
  guest_write32(segments, first);
  guest_write32(segments + 8, second);
  guest_write8(first, 0xEE);
  guest_write8(second, 0xEE);
  guest_write64(OFFSET, 0);
  EXPECT_EQ(call(xbox_bridge_NtReadFileScatter, {h, 0, 0, 0, IOSB, segments, 6000, OFFSET}), 0u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].host, guest_ptr(first));
  EXPECT_EQ(seen[0].length, 4096u);
  EXPECT_EQ(seen[1].host, guest_ptr(second));
  // 6000 bytes split into one full page of 4096 and a rest of 1904.
  EXPECT_EQ(seen[1].length, 6000u - 4096u);
  for (const Announced& a : seen) EXPECT_EQ(a.byte_then, 0xEE) << "announced after the bytes landed";
  // The second page continues the file at offset 4096; 4096 % 26 is 14, so its first byte is 'o'.
  EXPECT_EQ(guest_read8(second), uint8_t(content[4096]));
}

// Counts occurrences of the tag rather than line ends, so a line holding it twice counts as two.
size_t count_lines(const std::string& text, const std::string& tag) {
  size_t n = 0;
  for (size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) ++n;
  return n;
}

// Guards against per-read and per-path lines growing the log without bound.
TEST_F(Files, ReadAndPathLinesHaveABudget) {
  write_file(game("many.bin"), std::string(64, 'm'));
  uint32_t h = 0;
  ASSERT_EQ(create("D:\\many.bin", READ, 1, 0x20, &h), 0u);
  // Capturing starts after the create, which keeps that call's own log lines out of the count.
  kc::StderrFile capture;
  char out[XBOX_PATH_MAX];
  for (int i = 0; i < 2000; ++i) {
    // The offset wraps at the file's 64 bytes, so each of the 2000 reads asks for a byte that
    // exists, yet at most 36 lines of either kind may appear.
    read(h, 1, i % 64);
    xbox_translate_path("D:\\many.bin", out, sizeof(out));
  }
  const std::string text = capture.text();
  EXPECT_LE(count_lines(text, "[READ]"), 32u + 4u);
  EXPECT_LE(count_lines(text, "[PATH]"), 32u + 4u);
}

}  // namespace

namespace {

// Guards against handles opened for asynchronous I/O being forgotten (or
// kept after their close), which decides the pending answer of reads.
TEST_F(Files, AsyncHandlesFollowOpenAndClose) {
  write_file(game("async.bin"), "x");
  uint32_t sync = 0, async = 0;
  ASSERT_EQ(create("D:\\async.bin", READ, 1, 0x20, &sync), 0u);
  // Only the options differ from the open above, so the two handles to one file must be told apart
  // by how each was opened.
  ASSERT_EQ(create("D:\\async.bin", READ, 1, 0x00, &async), 0u);
  EXPECT_FALSE(xbox_async_handle(sync));
  EXPECT_TRUE(xbox_async_handle(async));
  close(async);
  EXPECT_FALSE(xbox_async_handle(async));
}

// Guards against a link target written past the guest's string buffer.
TEST_F(Files, SymbolicLinkObjectsAnswerTheDvd) {
  ASSERT_EQ(call(xbox_bridge_NtOpenSymbolicLinkObject, {OUT, attributes("\\??\\D:")}), 0u);
  EXPECT_EQ(guest_read32(OUT), XBOX_HANDLE_SYMLINK);
  // The target "\Device\CdRom0" has 14 characters and a terminator. A maximum of 14 therefore
  // falls one byte short, while 64 has room to spare.
  for (uint16_t maximum : {14, 64}) {
    SCOPED_TRACE(maximum);
    memset(guest_ptr(NAME), 0xAA, 32);
    // The length starts at 0, so the 14 checked below must come from the service.
    guest_write16(STRING, 0);
    guest_write16(STRING + 2, maximum);
    guest_write32(STRING + 4, NAME);
    guest_write32(OFFSET, 0);
    const uint32_t status = call(xbox_bridge_NtQuerySymbolicLinkObject, {XBOX_HANDLE_SYMLINK, STRING, OFFSET});
    // The needed length is reported on failure as well and leaves out the terminator.
    EXPECT_EQ(guest_read32(OFFSET), 14u);
    if (maximum == 14) {
      EXPECT_EQ(status, XBOX_STATUS_BUFFER_TOO_SMALL);
      EXPECT_EQ(guest_read8(NAME), 0xAA);
    } else {
      EXPECT_EQ(status, 0u);
      EXPECT_EQ(guest_read16(STRING), 14u);
      EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(NAME)), "\\Device\\CdRom0");
      // The terminator is byte 14, so byte 15 is the first that must stay untouched, even though
      // the buffer is larger.
      EXPECT_EQ(guest_read8(NAME + 15), 0xAA);
    }
  }
}

}  // namespace
