// Save-slot repair: the game shows one save per slot number, so of the saves
// that share one, the newest stays and the older ones move out of the game's
// sight, after a complete backup of the title's saves. Nothing is deleted,
// and nothing moves unless the backup succeeded.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr size_t PATH_BYTES = 4096;
constexpr size_t MAX_SAVES = 512;
constexpr size_t NAME_LIMIT = 64;  // folder names this long or longer are not saves
constexpr uint32_t MAX_SLOT = 30;
constexpr int LAST_TRY = 99;
constexpr uint32_t XBE_MAGIC = 0x48454258;  // "XBEH"
constexpr uint32_t XBE_CERTIFICATE_FIELD = 0x118;
constexpr uint32_t CERT_TITLE_ID = 8;

struct Save {
  std::string name;
  uint32_t slot;
  int64_t time;  // of its save000.dat, 0 without one
};

// The game's title id from the loaded image's certificate, else from the
// game folder's "default.xbe" (callers before the layout exists); 0 if none.
uint32_t title_id() {
  // The layout's RAM holds the image below XBOX_IMAGE_LIMIT.
  if (g_xbox_mem_offset != 0 && guest_read32(XBOX_XBE_BASE) == XBE_MAGIC) {
    const uint32_t cert = guest_read32(XBOX_XBE_BASE + XBE_CERTIFICATE_FIELD);
    return cert >= XBOX_XBE_BASE && cert < XBOX_IMAGE_LIMIT - CERT_TITLE_ID - 4 ? guest_read32(cert + CERT_TITLE_ID) : 0;
  }
  char path[PATH_BYTES + 16];
  snprintf(path, sizeof path, "%s/default.xbe", game::hud_game_dir());
  FILE* f = game::hud_game_dir()[0] ? fopen(path, "rbe") : nullptr;
  if (!f) return 0;
  uint8_t word[4];
  uint32_t id = 0, cert = 0;
  if (fseek(f, XBE_CERTIFICATE_FIELD, SEEK_SET) == 0 && fread(word, 1, 4, f) == 4) {
    memcpy(&cert, word, 4);
    if (cert >= XBOX_XBE_BASE && fseek(f, long(cert - XBOX_XBE_BASE + CERT_TITLE_ID), SEEK_SET) == 0 &&
        fread(word, 1, 4, f) == 4)
      memcpy(&id, word, 4);
  }
  fclose(f);
  return id;
}

bool read_whole(const std::string& path, std::vector<uint8_t>* out) {
  FILE* f = fopen(path.c_str(), "rbe");
  if (!f) return false;
  uint8_t chunk[65536];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) out->insert(out->end(), chunk, chunk + n);
  const bool ok = !ferror(f);
  fclose(f);
  return ok;
}

// The slot number of a save's metadata (UTF-16LE "key=value" lines), 0 for none.
uint32_t slot_of(const std::vector<uint8_t>& meta) {
  if (meta.size() < 10) return 0;
  const size_t units = meta.size() / 2;
  auto unit = [&](size_t i) { return uint32_t(meta[2 * i]) | uint32_t(meta[2 * i + 1]) << 8; };
  auto name_at = [&](size_t i) {
    static const char kName[] = "Name=";
    for (size_t k = 0; k < 5; ++k)
      if (i + k >= units || unit(i + k) != uint32_t(kName[k])) return false;
    return true;
  };
  size_t at = 0;
  if (name_at(0)) {
    at = 5;
  } else {
    for (at = 1; at < units; ++at)
      if ((unit(at - 1) == 0xFEFF || unit(at - 1) == 0x000A) && name_at(at)) break;
    if (at >= units) return 0;
    at += 5;
  }
  while (at < units && unit(at) == 0x20) ++at;
  uint32_t number = 0, digits = 0;
  for (; at < units && unit(at) >= '0' && unit(at) <= '9' && number < 1000; ++at, ++digits)
    number = number * 10 + (unit(at) - '0');
  return digits > 0 && number >= 1 && number <= MAX_SLOT ? number : 0;
}

std::vector<Save> read_saves(const std::string& title) {
  std::vector<Save> saves;
  DIR* dir = opendir(title.c_str());
  if (!dir) return saves;
  while (const dirent* e = readdir(dir)) {
    if (saves.size() >= MAX_SAVES) break;
    if (e->d_name[0] == '.' || strlen(e->d_name) >= NAME_LIMIT) continue;
    const std::string folder = title + "/" + e->d_name;
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::vector<uint8_t> meta;
    if (!read_whole(folder + "/SaveMeta.xbx", &meta)) continue;
    const int64_t time = stat((folder + "/save000.dat").c_str(), &st) == 0 ? int64_t(st.st_mtime) : 0;
    saves.push_back({e->d_name, slot_of(meta), time});
  }
  closedir(dir);
  return saves;
}

// Links are examined, never followed: the backup copies only what lies in
// the title folder.
bool copy_file(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return false;
  struct stat st;
  std::vector<uint8_t> bytes;
  bool ok = fstat(in, &st) == 0 && S_ISREG(st.st_mode);
  uint8_t chunk[65536];
  ssize_t n;
  while (ok && (n = read(in, chunk, sizeof chunk)) != 0) {
    if (n < 0) ok = false;
    else bytes.insert(bytes.end(), chunk, chunk + n);
  }
  close(in);
  if (!ok) return false;
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (out < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t w = write(out, bytes.data() + written, bytes.size() - written);
    if (w <= 0) break;
    written += size_t(w);
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  ok = written == bytes.size() && futimens(out, times) == 0;
  return close(out) == 0 && ok;
}

// The title folder into the backup: files, and folders holding only files.
bool copy_folder(const std::string& from, const std::string& to, int depth) {
  DIR* dir = opendir(from.c_str());
  if (!dir) return false;
  bool ok = true;
  while (ok) {
    const dirent* e = readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const std::string source = from + "/" + e->d_name, target = to + "/" + e->d_name;
    struct stat st;
    if (lstat(source.c_str(), &st) != 0) ok = false;
    else if (S_ISREG(st.st_mode)) ok = copy_file(source, target);
    else if (S_ISDIR(st.st_mode) && depth == 0) ok = mkdir(target.c_str(), 0755) == 0 && copy_folder(source, target, 1);
    else ok = false;
  }
  closedir(dir);
  return ok;
}

void remove_tree(const std::string& path) {
  auto remove_one = [](const char* p, const struct stat*, int, FTW*) {
    remove(p);
    return 0;
  };
  nftw(path.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
}

bool is_folder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A new backup folder named by the local time, with a try number when that
// name is taken; empty when none can be made.
std::string make_backup(const std::string& save_dir) {
  const std::string parent = save_dir + "/save-backup";
  mkdir(parent.c_str(), 0755);
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  for (int attempt = 1; attempt <= LAST_TRY; ++attempt) {
    char path[PATH_BYTES];
    const int n = snprintf(path, sizeof path, "%s/save-backup/%04d-%02d-%02d_%02d%02d%02d%s%.0d", save_dir.c_str(),
                           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                           attempt == 1 ? "" : "-", attempt == 1 ? 0 : attempt);
    if (n < 0 || size_t(n) >= sizeof path) return {};
    if (mkdir(path, 0755) == 0) return path;
  }
  return {};
}

std::string find_title_folder(const std::string& user_data, uint32_t id) {
  char want[9];
  snprintf(want, sizeof want, "%08X", id);
  DIR* dir = opendir(user_data.c_str());
  if (!dir) return {};
  std::string found;
  while (const dirent* e = readdir(dir))
    if (strcasecmp(e->d_name, want) == 0) {
      found = user_data + "/" + e->d_name;
      break;
    }
  closedir(dir);
  return found;
}

}  // namespace

void vxm_save_slots_fix(const char* save_dir) {
  const char* off = getenv("VXM_SAVE_SLOTS");
  if ((off && off[0] == '0') || !save_dir || !save_dir[0]) return;
  const std::string root = save_dir;
  const uint32_t id = title_id();
  const std::string title = id ? find_title_folder(root + "/UserData", id) : std::string();
  if (title.empty()) return;

  std::vector<Save> saves = read_saves(title);
  std::sort(saves.begin(), saves.end(), [](const Save& a, const Save& b) {
    return a.time != b.time ? a.time > b.time : strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  const std::string hidden = root + "/saves-not-shown";
  bool seen[MAX_SLOT + 1] = {};
  std::vector<const Save*> marked;
  for (const Save& save : saves) {
    if (save.slot == 0) continue;
    if (!seen[save.slot]) seen[save.slot] = true;
    else if (!is_folder(hidden + "/" + save.name)) marked.push_back(&save);
  }
  if (marked.empty()) return;

  mkdir(hidden.c_str(), 0755);
  if (!is_folder(hidden)) {
    vxm_log("[SAVES] %d saves share a slot number with a newer one, but %s cannot be made\n", int(marked.size()),
            hidden.c_str());
    return;
  }
  const std::string backup = make_backup(root);
  const bool backed_up = !backup.empty() && copy_folder(title, backup, 0);
  if (!backed_up) {
    if (!backup.empty()) remove_tree(backup);
    vxm_log("[SAVES] %d saves share a slot number with a newer one, but the backup failed: left as they are\n",
            int(marked.size()));
    return;
  }
  int moved = 0;
  for (const Save* save : marked) {
    const std::string from = title + "/" + save->name, to = hidden + "/" + save->name;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0 || rename(from.c_str(), to.c_str()) != 0) {
      vxm_log("[SAVES] %s (No. %d) could not be moved to %s\n", save->name.c_str(), int(save->slot), hidden.c_str());
      continue;
    }
    vxm_log("[SAVES] %s (No. %d, older than the save the game shows as No. %d) moved to %s\n", save->name.c_str(),
            int(save->slot), int(save->slot), hidden.c_str());
    ++moved;
  }
  if (moved > 0) vxm_log("[SAVES] the title's saves as they were: %s\n", backup.c_str());
  else remove_tree(backup);
}
