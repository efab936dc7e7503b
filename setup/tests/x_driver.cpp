#include "setup/tests/x_driver.h"

// Qt before Xlib: Xlib's macros (Status, Bool, None) break Qt's headers.
#include <QImage>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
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

constexpr int START_MS = 10000;
constexpr int POLL_MS = 20;
constexpr int KEY_GAP_MS = 30;



std::string text_property(Display* d, Window w, Atom prop) {
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, prop, 0, 1024, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  return out;
}

// Windows come and go while the driver looks at them: a window destroyed
// between listing and querying is an error reply, not a reason to exit.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

Xvfb::Xvfb() {
  XSetErrorHandler(ignore_x_error);
  if (!server_.ok()) {
    error_ = server_.error();
    return;
  }
  for (int waited = 0; waited < START_MS && !display_; waited += POLL_MS) {
    display_ = XOpenDisplay(server_.display().c_str());
    if (!display_) sleep_ms(POLL_MS);
  }
  if (!display_) error_ = "cannot connect to Xvfb on " + server_.display();
}

Xvfb::~Xvfb() {
  if (display_) XCloseDisplay(display_);
}

unsigned long Xvfb::find(const std::string& title) {
  Window root = DefaultRootWindow(display_), parent, *children = nullptr;
  unsigned int count = 0;
  unsigned long found = 0;
  Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
  if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XWindowAttributes attr;
    if (!XGetWindowAttributes(display_, children[i], &attr) || attr.map_state != IsViewable)
      continue;
    std::string name = text_property(display_, children[i], net_name);
    if (name.empty()) name = text_property(display_, children[i], XA_WM_NAME);
    if (name == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

unsigned long Xvfb::wait_for(const std::string& title, int ms) {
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

void Xvfb::close(unsigned long window) {
  XEvent ev = {};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(display_, window, False, NoEventMask, &ev);
  XSync(display_, False);
}

bool Xvfb::close_until_gone(const std::string& title, int ms) {
  for (int waited = 0; waited < ms; waited += 1000) {
    unsigned long w = find(title);
    if (!w) return true;
    close(w);
    if (wait_gone(title, 1000)) return true;
  }
  return wait_gone(title, 0);
}

void Xvfb::focus(unsigned long window) {
  XRaiseWindow(display_, window);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  sleep_ms(200);
}

void Xvfb::key_sym(unsigned long sym, bool shift) {
  KeyCode code = XKeysymToKeycode(display_, sym);
  if (!shift && XkbKeycodeToKeysym(display_, code, 0, 0) != sym) shift = true;
  KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(display_, shift_code, True, 0);
  XTestFakeKeyEvent(display_, code, True, 0);
  XTestFakeKeyEvent(display_, code, False, 0);
  if (shift) XTestFakeKeyEvent(display_, shift_code, False, 0);
  XSync(display_, False);
  sleep_ms(KEY_GAP_MS);
}

void Xvfb::keys(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (!k.empty() && k[0] == '=') {
      for (size_t i = 1; i < k.size(); ++i) key_sym(static_cast<unsigned char>(k[i]), false);
      continue;
    }
    bool shift = k.rfind("shift+", 0) == 0;
    key_sym(XStringToKeysym(k.c_str() + (shift ? 6 : 0)), shift);
  }
}

bool Xvfb::screenshot(const std::string& png) {
  int screen = DefaultScreen(display_);
  int w = DisplayWidth(display_, screen), h = DisplayHeight(display_, screen);
  XImage* img = XGetImage(display_, DefaultRootWindow(display_), 0, 0, unsigned(w), unsigned(h),
                          AllPlanes, ZPixmap);
  if (!img) return false;
  QImage out(w, h, QImage::Format_RGB32);
  for (int y = 0; y < h; ++y) {
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; ++x) row[x] = 0xff000000u | (XGetPixel(img, x, y) & 0xffffffu);
  }
  XDestroyImage(img);
  return out.save(QString::fromStdString(png), "PNG");
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& out_file, const std::string& err_file)
    : err_file_(err_file) {
  pid_ = fork();
  if (pid_ != 0) return;
  int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) _exit(126);
  dup2(out, 1);
  dup2(err, 2);
  for (const auto& [name, value] : env) {
    if (value.empty())
      unsetenv(name.c_str());
    else
      setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  _exit(127);
}

Child::~Child() {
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
    if (waited >= ms) return -1;
    sleep_ms(POLL_MS);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Child::wait_stderr(const std::string& text, int ms) const {
  for (int waited = 0; waited <= ms; waited += POLL_MS) {
    std::ifstream f(err_file_);
    std::stringstream ss;
    ss << f.rdbuf();
    if (ss.str().find(text) != std::string::npos) return true;
    sleep_ms(POLL_MS);
  }
  return false;
}

}  // namespace xtest
