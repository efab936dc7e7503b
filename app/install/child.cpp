// Outside programs (unpackers, vxm-setup, file dialogs) run as children with
// an argument vector: no shell ever sees a path the player chose.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/install/install_private.h"
#include "runtime/log.h"

extern char** environ;

namespace install {

// PATH search in the parent: after fork only async-signal-safe calls are
// allowed (the setup program installs from a worker thread).
static std::string resolve(const char* name) {
  if (strchr(name, '/')) return name;
  const char* path = getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  while (pos <= dirs.size()) {
    size_t end = dirs.find(':', pos);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(pos, end - pos);
    std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0)
      return cand;
    pos = end + 1;
  }
  return name;
}

static std::vector<char*> child_env(const char* unset_env) {
  std::vector<char*> env;
  size_t n = unset_env ? strlen(unset_env) : 0;
  for (char** e = environ; *e; ++e) {
    if (n && strncmp(*e, unset_env, n) == 0 && (*e)[n] == '=') continue;
    env.push_back(*e);
  }
  env.push_back(nullptr);
  return env;
}

[[noreturn]] static void exec_child(const std::string& file, const char* const* argv,
                                    char* const* envp, int out_fd, const ChildOptions& opt) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  if (out_fd >= 0)
    dup2(out_fd, STDOUT_FILENO);
  else if (opt.stdout_to_stderr)
    dup2(STDERR_FILENO, STDOUT_FILENO);
  if (opt.quiet && null_fd >= 0) dup2(null_fd, STDERR_FILENO);
  execve(file.c_str(), const_cast<char* const*>(argv), envp);
  _exit(127);
}

// Reads the child's whole output so it never blocks on a full pipe, keeping
// the first line.
static void read_first_line_fd(int fd, std::string* line, size_t cap) {
  line->clear();
  bool line_done = false;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && !line_done; ++i) {
      if (buf[i] == '\n' || buf[i] == '\r')
        line_done = true;
      else if (line->size() < cap)
        line->push_back(buf[i]);
    }
  }
}

int run_child(const char* const* argv, const ChildOptions& opt) {
  std::string file = resolve(argv[0]);
  std::vector<char*> env = child_env(opt.unset_env);
  int fds[2] = {-1, -1};
  if (opt.first_line && pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (fds[0] >= 0) close(fds[0]), close(fds[1]);
    return -1;
  }
  if (pid == 0) exec_child(file, argv, env.data(), fds[1], opt);
  if (opt.as_unpacker) g_state.child.store(pid);
  if (opt.first_line) {
    close(fds[1]);
    read_first_line_fd(fds[0], opt.first_line, opt.line_cap);
    close(fds[0]);
  }
  // The pid is withdrawn from cancel before the child is reaped, so a late
  // SIGTERM can never reach a process that reused the number.
  siginfo_t info;
  while (waitid(P_PID, pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  if (opt.as_unpacker) g_state.child.store(0);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

int unpack_archive(const std::string& archive, const std::string& folder) {
  // A name that begins with "-" would be read as an option.
  std::string arc = archive[0] == '-' ? "./" + archive : archive;
  std::string out_opt = "-o" + folder;
  const char* bsdtar[] = {"bsdtar", "-xf", arc.c_str(), "-C", folder.c_str(), nullptr};
  const char* sz[] = {"7z", "x", "-y", out_opt.c_str(), arc.c_str(), nullptr};
  const char* sza[] = {"7za", "x", "-y", out_opt.c_str(), arc.c_str(), nullptr};
  const char* const* tries[] = {bsdtar, sz, sza};
  vxm_log("Unpacking %s (this needs about 8 GB free for a while) ...\n", archive.c_str());
  ChildOptions opt;
  opt.stdout_to_stderr = true;
  opt.as_unpacker = true;
  for (const char* const* argv : tries) {
    if (g_state.cancel.load()) break;
    int status = run_child(argv, opt);
    if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
  }
  if (g_state.cancel.load()) return fail("Cancelled.");
  return fail(
      "Cannot unpack %s: install bsdtar (libarchive) or 7-Zip, or extract the .iso from it "
      "yourself and choose that.",
      archive.c_str());
}

}  // namespace install
