/*
 * Lays textures, sprite definitions and sprite groups in guest memory, then runs vxm_sprite_begin
 * and vxm_sprite_end over them. lay_sprite_scene resets the shared s_shell, installs callbacks
 * that read it, and fills the guest tables. A test changes s_shell through scene_shell afterwards,
 * and the callbacks see the new values at their next call. scene_draw writes its record and
 * vertices at fixed addresses, so each draw overwrites the one before.
 */
#include "tests/kit/game/sprite_scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/synthetic_guest.h"

namespace testkit {

namespace {

SceneShell s_shell;

const char* pad_picture(int32_t set, int32_t row) {
  static const char* const SETS[4] = {"Xbox", "PS", "Switch", "XboxHigh"};
  // One static buffer per set, row and variant keeps a returned name valid and apart from the
  // others. Set 1, row 3 with variant 1 gives "PS_B3".
  static char names[4][8][2][24];
  char* name = names[set & 3][row & 7][s_shell.variant & 1];
  snprintf(name, 24, "%s_%s%d", SETS[set & 3], s_shell.variant ? "B" : "", row);
  return name;
}

// Codes 4 to 29 become A to Z, so bind_prompt's 4 + row makes row 2 read "C"; code 0x1001 reads
// "Mouse 1".
void input_name(uint32_t code, char* out, size_t size) {
  if (code >= 4 && code <= 29) snprintf(out, size, "%c", char('A' + code - 4));
  else if (code == 44) snprintf(out, size, "Space");
  else if (code == 225) snprintf(out, size, "Left Shift");
  else snprintf(out, size, "Mouse %u", code - 0x1000);
}

}  // namespace

SceneShell& scene_shell() { return s_shell; }

// When pixels is given it replaces the one-colour fill and must hold w * h texels. A failed create
// is recorded by EXPECT_EQ, which does not stop the function.
uint32_t scene_texture(uint32_t n, int32_t w, int32_t h, uint32_t colour, const std::vector<uint32_t>* pixels) {
  vxm_guest_tex tex{};
  EXPECT_EQ(vxm_guest_texture_create(&tex, w, h, 6), 1);
  std::vector<uint32_t> px(size_t(w) * size_t(h), colour);
  vxm_guest_texture_upload(&tex, pixels ? pixels->data() : px.data());
  put_texture_entry(n, tex.header, 0);
  return tex.header;
}

uint32_t scene_header(uint32_t n) { return guest_read32(TEXTURE_TABLE + 8 * n); }

void lay_sprite_scene() {
  // Starting from the defaults keeps one test's answers out of the next.
  s_shell = SceneShell{};
  vxm_shell t{};
  t.pad_set = [] { return s_shell.pad; };
  t.bind_prompt_high = [] { return s_shell.high; };
  t.prompts_keys = [] { return s_shell.keys; };
  t.bind_generation = [] { return s_shell.generation; };
  t.pad_picture = pad_picture;
  t.bind_prompt = [](int32_t row) { return uint32_t(4 + row); };
  t.bind_input_name = input_name;
  t.pc_setting = [](int32_t n) { return n == 0 ? s_shell.scale : 0; };
  t.title_seen = [] { ++s_shell.title; };
  vxm_shell_install(&t);
  // The three colours differ in their last byte (80, 81, 82), so a pixel read back tells which
  // group's texture was used.
  for (uint32_t g = 0; g < 3; ++g) scene_texture(SCENE_TEX_GROUP[g], 64, 32, 0xFF406080u + g);
  scene_texture(SCENE_TEX_HUD, 64, 64, 0xFF202020u);
  scene_texture(SCENE_TEX_STRIP, 128, 32, 0xFF303030u);
  // Sprites 0-19: prompts 5-10 on texture 0 in six cells, 11 and 12 on
  // their own textures with different texel scales, 15 a HUD sprite, 16-19
  // with port and high texture numbers.
  const uint32_t defs = xbox_HeapAlloc(24 * 20, 4);
  // Every definition starts as the whole HUD texture, and the lines below replace 5-12 and 16-19.
  // This loop must therefore run first.
  for (uint32_t k = 0; k < 20; ++k) put_sprite_def(defs + 24 * k, 0, 0, 1, 1, SCENE_TEX_HUD);
  // Sprite 6 (k = 1) spans u 1/6 to 2/6 and the upper half, about 10.7 x 16 texels of the 64 x 32
  // texture.
  for (uint32_t k = 0; k < 6; ++k) put_sprite_def(defs + 24 * (5 + k), k / 6.0f, 0, (k + 1) / 6.0f, 0.5f, 0);
  put_sprite_def(defs + 24 * 11, 0, 0.5f, 0.25f, 1, SCENE_TEX_GROUP[1]);
  put_sprite_def(defs + 24 * 12, 0.5f, 0.5f, 0.625f, 1, SCENE_TEX_GROUP[2]);
  // The cells of 11 and 12 are 16 x 16 and 8 x 16 texels, while the sizes stored here are 32 and
  // 24.
  guest_write16(defs + 24 * 11 + 20, 32);
  guest_write16(defs + 24 * 11 + 22, 32);
  guest_write16(defs + 24 * 12 + 20, 24);
  guest_write16(defs + 24 * 12 + 22, 24);
  put_sprite_def(defs + 24 * 16, 0, 0, 1, 1, 1313);
  put_sprite_def(defs + 24 * 17, 0, 0, 1, 1, 1316);
  put_sprite_def(defs + 24 * 18, 0, 0, 1, 1, 1318);
  put_sprite_def(defs + 24 * 19, 0, 0, 1, 1, 1301);
  put_sprite_group(1, 0, 20, defs);
  const uint32_t strip = xbox_HeapAlloc(24 * 6, 4);
  for (uint32_t k = 0; k < 6; ++k) put_sprite_def(strip + 24 * k, k / 6.0f, 0, (k + 1) / 6.0f, 1, SCENE_TEX_STRIP);
  put_sprite_group(2, 462, 6, strip);
  const uint32_t pause = xbox_HeapAlloc(24 * 25, 4);
  // Entry 8 is sprite 367 + 8 = 375. This function creates no texture for SCENE_TEX_EXIT.
  for (uint32_t k = 0; k < 25; ++k) put_sprite_def(pause + 24 * k, 0, 0, 1, 1, k == 8 ? SCENE_TEX_EXIT : SCENE_TEX_HUD);
  put_sprite_group(6, 367, 25, pause);
  const uint32_t title = xbox_HeapAlloc(24, 4);
  put_sprite_def(title, 0, 0, 1, 1, SCENE_TEX_HUD);
  put_sprite_group(7, 197, 1, title);
}

// Bytes 8 to 19 of the 28-byte vertex are left as they were.
void scene_vertex(uint32_t i, float x, float y, float u, float v) {
  put_guest_f32(SPRITE_VERTICES + 28 * i, x);
  put_guest_f32(SPRITE_VERTICES + 28 * i + 4, y);
  put_guest_f32(SPRITE_VERTICES + 28 * i + 20, u);
  put_guest_f32(SPRITE_VERTICES + 28 * i + 24, v);
}

uint32_t scene_draw(uint32_t sprite, float x0, float y0, float x1, float y1, uint16_t key, float bright, float alpha) {
  // Clearing the record keeps fields of an earlier draw from reaching this one.
  std::memset(guest_ptr(SPRITE_DRAW), 0, 44);
  guest_write16(SPRITE_DRAW, uint16_t(sprite));
  guest_write16(SPRITE_DRAW + 8, key);
  put_guest_f32(SPRITE_DRAW + 28, bright);
  put_guest_f32(SPRITE_DRAW + 32, alpha);
  // Corners run top left, top right, bottom right, bottom left, with u and v in step.
  const float xs[4] = {x0, x1, x1, x0}, ys[4] = {y0, y0, y1, y1}, us[4] = {0, 1, 1, 0}, vs[4] = {0, 0, 1, 1};
  for (uint32_t i = 0; i < 4; ++i) scene_vertex(i, xs[i], ys[i], us[i], vs[i]);
  const uint32_t entry = vxm_sprite_begin(SPRITE_DRAW);
  // The end step runs even when begin returned 0, and is told so by its last argument.
  vxm_sprite_end(SPRITE_DRAW, SPRITE_VERTICES, entry != 0);
  return entry;
}

std::vector<uint32_t> scene_pixels(uint32_t tex_header) {
  int32_t w = 0, h = 0;
  uint32_t* p = vxm_guest_texture(tex_header, 0, &w, &h);
  // The texels are copied out before the buffer, which this caller has to free, is released.
  std::vector<uint32_t> out(p, p + size_t(w) * size_t(h));
  free(p);
  return out;
}

}  // namespace testkit
