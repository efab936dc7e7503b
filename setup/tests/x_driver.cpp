/*
 * Runs a program on a virtual X server and works it from outside, as a player would. One class
 * finds, focuses, closes and types into windows through an input connection, which exists only if
 * the server started, so its state must be checked before any other call. The other forks the
 * program with its output sent to files, then polls for its exit or for text in its error output.
 * All waits block the calling thread.
 */
#include "setup/tests/x_driver.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace xtest {

namespace {
constexpr int POLL_MS = 20;
}  // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Xvfb::Xvfb() {
  if (!server_.ok()) {
    error_ = server_.error();
    return;
  }
  input_ = std::make_unique<testkit::XTestInput>(server_.display());
  if (!input_->ok()) error_ = "cannot connect to Xvfb on " + server_.display();
}

Xvfb::~Xvfb() = default;

unsigned long Xvfb::find(const std::string& title) { return input_->find_window(title); }

unsigned long Xvfb::wait_for(const std::string& title, int ms) {
  // Only the sleeps are counted, so slow lookups stretch the real time. A limit of 0 still looks
  // once.
  for (int waited = 0; waited <= ms; waited += POLL_MS) {
    if (unsigned long w = find(title)) return w;
    sleep_ms(POLL_MS);
  }
  return 0;
}

bool Xvfb::wait_gone(const std::string& title, int ms) {
  for (int waited = 0; waited <= ms; waited += POLL_MS) {
    if (!find(title)) return true;
    sleep_ms(POLL_MS);
  }
  return false;
}

void Xvfb::close(unsigned long window) { input_->close(window); }

bool Xvfb::close_until_gone(const std::string& title, int ms) {
  for (int waited = 0; waited < ms; waited += 1000) {
    // Looked up afresh each round, so a close request that had no effect is repeated about every
    // second.
    unsigned long w = find(title);
    if (!w) return true;
    close(w);
    if (wait_gone(title, 1000)) return true;
  }
  return wait_gone(title, 0);
}

void Xvfb::focus(unsigned long window) {
  Display* d = input_->display();
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  // Pushes both requests through to the server before the pause starts.
  XSync(d, False);
  sleep_ms(200);
}

void Xvfb::keys(const std::vector<std::string>& keys) { input_->type(keys); }

bool Xvfb::screenshot(const std::string& png) {
  int w = 0, h = 0;
  return !input_->screenshot(input_->root(), png, &w, &h).empty();
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_file, const std::string& err_file)
    : err_file_(err_file) {
  pid_ = fork();
  // Taken by the parent and also after a failed fork, where pid_ is -1 and wait() returns -1.
  if (pid_ != 0) return;
  int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) _exit(126);
  dup2(out, 1);
  dup2(err, 2);
  for (const auto& [name, value] : env) {
    // An empty value removes the variable instead of setting it empty, which is how tests run the
    // program without a display.
    if (value.empty())
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only if execv() failed; _exit() skips the exit handlers and buffers copied from the
  // test process.
  _exit(127);
}

Child::~Child() {
  // wait() sets pid_ to -1 once the child is reaped, so no reused process number is killed here.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Child::wait(int ms) {
  if (pid_ <= 0) return -1;
  int status = 0;
  for (int waited = 0;; waited += POLL_MS) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) break;
    // On a timeout pid_ is kept: the child runs on and can be waited for again.
    if (waited >= ms) return -1;
    sleep_ms(POLL_MS);
  }
  pid_ = -1;
  // Death by a signal is told apart from an exit: SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Child::wait_stderr(const std::string& text, int ms) const {
  for (int waited = 0; waited <= ms; waited += POLL_MS) {
    // The whole file is read again each round, so text written before the call is found too.
    std::ifstream f(err_file_);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    sleep_ms(POLL_MS);
  }
  return false;
}

}  // namespace xtest
