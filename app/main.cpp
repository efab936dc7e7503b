// main of the game program: prepares the process before any guest code runs
// (portable mode, environment files, log file, defaults, the game folder,
// handlers, settings, window, controls), starts the guest boot thread and
// then only pumps the window until it closes. There is no orderly guest
// shut-down: the process ends at once.
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/controls.h"
#include "app/crash.h"
#include "app/install/install.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/prompts/prompts.h"
#include "kernel/kernel.h"
#include "kernel/services.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

namespace {

// 64 << 20 is 67,108,864 bytes (64 MiB). It sizes the stack of the boot thread only; main keeps
// the stack the system gave it.
constexpr size_t BOOT_STACK = 64u << 20;

// The folder of /proc/self/exe with its trailing "/", empty when unknown.
void exe_folder(char* out, size_t size) {
  out[0] = '\0';
  char exe[VXM_PATH_MAX];
  // readlink writes no terminator, so one byte is held back for it. An error (-1) or an empty
  // result leaves `out` as the empty string set above.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  // Cutting after the last slash turns "/opt/game/run" into "/opt/game/".
  if (char* slash = strrchr(exe, '/')) slash[1] = '\0';
  snprintf(out, size, "%s", exe);
}

// A value already in the environment wins, so a user's own variable or one set earlier in main
// outranks the saved setting. The longest int32 text, "-2147483648", takes 12 bytes with its
// terminator and fits the buffer.
void set_default_int(const char* name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  if (!getenv(name)) setenv(name, text, 1);
}

void* boot_entry(void*) {
  vxm_boot_thread();
  return nullptr;
}

// Fails as a whole when any step fails: if the stack size is refused, no thread is created with
// the default one. The thread handle is dropped because nobody joins the thread.
bool start_boot_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  bool ok = pthread_attr_setstacksize(&attr, BOOT_STACK) == 0 &&
            pthread_create(&thread, &attr, boot_entry, nullptr) == 0;
  pthread_attr_destroy(&attr);
  return ok;
}

// Has to run before the boot thread starts, so that the read hook is in place for the guest's
// first file reads.
void intro_setup(const vxm_settings& record) {
  if (record.skip_intro) vxm_skip_intro(1);
  const bool keep_warnings = getenv("VXM_KEEP_WARNINGS") != nullptr;
  if (!keep_warnings && !g_vxm_start.null_renderer) {
    // The picture is blanked before the timer thread starts, so the timer cannot run ahead of it.
    nv2a_present_set_blank(1);
    vxm_start_detached(vxm_unblank_timer);
  }
  if (record.skip_intro || !keep_warnings) xbox_FileReadHook = vxm_intro_read_hook;
}

// The value is stored as it comes; only the log line sorts it, with 2 shown as Japanese and
// anything else as English.
void language_setup(const vxm_settings& record) {
  int32_t from_system = 0;
  int32_t language = vxm_text_language(record.text_language, &from_system);
  xbox_XcLanguage = static_cast<uint32_t>(language);
  fprintf(stderr, "Text language: %s%s\n", language == 2 ? "Japanese" : "English",
          from_system ? " (the system's)" : "");
}

[[noreturn]] void main_loop(bool window) {
  // pause() returns after each handled signal, so the loop goes back to waiting while the guest
  // runs on its own thread.
  if (!window)
    for (;;) pause();
  while (nv2a_window_pump()) {
    vxm_quick_poll();
    // 2000 microseconds between rounds keeps this thread to at most about 500 rounds a second.
    usleep(2000);
  }
  vxm_close_wait();
  printf("Window closed.\n");
  fflush(stdout);
  // _exit skips atexit handlers and static destructors, which could otherwise tear down objects
  // that guest threads still use. It does not flush stdio either, hence the fflush before it.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor of its own (the window, the renderer).
  vxm_launch_record_fds();
  vxm_shell_setup();
  char program_dir[VXM_PATH_MAX];
  const bool have_program = vxm_portable_base(program_dir, sizeof program_dir) != 0;
  if (have_program) vxm_portable_setup(program_dir);
  vxm_app_id_setup();

  char save[VXM_PATH_MAX];
  vxm_default_save_dir(save, sizeof save);
  vxm_env_files_read(save, have_program ? program_dir : nullptr);
  // Asked for again because the environment files just read may have set variables that change the
  // answer; the log file then goes to the folder that holds from here on.
  vxm_default_save_dir(save, sizeof save);
  vxm_launch_log_to_file(save, "log.txt");
  if (g_vxm_start.env_files[0]) fprintf(stderr, "env.txt read: %s\n", g_vxm_start.env_files);
  // On kernels that restrict ptrace to parent processes, this lets a debugger that is not the
  // parent attach.
  if (getenv("VXM_PTRACE_ANY")) prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);

  // Done before argv[1] is read as the game folder further down; argc goes in by address so that
  // the count can change with the list.
  g_vxm_start.settings_request = vxm_take_settings_flag(&argc, argv);
  vxm_set_argv(argv);
  // Unbuffered output keeps the last lines when the process dies in a crash.
  setvbuf(stdout, nullptr, _IONBF, 0);
  setvbuf(stderr, nullptr, _IONBF, 0);

  vxm_renderer_audio_defaults();
  // Decides for the rest of main whether the launcher, the window and the input devices are used.
  const bool window = g_vxm_start.gpu_model && !g_vxm_start.null_renderer;

  char exe_dir[VXM_PATH_MAX];
  exe_folder(exe_dir, sizeof exe_dir);
  vxm_default_save_dir(save, sizeof save);
  // The install module remembers the game folder in the save folder, which a
  // first start has not made yet.
  xbox_path_make_dirs(save);
  if (vxm_find_game(argc > 1 ? argv[1] : nullptr, save, exe_dir, g_vxm_start.game_dir,
                    sizeof g_vxm_start.game_dir) != 0)
    return 1;
  snprintf(g_vxm_start.save_dir, sizeof g_vxm_start.save_dir, "%s", save);
  printf("=== Vexmoor - Static Recompilation ===\nGame directory: %s\n", g_vxm_start.game_dir);
  vxm_quick_set_game_dir(g_vxm_start.game_dir);
  vxm_hud_set_game_dir(g_vxm_start.game_dir);
  vxm_app_icon_setup(g_vxm_start.game_dir);
  vxm_gp_touch_saved(g_vxm_start.save_dir);

  vxm_crash_install();
  vxm_sample_install();
  if (getenv("VXM_PROFILE")) vxm_profile_start();

  // Lives for the whole process: main never returns once the game runs.
  static vxm_settings record;
  vxm_settings_load(&record);
  // The launcher gets the stored settings before the environment overrides are applied, so
  // overrides count for this run without first appearing as saved values. A zero result ends the
  // program normally.
  if (window && g_vxm_start.settings_request && !getenv("VXM_NO_SETTINGS") && !vxm_launcher_run(&record))
    return 0;
  vxm_settings_env_override(&record);

  vxm_nv2a_defaults(&record, exe_dir);
  vxm_menu_set_running(&record);
  set_default_int("NV2A_SHADOW_SCALE", record.shadow_resolution);
  // 0 becomes the word "original"; another value is passed on as its number, so 8 becomes "8".
  if (record.anisotropic_filtering == 0) {
    if (!getenv("NV2A_TEX_FILTER")) setenv("NV2A_TEX_FILTER", "original", 1);
  } else {
    set_default_int("NV2A_TEX_FILTER", record.anisotropic_filtering);
  }
  nv2a_set_quality(record.render_scale, record.anisotropic_filtering, record.shadow_resolution, record.msaa);

  vxm_set_all_difficulties(record.unlock_all_difficulties);
  vxm_set_all_costumes(record.unlock_all_costumes);
  vxm_set_unlock(0, record.unlock_missions);
  vxm_set_unlock(1, record.unlock_arcade);
  vxm_set_unlock(2, record.unlock_movie_theater);
  if (record.show_fps && !getenv("NV2A_SHOW_FPS")) setenv("NV2A_SHOW_FPS", "1", 1);

  intro_setup(record);
  g_vxm_start.widescreen = record.aspect != 0;
  language_setup(record);
  if (g_vxm_start.widescreen) {
    xbox_XcVideoFlags |= 0x10000;
    vxm_game_set_aspect_constant(vxm_settings_aspect_ratio(&record));
    vxm_game_aspect_init(1);
  }

  if (window && nv2a_window_create("Vexmoor", record.window_width, record.window_height, record.fullscreen,
                                   record.vsync, vxm_settings_aspect_ratio(&record)) != 0) {
    fprintf(stderr, "Cannot open the game window.\n");
    return 1;
  }
  vxm_launch_init(g_vxm_start.game_dir, g_vxm_start.save_dir, record.window_width, record.window_height,
                  record.fullscreen);
  if (window) {
    vxm_bind_load();
    xbox_InputInit();
  }
  vxm_game_front_install();
  vxm_replacements_report();
  // From here on guest code runs beside this thread, so the hooks, flags and settings above must
  // all be in place by now.
  if (!start_boot_thread()) {
    fprintf(stderr, "Cannot start the guest thread.\n");
    return 1;
  }
  main_loop(window);
}
