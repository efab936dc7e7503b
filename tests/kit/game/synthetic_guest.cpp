// Test kit: the synthetic guest, the fakes behind the generated dispatch rows,
// the call helper and the writers of the game's shared layouts.
#include "tests/kit/game/synthetic_guest.h"

#include <cstdio>
#include <cstring>

#include "kernel/memory.h"

namespace testkit {

namespace {

// Like layout_spec, but the code section spans 0x3EF000 bytes, so that the game addresses the
// tests call fall inside it.
XbeSpec game_spec() {
  XbeSpec spec;
  spec.title_id = 0x4B560051;
  spec.title = "Game layers";
  spec.entry = GAME_CODE_LO;
  spec.thunks = {0x80000001};
  // This lies within the 0x200 bytes of data given to .data below.
  spec.thunk_va = GAME_CODE_HI + 0x100;
  XbeSectionSpec text{".text", GAME_CODE_LO, GAME_CODE_HI - GAME_CODE_LO, XBE_SECTION_EXEC, {}};
  // 0xC3 is the x86 ret instruction; just the first 16 bytes of the section are given contents.
  text.data.assign(0x10, 0xC3);
  XbeSectionSpec data{".data", GAME_CODE_HI, 0x1000, XBE_SECTION_WRITABLE, {}};
  data.data.assign(0x200, 0);
  spec.sections = {text, data};
  return spec;
}

}  // namespace

std::map<uint32_t, Fake>& fakes() {
  static std::map<uint32_t, Fake> f;
  return f;
}

// Looking up an address without a fake adds an empty one. From then on fake_enter records its
// calls and leaves eax as it was instead of zeroing it.
std::vector<uint32_t> take_first_args(uint32_t va) {
  std::vector<uint32_t> out;
  for (const FakeCall& c : fakes()[va].calls) out.push_back(c.args[0]);
  fakes()[va].calls.clear();
  return out;
}

void fake_enter(uint32_t va) {
  FakeCall call{};
  call.eax = g_regs.eax;
  call.ecx = g_regs.ecx;
  call.edx = g_regs.edx;
  call.ebx = g_regs.ebx;
  call.esi = g_regs.esi;
  call.edi = g_regs.edi;
  call.esp = g_regs.esp;
  call.ret = guest_read32(g_regs.esp);
  // Eight words are read however many were passed, so the later ones may be the caller's own stack
  // contents.
  for (uint32_t i = 0; i < 8; ++i) call.args[i] = guest_read32(g_regs.esp + 4 + 4 * i);
  auto it = fakes().find(va);
  if (it == fakes().end()) {
    g_regs.eax = 0;
    g_regs.esp += 4;
    return;
  }
  // The reference stays valid if the body adds other fakes, since std::map does not move its
  // elements.
  Fake& fake = it->second;
  // Recorded before the body runs, so the body finds its own call last in the list.
  fake.calls.push_back(call);
  if (fake.body) fake.body(call);
  // Worked out from the esp at entry, so a body's own change to esp has no effect. With pops = 8,
  // esp rises by 12.
  g_regs.esp = call.esp + 4 + fake.pops;
}

// Any step that fails returns early and leaves ok_ false, so a test has to check ok() before using
// the guest.
SyntheticGuest::SyntheticGuest() : layout_(game_spec()) {
  fakes().clear();
  if (!layout_.ok()) return;
  const uint32_t stack = xbox_HeapAlloc(0x10000, 16);
  if (!stack || !recomp_dispatch_init()) return;
  // The 64 bytes above the first esp keep fake_enter's reads, which end at esp + 36, inside the
  // stack block.
  stack_top_ = stack + 0x10000 - 64;
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = stack_top_;
  ok_ = g_xbox_code_lo == GAME_CODE_LO && g_xbox_code_hi >= GAME_CODE_HI;
}

// The map outlives the guest, so it is emptied here to drop bodies that may refer to a finished
// test's locals.
SyntheticGuest::~SyntheticGuest() { fakes().clear(); }

::testing::AssertionResult call_sub(recomp_func_t fn, std::initializer_list<uint32_t> args, uint32_t pops,
                                    const Regs& in, const ExpectRegs& out) {
  const uint32_t top = g_regs.esp;
  // Pushed last to first. For {1, 2} the 2 goes first, then 1, then CALLER_RETURN, which leaves
  // esp at top - 12.
  for (auto it = std::rbegin(args); it != std::rend(args); ++it) recomp_push32(*it);
  recomp_push32(CALLER_RETURN);
  const uint32_t at_call = g_regs.esp;
  g_regs.eax = in.eax;
  g_regs.ecx = in.ecx;
  g_regs.edx = in.edx;
  g_regs.ebx = in.ebx;
  g_regs.esi = in.esi;
  g_regs.edi = in.edi;
  fn();
  const uint32_t esp = g_regs.esp;
  // Restored even when the callee left esp wrong, so one failure does not shift the next call's
  // stack.
  g_regs.esp = top;
  ::testing::AssertionResult r = ::testing::AssertionSuccess();
  bool failed = false;
  // The first problem turns the result into a failure and later ones append to it, so one message
  // lists them all.
  auto fail = [&]() -> ::testing::AssertionResult& {
    if (!failed) r = ::testing::AssertionFailure();
    failed = true;
    return r;
  };
  if (esp != at_call + 4 + pops)
    fail() << "esp moved by " << int64_t(esp) - int64_t(at_call) << " bytes, expected " << 4 + pops << "; ";
  const struct {
    const char* name;
    const std::optional<uint32_t>& want;
    uint32_t got;
  } regs[] = {{"eax", out.eax, g_regs.eax}, {"ecx", out.ecx, g_regs.ecx}, {"edx", out.edx, g_regs.edx},
              {"ebx", out.ebx, g_regs.ebx}, {"esi", out.esi, g_regs.esi}, {"edi", out.edi, g_regs.edi}};
  for (const auto& reg : regs) {
    // A register the test did not name is not checked.
    if (!reg.want || *reg.want == reg.got) continue;
    char text[64];
    snprintf(text, sizeof text, "%s %08X, expected %08X; ", reg.name, reg.got, *reg.want);
    fail() << text;
  }
  return r;
}

// Copies the bits without converting the value: 1.0f gives 0x3F800000.
uint32_t f32_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

float bits_f32(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

float guest_f32(uint32_t va) { return bits_f32(guest_read32(va)); }
void put_guest_f32(uint32_t va, float f) { guest_write32(va, f32_bits(f)); }

void put_bag_slot(uint32_t slot, uint16_t id, uint8_t count, uint8_t mark) {
  const uint32_t at = BAG + 4 * slot;
  guest_write16(at, id);
  guest_write8(at + 2, count);
  guest_write8(at + 3, mark);
}

void clear_bag() {
  for (uint32_t i = 0; i < BAG_SLOTS; ++i) put_bag_slot(i, 0xFFFF, 0);
}

void set_inventory_changed(uint8_t value) { std::memset(guest_ptr(INVENTORY_CHANGED), value, INVENTORY_CHANGED_BYTES); }

bool inventory_changed_all(uint8_t value) {
  for (uint32_t i = 0; i < INVENTORY_CHANGED_BYTES; ++i)
    if (guest_read8(INVENTORY_CHANGED + i) != value) return false;
  return true;
}

// The slot is not range-checked. Slot 2 lies 0x420 bytes on, at 0x0058A7C0.
uint32_t status_block(uint32_t slot) { return STATUS_BLOCKS + STATUS_BLOCK_BYTES * slot; }
uint32_t character_record(uint32_t index) { return CHARACTERS + CHARACTER_BYTES * index; }

}  // namespace testkit
