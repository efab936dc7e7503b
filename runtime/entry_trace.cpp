// The trace entry points: a hottest-first profile of function entries, or
// budgeted trace lines with the guest registers and stack arguments.
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <mutex>

#include "runtime/entry_tools.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

constexpr uint32_t PROFILE_SLOTS = 8192;
constexpr int PROFILE_SHOWN = 40;
constexpr uint64_t PERIOD_DEFAULT = 20000000;
// Range of values treated as pointers when traced memory is dumped. guest_read32 is unchecked, so
// values outside the range are printed but not followed.
constexpr uint32_t DEREF_LO = 0x10000, DEREF_HI = 0x3FFFFFF;

// Switches and profile table behind the trace functions. The switches are read once through
// t_once. In the table, va, count and name are parallel arrays, and a zero count marks a free
// slot.
struct TraceState {
  bool profile = false;
  uint64_t period = PERIOD_DEFAULT;
  long long budget = 400000;
  int args = 0;  // 0: no argument lines
  bool deref = false;
  uint32_t va[PROFILE_SLOTS] = {};
  uint64_t count[PROFILE_SLOTS] = {};
  const char* name[PROFILE_SLOTS] = {};
  int distinct = 0;
  bool full = false;
  uint64_t entries = 0;
};

TraceState t;
std::once_flag t_once;
std::atomic<long long> t_lines{0};

void profile_print() {
  if (t.distinct == 0) return;
  fprintf(stderr, "\n[PROFILE] %d functions entered%s, hottest first:\n", t.distinct,
          t.full ? " (table full, some dropped)" : "");
  // Repeated selection of the largest remaining count; the earlier slot wins
  // a tie because only a strictly larger count replaces the pick.
  static bool shown[PROFILE_SLOTS];
  for (uint32_t i = 0; i < PROFILE_SLOTS; ++i) shown[i] = false;
  for (int line = 0; line < PROFILE_SHOWN; ++line) {
    int best = -1;
    for (uint32_t i = 0; i < PROFILE_SLOTS; ++i)
      if (t.count[i] && !shown[i] && (best < 0 || t.count[i] > t.count[best])) best = static_cast<int>(i);
    if (best < 0) break;
    shown[best] = true;
    fprintf(stderr, "  %14llu  %s (0x%08X)\n", static_cast<unsigned long long>(t.count[best]),
            t.name[best] ? t.name[best] : "?", t.va[best]);
  }
  fflush(stderr);
}

void read_switches() {
  if (const char* p = getenv("RECOMP_TRACE_PROFILE")) {
    t.profile = true;
    const unsigned long long v = strtoull(p, nullptr, 0);
    // Text that is not a number parses as 0, so it, 0 and 1 all select the default period.
    t.period = v < 2 ? PERIOD_DEFAULT : v;
    atexit(profile_print);
  }
  if (const char* b = getenv("RECOMP_TRACE_BUDGET")) {
    char* end = nullptr;
    const long long v = strtoll(b, &end, 0);
    // A value without a leading number gives budget 0, which silences every trace line. An unset
    // variable keeps the default.
    t.budget = end != b ? v : 0;
  }
  if (const char* a = getenv("RECOMP_TRACE_ARGS")) {
    const long v = strtol(a, nullptr, 10);
    // Counts outside 1 to 32, and text that is not a number, become 8, so "0" does not turn
    // argument lines off.
    t.args = v >= 1 && v <= 32 ? static_cast<int>(v) : 8;
    t.deref = getenv("RECOMP_TRACE_DEREF") != nullptr;
  }
}

// Other guest threads wait in call_once while the first reads the switches.
void ensure_read() {
  VcpuHostSection section;
  std::call_once(t_once, read_switches);
}

// One unit covers a whole event, including its argument and memory lines. fetch_add returns the
// old count, so a budget of 3 passes 0, 1 and 2 and refuses from 3 on.
bool take_line() {
  if (t.budget <= 0) return false;
  return t_lines.fetch_add(1) < t.budget;
}

// Open addressing with no removal, so the first free slot proves va is absent and takes it.
void profile_count(const char* name, uint32_t va) {
  ++t.entries;
  // The 64-bit product avoids overflow before the modulo. For va 0x11000 the starting slot is
  // 4096, then 4097, 4098 and so on, wrapping at the end until every slot has been tried once.
  uint32_t slot = (static_cast<uint64_t>(va) * 6577) % PROFILE_SLOTS;
  bool placed = false;
  for (uint32_t n = 0; n < PROFILE_SLOTS && !placed; n += 2, slot = (slot + 2) % PROFILE_SLOTS) {
    for (uint32_t k = 0; k < 2 && !placed; ++k) {
      const uint32_t i = (slot + k) % PROFILE_SLOTS;
      if (t.count[i] && t.va[i] == va) {
        ++t.count[i];
        placed = true;
      } else if (t.count[i] == 0) {
        t.va[i] = va;
        t.count[i] = 1;
        t.name[i] = name;
        ++t.distinct;
        placed = true;
      }
    }
  }
  // A dropped function still counts in t.entries, so reports keep their rhythm.
  if (!placed) t.full = true;
  if (t.entries % t.period == 0) profile_print();
}

void print_words(uint32_t at, int n) {
  for (int i = 0; i < n; ++i) fprintf(stderr, " %08X", guest_read32(at + 4u * i));
  fputc('\n', stderr);
}

}  // namespace

void recomp_trace_enter(const char* name, uint32_t va, uint32_t) {
  ensure_read();
  if (t.profile) return profile_count(name, va);
  if (!take_line()) return;
  const GuestRegs& r = g_regs;
  fprintf(stderr,
          "[TRACE] -> %s (0x%08X)  from=%08X esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n",
          name, va, guest_read32(r.esp), r.esp, r.eax, r.ecx, r.esi, r.edi, r.ebx);
  if (t.args) {
    fprintf(stderr, "         args:");
    // At entry esp points at the return address, printed as from=, so argument 1 is at esp+4 and
    // argument 2 at esp+8.
    for (int i = 1; i <= t.args; ++i) fprintf(stderr, " %d=%08X", i, guest_read32(r.esp + 4u * i));
    fputc('\n', stderr);
    if (t.deref) {
      for (int i = 1; i <= t.args; ++i) {
        const uint32_t a = guest_read32(r.esp + 4u * i);
        if (a < DEREF_LO || a > DEREF_HI) continue;
        fprintf(stderr, "         arg%d -> [%08X]:", i, a);
        print_words(a, 12);
      }
    }
    // Depends on RECOMP_TRACE_ARGS alone, not on the deref switch.
    if (r.eax > DEREF_LO && r.eax <= DEREF_HI) {
      fprintf(stderr, "         [eax=%08X]:", r.eax);
      print_words(r.eax, 24);
    }
  }
  fflush(stderr);
}

void recomp_trace_exit(const char* name, uint32_t va) {
  ensure_read();
  // Exit lines draw on the same budget as entry and stack-pointer lines, so a trace can end
  // between an entry and its exit.
  if (t.profile || !take_line()) return;
  const GuestRegs& r = g_regs;
  fprintf(stderr, "[TRACE] <- %s (0x%08X)  esp=%08X eax=%08X ecx=%08X esi=%08X edi=%08X ebx=%08X\n",
          name, va, r.esp, r.eax, r.ecx, r.esi, r.edi, r.ebx);
  fflush(stderr);
}

void recomp_trace_esp(const char* name, const char* place) {
  ensure_read();
  if (t.profile || !take_line()) return;
  const GuestRegs& r = g_regs;
  fprintf(stderr, "[ESP] %s @%s  esp=%08X esi=%08X edi=%08X\n", name, place, r.esp, r.esi, r.edi);
  fflush(stderr);
}
