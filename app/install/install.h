// The install module: turns the player's disc image, archive or folder into a
// game folder, checks its "default.xbe" against the retail build and
// remembers where the game is. Shared by the game program and vxm-setup.
//
// Unless said otherwise functions return 0 on success and -1 on failure, and
// a failure leaves its message in the one error buffer (also printed on
// standard error). Paths are at most 4095 characters. One install at a time;
// only vxm_install_cancel may come from another thread.
#pragma once

#include <cstddef>
#include <cstdint>

struct RecompRetailImage;

// Called per copied chunk with the bytes done and the bytes in all; one call
// with 0 and 0 announces that an archive is being unpacked.
typedef void (*VxmInstallProgress)(uint64_t done, uint64_t total, void* ctx);

// The last failure message; never null, empty after a success path starts.
const char* vxm_install_error(void);

// A null callback turns progress off.
void vxm_install_set_progress(VxmInstallProgress cb, void* ctx);

// Asks the running install to stop (it fails with "Cancelled.") and sends
// SIGTERM to a running unpacker. Safe from another thread.
void vxm_install_cancel(void);

// Installs or adopts the game from `source` (disc image, archive, game folder
// or its "default.xbe"). On success `out` holds the game folder: `dest`, or
// the source's own folder when it is used where it lies.
int vxm_install(const char* source, const char* dest, char* out, size_t out_size);

// Checks "<folder>/default.xbe": 0 the retail build, 1 present but another
// build (or unreadable), -1 cannot be opened. Uses the program's table; a
// program without one cannot confirm any build and answers 1.
int vxm_check_xbe(const char* folder);
// The same against a given table (null: no table, answers 1 with a message).
int vxm_check_xbe_with(const char* folder, const RecompRetailImage* table);

// The program folder, without a trailing "/": the folder of $APPIMAGE when set
// and not empty, else of /proc/self/exe. Returns 1, or 0 when unknown.
int vxm_portable_base(char* buf, size_t size);
// Writes "portable.txt" into the program folder. Returns 1, or 0 on failure.
int vxm_portable_enable(void);

// Records `game_dir` in "<save_dir>/game-location.txt" unless it is
// "<save_dir>/game"; in portable mode a folder inside the program folder is
// written as "./" and its path relative to it.
int vxm_remember_game(const char* save_dir, const char* game_dir);

// The game program's discovery: the argument or $VXM_GAME_DIR, the usual
// folders, "game-location.txt", vxm-setup from `exe_dir` (which ends in "/"),
// then a file dialog. Returns 0 with the game folder in `out`, or -1 after
// saying why on standard error.
int vxm_find_game(const char* source, const char* save_dir, const char* exe_dir, char* out,
                  size_t out_size);
