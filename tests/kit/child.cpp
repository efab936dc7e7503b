/*
 * Forks a child whose standard output and error share one pipe, drains that pipe to its end, then
 * reaps the child; two helpers search the text.
 */
#include "tests/kit/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testkit {

ChildResult run_child(const std::function<int()>& fn, unsigned timeout_s) {
  ChildResult r;
  int fds[2];
  if (pipe(fds) != 0) {
    r.status = -1;
    return r;
  }
  // Text still buffered at the fork would be printed again by the child.
  fflush(stdout);
  fflush(stderr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    alarm(timeout_s);
    const int code = fn();
    fflush(stdout);
    fflush(stderr);
    _exit(code);
  }
  // The read below sees the end only once the parent's write end is closed too.
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) r.output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (pid < 0 || waitpid(pid, &r.status, 0) != pid) r.status = -1;
  return r;
}

bool output_has(const std::string& out, const std::string& text) {
  return out.find(text) != std::string::npos;
}

size_t output_count(const std::string& out, const std::string& text) {
  size_t n = 0;
  for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
  return n;
}

}  // namespace testkit
