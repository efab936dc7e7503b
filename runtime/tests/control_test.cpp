#include <gtest/gtest.h>

#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"
#include "tests/standins/standins.h"
#include "tests/title/title.h"

namespace {

TEST(Control, TitleRuns) {
  testkit::GuestMemory mem;
  title_prepare(0x00022040, 10);
  TitleRun run = title_run();
  EXPECT_EQ(run.results[0], 7u);
  EXPECT_EQ(run.esp_after, TITLE_STACK_TOP);
}

}  // namespace
