// Host code calling guest code: the boot thread, kernel thread starts, fibers
// and bridges that call guest callbacks all enter the guest this way.
#include "runtime/recomp.h"

namespace {

void push_frame(const uint32_t* args, size_t nargs, uint32_t ret_addr) {
  for (size_t i = nargs; i-- > 0;) recomp_push32(args[i]);
  recomp_push32(ret_addr);
  g_regs.seh_ebp = g_regs.esp;
}

}  // namespace

uint32_t recomp_call_guest_fn(recomp_func_t fn, const uint32_t* args, size_t nargs,
                              uint32_t ret_addr) {
  push_frame(args, nargs, ret_addr);
  fn();
  return g_regs.eax;
}

uint32_t recomp_call_guest(uint32_t target, const uint32_t* args, size_t nargs,
                           uint32_t ret_addr) {
  push_frame(args, nargs, ret_addr);
  recomp_func_t fn = recomp_resolve(target);
  if (!fn) {
    recomp_icall_fail_log(target);
    recomp_icall_skip();
    return 0;
  }
  fn();
  return g_regs.eax;
}
