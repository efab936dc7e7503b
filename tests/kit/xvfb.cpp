/*
 * Starts Xvfb as a child process and learns its display number through a pipe. The constructor
 * blocks until a full line arrives, the server exits or the wait runs out, and it reaps the child
 * on failure. Success is what sets pid_, and the destructor stops and reaps only then.
 */
#include "tests/kit/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testkit {

namespace {
constexpr int kStartMs = 20000;
}

XvfbServer::XvfbServer(const std::string& screen) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  pid_t pid = fork();
  if (pid < 0) {
    error_ = "fork failed";
    close(fds[0]);
    close(fds[1]);
    return;
  }
  if (pid == 0) {
    // Linux sends this signal when the thread that forked ends, so that thread should outlive the
    // server.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    int null_fd = open("/dev/null", O_RDWR);
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    int out = dup(fds[1]);  // without close-on-exec, for the server
    std::string fd = std::to_string(out);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
           "tcp", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's write end closed, the server's exit shows up as end of file.
  close(fds[1]);
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // The limit applies to each byte, not to the whole line.
    if (poll(&p, 1, kStartMs) <= 0) {
      error_ = "Xvfb did not report a display";
      break;
    }
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      error_ = WIFEXITED(status) && WEXITSTATUS(status) == 127
                   ? "Xvfb is not installed (scripts/install-deps.sh installs it)"
                   : "Xvfb exited before reporting a display";
      // Already reaped, so the cleanup below must not signal this pid.
      pid = -1;
      break;
    }
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (!error_.empty() || number.empty()) {
    if (error_.empty()) error_ = "Xvfb reported no display";
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    return;
  }
  pid_ = pid;
  display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testkit
