// Coverage, capture, the guest debug print, the trace entry points, the
// signal-safe text formatter and the guest-memory dump, on the test title.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "tests/kit/child.h"
#include "tests/kit/guest_memory.h"
#include "tests/title/title.h"

extern "C" {
void sub_00011000(void);
void sub_000110C0(void);
void sub_00011100(void);
void sub_00011140(void);
}

namespace {

constexpr uint32_t kStack = 0x00100000;
constexpr uint32_t kMarker = 0x00050000;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A temporary folder and the entry tools switched off again afterwards.
class EntryTools : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vxm_entryXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    title_prepare(0x00022040, 1);
    testkit::reset_regs(kStack);
  }
  void TearDown() override {
    for (const char* v : {"RECOMP_CAPTURE", "RECOMP_CAPTURE_DIR", "RECOMP_CAPTURE_SKIP", "RECOMP_COVER"})
      unsetenv(v);
    recomp_entry_tools_init();
    std::filesystem::remove_all(dir_);
  }
  // push arg / call fn: the caller's side of a cdecl call with one argument
  void call1(recomp_func_t fn, uint32_t arg) {
    recomp_push32(arg);
    recomp_call(fn, 0x00011FF0);
    g_regs.esp += 4;
  }
  std::string dir_;
  testkit::GuestMemory mem_;
};

// Guards against a capture that misses nested calls, logs calls of other
// threads' state, writes no state files, or leaves the hook on.
TEST_F(EntryTools, CaptureWritesTheCallTree) {
  setenv("RECOMP_CAPTURE", "0x00011140", 1);
  setenv("RECOMP_CAPTURE_DIR", dir_.c_str(), 1);
  recomp_entry_tools_init();
  EXPECT_EQ(g_recomp_capture_va, 0x00011140u);
  guest_write32(kMarker, 0xCAFEF00D);
  g_regs.ebx = 0x1234;
  call1(sub_00011140, 9);
  EXPECT_EQ(g_regs.eax, 9u);  // the guest goes on as if the function ran normally
  EXPECT_EQ(g_regs.esp, kStack);
  EXPECT_EQ(g_recomp_capture_va, 0u);
  EXPECT_EQ(g_recomp_capture_busy, 0u);
  EXPECT_EQ(slurp(dir_ + "/calls.txt"), "00011140\n00011100\n");
  const std::string pre = slurp(dir_ + "/pre_regs.txt");
  EXPECT_NE(pre.find("ebx 4660\n"), std::string::npos);
  EXPECT_NE(pre.find("fp_cw 895\n"), std::string::npos);
  EXPECT_NE(pre.find("xmm7 0 0 0 0\n"), std::string::npos);
  EXPECT_NE(slurp(dir_ + "/post_regs.txt").find("eax 9\n"), std::string::npos);
  const std::string low = slurp(dir_ + "/pre_low.bin");
  ASSERT_EQ(low.size(), 0x04000000u);
  uint32_t word;
  memcpy(&word, low.data() + kMarker, 4);
  EXPECT_EQ(word, 0xCAFEF00Du);
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/post_contig.bin"), 0x08000000u);
  // the hook is off: a second entry captures nothing
  std::filesystem::remove(dir_ + "/calls.txt");
  call1(sub_00011140, 9);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/calls.txt"));
}

// Guards against skips shared between listed functions, a capture of the
// wrong entry, or subfolders named other than by the address.
TEST_F(EntryTools, CaptureSeveralAfterSkips) {
  setenv("RECOMP_CAPTURE", "0x00011000,0x000110C0", 1);
  setenv("RECOMP_CAPTURE_DIR", dir_.c_str(), 1);
  setenv("RECOMP_CAPTURE_SKIP", "2", 1);
  recomp_entry_tools_init();
  for (uint32_t round = 0; round < 4; ++round) {
    g_regs.ebx = round;
    recomp_push32(2);
    recomp_push32(1);
    recomp_call(sub_00011000, 0x00011FF0);
    g_regs.esp += 8;
    EXPECT_EQ(g_regs.eax, 3u);
    recomp_call(sub_000110C0, 0x00011FF0);
    EXPECT_EQ(g_regs.eax, 7u);
    EXPECT_EQ(g_regs.esp, kStack);
  }
  for (const char* sub : {"/00011000", "/000110C0"}) {
    SCOPED_TRACE(sub);
    EXPECT_NE(slurp(dir_ + sub + "/pre_regs.txt").find("ebx 2\n"), std::string::npos);
    EXPECT_EQ(slurp(dir_ + sub + "/calls.txt"), std::string(sub + 1) + "\n");
  }
  EXPECT_EQ(g_recomp_capture_va, 0u);
}

// Guards against coverage that counts outside its window, misses or invents
// functions, or writes its file more than once.
TEST_F(EntryTools, CoverageListsExactlyTheFunctionsThatRan) {
  const std::string out = dir_ + "/cover.txt";
  setenv("RECOMP_COVER", ("0-1000:" + out).c_str(), 1);
  recomp_entry_tools_init();
  recomp_push32(2);
  recomp_push32(1);
  recomp_call(sub_00011000, 0x00011FF0);
  recomp_push32(2);
  recomp_push32(1);
  recomp_call(sub_00011000, 0x00011FF0);
  call1(sub_00011140, 9);
  EXPECT_FALSE(std::filesystem::exists(out));
  usleep(1100 * 1000);  // past the window's end
  recomp_call(sub_000110C0, 0x00011FF0);
  std::map<std::string, std::string> lines;
  std::ifstream in(out);
  for (std::string va, n; in >> va >> n;) lines[va] = n;
  const std::map<std::string, std::string> expect = {
      {"00011000", "2"}, {"00011140", "1"}, {"00011100", "1"}};
  EXPECT_EQ(lines, expect);
  std::filesystem::remove(out);
  recomp_call(sub_000110C0, 0x00011FF0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

// Guards against a window without an end that writes a file anyway.
TEST_F(EntryTools, CoverageWithoutEndWritesNothing) {
  const std::string out = dir_ + "/never.txt";
  setenv("RECOMP_COVER", ("0:" + out).c_str(), 1);
  recomp_entry_tools_init();
  for (int i = 0; i < 3; ++i) recomp_call(sub_000110C0, 0x00011FF0);
  EXPECT_FALSE(std::filesystem::exists(out));
}

struct DebugCase {
  const char* name;
  uint32_t service;
  const char* text;  // null: argument 0
  const char* expect;
};

// Guards against a doubled line end, a text read past its length, and an
// unknown service that is not reported.
TEST_F(EntryTools, DebugServicePrintsGuestText) {
  const DebugCase cases[] = {
      {"line end kept", 1, "hello\n", "[GUEST] hello\n"},
      {"line end added", 1, "hi there", "[GUEST] hi there\n"},
      {"empty text", 1, "", ""},
      {"null argument", 1, nullptr, ""},
      {"other service", 7, "x", "[GUEST] DebugService 7 (arg 0x00060000), ignored\n"},
  };
  for (const DebugCase& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t arg = 0;
    if (c.text) {
      arg = 0x00060000;
      const uint16_t len = static_cast<uint16_t>(strlen(c.text));
      guest_write16(arg, len);
      guest_write16(arg + 2, len);
      guest_write32(arg + 4, 0x00060100);
      memcpy(guest_ptr(0x00060100), c.text, len);
      guest_write8(0x00060100 + len, 'Z');  // past the length: never printed
    }
    testing::internal::CaptureStderr();
    recomp_debug_service(c.service, arg);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expect);
  }
}

// Guards against a budget that is not shared, argument words off by one
// slot, and a profile that is not hottest first.
TEST(EntryTrace, BudgetArgumentsAndProfile) {
  testkit::GuestMemory mem;
  auto trace = testkit::run_child([] {
    setenv("RECOMP_TRACE_BUDGET", "3", 1);
    setenv("RECOMP_TRACE_ARGS", "2", 1);
    testkit::reset_regs(kStack);
    recomp_push32(0x22);
    recomp_push32(0x11);
    recomp_push32(0x00011FF0);
    recomp_trace_enter("fn_a", 0x00011000, 0);
    recomp_trace_exit("fn_a", 0x00011000);
    recomp_trace_esp("fn_a", "mid");
    recomp_trace_enter("fn_b", 0x00011040, 0);
    return 0;
  });
  EXPECT_NE(trace.output.find("[TRACE] -> fn_a (0x00011000)  from=00011FF0 esp=000FFFF4"), std::string::npos)
      << trace.output;
  EXPECT_NE(trace.output.find("         args: 1=00000011 2=00000022\n"), std::string::npos);
  EXPECT_NE(trace.output.find("[TRACE] <- fn_a (0x00011000)  esp=000FFFF4"), std::string::npos);
  EXPECT_NE(trace.output.find("[ESP] fn_a @mid  esp=000FFFF4"), std::string::npos);
  EXPECT_EQ(trace.output.find("fn_b"), std::string::npos);

  auto profile = testkit::run_child([]() -> int {
    setenv("RECOMP_TRACE_PROFILE", "100", 1);
    for (int i = 0; i < 3; ++i) recomp_trace_enter("cold", 0x00011000, 0);
    for (int i = 0; i < 5; ++i) recomp_trace_enter("hot", 0x00011040, 0);
    recomp_trace_exit("hot", 0x00011040);
    exit(0);  // the report runs at exit
  });
  const std::string expect =
      "\n[PROFILE] 2 functions entered, hottest first:\n"
      "               5  hot (0x00011040)\n"
      "               3  cold (0x00011000)\n";
  EXPECT_EQ(profile.output, expect);
}

// Guards against formatting that differs from the printf forms the reports
// promise (the formatter replaces printf in signal handlers).
TEST(SigText, MatchesPrintf) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  {
    SigText t(fds[1]);
    t.hex(0xABC, 8).chr('|').hex(0).chr('|').hex(0xFFFFFFFFFFFFFFFFull).chr('|').hex_lower(0xBEEF);
    t.chr('|').dec(4, -4).chr('|').dec(12345, -4).chr('|').dec(77, 14).chr('|').sdec(-99);
    t.chr('|').sdec(-7, -4).chr('|').dec(0).chr('|').str("abcdef", 3);
  }
  close(fds[1]);
  char got[256] = {};
  ASSERT_GT(read(fds[0], got, sizeof(got) - 1), 0);
  close(fds[0]);
  char want[256];
  snprintf(want, sizeof(want), "%08X|%X|%llX|%lx|%-4u|%-4u|%14llu|%d|%-4d|%u|%.3s", 0xABCu, 0u,
           0xFFFFFFFFFFFFFFFFull, 0xBEEFul, 4u, 12345u, 77ull, -99, -7, 0u, "abcdef");
  EXPECT_STREQ(got, want);
}

// Guards against a dump that faults on unmapped guest memory or shifts the
// pages after a hole.
TEST(GuestDump, UnreadablePagesReadAsZeros) {
  testkit::GuestMemory mem(0x00100000);
  guest_write32(0x000FF000, 0x11111111);
  guest_write32(0x000FFFFC, 0x22222222);
  char path[] = "/tmp/vxm_dumpXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(recomp_guest_dump(fd, 0x000FF000, 0x3000), 0);
  close(fd);
  const std::string data = slurp(path);
  unlink(path);
  ASSERT_EQ(data.size(), 0x3000u);
  uint32_t a, b;
  memcpy(&a, data.data(), 4);
  memcpy(&b, data.data() + 0xFFC, 4);
  EXPECT_EQ(a, 0x11111111u);
  EXPECT_EQ(b, 0x22222222u);
  EXPECT_EQ(data.find_first_not_of('\0', 0x1000), std::string::npos);
  uint32_t v = 0;
  EXPECT_EQ(recomp_guest_peek(0x000FFFFC, &v, 4), 1);
  EXPECT_EQ(v, 0x22222222u);
  EXPECT_EQ(recomp_guest_peek(0x000FFFFE, &v, 4), 0);
}

}  // namespace
