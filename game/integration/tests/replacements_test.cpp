// The whole replacements written here, the registry's waiting rows, the menu
// sound and the game's entries in the front end's hook table, on a synthetic
// guest whose dispatch rows lead to fakes, the game layer's sub_ functions
// and the front end's real wrapper of D3DDevice_SetGammaRamp.
#include <cmath>
#include <fstream>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "game/integration/tests/game_fixture.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/temp_dir.h"

// Calls guest routines with chosen registers, stack arguments and memory, then compares what they
// leave in registers and memory with hand-worked results. The GameTest cases share the global
// register file and a table of fakes, which record their calls and can run a body that changes
// guest state halfway through a routine. Two tests count the rows of the replacement registry and
// read the lines it writes to stderr. The last ones install the game's hooks in the front end and
// compare entries, and the pixels one of them produces, with values worked out here.
extern "C" void sub_00154240(void);
extern "C" void sub_001DB1C0(void);
extern "C" void sub_00308BF0(void);

namespace {

using gt::GameTest;
using testkit::call_sub;
using testkit::fakes;
using testkit::put_guest_f32;

// ---- Item search ------------------------------------------------------------------

constexpr uint32_t SKIP = 0x004B75DE, RECORD_INDEX = 0x004B7640, SLOTS = 0x0058A570;

// Expected edx is the index of the first match. In the first case a search for 204 stops at slot
// 1, which holds 387, before it reaches the exact 204 in slot 3. A slot with 386 satisfies it too,
// but a search for 386 passes over both 204 and 387.
TEST_F(GameTest, ItemSearch) {
  struct Case {
    const char* name;
    uint8_t skip;
    uint16_t slots[8];
    uint16_t item;
    uint32_t eax, edx;  // edx: the slot, 8 when not found
  };
  const Case cases[] = {
      {"204_finds_387_first", 0, {1, 387, 5, 204, 0, 0, 0, 0}, 204, 1, 1},
      {"204_finds_386", 0, {1, 2, 386, 0, 0, 0, 0, 0}, 204, 1, 2},
      {"386_finds_only_386", 0, {204, 387, 9, 9, 9, 9, 9, 386}, 386, 1, 7},
      {"386_not_from_204", 0, {204, 387, 0, 0, 0, 0, 0, 0}, 386, 0, 8},
      {"plain_item", 0, {0, 0, 0, 0, 42, 0, 0, 0}, 42, 1, 4},
  };
  // The two indexes differ on purpose: the character picks the skip byte and the record index,
  // 20480 bytes in, and the record index picks the slots, 3 * 528 = 1584 bytes in. Using the
  // character for both would read the wrong slots.
  const uint32_t c = 2, s = 3;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    guest_write8(SKIP + c * 10240, k.skip);
    guest_write8(RECORD_INDEX + c * 10240, s);
    const uint32_t slots = SLOTS + 528 * s;
    for (uint32_t i = 0; i < 8; ++i) guest_write16(slots + 2 * i, k.slots[i]);
    // A hit leaves the address of the slot, so slot 7 gives slots + 14. A miss leaves the address
    // just past the eighth 2-byte slot.
    const uint32_t ecx = k.eax ? slots + 2 * k.edx : slots + 16;
    // The upper bits of ecx and esi carry junk, so the routine has to take the character from the
    // low byte and the item from the low 16 bits.
    EXPECT_TRUE(call_sub(sub_00154240, {}, 0, {.ecx = 0xAB00 | c, .edx = 0x12345678, .esi = 0xFFFF0000u | k.item},
                         {.eax = k.eax, .ecx = ecx, .edx = k.edx}));
  }
  // A character whose slots are not searched.
  guest_write8(SKIP + c * 10240, 9);
  // The slots still hold the last case's numbers, without a match for 204, so eax alone would not
  // show that the search was skipped. The other registers do: ecx is still the character's byte
  // offset, and only the low byte of edx has changed, to the skip byte 9.
  EXPECT_TRUE(call_sub(sub_00154240, {}, 0, {.ecx = c, .edx = 0x12345678, .esi = 204},
                       {.eax = 0, .ecx = c * 10240, .edx = 0x12345609}));
}

// ---- Area pictures and gamma ----------------------------------------------------------

constexpr uint32_t APPLY_FIRST = 0x0031E630, APPLY_SECOND = 0x0031E790, BUILD_RAMP = 0x00317C50;
// Guest addresses of the float constants the routine reads. SetUp gives each a different value, so
// that a mixed-up constant changes a result.
constexpr uint32_t K_C0 = 0x004148C0, K_C8 = 0x004148C8, K_D0 = 0x004148D0, K_F8 = 0x004148F8;
constexpr uint32_t K_2C = 0x0041492C, K_BD0 = 0x00414BD0, K_1C8 = 0x003EC1C8;

struct Area {
  uint8_t b87, b88, b89, b8c, b8d, b8e, b8f;
};

// Fills the one record at a fixed address and returns that address for esi. A second call
// overwrites the same record, so an address from an earlier call stays valid.
uint32_t put_area(const Area& a) {
  const uint32_t rec = 0x00DB9380;
  guest_write8(rec + 0x87, a.b87);
  guest_write8(rec + 0x88, a.b88);
  guest_write8(rec + 0x89, a.b89);
  guest_write8(rec + 0x8C, a.b8c);
  guest_write8(rec + 0x8D, a.b8d);
  guest_write8(rec + 0x8E, a.b8e);
  guest_write8(rec + 0x8F, a.b8f);
  return rec;
}

// Hook 42 of the front end, seen from its host-handler slot: the call's
// stack as the wrapper received it.
std::vector<std::pair<uint32_t, uint32_t>> g_gamma_calls;
int32_t gamma_handler() {
  // At entry esp points at the return address, so the two arguments lie at +4 and +8.
  g_gamma_calls.emplace_back(guest_read32(g_regs.esp + 4), guest_read32(g_regs.esp + 8));
  return 0;
}

class AreaPictures : public GameTest {
 protected:
  void SetUp() override {
    // The base fixture comes first because the float writes and fakes below need its guest.
    GameTest::SetUp();
    g_gamma_calls.clear();
    d3d_handlers[42] = gamma_handler;
    put_guest_f32(K_C0, 0.5f);
    put_guest_f32(K_C8, 1.25f);
    put_guest_f32(K_D0, 0.25f);
    put_guest_f32(K_F8, 2.0f);
    put_guest_f32(K_2C, 0.01f);
    put_guest_f32(K_BD0, 0.75f);
    put_guest_f32(K_1C8, 3.0f);
    for (uint32_t va : {APPLY_FIRST, APPLY_SECOND, BUILD_RAMP})
      fakes()[va].body = [va](const testkit::FakeCall&) { order_.push_back(va); };
    order_.clear();
  }
  void TearDown() override {
    d3d_handlers[42] = nullptr;
    GameTest::TearDown();
  }
  // Static so that the fakes' bodies can append to it without capturing the fixture; SetUp empties
  // it for each test.
  static std::vector<uint32_t> order_;
};
std::vector<uint32_t> AreaPictures::order_;

// Reached through its dispatch row, the routine calls the game's three
// functions and the real front end's hook 42 with the ramp.
TEST_F(AreaPictures, ThroughTheLookupChain) {
  const recomp_func_t fn = recomp_lookup(0x001DB1C0);
  ASSERT_EQ(fn, sub_001DB1C0);
  const uint32_t area = put_area({200, 3, 4, 10, 20, 30, 0});
  static uint32_t seen_level;
  fakes()[APPLY_FIRST].body = [](const testkit::FakeCall&) {
    order_.push_back(APPLY_FIRST);
    seen_level = guest_read32(0x0044D454);
    // The fake replaces the 200 it has just seen with -6. The -6.0f expected at 0x00BB4C00 shows
    // that the level is read again after this call and converted as a signed number.
    guest_write32(0x0044D454, uint32_t(-6));  // the game's routine changes it
  };
  EXPECT_TRUE(call_sub(fn, {}, 0, {.esi = area}));
  EXPECT_EQ(seen_level, 200u);
  EXPECT_EQ(g_regs.eax & 0xFF, 0u);
  EXPECT_EQ(order_, (std::vector<uint32_t>{APPLY_FIRST, APPLY_SECOND, BUILD_RAMP}));
  ASSERT_EQ(g_gamma_calls.size(), 1u);
  EXPECT_EQ(g_gamma_calls[0], std::make_pair(1u, 0x009ABDA0u));
  EXPECT_EQ(testkit::guest_f32(0x00BB4C00), -6.0f);
  EXPECT_EQ(guest_read32(0x0044D458), 3u);
  EXPECT_EQ(guest_read32(0x0044D45C), 3u);
  EXPECT_EQ(guest_read32(0x0044D460), 4u);
  EXPECT_EQ(testkit::guest_f32(0x0044D444), 0.75f);
  put_area({0, 0, 0, 0, 0, 0, 0x81});
  EXPECT_TRUE(call_sub(fn, {}, 0, {.esi = area}));
  EXPECT_EQ(g_regs.eax & 0xFF, 0x81u);
  EXPECT_EQ(testkit::guest_f32(0x0044D444), 1.25f);
}

// Step 4 stores each product and sum as a float; doing the sum in double and
// narrowing once gives another float for some inputs, which this case holds.
TEST_F(AreaPictures, GammaInputsInSinglePrecision) {
  float scale = 0, offset = 0;
  uint8_t byte = 0;
  bool found = false;
  for (uint32_t i = 1; i < 4000 && !found; ++i) {
    const float s = 0.001f * float(i) + 0.0001234f, o = 1.0f / float(i + 3);
    // Byte 0 is left out: its product is 0, so both ways of rounding give the offset itself and
    // can't differ.
    for (uint32_t b = 1; b < 256 && !found; ++b) {
      const float single = float(b) * s + o;
      const float narrowed = float(double(b) * double(s) + double(o));
      if (single != narrowed) {
        scale = s;
        offset = o;
        byte = uint8_t(b);
        found = true;
      }
    }
  }
  ASSERT_TRUE(found);
  put_guest_f32(K_2C, scale);
  put_guest_f32(K_C8, offset);
  put_guest_f32(K_C0, scale);
  // This constant and K_F8 are subtracted where K_C8 is added. Storing the offset negated makes
  // all three sums the same, so the one input found above tests all three outputs.
  put_guest_f32(K_1C8, -offset);
  put_guest_f32(K_D0, scale);
  put_guest_f32(K_F8, -offset);
  const uint32_t area = put_area({0, 0, 0, byte, byte, byte, 0});
  EXPECT_TRUE(call_sub(sub_001DB1C0, {}, 0, {.esi = area}));
  const float product = float(byte) * scale;
  const float want = product + offset;
  EXPECT_EQ(testkit::guest_f32(0x009ABD98), want);
  EXPECT_EQ(testkit::guest_f32(0x009ABD94), product - (-offset));
  EXPECT_EQ(testkit::guest_f32(0x009ABD9C), product - (-offset));
  EXPECT_NE(testkit::guest_f32(0x009ABD98), float(double(byte) * double(scale) + double(offset)));
}

// ---- Registry ---------------------------------------------------------------------------

int g_kept_runs = 0;

TEST_F(GameTest, WaitingInsideRowRunsItsKeptBodyAndSaysSoOnce) {
  const vxm_replacement* row = nullptr;
  for (const vxm_replacement& r : vxm_replacements)
    if (r.va == 0x00308BF0) row = &r;
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->kind, VXM_REPLACE_INSIDE);
  EXPECT_EQ(row->in_force, 0);
  g_kept_runs = 0;
  testing::internal::CaptureStderr();
  // One call goes through the dispatch row and one straight to the function. Both have to reach
  // the kept body, yet only the first may write the line.
  EXPECT_TRUE(call_sub(recomp_lookup(0x00308BF0), {0, 0x1000, 1}, 0, {}, {.eax = 0x4321}));
  EXPECT_TRUE(call_sub(sub_00308BF0, {0, 0x1000, 1}, 0, {}, {.eax = 0x4321}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_kept_runs, 2);
  size_t lines = 0;
  for (size_t at = err.find("[GAME] 00308BF0:"); at != std::string::npos; at = err.find("[GAME] 00308BF0:", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;
}

TEST(Replacements, KindsAndStartupLine) {
  int kinds[3] = {};
  for (const vxm_replacement& r : vxm_replacements) ++kinds[r.kind];
  // The three counts add up to the 58 in the startup line, so adding a row or changing its kind
  // means updating the numbers here.
  EXPECT_EQ(kinds[VXM_REPLACE_WHOLE], 6);
  EXPECT_EQ(kinds[VXM_REPLACE_AROUND], 23);
  EXPECT_EQ(kinds[VXM_REPLACE_INSIDE], 29);
  uint32_t in_force = 0;
  for (const vxm_replacement& r : vxm_replacements) in_force += r.in_force ? 1 : 0;
  const std::string line = "[GAME] " + std::to_string(in_force) + " of 58 game functions replaced; waiting:";
  testing::internal::CaptureStderr();
  vxm_replacements_report();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_NE(err.find("00308BF0 (inside)"), std::string::npos);
  EXPECT_EQ(err.find("002EBB00"), std::string::npos);
}

// ---- Menu sound -------------------------------------------------------------------------

TEST_F(GameTest, MenuSoundInTheGamesFormLeavesEspAlone) {
  // Covers a callee that leaves its two 4-byte arguments on the stack and one that pops those 8
  // bytes itself; esp must come back unchanged from both.
  for (uint32_t pops : {0u, 8u}) {
    fakes()[0x001E3400].pops = pops;
    fakes()[0x001E3400].calls.clear();
    const uint32_t esp = g_regs.esp;
    vxm_menu_sound(6);
    EXPECT_EQ(g_regs.esp, esp);
    ASSERT_EQ(fakes()[0x001E3400].calls.size(), 1u);
    EXPECT_EQ(fakes()[0x001E3400].calls[0].args[0], 6u);
    EXPECT_EQ(fakes()[0x001E3400].calls[0].args[1], 64u);
  }
}

// ---- Front end's hook table ----------------------------------------------------------------

TEST(FrontHooks, GameEntriesLeaveTheirDefaults) {
  // A copy, not a reference, so that the installation below can't change the values compared
  // against.
  const gpu::ShellHooks before = gpu::Hooks();
  vxm_game_front_install();
  const gpu::ShellHooks& h = gpu::Hooks();
  EXPECT_NE(h.frame_tick, before.frame_tick);
  EXPECT_EQ(h.frame_tick, vxm_frame_tick);
  EXPECT_EQ(h.frame_draws, &vxm_frame_draws);
  EXPECT_EQ(h.frame_3d_draws, &vxm_frame_3d_draws);
  EXPECT_EQ(h.frame_done_2d, &vxm_frame_done_2d);
  EXPECT_EQ(h.fps_target_h, &vxm_fps_target_h);
  EXPECT_EQ(h.pc_setting, before.pc_setting);  // the shell's entries are not the game's
}

// The quick menu's pictures are straight alpha; the renderer lays layers as
// colour + (1 - alpha) x background, so the table's entries premultiply.
TEST(FrontHooks, CrosshairReachesTheRendererPremultiplied) {
  testkit::TempDir dir;
  // "demo.afs" whose crosshair (game.spr #85) is half transparent.
  testkit::XprTexture cross;
  // The sizes are powers of two: 1 << 4 is 16, hence 16 x 16 = 256 indexes, all pointing at the
  // half-transparent palette entry 1.
  cross.log_width = cross.log_height = 4;
  cross.indexes.assign(256, 1);
  cross.palette.assign(256, 0);
  cross.palette[1] = 0x80FFE020;
  std::vector<testkit::XprSprite> sprites(86, testkit::XprSprite{0, 0, 1, 1, 0});
  const std::vector<uint8_t> afs = testkit::afs_build({{"game.spr", testkit::xpr_build(sprites, {cross}).bytes}});
  std::ofstream(dir.path() + "/demo.afs", std::ios::binary).write(reinterpret_cast<const char*>(afs.data()),
                                                                   std::streamsize(afs.size()));
  vxm_quick_set_game_dir(dir.path().c_str());
  quick::picture_reset_for_tests();
  const gpu::ShellHooks before = gpu::Hooks();
  vxm_game_front_install();
  constexpr int32_t N = 64;
  std::vector<uint32_t> straight(N * N), given(N * N);
  ASSERT_EQ(vxm_crosshair_picture(straight.data(), N), 1);
  ASSERT_EQ(gpu::Hooks().crosshair_picture(given.data(), N), 1);
  int32_t partial = 0;
  for (size_t i = 0; i < straight.size(); ++i) {
    const uint32_t p = straight[i], a = p >> 24;
    partial += a > 0 && a < 255;
    uint32_t want = p & 0xFF000000u;
    // Each colour is scaled by alpha / 255 and rounded, while alpha stays. A straight 0x80FFE020
    // has alpha 128, so 255, 224 and 32 become 128, 112 and 16, giving 0x80807010.
    for (int shift : {16, 8, 0}) want |= uint32_t(std::lround(((p >> shift) & 0xFF) * a / 255.0)) << shift;
    ASSERT_EQ(given[i], want) << i;
  }
  // Opaque pixels are the same in both forms, so without some partial alpha the loop would also
  // pass for an entry that doesn't premultiply.
  EXPECT_GT(partial, 0);
  gpu::InstallHooks(before);  // the table as the other tests find it
  quick::picture_reset_for_tests();
  vxm_quick_set_game_dir("");
}

}  // namespace

// The game's render-tree insertion as the generated code keeps it.
extern "C" void kept_00308BF0(void) {
  // Stands in for the game's body: counts the run, returns a recognisable eax and drops the return
  // address from the stack, as a ret would.
  ++g_kept_runs;
  g_regs.eax = 0x4321;
  g_regs.esp += 4;
}
