// Start-up pieces of the game program that main runs in order: portable
// mode, the environment files, the command line, and the environment
// defaults that the device models and renderers read later.
#include <SDL2/SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/settings.h"
#include "app/startup.h"
#include "d3d/front/d3d_front.h"
#include "runtime/log.h"

vxm_start_values g_vxm_start = {};

namespace {

constexpr size_t LINE_MAX_READ = 4096;  // 4095 characters at a time
constexpr const char* ENV_FAMILIES[] = {"RECOMP_", "VXM_", "NV2A_", "XBOX_"};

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

void env_line(char* line, const char* path) {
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
  if (!getenv(key)) setenv(key, value, 1);
}

}  // namespace

int32_t vxm_portable_setup(const char* program_dir) {
  if (!program_dir || !*program_dir) return 0;
  char path[4200];
  snprintf(path, sizeof path, "%s/portable.txt", program_dir);
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  fclose(f);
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
  FILE* f = fopen(path, "r");
  if (!f) return 0;
  char line[LINE_MAX_READ];
  bool first = true;
  while (fgets(line, sizeof line, f)) {
    char* text = line;
    if (first && memcmp(text, "\xEF\xBB\xBF", 3) == 0) text += 3;
    first = false;
    env_line(text, path);
  }
  fclose(f);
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
