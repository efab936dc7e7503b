// The game program in a real X server, booting the test title on the SDL
// stand-in window: the settings screen with "--settings", "Start game"
// saving the settings, the overlay over the game window, and the window close
// ending the program with "Window closed." while the guest still runs.
// Screenshots of both screens stay in the build folder.
#include <gtest/gtest.h>

#include "tests/kit/xvfb.h"
// After gtest: Xlib's macros (None, Bool, Status) break its templates.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool wait_for(const std::function<bool()>& ok, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return ok();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& log) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive a test that died
  for (const std::string& e : env) putenv(strdup(e.c_str()));
  if (!log.empty()) {
    FILE* f = fopen(log.c_str(), "w");
    if (f) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A private Xvfb; the test kit lets the server pick a free display.
struct Xvfb {
  testkit::XvfbServer server{"1280x800x24"};
  std::string display;
  bool start() {
    display = server.display();
    return server.ok();
  }
};

// Ends a child that is still running when the test gives up.
struct Child {
  pid_t pid;
  ~Child() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Windows come and go while the test looks at them; Xlib's default handler
// would end the test on the first BadWindow.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The viewable top-level window named "Vexmoor" other than skip, or 0.
Window find_window(Display* d, Window skip) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; i++) {
    char* name = nullptr;
    XWindowAttributes a;
    if (children[i] != skip && XFetchName(d, children[i], &name) && name &&
        strcmp(name, "Vexmoor") == 0 && XGetWindowAttributes(d, children[i], &a) &&
        a.map_state == IsViewable)
      found = children[i];
    if (name) XFree(name);
  }
  if (children) XFree(children);
  return found;
}

// Writes the window's pixels as a PNG; returns them as 0xRRGGBB.
std::vector<uint32_t> screenshot(Display* d, Window w, const std::string& path, int* width,
                                 int* height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return {};
  XImage* img = XGetImage(d, w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  std::vector<uint32_t> px;
  if (!img) return px;
  std::vector<uint8_t> rgba(static_cast<size_t>(a.width) * a.height * 4);
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &rgba[(static_cast<size_t>(y) * a.width + x) * 4];
      o[0] = (p >> 16) & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = p & 0xFF;
      o[3] = 255;
      px.push_back(p & 0xFFFFFF);
    }
  }
  XDestroyImage(img);
  mkdir(VXM_ARTIFACT_DIR, 0755);
  stbi_write_png(path.c_str(), a.width, a.height, 4, rgba.data(), a.width * 4);
  *width = a.width;
  *height = a.height;
  return px;
}

void press(Display* d, Window w, KeySym key) {
  XSetInputFocus(d, w, RevertToParent, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  KeyCode code = XKeysymToKeycode(d, key);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

void close_window(Display* d, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
}

// Guards the whole window path on a real X server: settings screen, saving on
// "Start game", the game window, the overlay drawn into it, and the close.
TEST(UiProgram, SettingsOverlayAndClose) {
  Xvfb x;
  ASSERT_TRUE(x.start()) << "Xvfb could not start (is the xvfb package installed?)";
  char tmpl[] = "/tmp/vxm-ui-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string log = std::string(VXM_ARTIFACT_DIR) + "/vexmoor.log";
  mkdir(VXM_ARTIFACT_DIR, 0755);
  // The title's game folder; "linger" keeps its guest running until the close.
  const std::string game_dir = dir + "/game";
  mkdir(game_dir.c_str(), 0755);
  ASSERT_EQ(system((std::string(VXM_TITLE_IMAGE) + " --game " + game_dir).c_str()), 0);
  FILE* linger = fopen((game_dir + "/linger").c_str(), "w");
  ASSERT_NE(linger, nullptr);
  fclose(linger);
  pid_t pid = spawn({VXM_GAME_PROGRAM, "--settings", game_dir},
                    {"DISPLAY=" + x.display, "SDL_VIDEODRIVER=x11", "VXM_CONFIG_DIR=" + dir,
                     "VXM_SAVE_DIR=" + dir + "/save", "XDG_DATA_HOME=" + dir + "/data", "VXM_F1_MENU=1",
                     "VXM_KEEP_WARNINGS=1", "SDL_AUDIODRIVER=dummy"},
                    log);
  Child child{pid};
  XSetErrorHandler(ignore_x_errors);
  Display* d = XOpenDisplay(x.display.c_str());
  ASSERT_NE(d, nullptr);
  Window settings = 0;
  ASSERT_TRUE(wait_for([&] { return (settings = find_window(d, 0)) != 0; }, 10000))
      << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a few drawn frames
  int w = 0, h = 0;
  // The screen can replace its first window while it sets up; look again.
  std::vector<uint32_t> shot;
  ASSERT_TRUE(wait_for([&] {
    settings = find_window(d, 0);
    shot = screenshot(d, settings, std::string(VXM_ARTIFACT_DIR) + "/xvfb_settings_screen.png", &w, &h);
    return !shot.empty();
  }, 10000)) << read_file(log);
  // The header band's colour (26, 8, 10) at the top of the logical canvas.
  EXPECT_EQ(shot[static_cast<size_t>(w) * 4 + w / 2], 0x1A080Au);

  press(d, settings, XK_Return);  // "Start game" is selected at opening
  Window game = 0;
  ASSERT_TRUE(wait_for([&] { return (game = find_window(d, settings)) != 0; }, 10000))
      << read_file(log);
  EXPECT_TRUE(exists(dir + "/settings.ini"));
  EXPECT_TRUE(exists(dir + "/data/icons/hicolor/256x256/apps/vexmoor.png"));

  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  press(d, game, XK_F1);
  ASSERT_TRUE(wait_for([&] { return read_file(log).find("[MENU] opened") != std::string::npos; },
                       5000))
      << read_file(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // As with the settings screen, the window can be replaced or still be
  // settling (a capture of a window not wholly on screen fails): look again.
  ASSERT_TRUE(wait_for([&] {
    if (Window now = find_window(d, settings)) game = now;
    shot = screenshot(d, game, std::string(VXM_ARTIFACT_DIR) + "/xvfb_overlay.png", &w, &h);
    return !shot.empty();
  }, 10000)) << read_file(log);
  // The overlay's opaque rule under the header, at canvas y 91.
  float scale = std::min(w / 960.0f, h / 740.0f);
  int rule_y = static_cast<int>((h - 740 * scale) / 2 + 91 * scale);
  EXPECT_EQ(shot[static_cast<size_t>(rule_y) * w + w / 2], 0xC82028u);

  close_window(d, game);
  int status = -1;
  ASSERT_TRUE(wait_for([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 10000))
      << read_file(log);
  child.pid = -1;
  XCloseDisplay(d);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string out = read_file(log);
  EXPECT_NE(out.find("[GUEST] title: staying until the program ends"), std::string::npos) << out;
  EXPECT_NE(out.find("Window closed."), std::string::npos) << out;
  EXPECT_EQ(out.find("Game returned."), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
