// The mirror differential: scenes 1 and 3 of the title's Direct3D program
// drawn three ways from one program run and one more. In mirror mode the
// Direct3D back end draws the intercepted calls on its own device (its frame
// dumps) while the title's library code writes the equivalent push buffer,
// which the NV2A renderer draws and shows (the presenter's captures, taken
// while the title holds each picture on the display); with the model off the
// CPU executor draws the same push buffer (its dumps at each flip, in a
// second process). The three agree within 1 per channel away from the
// primitives' edges and the texels' boundaries, where the rasterisers' and
// samplers' rules may differ.
//
// The scenes' vertex microcode and combiner words stay where the three
// define the same result. Cases they avoid, and why:
//   vertex programs
//   - an operand from source 0: the chip has none; the NV2A renderer's
//     generator reads zero there, the back end and the executor a constant
//     (constants are read through source 3; the writer refuses source 0);
//   - temporaries 12 to 15 read (12 is oPos in the back end and the chip,
//     another register in the executor): the screen offset the library
//     appends adds c[191] to v0, not to oPos;
//   - an ILU operation beside a MAC writing R1, a scalar ILU beside ADD or
//     MAD, ARL slots that also write, relative constants, constant writes,
//     oFog written beyond x: the scenes' slots are MAC moves and one MUL;
//   - MIN, MAX, SLT and SGE (-0 against +0): not used;
//   combiners
//   - register 14 (v1 + r0) read in a general stage: a sum in the pixel
//     shader, zero in the evaluator; the stages read t0, v0, c0, r0 and one;
//   - registers 6, 7 or 15 written by a stage and read later: not written;
//   - the multiplexer on a negative R0 alpha or at its threshold: no output
//     selects the multiplexer.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "nv2a/device/nv2a_vsh.h"
#include "tests/e2e/d3d_run.h"
#include "tests/kit/temp_dir.h"
#include "tests/title/title_d3d_mirror.h"
#include "tests/title/title_d3d_program_scenes.h"

namespace {

using namespace d3d_e2e;

constexpr int RUN_TIMEOUT_S = 300;  // 15 s of probes, lavapipe with validation, a loaded machine
constexpr uint32_t W = TD3M_WIDTH, H = TD3M_HEIGHT;
constexpr double kTexels = 8;  // the first scenes' textures are 8 x 8

// A mirror frame: the scene, its frame, and the frame's clear colour.
struct MirrorFrame {
  uint32_t scene, frame, clear;
};
// The program's first pass in order: scene 1's frames, then scene 3's.
std::vector<MirrorFrame> MirrorFrames() {
  std::vector<MirrorFrame> frames;
  for (uint32_t f = 0; f < kTitleD3dProgramFrames[1]; ++f) frames.push_back({1, f, kTitleD3dProgramClear1[f & 1]});
  for (uint32_t f = 0; f < kTitleD3dProgramFrames[3]; ++f) frames.push_back({3, f, kTitleD3dProgramClear3});
  return frames;
}

// A textured triangle on the chip's pixel grid (pixel edges on whole
// numbers: the scenes' vertices, whose pixel centres are whole, plus half a
// pixel), its texture coordinates at the corners.
struct Triangle {
  double x[3], y[3], u[3], v[3];
};

// Scene 1's quads are strips (top left, top right, bottom left, bottom
// right); scene 3 draws one triangle.
std::vector<Triangle> Primitives(uint32_t scene) {
  std::vector<Triangle> t;
  if (scene == 1) {
    for (const TitleD3dProgramRect& r : {kTitleD3dProgramSwizzled, kTitleD3dProgramDxt1}) {
      const double x0 = r.x0, y0 = r.y0, x1 = r.x1, y1 = r.y1;
      t.push_back({{x0, x1, x0}, {y0, y0, y1}, {0, 1, 0}, {0, 0, 1}});
      t.push_back({{x1, x0, x1}, {y0, y1, y1}, {1, 0, 1}, {0, 1, 1}});
    }
  } else {
    const TitleD3dProgramTriangle& p = kTitleD3dProgramTriangle;
    const double x0 = p.x0, y0 = p.y0, s = p.side;
    t.push_back({{x0, x0 + s, x0}, {y0, y0, y0 + s}, {0, 1, 0}, {0, 0, 1}});
  }
  return t;
}

// Distance from (px, py) to the segment from a to b.
double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Where the three must agree: pixel centres at least a pixel from every
// primitive edge and, inside a primitive, at least a tenth of a texel from
// every texel boundary. `inside` marks the compared pixels a primitive covers.
std::vector<uint8_t> Interior(uint32_t scene, std::vector<uint8_t>* inside) {
  std::vector<uint8_t> mask(size_t(W) * H, 1);
  inside->assign(mask.size(), 0);
  const std::vector<Triangle> prims = Primitives(scene);
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      const double cx = x + 0.5, cy = y + 0.5;
      const size_t i = size_t(y) * W + x;
      for (const Triangle& t : prims) {
        for (int k = 0; k < 3; ++k)
          if (SegmentDistance(cx, cy, t.x[k], t.y[k], t.x[(k + 1) % 3], t.y[(k + 1) % 3]) < 1.0) mask[i] = 0;
        // Barycentric weights of the centre.
        const double d = (t.y[1] - t.y[2]) * (t.x[0] - t.x[2]) + (t.x[2] - t.x[1]) * (t.y[0] - t.y[2]);
        const double a = ((t.y[1] - t.y[2]) * (cx - t.x[2]) + (t.x[2] - t.x[1]) * (cy - t.y[2])) / d;
        const double b = ((t.y[2] - t.y[0]) * (cx - t.x[2]) + (t.x[0] - t.x[2]) * (cy - t.y[2])) / d;
        const double c = 1 - a - b;
        if (a < 0 || b < 0 || c < 0) continue;
        (*inside)[i] = 1;
        const double u = (a * t.u[0] + b * t.u[1] + c * t.u[2]) * kTexels;
        const double v = (a * t.v[0] + b * t.v[1] + c * t.v[2]) * kTexels;
        if (std::abs(u - std::round(u)) < 0.1 || std::abs(v - std::round(v)) < 0.1) mask[i] = 0;
      }
      (*inside)[i] &= mask[i];
    }
  return mask;
}

// A 24-bit bottom-up BMP as the executor's dump writes it; empty when it is not one.
Picture ReadBmp(const fs::path& path) {
  Picture p;
  const std::string d = e2e::read_file(path);
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  if (d.size() < 54 || d[0] != 'B' || d[1] != 'M' || (u32(28) & 0xFFFF) != 24) return p;
  const uint32_t off = u32(10), w = u32(18);
  const int32_t h = int32_t(u32(22));
  const uint32_t rows = uint32_t(h < 0 ? -h : h), stride = (w * 3 + 3) & ~3u;
  if (w == 0 || d.size() < off + size_t(stride) * rows) return p;
  p.width = w;
  p.height = rows;
  p.rgb.resize(size_t(w) * rows * 3);
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* src = reinterpret_cast<const uint8_t*>(d.data()) + off + size_t(stride) * (h > 0 ? rows - 1 - r : r);
    for (uint32_t c = 0; c < w; ++c)
      for (int k = 0; k < 3; ++k) p.rgb[(size_t(r) * w + c) * 3 + k] = src[3 * c + 2 - k];
  }
  return p;
}

void WritePpm(const fs::path& path, const Picture& p) {
  std::ofstream f(path, std::ios::binary);
  f << "P6\n" << p.width << " " << p.height << "\n255\n";
  f.write(reinterpret_cast<const char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
}

// The largest channel difference over the mask.
int MaxDifference(const Picture& a, const Picture& b, const std::vector<uint8_t>& mask, std::string* where) {
  int worst = 0;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      if (!mask[size_t(y) * W + x]) continue;
      const uint32_t p = a.at(x, y), q = b.at(x, y);
      int d = 0;
      for (int shift : {16, 8, 0}) d = std::max(d, std::abs(int(p >> shift & 0xFF) - int(q >> shift & 0xFF)));
      if (d > worst) {
        worst = d;
        char text[96];
        std::snprintf(text, sizeof text, "at %u, %u: %06X against %06X", x, y, p, q);
        *where = text;
      }
    }
  return worst;
}

std::string Hex8(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

// The capture file numbered n, or an empty path.
fs::path Capture(const fs::path& folder, long n) {
  char name[32];
  std::snprintf(name, sizeof name, "c_%03ld.ppm", n);
  return fs::exists(folder / name) ? folder / name : fs::path();
}

// The highest capture number begun so far (finished or still being
// written), -1 before the first.
long LastCapture(const fs::path& folder) {
  long last = -1;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("c_", 0) == 0) last = std::max(last, std::strtol(name.c_str() + 2, nullptr, 10));
  }
  return last;
}

// The mirror run: while the title holds picture k on the chip's display the
// test takes the second capture begun after the title said so (the first
// may have been frozen before the display changed), keeps it and answers.
// `chip` gets the pictures in order.
void HeldPictures(ScenesRun& run, const fs::path& captures, size_t count, std::vector<Picture>* chip,
                  std::vector<std::string>* failures) {
  Program* p = run.program();
  for (uint32_t k = 1; k <= count; ++k) {
    if (!p->wait_for("[GUEST] d3d mirror: holding picture " + Hex8(k), RUN_TIMEOUT_S)) {
      failures->push_back("picture " + std::to_string(k) + " was never held");
      return;
    }
    const long want = LastCapture(captures) + 2;
    fs::path got;
    for (int i = 0; i < 60 * 50 && got.empty(); ++i) {
      got = Capture(captures, want);
      if (got.empty()) usleep(20000);
    }
    if (got.empty()) {
      failures->push_back("no capture while picture " + std::to_string(k) + " was held");
      return;
    }
    chip->push_back(KeepAndRead(got, "d3d-mirror-chip-" + std::to_string(k) + ".ppm"));
    run.folders().flag("d3d-mirror-seen-" + std::to_string(k), true);
    // Older captures are of no use; they would only fill the disk.
    for (long n = 0; n < want; ++n)
      if (fs::path old = Capture(captures, n); !old.empty()) fs::remove(old);
  }
}

// A case the scenes' words must avoid, and the test for it.
struct SlotCase {
  const char* name;
  bool (*hits)(const uint32_t* slot);
};
uint32_t Field(const uint32_t* s, uint32_t f) { return vsh_get_field(s, f); }
uint32_t CTemp(const uint32_t* s) { return Field(s, VSH_FIELD_C_TEMP_HIGH) * 4 + Field(s, VSH_FIELD_C_TEMP_LOW); }
const SlotCase kSlotCases[] = {
    {"an operand from source 0",
     [](const uint32_t* s) {
       return Field(s, VSH_FIELD_A_MUX) == 0 || Field(s, VSH_FIELD_B_MUX) == 0 || Field(s, VSH_FIELD_C_MUX) == 0;
     }},
    {"a temporary 12 to 15 read",
     [](const uint32_t* s) {
       return (Field(s, VSH_FIELD_A_MUX) == VSH_MUX_TEMP && Field(s, VSH_FIELD_A_TEMP) >= 12) ||
              (Field(s, VSH_FIELD_B_MUX) == VSH_MUX_TEMP && Field(s, VSH_FIELD_B_TEMP) >= 12) ||
              (Field(s, VSH_FIELD_C_MUX) == VSH_MUX_TEMP && CTemp(s) >= 12);
     }},
    {"an ILU operation beside a MAC operation",
     [](const uint32_t* s) { return Field(s, VSH_FIELD_ILU_OP) != 0 && Field(s, VSH_FIELD_MAC_OP) != 0; }},
    {"ARL, MIN, MAX, SLT, SGE or MAC codes 14 and 15",
     [](const uint32_t* s) { return Field(s, VSH_FIELD_MAC_OP) >= 9; }},
    {"a relative constant", [](const uint32_t* s) { return Field(s, VSH_FIELD_A0_RELATIVE) != 0; }},
    {"a constant write",
     [](const uint32_t* s) { return Field(s, VSH_FIELD_OUT_ORB) == 0 && Field(s, VSH_FIELD_OUT_O_MASK) != 0; }},
    {"oFog written beyond x, or an output address above 15",
     [](const uint32_t* s) {
       const uint32_t out = Field(s, VSH_FIELD_OUT_ADDRESS), mask = Field(s, VSH_FIELD_OUT_O_MASK);
       return Field(s, VSH_FIELD_OUT_ORB) == 1 && mask != 0 && (out > 15 || (out == 5 && mask != 8));
     }},
};

// Guards against the scenes' vertex microcode (with the slot the library
// appends) and combiner words leaving the domain where the NV2A renderer,
// the back end and the executor define the same result: each avoided case
// of the table at the top, tested on the words themselves.
TEST(D3dProgramMirror, ScenesStayWhereTheRoadsAgree) {
  for (uint32_t scene : {1u, 3u}) {
    std::vector<uint32_t> words = title_d3d_program_microcode(scene);
    const std::vector<uint32_t> offset = title_d3d_mirror_offset_slot();
    words.insert(words.end(), offset.begin(), offset.end());
    for (size_t at = 0; at < words.size(); at += 4)
      for (const SlotCase& c : kSlotCases)
        EXPECT_FALSE(c.hits(&words[at])) << "scene " << scene << " slot " << at / 4 << ": " << c.name;
    const uint32_t* last = &words[words.size() - 4];
    EXPECT_EQ(Field(last, VSH_FIELD_FINAL), 1u) << "scene " << scene;
    EXPECT_EQ(Field(last, VSH_FIELD_CONST_INDEX), uint32_t{TD3M_OFFSET_CONSTANT});
  }
  for (const TitleD3dCombiner* c : {&kTitleD3dProgramCombiner1, &kTitleD3dProgramCombiner3}) {
    for (uint32_t k = 0; k < c->stages; ++k) {
      SCOPED_TRACE("stage " + std::to_string(k));
      for (uint32_t word : {c->rgb_in[k], c->alpha_in[k]})
        for (int j = 0; j < 4; ++j) EXPECT_NE(word >> (24 - 8 * j) & 0xF, 14u) << "register 14 read in a general stage";
      for (uint32_t out : {c->rgb_out[k], c->alpha_out[k]}) {
        EXPECT_EQ(out >> 14 & 1, 0u) << "the multiplexer";
        for (int j = 0; j < 3; ++j) {
          const uint32_t reg = out >> (4 * j) & 0xF;
          EXPECT_TRUE(reg != 6 && reg != 7 && reg != 15) << "register " << reg << " written by a general stage";
        }
      }
    }
  }
}

// Guards against the three roads of one draw drawing scenes 1 and 3
// differently: the back end's own translation of the vertex program, the
// combiners, swizzled and DXT1 textures and the screen-space convention
// against the NV2A renderer's and the CPU executor's of the same push
// buffer; and against the title's library code and the writer leaving a
// call out or the chip's display showing another picture than the one held.
TEST(D3dProgramMirror, ThreeRoadsDrawTheSamePictures) {
  const std::vector<MirrorFrame> frames = MirrorFrames();
  ASSERT_LE(frames.size(), size_t{TD3M_HELD});
  testkit::TempDir captures_dir;
  const fs::path captures = captures_dir.path();
  std::vector<Picture> chip;
  std::vector<std::string> failures;
  ScenesRun run(std::string(kTitleD3dProgramFlag).substr(3), kQualities[0],
                {"NV2A_CAPTURE=" + (captures / "c_").string(), "NV2A_CAPTURE_EVERY=10", "VXM_D3D_DUMP_FROM=1490"},
                "mirror", {std::string(kTitleD3dMirrorHoldFlag).substr(3)}, "",
                [&](ScenesRun& r) { HeldPictures(r, captures, frames.size(), &chip, &failures); });
  for (const std::string& f : failures) ADD_FAILURE() << f;
  ASSERT_EQ(run.error(), "") << run.out();
  const std::string out = run.out();
  EXPECT_EQ(RunFailure(out), "") << out;
  EXPECT_NE(out.find("[D3D] renderer on (mirroring the NV2A emulation)"), std::string::npos) << out;
  EXPECT_EQ(out.find("d3d mirror: cannot write"), std::string::npos) << out;
  EXPECT_EQ(out.find("d3d mirror: push buffer full"), std::string::npos) << out;
  EXPECT_EQ(out.find("d3d mirror: no contiguous memory"), std::string::npos) << out;
  size_t at = 0;
  const long long waited = e2e::guest_value(out, "d3d program: presents before the renderer took calls ", at);
  ASSERT_GE(waited, 1490) << out;
  ASSERT_EQ(chip.size(), frames.size()) << out;
  at = 0;
  for (uint32_t k = 1; k <= frames.size(); ++k) {
    const MirrorFrame& m = frames[k - 1];
    EXPECT_EQ(e2e::guest_value(out, "d3d mirror: pushed scene and frame ", at), m.scene << 16 | m.frame) << out;
    EXPECT_EQ(e2e::guest_value(out, "d3d mirror: released picture ", at), k) << out;
  }

  // The executor's run: the model off, a dump at every flip.
  Folders f({"Vexmoor"});
  ASSERT_FALSE(f.game.empty());
  f.flag(std::string(kTitleD3dProgramFlag).substr(3), true);
  testkit::TempDir dumps_dir;
  RunOptions o;
  o.args = {f.game.string()};
  o.env = {"VXM_RENDERER=none", "RECOMP_PB_EXEC=1", "RECOMP_FB_DUMP=" + dumps_dir / "x_", "RECOMP_FB_DUMP_FLIPS=1",
           "VXM_SAVE_DIR=" + f.save.string()};
  Program executor(f, f.program("Vexmoor"), o);
  const int status = executor.finish(RUN_TIMEOUT_S);
  const std::string exec_out = executor.out();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << exec_out;
  EXPECT_EQ(exec_out.find("d3d mirror: cannot write"), std::string::npos) << exec_out;
  std::vector<fs::path> bmps;
  for (const auto& e : fs::directory_iterator(dumps_dir.path()))
    if (e.path().extension() == ".bmp") bmps.push_back(e.path());
  std::sort(bmps.begin(), bmps.end());
  // Dumps the executor makes on its own come before the first flip; the
  // flips' are the last ones.
  ASSERT_GE(bmps.size(), frames.size()) << exec_out;
  bmps.erase(bmps.begin(), bmps.end() - long(frames.size()));

  uint32_t first_dump = uint32_t(waited) + 1;
  for (uint32_t k = 0; k < frames.size(); ++k) {
    const MirrorFrame& m = frames[k];
    SCOPED_TRACE("scene " + std::to_string(m.scene) + " frame " + std::to_string(m.frame));
    uint32_t number = first_dump + m.frame;
    for (uint32_t s = 1; s < m.scene; ++s) number += kTitleD3dProgramFrames[s];
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05u.ppm", number);
    const std::string tag = "d3d-mirror-" + std::to_string(m.scene) + "-" + std::to_string(m.frame);
    const Picture d3d = KeepAndRead(run.frames().front().parent_path() / name, tag + "-d3d.ppm");
    const Picture cpu = ReadBmp(bmps[k]);
    WritePpm(fs::path(VXM_SHOT_DIR) / (tag + "-executor.ppm"), cpu);
    const Picture& gpu = chip[k];
    for (const Picture* p : {&d3d, &cpu, &gpu}) {
      ASSERT_EQ(p->width, W);
      ASSERT_EQ(p->height, H);
    }
    std::vector<uint8_t> inside;
    const std::vector<uint8_t> mask = Interior(m.scene, &inside);
    // The primitives were drawn: no compared pixel they cover keeps the clear colour.
    uint32_t covered = 0, drawn = 0;
    for (uint32_t y = 0; y < H; ++y)
      for (uint32_t x = 0; x < W; ++x) {
        if (!inside[size_t(y) * W + x]) continue;
        ++covered;
        drawn += d3d.at(x, y) != (m.clear & 0xFFFFFF);
      }
    EXPECT_GT(covered, 0u);
    EXPECT_EQ(drawn, covered);
    const struct {
      const char* name;
      const Picture &a, &b;
    } pairs[] = {{"chip and back end", gpu, d3d}, {"chip and executor", gpu, cpu}, {"back end and executor", d3d, cpu}};
    for (const auto& pair : pairs) {
      std::string where;
      const int worst = MaxDifference(pair.a, pair.b, mask, &where);
      std::cout << "[ MIRROR   ] " << tag << ", " << pair.name << ": largest difference " << worst
                << (worst ? " " + where : "") << "\n";
      RecordProperty(tag + " " + pair.name, worst);
      EXPECT_LE(worst, 1) << pair.name << " " << where;
    }
  }
}

}  // namespace
