// The overlay menu's CPU frame at 1920 x 1080 against the floor of one copy
// of the frame (memcpy of 1920 x 1080 x 4 bytes): a frame where nothing
// changed (target at most 2x) and a frame after one row's value changed
// (target at most 5x). Presentation paces the overlay at 16.7 ms a frame.
#include <SDL2/SDL_events.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/ui.h"
#include "bench/ratio_reporter.h"
#include "nv2a/vulkan/nv2a_vk.h"

namespace {

constexpr int W = 1920, H = 1080;

std::vector<uint32_t> s_picture(static_cast<size_t>(W) * H);
std::vector<uint32_t> s_pixels(static_cast<size_t>(W) * H);

void key(SDL_Keycode sym) {
  SDL_Event e{};
  e.type = SDL_KEYDOWN;
  e.key.keysym.sym = sym;
  nv2a_window_event_hook(&e);
}

void frame() { nv2a_overlay_frame(s_pixels.data(), W, H, s_picture.data()); }

void BM_FrameCopy(benchmark::State& state) {
  std::vector<uint32_t> to(s_pixels.size());
  for (auto _ : state) {
    memcpy(to.data(), s_picture.data(), s_picture.size() * sizeof(uint32_t));
    benchmark::ClobberMemory();
  }
}

void BM_OverlayUnchanged(benchmark::State& state) {
  frame();
  for (auto _ : state) {
    frame();
    benchmark::ClobberMemory();
  }
}

// The selection sits on the shadow-resolution row; Right steps its value.
void BM_OverlayOneRowChanged(benchmark::State& state) {
  frame();
  for (auto _ : state) {
    key(SDLK_RIGHT);
    frame();
    benchmark::ClobberMemory();
  }
}

BENCHMARK(BM_FrameCopy);
BENCHMARK(BM_OverlayUnchanged);
BENCHMARK(BM_OverlayOneRowChanged);

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/vxm-bench-overlay-XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("VXM_CONFIG_DIR", dir, 1);
  setenv("VXM_NO_SETTINGS", "1", 1);
  for (size_t i = 0; i < s_picture.size(); ++i) s_picture[i] = 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
  vxm_menu_open();
  frame();
  for (int i = 0; i < 4; ++i) key(SDLK_UP);  // Resume -> row 6
  frame();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double copy = reporter.ns("BM_FrameCopy");
  const double same = reporter.ns("BM_OverlayUnchanged");
  const double changed = reporter.ns("BM_OverlayOneRowChanged");
  if (copy > 0 && same > 0) printf("overlay frame, nothing changed / frame copy: %.2fx (target <= 2x)\n", same / copy);
  if (copy > 0 && changed > 0)
    printf("overlay frame, one row changed / frame copy: %.2fx (target <= 5x)\n", changed / copy);
  benchmark::Shutdown();
  rmdir(dir);
  return 0;
}
