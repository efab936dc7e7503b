// Formatted printing with a guest format and guest argument words: each
// conversion is rebuilt as a host conversion, its argument fetched from
// the guest argument list, printed by the host formatter and copied into the
// guest buffer with truncation. Guest texts (the format, string arguments)
// are read only as far as mapped guest memory reaches.
#include <cstdio>
#include <cstring>

#include "kernel/kernel_calls.h"
#include "kernel/rtl.h"
#include "kernel/services_private.h"

namespace {

enum : uint32_t { SCRATCH = 512, MAX_FLAGS = 7, SPEC = 64 };


struct Walk {
  char* out;
  uint32_t size;
  uint32_t count;
  uint32_t format;  // guest address of the next format character
  uint32_t format_end;  // first unmapped guest address after the format
  uint32_t args;
};

bool more(const Walk& w) { return w.format < w.format_end && guest_read8(w.format) != 0; }
char peek(const Walk& w, uint32_t ahead = 0) {
  return w.format + ahead < w.format_end ? char(guest_read8(w.format + ahead)) : '\0';
}
uint32_t next_word(Walk& w) {
  const uint32_t v = xbox_guest_fits(w.args, 4) ? guest_read32(w.args) : 0;
  w.args += 4;
  return v;
}
uint64_t next_quad(Walk& w) {
  const uint64_t lo = next_word(w);
  return lo | uint64_t(next_word(w)) << 32;
}

void store(Walk& w, const char* text, uint32_t length) {
  const uint32_t room = w.size - 1 - w.count;
  const uint32_t n = length < room ? length : room;
  memcpy(w.out + w.count, text, n);
  w.count += n;
}

// A guest text as a host string, clipped to mapped memory and the scratch.
void guest_text(uint32_t va, char* text, uint32_t capacity) {
  const uint32_t room = xbox_guest_room(va);
  uint32_t n = 0;
  while (n + 1 < capacity && n < room && guest_read8(va + n) != 0) {
    text[n] = char(guest_read8(va + n));
    ++n;
  }
  text[n] = '\0';
}

struct Spec {
  char text[SPEC];
  int length;
  bool wide64;
  bool hash;
  const char* modifier;  // for the integer conversions only: "", "h", "hh" or "ll"
  void add(char c) {
    if (length < int(SPEC) - 1) text[length++] = c;
    text[length] = '\0';
  }
  void add_number(uint32_t v) {
    char digits[16];
    snprintf(digits, sizeof(digits), "%u", v);
    for (const char* p = digits; *p; ++p) add(*p);
  }
};

uint32_t digits(Walk& w) {
  uint32_t v = 0;
  for (; peek(w) >= '0' && peek(w) <= '9'; ++w.format) v = v < 100000000 ? v * 10 + uint32_t(peek(w) - '0') : v;
  return v;
}

// Text past the scratch is cut anyway, so a larger width or precision shows
// the same characters; the bound keeps the host formatter's work small.
uint32_t clamp(uint32_t v) { return v < 4096 ? v : 4096; }

// Flags, width, precision and length modifier after the "%".
void parse_spec(Walk& w, Spec& spec) {
  spec.add('%');
  uint32_t flags = 0;
  while (flags < MAX_FLAGS && strchr(" #+-0", peek(w)) && peek(w) != '\0') {
    if (peek(w) == '#') spec.hash = true;
    spec.add(peek(w));
    ++w.format;
    ++flags;
  }
  if (peek(w) == '*') {
    ++w.format;
    int32_t width = int32_t(next_word(w));
    if (width < 0) {
      spec.add('-');
      width = width == INT32_MIN ? INT32_MAX : -width;
    }
    spec.add_number(clamp(uint32_t(width)));
  } else if (peek(w) >= '0' && peek(w) <= '9') {
    spec.add_number(clamp(digits(w)));
  }
  if (peek(w) == '.') {
    ++w.format;
    uint32_t precision = 0;
    if (peek(w) == '*') {
      ++w.format;
      const int32_t p = int32_t(next_word(w));
      precision = p < 1 ? 0 : uint32_t(p);
    } else {
      precision = digits(w);
    }
    spec.add('.');
    spec.add_number(clamp(precision));
  }
  spec.modifier = "";
  if (peek(w) == 'h') {
    spec.modifier = "h";
    ++w.format;
    if (peek(w) == 'h') {
      spec.modifier = "hh";
      ++w.format;
    }
  } else if (peek(w) == 'l') {
    ++w.format;
    if (peek(w) == 'l') {
      ++w.format;
      spec.wide64 = true;
    }
  } else if (peek(w) == 'q') {
    ++w.format;
    spec.wide64 = true;
  } else if (peek(w) == 'I' && peek(w, 1) == '6' && peek(w, 2) == '4') {
    w.format += 3;
    spec.wide64 = true;
  }
  if (spec.wide64) spec.modifier = "ll";
}

// The text of one conversion into `text`; false when it stores nothing. A
// length modifier reaches the host only on an integer conversion: on the
// others it would make the host read an argument that is not there (a long
// double for "%llf"); their guest words are the same with or without it.
int convert(Walk& w, Spec& spec, char conversion, char* text) {
  if (strchr("diuxXo", conversion))
    for (const char* m = spec.modifier; *m; ++m) spec.add(*m);
  spec.add(conversion);
  switch (conversion) {
    case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
      if (spec.wide64) return snprintf(text, SCRATCH, spec.text, static_cast<long long>(next_quad(w)));
      if (conversion == 'd' || conversion == 'i') return snprintf(text, SCRATCH, spec.text, int32_t(next_word(w)));
      return snprintf(text, SCRATCH, spec.text, next_word(w));
    case 'c':
      return snprintf(text, SCRATCH, spec.text, int(next_word(w)));
    case 's': {
      const uint32_t va = next_word(w);
      char string[SCRATCH];
      if (va == 0)
        strcpy(string, "(null)");
      else
        guest_text(va, string, sizeof(string));
      return snprintf(text, SCRATCH, spec.text, string);
    }
    case 'e': case 'E': case 'f': case 'g': case 'G': {
      const uint64_t bits = next_quad(w);
      double value;
      memcpy(&value, &bits, 8);
      return snprintf(text, SCRATCH, spec.text, value);
    }
    case 'p':
      return snprintf(text, SCRATCH, spec.hash ? "%#08x" : "%08x", next_word(w));
    case 'n': {
      const uint32_t va = next_word(w);
      if (va && xbox_guest_fits(va, 4)) guest_write32(va, w.count);
      return 0;
    }
    default:
      text[0] = '%';
      text[1] = conversion;
      text[2] = '\0';
      return 2;
  }
}

}  // namespace

uint32_t xbox_guest_vformat(char* out, uint32_t size, const char* format, uint32_t args) {
  if (size == 0 || !out) return 0;
  const uint32_t format_va = format ? uint32_t(reinterpret_cast<uintptr_t>(format) - g_xbox_mem_offset) : 0;
  const uint32_t room = format ? xbox_guest_room(format_va) : 0;
  Walk w{out, size, 0, format_va, format_va + room, args};
  char text[SCRATCH];
  while (more(w) && w.count < size - 1) {
    const char c = peek(w);
    ++w.format;
    if (c != '%') {
      out[w.count++] = c;
      continue;
    }
    if (peek(w) == '%') {
      ++w.format;
      out[w.count++] = '%';
      continue;
    }
    Spec spec{};
    parse_spec(w, spec);
    const char conversion = peek(w);
    if (conversion == '\0') break;
    ++w.format;
    int n = convert(w, spec, conversion, text);
    if (n > int(SCRATCH - 1)) n = SCRATCH - 1;
    if (n > 0) store(w, text, uint32_t(n));
  }
  const uint32_t end = w.count < size - 1 ? w.count : size - 1;
  out[end] = '\0';
  return w.count;
}
