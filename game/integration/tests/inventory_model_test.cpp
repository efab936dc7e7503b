// The inventory cheats against a reference model over long random runs:
// cheats 6 to 8 switched at every level, pickups, uses, equip changes,
// another save loaded, the main menu, play chosen and area starts. The model
// knows what the player owns from real pickups and uses alone. On a failure
// the seed and the shortest failing prefix of operations are printed.
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "game/integration/tests/cheats_fixture.h"

namespace {

using namespace cheats;
using testkit::bag_count;

constexpr uint16_t TRIPLES[2][3] = {{0x12B, 0x133, 0x134}, {0x182, 0x0CC, 0x183}};

// Items the player meets: every row's item, the triples' levels, a consumable.
std::vector<uint16_t> pool() {
  std::vector<uint16_t> ids;
  for (const vxm_weapon_row& r : vxm_weapon_rows) {
    ids.push_back(r.id);
    if (r.lower1) ids.push_back(r.lower1);
    if (r.lower2) ids.push_back(r.lower2);
  }
  ids.push_back(0x060);
  return ids;
}

// Items whose count the game lowers when used.
const std::vector<uint16_t> USABLE = {0x001, 0x044, 0x095, 0x0CA, 0x0CE, 0x099,
                                      0x008, 0x165, 0x08E, 0x0E3, 0x02A, 0x060};

uint8_t fixture_capacity(uint16_t id) {
  for (const testkit::ItemDef& d : testkit::default_item_defs())
    if (d.id == id) return d.capacity;
  return 0;
}

int triple_level(uint16_t id, int* triple) {
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 3; ++k)
      if (TRIPLES[t][k] == id) {
        *triple = t;
        return k;
      }
  return -1;
}

uint16_t melee() { return guest_read16(status_block(0) + BLOCK_MELEE); }

class Run {
 public:
  explicit Run(uint32_t seed) : rng_(seed), pool_(pool()) {}

  // Runs `count` operations (every one also checked), then the final check;
  // the failure text, empty when all held.
  std::string go(size_t count) {
    testkit::clear_bag();
    ct::player_in_play();
    for (size_t i = 0; i < count && failure_.empty(); ++i) step(i);
    if (failure_.empty()) check_owned(count);
    return failure_;
  }
  const std::vector<std::string>& ops() const { return ops_; }

 private:
  uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }

  void fail(size_t i, const std::string& why) {
    if (failure_.empty()) failure_ = "after operation " + std::to_string(i) + ": " + why;
  }

  void note(const char* fmt, uint32_t a = 0, uint32_t b = 0) {
    char text[96];
    snprintf(text, sizeof text, fmt, a, b);
    ops_.push_back(text);
  }

  void step(size_t i) {
    ct::advance(pick(700));
    const uint32_t what = pick(100);
    if (what < 8) {
      const uint32_t n = 6 + pick(3), v = n == 6 ? pick(3) : pick(2);
      note("cheat %u = %u", n, v);
      vxm_cheat_set(n, int32_t(v));
    } else if (what < 30) {
      pickup();
    } else if (what < 42) {
      use();
    } else if (what < 50) {
      equip();
    } else if (what < 52) {
      load_save();
    } else if (what < 54) {
      note("main menu shown");
      vxm_cheats_menu_shown();
    } else if (what < 56) {
      note("play chosen");
      vxm_cheats_play_chosen();
    } else if (what < 60) {
      note("area started");
      area_start(i);
    } else if (what < 61) {
      note("check");
      check_owned(i);
    } else {
      ct::frames(1 + int(pick(3)));
    }
  }

  void pickup() {
    const uint16_t id = pool_[pick(uint32_t(pool_.size()))];
    const int32_t n = 1 + int32_t(pick(3));
    note("pick up %03X +%u", id, uint32_t(n));
    if (!ct::item_count(id, n)) fail(ops_.size(), "item count unbalanced");
    const uint32_t cap = fixture_capacity(id);
    owned_[id] = std::min<uint32_t>(owned_[id] + uint32_t(n), cap);
  }

  void use() {
    const uint16_t id = USABLE[pick(uint32_t(USABLE.size()))];
    if (bag_count(id) == 0) return;
    note("use %03X", id);
    ct::item_count(id, -1);
    if (owned_[id]) --owned_[id];
  }

  void equip() {
    std::vector<uint16_t> held;
    for (uint32_t s = 0; s < testkit::BAG_SLOTS; ++s)
      if (guest_read8(testkit::BAG + 4 * s + 2)) held.push_back(guest_read16(testkit::BAG + 4 * s));
    const uint16_t id = held.empty() || pick(4) == 0 ? 0xFFFF : held[pick(uint32_t(held.size()))];
    const uint32_t field = pick(2) ? BLOCK_MELEE : BLOCK_PROJECTILE;
    note(field == BLOCK_MELEE ? "equip melee %03X" : "equip projectile %03X", id);
    guest_write16(status_block(0) + field, id);
  }

  // Another save: a bag the model draws; slots with an earlier session's
  // mark are the cheat's, not the player's.
  void load_save() {
    note("load another save");
    testkit::clear_bag();
    owned_.clear();
    const uint32_t items = pick(12);
    for (uint32_t k = 0; k < items; ++k) {
      const uint16_t id = pool_[pick(uint32_t(pool_.size()))];
      if (bag_count(id)) continue;
      const uint32_t cap = std::max<uint32_t>(fixture_capacity(id), 1);
      const uint8_t count = uint8_t(1 + pick(cap));
      uint8_t mark = 0;
      if (pick(5) == 0) {
        mark = uint8_t(0x80 | pick(128));
        if (mark == vxm_cheat_mark) mark = 0;
      }
      testkit::put_bag_slot(k, id, count, mark);
      if (!mark) owned_[id] = count;
      char slot[32];
      snprintf(slot, sizeof slot, " %03X x%u%s", id, unsigned(count), mark ? " marked" : "");
      ops_.back() += slot;
    }
    guest_write16(status_block(0) + BLOCK_MELEE, 0xFFFF);
    guest_write16(status_block(0) + BLOCK_PROJECTILE, 0xFFFF);
  }

  void area_start(size_t i) {
    vxm_cheats_area_started();
    const uint16_t word = guest_read16(0x005895BA);
    // Below the highest level in the bag, only the item the equipped-item
    // word names and the melee weapon in hand may stay.
    for (const auto& triple : TRIPLES) {
      int top = 2;
      while (top >= 0 && bag_count(triple[top]) == 0) --top;
      for (int k = 0; k < top; ++k)
        if (bag_count(triple[k]) && triple[k] != word && triple[k] != melee())
          fail(i, "two levels of a weapon after an area start: " + ct::bag_text());
    }
  }

  // Every giving cheat off, nothing in hand, the pass run until no row is
  // active: what the player owns is in the bag.
  void check_owned(size_t i) {
    for (uint32_t n : {6u, 7u, 8u}) vxm_cheat_set(n, 0);
    guest_write16(status_block(0) + BLOCK_MELEE, 0xFFFF);
    guest_write16(status_block(0) + BLOCK_PROJECTILE, 0xFFFF);
    guest_write16(status_block(0) + BLOCK_ARMLET, 0xFFFF);
    const vxm_cheat_session& s = vxm_cheat_session_state;
    if (!s.play || s.fresh) {
      vxm_cheats_play_chosen();
      vxm_cheats_area_started();
      ct::advance(3000);
    }
    bool active = true;
    for (int f = 0; f < 8 && active; ++f) {
      ct::frames(1);
      active = false;
      for (const vxm_weapon_entry& e : vxm_weapon_record) active = active || e.active;
    }
    if (active) return fail(i, "rows still active with every cheat off");
    for (const auto& [id, count] : owned_) {
      if (count == 0) continue;
      int t = 0;
      const int k = triple_level(id, &t);
      bool ok = bag_count(id) >= count;
      if (!ok && k >= 0)
        for (int up = k; up < 3 && !ok; ++up) ok = bag_count(TRIPLES[t][up]) != 0;
      if (!ok) {
        char text[64];
        snprintf(text, sizeof text, "owns %03X x%u; bag: ", id, count);
        return fail(i, text + ct::bag_text());
      }
    }
  }

  std::mt19937 rng_;
  std::vector<uint16_t> pool_;
  std::map<uint16_t, uint32_t> owned_;
  std::vector<std::string> ops_;
  std::string failure_;
};

class InventoryModel : public ct::CheatTest, public ::testing::WithParamInterface<uint32_t> {};

// Starting over for every prefix: the same seed makes the same operations.
std::string run_prefix(uint32_t seed, size_t count, std::vector<std::string>* ops) {
  vxm_cheats_switches_reset_for_tests();
  vxm_weapons_reset_for_tests();
  testkit::write_item_defs(testkit::default_item_defs());
  ct::set_now(100000);
  Run run(seed);
  const std::string failure = run.go(count);
  if (ops) *ops = run.ops();
  return failure;
}

TEST_P(InventoryModel, OwnedItemsSurviveTheCheats) {
  const uint32_t seed = GetParam();
  constexpr size_t OPERATIONS = 10000;
  const std::string failure = run_prefix(seed, OPERATIONS, nullptr);
  if (failure.empty()) return;
  // The shortest failing prefix (bisected; failures stay once they appear).
  size_t lo = 0, hi = OPERATIONS;
  while (lo + 1 < hi) {
    const size_t mid = (lo + hi) / 2;
    if (run_prefix(seed, mid, nullptr).empty()) lo = mid;
    else hi = mid;
  }
  std::vector<std::string> ops;
  const std::string shortest = run_prefix(seed, hi, &ops);
  std::string text;
  for (size_t i = 0; i < ops.size(); ++i) text += std::to_string(i) + ": " + ops[i] + "\n";
  ADD_FAILURE() << "seed " << seed << ", " << hi << " operations: " << shortest << "\n" << text;
}

INSTANTIATE_TEST_SUITE_P(Seeds, InventoryModel, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
