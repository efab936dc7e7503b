// The write watch, the peek sampler and the watchdog. The watch's trap and
// the peek sampler run in signal context (the sampler also from crash
// reports), so they format with SigText and touch no lock.
#include "kernel/debug_watch.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel/memory_private.h"
#include "runtime/entry_tools.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_thread.h"

namespace {

// PAGE - 1 serves as a bit mask in xbox_watch_arm, so this must stay a power of two.
constexpr uint32_t PAGE = 4096;
// Bit 8 of the x86 flags register: the CPU raises a single-step exception after the next
// instruction.
constexpr uint32_t TRAP_FLAG = 0x100;
// 15000 tries with a 20 ms pause make 300 seconds of retrying.
constexpr int RESOLVE_TRIES = 15000;
constexpr uint32_t RESOLVE_PAUSE_MS = 20;
constexpr uint32_t STACK_WALK_WORDS = 256;
constexpr int STACK_RETURNS = 12;
constexpr uint32_t RAW_WORDS = 24;
constexpr size_t PEEK_TEXT = 2047;
constexpr uint32_t BOOT_STACK_LO = 0x780000, BOOT_STACK_HI = 0xF7FFEF;
constexpr int BOOT_STACK_LINES = 400;

// The first three fields carry the parsed expression to resolve_thread, while va and last hold the
// watched word and the value last reported for it.
struct WatchState {
  uint32_t depth = 0;
  uint32_t base = 0;
  uint32_t offset = 0;
  uint32_t va = 0;
  uint32_t last = 0;
  std::atomic<uint8_t*> page{nullptr};  // null: not armed
  void* handler = nullptr;
  bool raw = false;  // RECOMP_WATCH_RAW, read when armed (the trap reads no environment)
};

// Pointers rather than values, so the report shows the registers as they stand when the time runs
// out, not as they were at the start.
struct WatchdogState {
  int seconds = 0;
  const uint32_t* esp = nullptr;
  const uint32_t* eax = nullptr;
  const uint32_t* ecx = nullptr;
  const uint32_t* edx = nullptr;
  const uint32_t* ebx = nullptr;
  const uint32_t* esi = nullptr;
  const uint32_t* edi = nullptr;
};

WatchState w;
WatchdogState d;
// Kept per thread because the single step arrives on the thread whose store faulted. Another
// thread's step must not be taken for the end of this store.
thread_local bool t_watch_pending = false;

bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }

// The mapped-window rule: guest RAM (and the start of its first mirror),
// then the windows above RAM when they are mapped.
bool readable(uint32_t a) {
  if (!g_layout.ready) return false;
  // The - 3 leaves room for a whole 32-bit word: the last accepted address has its fourth byte at
  // map_size + 0xFFFF.
  if (a >= 0x10000 && uint64_t(a) <= g_layout.map_size + 0xFFFF - 3) return true;
  if (!g_layout.window) return false;
  // Upper limits end in FFFC for the same reason: a word read at 0x87FFFFFC ends at 0x87FFFFFF.
  return (g_layout.contig && in(a, XBOX_CONTIG_BASE, 0x87FFFFFC)) ||
         (g_layout.nv2a && in(a, XBOX_NV2A_BASE, 0xFDFFFFFC)) ||
         (g_layout.mcpx && in(a, XBOX_MCPX_BASE, 0xFEFFFFFC)) ||
         (g_layout.flash && in(a, XBOX_FLASH_BASE, 0xFF0FFFFC));
}

// For "[[0x1000]]+8" the fields are depth 2, base 0x1000 and offset 8.
struct Expr {
  uint32_t depth, base, offset;
};

// Parses one expression at *p; false when no number is there.
bool parse_expr(const char** p, Expr* e) {
  const char* q = *p;
  e->depth = 0;
  while (*q == '[') {
    ++e->depth;
    ++q;
  }
  char* end = nullptr;
  e->base = static_cast<uint32_t>(strtoul(q, &end, 0));
  // strtoul leaves end at its start when it finds no digits. *p is then unmoved, so the caller
  // still points at the rejected text.
  if (end == q) return false;
  q = end;
  while (*q == ']') ++q;
  e->offset = 0;
  if (*q == '+') {
    e->offset = static_cast<uint32_t>(strtoul(q + 1, &end, 0));
    q = end;
  }
  *p = q;
  return true;
}

// Follows the chain; false (with *out the address reached) when a step
// leaves the readable windows or reads 0.
bool resolve(const Expr& e, uint32_t* out) {
  // With depth 2, base 0x1000 and offset 8, the word at 0x1000 gives the next address, the word
  // there gives the last one, and 8 is added to that. Depth 0 reads nothing. The final address is
  // not checked here, so callers test it with readable before use.
  uint32_t a = e.base;
  for (uint32_t i = 0; i < e.depth; ++i) {
    if (!readable(a)) {
      *out = a;
      return false;
    }
    const uint32_t next = guest_read32(a);
    // A zero pointer counts as not set yet, which lets resolve_thread try the chain again later.
    if (next == 0) {
      *out = a;
      return false;
    }
    a = next;
  }
  *out = a + e.offset;
  return true;
}

// A stack word through the fault-safe copy: the stack may sit on a
// decommitted or no-access page, and a fault here would end the process.
bool stack_word(uint32_t at, uint32_t* v) { return readable(at) && recomp_guest_peek(at, v, 4) == 1; }

void report_change(SigText& t) {
  const uint32_t now = guest_read32(w.va);
  // The trap covers a full page, so most of its job is to stay quiet: a store to a neighbouring
  // word, or one that writes the same value, ends here.
  if (now == w.last) return;
  const uint32_t esp = g_regs.esp;
  t.str("[WATCH] [").hex(w.va, 8).str("] ").hex(w.last, 8).str(" -> ").hex(now, 8);
  t.str("  (esp=").hex(esp, 8).str(")\n");
  w.last = now;
  if (esp == 0) return;
  int shown = 0;
  uint32_t v;
  for (uint32_t i = 0; i < STACK_WALK_WORDS && shown < STACK_RETURNS && stack_word(esp + 4 * i, &v); ++i) {
    // A word is listed when its value falls inside the guest code range. That marks likely return
    // addresses, but plain data with such a value is listed too.
    if (v >= g_xbox_code_lo && v < g_xbox_code_hi) {
      t.str("         [esp+").dec(4 * i, -4).str("] ").hex(v, 8).chr('\n');
      ++shown;
    }
  }
  // Raw mode prints the words whatever their value, and only after a change has been reported.
  for (uint32_t i = 0; w.raw && i < RAW_WORDS && stack_word(esp + 4 * i, &v); ++i)
    t.str("         raw[esp+").dec(4 * i, -4).str("] ").hex(v, 8).chr('\n');
}

// Each trapped store takes two passes. The write fault opens the page and sets the trap flag, so
// the store reruns alone; the single step that follows compares the word, protects the page again
// and clears the flag. Exceptions that fit neither pass go on to the other handlers.
int32_t xbox_watch_fault_handler(Win32ExceptionPointers* info) {
  uint8_t* page = w.page.load();
  if (!page) return W32_EXCEPTION_CONTINUE_SEARCH;
  const Win32ExceptionRecord* rec = info->record;
  const auto at = reinterpret_cast<uint8_t*>(rec->parameters[1]);
  // In an access violation record, parameter 0 is 1 for a write and parameter 1 is the address
  // touched.
  if (rec->code == W32_EXCEPTION_ACCESS_VIOLATION && rec->parameter_count >= 2 &&
      rec->parameters[0] == 1 && at >= page && at < page + PAGE) {
    if (mprotect(page, PAGE, PROT_READ | PROT_WRITE) != 0) return W32_EXCEPTION_CONTINUE_SEARCH;
    t_watch_pending = true;
    info->context->flags |= TRAP_FLAG;
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  }
  if (rec->code == W32_EXCEPTION_SINGLE_STEP && t_watch_pending) {
    t_watch_pending = false;
    {
      SigText t;
      report_change(t);
    }
    mprotect(page, PAGE, PROT_READ);
    // Left set, the flag would raise another single step after the next instruction, with no
    // pending mark to claim it.
    info->context->flags &= ~TRAP_FLAG;
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  }
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

DWORD resolve_thread(void*) {
  const Expr e = {w.depth, w.base, w.offset};
  // The loop also ends once page is set, so a watch armed elsewhere stops the retries. A failed
  // xbox_watch_arm clears page again and simply costs one try.
  for (int i = 0; i < RESOLVE_TRIES && !w.page.load(); ++i) {
    uint32_t a = 0;
    if (resolve(e, &a) && readable(a) && xbox_watch_arm(a)) return 0;
    Sleep(RESOLVE_PAUSE_MS);
  }
  if (!w.page.load())
    vxm_log("  WATCH: %u-deep chain from 0x%08X never resolved\n", w.depth, w.base);
  return 0;
}

DWORD watchdog_thread(void*) {
  // sleep returns the unslept seconds when a signal interrupts it: 60 seconds broken off after 20
  // gives 40, and the loop sleeps those too.
  for (int left = d.seconds; left > 0;) left = static_cast<int>(sleep(static_cast<unsigned>(left)));
  SigText t;
  t.str("[WATCHDOG] no exit after ").dec(static_cast<uint64_t>(d.seconds)).str("s; guest esp=0x").hex(*d.esp, 8);
  t.str("\n  regs: eax=").hex(*d.eax, 8).str(" ecx=").hex(*d.ecx, 8).str(" edx=").hex(*d.edx, 8);
  t.str(" ebx=").hex(*d.ebx, 8).str(" esi=").hex(*d.esi, 8).str(" edi=").hex(*d.edi, 8).chr('\n');
  t.str("  icalls so far: ").dec(__atomic_load_n(&g_icall_count, __ATOMIC_RELAXED)).chr('\n');
  t.str("  recent ICALL targets:");
  const uint32_t idx = __atomic_load_n(&g_icall_trace_idx, __ATOMIC_RELAXED);
  // Prints the 16 slots of the ring from the one the index points at: index 18 starts at slot 2
  // and wraps round to slot 1.
  for (uint32_t i = 0; i < 16; ++i) t.chr(' ').hex(g_icall_trace[(idx + i) & 15], 8);
  t.chr('\n');
  // Written out before the guest memory reads below, and before xbox_PeekSample prints through its
  // own SigText, so the lines keep their order.
  t.flush();
  xbox_PeekSample("peek");
  if (g_layout.nv2a) {
    auto reg = [](uint32_t off) { return guest_read32(XBOX_NV2A_BASE + off); };
    t.str("  NV2A USER  PUT=").hex(reg(0x800040), 8).str(" GET=").hex(reg(0x800044), 8);
    t.str("\n  NV2A PFIFO PUT=").hex(reg(0x3240), 8).str(" GET=").hex(reg(0x3244), 8);
    t.str(" REF=").hex(reg(0x3248), 8).str(" SUBR=").hex(reg(0x324C), 8).chr('\n');
  }
  // An esp outside the boot stack prints no lines; otherwise at most 400 words, 1600 bytes, are
  // dumped.
  uint32_t at = *d.esp;
  for (int line = 0; line < BOOT_STACK_LINES && in(at, BOOT_STACK_LO, BOOT_STACK_HI); ++line, at += 4)
    t.str("    GS ").hex(at, 8).chr(' ').hex(guest_read32(at), 8).chr('\n');
  t.flush();
  // _exit skips exit handlers and static destructors, which could wait on a thread that is stuck.
  _exit(3);
}

}  // namespace

int xbox_watch_arm(uint32_t va) {
  w.va = va;
  if (!readable(va)) {
    vxm_log("  WATCH: 0x%08X is not in a mapped window; not armed\n", va);
    return 0;
  }
  // The starting value is read before the page is protected, so the first report has something to
  // compare with.
  w.last = guest_read32(va);
  w.raw = getenv("RECOMP_WATCH_RAW") != nullptr;
  auto* page = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(guest_ptr(va)) & ~uintptr_t(PAGE - 1));
  // A nonzero first argument puts the handler at the front of the vectored list.
  w.handler = AddVectoredExceptionHandler(1, xbox_watch_fault_handler);
  DWORD old = 0;
  // Published before the page turns read-only: the first trapped store must
  // find it.
  w.page.store(page);
  if (!w.handler || !VirtualProtect(page, PAGE, W32_PAGE_READONLY, &old)) {
    // Undone in full, because a non-null page means armed to the handler, to resolve_thread and to
    // xbox_WatchInit.
    w.page.store(nullptr);
    if (w.handler) RemoveVectoredExceptionHandler(w.handler);
    w.handler = nullptr;
    vxm_log("  WATCH: cannot trap 0x%08X; not armed\n", va);
    return 0;
  }
  vxm_log("  WATCH: writes to the page of 0x%08X are trapped (current %08X)\n", va, w.last);
  return 1;
}

void xbox_WatchInit(void) {
  const char* text = getenv("RECOMP_WATCH");
  if (!text || !*text || !g_layout.ready || w.page.load()) return;
  const char* p = text;
  Expr e;
  if (!parse_expr(&p, &e)) return;
  // Stored before CreateThread, since resolve_thread gets no argument and reads the expression
  // from w.
  w.depth = e.depth;
  w.base = e.base;
  w.offset = e.offset;
  if (e.depth == 0) {
    xbox_watch_arm(e.base + e.offset);
    return;
  }
  vxm_log("  WATCH: resolving %u-deep chain from 0x%08X +0x%X\n", e.depth, e.base, e.offset);
  HANDLE h = CreateThread(nullptr, 0, resolve_thread, nullptr, 0, nullptr);
  // Closing the handle does not stop the thread; it runs on by itself.
  if (h) CloseHandle(h);
}

void xbox_PeekSample(const char* label) {
  const char* env = getenv("RECOMP_PEEK");
  if (!env || !*env || !g_layout.ready) return;
  char text[PEEK_TEXT + 1];
  size_t n = 0;
  // Text past 2047 bytes is dropped, which may cut the last item short.
  while (n < PEEK_TEXT && env[n]) {
    text[n] = env[n];
    ++n;
  }
  text[n] = '\0';
  SigText t;
  t.str("  ").str(label ? label : "peek").chr(':');
  const char* p = text;
  for (;;) {
    Expr e;
    // The first item without a number ends the list, but the items before it are still printed.
    if (!parse_expr(&p, &e)) break;
    uint32_t a = 0;
    const bool ok = resolve(e, &a) && readable(a);
    t.str(" [").hex(a, 8).str("]=");
    if (ok) t.hex(guest_read32(a), 8);
    else t.str("??");
    if (*p != ',') break;
    ++p;
  }
  t.chr('\n');
}

void xbox_WatchdogStart(void) {
  const char* v = getenv("RECOMP_WATCHDOG_SECS");
  if (!v || !*v) return;
  const long secs = strtol(v, nullptr, 10);
  // Text that is not a number parses as 0, so it leaves the watchdog off.
  if (secs <= 0) return;
  d.seconds = static_cast<int>(secs);
  // Addresses must be taken here, on the calling thread; watchdog_thread would otherwise report
  // its own registers.
  d.esp = &g_regs.esp;
  d.eax = &g_regs.eax;
  d.ecx = &g_regs.ecx;
  d.edx = &g_regs.edx;
  d.ebx = &g_regs.ebx;
  d.esi = &g_regs.esi;
  d.edi = &g_regs.edi;
  HANDLE h = CreateThread(nullptr, 0, watchdog_thread, nullptr, 0, nullptr);
  if (h) CloseHandle(h);
}
