// Guest formatted printing with a format, a string and argument words from
// the input. Every run must keep the buffer's bounds and terminator; a format
// whose conversions all mean the same to the host's printf must print exactly
// what the host prints for them, one conversion at a time.
//
// Input: buffer size (2 bytes, little-endian), the format up to a zero byte,
// a string up to a zero byte, then argument words (little-endian).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/memory.h"
#include "kernel/rtl.h"
#include "runtime/recomp.h"
#include "tests/kit/xbe_writer.h"

namespace {

constexpr uint32_t TEXT_VA = 0x11000, DATA_VA = 0x20000;
constexpr uint32_t OUT = 0x100000, OUT_ROOM = 0x11000, FORMAT = 0x120000, STRING = 0x130000,
                   ARGS = 0x140000, ARGS_ROOM = 0x10000;
constexpr size_t TEXT_MAX = 4096, WORDS_MAX = ARGS_ROOM / 4;
constexpr uint8_t CANARY = 0xA5;
// Past this the guest clamps widths and precisions and cuts a conversion's
// text; the host does neither, so such conversions are not compared.
constexpr uint64_t FIELD_MAX = 4096;
constexpr size_t CONVERSION_TEXT_MAX = 511;

[[noreturn]] void fault(const char* what, const std::string& format) {
  fprintf(stderr, "guest printf: %s (format \"%s\")\n", what, format.c_str());
  abort();
}

// One conversion as the host's printf reads it.
struct Conversion {
  std::string flags;
  bool star_width = false, star_precision = false, has_width = false, has_precision = false;
  uint64_t width = 0, precision = 0;
  std::string length;  // as written in the format
  char conversion = 0;
};

size_t scan_digits(const std::string& f, size_t i, uint64_t* v) {
  *v = 0;
  for (; i < f.size() && f[i] >= '0' && f[i] <= '9'; ++i) *v = *v > FIELD_MAX ? *v : *v * 10 + uint64_t(f[i] - '0');
  return i;
}

// Parses the conversion at f[i] (after the "%"); returns the index after it.
size_t parse(const std::string& f, size_t i, Conversion* c) {
  while (i < f.size() && strchr(" #+-0", f[i])) c->flags += f[i++];
  if (i < f.size() && f[i] == '*') {
    c->star_width = c->has_width = true;
    ++i;
  } else if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    c->has_width = true;
    i = scan_digits(f, i, &c->width);
  }
  if (i < f.size() && f[i] == '.') {
    c->has_precision = true;
    if (++i < f.size() && f[i] == '*') {
      c->star_precision = true;
      ++i;
    } else {
      i = scan_digits(f, i, &c->precision);
    }
  }
  for (const char* m : {"hh", "h", "ll", "l", "I64", "q"}) {
    if (f.compare(i, strlen(m), m) == 0) {
      c->length = m;
      i += strlen(m);
      break;
    }
  }
  if (i < f.size()) c->conversion = f[i++];
  return i;
}

bool integer(char c) { return strchr("diuxXo", c) != nullptr; }
bool real(char c) { return strchr("eEfgG", c) != nullptr; }

// Whether C gives the conversion one meaning and the guest's rules keep it
// (its flags, field sizes and length modifier).
bool comparable(const Conversion& c) {
  if ((!c.star_width && c.width > FIELD_MAX) || (!c.star_precision && c.precision > FIELD_MAX)) return false;
  const bool hash = c.flags.find('#') != std::string::npos, zero = c.flags.find('0') != std::string::npos;
  if (integer(c.conversion)) return !hash || strchr("oxX", c.conversion) != nullptr;
  if (real(c.conversion)) return c.length.empty() || c.length == "l";
  if (c.conversion == 'c' || c.conversion == 's')
    return c.length.empty() && !hash && !zero && !(c.conversion == 'c' && c.has_precision);
  return false;
}

struct Words {
  std::vector<uint32_t>& w;
  size_t next = 0;
  uint32_t take() {
    const uint32_t v = next < w.size() ? w[next] : 0;
    ++next;
    return v;
  }
};

#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wformat-nonliteral"
// The host's text of one conversion, or false when it is not comparable.
// String arguments are moved into the input's string so both sides read it.
bool host_text(const Conversion& c, Words& words, const std::string& string, std::string* out) {
  if (!comparable(c)) return false;
  int width = 0, precision = 0;
  if (c.star_width) {
    width = int32_t(words.take());
    if (width < -int64_t(FIELD_MAX) || width > int64_t(FIELD_MAX)) return false;
  }
  if (c.star_precision) {
    precision = int32_t(words.take());
    if (precision < 0 || precision > int64_t(FIELD_MAX)) return false;  // C: as if omitted; guest: 0
  }
  std::string spec = "%" + c.flags;
  if (c.star_width) spec += "*";
  else if (c.has_width) spec += std::to_string(c.width);
  if (c.star_precision) spec += ".*";
  else if (c.has_precision) spec += "." + std::to_string(c.precision);
  const bool wide = c.length == "ll" || c.length == "I64" || c.length == "q";
  if (wide) spec += "ll";
  else if (c.length == "h" || c.length == "hh") spec += c.length;
  spec += c.conversion;
  char text[FIELD_MAX * 2 + 400];
  auto print = [&](auto v) {
    if (c.star_width && c.star_precision) return snprintf(text, sizeof text, spec.c_str(), width, precision, v);
    if (c.star_width) return snprintf(text, sizeof text, spec.c_str(), width, v);
    if (c.star_precision) return snprintf(text, sizeof text, spec.c_str(), precision, v);
    return snprintf(text, sizeof text, spec.c_str(), v);
  };
  int n;
  if (integer(c.conversion) && wide) {
    const uint64_t lo = words.take();
    n = print(static_cast<long long>(lo | uint64_t(words.take()) << 32));
  } else if (integer(c.conversion)) {
    const uint32_t v = words.take();
    n = c.conversion == 'd' || c.conversion == 'i' ? print(int32_t(v)) : print(v);
  } else if (real(c.conversion)) {
    const uint64_t lo = words.take();
    const uint64_t bits = lo | uint64_t(words.take()) << 32;
    double d;
    memcpy(&d, &bits, 8);
    n = print(d);
  } else if (c.conversion == 'c') {
    n = print(int(words.take()));
  } else {
    if (words.next >= words.w.size()) return false;  // a missing word reads as 0, "(null)"
    uint32_t& word = words.w[words.next];
    word = STRING + word % uint32_t(string.size() + 1);
    n = print(string.c_str() + (words.take() - STRING));
  }
  if (n < 0 || size_t(n) > CONVERSION_TEXT_MAX) return false;
  out->assign(text, size_t(n));
  return true;
}
#pragma clang diagnostic pop

// The whole text the host prints for the format, or false when any
// conversion is not comparable.
bool host_expected(const std::string& f, std::vector<uint32_t>& args, const std::string& string,
                   std::string* out) {
  Words words{args};
  for (size_t i = 0; i < f.size();) {
    if (f[i] != '%') {
      *out += f[i++];
    } else if (i + 1 < f.size() && f[i + 1] == '%') {
      *out += '%';
      i += 2;
    } else {
      Conversion c;
      i = parse(f, i + 1, &c);
      if (c.flags.size() > 7) return false;  // the guest's conversion character is the eighth flag
      if (!c.conversion) break;              // the format ends inside a conversion
      std::string text;
      if (!host_text(c, words, string, &text)) return false;
      *out += text;
    }
  }
  return true;
}

std::string take_text(const uint8_t*& p, const uint8_t* end) {
  const uint8_t* nul = static_cast<const uint8_t*>(memchr(p, 0, size_t(end - p)));
  const uint8_t* stop = nul ? nul : end;
  std::string s(reinterpret_cast<const char*>(p), std::min<size_t>(size_t(stop - p), TEXT_MAX));
  p = nul ? nul + 1 : end;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testkit::XbeSpec spec;
  spec.entry = TEXT_VA;
  spec.thunks = {0x80000001};
  spec.thunk_va = DATA_VA + 0x100;
  spec.sections = {{".text", TEXT_VA, 0x1000, testkit::XBE_SECTION_EXEC, {0xC3}},
                   {".data", DATA_VA, 0x1000, testkit::XBE_SECTION_WRITABLE, {}}};
  const std::vector<uint8_t> file = testkit::xbe_write(spec);
  if (xbox_MemoryLayoutInit(file.data(), file.size()) != 1) {
    fprintf(stderr, "guest printf: the address space could not be laid out\n");
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t out_size = uint32_t(data[0] | data[1] << 8);
  const uint8_t *p = data + 2, *end = data + size;
  const std::string format = take_text(p, end), string = take_text(p, end);
  std::vector<uint32_t> args;
  for (; end - p >= 4 && args.size() < WORDS_MAX; p += 4) args.push_back(uint32_t(p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24));

  std::string expected;
  const bool compare = host_expected(format, args, string, &expected);
  memcpy(guest_ptr(FORMAT), format.c_str(), format.size() + 1);
  memcpy(guest_ptr(STRING), string.c_str(), string.size() + 1);
  memset(guest_ptr(ARGS), 0, ARGS_ROOM);
  if (!args.empty()) memcpy(guest_ptr(ARGS), args.data(), args.size() * 4);
  char* out = reinterpret_cast<char*>(guest_ptr(OUT));
  memset(out, CANARY, OUT_ROOM);

  const uint32_t n = xbox_guest_vformat(out, out_size, reinterpret_cast<const char*>(guest_ptr(FORMAT)), ARGS);
  if (out_size == 0) {
    if (n != 0 || uint8_t(out[0]) != CANARY) fault("size 0 wrote or counted", format);
    return 0;
  }
  if (n > out_size - 1) fault("the count passes the buffer", format);
  if (out[n] != '\0') fault("no terminator after the text", format);
  if (!compare) return 0;  // %n may legitimately write anywhere below
  for (uint32_t i = out_size; i < OUT_ROOM; ++i)
    if (uint8_t(out[i]) != CANARY) fault("a byte past the buffer was written", format);
  const std::string want = expected.substr(0, out_size - 1);
  if (std::string(out, n) != want) {
    fprintf(stderr, "guest: \"%.*s\"\nhost:  \"%s\"\n", int(n), out, want.c_str());
    fault("the text differs from the host's printf", format);
  }
  return 0;
}
