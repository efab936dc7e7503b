// The game program drawing the test title's Direct3D scenes through its
// Direct3D-level renderer on the NV2A renderer's device and window, under a
// private Xvfb on lavapipe with validation: the calls the renderer takes, the
// frame's picture from the back end's frame dump against one computed here,
// and the visibility test's pixel count in the guest's result record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/arcade_run.h"
#include "tests/e2e/e2e_util.h"
#include "tests/kit/xvfb.h"
#include "tests/title/title_d3d_scenes.h"

namespace {

using namespace arcade_e2e;
using e2e::guest_value;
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
Picture ReadPpm(const fs::path& path) {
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

// The scenes' frame at render scale `scale`, computed from the scene's own
// values: rectangles covered by the pixel centres they hold, textures
// point-sampled at each pixel's centre, source-alpha blending over the clear
// colour (rounded; the GPU may round the other way, see Near), the alpha
// test, the line's rows, and the P8 quad's palette entry in `frame` (1 or
// 2). False where the scene makes no exact promise: the line's two ends.
bool Expected(uint32_t x, uint32_t y, uint32_t scale, int frame, uint32_t* out) {
  const uint32_t gx = x / scale, gy = y / scale;
  const TitleD3dLine& l = kTitleD3dLine;
  uint32_t colour = TD3S_CLEAR & 0xFFFFFF;
  if (gy + 2 >= l.y && gy <= l.y + 2) {
    if ((gx + 2 >= l.x0 && gx < l.x0 + 2) || (gx + 2 >= l.x1 && gx < l.x1 + 2)) return false;
    if (gx >= l.x0 + 2 && gx < l.x1 - 2 && gy + 1 >= l.y && gy <= l.y + 1) colour = l.argb & 0xFFFFFF;
  }
  for (uint32_t q = 0; q < TD3S_QUADS; ++q) {
    const TitleD3dQuad& r = kTitleD3dQuads[q];
    if (gx < r.x0 || gx >= r.x1 || gy < r.y0 || gy >= r.y1) continue;
    // The texel under the pixel's centre, for a texture `side` texels wide.
    auto texel = [&](uint32_t side, uint32_t* tx, uint32_t* ty) {
      *tx = (x - r.x0 * scale) * side / ((r.x1 - r.x0) * scale);
      *ty = (y - r.y0 * scale) * side / ((r.y1 - r.y0) * scale);
    };
    uint32_t tx, ty;
    switch (q) {
      case TD3S_TEXTURED:
        texel(8, &tx, &ty);
        colour = title_d3d_texel(tx, ty) & 0xFFFFFF;
        break;
      case TD3S_DXT1: {
        static constexpr uint32_t kBlocks[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
        texel(8, &tx, &ty);
        colour = kBlocks[tx / 4 + 2 * (ty / 4)];
        break;
      }
      case TD3S_FROM_TARGET: {
        const TitleD3dQuad& left = kTitleD3dQuads[TD3S_SMALL_QUAD];
        texel(TD3S_SMALL_SIDE, &tx, &ty);
        colour = tx >= left.x0 && tx < left.x1 ? left.argb & 0xFFFFFF : TD3S_SMALL_CLEAR & 0xFFFFFF;
        break;
      }
      case TD3S_BLENDED: {
        const double a = double(r.argb >> 24) / 255.0;
        uint32_t mixed = 0;
        for (int shift : {16, 8, 0}) {
          const double c = a * double((r.argb >> shift) & 0xFF) + (1 - a) * double((colour >> shift) & 0xFF);
          mixed |= uint32_t(std::lround(c)) << shift;
        }
        colour = mixed;
        break;
      }
      case TD3S_ALPHA_DROPPED:
        break;
      case TD3S_P8:
        colour = (frame == 1 ? TD3S_P8_FIRST : TD3S_P8_SECOND) & 0xFFFFFF;
        break;
      default:
        colour = r.argb & 0xFFFFFF;
    }
  }
  *out = colour;
  return true;
}

bool Near(uint32_t a, uint32_t b, int tolerance) {
  for (int shift : {16, 8, 0})
    if (std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)) > tolerance) return false;
  return true;
}

struct Quality {
  const char* name;
  uint32_t scale, samples;
};
const Quality kQualities[] = {{"scale1", 1, 1}, {"scale2", 2, 1}, {"msaa4", 1, 4}};

class D3dWindow : public testing::TestWithParam<Quality> {};

// Guards against a game program whose Direct3D calls do not reach its
// Direct3D-level renderer on the shared device: the game keeps presenting
// until the renderer takes its calls (then the library's own code no longer
// runs for them); its flat and textured quads (swizzled A8R8G8B8, DXT1, a
// render target read back as a texture), blending, alpha test and wide line
// come out where and as the scene says; its visibility test counts exactly
// the quad's pixels at every render scale and sample count; and no
// validation message appears.
TEST_P(D3dWindow, TitleScenesDrawThroughTheBackEnd) {
  const Quality& q = GetParam();
  testkit::XvfbServer x("1024x768x24");
  ASSERT_TRUE(x.ok()) << x.error();
  Folders f({"Vexmoor"});
  ASSERT_FALSE(f.game.empty());
  // The title stays once done: the test reads the log and the dumps, then
  // ends the program.
  f.flag("d3d-scenes", true);
  f.flag("linger", true);
  // The quality as the player sets it; point sampling as the scene asks (no
  // forced anisotropic filtering).
  std::ofstream(f.root / "config" / "settings.ini")
      << "aspect = 4:3\ntexture_filter = original\nrender_scale = " << q.scale << "\nmsaa = " << q.samples << "\n";
  const fs::path dump = f.root / "dump";
  fs::create_directories(dump);
  Program r(f, f.program("Vexmoor"),
            windowed(f, x.display(),
                     {"VXM_RENDERER=d3d", "NV2A_VK_VALIDATION=1", "VXM_D3D_DUMP=" + dump.string(),
                      "VXM_D3D_SYNC_COMPILE=1", "VXM_D3D_SHADOW_HALF_TEXEL=0", "VXM_D3D_NO_QUADSNAP=1"}));
  ASSERT_TRUE(r.wait_for("[GUEST] title: staying until the program ends", 120)) << r.out();
  const std::string out = r.out();
  EXPECT_EQ(e2e::validation_failure(out), "") << out;
  EXPECT_NE(out.find("[D3D] taking D3DDevice_SetRenderState_Simple"), std::string::npos) << out;
  EXPECT_NE(out.find("[D3D] renderer on (drawing to the window)"), std::string::npos) << out;

  size_t at = 0;
  EXPECT_EQ(guest_value(out, "d3d scenes: SetRenderState_Simple returned ", at), 0) << out;
  const long long waited = guest_value(out, "d3d scenes: presents before the renderer took calls ", at);
  EXPECT_GE(waited, 0) << out;
  EXPECT_LT(waited, 1500) << out;
  // Every probe before the renderer was up ran the library's code; the
  // taken ones after it did not.
  EXPECT_EQ(guest_value(out, "d3d scenes: library's SetRenderState_Simple runs ", at), waited) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: DrawVertices returned ", at), 0x0D3D0000 | 70) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: visible pixels ", at), 5000) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: stack moved by ", at), 0) << out;
  EXPECT_EQ(guest_value(out, "d3d scenes: done ", at), 0) << out;

  // The first frame the back end presented is the scenes' first, the last
  // their second.
  std::vector<fs::path> frames;
  for (const auto& e : fs::directory_iterator(dump))
    if (e.path().extension() == ".ppm") frames.push_back(e.path());
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 2u) << out;
  const TitleD3dQuad& blended = kTitleD3dQuads[TD3S_BLENDED];
  for (int frame : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "frame " << frame);
    const fs::path& path = frame == 1 ? frames.front() : frames.back();
    const Picture p = ReadPpm(path);
    const std::string kept = "d3d-scenes-" + std::string(q.name) + "-" + std::to_string(frame) + ".ppm";
    fs::copy_file(path, fs::path(VXM_SHOT_DIR) / kept, fs::copy_options::overwrite_existing);
    ASSERT_EQ(p.width, TD3S_WIDTH * q.scale);
    ASSERT_EQ(p.height, TD3S_HEIGHT * q.scale);
    uint32_t wrong = 0;
    for (uint32_t y = 0; y < p.height; ++y)
      for (uint32_t px = 0; px < p.width; ++px) {
        const uint32_t gx = px / q.scale, gy = y / q.scale;
        const bool mixed = gx >= blended.x0 && gx < blended.x1 && gy >= blended.y0 && gy < blended.y1;
        uint32_t want = 0;
        if (!Expected(px, y, q.scale, frame, &want)) continue;
        const uint32_t got = p.at(px, y);
        if (!Near(got, want, mixed ? 1 : 0) && wrong++ < 6)
          ADD_FAILURE() << "at " << px << ", " << y << ": " << std::hex << got << " instead of " << want;
      }
    EXPECT_EQ(wrong, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Qualities, D3dWindow, testing::ValuesIn(kQualities),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
