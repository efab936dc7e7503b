/*
 * Turns an XbeSpec into file bytes in three passes. The first moves a cursor through the header
 * area to place names, thunks and TLS records and so learns the header size. The second fills the
 * headers and writes thunks and TLS by guest address through Image, which may grow a section's
 * data. The last appends the sections and writes their headers, which has to come after every
 * guest-addressed write because raw sizes and offsets depend on the grown data.
 */
#include "tests/kit/xbe_writer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testkit {
namespace {

// The keys are XORed in, so applying the same key again gives back the plain address.
constexpr uint32_t ENTRY_KEY_RETAIL = 0xA8FC57AB, ENTRY_KEY_DEBUG = 0x94859D4B;
constexpr uint32_t THUNK_KEY_RETAIL = 0x5B6D40B6, THUNK_KEY_DEBUG = 0xEFB1F152;
constexpr uint32_t SECTION_HEADER = 56;
constexpr uint32_t RAW_ALIGN = 0x100, HEADERS_ALIGN = 0x1000;

// Works only for a power of two: align(0x179, 16) gives 0x180.
uint32_t align(uint32_t v, uint32_t a) { return (v + a - 1) & ~(a - 1); }

[[noreturn]] void bad_spec(const char* what, uint32_t va) {
  fprintf(stderr, "xbe_write: %s at 0x%08X lies in no section or header area\n", what, va);
  abort();
}

// Guest-addressed writes land in the header area or in a section's data,
// which grows (within its virtual size) to take them.
struct Image {
  std::vector<uint8_t> headers;
  std::vector<XbeSectionSpec> sections;

  // The header area is tried first, then the sections in order, and the first that holds the whole
  // range takes it; a range is never split between two. A section's limit is its vsize, not its
  // present data, and the gap up to the write is filled with zeros. With 0x10 bytes of data, a
  // 4-byte write at offset 0x20 grows the data to 0x24.
  void put(uint32_t va, const uint8_t* p, size_t n, const char* what) {
    if (va >= XBE_BASE && va - XBE_BASE + n <= headers.size()) {
      memcpy(&headers[va - XBE_BASE], p, n);
      return;
    }
    for (XbeSectionSpec& s : sections) {
      if (va < s.va || uint64_t(va) + n > uint64_t(s.va) + s.vsize) continue;
      size_t off = va - s.va;
      if (s.data.size() < off + n) s.data.resize(off + n, 0);
      memcpy(&s.data[off], p, n);
      return;
    }
    bad_spec(what, va);
  }
  void put32(uint32_t va, uint32_t v, const char* what) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    put(va, b, 4, what);
  }
};

}  // namespace

// The four bytes must already exist; the buffer is not grown.
void xbe_put32(std::vector<uint8_t>& b, uint32_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t xbe_get32(const std::vector<uint8_t>& b, uint32_t off) {
  return uint32_t(b[off]) | uint32_t(b[off + 1]) << 8 | uint32_t(b[off + 2]) << 16 | uint32_t(b[off + 3]) << 24;
}

std::vector<uint8_t> xbe_write(const XbeSpec& spec) {
  bool cert = spec.title_id || !spec.title.empty();
  uint32_t cert_off = XBE_IMAGE_HEADER_SIZE;
  uint32_t sect_off = align(cert ? cert_off + XBE_CERT_SIZE : XBE_IMAGE_HEADER_SIZE, 16);
  uint32_t count = uint32_t(spec.sections.size());
  // An override moves everything placed after the names too, since the cursor carries on from
  // here.
  uint32_t names = spec.names_offset ? spec.names_offset : sect_off + count * SECTION_HEADER;
  std::vector<uint32_t> name_offs;
  uint32_t cursor = names;
  for (const XbeSectionSpec& s : spec.sections) {
    name_offs.push_back(cursor);
    // The name, its zero and padding: "SECT00" takes 6 + 1 bytes, rounded up to 8.
    cursor = align(cursor + uint32_t(s.name.size()) + 1, 4);
  }
  cursor = align(cursor, 16);
  uint32_t thunk_va = spec.thunk_va;
  if (!thunk_va) {
    thunk_va = XBE_BASE + cursor;
    // One word more than the list, for the terminating zero.
    cursor += 4 * uint32_t(spec.thunks.size() + 1);
  }
  // A copy, so that addresses chosen here can be filled in while the spec stays const.
  XbeTlsSpec tls = spec.tls_spec;
  if (spec.tls && !tls.directory_va) {
    cursor = align(cursor, 16);
    tls.directory_va = XBE_BASE + cursor;
    cursor += 0x18;
  }
  if (spec.tls && !tls.data_va) {
    tls.data_va = XBE_BASE + align(cursor, 16);
    cursor = align(cursor, 16) + uint32_t(tls.data.size());
  }
  uint32_t headers_size = align(cursor, HEADERS_ALIGN);

  Image img;
  img.headers.assign(headers_size, 0);
  img.sections = spec.sections;
  std::vector<uint8_t>& h = img.headers;
  memcpy(h.data(), "XBEH", 4);
  uint32_t image_end = XBE_BASE + headers_size;
  for (const XbeSectionSpec& s : spec.sections)
    if (s.va + s.vsize > image_end) image_end = s.va + s.vsize;
  xbe_put32(h, 0x104, XBE_BASE);
  xbe_put32(h, 0x108, headers_size);
  xbe_put32(h, 0x110, XBE_IMAGE_HEADER_SIZE);
  xbe_put32(h, 0x114, spec.timestamp);
  xbe_put32(h, 0x118, cert ? XBE_BASE + cert_off : 0);
  xbe_put32(h, 0x11C, count);
  xbe_put32(h, 0x120, XBE_BASE + sect_off);
  xbe_put32(h, 0x128, spec.entry ^ (spec.debug_keys ? ENTRY_KEY_DEBUG : ENTRY_KEY_RETAIL));
  xbe_put32(h, 0x12C, spec.tls ? tls.directory_va : 0);
  xbe_put32(h, 0x158, thunk_va ^ (spec.debug_keys ? THUNK_KEY_DEBUG : THUNK_KEY_RETAIL));
  if (cert) {
    xbe_put32(h, cert_off, XBE_CERT_SIZE);
    xbe_put32(h, cert_off + 4, spec.timestamp);
    xbe_put32(h, cert_off + 8, spec.title_id);
    // Two bytes per character with the upper one left zero, cut at 40 characters.
    for (size_t i = 0; i < spec.title.size() && i < 40; ++i) h[cert_off + 0x0C + 2 * i] = uint8_t(spec.title[i]);
  }
  for (uint32_t i = 0; i < count; ++i) memcpy(&h[name_offs[i]], spec.sections[i].name.c_str(), spec.sections[i].name.size());

  for (size_t i = 0; i < spec.thunks.size(); ++i) img.put32(thunk_va + 4 * uint32_t(i), spec.thunks[i], "thunk table");
  img.put32(thunk_va + 4 * uint32_t(spec.thunks.size()), 0, "thunk table");
  if (spec.tls) {
    if (!tls.data.empty()) img.put(tls.data_va, tls.data.data(), tls.data.size(), "TLS data");
    img.put32(tls.directory_va + 0x00, tls.data_va, "TLS directory");
    img.put32(tls.directory_va + 0x04, tls.data_va + uint32_t(tls.data.size()), "TLS directory");
    img.put32(tls.directory_va + 0x10, tls.zero_fill, "TLS directory");
  }

  // The headers stay at offset 0, so offsets worked out for them hold in the output as well. Their
  // size is a multiple of 0x1000, which puts the first section on a 0x100 boundary.
  std::vector<uint8_t> out = h;
  for (uint32_t i = 0; i < count; ++i) {
    const XbeSectionSpec& s = img.sections[i];
    uint32_t raw = uint32_t(out.size());
    out.resize(align(raw + uint32_t(s.data.size()), RAW_ALIGN), 0);
    if (!s.data.empty()) memcpy(&out[raw], s.data.data(), s.data.size());
    uint32_t sh = sect_off + i * SECTION_HEADER;
    xbe_put32(out, sh + 0x00, s.flags);
    xbe_put32(out, sh + 0x04, s.va);
    // Data larger than the stated vsize raises the virtual size to match.
    xbe_put32(out, sh + 0x08, s.vsize > s.data.size() ? s.vsize : uint32_t(s.data.size()));
    xbe_put32(out, sh + 0x0C, raw);
    xbe_put32(out, sh + 0x10, uint32_t(s.data.size()));
    xbe_put32(out, sh + 0x14, XBE_BASE + name_offs[i]);
  }
  // The computed size covers at least the header area, even without sections.
  xbe_put32(out, 0x10C, spec.image_size ? spec.image_size : image_end - XBE_BASE);
  return out;
}

}  // namespace testkit
