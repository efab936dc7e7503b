// The mods overlay: files under "mods" in the data folder replace the game's
// files of the same relative path; "mods-cache.txt" remembers which game
// files were served from there so that removing a mod puts the game's own
// file back over a copy the game made of it in "Cache".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/paths.h"
#include "kernel/paths_private.h"
#include "runtime/log.h"
#include "runtime/win32_io.h"

namespace {

constexpr size_t COPY_CHUNK = 64 * 1024;
constexpr size_t LINE_PIECE = XBOX_PATH_MAX;  // fgets reads at most 259 characters

// The folder test is cached in present and the served files are collected in list. The announced
// flag stands apart from present because two threads may both run the first folder test, yet one
// log line is enough.
struct ModsState {
  std::atomic<int> present{-1};  // -1 not checked yet, 0 absent, 1 present
  std::atomic<bool> announced{false};
  std::mutex lock;  // guards list
  std::vector<std::string> list;
};
ModsState s;

// The suffix picks the live list (".txt") or its replacement (".new"). Both lie in the data
// folder, so one can be renamed over the other.
void cache_file(char* out, size_t size, const char* suffix) {
  snprintf(out, size, "%s/mods-cache%s", xbox_data_folder(), suffix);
}

// A path below one of the folders, case-fixed from the folder's end. False
// when it does not fit.
bool join_fixed(char* out, size_t size, const char* folder, const char* relative) {
  // snprintf returns the length the whole text needs, so a cut shows as n >= size: a folder of 250
  // characters and a name of 20 give 271, too long for a 260-byte buffer.
  const int n = snprintf(out, size, "%s/%s", folder, relative);
  if (n < 0 || static_cast<size_t>(n) >= size) return false;
  xbox_path_fix_case(out, strlen(folder));
  return true;
}

// Puts the game's own file back over the cached copy through a temporary
// file, so that a failed copy never leaves a half-written cache file.
bool copy_back(const char* from, const char* to) {
  char temp[XBOX_PATH_MAX + 8];
  snprintf(temp, sizeof(temp), "%s.vxmtmp", to);
  const int in = open(from, O_RDONLY | O_CLOEXEC);
  // O_TRUNC clears what an interrupted copy left behind, and O_NOFOLLOW makes the open fail on a
  // link instead of writing through it to its target.
  const int out = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> chunk(COPY_CHUNK);
  while (ok) {
    const ssize_t n = read(in, chunk.data(), chunk.size());
    if (n == 0) break;
    // A read error and a short write both end the loop with ok false. The sign of n is tested
    // before the cast, where -1 would turn into a huge length.
    ok = n > 0 && write(out, chunk.data(), static_cast<size_t>(n)) == n;
  }
  if (in >= 0) close(in);
  // close can report a delayed write error, so its result must be known before the rename puts the
  // copy in place.
  if (out >= 0 && close(out) != 0) ok = false;
  if (ok && rename(temp, to) == 0) return true;
  if (out >= 0) unlink(temp);
  return false;
}

// One line of "mods-cache.txt": kept when its mod file is still there.
bool reconcile_line(char* line) {
  // Normalising rewrites the line in place, so the caller stores the cleaned form: "a//b/./c"
  // becomes "a/b/c". The leading slash is tested first because normalising would drop it; a line
  // such as "." ends up empty and is refused.
  if (line[0] == '/' || !xbox_path_normalise(line) || !line[0]) {
    char shown[96];
    xbox_clip_text(line, shown, sizeof(shown));
    static LogBudget budget(16);
    if (budget.take()) vxm_log("[MODS] ignoring '%s' in mods-cache.txt: not a path inside the game folder\n", shown);
    return false;
  }
  char folder[XBOX_PATH_MAX + 8], mod[XBOX_PATH_MAX], game[XBOX_PATH_MAX], cached[XBOX_PATH_MAX];
  snprintf(folder, sizeof(folder), "%s/mods", xbox_data_folder());
  if (join_fixed(mod, sizeof(mod), folder, line) && xbox_path_is_regular(mod) && xbox_path_within_roots(mod))
    return true;
  snprintf(folder, sizeof(folder), "%s/Cache", xbox_data_folder());
  if (!join_fixed(game, sizeof(game), xbox_game_folder(), line) ||
      !join_fixed(cached, sizeof(cached), folder, line))
    return false;
  // From here on the answer is false, so the line leaves the list. The cached file has to exist
  // already: the game's file goes over a copy but creates no new one.
  if (!xbox_path_is_regular(game) || !xbox_path_is_regular(cached)) return false;
  if (!xbox_path_within_roots(game) || !xbox_path_within_roots(cached)) return false;
  if (copy_back(game, cached)) vxm_log("[MODS] %s: the game's own file is back in the cache\n", line);
  return false;
}

}  // namespace

// Runs at the end of xbox_path_init, once the folders are marked initialised, because the folder
// getters used here would otherwise start the initialisation again.
void xbox_mods_reconcile(void) {
  char path[XBOX_PATH_MAX + 32], fresh[XBOX_PATH_MAX + 32];
  cache_file(path, sizeof(path), ".txt");
  cache_file(fresh, sizeof(fresh), ".new");
  FILE* in = fopen(path, "re");
  if (!in) return;
  // The loop also runs without an output file: cached copies are still put back and the list in
  // memory is still built.
  FILE* out = fopen(fresh, "we");
  std::vector<std::string> kept;
  char line[LINE_PIECE];
  while (fgets(line, sizeof(line), in)) {
    line[strcspn(line, "\r\n")] = '\0';
    if (!line[0] || !reconcile_line(line)) continue;
    kept.emplace_back(line);
    if (out) fprintf(out, "%s\n", line);
  }
  fclose(in);
  if (kept.size() > XBOX_MODS_MAX) kept.resize(XBOX_MODS_MAX);
  {
    // The lock covers just the assignment; the file work before and after it runs without it.
    std::lock_guard<std::mutex> hold(s.lock);
    s.list = kept;
  }
  if (out) {
    // A new list that could not be written whole must not replace the old one.
    const bool written = !ferror(out) && fclose(out) == 0;
    // With nothing kept, both files go, so the next start finds no list to read. With entries kept
    // but the write or rename failed, the old list stays.
    if (!kept.empty() && written && rename(fresh, path) == 0) return;
    unlink(fresh);
    if (kept.empty()) unlink(path);
  } else if (kept.empty()) {
    unlink(path);
  }
}

// The next xbox_mods_present tests the folder again and may announce it again. The list on disk is
// left alone.
void xbox_mods_reset(void) {
  s.present = -1;
  s.announced = false;
  std::lock_guard<std::mutex> hold(s.lock);
  s.list.clear();
}

// The first answer holds until xbox_mods_reset, so a "mods" folder created later goes unnoticed
// until then.
int xbox_mods_present(void) {
  int known = s.present.load();
  if (known >= 0) return known;
  char folder[XBOX_PATH_MAX + 8];
  const char* data = xbox_data_folder();
  snprintf(folder, sizeof(folder), "%s/mods", data);
  xbox_path_fix_case(folder, strlen(data));
  struct stat st;
  // stat follows links, so a "mods" link to a folder passes the first two tests; the last one
  // refuses it when it leads outside the game and data folders.
  known = stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && xbox_path_within_roots(folder) ? 1 : 0;
  s.present = known;
  if (known && !s.announced.exchange(true)) vxm_log("[MODS] files in %s replace the game's\n", folder);
  return known;
}

namespace {

// List and text file grow under one lock, so two threads serving the same file add a single line.
// Names differing in letter case count as one.
void remember(const char* relative) {
  std::lock_guard<std::mutex> hold(s.lock);
  for (const std::string& known : s.list)
    if (_stricmp(known.c_str(), relative) == 0) return;
  if (s.list.size() >= XBOX_MODS_MAX) return;
  s.list.emplace_back(relative);
  char path[XBOX_PATH_MAX + 32];
  cache_file(path, sizeof(path), ".txt");
  if (FILE* f = fopen(path, "ae")) {
    fprintf(f, "%s\n", relative);
    fclose(f);
  }
}

}  // namespace

// Maps a host path to its mod: with game "/g" and data "/d", both "/g/media/a.bin" and
// "/d/Cache/media/a.bin" give "/d/mods/media/a.bin". On 0 nothing is written to out.
int xbox_mod_path(const char* path, char* out, size_t size) {
  if (!path || !out || size == 0 || !xbox_mods_present()) return 0;
  const char* data = xbox_data_folder();
  const char* game = xbox_game_folder();
  char cache[XBOX_PATH_MAX + 8];
  snprintf(cache, sizeof(cache), "%s/Cache/", data);
  const char* relative = nullptr;
  bool from_game = false;
  if (strncmp(path, cache, strlen(cache)) == 0) {
    relative = path + strlen(cache);
  } else if (strncmp(path, game, strlen(game)) == 0 && path[strlen(game)] == '/') {
    // The slash tested above keeps a sibling such as "/game2/x" from matching the game folder
    // "/game".
    relative = path + strlen(game) + 1;
    from_game = true;
  } else {
    return 0;
  }
  while (*relative == '/') ++relative;
  if (!*relative) return 0;
  char candidate[XBOX_PATH_MAX * 2];
  const int n = snprintf(candidate, sizeof(candidate), "%s/mods/%s", data, relative);
  if (n < 0 || static_cast<size_t>(n) >= size) return 0;
  xbox_path_fix_case(candidate, strlen(data));
  // Both files must exist, so a mod can replace a file but cannot add one.
  if (!xbox_path_is_regular(candidate) || !xbox_path_is_regular(path)) return 0;
  if (!xbox_path_within_roots(candidate)) return 0;
  if (from_game) remember(relative);
  snprintf(out, size, "%s", candidate);
  return 1;
}

// Builds the path the game's file would have and hands it to xbox_mod_path, so the same rules and
// the same recording apply.
int xbox_mod_file(const char* relative, char* out, size_t size) {
  if (!relative || !xbox_mods_present()) return 0;
  char clean[XBOX_PATH_MAX];
  if (strlen(relative) >= sizeof(clean)) return 0;
  snprintf(clean, sizeof(clean), "%s", relative);
  for (char* c = clean; *c; ++c)
    if (*c == '\\') *c = '/';
  if (clean[0] == '/' || !xbox_path_normalise(clean)) return 0;
  char path[XBOX_PATH_MAX];
  const char* game = xbox_game_folder();
  const int n = snprintf(path, sizeof(path), "%s/%s", game, clean);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(path)) return 0;
  xbox_path_fix_case(path, strlen(game));
  return xbox_mod_path(path, out, size);
}

// Reads the cached folder test without running it, so the answer is 0 until xbox_mods_present has
// found the folder. Letter case is ignored because the folder on disk may be spelled "Mods".
int xbox_mod_owned(const char* path) {
  if (!path || s.present.load() != 1) return 0;
  char folder[XBOX_PATH_MAX + 8];
  snprintf(folder, sizeof(folder), "%s/mods/", xbox_data_folder());
  return _strnicmp(path, folder, strlen(folder)) == 0 ? 1 : 0;
}
