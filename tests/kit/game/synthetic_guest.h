// Test kit: a synthetic guest for the game layers. Guest memory is the
// kernel's real layout of a synthetic executable whose code section spans
// the game addresses the tests call, with the real guest heap; game functions
// are reached through the real lookup chain, whose dispatch table each test
// binary generates (gen_dispatch.py, vxm_game_dispatch in CMake) with rows
// for fakes and for the game layer's own sub_ functions.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <vector>

#include "runtime/recomp.h"
#include "tests/kit/layout.h"

namespace testkit {

// What one call of a fake saw.
struct FakeCall {
  uint32_t eax, ecx, edx, ebx, esi, edi, esp;
  uint32_t ret;       // the return address at [esp]
  uint32_t args[8];   // [esp + 4] on
};

// A game function stood in for: records every call, runs its body (which
// sets outputs in g_regs and guest memory) and removes the return address
// and `pops` bytes of arguments, as ret n.
struct Fake {
  uint32_t pops = 0;
  std::function<void(const FakeCall&)> body;
  std::vector<FakeCall> calls;
};

// The fakes of the running test, by address; a row without one records
// nothing and returns eax 0 with ret 0.
std::map<uint32_t, Fake>& fakes();
// Called by the generated rows.
void fake_enter(uint32_t va);
// The first argument of each call of the fake at va, in order; its calls
// are forgotten.
std::vector<uint32_t> take_first_args(uint32_t va);

// Game addresses the synthetic executable's code section spans.
enum : uint32_t { GAME_CODE_LO = 0x00011000, GAME_CODE_HI = 0x00400000 };

// One test's guest: a real layout, a 64 KiB guest stack on the guest heap,
// the flat dispatch built, no fakes.
class SyntheticGuest {
 public:
  SyntheticGuest();
  ~SyntheticGuest();
  SyntheticGuest(const SyntheticGuest&) = delete;
  SyntheticGuest& operator=(const SyntheticGuest&) = delete;
  bool ok() const { return ok_; }
  uint32_t stack_top() const { return stack_top_; }

 private:
  Layout layout_;
  bool ok_ = false;
  uint32_t stack_top_ = 0;
};

struct Regs {
  uint32_t eax = 0, ecx = 0, edx = 0, ebx = 0, esi = 0, edi = 0;
};
struct ExpectRegs {
  std::optional<uint32_t> eax = {}, ecx = {}, edx = {}, ebx = {}, esi = {}, edi = {};
};

constexpr uint32_t CALLER_RETURN = 0x00ABCDE0;

// Calls fn as translated code does: the arguments (first nearest the return
// address) and CALLER_RETURN pushed, the registers set. Then checks the named
// registers and that the callee removed exactly its return address and
// `pops` bytes.
::testing::AssertionResult call_sub(recomp_func_t fn, std::initializer_list<uint32_t> args, uint32_t pops,
                                    const Regs& in, const ExpectRegs& out = {});

uint32_t f32_bits(float f);
float bits_f32(uint32_t u);
float guest_f32(uint32_t va);
void put_guest_f32(uint32_t va, float f);

// ---- The game's shared layouts ----------------------------------------------------

enum : uint32_t {
  BAG = 0x005891D0,              // 128 slots of {u16 id, u8 count, u8 mark}
  BAG_SLOTS = 128,
  INVENTORY_CHANGED = 0x007F1A94,  // 24 bytes, set to 1 on every change
  INVENTORY_CHANGED_BYTES = 24,
  STATUS_BLOCKS = 0x0058A3A0,    // 0x210 bytes per character slot
  STATUS_BLOCK_BYTES = 0x210,
  CHARACTERS = 0x004B4E50,       // 64 records of 10,240 bytes, the player's first
  CHARACTER_BYTES = 10240,
  CHARACTER_COUNT = 64,
};

void put_bag_slot(uint32_t slot, uint16_t id, uint8_t count, uint8_t mark = 0);
// Every slot free (id 0xFFFF, count 0).
void clear_bag();
void set_inventory_changed(uint8_t value);
// True when all 24 bytes hold value.
bool inventory_changed_all(uint8_t value);
uint32_t status_block(uint32_t slot);
uint32_t character_record(uint32_t index);

}  // namespace testkit
