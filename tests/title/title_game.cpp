// The title's game part in translated-code form: a scenario that places the
// player, presents (the game layers' tick runs behind the present hook),
// prints where it stands, writes a byte the tick pokes over, and calls the
// game layers' area picture routine indirectly; and the three picture
// routines of the game that routine calls.
#include "d3d/front/d3d_front.h"
#include "game/integration/game.h"
#include "runtime/recomp_ops.h"
#include "tests/kit/game/items.h"
#include "tests/kit/game/menu_font.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_d3d_scenes.h"
#include "tests/title/title_files.h"
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"

namespace {

constexpr uint32_t PLAYER = 0x004B5710;         // triple 113 of the game's position triples
constexpr uint32_t PLAYER_COPY = 0x004B5050;    // triple 5
constexpr uint32_t AREA_ROUTINE = 0x001DB1C0;
constexpr uint32_t GAMMA_ROW_RUNS = TD3_RUNS + 4 * 42;  // D3DDevice_SetGammaRamp's kept translation
constexpr uint32_t kCloseImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE + 16;
constexpr uint32_t kDelayImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE + 20;
constexpr uint32_t kFilesHandle = TITLE_FILES + 0x000;

// mov ecx,text / mov edx,TITLE_GAME_LINE / call sub_00012480 (eax holds the value)
void say(uint32_t t, uint32_t return_va) {
  g_regs.ecx = TITLE_GAME_TEXTS + 0x40 * t;
  g_regs.edx = TITLE_GAME_LINE;
  recomp_call(sub_00012480, return_va);
}

// Which of the game layers' entries the front end's table does not point at:
// one bit each for the frame tick and the four frame words.
uint32_t game_hooks_missing() {
  const gpu::ShellHooks& h = gpu::Hooks();
  return (h.frame_tick != vxm_frame_tick ? 1u : 0u) | (h.frame_draws != &vxm_frame_draws ? 2u : 0u) |
         (h.frame_3d_draws != &vxm_frame_3d_draws ? 4u : 0u) | (h.frame_done_2d != &vxm_frame_done_2d ? 8u : 0u) |
         (h.fps_target_h != &vxm_fps_target_h ? 16u : 0u);
}

// inc dword [TITLE_GAME_RUNS] / ret
void picture_routine(uint32_t va) {
  (void)va;
  guest_write32(TITLE_GAME_RUNS, guest_read32(TITLE_GAME_RUNS) + 1);
  RECOMP_RET(0);
}

// The game in play as the quick menu's checks read it: play state 1 with
// no pause request and no game menu, play mode 2, player 0 alive with a
// sword, a bow and an art equipped, the layout marks of the supported
// build, an item table whose item 1 is a melee weapon, and a bag. The
// program's item-name table is empty, so every category lists nothing.
// The bag's entry count.
uint32_t quick_play_state() {
  guest_write8(0x007F1B12, 1);  // play state
  guest_write8(0x007F1B11, 0);  // pause request
  guest_write8(0x00DB9894, 2);  // play mode
  guest_write8(0x00DB9AD5, 0);  // the game's own menu
  guest_write8(0x004B7640, 0);  // player
  const uint32_t status = 0x0058A564;
  const uint16_t words[9] = {100, 50, 0, 0, 20, 20, 0x010, 0x020, 0x030};  // health, ninpo, slots
  for (uint32_t i = 0; i < 9; ++i) guest_write16(status + 2 * i, words[i]);
  const uint32_t marks[5][2] = {{0x00428210, 4}, {0x00428214, 0x000320E0}, {0x00428218, 6}, {0x00428248, 4},
                                {0x00428250, 5}};
  for (const auto& m : marks) guest_write32(m[0], m[1]);
  // {id, level, capacity, kind, slot, usable}
  testkit::write_item_defs({{0x001, 0, 0, 0, 1, 0}, {0x010, 1, 0, 0, 1, 0}, {0x020, 0, 0, 0, 2, 0},
                            {0x030, 2, 0, 0, 3, 0}, {0x040, 0, 0, 0, 0, 1}});
  testkit::clear_bag();
  const uint16_t bag[4][2] = {{0x010, 1}, {0x020, 1}, {0x030, 1}, {0x040, 3}};
  for (uint32_t i = 0; i < 4; ++i) testkit::put_bag_slot(i, bag[i][0], uint8_t(bag[i][1]));
  return 4;
}

}  // namespace

extern "C" {

void sub_003CC160(void);  // D3DDevice_Swap's wrapper

void sub_00317C50(void) {
  RECOMP_ENTRY(0x00317C50);
  picture_routine(0x00317C50);
}
void sub_0031E630(void) {
  RECOMP_ENTRY(0x0031E630);
  picture_routine(0x0031E630);
}
void sub_0031E790(void) {
  RECOMP_ENTRY(0x0031E790);
  picture_routine(0x0031E790);
}

// cmp dword [TITLE_FILES_RUN],0 / je leave
// mov ecx,1 (open) / mov edx,TITLE_GAME_OA / call sub_00011EC0 / test eax,eax / jnz leave
// push [FILES_HANDLE] / call [NtClose]
// (the game's loader's work: its menu font in place)
// push ebx / push esi / push edi / mov esi,esp
// mov [4B5710h],1.0 / mov [4B5714h],2.0 / mov [4B5718h],3.0 / the same at 4B5050h
// mov eax,[4B5710h] / say BEFORE
// mov byte [POKED],11h / xor eax,eax / call D3DDevice_Swap
// mov eax,[4B5710h] / say X / mov eax,[4B5714h] / say Y / mov eax,[4B5718h] / say Z
// mov eax,[4B5050h] / say COPY / movzx eax,byte [POKED] / say POKED
// mov byte [POKED],22h / xor eax,eax / call D3DDevice_Swap / movzx eax,byte [POKED] / say POKED
// mov edi,[GAMMA_ROW_RUNS] / push esi / mov esi,TITLE_GAME_AREA / call [1DB1C0h] (indirect) / pop esi
// movzx eax,al / push eax / mov eax,[GAMMA_ROW_RUNS] / sub eax,edi / say GAMMA
// mov eax,[TITLE_GAME_RUNS] / say PICTURES / pop eax / say AREA
// mov eax,esp / sub eax,esi / say STACK
// (the game layers' entries as the front end's table holds them) / say HOOKS
// mov eax,[ASPECT_MAIN] / say ASPECT_MAIN / mov eax,[ASPECT_SECOND] / say ASPECT_SECOND
// xor eax,eax / say DONE
// pop edi / pop esi / pop ebx
// leave: ret
void sub_001DB000(void) {
  RECOMP_ENTRY(TITLE_GAME_SCENARIO);
  if (guest_read32(TITLE_FILES_RUN) == 0) RECOMP_RET(0);
  g_regs.ecx = 1;
  g_regs.edx = TITLE_GAME_OA;
  recomp_call(sub_00011EC0, 0x001DB012);
  if (g_regs.eax != 0) RECOMP_RET(0);
  recomp_push32(guest_read32(kFilesHandle));
  recomp_icall(guest_read32(kCloseImport), 0x001DB01C);
  // What the game's loader has in place before its menus run: the menu font.
  testkit::lay_menu_font();
  recomp_push32(g_regs.ebx);
  recomp_push32(g_regs.esi);
  recomp_push32(g_regs.edi);
  g_regs.esi = g_regs.esp;

  for (uint32_t at : {PLAYER, PLAYER_COPY}) {
    guest_write32(at, 0x3F800000u);      // 1.0
    guest_write32(at + 4, 0x40000000u);  // 2.0
    guest_write32(at + 8, 0x40400000u);  // 3.0
  }
  g_regs.eax = guest_read32(PLAYER);
  say(TG_T_BEFORE, 0x001DB05A);

  guest_write8(TITLE_GAME_POKED, 0x11);
  g_regs.eax = 0;
  recomp_call(sub_003CC160, 0x001DB068);
  g_regs.eax = guest_read32(PLAYER);
  say(TG_T_X, 0x001DB072);
  g_regs.eax = guest_read32(PLAYER + 4);
  say(TG_T_Y, 0x001DB07C);
  g_regs.eax = guest_read32(PLAYER + 8);
  say(TG_T_Z, 0x001DB086);
  g_regs.eax = guest_read32(PLAYER_COPY);
  say(TG_T_COPY, 0x001DB090);
  g_regs.eax = guest_read8(TITLE_GAME_POKED);
  say(TG_T_POKED, 0x001DB09A);

  guest_write8(TITLE_GAME_POKED, 0x22);
  g_regs.eax = 0;
  recomp_call(sub_003CC160, 0x001DB0A8);
  g_regs.eax = guest_read8(TITLE_GAME_POKED);
  say(TG_T_POKED, 0x001DB0B2);

  g_regs.edi = guest_read32(GAMMA_ROW_RUNS);
  recomp_push32(g_regs.esi);
  g_regs.esi = TITLE_GAME_AREA;
  recomp_icall(AREA_ROUTINE, 0x001DB0C4);
  g_regs.esi = recomp_pop32();
  recomp_push32(g_regs.eax & 0xFF);
  g_regs.eax = guest_read32(GAMMA_ROW_RUNS) - g_regs.edi;
  say(TG_T_GAMMA, 0x001DB0D6);
  g_regs.eax = guest_read32(TITLE_GAME_RUNS);
  say(TG_T_PICTURES, 0x001DB0E0);
  g_regs.eax = recomp_pop32();
  say(TG_T_AREA, 0x001DB0EA);

  g_regs.eax = g_regs.esp - g_regs.esi;
  say(TG_T_STACK, 0x001DB0F6);
  g_regs.eax = game_hooks_missing();
  say(TG_T_HOOKS, 0x001DB0FB);
  g_regs.eax = guest_read32(TITLE_GAME_ASPECT_MAIN);
  say(TG_T_ASPECT_MAIN, 0x001DB105);
  g_regs.eax = guest_read32(TITLE_GAME_ASPECT_SECOND);
  say(TG_T_ASPECT_SECOND, 0x001DB10F);
  g_regs.eax = 0;
  say(TG_T_DONE, 0x001DB114);
  g_regs.edi = recomp_pop32();
  g_regs.esi = recomp_pop32();
  g_regs.ebx = recomp_pop32();
  RECOMP_RET(0);
}

// mov eax,1 / ret
void sub_00166BD0(void) {
  RECOMP_ENTRY(0x00166BD0);
  g_regs.eax = 1;
  RECOMP_RET(0);
}

// ret
void sub_001E3400(void) {
  RECOMP_ENTRY(0x001E3400);
  RECOMP_RET(0);
}

// The game's own per-frame check, kept behind the replacement.
// inc dword [TITLE_GAME_QUICK_KEPT] / ret
void kept_00166960(void) {
  guest_write32(TITLE_GAME_QUICK_KEPT, guest_read32(TITLE_GAME_QUICK_KEPT) + 1);
  RECOMP_RET(0);
}

// cmp dword [QUICK_STATE],0 / jnz K / (flag file: state 1 or 2)
// K: cmp dword [QUICK_STATE],1 / jnz leave / (the game in play) / say QUICK
// F: (a frame of the Direct3D part) / call sub_00166960 /
//    push QUICK_WAIT / push 0 / push 0 / call [KeDelayExecutionThread] / jmp F
// leave: ret
void sub_001DB400(void) {
  RECOMP_ENTRY(TITLE_GAME_QUICK_FRAMES);
  if (guest_read32(TITLE_GAME_QUICK_STATE) == 0) {
    g_regs.ecx = 1;
    g_regs.edx = TITLE_GAME_QUICK_OA;
    recomp_call(sub_00011EC0, 0x001DB412);
    if (g_regs.eax == 0) {
      recomp_push32(guest_read32(kFilesHandle));
      recomp_icall(guest_read32(kCloseImport), 0x001DB41C);
    }
    guest_write32(TITLE_GAME_QUICK_STATE, g_regs.eax == 0 ? 1 : 2);
  }
  if (guest_read32(TITLE_GAME_QUICK_STATE) != 1 || !sub_00166960) RECOMP_RET(0);
  g_regs.eax = quick_play_state();
  say(TG_T_QUICK, 0x001DB430);
  for (;;) {
    if (recomp_func_t frame = sub_003D2F00) recomp_call(frame, 0x001DB438);
    g_regs.ebx = 0x0B0B0B0B;
    recomp_call(sub_00166960, 0x001DB442);
    recomp_push32(TITLE_GAME_QUICK_WAIT);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(kDelayImport), 0x001DB450);
  }
}

}  // extern "C"
