// Dispatcher objects through their bridges: guest-object initialisation,
// handle-based objects, single and multiple waits with their status mapping,
// mutant ownership; counted strings and pool in host form.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "kernel/tests/dispatcher_fixture.h"
#include "kernel/tests/kernel_boot.h"
#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_thread.h"

namespace {

enum : uint32_t {
  KE_INIT_EVENT = 108,
  KE_INIT_MUTANT = 110,
  KE_INIT_SEMAPHORE = 112,
  KE_SET_EVENT = 145,
  KE_WAIT_MULTIPLE = 158,
  NT_CLOSE = 187,
  NT_CREATE_EVENT = 189,
  NT_CREATE_MUTANT = 192,
  NT_DUPLICATE_OBJECT = 197,
  NT_RELEASE_MUTANT = 221,
  NT_SET_EVENT = 225,
  NT_WAIT_SINGLE = 233,
  NT_WAIT_MULTIPLE = 235,
};

constexpr uint32_t EVENT_A = dt::SCRATCH, EVENT_B = dt::SCRATCH + 0x40, SEMAPHORE = dt::SCRATCH + 0x80,
                   MUTANT = dt::SCRATCH + 0xC0, GAME_EVENT = dt::SCRATCH + 0x100, ARRAY = dt::SCRATCH + 0x200,
                   TIMEOUT = dt::SCRATCH + 0x300, OUT = dt::SCRATCH + 0x310;
constexpr uint32_t ALL = 0, ANY = 1;

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    boot_ = std::make_unique<dt::Boot>(std::vector<uint32_t>{KE_INIT_EVENT, KE_INIT_MUTANT, KE_INIT_SEMAPHORE,
                                                             KE_SET_EVENT, KE_WAIT_MULTIPLE, NT_CREATE_EVENT,
                                                             NT_CREATE_MUTANT, NT_RELEASE_MUTANT, NT_SET_EVENT,
                                                             NT_WAIT_SINGLE, NT_WAIT_MULTIPLE, NT_CLOSE,
                                                             NT_DUPLICATE_OBJECT});
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(boot_->ok());
    dt::reset_guest();
  }
  void TearDown() override { boot_.reset(); }

  uint32_t call(uint32_t ordinal, std::initializer_list<uint32_t> args) { return dt::call(*boot_, ordinal, args); }
  // A relative timeout in milliseconds at TIMEOUT (0: do not wait).
  uint32_t timeout_ms(int64_t ms) {
    guest_write64(TIMEOUT, static_cast<uint64_t>(-ms * 10000));
    return TIMEOUT;
  }
  uint32_t wait_multiple(std::initializer_list<uint32_t> objects, uint32_t type, int64_t ms) {
    uint32_t i = 0;
    for (uint32_t o : objects) guest_write32(ARRAY + 4 * i++, o);
    return call(KE_WAIT_MULTIPLE, {i, ARRAY, type, 0, 0, 0, timeout_ms(ms), 0});
  }
  uint32_t new_event_token(uint32_t type, uint32_t initial) {
    EXPECT_EQ(call(NT_CREATE_EVENT, {OUT, 0, type, initial}), 0u);
    return guest_read32(OUT);
  }
  std::unique_ptr<dt::Boot> boot_;
};

// Guest objects waited on as null handles (signalled at once) instead of
// through their shadows.
TEST_F(Dispatcher, WaitsOnGuestObjectsUseTheirShadows) {
  call(KE_INIT_EVENT, {EVENT_A, 0, 0});
  call(KE_INIT_EVENT, {EVENT_B, 1, 1});
  call(KE_INIT_SEMAPHORE, {SEMAPHORE, 1, 4});
  EXPECT_EQ(guest_read8(EVENT_A + 2), 16u);
  EXPECT_EQ(guest_read32(SEMAPHORE + 4), 1u);

  struct Case {
    const char* name;
    std::vector<uint32_t> objects;
    uint32_t type;
    uint32_t expected;
  } cases[] = {
      {"any: the second, a set synchronization event, is taken", {EVENT_A, EVENT_B}, ANY, 1},
      {"any: taken events stay taken", {EVENT_A, EVENT_B}, ANY, XBOX_STATUS_TIMEOUT},
      {"all: one unset event keeps the wait", {SEMAPHORE, EVENT_A}, ALL, XBOX_STATUS_TIMEOUT},
      {"all: nothing was taken by the failed wait", {SEMAPHORE}, ANY, 0},
      {"any: the semaphore's one count is used up", {SEMAPHORE}, ANY, XBOX_STATUS_TIMEOUT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t i = 0;
    for (uint32_t o : c.objects) guest_write32(ARRAY + 4 * i++, o);
    EXPECT_EQ(call(KE_WAIT_MULTIPLE, {i, ARRAY, c.type, 0, 0, 0, timeout_ms(0), 0}), c.expected);
  }
  // Wait-all completes once every object is signalled, from another thread.
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReleaseSemaphore(xbox_ke_shadow_get(SEMAPHORE), 1, nullptr);
    SetEvent(xbox_ke_shadow_get(EVENT_A));
  });
  EXPECT_EQ(wait_multiple({SEMAPHORE, EVENT_A}, ALL, 5000), 0u);
  setter.join();
}

// A game-initialised event (Size 4) in a multiple wait: a reset in guest
// memory must not leave its host event looking set, and a set on another
// thread wakes the wait with its index.
TEST_F(Dispatcher, MultipleWaitSeesGameInitialisedEvents) {
  call(KE_INIT_EVENT, {EVENT_A, 0, 0});
  kc::put_guest_event(GAME_EVENT, 1, 1);
  EXPECT_EQ(wait_multiple({EVENT_A, GAME_EVENT}, ANY, 0), 1u);
  EXPECT_EQ(guest_read32(GAME_EVENT + 4), 0u) << "a synchronization event is consumed";
  EXPECT_EQ(wait_multiple({EVENT_A, GAME_EVENT}, ANY, 0), XBOX_STATUS_TIMEOUT);
  std::thread setter([this] {
    dt::reset_guest(dt::OTHER_STACK);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    call(KE_SET_EVENT, {GAME_EVENT, 0, 0});
  });
  EXPECT_EQ(wait_multiple({EVENT_A, GAME_EVENT}, ANY, 5000), 1u);
  setter.join();
}

// Wrong wait statuses: timeouts, relative and absolute, alerted waits and
// abandoned mutexes must each keep their own NT status.
TEST_F(Dispatcher, SingleWaitStatusMapping) {
  const uint32_t unset = new_event_token(0, 0), set = new_event_token(0, 1);
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const int64_t past = static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) - 10000000;
  struct Case {
    const char* name;
    uint32_t token;
    bool has_timeout;
    int64_t timeout;
    uint32_t expected;
  } cases[] = {
      {"set event, no timeout", set, false, 0, 0},
      {"unset event, do not wait", unset, true, 0, XBOX_STATUS_TIMEOUT},
      {"unset event, 5 ms", unset, true, -50000, XBOX_STATUS_TIMEOUT},
      {"unset event, absolute time in the past", unset, true, past, XBOX_STATUS_TIMEOUT},
      {"not a token: waits as signalled", 0x12345678, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    guest_write64(TIMEOUT, static_cast<uint64_t>(c.timeout));
    EXPECT_EQ(call(NT_WAIT_SINGLE, {c.token, 0, c.has_timeout ? TIMEOUT : 0}), c.expected);
  }

  // Alerted: an APC queued to the waiting thread ends its alertable wait.
  HANDLE unset_host = xbox_handle_lookup(unset);
  struct Alert {
    HANDLE event;
    uint32_t status;
  } alert{unset_host, 0};
  HANDLE t = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* a = static_cast<Alert*>(p);
        QueueUserAPC([](uintptr_t) {}, GetCurrentThread(), 0);
        a->status = xbox_NtWaitForSingleObject(a->event, 1, nullptr);
        return 0;
      },
      &alert, 0, nullptr);
  ASSERT_NE(t, nullptr);
  WaitForSingleObject(t, W32_INFINITE);
  CloseHandle(t);
  EXPECT_EQ(alert.status, XBOX_STATUS_ALERTED);

  // Abandoned: the owner of a mutex ended without releasing it.
  HANDLE mutex = CreateMutexW(nullptr, 0, nullptr);
  t = CreateThread(
      nullptr, 0, [](void* m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); }, mutex, 0,
      nullptr);
  WaitForSingleObject(t, W32_INFINITE);
  CloseHandle(t);
  EXPECT_EQ(xbox_NtWaitForSingleObject(mutex, 0, nullptr), XBOX_STATUS_ABANDONED);
  CloseHandle(mutex);
}

// A duplicate shared its source's token: after closing the source a wait on
// the copy returned at once, NtSetEvent on it failed with 0xC0000008, and a
// reference leaked. Each is a handle of its own, with its own reference.
TEST_F(Dispatcher, DuplicateIsAHandleOfItsOwn) {
  constexpr uint32_t CLOSE_SOURCE = 1;
  for (uint32_t options : {0u, CLOSE_SOURCE}) {
    SCOPED_TRACE(options);
    const uint32_t source = new_event_token(0, 0);
    const Win32Handle* record = win32_handle_get(xbox_handle_lookup(source));
    ASSERT_NE(record, nullptr);
    ASSERT_EQ(call(NT_DUPLICATE_OBJECT, {source, OUT + 4, options}), 0u);
    const uint32_t copy = guest_read32(OUT + 4);
    EXPECT_NE(copy, source);
    EXPECT_EQ(xbox_handle_lookup(copy), xbox_handle_lookup(options ? copy : source));
    if (options == 0) {
      EXPECT_EQ(record->references, 2);
      EXPECT_EQ(call(NT_CLOSE, {source}), 0u);
    } else {
      EXPECT_EQ(xbox_handle_lookup(source), nullptr) << "the source's token is closed";
    }
    EXPECT_EQ(record->references, 1);
    EXPECT_EQ(call(NT_WAIT_SINGLE, {copy, 0, timeout_ms(0)}), XBOX_STATUS_TIMEOUT);
    EXPECT_EQ(call(NT_SET_EVENT, {copy, 0}), 0u);
    EXPECT_EQ(call(NT_WAIT_SINGLE, {copy, 0, timeout_ms(0)}), 0u);
    EXPECT_EQ(call(NT_CLOSE, {copy}), 0u);
    EXPECT_EQ(record->type, uint32_t{W32_CLOSED}) << "the last reference is gone";
  }
  guest_write32(OUT + 4, 0x77);
  EXPECT_EQ(call(NT_DUPLICATE_OBJECT, {0x12345678, OUT + 4, 0}), XBOX_STATUS_UNSUCCESSFUL);
  EXPECT_EQ(guest_read32(OUT + 4), 0u);
}

// A wait-all over guest and other objects lost what it had taken when a
// guest event was reset between its host event's set and the take: the
// semaphore count, the mutant and the auto-reset event's signal were gone
// and the wait timed out. It takes all or none.
TEST_F(Dispatcher, WaitAllTakesAllOrNothing) {
  call(KE_INIT_SEMAPHORE, {SEMAPHORE, 1, 4});
  call(KE_INIT_EVENT, {EVENT_B, 1, 1});
  call(KE_INIT_MUTANT, {MUTANT, 0});
  kc::put_guest_event(GAME_EVENT, 0, 0);
  // A set then a reset in guest memory: the host event stays set, the
  // guest's state is clear.
  std::thread setter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SetEvent(xbox_ke_shadow_get(GAME_EVENT));
  });
  EXPECT_EQ(wait_multiple({SEMAPHORE, EVENT_B, MUTANT, GAME_EVENT}, ALL, 150), XBOX_STATUS_TIMEOUT);
  setter.join();
  uint32_t elsewhere = 1;
  std::thread other([&] {
    dt::reset_guest(dt::OTHER_STACK);
    elsewhere = wait_multiple({SEMAPHORE, EVENT_B, MUTANT}, ALL, 0);
  });
  other.join();
  EXPECT_EQ(elsewhere, 0u) << "the count, the signal and the mutant were kept by the failed wait";
  // Set for real, everything is taken together.
  call(KE_SET_EVENT, {EVENT_B, 0, 0});
  kc::put_guest_event(GAME_EVENT, 1, 1);
  ReleaseSemaphore(xbox_ke_shadow_get(SEMAPHORE), 1, nullptr);
  EXPECT_EQ(wait_multiple({SEMAPHORE, EVENT_B, GAME_EVENT}, ALL, 0), 0u);
  EXPECT_EQ(guest_read32(GAME_EVENT + 4), 0u) << "the synchronization event is taken";
  EXPECT_EQ(wait_multiple({SEMAPHORE}, ANY, 0), XBOX_STATUS_TIMEOUT);
}

// An abandoned mutex at index 1 or above answered 0xC0000001 although the
// waiter now owns it.
TEST_F(Dispatcher, AbandonedMutexAtAnyIndex) {
  HANDLE unset = CreateEventW(nullptr, 1, 0, nullptr), set = CreateEventW(nullptr, 1, 1, nullptr);
  for (uint32_t type : {ALL, ANY}) {
    SCOPED_TRACE(type);
    HANDLE mutex = CreateMutexW(nullptr, 0, nullptr);
    HANDLE t = CreateThread(
        nullptr, 0, [](void* m) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(m), 0); }, mutex, 0,
        nullptr);
    WaitForSingleObject(t, W32_INFINITE);
    CloseHandle(t);
    const HANDLE objects[2] = {type == ALL ? set : unset, mutex};
    EXPECT_EQ(xbox_NtWaitForMultipleObjectsEx(2, objects, type, 0, nullptr), XBOX_STATUS_ABANDONED + 1);
    EXPECT_EQ(xbox_NtReleaseMutant(mutex, nullptr), 0u) << "the waiter owns it";
    CloseHandle(mutex);
  }
  CloseHandle(unset);
  CloseHandle(set);
}

// A mutant released by a thread that does not own it must fail with its own
// status and leave the owner's hold intact.
TEST_F(Dispatcher, MutantOwnership) {
  ASSERT_EQ(call(NT_CREATE_MUTANT, {OUT, 0, 1}), 0u);
  const uint32_t token = guest_read32(OUT);
  call(KE_INIT_MUTANT, {MUTANT, 1});
  uint32_t foreign_release = 0, foreign_wait = 0, guest_wait = 0;
  std::thread other([&] {
    dt::reset_guest(dt::OTHER_STACK);
    foreign_release = call(NT_RELEASE_MUTANT, {token, 0});
    guest_write64(TIMEOUT + 8, 0);
    foreign_wait = call(NT_WAIT_SINGLE, {token, 0, TIMEOUT + 8});
    guest_wait = wait_multiple({MUTANT}, ANY, 0);
  });
  other.join();
  EXPECT_EQ(foreign_release, XBOX_STATUS_MUTANT_NOT_OWNED);
  EXPECT_EQ(foreign_wait, XBOX_STATUS_TIMEOUT);
  EXPECT_EQ(guest_wait, XBOX_STATUS_TIMEOUT) << "a guest mutant owned by its initialiser";
  EXPECT_EQ(call(NT_WAIT_SINGLE, {token, 0, 0}), 0u) << "the owner takes it again";
  EXPECT_EQ(call(NT_RELEASE_MUTANT, {token, OUT}), 0u);
  EXPECT_EQ(call(NT_RELEASE_MUTANT, {token, 0}), 0u);
  EXPECT_EQ(call(NT_RELEASE_MUTANT, {token, 0}), XBOX_STATUS_MUTANT_NOT_OWNED);
}

// Argument checks that must refuse before touching anything.
TEST_F(Dispatcher, BadArgumentsAreRefused) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(call(NT_CREATE_EVENT, {0, 0, 0, 1}), 0u) << "created, nothing written";
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find("handle_ptr=0x00000000"), std::string::npos) << text;
  const uint32_t token = new_event_token(0, 1);
  guest_write32(ARRAY, token);
  for (uint32_t count : {0u, 65u}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(call(NT_WAIT_MULTIPLE, {count, ARRAY, 1, 0, 0, 0}), XBOX_STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(call(NT_WAIT_MULTIPLE, {1, 0, 1, 0, 0, 0}), XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call(KE_WAIT_MULTIPLE, {0, ARRAY, 1, 0, 0, 0, 0, 0}), XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(call(NT_WAIT_MULTIPLE, {1, ARRAY, 1, 0, 0, 0}), 0u);
  HANDLE h = nullptr;
  EXPECT_EQ(xbox_NtCreateEvent(nullptr, nullptr, 0, 0), XBOX_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(xbox_ObReferenceObjectByHandle(nullptr, nullptr, reinterpret_cast<void**>(&h)),
            XBOX_STATUS_INVALID_HANDLE);
}

// Counted-string conversions that overrun, drop the terminator or compare
// past a length.
TEST(CountedStrings, ConversionAndComparison) {
  char text[] = "Hello";
  XboxHostString ansi{};
  EXPECT_EQ(xbox_RtlInitAnsiString(&ansi, text), 5u);
  EXPECT_EQ(ansi.MaximumLength, 6u);
  uint16_t wide[8] = {};
  XboxHostWideString w{0, 10, wide};
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&w, &ansi, 0), XBOX_STATUS_BUFFER_OVERFLOW) << "needs 12 bytes";
  w.MaximumLength = sizeof(wide);
  ASSERT_EQ(xbox_RtlAnsiStringToUnicodeString(&w, &ansi, 0), 0u);
  EXPECT_EQ(w.Length, 10u);
  EXPECT_EQ(wide[4], 'o');
  EXPECT_EQ(wide[5], 0u);
  XboxHostString back{};
  ASSERT_EQ(xbox_RtlUnicodeStringToAnsiString(&back, &w, 1), 0u);
  EXPECT_EQ(std::string(back.Buffer, back.Length), "Hello");
  EXPECT_EQ(back.Buffer[back.Length], '\0');
  XboxHostString empty{0, 1, text};
  XboxHostWideString w_empty{0, sizeof(wide), wide};
  EXPECT_EQ(xbox_RtlAnsiStringToUnicodeString(&w_empty, &empty, 0), 0u);
  EXPECT_EQ(w_empty.Length, 0u);

  char upper[] = "HELLO", longer[] = "Hello!";
  struct Case {
    char* other;
    uint16_t length;
    uint8_t insensitive;
    uint8_t expected;
  } cases[] = {{upper, 5, 0, 0}, {upper, 5, 1, 1}, {longer, 5, 0, 1}, {longer, 6, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.other, c.length));
    XboxHostString b{c.length, c.length, c.other};
    EXPECT_EQ(xbox_RtlEqualString(&ansi, &b, c.insensitive), c.expected);
  }
  xbox_ExFreePool(back.Buffer);

  const uint32_t words[3] = {7, 7, 8};
  EXPECT_EQ(xbox_RtlCompareMemoryUlong(words, 12, 7), 8u);
  EXPECT_EQ(xbox_RtlCompareMemoryUlong(words, 7, 7), 4u);
}

// Pool blocks must come zeroed and report a usable size.
TEST(Pool, ZeroedBlocksAndSizes) {
  auto* block = static_cast<uint8_t*>(xbox_ExAllocatePoolWithTag(100, 0x4B4B4B4B));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(block[i], 0) << i;
  EXPECT_GE(xbox_ExQueryPoolBlockSize(block), 100u);
  EXPECT_EQ(xbox_ExQueryPoolBlockSize(nullptr), 0u);
  xbox_ExFreePool(block);
  xbox_ExFreePool(nullptr);
}

}  // namespace

namespace {

// A DPC that works on its context for 50 ms; the test frees both records as
// soon as the cancel returns, so a DPC still running is a use-after-free.
struct SlowDpcRecord {
  XboxHostTimer timer;
  XboxHostDpc dpc;
  std::atomic<int> started{0};
  std::atomic<int> ended{0};
  static void routine(XboxHostDpc*, void* context, void*, void*) {
    auto* r = static_cast<SlowDpcRecord*>(context);
    r->started = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r->ended = 1;
  }
};

// Guards against the host-form cancel returning while the timer's DPC still
// runs: callers free the timer and DPC records right after it.
TEST(HostTimers, CancelWaitsForARunningDpc) {
  auto* r = new SlowDpcRecord;
  xbox_KeInitializeTimerEx(&r->timer, 1);
  xbox_KeInitializeDpc(&r->dpc, SlowDpcRecord::routine, r);
  xbox_KeSetTimer(&r->timer, -10000, &r->dpc);  // 1 ms
  while (r->started.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(xbox_KeCancelTimer(&r->timer), 1);
  EXPECT_EQ(r->ended.load(), 1);
  CloseHandle(r->timer.event);
  delete r;
}

}  // namespace
