// The header-snapshot rule: a replaying thread reads the recorded header and
// data copy while another thread reads live guest memory at the same time.
#include <atomic>
#include <thread>

#include "d3d/front/tests/front_fixture.h"

namespace {

using namespace ft;

constexpr uint32_t TEX = 0x2000, VBUF = 0x2100, UNRECORDED = 0x2200;

TEST(HeaderSnapshot, ThreadLocalView) {
  GuestRam ram;
  header(TEX, TEXTURE_COMMON, 0x100000, format_word(0x06, 3, 3, 1), 0);
  header(VBUF, 0x00000001, 0x200000, 0, 0);
  header(UNRECORDED, VERTEX_COMMON, 0x300000, 0, 0);

  std::vector<uint8_t> copy(64, 0xAB);
  gpu::HeaderView view;
  view[TEX] = gpu::HeaderCopy{{TEXTURE_COMMON, 0x110000, 0, format_word(0x06, 5, 4, 1), 0}, nullptr, 0};
  view[VBUF] = gpu::HeaderCopy{{VERTEX_COMMON, 0x210000, 0, 0, 0}, copy.data(), copy.size()};

  std::atomic<int> ready{0};
  std::atomic<bool> replay_ok{true}, live_ok{true};
  std::thread replay([&] {
    gpu::g_header_view = &view;
    ready++;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 2000; ++i) {
      gpu::TextureDesc d;
      const bool ok = gpu::Describe(TEX, d) && d.width == 32 && d.height == 16 && d.data == 0x80110000u &&
                      gpu::ResourceDataOf(VBUF) == 0x210000u && gpu::ResourceHost(VBUF) == copy.data() &&
                      gpu::ResourceHost(UNRECORDED) == guest_ptr(0x300000);
      if (!ok) replay_ok = false;
    }
    gpu::g_header_view = nullptr;
  });
  std::thread live([&] {
    ready++;
    while (ready.load() < 2) {
    }
    for (int i = 0; i < 2000; ++i) {
      gpu::TextureDesc d;
      const bool ok = gpu::Describe(TEX, d) && d.width == 8 && d.height == 8 && d.data == 0x80100000u &&
                      gpu::ResourceDataOf(VBUF) == 0x80200000u && gpu::ResourceHost(VBUF) == nullptr;
      if (!ok) live_ok = false;
    }
  });
  replay.join();
  live.join();
  EXPECT_TRUE(replay_ok);
  // Live: the vertex buffer's common word lacks bit 31, so its data lies in
  // the contiguous window, which a bare RAM window does not map.
  EXPECT_TRUE(live_ok);
  EXPECT_EQ(nullptr, gpu::g_header_view);
}

}  // namespace
