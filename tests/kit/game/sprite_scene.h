// Test kit: a synthetic game for the sprite-drawing override. Sprite groups
// and textures laid the way the game keeps them (prompt sprites 5-12 on
// three textures, a HUD sprite, sprites with port texture numbers, the key
// strip 462-467, the pause menu's 367-391, the title sprite 197), a shell
// table whose pad, prompt and binding answers a test sets, and a draw that
// runs the override's steps around the game's vertex building.
#pragma once

#include <cstdint>
#include <vector>

namespace testkit {

enum : uint32_t {
  SPRITE_DRAW = 0x00606000,      // the sprite-draw record
  SPRITE_VERTICES = 0x00606100,  // four vertices of 28 bytes
  // Texture numbers: prompt groups 0-2 (0, 5, 6), HUD, key strip, Exit plate.
  SCENE_TEX_HUD = 1,
  SCENE_TEX_STRIP = 2,
  SCENE_TEX_EXIT = 7,
};
constexpr uint32_t SCENE_TEX_GROUP[3] = {0, 5, 6};

// The shell's answers; pad_picture names "<set>_<row>" ("<set>_B<row>" with
// variant 1), bind_prompt(row) = scan code 4 + row.
struct SceneShell {
  int32_t pad = 1, high = 0, keys = 0, scale = 1, variant = 0;
  uint32_t generation = 0, title = 0;
};
SceneShell& scene_shell();

// Installs the shell table and lays the scene; the answers start afresh.
void lay_sprite_scene();
// A game texture n of w x h A8R8G8B8 texels of one colour (or the pixels
// given), in the texture table; its header.
uint32_t scene_texture(uint32_t n, int32_t w, int32_t h, uint32_t colour, const std::vector<uint32_t>* pixels = nullptr);
uint32_t scene_header(uint32_t n);
void scene_vertex(uint32_t i, float x, float y, float u, float v);
// Draws a sprite over (x0, y0)-(x1, y1) as the game's function would: the
// texture entry used, 0 when not drawn.
uint32_t scene_draw(uint32_t sprite, float x0 = 100, float y0 = 100, float x1 = 140, float y1 = 120,
                    uint16_t key = 0, float bright = 1, float alpha = 1);
// A guest texture's pixels read back.
std::vector<uint32_t> scene_pixels(uint32_t tex_header);

}  // namespace testkit
