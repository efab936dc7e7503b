// The 34 wrappers, made from the rows at build time: each takes the
// translated name of its library function, so every direct and indirect guest
// call of it arrives here, and runs the kept translation unless the host
// engine served the call. Kept apart from the hook so that a program without
// the kept translations (the arcade programs) never pulls the wrappers in.
#include "d3d/front/dsound/d3d_dsound.h"
#include "d3d/front/dsound/ds_rows.h"

#define DS_WRAPPER(row, digits, name, bytes) \
  void dsound_orig_##digits(void);           \
  void sub_##digits(void) {                  \
    if (dsound_hook(row)) return;            \
    dsound_orig_##digits();                  \
  }
#define DS_NO_WRAPPER(row)

extern "C" {
VXM_DS_ROWS(DS_WRAPPER, DS_NO_WRAPPER)
}
