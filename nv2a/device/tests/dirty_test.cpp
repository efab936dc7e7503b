// The dirty tracker with real write faults over a small shared-memory window
// and a second view of it (the tiled alias).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "nv2a/device/nv2a_dirty.h"
#include "tests/kit/child.h"
#include "tests/kit/page_probe.h"

namespace {

constexpr size_t PAGE = NV2A_DIRTY_PAGE;
constexpr uint32_t PAGES = 256;
constexpr size_t SIZE = PAGES * PAGE;

// The window and its alias: two views of one shared memory object, with
// unmapped gaps around them as in the guest layout.
class Views {
 public:
  Views() {
    fd_ = memfd_create("nv2a-dirty-test", 0);
    void* r = mmap(nullptr, RESERVED, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (fd_ < 0 || ftruncate(fd_, SIZE) != 0 || r == MAP_FAILED) return;
    reserved_ = static_cast<uint8_t*>(r);
    window = map(reserved_ + GAP);
    alias = map(reserved_ + 2 * GAP + SIZE);
  }
  ~Views() {
    if (reserved_) munmap(reserved_, RESERVED);
    if (fd_ >= 0) close(fd_);
  }
  Views(const Views&) = delete;
  Views& operator=(const Views&) = delete;
  bool ok() const { return window && alias; }

  uint8_t* window = nullptr;
  uint8_t* alias = nullptr;

 private:
  static constexpr size_t GAP = 8 * PAGE;
  static constexpr size_t RESERVED = 2 * SIZE + 3 * GAP;
  uint8_t* map(uint8_t* at) {
    void* p = mmap(at, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd_, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }
  int fd_ = -1;
  uint8_t* reserved_ = nullptr;
};

using testkit::page_readable;
using testkit::page_writable;

// The fault handler runs inside these accesses: the compiler must not keep
// memory in registers across them.
void poke(uint8_t* p, uint8_t v) {
  *static_cast<volatile uint8_t*>(p) = v;
  asm volatile("" ::: "memory");
}

uint8_t peek(const uint8_t* p) {
  const uint8_t v = *static_cast<const volatile uint8_t*>(p);
  asm volatile("" ::: "memory");
  return v;
}

class DirtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(v_.ok());
    nv2a_dirty_set_gpu_fault_handler(nullptr);
    nv2a_dirty_init(v_.window, SIZE, v_.alias, SIZE);
    ASSERT_EQ(1, nv2a_dirty_enabled());
  }
  // Cleans every client's view of the pages (arming them).
  void clean(uint32_t first_page, uint32_t pages) {
    for (uint32_t c = 0; c < NV2A_DIRTY_CLIENTS; ++c)
      nv2a_dirty_test_and_clear(uint64_t(first_page) * PAGE, uint64_t(pages) * PAGE, c);
  }
  // Which clients see the page dirty (bit c), clearing them.
  uint32_t dirty_clients(uint32_t page) {
    uint32_t mask = 0;
    for (uint32_t c = 0; c < NV2A_DIRTY_CLIENTS; ++c)
      if (nv2a_dirty_test_and_clear(uint64_t(page) * PAGE, PAGE, c)) mask |= 1u << c;
    return mask;
  }
  uint8_t* page(uint32_t n) { return v_.window + size_t(n) * PAGE; }
  uint8_t* alias_page(uint32_t n) { return v_.alias + size_t(n) * PAGE; }

  Views v_;
};

constexpr uint32_t ALL = 0x7F, CPU_ONLY = 0x1F;

// A tracker that starts clean would hide what the game wrote before the
// renderer first looked.
TEST_F(DirtyTest, EveryPageStartsDirtyAndASecondTestIsClean) {
  for (uint32_t c = 0; c < NV2A_DIRTY_CLIENTS; ++c) {
    EXPECT_EQ(1, nv2a_dirty_test_and_clear(0, SIZE, c)) << "client " << c;
    EXPECT_EQ(0, nv2a_dirty_test_and_clear(0, SIZE, c)) << "client " << c;
  }
  EXPECT_TRUE(page_readable(page(0)));
  EXPECT_FALSE(page_writable(page(0)));
  EXPECT_FALSE(page_writable(alias_page(PAGES - 1)));
}

// Writes by the CPU, through either view, by the GPU thread; the page must
// be writable afterwards or every later write would fault again.
TEST_F(DirtyTest, WritesMarkTheirClients) {
  struct Case {
    const char* name;
    bool through_alias;
    bool gpu_thread;
    uint32_t expected;
  };
  const Case cases[] = {
      {"CPU write", false, false, ALL},
      {"CPU write through the tiled alias", true, false, ALL},
      {"GPU thread write leaves the surface clients clean", false, true, CPU_ONLY},
  };
  uint32_t n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean(n, 1);
    ASSERT_EQ(0u, dirty_clients(n));
    uint8_t* p = c.through_alias ? alias_page(n) : page(n);
    std::thread writer([&] {
      if (c.gpu_thread) nv2a_dirty_set_gpu_thread();
      poke(p + 123, 0x5A);
    });
    writer.join();
    EXPECT_EQ(0x5A, page(n)[123]);
    EXPECT_TRUE(page_writable(page(n)));
    EXPECT_TRUE(page_writable(alias_page(n)));
    EXPECT_EQ(c.expected, dirty_clients(n));
    ++n;
  }
}

// Pages written over and over (vertex rings) stop faulting for a second and
// stay dirty for everyone but the surface clients until the reset.
TEST_F(DirtyTest, TheSeventhFaultInASecondMakesAPageHot) {
  const uint32_t n = 20;
  for (int fault = 1; fault <= 7; ++fault) {
    clean(n, 1);
    EXPECT_FALSE(page_writable(page(n))) << "fault " << fault;
    poke(page(n), uint8_t(fault));
  }
  clean(n, 1);
  EXPECT_TRUE(page_writable(page(n))) << "a hot page is not armed";
  EXPECT_EQ(CPU_ONLY, dirty_clients(n));
  EXPECT_EQ(CPU_ONLY, dirty_clients(n));
  uint64_t sum = 0;
  EXPECT_EQ(0, nv2a_dirty_stamp(page(n - 1), 3 * PAGE, &sum));

  // The reset: at least a second later, on a 1024th call.
  usleep(1100 * 1000);
  for (int i = 0; i < 1024; ++i) nv2a_dirty_test_and_clear(0, PAGE, 0);
  EXPECT_EQ(ALL & ~0x60u, dirty_clients(n)) << "the reset counts the hot page as changed once";
  EXPECT_EQ(0u, dirty_clients(n));
  EXPECT_FALSE(page_writable(page(n)));
  EXPECT_EQ(1, nv2a_dirty_stamp(page(n - 1), 3 * PAGE, &sum));
}

// The stamp is a content version: it moves exactly when the memory may have.
TEST_F(DirtyTest, StampsFollowWritesAndAnnouncements) {
  uint64_t s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  ASSERT_EQ(1, nv2a_dirty_stamp(page(30), 2 * PAGE, &s0));
  EXPECT_FALSE(page_writable(page(31))) << "a stamp arms its pages";
  EXPECT_EQ(1, nv2a_dirty_stamp(page(30), 2 * PAGE, &s1));
  EXPECT_EQ(s0, s1);
  poke(alias_page(31) + 7, 1);
  ASSERT_EQ(1, nv2a_dirty_stamp(alias_page(30), 2 * PAGE, &s2));
  EXPECT_EQ(s1 + 1, s2);

  // A 10-byte announcement inside one page: one bump, protection gone.
  nv2a_dirty_dma_write(page(31) + 100, 10);
  EXPECT_TRUE(page_writable(page(31)));
  EXPECT_TRUE(page_writable(alias_page(31)));
  ASSERT_EQ(1, nv2a_dirty_stamp(page(30), 2 * PAGE, &s3));
  EXPECT_EQ(s2 + 1, s3);
  EXPECT_EQ(ALL, dirty_clients(31));

  uint64_t untouched = 77;
  EXPECT_EQ(0, nv2a_dirty_stamp(page(PAGES - 1), 2 * PAGE, &untouched)) << "runs past the window";
  EXPECT_EQ(77u, untouched);
}

// The kernel's file read writes right after announcing: the part of a range
// inside the window must be writable even when the range starts outside it.
TEST_F(DirtyTest, AnnouncementsOverlappingTheWindowEdgeCoverTheInsidePart) {
  clean(0, 4);
  clean(PAGES - 2, 2);
  nv2a_dirty_dma_write(page(0) - 2 * PAGE, uint32_t(3 * PAGE));
  EXPECT_TRUE(page_writable(page(0)));
  EXPECT_FALSE(page_writable(page(1)));
  nv2a_dirty_protect_hook(alias_page(PAGES - 1) + 5, 4 * PAGE);
  EXPECT_TRUE(page_writable(page(PAGES - 1)));
  EXPECT_FALSE(page_writable(page(PAGES - 2)));
  EXPECT_EQ(ALL, dirty_clients(0));
  EXPECT_EQ(ALL, dirty_clients(PAGES - 1));
  EXPECT_EQ(0u, dirty_clients(1));
}

// Client 3 (vertex data) shares partly covered edge pages with neighbours:
// testing them must not clear them.
TEST_F(DirtyTest, ClientThreeKeepsPartlyCoveredEdgePages) {
  clean(40, 3);
  nv2a_dirty_set(40 * PAGE, 3 * PAGE, 3);
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(40 * PAGE + 16, PAGE, 3));
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(40 * PAGE + 16, PAGE, 3)) << "edges only tested";
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(40 * PAGE, 3 * PAGE, 3));
  EXPECT_EQ(0, nv2a_dirty_test_and_clear(40 * PAGE, 3 * PAGE, 3));
  EXPECT_EQ(0, nv2a_dirty_test_and_clear(40 * PAGE, 3 * PAGE, 4)) << "set marks one client";

  // Long ranges go eight pages at a time; the edges still only get tested.
  clean(40, 25);
  nv2a_dirty_set(40 * PAGE, 25 * PAGE, 3);
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(40 * PAGE + 16, 24 * PAGE, 3));
  EXPECT_EQ(0, nv2a_dirty_test_and_clear(41 * PAGE, 23 * PAGE, 3)) << "inner pages cleared";
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(40 * PAGE, PAGE, 3)) << "first edge kept";
  EXPECT_EQ(1, nv2a_dirty_test_and_clear(64 * PAGE, PAGE, 3)) << "last edge kept";
}

struct OwnedFault {
  uint64_t address = ~0ull, length = 0;
  int is_write = -1, calls = 0;
  bool release = false;
};
OwnedFault g_owned;

void on_owned_fault(uint64_t address, uint64_t length, int is_write, int) {
  ++g_owned.calls;
  g_owned.address = address;
  g_owned.length = length;
  g_owned.is_write = is_write;
  if (g_owned.release) nv2a_dirty_gpu_release(address, length);
}

// The renderer holds the only valid copy of an owned page: a CPU access must
// call it first; without a release the CPU takes the page back (stolen).
TEST_F(DirtyTest, OwnedPagesCallTheRendererFirst) {
  nv2a_dirty_set_gpu_fault_handler(on_owned_fault);
  page(50)[8] = 0x33;
  nv2a_dirty_gpu_own(50 * PAGE, PAGE);
  EXPECT_FALSE(page_readable(page(50)));
  EXPECT_FALSE(page_readable(alias_page(50)));

  g_owned = OwnedFault{};
  g_owned.release = true;
  EXPECT_EQ(0x33, peek(page(50) + 8));
  EXPECT_EQ(1, g_owned.calls);
  EXPECT_EQ(50 * PAGE, g_owned.address);
  EXPECT_EQ(PAGE, g_owned.length);
  EXPECT_EQ(0, g_owned.is_write);
  EXPECT_EQ(0u, nv2a_dirty_gpu_stolen());

  nv2a_dirty_gpu_own(51 * PAGE, PAGE);
  g_owned = OwnedFault{};
  poke(alias_page(51), 9);
  EXPECT_EQ(1, g_owned.calls);
  EXPECT_EQ(1, g_owned.is_write);
  EXPECT_EQ(1u, nv2a_dirty_gpu_stolen());
  EXPECT_EQ(9, page(51)[0]);

  // Counted ownership: two owners, two releases.
  nv2a_dirty_gpu_own(52 * PAGE, PAGE);
  nv2a_dirty_gpu_own(52 * PAGE, PAGE);
  nv2a_dirty_gpu_release(52 * PAGE, PAGE);
  EXPECT_FALSE(page_readable(page(52)));
  nv2a_dirty_gpu_release(52 * PAGE, PAGE);
  EXPECT_TRUE(page_readable(page(52)));

  // An announcement over an owned page asks the renderer once for the range.
  nv2a_dirty_gpu_own(53 * PAGE, 2 * PAGE);
  g_owned = OwnedFault{};
  nv2a_dirty_dma_write(page(53) + 10, uint32_t(PAGE));
  EXPECT_EQ(1, g_owned.calls);
  EXPECT_EQ(53 * PAGE, g_owned.address);
  EXPECT_EQ(2 * PAGE, g_owned.length);
  EXPECT_TRUE(page_writable(page(54)));
}

// A release of many pages at once gives each page back its own access in both
// views: read-only where a client watches it, writable where none does, and
// none while another owner holds it.
TEST_F(DirtyTest, AReleaseGivesEachPageItsOwnAccess) {
  constexpr uint32_t FIRST = 60;
  // a: armed, w: not armed, o: armed and owned twice.
  const char pattern[] = "aaaawwaowawwwaaoww";
  const uint32_t count = sizeof pattern - 1;
  for (uint32_t i = 0; i < count; ++i)
    if (pattern[i] != 'w') clean(FIRST + i, 1);
  nv2a_dirty_gpu_own(FIRST * PAGE, count * PAGE);
  for (uint32_t i = 0; i < count; ++i)
    if (pattern[i] == 'o') nv2a_dirty_gpu_own((FIRST + i) * PAGE, PAGE);
  nv2a_dirty_gpu_release(FIRST * PAGE, count * PAGE);
  for (uint32_t i = 0; i < count; ++i) {
    SCOPED_TRACE(testing::Message() << "page " << FIRST + i << " '" << pattern[i] << "'");
    for (uint8_t* view : {page(FIRST + i), alias_page(FIRST + i)}) {
      EXPECT_EQ(pattern[i] != 'o', page_readable(view));
      EXPECT_EQ(pattern[i] == 'w', page_writable(view));
    }
  }
  EXPECT_EQ(0u, nv2a_dirty_gpu_stolen());
}

// A download is written through the writable view while its pages are owned
// and inaccessible, then released: the bytes are in both views, armed pages
// count as written by the GPU thread, and the release keeps another owner's
// hold. Memory that is not a shared mapping has no such view.
TEST_F(DirtyTest, AnOwnedRangeIsWrittenThroughTheWriterThenReleased) {
  constexpr uint32_t FIRST = 80;
  clean(FIRST, 3);  // armed
  nv2a_dirty_gpu_own(FIRST * PAGE, 3 * PAGE);
  nv2a_dirty_gpu_own((FIRST + 2) * PAGE, PAGE);  // a second owner of the last page
  uint8_t* w = nv2a_dirty_gpu_writer(FIRST * PAGE, 3 * PAGE);
  ASSERT_NE(w, nullptr);
  for (size_t i = 0; i < 3 * PAGE; ++i) w[i] = uint8_t(i * 13 + 1);
  EXPECT_FALSE(page_readable(page(FIRST)));
  nv2a_dirty_gpu_release_written(FIRST * PAGE, 3 * PAGE);
  EXPECT_TRUE(page_writable(page(FIRST)));
  EXPECT_TRUE(page_writable(alias_page(FIRST + 1)));
  EXPECT_FALSE(page_readable(page(FIRST + 2)));
  for (size_t i : {size_t{0}, PAGE + 7, 2 * PAGE - 1})
    EXPECT_EQ(uint8_t(i * 13 + 1), peek(page(FIRST) + i)) << i;
  EXPECT_EQ(CPU_ONLY, dirty_clients(FIRST));
  EXPECT_EQ(0u, nv2a_dirty_gpu_stolen());
  nv2a_dirty_gpu_release((FIRST + 2) * PAGE, PAGE);
  EXPECT_EQ(uint8_t(2 * PAGE * 13 + 1), peek(page(FIRST + 2)));

  EXPECT_EQ(nullptr, nv2a_dirty_gpu_writer(SIZE - PAGE, 2 * PAGE));
  EXPECT_EQ(nullptr, nv2a_dirty_gpu_writer(~0ull, 2));
  void* plain = mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(plain, MAP_FAILED);
  nv2a_dirty_init(plain, SIZE, nullptr, 0);
  EXPECT_EQ(nullptr, nv2a_dirty_gpu_writer(0, PAGE));
  nv2a_dirty_init(v_.window, SIZE, v_.alias, SIZE);
  munmap(plain, SIZE);
}

// A page inside the window that something else protected must not make the
// tracker resume the same fault for ever: it is passed on (and ends the
// child), for writes and for reads alike.
TEST_F(DirtyTest, FaultsTheTrackerDidNotCauseArePassedOn) {
  for (int prot : {PROT_READ, PROT_NONE}) {
    const testkit::ChildResult r = testkit::run_child(
        [&] {
          nv2a_dirty_test_and_clear(60 * PAGE, PAGE, 0);
          nv2a_dirty_dma_write(page(60), 1);  // tracked, but not armed
          mprotect(page(60), PAGE, prot);
          if (prot == PROT_NONE) return int(peek(page(60)));
          poke(page(60), 1);
          return 0;
        },
        10);
    EXPECT_TRUE(WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGSEGV) << "status " << r.status;
  }
}

// Switched off: the renderers' questions get fixed answers.
TEST(DirtyOffTest, AnswersWithoutTracking) {
  struct Case {
    const char* surf_dirty;  // NV2A_SURF_DIRTY, null unset
    int client4, client5, client6;
  };
  for (const Case& c : {Case{nullptr, 1, 0, 0}, Case{"1", 1, 1, 0}}) {
    const testkit::ChildResult r = testkit::run_child([&] {
      setenv("NV2A_DIRTY_TRACK", "0", 1);
      if (c.surf_dirty) setenv("NV2A_SURF_DIRTY", c.surf_dirty, 1);
      Views v;
      nv2a_dirty_init(v.window, SIZE, v.alias, SIZE);
      if (nv2a_dirty_enabled()) return 1;
      for (int i = 0; i < 2; ++i) {
        if (memory_region_test_and_clear_dirty(nullptr, 0, PAGE, 4) != c.client4) return 2;
        if (memory_region_test_and_clear_dirty(nullptr, 0, PAGE, 5) != c.client5) return 3;
        if (memory_region_test_and_clear_dirty(nullptr, 0, PAGE, 6) != c.client6) return 4;
      }
      return page_writable(v.window) ? 0 : 5;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.status << "\n" << r.output;
    EXPECT_FALSE(testkit::output_has(r.output, "dirty tracking:"));
  }
}

// Writers store into armed pages through both views while a tester loops
// over the pages. A write that began after one test of its page and ended
// before the next must be reported by that next test.
TEST_F(DirtyTest, StressNoWriteBetweenTwoTestsIsLost) {
  constexpr uint32_t STRESS_PAGES = 64;
  constexpr int WRITERS = 4;
  std::atomic<uint64_t> epoch[STRESS_PAGES] = {};  // tests of the page so far
  std::atomic<uint64_t> done[STRESS_PAGES] = {};   // latest epoch a finished write began in
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng{uint32_t(w)};
      for (uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const uint32_t p = rng() % STRESS_PAGES;
        const uint64_t e = epoch[p].load(std::memory_order_acquire);
        uint8_t* base = (i & 1) ? alias_page(p) : page(p);
        poke(base + (rng() % PAGE), uint8_t(i));
        uint64_t prev = done[p].load();
        while (prev < e && !done[p].compare_exchange_weak(prev, e)) {
        }
        // Slow writers keep some pages below the hot threshold.
        if (w >= WRITERS / 2) usleep(200);
      }
    });
  }
  uint64_t reported = 0, lost = 0, tests = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < until) {
    for (uint32_t p = 0; p < STRESS_PAGES; ++p) {
      const uint64_t k = epoch[p].load(std::memory_order_relaxed);
      const bool must = k > 0 && done[p].load(std::memory_order_acquire) >= k;
      const int dirty = nv2a_dirty_test_and_clear(uint64_t(p) * PAGE, PAGE, 0);
      ++tests;
      reported += dirty;
      if (must && !dirty) ++lost;
      epoch[p].store(k + 1, std::memory_order_release);
    }
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(0u, lost);
  EXPECT_GT(tests, 10000u);
  EXPECT_GT(reported, 1000u);
}

}  // namespace
