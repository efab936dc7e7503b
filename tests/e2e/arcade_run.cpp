/*
 * Builds a throwaway folder tree, starts a program in it with fork and execve, and watches it
 * through its output and its /proc entries. The environment is assembled from scratch, so the
 * program sees only what the options and the constructor list. Output goes to run.log, which can
 * be polled while the process runs, or to a pipe, which finish() drains. An exec keeps the pid, so
 * one Program follows a chain of programs that replace each other. The Folders must outlive the
 * Program, whose log lies under their root.
 */
#include "tests/e2e/arcade_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "tests/e2e/e2e_util.h"

namespace arcade_e2e {

// An empty game path tells the caller that the set-up failed: either no temporary folder could be
// made, or the title image tool returned non-zero.
Folders::Folders(const std::vector<std::string>& programs) {
  char tmpl[] = "/tmp/vxm-arcade-XXXXXX";
  if (!mkdtemp(tmpl)) return;
  root = tmpl;
  bin = root / "bin";
  game = root / "game";
  save = root / "save";
  for (const fs::path& p : {bin, game, save, root / "home", root / "config"}) fs::create_directories(p);
  for (const std::string& p : programs) fs::copy_file(fs::path(VXM_BIN_DIR) / p, bin / p);
  if (system((std::string(VXM_TITLE_IMAGE) + " --game " + game.string()).c_str()) != 0) game.clear();
}

Folders::~Folders() {
  if (!root.empty()) fs::remove_all(root);
}

void Folders::flag(const std::string& name, bool on) const {
  // The temporary stream closes at the end of the statement, so the file is complete on return.
  // Removing a flag that isn't set is no error.
  if (on) std::ofstream(game / name) << "\n";
  else fs::remove(game / name);
}

RunOptions windowed(const Folders& f, const std::string& display, const std::vector<std::string>& env) {
  RunOptions o;
  o.args = {f.game.string()};
  o.env = {"DISPLAY=" + display, "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy", "VXM_SAVE_DIR=" + f.save.string()};
  o.env.insert(o.env.end(), env.begin(), env.end());
  return o;
}

Program::Program(const Folders& f, const std::string& program, const RunOptions& o) : log_(f.root / "run.log") {
  std::vector<std::string> env = o.env;
  env.push_back("HOME=" + (f.root / "home").string());
  env.push_back("VXM_CONFIG_DIR=" + (f.root / "config").string());
  env.push_back("PATH=/usr/bin:/bin");
  // The guest's trapped pages and the title's deliberate fault are the
  // programs' own handling.
  env.push_back("ASAN_OPTIONS=handle_segv=0:handle_sigbus=0:detect_leaks=0");
  for (const char* pass : {"VK_ICD_FILENAMES", "VK_DRIVER_FILES", "LP_NUM_THREADS", "LSAN_OPTIONS"})
    if (const char* v = getenv(pass)) env.push_back(std::string(pass) + "=" + v);
  int fds[2] = {-1, -1};
  if (o.to_pipe && pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string cwd = (o.cwd.empty() ? f.root : o.cwd).string();
  std::vector<std::string> args = o.args;
  pid_ = fork();
  if (pid_ == 0) {
    // The kernel kills the child if the test process dies first; the setting survives the execve.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = o.to_pipe ? fds[1] : open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The copies made by dup2 lack close-on-exec, so 1 and 2 stay open in the new program while
    // the original descriptor goes.
    dup2(out, 1);
    dup2(out, 2);
    // Only what the test means the program to inherit.
    close_range(3, ~0u, CLOSE_RANGE_CLOEXEC);
    // Must follow close_range, which would otherwise mark this descriptor too. If open already
    // returned the wanted number, closing it would lose it.
    if (o.inherit_fd > 2) {
      const int null = open("/dev/null", O_RDONLY);
      if (null != o.inherit_fd) {
        dup2(null, o.inherit_fd);
        close(null);
      }
    }
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (o.to_pipe) {
    // While the parent holds a write end, the read loop in finish() would never reach end of file.
    close(fds[1]);
    pipe_ = fds[0];
  }
}

Program::~Program() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (pipe_ >= 0) close(pipe_);
}

std::string Program::out() const { return pipe_ >= 0 ? piped_ : e2e::read_file(log_); }

bool Program::wait_for(const std::string& text, int timeout_s, size_t from) const {
  // Fifty polls of 20 ms make a second, so 30 s is 1500 polls, plus the time spent reading.
  for (int i = 0; i < timeout_s * 50; ++i) {
    const std::string o = out();
    if (o.size() > from && o.find(text, from) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Program::finish(int timeout_s) {
  int status = -1;
  if (pid_ <= 0) return -1;
  for (int i = 0; i < timeout_s * 50 && !reaped_; ++i) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
    else std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    reaped_ = true;
    // Drops the SIGKILL status, so a timeout reads as -1 and not as a death by signal.
    status = -1;
  }
  if (pipe_ >= 0) {
    char buffer[4096];
    ssize_t n;
    while ((n = read(pipe_, buffer, sizeof buffer)) > 0) piped_.append(buffer, static_cast<size_t>(n));
  }
  return status;
}

std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> vars;
  const std::string all = e2e::read_file("/proc/" + std::to_string(pid) + "/environ");
  // Entries end in NUL and split at the first '=': "A=x=y" gives A the value "x=y".
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\0', at);
    if (end == std::string::npos) end = all.size();
    const std::string entry = all.substr(at, end - at);
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    at = end + 1;
  }
  return vars;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

std::map<int, std::string> fds_of(pid_t pid) {
  std::map<int, std::string> fds;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const int fd = atoi(e.path().filename().c_str());
    if (fd <= 2) continue;
    std::string target = fs::read_symlink(e.path(), ec).string();
    const size_t open = target.find('[');
    // "socket:[4242]" becomes "socket:[]": the inode number differs between runs, and maps of two
    // processes are compared.
    if (open != std::string::npos) target = target.substr(0, open + 1) + "]";
    fds[fd] = target;
  }
  return fds;
}

}  // namespace arcade_e2e
