// The dispatch through the real wrappers into the logging back end: a scene
// of calls over two frames, the present order, the set-up and its retries,
// the draw-time refresh and hostile guest arguments.
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "d3d/front/hle_private.h"
#include "d3d/front/tests/hook_fixture.h"
#include "kernel/memory.h"
#include "runtime/vcpu.h"

namespace {

using ht::ChildPassed;
using ht::InChild;
using ht::Invoke;

constexpr uint32_t DEVICE_POINTER = 0x003D83C8;
constexpr uint32_t RENDER_STATES = 0x003D8548;
constexpr uint32_t SIMPLE_METHODS = 0x003E9278;
constexpr uint32_t SIMPLE_VALUES = 0x003D83D8;
constexpr uint32_t CONSTANT_SHADOW = 0x003D8678;

enum Row : int {
  FOG_COLOR = 2, CULL = 3, SIMPLE = 30, TEXCOORD = 31, BUMP = 32, STAGE_STATE = 35, SET_TARGET = 41, GAMMA = 42,
  COPY = 43, TRANSFORM = 44, VIEWPORT = 45, LIGHT = 46, LIGHT_ENABLE = 47, TEXTURE = 48, PALETTE = 49,
  END_VIS = 50, SCISSORS = 53, OFFSET = 56, STREAM = 57, LOAD_VS = 58, SELECT_VS = 59, CREATE_VS = 61,
  SET_VS = 62, CREATE_PS = 65, SET_PS = 66, PS_CONST = 67, DRAW_UP = 69, DRAW = 70, DRAW_INDEXED = 71,
  CLEAR = 77, RUN_PUSH = 84, SWAP = 85,
};

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Surface header: 640 x 480 linear A8R8G8B8 (format 0x12) at `data`.
void SurfaceHeader(uint32_t at, uint32_t data, uint32_t w = 640, uint32_t h = 480, uint32_t fmt = 0x12) {
  guest_write32(at, 0x00050001);
  guest_write32(at + 4, data);
  guest_write32(at + 8, 0);
  guest_write32(at + 12, fmt << 8 | 0x29);
  guest_write32(at + 16, (w - 1) | (h - 1) << 12 | (w * 4 / 64 - 1) << 24);
}

// The scene's guest resources and the game's state tables.
struct Scene {
  explicit Scene(ht::Guest& g) {
    target = g.Alloc(20);
    SurfaceHeader(target, 0x00100000);
    depth = g.Alloc(20);
    SurfaceHeader(depth, 0x00200000, 640, 480, 0x2C);
    texture = g.Alloc(20);
    SurfaceHeader(texture, 0x00300000, 64, 64);
    vb = g.Alloc(20);
    guest_write32(vb, 0x80000001);
    guest_write32(vb + 4, 0x00400000);
    palette = g.Alloc(20);
    device = g.Alloc(0x1000);
    guest_write32(DEVICE_POINTER, device);
    for (uint32_t i = 0; i < 16; ++i) guest_write32(device + 0xC60 + 4 * i, Bits(float(i + 1)));  // view
    guest_write32(device + 0xF00, Bits(0.5f));
    report_base = g.Alloc(0x400);
    guest_write32(device + 0x7D4 + 4 * 2, report_base);
    guest_write32(RENDER_STATES + 0, 1);  // fog on
    guest_write32(SIMPLE_METHODS, 0x300);
    guest_write32(SIMPLE_VALUES, 0x77);
    guest_write32(CONSTANT_SHADOW + 16 * 5, Bits(2.5f));
    ps_object = g.Alloc(256);
    for (uint32_t i = 0; i < 60; ++i) guest_write32(ps_object + 12 + 4 * i, 0x100 + i);
    vs_decl = g.Alloc(64);
    guest_write32(vs_decl, 0x20000000);
    guest_write32(vs_decl + 4, 0x00020000);  // register 0 from stream 0
    guest_write32(vs_decl + 8, 0xFFFFFFFF);
    vs_prog = g.Alloc(64);
    guest_write32(vs_prog, 2u << 16 | 0x2078);
    for (uint32_t i = 0; i < 8; ++i) guest_write32(vs_prog + 4 + 4 * i, i == 7 ? 1 : 0xA0 + 2 * i);
    handle_out = g.Alloc(16);
    record = g.Alloc(16);
    rects = g.Alloc(64);
    ramp = g.Alloc(768);
    guest_write8(ramp + 1, 42);
    matrix = g.Alloc(64);
    light = g.Alloc(104);
    viewport = g.Alloc(24);
    indices = g.Alloc(16);
    guest_write32(indices, 0x00010000);
    guest_write32(indices + 4, 0x00030002);
  }
  uint32_t target, depth, texture, vb, palette, device, report_base, ps_object, vs_decl, vs_prog, handle_out;
  uint32_t record, rects, ramp, matrix, light, viewport, indices;
};

// The library keeps push buffers in contiguous memory (data word bit 31).
void WritePush(uint32_t record, std::initializer_list<uint32_t> words) {
  uint32_t data = xbox_ContiguousAlloc(uint32_t(words.size()) * 4 + 16, 16);
  uint32_t at = data;
  for (uint32_t w : words) {
    guest_write32(at, w);
    at += 4;
  }
  guest_write32(record + 4, data);
  guest_write32(record + 12, uint32_t(words.size()) * 4);
}
uint32_t Method(uint32_t m, uint32_t n) { return n << 18 | m; }

ht::Regs CountStart(uint32_t count, uint32_t start) {
  ht::Regs r;
  r.eax = count;
  r.ecx = start;
  return r;
}

// Every row family in the order a frame makes them. A fault in any row's
// argument reading changes the back end's log or the final state.
void PlayScene(ht::Guest& g, Scene& s) {
  ht::Regs r;
  for (int frame = 0; frame < 2; ++frame) {
    Invoke(g, SET_TARGET, {s.target, s.depth});
    Invoke(g, SET_TARGET, {0, 0});  // null target keeps the target, drops the depth
    guest_write32(s.viewport, 600);
    guest_write32(s.viewport + 4, 400);
    guest_write32(s.viewport + 8, 100);
    guest_write32(s.viewport + 12, 200);
    guest_write32(s.viewport + 16, Bits(0.0f));
    guest_write32(s.viewport + 20, Bits(1.0f));
    Invoke(g, VIEWPORT, {s.viewport});  // clamped to 40 x 80
    for (int row = 0; row < 30; ++row) Invoke(g, row, {0x1000u + uint32_t(row)});
    r = {};
    r.ecx = 0x0304;
    r.edx = 0x55;
    Invoke(g, SIMPLE, {}, r);
    r = {};
    r.esi = 1;
    Invoke(g, TEXCOORD, {3}, r);
    r = {};
    r.eax = 2;
    Invoke(g, BUMP, {22, Bits(1.5f)}, r);
    Invoke(g, BUMP, {28, 7}, r);  // outside 22..27
    r = {};
    r.eax = 1;
    r.edx = 31;
    r.ecx = 9;
    Invoke(g, STAGE_STATE, {}, r);
    r = {};
    r.eax = 0;
    Invoke(g, TEXTURE, {s.texture}, r);
    Invoke(g, PALETTE, {s.palette}, r);
    Invoke(g, LIGHT_ENABLE, {1}, r);
    guest_write32(s.light, 0xABCD);
    Invoke(g, LIGHT, {3, s.light});
    guest_write32(s.matrix, Bits(9.0f));
    r = {};
    r.eax = 7;
    r.edx = s.matrix;
    Invoke(g, TRANSFORM, {}, r);
    r = {};
    r.eax = 0;
    r.ebx = s.vb;
    Invoke(g, STREAM, {16}, r);
    Invoke(g, OFFSET, {Bits(0.5f), Bits(0.5f)});
    guest_write32(s.rects, 1);
    Invoke(g, SCISSORS, {1, 0, s.rects});
    // Vertex shaders: create, load into slots, select, set.
    guest_write32(s.handle_out, 0x00500001);
    Invoke(g, CREATE_VS, {s.vs_decl, s.vs_prog, s.handle_out});
    r = {};
    r.eax = 0x00500001;
    Invoke(g, LOAD_VS, {134}, r);
    r.ebx = 134;
    Invoke(g, SELECT_VS, {}, r);
    Invoke(g, DRAW, {5}, CountStart(3, 6));
    r.ebx = 136;
    Invoke(g, SELECT_VS, {}, r);
    Invoke(g, DRAW, {5}, CountStart(3, 0));  // an empty program
    Invoke(g, SET_VS, {0x00500001});
    // Pixel shaders: created, set, then changed under the same handle.
    guest_write32(s.handle_out, s.ps_object);
    Invoke(g, CREATE_PS, {s.ps_object + 12, s.handle_out});
    r = {};
    r.eax = s.ps_object;
    Invoke(g, SET_PS, {}, r);
    if (frame == 1) guest_write32(s.ps_object + 12, 0xDEAD);
    Invoke(g, SET_PS, {}, r);
    r = {};
    r.ecx = 2;
    r.eax = 1;
    guest_write32(s.rects, Bits(1.0f));
    Invoke(g, PS_CONST, {s.rects}, r);
    Invoke(g, DRAW, {4}, CountStart(3, 0));
    Invoke(g, DRAW_INDEXED, {5, 4, s.indices});
    Invoke(g, DRAW_UP, {6, 3, 0x00410000, 12});
    Invoke(g, CLEAR, {1, s.rects, 0xF0, 0xFF00FF00, Bits(1.0f), 0});
    Invoke(g, COPY, {s.texture, s.rects, 1, s.target, 0});
    Invoke(g, GAMMA, {0, s.ramp});
    // Push buffer: one closed list, one unknown method, one unclosed list.
    WritePush(s.record,
              {Method(0x17FC, 1), 5, Method(0x1800, 1), 0x00020001, Method(0x17FC, 1), 0, Method(0x1234, 2), 1, 2,
               Method(0x17FC, 1), 6, Method(0x1808, 2), 7, 8});
    Invoke(g, RUN_PUSH, {s.record, 0});
    r = {};
    r.eax = 2u << 8 | 3;
    Invoke(g, END_VIS, {}, r);
    g_regs.esp = g.stack_top();
    recomp_push32(ht::RETURN_ADDRESS);
    sub_001A0BB0();
    Invoke(g, SWAP, {});
    Invoke(g, 86, {0, 0});
    for (int row : {18, 36, 37, 38, 39, 40, 51, 52, 54, 55, 60, 63, 64, 68, 72, 73, 74, 75, 76, 78, 79, 80, 81, 82,
                    83, 87, 88, 89, 90, 91, 92, 93})
      Invoke(g, row, {1, 2, 3});
  }
  // Draws re-read render states and matrices from the game; these come after.
  Invoke(g, CULL, {0x4444});
  ht::Regs r7;
  r7.eax = 7;
  r7.edx = s.matrix;
  Invoke(g, TRANSFORM, {}, r7);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The back end's log over two frames equals the checked-in one, and the final
// mirror holds what the calls set.
TEST(DispatchScene, LogAndFinalStateOfTwoFrames) {
  auto r = InChild({{"VXM_RENDERER", "d3d"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    Scene s(g);
    PlayScene(g, s);
    std::string log;
    for (const auto& op : ht::g_ops) log += op + "\n";
    if (const char* out = getenv("VXM_TEST_SCENE_OUT")) std::ofstream(out) << log;
    EXPECT_EQ(log, ReadFile(VXM_SCENE_LOG));
    EXPECT_GE(ht::g_calls, 200);
    const gpu::State& st = gpu::g_state;
    EXPECT_EQ(st.render_target.resource, s.target);
    EXPECT_EQ(st.depth_stencil.resource, 0u);
    EXPECT_EQ(st.depth_scale, 16777215.0f);
    EXPECT_EQ(st.viewport.x, 600u);
    EXPECT_EQ(st.viewport.width, 40u);
    EXPECT_EQ(st.viewport.height, 80u);
    EXPECT_EQ(st.scissor_count, 1u);
    EXPECT_EQ(st.method[0x304 / 4], 0x55u);
    EXPECT_EQ(st.method[0x260 / 4], 0xDEADu);  // the changed definition
    EXPECT_EQ(st.method[0x1E78 / 4], 0x100u + 56);
    EXPECT_EQ(st.render_state[44], 0u);  // the draw refresh overwrote the shader's word
    EXPECT_EQ(st.render_state[55], 0x4444u);  // cull mode
    EXPECT_EQ(st.render_state[0], 1u);
    EXPECT_EQ(st.texture_state[1][28], 3u);
    EXPECT_EQ(st.texture_state[2][22], Bits(1.5f));
    EXPECT_EQ(st.texture_state[1][31], 9u);
    EXPECT_EQ(st.texture[0], s.texture);
    EXPECT_EQ(st.palette[0], s.palette);
    EXPECT_EQ(st.stream[0].buffer, s.vb);  // restored after DrawVerticesUP
    EXPECT_EQ(st.light_enable, 1u);
    EXPECT_EQ(st.light[3][0], 0xCD);
    EXPECT_EQ(st.transform[257][0][0], 9.0f);
    EXPECT_EQ(st.transform[2][0][1], 2.0f);
    EXPECT_EQ(st.material[0], 0.5f);
    EXPECT_EQ(st.vs_constant[5][0], 2.5f);
    EXPECT_EQ(st.ps_constant[2][0], 1.0f);
    EXPECT_EQ(st.screen_offset[0], 0.5f);
    EXPECT_EQ(st.vertex_shader_handle, 0x00500001u);
    ASSERT_TRUE(st.vertex_shader);
    EXPECT_EQ(st.vertex_shader->program.size(), 8u);
    EXPECT_EQ(st.vertex_shader->declaration.size(), 3u);
    ASSERT_TRUE(st.pixel_shader);
    EXPECT_EQ(st.pixel_shader->def[0], 0xDEADu);
  });
  EXPECT_TRUE(ChildPassed(r));
  EXPECT_EQ(testkit::output_count(r.output, "push buffer method 1234 x2 not drawn"), 1u) << r.output;
}

// FrameWait must run with the interception mutex free and outside host-code
// sections, or a recording back end's render thread could never drain; the
// swap's after-hook re-reads the target header the swap exchanged.
TEST(DispatchPresent, FrameWaitUnlockedAndTargetRefreshed) {
  auto r = InChild({{"VXM_RENDERER", "d3d"}}, [] {
    ht::Guest g;
    ASSERT_TRUE(g.ok());
    Scene s(g);
    Invoke(g, SET_TARGET, {s.target, 0});
    bool free = false;
    int depth = -1;
    ht::g_plan.on_frame_wait = [&] {
      depth = compat_host_depth();
      // Held by this thread, the lock would never be granted: the child
      // then times out.
      std::thread other([&] {
        auto lock = gpu::LockHle();
        free = true;
      });
      other.join();
    };
    // The swap exchanges the buffers: the header names new data on return.
    guest_write32(s.target + 4, 0x00180000);
    Invoke(g, SWAP, {});
    EXPECT_TRUE(free);
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(gpu::g_state.render_target.data, 0x00180000u);
    std::vector<std::string> tail(ht::g_ops.end() - 2, ht::g_ops.end());
    EXPECT_EQ(tail[0].rfind("Present ", 0), 0u);
    EXPECT_EQ(tail[1], "FrameWait");
  }, 20);
  EXPECT_TRUE(ChildPassed(r));
}

}  // namespace
