// The game's fiber switch and deletion, replaced under their own addresses.
#include "app/fiber.h"

extern "C" {

// The game runtime's fiber entry routine, translated. Weak so that the shell
// library links into programs without the game's code; there the entry is
// missing and a started fiber ends the process with its message.
void sub_0032A1AF(void) __attribute__((weak));

}  // extern "C"

namespace {

const VxmFiberGuest kGameFibers = {
    0x0045E84C,  // the runtime's thread-local index
    sub_0032A1AF,
    0x003E1504,  // the routine that releases a fiber's stack
    0x0032A290,  // return address of that call inside the deletion
};

}  // namespace

void sub_0032A293(void) { vxm_fiber_switch(&kGameFibers); }

void sub_0032A280(void) {
  RECOMP_ENTRY(0x0032A280);
  vxm_fiber_delete(&kGameFibers);
}
