#include "runtime/exit_hooks.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/vcpu.h"

namespace {

std::mutex s_lock;
std::vector<void (*)(void)>* s_hooks = nullptr;  // never freed: read during exit
std::atomic<bool> s_ran{false};

}  // namespace

// The lock is taken inside a host-code section: guest threads add and run
// hooks (the Direct3D layer's set-up, the planned exit).
extern "C" void vxm_exit_hook_add(void (*hook)(void)) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> hold(s_lock);
  if (!s_hooks) {
    s_hooks = new std::vector<void (*)(void)>;
    atexit(vxm_exit_hooks_run);
  }
  s_hooks->push_back(hook);
}

extern "C" void vxm_exit_hooks_run(void) {
  if (s_ran.exchange(true)) return;
  std::vector<void (*)(void)> hooks;
  {
    VcpuHostSection section;
    std::lock_guard<std::mutex> hold(s_lock);
    if (s_hooks) hooks = *s_hooks;
  }
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it) (*it)();
}
