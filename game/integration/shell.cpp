// The shell services table with its safe defaults, and the game layers' one
// millisecond clock.
#include <time.h>

#include <atomic>

#include "game/integration/game.h"

namespace {

// Holds the one callback table that the game layers call through, and their millisecond clock. The
// table starts as a copy of inert defaults, so its entries can be called before anything is
// installed. Installing overwrites that same table in place, and a pointer fetched earlier
// therefore sees later installs. The clock reads the system's monotonic time unless a replacement
// function has been set.
int32_t s_no_pos_request = 0;

// Initialised by position: the order must follow the members of vxm_shell. Many neighbours share a
// signature, so two swapped entries would still compile.
const vxm_shell kDefaults = {
    // Settings
    [](int32_t) -> int32_t { return 0; },
    [](int32_t, int32_t) {},
    [](int32_t) {},
    []() -> int32_t { return 0; },
    []() {},
    [](int32_t) -> int32_t { return 0; },
    [](int32_t, int32_t, int32_t* w, int32_t* h) { *w = *h = 0; },
    [](int32_t) -> const char* { return ""; },
    [](int32_t v, int32_t) -> int32_t { return v; },
    [](int32_t v) -> int32_t { return v; },
    [](int32_t v, int32_t) -> int32_t { return v; },
    [](int32_t v, int32_t) -> int32_t { return v; },
    // Bindings
    [](int32_t, int32_t) -> uint32_t { return 0; },
    [](int32_t, int32_t, uint32_t) {},
    []() {},
    []() -> uint32_t { return 0; },
    [](int32_t) -> const char* { return ""; },
    [](int32_t) -> const char* { return ""; },
    [](int32_t) -> int32_t { return 0; },
    [](int32_t) -> int32_t { return 0; },
    [](int32_t) -> const char* { return nullptr; },
    [](int32_t) -> int32_t { return -1; },
    [](uint32_t, char* b, size_t n) {
      // A zero size leaves no room even for the terminator.
      if (n) b[0] = '\0';
    },
    [](uint32_t, char* b, size_t n) {
      if (n) b[0] = '\0';
    },
    [](const uint8_t*, uint32_t, const XboxInputState*) -> uint32_t { return 0; },
    [](int32_t, int32_t) -> int32_t { return 0; },
    [](int32_t, int32_t, int32_t) {},
    []() -> int32_t { return 0; },
    [](int32_t) {},
    []() -> int32_t { return 0; },
    [](int32_t) {},
    []() -> int32_t { return 0; },
    [](int32_t) {},
    []() -> int32_t { return 100; },
    [](int32_t) {},
    []() -> float { return 1.0f; },
    // Capture
    [](int32_t, int32_t) {},
    []() -> int32_t { return 0; },
    []() {},
    []() -> int32_t { return 0; },
    // Prompts
    []() -> int32_t { return 0; },
    [](int32_t) {},
    [](int32_t) -> const char* { return ""; },
    []() -> int32_t { return 0; },
    []() {},
    []() -> int32_t { return 0; },
    []() -> int32_t { return 0; },
    []() -> int32_t { return 0; },
    []() -> int32_t { return 1; },
    []() -> int32_t { return 0; },
    []() -> int32_t { return 0; },
    [](int32_t) -> uint32_t { return 0; },
    [](int32_t, int32_t) -> const char* { return nullptr; },
    [](int32_t, int32_t) -> const char* { return nullptr; },
    // Modifiers
    []() -> int32_t { return 0; },
    []() -> int32_t { return 0; },
    []() -> int32_t { return 0; },
    []() {},
    // Pause tab and actions
    [](int32_t*) -> int32_t { return 0; },
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    []() {},
    &s_no_pos_request,
};

vxm_shell s_shell = kDefaults;

// Every entry of the table is a pointer: install copies the non-null ones.
constexpr size_t kEntries = sizeof(vxm_shell) / sizeof(void*);
// A remainder would be a tail that the copy loop never reaches. The check sees only the total
// size, so a new member must itself be a pointer.
static_assert(sizeof(vxm_shell) % sizeof(void*) == 0);

std::atomic<uint64_t (*)(void)> s_clock{nullptr};

}  // namespace

// A null table changes nothing. A null entry goes back to its default, not to what an earlier
// install put there. Entries are written one by one without a lock, so an install must not overlap
// readers on other threads.
void vxm_shell_install(const vxm_shell* table) {
  if (!table) return;
  const void* const* from = reinterpret_cast<const void* const*>(table);
  void** to = reinterpret_cast<void**>(&s_shell);
  const void* const* defaults = reinterpret_cast<const void* const*>(&kDefaults);
  for (size_t i = 0; i < kEntries; ++i) to[i] = const_cast<void*>(from[i] ? from[i] : defaults[i]);
}

const vxm_shell* vxm_shell_get(void) { return &s_shell; }

uint64_t vxm_game_now_ms(void) {
  // Loaded once, so a change to null cannot fall between the test and the call.
  if (auto clock = s_clock.load(std::memory_order_relaxed)) return clock();
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Nanoseconds are truncated: 2 s and 999999 ns give 2000.
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Null brings the system clock back.
void vxm_game_clock_for_tests(uint64_t (*now_ms)(void)) { s_clock.store(now_ms, std::memory_order_relaxed); }
