// Import binding, the kernel-call trampoline, the export table, the data
// exports and the launch data page.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kernel/tests/kernel_boot.h"

namespace {

using kc::Boot;
using kc::ord;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A thunk word that is not rewritten, or rewritten to the wrong slot, sends
// the game's calls to another export.
TEST(Binding, EveryImportResolvesToItsSlot) {
  const std::vector<uint32_t> words = {
      ord(145),    // function with a bridge
      ord(156),    // data: the tick count
      0x00012345,  // not an ordinal import: kept, but the next slot stays 3
      ord(1),      // function without a bridge yet
      ord(324),    // data: the kernel version
      ord(400),    // outside the export table
      ord(370),    // in the table, without bridge or size
      ord(42),     // data export whose size entry is 0
  };
  testing::internal::CaptureStderr();
  Boot boot(words, {ord(159), 0x1111, ord(3)});
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(boot.ok());
  struct Row {
    uint32_t index;
    uint32_t word;  // after binding
    uint32_t ordinal;
  } rows[] = {
      {0, XBOX_THUNK_VA + 0, 145},  {1, 0x740020, 156},           {2, 0x00012345, 0},
      {3, XBOX_THUNK_VA + 12, 1},   {4, 0x740010, 324},           {5, XBOX_THUNK_VA + 20, 400},
      {6, XBOX_THUNK_VA + 24, 370}, {7, 0x740460, 42},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "word " << r.index);
    EXPECT_EQ(guest_read32(kc::THUNKS_VA + 4 * r.index), r.word);
    EXPECT_EQ(xbox_kernel_slot(r.index)->ordinal, r.ordinal);
  }
  EXPECT_EQ(xbox_kernel_slot(0)->bridge, bridge_for_ordinal(145));
  EXPECT_EQ(xbox_kernel_slot(0)->args, 12);
  EXPECT_TRUE(xbox_kernel_slot(6)->no_size);
  // extra thunks below the table take the slots after the entry count
  EXPECT_EQ(guest_read32(kc::THUNKS_VA - 4), XBOX_THUNK_VA + 4 * 9);
  EXPECT_EQ(guest_read32(kc::THUNKS_VA - 8), 0x1111u);
  EXPECT_EQ(guest_read32(kc::THUNKS_VA - 12), XBOX_THUNK_VA + 4 * 11);
  EXPECT_EQ(xbox_kernel_slot(9)->ordinal, 159u);
  EXPECT_EQ(xbox_kernel_slot(11)->ordinal, 3u);
  // unknown and unbridged ordinals are reported by name of ordinal and slot
  EXPECT_TRUE(has(log, "unbridged function thunk: ordinal 400 (slot 5, VA 0x00020414)")) << log;
  EXPECT_TRUE(has(log, "extra thunk at 0x000203FC: ordinal 159 (slot 9)")) << log;
  EXPECT_TRUE(has(log, "Kernel thunk bridge: 7/8 resolved (5 bridged, 2 stub)")) << log;
  // a data import reads its export through the rewritten word
  EXPECT_EQ(guest_read16(guest_read32(kc::THUNKS_VA + 16) + 4), 5849);
}

// Only 0xFE000000 ... 0xFE0005E7 are kernel calls; the next word is not.
TEST(Binding, SyntheticAddressRange) {
  struct Case {
    uint32_t va;
    bool kernel;
  } cases[] = {{0xFE000000, true}, {0xFE0005E7, true}, {0xFE0005E4, true},
               {0xFE0005E8, false}, {0xFDFFFFFC, false}, {0x00011000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.va);
    EXPECT_EQ(recomp_lookup_kernel(c.va) != nullptr, c.kernel);
  }
}

// Sizes straight from the export list: a wrong size unbalances the caller's
// stack on every call of that export.
TEST(ExportTable, ArgumentBytes) {
  struct Case {
    uint32_t ordinal;
    int32_t bytes;
    bool bridge;
  } cases[] = {
      {3, 24, true},   {96, 20, true},  {145, 12, true}, {146, 8, true},  {159, 20, true},
      {177, 12, true}, {200, 40, true}, {303, 4, true},  {51, 0, true},   {86, 0, true},
      {361, 0, true},  {255, 40, true}, {16, -1, false}, {42, 0, false}, {156, -1, false},
      {367, -1, false}, {373, -1, false}, {378, 8, true}, {0, -1, false}, {379, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ordinal);
    EXPECT_EQ(stdcall_args_for_ordinal(c.ordinal), c.bytes);
    EXPECT_EQ(bridge_for_ordinal(c.ordinal) != nullptr, c.bridge);
  }
}

bool own_bridge(uint32_t ordinal) {
  for (uint32_t o : {3u, 96u, 123u, 124u, 131u, 132u, 138u, 143u, 145u, 146u, 159u, 177u, 200u, 246u, 303u})
    if (o == ordinal) return true;
  return false;
}

// Every export popped by the trampoline exactly as the export would: esp
// back where it was before the caller pushed the arguments.
TEST(Trampoline, EspBalancedForEveryOrdinal) {
  std::vector<uint32_t> words;
  for (uint32_t o = 1; o <= XBOX_KERNEL_THUNKS; ++o) words.push_back(ord(o));
  testing::internal::CaptureStderr();
  Boot boot(words);
  ASSERT_TRUE(boot.ok());
  for (uint32_t slot = 0; slot < words.size(); ++slot) {
    const uint32_t ordinal = slot + 1;
    const int32_t bytes = stdcall_args_for_ordinal(ordinal);
    if (guest_read32(kc::THUNKS_VA + 4 * slot) != XBOX_THUNK_VA + 4 * slot) continue;  // data
    // unbridged rows and this unit's bridges; the rest are tested with their services
    if (bridge_for_ordinal(ordinal) && !own_bridge(ordinal)) continue;
    SCOPED_TRACE(ordinal);
    kc::reset_guest();
    std::vector<uint32_t> zeros(bytes > 0 ? bytes / 4 : 0, 0);
    const uint32_t before = g_regs.esp;
    for (uint32_t z : zeros) recomp_push32(z);
    recomp_icall(XBOX_THUNK_VA + 4 * slot, kc::RETURN_VA);
    EXPECT_EQ(g_regs.esp, before);
    EXPECT_EQ(g_xbox_kernel_caller, kc::RETURN_VA);
  }
  testing::internal::GetCapturedStderr();
}

// A missing bridge must say so once per slot, and say when its size is unknown.
TEST(Trampoline, MissingBridgeWarnsOncePerSlot) {
  testing::internal::CaptureStderr();
  Boot boot({ord(371), ord(370)});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(boot.ok());
  kc::reset_guest();
  testing::internal::CaptureStderr();
  g_regs.eax = 77;
  EXPECT_EQ(kc::call_slot(0, {1, 2, 3, 4}), 0u);
  kc::call_slot(0, {1, 2, 3, 4});
  int32_t delta = 0;
  kc::call_slot(1, {}, &delta);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(delta, 0);
  const std::string warn = "no bridge for ordinal 371 (slot 0), returning 0";
  EXPECT_EQ(log.find(warn), log.rfind(warn)) << log;
  EXPECT_TRUE(has(log, warn)) << log;
  EXPECT_TRUE(has(log, "ordinal 370 has no entry in stdcall_args_for_ordinal()")) << log;
}

[[noreturn]] void log_window_child() {
  setenv("RECOMP_KERNEL_LOG_FROM", "0x5", 1);
  setenv("RECOMP_KERNEL_LOG_BUDGET", "2", 1);
  kc::StderrFile err;
  Boot boot({ord(303)});
  kc::reset_guest();
  for (int i = 0; i < 10; ++i) kc::call_slot(0, {0x1234});
  const std::string log = err.text();
  int calls = 0, returns = 0;
  for (size_t at = 0; (at = log.find("[KERNEL] #", at)) != std::string::npos; ++at) ++calls;
  for (size_t at = 0; (at = log.find("returned 0x00000000", at)) != std::string::npos; ++at) ++returns;
  const bool ok = calls == 3 && returns == 3 && has(log, "#5: ordinal 303 (slot 0)") &&
                  has(log, "#7: ordinal 303") && !has(log, "#8:") && !has(log, "#4:");
  fprintf(stdout, "%s", ok ? "" : log.c_str());
  _exit(ok ? 0 : 1);
}

// The log window: calls FROM ... FROM + BUDGET print a call and a return line,
// no others. Switches are read once per process, so this runs in a child.
TEST(TrampolineDeathTest, LogWindowSelectsCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no state of earlier tests
  EXPECT_EXIT(log_window_child(), testing::ExitedWithCode(0), "");
}

[[noreturn]] void watch_child() {
  setenv("RECOMP_KERNEL_WATCH", "0x40004", 1);  // SignalState of the event at SCRATCH
  kc::StderrFile err;
  Boot boot({ord(138)});
  kc::put_guest_event(kc::SCRATCH, 0, 1);
  kc::reset_guest();
  kc::call_slot(0, {kc::SCRATCH});
  kc::call_slot(0, {kc::SCRATCH});
  const std::string log = err.text();
  const std::string line = "[KWATCH] ordinal 138 changed Xbox VA 0x00040004: 00000001 -> 00000000";
  _exit(has(log, line) && log.find(line) == log.rfind(line) ? 0 : 1);
}

// A watched guest word that a call changes is reported with the ordinal.
TEST(TrampolineDeathTest, WatchReportsChanges) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no state of earlier tests
  EXPECT_EXIT(watch_child(), testing::ExitedWithCode(0), "");
}

// The data exports the game reads through its imports, counted strings with
// lengths that match their text.
TEST(DataExports, ContentsAndCountedStrings) {
  testing::internal::CaptureStderr();
  Boot boot({ord(1)});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(boot.ok());
  struct Counted {
    uint32_t va;
    const char* text;
  } strings[] = {{0x740060, "\\Device\\CdRom0\\default.xbe"},
                 {0x740420, "KELVARIN VIRTUAL HDD"},
                 {0x740460, "KV0000000000"}};
  for (const Counted& c : strings) {
    SCOPED_TRACE(c.text);
    const uint16_t length = guest_read16(c.va);
    EXPECT_EQ(length, strlen(c.text));
    EXPECT_EQ(guest_read16(c.va + 2), length + 1);
    const uint32_t buffer = guest_read32(c.va + 4);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_ptr(buffer)), length + 1u),
              std::string(c.text, length + 1u));
  }
  for (uint32_t self : {0x740040u, 0x740050u, 0x740090u, 0x7400A0u, 0x7400B0u, 0x7400C0u})
    EXPECT_EQ(guest_read32(self), self);
  EXPECT_EQ(guest_read32(0x740528), 0x740528u);  // an empty list head, both links
  EXPECT_EQ(guest_read32(0x74052C), 0x740528u);
  EXPECT_EQ(guest_read8(0x740004), 0xA1);
  EXPECT_EQ(guest_read32(0x7404A0), 3u);
}

std::string temp_dir() {
  char tmpl[] = "/tmp/vxm-kernel-XXXXXX";
  return mkdtemp(tmpl);
}

bool write_file(const std::string& path, size_t size, uint8_t fill) {
  std::vector<uint8_t> bytes(size, fill);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, size, f) == size;
  return fclose(f) == 0 && ok;
}

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// The key exports default to zero; a key file of the exact size replaces
// them; a file of the wrong size is reported and changes nothing.
TEST(DataExports, KeysFromSetting) {
  const std::string dir = temp_dir();
  struct Case {
    const char* name;
    size_t size;
    uint8_t expect;
  } cases[] = {{"unset", 0, 0}, {"whole", XBOX_KERNEL_KEY_BYTES, 0x5A}, {"short", 100, 0}, {"long", 600, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/keys-" + c.name;
    if (c.size) {
      ASSERT_TRUE(write_file(path, c.size, 0x5A));
      setenv("RECOMP_KERNEL_KEYS", path.c_str(), 1);
    } else {
      unsetenv("RECOMP_KERNEL_KEYS");
    }
    testing::internal::CaptureStderr();
    Boot boot({ord(1)});
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot.ok());
    for (uint32_t va : {0x740100u, 0x74010Fu, 0x740130u, 0x74041Bu}) EXPECT_EQ(guest_read8(va), c.expect) << va;
    EXPECT_EQ(guest_read8(0x74041C), 0);  // the next export is not touched
    if (c.size && c.expect == 0) {
      EXPECT_TRUE(has(log, "keys stay zero")) << log;
    }
    unlink(path.c_str());
  }
  unsetenv("RECOMP_KERNEL_KEYS");
  rmdir(dir.c_str());
}

// The page handed over by another program is read once and its file removed;
// a file that is not our own hand-over file is read but never removed.
TEST(LaunchPage, ReadOnceAndRemovedOnlyWhenOurs) {
  const std::string dir = temp_dir();
  struct Case {
    const char* name;
    const char* file;
    size_t size;
    bool installed;
    bool removed;
  } cases[] = {
      {"our page", "launch-page.bin", 4096, true, true},
      {"short page, still ours", "launch-page.bin", 100, false, true},
      {"wrongly named", "notes.txt", 4096, true, false},
      {"a directory", "launch-page.bin", 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/" + c.file;
    if (c.size) {
      ASSERT_TRUE(write_file(path, c.size, 0));
      FILE* f = fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const uint32_t head[2] = {3, 0x4B560002};
      fwrite(head, 4, 2, f);
      fputs("\\Device\\CdRom0;arcade.xbe", f);
      fclose(f);
    } else {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    }
    unsetenv("RECOMP_CMDLINE");
    setenv("RECOMP_LAUNCH_PAGE", path.c_str(), 1);
    testing::internal::CaptureStderr();
    {
      Boot boot({ord(1)});
      ASSERT_TRUE(boot.ok());
      const uint32_t page = guest_read32(XBOX_LAUNCH_PAGE_CELL);
      EXPECT_EQ(page != 0, c.installed);
      if (page) {
        EXPECT_EQ(guest_read32(page), 3u);
        EXPECT_EQ(guest_read32(page + 4), 0x4B560002u);
        EXPECT_STREQ(reinterpret_cast<const char*>(guest_ptr(page + 8)), "\\Device\\CdRom0;arcade.xbe");
      }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(getenv("RECOMP_LAUNCH_PAGE"), nullptr);  // used once
    EXPECT_EQ(exists(path), !c.removed);
    {
      // a second start finds nothing
      testing::internal::CaptureStderr();
      Boot again({ord(1)});
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(guest_read32(XBOX_LAUNCH_PAGE_CELL), 0u);
    }
    if (c.size) unlink(path.c_str());
    else rmdir(path.c_str());
  }
  rmdir(dir.c_str());
}

// A command line longer than the page's data area is cut at 3071 characters
// and terminated; the page carries the running title's id.
TEST(LaunchPage, CommandLineIsClipped) {
  const std::string line(5000, 'x');
  setenv("RECOMP_CMDLINE", line.c_str(), 1);
  testing::internal::CaptureStderr();
  {
    Boot boot({ord(1)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot.ok());
    const uint32_t page = guest_read32(XBOX_LAUNCH_PAGE_CELL);
    ASSERT_NE(page, 0u);
    EXPECT_EQ(page % 4096, 0u);
    EXPECT_EQ(guest_read32(page), 3u);
    EXPECT_EQ(guest_read32(page + 4), 0x4B560007u);
    EXPECT_EQ(strlen(reinterpret_cast<const char*>(guest_ptr(page + XBOX_LAUNCH_DATA))), 3071u);
  }
  unsetenv("RECOMP_CMDLINE");
}

// The binding's own bridges: the status block and result of the file-system
// control stub, a zeroed mapping, the display-mode hand-over.
TEST(Bridges, BindingUnitBridges) {
  testing::internal::CaptureStderr();
  Boot boot({ord(200), ord(177), ord(3), ord(96)});
  ASSERT_TRUE(boot.ok());
  kc::reset_guest();
  const uint32_t iosb = kc::SCRATCH;
  guest_write32(iosb, 0xAAAAAAAA);
  guest_write32(iosb + 4, 0xBBBBBBBB);
  EXPECT_EQ(kc::call_slot(0, {0x48000001, 0, 0, 0, iosb, 0x90028, 0, 0, 0, 0}), 0xC00000BBu);
  EXPECT_EQ(guest_read32(iosb), 0xC00000BBu);
  EXPECT_EQ(guest_read32(iosb + 4), 0u);

  const uint32_t mapped = kc::call_slot(1, {0xFEF00000, 0x2000, 4});
  ASSERT_NE(mapped, 0u);
  EXPECT_EQ(mapped % 4096, 0u);
  for (uint32_t off = 0; off < 0x2000; off += 4) ASSERT_EQ(guest_read32(mapped + off), 0u);

  static uint32_t seen[4];
  xbox_DisplayModeHook = [](uint32_t mode, uint32_t format, uint32_t pitch, uint32_t fb) {
    seen[0] = mode, seen[1] = format, seen[2] = pitch, seen[3] = fb;
    return 0;
  };
  EXPECT_EQ(kc::call_slot(2, {0, 1, 0x00040401, 0x1E, 2560, 0x03C00000}), 0u);
  xbox_DisplayModeHook = nullptr;
  EXPECT_EQ(seen[0], 0x00040401u);
  EXPECT_EQ(seen[3], 0x03C00000u);  // the hook sees the guest's own value
  uint32_t pitch = 0;
  EXPECT_EQ(xbox_GetDisplayFramebuffer(&pitch), 0x83C00000u);  // physical: through the window
  EXPECT_EQ(pitch, 2560u);

  g_regs.eax = 5;
  EXPECT_EQ(kc::call_slot(3, {0xDEAD, 1, 2, 3, 4}), 0u);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(log, "KeBugCheckEx: code=0x0000DEAD (0x00000001")) << log;
}

}  // namespace

namespace {

std::string read_all(const std::string& path) {
  std::string out;
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return out;
  for (int c; (c = fgetc(f)) != EOF;) out.push_back(static_cast<char>(c));
  fclose(f);
  return out;
}

// The kernel log: its file, the level filter (clamped to 0 ... 4) and the
// line form "[time] LEVEL [tag   ] text".
TEST(KernelLog, FileLevelAndLineForm) {
  char path[] = "/tmp/vxm-kernel-log-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Case {
    const char* level;
    bool debug_kept, trace_kept;
  } cases[] = {{"3", true, false}, {"9", true, true}, {"-2", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    setenv("XBOX_KERNEL_LOG", path, 1);
    setenv("XBOX_LOG_LEVEL", c.level, 1);
    xbox_kernel_init();
    xbox_log(0, "THUNK", "first %d", 1);
    xbox_log(3, "SYNC", "debug %s", "line");
    xbox_log(4, "SYNC", "trace line");
    xbox_kernel_shutdown();
    const std::string log = read_all(path);
    EXPECT_TRUE(has(log, "] ERROR [THUNK ] first 1\n")) << log;
    EXPECT_EQ(has(log, "] DEBUG [SYNC  ] debug line\n"), c.debug_kept) << log;
    EXPECT_EQ(has(log, "] TRACE [SYNC  ] trace line\n"), c.trace_kept) << log;
    EXPECT_EQ(log[0], '[');
    EXPECT_EQ(log.substr(3, 1) + log.substr(6, 1) + log.substr(9, 1) + log.substr(13, 1), "::.]") << log;
  }
  unsetenv("XBOX_KERNEL_LOG");
  unsetenv("XBOX_LOG_LEVEL");
  testing::internal::CaptureStderr();
  xbox_kernel_init();
  testing::internal::GetCapturedStderr();
  unlink(path);
}

}  // namespace
