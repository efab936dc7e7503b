/*
 * Reports untranslated instructions on stderr as they are reached, going quiet after about fifty
 * unless trapping is on, in which case the first one aborts the process.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {
// -1 means the environment has not been read yet; later calls reuse the stored 0 or 1.
std::atomic<int> s_trap{-1};
std::atomic<uint32_t> s_reports{0};
}  // namespace

void recomp_unimpl(const char* text, uint32_t va) {
  int trap = s_trap.load(std::memory_order_relaxed);
  if (trap < 0) {
    trap = vxm_env_on("RECOMP_UNIMPL_TRAP") ? 1 : 0;
    s_trap.store(trap, std::memory_order_relaxed);
  }
  if (s_reports.load(std::memory_order_relaxed) >= 50 && !trap) return;
  s_reports.fetch_add(1, std::memory_order_relaxed);
  fprintf(stderr,
          "[UNIMPL] untranslated instruction REACHED: `%s` at 0x%08X (a no-op; set "
          "RECOMP_UNIMPL_TRAP=1 to stop here)\n",
          text, va);
  fflush(stderr);
  if (trap) abort();
}
