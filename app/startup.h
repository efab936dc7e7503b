// The game program's start-up and guest boot: the values main fixes before
// the boot thread starts, the environment file, portable mode, the
// environment defaults, and the boot thread with the intro handling.
#pragma once

#include <cstddef>
#include <cstdint>

struct vxm_settings;

extern "C" {

// Written by main before the boot thread starts, never changed afterwards.
struct vxm_start_values {
  char game_dir[4096];
  char save_dir[4096];
  int32_t gpu_model;      // VXM_RENDERER is not "none"
  int32_t null_renderer;  // VXM_RENDERER is "null"
  int32_t widescreen;     // the aspect setting is not 4:3
  int32_t settings_request;  // "--settings" was given
  char env_files[8400];      // the "env.txt" files read, joined with ", then "
};
extern vxm_start_values g_vxm_start;

// Portable mode: with "<program_dir>/portable.txt" readable, makes
// "userdata" there and sets VXM_PORTABLE, VXM_SAVE_DIR, VXM_CONFIG_DIR and
// NV2A_SHADER_CACHE. 1 when portable.
int32_t vxm_portable_setup(const char* program_dir);
// Sets the variables of one "env.txt" that are not set yet; only the
// system's own families (RECOMP_, VXM_, NV2A_, XBOX_) are taken, others are
// ignored with a warning, and so, in one warning line, are the switches that
// write outside the save and config folders or loosen protection
// (XBOX_KERNEL_LOG, RECOMP_CAPTURE_DIR, RECOMP_LAUNCH_PAGE, VXM_PTRACE_ANY
// and the like). 1 when the file could be read.
int32_t vxm_env_file_read(const char* path);
// The save folder's "env.txt", then the program folder's (may be null); the
// files opened are added to g_vxm_start.env_files.
void vxm_env_files_read(const char* save_dir, const char* program_dir);
// Removes every "--settings" (the vector stays null-terminated); 1 when there was one.
int32_t vxm_take_settings_flag(int* argc, char** argv);
// Steps 8 and 9 of start-up: renderer and audio defaults; fills the
// renderer flags of g_vxm_start.
void vxm_renderer_audio_defaults(void);
// NV2A defaults that depend on the settings and the game folder.
void vxm_nv2a_defaults(const vxm_settings* record, const char* exe_dir);
// The settings after VXM_WIDESCREEN, VXM_FULLSCREEN and VXM_VSYNC.
void vxm_settings_env_override(vxm_settings* record);
// At window close, before the process ends: waits (at most 2 s) while a
// guest file write runs or a guest file in the save folder is open for
// writing, so a save is not cut between its calls.
void vxm_close_wait(void);
// 1 English, 2 Japanese, from the setting (0 asks the system's locales).
int32_t vxm_text_language(int32_t setting, int32_t* from_system);

// Fills the game layers' shell table with the shell's services; before any
// game-layer call (the game program's start, tests behind the real shell).
void vxm_shell_setup(void);

// ---- Boot thread (boot.cpp) -------------------------------------------------------------

// The guest boot thread: loads "default.xbe", brings the guest machine up in
// its fixed order and runs the entry point; ends the process itself.
void vxm_boot_thread(void);
// Points the Direct3D interception's upward calls at the shell's settings,
// fatal report, trace request, GPU-model flag and presenter count; done by
// the boot thread before the entry point.
void vxm_install_shell_hooks(void);
// Detached: unblanks the picture after 15 s unless the Start presses began.
void vxm_unblank_timer(void);
// xbox_FileReadHook target of the intro handling.
void vxm_intro_read_hook(const char* path, int64_t offset, uint32_t length);
// Detached: presses Start up to 37 times while the picture stays blank.
void vxm_start_press_thread(void);
// Starts fn on a detached thread; 0, or -1 when the thread cannot be made.
int32_t vxm_start_detached(void (*fn)(void));

// Test-only: the intro state back to its start values.
void vxm_intro_reset_for_tests(void);

}  // extern "C"
