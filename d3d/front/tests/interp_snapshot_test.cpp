// Draw snapshots: keys, the constants a program reads, the reciprocal flag,
// the vertex copies of stream 0 and the per-program caches.
#include <gtest/gtest.h>

#include <cstring>

#include "d3d/front/interp.h"
#include "d3d/front/tests/front_fixture.h"

namespace {

using gpu::InterpFrames;

// Drives InterpFrames directly with a hand-filled gpu::State and checks what comes back. The
// snapshot tests set fields of state_ and call Take, which has frames_ append one snapshot to
// current. frames_ lives for a whole test, so its target list, program caches and vertex copies
// carry over from one Take to the next, and a test that needs a fresh start clears them itself.
// The last test calls the two cache lookups without taking a snapshot.
constexpr uint32_t kVb = 0x1000, kVbData = 0x10000;

// One instruction reading constant `c` through input A (relative through
// the address register when asked), with the scalar operation `scalar`.
void Instr(std::vector<uint32_t>& p, int c, bool relative = false, uint32_t scalar = 0) {
  p.push_back(0);
  // The constant sits from bit 13 up and the scalar operation from bit 25 up; 3 << 26 in the next
  // word makes input A a constant. Instr(p, 10, true) gives 0, 0x14000, 0x0C000000, 2. With c = -1
  // both fields stay zero and no constant is read.
  p.push_back((c >= 0 ? uint32_t(c) << 13 : 0) | scalar << 25);
  p.push_back(c >= 0 ? 3u << 26 : 0);
  p.push_back(relative ? 2u : 0);
}

class InterpSnapshot : public ::testing::Test {
 protected:
  InterpSnapshot() {
    ft::header(kVb, ft::VERTEX_COMMON, kVbData, 0, 0);
    state_.stream[0] = {kVb, 12};
    state_.vertex_shader_handle = 0x002;  // position only
  }
  const gpu::DrawSnapshot& Take(uint32_t start, uint32_t count) {
    frames_.TakeSnapshot(state_, headers_, 5, start, count, nullptr);
    return frames_.current.back();
  }
  ft::GuestRam ram_;
  gpu::State state_;
  gpu::HeaderView headers_;
  InterpFrames frames_{gpu::InterpSettings{}};
};

TEST_F(InterpSnapshot, PrimaryKeyAndTargetSlot) {
  state_.render_target = {0x100, 0x80100000, 0, 0};
  const uint64_t first = Take(0, 3).key;
  state_.render_target = {0x200, 0x80200000, 0, 0};
  const gpu::DrawSnapshot& second = Take(0, 3);
  EXPECT_NE(second.key, first);
  EXPECT_EQ(second.slot, 1);
  // This replaces the whole switch set. Clearing the target list restarts the slot numbering, so
  // the two targets are entered anew and the equal keys below show the switch at work.
  frames_.set.switches = gpu::IS_NO_SLOT_KEY;
  frames_.targets.clear();
  state_.render_target = {0x100, 0x80100000, 0, 0};
  const uint64_t a = Take(0, 3).key;
  state_.render_target = {0x200, 0x80200000, 0, 0};
  EXPECT_EQ(Take(0, 3).key, a) << "switch 0x40: the slot is left out";
  EXPECT_EQ(frames_.targets.size(), 2u);
}

TEST_F(InterpSnapshot, ConstantsAProgramReads) {
  struct Row {
    const char* name;
    std::vector<uint32_t> program;
    std::vector<int> used;  // empty: all 192
    bool reciprocal;
  };
  std::vector<Row> rows;
  {
    std::vector<uint32_t> p;
    Instr(p, -1);
    rows.push_back({"no constant read", p, {}, false});
  }
  {
    std::vector<uint32_t> p;
    Instr(p, 10, true);
    Instr(p, 14);
    Instr(p, 20, false, 2);
    // A relative read at 10 may reach past it, so 11, 12 and 13 are expected though no instruction
    // names them, while 15 to 19 stay out. Scalar operation 2 on constant 20 is what raises the
    // flag.
    rows.push_back({"relative at 10, direct 14 and 20", p, {10, 11, 12, 13, 14, 20}, true});
  }
  {
    std::vector<uint32_t> p;
    Instr(p, 5, false, 1);
    Instr(p, 200);  // past the constants: ignored
    p.push_back(0);  // an incomplete instruction is not read
    // This word carries scalar operation 2; were it read, the row would get the flag it expects to
    // be clear.
    p.push_back(2u << 25 | 7u << 13);
    rows.push_back({"one direct read", p, {5}, false});
  }
  uint32_t handle = 0x10001;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto vs = std::make_shared<gpu::VertexShader>();
    vs->program = r.program;
    state_.vertex_shader = vs;
    state_.vertex_shader_handle = handle += 2;
    const gpu::DrawSnapshot& s = Take(0, 3);
    EXPECT_EQ(s.vs, 1);
    ASSERT_NE(s.usedConstants, nullptr);
    gpu::ConstantSet want;
    for (int c : r.used) want.set(size_t(c));
    if (r.used.empty()) want.set();
    EXPECT_EQ(*s.usedConstants, want);
    EXPECT_EQ(s.reciprocal, r.reciprocal);
  }
}

TEST_F(InterpSnapshot, VertexCopies) {
  struct Row {
    const char* name;
    uint32_t stride, start, count;
    uint8_t valid;
  } rows[] = {
      {"stride 11", 11, 0, 3, 0},          {"stride 12", 12, 0, 3, 1}, {"stride 96", 96, 0, 3, 1},
      {"stride 97", 97, 0, 3, 0},          {"65,536 vertices", 12, 0, 65536, 1},
      {"65,537 vertices", 12, 0, 65537, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A copy left by a row with another stride would get this one refused, as the end of this test
    // shows.
    frames_.copies.clear();
    state_.stream[0].stride = r.stride;
    EXPECT_EQ(Take(r.start, r.count).vbIdValid, r.valid);
  }
  // Two ranges of one buffer: one copy over both.
  frames_.copies.clear();
  state_.stream[0].stride = 12;
  for (uint32_t i = 0; i < 200 * 3; ++i) guest_write32(kVbData + i * 4, i);
  EXPECT_EQ(Take(0, 100).vbIdValid, 1);
  // Vertices 0 to 99 and 50 to 199 overlap; the copy grows to cover 0 up to 200, end excluded,
  // which is 2,400 bytes.
  EXPECT_EQ(Take(50, 150).vbIdValid, 1);
  ASSERT_EQ(frames_.copies.size(), 1u);
  const gpu::VertexCopy& copy = frames_.copies.at(kVb);
  EXPECT_EQ(copy.first, 0u);
  EXPECT_EQ(copy.end, 200u);
  ASSERT_EQ(copy.bytes.size(), 200u * 12);
  EXPECT_EQ(std::memcmp(copy.bytes.data(), guest_ptr(kVbData), copy.bytes.size()), 0);
  // Another stride on the same buffer is refused; a vertex program never copies.
  state_.stream[0].stride = 16;
  EXPECT_EQ(Take(0, 3).vbIdValid, 0);
  state_.stream[0].stride = 12;
  state_.vertex_shader_handle = 0x10001;
  EXPECT_EQ(Take(0, 3).vbIdValid, 0);
  state_.vertex_shader_handle = 0x002;
  // The recording's own copy of the buffer is refused.
  frames_.copies.clear();
  // 36 bytes are enough for three vertices of 12, so size is not the reason for the refusal.
  static const uint8_t recorded[36] = {};
  headers_[kVb].data = recorded;
  headers_[kVb].data_bytes = sizeof recorded;
  EXPECT_EQ(Take(0, 3).vbIdValid, 0);
}

TEST_F(InterpSnapshot, CachesHoldAtMost4096Programs) {
  gpu::VertexShader vs;
  Instr(vs.program, 3);
  for (uint64_t h = 0; h < InterpFrames::kCacheLimit; ++h) {
    ASSERT_NE(frames_.UsedConstants(vs, h), nullptr);
    frames_.Reciprocal(vs, h);
  }
  // 99999 lies past the handles used above and would need a new entry; null stands for all
  // constants, and the size shows that none was added.
  EXPECT_EQ(frames_.UsedConstants(vs, 99999), nullptr) << "full: all constants";
  EXPECT_EQ(frames_.used_cache.size(), InterpFrames::kCacheLimit);
  EXPECT_FALSE(frames_.Reciprocal(vs, 99999));
  EXPECT_EQ(frames_.reciprocal_cache.size(), InterpFrames::kCacheLimit);
  EXPECT_NE(frames_.UsedConstants(vs, 17), nullptr) << "an entry made before stays";
}

}  // namespace
