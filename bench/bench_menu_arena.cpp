// The port's pictures in the contiguous arena: every picture the menus and
// the sprite-drawing override make, made once on the synthetic guest, against
// the floor of their own sizes (each rounded up to 4 KiB) computed in the
// same run; and how long one prompt picture takes to be made again after a
// binding change.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/sprite_scene.h"
#include "tests/kit/game/synthetic_guest.h"

namespace {

constexpr uint32_t ENTRY_LIST = 0x00428E78, MENU_POINTERS = 0x0042A280;
constexpr uint32_t TEX_HEADER = 3, TEX_CATEGORIES = 4, TEX_CARD = 8, CARD_SPRITE = 1872;
constexpr uint64_t ARENA = 128ull << 20;

struct Picture {
  const char* what;
  int32_t w, h, count;
};

uint64_t page_rounded(int32_t w, int32_t h) { return (uint64_t(w) * uint64_t(h) * 4 + 4095) / 4096 * 4096; }

// Bright bars as the game's lettering: enough ink for the captions.
std::vector<uint32_t> bars(int32_t w, int32_t h, int32_t x0, int32_t x1) {
  std::vector<uint32_t> px(size_t(w) * size_t(h), 0);
  for (int32_t y = h / 4; y < 3 * h / 4; ++y)
    for (int32_t x = x0; x < x1; x += 3) px[size_t(y) * size_t(w) + size_t(x)] = 0xFFE0C060u;
  return px;
}

void lay_game() {
  testkit::lay_sprite_scene();
  testkit::lay_menu_font();
  guest_write8(ENTRY_LIST, 0xFF);
  guest_write32(MENU_POINTERS, ENTRY_LIST);
  vxm_pause_tab_init();
  testkit::scene_texture(testkit::SCENE_TEX_EXIT, 128, 64, 0xFFB0A890u);
  const std::vector<uint32_t> header = bars(256, 64, 60, 200), strip = bars(1024, 32, 860, 900);
  testkit::scene_texture(TEX_HEADER, 256, 64, 0, &header);
  testkit::scene_texture(TEX_CATEGORIES, 1024, 32, 0, &strip);
  const uint32_t h = xbox_HeapAlloc(24, 4), c = xbox_HeapAlloc(24 * 6, 4);
  testkit::put_sprite_def(h, 0, 0, 1, 1, TEX_HEADER);
  testkit::put_sprite_group(3, 573, 1, h);
  for (uint32_t k = 0; k < 6; ++k) testkit::put_sprite_def(c + 24 * k, k / 6.0f, 0, (k + 1) / 6.0f, 1, TEX_CATEGORIES);
  testkit::put_sprite_group(4, 584, 6, c);
  // The costume card: a 100 x 100 rectangle of a 128 x 128 texture.
  testkit::scene_texture(TEX_CARD, 128, 128, 0xFF806040u);
  const uint32_t card = xbox_HeapAlloc(24, 4);
  testkit::put_sprite_def(card, 0, 0, 100 / 128.0f, 100 / 128.0f, TEX_CARD);
  testkit::put_sprite_group(8, CARD_SPRITE, 1, card);
}

// Every picture once: the Settings tab, page and Controls panel, the dialog
// and talisman, the tab-switch keys, every pad swap, the key strips, the
// keyboard prompts, the Options captions and the two costume pictures.
void make_everything() {
  testkit::SceneShell& shell = testkit::scene_shell();
  vxm_pause_tab_ready();
  vxm_controls_panel_tick(1);
  vxm_controls_panel_tick(0);
  vxm_confirm_open("Exit Game?", 1);
  vxm_talisman_item_page();
  shell.pad = 1;
  testkit::scene_draw(379, 80, 40, 160, 70);
  vxm_tab_keys_draw();
  const int32_t pads[4][3] = {{1, 0, 0}, {2, 0, 0}, {0, 1, 0}, {-1, 0, 1}};
  for (const auto& p : pads) {
    shell.pad = p[0];
    shell.high = p[1];
    shell.keys = p[2];
    for (uint32_t sprite : {5u, 11u, 12u, 462u}) testkit::scene_draw(sprite);
  }
  vxm_menu_install();
  vxm_recomp_menu_enter();
  testkit::scene_draw(573);
  testkit::scene_draw(584);
  vxm_extra_costume_picture(1);
  vxm_extra_costume_picture(2);
}

void BM_PromptPictureRemade(benchmark::State& state) {
  testkit::SceneShell& shell = testkit::scene_shell();
  shell.pad = 1;
  shell.keys = 0;
  for (auto _ : state) {
    ++shell.generation;
    testkit::scene_draw(5);
  }
}
BENCHMARK(BM_PromptPictureRemade);

}  // namespace

int main(int argc, char** argv) {
  testkit::SyntheticGuest guest;
  if (!guest.ok()) {
    fprintf(stderr, "no synthetic guest\n");
    return 1;
  }
  lay_game();
  const uint32_t before = xbox_ContiguousAllocatedBytes();
  make_everything();
  const uint64_t used = xbox_ContiguousAllocatedBytes() - before;
  // The pictures' sizes for this fixture's textures: the pad swaps and key
  // strips are 4 x 4 times their game texture.
  const Picture pictures[] = {
      {"Settings tab pictures (Exit plate 128 x 64)", 128, 64, 2},
      {"Settings page", 1024, 1024, 1},
      {"Controls panel", 1024, 1024, 1},
      {"confirm dialog", 1024, 256, 1},
      {"talisman page", 512, 128, 1},
      {"tab-switch keys", 256, 128, 3},
      {"pad swaps (3 sets x 3 groups of 64 x 32)", 256, 128, 9},
      {"key strips (4 sets of 128 x 32)", 512, 128, 4},
      {"keyboard prompts", 512, 128, 2},
      {"Options header", 256, 64, 1},
      {"Options categories", 1024, 32, 1},
      {"extra costume pictures (100 x 100 card)", 128, 128, 2},
  };
  uint64_t floor = 0;
  for (const Picture& p : pictures) {
    const uint64_t bytes = page_rounded(p.w, p.h) * uint64_t(p.count);
    floor += bytes;
    printf("  %-45s %d x %d x %d: %llu bytes\n", p.what, p.w, p.h, p.count, (unsigned long long)bytes);
  }
  printf("arena taken by the port's pictures: %llu bytes; floor %llu bytes\n", (unsigned long long)used,
         (unsigned long long)floor);
  printf("arena use / floor: %.4gx (at most 1.05x); %.2f%% of the 128 MiB arena\n", double(used) / double(floor),
         100.0 * double(used) / double(ARENA));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
