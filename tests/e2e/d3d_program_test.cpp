// The title's Direct3D program through the real game program under its own
// Xvfb, on the NV2A renderer's device with validation: the pictures the
// presenter shows (its captures) against pictures computed from the first
// four scenes' own values, the window against those captures, the recording
// back end (with and without its render thread) against direct drawing, a
// second run on the same shader cache, and the window's close.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/d3d_run.h"
#include "tests/e2e/d3d_scene_maths.h"
#include "tests/kit/temp_dir.h"
#include "tests/kit/xtest_input.h"
#include "tests/title/title_d3d_program_scenes.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_d3d_scenes_3d.h"

namespace {

using namespace d3d_e2e;

// What a frame of the program shows at a pixel, and how far the GPU may be
// from it; unchecked where the scene makes no exact promise (within a pixel
// of a slanted edge).
struct Want {
  bool checked = true;
  uint32_t rgb = 0;
  int tolerance = 0;
};

bool In(uint32_t x, uint32_t y, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
  return x >= x0 && x < x1 && y >= y0 && y < y1;
}
bool In(uint32_t x, uint32_t y, const TitleD3dProgramRect& r) { return In(x, y, r.x0, r.y0, r.x1, r.y1); }

// Scene 1: the two textured quads, 16 pixels a texel, over the frame's
// clear colour.
Want Scene1(uint32_t frame, uint32_t x, uint32_t y) {
  Want w{true, kTitleD3dProgramClear1[frame] & 0xFFFFFF, 0};
  if (const TitleD3dProgramRect& r = kTitleD3dProgramSwizzled; In(x, y, r)) {
    w.rgb = title_d3d_texel((x - r.x0) * 8 / (r.x1 - r.x0), (y - r.y0) * 8 / (r.y1 - r.y0)) & 0xFFFFFF;
  } else if (const TitleD3dProgramRect& d = kTitleD3dProgramDxt1; In(x, y, d)) {
    // One 5:6:5 colour per 4 x 4 block, in swizzled block order.
    const uint32_t tx = (x - d.x0) * 8 / (d.x1 - d.x0), ty = (y - d.y0) * 8 / (d.y1 - d.y0);
    const uint16_t c = kTitleD3dDxt1[tx / 4 + 2 * (ty / 4)];
    auto expand = [](uint32_t v, int bits) { return (v << (8 - bits)) | (v >> (2 * bits - 8)); };
    w.rgb = expand(c >> 11, 5) << 16 | expand((c >> 5) & 0x3F, 6) << 8 | expand(c & 0x1F, 5);
  }
  return w;
}

// Scene 2: the 3D scenes' lit triangle, the lower-left half of its viewport,
// whose edges pass through pixel centres.
Want Scene2(uint32_t x, uint32_t y) {
  Want w{true, kTitleD3dProgramClear2 & 0xFFFFFF, 0};
  const TitleD3d3Viewport& v = kTitleD3d3Lit;
  if (!In(x, y, v.x - 1, v.y - 1, v.x + v.width + 1, v.y + v.height + 1)) return w;
  const double lx = double(x) - v.x, ly = double(y) - v.y;
  if (std::abs(lx - ly) < 1.5 || std::abs(lx) < 0.75 || std::abs(ly - v.height) < 0.75) w.checked = false;
  if (lx > 0 && lx < ly && ly < v.height) {
    w.rgb = LitColour();
    w.tolerance = 2;
  }
  return w;
}

// Scene 3's combiner for the texel under the pixel: r0 = t0 x v0, then
// r0 + c0, where the vertex program made v0 the diffuse colour times its
// constant.
uint32_t Scene3Colour(uint32_t tx, uint32_t ty) {
  const uint32_t texel = title_d3d_texel(tx, ty);
  double c[3];
  for (int i = 0; i < 3; ++i) {
    const double v0 = Channel(kTitleD3dProgramTriangle.argb, i) * kTitleD3dProgramVsScale[i];
    c[i] = std::min(Channel(texel, i) * v0, 1.0) + kTitleD3dProgramPsConstant[i];
  }
  return Rgb(c);
}

// Scene 3: the programmable triangle, its right angle at the top left, its
// legs on pixel edges.
Want Scene3(uint32_t x, uint32_t y) {
  Want w{true, kTitleD3dProgramClear3 & 0xFFFFFF, 0};
  const TitleD3dProgramTriangle& t = kTitleD3dProgramTriangle;
  if (!In(x, y, t.x0, t.y0, t.x0 + t.side, t.y0 + t.side)) return w;
  const double lx = double(x) + 0.5 - t.x0, ly = double(y) + 0.5 - t.y0;
  if (std::abs(lx + ly - t.side) < 1.5) w.checked = false;
  if (lx + ly < t.side) {
    w.rgb = Scene3Colour((x - t.x0) * 8 / t.side, (y - t.y0) * 8 / t.side);
    w.tolerance = 2;
  }
  return w;
}

// Scene 4: the small target drawn and sampled (its left half the small
// quad's colour, two pixels a texel), and the shadow map's two quads, of
// which only the right one's reference passes the game's LESS.
Want Scene4(uint32_t x, uint32_t y) {
  Want w{true, kTitleD3dProgramClear4 & 0xFFFFFF, 0};
  const TitleD3dQuad& q = kTitleD3dQuads[TD3S_FROM_TARGET];
  const TitleD3dQuad& left = kTitleD3dQuads[TD3S_SMALL_QUAD];
  if (In(x, y, q.x0, q.y0, q.x1, q.y1)) {
    const uint32_t tx = (x - q.x0) * TD3S_SMALL_SIDE / (q.x1 - q.x0);
    w.rgb = (tx >= left.x0 && tx < left.x1 ? left.argb : TD3S_SMALL_CLEAR) & 0xFFFFFF;
  } else if (In(x, y, kTitleD3d3ShadowX, kTitleD3d3ShadowY, kTitleD3d3ShadowX + 32, kTitleD3d3ShadowY + 16)) {
    w.rgb = x >= kTitleD3d3ShadowX + 16 ? 0xFFFFFF : 0;
  }
  return w;
}

struct SceneFrame {
  uint32_t scene, frame;
};
const SceneFrame kFrames[] = {{1, 0}, {1, 1}, {2, 0}, {3, 0}, {4, 0}};

Want Expected(const SceneFrame& f, uint32_t x, uint32_t y) {
  switch (f.scene) {
    case 1: return Scene1(f.frame, x, y);
    case 2: return Scene2(x, y);
    case 3: return Scene3(x, y);
    default: return Scene4(x, y);
  }
}

// Pixels of `p` off the frame's promise (the first few reported in `why`).
uint32_t Wrong(const Picture& p, const SceneFrame& f, std::string* why) {
  if (p.width != TD3S_WIDTH || p.height != TD3S_HEIGHT) return p.width * p.height + 1;
  uint32_t wrong = 0;
  for (uint32_t y = 0; y < p.height; ++y)
    for (uint32_t x = 0; x < p.width; ++x) {
      const Want w = Expected(f, x, y);
      if (!w.checked || Near(p.at(x, y), w.rgb, w.tolerance)) continue;
      if (why && wrong < 6) {
        char line[96];
        std::snprintf(line, sizeof line, "  at %u, %u: %06X instead of %06X\n", x, y, p.at(x, y), w.rgb);
        *why += line;
      }
      ++wrong;
    }
  return wrong;
}

// One run of the program until the window is closed: the log, the exit
// status, the pictures the presenter showed (each run of equal captures
// once) and what the test looked at while the program stayed.
struct ProgramRun {
  std::string error, out;
  int status = -1;
  std::vector<std::string> shown;  // the captures' bytes
  std::vector<Picture> pictures;  // the same, read
  long long spirv_bytes = -1;  // the shader cache's SPIR-V file once the program ended
};

// The program in `thread` mode ("0" direct, "capture", "1" threaded), its
// shader cache under `cache`; `while_up` runs once the title is done. The
// pictures shown are kept beside the test for a look, named after `label`.
ProgramRun RunProgram(const std::string& label, const std::string& thread, const fs::path& cache,
                      const std::function<void(ScenesRun&, const fs::path&)>& while_up = {}) {
  ProgramRun result;
  testkit::TempDir captures_dir;
  const fs::path captures = captures_dir.path();
  ScenesRun run("d3d-program", kQualities[0],
                {"VXM_D3D_THREAD=" + thread, "NV2A_CAPTURE=" + (captures / "c_").string(), "NV2A_CAPTURE_EVERY=1",
                 "XDG_CACHE_HOME=" + cache.string()},
                "d3d", {"d3d-program-hold-long"});
  result.error = run.error();
  if (run.program() == nullptr) return result;
  if (result.error.empty()) {
    if (while_up) while_up(run, captures);
    testkit::XTestInput input(run.display());
    const unsigned long window = input.ok() ? input.find_window("Vexmoor") : 0;
    if (window == 0) result.error = "no window to close";
    else input.close(window);
  }
  result.status = run.program()->finish(60);
  result.out = run.out_now();
  for (const fs::path& p : PpmFiles(captures)) {
    std::string bytes = read_file(p);
    if (!result.shown.empty() && result.shown.back() == bytes) continue;
    fs::copy_file(p, fs::path(VXM_SHOT_DIR) / ("d3d-program-" + label + "-" + p.filename().string()),
                  fs::copy_options::overwrite_existing);
    result.shown.push_back(std::move(bytes));
    result.pictures.push_back(ReadPpm(p));
  }
  std::error_code ec;
  const auto bytes = fs::file_size(cache / "Vexmoor" / "shaders" / "d3d" / "spirv.bin", ec);
  if (!ec) result.spirv_bytes = static_cast<long long>(bytes);
  return result;
}

// Where each of the first four scenes' frames is among the pictures shown
// (-1: none matched); `why` tells what the nearest picture got wrong.
std::vector<int> FindFrames(const ProgramRun& r, std::string* why) {
  std::vector<int> at;
  size_t from = 0;
  for (const SceneFrame& f : kFrames) {
    int found = -1;
    uint32_t best = ~0u;
    std::string best_why;
    for (size_t i = from; i < r.pictures.size() && found < 0; ++i) {
      std::string w;
      const uint32_t wrong = Wrong(r.pictures[i], f, &w);
      if (wrong == 0) found = int(i);
      else if (wrong < best) best = wrong, best_why = w;
    }
    if (found < 0)
      *why += "scene " + std::to_string(f.scene) + " frame " + std::to_string(f.frame) + " not shown; nearest:\n" +
              best_why;
    else from = size_t(found) + 1;
    at.push_back(found);
  }
  return at;
}

// The pictures from the program's first frame on.
std::vector<std::string> FromFirstFrame(const ProgramRun& r) {
  for (size_t i = 0; i < r.pictures.size(); ++i)
    if (Wrong(r.pictures[i], kFrames[0], nullptr) == 0)
      return {r.shown.begin() + long(i), r.shown.end()};
  return {};
}

struct WindowCheck {
  std::string error;
  uint32_t compared = 0, wrong = 0, area = 0;
};

// The window's pixels against the newest capture scaled into the letterbox
// rectangle, where the capture is flat around the pixel it scales from (the
// presenter's filter mixes neighbours) and away from the rectangle's edges.
WindowCheck CompareWindow(ScenesRun& run, const fs::path& captures) {
  WindowCheck c;
  testkit::XTestInput input(run.display());
  const unsigned long window = input.ok() ? input.find_window("Vexmoor") : 0;
  if (window == 0) {
    c.error = "no window";
    return c;
  }
  for (int tries = 0; tries < 20; ++tries) {
    usleep(500000);
    int sw = 0, sh = 0;
    const std::vector<uint32_t> screen =
        input.screenshot(window, (fs::path(VXM_SHOT_DIR) / "d3d-program-window.png").string(), &sw, &sh);
    const std::vector<fs::path> caps = PpmFiles(captures);
    if (sw <= 0 || sh <= 0 || caps.empty()) {
      c.error = "window " + std::to_string(sw) + " x " + std::to_string(sh) + ", captures " + std::to_string(caps.size());
      continue;
    }
    const Picture p = ReadPpm(caps.back());
    if (p.width != TD3S_WIDTH || p.height != TD3S_HEIGHT) continue;
    // The letterbox rectangle at the settings' 4:3, centred.
    const uint32_t ww = uint32_t(sw), wh = uint32_t(sh);
    const uint32_t rh = std::min(wh, ww * 3 / 4), rw = rh * 4 / 3;
    const uint32_t rx = (ww - rw) / 2, ry = (wh - rh) / 2;
    c = {};
    c.area = rw * rh;
    for (uint32_t y = ry + 2; y + 2 < ry + rh; ++y)
      for (uint32_t x = rx + 2; x + 2 < rx + rw; ++x) {
        const uint32_t px = (2 * (x - rx) + 1) * p.width / (2 * rw), py = (2 * (y - ry) + 1) * p.height / (2 * rh);
        if (px == 0 || py == 0 || px + 1 >= p.width || py + 1 >= p.height) continue;
        const uint32_t centre = p.at(px, py);
        bool flat = true;
        for (int dy = -1; dy <= 1 && flat; ++dy)
          for (int dx = -1; dx <= 1 && flat; ++dx) flat = Near(p.at(px + dx, py + dy), centre, 0);
        if (!flat) continue;
        ++c.compared;
        c.wrong += !Near(screen[size_t(y) * ww + x] & 0xFFFFFF, centre, 2);
      }
    if (c.wrong == 0) break;
  }
  return c;
}

// Each run ends at the window's close: it must have gone through without
// validation messages, failed Vulkan calls or shaders, the title must have
// finished, and the close must end the program with status 0.
void ExpectClean(const ProgramRun& r) {
  ASSERT_EQ(r.error, "") << r.out;
  EXPECT_EQ(RunFailure(r.out), "") << r.out;
  EXPECT_NE(r.out.find("[GUEST] d3d program: done"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nWindow closed.\n"), std::string::npos) << r.out;
  ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.out;
}

// Guards against the interception or the back end bending what the first
// four scenes draw (swizzled and DXT1 textures through a vertex program and
// a combiner, the lit and fogged triangle, the programmable triangle with
// its constants, a target sampled as a texture and the shadow compare, each
// frame shown by the presenter in order), and against the window showing
// something else than the presenter's picture in its letterbox rectangle.
TEST(D3dProgram, DirectDrawingShowsTheScenesMathsInTheWindow) {
  testkit::TempDir cache;
  WindowCheck window;
  const ProgramRun r = RunProgram("direct", "0", cache.path(), [&](ScenesRun& run, const fs::path& captures) {
    window = CompareWindow(run, captures);
  });
  ExpectClean(r);
  std::string why;
  for (int i : FindFrames(r, &why)) EXPECT_GE(i, 0) << why;
  ASSERT_EQ(window.error, "");
  EXPECT_GT(window.compared, window.area / 4);
  EXPECT_EQ(window.wrong, 0u) << "of " << window.compared << " pixels off by more than 2";
}

// Guards against the recording back end drawing differently from direct
// drawing: every picture of the program, byte for byte, with and without the
// render thread.
TEST(D3dProgram, RecordingShowsTheSamePicturesAsDirectDrawing) {
  testkit::TempDir direct_cache;
  const ProgramRun direct_run = RunProgram("recorded-direct", "0", direct_cache.path());
  ExpectClean(direct_run);
  const std::vector<std::string> direct = FromFirstFrame(direct_run);
  ASSERT_FALSE(direct.empty());
  for (const char* mode : {"capture", "1"}) {
    SCOPED_TRACE(mode);
    testkit::TempDir cache;
    const ProgramRun r = RunProgram(std::string("recorded-") + mode, mode, cache.path());
    ExpectClean(r);
    const std::vector<std::string> recorded = FromFirstFrame(r);
    ASSERT_EQ(recorded.size(), direct.size());
    for (size_t i = 0; i < direct.size(); ++i) EXPECT_TRUE(recorded[i] == direct[i]) << "picture " << i;
  }
}

// Guards against the shader cache missing what the first run made: the
// second run on the same cache compiles nothing and shows the same pictures.
TEST(D3dProgram, SecondRunOnTheSameCacheCompilesNothing) {
  testkit::TempDir cache;
  const ProgramRun first = RunProgram("cache-first", "0", cache.path());
  ExpectClean(first);
  const ProgramRun second = RunProgram("cache-second", "0", cache.path());
  ExpectClean(second);
  ASSERT_GT(first.spirv_bytes, 0);
  EXPECT_EQ(second.spirv_bytes, first.spirv_bytes);
  const std::vector<std::string> a = FromFirstFrame(first), b = FromFirstFrame(second);
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(b.size(), a.size());
  for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i] == b[i]) << "picture " << i;
}

}  // namespace
