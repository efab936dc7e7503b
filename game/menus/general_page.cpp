// The main menu's set-up at boot: the captions of the port's two entries
// and the general page without its fifth row; and the rows the general
// page's drawer shows.
#include <cstring>

#include "game/menus/main_menu_private.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

constexpr uint32_t CAPTION_1 = 0x00436198, CAPTION_2 = 0x004361A4, CAPTION_SETTINGS = 0x004361B0,
                   CAPTION_EXIT = 0x004361BC;
constexpr uint32_t PAGE_TABLE_WORD = 0x0042A28C, PAGE_BYTES = 24, PAGE_LIMIT = 64, ENTRY = 28;
// 224 bytes are eight entries of 28: the six kept rows, the end mark and one zeroed spare.
constexpr uint32_t GENERAL_LIST_BYTES = 224, GENERAL_ROWS = 7, GENERAL_DROPPED = 4;

// The six label texts of the reworked general page, and the game's seven.
constexpr uint32_t GENERAL_LABELS[6] = {0x20006, 0x20001, 0x20002, 0x20003, 0x20004, 0x20005};
constexpr uint32_t GAME_GENERAL_LABELS[7] = {0x20006, 0x20001, 0x20002, 0x20003, 0x20007, 0x20004, 0x20005};

struct State {
  // -1 means that the environment has not been asked yet; after that the answer is kept.
  int8_t keep = -1;
  bool set_up = false;
  uint8_t general_no = 0;
  uint32_t saved[6] = {};
};
State s;

uint32_t heap(uint32_t size) {
  VcpuHostSection section;
  return xbox_HeapAlloc(size, 4);
}

// size must count the terminating zero: 15 letters and the zero make the 16 for "RECOMP SETTINGS".
// Returns 0 if the heap gives nothing.
uint32_t guest_copy(const char* text, uint32_t size) {
  const uint32_t va = heap(size);
  if (va) std::memcpy(guest_ptr(va), text, std::strlen(text) + 1);
  return va;
}

void put_pair(uint32_t at, uint32_t text) {
  guest_write32(at, text);
  guest_write32(at + 4, text);
}

// Looks for the record with first byte 1 and last row index 6, then gives it a shortened copy of
// its list. The game's own list is left as it was, and a failure on the way leaves the record
// untouched.
void rework_general_page() {
  const uint32_t table = guest_read32(PAGE_TABLE_WORD);
  for (uint32_t p = 0; p < PAGE_LIMIT; ++p) {
    const uint32_t record = table + PAGE_BYTES * p;
    // A first byte of 255 ends the table.
    if (!xbox_guest_fits(record, PAGE_BYTES) || guest_read8(record) == 255) return;
    if (guest_read8(record) != 1 || guest_read8(record + 2) != GENERAL_ROWS - 1) continue;
    const uint32_t list = guest_read32(record + 12);
    if (!xbox_guest_fits(list, ENTRY * GENERAL_ROWS)) return;
    const uint32_t copy = heap(GENERAL_LIST_BYTES);
    if (!copy) return;
    uint32_t n = 0;
    for (uint32_t e = 0; e < GENERAL_ROWS; ++e) {
      if (e == GENERAL_DROPPED) continue;
      std::memcpy(guest_ptr(copy + ENTRY * n), guest_ptr(list + ENTRY * e), ENTRY);
      // Rows are renumbered to close the gap: old row 5 becomes 4 and old row 6 becomes 5.
      guest_write8(copy + ENTRY * n, uint8_t(n));
      ++n;
    }
    std::memset(guest_ptr(copy + ENTRY * n), 0, GENERAL_LIST_BYTES - ENTRY * n);
    guest_write8(copy + ENTRY * n, 255);
    // The record is switched over only once the copy is complete.
    guest_write32(record + 12, copy);
    guest_write8(record + 2, uint8_t(n - 1));
    s.general_no = 1;
    return;
  }
}

}  // namespace

bool mainmenu::keep_ranking() {
  if (s.keep < 0) s.keep = vxm_env_set("VXM_KEEP_RANKING");
  return s.keep != 0;
}

const uint32_t* mainmenu::saved_captions() { return s.saved; }

void mainmenu::general_reset() { s = State{}; }

void vxm_general_page_init(void) {
  if (mainmenu::keep_ranking() || s.set_up) return;
  // Set before the work, so a second call can't save the port's captions as the game's, and a
  // failed allocation is not retried.
  s.set_up = true;
  s.saved[0] = guest_read32(CAPTION_1);
  s.saved[1] = guest_read32(CAPTION_1 + 4);
  s.saved[2] = guest_read32(CAPTION_2);
  s.saved[3] = guest_read32(CAPTION_2 + 4);
  s.saved[4] = guest_read32(CAPTION_EXIT);
  s.saved[5] = guest_read32(CAPTION_EXIT + 4);
  // Without memory for the text the caption words stay as they are.
  if (const uint32_t text = guest_copy("RECOMP SETTINGS", 16)) put_pair(CAPTION_SETTINGS, text);
  if (const uint32_t text = guest_copy("EXIT GAME", 10)) put_pair(CAPTION_EXIT, text);
  rework_general_page();
}

uint8_t vxm_general_no_flag(void) { return s.general_no; }

uint32_t vxm_general_rows(void) { return s.general_no ? 6 : 7; }

// The lists part at row 4: 0x20004 when reworked, 0x20007 otherwise. Rows past the end give 0.
uint32_t vxm_general_label(uint32_t row) {
  if (s.general_no) return row < 6 ? GENERAL_LABELS[row] : 0;
  return row < 7 ? GAME_GENERAL_LABELS[row] : 0;
}

// On the reworked page only rows 0 to 3 have their value drawn; otherwise the answer is 1 for any
// row.
int32_t vxm_general_value_drawn(uint32_t row) { return s.general_no ? row <= 3 : 1; }

