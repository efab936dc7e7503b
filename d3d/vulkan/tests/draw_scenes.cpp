/*
 * Draws small test scenes through the Vulkan backend, with textures, vertices and resource headers
 * placed in guest memory. Kit hands out that memory from a moving mark and wraps the data in
 * five-word headers, whose addresses go into the device state. A scene passes a colour surface to
 * Screen, which clears it and returns a state with plain defaults; the scene then changes that
 * state and draws, so settings made between two draws affect only the later one. The state
 * returned at the end still names the final render target. All lists the scenes with their names.
 */
#include "d3d/vulkan/tests/draw_scenes.h"

#include <cstring>

#include "d3d/shaders/tests/vsh_encode.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/tests/backend_fixture.h"
#include "runtime/recomp.h"

namespace scenes {

using namespace gpu::vkb;

// Copies the bit pattern instead of converting the value, because render states are 32-bit words
// even where they hold floats: Bits(1) gives 0x3F800000, not 1.
uint32_t Bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

// Interleaves the coordinates, x in the even bits and y in the odd ones, which is the texel order
// of swizzled textures. (3, 1) gives 0b101 | 0b010 = 7. Only the low 16 bits of either coordinate
// count.
uint32_t Swizzle(uint32_t x, uint32_t y) {
  uint32_t o = 0;
  for (uint32_t bit = 0; bit < 16; bit++) {
    o |= ((x >> bit) & 1) << (2 * bit);
    o |= ((y >> bit) & 1) << (2 * bit + 1);
  }
  return o;
}

// Moves the mark up by whole 4 KiB pages, so a 20-byte header uses 0x1000 and 0x1001 bytes use
// 0x2000. The block is zeroed, nothing is ever given back, and the address returned lacks the
// 0x80000000 bit that Host adds.
uint32_t Kit::Alloc(uint32_t bytes) {
  const uint32_t at = next;
  next += (bytes + 0xFFF) & ~0xFFFu;
  memset(guest_ptr(at | 0x80000000u), 0, bytes);
  return at;
}

uint8_t* Kit::Host(uint32_t at) { return guest_ptr(at | 0x80000000u); }

// Returns the address of the header, not of the data; streams, textures and palettes in the state
// are set to this value.
uint32_t Kit::Header(uint32_t common, uint32_t data, uint32_t format, uint32_t size) {
  const uint32_t at = Alloc(20);
  const uint32_t words[5] = {common, data, 0, format, size};
  memcpy(guest_ptr(at), words, 20);
  return at;
}

// Copies the data, so callers may pass a local array that is gone by the time the scene returns.
uint32_t Kit::Buffer(const void* data, uint32_t bytes) {
  const uint32_t at = Alloc(bytes);
  memcpy(Host(at), data, bytes);
  return Header(1, at);
}

// One log2 serves as both width and height, so these textures are square. Format 0x06 with log2 3
// and one level packs to 0x03310629. The bytes are copied unchanged, so the caller must already
// have them in swizzled order; data_at, if given, receives the address of the texels.
uint32_t Kit::Texture(uint32_t format, uint32_t log2, uint32_t levels, const void* data, uint32_t bytes,
                      uint32_t* data_at) {
  const uint32_t at = Alloc(bytes);
  memcpy(Host(at), data, bytes);
  if (data_at) *data_at = at;
  return Header(0x00040001, at, format << 8 | levels << 16 | log2 << 20 | log2 << 24 | 0x29);
}

// The side must be a power of two: only then do the interleaved indices fill 0 to side * side - 1
// exactly. With side 3, texel (2, 2) would land at index 12 of 9.
std::vector<uint32_t> Kit::Swizzled(uint32_t side, uint32_t (*texel)(uint32_t x, uint32_t y)) {
  std::vector<uint32_t> t(side * side);
  for (uint32_t y = 0; y < side; y++)
    for (uint32_t x = 0; x < side; x++) t[Swizzle(x, y)] = texel(x, y);
  return t;
}

// Four bytes a pixel. The surface is also kept in surfaces, which DepthSurface does not do.
gpu::Surface Kit::Colour(uint32_t w, uint32_t h) {
  const uint32_t data = Alloc(w * h * 4);
  surfaces.push_back(vt::MakeSurface(Alloc(20), data, w, h));
  return surfaces.back();
}

gpu::Surface Kit::DepthSurface(uint32_t w, uint32_t h) {
  const uint32_t data = Alloc(w * h * 4);
  return vt::MakeSurface(Alloc(20), data, w, h, vt::FMT_DEPTH);
}

// Issues its clear at once, before any depth surface is attached; a scene that needs depth or
// stencil has to attach one and clear it itself, as Stencil does.
gpu::State Kit::Screen(const gpu::Surface& target, uint32_t clear) {
  gpu::State s;
  s.render_target = target;
  uint32_t w = 0, h = 0;
  gpu::SurfaceSize(target, w, h);
  s.viewport = {0, 0, w, h, 0, 1};
  // The method array is indexed by word, hence the byte offset divided by 4. This one is the
  // colour write mask with all four channels on.
  s.method[0x358 / 4] = 0x01010101;
  // Stage 0 passes on its first argument for colour (12, 14) and alpha (16, 18), here the diffuse
  // colour; op 1 switches stage 1 off, so the output of stage 0 is final.
  s.texture_state[0][12] = 2;
  s.texture_state[0][14] = 0;
  s.texture_state[0][16] = 2;
  s.texture_state[0][18] = 0;
  s.texture_state[1][12] = 1;
  s.texture_state[1][16] = 1;
  s.vertex_shader_handle = FVF_SCREEN;
  out->Clear(s, 0, nullptr, 0xF0, clear, 1.0f, 0);
  return s;
}

// Switches the first argument of stage 0 from diffuse to texture. As Screen selects that argument
// alone, the colour given to Quad then has no effect unless the scene changes the op too. Point
// filtering without mipmaps keeps texel values exact.
void Kit::Textured(gpu::State& s, uint32_t texture) {
  s.texture[0] = texture;
  s.texture_state[0][14] = 2;
  s.texture_state[0][18] = 2;
  s.texture_state[0][TSS_MAG] = 1;
  s.texture_state[0][TSS_MIN] = 1;
  s.texture_state[0][TSS_MIP] = 0;
}

// Corners go top left, top right, bottom left, bottom right, the order a strip needs to form a
// rectangle. Every call puts its vertices in a new buffer and leaves it in stream 0, so the
// vertices of earlier draws are never overwritten.
void Kit::Quad(gpu::State& s, float x0, float y0, float x1, float y1, uint32_t argb, float u0, float v0, float u1,
               float v1, float z) {
  const Vtx v[4] = {{x0, y0, z, 1, argb, u0, v0},
                    {x1, y0, z, 1, argb, u1, v0},
                    {x0, y1, z, 1, argb, u0, v1},
                    {x1, y1, z, 1, argb, u1, v1}};
  s.stream[0] = {Buffer(v, sizeof v), sizeof(Vtx)};
  out->Draw(s, STRIP, 0, 4, nullptr);
}

// Copies inputs 0, 3 and 9 to the outputs of the same number, with no transform, so positions must
// already be in pixels. Only the final instruction carries the end flag. A scene has to set both
// the program and its handle in the state.
std::shared_ptr<gpu::VertexShader> Kit::MovProgram() {
  auto mov = [](uint32_t input, uint32_t out, bool last) {
    shadertest::Instr i;
    i.mac = 1;
    i.input = input;
    i.a = {shadertest::SRC_INPUT};
    i.out_mask = 0xF;
    i.out_reg = out;
    i.last = last;
    return i;
  };
  auto vs = std::make_shared<gpu::VertexShader>();
  vs->handle = 0x10001;
  vs->program = shadertest::Program({mov(0, 0, false), mov(3, 3, false), mov(9, 9, true)});
  // The middle values are byte offsets into Vtx: position at 0, colour at 16 after four floats,
  // texture coordinates at 20. A change to Vtx has to be repeated here.
  vs->registers[0] = {0, 0, 0x42};
  vs->registers[3] = {0, 16, 0x40};
  vs->registers[9] = {0, 20, 0x22};
  vs->strides[0] = sizeof(Vtx);
  return vs;
}

// Needs no draw: clearing the depth surface to 0.5 fills the map, and the header then presents the
// same memory as a texture. The log2 fields stay zero because the size word gives the dimensions,
// less one: 15 for 16.
uint32_t Kit::ShadowMap() {
  gpu::State shadow;
  shadow.depth_stencil = DepthSurface(16, 16);
  shadow.viewport = {0, 0, 16, 16, 0, 1};
  out->Clear(shadow, 0, nullptr, 0x01, 0, 0.5f, 0);
  return Header(0x00040001, shadow.depth_stencil.data, vt::FMT_DEPTH << 8 | 0x29, 15 | 15 << 12 | 1 << 24);
}

// ---- Scenes -----------------------------------------------------------------------------------

gpu::State FlatQuads(Kit& k) {
  gpu::State s = k.Screen(k.Colour(64, 32));
  k.Quad(s, 10, 5, 20, 15, 0xFFFF0000);
  // One pixel wide and ending exactly on the bottom edge of the target.
  k.Quad(s, 30, 20, 31, 32, 0xFF00FF00);
  return s;
}

// Texel (x, y) of 8 x 8 at pixel (x, y), repeated at 16 and mirrored at 24.
gpu::State SwizzledAndMirrored(Kit& k) {
  gpu::State s = k.Screen(k.Colour(64, 16));
  const std::vector<uint32_t> t =
      k.Swizzled(8, [](uint32_t x, uint32_t y) { return 0xFF000000u | (x * 32) << 16 | (y * 32) << 8 | 0x40; });
  Kit::Textured(s, k.Texture(0x06, 3, 1, t.data(), 256));
  // Pixel centres lie at whole coordinates, so starting at -0.5 puts them on texel centres: pixel
  // 3 gets u = 3.5 / 8, the middle of texel 3.
  k.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  s.texture_state[0][TSS_ADDRESS_U] = 2;
  // u runs from 0 to 2 over 16 pixels: pixel 16 shows texel 0, pixel 23 texel 7, pixel 24 texel 7
  // again and pixel 31 texel 0.
  k.Quad(s, 15.5f, -0.5f, 31.5f, 7.5f, 0xFFFFFFFF, 0, 0, 2, 1);
  return s;
}

// Blocks red, green, blue, white in swizzled order; colours 5:6:5 holds.
gpu::State Dxt1(Kit& k) {
  gpu::State s = k.Screen(k.Colour(16, 16));
  const uint16_t colours[4] = {0xF800, 0x07E0, 0x001F, 0xFFFF};
  uint8_t blocks[32] = {};
  // Sets just the first colour of the 8-byte block. The selector bits stay zero, which picks that
  // colour for all 16 texels.
  for (int i = 0; i < 4; i++) memcpy(blocks + 8 * i, &colours[i], 2);
  Kit::Textured(s, k.Texture(0x0C, 3, 1, blocks, 32));
  k.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  return s;
}

// Half-transparent red over blue; alpha test GREATER 0x80 drops 0x7F.
gpu::State BlendAndAlphaTest(Kit& k) {
  gpu::State s = k.Screen(k.Colour(32, 16), 0xFF0000FF);
  s.method[0x304 / 4] = 1;
  // Source alpha and one minus source alpha, added: alpha 0x80 over blue leaves red 0x80 and blue
  // 0x7F.
  s.method[0x344 / 4] = 0x302;
  s.method[0x348 / 4] = 0x303;
  s.method[0x350 / 4] = 0x8006;
  k.Quad(s, 0, 0, 16, 16, 0x80FF0000);
  // Blending goes off so that the alpha test alone decides: the 0x7F quad leaves the blue clear
  // colour in place, the 0xFF quad writes pure green.
  s.method[0x304 / 4] = 0;
  s.method[0x300 / 4] = 1;      // alpha test
  s.method[0x33C / 4] = 0x204;  // the console's GL numbering: 0x204 is GREATER
  s.method[0x340 / 4] = 0x80;
  k.Quad(s, 16, 0, 24, 16, 0x7F00FF00);
  k.Quad(s, 24, 0, 32, 16, 0xFF00FF00);
  return s;
}

// A width-3 line along y = 100.
gpu::State WideLine(Kit& k) {
  gpu::State s = k.Screen(k.Colour(640, 480));
  s.render_state[RS_LINE_WIDTH] = Bits(3);
  const Vtx v[2] = {{10, 100, 0, 1, 0xFFFFFFFF, 0, 0}, {200, 100, 0, 1, 0xFFFFFFFF, 0, 0}};
  s.stream[0] = {k.Buffer(v, sizeof v), sizeof(Vtx)};
  k.out->Draw(s, 4, 0, 2, nullptr);
  return s;
}

// The left half of a 16 x 16 target, then that target as a texture.
gpu::State RenderToTexture(Kit& k) {
  const gpu::Surface small = k.Colour(16, 16);
  gpu::State first = k.Screen(small, 0xFF000000);
  k.Quad(first, 0, 0, 8, 16, 0xFF123456);
  gpu::State s = k.Screen(k.Colour(32, 16));
  // Points at the pixels just drawn, without a copy, so the first quad has to come before this
  // one. Coordinates for this linear texture count texels, hence 0 to 16 below: pixel 7 shows
  // 0x123456 and pixel 8 the black clear colour.
  Kit::Textured(s, k.Header(0x00040001, small.data, 0x12 << 8 | 0x29, 15 | 15 << 12 | 1 << 24));
  k.Quad(s, -0.5f, -0.5f, 15.5f, 15.5f, 0xFFFFFFFF, 0, 0, 16, 16);
  return s;
}

gpu::State Palette(Kit& k) {
  gpu::State s = k.Screen(k.Colour(16, 16));
  // With every index equal to 1, the swizzled order makes no difference, and only palette entry 1
  // can give red.
  const std::vector<uint8_t> indices(64, 1);
  Kit::Textured(s, k.Texture(0x0B, 3, 1, indices.data(), 64));
  uint32_t palette[256] = {};
  palette[1] = 0xFFFF0000;
  const uint32_t pal_data = k.Alloc(1024);
  memcpy(k.Host(pal_data), palette, 1024);
  s.palette[0] = k.Header(0x00030001, pal_data);
  k.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFFFFFFFF);
  return s;
}

// A fixed-function triangle at depth 0.25 lit by a directional light (0.4)
// and a far point light (0.2), material diffuse (0.5, 0.25, 1), ambient
// 0x20, linear fog from 0 to 1 towards green.
gpu::State LitTriangleWithFog(Kit& k) {
  gpu::State s = k.Screen(k.Colour(64, 64));
  s.vertex_shader_handle = 0x12;  // position, normal
  for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
  s.transform[3][0][0] = s.transform[3][1][1] = 10;  // world units of 0.1 fill the picture
  s.render_state[RS_Z_ENABLE] = 1;                   // a deep draw
  s.render_state[RS_LIGHTING] = 1;
  s.render_state[RS_AMBIENT] = 0xFF202020;
  const float material[17] = {0.5f, 0.25f, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  memcpy(s.material, material, sizeof material);
  float light[2][26] = {};
  const uint32_t types[2] = {3, 1};  // directional, point
  // The type is an integer inside a float array, so its bits are copied; plain assignment would
  // store 3.0f as 0x40400000.
  for (int i = 0; i < 2; i++) memcpy(&light[i][0], &types[i], 4);
  light[0][1] = light[0][2] = light[0][3] = 0.4f;  // diffuse
  light[0][18] = 1;                                // direction +z, into the picture
  light[1][1] = light[1][2] = light[1][3] = 0.2f;
  light[1][15] = -1000;  // far in front: its direction is -z everywhere
  light[1][19] = 1e6f;   // range
  light[1][21] = 1;      // constant attenuation
  memcpy(s.light[0], light[0], 104);
  memcpy(s.light[1], light[1], 104);
  // One bit for each light, so 3 turns on lights 0 and 1. Both face the normals head on, giving
  // 0.6 times the diffuse material plus ambient 0x20 / 255, about (0.43, 0.28, 0.73) before fog.
  s.light_enable = 3;
  s.render_state[RS_FOG] = 1;
  s.render_state[RS_FOG_TABLE] = 3;
  s.render_state[RS_FOG_START] = Bits(0);
  // At depth 0.25 the fog factor is (1 - 0.25) / (1 - 0) = 0.75, so a quarter of the final colour
  // is fog green.
  s.render_state[RS_FOG_END] = Bits(1);
  s.render_state[RS_FOG_COLOR] = 0xFF00FF00;
  struct {
    float x, y, z, nx, ny, nz;
  } v[3] = {{-0.1f, -0.1f, 0.25f, 0, 0, -1}, {0.1f, -0.1f, 0.25f, 0, 0, -1}, {-0.1f, 0.1f, 0.25f, 0, 0, -1}};
  s.stream[0] = {k.Buffer(v, sizeof v), 24};
  k.out->Draw(s, 5, 0, 3, nullptr);
  return s;
}

// A shadow map cleared to 0.5 compared by the game's LESS: references 0.25
// (left 16 x 16) and 0.75 (right).
gpu::State ShadowCompare(Kit& k) {
  gpu::State s = k.Screen(k.Colour(32, 16));
  s.vertex_shader_handle = 0x20144;  // position with rhw, diffuse, one float4 set
  s.texture[0] = k.ShadowMap();
  s.texture_state[0][14] = 2;
  s.texture_state[0][18] = 2;
  s.render_state[RS_SHADOW_FUNC] = 0x201;
  struct V {
    float x, y, z, rhw;
    uint32_t argb;
    float s, t, r, q;
  };
  auto quad = [&](float x0, float depth) {
    // The reference is given in 24-bit depth units, not 0 to 1, so it is scaled by 2^24 - 1. The
    // two values lie on either side of the stored 0.5, so the halves must come out differently.
    const float r = depth * 16777215.0f;
    const V v[4] = {{x0, 0, 0, 1, ~0u, 0, 0, r, 1},
                    {x0 + 16, 0, 0, 1, ~0u, 16, 0, r, 1},
                    {x0, 16, 0, 1, ~0u, 0, 16, r, 1},
                    {x0 + 16, 16, 0, 1, ~0u, 16, 16, r, 1}};
    s.stream[0] = {k.Buffer(v, sizeof v), sizeof(V)};
    k.out->Draw(s, STRIP, 0, 4, nullptr);
  };
  quad(-0.5f, 0.25f);
  quad(15.5f, 0.75f);
  return s;
}

// A quad marks the stencil in 4..12 x 4..12, a full-size green quad then
// colours only the marked pixels.
gpu::State Stencil(Kit& k) {
  gpu::State s = k.Screen(k.Colour(32, 16));
  s.depth_stencil = k.DepthSurface(32, 16);
  // Screen cleared colour only; this sets depth to 1 and stencil to 0, without which the equal
  // test below would depend on old contents.
  k.out->Clear(s, 0, nullptr, 0x03, 0, 1.0f, 0);
  s.render_state[RS_STENCIL_ENABLE] = 1;
  s.render_state[RS_STENCIL_FAIL] = 0x1E00;  // keep
  s.method[0x36C / 4] = 0xFF;
  s.method[0x360 / 4] = 0xFF;
  s.method[0x374 / 4] = 0x1E00;
  s.method[0x378 / 4] = 0x1E01;  // replace
  s.method[0x368 / 4] = 1;
  s.method[0x364 / 4] = 0x207;  // always
  s.method[0x358 / 4] = 0;      // no colour
  k.Quad(s, 4, 4, 12, 12, 0xFFFF0000);
  // The reference is still 1, so only the 8 x 8 marked pixels pass. The replace op also stays on,
  // but it writes 1 over 1 there.
  s.method[0x364 / 4] = 0x202;  // equal
  s.method[0x358 / 4] = 0x01010101;
  k.Quad(s, 0, 0, 32, 16, 0xFF00FF00);
  return s;
}

// A 16-pixel sprite at (31.5, 31.5) showing the 2 x 2 texture of stage 3
// (red, green, blue, white).
gpu::State PointSprite(Kit& k) {
  gpu::State s = k.Screen(k.Colour(64, 64));
  s.vertex_shader_handle = 0x44;
  s.render_state[RS_POINT_SPRITE] = 1;
  s.render_state[RS_POINT_SIZE] = Bits(16);
  s.render_state[RS_POINT_SIZE_MAX] = Bits(64);
  const uint32_t quadrants[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};  // 2 x 2, swizzled = linear
  // Point sprites take their texture from stage 3, which Textured does not set up, so the stage is
  // filled in by hand. The 16 pixels run from 24 to 39, 8 for each texel.
  s.texture[3] = k.Texture(0x06, 1, 1, quadrants, 16);
  s.texture_state[3][12] = 2;
  s.texture_state[3][14] = 2;
  s.texture_state[3][16] = 2;
  s.texture_state[3][18] = 2;
  s.texture_state[3][TSS_MAG] = 1;
  s.texture_state[3][TSS_MIN] = 1;
  const struct {
    float x, y, z, rhw;
    uint32_t argb;
  } v = {31.5f, 31.5f, 0, 1, 0xFF808080};
  s.stream[0] = {k.Buffer(&v, sizeof v), 20};
  k.out->Draw(s, 1, 0, 1, nullptr);
  return s;
}

// Indices 1, 2, 3: a red triangle over the top-left half of 32 x 32.
gpu::State IndexedTriangle(Kit& k) {
  gpu::State s = k.Screen(k.Colour(32, 32));
  s.render_state[RS_Z_ENABLE] = 1;
  // Vertex 0 is white and outside the target: a draw that ignored the indices would start from it
  // and give a different picture.
  const Vtx v[4] = {{100, 100, 0, 1, ~0u, 0, 0},
                    {0, 0, 0, 1, 0xFFFF0000, 0, 0},
                    {32, 0, 0, 1, 0xFFFF0000, 0, 0},
                    {0, 32, 0, 1, 0xFFFF0000, 0, 0}};
  s.stream[0] = {k.Buffer(v, sizeof v), sizeof(Vtx)};
  const uint16_t indices[3] = {1, 2, 3};
  k.out->Draw(s, 5, 0, 3, indices);
  return s;
}

// The mov program with stage 0 modulating 0xFFFFFF80 texels by 0xFF80FF40.
gpu::State VertexProgramQuad(Kit& k) {
  auto vs = Kit::MovProgram();
  gpu::State s = k.Screen(k.Colour(16, 16));
  s.vertex_shader = vs;
  s.vertex_shader_handle = vs->handle;
  const std::vector<uint32_t> texels(64, 0xFFFFFF80);
  Kit::Textured(s, k.Texture(0x06, 3, 1, texels.data(), 256));
  // Multiplies channel by channel: red 0xFF x 0x80 gives 0x80, green stays 0xFF, blue 0x80 x 0x40
  // gives 0x20, so the quad is 0xFF80FF20.
  s.texture_state[0][12] = s.texture_state[0][16] = 4;  // modulate
  s.texture_state[0][15] = s.texture_state[0][19] = 0;  // by the diffuse colour
  k.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF80FF40);
  return s;
}

// The mov program shaded by a register combiner: r0 = t0 x v0 + c0 with c0
// 0xFF102030, the final combiner passing r0 on.
gpu::State CombinerQuad(Kit& k) {
  auto vs = Kit::MovProgram();
  auto ps = std::make_shared<gpu::PixelShader>();
  ps->handle = 0x1000;
  // Takes byte offsets into the shader definition, which is stored as 32-bit words.
  auto def = [&](uint32_t byte_offset, uint32_t value) { ps->def[byte_offset / 4] = value; };
  def(136, 0x08040120);  // rgb: A t0, B v0, C c0, D 1
  def(180, 0x00000C00);  // the sum to r0
  // The register bytes are those of the rgb word plus 0x10, which selects alpha; the constant 1
  // stays 0x20.
  def(0, 0x18141120);    // alpha: the same
  def(104, 0x00000C00);
  def(32, 0x0000000C);  // final: D = r0
  def(36, 0x00001C00);  // G = r0 alpha
  def(212, 1);          // one combiner stage
  gpu::State s = k.Screen(k.Colour(16, 16));
  s.vertex_shader = vs;
  s.vertex_shader_handle = vs->handle;
  s.pixel_shader = ps;
  s.render_state[RS_PS_TEXTURE_MODES] = 1;  // stage 0: 2D
  // Adds to the product 0x80FF20 of the previous scene: red 0x90, green clamped at 0xFF, blue
  // 0x50.
  s.method[0xA60 / 4] = 0xFF102030;         // c0 of stage 0
  const std::vector<uint32_t> texels(64, 0xFFFFFF80);
  Kit::Textured(s, k.Texture(0x06, 3, 1, texels.data(), 256));
  k.Quad(s, -0.5f, -0.5f, 7.5f, 7.5f, 0xFF80FF40);
  return s;
}

// Built on the first call and kept for the life of the program, so the reference stays valid.
// Nothing is drawn until a caller runs an entry with its own Kit.
const std::vector<Scene>& All() {
  static const std::vector<Scene> all = {
      {"flat quads", FlatQuads},
      {"A8R8G8B8 swizzled and mirrored", SwizzledAndMirrored},
      {"DXT1", Dxt1},
      {"blend and alpha test", BlendAndAlphaTest},
      {"wide line", WideLine},
      {"render to texture", RenderToTexture},
      {"P8 palette", Palette},
      {"lit triangle with fog", LitTriangleWithFog},
      {"shadow compare", ShadowCompare},
      {"stencil", Stencil},
      {"point sprite", PointSprite},
      {"indexed triangle", IndexedTriangle},
      {"vertex program", VertexProgramQuad},
      {"vertex program and combiner", CombinerQuad},
  };
  return all;
}

}  // namespace scenes
