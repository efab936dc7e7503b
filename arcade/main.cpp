// Selmarch and Quorvane: one source, the executable named at build time.
#include "arcade/arcade.h"

int main(int argc, char** argv) { return vxm_arcade_main(argc, argv, VXM_ARCADE_XBE); }
