// The registry of replaced game functions. A row that waits for its port logic
// (or, inside a routine, for its change in the translated body) runs the
// game's body kept as kept_XXXXXXXX and says once that its change is not in
// force; without generated code the kept bodies are weak defaults.
#include <cstdio>
#include <string>

#include "game/integration/game.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr int32_t WHOLE = VXM_REPLACE_WHOLE, AROUND = VXM_REPLACE_AROUND, INSIDE = VXM_REPLACE_INSIDE;
constexpr int32_t WRITTEN = 1, WAITING = 0;

const char* kind_name(int32_t kind) {
  return kind == VXM_REPLACE_WHOLE ? "whole" : (kind == VXM_REPLACE_AROUND ? "around" : "inside");
}

LogBudget& waiting_budget(uint32_t va);

void waiting(uint32_t va, int32_t kind) {
  if (waiting_budget(va).take())
    vxm_log("[GAME] %08X: the port's %s change is not in force; the game's own body runs\n", va, kind_name(kind));
}

LogBudget& missing_budget(uint32_t va);

void kept_missing(uint32_t va) {
  if (missing_budget(va).take()) vxm_log("[GAME] %08X: no translated body is linked; returning 0\n", va);
}

}  // namespace

const vxm_replacement vxm_replacements[VXM_REPLACEMENT_COUNT] = {
#define X(addr, kind, state) {0x##addr, kind, state},
#include "game/integration/replacements.inc"
#undef X
};

namespace {

constexpr uint32_t kAddresses[] = {
#define X(addr, kind, state) 0x##addr,
#include "game/integration/replacements.inc"
#undef X
};
static_assert(sizeof kAddresses / sizeof kAddresses[0] == VXM_REPLACEMENT_COUNT);

constexpr bool sorted() {
  for (uint32_t i = 1; i < VXM_REPLACEMENT_COUNT; ++i)
    if (kAddresses[i - 1] >= kAddresses[i]) return false;
  return true;
}
static_assert(sorted(), "replacements.inc is sorted by address without repeats");

// One budget per row and message: each says its line once, whatever the
// other rows do.
LogBudget s_waiting[VXM_REPLACEMENT_COUNT] = {
#define X(addr, kind, state) LogBudget(1),
#include "game/integration/replacements.inc"
#undef X
};
LogBudget s_missing[VXM_REPLACEMENT_COUNT] = {
#define X(addr, kind, state) LogBudget(1),
#include "game/integration/replacements.inc"
#undef X
};

uint32_t row_of(uint32_t va) {
  uint32_t i = 0;
  while (i + 1 < VXM_REPLACEMENT_COUNT && kAddresses[i] != va) ++i;
  return i;
}

LogBudget& waiting_budget(uint32_t va) { return s_waiting[row_of(va)]; }
LogBudget& missing_budget(uint32_t va) { return s_missing[row_of(va)]; }

}  // namespace

extern "C" {

// The game's bodies: strong definitions come from the generated code. A whole
// replacement that is written needs none.
#define KEPT(addr)                               \
  __attribute__((weak)) void kept_##addr(void) { \
    kept_missing(0x##addr);                      \
    g_regs.eax = 0;                              \
    g_regs.esp += 4;                             \
  }
#define KEPT_WHOLE_WRITTEN(addr)
#define KEPT_WHOLE_WAITING(addr) KEPT(addr)
#define KEPT_AROUND_WAITING(addr) KEPT(addr)
#define KEPT_INSIDE_WAITING(addr) KEPT(addr)
#define KEPT_AROUND_WRITTEN(addr) KEPT(addr)
#define KEPT_INSIDE_WRITTEN(addr) KEPT(addr)
#define X(addr, kind, state) KEPT_##kind##_##state(addr)
#include "game/integration/replacements.inc"
#undef X

#define WRITTEN_SUB(addr, kind)
#define WAITING_SUB(addr, kind) \
  void sub_##addr(void) {       \
    RECOMP_ENTRY(0x##addr);     \
    waiting(0x##addr, kind);    \
    kept_##addr();              \
  }
#define X(addr, kind, state) state##_SUB(addr, kind)
#include "game/integration/replacements.inc"
#undef X
#undef WAITING_SUB
#undef WRITTEN_SUB

}  // extern "C"

void vxm_replacements_report(void) {
  uint32_t in_force = 0;
  std::string waits;
  for (const vxm_replacement& r : vxm_replacements) {
    if (r.in_force) {
      ++in_force;
      continue;
    }
    char row[32];
    snprintf(row, sizeof row, " %08X (%s)", r.va, kind_name(r.kind));
    waits += row;
  }
  vxm_log("[GAME] %u of %u game functions replaced; waiting:%s\n", in_force, VXM_REPLACEMENT_COUNT,
          waits.empty() ? " none" : waits.c_str());
}
