// Exports carried out by their bridges directly on guest memory: fills,
// copies and compares, 64-bit multiply and divide, byte swaps, interlocked
// words and the interlocked doubly linked guest lists.
//
// A length that would run past mapped guest memory is refused (reported once
// per export) instead of touching host memory beyond the guest's.
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/services_private.h"

namespace {

// Shared body of the zeroing bridges. A null va or a refused range leaves memory untouched, and
// eax becomes 0 either way, so the guest gets no sign of a refusal.
void zero_record(uint32_t va, uint32_t length, const char* name) {
  if (va && xbox_buffer_ok(name, va, length)) memset(guest_ptr(va), 0, length);
  g_regs.eax = 0;
}

void copy_units(uint32_t unit, const char* name) {
  // The source comes first here and the destination second, the reverse of xbox_bridge_MoveMemory.
  const uint32_t from = xbox_arg(0), to = xbox_arg(1);
  // Multiplied in 64 bits so that a huge count can't wrap: 0x40000001 units of 4 bytes make
  // 0x100000004, which the limit below rejects, where a 32-bit product would be 4 and pass.
  const uint64_t bytes = uint64_t(xbox_arg(2)) * unit;
  if (from && to && bytes <= 0xFFFFFFFFu && xbox_buffer_ok(name, from, uint32_t(bytes)) &&
      xbox_buffer_ok(name, to, uint32_t(bytes)))
    memmove(guest_ptr(to), guest_ptr(from), size_t(bytes));
  g_regs.eax = 0;
}

// Hands back a 64-bit result as 32-bit x86 code expects it: 0x0000000100000002 leaves 2 in eax and
// 1 in edx.
void set_result64(uint64_t v) {
  g_regs.eax = uint32_t(v);
  g_regs.edx = uint32_t(v >> 32);
}

// The 64-bit word at va plus `amount`; the old value. Atomic when the host
// address is 8-byte aligned, two plain stores otherwise.
uint64_t add64(uint32_t va, uint64_t amount) {
  uint8_t* p = guest_ptr(va);
  // The host pointer is tested, not va, because the atomic builtin depends on the alignment of the
  // address it is really given.
  if ((reinterpret_cast<uintptr_t>(p) & 7) == 0)
    return __atomic_fetch_add(reinterpret_cast<uint64_t*>(p), amount, __ATOMIC_SEQ_CST);
  const uint64_t old = guest_read64(va);
  const uint64_t sum = old + amount;
  // The carry is already in sum, so the halves can be stored separately: 0x00000000FFFFFFFF plus 1
  // stores 0 here and 1 in the upper word.
  guest_write32(va, uint32_t(sum));
  guest_write32(va + 4, uint32_t(sum >> 32));
  return old;
}

// Host pointer for the 32-bit atomic builtins. It does no checking itself; callers reject a zero
// guest address first.
uint32_t* word(uint32_t va) { return reinterpret_cast<uint32_t*>(guest_ptr(va)); }

}  // namespace

void xbox_bridge_Zero24(void) { zero_record(xbox_arg(0), 24, "zero 24 bytes"); }
void xbox_bridge_Zero16(void) { zero_record(xbox_arg(0), 16, "zero 16 bytes"); }
void xbox_bridge_Zero128(void) { zero_record(xbox_arg(0), 128, "zero 128 bytes"); }
void xbox_bridge_Zero716(void) { zero_record(xbox_arg(0), 716, "zero 716 bytes"); }

void xbox_bridge_ZeroTwoWords(void) {
  // The two pointers are handled independently: a null first one doesn't keep the second word from
  // being zeroed.
  zero_record(xbox_arg(0), 4, "zero two words");
  zero_record(xbox_arg(1), 4, "zero two words");
}

void xbox_bridge_ZeroMemory(void) {
  const uint32_t length = xbox_arg(1);
  if (length) zero_record(xbox_arg(0), length, "RtlZeroMemory");
  g_regs.eax = 0;
}

void xbox_bridge_FillMemory(void) {
  const uint32_t va = xbox_arg(0), length = xbox_arg(1);
  // Only the low byte of the third argument is used, so 0x1234 fills with 0x34.
  if (va && length && xbox_buffer_ok("RtlFillMemory", va, length)) memset(guest_ptr(va), int(xbox_arg(2) & 0xFF), length);
  g_regs.eax = 0;
}

void xbox_bridge_FillMemoryUlong(void) {
  // The byte length is rounded down to whole words: 10 bytes give 2 words, and the last 2 bytes
  // keep their content.
  const uint32_t va = xbox_arg(0), words = xbox_arg(1) / 4, pattern = xbox_arg(2);
  if (va == 0) return;  // eax stays as it was
  if (xbox_buffer_ok("RtlFillMemoryUlong", va, words * 4))
    for (uint32_t i = 0; i < words; ++i) guest_write32(va + 4 * i, pattern);
  g_regs.eax = 0;
}

void xbox_bridge_MoveMemory(void) {
  const uint32_t to = xbox_arg(0), from = xbox_arg(1), length = xbox_arg(2);
  // Both ranges are checked before any byte moves, so a refused copy is never partial. memmove
  // keeps overlapping ranges correct.
  if (to && from && length && xbox_buffer_ok("RtlMoveMemory", to, length) &&
      xbox_buffer_ok("RtlMoveMemory", from, length))
    memmove(guest_ptr(to), guest_ptr(from), length);
  g_regs.eax = 0;
}

void xbox_bridge_CopyBytes(void) { copy_units(1, "copy bytes"); }
void xbox_bridge_CopyUshorts(void) { copy_units(2, "copy 16-bit units"); }
void xbox_bridge_CopyUlongs(void) { copy_units(4, "copy 32-bit units"); }

void xbox_bridge_CompareMemory(void) {
  const uint32_t a = xbox_arg(0), b = xbox_arg(1), length = xbox_arg(2);
  // Counts the equal leading bytes instead of giving an order as memcmp does: "abcd" against
  // "abxd" gives 2. A null or refused buffer gives 0, the same as a difference in the first byte.
  uint32_t same = 0;
  if (a && b && xbox_buffer_ok("RtlCompareMemory", a, length) && xbox_buffer_ok("RtlCompareMemory", b, length))
    while (same < length && guest_read8(a + same) == guest_read8(b + same)) ++same;
  g_regs.eax = same;
}

void xbox_bridge_CompareMemoryUlong(void) {
  // Dropping the low two bits keeps the loop on whole words: a length of 11 compares 8 bytes. The
  // result is in bytes, so it is a multiple of 4.
  const uint32_t va = xbox_arg(0), length = xbox_arg(1) & ~3u, pattern = xbox_arg(2);
  uint32_t same = 0;
  if (va && xbox_buffer_ok("RtlCompareMemoryUlong", va, length))
    while (same < length && guest_read32(va + same) == pattern) same += 4;
  g_regs.eax = same;
}

void xbox_bridge_Uswap32(void) { g_regs.eax = __builtin_bswap32(xbox_arg(0)); }
// The upper half of the argument is dropped and that of eax is cleared: 0xABCD1234 gives
// 0x00003412.
void xbox_bridge_Uswap16(void) { g_regs.eax = __builtin_bswap16(uint16_t(xbox_arg(0))); }

void xbox_bridge_Multiply64(void) {
  const uint64_t a = uint64_t(xbox_arg(1)) << 32 | xbox_arg(0);
  // Sign-extended, so 0xFFFFFFFF multiplies by -1. The product is taken unsigned because its low
  // 64 bits are the same and wrapping is well defined.
  const uint64_t b = uint64_t(int64_t(int32_t(xbox_arg(2))));
  set_result64(a * b);
}

void xbox_bridge_Divide64(void) {
  const uint64_t a = uint64_t(xbox_arg(1)) << 32 | xbox_arg(0);
  const uint32_t divisor = xbox_arg(2), remainder = xbox_arg(3);
  // A zero divisor would trap on the host, so it gives quotient and remainder 0 instead. Otherwise
  // the remainder is below a 32-bit divisor and fits one word.
  const uint64_t q = divisor ? a / divisor : 0;
  const uint32_t r = divisor ? uint32_t(a % divisor) : 0;
  if (remainder && xbox_buffer_ok("64-bit divide", remainder, 4)) guest_write32(remainder, r);
  set_result64(q);
}

void xbox_bridge_InterlockedAdd64(void) {
  const uint32_t va = xbox_arg(0);
  if (va == 0 || !xbox_buffer_ok("64-bit interlocked add", va, 8)) return set_result64(0);
  set_result64(add64(va, uint64_t(xbox_arg(2)) << 32 | xbox_arg(1)));
}

void xbox_bridge_InterlockedAdd64By32(void) {
  const uint32_t va = xbox_arg(0);
  // The amount is sign-extended, so 0xFFFFFFFF takes 1 away. The old value from add64 is dropped.
  if (va && xbox_buffer_ok("64-bit interlocked add", va, 8)) add64(va, uint64_t(int64_t(int32_t(xbox_arg(1)))));
  g_regs.eax = 0;
}

void xbox_bridge_InterlockedCompareExchange64(void) {
  const uint32_t va = xbox_arg(0);
  if (va == 0 || !xbox_buffer_ok("64-bit compare-exchange", va, 8)) return set_result64(0);
  uint64_t expected = xbox_arg(3);
  const uint64_t exchange = uint64_t(xbox_arg(2)) << 32 | xbox_arg(1);
  uint8_t* p = guest_ptr(va);
  if ((reinterpret_cast<uintptr_t>(p) & 7) == 0) {
    // On failure the builtin puts the value it found into expected; on success expected already
    // equals the old value. Either way it holds what the guest must get back.
    __atomic_compare_exchange_n(reinterpret_cast<uint64_t*>(p), &expected, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return set_result64(expected);
  }
  const uint64_t old = guest_read64(va);
  if (old == expected) guest_write64(va, exchange);
  set_result64(old);
}

// ---- Interlocked lists (links: first at +0, second at +4) ----------------------------

void xbox_bridge_InsertHeadList(void) {
  const uint32_t entry = xbox_arg(0), head = xbox_arg(1);
  if (head == 0 || entry == 0) {
    g_regs.eax = 0;
    return;
  }
  // Swapping the head link in one step gives concurrent inserters different old entries to link
  // to. In an empty list whose head points to itself, old is the head, so the write at old + 4
  // below also makes entry the last one.
  const uint32_t old = __atomic_exchange_n(word(head), entry, __ATOMIC_SEQ_CST);
  guest_write32(entry, old);
  guest_write32(entry + 4, head);
  if (old) guest_write32(old + 4, entry);
  g_regs.eax = old;
}

void xbox_bridge_InsertTailList(void) {
  const uint32_t entry = xbox_arg(0), head = xbox_arg(1);
  // 0xFFFFFFFC is refused because head + 4 would wrap to address 0.
  if (head == 0xFFFFFFFCu || head == 0 || entry == 0) {
    g_regs.eax = 0;
    return;
  }
  const uint32_t old = __atomic_exchange_n(word(head + 4), entry, __ATOMIC_SEQ_CST);
  guest_write32(entry, head);
  guest_write32(entry + 4, old);
  if (old) guest_write32(old, entry);
  g_regs.eax = old;
}

void xbox_bridge_RemoveHeadList(void) {
  const uint32_t head = xbox_arg(0);
  if (head == 0) {
    g_regs.eax = 0;
    return;
  }
  uint32_t first = __atomic_load_n(word(head), __ATOMIC_SEQ_CST);
  uint32_t next = 0;
  for (;;) {
    // Both a head that points to itself and a zeroed head count as empty.
    if (first == head || first == 0) {
      g_regs.eax = 0;
      return;
    }
    next = guest_read32(first);
    // A failed exchange reloads first with the current head link, so the next round repeats the
    // empty test and reads a fresh next before trying again.
    if (__atomic_compare_exchange_n(word(head), &first, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) break;
  }
  // When the last entry goes, next is the head itself, and this write makes its second link point
  // to itself again, which is the empty state.
  if (next) guest_write32(next + 4, head);
  g_regs.eax = first;
}

// ---- Register-argument interlocked words (ecx destination, edx value) -----------------

void xbox_bridge_InterlockedCompareExchange(void) {
  if (g_regs.ecx == 0) {
    g_regs.eax = 0;
    return;
  }
  // The comparand arrives in eax, and the word's previous value leaves in eax whether or not the
  // exchange took place.
  uint32_t expected = g_regs.eax;
  __atomic_compare_exchange_n(word(g_regs.ecx), &expected, g_regs.edx, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  g_regs.eax = expected;
}

void xbox_bridge_InterlockedDecrement(void) {
  g_regs.eax = g_regs.ecx ? __atomic_sub_fetch(word(g_regs.ecx), 1u, __ATOMIC_SEQ_CST) : 0;
}

void xbox_bridge_InterlockedIncrement(void) {
  g_regs.eax = g_regs.ecx ? __atomic_add_fetch(word(g_regs.ecx), 1u, __ATOMIC_SEQ_CST) : 0;
}

void xbox_bridge_InterlockedExchange(void) {
  g_regs.eax = g_regs.ecx ? __atomic_exchange_n(word(g_regs.ecx), g_regs.edx, __ATOMIC_SEQ_CST) : 0;
}

void xbox_bridge_InterlockedExchangeAdd(void) {
  // Gives the value before the addition, unlike the increment and decrement bridges, which give
  // the new one.
  g_regs.eax = g_regs.ecx ? __atomic_fetch_add(word(g_regs.ecx), g_regs.edx, __ATOMIC_SEQ_CST) : 0;
}
