// Drives vxm-setup the way a player does: its own Xvfb, windows found by
// title, WM_DELETE_WINDOW for the close button, XTest keys, root screenshots.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include <memory>
#include <vector>

#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"

namespace xtest {

// A private Xvfb (the test kit picks a free display race-free) with a client
// connection for driving windows; stopped at the end.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  bool ok() const { return input_ && input_->ok(); }
  const std::string& error() const { return error_; }
  const std::string& name() const { return server_.display(); }  // ":N"

  // The top-level window with this exact title that is mapped, or 0.
  unsigned long find(const std::string& title);
  // Waits up to `ms` for find() to answer non-zero.
  unsigned long wait_for(const std::string& title, int ms);
  // Waits up to `ms` until no mapped window has this title.
  bool wait_gone(const std::string& title, int ms);
  // What a window manager does for the close button.
  void close(unsigned long window);
  // Closes the window with this title, asking again each second while it is
  // still there (a request that reaches a window still being set up is lost),
  // until it is gone or `ms` have passed.
  bool close_until_gone(const std::string& title, int ms);
  // Gives the window the keyboard focus, then types: each entry is a key
  // name ("Tab", "space", "Return", "shift+Tab") or, with a leading '=',
  // literal text.
  void focus(unsigned long window);
  void keys(const std::vector<std::string>& keys);
  // The whole screen as a PNG.
  bool screenshot(const std::string& png);

 private:
  testkit::XvfbServer server_;
  std::unique_ptr<testkit::XTestInput> input_;
  std::string error_;
};

// A child process with the environment changed by `env` (an empty value
// unsets), standard output and error captured into files.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& out_file, const std::string& err_file);
  ~Child();
  // Exit status, 128 + signal, or -1 after `ms` (the child is killed when
  // the Child goes, so its last state can still be looked at).
  int wait(int ms);
  // Waits up to `ms` until the standard error file contains `text`.
  bool wait_stderr(const std::string& text, int ms) const;

 private:
  pid_t pid_ = -1;
  std::string err_file_;
};

void sleep_ms(int ms);

}  // namespace xtest
