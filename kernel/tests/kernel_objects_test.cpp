// Guest handles, object shadows, guest events across host threads, object
// names, the guest-buffer check, I/O completion and the open worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kernel/tests/kernel_boot.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

using kc::ord;

enum : uint32_t { SET = 0, SET_NO_RESULT, PULSE, RESET, WAIT, RELEASE_MUTANT, RELEASE_SEMAPHORE };

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Objects : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(
        std::vector<uint32_t>{ord(145), ord(146), ord(123), ord(138), ord(159), ord(131), ord(132)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kc::reset_guest();
  }
  void TearDown() override {
    for (uint32_t t : tokens_) xbox_handle_close(t);
    boot_.reset();
  }
  uint32_t keep(uint32_t token) {
    tokens_.push_back(token);
    return token;
  }
  // KeWaitForSingleObject with a relative timeout in milliseconds (-1: none).
  static uint32_t wait(uint32_t event, int64_t ms, uint32_t timeout_va) {
    if (ms < 0) return kc::call_slot(WAIT, {event, 0, 0, 0, 0});
    guest_write64(timeout_va, static_cast<uint64_t>(-ms * 10000));
    return kc::call_slot(WAIT, {event, 0, 0, 0, timeout_va});
  }
  std::unique_ptr<kc::Boot> boot_;
  std::vector<uint32_t> tokens_;
};

// Tokens count from 0x48000001, a handle registered twice keeps its token,
// and a closed token is handed out again.
TEST_F(Objects, HandleTokensAndReuse) {
  HANDLE a = CreateEventA(nullptr, 1, 0, nullptr), b = CreateEventA(nullptr, 1, 0, nullptr);
  const uint32_t out = kc::SCRATCH;
  EXPECT_EQ(keep(xbox_handle_register(out, a)), 0x48000001u);
  EXPECT_EQ(guest_read32(out), 0x48000001u);
  EXPECT_EQ(xbox_handle_register(0, a), 0x48000001u);
  EXPECT_EQ(keep(xbox_handle_register(0, b)), 0x48000002u);
  EXPECT_EQ(xbox_handle_lookup(0x48000002), b);
  EXPECT_TRUE(xbox_handle_close(0x48000001));
  HANDLE c = CreateEventA(nullptr, 1, 0, nullptr);
  EXPECT_EQ(keep(xbox_handle_register(0, c)), 0x48000001u);
  EXPECT_EQ(xbox_handle_register(out, nullptr), 0u);
  EXPECT_EQ(guest_read32(out), 0u);
}

// Values outside the token range name no host object: a guest number must
// never reach the host layer as a pointer.
TEST_F(Objects, NonTokensLookUpToNull) {
  for (uint32_t v : {0x48000000u, 0x48004000u, 0x48FFFFFFu, 0x49000000u, 0u, 0xDECD0001u, 0xBEEF0010u,
                     0xFFFFFFFEu, 0x00012345u})
    EXPECT_EQ(xbox_handle_lookup(v), nullptr) << std::hex << v;
  EXPECT_FALSE(xbox_handle_close(0xDECD0001));
}

// A full table is a failure the caller can report, not token 0 passed off as
// success; the handle nobody could name again is closed.
TEST_F(Objects, FullHandleTableFailsAndCloses) {
  for (uint32_t i = 1; i < XBOX_HANDLE_SLOTS; ++i) {
    const uint32_t token = keep(xbox_handle_register(0, CreateEventA(nullptr, 1, 0, nullptr)));
    ASSERT_EQ(token, XBOX_HANDLE_TOKEN + i);
  }
  HANDLE extra = CreateEventA(nullptr, 1, 0, nullptr);
  guest_write32(kc::SCRATCH, 0x5555);
  testing::internal::CaptureStderr();
  EXPECT_EQ(xbox_handle_register(kc::SCRATCH, extra), 0u);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "[BRIDGE] handle table full"));
  EXPECT_EQ(guest_read32(kc::SCRATCH), 0u);
  EXPECT_EQ(win32_handle_get(extra)->type, W32_CLOSED);
}

// A second object registered for one guest address replaces and closes the
// first; a guest event the game initialised itself gets its host event on
// first use.
TEST_F(Objects, ShadowsReplaceAndAppearOnFirstUse) {
  const uint32_t va = kc::SCRATCH + 0x100;
  HANDLE first = CreateEventA(nullptr, 1, 0, nullptr), second = CreateEventA(nullptr, 1, 0, nullptr);
  xbox_ke_shadow_set(va, first);
  EXPECT_EQ(xbox_ke_shadow_get(va), first);
  xbox_ke_shadow_set(va, second);
  EXPECT_EQ(xbox_ke_shadow_get(va), second);
  EXPECT_EQ(win32_handle_get(first)->type, W32_CLOSED);

  EXPECT_EQ(xbox_ke_shadow_get(kc::SCRATCH + 0x200), nullptr);  // zeroed memory: no event
  const uint32_t ev = kc::SCRATCH + 0x300;
  kc::put_guest_event(ev, 1, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(kc::call_slot(SET, {ev, 0, 0}), 1u);  // the previous SignalState
  testing::internal::GetCapturedStderr();
  HANDLE made = xbox_ke_shadow_get(ev);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(WaitForSingleObject(made, 0), 0u);  // the set reached the host event
}

// Set, pulse and reset answer the previous state and leave the documented
// one; waits that may not block answer at once.
TEST_F(Objects, GuestEventStatesWithoutWaiting) {
  struct Case {
    const char* name;
    uint8_t type;
    uint32_t initial;
    uint32_t op;  // SET, PULSE, RESET or WAIT with a zero timeout
    uint32_t eax;
    uint32_t after;
  } cases[] = {
      {"set clear notification", 0, 0, SET, 0, 1},
      {"set set synchronization", 1, 1, SET, 1, 1},
      {"pulse without waiters", 0, 0, PULSE, 0, 0},
      {"pulse a set event", 0, 1, PULSE, 1, 0},
      {"reset set", 0, 1, RESET, 1, 0},
      {"reset clear", 1, 0, RESET, 0, 0},
      {"zero wait, clear", 0, 0, WAIT, 0x102, 0},
      {"zero wait, set notification stays set", 0, 1, WAIT, 0, 1},
      {"zero wait, set synchronization is taken", 1, 1, WAIT, 0, 0},
  };
  uint32_t va = kc::SCRATCH + 0x1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    va += 0x20;
    kc::put_guest_event(va, c.type, c.initial);
    testing::internal::CaptureStderr();
    int32_t delta = 0;
    uint32_t eax;
    if (c.op == WAIT) {
      guest_write64(kc::SCRATCH, 0);
      eax = kc::call_slot(WAIT, {va, 0, 0, 0, kc::SCRATCH}, &delta);
    } else if (c.op == RESET) {
      eax = kc::call_slot(RESET, {va}, &delta);
    } else {
      eax = kc::call_slot(c.op, {va, 0, 0}, &delta);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(eax, c.eax);
    EXPECT_EQ(guest_read32(va + 4), c.after);
    EXPECT_EQ(delta, 0);
  }
}

// Timeouts: the conversion the waits use.
TEST(Timeouts, NtTimeoutToMilliseconds) {
  constexpr int64_t kMs32 = int64_t{1} << 32;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t t = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime);
  struct Case {
    const char* name;
    bool null;
    int64_t value;
    uint32_t lo, hi;
  } cases[] = {
      {"no pointer", true, 0, 0xFFFFFFFF, 0xFFFFFFFF},
      {"zero", false, 0, 0, 0},
      {"100 ns", false, -1, 1, 1},
      {"2.5 ms", false, -25000, 2, 2},
      {"absolute, past", false, t - 10000000, 0, 0},
      {"absolute, 10 s ahead", false, t + 100000000, 9000, 10000},
      // Too long for 32 bits: the longest finite wait, never a wrapped short one.
      {"relative 2^32 - 2 ms", false, -(kMs32 - 2) * 10000, 0xFFFFFFFE, 0xFFFFFFFE},
      {"relative 2^32 ms", false, -kMs32 * 10000, 0xFFFFFFFE, 0xFFFFFFFE},
      {"relative 2^32 + 1 ms", false, -(kMs32 + 1) * 10000, 0xFFFFFFFE, 0xFFFFFFFE},
      {"relative, the longest", false, INT64_MIN, 0xFFFFFFFE, 0xFFFFFFFE},
      {"absolute, 2^32 ms ahead", false, t + (kMs32 + 60000) * 10000, 0xFFFFFFFE, 0xFFFFFFFE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t ms = xbox_nt_timeout_to_ms(c.null ? nullptr : &c.value);
    EXPECT_GE(ms, c.lo);
    EXPECT_LE(ms, c.hi);
  }
}

// Runs `fn` on a host thread with its own guest registers and stack.
std::thread guest_thread(uint32_t stack, std::function<void()> fn) {
  return std::thread([stack, fn] {
    kc::reset_guest(stack);
    fn();
  });
}

// A set wakes a waiter that blocks without a timeout, and a notification
// event stays set for it.
TEST_F(Objects, SetWakesBlockedWaiter) {
  for (int i = 0; i < 200; ++i) {
    const uint32_t ev = kc::SCRATCH + 0x2000 + 0x20 * uint32_t(i);
    kc::put_guest_event(ev, 0, 0);
    std::atomic<uint32_t> result{0xFFFF};
    std::thread t = guest_thread(kc::OTHER_STACK, [&] { result = wait(ev, -1, 0); });
    if (i % 2) usleep(200);
    kc::call_slot(SET, {ev, 0, 0});
    t.join();
    ASSERT_EQ(result.load(), 0u) << i;
    ASSERT_EQ(guest_read32(ev + 4), 1u);
  }
}

// A pulse ends a wait with success although SignalState is clear again.
TEST_F(Objects, PulseEndsWait) {
  for (int i = 0; i < 50; ++i) {
    const uint32_t ev = kc::SCRATCH + 0x5000 + 0x20 * uint32_t(i);
    kc::put_guest_event(ev, 0, 0);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> result{0xFFFF};
    std::thread t = guest_thread(kc::OTHER_STACK, [&] {
      result = wait(ev, 10000, kc::OTHER_STACK + 0x100);
      done = true;
    });
    // a pulse before the waiter sleeps is lost, as on the console: repeat it
    while (!done) {
      kc::call_slot(PULSE, {ev, 0, 0});
      usleep(500);
    }
    t.join();
    ASSERT_EQ(result.load(), 0u) << i;
    ASSERT_EQ(guest_read32(ev + 4), 0u);
  }
}

// A synchronization event lets exactly one waiter through per set: of three
// waiters, one succeeds or the set is still pending, never two.
TEST_F(Objects, SynchronizationEventReleasesOneWaiterPerSet) {
  for (int i = 0; i < 30; ++i) {
    const uint32_t ev = kc::SCRATCH + 0x7000 + 0x20 * uint32_t(i);
    kc::put_guest_event(ev, 1, 0);
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (uint32_t w = 0; w < 3; ++w)
      waiters.push_back(guest_thread(kc::OTHER_STACK - 0x10000 * w, [&, w] {
        if (wait(ev, 100, kc::OTHER_STACK - 0x10000 * w + 0x100) == 0) ++released;
      }));
    usleep(1000);
    kc::call_slot(SET, {ev, 0, 0});
    for (std::thread& t : waiters) t.join();
    ASSERT_EQ(released.load() + int(guest_read32(ev + 4)), 1) << i;
  }
  // and with no timeout, two sets release two waiters
  const uint32_t ev = kc::SCRATCH + 0x7800;
  kc::put_guest_event(ev, 1, 0);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (uint32_t w = 0; w < 2; ++w)
    waiters.push_back(guest_thread(kc::OTHER_STACK - 0x10000 * w, [&] {
      if (wait(ev, -1, 0) == 0) ++released;
    }));
  kc::call_slot(SET, {ev, 0, 0});
  while (released.load() < 1) usleep(100);
  kc::call_slot(SET, {ev, 0, 0});
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(guest_read32(ev + 4), 0u);
}

// A wait on a clear event ends with the timeout status, and a reset while a
// notification waiter sleeps does not wake it.
TEST_F(Objects, WaitTimesOut) {
  const uint32_t ev = kc::SCRATCH + 0x8000;
  kc::put_guest_event(ev, 0, 0);
  std::atomic<uint32_t> result{0xFFFF};
  std::thread t = guest_thread(kc::OTHER_STACK, [&] { result = wait(ev, 30, kc::OTHER_STACK + 0x100); });
  kc::call_slot(RESET, {ev});
  t.join();
  EXPECT_EQ(result.load(), 0x102u);
  // an absolute time in the past does not wait
  guest_write64(kc::SCRATCH, 1);
  EXPECT_EQ(kc::call_slot(WAIT, {ev, 0, 0, 0, kc::SCRATCH}), 0x102u);
}

// Objects the guest made through the Ke exports wait and release through
// their shadows; a token waits on its host object.
TEST_F(Objects, ShadowedAndTokenObjects) {
  const uint32_t sem = kc::SCRATCH + 0x9000, mutant = kc::SCRATCH + 0x9020;
  xbox_ke_shadow_set(sem, CreateSemaphoreA(nullptr, 0, 10, nullptr));
  xbox_ke_shadow_set(mutant, CreateMutexA(nullptr, 0, nullptr));
  guest_write64(kc::SCRATCH, 0);
  EXPECT_EQ(kc::call_slot(WAIT, {sem, 0, 0, 0, kc::SCRATCH}), 0x102u);
  kc::call_slot(RELEASE_SEMAPHORE, {sem, 0, 2, 0});
  EXPECT_EQ(kc::call_slot(WAIT, {sem, 0, 0, 0, kc::SCRATCH}), 0u);
  EXPECT_EQ(kc::call_slot(WAIT, {sem, 0, 0, 0, kc::SCRATCH}), 0u);
  EXPECT_EQ(kc::call_slot(WAIT, {sem, 0, 0, 0, kc::SCRATCH}), 0x102u);
  EXPECT_EQ(kc::call_slot(WAIT, {mutant, 0, 0, 0, kc::SCRATCH}), 0u);
  kc::call_slot(RELEASE_MUTANT, {mutant, 0, 0, 0});
  EXPECT_EQ(ReleaseMutex(xbox_ke_shadow_get(mutant)), 0);  // released once, not owned now

  const uint32_t token = keep(xbox_handle_register(0, CreateEventA(nullptr, 1, 0, nullptr)));
  EXPECT_EQ(kc::call_slot(WAIT, {token, 0, 0, 0, kc::SCRATCH}), 0x102u);
  EXPECT_EQ(kc::call_slot(SET, {token, 0, 0}), 1u);
  EXPECT_EQ(kc::call_slot(WAIT, {token, 0, 0, 0, kc::SCRATCH}), 0u);
}

[[noreturn]] void full_shadow_table_child() {
  kc::StderrFile err;
  kc::Boot boot(std::vector<uint32_t>{ord(159)});
  kc::reset_guest();
  const uint32_t unknown = kc::SCRATCH + 0x40;
  bool ok = kc::call_slot(0, {unknown, 0, 0, 0, 0}) == 0;  // nothing known: signalled
  for (uint32_t i = 0; i < XBOX_KE_SHADOWS; ++i)
    xbox_ke_shadow_set(0x100000 + 16 * i, CreateEventA(nullptr, 1, 0, nullptr));
  HANDLE dropped = CreateEventA(nullptr, 1, 0, nullptr);
  xbox_ke_shadow_set(unknown, dropped);
  ok = ok && win32_handle_get(dropped)->type == W32_CLOSED;
  ok = ok && kc::call_slot(0, {unknown, 0, 0, 0, 0}) == XBOX_STATUS_INSUFFICIENT_RESOURCES;
  // a guest event still waits properly on its counter
  kc::put_guest_event(kc::SCRATCH + 0x80, 0, 0);
  guest_write64(kc::SCRATCH, static_cast<uint64_t>(-10000));
  ok = ok && kc::call_slot(0, {kc::SCRATCH + 0x80, 0, 0, 0, kc::SCRATCH}) == 0x102;
  const std::string log = err.text();
  ok = ok && has(log, "Ke shadow table full; dropping VA");
  _exit(ok ? 0 : 1);
}

// A full shadow table must not make waits on dropped objects succeed at once.
TEST(ObjectsDeathTest, FullShadowTableMakesWaitsFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no state of earlier tests
  EXPECT_EXIT(full_shadow_table_child(), testing::ExitedWithCode(0), "");
}

// Guest object attributes at `at`: record, counted string, text.
uint32_t put_attributes(uint32_t at, const char* text, uint16_t length, uint16_t maximum, uint32_t buffer = 0,
                        uint32_t root = 0) {
  guest_write32(at, root);
  guest_write32(at + 4, at + 0x10);
  guest_write32(at + 8, 0x40);
  guest_write16(at + 0x10, length);
  guest_write16(at + 0x12, maximum);
  guest_write32(at + 0x14, buffer ? buffer : at + 0x40);
  if (text) memcpy(guest_ptr(at + 0x40), text, strlen(text) + 1);
  return at;
}

// Names the file bridges receive: the DVD device in any letter case, with or
// without the \??\ prefix; unusable names refused; a name holding a zero
// byte refused (cut there it opened another file), zeros padding its end not.
TEST_F(Objects, ObjectNamesAndOpenWorker) {
  constexpr uint32_t FAILS = 0xFFFFFFFF;  // any failing status
  const uint32_t at = kc::SCRATCH + 0xA000, iosb = kc::SCRATCH + 0xA100, handle = kc::SCRATCH + 0xA110;
  struct Case {
    const char* name;
    const char* text;
    uint16_t length, maximum;
    uint32_t buffer;
    uint32_t status, handle, information;
  } cases[] = {
      {"device", "\\Device\\CdRom0", 14, 15, 0, 0, XBOX_HANDLE_DVD, 1},
      {"prefixed, other case", "\\??\\\\dEvIcE\\cdrom0", 18, 18, 0, 0, XBOX_HANDLE_DVD, 1},
      {"maximum below length", "\\Device\\CdRom0", 14, 13, 0, 0xC000003A, 0x77, 0},
      {"buffer below 4 KiB", "\\Device\\CdRom0", 14, 15, 0x800, 0xC000003A, 0x77, 0},
      {"buffer past RAM", "\\Device\\CdRom0", 14, 15, 0x3FFFFFA, 0xC000003A, 0x77, 0},
      {"a file under no configured folder", "D:\\media\\title.xmv", 18, 19, 0, FAILS, 0x77, 0},
      {"a zero inside the name", "\\Device\\CdRom0\0x", 16, 16, 0, XBOX_STATUS_OBJECT_NAME_INVALID, 0x77, 0},
      {"zeros padding the end", "\\Device\\CdRom0\0\0", 16, 16, 0, 0, XBOX_HANDLE_DVD, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_attributes(at, c.text, c.length, c.maximum, c.buffer);
    memcpy(guest_ptr(at + 0x40), c.text, c.length);  // zero bytes included
    guest_write32(handle, 0x77);
    testing::internal::CaptureStderr();
    const uint32_t status = xbox_open_file_guest(handle, 0x80000000, at, iosb, 0, 1, 1, 0);
    testing::internal::GetCapturedStderr();
    if (c.status == FAILS) {
      EXPECT_NE(status & 0xC0000000u, 0u) << std::hex << status;
    } else {
      EXPECT_EQ(status, c.status);
    }
    EXPECT_EQ(guest_read32(iosb), status);
    EXPECT_EQ(guest_read32(iosb + 4), c.information);
    EXPECT_EQ(guest_read32(handle), c.handle);
  }
  EXPECT_EQ(xbox_open_file_guest(handle, 0, 0, iosb, 0, 0, 0, 0), 0xC000003Au);  // no attributes at all

  XboxHostObjectAttributes oa{};
  XboxHostString name{};
  const uint32_t root = keep(xbox_handle_register(0, CreateEventA(nullptr, 1, 0, nullptr)));
  put_attributes(at, "abc\0def", 7, 8, 0, root);
  memcpy(guest_ptr(at + 0x40), "abc\0def", 8);
  xbox_object_attributes_to_host(at, &oa, &name);
  EXPECT_EQ(name.Buffer, nullptr);
  EXPECT_EQ(oa.RootDirectory, xbox_handle_lookup(root));
  memcpy(guest_ptr(at + 0x40), "abc\0\0\0\0", 8);
  xbox_object_attributes_to_host(at, &oa, &name);
  EXPECT_STREQ(name.Buffer, "abc");
  EXPECT_EQ(name.Length, 3);
  EXPECT_EQ(name.MaximumLength, 4);
  put_attributes(at, "", 0, 0, 0, 0xFFFFFFFD);
  xbox_object_attributes_to_host(at, &oa, &name);
  EXPECT_STREQ(name.Buffer, "");
  EXPECT_EQ(oa.RootDirectory, nullptr);
}

[[noreturn]] void guest_buffer_child() {
  kc::StderrFile err;
  kc::Boot boot(std::vector<uint32_t>{ord(1)});
  bool ok = true;
  static const char* const names[17] = {"n0", "n1", "n2",  "n3",  "n4",  "n5",  "n6",  "n7", "n8",
                                        "n9", "n10", "n11", "n12", "n13", "n14", "n15", "n16"};
  for (int round = 0; round < 2; ++round)
    for (const char* n : names) xbox_warn_unmapped(n, 0x10, 4);
  const std::string log = err.text();
  auto count = [&](const std::string& what) {
    int n = 0;
    for (size_t at = 0; (at = log.find(what, at)) != std::string::npos; ++at) ++n;
    return n;
  };
  ok = ok && count("[KERNEL] n1: buffer") == 1 && count("[KERNEL] n15: buffer") == 1 &&
       count("[KERNEL] n16: buffer 0x00000010 length 4 is not mapped") == 2;
  _exit(ok ? 0 : 1);
}

// The guest-buffer check passes RAM and the contiguous window only.
TEST_F(Objects, GuestBufferCheck) {
  struct Case {
    uint32_t va, length;
    bool usable;
  } cases[] = {{0, 0, true},           {0x40000, 0x1000, true},     {0x80001000, 0x100, true},
               {0x0FFF, 4, false},     {0, 4, false},               {0x3FFFFFF0, 0x20, false},
               {0x87FFFFF0, 0x20, false}, {0x04000000 - 8, 16, false}, {0xFFFFFFF0, 0x20, false}};
  testing::internal::CaptureStderr();
  for (const Case& c : cases)
    EXPECT_EQ(xbox_warn_unmapped("GuestBufferCheck", c.va, c.length), c.usable) << std::hex << c.va;
  testing::internal::GetCapturedStderr();
}

// The guest-buffer check reports sixteen names once each while a
// seventeenth is reported every time. The list lives for the whole process,
// so this runs in a fresh one.
TEST(GuestBufferDeathTest, ChecksAndReportsOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no state of earlier tests
  EXPECT_EXIT(guest_buffer_child(), testing::ExitedWithCode(0), "");
}

// After a bridge wrote the status block: the event token is set and the
// completion routine runs with (context, status block, 0) and esp restored.
TEST_F(Objects, IoCompletion) {
  HANDLE event = CreateEventA(nullptr, 1, 0, nullptr);
  const uint32_t token = keep(xbox_handle_register(0, event));
  const uint32_t guest_event = kc::SCRATCH + 0xB000;
  kc::put_guest_event(guest_event, 0, 0);
  const uint32_t esp = g_regs.esp;
  // the routine is the KeSetEvent import itself: KeSetEvent(context, ...)
  xbox_io_complete(token, XBOX_THUNK_VA + 4 * SET, guest_event, kc::SCRATCH + 0xB100);
  EXPECT_EQ(WaitForSingleObject(event, 0), 0u);
  EXPECT_EQ(guest_read32(guest_event + 4), 1u);
  EXPECT_EQ(g_regs.esp, esp);
  testing::internal::CaptureStderr();
  xbox_io_complete(0, 0x00500000, 0, 0);
  EXPECT_TRUE(has(testing::internal::GetCapturedStderr(), "file I/O APC 0x00500000 unresolved"));
  EXPECT_EQ(g_regs.esp, esp);
}

}  // namespace

namespace {

class ThreadObjects : public ::testing::Test {
 protected:
  enum : uint32_t { REFERENCE = 0, QUERY_PRIORITY, SET_PRIORITY };
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<kc::Boot>(std::vector<uint32_t>{ord(246), ord(124), ord(143)});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    kc::reset_guest();
  }
  static uint32_t reference(uint32_t handle, uint32_t* eax = nullptr) {
    const uint32_t out = kc::SCRATCH + 0xC000;
    guest_write32(out, 0x5A5A5A5A);
    const uint32_t r = kc::call_slot(REFERENCE, {handle, 0, out});
    if (eax) *eax = r;
    return guest_read32(out);
  }
  std::unique_ptr<kc::Boot> boot_;
};

// The calling thread asked about twice is one guest record, and a thread
// handle's record shows the exit code once the thread ended.
TEST_F(ThreadObjects, ReferenceByHandle) {
  uint32_t eax = 1;
  const uint32_t self = reference(XBOX_HANDLE_CURRENT_THREAD, &eax);
  ASSERT_NE(self, 0u);
  EXPECT_EQ(eax, 0u);
  EXPECT_EQ(guest_read8(self), 6);
  EXPECT_EQ(reference(XBOX_HANDLE_CURRENT_THREAD), self);

  HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD { return 7; }, nullptr, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  WaitForSingleObject(thread, W32_INFINITE);
  const uint32_t token = xbox_handle_register(0, thread);
  const uint32_t record = reference(token);
  ASSERT_NE(record, 0u);
  EXPECT_NE(record, self);
  EXPECT_EQ(guest_read32(record + XBOX_THREAD_EXIT_CODE), 7u);
  EXPECT_EQ(guest_read32(record + 4), 1u);
  EXPECT_EQ(reference(token), record);

  const uint32_t event = xbox_handle_register(0, CreateEventA(nullptr, 1, 0, nullptr));
  EXPECT_EQ(reference(event, &eax), 0u);  // not a thread: no record, but no failure either
  EXPECT_EQ(eax, 0u);
  xbox_handle_close(token);
  xbox_handle_close(event);
}

// Base priorities of a record read and change its host thread's priority.
TEST_F(ThreadObjects, BasePriority) {
  HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, W32_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  SetThreadPriority(thread, 2);
  const uint32_t token = xbox_handle_register(0, thread);
  const uint32_t record = reference(token);
  ASSERT_NE(record, 0u);
  EXPECT_EQ(kc::call_slot(QUERY_PRIORITY, {record}), 2u);
  EXPECT_EQ(kc::call_slot(SET_PRIORITY, {record, 15}), 2u);
  EXPECT_EQ(GetThreadPriority(thread), 15);
  EXPECT_EQ(kc::call_slot(QUERY_PRIORITY, {record}), 15u);
  ResumeThread(thread);
  WaitForSingleObject(thread, W32_INFINITE);
  xbox_handle_close(token);
}

// A thread the kernel holds no record for answered 0 and was left alone: a
// thread's handle token is served by the host-form services; a value that
// names no thread answers 0 and changes nothing.
TEST_F(ThreadObjects, BasePriorityWithoutARecord) {
  HANDLE thread = CreateThread(nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, W32_CREATE_SUSPENDED, nullptr);
  ASSERT_NE(thread, nullptr);
  SetThreadPriority(thread, 2);
  const uint32_t token = xbox_handle_register(0, thread);
  EXPECT_EQ(kc::call_slot(QUERY_PRIORITY, {token}), 2u);
  EXPECT_EQ(kc::call_slot(SET_PRIORITY, {token, 16}), 2u);
  EXPECT_EQ(GetThreadPriority(thread), 15);
  const uint32_t event = xbox_handle_register(0, CreateEventA(nullptr, 1, 0, nullptr));
  testing::internal::CaptureStderr();
  for (uint32_t nothing : {0x12345678u, event}) {
    EXPECT_EQ(kc::call_slot(QUERY_PRIORITY, {nothing}), 0u);
    EXPECT_EQ(kc::call_slot(SET_PRIORITY, {nothing, uint32_t(-2)}), 0u);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(log, "0x12345678 is neither a thread record nor a thread handle")) << log;
  EXPECT_EQ(GetThreadPriority(thread), 15);
  ResumeThread(thread);
  WaitForSingleObject(thread, W32_INFINITE);
  xbox_handle_close(token);
  xbox_handle_close(event);
}

}  // namespace
