#include "runtime/win32_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/win32_sync.h"

namespace {

constexpr uint64_t kPage = 4096;
constexpr uint64_t kWindow = 64ull << 20;

// What /proc/self/maps says about [p, p + len): the three permission letters
// when one protection covers it all, "mixed" for several, "" when any part
// is unmapped. The `shared` flag reports 's' in the fourth column.
std::string maps_perms(const void* addr, uint64_t len, bool* shared = nullptr) {
  auto p = reinterpret_cast<uintptr_t>(addr);
  std::ifstream f("/proc/self/maps");
  std::string line, perms;
  uintptr_t covered = p;
  while (std::getline(f, line) && covered < p + len) {
    uintptr_t b, e;
    char pm[5] = {};
    if (sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &b, &e, pm) != 3) continue;
    if (e <= covered || b >= p + len) continue;
    if (b > covered) return "";
    std::string this_perms(pm, 3);
    if (!perms.empty() && perms != this_perms) return "mixed";
    perms = this_perms;
    if (shared) *shared = pm[3] == 's';
    covered = e;
  }
  return covered >= p + len ? perms : "";
}

std::vector<std::pair<void*, size_t>> s_hook_calls;
void record_hook(void* address, size_t length) { s_hook_calls.emplace_back(address, length); }

uintptr_t addr(const void* p) { return reinterpret_cast<uintptr_t>(p); }
char* at(char* base, uint64_t offset) { return base + offset; }

// Each test gets a fresh window and hook, released whatever the test did.
class Win32Memory : public ::testing::Test {
 protected:
  void SetUp() override {
    win32_ProtectHook = record_hook;
    s_hook_calls.clear();
    window_ = static_cast<char*>(compat_reserve_window(kWindow, 0x10000));
    ASSERT_NE(window_, nullptr);
  }
  void TearDown() override {
    win32_ProtectHook = nullptr;
    if (window_) {
      EXPECT_TRUE(VirtualFree(window_, kWindow, W32_MEM_RELEASE));
    }
  }
  char* window_ = nullptr;
};

// Guards against a second window, a bad alignment or a misaligned start
// being accepted, and against a released window leaving its mapping behind.
TEST(Win32Window, ReserveAlignReleaseAndReserveAgain) {
  EXPECT_EQ(compat_reserve_window(kWindow, 3), nullptr);
  EXPECT_EQ(compat_reserve_window(0, 0x10000), nullptr);
  const uint64_t big = 4ull << 30;
  char* w = static_cast<char*>(compat_reserve_window(big, 0x10000));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(addr(w) % 0x10000, 0u);
  EXPECT_EQ(maps_perms(w, big), "---");
  EXPECT_EQ(compat_reserve_window(kWindow, 0), nullptr);
  ASSERT_TRUE(VirtualFree(w, big, W32_MEM_RELEASE));
  EXPECT_EQ(maps_perms(w, kPage), "");
  void* again = compat_reserve_window(kWindow, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(VirtualFree(again, kWindow, W32_MEM_RELEASE));
}

// Guards the protection translation for new mappings: what the pages really
// get (no access still gives read-write) and what VirtualQuery says of them.
TEST_F(Win32Memory, NewMappingsGetTheTranslatedProtection) {
  struct Case {
    DWORD protect;
    const char* perms;
    DWORD reported;
  } cases[] = {
      {0x01, "rw-", 0x04}, {0x02, "r--", 0x02}, {0x04, "rw-", 0x04},  {0x08, "rw-", 0x04},
      {0x10, "--x", 0x10}, {0x20, "r-x", 0x20}, {0x40, "rwx", 0x40},  {0x00, "rw-", 0x04},
      {0x80, "rw-", 0x04}, {0x06, "rw-", 0x04}, {0x202, "r--", 0x02},
  };
  uint64_t offset = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protect);
    char* p = at(window_, offset);
    offset += 4 * kPage;
    ASSERT_EQ(VirtualAlloc(p, 2 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, c.protect), p);
    EXPECT_EQ(maps_perms(p, 2 * kPage), c.perms);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(p + kPage, &mbi, sizeof(mbi)), 48u);
    EXPECT_EQ(mbi.State, W32_MEM_COMMIT);
    EXPECT_EQ(mbi.Protect, c.reported);
    EXPECT_EQ(mbi.AllocationBase, p);
    EXPECT_EQ(mbi.RegionSize, kPage);
  }
  EXPECT_TRUE(s_hook_calls.empty());  // new mappings never call the hook
}

// Guards fixed placement inside the window: a registered region refuses an
// overlapping one (487); the released place can be taken again.
TEST_F(Win32Memory, FixedPlacementRefusesOverlapAndReusesReleasedPlace) {
  char* p = at(window_, 16 * kPage);
  ASSERT_EQ(VirtualAlloc(p, 4 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04), p);
  void* base = nullptr;
  uint64_t len = 0;
  ASSERT_TRUE(view_lookup(p + 5, &base, &len));
  EXPECT_EQ(base, p);
  EXPECT_EQ(len, 4 * kPage);

  SetLastError(0);
  EXPECT_EQ(VirtualAlloc(p + 3 * kPage, 2 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04),
            nullptr);
  EXPECT_EQ(GetLastError(), 487u);
  EXPECT_EQ(VirtualAlloc(p - kPage, 2 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04), nullptr);
  EXPECT_EQ(maps_perms(p - kPage, kPage), "---");  // the refused neighbour stays reserved

  p[0] = 7;
  ASSERT_TRUE(VirtualFree(p, 0, W32_MEM_RELEASE));
  EXPECT_EQ(maps_perms(p, 4 * kPage), "---");
  EXPECT_FALSE(view_lookup(p, nullptr, nullptr));
  ASSERT_EQ(VirtualAlloc(p, 4 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04), p);
  EXPECT_EQ(p[0], 0);  // fresh pages, not the old contents
}

// Guards commit in place: the reservation's pages change protection without
// a registry entry, and the hook hears only of writable commits.
TEST_F(Win32Memory, CommitInPlaceChangesProtectionAndCallsHookForWrite) {
  char* p = at(window_, 64 * kPage);
  ASSERT_EQ(VirtualAlloc(p, 2 * kPage, W32_MEM_COMMIT, 0x02), p);
  EXPECT_EQ(maps_perms(p, 2 * kPage), "r--");
  EXPECT_TRUE(s_hook_calls.empty());
  ASSERT_EQ(VirtualAlloc(p, 2 * kPage, W32_MEM_COMMIT, 0x04), p);
  EXPECT_EQ(maps_perms(p, 2 * kPage), "rw-");
  ASSERT_EQ(s_hook_calls.size(), 1u);
  EXPECT_EQ(s_hook_calls[0].first, p);
  EXPECT_EQ(s_hook_calls[0].second, 2 * kPage);
  EXPECT_FALSE(view_lookup(p, nullptr, nullptr));

  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(p, &mbi, sizeof(mbi)), 48u);
  EXPECT_EQ(mbi.State, W32_MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, 0x04u);
  EXPECT_EQ(mbi.AllocationBase, window_);
  EXPECT_EQ(mbi.RegionSize, 2 * kPage);

  ASSERT_TRUE(VirtualFree(p, kPage, W32_MEM_DECOMMIT));
  EXPECT_EQ(maps_perms(p, kPage), "---");
  ASSERT_EQ(VirtualQuery(p, &mbi, sizeof(mbi)), 48u);
  EXPECT_EQ(mbi.State, W32_MEM_RESERVE);
  EXPECT_EQ(mbi.Protect, 0x01u);
  EXPECT_EQ(mbi.RegionSize, kPage);
}

// Guards VirtualProtect's answer: callers restore what they got, so the old
// protection must be the pages' real one, and each change must reach the host.
TEST_F(Win32Memory, ProtectReportsRealOldProtectionAndHooksWritableOnly) {
  char* p = at(window_, 128 * kPage);
  ASSERT_EQ(VirtualAlloc(p, 4 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04), p);
  struct Step {
    DWORD protect;
    DWORD old;
    const char* perms;
    bool hook;
  } steps[] = {
      {0x02, 0x04, "r--", false}, {0x01, 0x02, "---", false}, {0x40, 0x01, "rwx", true},
      {0x20, 0x40, "r-x", false}, {0x10, 0x20, "--x", false}, {0x08, 0x10, "rw-", true},
      {0x80, 0x04, "rw-", true},  {0x04, 0x04, "rw-", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.protect);
    s_hook_calls.clear();
    DWORD old = 0xDEAD;
    ASSERT_TRUE(VirtualProtect(p + kPage, 2 * kPage, s.protect, &old));
    EXPECT_EQ(old, s.old);
    EXPECT_EQ(maps_perms(p + kPage, 2 * kPage), s.perms);
    EXPECT_EQ(maps_perms(p, kPage), "rw-");  // neighbours untouched
    EXPECT_EQ(maps_perms(p + 3 * kPage, kPage), "rw-");
    EXPECT_EQ(s_hook_calls.size(), s.hook ? 1u : 0u);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(p + kPage, &mbi, sizeof(mbi)), 48u);
    EXPECT_EQ(mbi.State, W32_MEM_COMMIT);
    // Like pages run on: read-write pages join the read-write page after them.
    EXPECT_EQ(mbi.RegionSize, std::string(s.perms) == "rw-" ? 3 * kPage : 2 * kPage);
  }
}

// Guards the answer outside the window, where only the host knows the pages:
// a region from anywhere, foreign memory, and an address nothing maps.
TEST_F(Win32Memory, OutsideTheWindowTheHostIsAsked) {
  char* anywhere =
      static_cast<char*>(VirtualAlloc(nullptr, 3 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04));
  ASSERT_NE(anywhere, nullptr);
  EXPECT_EQ(maps_perms(anywhere, 3 * kPage), "rw-");
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(anywhere + kPage, kPage, 0x02, &old));
  EXPECT_EQ(old, 0x04u);
  EXPECT_EQ(maps_perms(anywhere + kPage, kPage), "r--");
  ASSERT_TRUE(VirtualProtect(anywhere + kPage, kPage, old, &old));
  EXPECT_EQ(old, 0x02u);

  MEMORY_BASIC_INFORMATION mbi;
  ASSERT_EQ(VirtualQuery(anywhere + kPage, &mbi, sizeof(mbi)), 48u);
  EXPECT_EQ(mbi.State, W32_MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, 0x04u);
  EXPECT_EQ(mbi.AllocationBase, anywhere);
  EXPECT_EQ(mbi.RegionSize, 2 * kPage);
  ASSERT_TRUE(VirtualFree(anywhere, 0, W32_MEM_RELEASE));
  EXPECT_EQ(maps_perms(anywhere, 3 * kPage), "");

  ASSERT_EQ(VirtualQuery(anywhere, &mbi, sizeof(mbi)), 48u);
  EXPECT_EQ(mbi.State, W32_MEM_FREE);
  EXPECT_EQ(mbi.RegionSize, 0u);

  int on_stack = 0;
  ASSERT_EQ(VirtualQuery(&on_stack, &mbi, sizeof(mbi)), 48u);
  EXPECT_EQ(mbi.State, W32_MEM_COMMIT);
  EXPECT_EQ(mbi.Protect, 0x04u);
}

// Guards bad input: each gets its Win32 error and changes nothing.
TEST_F(Win32Memory, BadArgumentsFailWithTheirError) {
  char* p = at(window_, 256 * kPage);
  char* edge = at(window_, kWindow - kPage);
  struct Case {
    const char* name;
    bool (*call)(char* p, char* edge);
    DWORD error;
  } cases[] = {
      {"alloc size 0",
       [](char* p, char*) {
         return VirtualAlloc(p, 0, W32_MEM_COMMIT | W32_MEM_RESERVE, 4) != nullptr;
       },
       87},
      {"alloc unaligned",
       [](char* p, char*) {
         return VirtualAlloc(p + 1, kPage, W32_MEM_COMMIT | W32_MEM_RESERVE, 4) != nullptr;
       },
       87},
      {"alloc no type", [](char* p, char*) { return VirtualAlloc(p, kPage, 0, 4) != nullptr; }, 87},
      {"alloc unknown type",
       [](char* p, char*) { return VirtualAlloc(p, kPage, W32_MEM_COMMIT | 0x40, 4) != nullptr; },
       87},
      {"alloc over the edge",
       [](char*, char* e) {
         return VirtualAlloc(e, 2 * kPage, W32_MEM_COMMIT | W32_MEM_RESERVE, 4) != nullptr;
       },
       87},
      {"alloc wraps",
       [](char* p, char*) {
         return VirtualAlloc(p, SIZE_MAX - 100, W32_MEM_COMMIT | W32_MEM_RESERVE, 4) != nullptr;
       },
       87},
      {"free null", [](char*, char*) { return VirtualFree(nullptr, 0, W32_MEM_RELEASE) != 0; }, 87},
      {"free unaligned", [](char* p, char*) { return VirtualFree(p + 8, 0, W32_MEM_RELEASE) != 0; },
       87},
      {"free no type", [](char* p, char*) { return VirtualFree(p, kPage, 0) != 0; }, 87},
      {"free both types",
       [](char* p, char*) {
         return VirtualFree(p, kPage, W32_MEM_RELEASE | W32_MEM_DECOMMIT) != 0;
       },
       87},
      {"free unknown region",
       [](char* p, char*) { return VirtualFree(p, 0, W32_MEM_RELEASE) != 0; }, 487},
      {"free over the edge",
       [](char*, char* e) { return VirtualFree(e, 2 * kPage, W32_MEM_RELEASE) != 0; }, 87},
      {"protect null",
       [](char*, char*) {
         DWORD o;
         return VirtualProtect(nullptr, kPage, 4, &o) != 0;
       },
       87},
      {"protect unaligned",
       [](char* p, char*) {
         DWORD o;
         return VirtualProtect(p + 1, kPage, 4, &o) != 0;
       },
       87},
      {"protect size 0",
       [](char* p, char*) {
         DWORD o;
         return VirtualProtect(p, 0, 4, &o) != 0;
       },
       87},
      {"protect over the edge",
       [](char*, char* e) {
         DWORD o;
         return VirtualProtect(e, 2 * kPage, 4, &o) != 0;
       },
       87},
      {"query null record", [](char* p, char*) { return VirtualQuery(p, nullptr, 48) != 0; }, 87},
      {"query short record",
       [](char* p, char*) {
         MEMORY_BASIC_INFORMATION m;
         return VirtualQuery(p, &m, 47) != 0;
       },
       87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_FALSE(c.call(p, edge));
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(maps_perms(window_, kWindow), "---");
  EXPECT_TRUE(s_hook_calls.empty());
}

// Guards file mappings: two views of one mapping are the same bytes (one
// placed in the window, one anywhere), size 0 maps to the end, a read view is
// read-only, and unmapping puts the reservation back inside the window only.
TEST_F(Win32Memory, ViewsOfOneMappingAlias) {
  const uint64_t size = 8 * kPage;
  HANDLE m = CreateFileMappingA(nullptr, nullptr, 0x04, 0, DWORD(size), nullptr);
  ASSERT_NE(m, nullptr);
  char* fixed = at(window_, 512 * kPage);
  char* in_window = static_cast<char*>(MapViewOfFileEx(m, W32_FILE_MAP_ALL_ACCESS, 0, 0, 0, fixed));
  ASSERT_EQ(in_window, fixed);
  bool shared = false;
  EXPECT_EQ(maps_perms(fixed, size, &shared), "rw-");
  EXPECT_TRUE(shared);

  char* tail = static_cast<char*>(MapViewOfFile(m, W32_FILE_MAP_WRITE, 0, DWORD(2 * kPage), 0));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(maps_perms(tail, 6 * kPage), "rw-");
  uint64_t len = 0;
  ASSERT_TRUE(view_lookup(tail, nullptr, &len));
  EXPECT_EQ(len, 6 * kPage);

  char* reader = static_cast<char*>(MapViewOfFile(m, W32_FILE_MAP_READ, 0, 0, kPage));
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(maps_perms(reader, kPage), "r--");

  strcpy(fixed + 2 * kPage + 100, "through the window");
  EXPECT_STREQ(tail + 100, "through the window");
  tail[5 * kPage] = 'x';
  EXPECT_EQ(fixed[7 * kPage], 'x');
  fixed[3] = 'y';
  EXPECT_EQ(reader[3], 'y');

  SetLastError(0);
  EXPECT_EQ(MapViewOfFileEx(m, W32_FILE_MAP_ALL_ACCESS, 0, 0, kPage, fixed + kPage), nullptr);
  EXPECT_EQ(GetLastError(), 487u);

  ASSERT_TRUE(UnmapViewOfFile(fixed));
  EXPECT_EQ(maps_perms(fixed, size), "---");
  ASSERT_TRUE(UnmapViewOfFile(tail));
  EXPECT_EQ(maps_perms(tail, 6 * kPage), "");
  EXPECT_FALSE(UnmapViewOfFile(tail));
  ASSERT_TRUE(UnmapViewOfFile(reader));
  CloseHandle(m);
}

// Guards the mapping's descriptor: the last close must release the memfd, and
// views made before it must keep working.
TEST_F(Win32Memory, ClosingTheMappingReleasesItsDescriptor) {
  HANDLE m = CreateFileMappingA(nullptr, nullptr, 0x04, 0, DWORD(kPage), "named");
  ASSERT_NE(m, nullptr);
  int fd = static_cast<Win32Handle*>(m)->fd;
  ASSERT_GE(fd, 0);
  char* v = static_cast<char*>(MapViewOfFile(m, W32_FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(v, nullptr);
  CloseHandle(m);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  v[0] = 1;
  EXPECT_TRUE(UnmapViewOfFile(v));
}

// Guards mapping arguments that would otherwise map past the end (a fault on
// touch) or act on something that is not a mapping.
TEST_F(Win32Memory, BadMappingArgumentsFail) {
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingA(nullptr, nullptr, 4, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), 87u);
  HANDLE m = CreateFileMappingW(nullptr, nullptr, 4, 0, DWORD(4 * kPage), nullptr);
  ASSERT_NE(m, nullptr);
  struct Case {
    const char* name;
    HANDLE mapping;
    DWORD offset;
    size_t size;
    void* address;
    DWORD error;
  } cases[] = {
      {"null handle", nullptr, 0, 0, nullptr, 6},
      {"offset at end", m, DWORD(4 * kPage), 0, nullptr, 87},
      {"offset unaligned", m, 100, kPage, nullptr, 87},
      {"size past end", m, DWORD(kPage), 4 * kPage, nullptr, 87},
      {"address unaligned", m, 0, kPage, window_ + 1, 87},
      {"over the window edge", m, 0, 2 * kPage, window_ + kWindow - kPage, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(MapViewOfFileEx(c.mapping, W32_FILE_MAP_ALL_ACCESS, 0, c.offset, c.size, c.address),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(maps_perms(window_, kWindow), "---");
  CloseHandle(m);
}

// Guards the placement check against two threads taking one free place in
// the window at once: exactly one of them may win.
TEST_F(Win32Memory, ConcurrentFixedPlacementHasOneWinner) {
  char* p = at(window_, 1024 * kPage);
  for (int round = 0; round < 200; round++) {
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
      threads.emplace_back([&] {
        while (!go.load()) {
        }
        if (VirtualAlloc(p, 2 * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04)) winners++;
      });
    go = true;
    for (auto& t : threads) t.join();
    ASSERT_EQ(winners.load(), 1) << "round " << round;
    ASSERT_TRUE(VirtualFree(p, 0, W32_MEM_RELEASE));
  }
}

// Guards the page table against concurrent protection changes of different
// pages: afterwards every page's answer must match the host's.
TEST_F(Win32Memory, ConcurrentProtectKeepsTableAndHostInStep) {
  constexpr int kThreads = 4, kPagesEach = 8;
  win32_ProtectHook = nullptr;  // the recorder is not thread-safe
  char* p = at(window_, 2048 * kPage);
  ASSERT_EQ(VirtualAlloc(p, kThreads * kPagesEach * kPage, W32_MEM_RESERVE | W32_MEM_COMMIT, 0x04),
            p);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([=] {
      const DWORD cycle[] = {0x02, 0x04, 0x01, 0x20, 0x40};
      for (int i = 0; i < 200; i++)
        for (int k = 0; k < kPagesEach; k++) {
          DWORD old;
          VirtualProtect(p + (t * kPagesEach + k) * kPage, kPage, cycle[(i + k) % 5], &old);
        }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads * kPagesEach; i++) {
    SCOPED_TRACE(i);
    MEMORY_BASIC_INFORMATION mbi;
    ASSERT_EQ(VirtualQuery(p + i * kPage, &mbi, sizeof(mbi)), 48u);
    const char* perms = mbi.Protect == 0x02   ? "r--"
                        : mbi.Protect == 0x04 ? "rw-"
                        : mbi.Protect == 0x01 ? "---"
                        : mbi.Protect == 0x20 ? "r-x"
                                              : "rwx";
    EXPECT_EQ(maps_perms(p + i * kPage, kPage), perms);
  }
}

// Guards the heap wrappers' promises: alignment rounded up to a power of two
// of at least 8, zeroing on request, sizes no smaller than asked.
TEST(Win32Heap, AlignmentZeroingAndSizes) {
  struct Case {
    size_t asked, expected;
  } cases[] = {{0, 8}, {1, 8}, {3, 8}, {24, 32}, {64, 64}, {4096, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    void* p = _aligned_malloc(100, c.asked);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(addr(p) % c.expected, 0u);
    _aligned_free(p);
  }
  EXPECT_EQ(_aligned_malloc(8, SIZE_MAX), nullptr);

  HANDLE heap = GetProcessHeap();
  EXPECT_EQ(HeapCreate(0, 0, 0), heap);
  auto* z = static_cast<unsigned char*>(HeapAlloc(heap, W32_HEAP_ZERO_MEMORY, 1000));
  ASSERT_NE(z, nullptr);
  for (int i = 0; i < 1000; i++) ASSERT_EQ(z[i], 0);
  EXPECT_GE(HeapSize(heap, 0, z), 1000u);
  z = static_cast<unsigned char*>(HeapReAlloc(heap, 0, z, 5000));
  ASSERT_NE(z, nullptr);
  EXPECT_GE(HeapSize(heap, 0, z), 5000u);
  EXPECT_TRUE(HeapFree(heap, 0, z));
}

// Guards the host memory figures against a wrong unit: the total must be
// what the kernel reports in /proc/meminfo.
TEST(Win32Heap, MemoryStatusMatchesMeminfo) {
  MEMORYSTATUSEX st;
  ASSERT_TRUE(GlobalMemoryStatusEx(&st));
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kb = 0;
  f >> key >> kb;
  ASSERT_EQ(key, "MemTotal:");
  EXPECT_EQ(st.ullTotalPhys / 1024, kb);
  EXPECT_LE(st.ullAvailPhys, st.ullTotalPhys);
  EXPECT_LE(st.dwMemoryLoad, 100u);
  EXPECT_GE(st.ullTotalPageFile, st.ullTotalPhys);
  EXPECT_FALSE(GlobalMemoryStatusEx(nullptr));
}

}  // namespace
