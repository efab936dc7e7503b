// The renderer a program gets when no back end is linked.
#include <gtest/gtest.h>

#include "d3d/front/d3d_front.h"

namespace {

// Without the Vulkan back end the set-up must take its failure path, never
// draw into a back end that only pretends to have started.
TEST(BackendDefaults, WithoutARendererInitFails) {
  auto backend = gpu::CreateBackend();
  ASSERT_TRUE(backend);
  EXPECT_FALSE(backend->Init(640, 480));
  EXPECT_EQ(gpu::g_init_retry, 0);
}

}  // namespace
