// The executable loader: "default.xbe" comes from the player's disc, so every
// field is checked against the file and the guest areas before anything is
// copied; a damaged image is refused whole rather than half loaded.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kernel/memory_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/win32_io.h"

// The import binding records the thunk table; programs that only lay out
// memory link without it.
extern "C" __attribute__((weak)) void xbox_kernel_set_thunk_address(uint32_t, uint32_t) {}

namespace {

constexpr uint32_t CERT_TITLE = 0x0C;
// The title starts at 0x0C and holds 40 two-byte characters, so 0x0C + 80 = 0x5C bytes must lie in
// the file before parse_title may read it.
constexpr uint32_t CERT_MIN = 0x5C;  // through the 40-character title
constexpr uint32_t THUNK_LO = 0x10000, THUNK_HI = 0x3FFFFFF;
constexpr uint32_t TLS_DIR_SIZE = 0x18;
constexpr uint32_t TLS_AREA_END = XBOX_BOOT_RW_DATA;  // the TLS records stay below the boot records
constexpr uint32_t TLS_SCRATCH_SIZE = 64;

// Areas the layout and the allocators fill after the sections are copied.
// The retail image's own data lies above the boot records, so a section over
// one is loaded and reported.
struct FixedArea {
  // `lo` is inclusive and `end` exclusive, so the warning prints `end - 1` as the last address.
  uint32_t lo, end;
  const char* name;
};
// Neighbouring areas share a boundary, so one section that crosses it is reported once for each
// area it touches.
constexpr FixedArea FIXED_AREAS[] = {
    {XBOX_BOOT_RW_DATA, XBOX_BOOT_STACK_LIMIT, "the kernel's fixed records"},
    {XBOX_BOOT_STACK_LIMIT, XBOX_HEAP_BASE, "the boot and worker stacks"},
    {XBOX_HEAP_BASE, XBOX_IMAGE_LIMIT, "the guest heap"},
};

// Built byte by byte as little-endian, so `p` needs no alignment. The caller must know that four
// bytes are readable.
uint32_t rd32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The result is always false, so a check can report and refuse in one `return fail(...)`. The
// attribute lets the compiler check the arguments against the format.
bool fail(char* err, size_t len, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
bool fail(char* err, size_t len, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err, len, fmt, ap);
  va_end(ap);
  return false;
}

// File offset of a header address, when [addr, addr + need) lies in the file.
bool file_offset(const XbeImage& img, uint32_t addr, uint64_t need, uint64_t* off) {
  // Must come before the subtraction, which would wrap to a huge offset for an address below the
  // base.
  if (addr < XBOX_XBE_BASE) return false;
  *off = addr - XBOX_XBE_BASE;
  // Written as a subtraction so that a large `need` cannot overflow a sum. In a 0x1000-byte file,
  // address 0x10FF8 gives offset 0xFF8: a need of 8 fits exactly, 9 does not.
  return *off <= img.size && need <= img.size - *off;
}

// What guest memory will hold at `va` once the headers and sections are
// copied (sections win over the header copy; everything else is zero).
uint8_t image_byte(const XbeImage& img, uint32_t va) {
  // Looks at the sections accepted so far, so parse_sections has to run before the thunk table or
  // the TLS directory is read. Accepted sections do not overlap, so at most one can match.
  for (uint32_t i = 0; i < img.section_count; ++i) {
    const XbeSection& s = img.sections[i];
    if (va >= s.va && va - s.va < s.vsize) {
      uint32_t off = va - s.va;
      // Past the raw bytes the section is zero-filled, the same result xbe_load_sections produces
      // in guest memory.
      return off < s.rsize ? img.bytes[s.raw + off] : 0;
    }
  }
  if (va >= XBOX_XBE_BASE && va - XBOX_XBE_BASE < img.header_len)
    return img.bytes[va - XBOX_XBE_BASE];
  return 0;
}

uint32_t image_word(const XbeImage& img, uint32_t va) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < 4; ++i) v |= uint32_t(image_byte(img, va + i)) << (8 * i);
  return v;
}

// `out` needs 16 bytes: up to 15 characters and the terminator. An empty name, or an address with
// fewer than 8 file bytes behind it, gives "?", and unprintable characters are replaced so they
// cannot garble the log.
void section_name(const XbeImage& img, uint32_t addr, char* out) {
  uint64_t off;
  strcpy(out, "?");
  if (!file_offset(img, addr, 8, &off)) return;
  size_t n = 0;
  while (n < 15 && off + n < img.size && img.bytes[off + n]) {
    uint8_t c = img.bytes[off + n];
    out[n++] = (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  }
  out[n] = '\0';
  if (n == 0) strcpy(out, "?");
}

bool parse_sections(XbeImage& img, uint64_t ram_size, char* err, size_t len) {
  const uint64_t limit = ram_size < XBOX_IMAGE_LIMIT ? ram_size : uint64_t(XBOX_IMAGE_LIMIT);
  const uint8_t* b = img.bytes;
  img.declared_sections = rd32(b + 0x11C);
  // Sections beyond the table's capacity are ignored rather than refused; `declared_sections`
  // keeps the file's own number for the "Loaded n/m" log line.
  uint32_t count = img.declared_sections < XBE_MAX_SECTIONS ? img.declared_sections : XBE_MAX_SECTIONS;
  uint32_t headers = rd32(b + 0x120);
  uint64_t off = 0;
  // With no sections the header address is not checked, and the offset stays 0.
  if (count && !file_offset(img, headers, uint64_t(count) * XBE_SECTION_HEADER_SIZE, &off))
    return fail(err, len, "section headers (0x120): %u headers at 0x%08X lie outside the %llu-byte file",
                count, headers, (unsigned long long)img.size);
  img.section_headers = uint32_t(off);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* h = b + off + uint64_t(i) * XBE_SECTION_HEADER_SIZE;
    XbeSection& s = img.sections[i];
    s.flags = rd32(h + 0x00);
    s.va = rd32(h + 0x04);
    s.vsize = rd32(h + 0x08);
    s.raw = rd32(h + 0x0C);
    uint32_t raw_size = rd32(h + 0x10);
    // Raw bytes beyond the virtual size are dropped, so the later copy cannot run past the range
    // checked below.
    s.rsize = raw_size < s.vsize ? raw_size : s.vsize;
    section_name(img, rd32(h + 0x14), s.name);
    // The sum is 64-bit because a size such as 0xFFFFF000 would wrap in 32 bits and look like a
    // small end address.
    uint64_t end = uint64_t(s.va) + s.vsize;
    if (s.va < XBOX_XBE_BASE || end > limit)
      return fail(err, len, "section %u (%s): virtual range 0x%08X+0x%X leaves the image area 0x%08X..0x%08llX",
                  i, s.name, s.va, s.vsize, XBOX_XBE_BASE, (unsigned long long)limit);
    if (uint64_t(s.raw) + s.rsize > img.size)
      return fail(err, len, "section %u (%s): raw data 0x%08X+%u runs past the %llu-byte file", i,
                  s.name, s.raw, s.rsize, (unsigned long long)img.size);
    for (uint32_t k = 0; k < i; ++k) {
      const XbeSection& o = img.sections[k];
      // Half-open ranges: a section may start exactly where another ends. One of 0x2000 bytes at
      // 0x11000 conflicts with a start of 0x12000 but not with 0x13000. Empty sections conflict
      // with nothing.
      if (s.vsize && o.vsize && s.va < uint64_t(o.va) + o.vsize && o.va < end)
        return fail(err, len, "section %u (%s): virtual range 0x%08X+0x%X overlaps section %u (%s)", i,
                    s.name, s.va, s.vsize, k, o.name);
    }
    // Raised only after this section has passed its checks, so image_byte never sees an unchecked
    // entry.
    img.section_count = i + 1;
    if (!s.vsize) continue;
    // Zero means "not set yet", which works because an accepted section starts at XBOX_XBE_BASE or
    // above.
    auto widen = [&](uint32_t& lo, uint32_t& hi) {
      if (!lo || s.va < lo) lo = s.va;
      if (!hi || end > hi) hi = uint32_t(end);
    };
    widen(img.image_lo, img.image_hi);
    // The code range runs from the lowest to the highest executable section, so it can also cover
    // data lying between them.
    if (s.flags & XBE_SECTION_EXECUTABLE) widen(img.code_lo, img.code_hi);
  }
  return true;
}

// Without a table every kernel call of the title would be skipped as "not
// code" and the title would run off its stack: refused before it starts.
bool parse_thunks(XbeImage& img, char* err, size_t len) {
  img.thunk_raw = rd32(img.bytes + 0x158);
  // The retail key is tried first, and the debug key only when that result is outside the
  // plausible range.
  uint32_t va = img.thunk_raw ^ XBE_THUNK_KEY_RETAIL;
  if (va < THUNK_LO || va > THUNK_HI) {
    va = img.thunk_raw ^ XBE_THUNK_KEY_DEBUG;
    img.thunk_debug_key = true;
    if (va < THUNK_LO || va > THUNK_HI)
      return fail(err, len, "kernel thunk table (0x158): 0x%08X is no address under either key", img.thunk_raw);
  }
  img.thunk_va = va;
  // A zero word ends the table, and so does running off the image, since image_word reads zero
  // there. Without a terminator the count stops at XBOX_KERNEL_THUNKS.
  while (img.thunk_count < XBOX_KERNEL_THUNKS && image_word(img, va + 4 * img.thunk_count))
    img.thunk_count++;
  if (img.thunk_count == 0)
    return fail(err, len, "kernel thunk table (0x158): the table at 0x%08X holds no import", va);
  return true;
}

// Not used to start the game (the translated entry is fixed when the code is
// generated); kept to tell retail from debug builds.
void parse_entry(XbeImage& img) {
  uint32_t stored = rd32(img.bytes + 0x128);
  for (uint32_t key : {uint32_t(XBE_ENTRY_KEY_RETAIL), uint32_t(XBE_ENTRY_KEY_DEBUG)}) {
    uint32_t entry = stored ^ key;
    // Needs the code range from parse_sections. If neither key gives an address inside it, `entry`
    // keeps its initial value and the image is still accepted.
    if (entry >= img.code_lo && entry < img.code_hi) {
      img.entry = entry;
      return;
    }
  }
}

bool parse_tls(XbeImage& img, char* err, size_t len) {
  uint32_t dir = rd32(img.bytes + 0x12C);
  if (!dir) return true;
  if (dir < XBOX_XBE_BASE || uint64_t(dir) + TLS_DIR_SIZE > TLS_AREA_END)
    return fail(err, len, "TLS directory (0x12C): 0x%08X lies outside the image area", dir);
  // Read through image_word because the directory is addressed as guest memory and may lie in a
  // section whose file offset differs.
  uint32_t start = image_word(img, dir), end = image_word(img, dir + 4);
  uint32_t zero_fill = image_word(img, dir + 0x10);
  if (end < start)
    return fail(err, len, "TLS directory (0x12C): raw data end 0x%08X is below its start 0x%08X", end, start);
  if (end > start && (start < XBOX_XBE_BASE || end > TLS_AREA_END))
    return fail(err, len, "TLS directory (0x12C): raw data 0x%08X..0x%08X lies outside the image area",
                start, end);
  // Rounded up to 16 in 64 bits, so a huge zero fill cannot wrap. With 24 data bytes and a fill of
  // 40, (40 + 24 + 15) & ~15 = 64.
  uint64_t block = (uint64_t(zero_fill) + (end - start) + 15) & ~uint64_t(15);
  // The block, its pointer word and the scratch area stay below the stack.
  uint64_t block_end = XBOX_BOOT_TLS + block + 4;
  // The scratch area keeps its usual place unless the block reaches into it; then it moves to the
  // next 16-byte boundary behind the block.
  uint64_t scratch = block_end <= XBOX_BOOT_TLS_SCRATCH ? uint64_t(XBOX_BOOT_TLS_SCRATCH) : (block_end + 15) & ~15ull;
  if (scratch + TLS_SCRATCH_SIZE > XBOX_BOOT_STACK_LIMIT)
    return fail(err, len, "TLS directory (0x12C): a %llu-byte block does not fit below the stack at 0x%08X",
                (unsigned long long)block + 4, XBOX_BOOT_STACK_LIMIT);
  img.tls = true;
  img.tls_start = start;
  img.tls_length = end - start;
  img.tls_block = uint32_t(block);
  img.tls_scratch = uint32_t(scratch);
  return true;
}

void parse_title(XbeImage& img, uint32_t cert) {
  size_t n = 0;
  for (uint32_t i = 0; i < 40; ++i) {
    uint64_t off = cert - XBOX_XBE_BASE + CERT_TITLE + 2 * i;
    uint16_t u = uint16_t(img.bytes[off] | img.bytes[off + 1] << 8);
    // A title that fills all 40 characters has no terminator, so the loop bound ends it instead.
    if (!u) break;
    img.title[n++] = (u >= 0x20 && u < 0x7F) ? char(u) : '?';
  }
  img.title[n] = '\0';
}

}  // namespace

// Fills `out` without touching guest memory. `out` keeps a pointer to `bytes`, so the buffer must
// stay alive until xbe_load_sections has copied from it. After a false return `out` may be partly
// filled and must not be loaded.
bool xbe_parse(const uint8_t* bytes, uint64_t size, XbeImage* out, char* err, size_t err_len, uint64_t ram_size) {
  *out = XbeImage{};
  XbeImage& img = *out;
  img.bytes = bytes;
  img.size = size;
  // The fixed header fields, up to the word at 0x158, are read without a size check of their own
  // and rely on this minimum.
  if (!bytes || size < XBE_MIN_FILE)
    return fail(err, err_len, "image header: the file has %llu bytes, at least %u are needed",
                (unsigned long long)size, XBE_MIN_FILE);
  if (memcmp(bytes, "XBEH", 4) != 0) return fail(err, err_len, "magic (0x000): not \"XBEH\"");
  uint32_t base = rd32(bytes + 0x104);
  if (base != XBOX_XBE_BASE)
    return fail(err, err_len, "base address (0x104): 0x%08X, only 0x%08X is supported", base, XBOX_XBE_BASE);
  uint32_t header_len = rd32(bytes + 0x108);
  // An implausible length falls back to 4096 bytes, then is cut to the file size so the header
  // copy stays inside the file.
  if (header_len < 1 || header_len > 0x10000) header_len = 4096;
  img.header_len = header_len < size ? header_len : uint32_t(size);

  uint32_t cert = rd32(bytes + 0x118);
  uint64_t off;
  if (cert && !file_offset(img, cert, CERT_MIN, &off))
    return fail(err, err_len, "certificate (0x118): 0x%08X lies outside the %llu-byte file", cert,
                (unsigned long long)size);
  // Sections come first: the thunk table and TLS directory are read through them, and the entry is
  // tested against their code range.
  if (!parse_sections(img, ram_size, err, err_len)) return false;
  if (cert) parse_title(img, cert);
  if (!parse_thunks(img, err, err_len)) return false;
  parse_entry(img);
  return parse_tls(img, err, err_len);
}

uint64_t xbe_load_sections(const XbeImage& img) {
  // The headers go in before the sections, so a section that overlaps them wins, as image_byte
  // assumes.
  memcpy(guest_ptr(XBOX_XBE_BASE), img.bytes, img.header_len);
  vxm_log("  XBE header: %u bytes at %p (Xbox VA 0x%08X)\n", img.header_len,
          static_cast<void*>(guest_ptr(XBOX_XBE_BASE)), XBOX_XBE_BASE);
  if (img.title[0]) xbox_FramebufferWindowSetTitle(img.title);
  vxm_log("  XBE sections: %u (headers at file offset 0x%08X)\n", img.section_count, img.section_headers);
  uint64_t copied = 0;
  for (uint32_t i = 0; i < img.section_count; ++i) {
    const XbeSection& s = img.sections[i];
    // Clearing the whole virtual range first leaves the part without raw data at zero, whatever
    // the memory held before.
    memset(guest_ptr(s.va), 0, s.vsize);
    memcpy(guest_ptr(s.va), img.bytes + s.raw, s.rsize);
    copied += s.rsize;
    vxm_log("  [%2u] %-12s VA=0x%08X vsize=%-8u raw=0x%08X rsize=%-8u%s\n", i, s.name, s.va, s.vsize,
            s.raw, s.rsize, s.rsize < s.vsize ? " (BSS)" : "");
    for (const FixedArea& a : FIXED_AREAS)
      if (s.vsize && s.va < a.end && uint64_t(s.va) + s.vsize > a.lo)
        vxm_log("  WARNING: section %u (%s) 0x%08X+0x%X overlaps %s at 0x%08X..0x%08X\n", i, s.name, s.va,
                s.vsize, a.name, a.lo, a.end - 1);
  }
  g_xbox_image_lo = img.image_lo;
  g_xbox_image_hi = img.image_hi;
  g_xbox_code_lo = img.code_lo;
  g_xbox_code_hi = img.code_hi;
  vxm_log("  Loaded %u/%u sections (%llu bytes total)\n", img.section_count, img.declared_sections,
          (unsigned long long)copied);
  return copied;
}

void xbe_bind_thunks(const XbeImage& img) {
  xbox_kernel_set_thunk_address(img.thunk_va, img.thunk_count);
  vxm_log("  Kernel thunks: %u entries at Xbox VA 0x%08X\n", img.thunk_count, img.thunk_va);
}

void xbe_boot_context(const XbeImage& img) {
  // Call after xbe_load_sections: the TLS template is copied from guest memory, where the sections
  // must already be.
  g_regs.esp = XBOX_BOOT_ESP;
  g_regs.fs_base = XBOX_BOOT_TIB;
  vxm_log("  Stack: %u KB at Xbox VA 0x%08X (ESP = 0x%08X)\n", 8192u, XBOX_BOOT_STACK_LIMIT, XBOX_BOOT_ESP);
  const uint32_t tib = XBOX_BOOT_TIB;
  guest_write32(tib + 0x00, 0xFFFFFFFF);
  // The stack base for a title without TLS; with TLS it is replaced below by the end of the block.
  guest_write32(tib + 0x04, XBOX_BOOT_ESP);
  guest_write32(tib + 0x08, XBOX_BOOT_STACK_LIMIT);
  guest_write32(tib + 0x18, tib);
  guest_write32(tib + 0x20, XBOX_PROCESSOR_BLOCK);
  guest_write32(tib + 0x28, XBOX_BOOT_THREAD_RECORD);
  memset(guest_ptr(XBOX_PROCESSOR_BLOCK), 0, 1024);
  guest_write32(XBOX_BOOT_THREAD_RECORD + 0x28, XBOX_BOOT_RW_DATA);
  g_layout.tls = img.tls;
  // The extra 4 bytes are the pointer word at the start of the block.
  g_layout.tls_block_size = img.tls ? img.tls_block + 4 : 0;
  if (img.tls) {
    uint32_t size = img.tls_block + 4;
    memset(guest_ptr(XBOX_BOOT_TLS), 0, size);
    memset(guest_ptr(img.tls_scratch), 0, TLS_SCRATCH_SIZE);
    memmove(guest_ptr(XBOX_BOOT_TLS), guest_ptr(img.tls_start), img.tls_length);
    // Written after the copy, because it replaces the first four bytes of the template with the
    // scratch address.
    guest_write32(XBOX_BOOT_TLS, img.tls_scratch);
    // fs:[4] points just past the block, so the title reaches it with a negative index. A 64-byte
    // block gives a size of 68 and index -17, and 17 words below the end is the pointer word.
    guest_write32(tib + 0x04, XBOX_BOOT_TLS + 4 + img.tls_block);
    vxm_log("  TLS: %u-byte block at 0x%08X, fs:[4] = 0x%08X (index will be %d)\n", size, XBOX_BOOT_TLS,
            XBOX_BOOT_TLS + 4 + img.tls_block, -int(size / 4));
  }
  vxm_log("  TIB: fake TIB at VA 0x%X, TLS at 0x%08X, RW data at 0x%08X\n", tib, XBOX_BOOT_THREAD_RECORD,
          XBOX_BOOT_RW_DATA);
}
