// Start-up pieces of the game program that main runs in order: portable
// mode, the environment files, the command line, and the environment
// defaults that the device models and renderers read later.
#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/app_private.h"
#include "app/settings.h"
#include "app/startup.h"
#include "d3d/front/d3d_front.h"
#include "kernel/paths.h"
#include "runtime/log.h"

vxm_start_values g_vxm_start = {};

namespace {

constexpr size_t LINE_MAX_READ = 4096;  // 4095 characters at a time
// 2 ms each: a save the guest is writing in several calls gets 2 s to end.
constexpr int CLOSE_WAIT_STEPS = 1000;
constexpr const char* ENV_FAMILIES[] = {"RECOMP_", "VXM_", "NV2A_", "XBOX_"};

// Switches that make the program write, truncate or delete files wherever
// they point, or loosen its protection. "env.txt" lives in a folder that may
// be shared or copied between machines, so only the real environment may set
// these.
constexpr const char* ENV_REAL_ONLY[] = {
    "XBOX_KERNEL_LOG",      // truncates the file it names
    "RECOMP_LAUNCH_PAGE",   // the kernel deletes the file after reading it
    "RECOMP_CAPTURE",       // capture output, "capture" in the working folder by default
    "RECOMP_CAPTURE_DIR",
    "RECOMP_COVER",         // coverage file
    "RECOMP_COVER_SNAP",
    "RECOMP_FB_DUMP",       // framebuffer and texture dumps
    "RECOMP_TEX_DUMP",
    "NV2A_CAPTURE",         // capture, scanout and texture dump files
    "NV2A_DUMP_SCANOUT",
    "NV2A_TEX_DUMP",
    "NV2A_SHADER_CACHE",    // the shader caches write there
    "VXM_D3D_CACHE",
    "VXM_D3D_DUMP",         // the renderer's dump folders and seed record
    "VXM_D3D_SHADERDUMP",
    "VXM_D3D_TEXDUMP",
    "VXM_D3D_SEED_RECORD",
    "VXM_DSOUND_WAV",       // audio dump
    "VXM_DUMP_RAM",         // sampler RAM dumps
    "VXM_MEMDUMP",          // deletes its trigger file, writes dumps
    "VXM_ICON_DUMP",
    "VXM_PROFILE_RAW",
    "VXM_PROMPT_DUMP",
    "VXM_SETUP_SHOT",       // vxm-setup's window pictures
    "VXM_TRACE_FILE",       // deleted when present
    "VXM_PTRACE_ANY",       // lets any process attach
};

void set_default(const char* name, const char* value) {
  if (!getenv(name)) setenv(name, value, 1);
}

void set_default_int(const char* name, int32_t value) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  set_default(name, text);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool readable(const char* path) { return access(path, R_OK) == 0; }

// Only the system's own switches: a file in a writable folder must not be
// able to set LD_PRELOAD, PATH or anything else another program reads.
bool own_family(const char* key) {
  for (const char* p = key; *p; ++p)
    if (!((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_'))
      return false;
  for (const char* family : ENV_FAMILIES)
    if (strncmp(key, family, strlen(family)) == 0 && key[strlen(family)] != '\0') return true;
  return false;
}

bool real_only(const char* key) {
  for (const char* name : ENV_REAL_ONLY)
    if (strcmp(key, name) == 0) return true;
  return false;
}

// Room for the names of ENV_REAL_ONLY, each as " NAME,".
constexpr size_t REFUSED_MAX = 1024;

// One line of an environment file; the names it may not set (ENV_REAL_ONLY)
// go into refused (REFUSED_MAX bytes) as " NAME," for the file's one warning.
void env_line(char* line, const char* path, char* refused) {
  line[strcspn(line, "\r\n")] = '\0';
  char* key = line;
  while (is_blank(*key)) ++key;
  if (*key == '#' || *key == '=' || *key == '\0') return;
  char* eq = strchr(key, '=');
  if (!eq) return;
  char* key_end = eq;
  while (key_end > key && is_blank(key_end[-1])) --key_end;
  *key_end = '\0';
  char* value = eq + 1;
  while (is_blank(*value)) ++value;
  size_t n = strlen(value);
  while (n > 0 && is_blank(value[n - 1])) value[--n] = '\0';
  if (n >= 2 && (value[0] == '"' || value[0] == '\'') && value[n - 1] == value[0]) {
    value[n - 1] = '\0';
    ++value;
  }
  if (*value == '\0') return;
  if (!own_family(key)) {
    vxm_log("[BOOT] %s: %.64s ignored (only RECOMP_, VXM_, NV2A_ and XBOX_ variables)\n", path, key);
    return;
  }
  if (getenv(key)) return;
  if (real_only(key)) {
    char item[64];
    snprintf(item, sizeof item, " %s,", key);  // a listed name: short
    if (!strstr(refused, item)) strncat(refused, item, REFUSED_MAX - strlen(refused) - 1);
    return;
  }
  setenv(key, value, 1);
}

}  // namespace

int32_t vxm_portable_setup(const char* program_dir) {
  if (!program_dir || !*program_dir) return 0;
  char path[4200];
  snprintf(path, sizeof path, "%s/portable.txt", program_dir);
  std::string text;
  if (!app_read_config(path, &text)) return 0;
  char data[4096];
  snprintf(data, sizeof data, "%s/userdata", program_dir);
  mkdir(data, 0755);
  setenv("VXM_PORTABLE", "1", 1);
  set_default("VXM_SAVE_DIR", data);
  set_default("VXM_CONFIG_DIR", data);
  char shaders[4200];
  snprintf(shaders, sizeof shaders, "%s/shaders", data);
  set_default("NV2A_SHADER_CACHE", shaders);
  return 1;
}

int32_t vxm_env_file_read(const char* path) {
  std::string text;
  if (!app_read_config(path, &text)) return 0;
  char refused[REFUSED_MAX] = "";
  char line[LINE_MAX_READ];
  size_t at = 0;
  for (bool first = true; at < text.size(); first = false) {
    // As fgets would: through the line feed, or 4095 characters at most.
    size_t n = std::min(text.size() - at, LINE_MAX_READ - 1);
    if (const void* lf = memchr(text.data() + at, '\n', n))
      n = static_cast<size_t>(static_cast<const char*>(lf) - (text.data() + at)) + 1;
    memcpy(line, text.data() + at, n);
    line[n] = '\0';
    at += n;
    char* start = line;
    if (first && strncmp(start, "\xEF\xBB\xBF", 3) == 0) start += 3;
    env_line(start, path, refused);
  }
  if (refused[0]) {
    refused[strlen(refused) - 1] = '\0';
    vxm_log("[BOOT] %s:%s ignored: they write outside the save and config folders or loosen "
            "protection, so only the real environment may set them\n",
            path, refused);
  }
  return 1;
}

void vxm_env_files_read(const char* save_dir, const char* program_dir) {
  const char* folders[2] = {save_dir, program_dir};
  for (const char* folder : folders) {
    if (!folder || !*folder) continue;
    char path[4200];
    snprintf(path, sizeof path, "%s/env.txt", folder);
    if (!vxm_env_file_read(path)) continue;
    char* list = g_vxm_start.env_files;
    size_t used = strlen(list);
    snprintf(list + used, sizeof g_vxm_start.env_files - used, "%s%s", used ? ", then " : "", path);
  }
}

int32_t vxm_take_settings_flag(int* argc, char** argv) {
  int32_t found = 0;
  for (int i = 1; i < *argc;) {
    if (strcmp(argv[i], "--settings") != 0) {
      ++i;
      continue;
    }
    found = 1;
    for (int k = i; k < *argc; ++k) argv[k] = argv[k + 1];  // the null terminator moves too
    --*argc;
  }
  return found;
}

void vxm_renderer_audio_defaults(void) {
  set_default("VXM_RENDERER", "d3d");
  const char* renderer = getenv("VXM_RENDERER");
  if (strcmp(renderer, "d3d") == 0 && !getenv("VXM_D3D_KEEP_NV2A")) {
    set_default("NV2A_NO_PREWARM", "1");
    set_default("NV2A_NO_DRAWS", "1");
  }
  g_vxm_start.gpu_model = strcmp(renderer, "none") != 0;
  g_vxm_start.null_renderer = strcmp(renderer, "null") == 0;
  if (!g_vxm_start.gpu_model) set_default("RECOMP_VBLANK", "1");
  if (dsound_host_mixer()) {
    if (getenv("RECOMP_AC97_READY")) {
      unsetenv("RECOMP_AC97_READY");
      vxm_log("[BOOT] RECOMP_AC97_READY ignored: DirectSound runs on the host mixer\n");
    }
  } else {
    set_default("RECOMP_AC97_READY", "1");
    set_default("RECOMP_DSP_ACK", "0x86BF8810");
  }
  set_default("RECOMP_USB", "1");
}

void vxm_nv2a_defaults(const vxm_settings* record, const char* exe_dir) {
  if (record->render_scale >= 2) set_default_int("NV2A_SCALE", record->render_scale);
  char path[4200];
  snprintf(path, sizeof path, "%s/textures", g_vxm_start.save_dir);
  set_default("NV2A_TEX_REPLACE", path);
  const char* xdg = getenv("XDG_CACHE_HOME");
  const char* home = getenv("HOME");
  if (xdg && *xdg) {
    snprintf(path, sizeof path, "%s/Vexmoor/shaders", xdg);
    set_default("NV2A_SHADER_CACHE", path);
  } else if (home && *home) {
    snprintf(path, sizeof path, "%s/.cache/Vexmoor/shaders", home);
    set_default("NV2A_SHADER_CACHE", path);
  }
  if (exe_dir && *exe_dir) {
    char folder[4096];
    snprintf(folder, sizeof folder, "%s", exe_dir);
    size_t n = strlen(folder);
    if (n > 1 && folder[n - 1] == '/') folder[n - 1] = '\0';
    snprintf(path, sizeof path, "%s/../share/Vexmoor/shader-seed", folder);
    if (!readable(path)) snprintf(path, sizeof path, "%s/share/Vexmoor/shader-seed", folder);
    if (readable(path)) set_default("NV2A_SHADER_SEED", path);
  }
  snprintf(path, sizeof path, "%s/default.xbe", g_vxm_start.game_dir);
  set_default("NV2A_SHADER_SEED_XBE", path);
}

void vxm_settings_env_override(vxm_settings* record) {
  if (const char* v = getenv("VXM_WIDESCREEN")) record->aspect = v[0] == '0' ? 0 : 1;
  if (const char* v = getenv("VXM_FULLSCREEN")) record->fullscreen = v[0] == '0' ? 0 : v[0] == '2' ? 2 : 1;
  if (const char* v = getenv("VXM_VSYNC")) record->vsync = v[0] == '0' ? 0 : v[0] == '2' ? 2 : 1;
}

int32_t vxm_text_language(int32_t setting, int32_t* from_system) {
  *from_system = 0;
  if (setting == 1 || setting == 2) return setting;
  *from_system = 1;
  int32_t language = 1;
  if (SDL_Locale* locales = SDL_GetPreferredLocales()) {
    if (locales[0].language && strcmp(locales[0].language, "ja") == 0) language = 2;
    SDL_free(locales);
  }
  return language;
}

void vxm_close_wait(void) {
  for (int i = 0; i < CLOSE_WAIT_STEPS && (xbox_FileWritesInFlight() > 0 || xbox_FilesOpenForWriting() > 0); ++i)
    usleep(2000);
}
