// The CPU-path message is budgeted per run: its own program, so no earlier
// draw of another test has spent part of the budget.
#include <unistd.h>

#include <string>

#include "d3d/front/tests/front_fixture.h"
#include "tests/kit/child.h"

namespace {

using namespace ft;

// A stride of 18 cannot be fetched by the GPU: the first 32 such draws say
// so, the 33rd and later print nothing.
TEST(CpuPathLog, First32DrawsOnly) {
  const testkit::ChildResult r = testkit::run_child([] {
    GuestRam ram;
    header(0x3000, VERTEX_COMMON, 0x200000, 0, 0);
    gpu::State state;
    state.vertex_shader_handle = 0x2;  // position only
    state.stream[0] = {0x3000, 18};
    gpu::Assembled out;
    for (int draw = 1; draw <= 40; ++draw) {
      if (draw == 33) {
        static const char mark[] = "-- draw 33 --\n";
        if (write(2, mark, sizeof(mark) - 1) < 0) return 2;
      }
      if (!gpu::Assemble(state, 5, 0, 3, nullptr, out)) return 1;
    }
    return 0;
  });
  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  const std::string line = "[D3D] vertex: converted on the CPU: v0 type 32 offset 0 stride 18\n";
  EXPECT_EQ(32u, testkit::output_count(r.output, line)) << r.output;
  const size_t mark = r.output.find("-- draw 33 --");
  ASSERT_NE(std::string::npos, mark);
  EXPECT_EQ(std::string::npos, r.output.find("converted on the CPU", mark)) << r.output;
}

}  // namespace
