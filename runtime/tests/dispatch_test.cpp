#include <gtest/gtest.h>

#include "runtime/recomp.h"
#include "tests/standins/standins.h"
#include "tests/title/title.h"

extern "C" void sub_00011000(void);
extern "C" void sub_00011240(void);

namespace {

// Both lookup paths must agree on every address around the table's rows.
TEST(Dispatch, SearchAndFlatArrayAgree) {
  std::vector<recomp_func_t> before;
  for (uint32_t va = 0; va < 0x13000; ++va) before.push_back(recomp_lookup(va));
  ASSERT_EQ(recomp_dispatch_init(), 1);
  for (uint32_t va = 0; va < 0x13000; ++va) ASSERT_EQ(recomp_lookup(va), before[va]) << va;
  EXPECT_EQ(recomp_lookup(0x00011000), sub_00011000);
  EXPECT_EQ(recomp_lookup(TITLE_ENTRY), xbe_entry_point);
}

}  // namespace
