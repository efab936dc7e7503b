// The per-frame steps and host steps of the gameplay options on a synthetic
// guest, with the game's functions stood in for by fakes reached through the
// real lookup chain.
#include "game/integration/tests/game_fixture.h"
#include "kernel/memory.h"

// Reached directly by its symbol in the bonus test, while the call helper test finds its targets
// through recomp_lookup.
extern "C" void sub_002EBB00(void);

namespace {

using gt::GameTest;
using testkit::call_sub;
using testkit::fakes;

// ---- Call helper ------------------------------------------------------------------

void pops_four_too_many() { g_regs.esp += 8; }

// The helper is what catches a replacement that unbalances the guest stack.
TEST_F(GameTest, CallHelperChecksStackBalance) {
  // The pops value is the number of argument bytes the callee removes on return: 0 leaves them to
  // the caller, 8 removes two 4-byte arguments.
  fakes()[0x00011000].pops = 0;
  fakes()[0x00011040].pops = 8;
  fakes()[0x00011040].body = [](const testkit::FakeCall& c) { g_regs.eax = c.args[0] + c.args[1]; };
  auto call = [](uint32_t va, std::initializer_list<uint32_t> args, uint32_t pops, testkit::ExpectRegs out) {
    return call_sub(recomp_lookup(va), args, pops, {}, out);
  };
  EXPECT_TRUE(call(0x00011000, {1, 2}, 0, {}));
  EXPECT_TRUE(call(0x00011040, {5, 7}, 8, {.eax = 12}));
  // The balance is right here but eax holds 5 + 7 = 12, so the wrong register value alone must
  // make the helper fail.
  EXPECT_FALSE(call(0x00011040, {5, 7}, 8, {.eax = 13}));
  // A plain return adds 4 to esp for the return address. Adding 8 leaves esp 4 above what a callee
  // with 0 argument bytes may leave.
  EXPECT_FALSE(call_sub(pops_four_too_many, {}, 0, {}));
  // Both calls to this address are recorded, including the one whose register check failed.
  ASSERT_EQ(fakes()[0x00011040].calls.size(), 2u);
  EXPECT_EQ(fakes()[0x00011040].calls[0].ret, testkit::CALLER_RETURN);
}

// ---- Charging ----------------------------------------------------------------------

constexpr uint32_t COUNTER = 0x005895E4;

// The step compares the counter with the value it remembered from the frame before. With setting
// 1, a rise of 1 to 7 is written back and a rise of 8 or more is kept; falls are kept as well. The
// rows form one sequence, so changing or moving a row changes what the later rows must expect.
TEST_F(GameTest, EssenceOnlyChargingUndoesSmallRises) {
  struct Step {
    int32_t setting;
    // The counter as the game leaves it just before the step runs.
    uint16_t game_writes;
    uint16_t after;
  };
  const Step steps[] = {
      {1, 5, 0},        // first frame: the remembered value starts at 0
      {1, 7, 0},        // a rise of 7 is undone
      {1, 8, 8},        // a jump of 8 (absorbed essence) stays
      {1, 9, 8},        // one more is undone
      {1, 3, 3},        // falls stay
      {0, 6, 6},        // off: only followed
      {1, 7, 6},        // on again: small rises from the followed value
      {1, 0xFFFF, 0xFFFF},
      {1, 2, 2},  // wraps: a fall
  };
  // Nothing is reset between rows, so the remembered value carries over. In the last row 2 -
  // 0xFFFF is 3 in 16-bit arithmetic, which would look like a small rise; the expected 2 shows
  // that the values themselves are compared.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.game_writes);
    gt::shell().settings[33] = s.setting;
    guest_write16(COUNTER, s.game_writes);
    vxm_ut_charge_frame();
    EXPECT_EQ(guest_read16(COUNTER), s.after);
  }
}

// The index byte selects a record of 0xDD0 bytes, and the answer is 1 only when that record's
// state byte is 0xB9. For index 3 the byte lies at 0x004968B4 + 0x2970 = 0x00499224.
TEST_F(GameTest, ChargingAnswer) {
  constexpr uint32_t INDEX = 0x004B7640, STATE = 0x004968B4;
  guest_write8(INDEX, 3);
  guest_write8(STATE + 3 * 0xDD0, 0xB9);
  EXPECT_EQ(vxm_ut_charging(), 1);
  guest_write8(STATE + 3 * 0xDD0, 0xB8);
  EXPECT_EQ(vxm_ut_charging(), 0);
  guest_write8(INDEX, 32);  // beyond the records: not read
  // The byte past the last record is set to the charging value, so an answer of 0 can only come
  // from the range check on the index.
  guest_write8(STATE + 32 * 0xDD0, 0xB9);
  EXPECT_EQ(vxm_ut_charging(), 0);
  // Index 31 is the last one accepted, which pins the limit from the other side.
  guest_write8(INDEX, 31);
  guest_write8(STATE + 31 * 0xDD0, 0xB9);
  EXPECT_EQ(vxm_ut_charging(), 1);
}

// ---- Intercept variants ---------------------------------------------------------------

constexpr uint32_t BLOCK_POINTER = 0x004B7528;
// Offsets from the start of the block. Each byte here takes the row's first byte and follows a
// marker byte of 0x17.
constexpr uint32_t FURTHER[5] = {0x10ED8, 0x1146D, 0x1179F, 0x11AB5, 0x11DE4};
// One variant as it appears in the block: a 16-bit value for each of four records, and two bytes
// repeated in all four.
struct Row {
  uint16_t values[4];
  uint8_t first, second;
};
constexpr Row DREVAN = {{2284, 2285, 2286, 2287}, 0xBF, 0xFF};
constexpr Row SKELVAR = {{153, 1793, 1943, 2193}, 0xB8, 0x02};

// Writes a complete variant, markers included. The records are 0x30 apart, so the fourth value (k
// = 3) lands at 0xF122 + 0x90 = 0xF1B2.
void put_row(uint32_t block, const Row& r) {
  for (uint32_t k = 0; k < 4; ++k) {
    guest_write16(block + 0xF122 + 0x30 * k, r.values[k]);
    guest_write8(block + 0xF126 + 0x30 * k, r.first);
    guest_write8(block + 0xF127 + 0x30 * k, r.second);
  }
  for (uint32_t off : FURTHER) {
    guest_write8(block + off - 1, 0x17);
    guest_write8(block + off, r.first);
  }
}

// Compares every place that put_row writes, so a block that was only partly switched matches
// neither row.
bool has_row(uint32_t block, const Row& r) {
  for (uint32_t k = 0; k < 4; ++k)
    if (guest_read16(block + 0xF122 + 0x30 * k) != r.values[k] || guest_read8(block + 0xF126 + 0x30 * k) != r.first ||
        guest_read8(block + 0xF127 + 0x30 * k) != r.second)
      return false;
  for (uint32_t off : FURTHER)
    if (guest_read8(block + off - 1) != 0x17 || guest_read8(block + off) != r.first) return false;
  return true;
}

// Allocates a block that reaches past the highest offset used, 0x11DE4, writes its two leading
// words and publishes it through BLOCK_POINTER. The rows are left for the caller to fill in.
uint32_t new_block() {
  const uint32_t block = xbox_HeapAlloc(0x12000, 16);
  guest_write32(block, 0x5F726863);
  guest_write32(block + 4, 0x32746164);
  guest_write32(BLOCK_POINTER, block);
  return block;
}

// Settings 0 and 1 want DREVAN and setting 2 wants SKELVAR. The last two cases already hold the
// wanted row and must come out unchanged.
TEST_F(GameTest, InterceptKeepsTheWantedVariant) {
  struct Case {
    int32_t setting;
    const Row& held;
    const Row& after;
  };
  const Case cases[] = {{0, SKELVAR, DREVAN}, {1, SKELVAR, DREVAN}, {2, DREVAN, SKELVAR},
                        {2, SKELVAR, SKELVAR}, {1, DREVAN, DREVAN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    const uint32_t block = new_block();
    put_row(block, c.held);
    gt::shell().settings[31] = c.setting;
    vxm_intercept_frame();
    EXPECT_TRUE(has_row(block, c.after));
  }
}

TEST_F(GameTest, InterceptLeavesForeignBlocksAlone) {
  const uint32_t block = new_block();
  put_row(block, SKELVAR);
  // Only the fourth record is wrong. The first value must still be 153 afterwards, so the whole
  // block has to be checked before anything is written.
  guest_write8(block + 0xF126 + 0x30 * 3, 0xB9);  // neither row
  gt::shell().settings[31] = 1;
  vxm_intercept_frame();
  EXPECT_EQ(guest_read16(block + 0xF122), 153);
  // Puts the record right again, so that the marker changed next is the only mismatch left.
  guest_write8(block + 0xF126 + 0x30 * 3, 0xB8);
  guest_write8(block + FURTHER[2] - 1, 0x16);  // a marker byte off
  vxm_intercept_frame();
  EXPECT_EQ(guest_read16(block + 0xF122), 153);
  // No block loaded: an address below 0x10000 is never touched.
  guest_write32(BLOCK_POINTER, 0x8000);
  // Everything else about this block is valid, which leaves its low address as the only reason to
  // refuse it.
  guest_write32(0x8000, 0x5F726863);
  guest_write32(0x8004, 0x32746164);
  put_row(0x8000, SKELVAR);
  vxm_intercept_frame();
  EXPECT_TRUE(has_row(0x8000, SKELVAR));
}

// ---- Intercept bonus ----------------------------------------------------------------------

constexpr uint32_t BONUS_BYTE = 0x00589752, PLAY_STATE = 0x005893E8, LOW = 0x005893D0, HIGH = 0x005893D4;
// BONUS is the counter under test, and CONTINUE is the routine that runs on after a change.
constexpr uint32_t BONUS = 0x00DB9330, CONTINUE = 0x00206B80;

// An open gate adds 1000 while the counter is below 50000. The limit is tested before the
// addition, so 49999 still becomes 50999, while 50000 stays. The gate byte that opens depends on
// the setting: 2 for setting 0, 0 for setting 1 and 1 for setting 2.
TEST_F(GameTest, BonusStopsAtFiftyThousand) {
  struct Case {
    int32_t setting;
    uint8_t gate_byte;
    uint32_t counter;
    uint32_t after;  // the counter; a change continues in the game's routine
  };
  const Case cases[] = {{1, 0, 49999, 50999}, {1, 0, 50000, 50000}, {0, 1, 100, 100},
                        {0, 2, 100, 1100},    {2, 1, 0, 1000}};
  // Copies the eax seen on entry into ecx, so the register check below also proves that the new
  // counter was handed over in eax.
  fakes()[CONTINUE].body = [](const testkit::FakeCall& c) { g_regs.ecx = c.eax; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.counter);
    fakes()[CONTINUE].calls.clear();
    gt::shell().settings[31] = c.setting;
    guest_write8(BONUS_BYTE, c.gate_byte);
    // Play state 2 and LOW below HIGH hold the other gates open, so each row depends on its
    // setting, gate byte and counter alone.
    guest_write8(PLAY_STATE, 2);
    guest_write32(LOW, 1);
    guest_write32(HIGH, 2);
    guest_write32(BONUS, c.counter);
    const bool bonus = c.after != c.counter;
    // Without a bonus the fake never runs and ecx must keep the 77 it came in with.
    EXPECT_TRUE(call_sub(sub_002EBB00, {}, 0, {.ecx = 77}, {.ecx = bonus ? c.after : 77}));
    EXPECT_EQ(guest_read32(BONUS), c.after);
    ASSERT_EQ(fakes()[CONTINUE].calls.size(), bonus ? 1u : 0u);
    if (bonus) {
      // A jump leaves the caller's return address on top of the stack; a call would have pushed
      // another one.
      EXPECT_EQ(fakes()[CONTINUE].calls[0].ret, testkit::CALLER_RETURN);  // a jump, not a call
    }
  }
  // The other gates: play state and the ordered pair.
  guest_write32(BONUS, 10);
  // The setting and gate byte of the last row still stand, so play state 1 is the only closed
  // gate.
  guest_write8(PLAY_STATE, 1);
  EXPECT_TRUE(call_sub(sub_002EBB00, {}, 0, {}));
  guest_write8(PLAY_STATE, 2);
  // LOW equals HIGH here, and equality keeps the gate closed too.
  guest_write32(LOW, 2);
  EXPECT_TRUE(call_sub(sub_002EBB00, {}, 0, {}));
  EXPECT_EQ(guest_read32(BONUS), 10u);
}

// ---- Render-node pool ------------------------------------------------------------------

constexpr uint32_t NODES = 0x00950A78, NEXT_FREE = 0x00954724;

struct PoolRun {
  std::vector<uint32_t> nodes;
  std::string log;
};

// Plays one frame: rewinds the game's free pointer, lets the frame step run, then takes eleven
// nodes for the same entry. That is one more than the limit of 10 that the tests set.
PoolRun insert_eleven() {
  guest_write32(NEXT_FREE, NODES);
  const uint32_t entry = xbox_HeapAlloc(16, 16);
  guest_write32(entry, 0x11);
  guest_write32(entry + 4, 0x22);
  guest_write32(entry + 8, 0x33);
  PoolRun run;
  testing::internal::CaptureStderr();
  vxm_render_list_frame();
  for (int i = 0; i < 11; ++i) run.nodes.push_back(vxm_render_node_take(entry));
  run.log = testing::internal::GetCapturedStderr();
  return run;
}

TEST_F(GameTest, NodePoolAfterTheGamesNodes) {
  gt::EnvVar limit("VXM_TEST_NODES", "10");
  gt::EnvVar pool("VXM_NODE_POOL", nullptr);
  // The reset comes after both variables are set, so the pool starts afresh under this test's
  // limit.
  vxm_render_nodes_reset_for_tests();
  PoolRun run = insert_eleven();
  // Nodes are 20 bytes long, so the tenth one starts at NODES + 180.
  for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(run.nodes[i], NODES + 20 * i);
  EXPECT_EQ(guest_read32(NEXT_FREE), NODES + 200);  // frozen after ten
  const uint32_t extra = run.nodes[10];
  EXPECT_GE(extra, uint32_t(XBOX_HEAP_BASE));
  EXPECT_EQ(extra % 16, 0u);
  // The extra node carries the entry's third word at offset 8, and its last two words are cleared.
  EXPECT_EQ(guest_read32(extra + 8), 0x33u);
  EXPECT_EQ(guest_read32(extra + 12), 0u);
  EXPECT_EQ(guest_read32(extra + 16), 0u);
  char line[96];
  snprintf(line, sizeof line, "[RLIST] 4096 render nodes after the game's 768 at %08X", extra);
  EXPECT_NE(run.log.find(line), std::string::npos) << run.log;
  // The next frame hands out the same pool again, without a second block.
  EXPECT_EQ(insert_eleven().nodes[10], extra);
}

// Both "0" and "x" switch the pool off. The game's ten nodes are still handed out, then the
// eleventh request gets 0 and nothing is logged.
TEST_F(GameTest, NodePoolSwitchedOffKeepsTheGamesBehaviour) {
  for (const char* off : {"0", "x"}) {
    SCOPED_TRACE(off);
    gt::EnvVar limit("VXM_TEST_NODES", "10");
    gt::EnvVar pool("VXM_NODE_POOL", off);
    vxm_render_nodes_reset_for_tests();
    PoolRun run = insert_eleven();
    EXPECT_EQ(run.nodes[9], NODES + 180);
    EXPECT_EQ(run.nodes[10], 0u);
    EXPECT_EQ(run.log.find("[RLIST]"), std::string::npos);
  }
}

// ---- Reaction decision ----------------------------------------------------------------

TEST(ReactionCode, SettingTimesCallResults) {
  struct Case {
    int32_t setting;
    uint32_t first, second, third, code;
  };
  // With setting 1 or 2, code 13 needs a nonzero second result and a zero third one; the other
  // rows give 5. The values 7 and 2 show that nonzero counts, not just 1.
  const Case cases[] = {
      {0, 1, 1, 0, 5}, {0, 0, 1, 0, 5}, {0, 1, 0, 0, 5}, {0, 1, 1, 1, 5},  // off: never 13
      {1, 1, 1, 0, 13}, {1, 0, 1, 0, 13}, {1, 1, 0, 0, 5}, {1, 1, 1, 1, 5},
      {2, 0, 1, 0, 13}, {2, 0, 7, 0, 13}, {2, 1, 0, 0, 5}, {2, 0, 1, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.setting << " " << c.first << c.second << c.third);
    EXPECT_EQ(vxm_reaction_code(c.setting, c.first, c.second, c.third), c.code);
  }
}

// ---- Karma window entries ------------------------------------------------------------------

constexpr uint32_t KARMA_ENTRY = 0x00207E20;

TEST_F(GameTest, KarmaWindowIntercept) {
  guest_write16(0x008DB73C, 7);
  guest_write32(0x008DB740, 4321);
  guest_write32(0x008DB72C, 0x55);
  // Overwrites the general registers, so the checks after the call pass only if the step saves and
  // restores them itself.
  fakes()[KARMA_ENTRY].body = [](const testkit::FakeCall&) {
    g_regs.eax = 0xEEEE;
    g_regs.ecx = g_regs.edx = g_regs.ebx = g_regs.esi = g_regs.edi = 0xBAD;
  };
  struct Case {
    int32_t setting;
    uint32_t ebx;
    size_t calls;
  };
  // Entries are drawn only with setting 1 or 2 and with ebx equal to the word at 0x008DB72C, which
  // is 0x55 here.
  for (const Case& c : {Case{1, 0x55, 2}, Case{2, 0x55, 2}, Case{0, 0x55, 0}, Case{1, 0x56, 0}}) {
    SCOPED_TRACE(c.setting);
    fakes()[KARMA_ENTRY].calls.clear();
    gt::shell().settings[31] = c.setting;
    g_regs.eax = 1;
    g_regs.ecx = 2;
    g_regs.edx = 3;
    g_regs.ebx = c.ebx;
    g_regs.esi = 5;
    g_regs.edi = 6;
    const uint32_t esp = g_regs.esp;
    vxm_karma_intercept_entries();
    EXPECT_EQ(g_regs.esp, esp);
    EXPECT_EQ(g_regs.eax, 1u);
    EXPECT_EQ(g_regs.ecx, 2u);
    EXPECT_EQ(g_regs.edx, 3u);
    EXPECT_EQ(g_regs.ebx, c.ebx);
    EXPECT_EQ(g_regs.esi, 5u);
    EXPECT_EQ(g_regs.edi, 6u);
    const auto& calls = fakes()[KARMA_ENTRY].calls;
    ASSERT_EQ(calls.size(), c.calls);
    if (!c.calls) continue;
    const uint32_t x = testkit::f32_bits(120.0f);
    // Each row is eax followed by the five stack arguments. The 16-bit 7 is passed as 7000, while
    // 4321 is passed as it stands.
    const uint32_t want[2][6] = {{0x00438AD4, 0x008DB6D8, 0x008DB734, 7000, 104, x},
                                 {0x00438B08, 0x008DB6D8, 0x008DB738, 4321, 104, x}};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(calls[i].eax, want[i][0]);
      for (int a = 0; a < 5; ++a) EXPECT_EQ(calls[i].args[a], want[i][a + 1]) << i << " argument " << a + 1;
      // The callee must see this guest address as its return address, whatever called the step.
      EXPECT_EQ(calls[i].ret, 0x0020964Eu);
    }
  }
}

}  // namespace
