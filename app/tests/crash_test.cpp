// The crash handler, the write watch, the thread sampler with its dumps, and
// the profiler. Real faults and signals run in forked children; the routing
// of device-register faults runs on synthetic exception records.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/crash.h"
#include "devices/audio/audio.h"
#include "runtime/recomp.h"
#include "runtime/win32_except.h"
#include "runtime/win32_thread.h"
#include "tests/kit/child.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"
#include "tests/title/title.h"
#include "tests/title/title_diag.h"

namespace {

constexpr uint32_t kStack = 0x00100000;

using testkit::output_count;
using testkit::output_has;

void store(uint32_t va, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(guest_ptr(va)) = v; }

// Guards against a report that cannot name the translated function, loses
// the guest return addresses, or swallows the fault instead of ending the
// process.
TEST(CrashReport, WildStoreInTheTitle) {
  auto r = testkit::run_child([] {
    testkit::GuestMemory mem;
    g_xbox_code_lo = TITLE_CODE_LO;
    g_xbox_code_hi = TITLE_CODE_HI;
    if (vxm_crash_install() != 0) return 1;
    testkit::reset_regs(kStack);
    g_regs.ebx = 0xB0B0B0B0;
    recomp_call(sub_00011600, 0x00011FF0);
    return 2;
  });
  ASSERT_TRUE(WIFSIGNALED(r.status)) << r.output;
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);
  EXPECT_TRUE(output_has(r.output, "[CRASH] Access violation at RIP=0x")) << r.output;
  EXPECT_TRUE(output_has(r.output, " (write)\n  Xbox VA of fault: 0x0BADF00C\n"));
  EXPECT_TRUE(output_has(r.output, "ebx=B0B0B0B0\n"));
  EXPECT_TRUE(output_has(r.output, "  in sub_00011640+0x")) << r.output;
  EXPECT_TRUE(output_has(r.output, "  RIP in mapping: "));
  EXPECT_TRUE(output_has(r.output, "  host backtrace:\n"));
  // the outer call's return address, the argument 5, the saved ebp, and
  // the test's own return address
  EXPECT_TRUE(output_has(r.output, "  guest stack (return addresses, innermost first):\n"
                            "    [esp+0   ] 0x00011608\n"
                            "    [esp+12  ] 0x00011FF0\n"))
      << r.output;
}

struct RouteCase {
  const char* name;
  uint32_t guest;
  bool apu_up;
  bool ohci_on;
  int32_t answer;
  const char* routed_to;  // the stand-in call expected, or null
};

// Guards against device-register faults that miss their device (or reach
// a device that is not running) and against a report on a handled fault.
TEST(CrashHandler, RoutesDeviceRegisterFaults) {
  testkit::GuestMemory mem;
  const RouteCase cases[] = {
      {"audio unit running", 0xFE800010, true, false, W32_EXCEPTION_CONTINUE_EXECUTION, "apu_hook_handle_mmio"},
      {"audio unit not running", 0xFE800010, false, false, W32_EXCEPTION_CONTINUE_SEARCH, nullptr},
      {"above the audio window", 0xFE880010, true, false, W32_EXCEPTION_CONTINUE_SEARCH, nullptr},
      {"USB register page", 0xFED00010, false, true, W32_EXCEPTION_CONTINUE_EXECUTION, "xbox_OhciHandleMmio"},
      {"USB switched off", 0xFED00010, false, false, W32_EXCEPTION_CONTINUE_SEARCH, nullptr},
  };
  for (const RouteCase& c : cases) {
    SCOPED_TRACE(c.name);
    standin_reset();
    standin_ohci_set_on(c.ohci_on ? 1 : 0);
    alignas(16) static uint64_t fake_stack[4] = {};
    g_apu_state = c.apu_up ? reinterpret_cast<MCPXAPUState*>(fake_stack) : nullptr;
    Win32ExceptionRecord rec{};
    rec.code = W32_EXCEPTION_ACCESS_VIOLATION;
    rec.parameter_count = 2;
    rec.parameters[0] = 1;
    rec.parameters[1] = reinterpret_cast<uint64_t>(guest_ptr(c.guest));
    Win32FaultContext ctx{};
    ctx.rip = reinterpret_cast<uint64_t>(&vxm_crash_handler);
    ctx.regs[W32_REG_RSP] = reinterpret_cast<uint64_t>(fake_stack);
    Win32ExceptionPointers ptrs = {&rec, &ctx};
    testing::internal::CaptureStderr();
    EXPECT_EQ(vxm_crash_handler(&ptrs), c.answer);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(output_has(out, "[CRASH] Access violation"), c.answer == W32_EXCEPTION_CONTINUE_SEARCH) << out;
    const auto calls = standin_calls();
    if (c.routed_to) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].name, c.routed_to);
      EXPECT_EQ(calls[0].a, c.guest);
    } else {
      for (const auto& call : calls) EXPECT_NE(call.name, "apu_hook_handle_mmio");
    }
  }
  g_apu_state = nullptr;
  standin_ohci_set_on(0);
}

// Guards against watched writes that are lost, reported outside the 8-byte
// overlap, reported past the 400th, or that leave the page writable.
TEST(WriteWatch, ReportsOverlappingWritesAndLetsAllThrough) {
  auto r = testkit::run_child([] {
    testkit::GuestMemory mem;
    setenv("VXM_WATCH_WRITE", "0x00300010", 1);
    if (vxm_crash_install() != 0) return 1;
    vxm_watch_setup();
    testkit::reset_regs(kStack);
    guest_write32(kStack, 0x00011234);
    store(0x0030000A, 0xAAAA);  // 6 below: its 8 bytes overlap
    store(0x00300008, 0xBBBB);  // 8 below: no overlap
    for (uint32_t i = 0; i < 400; ++i) store(0x00300010, i);
    if (guest_read32(0x00300008) != 0xBBBB || guest_read32(0x00300010) != 399) return 2;
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output.substr(0, 2000);
  EXPECT_TRUE(output_has(r.output, "[WATCH] writes to 0x00300010+4\n"));
  EXPECT_TRUE(output_has(r.output, "[WATCH] write 0x0030000A by "));
  EXPECT_TRUE(output_has(r.output, " (esp=00100000 ret 00011234 00000000 00000000 00000000)\n"));
  EXPECT_FALSE(output_has(r.output, "[WATCH] write 0x00300008"));
  EXPECT_EQ(output_count(r.output, "[WATCH] write 0x00300010"), 399u) << r.output.substr(0, 1500);  // the 401st counted write is silent
}

DWORD idle_thread(void*) {
  for (;;) Sleep(50);
}

void* boot_thread(void*) {
  for (;;) pause();
}

// Guards against a sampler that misses threads, mislabels the boot thread,
// hangs on a thread, or writes the dumps wrongly.
TEST(Sampler, SamplesEveryThreadAndDumps) {
  char dir[] = "/tmp/vxm_sampleXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string stem = std::string(dir) + "/ram";
  auto r = testkit::run_child([&stem] {
    testkit::GuestMemory mem;
    memcpy(guest_ptr(0x00300000), "Vexmoor sample\x01 and more text", 30);
    setenv("VXM_DUMP", "0x300000:20,junk,0x300100:4", 1);
    setenv("VXM_DUMP_RAM", stem.c_str(), 1);
    if (vxm_sample_install() != 0) return 1;
    for (int i = 0; i < 2; ++i) CloseHandle(CreateThread(nullptr, 0, idle_thread, nullptr, 0, nullptr));
    pthread_create(&g_vxm_boot_thread, nullptr, boot_thread, nullptr);
    usleep(100 * 1000);
    siginfo_t info{};
    info.si_code = SI_USER;
    const uint32_t before = vxm_sample_rounds();
    vxm_sample_signal(SIGUSR1, &info, nullptr);  // as from kill(1), on this thread
    while (vxm_sample_rounds() == before) usleep(1000);
    return 0;
  });
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(output_count(r.output, "[SAMPLE] guest thread "), 2u) << r.output;
  EXPECT_EQ(output_count(r.output, "[SAMPLE] boot thread "), 1u);
  EXPECT_TRUE(output_has(r.output, " prio -99: esp=00000000 "));
  EXPECT_TRUE(output_has(r.output, "[DUMP] RAM -> " + stem + ".0\n"));
  EXPECT_TRUE(output_has(r.output,
                  "[DUMP] 00300000: 56 65 78 6D 6F 6F 72 20 73 61 6D 70 6C 65 01 20  Vexmoor sample. \n"
                  "[DUMP] 00300010: 61 6E 64 20 6D 6F 72 65 20 74 65 78 74 00 00 00  and more text...\n"));
  EXPECT_FALSE(output_has(r.output, "[DUMP] 00300100"));
  std::ifstream ram(stem + ".0", std::ios::binary);
  std::stringstream ss;
  ss << ram.rdbuf();
  const std::string data = ss.str();
  ASSERT_EQ(data.size(), 0x0C000000u);
  EXPECT_EQ(data.compare(0x00300000, 7, "Vexmoor"), 0);
  std::filesystem::remove_all(dir);
}

std::atomic<bool> s_lister_up{false};
std::atomic<bool> s_idle_up{false};

// A thread still in its start-up may have the signal blocked; two pending
// signals then merge into one and a sample line is lost.
DWORD flagged_idle_thread(void*) {
  s_idle_up.store(true);
  for (;;) Sleep(50);
}

void* registry_lister(void*) {
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_UNBLOCK, &usr1, nullptr);
  s_lister_up.store(true);
  pthread_t list[W32_THREAD_REGISTRY];
  for (;;) compat_thread_list(list, W32_THREAD_REGISTRY);
  return nullptr;
}

// Guards against sampling inside the signal handler: a signal that lands on
// a thread holding the thread-registry lock deadlocked on that lock. Here
// the signals land on a thread that lists the registry without pause (or
// on the idle guest thread; the main thread blocks them).
TEST(Sampler, SignalWhileTheRegistryLockIsHeld) {
  auto r = testkit::run_child([] {
    if (vxm_sample_install() != 0) return 1;
    CloseHandle(CreateThread(nullptr, 0, flagged_idle_thread, nullptr, 0, nullptr));
    while (!s_idle_up.load()) usleep(1000);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    pthread_t lister;
    pthread_create(&lister, nullptr, registry_lister, nullptr);
    while (!s_lister_up.load()) usleep(1000);
    for (int i = 0; i < 40; ++i) {
      const uint32_t before = vxm_sample_rounds();
      kill(getpid(), SIGUSR1);
      while (vxm_sample_rounds() == before) usleep(200);
    }
    return 0;
  }, 30);
  EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output.substr(0, 2000);
  EXPECT_EQ(output_count(r.output, "[SAMPLE] guest thread "), 40u);
}

extern "C" __attribute__((noinline)) uint64_t vxm_test_busy_loop(uint64_t n) {
  volatile uint64_t sum = 0;
  for (uint64_t i = 0; i < n; ++i) sum = sum + i * i;
  return sum;
}

// Guards against a profiler that takes no samples, names no functions,
// writes no raw file, or skips the report on SIGINT.
TEST(Profiler, ReportsAtExitAndOnInterrupt) {
  char dir[] = "/tmp/vxm_profXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string raw = std::string(dir) + "/raw.txt";
  for (bool interrupt : {false, true}) {
    SCOPED_TRACE(interrupt ? "SIGINT" : "exit");
    auto r = testkit::run_child([&raw, interrupt]() -> int {
      setenv("VXM_PROFILE", "1", 1);
      setenv("VXM_PROFILE_RAW", raw.c_str(), 1);
      if (vxm_profile_start() != 1) return 1;
      vxm_test_busy_loop(400000000);
      if (interrupt) {
        raise(SIGINT);
        for (;;) pause();
      }
      exit(0);
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    EXPECT_TRUE(output_has(r.output, " samples (1 ms of CPU each)\n")) << r.output;
    EXPECT_TRUE(output_has(r.output, "%  vxm_test_busy_loop\n")) << r.output;
    std::ifstream in(raw);
    std::string file, offset;
    EXPECT_TRUE(static_cast<bool>(in >> file >> offset));
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
