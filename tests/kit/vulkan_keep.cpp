// Part of every Vulkan test binary: keeps the loader, lavapipe and the
// validation layer loaded for the whole process. The loader unloads drivers
// and layers when an instance goes; their allocations that live to the end
// would then show up in LeakSanitizer's report with no module to name (and
// suppress) them by.
#include <dlfcn.h>

#include <initializer_list>

namespace {
struct KeepLoaded {
  KeepLoaded() {
    for (const char* lib : {"libvulkan.so.1", "libvulkan_lvp.so", "libVkLayer_khronos_validation.so"})
      dlopen(lib, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  }
} s_keep;
}  // namespace
