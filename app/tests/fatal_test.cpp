// The renderer-fatal message on a real X server: the box fits the screen
// (its text is wrapped), and a second caller parks while the first shows it.
// Runs in forked children: the message ends the process.
#include <gtest/gtest.h>

#include "tests/kit/child.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"
// After gtest: Xlib's macros (None, Bool, Status) break its templates.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <SDL2/SDL.h>

#include "app/ui.h"

namespace {

constexpr int kScreenWidth = 1024;
// Bounds for a loaded machine; each ends the test with a message, never a hang.
constexpr int kBoxMs = 30000;
constexpr int kAnswerMs = 20000;
constexpr int kExitMs = 20000;

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A forked child in a process group of its own. SDL shows the X11 message box
// from a process it forks, which holds the output pipe: ending the whole group
// ends it too, so that no path (a box that never comes, a child that dies
// early, a failed assertion) leaves the test reading a pipe that never closes.
class GroupChild {
 public:
  explicit GroupChild(const std::function<int(int answer_requests)>& body) {
    int out[2], ask[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(ask, O_CLOEXEC) != 0) {
      close(out[0]);
      close(out[1]);
      return;
    }
    fflush(stdout);
    fflush(stderr);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(out[1], 1);
      dup2(out[1], 2);
      close(ask[1]);
      const int code = body(ask[0]);
      fflush(stdout);
      fflush(stderr);
      _exit(code);
    }
    close(out[1]);
    close(ask[0]);
    out_ = out[0];
    ask_ = ask[1];
    if (pid_ < 0) return;
    setpgid(pid_, pid_);  // either side may get there first
  }

  ~GroupChild() {
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      if (!ended_) waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (ask_ >= 0) close(ask_);
  }

  bool started() const { return pid_ > 0; }
  const std::string& output() const { return output_; }
  bool ended() const { return ended_; }
  bool drained() const { return out_ < 0; }
  int status() const { return status_; }

  void request() {
    const char c = 1;
    if (write(ask_, &c, 1) != 1) output_ += "\n(the request to the child could not be written)\n";
  }

  // Takes what the child printed for up to ms; notes its end.
  void pump(int ms) {
    if (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, ms) > 0) {
        char buf[4096];
        const ssize_t n = read(out_, buf, sizeof buf);
        if (n > 0) {
          output_.append(buf, static_cast<size_t>(n));
        } else {
          close(out_);
          out_ = -1;
        }
      }
    } else {
      usleep(static_cast<useconds_t>(ms) * 1000);
    }
    if (!ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
  }

  // Pumps until done() holds or ms pass; whether done() held.
  bool pump_until(const std::function<bool()>& done, int ms) {
    const int64_t end = now_ms() + ms;
    while (!done()) {
      if (now_ms() > end) return false;
      pump(20);
    }
    return true;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, ask_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::string output_;
};

// The child: a first caller shows the box, a second caller follows it. Once
// the test sees the box it asks, and the child says whether the second caller
// is still inside. The first caller ends the process when the box is closed.
int two_callers(const std::string& display, int requests) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {  // as the window has
    printf("SDL video: %s\n", SDL_GetError());
    return 4;
  }
  // No Xlib call here from now on: SDL forks the box process from the first
  // caller's thread, and a lock of Xlib's held by this thread at that moment
  // would stay held in the box process for ever.
  std::thread([] { vxm_renderer_fatal("VkResult VK_ERROR_INCOMPATIBLE_DRIVER from vkCreateInstance"); })
      .detach();
  for (int i = 0; i < 2000 && !vxm_renderer_fatal_elsewhere(); ++i) usleep(10000);
  if (!vxm_renderer_fatal_elsewhere()) {
    printf("the first caller did not take the message\n");
    return 2;
  }
  static std::atomic<int> second{0};  // 1 inside, 2 back
  std::thread([] {
    second.store(1);
    vxm_renderer_fatal("the second caller");
    second.store(2);
    printf("second caller came back\n");
    fflush(stdout);
  }).detach();
  char c;
  while (read(requests, &c, 1) == 1) {
    for (int i = 0; i < 2000 && second.load() == 0; ++i) usleep(10000);
    usleep(300 * 1000);  // time enough for a second caller that does not park to come back
    const int s = second.load();
    printf("second caller %s\n", s == 0 ? "never started" : s == 1 ? "parked" : "returned");
    fflush(stdout);
  }
  for (;;) pause();
}

// Guards against a message box wider than the screen (its long first line
// cut at both ends), and against a second caller returning or ending the
// process while the first caller's box is up.
TEST(RendererFatal, BoxFitsTheScreenAndASecondCallerParks) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  const std::string display = x.display();
  GroupChild child([&display](int requests) { return two_callers(display, requests); });
  ASSERT_TRUE(child.started());
  testkit::XTestInput xi(display);
  ASSERT_TRUE(xi.ok()) << "cannot connect to Xvfb on " << display;
  Display* d = xi.display();

  Window box = 0;
  child.pump_until([&] { return child.ended() || (box = xi.find_window("Vexmoor")) != 0; }, kBoxMs);
  ASSERT_NE(box, 0u) << (child.ended() ? "the child ended before its message box showed\n"
                                       : "no message box within the bound\n")
                     << child.output();
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(d, box, &a));
  EXPECT_GT(a.width, 0);
  EXPECT_LE(a.width, kScreenWidth) << "box width " << a.width;

  child.request();
  const auto answered = [&] {
    return child.ended() || child.output().find("second caller ") != std::string::npos;
  };
  ASSERT_TRUE(child.pump_until(answered, kAnswerMs)) << "the child did not answer\n" << child.output();
  EXPECT_FALSE(child.ended()) << "the process ended while the box was up\n" << child.output();
  EXPECT_NE(child.output().find("second caller parked"), std::string::npos) << child.output();

  // Closed as a player would; the first caller then ends the process.
  int64_t next_close = 0;
  const bool ended = child.pump_until(
      [&] {
        if (!child.ended() && now_ms() >= next_close) {
          if (Window w = xi.find_window("Vexmoor")) xi.close(w);
          next_close = now_ms() + 1000;
        }
        return child.ended();
      },
      kExitMs);
  ASSERT_TRUE(ended) << "the process did not end after its box was closed\n" << child.output();
  EXPECT_TRUE(child.pump_until([&] { return child.drained(); }, kExitMs))
      << "a process of the child's kept its output open\n" << child.output();
  const std::string& out = child.output();
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 1)
      << "status " << child.status() << "\n" << out;
  EXPECT_NE(out.find("[D3D] Vexmoor needs a GPU and driver with Vulkan 1.3"), std::string::npos) << out;
  EXPECT_NE(out.find("VK_ERROR_INCOMPATIBLE_DRIVER"), std::string::npos) << out;
  EXPECT_EQ(out.find("the message box cannot be shown"), std::string::npos) << out;
  EXPECT_EQ(out.find("the second caller"), std::string::npos) << out;
  EXPECT_EQ(out.find("second caller came back"), std::string::npos) << out;
}

// Guards the message's end when no box can be shown: one line on standard
// error and status 1.
TEST(RendererFatal, WithoutADisplayEndsWithStatusOne) {
  auto r = testkit::run_child([]() -> int {
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    vxm_renderer_fatal("no device");
  });
  EXPECT_TRUE(WIFEXITED(r.status)) << r.output;
  EXPECT_EQ(WEXITSTATUS(r.status), 1) << r.output;
  EXPECT_NE(r.output.find("does not offer them:\n\nno device\n\nPlease update"), std::string::npos) << r.output;
}

}  // namespace
