// Test kit: keyboard and pointer input through XTest into a private X server
// (XvfbServer), as a player's hands would give it, window lookup by title and
// screenshots. Links X11, Xtst and stb; a test that uses it compiles
// xtest_input.cpp itself so the rest of the kit stays free of X.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace testkit {

class XTestInput {
 public:
  explicit XTestInput(const std::string& display);
  ~XTestInput();
  XTestInput(const XTestInput&) = delete;
  XTestInput& operator=(const XTestInput&) = delete;
  bool ok() const { return display_ != nullptr; }

  // Keyboard focus to the window, the pointer to (x, y) inside it.
  void focus(unsigned long window, int x, int y);
  // A key by its X keysym name ("Return", "a", "KP_4", "Shift_L").
  void key(const std::string& name, bool down);
  // The pointer to screen position (x, y).
  void move_to(int x, int y);
  // A key pressed and released after focusing the window.
  void tap(unsigned long window, const std::string& name);
  // A left click at window position (x, y).
  void click(unsigned long window, int x, int y);
  // Asks the window to close as a window manager would (WM_DELETE_WINDOW).
  void close(unsigned long window);

  // Types into the focused window: each entry is a key name ("Tab", "space",
  // "shift+Tab") or, with a leading '=', literal text.
  void type(const std::vector<std::string>& keys);
  unsigned long root() const;

  // The viewable top-level window with that title (_NET_WM_NAME, else
  // WM_NAME) other than skip, or 0.
  unsigned long find_window(const std::string& title, unsigned long skip = 0);
  // The window's pixels as 0xRRGGBB, row by row, also written as a PNG at
  // png_path (folders made); empty when the window cannot be read.
  std::vector<uint32_t> screenshot(unsigned long window, const std::string& png_path, int* width,
                                   int* height);
  Display* display() const { return display_; }

 private:
  void key_sym(unsigned long sym, bool shift);
  Display* display_ = nullptr;
};

}  // namespace testkit
