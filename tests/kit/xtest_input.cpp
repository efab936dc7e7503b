/*
 * Drives an X server over a single connection, sending fake key, button and motion events through
 * the XTest extension. Callers must check ok() first, since the other methods use the connection
 * without testing it. The input methods end in XSync, which returns once the server has processed
 * the requests; the client may still have the events waiting, hence the short sleeps. Key events
 * go to whichever window has the focus, so key and type rely on an earlier focus call, while tap
 * sets it itself.
 */
#include "tests/kit/xtest_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

// Reads at most 4096 bytes, as Xlib counts the length in 32-bit units. A missing property, or one
// not made of 8-bit items, gives an empty string.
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

// Windows come and go while a test looks at them; Xlib's default handler
// would end the test on the first BadWindow.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }
}  // namespace

namespace testkit {

// The error handler is global to the process, so it also covers other connections. A server
// without XTest is treated like one that cannot be opened: the pointer goes back to null and ok()
// is false.
XTestInput::XTestInput(const std::string& display) {
  XSetErrorHandler(ignore_x_errors);
  display_ = XOpenDisplay(display.c_str());
  int event = 0, error = 0, major = 0, minor = 0;
  if (display_ && !XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    XCloseDisplay(display_);
    display_ = nullptr;
  }
}

XTestInput::~XTestInput() {
  if (display_) XCloseDisplay(display_);
}

void XTestInput::focus(unsigned long window, int x, int y) {
  Window child = 0;
  int root_x = 0, root_y = 0;
  // Fake motion takes root coordinates, so the window position is translated first. A window at
  // (100, 50) turns (10, 10) into (110, 60).
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &root_x, &root_y, &child);
  move_to(root_x, root_y);
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
}

void XTestInput::key(const std::string& name, bool down) {
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(name.c_str()));
  XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
  XSync(display_, False);
}

void XTestInput::move_to(int x, int y) {
  // Screen -1 means the one the pointer is on.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XTestInput::tap(unsigned long window, const std::string& name) {
  XSetInputFocus(display_, window, RevertToParent, CurrentTime);
  XSync(display_, False);
  // Gives the client time to notice the focus change before the key arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  key(name, true);
  key(name, false);
}

// Leaves the keyboard focus alone; only the pointer moves.
void XTestInput::click(unsigned long window, int x, int y) {
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rx, &ry, &child);
  move_to(rx, ry);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void XTestInput::close(unsigned long window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the server delivers the message to the client that created the
  // window.
  XSendEvent(display_, window, False, NoEventMask, &e);
  XSync(display_, False);
}

// Looks only at direct children of the root, so a window placed inside a window manager's frame is
// not found. XQueryTree lists them from bottom to top, which makes the lowest match win. A window
// that vanishes during the search fails its attribute query and is passed over.
unsigned long XTestInput::find_window(const std::string& title, unsigned long skip) {
  Window root = DefaultRootWindow(display_), parent, *children = nullptr;
  unsigned n = 0;
  Window found = 0;
  const Atom net_name = XInternAtom(display_, "_NET_WM_NAME", False);
  if (!XQueryTree(display_, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n && !found; i++) {
    XWindowAttributes a;
    if (children[i] == skip || !XGetWindowAttributes(display_, children[i], &a) ||
        a.map_state != IsViewable)
      continue;
    std::string name = text_property(display_, children[i], net_name);
    if (name.empty()) name = text_property(display_, children[i], XA_WM_NAME);
    if (name == title) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

void XTestInput::type(const std::vector<std::string>& keys) {
  for (const std::string& k : keys) {
    if (!k.empty() && k[0] == '=') {
      // Latin-1 characters have keysyms equal to their codes, so each byte serves as one. "=Ab"
      // types A, then b.
      for (size_t i = 1; i < k.size(); ++i) key_sym(static_cast<unsigned char>(k[i]), false);
      continue;
    }
    const bool shift = k.rfind("shift+", 0) == 0;
    key_sym(XStringToKeysym(k.c_str() + (shift ? 6 : 0)), shift);
  }
}

void XTestInput::key_sym(unsigned long sym, bool shift) {
  const KeyCode code = XKeysymToKeycode(display_, sym);
  // If the key's unshifted symbol is a different one, Shift is added: on a US layout the key for
  // "A" gives "a" alone. Shift goes down before the key and up after it, so it does not stay held
  // for the next one.
  if (!shift && XkbKeycodeToKeysym(display_, code, 0, 0) != sym) shift = true;
  const KeyCode shift_code = XKeysymToKeycode(display_, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(display_, shift_code, True, 0);
  XTestFakeKeyEvent(display_, code, True, 0);
  XTestFakeKeyEvent(display_, code, False, 0);
  if (shift) XTestFakeKeyEvent(display_, shift_code, False, 0);
  XSync(display_, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

unsigned long XTestInput::root() const { return DefaultRootWindow(display_); }

// Width and height are set only on success, so test the result for empty before using them. Each
// pixel is unpacked as 8-bit red, green and blue from the top down, which fits a 24-bit TrueColor
// window: 0x102030 becomes the bytes 10, 20, 30 with alpha 255.
std::vector<uint32_t> XTestInput::screenshot(unsigned long window, const std::string& png_path,
                                             int* width, int* height) {
  std::vector<uint32_t> px;
  XWindowAttributes a;
  if (!XGetWindowAttributes(display_, window, &a)) return px;
  XImage* img = XGetImage(display_, window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (!img) return px;
  std::vector<uint8_t> rgba(static_cast<size_t>(a.width) * a.height * 4);
  px.reserve(static_cast<size_t>(a.width) * a.height);
  for (int y = 0; y < a.height; y++) {
    for (int x = 0; x < a.width; x++) {
      const unsigned long p = XGetPixel(img, x, y);
      uint8_t* o = &rgba[(static_cast<size_t>(y) * a.width + x) * 4];
      o[0] = (p >> 16) & 0xFF;
      o[1] = (p >> 8) & 0xFF;
      o[2] = p & 0xFF;
      o[3] = 255;
      px.push_back(static_cast<uint32_t>(p & 0xFFFFFF));
    }
  }
  XDestroyImage(img);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(png_path).parent_path(), ec);
  stbi_write_png(png_path.c_str(), a.width, a.height, 4, rgba.data(), a.width * 4);
  *width = a.width;
  *height = a.height;
  return px;
}

}  // namespace testkit
