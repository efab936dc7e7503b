// The game program drawing the test title's Direct3D scenes under its own
// Xvfb on lavapipe with validation, and what the tests read of such a run:
// the back end's frame dumps as pictures, the log, the guest's values.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "tests/e2e/e2e_util.h"
#include "tests/kit/xvfb.h"

namespace d3d_e2e {

using namespace arcade_e2e;
using e2e::read_file;

struct Picture {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgb;
  uint32_t at(uint32_t x, uint32_t y) const {
    const uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
    return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
  }
};

// A binary PPM as the frame dump writes it; empty when it is not one.
inline Picture ReadPpm(const fs::path& path) {
  Picture p;
  const std::string data = read_file(path);
  unsigned w = 0, h = 0, max = 0;
  int used = 0;
  if (std::sscanf(data.c_str(), "P6 %u %u %u%n", &w, &h, &max, &used) != 3 || max != 255) return p;
  const size_t bytes = size_t(w) * h * 3;
  if (data.size() < size_t(used) + 1 + bytes) return p;
  p.width = w;
  p.height = h;
  p.rgb.assign(data.begin() + used + 1, data.begin() + used + 1 + long(bytes));
  return p;
}

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

struct Quality {
  const char* name;
  uint32_t scale, samples;
};
inline const Quality kQualities[] = {{"scale1", 1, 1}, {"scale2", 2, 1}, {"msaa4", 1, 4}};

// The pictures (".ppm") in `folder`, by name: frame dumps and captures, whose
// names count up.
inline std::vector<fs::path> PpmFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".ppm") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

// The game program with the title's scenes of `flag` (and the flag files
// `more_flags`) at quality `q` under its own Xvfb, on the shared device with
// validation, `more_settings` lines added to the player's settings; the
// title stays once done, so the test reads the log and the frame dumps, then
// ends the program. `during` runs once the program has started, before the
// wait for the title's end (a test answering the title as it goes).
class ScenesRun {
 public:
  ScenesRun(const std::string& flag, const Quality& q, const std::vector<std::string>& more_env = {},
            const std::string& renderer = "d3d", const std::vector<std::string>& more_flags = {},
            const std::string& more_settings = "", const std::function<void(ScenesRun&)>& during = {})
      : x_("1024x768x24"), f_({"Vexmoor"}) {
    if (!x_.ok() || f_.game.empty()) {
      error_ = x_.ok() ? "no game folder" : x_.error();
      return;
    }
    f_.flag(flag, true);
    for (const std::string& more : more_flags) f_.flag(more, true);
    f_.flag("linger", true);
    // The quality as the player sets it; point sampling as the scenes ask (no
    // forced anisotropic filtering).
    std::ofstream(f_.root / "config" / "settings.ini")
        << "aspect = 4:3\ntexture_filter = original\nrender_scale = " << q.scale << "\nmsaa = " << q.samples << "\n"
        << more_settings;
    dump_ = f_.root / "dump";
    fs::create_directories(dump_);
    std::vector<std::string> env = {"VXM_RENDERER=" + renderer,  "NV2A_VK_VALIDATION=1",
                                    "VXM_D3D_DUMP=" + dump_.string(), "VXM_D3D_SYNC_COMPILE=1",
                                    "VXM_D3D_SHADOW_HALF_TEXEL=0",   "VXM_D3D_NO_QUADSNAP=1"};
    env.insert(env.end(), more_env.begin(), more_env.end());
    r_ = std::make_unique<Program>(f_, f_.program("Vexmoor"), windowed(f_, x_.display(), env));
    if (during) during(*this);
    if (!r_->wait_for("[GUEST] title: staying until the program ends", 300)) error_ = "the title did not finish";
    out_ = r_->out();
  }
  // Empty when the run went through.
  const std::string& error() const { return error_; }
  const std::string& out() const { return out_; }
  // What the program printed until now.
  std::string out_now() const { return r_ ? r_->out() : out_; }
  const Folders& folders() const { return f_; }
  std::string display() const { return x_.display(); }
  // The running program (null when it could not start).
  Program* program() const { return r_.get(); }
  // The frame dumps in the order presented.
  std::vector<fs::path> frames() const { return PpmFiles(dump_); }

 private:
  testkit::XvfbServer x_;
  Folders f_;
  fs::path dump_;
  std::unique_ptr<Program> r_;
  std::string out_, error_;
};

// The first line of `out` that fails a run of the game program on the
// shared device: a validation message, a "[D3D] vulkan: ... failed" line or
// a "shader failed" line; empty when there is none.
inline std::string RunFailure(const std::string& out) {
  if (std::string v = e2e::validation_failure(out); !v.empty()) return v;
  for (size_t at = 0; at < out.size();) {
    const size_t end = std::min(out.find('\n', at), out.size());
    const std::string line = out.substr(at, end - at);
    if ((line.rfind("[D3D] vulkan: ", 0) == 0 && line.find(" failed") != std::string::npos) ||
        line.find("shader failed") != std::string::npos)
      return line;
    at = end + 1;
  }
  return "";
}

// A frame dump kept beside the test for a look, and read.
inline Picture KeepAndRead(const fs::path& path, const std::string& name) {
  fs::copy_file(path, fs::path(VXM_SHOT_DIR) / name, fs::copy_options::overwrite_existing);
  return ReadPpm(path);
}


}  // namespace d3d_e2e
