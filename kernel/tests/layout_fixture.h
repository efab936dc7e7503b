// Test helpers: synthetic executables and a laid-out guest address space that
// is released again when the test ends.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/kernel.h"
#include "tests/kit/layout.h"
#include "tests/kit/xbe_writer.h"

namespace kt {

constexpr uint32_t TEXT_VA = 0x11000, DATA_VA = 0x20000, BSS_VA = 0x30000;

// Three sections (code, data with the thunk table, zero-filled data), a
// certificate and a thunk table of three imports.
testkit::XbeSpec basic_spec();

using testkit::eventually;
using testkit::Layout;

}  // namespace kt
