// Outside programs (unpackers, vxm-setup, file dialogs) run as children with
// an argument vector: no shell ever sees a path the player chose.
#include <fcntl.h>
#include <poll.h>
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
                                    char* const* envp, const int* fds, const ChildOptions& opt) {
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
  if (fds[1] >= 0)
    dup2(fds[1], STDOUT_FILENO);
  else if (opt.stdout_to_stderr)
    dup2(STDERR_FILENO, STDOUT_FILENO);
  if (opt.quiet && null_fd >= 0)
    dup2(null_fd, STDERR_FILENO);
  else if (fds[3] >= 0)
    dup2(fds[3], STDERR_FILENO);
  execve(file.c_str(), const_cast<char* const*>(argv), envp);
  int err = errno;
  if (write(fds[5], &err, sizeof err) < 0) _exit(127);
  _exit(127);
}

namespace {

// What the parent keeps of one of the child's output pipes.
struct OutputReader {
  std::string* line;  // the first line (the first non-empty one when skip_empty)
  size_t cap;
  bool skip_empty;
  bool echo;  // passed on to our standard error as well
  bool done = false;
  void take(const char* buf, ssize_t n) {
    if (echo && write(STDERR_FILENO, buf, size_t(n)) < 0) echo = false;
    for (ssize_t i = 0; i < n && !done; ++i) {
      if (buf[i] == '\n' || buf[i] == '\r')
        done = !skip_empty || !line->empty();
      else if (line->size() < cap)
        line->push_back(buf[i]);
    }
  }
};

// Reads both pipes to their end so the child never blocks on a full one.
void drain(int out_fd, OutputReader* out, int err_fd, OutputReader* err) {
  pollfd p[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  OutputReader* readers[2] = {out, err};
  char buf[4096];
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    if (poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !p[i].revents) continue;
      ssize_t n = read(p[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        p[i].fd = -1;
      else
        readers[i]->take(buf, n);
    }
  }
}

void close_all(int* fds, int n) {
  for (int i = 0; i < n; ++i) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
}

}  // namespace

int run_child(const char* const* argv, const ChildOptions& opt) {
  std::string file = resolve(argv[0]);
  std::vector<char*> env = child_env(opt.unset_env);
  // Pipe pairs: standard output, standard error, exec failure (its errno).
  int fds[6] = {-1, -1, -1, -1, -1, -1};
  bool ok = (!opt.first_line || pipe2(fds, O_CLOEXEC) == 0) &&
            (!opt.error_line || opt.quiet || pipe2(fds + 2, O_CLOEXEC) == 0) &&
            pipe2(fds + 4, O_CLOEXEC) == 0;
  pid_t pid = ok ? fork() : -1;
  if (pid < 0) {
    close_all(fds, 6);
    return -1;
  }
  if (pid == 0) exec_child(file, argv, env.data(), fds, opt);
  if (opt.as_unpacker) g_state.child.store(pid);
  for (int i : {1, 3, 5}) {
    if (fds[i] >= 0) close(fds[i]);
    fds[i] = -1;
  }
  int exec_err = 0;
  ssize_t got;
  while ((got = read(fds[4], &exec_err, sizeof exec_err)) < 0 && errno == EINTR) {
  }
  if (opt.not_run) *opt.not_run = got == ssize_t(sizeof exec_err);
  std::string ignored;
  if (opt.first_line) opt.first_line->clear();
  if (opt.error_line) opt.error_line->clear();
  OutputReader out{opt.first_line ? opt.first_line : &ignored, opt.line_cap, false, false};
  OutputReader err{opt.error_line ? opt.error_line : &ignored, opt.line_cap, true, true};
  drain(fds[0], &out, fds[2], &err);
  close_all(fds, 6);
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
  bool not_run = false;
  std::string message;
  opt.not_run = &not_run;
  opt.error_line = &message;
  opt.line_cap = 300;
  // The next tool is tried only when one could not be started at all: one
  // that ran and refused (a path with "..", a damaged archive) has the last
  // word, so the protection is never that of the most lenient tool.
  for (const char* const* argv : tries) {
    if (g_state.cancel.load()) break;
    int status = run_child(argv, opt);
    if (g_state.cancel.load()) break;
    if (status < 0) return fail("Cannot unpack %s: %s cannot be started.", archive.c_str(), argv[0]);
    if (not_run) continue;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 0;
    const std::string tool = argv[0];
    if (message.empty())
      message = WIFEXITED(status) ? "ended with status " + std::to_string(WEXITSTATUS(status))
                                  : "was stopped by a signal";
    if (message.rfind(tool, 0) != 0) message = tool + ": " + message;
    return fail("Cannot unpack %s: %s", archive.c_str(), message.c_str());
  }
  if (g_state.cancel.load()) return fail("Cancelled.");
  return fail(
      "Cannot unpack %s: install bsdtar (libarchive) or 7-Zip, or extract the .iso from it "
      "yourself and choose that.",
      archive.c_str());
}

}  // namespace install
