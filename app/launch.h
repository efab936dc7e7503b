// Hand-over between the programs: the launch handler that replaces this
// process with the program standing for another executable of the disc, the
// hand-back to the game with a notice, the save folder rule, the log file of
// a program started without a terminal, and the game program's restart for
// the return to the game's main menu. The arcade programs link this unit too.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

enum : uint32_t { VXM_PATH_MAX = 4096 };

// The save folder: VXM_SAVE_DIR, else XDG_DATA_HOME/Vexmoor, else
// HOME/.local/share/Vexmoor ("." for an unset HOME). Evaluated anew each call.
void vxm_default_save_dir(char* buffer, size_t size);
// With standard output neither a terminal nor a regular file (and
// VXM_TEST_HIDDEN unset): creates folder and sends both streams to
// "<folder>/<name>". A failure leaves the streams as they were.
void vxm_launch_log_to_file(const char* folder, const char* name);

// The arcade programs' launch rules (an empty name is "default.xbe", no GPU
// check, a missing program is only logged); before vxm_launch_init.
void vxm_launch_set_arcade(int32_t on);
// First thing in main: records the descriptors open now as the ones this
// program inherited and passes on (the window's and renderer's, made later,
// must not reach the next program).
void vxm_launch_record_fds(void);
// Once, on the main thread before any guest code: keeps the folders and the
// window, records the descriptors open now unless vxm_launch_record_fds did,
// installs the launch handler in the kernel and reads the received page
// (RECOMP_LAUNCH_PAGE).
void vxm_launch_init(const char* game_dir, const char* save_dir, int32_t width, int32_t height,
                     int32_t mode);
// The kernel's launch hook: starts the program for the path's executable in
// place of this process; returns only when nothing could be started.
void vxm_launch_image(const char* path, const void* page, uint32_t length);
// Starts the game program again with the received page and VXM_NOTICE.
// Returns only when that failed.
void vxm_launch_hand_back(const char* notice);
// The 4096-byte page this program was started with, or null.
const uint8_t* vxm_launch_page(void);
// The window the launching program had (VXM_LAUNCH_WINDOW), else 1280 x 960
// windowed.
int32_t vxm_launch_window_w(void);
int32_t vxm_launch_window_h(void);
int32_t vxm_launch_fullscreen(void);

// Remembers the game folder so a restarted program finds it without an
// argument (only when VXM_GAME_DIR is unset or empty).
void vxm_keep_game_for_restart(void);
// The return to the game's main menu with Start and Back; the per-frame poll
// carries it on and restarts the program when the game does not get there.
void vxm_restart_to_menu(void);
void vxm_restart_program(void);

}  // extern "C"
