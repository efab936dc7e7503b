#include <gtest/gtest.h>

#include "kernel/kernel.h"

// Guards against the RAM size defaulting to anything but 64 MiB.
TEST(MemoryLayout, DefaultRamSize) { EXPECT_EQ(g_xbox_total_ram, 0x04000000u); }
