// The presenter's window in a private Xvfb, for tests that show pictures
// through the real presenter and read them back from its capture files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "nv2a/vulkan/nv2a_vk.h"
#include "tests/kit/temp_dir.h"
#include "tests/kit/xvfb.h"

namespace vt {

// Starts `x` and opens a 640 x 480 (4:3) window on it; every picture the
// presenter shows is captured as `dir`/capNNN.ppm.
inline void OpenPresenterWindow(const testkit::TempDir& dir, const char* title,
                                std::unique_ptr<testkit::XvfbServer>& x) {
  // Read once by the presenter, at its first present.
  setenv("NV2A_CAPTURE", (dir / "cap").c_str(), 1);
  setenv("NV2A_CAPTURE_EVERY", "1", 1);
  x = std::make_unique<testkit::XvfbServer>("1280x1024x24");
  ASSERT_TRUE(x->ok()) << x->error();
  setenv("DISPLAY", x->display().c_str(), 1);
  setenv("SDL_VIDEODRIVER", "x11", 1);
  ASSERT_EQ(nv2a_window_create(title, 640, 480, 0, 0, 4.0 / 3.0), 0);
}

}  // namespace vt
