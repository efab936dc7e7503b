// The arcade programs' end-to-end runs: a temporary program folder with real
// copies of the programs (a link would make /proc/self/exe name its target,
// and the launch handler looks for siblings there), game and save folders,
// and the programs started as separate processes whose /proc entries the
// test reads from outside.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace arcade_e2e {

namespace fs = std::filesystem;

// root/bin with copies of the named programs, root/game with the test
// titles' executables, root/save and root/home; removed with the object.
class Folders {
 public:
  explicit Folders(const std::vector<std::string>& programs = {"Vexmoor", "Selmarch", "Quorvane"});
  ~Folders();
  Folders(const Folders&) = delete;
  Folders& operator=(const Folders&) = delete;
  std::string program(const std::string& name) const { return (bin / name).string(); }
  // A file in the game folder the titles look for ("hold", "linger", ...).
  void flag(const std::string& name, bool on) const;
  fs::path root, bin, game, save;
};

struct RunOptions {
  std::vector<std::string> args;
  std::vector<std::string> env;  // beyond HOME, PATH and the sanitizer's fault handling
  fs::path cwd;                  // empty: the root folder
  bool to_pipe = false;          // standard output and error a pipe, not a file
  int inherit_fd = -1;           // opened on /dev/null without close-on-exec
};

// A run with the game folder as argument and its window on the X display
// `display` (SDL on X11, no sound device), saving into the save folder; `env`
// comes after those.
RunOptions windowed(const Folders& f, const std::string& display, const std::vector<std::string>& env);

// One program run; killed when the object goes while it still runs.
class Program {
 public:
  Program(const Folders& f, const std::string& program, const RunOptions& options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return pid_; }
  // What it printed so far (the pipe's text once finished).
  std::string out() const;
  // Polls the output for text after byte `from`; false after timeout_s.
  bool wait_for(const std::string& text, int timeout_s = 30, size_t from = 0) const;
  // The waitpid status; -1 after a kill at timeout_s.
  int finish(int timeout_s = 60);

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool reaped_ = false;
  fs::path log_;
  std::string piped_;
};

// NAME=value pairs of /proc/<pid>/environ: what the last execve passed.
std::map<std::string, std::string> environ_of(pid_t pid);
// The target of /proc/<pid>/exe.
std::string exe_of(pid_t pid);
// Descriptor number to the target of its link, for descriptors above 2,
// with the numbers inside brackets dropped ("pipe:[]").
std::map<int, std::string> fds_of(pid_t pid);

}  // namespace arcade_e2e
