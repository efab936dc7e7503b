// The configuration folder, the rewrite of a whole file and the line helpers
// that the settings and controls readers share.
#include <SDL2/SDL_timer.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app_private.h"
#include "app/controls.h"
#include "app/settings.h"
#include "runtime/log.h"

namespace {

constexpr size_t kFolderMax = 1023;

// Numbers the temporary files so that two saves at once never share one.
std::atomic<uint32_t> s_save_counter{0};

uint64_t sdl_now_ms() { return SDL_GetTicks64(); }
std::atomic<uint64_t (*)(void)> s_clock{sdl_now_ms};

const char* env_nonempty(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// The folder text, or false when it is longer than kFolderMax.
bool config_folder(std::string* folder, std::string* parent) {
  parent->clear();
  if (const char* dir = env_nonempty("VXM_CONFIG_DIR")) {
    *folder = dir;
  } else if (const char* xdg = env_nonempty("XDG_CONFIG_HOME")) {
    *folder = std::string(xdg) + "/Vexmoor";
  } else {
    const char* home = getenv("HOME");
    *parent = std::string(home ? home : ".") + "/.config";
    *folder = *parent + "/Vexmoor";
  }
  return folder->size() <= kFolderMax;
}

}  // namespace

int32_t app_config_path(char* buffer, const char* name, int32_t create) {
  buffer[0] = '\0';
  std::string folder, parent;
  if (!config_folder(&folder, &parent)) return -1;
  std::string path = folder + "/" + name;
  if (path.size() >= VXM_CONFIG_PATH_MAX) return -1;
  if (create) {
    // A folder that cannot be made shows up as a failed open later.
    if (!parent.empty()) mkdir(parent.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int32_t app_write_file(const char* path, const std::string& content, const char* tag) {
  uint32_t n = s_save_counter.fetch_add(1) + 1;
  std::string tmp = std::string(path) + "." + std::to_string(n) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    vxm_log("%s: cannot write %s: %s\n", tag, path, strerror(errno));
    return -1;
  }
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  ok = fflush(f) == 0 && ok;
  ok = fsync(fileno(f)) == 0 && ok;
  int err = ok ? 0 : errno;
  if (fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    vxm_log("%s: cannot write %s: %s\n", tag, path, strerror(err));
    unlink(tmp.c_str());
    return -1;
  }
  if (rename(tmp.c_str(), path) != 0) {
    vxm_log("%s: cannot write %s\n", tag, path);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

bool app_read_lines(const char* path, size_t max_len,
                    const std::function<void(const std::string&)>& each) {
  FILE* f = fopen(path, "rb");
  if (!f) return false;
  std::string line;
  bool bad = false;
  char buf[4096];
  size_t got;
  auto finish = [&] {
    each(bad || line.size() > max_len ? std::string() : line);
    line.clear();
    bad = false;
  };
  while ((got = fread(buf, 1, sizeof buf, f)) > 0) {
    for (size_t i = 0; i < got; i++) {
      char c = buf[i];
      if (c == '\n') {
        finish();
      } else if (c == '\0') {
        bad = true;
      } else if (line.size() <= max_len) {
        line.push_back(c);
      }
    }
  }
  if (!line.empty() || bad) finish();
  fclose(f);
  return true;
}

bool app_split_line(std::string_view line, size_t max_key, size_t max_value, std::string* key,
                    std::string* value) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t i = 0;
  while (i < line.size() && blank(line[i])) i++;
  size_t k0 = i;
  while (i < line.size() && line[i] != '=' && !blank(line[i]) && line[i] != '\r') i++;
  size_t klen = i - k0;
  if (klen == 0 || klen > max_key) return false;
  while (i < line.size() && blank(line[i])) i++;
  if (i >= line.size() || line[i] != '=') return false;
  i++;
  while (i < line.size() && blank(line[i])) i++;
  size_t v0 = i;
  while (i < line.size() && line[i] != '\r') i++;
  size_t vlen = i - v0;
  if (vlen == 0 || vlen > max_value) return false;
  key->assign(line.substr(k0, klen));
  value->assign(line.substr(v0, vlen));
  return true;
}

bool app_parse_int(const char* text, int32_t* out) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool app_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool app_istarts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && app_iequal(text.substr(0, prefix.size()), prefix);
}

uint64_t app_now_ms() { return s_clock.load(std::memory_order_relaxed)(); }

void vxm_input_clock_for_tests(uint64_t (*now_ms)(void)) {
  s_clock.store(now_ms ? now_ms : sdl_now_ms, std::memory_order_relaxed);
}
