#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

namespace {

constexpr DWORD kRead = W32_GENERIC_READ, kWrite = W32_GENERIC_WRITE;

// A scratch folder removed with its files at the end of each test.
class Win32File : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/w32fileXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  std::string path(const char* name) const { return dir_ + "/" + name; }
  void put(const char* name, const std::string& data) const {
    FILE* f = fopen(path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
  }
  std::string get(const char* name) const {
    FILE* f = fopen(path(name).c_str(), "rb");
    if (!f) return "<missing>";
    std::string s;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  std::string dir_;
};

// Guards the disposition and access translation: which calls create, which
// truncate, which refuse, and whether the handle may write.
TEST_F(Win32File, DispositionsCreateTruncateAndRefuse) {
  struct Case {
    const char* name;
    DWORD disposition;
    DWORD access;
    bool exists;
    bool opens;
    const char* after;  // file contents after opening (and writing "W" when writable)
    bool writable;
  } cases[] = {
      {"new on missing", W32_CREATE_NEW, kWrite, false, true, "W", true},
      {"new on existing", W32_CREATE_NEW, kWrite, true, false, "old", false},
      {"always truncates", W32_CREATE_ALWAYS, kRead | kWrite, true, true, "W", true},
      {"existing on missing", W32_OPEN_EXISTING, kRead, false, false, "<missing>", false},
      {"existing read-only", W32_OPEN_EXISTING, kRead, true, true, "old", false},
      {"existing write keeps", W32_OPEN_EXISTING, kWrite, true, true, "Wld", true},
      {"open always creates", W32_OPEN_ALWAYS, kRead, false, true, "W", true},
      {"truncate existing", W32_TRUNCATE_EXISTING, kRead, true, true, "W", true},
      {"truncate missing", W32_TRUNCATE_EXISTING, kWrite, false, false, "<missing>", false},
      {"generic all", W32_OPEN_EXISTING, W32_GENERIC_ALL, true, true, "Wld", true},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string name = "f" + std::to_string(i++);
    if (c.exists) put(name.c_str(), "old");
    SetLastError(0);
    HANDLE h =
        CreateFileA(path(name.c_str()).c_str(), c.access, 0, nullptr, c.disposition, 0, nullptr);
    if (!c.opens) {
      EXPECT_EQ(h, INVALID_HANDLE_VALUE);
      EXPECT_EQ(GetLastError(), 2u);
      EXPECT_EQ(get(name.c_str()), c.after);
      continue;
    }
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 99;
    EXPECT_EQ(WriteFile(h, "W", 1, &done, nullptr), c.writable ? 1 : 0);
    EXPECT_EQ(done, c.writable ? 1u : 0u);
    if (!c.writable) {
      EXPECT_EQ(GetLastError(), 31u);
    }
    EXPECT_EQ(get(name.c_str()), c.after);
    CloseHandle(h);
  }
}

// Guards reading, sizes and end of file on one handle, the backslash
// translation, and the path kept as the caller gave it.
TEST_F(Win32File, ReadSizeAndEndOfFile) {
  put("data.bin", std::string(5000, 'q') + "tail");
  std::string win_name = dir_ + "\\data.bin";
  HANDLE h = CreateFileA(win_name.c_str(), kRead, 0, nullptr, W32_OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_STREQ(w32_handle_path(h), win_name.c_str());
  ASSERT_GE(w32_handle_fd(h), 0);

  DWORD high = 7;
  EXPECT_EQ(GetFileSize(h, &high), 5004u);
  EXPECT_EQ(high, 0u);
  int64_t size = 0;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size, 5004);

  char buf[8192];
  DWORD done = 0;
  ASSERT_TRUE(ReadFile(h, buf, 5000, &done, nullptr));
  EXPECT_EQ(done, 5000u);
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
  EXPECT_EQ(std::string(buf, done), "tail");
  ASSERT_TRUE(ReadFile(h, buf, sizeof(buf), &done, nullptr));
  EXPECT_EQ(done, 0u);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
}

// Guards the invalid-handle answers for every file call, including a
// handle of another kind and a closed one.
TEST_F(Win32File, InvalidHandlesAreRefused) {
  HANDLE mapping_like = w32_open_handle(dup(2), nullptr);
  static_cast<Win32Handle*>(mapping_like)->type = W32_FILE_MAPPING;
  HANDLE closed = w32_open_handle(dup(2), "x");
  CloseHandle(closed);
  HANDLE bad[] = {nullptr, INVALID_HANDLE_VALUE, mapping_like, closed};
  for (HANDLE h : bad) {
    SCOPED_TRACE(h);
    char buf[4];
    DWORD done = 5;
    SetLastError(0);
    EXPECT_FALSE(ReadFile(h, buf, 4, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(GetLastError(), 6u);
    SetLastError(0);
    EXPECT_FALSE(WriteFile(h, buf, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), 6u);
    EXPECT_EQ(GetFileSize(h, nullptr), 0xFFFFFFFFu);
    int64_t size;
    EXPECT_FALSE(GetFileSizeEx(h, &size));
    EXPECT_FALSE(FlushFileBuffers(h));
    EXPECT_EQ(w32_handle_fd(h), -1);
    EXPECT_EQ(w32_handle_path(h), nullptr);
  }
  static_cast<Win32Handle*>(mapping_like)->type = W32_FILE;
  CloseHandle(mapping_like);

  SetLastError(0);
  EXPECT_EQ(CreateFileA(nullptr, kRead, 0, nullptr, W32_OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 87u);
  EXPECT_EQ(CreateFileA(path("x").c_str(), kWrite, 0, nullptr, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateFileA(path("x").c_str(), kWrite, 0, nullptr, 6, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(get("x"), "<missing>");
  EXPECT_EQ(w32_open_handle(-1, "x"), INVALID_HANDLE_VALUE);
}

// Guards the wide-name conversion (each unit to UTF-8) and names that do
// not fit, which must fail rather than open a cut-off name.
TEST_F(Win32File, WideNamesAndOverlongNames) {
  std::string dir_part = dir_ + "/";
  std::u16string wide(dir_part.begin(), dir_part.end());
  wide += u"caf\u00e9-\u20ac.txt";
  HANDLE h = CreateFileW(reinterpret_cast<const WCHAR*>(wide.c_str()), kWrite, 0, nullptr,
                         W32_CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  struct stat st;
  EXPECT_EQ(stat(path("caf\xC3\xA9-\xE2\x82\xAC.txt").c_str(), &st), 0);

  std::string longname = dir_ + "/" + std::string(1100 - dir_.size(), 'n');
  std::string prefix = longname.substr(0, 1023);
  SetLastError(0);
  EXPECT_EQ(CreateFileA(longname.c_str(), kWrite, 0, nullptr, W32_CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 2u);
  std::u16string wlong(longname.begin(), longname.end());
  EXPECT_EQ(CreateFileW(reinterpret_cast<const WCHAR*>(wlong.c_str()), kWrite, 0, nullptr,
                        W32_CREATE_ALWAYS, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_NE(stat(prefix.c_str(), &st), 0);
  EXPECT_EQ(CreateFileW(nullptr, kRead, 0, nullptr, W32_OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
}

// Guards the descriptor's lifetime: a wrapped descriptor is closed by the
// last close of its handle, not before.
TEST_F(Win32File, LastCloseClosesTheDescriptor) {
  int fd = open(path("own").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  HANDLE h = w32_open_handle(fd, nullptr);
  EXPECT_EQ(w32_handle_fd(h), fd);
  EXPECT_EQ(w32_handle_path(h), nullptr);
  ASSERT_TRUE(win32_handle_try_ref(static_cast<Win32Handle*>(h)));
  CloseHandle(h);
  EXPECT_NE(fcntl(fd, F_GETFD), -1);
  CloseHandle(h);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// Reads what a call writes to standard error.
template <typename F>
std::string capture_stderr(F f) {
  fflush(stderr);
  int saved = dup(2);
  FILE* tmp = tmpfile();
  dup2(fileno(tmp), 2);
  f();
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string s;
  rewind(tmp);
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0) s.append(buf, n);
  fclose(tmp);
  return s;
}

// Guards debug output: text passes unchanged without a line end, wide text
// shows non-ASCII units as '?', null prints nothing.
TEST(Win32Debug, OutputDebugStringWritesStandardError) {
  EXPECT_EQ(capture_stderr([] { OutputDebugStringA("plain %s text"); }), "plain %s text");
  const WCHAR wide[] = {'o', 'k', 0xE9, 0x20AC, '!', 0};
  EXPECT_EQ(capture_stderr([&] { OutputDebugStringW(wide); }),
            "ok?"
            "?!");
  EXPECT_EQ(capture_stderr([] {
              OutputDebugStringA(nullptr);
              OutputDebugStringW(nullptr);
            }),
            "");
}

// Guards the debugger query against the kernel's own answer: a child traced
// by its parent sees a debugger, an untraced child does not.
TEST(Win32Debug, IsDebuggerPresentFollowsTracerPid) {
  for (int traced = 0; traced <= 1; traced++) {
    SCOPED_TRACE(traced);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (traced && ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(2);
      _exit(IsDebuggerPresent() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "ptrace is not permitted here";
    EXPECT_EQ(WEXITSTATUS(status), traced);
  }
}

thread_local bool t_trapped = false;
void on_trap(int) { t_trapped = true; }

// Guards DebugBreak's delivery: SIGTRAP must reach the calling thread,
// where the vectored handlers run.
TEST(Win32Debug, DebugBreakTrapsTheCallingThread) {
  struct sigaction sa = {}, old = {};
  sa.sa_handler = on_trap;
  ASSERT_EQ(sigaction(SIGTRAP, &sa, &old), 0);
  bool seen = false;
  std::thread([&] {
    DebugBreak();
    seen = t_trapped;
  }).join();
  sigaction(SIGTRAP, &old, nullptr);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(t_trapped);
}

// Guards the inert entry points' documented answers, which callers branch on.
TEST(Win32Stubs, InertAnswers) {
  unsigned char state[16];
  memset(state, 0xAB, sizeof(state));
  EXPECT_EQ(XInputGetState(0, state), 1167u);
  for (unsigned char b : state) EXPECT_EQ(b, 0);
  EXPECT_EQ(XInputGetState(3, nullptr), 1167u);
  EXPECT_EQ(xbox_VideoPlayFile("intro.wmv"), 0xFFFFFFFFu);
  EXPECT_EQ(xbox_VideoIsPlaying(), 0);
  EXPECT_EQ(xbox_FramebufferKeyDown(13), 0);
  EXPECT_EQ(GetAsyncKeyState(32), 0);
  EXPECT_EQ(SetWindowTextA(nullptr, "t"), 1);
  EXPECT_EQ(TranslateMessage(nullptr), 1);
  EXPECT_EQ(PeekMessageA(nullptr, nullptr, 0, 0, 0), 0);
}

}  // namespace
