// HUD options: the in-play mark and show_hud with the karma window kept out
// of the way while the HUD is hidden, one element moved into place, and the
// selected shuriken drawn as a flat icon in the game's projectile texture.
#include <cstring>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "kernel/memory.h"
#include "kernel/paths.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

extern "C" void kept_001FB230(void);
extern "C" void kept_001FE350(void);
extern "C" void kept_00201F80(void);

namespace {

constexpr uint32_t IN_PLAY = 0x00D6AF00;      // u32, 1 in play
constexpr uint32_t HUD_FADE = 0x00DB5A63;     // u8, 40 or more: up
constexpr uint32_t EVENT_NUMBER = 0x00DB9C6E;  // u16, 0xFFFF none
constexpr uint32_t KARMA_SUSPENDED = 0x00DB9AD5;  // u8
constexpr uint32_t KARMA_STATE = 0x008DB6DC;  // u16, 0 closed
constexpr uint8_t HUD_UP = 40;
constexpr uint16_t NO_EVENT = 0xFFFF;
constexpr int32_t SETTING_SHOW_HUD = 24;
constexpr int32_t SETTING_SHURIKEN_ICON = 47;

constexpr uint32_t ELEMENT_CALL_RET = 0x001FA70F;  // the one call moved

constexpr uint32_t EQUIP_INDEX = 0x004B7640;  // u8
constexpr uint32_t EQUIP_RECORDS = 0x0058A570;
constexpr uint32_t EQUIP_RECORD_BYTES = 0x210;
constexpr uint32_t EQUIP_PROJECTILE = 2;  // u16
constexpr uint32_t SPRITE_GROUPS = 0x00452A40;
constexpr uint32_t SPRITE_GROUP_COUNT = 618;
constexpr uint32_t SPRITE_GROUP_BYTES = 52;
constexpr uint32_t SPRITE_DEF_BYTES = 24;
constexpr uint32_t TEXTURE_TABLE = 0x008DBB28;
constexpr uint32_t HUD_SPRITE = 299;
constexpr uint32_t GAME_PICTURE_SPRITE = 86;
constexpr uint32_t FORMAT_MASK = 0x0FF0FF00;
constexpr uint32_t FORMAT_64_P8 = 0x06600B00;
constexpr uint32_t CONTIG_WINDOW = 0x80000000;
constexpr uint32_t CONTIG_END = 0x88000000;
constexpr uint32_t PIXEL_BYTES = 4096;
constexpr uint32_t PALETTE_BYTES = 1024;
constexpr uint32_t PICTURE_BYTES = PIXEL_BYTES + PALETTE_BYTES;
constexpr int32_t FIT_BOX[4] = {3, 3, 61, 61};

// Karma memory: -1 while the HUD is shown; hidden, 1 when hiding it closed
// the karma window, else 0.
struct HudState {
  int32_t karma = -1;
  int32_t icons = 0;  // 0 not made, -1 failed or under way, 1 ready
  uint8_t slots[3][PICTURE_BYTES];  // the two icons, then the game's own picture
};
HudState s;

void karma_press() {
  VcpuHostSection section;
  vxm_shell_get()->karma_window_press();
}

// The HUD texture of sprite 299: where its pixels and palette lie,
// when it is a 64 x 64 palettised texture wholly in the contiguous window.
struct HudTexture {
  uint32_t pixels = 0, palette = 0;
};

bool in_contig(uint32_t data, uint32_t bytes) {
  const uint64_t at = uint64_t(data) | CONTIG_WINDOW;
  return at + bytes <= CONTIG_END && xbox_guest_fits(uint32_t(at), bytes);
}

uint32_t sprite_texture(uint32_t sprite, bool* found) {
  *found = false;
  for (uint32_t g = 0; g < SPRITE_GROUP_COUNT; ++g) {
    const uint32_t rec = SPRITE_GROUPS + g * SPRITE_GROUP_BYTES;
    const uint32_t first = guest_read32(rec + 44), count = guest_read32(rec + 48);
    if (guest_read32(rec + 12) == 0 || sprite < first || sprite - first >= count) continue;
    const uint32_t def = guest_read32(rec + 28) + (sprite - first) * SPRITE_DEF_BYTES;
    if (!xbox_guest_fits(def, SPRITE_DEF_BYTES)) return 0;
    *found = true;
    return guest_read32(def + 16);
  }
  return 0;
}

bool hud_texture(HudTexture* t) {
  bool found;
  const uint32_t number = sprite_texture(HUD_SPRITE, &found);
  if (!found) return false;
  const uint32_t entry = TEXTURE_TABLE + 8 * number;
  if (!xbox_guest_fits(entry, 8)) return false;
  const uint32_t texture = guest_read32(entry), palette = guest_read32(entry + 4);
  if (texture == 0 || palette == 0 || !xbox_guest_fits(texture, 20) || !xbox_guest_fits(palette, 8)) return false;
  if (guest_read32(palette) > 0x3FFFFFFF || (guest_read32(texture + 12) & FORMAT_MASK) != FORMAT_64_P8) return false;
  // The table can hold stale entries while the game loads.
  const uint32_t pixels_data = guest_read32(texture + 4), palette_data = guest_read32(palette + 4);
  if (!in_contig(pixels_data, PIXEL_BYTES) || !in_contig(palette_data, PALETTE_BYTES)) return false;
  t->pixels = pixels_data | CONTIG_WINDOW;
  t->palette = palette_data | CONTIG_WINDOW;
  return true;
}

// The renderer keeps what it made from these bytes until told they change.
void put(uint32_t va, const uint8_t* bytes, uint32_t length) {
  if (xbox_GuestDmaWriteHook) xbox_GuestDmaWriteHook(guest_ptr(va), length);
  std::memcpy(guest_ptr(va), bytes, length);
}

void put_picture(const HudTexture& t, const uint8_t* picture) {
  put(t.pixels, picture, PIXEL_BYTES);
  put(t.palette, picture + PIXEL_BYTES, PALETTE_BYTES);
}

bool make_icons() {
  uint32_t size = 0;
  uint8_t* sheet = vxm_afs_member("demo.afs", "game.spr", &size);
  float rect[4];
  uint32_t number = 0;
  int32_t w = 0, h = 0;
  const uint8_t *pixels = nullptr, *palette = nullptr;
  const bool found = sheet && vxm_xpr_sprite(sheet, size, GAME_PICTURE_SPRITE, rect, &number) &&
                     vxm_xpr_p8_texture(sheet, size, number, &w, &h, &pixels, &palette) && w == 64 && h == 64;
  if (found) {
    std::memcpy(s.slots[2], pixels, PIXEL_BYTES);
    std::memcpy(s.slots[2] + PIXEL_BYTES, palette, PALETTE_BYTES);
  }
  free(sheet);
  if (!found) {
    vxm_log("[HUD] Shuriken Icon: the Smoke Bomb's picture not found in game.spr\n");
    return false;
  }
  if (!vxm_shuriken_icon("syuri.spr", FIT_BOX, s.slots[0]) || !vxm_shuriken_icon("fu_syuri.spr", FIT_BOX, s.slots[1])) {
    vxm_log("[HUD] Shuriken Icon: syuri.spr / fu_syuri.spr not read\n");
    return false;
  }
  return true;
}

void shuriken_icon() {
  const uint32_t record = EQUIP_RECORDS + guest_read8(EQUIP_INDEX) * EQUIP_RECORD_BYTES;
  const uint16_t item = guest_read16(record + EQUIP_PROJECTILE);
  int32_t m = item == 0 ? 0 : (item == 48 ? 1 : -1);
  if (!game::setting(SETTING_SHURIKEN_ICON)) m = -1;
  if (m >= 0 && s.icons == 0) {
    s.icons = -1;
    if (make_icons()) s.icons = 1;
  }
  if (s.icons != 1) return;
  HudTexture t;
  if (!hud_texture(&t)) return;
  const uint8_t* pixels = guest_ptr(t.pixels);
  if (m >= 0) {
    if (std::memcmp(pixels, s.slots[m], PIXEL_BYTES) != 0 ||
        std::memcmp(guest_ptr(t.palette), s.slots[m] + PIXEL_BYTES, PALETTE_BYTES) != 0)
      put_picture(t, s.slots[m]);
    return;
  }
  if (std::memcmp(pixels, s.slots[0], PIXEL_BYTES) == 0 || std::memcmp(pixels, s.slots[1], PIXEL_BYTES) == 0)
    put_picture(t, s.slots[2]);
}

}  // namespace

int32_t vxm_hud_frame_step(void) {
  if (guest_read32(IN_PLAY) != 1 || guest_read8(HUD_FADE) < HUD_UP) return VXM_HUD_NONE;
  __atomic_store_n(&vxm_hud_in_play, 1, __ATOMIC_RELAXED);
  if (guest_read16(EVENT_NUMBER) != NO_EVENT) return VXM_HUD_NONE;
  const bool shown = game::setting(SETTING_SHOW_HUD) != 0;
  if (guest_read8(KARMA_SUSPENDED) == 0) {
    const uint16_t k = guest_read16(KARMA_STATE);
    if (!shown && s.karma == -1) {
      s.karma = k != 0 && k != 7 ? 1 : 0;
      if (s.karma) karma_press();
      return VXM_HUD_HIDDEN;
    }
    if (shown && s.karma >= 0) {
      if (s.karma == 1 && (k == 0 || k == 7)) karma_press();
      s.karma = -1;
    }
  }
  return shown ? VXM_HUD_DRAW : VXM_HUD_HIDDEN;
}

extern "C" void sub_001FB230(void) {
  RECOMP_ENTRY(0x001FB230);
  if (guest_read32(g_regs.esp) == ELEMENT_CALL_RET) {
    guest_write32(g_regs.esp + 4, guest_read32(g_regs.esp + 4) + 4);
    guest_write32(g_regs.esp + 8, guest_read32(g_regs.esp + 8) - 2);
    g_regs.edx -= 4;
  }
  kept_001FB230();
}

// The HUD counters: the game's routine as it is.
extern "C" void sub_001FE350(void) {
  RECOMP_ENTRY(0x001FE350);
  kept_001FE350();
}

extern "C" void sub_00201F80(void) {
  RECOMP_ENTRY(0x00201F80);
  if (guest_read32(IN_PLAY) == 1) shuriken_icon();
  kept_00201F80();
}

void vxm_hud_reset_for_tests(void) { s = HudState{}; }
