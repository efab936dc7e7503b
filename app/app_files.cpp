// The configuration folder, the rewrite of a whole file and the line helpers
// that the settings and controls readers share.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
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

// Locates the configuration folder, replaces whole files through a synced temporary, and breaks
// configuration text into lines, key and value pairs and integers. Reading runs from
// app_read_lines through app_read_config, which loads at most kConfigMax bytes, to app_each_line,
// which hands every line to a callback; app_split_line and app_parse_int can then take a line
// apart. The shared state is two atomics, the save counter and the pointer to the input clock.
constexpr size_t kFolderMax = 1023;
// Far above any settings, bindings or environment file.
constexpr size_t kConfigMax = 1u << 20;

// Numbers the temporary files so that two saves at once never share one.
std::atomic<uint32_t> s_save_counter{0};

// The monotonic clock, so that times kept as 0 ("never") are long past from
// the first moment on.
uint64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}
std::atomic<uint64_t (*)(void)> s_clock{monotonic_ms};

// An empty variable counts as unset, so an empty XDG_CONFIG_HOME falls through to HOME instead of
// giving "/Vexmoor" at the root.
const char* env_nonempty(const char* name) {
  const char* v = getenv(name);
  return v && *v ? v : nullptr;
}

// The folder text, or false when it is longer than kFolderMax.
bool config_folder(std::string* folder, std::string* parent) {
  // parent stays empty unless the HOME branch is taken; that tells app_config_path whether
  // ".config" may have to be made first.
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
  // A size equal to the limit is refused too, because the copy below needs one more byte for the
  // terminating NUL.
  if (path.size() >= VXM_CONFIG_PATH_MAX) return -1;
  if (create) {
    // A folder that cannot be made shows up as a failed open later.
    if (!parent.empty()) mkdir(parent.c_str(), 0755);
    // mkdir makes a single level, so the parent has to come first. A folder that already exists
    // just fails with EEXIST.
    mkdir(folder.c_str(), 0755);
  }
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int32_t app_write_file(const char* path, const std::string& content, const char* tag) {
  uint32_t n = s_save_counter.fetch_add(1) + 1;
  // The temporary file sits beside the target, which keeps the rename within one folder: the first
  // save of "a.ini" goes through "a.ini.1.tmp".
  std::string tmp = std::string(path) + "." + std::to_string(n) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) {
    vxm_log("%s: cannot write %s: %s\n", tag, path, strerror(errno));
    return -1;
  }
  bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fflush must come before fsync, since fsync knows nothing of bytes still in the stdio buffer.
  // Each call stands left of the && so that it runs even after an earlier failure.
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
  // rename replaces the target in one step, so a reader finds either the old content or the new,
  // not a half-written file.
  if (rename(tmp.c_str(), path) != 0) {
    vxm_log("%s: cannot write %s\n", tag, path);
    unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

bool app_read_config(const char* path, std::string* text) {
  text->clear();
  // O_NONBLOCK: a FIFO in the file's place must not hang start-up; only a
  // regular file is read at all.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // Checks the open descriptor rather than the path, so the answer concerns the very file that is
  // read below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    vxm_log("[CONFIG] %s is not a regular file: ignored\n", path);
    return false;
  }
  char buf[65536];
  while (text->size() < kConfigMax) {
    ssize_t n = read(fd, buf, std::min(sizeof buf, kConfigMax - text->size()));
    if (n < 0 && errno == EINTR) continue;
    // A read error ends the loop just as the end of the file does: the text gathered so far is
    // kept and the result is still true.
    if (n <= 0) break;
    text->append(buf, static_cast<size_t>(n));
  }
  if (text->size() >= kConfigMax && static_cast<uint64_t>(st.st_size) > kConfigMax)
    vxm_log("[CONFIG] %s is larger than %zu bytes: the rest is ignored\n", path, kConfigMax);
  close(fd);
  return true;
}

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", while "a\n\nb" gives "a", "" and
// "b". A carriage return stays in the line and counts towards max_len.
void app_each_line(const std::string& text, size_t max_len,
                   const std::function<void(const std::string&)>& each) {
  size_t at = 0;
  while (at < text.size()) {
    const void* lf = memchr(text.data() + at, '\n', text.size() - at);
    size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text.data()) : text.size();
    std::string_view line(text.data() + at, end - at);
    bool bad = line.size() > max_len || line.find('\0') != std::string_view::npos;
    each(bad ? std::string() : std::string(line));
    at = end + 1;
  }
}

bool app_read_lines(const char* path, size_t max_len,
                    const std::function<void(const std::string&)>& each) {
  std::string text;
  if (!app_read_config(path, &text)) return false;
  app_each_line(text, max_len, each);
  return true;
}

// For "  jump = 44 \r" the key is "jump" and the value "44 ", as blanks before the carriage return
// are kept. "a b = 1" is refused because "b" follows the key where "=" must stand. On false, key
// and value are left untouched.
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
  // strtol sets errno only on overflow, so an old ERANGE would otherwise reject a good number.
  // Where long has 64 bits, 3000000000 parses without error and the INT32_MAX test refuses it.
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool app_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    // tolower is undefined for negative values other than EOF, hence the casts for bytes above
    // 127.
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
  s_clock.store(now_ms ? now_ms : monotonic_ms, std::memory_order_relaxed);
}
