// Two small game routines written whole: the item-slot search, which lets a
// search for item 204 find its two other forms, and the area picture set-up
// with its gamma ramp.
#include <cstring>

#include "game/integration/game.h"
#include "runtime/recomp.h"

namespace {

// ---- Item search -----------------------------------------------------------------
constexpr uint32_t CHARACTER_STRIDE = 10240;
constexpr uint32_t SKIP_SEARCH = 0x004B75DE;
constexpr uint32_t SLOT_RECORD_INDEX = 0x004B7640;
constexpr uint32_t SLOT_RECORDS = 0x0058A570;
constexpr uint32_t SLOT_RECORD_BYTES = 528;
constexpr uint32_t SLOTS = 8;
constexpr uint16_t ITEM_WIDE = 204;  // also found as its two other forms
constexpr uint16_t ITEM_FORM_A = 386;
constexpr uint16_t ITEM_FORM_B = 387;

// ---- Area pictures ---------------------------------------------------------------
constexpr uint32_t AREA_BYTE_87 = 0x87, AREA_BYTE_88 = 0x88, AREA_BYTE_89 = 0x89;
constexpr uint32_t AREA_BYTE_8C = 0x8C, AREA_BYTE_8D = 0x8D, AREA_BYTE_8E = 0x8E, AREA_BYTE_8F = 0x8F;
constexpr uint32_t PICTURE_WORD_A = 0x0044D454;
constexpr uint32_t PICTURE_WORD_B = 0x0044D458;
constexpr uint32_t PICTURE_WORD_C = 0x0044D45C;
constexpr uint32_t PICTURE_WORD_D = 0x0044D460;
constexpr uint32_t PICTURE_VALUE = 0x00BB4C00;
constexpr uint32_t PICTURE_CHOICE = 0x0044D444;
constexpr uint32_t GAMMA_IN_B = 0x009ABD94, GAMMA_IN_A = 0x009ABD98, GAMMA_IN_C = 0x009ABD9C;
constexpr uint32_t GAMMA_RAMP = 0x009ABDA0;
constexpr uint32_t K_C0 = 0x004148C0, K_C8 = 0x004148C8, K_D0 = 0x004148D0, K_F8 = 0x004148F8;
constexpr uint32_t K_2C = 0x0041492C, K_BD0 = 0x00414BD0, K_1C8 = 0x003EC1C8;
constexpr uint32_t APPLY_FIRST = 0x0031E630;
constexpr uint32_t APPLY_SECOND = 0x0031E790;
constexpr uint32_t BUILD_RAMP = 0x00317C50;
constexpr uint32_t SET_GAMMA_RAMP = 0x003C6D90;  // D3DDevice_SetGammaRamp
// Return addresses of the routine's four calls.
constexpr uint32_t RET_APPLY_FIRST = 0x001DB1D4;
constexpr uint32_t RET_APPLY_SECOND = 0x001DB206;
constexpr uint32_t RET_BUILD_RAMP = 0x001DB25C;
constexpr uint32_t RET_SET_GAMMA_RAMP = 0x001DB26B;

float f32(uint32_t va) {
  float f;
  std::memcpy(&f, guest_ptr(va), 4);
  return f;
}

void put_f32(uint32_t va, float f) { std::memcpy(guest_ptr(va), &f, 4); }

}  // namespace

extern "C" void sub_00154240(void) {
  RECOMP_ENTRY(0x00154240);
  const uint32_t c = g_regs.ecx & 0xFF;
  const uint16_t item = uint16_t(g_regs.esi);
  g_regs.ecx = c * CHARACTER_STRIDE;
  g_regs.eax = 0;
  const uint8_t skip = guest_read8(SKIP_SEARCH + g_regs.ecx);
  g_regs.edx = (g_regs.edx & 0xFFFFFF00u) | skip;
  if (skip != 0) RECOMP_RET(0);
  const uint32_t slots = SLOT_RECORDS + SLOT_RECORD_BYTES * guest_read8(SLOT_RECORD_INDEX + g_regs.ecx);
  for (uint32_t k = 0; k < SLOTS; ++k) {
    g_regs.edx = k;
    g_regs.ecx = slots + 2 * k;
    const uint16_t held = guest_read16(g_regs.ecx);
    if (held == item || (item == ITEM_WIDE && (held == ITEM_FORM_A || held == ITEM_FORM_B))) {
      g_regs.eax = 1;
      RECOMP_RET(0);
    }
  }
  g_regs.edx = SLOTS;
  g_regs.ecx = slots + 2 * SLOTS;
  g_regs.eax = 0;
  RECOMP_RET(0);
}

// Every product and sum is single precision, as the game's x87 code stores
// each step to a float.
extern "C" void sub_001DB1C0(void) {
  RECOMP_ENTRY(0x001DB1C0);
  const uint32_t area = g_regs.esi;
  guest_write32(PICTURE_WORD_A, guest_read8(area + AREA_BYTE_87));
  recomp_icall(APPLY_FIRST, RET_APPLY_FIRST);

  const uint8_t b88 = guest_read8(area + AREA_BYTE_88);
  const float level = float(int32_t(guest_read32(PICTURE_WORD_A)));
  guest_write32(PICTURE_WORD_C, b88);
  guest_write32(PICTURE_WORD_B, b88);
  const uint8_t b89 = guest_read8(area + AREA_BYTE_89);
  put_f32(PICTURE_VALUE, level);
  guest_write32(PICTURE_WORD_D, b89);
  recomp_icall(APPLY_SECOND, RET_APPLY_SECOND);

  const float b8c = guest_read8(area + AREA_BYTE_8C), b8d = guest_read8(area + AREA_BYTE_8D);
  const float b8e = guest_read8(area + AREA_BYTE_8E);
  float v = b8c * f32(K_2C);
  put_f32(GAMMA_IN_A, v + f32(K_C8));
  v = b8e * f32(K_C0);
  put_f32(GAMMA_IN_B, v - f32(K_1C8));
  v = b8d * f32(K_D0);
  put_f32(GAMMA_IN_C, v - f32(K_F8));
  recomp_icall(BUILD_RAMP, RET_BUILD_RAMP);

  recomp_push32(GAMMA_RAMP);
  recomp_push32(1);
  recomp_icall(SET_GAMMA_RAMP, RET_SET_GAMMA_RAMP);

  const uint8_t b8f = guest_read8(area + AREA_BYTE_8F);
  g_regs.eax = (g_regs.eax & 0xFFFFFF00u) | b8f;
  put_f32(PICTURE_CHOICE, f32(b8f != 0 ? K_C8 : K_BD0));
  RECOMP_RET(0);
}
