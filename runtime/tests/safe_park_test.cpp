// Suspension parks a thread only where it holds no lock: the locks of this
// layer and of the device models are taken inside host-code sections, and
// the C library's (malloc, stdio) are never held at a park.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/recomp_ops.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_thread.h"
#include "tests/kit/park_probe.h"
#include "tests/standins/standins.h"

namespace {

constexpr int kRounds = 300;

struct LockCase {
  const char* name;
  std::function<void()> op;
};

// Guards against a lock that a guest thread takes outside a host-code
// section: suspended while it holds it, the thread keeps it until resumed.
TEST(SafePark, NoLayerOrModelLockIsHeldAtAPark) {
  static char region[3 * 4096];
  view_register(region, sizeof(region));
  standin_nv2a_set_live(1);
  standin_ohci_set_on(1);
  const std::vector<LockCase> cases = {
      {"memory registry lookup",
       [] {
         void* base = nullptr;
         uint64_t length = 0;
         view_lookup(region + 100, &base, &length);
       }},
      {"handle close", [] { CloseHandle(CreateEventA(nullptr, 1, 0, nullptr)); }},
      {"thread registry",
       [] {
         pthread_t ids[16];
         compat_thread_list(ids, 16);
       }},
      {"graphics register", [] { recomp_dev_write32(0xFD600104, 1); }},
      {"USB register", [] { (void)recomp_dev_read32(0xFED00010); }},
  };
  for (const LockCase& c : cases) {
    SCOPED_TRACE(c.name);
    const testkit::ParkProbeResult r = testkit::park_probe(c.op, kRounds);
    EXPECT_EQ(r.stalls, 0);
    EXPECT_EQ(r.never_parked, 0);
    standin_reset();
  }
  standin_nv2a_set_live(0);
  standin_ohci_set_on(0);
  view_take(region);
}

// Guards against parking wherever the signal lands: inside malloc or stdio
// the thread would keep the arena or FILE lock, and another thread that
// allocates and prints would wait for the resume.
TEST(SafePark, SuspensionInsideMallocOrStdioDoesNotStallOthers) {
  FILE* sink = fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  const testkit::ParkProbeResult r = testkit::park_probe(
      [sink] {
        for (int i = 0; i < 4; ++i) {
          void* p = malloc(static_cast<size_t>(16 + 48 * i));
          fprintf(sink, "%p %d %s\n", p, i, "some text to format");
          free(p);
        }
        // Some time in this program's code too, where the thread may park.
        volatile uint32_t x = 1;
        for (int i = 0; i < 500; ++i) x = x * 3 + 1;
      },
      kRounds);
  EXPECT_EQ(r.stalls, 0);
  EXPECT_EQ(r.never_parked, 0);
  fclose(sink);
}

}  // namespace
