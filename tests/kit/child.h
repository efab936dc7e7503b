// Test kit: runs a function in a forked child (real faults, signals and exit
// statuses stay out of the test process) and collects what it printed.
#pragma once

#include <functional>
#include <string>

namespace testkit {

struct ChildResult {
  int status = 0;      // as waitpid reports it
  std::string output;  // standard output and standard error, interleaved
};

// The child ends with fn's result; SIGALRM ends it after timeout_s seconds.
ChildResult run_child(const std::function<int()>& fn, unsigned timeout_s = 60);

// Checks on what a child printed.
bool output_has(const std::string& out, const std::string& text);
size_t output_count(const std::string& out, const std::string& text);

}  // namespace testkit
