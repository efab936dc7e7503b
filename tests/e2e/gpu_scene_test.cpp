// The test title's drawing scene through the game program, twice per
// variant: the NV2A renderer drawing on lavapipe in a window under a private
// Xvfb (validation with synchronization validation on), and the CPU executor
// with the model off. The surface files the title writes must agree, and on
// screen the window, the display capture and the surface must agree too;
// and the windowed program's own exit once the game returns must be clean.
// Pictures are kept beside the test.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "nv2a/device/nv2a_vsh.h"
#include "tests/e2e/e2e_util.h"
#include "tests/kit/xtest_input.h"
#include "tests/kit/xvfb.h"
#include "tests/title/title_gpu.h"

namespace {

using namespace arcade_e2e;
using e2e::guest_value;
using e2e::read_file;

constexpr uint32_t W = TITLE_SCENE_WIDTH, H = TITLE_SCENE_HEIGHT;
constexpr int RUN_TIMEOUT_S = 300;  // lavapipe with validation, under a loaded machine

struct SceneRun {
  std::string out;
  std::vector<uint32_t> surface;  // A8R8G8B8, rows from the top; empty when missing
  long long report = -1;
  long long vblanks = -1;  // acknowledged by the title's interrupt routine
};

std::vector<uint32_t> words_of(const std::string& bytes) {
  std::vector<uint32_t> px;
  if (bytes.size() != size_t(W) * H * 4) return px;
  px.resize(size_t(W) * H);
  memcpy(px.data(), bytes.data(), bytes.size());
  return px;
}

void write_ppm(const fs::path& path, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << w << " " << h << "\n255\n";
  for (uint32_t p : px) {
    const char rgb[3] = {char(p >> 16), char(p >> 8), char(p)};
    f.write(rgb, 3);
  }
}

// A binary PPM as 0xRRGGBB words; empty when it is not one.
std::vector<uint32_t> read_ppm(const fs::path& path, uint32_t* w, uint32_t* h) {
  const std::string data = read_file(path);
  unsigned width = 0, height = 0, max = 0;
  int used = 0;
  std::vector<uint32_t> px;
  if (sscanf(data.c_str(), "P6 %u %u %u%n", &width, &height, &max, &used) != 3 || max != 255) return px;
  if (data.size() < size_t(used) + 1 + size_t(width) * height * 3) return px;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data()) + used + 1;
  for (size_t i = 0; i < size_t(width) * height; ++i, p += 3) px.push_back(uint32_t(p[0]) << 16 | p[1] << 8 | p[2]);
  *w = width;
  *h = height;
  return px;
}

bool near(uint32_t a, uint32_t b, uint32_t channels_mask = 0xFFFFFFFF) {
  for (int shift : {0, 8, 16, 24}) {
    if (!((channels_mask >> shift) & 0xFF)) continue;
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > 1) return false;
  }
  return true;
}

// Signed distance of point (x, y) from the line through a and b, in pixels.
double edge_distance(const TitleSceneVertex& a, const TitleSceneVertex& b, double x, double y) {
  const double dx = double(b.x) - a.x, dy = double(b.y) - a.y;
  return ((y - a.y) * dx - (x - a.x) * dy) / std::sqrt(dx * dx + dy * dy);
}

// Where a pixel centre lies against a triangle: inside, outside, or within
// `margin` pixels of one of its edges.
enum class Side { IN, OUT, NEAR };
Side side(const TitleSceneVertex* v, double x, double y, double margin) {
  int positive = 0, negative = 0;
  for (int k = 0; k < 3; ++k) {
    const double d = edge_distance(v[k], v[(k + 1) % 3], x, y);
    if (std::abs(d) < margin) return Side::NEAR;
    positive += d > 0;
    negative += d < 0;
  }
  return positive == 3 || negative == 3 ? Side::IN : Side::OUT;
}

// Pixels whose colour both roads must agree on: at least a pixel from every
// triangle edge and, inside a triangle, a tenth of a texel from every texel
// boundary (texture coordinates map the scene's box onto the texture).
std::vector<uint8_t> interior(const TitleSceneVariant& v, uint32_t* inside) {
  std::vector<uint8_t> mask(size_t(W) * H, 1);
  *inside = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      bool in = false;
      for (uint32_t t = 0; t < v.triangles; ++t) {
        const Side s = side(v.v[t], cx, cy, 1.0);
        if (s == Side::NEAR) mask[y * W + x] = 0;
        in = in || s == Side::IN;
      }
      if (!in || !mask[y * W + x]) continue;
      const double side_texels = TITLE_SCENE_TEXTURE_SIDE;
      const double u = (cx - TITLE_SCENE_BOX[0]) / (TITLE_SCENE_BOX[2] - TITLE_SCENE_BOX[0]) * side_texels;
      const double t = (cy - TITLE_SCENE_BOX[1]) / (TITLE_SCENE_BOX[3] - TITLE_SCENE_BOX[1]) * side_texels;
      if (std::abs(u - std::round(u)) < 0.1 || std::abs(t - std::round(t)) < 0.1) mask[y * W + x] = 0;
      else ++*inside;
    }
  return mask;
}

class Scene {
 public:
  explicit Scene(uint32_t variant) : f_({"Vexmoor"}) {
    if (f_.game.empty()) return;
    f_.flag("gpu-scenario", true);
    f_.flag("gpu-variant-" + std::to_string(variant + 1), true);
  }
  const Folders& folders() const { return f_; }

  // The model off: the kernel's watcher hands the words to the executor.
  SceneRun executor() {
    RunOptions o;
    o.args = {f_.game.string()};
    o.env = {"VXM_RENDERER=none", "RECOMP_PB_EXEC=1", "VXM_SAVE_DIR=" + f_.save.string()};
    Program p(f_, f_.program("Vexmoor"), o);
    const int status = p.finish(RUN_TIMEOUT_S);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.out();
    return collect(p.out());
  }

  // The default renderer with the NV2A draws kept, in a window; the title
  // stays once done and the program is ended here (its own exit is not what
  // this looks at). `more` comes after the test's own switches; `body` runs
  // while the program is still up.
  template <typename Body>
  SceneRun chip(const std::string& display, const std::vector<std::string>& more, Body body) {
    f_.flag("linger", true);
    std::vector<std::string> env = {"NV2A_VK_VALIDATION=1", "VXM_D3D_KEEP_NV2A=1"};
    env.insert(env.end(), more.begin(), more.end());
    Program p(f_, f_.program("Vexmoor"), windowed(f_, display, env));
    EXPECT_TRUE(p.wait_for("[GUEST] gpu scene: done ", RUN_TIMEOUT_S)) << p.out();
    SceneRun r = collect(p.out());
    body(r);
    r.out += p.out();
    EXPECT_EQ(e2e::validation_failure(r.out), "") << r.out;
    return r;
  }
  SceneRun chip(const std::string& display, const std::vector<std::string>& more = {}) {
    return chip(display, more, [](const SceneRun&) {});
  }

  // The same road without "linger": the program ends by itself once the
  // game returns, while the chip may still be drawing and presenting.
  SceneRun chip_to_exit(const std::string& display, int* status) {
    f_.flag("linger", false);
    Program p(f_, f_.program("Vexmoor"), windowed(f_, display, {"NV2A_VK_VALIDATION=1", "VXM_D3D_KEEP_NV2A=1"}));
    *status = p.finish(RUN_TIMEOUT_S);
    return collect(p.out());
  }

 private:
  SceneRun collect(const std::string& out) {
    SceneRun r;
    r.out = out;
    size_t at = 0;
    r.report = guest_value(out, "gpu scene: report value ", at);
    r.vblanks = guest_value(out, "gpu scene: vertical blanks acknowledged ", at);
    const fs::path file = f_.save / "UserData" / "gpu-picture.bin";
    r.surface = words_of(read_file(file));
    fs::remove(file);
    // The next run's program writes the log anew; until it opens it, the
    // old text must not be found.
    fs::remove(f_.root / "run.log");
    return r;
  }

  Folders f_;
};

std::string shot_path(const std::string& name) { return (fs::path(VXM_SHOT_DIR) / name).string(); }

// Guards against a scene whose comparison depends on the rasterisers' edge
// rules: no vertex lies off the sixteenth-pixel grid the chip snaps to, and
// no pixel centre near a triangle comes within 1/256 pixel of its edges,
// where the executor's inclusive edges and the fill rule (or a float
// rounding) could disagree about coverage and so about the pixel count.
TEST(GpuSceneTable, NoPixelCentreOnAnEdge) {
  for (const TitleSceneVariant& v : TITLE_SCENE_VARIANT_TABLE) {
    SCOPED_TRACE(v.name);
    for (uint32_t t = 0; t < v.triangles; ++t) {
      for (const TitleSceneVertex& p : v.v[t]) {
        EXPECT_EQ(p.x * 16, std::floor(p.x * 16));
        EXPECT_EQ(p.y * 16, std::floor(p.y * 16));
        EXPECT_GE(p.x, TITLE_SCENE_BOX[0]);
        EXPECT_LE(p.x, TITLE_SCENE_BOX[2]);
        EXPECT_GE(p.y, TITLE_SCENE_BOX[1]);
        EXPECT_LE(p.y, TITLE_SCENE_BOX[3]);
      }
      const TitleSceneVertex* p = v.v[t];
      const uint32_t x0 = uint32_t(std::min({p[0].x, p[1].x, p[2].x})), x1 = uint32_t(std::max({p[0].x, p[1].x, p[2].x}));
      const uint32_t y0 = uint32_t(std::min({p[0].y, p[1].y, p[2].y})), y1 = uint32_t(std::max({p[0].y, p[1].y, p[2].y}));
      uint32_t near_edge = 0;
      for (uint32_t y = y0; y <= y1; ++y)
        for (uint32_t x = x0; x <= x1; ++x) near_edge += side(p, x + 0.5, y + 0.5, 1.0 / 256) == Side::NEAR;
      EXPECT_EQ(near_edge, 0u) << "triangle " << t;
    }
  }
}

// Guards against the title's vertex program saying something else than the
// pass-through both roads are compared on: the chip's own field table
// decodes each slot as MOV o[out], v[in] with all components, the last final.
// The operands MOV does not read name an input as an assembler leaves them:
// the chip has no source 0, and the generator reports one as unknown.
TEST(GpuSceneTable, ProgramSlotsDecodeAsMoves) {
  for (uint32_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto slot = title_scene_mov(TITLE_SCENE_PROGRAM[i][0], TITLE_SCENE_PROGRAM[i][1], i == 2);
    const struct {
      uint32_t field, value;
    } want[] = {{VSH_FIELD_MAC_OP, 1},
                {VSH_FIELD_ILU_OP, 0},
                {VSH_FIELD_A_MUX, VSH_MUX_INPUT},
                {VSH_FIELD_A_NEGATE, 0},
                {VSH_FIELD_INPUT_INDEX, TITLE_SCENE_PROGRAM[i][0]},
                {VSH_FIELD_A_SWIZZLE_X, 0},
                {VSH_FIELD_A_SWIZZLE_Y, 1},
                {VSH_FIELD_A_SWIZZLE_Z, 2},
                {VSH_FIELD_A_SWIZZLE_W, 3},
                {VSH_FIELD_B_MUX, VSH_MUX_INPUT},
                {VSH_FIELD_C_MUX, VSH_MUX_INPUT},
                {VSH_FIELD_OUT_ORB, 1},
                {VSH_FIELD_OUT_ADDRESS, TITLE_SCENE_PROGRAM[i][1]},
                {VSH_FIELD_OUT_O_MASK, 0xF},
                {VSH_FIELD_OUT_MAC_MASK, 0},
                {VSH_FIELD_OUT_MUX, 0},
                {VSH_FIELD_A0_RELATIVE, 0},
                {VSH_FIELD_FINAL, i == 2 ? 1u : 0u}};
    for (const auto& w : want) EXPECT_EQ(vsh_get_field(slot.data(), w.field), w.value) << "field " << w.field;
  }
}

class GpuScene : public testing::TestWithParam<uint32_t> {};

// Guards against the NV2A renderer and the CPU executor drawing the same
// push-buffer words differently (texture formats and layouts, palette,
// alpha test, blending, depth test, partial clear, the vertex program and
// the combiners, the occlusion count), against a surface the guest cannot
// read back after the chip drew it, and against validation messages.
TEST_P(GpuScene, ChipAndExecutorDrawTheSamePicture) {
  const TitleSceneVariant& v = TITLE_SCENE_VARIANT_TABLE[GetParam()];
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Scene scene(GetParam());
  ASSERT_FALSE(scene.folders().game.empty());
  const SceneRun cpu = scene.executor();
  const SceneRun gpu = scene.chip(x.display());
  ASSERT_EQ(cpu.surface.size(), size_t(W) * H) << cpu.out;
  ASSERT_EQ(gpu.surface.size(), size_t(W) * H) << gpu.out;
  write_ppm(shot_path(std::string("gpu-scene-") + v.name + "-executor.ppm"), cpu.surface, W, H);
  write_ppm(shot_path(std::string("gpu-scene-") + v.name + "-chip.ppm"), gpu.surface, W, H);

  uint32_t inside = 0;
  const std::vector<uint8_t> mask = interior(v, &inside);
  uint32_t compared = 0, wrong = 0, drawn = 0;
  for (size_t i = 0; i < mask.size(); ++i) {
    if (!mask[i]) continue;
    ++compared;
    drawn += cpu.surface[i] != TITLE_SCENE_CLEAR && cpu.surface[i] != TITLE_SCENE_PARTIAL_CLEAR;
    if (!near(gpu.surface[i], cpu.surface[i]) && wrong++ < 8)
      ADD_FAILURE() << "at " << i % W << ", " << i / W << ": chip " << std::hex << gpu.surface[i] << ", executor "
                    << cpu.surface[i];
  }
  EXPECT_EQ(wrong, 0u) << "of " << compared;
  // The triangles did draw (the alpha test drops every other texel).
  EXPECT_GT(drawn, inside / 3) << "of " << inside;
  if (v.partial_clear) {
    EXPECT_EQ(cpu.surface[(H - 1) * W + W - 1], TITLE_SCENE_PARTIAL_CLEAR);
    EXPECT_EQ(cpu.surface[0], TITLE_SCENE_CLEAR);
  }

  EXPECT_EQ(gpu.report, cpu.report) << gpu.out;
  // The chip's vertical blanks reach the title's routine; the executor has none.
  EXPECT_GE(gpu.vblanks, 1) << gpu.out;
  EXPECT_EQ(cpu.vblanks, 0) << cpu.out;
  if (v.count_second) EXPECT_GT(cpu.report, 1000) << cpu.out;
  else EXPECT_EQ(cpu.report, 0) << cpu.out;
}

INSTANTIATE_TEST_SUITE_P(Variants, GpuScene, testing::Range(0u, uint32_t{TITLE_SCENE_VARIANTS}),
                         [](const auto& info) { return std::string(TITLE_SCENE_VARIANT_TABLE[info.param].name); });

// Guards against the eager download at the flip and the lazy download at
// the guest's first read of the surface giving different pictures.
TEST(GpuSceneDownload, EagerEqualsLazy) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Scene scene(0);
  ASSERT_FALSE(scene.folders().game.empty());
  const SceneRun lazy = scene.chip(x.display());
  const SceneRun eager = scene.chip(x.display(), {"NV2A_LAZY_DOWNLOAD=0"});
  ASSERT_EQ(lazy.surface.size(), size_t(W) * H) << lazy.out;
  EXPECT_TRUE(lazy.surface == eager.surface) << eager.out;
}

// Guards against the exit after "Game returned." crashing: exit() runs the
// Vulkan loader's, driver's and validation layer's exit destructors while the
// FIFO thread was still rendering the display and presenting into them (one
// run in a few crashed). Several runs, as the crash depends on timing.
TEST(GpuSceneExit, EndsCleanlyWhenTheGameReturns) {
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Scene scene(0);
  ASSERT_FALSE(scene.folders().game.empty());
  for (int run = 0; run < 16; ++run) {
    SCOPED_TRACE(run);
    int status = -1;
    const SceneRun r = scene.chip_to_exit(x.display(), &status);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << r.out;
    ASSERT_EQ(WEXITSTATUS(status), 0) << r.out;
    EXPECT_NE(r.out.find("[GUEST] gpu scene: done "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nGame returned.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[CRASH]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("nv2a: exit with"), std::string::npos) << r.out;
    // What the title feeds the shader generators is well formed.
    EXPECT_EQ(r.out.find("Unknown vs param"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Unknown zeta surface format"), std::string::npos) << r.out;
    ASSERT_EQ(e2e::validation_failure(r.out), "") << r.out;
  }
}

// The program's smallest 4:3 window; the picture fills it.
constexpr uint32_t SCREEN_W = 960, SCREEN_H = 720;

// Window pixels against the picture they show, scaled by 3/2: each is
// compared with the picture's pixel under its centre where that pixel's
// neighbours are within one of it (the presenter's filter may mix them).
void compare_scaled(const std::vector<uint32_t>& screen, const std::vector<uint32_t>& picture, uint32_t* compared,
                    uint32_t* wrong) {
  *compared = *wrong = 0;
  for (uint32_t y = 0; y < SCREEN_H; ++y)
    for (uint32_t x = 0; x < SCREEN_W; ++x) {
      const uint32_t px = (2 * x + 1) * W / (2 * SCREEN_W), py = (2 * y + 1) * H / (2 * SCREEN_H);
      if (px == 0 || py == 0 || px + 1 >= W || py + 1 >= H) continue;
      const uint32_t centre = picture[py * W + px];
      bool flat = true;
      for (int dy = -1; dy <= 1 && flat; ++dy)
        for (int dx = -1; dx <= 1 && flat; ++dx) flat = near(picture[(py + dy) * W + px + dx], centre, 0xFFFFFF);
      if (!flat) continue;
      ++*compared;
      *wrong += !near(screen[size_t(y) * SCREEN_W + x], centre, 0xFFFFFF);
    }
}

struct ScreenCase {
  const char* name;
  bool gamma;
};
const ScreenCase kScreenCases[] = {{"identity", false}, {"gamma", true}};

class GpuSceneOnScreen : public testing::TestWithParam<ScreenCase> {};

// Guards against the display road losing or bending the picture: the
// display image the capture writes equals the 640 x 480 surface the guest
// read, and the window at 4:3 shows it, both through the DAC palette's ramp
// when the title wrote one.
TEST_P(GpuSceneOnScreen, ScreenshotEqualsCaptureAndSurface) {
  const ScreenCase& c = GetParam();
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Scene scene(0);
  const Folders& f = scene.folders();
  ASSERT_FALSE(f.game.empty());
  if (c.gamma) f.flag("gpu-gamma", true);
  std::ofstream(f.root / "config" / "settings.ini") << "aspect = 4:3\nwindow = 960x720\n";
  const fs::path captures = f.root / "capture";
  fs::create_directories(captures);
  const std::string prefix = (captures / "display_").string();
  scene.chip(
      x.display(), {"NV2A_CAPTURE=" + prefix, "NV2A_CAPTURE_EVERY=15"}, [&](const SceneRun& r) {
        ASSERT_EQ(r.surface.size(), size_t(W) * H) << r.out;
        std::vector<uint32_t> want(r.surface.size());
        for (size_t i = 0; i < want.size(); ++i) {
          const uint32_t p = r.surface[i];
          want[i] = c.gamma ? title_scene_gamma(p >> 16 & 0xFF) << 16 | title_scene_gamma(p >> 8 & 0xFF) << 8 |
                                  title_scene_gamma(p & 0xFF)
                            : p & 0xFFFFFF;
        }
        testkit::XTestInput input(x.display());
        ASSERT_TRUE(input.ok());
        const unsigned long window = input.find_window("Vexmoor");
        ASSERT_NE(window, 0ul) << r.out;
        // The presents after the scene show it; look again until they do.
        const std::string shot = shot_path(std::string("gpu-scene-screen-") + c.name + ".png");
        int sw = 0, sh = 0;
        std::vector<uint32_t> screen;
        uint32_t compared = 0, wrong = 0;
        for (int tries = 0; tries < 60; ++tries) {
          usleep(500000);
          screen = input.screenshot(window, shot, &sw, &sh);
          if (sw != int(SCREEN_W) || sh != int(SCREEN_H)) continue;
          compare_scaled(screen, want, &compared, &wrong);
          if (wrong == 0) break;
        }
        ASSERT_EQ(sw, int(SCREEN_W)) << r.out;
        ASSERT_EQ(sh, int(SCREEN_H)) << r.out;
        EXPECT_GT(compared, SCREEN_W * SCREEN_H / 2);
        EXPECT_EQ(wrong, 0u) << "of " << compared << " pixels off by more than one";

        // The newest capture is of the same picture.
        fs::path newest;
        for (int tries = 0; tries < 60 && newest.empty(); ++tries) {
          for (const auto& e : fs::directory_iterator(captures))
            if (e.path().extension() == ".ppm" && e.path() > newest) newest = e.path();
          if (newest.empty()) usleep(500000);
        }
        ASSERT_FALSE(newest.empty()) << r.out;
        usleep(1000000);  // a capture written after the screenshot matched
        for (const auto& e : fs::directory_iterator(captures))
          if (e.path().extension() == ".ppm" && e.path() > newest) newest = e.path();
        uint32_t cw = 0, ch = 0;
        const std::vector<uint32_t> captured = read_ppm(newest, &cw, &ch);
        ASSERT_EQ(cw, W);
        ASSERT_EQ(ch, H);
        fs::copy_file(newest, shot_path(std::string("gpu-scene-capture-") + c.name + ".ppm"),
                      fs::copy_options::overwrite_existing);
        uint32_t off = 0;
        for (size_t i = 0; i < want.size(); ++i) off += !near(captured[i], want[i], 0xFFFFFF);
        EXPECT_EQ(off, 0u) << "capture pixels off by more than one";
      });
}

INSTANTIATE_TEST_SUITE_P(Ramps, GpuSceneOnScreen, testing::ValuesIn(kScreenCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
