// The executor's switches, each case in a forked child of a process that
// never read them (they are read once).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "nv2a/device/nv2a_vsh.h"
#include "nv2a/device/pb_private.h"
#include "nv2a/device/tests/pb_fixture.h"
#include "tests/kit/child.h"
#include "tests/kit/guest_memory.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr uint32_t RAM = 16u << 20;
constexpr uint32_t SURF = 0x400000;
constexpr uint32_t TEX = 0x200000;

NV2APbExecState& x = g_nv2a_pb;

using pb_test::V;
using pb_test::vertex;

// RECOMP_NO_COMBINERS draws diffuse times the texel even when the game set
// combiners; without it the combiners decide.
TEST(Raster3dEnv, NoCombiners) {
  for (bool off : {false, true}) {
    auto r = testkit::run_child([&] {
      if (off) setenv("RECOMP_NO_COMBINERS", "1", 1);
      testkit::GuestMemory mem(RAM);
      xbox_SetGuestRamForTest(RAM);
      memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
      x.color_mask = 0x01010101;
      x.clip_w = x.clip_h = 64;
      x.surface_format = 5;
      x.color_pitch = 256;
      x.color_offset = SURF;
      x.rc_control_set = 1;
      const uint32_t texel = 0xFF808080;
      memcpy(mem.base() + TEX, &texel, 4);
      x.stages[0] = {TEX, 1, 1, 4, 0x12, 0, 0, 0, 0, 0, 0, 1};
      V a, b, c;
      vertex(a, 0, 0, 0, 1);
      vertex(b, 32, 0, 0, 1);
      vertex(c, 0, 32, 0, 1);
      nv2a_pb_clip_triangle(a, b, c);
      uint32_t v;
      memcpy(&v, mem.base() + SURF + 4 * 256 + 16, 4);
      printf("pixel %08X\n", v);
      fflush(stdout);
      return 0;
    });
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(testkit::output_has(r.output, off ? "pixel FF808080\n" : "pixel FF000000\n")) << r.output;
  }
}

// The trigger file traces the frame between the next two flip increments,
// once; removing and recreating it arms one more.
TEST(PbEnv, FrameTraceLifecycle) {
  testkit::TempDir dir;
  const std::string trigger = dir / "trace";
  auto r = testkit::run_child([&] {
    setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
    auto flip = [] { nv2a_pb_exec_method(0, 0x012C, 0); };
    auto step = [](const char* name) { printf("-- %s\n", name); fflush(stdout); };
    flip();
    step("no file");
    fclose(fopen(trigger.c_str(), "w"));
    nv2a_pb_exec_method(0, 0x0124, 5);  // not traced yet
    flip();
    nv2a_pb_exec_method(0, 0x0124, 6);  // traced
    flip();
    flip();
    step("left in place");
    remove(trigger.c_str());
    flip();
    fclose(fopen(trigger.c_str(), "w"));
    flip();
    flip();
    step("end");
    return 0;
  });
  const std::string want =
      "-- no file\n[FTRACE] frame begins (flip 2)\n[FTRACE] P_WRITE 6\n[FTRACE] end of frame\n-- left in place\n"
      "[FTRACE] frame begins (flip 6)\n[FTRACE] end of frame\n-- end\n";
  EXPECT_EQ(r.output, want);
}

// A framebuffer dump read back by Pillow holds the surface's pixels: 4-byte
// pixels as blue, green, red; R5G6B5 widened with zero low bits; a width of
// 3 pads rows to 12 bytes.
TEST(PbEnv, FramebufferDumpMatchesSurface) {
  testkit::TempDir dir;
  const std::string prefix = dir / "fb";
  const std::vector<uint32_t> argb = {0xFF102030, 0x00FFFFFF, 0x80405060, 0x11223344, 0x55667788, 0x99AABBCC};
  const std::vector<uint16_t> rgb565 = {0xFFFF, 0x0000, 0xF800, 0x07E0, 0x001F, 0x1234};
  auto r = testkit::run_child([&] {
    setenv("RECOMP_FB_DUMP", prefix.c_str(), 1);
    testkit::GuestMemory mem(RAM);
    xbox_SetGuestRamForTest(RAM);
    memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
    x.clip_x = 1;
    x.clip_w = 3;
    x.clip_h = 2;
    x.color_pitch = 64;
    x.color_offset = SURF;
    for (int f : {5, 3}) {
      x.surface_format = static_cast<uint32_t>(f);
      for (uint32_t i = 0; i < 6; i++) {
        uint8_t* row = mem.base() + SURF + (i / 3) * 64;
        if (f == 5) memcpy(row + 4 * (1 + i % 3), &argb[i], 4);
        else memcpy(row + 2 * (1 + i % 3), &rgb565[i], 2);
      }
      nv2a_pb_dump_framebuffer();
    }
    return 0;
  });
  EXPECT_TRUE(testkit::output_has(r.output, "  [GPU] framebuffer dump: " + prefix + "00000.bmp (3x2 from 0x00400000 4bpp)\n"))
      << r.output;
  for (int n : {0, 1}) {
    const std::string bmp = prefix + (n ? "00001.bmp" : "00000.bmp"), out = dir / "rgb";
    std::ifstream f(bmp, std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(bytes.size(), 54u + 2 * 12);
    const std::string cmd = "/usr/bin/python3 -c 'import sys\nfrom PIL import Image\n"
                            "im = Image.open(sys.argv[1]).convert(\"RGB\")\n"
                            "open(sys.argv[2], \"wb\").write(im.tobytes())' " + bmp + " " + out;
    ASSERT_EQ(system(cmd.c_str()), 0) << "python3 with Pillow is the oracle";
    std::ifstream g(out, std::ios::binary);
    const std::vector<uint8_t> rgb((std::istreambuf_iterator<char>(g)), {});
    ASSERT_EQ(rgb.size(), 18u);
    for (uint32_t i = 0; i < 6; i++) {
      uint32_t want_r, want_g, want_b;
      if (n == 0) {
        want_r = argb[i] >> 16 & 0xFF;
        want_g = argb[i] >> 8 & 0xFF;
        want_b = argb[i] & 0xFF;
      } else {
        want_r = (rgb565[i] >> 11) << 3;
        want_g = (rgb565[i] >> 5 & 63) << 2;
        want_b = (rgb565[i] & 31) << 3;
      }
      EXPECT_EQ(rgb[3 * i], want_r) << n << " pixel " << i;
      EXPECT_EQ(rgb[3 * i + 1], want_g) << n << " pixel " << i;
      EXPECT_EQ(rgb[3 * i + 2], want_b) << n << " pixel " << i;
    }
  }
}

// A texture dump shows texels over mid-grey: a transparent one as grey, an
// opaque one as its colour; a new texture is dumped on its first use.
TEST(PbEnv, TextureDumpOverGrey) {
  testkit::TempDir dir;
  const std::string prefix = dir / "tex";
  auto r = testkit::run_child([&] {
    setenv("RECOMP_TEX_DUMP", prefix.c_str(), 1);
    testkit::GuestMemory mem(RAM);
    xbox_SetGuestRamForTest(RAM);
    memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
    const uint32_t texels[2] = {0x00FF0000, 0xFF102030};
    memcpy(mem.base() + TEX, texels, sizeof texels);
    x.stages[0] = {TEX, 2, 1, 8, 0x12, 0, 0, 0, 0, 0, 0, 1};
    nv2a_pb_note_texture_use();
    nv2a_pb_note_texture_use();  // known: counted, not dumped again
    return 0;
  });
  const std::string file = prefix + "00_00200000_fmt12.bmp";
  EXPECT_EQ(testkit::output_count(r.output, "  [TEXDUMP] " + file + " (2x1 fmt 0x12)\n"), 1u) << r.output;
  std::ifstream f(file, std::ios::binary);
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
  ASSERT_EQ(bytes.size(), 54u + 8);
  const std::vector<uint8_t> pixels(bytes.begin() + 54, bytes.end());
  EXPECT_EQ(pixels, (std::vector<uint8_t>{128, 128, 128, 0x30, 0x20, 0x10, 0, 0}));
}

// A program slot with only the final bit, found through the shared field table.
void final_only_slot(uint32_t slot[4]) {
  memset(slot, 0, 16);
  for (uint32_t w = 0; w < 4 && !vsh_get_field(slot, VSH_FIELD_FINAL); w++)
    for (uint32_t b = 0; b < 32; b++) {
      slot[w] = 1u << b;
      if (vsh_get_field(slot, VSH_FIELD_FINAL)) break;
      slot[w] = 0;
    }
}

// Each distinct program is listed once however often it runs, and no more
// than 16 programs are listed.
TEST(PbEnv, ProgramListing) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_VSH_DUMP", "1", 1);
    uint32_t slot[4];
    final_only_slot(slot);
    float in[16][4] = {}, out[8][4];
    for (uint32_t program = 0; program < 20; program++) {
      uint32_t words[4] = {slot[0], slot[1] | program << 1, slot[2], slot[3]};
      nv2a_vsh_set_instruction(0, words);
      nv2a_vsh_set_start_slot(0);
      for (int i = 0; i < 3; i++) nv2a_vsh_run(in, out);
    }
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "  [VSH] program at slot 0:\n"), 16u) << r.output;
  EXPECT_EQ(testkit::output_count(r.output, " FINAL\n"), 16u) << r.output;
}

// The report: peeks below 0x1000 skipped, the NaN search, no frame-rate line
// the first time, and the ten most frequent unhandled methods in falling order.
TEST(PbEnv, Report) {
  auto r = testkit::run_child([] {
    setenv("RECOMP_PEEK", "0x1000,16,0xFFF", 1);
    setenv("RECOMP_FIND_NAN", "1", 1);
    testkit::GuestMemory mem(RAM);
    xbox_SetGuestRamForTest(RAM);
    const uint32_t one = 0x3F800000, nan[3] = {0xFFC00000, 0xFFC00000, 0xFFC00000};
    memcpy(mem.base() + 0x1000, &one, 4);
    memcpy(mem.base() + 0x2000, nan, sizeof nan);
    for (uint32_t m = 0; m < 12; m++)
      for (uint32_t k = 0; k <= m; k++) nv2a_pb_exec_method(1, 0x100 + 4 * m, k);
    nv2a_pb_exec_report();
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "[PEEK]"), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [PEEK] 0x00001000 = 3F800000  (1)\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [GPU]   0x00002000: FFC00000 FFC00000 FFC00000 00000000")) << r.output;
  EXPECT_FALSE(testkit::output_has(r.output, "fps")) << r.output;
  EXPECT_EQ(testkit::output_count(r.output, " last=0x"), 10u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [GPU]   0x012C x12       last=0x0000000B")) << r.output;
  const size_t first = r.output.find("0x012C x12"), tenth = r.output.find("0x0108 x3 ");
  EXPECT_TRUE(first != std::string::npos && tenth != std::string::npos && first < tenth) << r.output;
}

// A 64 x 64 A8R8G8B8 surface at SURF and a three-vertex float array (x, y
// pairs) at VERTS as array 0; draws go through the begin/end methods.
constexpr uint32_t VERTS = 0x100000;
const float TRI[6] = {2, 3, 40, 5, 9, 50};

void draw_setup(testkit::GuestMemory& mem) {
  xbox_SetGuestRamForTest(RAM);
  memset(&g_nv2a_pb, 0, sizeof g_nv2a_pb);
  nv2a_pb_exec_method(0, 0x0100, 0);  // starts the executor (colour mask)
  x.clip_w = x.clip_h = 64;
  x.surface_format = 5;
  x.color_pitch = 256;
  x.color_offset = SURF;
  memcpy(mem.base() + VERTS, TRI, sizeof TRI);
  x.arrays[0] = {VERTS, 2, 2, 8};
}

void draw_triangle() {
  nv2a_pb_exec_method(0, 0x17FC, 5);
  nv2a_pb_exec_method(0, 0x1810, 2u << 24);
  nv2a_pb_exec_method(0, 0x17FC, 0);
}

// The draw trace of a traced frame: the draw line, with a vertex program the
// first positions and the watched constants, and the combiner lines with the
// texture stages the stage program uses.
TEST(PbEnv, DrawTrace) {
  testkit::TempDir dir;
  const std::string trigger = dir / "trace";
  fclose(fopen(trigger.c_str(), "w"));
  auto r = testkit::run_child([&] {
    setenv("RECOMP_FRAME_TRACE", trigger.c_str(), 1);
    testkit::GuestMemory mem(RAM);
    draw_setup(mem);
    nv2a_pb_exec_method(0, 0x012C, 0);  // the frame begins
    draw_triangle();                     // fixed function, screen space
    uint32_t slot[4];
    final_only_slot(slot);
    nv2a_vsh_set_instruction(0, slot);
    nv2a_vsh_set_start_slot(0);
    const float c112[4] = {1, 2.5f, -3, 4};
    nv2a_vsh_set_constant(112, c112);
    nv2a_pb_exec_method(0, 0x1E94, 2);
    nv2a_pb_exec_method(0, 0x1E60, 0x00000101);
    nv2a_pb_exec_method(0, 0x1E70, 0x00000021);  // stages 0 and 1 in mode 1
    nv2a_pb_exec_method(0, 0x0AC0, 0x11223344);
    x.stages[1] = {0x200000, 8, 8, 32, 0x12, 0, 0, 0, 0, 0, 0, 1};
    draw_triangle();
    nv2a_pb_exec_method(0, 0x012C, 0);
    return 0;
  });
  EXPECT_TRUE(testkit::output_has(
      r.output,
      "[FTRACE] FIX prim 5 n 3 surf 00400000 64x64+0+0 pitch 256 | tex off 00000000 0x0 fmt 00 | blend 0 0/0 eq 0 "
      "| z test 0 func 0 mask 0 | tris 1 px "))
      << r.output;
  EXPECT_TRUE(testkit::output_has(
      r.output,
      "[FTRACE] PRG prim 5 n 3 surf 00400000 64x64+0+0 pitch 256 | tex off 00000000 0x0 fmt 00 | blend 0 0/0 eq 0 "
      "| z test 0 func 0 mask 0 | tris 0 px 0\n[FTRACE]     v0 "))
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output,
                                  "[FTRACE]     rc stages 1 ctl 00000101 prog 00021 fin 00000000 00000000 | t0 00000000 "
                                  "0x0 fmt 00 (invalid) | t1 00200000 8x8 fmt 12\n"
                                  "[FTRACE]       s0 icw 11223344 00000000 ocw 00000000 00000000 c 00000000 00000000\n"
                                  "[FTRACE]     c[112] 1 2.5 -3 4\n[FTRACE]     c[113] 0 0 0 0\n"))
      << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "[FTRACE]     c["), 4u) << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "[FTRACE]     v0 "), 1u) << r.output;
}

// The verbose log of the first six draws: attributes, the texture, the
// coordinates in texels, the guest bytes at the position array and the
// positions themselves.
TEST(PbEnv, VerboseDrawLog) {
  auto r = testkit::run_child([&] {
    setenv("RECOMP_PB_EXEC_VERBOSE", "1", 1);
    testkit::GuestMemory mem(RAM);
    draw_setup(mem);
    const float uv[6] = {0.25f, 0.5f, 1, 0, 0, 1};
    memcpy(mem.base() + VERTS + 64, uv, sizeof uv);
    x.arrays[9] = {VERTS + 64, 2, 2, 8};
    x.stages[0] = {0x200000, 8, 4, 0, 0x06, 0, 0, 0, 0, 0, 0, 1};  // swizzled: coordinates scale
    for (int i = 0; i < 7; i++) draw_triangle();
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "  [GPU] prim 5, 3 indices, pos attr: off 0x00100000 type 2 size 2 stride 8\n"),
            6u)
      << r.output;
  uint32_t set = 0;
  std::string bytes;
  const auto* raw = reinterpret_cast<const uint8_t*>(TRI);
  for (uint32_t b = 0; b < 64; b++) set += b < sizeof TRI && raw[b];
  for (uint32_t b = 0; b < 32; b++) {
    char piece[4];
    snprintf(piece, sizeof piece, " %02X", b < sizeof TRI ? raw[b] : 0);
    bytes += piece;
  }
  const std::string want = "  [GPU]   tex: off 0x00200000 8x4 pitch 0 colour 0x06 swizzled 1 valid 1\n"
                           "  [GPU]   uv[0] = 2.000 2.000\n  [GPU]   uv[1] = 8.000 0.000\n"
                           "  [GPU]   uv[2] = 0.000 4.000\n"
                           "  [GPU]   attr0  off 0x00100000 type 2 size 2 stride 8    " + std::to_string(set) +
                           "/64 bytes set\n"
                           "  [GPU]   attr9  off 0x00100040 type 2 size 2 stride 8    7/64 bytes set\n"
                           "  [GPU]   bytes @0x00100000:" + bytes + "\n  [GPU]   indices: 0 1 2\n"
                           "  [GPU]   v[0] = 2.000 3.000 0.000 1.000\n  [GPU]   v[1] = 40.000 5.000 0.000 1.000\n"
                           "  [GPU]   v[2] = 9.000 50.000 0.000 1.000\n";
  EXPECT_EQ(testkit::output_count(r.output, want), 6u) << r.output;
}

// Program batches: RECOMP_VSH_TRACE traces one batch in 20,000 as often as it
// says; the report lists the blend pairs and attribute formats the batches
// used and, with RECOMP_TEX_STATE, the stage-0 words the game set.
TEST(PbEnv, ProgramBatchLines) {
  auto r = testkit::run_child([&] {
    setenv("RECOMP_VSH_TRACE", "1", 1);
    setenv("RECOMP_TEX_STATE", "1", 1);
    testkit::GuestMemory mem(RAM);
    draw_setup(mem);
    uint32_t slot[4];
    final_only_slot(slot);
    nv2a_vsh_set_instruction(0, slot);
    nv2a_vsh_set_start_slot(0);
    nv2a_pb_exec_method(0, 0x1E94, 2);
    nv2a_pb_exec_method(0, 0x0304, 1);
    nv2a_pb_exec_method(0, 0x0344, 0x0302);
    nv2a_pb_exec_method(0, 0x0348, 0x0303);
    nv2a_pb_exec_method(0, 0x1B04, 0x00001200);
    nv2a_pb_exec_method(0, 0x1B1C, 0x00080008);
    for (int i = 0; i < 40000; i++) draw_triangle();
    nv2a_pb_exec_report();
    return 0;
  });
  EXPECT_EQ(testkit::output_count(r.output, "[VTRACE] prim 5 n 3 idx 0 1 2\n"), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output,
                                  "[VTRACE]   v0 off 00100000 type 2 size 2 stride 8 = 2 3 0 1\n"
                                  "[VTRACE]   c[58] 0 0 0 0\n"))
      << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "[VTRACE]   out"), 3u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[GPU]   blend pairs (src/dst): 302/303\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[GPU]   program attribute formats (slot:type/size): v0:2/2\n"))
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "  [TEX] 0x1B04 = 0x00001200\n  [TEX] 0x1B1C = 0x00080008\n"))
      << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "  [TEX] "), 2u) << r.output;
}

}  // namespace
