// Test kit: writes synthetic "default.xbe" images: image header, certificate
// with title id and name, section headers and names, the scrambled entry
// point and kernel thunk table, and a TLS directory with its data.
//
// Header-area layout unless overridden: image header (0x178 bytes), the
// certificate, section headers, names (each zero-terminated, padded to 4),
// then the thunk table and the TLS directory and data when they are not
// placed in a section; raw section data starts at the next 4 KiB boundary,
// each section's data aligned to 0x100.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testkit {

enum : uint32_t {
  XBE_BASE = 0x00010000,
  XBE_IMAGE_HEADER_SIZE = 0x178,
  XBE_CERT_SIZE = 0x1D0,
  XBE_SECTION_EXEC = 0x4,
  XBE_SECTION_WRITABLE = 0x1,
};

struct XbeSectionSpec {
  std::string name;
  uint32_t va = 0;
  uint32_t vsize = 0;  // at least data.size()
  uint32_t flags = 0;
  std::vector<uint8_t> data;  // raw data; the rest of vsize is zero fill
};

struct XbeTlsSpec {
  std::vector<uint8_t> data;
  uint32_t zero_fill = 0;
  uint32_t directory_va = 0;  // 0: in the header area
  uint32_t data_va = 0;       // 0: in the header area after the directory
};

struct XbeSpec {
  uint32_t title_id = 0;  // a certificate is written when either is set
  std::string title;
  uint32_t timestamp = 0;
  uint32_t entry = 0;     // guest address, stored scrambled
  bool debug_keys = false;
  std::vector<uint32_t> thunks;  // words before the terminating zero
  uint32_t thunk_va = 0;         // 0: in the header area
  bool tls = false;
  XbeTlsSpec tls_spec;
  std::vector<XbeSectionSpec> sections;
  uint32_t names_offset = 0;  // 0: right after the section headers
  uint32_t image_size = 0;    // 0: end of the highest section
};

// The file bytes. Aborts on a spec that cannot be written (a thunk table or
// TLS record at an address no section or header area holds).
std::vector<uint8_t> xbe_write(const XbeSpec& spec);

void xbe_put32(std::vector<uint8_t>& b, uint32_t offset, uint32_t value);
uint32_t xbe_get32(const std::vector<uint8_t>& b, uint32_t offset);

}  // namespace testkit
