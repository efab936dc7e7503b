// The overlay menu's one state record, apart from the overlay itself: the
// window tick reads whether the menu is open, and a program or test that
// links the tick must not pull in the whole overlay with it.
#include "app/ui_private.h"

namespace {
vxm_overlay_state* s_overlay = new vxm_overlay_state;  // replaced by tests only
}  // namespace

vxm_overlay_state& ui_overlay() { return *s_overlay; }

void ui_overlay_renew() {
  delete s_overlay;
  s_overlay = new vxm_overlay_state;
}
