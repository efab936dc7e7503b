// The vertex-program interpreter: the chip's special values against the
// host's IEEE results, the parser's statuses, two-unit slots, constant
// tracking, and register numbers outside a state's storage.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <vector>

#include "nv2a/device/nv2a_vsh.h"

namespace {

float F(uint32_t bits) {
  float f;
  memcpy(&f, &bits, 4);
  return f;
}
// The inverse of F. Comparing these bits tells -0.0 (0x80000000) from +0.0 (0), which == on floats
// treats as equal.
uint32_t B(float f) {
  uint32_t b;
  memcpy(&b, &f, 4);
  return b;
}
const float INF = INFINITY;
const float QNAN = NAN;

// Bit-exact, any NaN matching any NaN.
::testing::AssertionResult same(const float* got, const float* want) {
  for (int i = 0; i < 4; i++) {
    // The wanted value picks the check: a wanted NaN takes any payload and sign, anything else
    // must match to the last bit. A NaN where a number was wanted fails because its bits differ.
    const bool ok = std::isnan(want[i]) ? std::isnan(got[i]) : B(got[i]) == B(want[i]);
    if (!ok) {
      return ::testing::AssertionFailure()
             << "component " << i << ": " << got[i] << " (0x" << std::hex << B(got[i]) << ") want "
             << want[i] << " (0x" << B(want[i]) << ")";
    }
  }
  return ::testing::AssertionSuccess();
}

struct OpCase {
  const char* name;
  uint32_t opcode;
  float a[4], b[4], c[4];
  float want[4];
};

// The special values of each routine; expectations are literal bit patterns
// or the host's own IEEE results.
TEST(VshRoutines, SpecialValues) {
  // About 127.996, just under the 128 at which 2 to that power would leave float range. LIT limits
  // its exponent to this value on both sides, so a power of 200 still gives a finite result.
  const float lit_limit = F(0x42FFFE01);
  // Several inputs sit where a simpler routine would differ. MAD's 1e30 * 1e30 must saturate to
  // FLT_MAX before -FLT_MAX is added, which gives 0; adding to an infinity would give infinity.
  // ARL turns 2.9995 into 3, so it is no plain floor, and -0.5 into -1, so it does not truncate.
  // RCC replaces 1 / 5.3e-20 (about 1.887e19) with 2^64 but keeps 1 / 5.35e-20 (about 1.869e19),
  // which puts its switch-over between the two.
  const OpCase cases[] = {
      {"MUL overflow saturates, infinity and NaN stay",
       NV2A_VSH_OP_MUL,
       {1e30f, -1e30f, INF, 0},
       {1e30f, 1e30f, 2, INF},
       {},
       {FLT_MAX, -FLT_MAX, INF, QNAN}},
      {"MAD saturated product plus c",
       NV2A_VSH_OP_MAD,
       {1e30f, 2, 3, -0.0f},
       {1e30f, 1, 1, 1},
       {-FLT_MAX, 1, 1, 0.0f},
       {0, 3, 4, 0}},
      {"DP4 sum overflow",
       NV2A_VSH_OP_DP4,
       {3e38f, 3e38f, 0, 0},
       {1, 1, 0, 0},
       {},
       {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}},
      {"DP4 product overflow",
       NV2A_VSH_OP_DP4,
       {-1e38f, 0, 0, 0},
       {10, 0, 0, 0},
       {},
       {-FLT_MAX, -FLT_MAX, -FLT_MAX, -FLT_MAX}},
      {"DP3 ignores w", NV2A_VSH_OP_DP3, {1, 2, 3, 100}, {4, 5, 6, 100}, {}, {32, 32, 32, 32}},
      {"DPH adds b.w", NV2A_VSH_OP_DPH, {1, 2, 3, 100}, {4, 5, 6, 7}, {}, {39, 39, 39, 39}},
      {"DST", NV2A_VSH_OP_DST, {9, 2, 3, 9}, {9, 4, 9, 5}, {}, {1, 8, 3, 5}},
      {"MIN takes b unless a < b",
       NV2A_VSH_OP_MIN,
       {1, -0.0f, QNAN, 2},
       {2, 0.0f, 1, QNAN},
       {},
       {1, 0.0f, 1, QNAN}},
      {"MAX takes b unless a > b",
       NV2A_VSH_OP_MAX,
       {1, -0.0f, QNAN, 2},
       {2, 0.0f, 1, QNAN},
       {},
       {2, 0.0f, 1, QNAN}},
      {"SLT: -0 < +0, NaN never",
       NV2A_VSH_OP_SLT,
       {-0.0f, 1, QNAN, 0.0f},
       {0.0f, 2, 1, -0.0f},
       {},
       {1, 1, 0, 0}},
      {"SGE is 1 - SLT",
       NV2A_VSH_OP_SGE,
       {-0.0f, 1, QNAN, 0.0f},
       {0.0f, 2, 1, -0.0f},
       {},
       {0, 0, 1, 1}},
      {"ARL 2.9995", NV2A_VSH_OP_ARL, {2.9995f}, {}, {}, {3, 3, 3, 3}},
      {"ARL -0.5", NV2A_VSH_OP_ARL, {-0.5f}, {}, {}, {-1, -1, -1, -1}},
      {"ARL 16.9995", NV2A_VSH_OP_ARL, {16.9995f}, {}, {}, {17, 17, 17, 17}},
      {"RCP 1", NV2A_VSH_OP_RCP, {1}, {}, {}, {1, 1, 1, 1}},
      {"RCP -0", NV2A_VSH_OP_RCP, {-0.0f}, {}, {}, {-INF, -INF, -INF, -INF}},
      {"RCP +0", NV2A_VSH_OP_RCP, {0.0f}, {}, {}, {INF, INF, INF, INF}},
      {"RCP 3", NV2A_VSH_OP_RCP, {3}, {}, {}, {1 / 3.0f, 1 / 3.0f, 1 / 3.0f, 1 / 3.0f}},
      {"RCC +inf",
       NV2A_VSH_OP_RCC,
       {INF},
       {},
       {},
       {F(0x1F7FFFFD), F(0x1F7FFFFD), F(0x1F7FFFFD), F(0x1F7FFFFD)}},
      {"RCC -inf",
       NV2A_VSH_OP_RCC,
       {-INF},
       {},
       {},
       {F(0x9F7FFFFD), F(0x9F7FFFFD), F(0x9F7FFFFD), F(0x9F7FFFFD)}},
      {"RCC 5.3e-20",
       NV2A_VSH_OP_RCC,
       {5.3e-20f},
       {},
       {},
       {F(0x5F800000), F(0x5F800000), F(0x5F800000), F(0x5F800000)}},
      {"RCC -5.3e-20",
       NV2A_VSH_OP_RCC,
       {-5.3e-20f},
       {},
       {},
       {F(0xDF800000), F(0xDF800000), F(0xDF800000), F(0xDF800000)}},
      {"RCC 5.35e-20 keeps r",
       NV2A_VSH_OP_RCC,
       {5.35e-20f},
       {},
       {},
       {1 / 5.35e-20f, 1 / 5.35e-20f, 1 / 5.35e-20f, 1 / 5.35e-20f}},
      {"RCC 0",
       NV2A_VSH_OP_RCC,
       {0.0f},
       {},
       {},
       {F(0x5F800000), F(0x5F800000), F(0x5F800000), F(0x5F800000)}},
      {"RCC NaN", NV2A_VSH_OP_RCC, {QNAN}, {}, {}, {QNAN, QNAN, QNAN, QNAN}},
      {"RSQ -1", NV2A_VSH_OP_RSQ, {-1}, {}, {}, {1, 1, 1, 1}},
      {"RSQ -4", NV2A_VSH_OP_RSQ, {-4}, {}, {}, {0.5f, 0.5f, 0.5f, 0.5f}},
      {"RSQ +inf", NV2A_VSH_OP_RSQ, {INF}, {}, {}, {0, 0, 0, 0}},
      {"RSQ -0", NV2A_VSH_OP_RSQ, {-0.0f}, {}, {}, {INF, INF, INF, INF}},
      {"EXP 2.5", NV2A_VSH_OP_EXP, {2.5f}, {}, {}, {4, 0.5f, std::exp2(2.5f), 1}},
      {"EXP -1.5", NV2A_VSH_OP_EXP, {-1.5f}, {}, {}, {0.25f, 0.5f, std::exp2(-1.5f), 1}},
      {"LOG 0", NV2A_VSH_OP_LOG, {0.0f}, {}, {}, {-INF, 1, -INF, 1}},
      {"LOG -0", NV2A_VSH_OP_LOG, {-0.0f}, {}, {}, {-INF, 1, -INF, 1}},
      {"LOG -8", NV2A_VSH_OP_LOG, {-8}, {}, {}, {3, 1, 3, 1}},
      {"LOG 6", NV2A_VSH_OP_LOG, {6}, {}, {}, {2, 1.5f, std::log2(6.0f), 1}},
      {"LOG inf", NV2A_VSH_OP_LOG, {-INF}, {}, {}, {INF, 1, INF, 1}},
      {"LIT", NV2A_VSH_OP_LIT, {0.5f, 4, 9, 0.5f}, {}, {}, {1, 0.5f, 2, 1}},
      {"LIT x <= 0", NV2A_VSH_OP_LIT, {0, 4, 9, 0.5f}, {}, {}, {1, 0, 0, 1}},
      {"LIT y <= 0", NV2A_VSH_OP_LIT, {2, -1, 9, 3}, {}, {}, {1, 2, 0, 1}},
      {"LIT power clamped high",
       NV2A_VSH_OP_LIT,
       {2, 2, 0, 200},
       {},
       {},
       {1, 2, std::pow(2.0f, lit_limit), 1}},
      {"LIT power clamped low",
       NV2A_VSH_OP_LIT,
       {2, 2, 0, -200},
       {},
       {},
       {1, 2, std::pow(2.0f, -lit_limit), 1}},
  };
  for (const OpCase& c : cases) {
    SCOPED_TRACE(c.name);
    float in[12];
    memcpy(in, c.a, 16);
    memcpy(in + 4, c.b, 16);
    memcpy(in + 8, c.c, 16);
    // No case wants -7, so a component that the routine leaves unwritten fails the comparison.
    float out[4] = {-7, -7, -7, -7};
    const NV2AVshCpuFunc f = nv2a_vsh_cpu_func(c.opcode);
    ASSERT_NE(f, nullptr);
    f(out, in);
    EXPECT_TRUE(same(out, c.want));
  }
  EXPECT_EQ(nv2a_vsh_cpu_func(NV2A_VSH_OP_NONE), nullptr);
  EXPECT_EQ(nv2a_vsh_cpu_func(NV2A_VSH_OP_COUNT), nullptr);
}

// ---- Slots ----------------------------------------------------------------------------

constexpr uint32_t XYZW = 0x1B;  // identity swizzle: x 0, y 1, z 2, w 3
// Write mask with x in bit 3 down to w in bit 0, so 0x8 writes x alone.
constexpr uint32_t ALL = 0xF;

// A slot built field by field at the hardware's bit positions.
struct Slot {
  uint32_t w[4] = {0, 0, 0, 0};
  // Clears the field before setting it, so a later call replaces an earlier one, and bits of v
  // above the width are dropped. For put(1, 21, 4, 4) the mask is 0x1E00000 and word 1 gets
  // 0x800000. The width must stay below 32, since shifting 1u by 32 is undefined.
  Slot& put(int word, int lo, int width, uint32_t v) {
    const uint32_t mask = ((1u << width) - 1) << lo;
    w[word] = (w[word] & ~mask) | ((v << lo) & mask);
    return *this;
  }
  // A mask of 0 writes no temporary, yet the result can still go to an output or constant through
  // out().
  Slot& mac(uint32_t op, uint32_t temp, uint32_t mask) {
    return put(1, 21, 4, op).put(3, 20, 4, temp).put(3, 24, 4, mask);
  }
  // A slot has a single temporary number, set by mac(), so none is taken here; an ILU operation
  // paired with a MAC one writes R1 whatever that number is.
  Slot& ilu(uint32_t op, uint32_t mask) { return put(1, 25, 3, op).put(3, 16, 4, mask); }
  // The mux picks the source: 0 none, 1 temporary, 2 input, 3 constant; temp matters for source 1.
  // A swizzle holds two bits per result component with x on top, so 0xE4 (3, 2, 1, 0) reads wzyx.
  Slot& a(uint32_t mux, uint32_t temp, uint32_t swz = XYZW, bool neg = false) {
    return put(2, 26, 2, mux).put(2, 28, 4, temp).put(1, 0, 8, swz).put(1, 8, 1, neg);
  }
  Slot& b(uint32_t mux, uint32_t temp, uint32_t swz = XYZW) {
    return put(2, 11, 2, mux).put(2, 13, 4, temp).put(2, 17, 8, swz);
  }
  // C's register number straddles two words: its upper two bits go to word 2 and its lower two to
  // word 3. For R13 (binary 1101) those are 3 and 1.
  Slot& c(uint32_t mux, uint32_t temp, uint32_t swz = XYZW) {
    return put(3, 28, 2, mux).put(2, 0, 2, temp >> 2).put(3, 30, 2, temp & 3).put(2, 2, 8, swz);
  }
  Slot& const_index(uint32_t i, bool relative = false) {
    return put(1, 13, 8, i).put(3, 1, 1, relative);
  }
  Slot& input_index(uint32_t i) { return put(1, 9, 4, i); }
  // The output (orb 1) or constant (orb 0) write, taken from the MAC (0) or ILU (1).
  Slot& out(bool orb, uint32_t address, uint32_t mask, uint32_t unit = 0) {
    return put(3, 11, 1, orb).put(3, 3, 8, address).put(3, 12, 4, mask).put(3, 2, 1, unit);
  }
  Slot& final() { return put(3, 0, 1, 1); }
};

// Raw numbers for the slot's MAC field. OP_MAD and ILU_RSQ are both 4 and do not clash, because
// each unit has an opcode field of its own.
enum { OP_MOV = 1, OP_MUL = 2, OP_ADD = 3, OP_MAD = 4, OP_ARL = 13 };
enum { ILU_RSQ = 4 };

std::vector<uint32_t> words_of(std::initializer_list<Slot> slots) {
  std::vector<uint32_t> v;
  for (const Slot& s : slots) v.insert(v.end(), s.w, s.w + 4);
  return v;
}

void set4(float* r, float x, float y, float z, float w) { r[0] = x, r[1] = y, r[2] = z, r[3] = w; }

TEST(VshFields, EachFieldReadsItsBits) {
  Slot s;
  // Fills many fields of one slot, so that a read at a wrong position picks up a neighbour's bits.
  // The three swizzles differ: 0xE4 splits into 3, 2, 1, 0, then 0x1B into 0, 1, 2, 3 and 0x39
  // into 0, 3, 2, 1.
  s.mac(OP_MAD, 7, 0x9).ilu(6, 0x5).a(3, 11, 0xE4, true).b(2, 5, 0x1B).c(1, 13, 0x39);
  s.const_index(0xA5, true).input_index(9).out(true, 0x8C, 0x3, 1).final();
  const struct {
    uint32_t field, value;
  } cases[] = {
      {VSH_FIELD_ILU_OP, 6},      {VSH_FIELD_MAC_OP, OP_MAD},    {VSH_FIELD_CONST_INDEX, 0xA5},
      {VSH_FIELD_INPUT_INDEX, 9}, {VSH_FIELD_A_NEGATE, 1},       {VSH_FIELD_A_SWIZZLE_X, 3},
      {VSH_FIELD_A_SWIZZLE_Y, 2}, {VSH_FIELD_A_SWIZZLE_Z, 1},    {VSH_FIELD_A_SWIZZLE_W, 0},
      {VSH_FIELD_A_TEMP, 11},     {VSH_FIELD_A_MUX, 3},          {VSH_FIELD_B_NEGATE, 0},
      {VSH_FIELD_B_SWIZZLE_X, 0}, {VSH_FIELD_B_SWIZZLE_W, 3},    {VSH_FIELD_B_TEMP, 5},
      {VSH_FIELD_B_MUX, 2},       {VSH_FIELD_C_SWIZZLE_X, 0},    {VSH_FIELD_C_SWIZZLE_Y, 3},
      {VSH_FIELD_C_SWIZZLE_Z, 2}, {VSH_FIELD_C_SWIZZLE_W, 1},    {VSH_FIELD_C_TEMP_HIGH, 3},
      {VSH_FIELD_C_TEMP_LOW, 1},  {VSH_FIELD_C_MUX, 1},          {VSH_FIELD_OUT_MAC_MASK, 0x9},
      {VSH_FIELD_OUT_TEMP, 7},    {VSH_FIELD_OUT_ILU_MASK, 5},   {VSH_FIELD_OUT_O_MASK, 3},
      {VSH_FIELD_OUT_ORB, 1},     {VSH_FIELD_OUT_ADDRESS, 0x8C}, {VSH_FIELD_OUT_MUX, 1},
      {VSH_FIELD_A0_RELATIVE, 1}, {VSH_FIELD_FINAL, 1},          {VSH_FIELD_COUNT, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(vsh_get_field(s.w, c.field), c.value) << c.field;
}

TEST(VshParse, Statuses) {
  // Holds four words. The row with count 137 passes this same array, so the parser has to reject
  // the count before it looks at the slots, or it would read past the vector.
  const std::vector<uint32_t> good = words_of({Slot().mac(OP_MOV, 0, ALL).a(1, 0).final()});
  const std::vector<uint32_t> arl_with_mask = words_of({Slot().mac(OP_ARL, 0, ALL).a(1, 0)});
  const std::vector<uint32_t> arl_with_output =
      words_of({Slot().mac(OP_ARL, 0, 0).a(1, 0).out(true, 0, ALL)});
  const std::vector<uint32_t> mac14 = words_of({Slot(), Slot().mac(14, 0, ALL)});
  NV2AVshProgram* p = nullptr;
  const struct {
    const char* name;
    NV2AVshProgram** out;
    const uint32_t* slots;
    uint32_t count;
    NV2AVshParseStatus want;
  } cases[] = {
      {"no out pointer, bad count", nullptr, good.data(), 0, NV2A_VSH_PARSE_NO_OUTPUT},
      {"count 0", &p, good.data(), 0, NV2A_VSH_PARSE_BAD_COUNT},
      {"count 137", &p, good.data(), 137, NV2A_VSH_PARSE_BAD_COUNT},
      {"no slots", &p, nullptr, 1, NV2A_VSH_PARSE_NO_SLOTS},
      {"ARL beside a temporary write", &p, arl_with_mask.data(), 1, NV2A_VSH_PARSE_ARL_OUTPUT},
      {"ARL beside an output write", &p, arl_with_output.data(), 1, NV2A_VSH_PARSE_ARL_OUTPUT},
      {"MAC 14 in the second slot", &p, mac14.data(), 2, NV2A_VSH_PARSE_BAD_MAC},
      {"good", &p, good.data(), 1, NV2A_VSH_PARSE_OK},
  };
  // The good row has to stay last: each pass overwrites p, and the checks after the loop need the
  // program that row leaves in it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p = reinterpret_cast<NV2AVshProgram*>(0x1);  // must be overwritten
    EXPECT_EQ(nv2a_vsh_parse_program(c.out, c.slots, c.count), c.want);
    // The first row passes no out pointer, so p keeps 0x1 there and is not looked at.
    if (c.out && c.want != NV2A_VSH_PARSE_OK) {
      EXPECT_EQ(p, nullptr);
    }
  }
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->step_count, 1u);
  // Destroying clears the caller's pointer, which makes the second call harmless; a null address
  // is accepted too.
  nv2a_vsh_program_destroy(&p);
  EXPECT_EQ(p, nullptr);
  nv2a_vsh_program_destroy(&p);
  nv2a_vsh_program_destroy(nullptr);
}

// Runs slots over a full state whose temporaries the caller set.
class VshRun : public ::testing::Test {
 protected:
  // Ties s_ to block_: the tests fill and read block_ directly, and the interpreter reaches the
  // same registers through s_.
  void SetUp() override { s_ = nv2a_vsh_emu_initialize_full_execution_state(&block_); }
  // Parses, executes and frees one program. Registers persist in block_ from one call to the next,
  // so a test can chain runs. The ASSERT leaves this method only, so after a parse failure the
  // calling test goes on with its registers unchanged.
  void run(const std::vector<uint32_t>& words, bool* flags = nullptr) {
    NV2AVshProgram* p = nullptr;
    ASSERT_EQ(nv2a_vsh_parse_program(&p, words.data(), static_cast<uint32_t>(words.size() / 4)),
              NV2A_VSH_PARSE_OK);
    if (flags) {
      nv2a_vsh_emu_execute_track_context_writes(&s_, p, flags);
    } else {
      nv2a_vsh_emu_execute(&s_, p);
    }
    nv2a_vsh_program_destroy(&p);
  }
  NV2AVshFullExecutionState block_;
  NV2AVshExecutionState s_;
};

// Both units read their registers before either writes, and beside a MAC
// operation the ILU writes R1.
TEST_F(VshRun, PairedSlotReadsBeforeWriting) {
  // MAD gives 4 * 4 + 4 = 20 and RSQ gives 1 / sqrt(4) = 0.5. Had the MAC stored first, RSQ would
  // see 20 and give about 0.224. Both units write R1.x, and the wanted 0.5 shows that the ILU's
  // value wins there.
  set4(block_.temps[1], 4, 4, 4, 4);
  run(words_of({Slot().mac(OP_MAD, 1, ALL).a(1, 1).b(1, 1).c(1, 1).ilu(ILU_RSQ, 0x8).final()}));
  const float want[4] = {0.5f, 20, 20, 20};
  EXPECT_TRUE(same(block_.temps[1], want));
}

// ARL loads the address register; a relative constant adds its x: c[10 + 3].
TEST_F(VshRun, RelativeConstantThroughTheAddressRegister) {
  // The value is chosen so that ARL's rounding matters: 2.9995 becomes 3 and selects c[13], where
  // a plain floor would select c[12].
  set4(block_.temps[0], 2.9995f, 0, 0, 0);
  const float c13[4] = {1, 2, 3, 4};
  memcpy(block_.constants[13], c13, 16);
  run(words_of({Slot().mac(OP_ARL, 0, 0).a(1, 0),
                Slot().mac(OP_MOV, 2, ALL).a(3, 0, 0xE4, true).const_index(10, true).final()}));
  const float want[4] = {-4, -3, -2, -1};  // negated, swizzle wzyx
  EXPECT_TRUE(same(block_.temps[2], want));
  EXPECT_EQ(block_.address[0], 3.0f);
}

// A constant write sets its row's flag; a temporary write none.
TEST_F(VshRun, TrackingMarksWrittenConstants) {
  set4(block_.temps[0], 1, 2, 3, 4);
  bool flags[NV2A_VSH_CONSTANTS] = {};
  run(words_of({Slot().mac(OP_MOV, 3, ALL).a(1, 0),
                Slot().mac(OP_MOV, 0, 0).a(1, 0).out(false, 5, ALL).final()}),
      flags);
  for (unsigned i = 0; i < NV2A_VSH_CONSTANTS; i++) EXPECT_EQ(flags[i], i == 5) << i;
  float c5[4];
  memcpy(c5, block_.constants[5], 16);
  EXPECT_TRUE(same(c5, block_.temps[0]));
}

// An input of type none reads zero, and the inputs after it are still read.
TEST_F(VshRun, UntypedInputsReadZero) {
  // With b reading 0 the MAD is 2 * 0 + R2, and with a reading 0 the ADD, which sums a and c, is 0
  // + R2; both give R2. Skipping the missing operand instead of filling it would shift R2 into its
  // place and change the MAD.
  set4(block_.temps[0], 2, 2, 2, 2);
  set4(block_.temps[2], 5, 6, 7, 8);
  run(words_of({Slot().mac(OP_MAD, 3, ALL).a(1, 0).c(1, 2),     // b none
                Slot().mac(OP_ADD, 4, ALL).c(1, 2).final()}));  // a none
  const float mad[4] = {5, 6, 7, 8};
  EXPECT_TRUE(same(block_.temps[3], mad));
  EXPECT_TRUE(same(block_.temps[4], mad));
}

// Without a final slot the run ends with the last parsed step (the step
// array is exactly as long as the program, so a step past it trips the
// address sanitizer); with one, the slots after it do not run.
TEST_F(VshRun, RunEndsAtFinalOrLastStep) {
  set4(block_.temps[0], 1, 1, 1, 1);
  run(words_of(
      {Slot().mac(OP_ADD, 0, ALL).a(1, 0).c(1, 0), Slot().mac(OP_ADD, 0, ALL).a(1, 0).c(1, 0)}));
  EXPECT_EQ(block_.temps[0][0], 4.0f);
  // Starts from the 4 left by the run before. One doubling gives 8; a step run after the final
  // slot would make it 16.
  run(words_of({Slot().mac(OP_ADD, 0, ALL).a(1, 0).c(1, 0).final(),
                Slot().mac(OP_ADD, 0, ALL).a(1, 0).c(1, 0)}));
  EXPECT_EQ(block_.temps[0][0], 8.0f);
}

// Register numbers the full state has no room for: R13-R15 and outputs
// above 12 are dropped on write; R12 is the position output.
TEST_F(VshRun, FullStateKeepsToItsStorage) {
  set4(block_.temps[0], 1, 2, 3, 4);
  const NV2AVshFullExecutionState before = block_;
  // 0x1D is output 29, and 250 is a constant row past the last one, 191. The parser accepts these
  // numbers, so staying inside the arrays falls to the execution step.
  run(words_of({Slot().mac(OP_MOV, 13, ALL).a(1, 0), Slot().mac(OP_MOV, 15, ALL).a(1, 0),
                Slot().mac(OP_MOV, 0, 0).a(1, 0).out(true, 0x1D, ALL),
                Slot().mac(OP_MOV, 0, 0).a(1, 0).out(false, 250, ALL).final()}));
  EXPECT_EQ(memcmp(&before, &block_, sizeof block_), 0);
  run(words_of({Slot().mac(OP_MOV, 12, ALL).a(1, 0).final()}));
  EXPECT_TRUE(same(block_.outputs[0], block_.temps[0]));
}

// The state-program state holds v0, R0-R10 and the address register, and no
// outputs: everything else reads zero and drops its writes; no flag is set for
// a constant beyond 191, and a relative index outside 0-191 reads zero.
TEST(VshXss, OutOfStorageAccessesStayInside) {
  struct {
    uint32_t before[4];
    NV2AVshXssExecutionState block;
    uint32_t after[4];
  } guarded;
  // The pattern goes in before the state is initialised. The words on both sides must still hold
  // it at the end, so a write just outside the block shows.
  memset(&guarded, 0x5A, sizeof guarded);
  // Filled with 1.0 rather than 0, so a read that must give zero cannot be mistaken for one that
  // reached this array.
  std::vector<uint32_t> constants(NV2A_VSH_CONSTANTS * 4 + 8, 0x3F800000);  // 1.0, guard after
  auto* c = reinterpret_cast<uint32_t(*)[4]>(constants.data());
  NV2AVshExecutionState s = nv2a_vsh_emu_initialize_xss_execution_state(&guarded.block, c);
  set4(guarded.block.input, 7, 7, 7, 7);
  set4(guarded.block.temps[0], 190, 1, 1, 1);
  // ARL has to come before the relative read: A0 = 190 plus index 10 gives row 200, beyond 191.
  // The reads go to R1-R4, the registers checked at the end.
  const std::vector<uint32_t> words = words_of({
      Slot().mac(OP_MOV, 11, ALL).a(2, 0),                       // R11: none
      Slot().mac(OP_MOV, 12, ALL).a(2, 0),                       // R12: no outputs
      Slot().mac(OP_MOV, 0, 0).a(2, 0).out(true, 0, ALL),        // oPos
      Slot().mac(OP_MOV, 0, 0).a(2, 0).out(false, 200, ALL),     // c[200]
      Slot().mac(OP_ARL, 0, 0).a(1, 0),                          // A0 = 190
      Slot().mac(OP_MOV, 1, ALL).a(3, 0).const_index(10, true),  // c[200] reads 0
      Slot().mac(OP_MOV, 2, ALL).a(2, 0).input_index(5),         // v5 reads 0
      Slot().mac(OP_MOV, 3, ALL).a(1, 13),                       // R13 reads 0
      Slot().mac(OP_MOV, 4, ALL).a(1, 12).final(),               // R12 reads 0
  });
  NV2AVshProgram* p = nullptr;
  ASSERT_EQ(nv2a_vsh_parse_program(&p, words.data(), 9), NV2A_VSH_PARSE_OK);
  bool flags[NV2A_VSH_CONSTANTS] = {};
  nv2a_vsh_emu_execute_track_context_writes(&s, p, flags);
  nv2a_vsh_program_destroy(&p);

  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(guarded.before[i], 0x5A5A5A5Au);
    EXPECT_EQ(guarded.after[i], 0x5A5A5A5Au);
  }
  EXPECT_EQ(guarded.block.address[0], 190.0f);
  EXPECT_EQ(guarded.block.address[3], 190.0f);
  const float zero[4] = {0, 0, 0, 0};
  for (unsigned r = 1; r <= 4; r++) EXPECT_TRUE(same(guarded.block.temps[r], zero)) << "R" << r;
  for (bool f : flags) EXPECT_FALSE(f);
  for (uint32_t w : constants) EXPECT_EQ(w, 0x3F800000u);
}

}  // namespace
