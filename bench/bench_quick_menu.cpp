// The quick menu's picture for a full category (three cards, each with an
// arrow kind and a count) against one straight-alpha blend of a whole
// 384 x 312 picture over another by the same rule. Sprites decoded again
// each frame would show as a far larger ratio.
#include <sys/stat.h>

#include <cstdio>
#include <vector>

#include "bench/ratio_reporter.h"
#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "tests/kit/game/quick_game.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr size_t N = size_t(VXM_QUICK_WIDTH) * VXM_QUICK_HEIGHT;

int32_t setting(int32_t n) { return n == 20 ? 100 : n == 19 ? 1 : 0; }

void BM_QuickPicture(benchmark::State& state) {
  std::vector<uint32_t> p(N);
  for (auto _ : state) {
    vxm_quick_layer(p.data());
    benchmark::DoNotOptimize(p.data());
  }
}
BENCHMARK(BM_QuickPicture);

// The floor: the picture's blend rule over every pixel once.
void BM_WholeBlend(benchmark::State& state) {
  std::vector<uint32_t> src(N), dst(N);
  for (size_t k = 0; k < N; k++) src[k] = uint32_t(k * 2654435761u) | 0x80000000u;
  for (auto _ : state) {
    for (size_t k = 0; k < N; k++) {
      uint32_t s = src[k], t = dst[k];
      uint32_t A = 255 * (s >> 24);
      if (A <= 254) continue;
      uint32_t B = A / 255, K = 255 - B;
      uint32_t r = (B * ((s >> 16) & 255) + K * ((t >> 16) & 255)) / 255;
      uint32_t g = (B * ((s >> 8) & 255) + K * ((t >> 8) & 255)) / 255;
      uint32_t b = (B * (s & 255) + K * (t & 255)) / 255;
      dst[k] = (B + K * (t >> 24) / 255) << 24 | r << 16 | g << 8 | b;
    }
    benchmark::DoNotOptimize(dst.data());
  }
}
BENCHMARK(BM_WholeBlend);

}  // namespace

int main(int argc, char** argv) {
  testkit::TempDir game;
  if (!testkit::quick_game_write(game.path(), true)) return 1;
  vxm_shell shell{};
  shell.pc_setting = setting;
  vxm_shell_install(&shell);
  vxm_quick_set_game_dir(game.path().c_str());
  vxm_quick_lists l{};
  l.code = 2;
  l.ready = 1;
  for (int32_t c = 1; c <= 4; c++) l.lists[c - 1].category = c;
  vxm_quick_list& bows = l.lists[1];
  bows.count = 3;
  const char* kinds[3] = {"core", "fire", "plain"};
  for (int i = 0; i < 3; i++) {
    vxm_quick_entry& e = bows.entries[i];
    e.item = uint16_t(i + 1);
    e.count = uint8_t(20 + i);
    e.usable = e.show_count = 1;
    std::snprintf(e.picture, sizeof e.picture, "item.spr");
    std::snprintf(e.ammunition, sizeof e.ammunition, "%s", kinds[i]);
  }
  vxm_quick_open(&l);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("quick-menu picture / whole-picture blend", "BM_QuickPicture", "BM_WholeBlend", 4.0);
  benchmark::Shutdown();
  return 0;
}
