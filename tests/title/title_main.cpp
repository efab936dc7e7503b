// Boots the test title through the real runtime and kernel: its "default.xbe"
// is laid out and its imports bound, the flat dispatch array is built, and
// the entry point, called from host code, reaches the kernel through the
// lookup chain.
#include <cstdio>
#include <vector>

#include "app/startup.h"
#include "d3d/front/d3d_front.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "tests/title/title.h"

// Returns 0 only when the image loads, all ten results and four kernel results match, the stack
// pointer comes back and the loop backs off twice; otherwise 1.
int main() {
  const std::vector<uint8_t> xbe = title_default_xbe();
  if (!xbox_MemoryLayoutInit(xbe.data(), xbe.size())) {
    fprintf(stderr, "[BOOT] the title's default.xbe was refused\n");
    return 1;
  }
  xbox_kernel_init();
  xbox_kernel_bridge_init();
  g_recomp_frame_hook = vxm_gpu_frame_reached;
  vxm_install_shell_hooks();
  // A failure here is not fatal: the run goes on with the slower table search, so only the warning
  // tells the two apart.
  if (!recomp_dispatch_init()) {
    fprintf(stderr, "[BOOT] dispatch array could not be built; using the table search\n");
  }
  printf("[TITLE] dispatch table: %d rows, flat array %llu bytes\n", recomp_get_count(),
         static_cast<unsigned long long>(recomp_dispatch_flat_bytes()));

  // The "device register" is an ordinary guest word seeded with a marker. The guest reads it
  // through the pointer passed below, and result 8 must equal the marker.
  const uint32_t kDevRegister = 0x00022040;
  guest_write32(kDevRegister, 0xC0FFEE);
  // Uses title_prepare_data rather than title_prepare, which would overwrite the first four import
  // slots with fixed values and so undo the binding made for the real kernel.
  title_prepare_data(kDevRegister, 3000);
  TitleRun run = title_run();

  static const char* const kWhat[10] = {
      "direct call add(3, 4)",
      "indirect call through a function pointer: mul(7, 6)",
      "jump table, case 2",
      "jump table entry pointing at another function",
      "frame helper returning EBP to its caller: arg",
      "tail jump into a function reading the jumper's frame",
      "indirect call of a replaced function",
      "kernel import: KeResetEvent of a set event",
      "device-register read through a pointer",
      "null function pointer (not code, skipped)",
  };
  for (int i = 0; i < 10; ++i) printf("[TITLE] %-55s -> %u (0x%X)\n", kWhat[i], run.results[i], run.results[i]);
  // The polling loop backs off on every 1024th pass of its counter.
  const unsigned pauses = g_recomp_loop_counters[0] >> 10;
  // With 3000 passes, 3000 >> 10 is 2: the back-offs fall on passes 1024 and 2048.
  printf("[TITLE] polling loop of 3000 passes backed off %u times\n", pauses);
  printf("[TITLE] entry point returned %u, guest esp back at 0x%08X (%s)\n", run.eax, run.esp_after,
         run.esp_after == TITLE_STACK_TOP ? "balanced" : "UNBALANCED");

  static const char* const kKernel[4] = {
      "KeSetEvent of the reset event: previous state",
      "KeWaitForSingleObject, zero timeout, set event",
      "kernel version through a data import: build",
      "stack left by the stdcall kernel calls (bytes)",
  };
  // Printed as signed, so a slot the guest never wrote shows as -1, its preset value.
  for (int i = 0; i < 4; ++i) printf("[TITLE] %-55s -> %d\n", kKernel[i], static_cast<int>(run.kernel[i]));

  // Same order as kWhat: 3 + 4 gives 7, 7 * 6 gives 42, and the skipped null call leaves 0.
  const uint32_t expect[10] = {7, 42, 102, 7, 9, 0x1234, 42, 1, 0xC0FFEE, 0};
  for (int i = 0; i < 10; ++i) {
    if (run.results[i] != expect[i]) {
      printf("[TITLE] FAILED: result %d is %u, expected %u\n", i, run.results[i], expect[i]);
      return 1;
    }
  }
  const uint32_t expect_kernel[4] = {0, 0, 5849, 0};
  for (int i = 0; i < 4; ++i) {
    if (run.kernel[i] != expect_kernel[i]) {
      printf("[TITLE] FAILED: kernel result %d is %u, expected %u\n", i, run.kernel[i], expect_kernel[i]);
      return 1;
    }
  }
  printf("[TITLE] the test title ran end to end\n");
  // The stack and back-off checks count only here, in the exit status.
  return run.esp_after == TITLE_STACK_TOP && pauses == 2 ? 0 : 1;
}
