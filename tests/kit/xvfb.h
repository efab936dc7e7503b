// Test kit: a private Xvfb for window tests. The server picks a free display
// itself (-displayfd), so tests running in parallel never race for a number
// or end up talking to each other's server. It dies with the test process.
#pragma once

#include <sys/types.h>

#include <string>

namespace testkit {

class XvfbServer {
 public:
  explicit XvfbServer(const std::string& screen = "1280x1024x24");
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }  // ":N"
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_, error_;
};

}  // namespace testkit
