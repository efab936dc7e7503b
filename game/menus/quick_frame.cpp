// The game's per-frame pause-menu check with the quick menu's game side in
// front: permission, opening, refreshing, carrying out a choice, sounds and
// the freeze; then, unless frozen, the game's own check.
#include <cstdlib>
#include <initializer_list>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/quick_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

extern "C" void kept_00166960(void);

namespace {

enum : uint32_t {
  // Guest functions run through call() come first, down to AFTER_EQUIP; guest data addresses,
  // sizes and plain values follow.
  PERMISSION = 0x00166BD0,
  USE_CHECK = 0x00183EC0,
  ITEM_EFFECT = 0x00183C60,
  ITEM_REMOVE = 0x00155D10,
  OWNED = 0x001542C0,
  PARTS = 0x001550F0,
  BEFORE_EQUIP = 0x002FD820,
  EQUIP = 0x002EAA20,
  AFTER_EQUIP = 0x00166B90,
  REMOVE_ITEM = 0x00DB5E20,
  REMOVE_COUNT = 0x00DB5E22,
  PLAYER = 0x004B7640,
  STATUS = 0x0058A564,
  STATUS_BYTES = 528,
  INVENTORY = 0x005891D0,
  ITEM_TABLE = 0x00DB98E4,
  ITEM_COUNT = 0x00DB5E24,
  EFFECT_DONE = 0x80,
  CLOSE_AFTER_MS = 1000,
  RECOVERY_DELAY_MS = 100,
};
// Address and the word expected there. layout_supported refuses to open the menu if one differs.
constexpr uint32_t LAYOUT_MARKS[5][2] = {
    {0x00428210, 4}, {0x00428214, 0x000320E0}, {0x00428218, 6}, {0x00428248, 4}, {0x00428250, 5}};

struct Frame {
  // Recovery sound waiting to be played, 0 for none; sound_at is the earliest time for it.
  uint32_t sound = 0;
  uint64_t sound_at = 0;
  uint64_t not_allowed_since = 0;
  // Item last consumed, which build_lists marks as current in category 4. 0xFFFF matches no item,
  // as item numbers stay below 1024.
  uint16_t last_used = 0xFFFF;
  // Set while the game's equip functions run, so that vxm_quick_tick does not close the menu or
  // lift the freeze in the middle of them.
  bool equipping = false;
} s_frame;

uint64_t now() { return vxm_game_now_ms(); }

int32_t setting(int32_t n) {
  VcpuHostSection host;
  return vxm_shell_get()->pc_setting(n);
}

void sound(const char* label, uint32_t n) {
  vxm_menu_sound(n);
  vxm_log("[QUICK] %s sound=%X voice=%d ms=%llu\n", label, n, int32_t(g_regs.eax), (unsigned long long)now());
}

uint32_t status() {
  uint8_t p = guest_read8(PLAYER);
  // A player number of 32 or more falls back to the first status record.
  return STATUS + STATUS_BYTES * (p < 32 ? p : 0);
}

// Calls a game function with the registers given; esp comes back as before.
uint32_t call(uint32_t va, std::initializer_list<uint32_t> args = {}) {
  const uint32_t esp = g_regs.esp;
  // Only esp is put back. Other registers keep what the callee left, so callers set their register
  // arguments right before each call.
  recomp_call_guest(va, args.size() ? args.begin() : nullptr, args.size(), 0);
  g_regs.esp = esp;
  return g_regs.eax;
}

bool allowed() {
  if (!quick::play_check()) return false;
  // Under the menu's own freeze the answer is yes without asking the game's permission function.
  if (quick::frozen_flag()) return true;
  return (call(PERMISSION) & 0xFF) != 0;
}

uint8_t inventory_count(uint16_t n) {
  // Counts the first slot holding the item with a nonzero count; 0 means the player has none.
  for (uint32_t i = 0; i < 128; i++)
    if (guest_read16(INVENTORY + 4 * i) == n && guest_read8(INVENTORY + 4 * i + 2) != 0)
      return guest_read8(INVENTORY + 4 * i + 2);
  return 0;
}

void use(uint16_t item, uint32_t rec) {
  uint32_t kind = 0;
  const uint32_t list = quick::effect_list(rec, &kind);
  if (!list) return;
  // USE_CHECK takes the effect list in edi, and ITEM_EFFECT further down takes it in ebx.
  g_regs.edi = list;
  if (call(USE_CHECK) == 0) return;
  const uint32_t st = status();
  const uint8_t stock = inventory_count(item);
  const uint16_t health = guest_read16(st + 2), ninpo = guest_read16(st + 10);
  const uint32_t esp = g_regs.esp;
  // Borrows 64 bytes of guest stack for the effect's work area and clears the first 48. esp is
  // restored after the call, which gives the space back.
  g_regs.esp -= 64;
  const uint32_t area = g_regs.esp;
  for (uint32_t k = 0; k < 48; k++) guest_write8(area + k, 0);
  g_regs.ebx = list;
  const uint32_t result = call(ITEM_EFFECT, {area});
  g_regs.esp = esp;
  const uint16_t health_now = guest_read16(st + 2), ninpo_now = guest_read16(st + 10);
  // The item is taken from the inventory only if the effect reports done and health or ninpo
  // really changed. An effect that moved neither costs nothing.
  if (result == EFFECT_DONE && (health_now != health || ninpo_now != ninpo)) {
    // ITEM_REMOVE reads its item and count from these globals, so the game's values are saved and
    // put back around the call.
    const uint16_t saved_item = guest_read16(REMOVE_ITEM), saved_count = guest_read16(REMOVE_COUNT);
    guest_write16(REMOVE_ITEM, item);
    guest_write16(REMOVE_COUNT, 1);
    call(ITEM_REMOVE);
    guest_write16(REMOVE_ITEM, saved_item);
    guest_write16(REMOVE_COUNT, saved_count);
    s_frame.last_used = item;
    vxm_log("[QUICK] used %04X stock=%u->%u health=%u->%u ninpo=%u->%u\n", item, stock, inventory_count(item),
            health, health_now, ninpo, ninpo_now);
    sound("confirmation", 5);
    s_frame.sound = kind == 18 ? 0xA1 : 0xA6;
    // Played by frame() once 100 ms have passed, so it follows the confirmation sound instead of
    // coinciding with it.
    s_frame.sound_at = now() + RECOVERY_DELAY_MS;
  } else {
    vxm_log("[QUICK] item refused %04X result=%X stock=%u\n", item, result, inventory_count(item));
  }
}

void equip(uint16_t item, uint32_t rec) {
  const uint8_t slot = guest_read8(rec + 13);
  if (slot < 1 || slot > 3) return;
  g_regs.esi = item;
  if (call(OWNED) == 0) {
    vxm_log("[QUICK] refused %04X: the game does not count it as owned\n", item);
    return;
  }
  const uint32_t esp = g_regs.esp;
  g_regs.esp -= 64;
  const uint32_t area = g_regs.esp;
  // PARTS takes the item in ecx and the buffer in eax, and returns how many part numbers it wrote.
  g_regs.ecx = item;
  g_regs.eax = area;
  const uint32_t parts = call(PARTS);
  uint16_t part[16];
  // Copied out before esp is restored, because the OWNED calls below may overwrite that stack
  // space.
  for (uint32_t k = 0; k < 16 && k < parts; k++) part[k] = guest_read16(area + 2 * k);
  g_regs.esp = esp;
  if (parts > 16) {
    vxm_log("[QUICK] refused %04X: %u required parts\n", item, parts);
    return;
  }
  bool missing = false;
  // Goes on after a missing part so that the log names each one; nothing is equipped if any is
  // missing.
  for (uint32_t k = 0; k < parts; k++) {
    g_regs.esi = part[k];
    if (call(OWNED) == 0) {
      vxm_log("[QUICK] %04X: its part %04X is not owned\n", item, part[k]);
      missing = true;
    }
  }
  if (missing) return;
  // Slots count from 1 and are 16-bit words from status + 12: slot 3 is at +16.
  const uint32_t slot_at = status() + 12 + 2 * (slot - 1u);
  if (guest_read16(slot_at) == item) {
    sound("confirmation", 5);
    return;
  }
  s_frame.equipping = true;
  call(BEFORE_EQUIP);
  // EQUIP wants the slot counted from 0 in eax and the item on the stack.
  g_regs.eax = slot - 1u;
  const bool accepted = (call(EQUIP, {item}) & 0xFF) != 0;
  call(AFTER_EQUIP, {1});
  s_frame.equipping = false;
  const uint16_t actual = guest_read16(slot_at);
  vxm_log("[QUICK] equipped accepted=%u slot=%u item=%04X actual=%04X\n", accepted ? 1u : 0u, slot - 1u, item,
          actual);
  // The slot is read back, so the confirmation sounds only when the item really landed there.
  if (accepted && actual == item) sound("confirmation", 5);
}

void command(uint16_t item, int32_t category) {
  // A waiting recovery sound is played now, since using another item would overwrite it.
  if (s_frame.sound) {
    sound("recovery", s_frame.sound);
    s_frame.sound = 0;
  }
  // The choice was made from an earlier list, so permission, stock and category are checked again
  // against the game's present state.
  if (!allowed() || inventory_count(item) == 0) {
    vxm_log("[QUICK] refused stale selection %04X\n", item);
    return;
  }
  const uint32_t rec = quick::item_record(item);
  if (!rec) return;
  if (quick::item_category(item, rec) != category) {
    vxm_log("[QUICK] refused %04X: not in category %d\n", item, category);
    return;
  }
  if (category == 4) use(item, rec);
  else equip(item, rec);
}

bool layout_supported() {
  for (const auto& m : LAYOUT_MARKS)
    if (guest_read32(m[0]) != m[1]) return false;
  const uint32_t table = guest_read32(ITEM_TABLE), count = guest_read32(ITEM_COUNT);
  if (table == 0 || count <= 1 || count > 1024) return false;
  // Last test: item 1 must resolve to a record whose slot byte is 1.
  const uint32_t rec = quick::item_record(1);
  return rec != 0 && guest_read8(rec + 13) == 1;
}

bool select_allowed() {
  const char* v = std::getenv("VXM_QUICK_SELECT");
  // Only the exact value 0 blocks opening; unset or anything else allows it.
  return !v || std::strcmp(v, "0") != 0;
}

void frame() {
  Frame& f = s_frame;
  const bool playing = !vxm_movie_active() && quick::play_check();
  if (!playing) f.sound = 0;
  else if (f.sound && now() >= f.sound_at) {
    sound("recovery", f.sound);
    f.sound = 0;
  }
  if (setting(20) == 0) {
    vxm_quick_close();
    // The result is dropped on purpose: a request made while the setting is off must not open the
    // menu later.
    vxm_quick_take_open();
    quick::set_freeze(false);
    return;
  }
  const int32_t steps = vxm_quick_take_navigation();
  if (playing)
    for (int32_t i = 0; i < steps; i++) sound("navigation", 1);
  const bool ok = allowed();
  uint16_t item = 0;
  int32_t category = 0;
  // The command is taken before ok is tested, so a choice made while not allowed is discarded, not
  // kept for a later frame.
  if (vxm_quick_take_command(&item, &category) && ok) {
    // A consumable leaves a frozen menu open for further use; other choices close it first. The
    // freeze itself is lifted only after the command, so allowed() still passes inside it.
    if (category != 4 || !vxm_quick_frozen()) vxm_quick_close();
    if (category > 0) command(item, category);
  }
  if (!vxm_quick_wanted()) quick::set_freeze(false);
  // Checked again because the command may have run game code that ended play.
  if (vxm_movie_active() || !quick::play_check()) {
    vxm_quick_close();
    quick::set_freeze(false);
    return;
  }
  const int32_t request = ok ? vxm_quick_take_open() : 0;
  static vxm_quick_lists lists;  // the guest thread's own; too big for its stack
  // A short refusal is tolerated. With the first at 5000 ms, the menu closes on the first frame
  // later than 6000 ms; one allowed frame restarts the count.
  if (vxm_quick_wanted() && !ok && !quick::frozen_flag()) {
    if (f.not_allowed_since == 0) f.not_allowed_since = now();
    if (now() - f.not_allowed_since > CLOSE_AFTER_MS) {
      vxm_log("[QUICK] closed: the game allows no menu now\n");
      vxm_quick_close();
      f.not_allowed_since = 0;
      return;
    }
  } else {
    f.not_allowed_since = 0;
  }
  if (vxm_quick_wanted()) {
    quick::build_lists(&lists, vxm_quick_category(), ok ? 1 : 0, f.last_used);
    vxm_quick_refresh(&lists);
    quick::set_freeze(vxm_quick_frozen() != 0);
    return;
  }
  if (request == 0 || f.equipping || !select_allowed()) return;
  if (vxm_quick_available() && layout_supported()) {
    quick::build_lists(&lists, request, ok ? 1 : 0, f.last_used);
    vxm_quick_open(&lists);
    quick::set_freeze(vxm_quick_frozen() != 0);
  } else {
    vxm_log("[QUICK] unavailable: unsupported renderer or game layout\n");
  }
}

}  // namespace

bool quick::equipping() { return s_frame.equipping; }

void quick::drop_sound() { s_frame.sound = 0; }

void quick::frame_reset_for_tests() { s_frame = Frame{}; }

extern "C" void sub_00166960(void) {
  RECOMP_ENTRY(0x00166960);
  // frame() calls guest functions that change registers, so the whole set is saved around it.
  const GuestRegs saved = g_regs;
  frame();
  // The game's own work finds its registers and stack as the caller left them.
  g_regs = saved;
  // Tested after frame(), so a menu that opens with the freeze skips the game's check in this same
  // frame. Adding 4 to esp pops the return address, as a normal return would.
  if (quick::frozen_flag()) {
    g_regs.esp += 4;
    return;
  }
  kept_00166960();
}
