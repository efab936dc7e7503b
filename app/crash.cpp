// The crash handler: first in the vectored chain, it lets the audio unit and
// the USB controllers emulate accesses to their register pages, runs the
// VXM_WATCH_WRITE write watch, and otherwise reports the crash. It runs in
// the faulting thread's signal handler, so the report is formatted into
// local buffers and written with write(2).
#include "app/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "app/ui.h"
#include "devices/audio/audio.h"
#include "devices/usb/usb.h"
#include "runtime/entry_tools.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/sig_text.h"
#include "runtime/win32_except.h"
#include "runtime/win32_memory.h"
#include "runtime/win32_sync.h"
#include "runtime/win32_io.h"

namespace {

constexpr uint32_t PAGE = 4096;
constexpr uint32_t TRAP_FLAG = 0x100;
// Of the writes that hit the watched range, the first 400 get a line. With VXM_WATCH_BT set,
// numbers 1, 51, 101 and so on up to 351 also get a host backtrace.
constexpr uint64_t WATCH_REPORTED = 400;
constexpr uint64_t WATCH_BT_EVERY = 50;
constexpr int WATCH_BT_FRAMES = 64;
constexpr int CRASH_BT_FRAMES = 48;
constexpr uint32_t STACK_WORDS = 256;
constexpr int STACK_RETURNS = 24;
constexpr uint32_t RAW_WORDS = 20;
// The mask keeps the top 13 bits, so the window runs from 0xFE800000 to 0xFE87FFFF.
constexpr uint32_t APU_WINDOW_MASK = 0xFFF80000u, APU_WINDOW = 0xFE800000u;
constexpr size_t MAPS_LINE = 511;
constexpr int32_t WATCH_NOT_MINE = 1;  // neither handler answer

struct CrashState {
  uint32_t watch_va = 0;
  uint32_t watch_len = 0;  // 0: no watch
  uint32_t watch_page = 0;
  bool watch_started = false;
  uint64_t watch_start_ms = 0;
  uint64_t watch_after_ms = 0;
  uint64_t watch_count = 0;
  bool watch_bt = false;  // VXM_WATCH_BT; read with the watch, not in the handler
};

CrashState c;
// Kept per thread because the single-step trap arrives on the thread that made the write; another
// thread's trap must not be taken for it.
thread_local bool t_step_pending = false;

uint64_t now_ms() { return GetTickCount64(); }

void* watch_host_page() { return guest_ptr(c.watch_page); }

uint32_t peek32(uint32_t va) {
  uint32_t v = 0;
  return recomp_guest_peek(va, &v, 4) ? v : 0;
}

void report_watched_write(const Win32ExceptionPointers* info, uint32_t guest) {
  const uint64_t rip = info->context->rip;
  Dl_info dl = {};
  const char* who = dladdr(reinterpret_cast<void*>(rip), &dl) && dl.dli_sname ? dl.dli_sname : "?";
  const uint32_t esp = g_regs.esp;
  SigText t;
  t.str("[WATCH] write 0x").hex(guest, 8).str(" by ").str(who).str(" at 0x").hex_lower(rip);
  t.str(" (esp=").hex(esp, 8).str(" ret");
  for (uint32_t i = 0; i < 4; ++i) t.chr(' ').hex(peek32(esp + 4 * i), 8);
  t.str(")\n");
  t.flush();
  if ((c.watch_count - 1) % WATCH_BT_EVERY == 0 && c.watch_bt) {
    void* frames[WATCH_BT_FRAMES];
    backtrace_symbols_fd(frames, backtrace(frames, WATCH_BT_FRAMES), 2);
  }
}

// Step 1 of the handler: WATCH_NOT_MINE, else the handler's answer.
int32_t write_watch(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION && rec->code != W32_EXCEPTION_SINGLE_STEP)
    return W32_EXCEPTION_CONTINUE_SEARCH;
  // The second half of a watched write: the instruction has now run with the page open, so
  // stepping is switched off and the page made read-only again. A step this thread did not ask for
  // is passed on.
  if (rec->code == W32_EXCEPTION_SINGLE_STEP) {
    if (!t_step_pending) return W32_EXCEPTION_CONTINUE_SEARCH;
    t_step_pending = false;
    info->context->flags &= ~TRAP_FLAG;
    mprotect(watch_host_page(), PAGE, PROT_READ);
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  }
  const uint32_t guest = static_cast<uint32_t>(rec->parameters[1] - g_xbox_mem_offset);
  if (rec->parameter_count < 2 || rec->parameters[0] != 1 || (guest & ~(PAGE - 1)) != c.watch_page)
    return WATCH_NOT_MINE;
  // The clock starts at the first write fault on the page, not at setup, so the VXM_WATCH_AFTER
  // delay counts from there.
  if (!c.watch_started) {
    c.watch_started = true;
    c.watch_start_ms = now_ms();
  }
  // The size of the write is not known here, so it is taken as 8 bytes. With 4 bytes watched at
  // 0x1010, a fault at 0x1009 counts (its end, 0x1011, is past 0x1010), but faults at 0x1008 and
  // 0x1014 do not. The 64-bit sums cannot wrap at the top of guest memory.
  const uint64_t end = uint64_t(guest) + 8;
  if (end > c.watch_va && uint64_t(c.watch_va) + c.watch_len > guest &&
      now_ms() - c.watch_start_ms >= c.watch_after_ms) {
    if (++c.watch_count <= WATCH_REPORTED) report_watched_write(info, guest);
  }
  // Done for each write to the page, reported or not: the instruction can run again once the page
  // is open, and the trap flag brings control back right after it. Without that trap the page
  // would stay writable and later writes would go unseen.
  mprotect(watch_host_page(), PAGE, PROT_READ | PROT_WRITE);
  t_step_pending = true;
  info->context->flags |= TRAP_FLAG;
  return W32_EXCEPTION_CONTINUE_EXECUTION;
}

void symbol_line(SigText& t, uint64_t addr) {
  Dl_info dl = {};
  if (!dladdr(reinterpret_cast<void*>(addr), &dl) || !dl.dli_fname) return;
  const uint64_t sym_off = dl.dli_saddr ? addr - reinterpret_cast<uint64_t>(dl.dli_saddr) : 0;
  t.str("  in ").str(dl.dli_sname ? dl.dli_sname : "?").str("+0x").hex(sym_off);
  t.str(" (").str(dl.dli_fname).str("+0x").hex(addr - reinterpret_cast<uint64_t>(dl.dli_fbase)).str(")\n");
}

// Parses "%lx-%lx" at the start of a maps line.
bool maps_range(const char* line, uint64_t* lo, uint64_t* hi) {
  auto hexval = [](const char** p, uint64_t* v) {
    int n = 0;
    *v = 0;
    for (char ch; (ch = **p); ++*p, ++n) {
      const int d = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
      if (d < 0) break;
      *v = *v * 16 + static_cast<uint64_t>(d);
    }
    return n > 0;
  };
  const char* p = line;
  if (!hexval(&p, lo) || *p != '-') return false;
  ++p;
  return hexval(&p, hi);
}

void print_mapping(SigText& t, uint64_t rip) {
  const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char line[MAPS_LINE + 1];
  size_t len = 0;
  char chunk[1024];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof(chunk))) > 0) {
    // Lines are rebuilt one character at a time because a read can end in the middle of one. A
    // line longer than 511 characters is cut there, and its rest is handled as a line of its own.
    for (ssize_t i = 0; i < n; ++i) {
      line[len++] = chunk[i];
      if (chunk[i] != '\n' && len < MAPS_LINE) continue;
      line[len] = '\0';
      uint64_t lo, hi;
      if (maps_range(line, &lo, &hi) && rip >= lo && rip < hi) t.str("  RIP in mapping: ").str(line);
      len = 0;
    }
  }
  close(fd);
}

void print_guest_stack(SigText& t) {
  const uint32_t esp = g_regs.esp;
  if (esp == 0 || g_xbox_mem_offset == 0) return;
  t.str("  guest stack (return addresses, innermost first):\n");
  int found = 0;
  for (uint32_t i = 0; i < STACK_WORDS && found < STACK_RETURNS; ++i) {
    uint32_t v;
    if (!recomp_guest_peek(esp + 4 * i, &v, 4)) break;
    // The test is by value alone: a word that happens to lie in the guest code range is listed
    // too, so the list can hold more than the real callers.
    if (v > g_xbox_code_lo && v < g_xbox_code_hi) {
      t.str("    [esp+").dec(4 * i, -4).str("] 0x").hex(v, 8).chr('\n');
      ++found;
    }
  }
  if (found) return;
  t.str("    (no return addresses in range)\n  recent ICALL targets:");
  const uint32_t idx = __atomic_load_n(&g_icall_trace_idx, __ATOMIC_RELAXED);
  for (uint32_t i = 0; i < 16; ++i) t.chr(' ').hex(g_icall_trace[(idx + i) & 15], 8);
  t.chr('\n');
  for (uint32_t i = 0; i < RAW_WORDS; ++i) {
    uint32_t v;
    if (!recomp_guest_peek(esp + 4 * i, &v, 4)) break;
    t.str("    raw[esp+").dec(4 * i, -4).str("] 0x").hex(v, 8).chr('\n');
  }
}

void crash_report(const Win32ExceptionPointers* info, uint32_t guest) {
  const Win32FaultContext* ctx = info->context;
  const uint64_t rip = ctx->rip;
  const bool write = info->record->parameters[0] != 0;
  SigText t;
  t.str("[CRASH] Access violation at RIP=0x").hex(rip).str(", fault addr=0x").hex(info->record->parameters[1]);
  t.str(write ? " (write)\n" : " (read)\n");
  t.str("  Xbox VA of fault: 0x").hex(guest, 8).chr('\n');
  const GuestRegs& r = g_regs;
  t.str("  Xbox regs: eax=").hex(r.eax, 8).str(" ecx=").hex(r.ecx, 8).str(" edx=").hex(r.edx, 8);
  t.str(" ebx=").hex(r.ebx, 8).chr('\n');
  t.str("             esi=").hex(r.esi, 8).str(" edi=").hex(r.edi, 8).str(" esp=").hex(r.esp, 8).chr('\n');
  symbol_line(t, rip);
  void* frames[CRASH_BT_FRAMES];
  const int depth = backtrace(frames, CRASH_BT_FRAMES);
  print_mapping(t, rip);
  const uint64_t rsp = ctx->regs[W32_REG_RSP];
  t.str("  RSP=0x").hex(rsp).str(", return address there:\n");
  // After a call through a bad pointer, RIP itself names no function, but the word at RSP is the
  // return address and so leads to the caller.
  symbol_line(t, *reinterpret_cast<const uint64_t*>(rsp));
  t.str("  host backtrace:\n");
  // backtrace_symbols_fd writes straight to the descriptor, so the buffered text has to go out
  // first or the frames would appear above their heading.
  t.flush();
  backtrace_symbols_fd(frames, depth, 2);
  print_guest_stack(t);
}

}  // namespace

pthread_t g_vxm_boot_thread = 0;
int32_t g_vxm_gpu_model = 0;

int32_t vxm_crash_handler(Win32ExceptionPointers* info) {
  const Win32ExceptionRecord* rec = info->record;
  // An armed watch is asked before the devices. It lets faults outside its page through to them,
  // but its answer to a single step is final.
  if (c.watch_len != 0) {
    const int32_t answer = write_watch(info);
    if (answer != WATCH_NOT_MINE) return answer;
  }
  if (rec->code != W32_EXCEPTION_ACCESS_VIOLATION || rec->parameter_count < 2)
    return W32_EXCEPTION_CONTINUE_SEARCH;
  const uint64_t fault = rec->parameters[1];
  const uint32_t guest = static_cast<uint32_t>(fault - g_xbox_mem_offset);
  const int32_t write = rec->parameters[0] != 0 ? 1 : 0;
  if (g_apu_state && (guest & APU_WINDOW_MASK) == APU_WINDOW &&
      apu_hook_handle_mmio(info->context, fault, guest, write))
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  if (xbox_OhciOwnsAddress(guest) && xbox_OhciHandleMmio(info->context, guest))
    return W32_EXCEPTION_CONTINUE_EXECUTION;
  if (vxm_renderer_fatal_elsewhere()) {
    SigText(2).str("[CRASH] at RIP=0x").hex(info->context->rip).str(" while the renderer's message is up: this thread waits\n");
    // Returning would run the faulting instruction again or end in a crash report, so the thread
    // sleeps for good.
    for (;;) sleep(1);
  }
  crash_report(info, guest);
  // The report does not resolve the fault, so the search for a handler goes on.
  return W32_EXCEPTION_CONTINUE_SEARCH;
}

int vxm_crash_install(void) {
  // backtrace loads its unwinder on first use, which allocates: do it now,
  // not inside the first fault.
  void* frame[1];
  backtrace(frame, 1);
  return AddVectoredExceptionHandler(1, vxm_crash_handler) ? 0 : -1;
}

void vxm_watch_setup(void) {
  const char* text = getenv("VXM_WATCH_WRITE");
  if (!text || !*text) return;
  char* end = nullptr;
  // Base 0 accepts hex and decimal. "0x3D83C8:8" watches 8 bytes; without the colon part the
  // length is 4.
  const uint32_t va = static_cast<uint32_t>(strtoul(text, &end, 0));
  uint32_t len = 4;
  if (*end == ':') len = static_cast<uint32_t>(strtoul(end + 1, nullptr, 0));
  if (len == 0) return;
  DWORD old = 0;
  // Read here: the fault handler may not read the environment.
  const char* after = getenv("VXM_WATCH_AFTER");
  c.watch_after_ms = after ? strtoull(after, nullptr, 10) : 0;
  c.watch_bt = getenv("VXM_WATCH_BT") != nullptr;
  c.watch_va = va;
  c.watch_page = va & ~(PAGE - 1);
  // A nonzero watch_len arms the handler, so it is set after the other fields and before the page
  // is protected: another thread may fault on the page at once. If the protection fails, it goes
  // back to 0. For 0x003D83C8 the page is 0x003D8000, and that one page is all that gets
  // protected.
  c.watch_len = len;
  if (!VirtualProtect(watch_host_page(), PAGE, W32_PAGE_READONLY, &old)) {
    c.watch_len = 0;
    vxm_log("[WATCH] cannot write-protect the page of 0x%08X (error %u)\n", va, GetLastError());
    return;
  }
  vxm_log("[WATCH] writes to 0x%08X+%u\n", va, len);
}
