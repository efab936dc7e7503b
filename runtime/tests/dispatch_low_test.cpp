// A dispatch table that starts below the flat array's base: no array, the
// sorted search answers every lookup.
#include <gtest/gtest.h>

#include "runtime/recomp.h"

extern "C" {
void low_leaf(void) {}
void high_leaf(void) {}
const DispatchEntry recomp_dispatch_table[] = {{0x00010000, low_leaf}, {0x00012000, high_leaf}};
const uint32_t recomp_dispatch_count = 2;
}

namespace {

// Guards against a table below the base being reported as an allocation
// failure, or its rows becoming unreachable.
TEST(DispatchLowTable, InitSucceedsAndTheSearchAnswers) {
  EXPECT_EQ(recomp_dispatch_init(), 1);
  EXPECT_EQ(recomp_dispatch_flat_bytes(), 0u);
  EXPECT_EQ(recomp_lookup(0x00010000), &low_leaf);
  EXPECT_EQ(recomp_lookup(0x00012000), &high_leaf);
  EXPECT_EQ(recomp_lookup(0x00011000), nullptr);
}

}  // namespace
