/*
 * Turns a source into a checked game folder. A ready game folder or its executable is used where
 * it lies; an image or archive goes through install_staged, which fills a staging folder beside
 * the destination, checks the executable there and swaps the result in by rename. Failures go
 * through fail, which leaves the text in g_state and gives -1 to hand up. The order matters: the
 * destination is vetted before anything is created, and the earlier install is moved only after
 * the new one has passed its check.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/install/install_private.h"
#include "runtime/log.h"

namespace install {

// Zero-initialised: empty error text, no callback, no cancel request and no child process.
State g_state{};

// Text beyond 1023 characters is cut. The arguments must not point into g_state.error, which is
// being overwritten while they are read.
int fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(g_state.error, sizeof g_state.error, fmt, ap);
  va_end(ap);
  vxm_log("%s\n", g_state.error);
  return -1;
}

bool has_error() { return g_state.error[0] != '\0'; }
void clear_error() { g_state.error[0] = '\0'; }

void report_progress(uint64_t done, uint64_t total) {
  if (g_state.progress) g_state.progress(done, total, g_state.progress_ctx);
}

namespace {

// Its presence as a regular file is what lets check_destination accept a folder that is not empty.
constexpr char MARKER[] = ".vxm-install";
constexpr char MARKER_TEXT[] =
    "Vexmoor's game files, installed from the player's disc. A new install replaces this folder.\n";

// EXTRACT_IN_PLACE means that nothing was written to the target and the source's own folder is the
// game.
enum Extract { EXTRACT_FAIL = -1, EXTRACT_DONE = 0, EXTRACT_IN_PLACE = 1 };

bool any_xbe() { return vxm_env_set("VXM_ANY_XBE"); }

// A descriptor path such as "/proc/self/fd/7" has no extension to judge by, so it is recognised by
// prefix and treated as a disc image.
bool is_fd_path(const std::string& s) { return s.rfind("/proc/self/fd/", 0) == 0; }

bool is_image_ext(const std::string& ext) { return ext == ".iso" || ext == ".xiso"; }
bool is_archive_ext(const std::string& ext) { return ext == ".7z" || ext == ".zip"; }

// The first top-level entry with an image's extension; it must be a regular
// file of the unpack folder itself (an archive may carry links or FIFOs).
int image_in_unpack(const std::string& archive, const std::string& folder, std::string* image) {
  DIR* d = opendir(folder.c_str());
  if (!d) return fail("Cannot unpack %s: %s", archive.c_str(), strerror(errno));
  std::string found;
  while (struct dirent* e = readdir(d)) {
    if (is_image_ext(extension(e->d_name))) {
      // Copied into a string because d_name must not be used after closedir.
      found = e->d_name;
      break;
    }
  }
  closedir(d);
  if (found.empty()) return fail("There is no .iso inside %s.", archive.c_str());
  *image = folder + "/" + found;
  if (!is_regular_nofollow(*image))
    return fail("%s inside %s is a link or a special file, not a disc image.", found.c_str(),
                archive.c_str());
  return 0;
}

// Unpacks beside the target, for example "/g/game.partial.unpack" for "/g/game.partial", then
// copies the image found there. Each step runs only if the one before succeeded, so the first
// error message survives, and the unpacked files are removed on either outcome.
int extract_archive(const std::string& archive, const std::string& target) {
  std::string unpack;
  if (claim_folder(target + ".unpack", &unpack) != 0) return -1;
  report_progress(0, 0);
  std::string image;
  int rc = unpack_archive(archive, unpack);
  if (rc == 0) rc = image_in_unpack(archive, unpack, &image);
  if (rc == 0) rc = xiso_copy(image, target);
  remove_tree(unpack);
  return rc;
}

// The folder test comes first, so a folder named "disc.iso" that holds a default.xbe is adopted
// rather than read as an image. A path ending in ".xbe" stands for its parent folder, which must
// hold default.xbe whatever the named file is called.
Extract extract(const std::string& source, const std::string& target) {
  if (is_dir(source) && has_default_xbe(source)) return EXTRACT_IN_PLACE;
  std::string ext = extension(source);
  if (ext == ".xbe") {
    if (has_default_xbe(parent_of(source))) return EXTRACT_IN_PLACE;
    fail("There is no default.xbe in %s.", parent_of(source).c_str());
    return EXTRACT_FAIL;
  }
  int rc;
  if (is_image_ext(ext) || is_fd_path(source))
    rc = xiso_copy(source, target);
  else if (is_archive_ext(ext))
    rc = extract_archive(source, target);
  else
    rc = fail("%s is not a disc image, an archive or a game folder.", source.c_str());
  return rc == 0 ? EXTRACT_DONE : EXTRACT_FAIL;
}

// Trailing slashes are dropped first: "/a/game//" gives "game", while "/" gives an empty name.
std::string base_name(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A destination that is absent, empty, an earlier install, or the data game
// folder with an executable may be replaced; nothing else is ever removed.
int check_destination(const std::string& dest) {
  struct stat st;
  // lstat looks at a link itself, so a destination that is a link to a folder ends in the refusal
  // at the bottom.
  if (lstat(dest.c_str(), &st) != 0) {
    if (errno == ENOENT) return 0;
    return fail("Cannot use %s: %s", dest.c_str(), strerror(errno));
  }
  if (S_ISDIR(st.st_mode)) {
    DIR* d = opendir(dest.c_str());
    // A folder that cannot be listed cannot be shown to be empty, so it is refused.
    if (!d)
      return fail("%s cannot be listed (%s): choose another folder.", dest.c_str(), strerror(errno));
    bool empty = true;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        empty = false;
        break;
      }
    }
    closedir(d);
    if (empty || is_regular_nofollow(dest + "/" + MARKER)) return 0;
    if (base_name(dest) == "game" && is_regular_nofollow(dest + "/default.xbe")) return 0;
  }
  return fail("%s is not empty and is not an earlier install of the game: choose an empty folder.",
              dest.c_str());
}

// True when `source` lies inside `dest`, which a finished install replaces.
bool source_inside(const std::string& source, const std::string& dest) {
  char s[PATH_MAX], d[PATH_MAX];
  // Resolving both paths defeats links and ".." in either. A destination that does not exist yet
  // fails to resolve, and then nothing can lie inside it.
  if (!realpath(source.c_str(), s) || !realpath(dest.c_str(), d)) return false;
  size_t n = strlen(d);
  // The character after the prefix must end a component: with "/g/game", "/g/game/d.iso" matches,
  // but "/g/game2/d.iso" has '2' there and does not. The end of the string means both are the same
  // path.
  return strncmp(s, d, n) == 0 && (s[n] == '/' || s[n] == '\0');
}

// The earlier install is set aside, not removed, until the new one is in
// place, so no failure can leave the player with neither. It goes to a
// folder this call makes itself: a "<dest>.old" of the player's is never
// touched.
int move_into_place(const std::string& staging, const std::string& dest) {
  struct stat st;
  bool had = lstat(dest.c_str(), &st) == 0;
  std::string old;
  if (had) {
    // Made beside the destination, because rename cannot cross file systems.
    std::string tmpl = dest + ".old-XXXXXX";
    if (!mkdtemp(tmpl.data()))
      return fail("Cannot move the game into %s: %s", dest.c_str(), strerror(errno));
    old = tmpl;
    // rename replaces the empty folder just made, atomically.
    if (rename(dest.c_str(), old.c_str()) != 0) {
      // Saved because the clean-up call may change errno before the message is built.
      int err = errno;
      rmdir(old.c_str());
      return fail("Cannot move the game into %s: %s", dest.c_str(), strerror(err));
    }
  }
  if (rename(staging.c_str(), dest.c_str()) != 0) {
    int err = errno;
    // Puts the earlier install back under its own name.
    if (had) rename(old.c_str(), dest.c_str());
    return fail("Cannot move the game into %s: %s", dest.c_str(), strerror(err));
  }
  // The new game is already in place, so a leftover folder is logged and does not fail the
  // install.
  if (had && !remove_tree(old)) vxm_log("[INSTALL] could not remove the earlier install in %s\n", old.c_str());
  return 0;
}

int finish(const std::string& folder, char* out, size_t out_size) {
  // Equality is refused too, since the terminating NUL needs a byte: a 4096-byte buffer takes at
  // most 4095 characters.
  if (folder.size() >= out_size) return fail("The game folder's path is too long: %s", folder.c_str());
  memcpy(out, folder.c_str(), folder.size() + 1);
  switch (vxm_check_xbe(folder.c_str())) {
    case 0:
      return 0;
    case 1:
      if (any_xbe()) return 0;
      return fail("%s/default.xbe is not the retail USA Vexmoor (NTSC) this build was made from.",
                  folder.c_str());
    default:
      return fail("There is no default.xbe in %s.", folder.c_str());
  }
}

std::string in_place_folder(const std::string& source) {
  return is_dir(source) ? source : parent_of(source);
}

// The folders on the way to `dest` that do not exist yet, deepest first.
std::vector<std::string> missing_parents(const std::string& dest) {
  std::vector<std::string> out;
  struct stat st;
  // Climbs until an ancestor exists: for "/a/b/c/game" with only "/a" present, the result is
  // "/a/b/c", "/a/b". Another lstat error also stops the climb, as it does not prove absence.
  for (std::string p = parent_of(dest); p != "/" && p != "." && lstat(p.c_str(), &st) != 0 && errno == ENOENT;
       p = parent_of(p))
    out.push_back(p);
  return out;
}

int install_staged(const std::string& source, const std::string& dest, char* out, size_t out_size) {
  if (check_destination(dest) != 0) return -1;
  if (source_inside(source, dest))
    return fail("%s lies inside %s, which the install replaces: move it elsewhere first.",
                source.c_str(), dest.c_str());
  // Clears a cancel request left from before this point, which would otherwise stop this install.
  g_state.cancel.store(false);
  // Must run before make_dirs, after which the new folders could not be told from those already
  // there.
  std::vector<std::string> made = missing_parents(dest);
  std::string staging;
  int rc = make_dirs(parent_of(dest));
  if (rc == 0) rc = claim_folder(dest + ".partial", &staging);
  Extract ex = rc == 0 ? extract(source, staging) : EXTRACT_FAIL;
  if (ex == EXTRACT_FAIL) rc = -1;
  if (ex == EXTRACT_DONE) {
    // An image without the executable would leave an unusable install in
    // place of a working one: refuse it before the destination is touched.
    int check = vxm_check_xbe(staging.c_str());
    if (check < 0)
      rc = fail("There is no default.xbe in %s.", source.c_str());
    else if (check == 1 && !any_xbe())
      rc = fail("This is not the retail USA Vexmoor (NTSC) this build was made from.");
    if (rc == 0) {
      // The working mark goes and the install marker is written while still in staging, so the
      // rename brings the folder into place already marked as an install.
      unlink((staging + "/" + WORK_MARKER).c_str());
      write_file_atomic(staging + "/" + MARKER, MARKER_TEXT);
      rc = move_into_place(staging, dest);
    }
  }
  // After a successful move nothing is left under this name, which remove_tree accepts. On failure
  // it must precede the rmdir calls below, because staging lies inside the deepest of those
  // folders.
  if (!staging.empty()) remove_tree(staging);
  if (rc != 0) {
    // Only the folders this install made, and only while still empty.
    for (const std::string& p : made) rmdir(p.c_str());
    return -1;
  }
  return finish(ex == EXTRACT_IN_PLACE ? in_place_folder(source) : dest, out, out_size);
}

}  // namespace
}  // namespace install

using namespace install;

const char* vxm_install_error(void) { return g_state.error; }

void vxm_install_set_progress(VxmInstallProgress cb, void* ctx) {
  g_state.progress = cb;
  g_state.progress_ctx = cb ? ctx : nullptr;
}

void vxm_install_cancel(void) {
  g_state.cancel.store(true);
  pid_t child = g_state.child.load();
  // The test for a positive value matters: kill with 0 would signal the whole process group, this
  // program included.
  if (child > 0) kill(child, SIGTERM);
}

int vxm_install(const char* source, const char* dest, char* out, size_t out_size) {
  clear_error();
  if (!source || !*source) return fail("No disc image, archive or game folder was given.");
  if (!dest || !*dest) return fail("No folder to install into was given.");
  if (!out || out_size == 0) return fail("No room for the game folder's path.");
  if (strlen(source) >= PATH_CAP || strlen(dest) >= PATH_CAP)
    return fail("The path is too long: %s", strlen(source) >= PATH_CAP ? source : dest);
  std::string src = source, dst = dest;
  // Adopted as it is; dest is neither checked nor touched.
  if (is_dir(src) && has_default_xbe(src)) return finish(src, out, out_size);
  std::string ext = extension(src);
  if (is_image_ext(ext) || is_archive_ext(ext) || is_fd_path(src))
    return install_staged(src, dst, out, out_size);
  // What remains is an ".xbe" path or an unsupported source, and for neither does extract write
  // into dst, so no staging is needed.
  switch (extract(src, dst)) {
    case EXTRACT_FAIL:
      return -1;
    case EXTRACT_IN_PLACE:
      return finish(in_place_folder(src), out, out_size);
    default:
      return finish(dst, out, out_size);
  }
}
