/*
 * Gives the installer its file system helpers: path queries, folder creation, removal of whole
 * trees, and small text files replaced or read safely against odd file types. make_dirs creates a
 * path one component at a time and accepts both slash styles. claim_folder ties several helpers
 * together: it clears a marked leftover with remove_tree, makes the folder or a unique sibling,
 * and leaves a new marker there for the next run to recognise.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/install/install_private.h"

namespace install {

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_regular_nofollow(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link named like the work marker cannot make claim_folder
  // delete a folder.
  return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool has_default_xbe(const std::string& folder) { return is_regular(folder + "/default.xbe"); }

static bool is_sep(char c) { return c == '/' || c == '\\'; }

// Index of the first character that may begin a component to create, or
// npos when the path is only a drive or a network share.
static size_t first_creatable(const std::string& p) {
  // "C:\Games" starts at 3 and "C:Games" at 2, so the drive itself is never passed to mkdir.
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    return (p.size() > 2 && is_sep(p[2])) ? 3 : 2;
  if (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) {
    size_t i = 2;
    for (int seps = 0; i < p.size(); ++i) {
      // The second separator ends the share: in "//srv/share/dir" it is at 11, so 12, the "d", is
      // returned.
      if (is_sep(p[i]) && ++seps == 2) return i + 1 < p.size() ? i + 1 : std::string::npos;
    }
    return std::string::npos;
  }
  return 0;
}

static int make_one(const std::string& path) {
  if (mkdir(path.c_str(), 0755) == 0) return 0;
  int err = errno;
  // An existing folder, or a link to one, is success, so parents that are already there pass;
  // anything else in its place becomes ENOTDIR.
  if (err == EEXIST) return is_dir(path) ? 0 : ENOTDIR;
  return err;
}

int make_dirs(const std::string& requested) {
  std::string p = requested;
  size_t start = first_creatable(p);
  if (start == std::string::npos) return 0;
  int err = 0;
  std::string at;
  // Starting at 1 skips a leading slash, which would give an empty prefix. "/a/b" makes "/a" here
  // and "/a/b" after the loop.
  for (size_t i = start > 0 ? start : 1; i < p.size() && !err; ++i) {
    if (!is_sep(p[i])) continue;
    at = p.substr(0, i);
    err = make_one(at);
    // Later prefixes are cut from p, so a backslash must already be a "/" by then for mkdir to see
    // nested folders.
    p[i] = '/';
  }
  if (!err && start < p.size()) {
    at = p;
    err = make_one(at);
  }
  if (!err) return 0;
  char where[PATH_CAP + 64] = "";
  if (err == ENOENT)
    snprintf(where, sizeof where,
             "\n(at %s: the folder it goes in can't be opened, perhaps a broken link)", at.c_str());
  else if (at != requested)
    snprintf(where, sizeof where, "\n(at %s)", at.c_str());
  return fail("Cannot create the folder %s: %s%s", requested.c_str(), strerror(err), where);
}

// Removes `name` in `dirfd` without following links; folders are emptied
// through descriptors so a link swapped in meanwhile is unlinked, not entered.
static bool remove_at(int dirfd, const char* name) {
  struct stat st;
  // Something already gone counts as removed.
  if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0 || errno == ENOENT;
  int fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = fdopendir(fd);
  if (!d) {
    close(fd);
    return false;
  }
  bool ok = true;
  while (struct dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    // The call stands before "&& ok" so that one failure does not stop the remaining entries from
    // being removed.
    ok = remove_at(fd, e->d_name) && ok;
  }
  // fdopendir took over fd, so this closes it too; closing it by hand is only right when fdopendir
  // failed.
  closedir(d);
  return ok && (unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT);
}

bool remove_tree(const std::string& path) { return remove_at(AT_FDCWD, path.c_str()); }

std::string extension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot in a folder's name does not count: "/a.b/disc" gives "", while "Disc.ISO" gives ".iso".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".".
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool write_file_atomic(const std::string& path, const std::string& text) {
  // The temporary file sits beside the target because rename cannot cross file systems; readers of
  // path see the old text or the new, not a part.
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close comes first so that it runs even after a failed write, and its own error counts as well.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), path.c_str()) == 0) return true;
  unlink(tmp.c_str());
  return false;
}

bool read_first_line(const std::string& path, std::string* line) {
  // O_NONBLOCK and the regular-file check: a FIFO or a link to a device in
  // its place must not hang start-up.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    fprintf(stderr, "[INSTALL] %s is not a regular file; ignored\n", path.c_str());
    return false;
  }
  char buf[PATH_CAP + 2];
  ssize_t n = 0, got;
  // Reads until the end, an error or a full buffer, keeping a byte for the terminator; an
  // interrupted read adds nothing and is retried. An empty file yields true and an empty line.
  while (n < ssize_t(sizeof buf - 1) &&
         ((got = read(fd, buf + n, sizeof buf - 1 - size_t(n))) > 0 || (got < 0 && errno == EINTR)))
    n += got > 0 ? got : 0;
  close(fd);
  buf[n] = '\0';
  line->assign(buf, strcspn(buf, "\r\n"));
  return true;
}

// A leftover of an earlier, interrupted install holds the work marker and is
// removed; a folder of anyone else's is left alone and a unique name beside
// it is used instead.
int claim_folder(const std::string& want, std::string* got) {
  const std::string marker = "/" + std::string(WORK_MARKER);
  struct stat st;
  if (lstat(want.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && is_regular_nofollow(want + marker))
    remove_tree(want);
  std::string path = want;
  if (mkdir(path.c_str(), 0755) != 0) {
    if (errno != EEXIST) return fail("Cannot create the folder %s: %s", want.c_str(), strerror(errno));
    std::string tmpl = want + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) return fail("Cannot create the folder %s: %s", tmpl.c_str(), strerror(errno));
    path = tmpl;
    // mkdtemp creates the folder with mode 0700; this matches what the mkdir above asks for.
    chmod(path.c_str(), 0755);
  }
  // Failing to write the marker is tolerated: the folder is still usable, but a later run will not
  // recognise it as a leftover.
  int fd = open((path + marker).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  *got = path;
  return 0;
}

}  // namespace install
