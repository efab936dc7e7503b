// Coverage and capture behind the entry hook of translated functions, the
// guest's debug print, and the guest-memory dump they share with the shell.
#include "runtime/entry_tools.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/win32_io.h"

// Reads the environment when the program loads, picks at most one job, and carries it out as
// recomp_capture_entry is called. Coverage counts function entries in a hash table and writes them
// to a file; capture runs a chosen function between two dumps of guest memory and registers. Both
// keep their state in s and arm themselves through g_recomp_capture_va, so recomp_entry_tools_init
// has to run before they do anything. The memory dump copies through the kernel, so unreadable
// guest pages become holes in the file, not faults.
uint32_t g_recomp_capture_busy = 0;

namespace {

enum Mode { MODE_OFF, MODE_COVER_SNAP, MODE_COVER, MODE_CAPTURE };

// Must stay a power of two, as slots wrap by mask, and 65536 in particular, as the hash in
// cover_count gives 16 bits.
constexpr uint32_t COVER_SLOTS = 65536;
constexpr int CAPTURE_MAX = 256;
constexpr uint32_t LOW_BYTES = 0x04000000;
constexpr uint32_t CONTIG_VA = 0x80000000u;
constexpr uint32_t CONTIG_BYTES = 0x08000000;
constexpr uint32_t DUMP_PAGE = 4096;

struct EntryTools {
  Mode mode = MODE_OFF;
  uint64_t start_ms = 0;
  // Coverage: window [s, e) in ms after start_ms.
  uint64_t s = 0, e = UINT64_MAX;
  char out[PATH_MAX] = {};
  char snap_base[PATH_MAX] = {};
  uint32_t snap_count = 0;
  std::atomic<int> snap_request{0};
  std::atomic<int> written{0};
  std::atomic<uint32_t>* vas = nullptr;  // 0 marks a free slot
  std::atomic<uint32_t>* counts = nullptr;
  // Capture.
  uint32_t list[CAPTURE_MAX] = {};
  int list_len = 0;
  int to_capture = 0;
  bool has_delay = false;
  uint64_t delay_ms = 0;
  int64_t skip = 0;
  int64_t skips_left[CAPTURE_MAX] = {};
  FILE* calls = nullptr;
};

EntryTools s;
// Per thread, so that calls.txt lists only functions entered on the thread that runs the captured
// call.
thread_local bool t_capturing = false;

uint64_t now_ms() { return GetTickCount64(); }

const char* env_text(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// Only sets a flag, since stdio must not be used in a signal handler; the next cover_entry writes
// the snapshot.
void on_snapshot_signal(int) { s.snap_request.store(1); }

void tables_alloc() {
  // Kept for the life of the process: another thread may still be counting
  // into them after the window's file is written.
  if (!s.vas) {
    s.vas = new std::atomic<uint32_t>[COVER_SLOTS];
    s.counts = new std::atomic<uint32_t>[COVER_SLOTS];
  }
  for (uint32_t i = 0; i < COVER_SLOTS; ++i) {
    s.vas[i].store(0, std::memory_order_relaxed);
    s.counts[i].store(0, std::memory_order_relaxed);
  }
}

// The top 16 bits of the product pick the slot: va 0x10 gives 0xE3779B10, so 0xE377, then 0xE378
// and on, wrapping at the end. Slots are not freed singly, so reaching a free one means va is not
// held yet. When the table is full, a new address is dropped.
void cover_count(uint32_t va) {
  uint32_t slot = (va * 0x9E3779B1u) >> 16;
  for (uint32_t n = 0; n < COVER_SLOTS; n += 2) {
    for (uint32_t k = 0; k < 2; ++k) {
      const uint32_t i = (slot + k) & (COVER_SLOTS - 1);
      const uint32_t held = s.vas[i].load(std::memory_order_relaxed);
      if (held == va) {
        s.counts[i].fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (held == 0) {
        // A plain claim: two threads claiming one slot at once lose an entry.
        s.vas[i].store(va, std::memory_order_relaxed);
        s.counts[i].store(1, std::memory_order_relaxed);
        return;
      }
    }
    slot = (slot + 2) & (COVER_SLOTS - 1);
  }
}

void cover_write(const char* name) {
  FILE* f = fopen(name, "w");
  if (!f) return;
  for (uint32_t i = 0; i < COVER_SLOTS; ++i) {
    const uint32_t va = s.vas[i].load(std::memory_order_relaxed);
    if (va) fprintf(f, "%08X %u\n", va, s.counts[i].load(std::memory_order_relaxed));
  }
  fclose(f);
}

// Returns 0 throughout, as coverage does not run the function itself. For RECOMP_COVER=5000-8000,
// entries from 5000 to 7999 ms are counted and the first at 8000 or later writes the file. In
// snapshot mode start_ms stays 0 and the window has no end, so counting goes on.
int cover_entry(uint32_t va) {
  const uint64_t elapsed = now_ms() - s.start_ms;
  if (s.mode == MODE_COVER_SNAP && s.snap_request.exchange(0)) {
    char name[PATH_MAX + 16];
    snprintf(name, sizeof(name), "%s.%u", s.snap_base, s.snap_count++);
    cover_write(name);
    // Cleared after writing, so that a snapshot holds only the entries since the one before.
    tables_alloc();
    vxm_log("[COVER] snapshot %s\n", name);
  }
  if (elapsed < s.s) return 0;
  if (elapsed < s.e) {
    if (!s.written.load(std::memory_order_relaxed)) cover_count(va);
    return 0;
  }
  if (s.written.exchange(1) == 0) {
    cover_write(s.out);
    vxm_log("[COVER] written to %s\n", s.out);
  }
  return 0;
}

// ---- Capture ------------------------------------------------------------------

void write_regs(const char* name) {
  FILE* f = fopen(name, "w");
  if (!f) {
    vxm_log("[CAPTURE] cannot write %s\n", name);
    return;
  }
  const GuestRegs& r = g_regs;
  fprintf(f, "eax %u\necx %u\nedx %u\nebx %u\nesp %u\nesi %u\nedi %u\n", r.eax, r.ecx, r.edx, r.ebx,
          r.esp, r.esi, r.edi);
  fprintf(f, "ebp %u\nseh_ebp %u\nfs_base %u\ndf %d\n", r.ebp, r.seh_ebp, r.fs_base, r.df);
  fprintf(f, "fp_top %d\nfp_cw %u\n", r.fp_top, r.fp_cw);
  for (int i = 0; i < 8; ++i) fprintf(f, "fp%d %.17g\n", i, r.fp[i]);
  for (int i = 0; i < 8; ++i)
    fprintf(f, "xmm%d %u %u %u %u\n", i, r.xmm[i].u32[0], r.xmm[i].u32[1], r.xmm[i].u32[2],
            r.xmm[i].u32[3]);
  fclose(f);
}

void write_memory(const char* name, uint32_t va, uint32_t len) {
  // O_TRUNC matters: the dump skips zero pages, and old bytes would show through there.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    vxm_log("[CAPTURE] cannot write %s\n", name);
    return;
  }
  recomp_guest_dump(fd, va, len);
  close(fd);
}

void write_state(const char* dir, const char* prefix) {
  char name[PATH_MAX + 32];
  snprintf(name, sizeof(name), "%s/%s_low.bin", dir, prefix);
  write_memory(name, 0, LOW_BYTES);
  snprintf(name, sizeof(name), "%s/%s_contig.bin", dir, prefix);
  write_memory(name, CONTIG_VA, CONTIG_BYTES);
  snprintf(name, sizeof(name), "%s/%s_regs.txt", dir, prefix);
  write_regs(name);
}

// Index of va in the list (several listed), 0 for the single address, -1
// when it is not to be captured.
int capture_match(uint32_t va) {
  if (s.list_len == 1) return va == g_recomp_capture_va ? 0 : -1;
  for (int i = 0; i < s.list_len; ++i)
    if (s.list[i] == va && va != 0) return i;
  return -1;
}

// Returns 1 if it ran the function itself, so that the caller must not run it again, and 0
// otherwise.
int capture_entry(uint32_t va) {
  if (t_capturing) {
    if (s.calls) fprintf(s.calls, "%08X\n", va);
    return 0;
  }
  const int idx = capture_match(va);
  if (idx < 0) return 0;
  // Checked before the skips, so entries during the delay do not use any up.
  if (s.has_delay && now_ms() - s.start_ms < s.delay_ms) return 0;
  if (s.list_len == 1) {
    // With a skip of 2, the first two entries go by and the third is captured.
    if (s.skip > 0) {
      --s.skip;
      return 0;
    }
  } else if (s.skips_left[idx] > 0) {
    --s.skips_left[idx];
    return 0;
  }
  recomp_func_t fn = recomp_lookup(va);
  if (!fn) return 0;

  const char* base = getenv("RECOMP_CAPTURE_DIR");
  if (!base || !*base) base = "capture";
  char dir[PATH_MAX];
  snprintf(dir, sizeof(dir), "%s", base);
  mkdir(dir, 0755);
  if (s.list_len > 1) {
    snprintf(dir, sizeof(dir), "%s/%08X", base, va);
    mkdir(dir, 0755);
    s.list[idx] = 0;
  }
  vxm_log("[CAPTURE] 0x%08X: pre-state\n", va);
  write_state(dir, "pre");
  char calls[PATH_MAX + 16];
  snprintf(calls, sizeof(calls), "%s/calls.txt", dir);
  s.calls = fopen(calls, "w");

  // Set before fn() so that entries made inside it are logged rather than captured; a recursive
  // call could otherwise start a second capture.
  t_capturing = true;
  __atomic_store_n(&g_recomp_capture_busy, 1, __ATOMIC_SEQ_CST);
  fn();
  __atomic_store_n(&g_recomp_capture_busy, 0, __ATOMIC_SEQ_CST);
  t_capturing = false;
  if (s.calls) fclose(s.calls);
  s.calls = nullptr;

  if (s.list_len == 1 || --s.to_capture <= 0) g_recomp_capture_va = 0;
  write_state(dir, "post");
  vxm_log("[CAPTURE] 0x%08X: post-state written to %s\n", va, dir);
  return 1;
}

// Takes addresses split by commas and an optional delay: 0x1000,0x2000@5000 gives list_len 2 and
// delay_ms 5000. Base 0 also admits decimal and octal. Parsing stops after CAPTURE_MAX addresses,
// so a delay behind further ones is not reached.
void setup_capture(const char* text) {
  const char* p = text;
  char* end = nullptr;
  s.list[0] = static_cast<uint32_t>(strtoul(p, &end, 0));
  s.list_len = 1;
  p = end;
  while (*p == ',' && s.list_len < CAPTURE_MAX) {
    s.list[s.list_len++] = static_cast<uint32_t>(strtoul(p + 1, &end, 0));
    p = end;
  }
  s.to_capture = s.list_len;
  if (*p == '@') {
    s.has_delay = true;
    s.delay_ms = strtoull(p + 1, nullptr, 0);
  }
  const char* skip = getenv("RECOMP_CAPTURE_SKIP");
  s.skip = skip ? strtoll(skip, nullptr, 10) : 0;
  for (int i = 0; i < s.list_len; ++i) s.skips_left[i] = s.skip;
  s.start_ms = now_ms();
  g_recomp_capture_va = s.list[0];
}

__attribute__((constructor)) void entry_tools_constructor() { recomp_entry_tools_init(); }

}  // namespace

// Can be called again. The state is destroyed and built anew in place because its atomics cannot
// be assigned, but the table pointers are carried over, as another thread may still be counting
// into them. If several variables are set, RECOMP_COVER_SNAP wins, then RECOMP_COVER, then
// RECOMP_CAPTURE.
void recomp_entry_tools_init(void) {
  if (s.calls) fclose(s.calls);
  std::atomic<uint32_t>* vas = s.vas;
  std::atomic<uint32_t>* counts = s.counts;
  s.~EntryTools();
  new (&s) EntryTools();
  s.vas = vas;
  s.counts = counts;
  g_recomp_capture_va = 0;
  g_recomp_capture_busy = 0;

  if (const char* snap = env_text("RECOMP_COVER_SNAP")) {
    s.mode = MODE_COVER_SNAP;
    snprintf(s.snap_base, sizeof(s.snap_base), "%s", snap);
    snprintf(s.out, sizeof(s.out), "%s", snap);
    tables_alloc();
    struct sigaction sa = {};
    sa.sa_handler = on_snapshot_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGUSR2, &sa, nullptr);
    g_recomp_capture_va = 1;
  } else if (const char* cover = env_text("RECOMP_COVER")) {
    s.mode = MODE_COVER;
    char* end = nullptr;
    s.s = strtoull(cover, &end, 0);
    // For 5000-8000:boot.txt, end stops at the dash, then at the colon, and the rest is the file
    // name. A lone 5000 leaves the window without an end and the name as cover.txt.
    if (*end == '-') s.e = strtoull(end + 1, &end, 0);
    snprintf(s.out, sizeof(s.out), "%s", *end == ':' ? end + 1 : "cover.txt");
    tables_alloc();
    s.start_ms = now_ms();
    g_recomp_capture_va = 1;
  } else if (const char* capture = env_text("RECOMP_CAPTURE")) {
    s.mode = MODE_CAPTURE;
    setup_capture(capture);
  }
}

int recomp_capture_entry(uint32_t va) {
  switch (s.mode) {
    case MODE_COVER_SNAP:
    case MODE_COVER:
      return cover_entry(va);
    case MODE_CAPTURE:
      return capture_entry(va);
    default:
      return 0;
  }
}

void recomp_debug_service(uint32_t service, uint32_t arg) {
  if (service == 1) {
    if (arg != 0) {
      // arg points to a 16-bit length, with the address of the characters at offset 4. The length
      // bounds the print, as no terminator is assumed.
      const uint32_t len = guest_read16(arg);
      const uint32_t chars = guest_read32(arg + 4);
      if (len != 0 && chars != 0) {
        const char* text = reinterpret_cast<const char*>(guest_ptr(chars));
        fprintf(stderr, "[GUEST] %.*s%s", static_cast<int>(len), text,
                text[len - 1] == '\n' ? "" : "\n");
      }
    }
  } else {
    fprintf(stderr, "[GUEST] DebugService %u (arg 0x%08X), ignored\n", service, arg);
  }
  fflush(stderr);
}

// ---- Guest memory dump -----------------------------------------------------------

namespace {

// Copies one page through the kernel so an unreadable page is an error, not
// a fault. -1: the call itself is unavailable here.
int read_page(const uint8_t* src, uint8_t* dst) {
  iovec local = {dst, DUMP_PAGE};
  iovec remote = {const_cast<uint8_t*>(src), DUMP_PAGE};
  ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (n == static_cast<ssize_t>(DUMP_PAGE)) return 1;
  // Only ENOSYS and EPERM mean the call cannot be used; other failures and short copies count as
  // an unreadable page.
  return n < 0 && (errno == ENOSYS || errno == EPERM) ? -1 : 0;
}

bool all_zero(const uint8_t* p) {
  for (uint32_t i = 0; i < DUMP_PAGE; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    if (w) return false;
  }
  return true;
}

}  // namespace

int recomp_guest_peek(uint32_t va, void* out, uint32_t n) {
  if (g_xbox_mem_offset == 0) return 0;
  iovec local = {out, n};
  iovec remote = {guest_ptr(va), n};
  ssize_t got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (got == static_cast<ssize_t>(n)) return 1;
  if (got >= 0 || (errno != ENOSYS && errno != EPERM)) return 0;
  // Without the page copy: a pipe write refuses unreadable memory too.
  int fds[2];
  if (pipe(fds) != 0) return 0;
  const bool ok = write(fds[1], guest_ptr(va), n) == static_cast<ssize_t>(n) &&
                  read(fds[0], out, n) == static_cast<ssize_t>(n);
  close(fds[0]);
  close(fds[1]);
  return ok ? 1 : 0;
}

// Pages found zero or unreadable are not written, so a large, mostly empty range stays a sparse
// file. Returns -1 if fd cannot seek, or if a write or the final resize fails.
int recomp_guest_dump(int fd, uint32_t va, uint64_t len) {
  const off_t start = lseek(fd, 0, SEEK_CUR);
  if (start < 0) return -1;
  uint8_t page[DUMP_PAGE];
  uint64_t done = 0;
  while (done < len) {
    const uint32_t n = len - done < DUMP_PAGE ? static_cast<uint32_t>(len - done) : DUMP_PAGE;
    const uint8_t* src = guest_ptr(static_cast<uint32_t>(va + done));
    const off_t at = start + static_cast<off_t>(done);
    // A short last piece skips read_page, which copies whole pages: 10000 bytes go as 4096, 4096
    // and 1808, the last straight through pwrite.
    int got = n == DUMP_PAGE ? read_page(src, page) : -1;
    if (got > 0 && all_zero(page)) got = 0;
    if (got > 0) {
      if (pwrite(fd, page, n, at) != static_cast<ssize_t>(n)) return -1;
    } else if (got < 0) {
      // Without the page copy, the kernel's own copy refuses unreadable pages.
      ssize_t w = pwrite(fd, src, n, at);
      if (w < 0 && errno != EFAULT) return -1;
    }
    done += n;
  }
  struct stat st;
  const off_t end = start + static_cast<off_t>(len);
  // Skipped pages at the end leave the file short, so it is grown to full length; a longer file is
  // not cut.
  if (fstat(fd, &st) != 0 || (st.st_size < end && ftruncate(fd, end) != 0)) return -1;
  // pwrite does not move the offset, so it is set here for a following dump to carry on from.
  lseek(fd, end, SEEK_SET);
  return 0;
}
