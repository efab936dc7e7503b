// Counted-string, case-conversion and number-conversion exports, carried out
// by their bridges on guest records. Every string buffer is checked to lie in
// mapped guest memory before it is read or written.
#include <cctype>
#include <cstring>
#include <cwctype>
#include <vector>

#include "kernel/kernel_calls.h"
#include "kernel/paths.h"
#include "kernel/services_private.h"
#include "runtime/win32_io.h"

namespace {

enum : uint32_t {
  // The largest even number that fits a 16-bit length field, so a wide text cut here still ends on
  // a whole unit.
  MAX_TEXT_BYTES = 0xFFFE,
  // One below the 16-bit limit, so that the length plus one terminator byte, 65535, still fits the
  // record's maximum field.
  ANSI_TEXT_MAX = 65534,
  // Used by the two ANSI/Unicode record conversions when the caller's own buffer is too short.
  // Append and recase report the same condition as XBOX_STATUS_BUFFER_TOO_SMALL, so the codes are
  // not interchangeable.
  STATUS_BUFFER_OVERFLOW_STRING = 0xC0000205,
  STATUS_INTEGER_OVERFLOW = 0xC0000095,
};

// Host copy of the 8-byte guest record: length at offset 0, maximum at 2, buffer at 4. Both
// lengths count bytes, even for wide text, and buffer is a guest address that needs guest_ptr
// before host use. Changing a copy does not change the guest record; that takes write_string or a
// guest write.
struct Counted {
  uint16_t length, maximum;
  uint32_t buffer;
};

// Reads without checking, so record_ok must have accepted va first.
Counted read_string(uint32_t va) { return Counted{guest_read16(va), guest_read16(va + 2), guest_read32(va + 4)}; }

void write_string(uint32_t va, uint16_t length, uint16_t maximum, uint32_t buffer) {
  guest_write16(va, length);
  guest_write16(va + 2, maximum);
  guest_write32(va + 4, buffer);
}

// Tests for null before the mapping check, so a null record is refused without reaching
// xbox_buffer_ok and its report.
bool record_ok(uint32_t va) { return va && xbox_buffer_ok("counted string", va, 8); }
bool bytes_ok(uint32_t va, uint32_t length) { return xbox_buffer_ok("counted string text", va, length); }

// Bytes of a zero-terminated wide text (no terminator), at most MAX_TEXT_BYTES
// and never past mapped guest memory.
uint32_t wide_bytes(uint32_t va) {
  // Rounds the mapped room down to an even count, so the last unit read never straddles the end of
  // mapped memory.
  const uint32_t room = xbox_guest_room(va) & ~1u;
  uint32_t n = 0;
  while (n < MAX_TEXT_BYTES && n + 2 <= room && guest_read16(va + n) != 0) n += 2;
  return n;
}

// Counts bytes before the terminator, stopping at cap or at the end of mapped memory if none is
// found. The result therefore does not prove that a terminator exists.
uint32_t ansi_bytes(uint32_t va, uint32_t cap) {
  const uint32_t room = xbox_guest_room(va);
  uint32_t n = 0;
  while (n < cap && n < room && guest_read8(va + n) != 0) ++n;
  return n;
}

uint16_t lower16(uint16_t c) { return uint16_t(towlower(c)); }
uint16_t upper16(uint16_t c) { return uint16_t(towupper(c)); }

// Returns a status and changes the record only after every check has passed. Lengths are in bytes,
// so byte and wide callers share it, and it writes no terminator.
uint32_t append(uint32_t to_va, uint32_t from_buffer, uint32_t from_length) {
  const Counted to = read_string(to_va);
  if (to.buffer == 0 || (from_length && from_buffer == 0)) return XBOX_STATUS_INVALID_PARAMETER;
  // The sum is formed in 32 bits, so it cannot wrap at 65536. With maximum 10 and length 6, four
  // more bytes fit and five are refused. Passing this test also guarantees that the new length
  // fits its 16-bit field.
  if (uint32_t(to.maximum) < uint32_t(to.length) + from_length) return XBOX_STATUS_BUFFER_TOO_SMALL;
  if (from_length) {
    if (!bytes_ok(from_buffer, from_length) || !bytes_ok(to.buffer + to.length, from_length))
      return XBOX_STATUS_ACCESS_VIOLATION;
    // memmove rather than memcpy, because guest code may append a string to itself or pass
    // overlapping buffers.
    memmove(guest_ptr(to.buffer + to.length), guest_ptr(from_buffer), from_length);
  }
  guest_write16(to_va, uint16_t(to.length + from_length));
  return XBOX_STATUS_SUCCESS;
}

void copy_string(bool upper) {
  const uint32_t to_va = xbox_arg(0), from_va = xbox_arg(1);
  g_regs.eax = 0;
  if (!record_ok(to_va) || !record_ok(from_va)) return;
  const Counted to = read_string(to_va), from = read_string(from_va);
  // Truncates to the destination's capacity: a 12-byte source and a maximum of 8 give 8 bytes,
  // with no terminator added.
  const uint16_t n = from.length < to.maximum ? from.length : to.maximum;
  if (n && to.buffer && from.buffer && bytes_ok(to.buffer, n) && bytes_ok(from.buffer, n)) {
    memmove(guest_ptr(to.buffer), guest_ptr(from.buffer), n);
    // Uppercases the copied bytes in the destination, leaving a separate source buffer untouched.
    if (upper)
      for (uint32_t i = 0; i < n; ++i) guest_write8(to.buffer + i, uint8_t(toupper(guest_read8(to.buffer + i))));
  }
  guest_write16(to_va, n);
}

// Lower- or upper-cased wide string a1 into a0 (a2: allocate the buffer).
uint32_t recase_wide(bool upper) {
  const uint32_t to_va = xbox_arg(0), from_va = xbox_arg(1), allocate = xbox_arg(2);
  if (!record_ok(to_va) || !record_ok(from_va)) return XBOX_STATUS_INVALID_PARAMETER;
  const Counted from = read_string(from_va);
  Counted to = read_string(to_va);
  // The source is checked before any allocation, so a bad source cannot leave a new block behind.
  if (from.length && (from.buffer == 0 || !bytes_ok(from.buffer, from.length))) return XBOX_STATUS_INVALID_PARAMETER;
  if (allocate) {
    const uint32_t block = xbox_HeapAlloc(uint32_t(from.length) + 2, 16);
    if (!block) return XBOX_STATUS_NO_MEMORY;
    to.buffer = block;
    to.maximum = uint16_t(from.length + 2);
    // Stores the new buffer and maximum at once but keeps the old length; the length changes only
    // after the text has been converted.
    write_string(to_va, to.length, to.maximum, block);
  } else {
    if (to.maximum < from.length) return XBOX_STATUS_BUFFER_TOO_SMALL;
    if (from.length && to.buffer == 0) return XBOX_STATUS_INVALID_PARAMETER;
  }
  // A terminator is optional for counted text. For a 6-byte source, a maximum of 8 leaves room for
  // one at offset 6; a maximum of 6 or 7 does not, and the call still succeeds without it.
  const uint32_t room = uint32_t(to.maximum) >= uint32_t(from.length) + 2 ? 2 : 0;
  if (!bytes_ok(to.buffer, uint32_t(from.length) + room)) return XBOX_STATUS_ACCESS_VIOLATION;
  // Each unit is read before the same offset is written, so source and destination may share one
  // buffer. The i + 1 test leaves out a stray last byte when the length is odd.
  for (uint32_t i = 0; i + 1 < from.length; i += 2) {
    const uint16_t c = guest_read16(from.buffer + i);
    guest_write16(to.buffer + i, upper ? upper16(c) : lower16(c));
  }
  if (room) guest_write16(to.buffer + (from.length & ~1u), 0);
  guest_write16(to_va, from.length);
  return XBOX_STATUS_SUCCESS;
}

// Ordering is decided by the first differing byte and, when one text is a prefix of the other, by
// length: "ab" against "abcd" gives 2 - 4 = -2. With fold set, the difference is taken between the
// lowercased bytes.
int compare_bytes(const Counted& a, const Counted& b, bool fold) {
  const uint32_t n = a.length < b.length ? a.length : b.length;
  for (uint32_t i = 0; i < n; ++i) {
    int x = guest_read8(a.buffer + i), y = guest_read8(b.buffer + i);
    if (fold) {
      x = tolower(x);
      y = tolower(y);
    }
    if (x != y) return x - y;
  }
  return int(a.length) - int(b.length);
}

// Compares whole 16-bit units by value, but the tie-break on length is in bytes: one unit against
// three equal-prefixed units gives 2 - 6 = -4.
int compare_units(const Counted& a, const Counted& b, bool fold) {
  const uint32_t n = (a.length < b.length ? a.length : b.length) / 2;
  for (uint32_t i = 0; i < n; ++i) {
    int x = guest_read16(a.buffer + 2 * i), y = guest_read16(b.buffer + 2 * i);
    if (fold) {
      x = lower16(uint16_t(x));
      y = lower16(uint16_t(y));
    }
    if (x != y) return x - y;
  }
  return int(a.length) - int(b.length);
}

// Both records and their texts readable; false gives the row's null answer.
bool readable_pair(uint32_t a_va, uint32_t b_va, Counted* a, Counted* b) {
  // Both records must pass before either is read. a and b are filled even if the text checks then
  // fail, so callers may use them only when the result is true.
  if (!record_ok(a_va) || !record_ok(b_va)) return false;
  *a = read_string(a_va);
  *b = read_string(b_va);
  return a->buffer && b->buffer && bytes_ok(a->buffer, a->length) && bytes_ok(b->buffer, b->length);
}

int digit_value(uint32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  // Larger than any accepted base, so a character that is no digit ends the number through the
  // same test as a digit too large for the base.
  return 99;
}

// Text to integer over a unit reader; shared by the byte and wide forms.
template <typename Unit>
uint32_t parse_integer(Unit unit, uint32_t count, uint32_t base, bool wide_space, uint32_t* value) {
  // Parses optional space, an optional sign, a prefix when base is 0, then digits up to the first
  // character that does not fit. Trailing text is not an error, and no digits at all give 0 with
  // success.
  uint32_t i = 0;
  auto space = [wide_space](uint32_t c) { return wide_space ? (c == 9 || c == 10 || c == 13 || c == 32) : (c == ' ' || (c >= 9 && c <= 13)); };
  while (i < count && space(unit(i))) ++i;
  bool negative = false;
  if (i < count && (unit(i) == '-' || unit(i) == '+')) negative = unit(i++) == '-';
  // Prefixes are recognised only for base 0: "0x1F" gives 31 and "017" gives 15. With base 16
  // passed explicitly, "0x1F" stops at the x and gives 0. The leading zero may be skipped because
  // it adds nothing to the value.
  if (base == 0) {
    base = 10;
    if (i < count && unit(i) == '0') {
      base = 8;
      ++i;
      if (i < count && (unit(i) == 'x' || unit(i) == 'X')) {
        base = 16;
        ++i;
      }
    }
  }
  uint64_t v = 0;
  uint32_t status = XBOX_STATUS_SUCCESS;
  for (; i < count; ++i) {
    const int d = digit_value(unit(i));
    if (d >= int(base)) break;
    // v is at most 0xFFFFFFFF here and base at most 16, so the 64-bit product cannot overflow
    // before the range test below.
    v = v * base + uint32_t(d);
    if (v > 0xFFFFFFFFu) {
      status = STATUS_INTEGER_OVERFLOW;
      v = 0xFFFFFFFFu;
      break;
    }
  }
  *value = negative ? uint32_t(0u - uint32_t(v)) : uint32_t(v);
  return status;
}

// Multibyte (code page 0) and wide text conversions on guest buffers.
int to_wide(uint32_t src, uint32_t src_bytes, uint32_t dst, uint32_t dst_units) {
  // A result of 0 stands for empty input, an unusable buffer or a failed conversion alike. Callers
  // that accept an empty source must test its length themselves.
  if (src_bytes == 0 || dst_units == 0 || !bytes_ok(src, src_bytes) || !bytes_ok(dst, dst_units * 2)) return 0;
  std::vector<WCHAR> units(dst_units);
  // Converts into host memory first, so a failed conversion leaves the guest destination untouched
  // and source and destination may overlap. Only the n units produced are copied back.
  const int n = MultiByteToWideChar(0, 0, reinterpret_cast<const char*>(guest_ptr(src)), int(src_bytes), units.data(),
                                    int(dst_units));
  if (n > 0) memcpy(guest_ptr(dst), units.data(), size_t(n) * 2);
  return n;
}

// src is host memory, normally filled by read_units, so writing the guest destination cannot
// disturb text still to be converted. Like to_wide, it adds no terminator and returns 0 on
// failure.
int to_multibyte(const WCHAR* src, uint32_t src_units, uint32_t dst, uint32_t dst_bytes) {
  if (src_units == 0 || dst_bytes == 0 || !bytes_ok(dst, dst_bytes)) return 0;
  return WideCharToMultiByte(0, 0, src, int(src_units), reinterpret_cast<char*>(guest_ptr(dst)), int(dst_bytes),
                             nullptr, nullptr);
}

std::vector<WCHAR> read_units(uint32_t va, uint32_t units) {
  std::vector<WCHAR> out(units);
  if (units && bytes_ok(va, units * 2)) memcpy(out.data(), guest_ptr(va), size_t(units) * 2);
  return out;
}

// The count address is optional: with null, the conversion still runs and reports its status.
void put_count(uint32_t va, uint32_t value) {
  if (va && xbox_buffer_ok("conversion count", va, 4)) guest_write32(va, value);
}

}  // namespace

// ---- Append, copy, compare ------------------------------------------------------------

void xbox_bridge_AppendString(void) {
  const uint32_t to = xbox_arg(0), from = xbox_arg(1);
  if (!record_ok(to) || !record_ok(from)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  const Counted f = read_string(from);
  // A null source buffer is refused even when its length is zero; append itself would accept that
  // combination.
  g_regs.eax = f.buffer ? append(to, f.buffer, f.length) : XBOX_STATUS_INVALID_PARAMETER;
}

void xbox_bridge_AppendUnicodeToString(void) {
  const uint32_t to = xbox_arg(0), text = xbox_arg(1);
  // wide_bytes measures the text without its terminator, so the appended length covers characters
  // only.
  g_regs.eax = record_ok(to) && text ? append(to, text, wide_bytes(text)) : XBOX_STATUS_INVALID_PARAMETER;
}

void xbox_bridge_CopyString(void) { copy_string(false); }
void xbox_bridge_UpcaseCopyString(void) { copy_string(true); }

void xbox_bridge_CompareString(void) {
  Counted a{}, b{};
  g_regs.eax = readable_pair(xbox_arg(0), xbox_arg(1), &a, &b) ? uint32_t(compare_bytes(a, b, xbox_arg(2) != 0)) : 0;
}

void xbox_bridge_CompareUnicodeString(void) {
  Counted a{}, b{};
  g_regs.eax = readable_pair(xbox_arg(0), xbox_arg(1), &a, &b) ? uint32_t(compare_units(a, b, xbox_arg(2) != 0)) : 0;
}

void xbox_bridge_EqualUnicodeString(void) {
  const uint32_t a_va = xbox_arg(0), b_va = xbox_arg(1);
  g_regs.eax = 0;
  if (!record_ok(a_va) || !record_ok(b_va)) return;
  const Counted a = read_string(a_va), b = read_string(b_va);
  if (a.length != b.length) return;
  // Settled before the buffers are looked at, since an empty string may have a null buffer.
  if (a.length == 0) {
    g_regs.eax = 1;
    return;
  }
  if (!a.buffer || !b.buffer || !bytes_ok(a.buffer, a.length) || !bytes_ok(b.buffer, b.length)) return;
  g_regs.eax = compare_units(a, b, xbox_arg(2) != 0) == 0 ? 1 : 0;
}

void xbox_bridge_RtlEqualString(void) {
  const uint32_t a_va = xbox_arg(0), b_va = xbox_arg(1);
  // Only the low byte of the flag counts here, so leftover bits higher in the stack slot do not
  // turn folding on. The other comparisons test the whole argument.
  const bool fold = (xbox_arg(2) & 0xFF) != 0;
  g_regs.eax = 0;
  Counted a{}, b{};
  if (!readable_pair(a_va, b_va, &a, &b) || a.length != b.length) return;
  for (uint32_t i = 0; i < a.length; ++i) {
    int x = guest_read8(a.buffer + i), y = guest_read8(b.buffer + i);
    if (fold) {
      x = tolower(x);
      y = tolower(y);
    }
    if (x != y) return;
    // A zero byte found at the same place in both strings ends the comparison as a match. With
    // equal lengths, "ab", zero, "cd" and "ab", zero, "xy" are reported equal.
    if (x == 0) break;
  }
  g_regs.eax = 1;
}

// ---- Making and freeing strings ------------------------------------------------------

void xbox_bridge_CreateUnicodeString(void) {
  const uint32_t to = xbox_arg(0), text = xbox_arg(1);
  g_regs.eax = 0;
  if (!record_ok(to) || text == 0) return;
  // n stops at the end of mapped memory, so the copy below can read all n bytes without a further
  // check. The terminator is written separately because the source may lack one.
  const uint32_t n = wide_bytes(text);
  const uint32_t block = xbox_HeapAlloc(n + 2, 16);
  if (!block) return;
  memcpy(guest_ptr(block), guest_ptr(text), n);
  guest_write16(block + n, 0);
  write_string(to, uint16_t(n), uint16_t(n + 2), block);
  g_regs.eax = 1;
}

void xbox_bridge_RtlInitUnicodeString(void) {
  const uint32_t to = xbox_arg(0), text = xbox_arg(1);
  g_regs.eax = 0;
  if (!record_ok(to)) return;
  const uint32_t n = text ? wide_bytes(text) : 0;
  // Null text gives an all-zero record. Otherwise maximum counts the terminator and length does
  // not: "abc" gives length 6 and maximum 8.
  write_string(to, uint16_t(n), text ? uint16_t(n + 2) : 0, text);
}

void xbox_bridge_RtlInitAnsiString(void) {
  const uint32_t to = xbox_arg(0), text = xbox_arg(1);
  g_regs.eax = 0;
  if (!record_ok(to)) return;
  const uint32_t n = text ? ansi_bytes(text, ANSI_TEXT_MAX) : 0;
  write_string(to, uint16_t(n), text ? uint16_t(n + 1) : 0, text);
}

void xbox_bridge_FreeString(void) {
  const uint32_t va = xbox_arg(0);
  if (record_ok(va)) {
    const uint32_t buffer = guest_read32(va + 4);
    if (buffer) xbox_HeapFree(buffer);
    // Clearing the record makes a second call on it harmless, since the buffer is then null and
    // nothing is freed. Other records holding the same address are not updated.
    write_string(va, 0, 0, 0);
  }
  g_regs.eax = 0;
}

// ---- Case ---------------------------------------------------------------------------

void xbox_bridge_DowncaseWideChar(void) { g_regs.eax = lower16(uint16_t(xbox_arg(0))); }
void xbox_bridge_UpcaseWideChar(void) { g_regs.eax = upper16(uint16_t(xbox_arg(0))); }
// The mask keeps the value within 0 to 255, the range tolower requires apart from EOF; a
// sign-extended byte would fall outside it.
void xbox_bridge_DowncaseChar(void) { g_regs.eax = uint32_t(tolower(int(xbox_arg(0) & 0xFF))) & 0xFF; }
void xbox_bridge_UpcaseChar(void) { g_regs.eax = uint32_t(toupper(int(xbox_arg(0) & 0xFF))) & 0xFF; }
void xbox_bridge_DowncaseUnicodeString(void) { g_regs.eax = recase_wide(false); }
void xbox_bridge_UpcaseUnicodeString(void) { g_regs.eax = recase_wide(true); }

// ---- Multibyte and wide ----------------------------------------------------------------

// An empty source converts to an empty string: zero units is the right
// answer there, not a failure.
void xbox_bridge_RtlAnsiStringToUnicodeString(void) {
  const uint32_t to_va = xbox_arg(0), from_va = xbox_arg(1), allocate = xbox_arg(2);
  g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
  if (!record_ok(to_va) || !record_ok(from_va)) return;
  const Counted from = read_string(from_va);
  Counted to = read_string(to_va);
  if (from.buffer == 0) return;
  // Allows one wide unit for each source byte plus a terminator. A 3-byte source needs 8 bytes,
  // which matches the 4 units offered to to_wide below.
  const uint32_t need = 2 * uint32_t(from.length) + 2;
  if (allocate) {
    const uint32_t block = xbox_HeapAlloc(need, 16);
    if (!block) {
      g_regs.eax = XBOX_STATUS_NO_MEMORY;
      return;
    }
    to.buffer = block;
    to.maximum = uint16_t(need);
    write_string(to_va, to.length, to.maximum, block);
  } else if (to.maximum < need) {
    g_regs.eax = STATUS_BUFFER_OVERFLOW_STRING;
    return;
  } else if (to.buffer == 0) {
    return;
  }
  const int units = to_wide(from.buffer, from.length, to.buffer, uint32_t(from.length) + 1);
  if (units <= 0 && from.length != 0) {
    g_regs.eax = XBOX_STATUS_UNSUCCESSFUL;
    return;
  }
  // The length comes from the units actually produced, not from the source length, because a
  // multibyte character can turn several bytes into one unit.
  const uint32_t n = units > 0 ? uint32_t(units) : 0;
  guest_write16(to_va, uint16_t(2 * n));
  if (bytes_ok(to.buffer + 2 * n, 2)) guest_write16(to.buffer + 2 * n, 0);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

void xbox_bridge_RtlUnicodeStringToAnsiString(void) {
  const uint32_t to_va = xbox_arg(0), from_va = xbox_arg(1), allocate = xbox_arg(2);
  g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
  if (!record_ok(to_va) || !record_ok(from_va)) return;
  const Counted from = read_string(from_va);
  Counted to = read_string(to_va);
  // Counts whole source units, and the buffer is sized at one byte for each plus a terminator. If
  // the code page needs more bytes than that, the conversion fails instead of writing past the
  // buffer.
  const uint32_t n = from.length / 2;
  if (allocate) {
    const uint32_t block = xbox_HeapAlloc(n + 1, 16);
    if (!block) {
      g_regs.eax = XBOX_STATUS_NO_MEMORY;
      return;
    }
    to.buffer = block;
    to.maximum = uint16_t(n + 1);
    // The record receives the block before the conversion runs, so after a conversion failure the
    // block can still be reached and freed through the record.
    write_string(to_va, to.length, to.maximum, block);
  } else if (n >= to.maximum) {
    g_regs.eax = STATUS_BUFFER_OVERFLOW_STRING;
    return;
  } else if (to.buffer == 0) {
    return;
  }
  const std::vector<WCHAR> units = read_units(from.buffer, n);
  const int bytes = n ? to_multibyte(units.data(), n, to.buffer, n + 1) : 0;
  if (bytes <= 0 && n != 0) {
    g_regs.eax = XBOX_STATUS_UNSUCCESSFUL;
    return;
  }
  const uint32_t length = bytes > 0 ? uint32_t(bytes) : 0;
  guest_write16(to_va, uint16_t(length));
  // Checked against maximum because the converted text can fill all n + 1 bytes, leaving no place
  // for a terminator.
  if (length < to.maximum && bytes_ok(to.buffer + length, 1)) guest_write8(to.buffer + length, 0);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

void xbox_bridge_MultiByteToUnicode(void) {
  const uint32_t dst = xbox_arg(0), dst_bytes = xbox_arg(1), count = xbox_arg(2), src = xbox_arg(3),
                 src_bytes = xbox_arg(4);
  if (dst == 0 && dst_bytes != 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // The byte size is halved to whole units, so an odd last byte of the destination is never used.
  // No terminator is added after the text.
  const int units = to_wide(src, src_bytes, dst, dst_bytes / 2);
  put_count(count, units > 0 ? 2 * uint32_t(units) : 0);
  g_regs.eax = units > 0 ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

void xbox_bridge_MultiByteToUnicodeSize(void) {
  const uint32_t count = xbox_arg(0), src = xbox_arg(1), src_bytes = xbox_arg(2);
  int units = 0;
  // Passing a null output and size 0 makes MultiByteToWideChar return the required number of units
  // without converting; doubling it gives bytes.
  if (src_bytes && bytes_ok(src, src_bytes))
    units = MultiByteToWideChar(0, 0, reinterpret_cast<const char*>(guest_ptr(src)), int(src_bytes), nullptr, 0);
  put_count(count, units > 0 ? 2 * uint32_t(units) : 0);
  g_regs.eax = units > 0 ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

static void unicode_to_multibyte(bool upper) {
  const uint32_t dst = xbox_arg(0), dst_bytes = xbox_arg(1), count = xbox_arg(2), src = xbox_arg(3),
                 units = xbox_arg(4) / 2;
  if (dst == 0 && dst_bytes != 0) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // Uppercasing works on this host copy, before the conversion, so the guest's source text stays
  // as it was.
  std::vector<WCHAR> text = read_units(src, units);
  if (upper)
    for (WCHAR& c : text) c = upper16(c);
  const int bytes = to_multibyte(text.data(), units, dst, dst_bytes);
  put_count(count, bytes > 0 ? uint32_t(bytes) : 0);
  g_regs.eax = bytes > 0 ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

void xbox_bridge_UnicodeToMultiByte(void) { unicode_to_multibyte(false); }
void xbox_bridge_UpcaseUnicodeToMultiByte(void) { unicode_to_multibyte(true); }

void xbox_bridge_UnicodeToMultiByteSize(void) {
  const uint32_t count = xbox_arg(0), src = xbox_arg(1), units = xbox_arg(2) / 2;
  const std::vector<WCHAR> text = read_units(src, units);
  const int bytes = units ? WideCharToMultiByte(0, 0, text.data(), int(units), nullptr, 0, nullptr, nullptr) : 0;
  put_count(count, bytes > 0 ? uint32_t(bytes) : 0);
  g_regs.eax = bytes > 0 ? XBOX_STATUS_SUCCESS : XBOX_STATUS_UNSUCCESSFUL;
}

// ---- Numbers -------------------------------------------------------------------------

void xbox_bridge_CharToInteger(void) {
  const uint32_t text = xbox_arg(0), base = xbox_arg(1), out = xbox_arg(2);
  if (out == 0 || (base != 0 && (base < 2 || base > 16)) || !xbox_buffer_ok("RtlCharToInteger", out, 4)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  uint32_t value = 0, status = XBOX_STATUS_SUCCESS;
  if (text) {
    // The cap is effectively unlimited: the scan ends at the terminator or at the end of mapped
    // memory, and parse_integer never reads beyond that count.
    const uint32_t count = ansi_bytes(text, 0xFFFFFFFFu);
    status = parse_integer([text](uint32_t i) { return uint32_t(guest_read8(text + i)); }, count, base, false, &value);
  }
  // Stored even when parsing overflowed, so the status must be checked before the value is used.
  // Null text stores 0 and succeeds.
  guest_write32(out, value);
  g_regs.eax = status;
}

void xbox_bridge_UnicodeStringToInteger(void) {
  const uint32_t string = xbox_arg(0), base = xbox_arg(1), out = xbox_arg(2);
  if (out == 0 || base == 1 || base > 16 || !xbox_buffer_ok("RtlUnicodeStringToInteger", out, 4)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  uint32_t value = 0, status = XBOX_STATUS_SUCCESS;
  if (record_ok(string)) {
    // The text may lack a terminator: the unit count passed to the parser, length / 2, is what
    // bounds the reads. A zero unit inside the text stops the number as any non-digit does.
    const Counted s = read_string(string);
    if (s.buffer && bytes_ok(s.buffer, s.length))
      status = parse_integer([&s](uint32_t i) { return uint32_t(guest_read16(s.buffer + 2 * i)); }, s.length / 2,
                             base, true, &value);
  }
  guest_write32(out, value);
  g_regs.eax = status;
}

void xbox_bridge_IntegerToChar(void) {
  uint32_t value = xbox_arg(0);
  const uint32_t base = xbox_arg(1), length = xbox_arg(2), buffer = xbox_arg(3);
  if (buffer == 0 || base < 2 || base > 16) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  // Base 2 gives the longest result, 32 digits for a 32-bit value, so the array cannot overflow.
  char digits[33];
  uint32_t n = 0;
  // Digits come out lowest first: 26 in base 16 stores 'A', then '1'. Testing after the body makes
  // the value 0 yield one digit instead of none.
  do {
    digits[n++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value);
  if (length < n) {
    g_regs.eax = XBOX_STATUS_BUFFER_TOO_SMALL;
    return;
  }
  if (!xbox_buffer_ok("RtlIntegerToChar", buffer, length + 1)) {
    g_regs.eax = XBOX_STATUS_ACCESS_VIOLATION;
    return;
  }
  // Pads on the left and reverses the digits. For 26 in base 16 with length 4, i = 0 and 1 write
  // '0', i = 2 takes digits[1] and i = 3 takes digits[0], giving "001A".
  for (uint32_t i = 0; i < length; ++i) guest_write8(buffer + i, i < length - n ? '0' : uint8_t(digits[length - 1 - i]));
  guest_write8(buffer + length, 0);
  g_regs.eax = XBOX_STATUS_SUCCESS;
}

void xbox_bridge_IntegerToUnicodeString(void) {
  const uint32_t raw = xbox_arg(0), base = xbox_arg(1), string = xbox_arg(2);
  if (!record_ok(string) || base < 2 || base > 16) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  const bool negative = base == 10 && int32_t(raw) < 0;
  // Negated in unsigned arithmetic so that the lowest value works too: 0x80000000 stays 0x80000000
  // and prints as -2147483648. Other bases print the raw bit pattern.
  uint32_t value = negative ? 0u - raw : raw;
  char text[34];
  uint32_t n = 0;
  do {
    text[n++] = "0123456789ABCDEF"[value % base];
    value /= base;
  } while (value);
  // Added last because the text is stored in reverse, which puts the sign first when written out.
  if (negative) text[n++] = '-';
  const Counted s = read_string(string);
  if (s.maximum < 2 * n) {
    g_regs.eax = XBOX_STATUS_BUFFER_TOO_SMALL;
    return;
  }
  // The terminator is written only if it fits. For -5 in base 10, n is 2: a maximum of 4 holds the
  // text alone, and 6 also holds the zero unit. The stored length is 4 either way.
  const uint32_t terminator = s.maximum >= 2 * n + 2 ? 2 : 0;
  if (s.buffer == 0 || !bytes_ok(s.buffer, 2 * n + terminator)) {
    g_regs.eax = XBOX_STATUS_INVALID_PARAMETER;
    return;
  }
  for (uint32_t i = 0; i < n; ++i) guest_write16(s.buffer + 2 * i, uint8_t(text[n - 1 - i]));
  if (terminator) guest_write16(s.buffer + 2 * n, 0);
  guest_write16(string, uint16_t(2 * n));
  g_regs.eax = XBOX_STATUS_SUCCESS;
}
