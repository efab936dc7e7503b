// The program's desktop identity: the window class and app id SDL hands to
// the window system, the embedded icon set on every window, and its install
// into the user's icon theme under the name "vexmoor".
#include <SDL2/SDL.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "app/ui.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "runtime/log.h"

namespace {

// Takes pictures out of the embedded icon data, puts one on each window it is given and installs
// four sizes in the user's icon theme. Window, dump and install all get their pixels from
// vxm_app_icon_make, which wraps decode. The window's pixels are decoded once and shared; the
// install is skipped while its marker file holds this version number, so raising the number makes
// the files be written again. The identity variables must be set before SDL starts its video to
// take effect.
constexpr int32_t kIconVersion = 4;
constexpr int32_t kWindowSize = 256;

// Little-endian, built byte by byte, so neither the alignment of the data nor the byte order of
// the host matters.
uint32_t rd16(const uint8_t* p) { return p[0] | (p[1] << 8); }
uint32_t rd32(const uint8_t* p) { return rd16(p) | (rd16(p + 2) << 16); }

// Decodes the first directory entry of that width whose image lies within
// the data; the search ends at that entry, decoded or not.
bool decode(const uint8_t* ico, uint32_t len, int32_t size, uint8_t* out) {
  if (len < 6) return false;
  // Looks at no more than six entries of 16 bytes behind the 6-byte header; the count in the
  // header is not used.
  for (uint32_t i = 0; i < 6; i++) {
    uint32_t entry = 6 + 16 * i;
    if (entry + 16 > len) return false;
    const uint8_t* e = ico + entry;
    // A byte cannot hold 256, so the icon format writes that width as 0.
    int32_t width = e[0] == 0 ? 256 : e[0];
    uint32_t bytes = rd32(e + 8), offset = rd32(e + 12);
    // Testing offset first keeps len - offset from wrapping below zero; offset + bytes could
    // itself overflow 32 bits.
    if (width != size || offset > len || bytes > len - offset) continue;
    int w = 0, h = 0, n = 0;
    stbi_uc* px = stbi_load_from_memory(ico + offset, static_cast<int>(bytes), &w, &h, &n, 4);
    // The picture may differ from its directory entry, and out has room for exactly size * size
    // pixels of four bytes.
    bool ok = px && w == size && h == size;
    if (ok) memcpy(out, px, static_cast<size_t>(size) * size * 4);
    stbi_image_free(px);
    return ok;
  }
  return false;
}

std::once_flag s_window_once;
uint8_t* s_window_pixels = nullptr;  // kept for every later window; null when undecodable

bool env_set(const char* name) { return getenv(name) != nullptr; }

// Creates every missing folder of path's parent, mode 0755.
bool make_parents(const std::string& path) {
  // Starting at 1 skips the root slash. "/a/b/c.png" makes "/a" and "/a/b"; the last part has no
  // slash after it and is left alone.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    std::string dir = path.substr(0, at);
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Keeps the newline, which is why the version text it is compared with ends in one too. A missing
// file gives an empty text.
std::string first_line(const std::string& path) {
  char line[32] = "";
  if (FILE* f = fopen(path.c_str(), "r")) {
    if (!fgets(line, sizeof line, f)) line[0] = '\0';
    fclose(f);
  }
  return line;
}

void dump_all(const char* stem) {
  const int32_t sizes[6] = {256, 128, 64, 48, 32, 16};
  for (int32_t size : sizes) {
    std::string px(static_cast<size_t>(size) * size * 4, '\0');
    if (!vxm_app_icon_make(size, reinterpret_cast<uint8_t*>(px.data()))) continue;
    std::string name = std::string(stem) + "_" + std::to_string(size) + ".png";
    stbi_write_png(name.c_str(), size, size, 4, px.data(), size * 4);
  }
}

}  // namespace

void vxm_app_id_setup(void) {
  // The last argument 0 leaves a value already in the environment alone.
  setenv("SDL_VIDEO_WAYLAND_WMCLASS", "vexmoor", 0);
  setenv("SDL_VIDEO_X11_WMCLASS", "vexmoor", 0);
  setenv("SDL_APP_ID", "vexmoor", 0);
}

int32_t vxm_app_icon_make(int32_t size, uint8_t* out) {
  if (size <= 0 || size > 256 || !out) return 0;
  return decode(vxm_icon_ico, vxm_icon_ico_size, size, out) ? 1 : 0;
}

void vxm_app_icon_window(SDL_Window* window) {
  if (!window) return;
  // Runs once even when decoding fails, so later windows then go without an icon and do not try
  // again.
  std::call_once(s_window_once, [] {
    auto* px = new uint8_t[kWindowSize * kWindowSize * 4];
    if (vxm_app_icon_make(kWindowSize, px))
      s_window_pixels = px;
    else
      delete[] px;
  });
  if (!s_window_pixels) return;
  // The surface borrows the pixels, so they must outlive it, and freeing it leaves them in place
  // for the next window.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      s_window_pixels, kWindowSize, kWindowSize, 32, kWindowSize * 4, SDL_PIXELFORMAT_ABGR8888);
  if (!surface) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

void vxm_app_icon_setup(const char* game_dir) {
  (void)game_dir;
  const char* stem = getenv("VXM_ICON_DUMP");
  // Comes before the opt-outs below, so a dump works even when the install is switched off.
  if (stem && *stem) dump_all(stem);
  if (env_set("VXM_NO_ICON") || env_set("VXM_TEST_HIDDEN")) return;
  std::string data;
  const char* xdg = getenv("XDG_DATA_HOME");
  const char* home = getenv("HOME");
  if (xdg && *xdg)
    data = xdg;
  else if (home && *home)
    data = std::string(home) + "/.local/share";
  else
    return;
  std::string base = data + "/icons/hicolor";
  std::string version_path = base + "/256x256/apps/vexmoor.version";
  char version[16];
  snprintf(version, sizeof version, "%d\n", kIconVersion);
  struct stat st;
  if (stat((base + "/256x256/apps/vexmoor.png").c_str(), &st) == 0 &&
      first_line(version_path) == version && !env_set("VXM_ICON_REFRESH"))
    return;
  const int32_t sizes[4] = {256, 64, 48, 32};
  for (int32_t size : sizes) {
    std::string px(static_cast<size_t>(size) * size * 4, '\0');
    // Returning here leaves the version file unwritten, so the next start does not take the set
    // for complete.
    if (!vxm_app_icon_make(size, reinterpret_cast<uint8_t*>(px.data()))) return;
    std::string path =
        base + "/" + std::to_string(size) + "x" + std::to_string(size) + "/apps/vexmoor.png";
    if (!make_parents(path)) continue;
    stbi_write_png(path.c_str(), size, size, 4, px.data(), size * 4);
  }
  if (FILE* f = fopen(version_path.c_str(), "w")) {
    fputs(version, f);
    fclose(f);
  }
  vxm_log("icon: written under %s/icons/hicolor\n", data.c_str());
}

void nv2a_window_made(SDL_Window* window) { vxm_app_icon_window(window); }
