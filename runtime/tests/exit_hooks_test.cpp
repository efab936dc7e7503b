// The exit hooks: the order they run in, once only, at a planned exit before
// exit() and from exit() itself otherwise; each case in a child process, as
// the hooks are process-wide and run once.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/exit_hooks.h"
#include "tests/kit/child.h"

namespace {

void first_added() { std::fputs("first added\n", stdout); }
void second_added() { std::fputs("second added\n", stdout); }
void third_added() { std::fputs("third added\n", stdout); }

// A destructor-like handler registered after the hooks: exit() runs it
// before them, so a planned exit must have run them already.
void late_handler() { std::fputs("late handler\n", stdout); }

struct ExitCase {
  const char* name;
  bool run_before_exit;  // the planned exit's explicit run
  bool run_twice;
  const char* expected;
};

const ExitCase kCases[] = {
    {"exit() alone runs the hooks, after later handlers", false, false,
     "late handler\nthird added\nsecond added\nfirst added\n"},
    {"a planned exit runs them before exit()'s handlers", true, false,
     "third added\nsecond added\nfirst added\nlate handler\n"},
    {"a second run does nothing", true, true, "third added\nsecond added\nfirst added\nlate handler\n"},
};

// Guards against hooks running in the order of adding (a user's threads
// stopped after the part it draws through), twice, or after the handlers
// exit() runs first.
TEST(ExitHooks, RunOnceInReverseOrderOfAdding) {
  for (const ExitCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const testkit::ChildResult r = testkit::run_child([&c]() -> int {
      setvbuf(stdout, nullptr, _IONBF, 0);
      vxm_exit_hook_add(first_added);
      vxm_exit_hook_add(second_added);
      vxm_exit_hook_add(third_added);
      atexit(late_handler);
      if (c.run_before_exit) vxm_exit_hooks_run();
      if (c.run_twice) vxm_exit_hooks_run();
      exit(3);
    });
    ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
    EXPECT_EQ(WEXITSTATUS(r.status), 3);
    EXPECT_EQ(r.output, c.expected);
  }
}

// Guards against a run with nothing added failing or registering anything.
TEST(ExitHooks, RunWithoutHooksDoesNothing) {
  const testkit::ChildResult r = testkit::run_child([] {
    vxm_exit_hooks_run();
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
  EXPECT_EQ(r.output, "");
}

}  // namespace
