// The game's title menu reshaped around its own functions: the port's two
// captions in place, three entries moved, the progress-unlocked entries
// following the unlock switches, choices routed to the game's own actions,
// and every mission open while the missions switch is on.
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/main_menu_private.h"
#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

extern "C" {
// The kept_ functions are the game's own bodies, which the sub_ overrides below call; sub_001DB520
// is called as it stands, for the flag query.
void kept_0017A010(void);
void kept_0017B010(void);
void kept_0017CC80(void);
void sub_001DB520(void);
}

namespace {

// Title-menu list object: +0 entries, +4 count, +80 and +84 cursor words.
constexpr uint32_t TITLE_LIST = 0x00C07600, LIST_CURSOR_A = 80, LIST_CURSOR_B = 84;
// Title-menu object: +144 action, +148 chosen entry.
constexpr uint32_t TITLE_MENU = 0x00C075C0, MENU_ACTION = 144, MENU_ENTRY = 148;
// An entry is a flag word at +0 and state bytes from +4. SHOWN_LIMIT bounds the walk over a list's
// count, and LOG_LIMIT sizes the log line's buffer.
constexpr uint32_t ENTRY_BYTES = 8, TITLE_ENTRIES = 8, SHOWN_LIMIT = 32, LOG_LIMIT = 31;
constexpr uint32_t OTHER_LIST = 0x00C074E0, OTHER_WORD = 0x0045A9C4;
constexpr uint16_t OTHER_VALUE = 38;
// Caption pairs, 12 bytes apart; the ones the set-up saves and rewrites.
constexpr uint32_t CAPTION_0 = 0x0043618C, CAPTION_1 = 0x00436198, CAPTION_2 = 0x004361A4;
constexpr uint32_t ACTION_CALL = 0x0017E6C0, ACTION_BYTE = 0x00DA41DE;
// Return address of the action function's call (inside 0x0017CC80); a
// placeholder until the translated listing is here.
constexpr uint32_t ACTION_CALL_RET = 0x0017CCA0;
// Two byte tables indexed by mission, the grades directly behind the 100 flags: 0x00DB95AC + 100
// is 0x00DB9610.
constexpr uint32_t MISSION_FLAGS = 0x00DB95AC, MISSION_GRADES = 0x00DB9610, MISSIONS = 100;
constexpr uint32_t MISSION_CAPTION = 1899, MISSION_LOCKED_CAPTION = 2004;

struct Switches {
  bool read = false;
  bool keep = false, menu_log = false, force = false, list_log = false;
};

// What has to last from one run of the menu to the next. The -1 and 0xFFFFFFFF defaults mean
// nothing seen or pending yet, so a first real value counts as a change.
struct State {
  Switches sw;
  uint32_t reordered = 0;
  // The port's entry that was picked and the game's entry it was routed to; both are -1 while no
  // choice is waiting for its cursor to be put back.
  int32_t chosen = -1, routed = -1;
  uint32_t last_frame = 0;
  bool ran = false;
  int32_t unlock_seen[3] = {-1, -1, -1};
  uint16_t other_saved = 0;
  bool other_replaced = false;
  uint32_t runs = 0;
  uint32_t last_cursor = 0xFFFFFFFFu;
  uint32_t log_list = 0, log_count = 0xFFFFFFFFu, log_shown = 0xFFFFFFFFu;
};
State s;

// Reads the switches on first use and keeps them, so a later change of the environment has no
// effect until the state is reset.
const Switches& sw() {
  if (!s.sw.read) {
    s.sw.keep = mainmenu::keep_ranking();
    s.sw.menu_log = vxm_env_set("VXM_MENU_LOG");
    s.sw.force = vxm_env_set("VXM_MENU_FORCE");
    s.sw.list_log = vxm_env_set("VXM_LIST_LOG");
    s.sw.read = true;
  }
  return s.sw;
}

bool port_menu(uint32_t list) { return !sw().keep && list == TITLE_LIST && guest_read32(list + 4) == TITLE_ENTRIES; }

// The flag query's answer for an entry's flag word, with the guest's
// registers as before.
bool flag_answer(uint32_t flag) {
  // The query runs as a guest call in the middle of an override, so the whole register set is put
  // back before the game's function goes on with it.
  const GuestRegs saved = g_regs;
  g_regs.ecx = flag;
  const uint32_t answer = recomp_call_guest_fn(sub_001DB520, nullptr, 0, 0);
  g_regs = saved;
  return answer != 0;
}

// Switches both state bytes together; the one at +5 is what the shown count in sub_0017A010 goes
// by.
void offer(uint32_t entry, uint8_t on) {
  guest_write8(entry + 4, on);
  guest_write8(entry + 5, on);
}

void list_log(uint32_t list, uint32_t entries, uint32_t count) {
  // Logs on runs 1, 301, 601 and so on. An entry prints 23 characters, so 31 of them take 713 of
  // the buffer's 1056 and leave room for the heading.
  if (count <= LOG_LIMIT && (s.runs == 1 || (s.runs - 1) % 300 == 0) && xbox_guest_fits(entries, ENTRY_BYTES * count)) {
    char line[64 + 32 * LOG_LIMIT];
    int at = snprintf(line, sizeof line, "[MAINMENU] list %08X n %u:", list, count);
    for (uint32_t e = 0; e < count; ++e) {
      const uint32_t va = entries + ENTRY_BYTES * e;
      at += snprintf(line + at, sizeof line - size_t(at), " [%08X %02X %02X %02X %02X]", guest_read32(va),
                     guest_read8(va + 4), guest_read8(va + 5), guest_read8(va + 6), guest_read8(va + 7));
    }
    vxm_log("%s\n", line);
  }
  if (count == TITLE_ENTRIES) {
    const uint32_t cursor = guest_read32(list + LIST_CURSOR_B);
    if (cursor != s.last_cursor) vxm_log("[MAINMENU] cursor %u\n", cursor);
    s.last_cursor = cursor;
  }
}

// The cursor goes back onto the port's entry once the game's own sub-menu
// that the choice was routed to has been left.
void cursor_restore(uint32_t list) {
  const uint32_t frame = vxm_game_frames();
  // The menu counts as still up if it last ran in this frame or the one before; a longer gap means
  // something else was on screen in between.
  const bool recent = s.ran && (s.last_frame == frame || s.last_frame + 1 == frame);
  s.ran = true;
  s.last_frame = frame;
  if (s.chosen < 0) return;
  const uint32_t cursor = guest_read32(list + LIST_CURSOR_B);
  // While the menu keeps running with the cursor on the chosen entry, the sub-menu has not taken
  // over yet, so the pending choice is kept for a later run.
  if (recent && cursor == uint32_t(s.chosen)) return;
  if (cursor == uint32_t(s.routed)) {
    guest_write32(list + LIST_CURSOR_A, uint32_t(s.chosen));
    guest_write32(list + LIST_CURSOR_B, uint32_t(s.chosen));
    // The function's first stack argument can hold the same cursor value, so it is changed as
    // well, or the game's body would go on with the routed entry. After entry 6 was routed to 7,
    // both cursor words and this argument go from 7 back to 6.
    if (guest_read32(g_regs.esp + 4) == uint32_t(s.routed)) guest_write32(g_regs.esp + 4, uint32_t(s.chosen));
  }
  s.chosen = s.routed = -1;
}

void unlock_refresh(uint32_t list, uint32_t entries) {
  // Entry indices for the three unlock switches. The reordering moves old entries 4 and 5 to
  // places 3 and 4, hence the second table for lists in the game's own order.
  static constexpr uint32_t PORT_GOVERNED[3] = {2, 3, 4}, GAME_GOVERNED[3] = {2, 4, 5};
  const uint32_t* governed = port_menu(list) ? PORT_GOVERNED : GAME_GOVERNED;
  for (uint32_t i = 0; i < 3; ++i) {
    const int32_t state = int32_t(vxm_unlock(i));
    if (state == s.unlock_seen[i]) continue;
    // A switch that is off when first seen leaves the entry as the game set it. Any other change
    // asks the game's flag query again, so switching off falls back to the player's real progress.
    if (!(state == 0 && s.unlock_seen[i] == -1)) {
      const uint32_t entry = entries + ENTRY_BYTES * governed[i];
      offer(entry, flag_answer(guest_read32(entry)) ? 1 : 0);
    }
    s.unlock_seen[i] = state;
  }
}

}  // namespace

extern "C" void sub_0017A010(void) {
  RECOMP_ENTRY(0x0017A010);
  const uint32_t list = g_regs.ebx;
  const uint32_t entries = guest_read32(list), count = guest_read32(list + 4);
  // A list whose entries are not in guest memory is left to the game.
  const bool eight = count == TITLE_ENTRIES && xbox_guest_fits(entries, ENTRY_BYTES * TITLE_ENTRIES);
  const bool port = eight && port_menu(list);
  // The entries are rotated once for each entry array, remembered by address; a second pass would
  // rotate them again. Old order 3, 4, 5 becomes 4, 5, 3.
  if (port && entries != s.reordered) {
    uint8_t old3[ENTRY_BYTES];
    std::memcpy(old3, guest_ptr(entries + 3 * ENTRY_BYTES), ENTRY_BYTES);
    std::memmove(guest_ptr(entries + 3 * ENTRY_BYTES), guest_ptr(entries + 4 * ENTRY_BYTES), 2 * ENTRY_BYTES);
    std::memcpy(guest_ptr(entries + 5 * ENTRY_BYTES), old3, ENTRY_BYTES);
    s.reordered = entries;
  }
  if (eight) {
    vxm_recomp_menu_tick();
    ptab::shell_call([](const vxm_shell& sh) {
      sh.main_menu_seen();
      return 0;
    });
    if (list == TITLE_LIST) vxm_costume_menu_left();
    vxm_version_seen();
  }
  ++s.runs;
  if (sw().menu_log) list_log(list, entries, count);
  if (port) cursor_restore(list);
  if (eight) {
    if (sw().force) {
      for (uint32_t e = 0; e < TITLE_ENTRIES; ++e) offer(entries + ENTRY_BYTES * e, 1);
    } else {
      unlock_refresh(list, entries);
    }
    vxm_cheats_menu_shown();
  }
  // Runs after unlock_refresh so that entries 5 and 6 end up offered whatever the switches and the
  // game's flags say.
  if (port) {
    offer(entries + 5 * ENTRY_BYTES, 1);
    offer(entries + 6 * ENTRY_BYTES, 1);
    guest_write8(entries + 5 * ENTRY_BYTES + 6, 0);
    // While the exit question has an answer for the caller, it goes back in eax and the game's own
    // menu function is not run.
    if (const int32_t question = vxm_main_menu_exit_tick()) {
      g_regs.eax = uint32_t(question);
      RECOMP_RET(0);
    }
  }
  uint32_t shown = 0;
  for (uint32_t e = 0; e < count && e < SHOWN_LIMIT; ++e)
    if (xbox_guest_fits(entries + ENTRY_BYTES * e + 5, 1) && guest_read8(entries + ENTRY_BYTES * e + 5)) ++shown;
  if (sw().list_log && (list != s.log_list || count != s.log_count || shown != s.log_shown))
    vxm_log("[LIST] %08X n %u shown %u\n", list, count, shown);
  s.log_list = list;
  s.log_count = count;
  s.log_shown = shown;
  if (list == OTHER_LIST && count == 5 && shown == 5) {
    // The word is saved only on the first matching run; saving again on the next would store the
    // replacement 38 as the original. The first run that no longer matches writes the saved word
    // back.
    if (!s.other_replaced) s.other_saved = guest_read16(OTHER_WORD);
    s.other_replaced = true;
    guest_write16(OTHER_WORD, OTHER_VALUE);
  } else if (s.other_replaced) {
    guest_write16(OTHER_WORD, s.other_saved);
    s.other_replaced = false;
  }
  if (!port) {
    kept_0017A010();
    return;
  }
  // Around the game's own function the captions take the port's places.
  uint32_t before[6];
  std::memcpy(before, guest_ptr(CAPTION_0), 4 * 2);
  std::memcpy(before + 2, guest_ptr(CAPTION_1), 4 * 2);
  std::memcpy(before + 4, guest_ptr(CAPTION_2), 4 * 2);
  const uint32_t* saved = mainmenu::saved_captions();
  // A pair whose first word is zero was not saved, so the caption in place stays. Otherwise each
  // saved pair is lent to the game only for the length of its call, and the words read above are
  // put back afterwards.
  if (saved[0]) std::memcpy(guest_ptr(CAPTION_0), saved + 0, 8);
  if (saved[2]) std::memcpy(guest_ptr(CAPTION_1), saved + 2, 8);
  if (saved[4]) std::memcpy(guest_ptr(CAPTION_2), saved + 4, 8);
  kept_0017A010();
  std::memcpy(guest_ptr(CAPTION_0), before, 8);
  std::memcpy(guest_ptr(CAPTION_1), before + 2, 8);
  std::memcpy(guest_ptr(CAPTION_2), before + 4, 8);
}

extern "C" void sub_0017B010(void) {
  RECOMP_ENTRY(0x0017B010);
  const uint32_t menu = g_regs.esi;
  if (sw().menu_log)
    vxm_log("[MAINMENU] chosen: entry %u id %u\n", guest_read32(menu + MENU_ENTRY), guest_read32(menu + MENU_ACTION));
  // Stays -1 for a menu other than the title menu, which then goes through the game's function
  // with no routing.
  int32_t e = -1;
  if (menu == TITLE_MENU) {
    e = int32_t(guest_read32(TITLE_MENU + MENU_ENTRY));
    if (e >= 0 && e <= 2) vxm_cheats_play_chosen();
    if (!sw().keep && e >= 3 && e <= 6) {
      // The game's action for the port's entries 3 to 6: entry 3 runs action 4, entry 4 runs 5,
      // and entries 5 and 6 both run 7. Entry 6 also turns on the port's settings menu first,
      // which is what sets it apart from entry 5.
      static constexpr int32_t ROUTES[4] = {4, 5, 7, 7};
      if (e == 6) vxm_recomp_menu_enter();
      s.chosen = e;
      s.routed = ROUTES[e - 3];
      guest_write32(TITLE_MENU + MENU_ACTION, uint32_t(s.routed));
    } else if (!sw().keep && e == 7) {
      vxm_menu_sound(6);
      vxm_main_menu_exit();
      RECOMP_RET(0);
    }
  }
  const uint32_t before = menu == TITLE_MENU ? guest_read32(TITLE_MENU + MENU_ACTION) : 0;
  kept_0017B010();
  if (menu != TITLE_MENU || sw().keep || s.chosen < 0) return;
  // The action word goes back to the chosen entry only if this call was routed and the game's
  // function left the word alone; an action the game wrote itself stands.
  if (e == s.routed || before != uint32_t(s.routed)) return;
  if (guest_read32(TITLE_MENU + MENU_ACTION) == uint32_t(s.routed))
    guest_write32(TITLE_MENU + MENU_ACTION, uint32_t(s.chosen));
}

extern "C" void sub_0017CC80(void) {
  RECOMP_ENTRY(0x0017CC80);
  if (g_regs.eax <= 2) {
    kept_0017CC80();
    return;
  }
  // The stack pointer is put back after the nested call, so that the return below pops from where
  // this function was entered.
  const uint32_t esp = g_regs.esp;
  const uint32_t arg = 3;
  const uint32_t result = recomp_call_guest(ACTION_CALL, &arg, 1, ACTION_CALL_RET) & 0xFF;
  g_regs.esp = esp;
  guest_write8(ACTION_BYTE, uint8_t(result));
  g_regs.eax = result;
  RECOMP_RET(0);
}

// Sets bit 0, the open bit, in the answer only: with the switch on, a stored 6 reads as 7 while
// the guest's table keeps 6, so the real progress is untouched.
uint8_t vxm_mission_flags(uint32_t n) {
  const uint8_t flags = guest_read8(MISSION_FLAGS + n);
  return n < MISSIONS && vxm_unlock(0) ? uint8_t(flags | 1) : flags;
}

uint8_t vxm_mission_grade(uint32_t n) {
  return n < MISSIONS && vxm_unlock(0) ? 4 : guest_read8(MISSION_GRADES + n);
}

// Mission 5, when open, gets caption 1904; a locked one gets the shared caption 2004.
uint32_t vxm_mission_caption(uint32_t n) {
  return (vxm_mission_flags(n) & 1) ? MISSION_CAPTION + n : MISSION_LOCKED_CAPTION;
}

void vxm_main_menu_reset_for_tests(void) {
  s = State{};
  mainmenu::general_reset();
}
