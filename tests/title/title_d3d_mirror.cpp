// The mirror scenes' push-buffer writer in translated-code form. Every kept
// translation hands it its row first: the calls' arguments that the chip
// needs later (texture, stream, shaders, constants, the simple render
// states' methods) are kept in the writer's words whatever the scene; while
// TD3P_SCENE is 1 or 3 the clears and draws are also written as methods
// into the writer's push buffer in contiguous memory, and Swap ends the
// frame with a flip and kicks the words off through the FIFO's put. The
// chip's channel is set up at the first kick-off when the chip answers;
// otherwise the kernel's watcher hands the words to the CPU executor.
#include "tests/title/title_d3d_mirror.h"

#include <bit>

#include "runtime/recomp_ops.h"
#include "tests/kit/pushbuf.h"
#include "tests/title/title.h"
#include "tests/title/title_chip.h"
#include "tests/title/title_d3d_calls.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_gpu.h"

namespace {

constexpr uint32_t APERTURE = TITLE_CHIP_APERTURE;
constexpr uint32_t IMP = TITLE_IMPORTS + 4 * TITLE_IMPORT_GPU;  // AvSetDisplayMode at +16
constexpr uint32_t KELVIN_HANDLE = TITLE_CHIP_KELVIN, WHOLE_HANDLE = TITLE_CHIP_WHOLE;
constexpr uint32_t W = TD3M_WIDTH, H = TD3M_HEIGHT, PITCH = TD3M_PITCH;
constexpr uint32_t kWaitPasses = 1000;  // of 10 ms: the FIFO's get, the test's answer
constexpr uint32_t kShowPasses = 20;    // of 10 ms between the display's switch and the line
constexpr uint32_t kSimpleMax = 96;

// The writer's words.
enum : uint32_t {
  M = TD3M_STATE,
  M_BLOCK = M + 0x000,  // contiguous block (0: not yet)
  M_PHYS = M + 0x004,
  M_PUT = M + 0x008,  // bytes written into the push buffer
  M_ROAD = M + 0x010,  // 0 not started, 1 the chip's channel, 2 the executor's watcher
  M_OPEN = M + 0x014,  // the frame has words
  M_PICTURES = M + 0x018,  // mirror frames kicked off
  M_HOLD = M + 0x01C,  // 0 not looked yet, 1 hold, 2 not
  M_FULL = M + 0x020,  // nothing more is written (no block, or the buffer's end)
  M_CANNOT = M + 0x024,  // three words: rows already said to have no words, one bit each
  M_TEXTURE = M + 0x030,  // the four stages' texture headers
  M_VB = M + 0x040,  // stream 0's vertex buffer header and stride
  M_STRIDE = M + 0x044,
  M_VS = M + 0x048,  // the vertex-shader handle
  M_PS = M + 0x050,  // the pixel-shader object
  M_TARGET = M + 0x054,  // the colour target's header
  M_SHADERS = M + 0x058,  // vertex shaders created
  M_PS_CONSTANTS = M + 0x080,  // eight of four floats
  M_SIMPLE_COUNT = M + 0x100,  // (method, value) of every simple render state seen
  M_SIMPLE = M + 0x104,
  M_SIMPLE_END = M_SIMPLE + 8 * kSimpleMax,
  M_SHADER_ROWS = M + 0x420,  // per CreateVertexShader: where the handle went, declaration, program
};
constexpr uint32_t kShadersMax = 8;
static_assert(uint32_t{M_SIMPLE_END} <= uint32_t{M_SHADER_ROWS});
static_assert(M_SHADER_ROWS + 12 * kShadersMax <= uint32_t{TD3M_STATE_END});

// The library's tables the writer reads at a draw.
constexpr uint32_t kRenderStates = TD3S_RENDER_STATES, kStages = TD3S_STAGE_TABLE;
constexpr uint32_t kVsConstants = 0x003D8678;
constexpr uint32_t RS_FOG = 0, RS_PS_TEXTURE_MODES = 44;

enum Row : int {
  ROW_SIMPLE = 30,
  ROW_TARGET = 41,
  ROW_TEXTURE = 48,
  ROW_STREAM = 57,
  ROW_CREATE_VS = 61,
  ROW_SET_VS = 62,
  ROW_SET_PS = 66,
  ROW_PS_CONSTANT = 67,
  ROW_DRAW = 70,
  ROW_CLEAR = 77,
  ROW_SWAP = 85,
};

uint32_t arg(uint32_t n) { return guest_read32(g_regs.esp + 4 * n); }
uint32_t as_bits(float f) { return std::bit_cast<uint32_t>(f); }

void say(uint32_t t, uint32_t value, uint32_t return_va) {
  g_regs.eax = value;
  td3s::say(TD3M_TEXTS, t, return_va);
}

// A call whose state has no words here: said once per row, and the frame
// goes on without it (the test fails on the line).
void cannot(int row) {
  const uint32_t at = M_CANNOT + 4 * (uint32_t(row) / 32), bit = 1u << (row % 32);
  if (guest_read32(at) & bit) return;
  guest_write32(at, guest_read32(at) | bit);
  say(TD3M_T_CANNOT, uint32_t(row), 0x003D3A40);
}

bool chip_answers() { return recomp_dev_read32(TITLE_CHIP_PMC_BOOT_0) != 0; }

// Appends the words at [M_PUT]; past the buffer's end nothing more is
// written (the buffer never wraps) and the line says where.
void append(const testkit::PushBuffer& pb) {
  const uint32_t put = guest_read32(M_PUT);
  if (put + pb.bytes() > TD3M_PUSH_BYTES - 64) {
    if (!guest_read32(M_FULL)) say(TD3M_T_FULL, put, 0x003D3A48);
    guest_write32(M_FULL, 1);
    return;
  }
  const uint32_t at = guest_read32(M_BLOCK) + TD3M_B_PUSH + put;
  for (uint32_t i = 0; i < pb.words().size(); ++i) guest_write32(at + 4 * i, pb.words()[i]);
  guest_write32(M_PUT, put + pb.bytes());
}

// The writer's block, once: the push buffer and the chip's surfaces.
bool block() {
  if (guest_read32(M_BLOCK)) return true;
  bool fresh = false;
  if (td3s::contiguous(M_BLOCK, TD3M_B_SIZE, &fresh, 0x003D3A10) == 0) {
    if (!guest_read32(M_FULL)) say(TD3M_T_NO_MEMORY, 0, 0x003D3A18);
    guest_write32(M_FULL, 1);
    return false;
  }
  if (fresh) guest_write32(M_PHYS, g_regs.edx);
  return true;
}

uint32_t surface_of(uint32_t scene) {
  return guest_read32(M_PHYS) + (scene == 1 ? TD3M_B_SURFACE1 : TD3M_B_SURFACE3);
}

// The frame's first words: the objects, the scene's surface, the window
// clip, the library's defaults for the states the scenes do not set, then
// every simple render state as the game last set it.
void open_frame(uint32_t scene) {
  if (guest_read32(M_OPEN)) return;
  guest_write32(M_OPEN, 1);
  testkit::PushBuffer pb;
  pb.method(0, 0x0000, {KELVIN_HANDLE});
  pb.method(0, 0x0184, {WHOLE_HANDLE, WHOLE_HANDLE});
  pb.method(0, 0x0194, {WHOLE_HANDLE, WHOLE_HANDLE, WHOLE_HANDLE, WHOLE_HANDLE});
  pb.method(0, 0x01A8, {WHOLE_HANDLE});
  pb.method(0, 0x0200, {W << 16, H << 16, 0x128, PITCH | PITCH << 16});
  pb.method(0, 0x0210, {surface_of(scene), guest_read32(M_PHYS) + TD3M_B_ZETA});
  pb.method(0, 0x02B4, {0}).method(0, 0x02C0, {(W - 1) << 16}).method(0, 0x02E0, {(H - 1) << 16});
  pb.method(0, 0x0394, {as_bits(0.0f), as_bits(16777215.0f)});
  // Alpha test, blending, culling, depth test off; stencil off.
  pb.method(0, 0x0300, {0, 0, 0, 0});
  pb.method(0, 0x032C, {0});
  pb.method(0, 0x033C, {0x207, 0, 1, 0, 0, 0x8006, 0x203, 0x01010101, 0});
  const uint32_t n = guest_read32(M_SIMPLE_COUNT);
  for (uint32_t i = 0; i < n; ++i) pb.method(0, guest_read32(M_SIMPLE + 8 * i), {guest_read32(M_SIMPLE + 8 * i + 4)});
  append(pb);
}

// push stencil / push z / push colour / push flags / push rects / push count
void clear(uint32_t scene) {
  if (arg(1) != 0 || arg(2) != 0) return cannot(ROW_CLEAR);
  open_frame(scene);
  const float z = std::bit_cast<float>(arg(5));
  const uint32_t depth = uint32_t(std::min(std::max(z, 0.0f), 1.0f) * 16777215.0f);
  testkit::PushBuffer pb;
  pb.method(0, 0x1D8C, {depth << 8 | (arg(6) & 0xFF), arg(4)});
  pb.method(0, 0x1D98, {(W - 1) << 16, (H - 1) << 16});
  pb.method(0, 0x1D94, {arg(3) & 0xF3});
  append(pb);
}

// The row of the shader object `vs` names, or 0.
uint32_t shader_row(uint32_t vs) {
  if (!(vs & 1)) return 0;
  for (uint32_t i = 0, n = guest_read32(M_SHADERS); i < n; ++i) {
    const uint32_t row = M_SHADER_ROWS + 12 * i;
    if (guest_read32(row) && guest_read32(guest_read32(row)) == vs) return row;
  }
  return 0;
}

// The vertex program: the game's slots, whose oPos write must move v0
// unchanged, then the screen offset; every constant a slot reads comes from
// the game's constant table. False when the program is not one the writer
// can pass on.
bool program(testkit::PushBuffer& pb) {
  const uint32_t row = shader_row(guest_read32(M_VS));
  if (!row) return false;
  const uint32_t prog = guest_read32(row + 8);
  const uint32_t slots = guest_read32(prog) >> 16;
  if (slots == 0 || slots > 135) return false;
  std::vector<uint32_t> words;
  bool moves_position = false, constants[256] = {};
  for (uint32_t s = 0; s < slots; ++s) {
    uint32_t w[4];
    for (uint32_t k = 0; k < 4; ++k) w[k] = guest_read32(prog + 4 + 16 * s + 4 * k);
    const uint32_t mac = w[1] >> 21 & 0xF, ilu = w[1] >> 25 & 7;
    const bool to_output = w[3] >> 11 & 1;
    const uint32_t out = w[3] >> 3 & 0xFF, out_mask = w[3] >> 12 & 0xF;
    if (to_output && out == 0 && out_mask) {
      // mov o[0], v0 with the identity swizzle and no negation.
      if (mac != 1 || ilu != 0 || out_mask != 0xF || (w[1] >> 9 & 0xF) != 0 || (w[1] & 0x1FF) != 0x1B ||
          (w[2] >> 26 & 3) != 2)
        return false;
      moves_position = true;
    }
    // Source 0 names nothing on the chip (its generator reads zero there).
    const uint32_t muxes[3] = {w[2] >> 26 & 3, w[2] >> 11 & 3, w[3] >> 28 & 3};
    for (uint32_t m : muxes) {
      if (m == 0 || (m == 3 && (w[1] >> 13 & 0xFF) >= 192)) return false;
      if (m == 3) constants[w[1] >> 13 & 0xFF] = true;
    }
    if (s + 1 == slots) w[3] &= ~1u;  // the appended slot ends the program
    words.insert(words.end(), w, w + 4);
  }
  if (!moves_position || constants[TD3M_OFFSET_CONSTANT]) return false;
  const std::vector<uint32_t> offset = title_d3d_mirror_offset_slot();
  words.insert(words.end(), offset.begin(), offset.end());
  pb.method(0, 0x1E94, {2}).method(0, 0x1E98, {0}).method(0, 0x1E9C, {0});
  // 32 words (eight slots) a method: the program window's size.
  for (size_t at = 0; at < words.size(); at += 32) {
    const auto from = words.begin() + long(at), to = words.begin() + long(std::min(at + 32, words.size()));
    pb.method(0, 0x0B00, std::vector<uint32_t>(from, to));
  }
  pb.method(0, 0x1EA0, {0});
  for (uint32_t c = 0; c < 192; ++c) {
    if (!constants[c]) continue;
    std::vector<uint32_t> v(4);
    for (uint32_t k = 0; k < 4; ++k) v[k] = guest_read32(kVsConstants + 16 * c + 4 * k);
    pb.method(0, 0x1EA4, {c}).method(0, 0x0B80, v);
  }
  pb.method(0, 0x1EA4, {TD3M_OFFSET_CONSTANT}).method(0, 0x0B80, {as_bits(0.5f), as_bits(0.5f), 0, 0});
  return true;
}

// Stream 0 through the declaration of the program's CreateVertexShader:
// each register's type byte is the chip's format (type, size), at the
// offset the earlier registers' sizes give.
bool arrays(testkit::PushBuffer& pb) {
  const uint32_t row = shader_row(guest_read32(M_VS));
  const uint32_t vb = guest_read32(M_VB), stride = guest_read32(M_STRIDE), decl = row ? guest_read32(row + 4) : 0;
  if (!vb || !decl || stride == 0 || stride > 255) return false;
  const uint32_t data = guest_read32(vb + 4);
  std::vector<uint32_t> formats(16, 0x02);
  uint32_t offsets[16] = {}, at = 0;
  bool stream0 = false;
  for (uint32_t i = 0; i < 32; ++i) {
    const uint32_t t = guest_read32(decl + 4 * i);
    if (t == 0xFFFFFFFFu) break;
    if (t >> 29 == 1) {  // stream selector
      stream0 = (t & 0xF) == 0;
      continue;
    }
    if (t >> 29 != 2 || !stream0) return false;
    const uint32_t reg = t & 0xF, type = t >> 16 & 0xFF;
    const uint32_t bytes = type == 0x40 ? 4 : (type & 0xF) == 2 ? 4 * (type >> 4) : 0;
    if (bytes == 0) return false;
    formats[reg] = type | stride << 8;
    offsets[reg] = at;
    at += bytes;
  }
  pb.method(0, 0x1760, formats);
  for (uint32_t r = 0; r < 16; ++r)
    if (formats[r] != 0x02) pb.method(0, 0x1720 + 4 * r, {data + offsets[r]});
  return true;
}

// Stage 0 from its texture header (its format word is the chip's) and the
// library's stage table; the other stages off.
bool textures(testkit::PushBuffer& pb) {
  const uint32_t modes = guest_read32(kRenderStates + 4 * RS_PS_TEXTURE_MODES);
  const uint32_t header = guest_read32(M_TEXTURE);
  for (uint32_t s = 1; s < 4; ++s)
    if (guest_read32(M_TEXTURE + 4 * s)) return false;
  if ((modes & ~0x1Fu) != 0 || (modes != 0 && modes != 1) || (modes == 1) != (header != 0)) return false;
  pb.method(0, 0x1E70, {modes});
  for (uint32_t s = 1; s < 4; ++s) pb.method(0, 0x1B0C + 0x40 * s, {0});
  if (!header) {
    pb.method(0, 0x1B0C, {0});
    return true;
  }
  const uint32_t format = guest_read32(header + 12), size = guest_read32(header + 16);
  const uint32_t colour = format >> 8 & 0xFF;
  const bool linear = colour == 0x12;
  if (colour != 0x06 && colour != 0x0C && !linear) return false;
  auto address = [&](uint32_t k) {
    const uint32_t m = guest_read32(kStages + 4 * k);
    return m == 0 ? 1u : m;
  };
  auto filter = [&](uint32_t k) {
    const uint32_t f = guest_read32(kStages + 4 * k);
    return f == 2 ? 2u : 1u;
  };
  const uint32_t pitch = linear ? ((size >> 24) + 1) * 64 : 0;
  pb.method(0, 0x1B00, {guest_read32(header + 4)});
  pb.method(0, 0x1B04, {format, address(0) | address(1) << 8 | address(2) << 16, 0x4003FFC0, pitch << 16,
                        filter(3) << 24 | filter(4) << 16});
  if (linear) pb.method(0, 0x1B1C, {((size & 0xFFF) + 1) << 16 | ((size >> 12 & 0xFFF) + 1)});
  return true;
}

uint32_t pack(const uint32_t at) {
  auto channel = [&](uint32_t k) {
    const float v = std::bit_cast<float>(guest_read32(at + 4 * k));
    return uint32_t(std::min(std::max(v, 0.0f), 1.0f) * 255.0f + 0.5f);
  };
  return channel(3) << 24 | channel(0) << 16 | channel(1) << 8 | channel(2);
}

// The combiner words of the pixel-shader definition, its factors packed
// from the constants its mappings name.
bool combiners(testkit::PushBuffer& pb) {
  const uint32_t ps = guest_read32(M_PS);
  if (!ps) return false;
  const uint32_t def = ps + 12;
  auto word = [&](uint32_t offset) { return guest_read32(def + offset); };
  // The writer keeps constants 0 to 7, the ones the game's shaders name.
  if ((word(228) | word(232) | (word(236) & 0xFF)) & 0x88888888u) return false;
  auto constant = [&](uint32_t c) { return pack(M_PS_CONSTANTS + 16 * c); };
  std::vector<uint32_t> alpha_in(8), factor0(8), factor1(8), alpha_out(8), rgb_in(8), rgb_out(8);
  for (uint32_t s = 0; s < 8; ++s) {
    alpha_in[s] = word(0 + 4 * s);
    alpha_out[s] = word(104 + 4 * s);
    rgb_in[s] = word(136 + 4 * s);
    rgb_out[s] = word(180 + 4 * s);
    factor0[s] = constant(word(228) >> (4 * s) & 0xF);
    factor1[s] = constant(word(232) >> (4 * s) & 0xF);
  }
  pb.method(0, 0x0260, alpha_in).method(0, 0x0288, {word(32), word(36)});
  pb.method(0, 0x0A60, factor0).method(0, 0x0A80, factor1).method(0, 0x0AA0, alpha_out).method(0, 0x0AC0, rgb_in);
  pb.method(0, 0x1E20, {constant(word(236) & 0xF), constant(word(236) >> 4 & 0xF)});
  pb.method(0, 0x1E40, rgb_out).method(0, 0x1E60, {word(212)});
  pb.method(0, 0x17F8, {word(168)}).method(0, 0x1E74, {word(220), word(224)});
  return true;
}

// push primitive / (ecx first, eax count)
void draw(uint32_t scene, uint32_t first, uint32_t count) {
  const uint32_t primitive = arg(1);
  // The fog the library would turn on has no words here.
  if (count == 0 || count > 256 || primitive < 1 || primitive > 10 ||
      guest_read32(kRenderStates + 4 * RS_FOG) != 0)
    return cannot(ROW_DRAW);
  testkit::PushBuffer pb;
  if (!program(pb) || !arrays(pb) || !textures(pb) || !combiners(pb)) return cannot(ROW_DRAW);
  open_frame(scene);
  pb.method(0, 0x17FC, {primitive}).method(0, 0x1810, {(count - 1) << 24 | first}).method(0, 0x17FC, {0});
  append(pb);
}

// mov ecx,1 / mov edx,oa / call sub_00011EC0 ... as the scenes' flag test.
bool flag(uint32_t oa, uint32_t return_va) { return td3s::flag_missing(oa, return_va) == 0; }

// Waits for the word at `address` to equal `value`, at most kWaitPasses
// naps of 10 ms; true when it did.
bool wait_for(uint32_t address, uint32_t value, uint32_t return_va) {
  for (uint32_t pass = 0; pass < kWaitPasses; ++pass) {
    if (guest_read32(address) == value) return true;
    td3s::wait_10ms(return_va);
  }
  return false;
}

// The chip's channel over the block at the first kick-off (the PRAMIN rows,
// the DMA object over the contiguous memory, the channel's rows with get and
// put at the buffer's start), or the executor's watcher primed at the start.
void start_road() {
  if (guest_read32(M_ROAD)) return;
  const uint32_t start = guest_read32(M_PHYS) + TD3M_B_PUSH;
  // push surface / push PITCH / push 6 / push 10001h / push 0 / push APERTURE / call [AvSetDisplayMode]
  recomp_push32(guest_read32(M_PHYS) + TD3M_B_SURFACE1);
  recomp_push32(PITCH);
  recomp_push32(6);
  recomp_push32(0x00010001);
  recomp_push32(0);
  recomp_push32(APERTURE);
  recomp_icall(guest_read32(IMP + 16), 0x003D3B10);
  if (!chip_answers()) {
    guest_write32(M_ROAD, 2);
    guest_write32(APERTURE + testkit::pb_user_put(0), start);
    wait_for(APERTURE + testkit::pb_user_get(0), start, 0x003D3B20);
    return;
  }
  guest_write32(M_ROAD, 1);
  title_chip_channel(TD3M_PRAMIN, TD3M_SETUP1, TD3M_SETUP2, start);
}

// The frame's end: a flip that passes at once (read and write index set
// apart), put moved past the frame's words. With "D:\d3d-mirror-hold" the
// first pass's pictures stay on the chip's display until the test says it
// has them ("D:\d3d-mirror-seen-k").
void swap(uint32_t scene) {
  if (!guest_read32(M_OPEN)) return;
  guest_write32(M_OPEN, 0);
  testkit::PushBuffer pb;
  pb.method(0, 0x0120, {0}).method(0, 0x0124, {0}).method(0, 0x0128, {2}).method(0, 0x012C, {0}).method(0, 0x0130, {0});
  append(pb);
  if (guest_read32(M_FULL)) return;
  say(TD3M_T_PUSHED, scene << 16 | guest_read32(TD3P_FRAME), 0x003D3B40);
  start_road();
  const uint32_t put = guest_read32(M_PHYS) + TD3M_B_PUSH + guest_read32(M_PUT);
  guest_write32(APERTURE + testkit::pb_user_put(0), put);
  const uint32_t picture = guest_read32(M_PICTURES) + 1;
  guest_write32(M_PICTURES, picture);
  // The executor's watcher has no gate: its pictures are all drawn before
  // the title goes on (and before it may end).
  if (guest_read32(M_ROAD) == 2) {
    wait_for(APERTURE + testkit::pb_user_get(0), put, 0x003D3B50);
    return;
  }
  if (guest_read32(M_HOLD) == 0) guest_write32(M_HOLD, flag(TD3M_OA_HOLD, 0x003D3B58) ? 1 : 2);
  if (guest_read32(M_HOLD) != 1 || picture > TD3M_HELD) return;
  wait_for(APERTURE + testkit::pb_user_get(0), put, 0x003D3B60);
  recomp_dev_write32(TITLE_CHIP_PCRTC_START, surface_of(scene));
  for (uint32_t pass = 0; pass < kShowPasses; ++pass) td3s::wait_10ms(0x003D3B70);
  say(TD3M_T_HOLDING, picture, 0x003D3B78);
  uint32_t pass = 0;
  for (; pass < kWaitPasses * 3 && !flag(TD3M_OA_SEEN + 0x40 * (picture - 1), 0x003D3B80); ++pass)
    td3s::wait_10ms(0x003D3B88);
  say(TD3M_T_RELEASED, pass < kWaitPasses * 3 ? picture : 0, 0x003D3B90);
}

}  // namespace

void title_d3d_mirror_row(int row) {
  // The call's registers as it came in: the writer's own calls change them.
  const uint32_t eax = g_regs.eax, ecx = g_regs.ecx;
  switch (row) {
    case ROW_SIMPLE: {
      // mov ecx,method / mov edx,value: kept by method, the last value wins.
      const uint32_t n = guest_read32(M_SIMPLE_COUNT);
      uint32_t i = 0;
      while (i < n && guest_read32(M_SIMPLE + 8 * i) != ecx) ++i;
      if (i == kSimpleMax || (ecx & 3) || ecx >= 0x2000) return cannot(ROW_SIMPLE);
      guest_write32(M_SIMPLE + 8 * i, ecx);
      guest_write32(M_SIMPLE + 8 * i + 4, g_regs.edx);
      if (i == n) guest_write32(M_SIMPLE_COUNT, n + 1);
      return;
    }
    case ROW_TARGET:
      if (arg(1)) guest_write32(M_TARGET, arg(1));
      return;
    case ROW_TEXTURE:
      guest_write32(M_TEXTURE + 4 * (eax & 3), arg(1));
      return;
    case ROW_STREAM:
      // Only stream 0 has words here; a declaration naming another fails at the draw.
      if (eax == 0) {
        guest_write32(M_VB, g_regs.ebx);
        guest_write32(M_STRIDE, arg(1));
      }
      return;
    case ROW_CREATE_VS: {
      // push &handle / push program / push declaration
      const uint32_t n = guest_read32(M_SHADERS);
      if (n == kShadersMax) return cannot(ROW_CREATE_VS);
      guest_write32(M_SHADER_ROWS + 12 * n, arg(3));
      guest_write32(M_SHADER_ROWS + 12 * n + 4, arg(1));
      guest_write32(M_SHADER_ROWS + 12 * n + 8, arg(2));
      guest_write32(M_SHADERS, n + 1);
      return;
    }
    case ROW_SET_VS: guest_write32(M_VS, arg(1)); return;
    case ROW_SET_PS: guest_write32(M_PS, eax); return;
    case ROW_PS_CONSTANT:
      for (uint32_t c = ecx; c < ecx + eax && c < 8; ++c)
        for (uint32_t k = 0; k < 4; ++k)
          guest_write32(M_PS_CONSTANTS + 16 * c + 4 * k, guest_read32(arg(1) + 16 * (c - ecx) + 4 * k));
      return;
    default: break;
  }
  const uint32_t scene = guest_read32(TD3P_SCENE);
  if ((scene != 1 && scene != 3) || (row != ROW_CLEAR && row != ROW_DRAW && row != ROW_SWAP)) return;
  if (!block()) return;
  // The scenes draw on the first scenes' 640 x 480 colour target.
  if (row != ROW_SWAP && guest_read32(M_TARGET) != TD3S_TARGET) return cannot(ROW_TARGET);
  if (row == ROW_CLEAR) clear(scene);
  else if (row == ROW_DRAW) draw(scene, ecx, eax);
  else swap(scene);
}
