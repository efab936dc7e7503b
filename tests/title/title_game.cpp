// The title's game part in translated-code form: a scenario that places the
// player, presents (the game layers' tick runs behind the present hook),
// prints where it stands, writes a byte the tick pokes over, and calls the
// game layers' area picture routine indirectly; and the three picture
// routines of the game that routine calls.
#include "d3d/front/d3d_front.h"
#include "game/integration/game.h"
#include "runtime/recomp_ops.h"
#include "tests/kit/game/menu_font.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d_layout.h"
#include "tests/title/title_files.h"
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"

namespace {

constexpr uint32_t PLAYER = 0x004B5710;         // triple 113 of the game's position triples
constexpr uint32_t PLAYER_COPY = 0x004B5050;    // triple 5
constexpr uint32_t AREA_ROUTINE = 0x001DB1C0;
constexpr uint32_t GAMMA_ROW_RUNS = TD3_RUNS + 4 * 42;  // D3DDevice_SetGammaRamp's kept translation
constexpr uint32_t kCloseImport = TITLE_IMPORTS + 4 * TITLE_IMPORT_LAUNCH_PAGE + 16;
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

}  // extern "C"
