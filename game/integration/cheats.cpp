// The cheat switches, the status fills of the frame tick, one hit kill and
// the golden-scarab reward rule; and the bag and item-definition access the
// cheat units share.
#include <atomic>
#include <cstdlib>

#include "game/integration/cheats_private.h"
#include "game/integration/game.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t CHEAT_COUNT = 10;
constexpr uint32_t ALL_WEAPONS = 6;
// As logged.
constexpr const char* NAMES[CHEAT_COUNT] = {
    "infinite health", "infinite ninpo", "infinite essence",      "golden scarabs", "infinite items",
    "infinite projectiles", "all weapons", "all armlets", "all technique scrolls", "one hit kill",
};

// Written by the settings code on any thread, read by the guest thread.
std::atomic<uint32_t> s_switches[CHEAT_COUNT];

constexpr uint32_t ESSENCE = 0x00589570;
constexpr uint32_t ESSENCE_FULL = 99999;
constexpr uint32_t SCARABS_HANDED_IN = 0x00589574;
constexpr uint16_t SCARAB = 0x059;
constexpr uint32_t SCARABS_ALL = 50;
constexpr uint32_t RECORD_ID = 0x2774;
constexpr uint32_t TARGET_SHOWN = 0x00D7D2B0;
constexpr uint32_t TARGET_ID = 0x00D7D2B2;
constexpr uint32_t TARGET_HEALTH = 0x00D7D2B6;
constexpr uint32_t REWARD_LEVEL = 0x00DB9AC6;

constexpr uint32_t DEF_TABLE = 0x00DB98E4;
constexpr uint32_t DEF_COUNT = 0x00DB5E24;
constexpr uint32_t DEF_MAX_COUNT = 1024;
constexpr int32_t DEF_MAX_OFFSET = 0x7FFFBF;
constexpr uint32_t DEF_BYTES = 37;

// Guest thread only; once-read switches here so that a test can reset them.
struct State {
  bool env_read = false;
  bool cheat_log = false;
  bool first_frame_done = false;
  bool health_logged = false;
};
State s;

void read_env() {
  if (s.env_read) return;
  s.env_read = true;
  s.cheat_log = vxm_env_set("VXM_CHEAT_LOG");
}

// Weapons clamp to 0..2, so -3 stores 0 and 7 stores 2; for the other switches a non-zero value,
// even -1, stores 1.
void store(uint32_t n, int32_t value) {
  uint32_t v;
  if (n == ALL_WEAPONS) v = value < 0 ? 0 : (value >= 2 ? 2 : uint32_t(value));
  else v = value != 0 ? 1 : 0;
  s_switches[n].store(v, std::memory_order_relaxed);
}

// The position in the text is the cheat number: "0001" clears switches 0 to 2, sets 3 and leaves 4
// and up as they were. A '2' counts only at the weapons position; other characters store 0.
void apply_env_cheats() {
  const char* text = getenv("VXM_CHEATS");
  if (!text) return;
  for (uint32_t k = 0; k < CHEAT_COUNT && text[k]; ++k) {
    const char c = text[k];
    store(k, c == '1' ? 1 : (k == ALL_WEAPONS && c == '2' ? 2 : 0));
  }
}

using cheats::PLAYER_MAX_HEALTH;

void fill_health() {
  using namespace cheats;
  const uint32_t block = status_block(0);
  const uint16_t max = guest_read16(block + BLOCK_MAX_HEALTH);
  // Read as signed, so zero and values from 0x8000 up both mean there is no usable maximum, and
  // nothing is written.
  if (int16_t(max) <= 0) return;
  bool changed = false;
  for (uint32_t k = 0; k < GAUGE_COUNT; ++k) {
    const uint16_t top = guest_read16(block + BLOCK_MAX_GAUGES + 2 * k);
    // Gauges already at their top are skipped too, so changed stays false on a frame that has
    // nothing to fill.
    if (top == 0 || top == GAUGE_UNUSED || top == guest_read16(block + BLOCK_GAUGES + 2 * k)) continue;
    guest_write16(block + BLOCK_GAUGES + 2 * k, top);
    changed = true;
  }
  if (guest_read16(block + BLOCK_HEALTH) != max) {
    guest_write16(block + BLOCK_HEALTH, max);
    changed = true;
  }
  if (!changed) return;
  set_inventory_changed();
  if (!s.health_logged && s.cheat_log) vxm_log("[CHEAT] health filled\n");
  // Set even with logging off; the fill is reported at most once until a reset.
  s.health_logged = true;
}

void fill_ninpo() {
  using namespace cheats;
  const uint32_t block = status_block(0);
  const uint16_t max = guest_read16(block + BLOCK_MAX_NINPO);
  if (int16_t(max) <= 0 || guest_read16(block + BLOCK_NINPO) >= max) return;
  guest_write16(block + BLOCK_NINPO, max);
  set_inventory_changed();
}

void fill_essence() {
  // Only raises the value: 99999 or more is left alone.
  if (guest_read32(ESSENCE) > ESSENCE_FULL - 1) return;
  guest_write32(ESSENCE, ESSENCE_FULL);
  cheats::set_inventory_changed();
}

// Keeps handed-in plus held scarabs at 50 or more: with 12 handed in, want is 38. Since want is at
// most 50, it fits the one-byte count.
void fill_scarabs() {
  using namespace cheats;
  const uint32_t handed_in = guest_read32(SCARABS_HANDED_IN);
  if (handed_in >= SCARABS_ALL || guest_read16(PLAYER_MAX_HEALTH) == 0) return;
  const uint32_t want = SCARABS_ALL - handed_in;
  Slot scarabs, free;
  for (uint32_t i = 0; i < BAG_SLOTS; ++i) {
    const Slot slot = read_slot(i);
    // A scarab entry with count 0 fails this test and may serve as the free slot. The first free
    // slot is kept, but the last scarab slot wins.
    if (slot.id == SCARAB && slot.count != 0) scarabs = slot;
    else if (!free && (slot.count == 0 || slot.id == NO_ITEM)) free = slot;
  }
  // Having enough already returns before any write, so the inventory is not marked changed every
  // frame.
  if (scarabs && scarabs.count >= want) return;
  const Slot& into = scarabs ? scarabs : free;
  if (!into) return;
  write_slot(into, SCARAB, uint8_t(want));
  if (s.cheat_log) vxm_log("[CHEAT] golden scarabs: %u held (%u brought)\n", want, handed_in);
}

}  // namespace

namespace cheats {

void set_inventory_changed() {
  for (uint32_t i = 0; i < INVENTORY_CHANGED_BYTES; ++i) guest_write8(INVENTORY_CHANGED + i, 1);
}

Slot read_slot(uint32_t i) {
  Slot slot;
  slot.at = bag_slot(i);
  slot.id = guest_read16(slot.at);
  slot.count = guest_read8(slot.at + 2);
  slot.mark = guest_read8(slot.at + 3);
  return slot;
}

// An id left behind with count 0 does not match. With no match the result is a default Slot, which
// tests false.
Slot find(uint16_t id) {
  for (uint32_t i = 0; i < BAG_SLOTS; ++i) {
    const Slot slot = read_slot(i);
    if (slot.id == id && slot.count != 0) return slot;
  }
  return {};
}

Slot free_slot() {
  for (uint32_t i = 0; i < BAG_SLOTS; ++i) {
    const Slot slot = read_slot(i);
    if (slot.count == 0 || slot.id == NO_ITEM) return slot;
  }
  return {};
}

// Leaves the mark byte at offset 3 as it was; use write_mark or clear_slot to change it.
void write_slot(const Slot& slot, uint16_t id, uint8_t count) {
  guest_write16(slot.at, id);
  guest_write8(slot.at + 2, count);
  set_inventory_changed();
}

void write_mark(const Slot& slot, uint8_t mark) {
  guest_write8(slot.at + 3, mark);
  set_inventory_changed();
}

void clear_slot(const Slot& slot) {
  guest_write16(slot.at, NO_ITEM);
  guest_write8(slot.at + 2, 0);
  guest_write8(slot.at + 3, 0);
  set_inventory_changed();
}

// A count above 1024 is taken as a table that cannot be used.
bool definitions_usable() {
  return guest_read32(DEF_TABLE) != 0 && guest_read32(DEF_COUNT) <= DEF_MAX_COUNT;
}

// A table or entry outside guest memory counts as missing rather than
// faulting the host.
Definition definition(uint16_t id) {
  // Every early return hands back this zeroed record, so callers can tell a missing definition by
  // at being 0.
  Definition d{};
  const uint32_t table = guest_read32(DEF_TABLE);
  if (!definitions_usable() || id >= guest_read32(DEF_COUNT)) return d;
  if (!xbox_guest_fits(table + 4u * id, 4)) return d;
  // Entries are offsets from the table's own start. With the table at 0x1000, id 3 is read from
  // 0x100C, and an offset of 0x200 there puts the record at 0x1200.
  const int32_t offset = int32_t(guest_read32(table + 4u * id));
  if (offset < 1 || offset > DEF_MAX_OFFSET) return d;
  const uint32_t at = table + uint32_t(offset);
  // The 32-bit sum above can wrap to 0, which would look like a missing definition.
  if (at == 0 || !xbox_guest_fits(at, DEF_BYTES)) return d;
  d.at = at;
  d.kind = guest_read8(at + 12);
  d.cls = guest_read8(at + 13);
  d.subkind = guest_read16(at + 24);
  d.type = guest_read8(at + 29);
  d.level = guest_read8(at + 30);
  d.capacity = guest_read8(at + DEF_CAPACITY);
  return d;
}

bool cheat_log() {
  read_env();
  return s.cheat_log;
}

}  // namespace cheats

uint32_t vxm_cheat(uint32_t n) { return n < CHEAT_COUNT ? s_switches[n].load(std::memory_order_relaxed) : 0; }

void vxm_cheat_set(uint32_t n, int32_t value) {
  if (n >= CHEAT_COUNT) return;
  store(n, value);
  // Reads the stored value back, so the log shows the clamped result: asking for 7 on weapons logs
  // "max level".
  const uint32_t v = vxm_cheat(n);
  const char* word = v == 0 ? "off" : (n != ALL_WEAPONS ? "on" : (v == 1 ? "level 1" : "max level"));
  vxm_log("[CHEAT] %s %s\n", NAMES[n], word);
}

// VXM_CHEATS is applied on the first frame only, so it overrides earlier vxm_cheat_set calls for
// the positions it covers, while later calls win. The fills then run on each frame, topping up
// whatever was spent since the last.
void vxm_cheat_frame(void) {
  read_env();
  if (!s.first_frame_done) {
    s.first_frame_done = true;
    apply_env_cheats();
  }
  if (vxm_cheat(0)) fill_health();
  if (vxm_cheat(1)) fill_ninpo();
  if (vxm_cheat(2)) fill_essence();
  if (vxm_cheat(3)) fill_scarabs();
}

// Level 0 qualifies regardless. With a reward level of 3, an entry of level 5 qualifies only while
// the golden scarabs cheat is on.
int32_t vxm_scarab_reward_qualifies(uint32_t entry) {
  const uint8_t level = guest_read8(entry + 3);
  return level == 0 || level <= guest_read8(REWARD_LEVEL) || vxm_cheat(3) != 0 ? 1 : 0;
}

// One hit kill: around the game's hit routine, whose first stack argument is
// the character record. The kept body removes its own return address (and
// arguments), so the result is adjusted after it without touching esp.
extern "C" void kept_001E1680(void);
extern "C" void sub_001E1680(void) {
  RECOMP_ENTRY(0x001E1680);
  using namespace cheats;
  // At entry esp points at the return address, so the first argument is 4 above it. It has to be
  // read now, because the kept body pops both.
  const uint32_t record = guest_read32(g_regs.esp + 4);
  // A pointer whose record is not mapped goes to the game's routine untouched
  // rather than faulting the host here.
  const bool candidate = vxm_cheat(9) && record != CHARACTERS && xbox_guest_fits(record, RECORD_SLOT + 1) &&
                         guest_read8(record + RECORD_SLOT) != 0;
  // Slot 0, whose block fill_health refills, is not a candidate and takes the plain path. Either
  // path runs the kept routine exactly once.
  if (!candidate) return kept_001E1680();
  const uint8_t slot = guest_read8(record + RECORD_SLOT);
  const uint32_t block = status_block(slot);
  // Health is sampled on both sides of the kept routine to see whether the hit did damage: 80 to
  // 65 is finished off, while 80 to 80, or a start of 0, is left as the game made it.
  const uint16_t before = guest_read16(block + BLOCK_HEALTH);
  kept_001E1680();
  const uint16_t after = guest_read16(block + BLOCK_HEALTH);
  if (before == 0 || after >= before) return;
  // Unused gauges keep their marker value; writing 0 would turn them into empty gauges.
  for (uint32_t k = 0; k < GAUGE_COUNT; ++k)
    if (guest_read16(block + BLOCK_GAUGES + 2 * k) != GAUGE_UNUSED) guest_write16(block + BLOCK_GAUGES + 2 * k, 0);
  guest_write16(block + BLOCK_HEALTH, 0);
  set_inventory_changed();
  // The displayed target has its own copy of the health. It is cleared only if it has this
  // record's id and the health the routine left, so the test uses after, not the block's new 0.
  if (guest_read8(TARGET_SHOWN) != 0 && guest_read16(TARGET_ID) == guest_read16(record + RECORD_ID) &&
      guest_read16(TARGET_HEALTH) == after)
    guest_write16(TARGET_HEALTH, 0);
  // Only the low byte of the result becomes 1; the upper 24 bits stay as the routine returned
  // them.
  g_regs.eax = (g_regs.eax & 0xFFFFFF00u) | 1;
  if (cheat_log()) vxm_log("[CHEAT] one hit: block %u %u -> 0\n", unsigned(slot), unsigned(before));
}

void vxm_cheats_switches_reset_for_tests(void) {
  for (auto& sw : s_switches) sw.store(0, std::memory_order_relaxed);
  // Also clears env_read and first_frame_done, so the next frame reads both environment variables
  // again.
  s = State{};
}
