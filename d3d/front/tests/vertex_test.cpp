// Vertex layouts and per-draw assembly on synthetic guest RAM.
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>

#include "d3d/front/tests/front_fixture.h"

namespace {

using namespace ft;

// Declaration tokens.
constexpr uint32_t END = 0xFFFFFFFF;
// The top three bits hold the command, here 1, and the low bits the stream number. Register and
// skip tokens that follow apply to this stream until another stream token comes.
uint32_t stream(uint32_t s) { return 1u << 29 | s; }
// Command 2 with the type from bit 16 up and the register in the low bits: reg(3, 0x40) is
// 0x40400003.
uint32_t reg(uint32_t r, uint32_t type) { return 2u << 29 | type << 16 | r; }
// Bit 28 turns a command 2 token into a skip and bit 27 makes its count one of bytes:
// skip_bytes(3) is 0x58030000.
uint32_t skip_bytes(uint32_t n) { return 2u << 29 | 1u << 28 | 1u << 27 | n << 16; }
// With bit 27 clear the count is in four-byte words, so skip_words(3) moves the offset by 12.
uint32_t skip_words(uint32_t n) { return 2u << 29 | 1u << 28 | n << 16; }
// Must be followed by four float words for each constant counted. constants(7, 2) is 0x84000007
// and announces eight words, for constants 7 and 8.
uint32_t constants(uint32_t first, uint32_t count) { return 4u << 29 | count << 25 | first; }
// Copies the bit pattern, where a cast would convert the value: fbits(1) is 0x3F800000, not 1.
uint32_t fbits(float f) {
  uint32_t v;
  memcpy(&v, &f, 4);
  return v;
}

// What one register should be fed from. The offset is in bytes from the start of the vertex in its
// own stream. In types such as 0x32 the high digit is the component count and the low digit the
// kind: three 4-byte floats, 12 bytes.
struct Reg {
  uint32_t r, stream, offset, type;
};

// Flexible codes and declarations, with the worked examples: a misplaced
// element or a lost offset moves every attribute after it.
TEST(VertexLayout, DeclarationsAndFvf) {
  struct Row {
    const char* name;
    bool fvf;
    uint32_t code;
    std::vector<uint32_t> tokens;
    std::vector<Reg> regs;  // every other register stays unused
    std::vector<std::pair<uint32_t, uint32_t>> strides;  // stream, stride; the rest 0
    // Values are not listed, because every row with constants feeds the floats 1, 2, 3 and so on,
    // and the check below derives them from the position.
    std::vector<uint32_t> constants;  // constant numbers
  };
  // Offsets are running sums per stream. In the first row 0x152 is position kind 2, normal (0x10),
  // diffuse (0x40) and one texture set (0x100): 12 + 12 + 4 + 8 bytes put them at 0, 12, 24 and 28
  // with stride 36. In the skip row v0 starts after 3 bytes, and its 4 bytes plus 3 skipped words
  // put v1 at 19.
  const Row rows[] = {
      {"fvf position, normal, diffuse, one 2-float set", true, 0x152, {},
       {{0, 0, 0, 0x32}, {2, 0, 12, 0x32}, {3, 0, 24, 0x40}, {9, 0, 28, 0x22}}, {{0, 36}}, {}},
      {"fvf position kind 2", true, 0x2, {}, {{0, 0, 0, 0x32}}, {{0, 12}}, {}},
      {"fvf position kind 4 (transformed)", true, 0x4, {}, {{0, 0, 0, 0x42}}, {{0, 16}}, {}},
      {"fvf position kind 6", true, 0x6, {}, {{0, 0, 0, 0x32}, {1, 0, 12, 0x12}}, {{0, 16}}, {}},
      {"fvf position kind 8", true, 0x8, {}, {{0, 0, 0, 0x32}, {1, 0, 12, 0x22}}, {{0, 20}}, {}},
      {"fvf position kind 10, then a normal", true, 0xA | 0x10, {},
       {{0, 0, 0, 0x32}, {1, 0, 12, 0x32}, {2, 0, 24, 0x32}}, {{0, 36}}, {}},
      {"fvf position kind 12", true, 0xC, {}, {{0, 0, 0, 0x32}, {1, 0, 12, 0x42}}, {{0, 28}}, {}},
      {"fvf position kinds 0 and 14 have none", true, 0xE | 0x40, {}, {{3, 0, 0, 0x40}}, {{0, 4}}, {}},
      {"fvf point size, specular and three sets of sizes 3, 4, 1", true,
       0x2 | 0x20 | 0x80 | 0x300 | (1u << 16) | (2u << 18) | (3u << 20), {},
       {{0, 0, 0, 0x32}, {6, 0, 12, 0x12}, {4, 0, 16, 0x40}, {9, 0, 20, 0x32}, {10, 0, 32, 0x42}, {11, 0, 48, 0x12}},
       {{0, 52}}, {}},
      {"fvf more than four sets count as four", true, 0x2 | 0xF00, {},
       {{0, 0, 0, 0x32}, {9, 0, 12, 0x22}, {10, 0, 20, 0x22}, {11, 0, 28, 0x22}, {12, 0, 36, 0x22}}, {{0, 44}}, {}},
      {"stream re-selection continues its offset", false, 0,
       {stream(0), reg(0, 0x32), reg(3, 0x40), stream(1), reg(9, 0x22), stream(0), reg(2, 0x32), END},
       {{0, 0, 0, 0x32}, {3, 0, 12, 0x40}, {9, 1, 0, 0x22}, {2, 0, 16, 0x32}}, {{0, 28}, {1, 8}}, {}},
      {"skip units: bytes with bit 27, else words", false, 0,
       {stream(0), skip_bytes(3), reg(0, 0x12), skip_words(3), reg(1, 0x14), END},
       {{0, 0, 3, 0x12}, {1, 0, 19, 0x14}}, {{0, 20}}, {}},
      {"no-data type and unknown tokens are ignored", false, 0,
       {stream(0), reg(5, 0x02), 3u << 29, 1u << 29 | 1u << 28 | 7, reg(4, 0x44), END},
       {{4, 0, 0, 0x44}}, {{0, 4}}, {}},
      {"sizes by kind", false, 0,
       {stream(2), reg(0, 0x31), reg(1, 0x16), reg(2, 0x34), reg(3, 0x72), reg(4, 0x99), reg(5, 0x11), END},
       {{0, 2, 0, 0x31}, {1, 2, 6, 0x16}, {2, 2, 10, 0x34}, {3, 2, 13, 0x72}, {4, 2, 25, 0x99}, {5, 2, 61, 0x11}},
       {{2, 63}}, {}},
      {"constants: two groups", false, 0,
       {constants(7, 2), fbits(1), fbits(2), fbits(3), fbits(4), fbits(5), fbits(6), fbits(7), fbits(8),
        stream(0), reg(0, 0x32), END},
       {{0, 0, 0, 0x32}}, {{0, 12}}, {7, 8}},
      {"constants: a group cut off by the end", false, 0,
       {constants(20, 2), fbits(1), fbits(2), fbits(3), fbits(4), reg(1, 0x22), END},
       {{1, 0, 0, 0x22}}, {{0, 8}}, {20}},
      {"no end token", false, 0, {stream(3), reg(0, 0x42)}, {{0, 3, 0, 0x42}}, {{3, 16}}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    gpu::VertexShader vs;
    // A value no row expects, so that a stream whose stride is left unwritten fails; unused
    // streams have to come out as 0.
    vs.strides.fill(99);
    // A flexible code is passed as an argument, while a declaration is read from the shader object
    // itself and so has to be stored there first.
    if (row.fvf) {
      gpu::FvfInputs(row.code, vs);
    } else {
      vs.declaration = row.tokens;
      gpu::ParseDeclaration(vs);
    }
    for (uint32_t r = 0; r < 16; ++r) {
      // A register the row does not list is expected to have stream 0xFFFFFFFF with offset and
      // type 0, which also catches an element written to the wrong register.
      Reg want{r, 0xFFFFFFFF, 0, 0};
      for (const Reg& g : row.regs)
        if (g.r == r) want = g;
      EXPECT_EQ(want.stream, vs.registers[r].stream) << "v" << r;
      EXPECT_EQ(want.offset, vs.registers[r].offset) << "v" << r;
      EXPECT_EQ(want.type, vs.registers[r].type) << "v" << r;
    }
    for (uint32_t s = 0; s < 16; ++s) {
      uint32_t want = 0;
      for (auto& st : row.strides)
        if (st.first == s) want = st.second;
      EXPECT_EQ(want, vs.strides[s]) << "stream " << s;
    }
    // An assertion rather than an expectation, since the loop below indexes the parsed constants
    // by the row's count. In the cut-off row constant 21 has just two words left before the end,
    // so 20 alone is kept and the register token after its values still counts.
    ASSERT_EQ(row.constants.size(), vs.constants.size());
    for (size_t i = 0; i < row.constants.size(); ++i) {
      EXPECT_EQ(row.constants[i], vs.constants[i].first);
      // Constant i of a row holds 4i + 1 to 4i + 4, so the second one runs from 5 to 8. Its first
      // and last components are compared.
      EXPECT_EQ(float(4 * i + 1), vs.constants[i].second[0]);
      EXPECT_EQ(float(4 * i + 4), vs.constants[i].second[3]);
    }
  }
}

TEST(VertexLayout, AttributeFormats) {
  EXPECT_EQ(87, gpu::AttributeFormat(0x40).host_format);
  EXPECT_EQ(4, gpu::AttributeFormat(0x16).fixup);
  EXPECT_EQ(5, gpu::AttributeFormat(0x72).fixup);
  // Three 16-bit components take 6 bytes in the vertex, as the layout test's sizes row shows, but
  // are fetched as 8.
  EXPECT_EQ(8, gpu::AttributeFormat(0x31).fetch_bytes);
  const gpu::AttributeRow none = gpu::AttributeFormat(0x13);
  // The OR is zero only if all three fields are, which is how a type without a host format is
  // reported.
  EXPECT_EQ(0, none.host_format | none.fixup | none.fetch_bytes);
}

// The two data areas lie 2 MiB apart and bind fills 128 KiB by default, so the patterns of two
// streams do not overlap. Index 5000 at stride 16 reaches byte 80000, still inside the pattern.
constexpr uint32_t VB = 0x3000, VB2 = 0x3100, VDATA = 0x200000, VDATA2 = 0x400000;

// Fixture for per-draw assembly. A test binds streams and picks a shader in state_, then calls
// Assemble into out_, which is kept from call to call so that leftovers and reused storage can be
// seen.
class Assembly : public ::testing::Test {
 public:
  // Declared first, so it is constructed before the other members and destroyed after them.
  GuestRam ram_;
  gpu::State state_;
  gpu::Assembled out_;

  // Stream s reads from a vertex-buffer header whose data word is used as
  // it stands; its bytes are a counting pattern.
  void bind(uint32_t s, uint32_t hdr, uint32_t data, uint32_t stride, uint32_t bytes = 0x20000) {
    header(hdr, VERTEX_COMMON, data, 0, 0);
    // Each word holds its own guest address, so a vertex copied from the wrong place compares
    // unequal. With bytes at 0 nothing is written and the test supplies its own vertices.
    for (uint32_t i = 0; i < bytes; i += 4) guest_write32(data + i, data + i);
    state_.stream[s] = {hdr, stride};
  }
  // Parses the tokens before attaching the object, because Assemble is given the finished
  // registers. Tests of flexible codes skip this and store the code itself as the handle.
  void shader(std::vector<uint32_t> tokens) {
    auto vs = std::make_shared<gpu::VertexShader>();
    vs->declaration = std::move(tokens);
    gpu::ParseDeclaration(*vs);
    state_.vertex_shader = vs;
    state_.vertex_shader_handle = 0x1001;
  }
  // The generated list as 32-bit indices, after checking that the draw points at the record's own
  // storage. These are expectations because a function that returns a value cannot use the fatal
  // assertions.
  std::vector<uint32_t> generated() const {
    EXPECT_EQ(0, out_.index16);
    EXPECT_EQ(out_.indices.data(), out_.index_data);
    return std::vector<uint32_t>(out_.indices.begin(), out_.indices.begin() + out_.index_count);
  }
};

// Each primitive's vertices and index list, for the direct, gathered and CPU
// paths: a wrong winding or a dropped closing edge shows as a wrong list.
TEST_F(Assembly, Primitives) {
  struct Row {
    const char* name;
    uint32_t primitive, start, count;
    std::vector<uint16_t> indices;
    bool ok;
    uint8_t topology, strip;
    std::vector<uint32_t> list;  // generated list; empty: native draw
  };
  // Worked lists: a fan repeats its first vertex in every triangle, and a quad strip turns each
  // quad into (0, 1, 2) and (1, 3, 2) so that both halves wind the same way. Ten vertices make two
  // quads and leave two over. The indexed fan 12, 10, 11, 13 has lowest index 10, so it becomes 2,
  // 0, 1, 3 before it is split.
  const Row rows[] = {
      {"fan of 5", 7, 0, 5, {}, true, 2, 0, {0, 1, 2, 0, 2, 3, 0, 3, 4}},
      {"fan of 2", 7, 0, 2, {}, false, 2, 0, {}},
      {"polygon of 4", 10, 0, 4, {}, true, 2, 0, {0, 1, 2, 0, 2, 3}},
      {"line loop of 1", 3, 0, 1, {}, false, 1, 0, {}},
      {"line loop of 2", 3, 0, 2, {}, true, 1, 0, {0, 1}},
      {"line loop of 4", 3, 0, 4, {}, true, 1, 0, {0, 1, 1, 2, 2, 3, 3, 0}},
      {"quad strip of 6", 9, 0, 6, {}, true, 2, 0, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}},
      {"quads, the incomplete one dropped", 8, 0, 10, {}, true, 2, 0, {0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7}},
      {"indexed fan names vertices from the lowest index", 7, 0, 4, {12, 10, 11, 13}, true, 2, 0,
       {2, 0, 1, 2, 1, 3}},
      {"triangle list", 5, 0, 6, {}, true, 2, 0, {}},
      {"triangle strip of 2", 6, 0, 2, {}, false, 2, 1, {}},
      {"line strip", 4, 0, 2, {}, true, 1, 1, {}},
      {"points", 1, 0, 1, {}, true, 0, 0, {}},
      {"primitive 0", 0, 0, 3, {}, false, 2, 0, {}},
      {"primitive 11", 11, 0, 3, {}, false, 2, 0, {}},
      {"count 0", 5, 0, 0, {}, false, 2, 0, {}},
  };
  state_.vertex_shader_handle = 0x152;
  bind(0, VB, VDATA, 36);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A null index pointer makes the draw non-indexed, so start and count name the vertices
    // directly.
    const uint16_t* idx = row.indices.empty() ? nullptr : row.indices.data();
    EXPECT_EQ(row.ok, gpu::Assemble(state_, row.primitive, row.start, row.count, idx, out_));
    // For a refused draw just the return value is checked; the record's contents do not matter
    // here.
    if (!row.ok && row.list.empty()) continue;
    EXPECT_EQ(row.topology, out_.topology);
    EXPECT_EQ(row.strip, out_.strip);
    if (!row.list.empty()) {
      EXPECT_EQ(row.list, generated());
    } else {
      // A primitive the host can draw natively needs no index list and keeps the guest's count.
      EXPECT_EQ(nullptr, out_.index_data);
      EXPECT_EQ(row.count, out_.draw_count);
    }
  }
}

// Direct binding in place, an indexed native draw, and a sparse index set
// gathered into staging; the layout of registers and fix-ups on the way.
TEST_F(Assembly, DirectAndGathered) {
  // v0 and v3 fill stream 0's 16 bytes. v1 takes 4 bytes of stream 1, whose bound stride of 8 must
  // be used instead of the packed size.
  shader({stream(0), reg(0, 0x32), reg(3, 0x40), stream(1), reg(1, 0x16), END});
  bind(0, VB, VDATA, 16);
  bind(1, VB2, VDATA2, 8);

  // Starting at vertex 10 moves the bindings by 10 * 16 = 160 and 10 * 8 = 80 bytes, and six
  // vertices make 6 * 16 = 96 bytes.
  ASSERT_TRUE(gpu::Assemble(state_, 5, 10, 6, nullptr, out_));
  EXPECT_EQ(2u, out_.binding_count);
  EXPECT_EQ(guest_ptr(VDATA + 160), out_.bindings[0].data);
  EXPECT_EQ(96u, out_.bindings[0].size);
  EXPECT_EQ(16u, out_.bindings[0].stride);
  EXPECT_EQ(guest_ptr(VDATA2 + 80), out_.bindings[1].data);
  // One bit for each fed register: v0, v1 and v3 give 1 + 2 + 8.
  EXPECT_EQ(0x0Bu, out_.input_mask);
  EXPECT_EQ(6u, out_.vertex_count);
  EXPECT_EQ(6u, out_.draw_count);
  EXPECT_EQ(12, out_.attributes[3].offset);
  EXPECT_EQ(87, out_.attributes[3].format);
  EXPECT_EQ(1, out_.attributes[1].binding);
  EXPECT_EQ(42, out_.attributes[1].format);
  // Type 0x16 on v1 contributes fix-up 4, shifted up by four bits; v0 and the colour on v3
  // contribute nothing.
  EXPECT_EQ(uint64_t(4) << 4, out_.fixups);

  // The indices span 300 to 304, five vertices, so the guest list is used in place. The binding
  // starts at vertex 300, and the offset of -300 brings index 300 back to its first vertex.
  const std::vector<uint16_t> near = {300, 302, 301, 303, 302, 304};
  ASSERT_TRUE(gpu::Assemble(state_, 5, 0, 6, near.data(), out_));
  EXPECT_EQ(near.data(), out_.index_data);
  EXPECT_EQ(1, out_.index16);
  EXPECT_EQ(6u, out_.index_count);
  EXPECT_EQ(-300, out_.vertex_offset);
  EXPECT_EQ(5u, out_.vertex_count);
  EXPECT_EQ(guest_ptr(VDATA + 300 * 16), out_.bindings[0].data);

  // 6 * 4 + 1024 < 5001: gathered, non-indexed, vertices in index order.
  const std::vector<uint16_t> sparse = {0, 5000, 17, 4000, 5000, 2};
  // Index 5000 occurs twice and is copied twice: gathering makes one vertex per index and does not
  // merge duplicates.
  ASSERT_TRUE(gpu::Assemble(state_, 5, 0, 6, sparse.data(), out_));
  EXPECT_EQ(nullptr, out_.index_data);
  EXPECT_EQ(6u, out_.draw_count);
  EXPECT_EQ(6u, out_.vertex_count);
  for (uint32_t b = 0; b < 2; ++b) {
    const uint32_t stride = b ? 8 : 16, data = b ? VDATA2 : VDATA;
    EXPECT_EQ(out_.staging[b].data(), out_.bindings[b].data);
    ASSERT_EQ(6 * stride, out_.bindings[b].size);
    for (uint32_t i = 0; i < 6; ++i)
      EXPECT_EQ(0, memcmp(out_.bindings[b].data + i * stride, guest_ptr(data + sparse[i] * stride), stride))
          << "binding " << b << " vertex " << i;
  }
  // Gathered primitives without a native topology index positions.
  ASSERT_TRUE(gpu::Assemble(state_, 7, 0, 4, sparse.data(), out_));
  // The list counts positions in the gathered data, not guest indices: position 1 is guest vertex
  // 5000.
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0, 2, 3}), generated());

  // Steady drawing reuses the record's storage.
  const uint8_t* staging = out_.staging[0].data();
  // The same draw again has to leave the staging buffer at the same address, which shows that it
  // was not reallocated.
  ASSERT_TRUE(gpu::Assemble(state_, 5, 0, 6, sparse.data(), out_));
  EXPECT_EQ(staging, out_.staging[0].data());
}

// Layouts the GPU cannot fetch go through the CPU: every fed register as
// four floats per vertex, the packed and 16-bit kinds converted.
TEST_F(Assembly, CpuPath) {
  // A stride that is not a multiple of 4 fails the GPU test.
  shader({stream(0), reg(0, 0x16), reg(1, 0x40), reg(2, 0x21), reg(4, 0x72), END});
  // The elements take 4 + 4 + 4 + 12 = 24 bytes of the 26-byte stride. The pattern is left out
  // because the loop below writes the vertices.
  bind(0, VB, VDATA, 26, 0);
  for (uint32_t v = 0; v < 3; ++v) {
    const uint32_t at = VDATA + 26 * v;
    // Fields of 11, 11 and 10 bits in two's complement: 0x401 is 1025 - 2048 = -1023 and 0x201 is
    // 513 - 1024 = -511.
    guest_write32(at, 0x401 | 0x3FFu << 11 | 0x201u << 22);  // x = -1023, y = 1023, z = -511
    guest_write32(at + 4, 0x80FF4020);                        // colour B 0x20, G 0x40, R 0xFF, A 0x80
    guest_write16(at + 8, 0x8000);                            // -32768: clamped to -1
    guest_write16(at + 10, uint16_t(16384 + v));
    const float xyw[] = {1.5f, -2.0f, 4.0f};
    // Copied as bytes, because at stride 26 the address is not a multiple of four for every
    // vertex.
    memcpy(guest_ptr(at + 12), xyw, 12);
  }
  ASSERT_TRUE(gpu::Assemble(state_, 4, 0, 3, nullptr, out_));
  ASSERT_EQ(3u * 4 * 4, out_.vertices.size());
  EXPECT_EQ(3u, out_.vertex_count);
  EXPECT_EQ(1u, out_.binding_count);
  // Four fed registers of 16 bytes each. They are packed in register order and the unused v3 takes
  // no room, so v4 lies at 48.
  EXPECT_EQ(64u, out_.bindings[0].stride);
  EXPECT_EQ(2, out_.attributes[4].format);
  EXPECT_EQ(48, out_.attributes[4].offset);
  // The values are already converted, so nothing is left for the shader to fix.
  EXPECT_EQ(0u, out_.fixups);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 1, 2}), generated());  // line strip as a list
  const float* v0 = out_.vertices.data();
  EXPECT_EQ(-1.0f, v0[0]);
  EXPECT_EQ(1.0f, v0[1]);
  EXPECT_EQ(-511.0f / 511.0f, v0[2]);
  EXPECT_EQ(1.0f, v0[3]);
  EXPECT_FLOAT_EQ(1.0f, v0[4]);           // R
  EXPECT_FLOAT_EQ(64 / 255.0f, v0[5]);    // G
  EXPECT_FLOAT_EQ(32 / 255.0f, v0[6]);    // B
  EXPECT_FLOAT_EQ(128 / 255.0f, v0[7]);   // A
  EXPECT_EQ(-1.0f, v0[8]);
  EXPECT_FLOAT_EQ(16384 / 32767.0f, v0[9]);
  // Components the source lacks are filled in: z with 0 and w with 1.
  EXPECT_EQ(0.0f, v0[10]);
  EXPECT_EQ(1.0f, v0[11]);
  EXPECT_EQ(1.5f, v0[12]);
  EXPECT_EQ(-2.0f, v0[13]);
  // Type 0x72 stores x, y and w, so the third stored float lands in w and z becomes 0.
  EXPECT_EQ(0.0f, v0[14]);
  EXPECT_EQ(4.0f, v0[15]);

  // A sparse index set converts only the named vertices, in index order.
  const std::vector<uint16_t> idx = {2, 400, 0};
  // Eleven set bits are -1 in the x field, which scales to -1 / 1023.
  guest_write32(VDATA + 400 * 26, 0x7FF);  // x = -1
  ASSERT_TRUE(gpu::Assemble(state_, 1, 0, 3, idx.data(), out_));
  EXPECT_EQ(3u, out_.vertex_count);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2}), generated());
  // A vertex is 16 floats, so element 16 is the x of the second one, which index 400 names.
  EXPECT_EQ(-1.0f / 1023.0f, out_.vertices[16]);
}

TEST_F(Assembly, FlagsAndRefusals) {
  bind(0, VB, VDATA, 16);
  state_.vertex_shader_handle = 0x44;  // transformed position, diffuse
  ASSERT_TRUE(gpu::Assemble(state_, 5, 0, 3, nullptr, out_));
  EXPECT_EQ(1, out_.pretransformed);
  // Position in v0 and diffuse in v3 set bits 0 and 3.
  EXPECT_EQ(0x9u, out_.input_mask);
  state_.vertex_shader_handle = 0x42;
  ASSERT_TRUE(gpu::Assemble(state_, 5, 0, 3, nullptr, out_));
  EXPECT_EQ(0, out_.pretransformed);

  state_.vertex_shader_handle = 0x1001;  // a shader handle without an object
  EXPECT_FALSE(gpu::Assemble(state_, 5, 0, 3, nullptr, out_));
  shader({stream(1), reg(0, 0x32), END});  // stream 1 has no buffer bound
  EXPECT_FALSE(gpu::Assemble(state_, 5, 0, 3, nullptr, out_));
  // The count has to be 0 after the refusal, not a value left by the successful draws into the
  // same record.
  EXPECT_EQ(0u, out_.binding_count);
}

}  // namespace
