// The draw path's pure decisions as tables: shader hashes, the pipeline key
// from synthetic method values, the sampler of a stage, the depth-slope
// switch and the constants with the viewport map's "+1".
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstring>

#include "d3d/vulkan/draw.h"
#include "tests/kit/child.h"

namespace {

using gpu::vkb::DrawKey;
using gpu::vkb::DrawSwitches;
using gpu::vkb::KeyTargets;
using gpu::vkb::PipelineKey;
using gpu::vkb::VertexHashInput;

// Registers and render states are 32-bit words, so a float is stored as its bit pattern:
// Bits(2.0f) is 0x40000000. memcpy keeps the bits without breaking the aliasing rules, where a
// plain conversion would store the number 2.
uint32_t Bits(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}

TEST(DrawHashes, VertexMasks) {
  VertexHashInput base;
  base.handle = 0x144;
  base.input_mask = 0x209;
  base.fixups = 0x1234;
  base.fixed.words[0] = 1;
  const uint64_t h = gpu::vkb::VertexHash(base);

  // The flag has to change the hash by itself, because handle, mask, fix-ups and fixed key stay
  // equal; otherwise two different shaders would meet under one hash.
  VertexHashInput screen = base;
  screen.pretransformed = true;
  EXPECT_NE(gpu::vkb::VertexHash(screen), h) << "fixed function and screen space share a hash";
  VertexHashInput flat = base;
  flat.flat = true;
  // The flat and point variants are XORed onto the finished hash, so their values follow from h
  // without hashing again. Changing either constant changes every hash of that variant.
  EXPECT_EQ(gpu::vkb::VertexHash(flat), h ^ 0xC3C30000ull);
  VertexHashInput points = base;
  points.points = true;
  EXPECT_EQ(gpu::vkb::VertexHash(points), h ^ 0x9D7E0000ull);
  // H0 seeds H1 seeds H: every input reaches the value.
  const uint64_t h0 = gpu::Hash(&base.handle, 4, 0x209 | 0x10000);
  // The chain runs over raw bytes: 4 of the handle, 8 from fixups, then 28 of the fixed key, each
  // result being the seed of the next. The order and the lengths are part of the value.
  const uint64_t h1 = gpu::Hash(&base.fixups, 8, h0);
  EXPECT_EQ(h, gpu::Hash(&base.fixed, 28, h1));

  // Programs: the stored hash has bit 0 set and seeds the fix-up hash.
  const std::vector<uint32_t> words = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint64_t ph = gpu::vkb::ProgramHash(words);
  EXPECT_EQ(ph & 1, 1u);
  // The 32 bytes are the eight words of the program. Setting bit 0 also means that the hash of a
  // program can never be 0.
  EXPECT_EQ(ph, gpu::Hash(words.data(), 32, 0x14650FB0739D0383ull) | 1);
  VertexHashInput prog = base;
  prog.programmable = true;
  prog.program_hash = ph;
  // With a program the handle and the fixed key no longer count, although base still carries both.
  // Only the input mask, XORed into the seed, and the fix-ups are added to the program's hash.
  EXPECT_EQ(gpu::vkb::VertexHash(prog), gpu::Hash(&base.fixups, 8, ph ^ 0x209));
}

TEST(DrawHashes, PixelMixes) {
  gpu::State s;
  gpu::TexInfo tex[4] = {};
  gpu::PixelKey key = gpu::MakePixelKey(s, tex);
  const uint64_t plain = gpu::vkb::PixelHash(key, 0, false, false);
  // The key is hashed as raw memory over its whole size, so padding bytes would count too: two
  // keys are equal here only when every byte is.
  EXPECT_EQ(plain, gpu::Hash(&key, sizeof key, 0x14650FB0739D0383ull) ^ 0x9E3779B97F4A7C15ull);
  gpu::PixelKey flat = key;
  // Flatness is a field of the pixel key and so goes through the hash, unlike the arguments of
  // PixelHash, which are XORed on afterwards.
  flat.flat_draw = 1;
  EXPECT_NE(gpu::vkb::PixelHash(flat, 0, false, false), plain);
  EXPECT_EQ(gpu::vkb::PixelHash(key, 0, false, true), plain ^ 0x51D5);
  // The id view mixes its mode in, one value per mode.
  for (int mode : {1, 2, 3, 7}) {
    SCOPED_TRACE(mode);
    // The product is formed before the XOR. Mode 7 gives 7 x 0x1D = 0xCB in each byte, so plain is
    // XORed with 0xCBCBCBCBCBCBCBCB.
    EXPECT_EQ(gpu::vkb::PixelHash(key, mode, true, false),
              plain ^ static_cast<uint64_t>(mode) * 0x1D1D1D1D1D1D1D1Dull);
  }
}

// VXM_D3D_IDVIEW is read once per process: one child per value, each
// mixing its mode into the hash of the same key.
TEST(DrawHashes, IdViewMixPerProcess) {
  // An unset variable and text that is no number both mean mode 0, whose product is 0 and leaves
  // the plain hash unchanged.
  const struct {
    const char* value;
    uint64_t mode;
  } rows[] = {{nullptr, 0}, {"1", 1}, {"2", 2}, {"5", 5}, {"x", 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "unset");
    // The comparison happens in the child, so its result comes back as the exit code: 0 for equal,
    // 1 for different.
    const testkit::ChildResult child = testkit::run_child([&] {
      if (r.value)
        setenv("VXM_D3D_IDVIEW", r.value, 1);
      else
        unsetenv("VXM_D3D_IDVIEW");
      gpu::State s;
      gpu::TexInfo tex[4] = {};
      const gpu::PixelKey key = gpu::MakePixelKey(s, tex);
      const uint64_t plain = gpu::vkb::PixelHash(key, 0, false, false);
      const uint64_t mixed = gpu::vkb::PixelHash(key, gpu::IdViewMode(), gpu::IdView(), false);
      return mixed == (plain ^ r.mode * 0x1D1D1D1D1D1D1D1Dull) ? 0 : 1;
    });
    // WIFEXITED comes first because the exit code has no meaning for a child ended by a signal.
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.output;
  }
}

TEST(DrawHashes, SpriteKeyKeepsStageThreeAlone) {
  gpu::State s;
  // Each state holds 0x100 plus its own index, so a value found in the key tells which state it
  // came from.
  for (uint32_t i = 12; i <= 20; i++) s.texture_state[3][i] = 0x100 + i;
  // Gives stage 0 an operation of its own, so that the zero expected below shows that SpriteKey
  // clears the earlier stages.
  s.texture_state[0][12] = 4;
  gpu::TexInfo tex[4] = {};
  gpu::PixelKey key = gpu::MakePixelKey(s, tex);
  key.kill = 0xFF;
  gpu::vkb::SpriteKey(s, key);
  for (int i = 0; i < 3; i++) EXPECT_EQ(key.stages[i].color_op, 0u);
  // The stage's fields do not follow the order of the states: they take 12, 14, 15, 13 and then
  // 16, 18, 19, 17, 20. State 13, stored as 0x10D, therefore comes fourth.
  const gpu::PixelStage want = {0x10C, 0x10E, 0x10F, 0x10D, 0x110, 0x112, 0x113, 0x111, 0x114};
  EXPECT_EQ(memcmp(&key.stages[3], &want, sizeof want), 0);
  // Of the eight bits set before, only bit 3 is left: 0xFF becomes 8.
  EXPECT_EQ(key.kill, 8u);
  EXPECT_EQ(key.sprite, 1u);
}

// ---- Pipeline key -----------------------------------------------------------------------

struct KeyCase {
  gpu::State s;
  gpu::Assembled a;
  KeyTargets t;
  DrawSwitches sw;
  bool section = false, shadow = false;
  // Builds the key with 1 and 2 as the two shader hashes. The pull always goes to a fresh local
  // and is copied out on request, so a caller never sees values left from an earlier call; pulled
  // is handed on as it is and may be null.
  PipelineKey Make(gpu::vkb::DepthPull* pull_out = nullptr, bool* pulled = nullptr) const {
    gpu::vkb::DepthPull pull;
    PipelineKey k = DrawKey(s, a, 1, 2, t, sw, section, shadow, false, pull, pulled);
    if (pull_out) *pull_out = pull;
    return k;
  }
};

// The starting point of the key tests: an indirect mix of states in which nearly every field has a
// value of its own, so a row can change one thing and see its effect. Methods are named by byte
// offset and stored as words, hence the division by 4.
KeyCase Busy() {
  KeyCase c;
  uint32_t* m = c.s.method;
  // Blending is off while factors and equation are set, which lets the table show that the key
  // drops them.
  m[0x304 / 4] = 0;
  m[0x344 / 4] = 0x302;
  m[0x348 / 4] = 0x303;
  m[0x350 / 4] = 0x8006;
  m[0x354 / 4] = 0x203;
  m[0x35C / 4] = 1;
  m[0x364 / 4] = 0x207;
  // Both stencil masks are wider than a byte on purpose. The key keeps the low eight bits: 0x1FF
  // becomes 0xFF and 0x3AA, set below, becomes 0xAA.
  m[0x36C / 4] = 0x1FF;
  m[0x360 / 4] = 0x3AA;
  m[0x374 / 4] = 0x1E01;
  m[0x378 / 4] = 0x1E02;
  m[0x338 / 4] = 1;
  m[0x384 / 4] = Bits(2.0f);
  m[0x388 / 4] = Bits(3.0f);
  c.s.render_state[gpu::vkb::RS_Z_ENABLE] = 1;
  c.s.render_state[gpu::vkb::RS_STENCIL_ENABLE] = 1;
  // The stencil fail operation is taken from the render state, while the depth-fail and pass
  // operations come from methods 0x374 and 0x378. The three values differ so that a mix-up shows.
  c.s.render_state[gpu::vkb::RS_STENCIL_FAIL] = 0x1E00;
  // Cull mode and front face name the same winding, which means that front faces are culled. With
  // 0x901 as the front face the same cull mode removes back faces.
  c.s.render_state[gpu::vkb::RS_CULL_MODE] = 0x900;
  c.s.render_state[gpu::vkb::RS_FRONT_FACE] = 0x900;
  c.s.render_state[gpu::vkb::RS_FILL_MODE] = 0x1B02;
  c.a.topology = 2;
  // Bits 0 and 3 are set, matching the two attributes filled in below.
  c.a.input_mask = 0x9;
  c.a.attributes[0] = {2, 0, 0};
  c.a.attributes[3] = {87, 1, 16};
  c.a.binding_count = 2;
  c.a.bindings[0].stride = 16;
  c.a.bindings[1].stride = 20;
  c.t.colour = true;
  c.t.depth = true;
  c.t.samples = 4;
  return c;
}

TEST(DrawKeyTable, FieldsFromMethods) {
  const KeyCase c = Busy();
  const PipelineKey k = c.Make();
  EXPECT_EQ(k.vs, 1u);
  EXPECT_EQ(k.ps, 2u);
  EXPECT_EQ(k.attr_mask, 0x9u);
  EXPECT_EQ(k.attrs[0], 2u);
  // The three attribute values are packed into one word at bits 0, 8 and 16: 87, 1 and 16 give
  // 0x00100157. The first two must stay below 256 or they would run into their neighbour.
  EXPECT_EQ(k.attrs[3], 87u | 1u << 8 | 16u << 16);
  EXPECT_EQ(k.attrs[1], 0u);
  EXPECT_EQ(k.strides[1], 20u);
  // Only two bindings are in use; strides beyond the count stay 0, so leftovers cannot make equal
  // layouts differ.
  EXPECT_EQ(k.strides[2], 0u);
  EXPECT_EQ(k.depth_test, 1u);
  EXPECT_EQ(k.depth_write, 1u);
  EXPECT_EQ(k.depth_func, 0x203u);
  EXPECT_EQ(k.stencil_read, 0xFFu);
  EXPECT_EQ(k.stencil_write, 0xAAu);
  EXPECT_EQ(k.stencil_fail, 0x1E00u);
  EXPECT_EQ(k.stencil_zfail, 0x1E01u);
  EXPECT_EQ(k.stencil_pass, 0x1E02u);
  EXPECT_EQ(k.samples, 4u);
  EXPECT_EQ(k.cull, 1u);
  EXPECT_EQ(k.cull_front, 1u);
  EXPECT_EQ(k.front_ccw, 0u);
  // At the default depth scale the constant passes unchanged. With a scale of 65535 it is
  // multiplied by 16777215 / 65535, about 256, so 3 becomes 768 after rounding.
  EXPECT_EQ(k.depth_bias, 3);
  EXPECT_FLOAT_EQ(k.slope_bias, 2.0f);  // depth write on: no slope factor
  EXPECT_EQ(k.fill_mode, 0x1B02u);
}

TEST(DrawKeyTable, Cases) {
  struct Row {
    const char* name;
    void (*change)(KeyCase&);
    bool (*check)(const PipelineKey&);
  } rows[] = {
      {"no depth target: every depth and stencil field 0",
       [](KeyCase& c) { c.t.depth = false; },
       [](const PipelineKey& k) {
         // Busy still has depth and stencil enabled. Without a target none of it has an effect,
         // and zeroed fields let such draws share one key.
         return !k.has_depth && !k.depth_test && !k.depth_write && !k.depth_func && !k.stencil_test &&
                !k.stencil_func && !k.stencil_read && !k.stencil_write && !k.stencil_fail && !k.stencil_zfail &&
                !k.stencil_pass;
       }},
      {"blending off: factors and equation 0", [](KeyCase&) {},
       [](const PipelineKey& k) { return !k.blend_enable && !k.src_blend && !k.dst_blend && !k.blend_op; }},
      {"blending on: the game's values",
       [](KeyCase& c) { c.s.method[0x304 / 4] = 1; },
       [](const PipelineKey& k) {
         return k.blend_enable == 1 && k.src_blend == 0x302 && k.dst_blend == 0x303 && k.blend_op == 0x8006;
       }},
      {"lines: no cull, no offset",
       [](KeyCase& c) { c.a.topology = 1; },
       [](const PipelineKey& k) { return !k.cull && !k.cull_front && k.depth_bias == 0 && k.slope_bias == 0; }},
      {"points: no cull, no offset",
       [](KeyCase& c) { c.a.topology = 0; },
       [](const PipelineKey& k) { return !k.cull && k.depth_bias == 0 && k.slope_bias == 0; }},
      {"write mask from bits 16, 8, 0, 24",
       [](KeyCase& c) { c.s.method[0x358 / 4] = 0x01000001; },
       [](const PipelineKey& k) { return k.write_mask == (4u | 8u); }},
      {"write mask red and green",
       [](KeyCase& c) { c.s.method[0x358 / 4] = 0x00010100; },
       [](const PipelineKey& k) { return k.write_mask == 3u; }},
      {"no depth write: slope x 3 and the render scale",
       [](KeyCase& c) {
         // The slope factor applies only while depth is not written: 2.0 x 3 x ratio 2 = 12.
         c.s.method[0x35C / 4] = 0;
         c.t.ratio = 2;
       },
       [](const PipelineKey& k) { return k.slope_bias == 12.0f && k.depth_write == 0; }},
      {"16-bit depth scale: constant scaled",
       [](KeyCase& c) { c.s.depth_scale = 65535.0f; },
       [](const PipelineKey& k) { return k.depth_bias == lroundf(3.0f * 16777215.0f / 65535.0f); }},
      {"front face ccw, cull cw: back faces",
       [](KeyCase& c) { c.s.render_state[gpu::vkb::RS_FRONT_FACE] = 0x901; },
       [](const PipelineKey& k) { return k.cull && k.front_ccw && !k.cull_front; }},
      {"NOCULL", [](KeyCase& c) { c.sw.no_cull = true; }, [](const PipelineKey& k) { return !k.cull; }},
      {"CULLINV", [](KeyCase& c) { c.sw.cull_inv = true; },
       [](const PipelineKey& k) { return k.cull && !k.cull_front; }},
      {"NODEPTH", [](KeyCase& c) { c.sw.no_depth = true; }, [](const PipelineKey& k) { return !k.depth_test; }},
      {"PSDEBUG flat",
       [](KeyCase& c) {
         // Blending is turned on and the write mask emptied first, so the row proves that the
         // debug mode overrides both; stencil and culling are already on in Busy.
         c.sw.psdebug = "flat";
         c.s.method[0x304 / 4] = 1;
         c.s.method[0x358 / 4] = 0;
       },
       [](const PipelineKey& k) { return !k.blend_enable && !k.stencil_test && k.write_mask == 15 && !k.cull; }},
      {"section: bit 1",
       [](KeyCase& c) { c.section = true; },
       [](const PipelineKey& k) { return k.has_depth == 3; }},
      {"section without depth test: nothing",
       [](KeyCase& c) {
         // has_depth holds two bits: 1 for a depth target and 2 for a pull. Without a depth test a
         // pull has nothing to act on, so the value stays 1 instead of 3.
         c.section = true;
         c.s.render_state[gpu::vkb::RS_Z_ENABLE] = 0;
       },
       [](const PipelineKey& k) { return k.has_depth == 1; }},
      {"section pull off",
       [](KeyCase& c) {
         c.section = true;
         c.sw.section_pull = 0;
       },
       [](const PipelineKey& k) { return k.has_depth == 1; }},
      {"shadow receiver without depth write: bit 1",
       [](KeyCase& c) {
         // Busy writes depth, and a shadow receiver is pulled only when it does not, so the write
         // has to be turned off here.
         c.shadow = true;
         c.s.method[0x35C / 4] = 0;
       },
       [](const PipelineKey& k) { return k.has_depth == 3; }},
      {"shadow receiver writing depth: nothing",
       [](KeyCase& c) { c.shadow = true; },
       [](const PipelineKey& k) { return k.has_depth == 1; }},
      {"shadow pull off",
       [](KeyCase& c) {
         c.shadow = true;
         c.s.method[0x35C / 4] = 0;
         c.sw.shadow_pull = false;
       },
       [](const PipelineKey& k) { return k.has_depth == 1; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh copy for each row keeps one row's change from reaching the next.
    KeyCase c = Busy();
    row.change(c);
    EXPECT_TRUE(row.check(c.Make()));
  }
}

TEST(DrawKeyTable, SectionPullValues) {
  KeyCase c = Busy();
  c.section = true;
  // The pull's slope grows with the colour target's ratio but never falls below -0.5, since the
  // ratio counts as at least 1.
  c.t.colour_ratio = 2;
  gpu::vkb::DepthPull pull;
  bool pulled = false;
  c.Make(&pull, &pulled);
  EXPECT_TRUE(pulled);
  EXPECT_FLOAT_EQ(pull.constant, -2.0f);
  EXPECT_FLOAT_EQ(pull.slope, -1.0f);  // -0.5 x max(1, 2)
  c.section = false;
  c.shadow = true;
  c.s.method[0x35C / 4] = 0;
  // pulled is still true from the section above, so the call itself has to write false, even
  // though a pull is made.
  c.Make(&pull, &pulled);
  EXPECT_FALSE(pulled) << "a shadow receiver is not a section";
  EXPECT_FLOAT_EQ(pull.constant, -2.0f);
}

// Values from 1 to 8 are taken as they are. Others are not clamped to the nearer end but give 1,
// as unreadable text does: 9 gives 1, not 8. Only an unset variable gives 3.
TEST(DrawSwitchesTest, ZslopeParse) {
  struct Row {
    const char* text;
    float want;
  } rows[] = {{nullptr, 3.0f}, {"0.5", 1.0f}, {"9", 1.0f}, {"2", 2.0f}, {"8", 8.0f}, {"x", 1.0f}, {"1", 1.0f}};
  for (const Row& r : rows) EXPECT_FLOAT_EQ(gpu::vkb::ParseZslope(r.text), r.want) << (r.text ? r.text : "unset");
}

// ---- Samplers -----------------------------------------------------------------------------

TEST(SamplerTable, AddressFiltersAndLod) {
  // One key is carried through the whole test and changed step by step, so each check also depends
  // on the settings made before it.
  gpu::vkb::SamplerKey k;
  memset(&k, 0, sizeof k);
  DrawSwitches sw;
  const gpu::vkb::SamplerLimits limits{15.0f, true};
  const struct {
    uint32_t mode;
    VkSamplerAddressMode want;
  } modes[] = {{1, VK_SAMPLER_ADDRESS_MODE_REPEAT},
               {2, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT},
               {3, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
               {4, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER},
               {5, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE},
               {9, VK_SAMPLER_ADDRESS_MODE_REPEAT}};
  for (const auto& m : modes) {
    k.address[0] = k.address[1] = k.address[2] = m.mode;
    const VkSamplerCreateInfo ci = gpu::vkb::SamplerInfo(k, sw, limits);
    EXPECT_EQ(ci.addressModeU, m.want) << m.mode;
    EXPECT_EQ(ci.addressModeW, m.want) << m.mode;
  }
  // Filters: point only for 1; mip mode linear only for 2.
  k.mag = 1;
  // The two filters differ so that swapped fields would show.
  k.min = 2;
  k.mip = 2;
  VkSamplerCreateInfo ci = gpu::vkb::SamplerInfo(k, sw, limits);
  EXPECT_EQ(ci.magFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.minFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_EQ(ci.maxLod, 1000.0f);
  EXPECT_FALSE(ci.anisotropyEnable);
  // Anisotropy forced: linear filters, point mips become linear.
  k.anisotropy = 4;
  // mag is still 1 from above and the mip filter is now point too, so the linear results come from
  // the forced anisotropy alone.
  k.mip = 1;
  ci = gpu::vkb::SamplerInfo(k, sw, limits);
  EXPECT_EQ(ci.magFilter, VK_FILTER_LINEAR);
  EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_LINEAR);
  EXPECT_TRUE(ci.anisotropyEnable);
  EXPECT_EQ(ci.maxAnisotropy, 4.0f);
  // The game's own anisotropic filter without the setting: 8.
  k.anisotropy = 0;
  k.min = 3;
  ci = gpu::vkb::SamplerInfo(k, sw, limits);
  EXPECT_EQ(ci.maxAnisotropy, 8.0f);
  ci = gpu::vkb::SamplerInfo(k, sw, gpu::vkb::SamplerLimits{15.0f, false});
  EXPECT_FALSE(ci.anisotropyEnable) << "a device without anisotropy";
  // No mips: the range is the minimum plus a quarter.
  k.mip = 0;
  // The lowest level allowed becomes the start of the range: 2 to 2.25. With less than half a
  // level of room, the nearest mip stays level 2.
  k.max_mip = 2;
  ci = gpu::vkb::SamplerInfo(k, sw, limits);
  EXPECT_EQ(ci.minLod, 2.0f);
  EXPECT_EQ(ci.maxLod, 2.25f);
  k.mip = 2;
  // The switch wins over the key: mip filtering is linear and max_mip still 2, yet the range ends
  // at 0.25.
  sw.no_mip = true;
  EXPECT_EQ(gpu::vkb::SamplerInfo(k, sw, limits).maxLod, 0.25f);
  sw.no_mip = false;
  // Borders.
  k.border = 1;
  EXPECT_EQ(gpu::vkb::SamplerInfo(k, sw, limits).borderColor, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
  k.border = 0;
  EXPECT_EQ(gpu::vkb::SamplerInfo(k, sw, limits).borderColor, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
}

// The bias is rounded down to steps of 1/256 and held between -16 and 4095/256. So 0.3 x 256 =
// 76.8 gives 76 and -76.8 gives -77; NaN ends at the lower bound.
TEST(SamplerTable, LodBias) {
  const struct {
    float bias, want;
  } rows[] = {{0.0f, 0.0f},     {1.0f, 1.0f},     {0.3f, 76.0f / 256}, {-0.3f, -77.0f / 256},
              {100.0f, 4095.0f / 256}, {-100.0f, -16.0f}, {NAN, -16.0f}};
  for (const auto& r : rows) EXPECT_FLOAT_EQ(gpu::vkb::LodBias(r.bias), r.want) << r.bias;
  // Then the device's range.
  gpu::vkb::SamplerKey k;
  memset(&k, 0, sizeof k);
  // Two limits apply in turn: 100 is first held to 4095/256, just under 16, and then to the 2 that
  // the device allows.
  k.bias_bits = Bits(100.0f);
  const VkSamplerCreateInfo ci = gpu::vkb::SamplerInfo(k, DrawSwitches{}, gpu::vkb::SamplerLimits{2.0f, false});
  EXPECT_EQ(ci.mipLodBias, 2.0f);
}

TEST(SamplerTable, ShadowCompareMap) {
  gpu::vkb::SamplerKey k;
  memset(&k, 0, sizeof k);
  k.min = k.mag = 2;
  // Set only to show that a comparing sampler drops anisotropy even on a device that has it.
  k.anisotropy = 8;
  // Vulkan puts the reference on the left of the comparison, so less and greater change places:
  // 0x201 becomes GREATER and 0x206 LESS_OR_EQUAL. Equal, not equal, never and always stay.
  const VkCompareOp want[] = {VK_COMPARE_OP_NEVER,     VK_COMPARE_OP_GREATER,   VK_COMPARE_OP_EQUAL,
                              VK_COMPARE_OP_GREATER_OR_EQUAL, VK_COMPARE_OP_LESS, VK_COMPARE_OP_NOT_EQUAL,
                              VK_COMPARE_OP_LESS_OR_EQUAL,  VK_COMPARE_OP_ALWAYS};
  DrawSwitches sw;
  const gpu::vkb::SamplerLimits limits{15.0f, true};
  // Runs one past the table on purpose: 0x208 is no known function and compares as ALWAYS. The
  // check on f below keeps the table from being read beyond its eight entries.
  for (uint32_t f = 0x200; f <= 0x208; f++) {
    k.shadow = f;
    const VkSamplerCreateInfo ci = gpu::vkb::SamplerInfo(k, sw, limits);
    EXPECT_TRUE(ci.compareEnable);
    EXPECT_EQ(ci.compareOp, f <= 0x207 ? want[f - 0x200] : VK_COMPARE_OP_ALWAYS) << std::hex << f;
    EXPECT_FALSE(ci.anisotropyEnable);
    EXPECT_EQ(ci.mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
    EXPECT_EQ(ci.magFilter, VK_FILTER_LINEAR);
  }
  sw.shadow_nearest = true;
  const VkSamplerCreateInfo ci = gpu::vkb::SamplerInfo(k, sw, limits);
  EXPECT_EQ(ci.magFilter, VK_FILTER_NEAREST);
  EXPECT_EQ(ci.minFilter, VK_FILTER_NEAREST);
}

// ---- Constants --------------------------------------------------------------------------------

// A point of guest pixel x lands half a pixel right: x = 9.5 reaches host 10.
TEST(DrawConstantsTest, ViewportMapPlusOne) {
  gpu::State s;
  s.viewport = {0, 0, 640, 480, 0, 1};
  float m[16];
  gpu::vkb::ViewportMap(s, 640, 480, m);
  // Guest x 9.5 is -0.9703125 in clip space. The map adds 1/640, half a pixel of a 640-wide
  // surface, giving -0.96875, which is host 10.
  const float ndc = 9.5f / 320 - 1;
  const float x = ndc * m[0] + m[12];
  EXPECT_FLOAT_EQ((x + 1) * 320, 10.0f);
  // Clip space points up while rows count down, so the half pixel is subtracted here: row 100
  // lands at 100.5.
  const float ndc_y = 1 - 100.0f / 240;
  const float y = ndc_y * m[5] + m[13];
  EXPECT_FLOAT_EQ((1 - y) * 240, 100.5f);
  // A viewport inside the surface scales and moves.
  s.viewport = {100, 50, 320, 240, 0.25f, 0.75f};
  gpu::vkb::ViewportMap(s, 640, 480, m);
  // The left edge, -1 in clip space, goes to the viewport's x of 100 plus the half pixel.
  EXPECT_FLOAT_EQ(((-1 * m[0] + m[12]) + 1) * 320, 100.5f);
  // Depth 0.25 to 0.75 becomes a scale of 0.5, the width of the range, and an offset of 0.25, its
  // start.
  EXPECT_FLOAT_EQ(m[10], 0.5f);
  EXPECT_FLOAT_EQ(m[14], 0.25f);
}

TEST(DrawConstantsTest, Members) {
  gpu::State s;
  s.method[0x340 / 4] = 0x180;
  s.method[0x300 / 4] = 1;
  // The compare function reaches the shader as an index counted from 0x200, so 0x204 arrives as 4.
  s.method[0x33C / 4] = 0x204;
  s.method[0xA60 / 4 + 1] = 0x80FF0000;  // combiner stage 1, constant 0
  s.method[0x1E24 / 4] = 0xFF0000FF;
  s.render_state[gpu::vkb::RS_FOG] = 1;
  s.render_state[gpu::vkb::RS_FOG_TABLE] = 0;
  s.render_state[gpu::vkb::RS_FOG_START] = Bits(10);
  s.render_state[gpu::vkb::RS_FOG_COLOR] = 0xFF336699;
  s.render_state[gpu::vkb::RS_SHADOW_FUNC] = 0x203;
  s.texture_state[2][gpu::vkb::TSS_LOD_BIAS] = Bits(NAN);
  s.texture_state[2][gpu::vkb::TSS_MAX_MIP] = 3;
  gpu::vkb::ConstantInputs in;
  in.surface_w = 320;
  in.surface_h = 240;
  in.scale = 2;
  in.programmable = true;
  gpu::vkb::DrawConstants dc;
  gpu::vkb::FillConstants(s, in, dc);
  EXPECT_EQ(dc.surf[0], 320.0f);
  // The shader gets the inverse of the depth scale, here that of the default 24-bit scale.
  EXPECT_FLOAT_EQ(dc.surf[2], 1.0f / 16777215.0f);
  EXPECT_EQ(dc.surf[3], 2.0f);
  EXPECT_EQ(dc.fogp[0], 10.0f);
  EXPECT_EQ(dc.fogp[3], 4.0f) << "table mode 0 with a program";
  EXPECT_FLOAT_EQ(dc.fogcolor[0], 0x33 / 255.0f);
  EXPECT_EQ(dc.misc[0], 128.0f) << "the low byte";
  EXPECT_EQ(dc.misc[1], 4.0f);
  EXPECT_EQ(dc.misc[2], 3.0f);
  // Colours are unpacked from ARGB words into red, green, blue, alpha order: 0x80FF0000 gives red
  // 1 and alpha 128/255.
  EXPECT_FLOAT_EQ(dc.pc[2][0], 1.0f);
  EXPECT_FLOAT_EQ(dc.pc[2][3], 128 / 255.0f);
  EXPECT_FLOAT_EQ(dc.pc[17][2], 1.0f);
  // The NaN bias set above comes out at the lower bound, as in LodBias.
  EXPECT_EQ(dc.bumplum[2][2], -16.0f);
  EXPECT_EQ(dc.bumplum[2][3], 3.0f);
  // Alpha test off: index 7. Fixed-function matrices only without a program.
  s.method[0x300 / 4] = 0;
  in.programmable = false;
  s.render_state[gpu::vkb::RS_LIGHTING] = 1;
  s.light_enable = 1;
  float light[26] = {};
  const uint32_t point = 1;
  // The first word of a light is an integer type, so its bits are copied in; assigning 1 to the
  // float would store 0x3F800000.
  memcpy(&light[0], &point, 4);
  light[13] = 1.0f;   // position x
  light[19] = 50.0f;  // range
  light[24] = 2.0f;   // theta
  memcpy(s.light[0], light, sizeof light);
  for (int i = 0; i < 4; i++) s.transform[2][i][i] = s.transform[256][i][i] = s.transform[3][i][i] = 1;
  // Translation sits in the fourth row of the guest's matrices, so the light at x = 1 moves to 6
  // in view space.
  s.transform[2][3][0] = 5;  // view moves x by 5
  // The key is derived from the state, so it has to be made after lighting, the light and the
  // matrices are set.
  in.fixed = gpu::MakeFixedKey(s);
  gpu::vkb::FillConstants(s, in, dc);
  EXPECT_EQ(dc.misc[1], 7.0f);
  EXPECT_EQ(dc.fogp[3], 0.0f);
  EXPECT_FLOAT_EQ(dc.lt[3][0], 6.0f) << "the position in view space";
  EXPECT_FLOAT_EQ(dc.lt[3][3], 50.0f);
  // The shader receives the cosine of half the cone angle: theta 2.0 gives cos(1.0).
  EXPECT_FLOAT_EQ(dc.lt[6][0], std::cos(1.0f));
  EXPECT_FLOAT_EQ(dc.wv[3], 5.0f) << "stored column by column";
}

TEST(DrawConstantsTest, PointRegisters) {
  gpu::State s;
  s.render_state[gpu::vkb::RS_POINT_SIZE] = Bits(4);
  s.render_state[gpu::vkb::RS_POINT_SIZE_MIN] = Bits(1);
  s.render_state[gpu::vkb::RS_POINT_SIZE_MAX] = Bits(0);
  s.render_state[gpu::vkb::RS_POINT_SCALE] = 1;
  s.render_state[gpu::vkb::RS_POINT_A] = Bits(0.5f);
  // Forces the fallback: with no viewport height to scale by, the surface height given to the call
  // is used.
  s.viewport.height = 0;
  float c[2][4];
  gpu::vkb::PointConstants(s, 480, 256, 2, c);
  EXPECT_EQ(c[0][0], 4.0f);
  // The device allows 256 / 2 = 128 at this render scale, so the default of 64 is the smaller
  // limit and stands.
  EXPECT_EQ(c[0][2], 64.0f) << "a maximum of 0 gives 64";
  EXPECT_EQ(c[0][3], 1.0f);
  EXPECT_EQ(c[1][0], 0.5f);
  EXPECT_EQ(c[1][3], 480.0f) << "the surface height without a viewport height";
  // With a largest device point of 100 the limit becomes 100 / 2 = 50, now below 64.
  gpu::vkb::PointConstants(s, 480, 100, 2, c);
  EXPECT_EQ(c[0][2], 50.0f) << "the device's largest point over the render scale";
}

}  // namespace
