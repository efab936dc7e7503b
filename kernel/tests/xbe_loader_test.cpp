// The executable loader on synthetic images.
#include <cstring>
#include <random>

#include "kernel/memory_private.h"
#include "kernel/tests/layout_fixture.h"
#include "runtime/recomp.h"

using testkit::xbe_get32;
using testkit::xbe_put32;
using testkit::xbe_write;

namespace {

constexpr uint32_t SECTION_HEADERS = 0x350;  // after the image header and certificate

// Guards against sections landing at the wrong address, BSS keeping stale
// bytes, or the header copy, bounds and thunk table being computed wrongly.
TEST(XbeLoader, PlacesSectionsAndDecodesTheImage) {
  testkit::XbeSpec spec = kt::basic_spec();
  std::vector<uint8_t> file = xbe_write(spec);
  kt::Layout layout(file);
  ASSERT_TRUE(layout.ok());

  EXPECT_EQ(0, memcmp(guest_ptr(XBOX_XBE_BASE), file.data(), 0x1000));
  EXPECT_EQ(0, memcmp(guest_ptr(kt::TEXT_VA), spec.sections[0].data.data(), spec.sections[0].data.size()));
  for (uint32_t va = kt::TEXT_VA + 0x1800; va < kt::TEXT_VA + 0x2000; va += 4) ASSERT_EQ(guest_read32(va), 0u);
  EXPECT_EQ(guest_read8(kt::DATA_VA + 0x7F), 0xD5);
  for (uint32_t va = kt::BSS_VA; va < kt::BSS_VA + 0x4000; va += 4) ASSERT_EQ(guest_read32(va), 0u);

  EXPECT_EQ(g_xbox_image_lo, kt::TEXT_VA);
  EXPECT_EQ(g_xbox_image_hi, kt::BSS_VA + 0x4000);
  EXPECT_EQ(g_xbox_code_lo, kt::TEXT_VA);
  EXPECT_EQ(g_xbox_code_hi, kt::TEXT_VA + 0x2000);

  const XbeImage& img = g_layout.image;
  EXPECT_EQ(img.thunk_va, kt::DATA_VA + 0x100);
  EXPECT_EQ(img.thunk_count, 3u);
  EXPECT_FALSE(img.thunk_debug_key);
  EXPECT_EQ(guest_read32(img.thunk_va + 4), 0x80000031u);
  EXPECT_EQ(img.entry, kt::TEXT_VA + 0x10);
  EXPECT_STREQ(img.title, "Loader Test");
  EXPECT_STREQ(img.sections[2].name, ".bss");
  EXPECT_EQ(g_regs.esp, XBOX_BOOT_ESP);
}

// Guards against the key order: retail first, debug only when the retail
// result is implausible, and an address valid under neither gives no table.
TEST(XbeLoader, ThunkTableKeys) {
  struct Case {
    const char* name;
    bool debug;
    bool garbage;
    size_t thunks;
    uint32_t want_va, want_count;
  } cases[] = {
      {"retail", false, false, 3, kt::DATA_VA + 0x100, 3},
      {"debug", true, false, 3, kt::DATA_VA + 0x100, 3},
      {"neither", false, true, 3, 0, 0},
      {"no terminator within 378", false, false, 400, kt::DATA_VA + 0x100, 378},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::XbeSpec spec = kt::basic_spec();
    spec.debug_keys = c.debug;
    spec.thunks.resize(c.thunks, 0x80000005);
    std::vector<uint8_t> file = xbe_write(spec);
    if (c.garbage) xbe_put32(file, 0x158, 0xFFFFFFF0);
    kt::Layout layout(file);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(g_layout.image.thunk_va, c.want_va);
    EXPECT_EQ(g_layout.image.thunk_count, c.want_count);
    EXPECT_EQ(g_layout.image.entry, kt::TEXT_VA + 0x10);
  }
}

// Guards against a TLS block copied short, a zero fill left dirty, a stack
// base that does not end the block, and thread TIBs without their own copy.
TEST(XbeLoader, CopiesTlsAndBuildsThreadBlocks) {
  testkit::XbeSpec spec = kt::basic_spec();
  spec.tls = true;
  for (int i = 0; i < 24; ++i) spec.tls_spec.data.push_back(uint8_t(0xA0 + i));
  spec.tls_spec.zero_fill = 40;
  kt::Layout layout(spec);
  ASSERT_TRUE(layout.ok());

  const uint32_t block = (40 + 24 + 15) & ~15u;  // 64
  EXPECT_EQ(guest_read32(XBOX_BOOT_TLS), XBOX_BOOT_TLS_SCRATCH);
  EXPECT_EQ(0, memcmp(guest_ptr(XBOX_BOOT_TLS + 4), spec.tls_spec.data.data() + 4, 20));
  for (uint32_t va = XBOX_BOOT_TLS + 24; va < XBOX_BOOT_TLS + block + 4; ++va) ASSERT_EQ(guest_read8(va), 0);
  EXPECT_EQ(guest_read32(XBOX_BOOT_TIB + 4), XBOX_BOOT_TLS + 4 + block);

  uint32_t tib = xbox_AllocThreadTib();
  ASSERT_NE(tib, 0u);
  EXPECT_EQ(tib % 16, 0u);
  EXPECT_EQ(guest_read32(tib), 0xFFFFFFFFu);
  EXPECT_EQ(guest_read32(tib + 0x20), XBOX_PROCESSOR_BLOCK);
  uint32_t end = tib + 64 + block + 4;
  EXPECT_EQ(guest_read32(tib + 4), end);
  EXPECT_EQ(guest_read32(tib + 64), end);
  EXPECT_EQ(0, memcmp(guest_ptr(tib + 68), spec.tls_spec.data.data() + 4, 20));
}

// Guards against a TLS block larger than 512 bytes sharing its bytes with
// the scratch area its first word points at.
TEST(XbeLoader, LargeTlsMovesTheScratchAreaBehindTheBlock) {
  testkit::XbeSpec spec = kt::basic_spec();
  spec.tls = true;
  spec.tls_spec.data.assign(0x400, 0x5A);
  kt::Layout layout(spec);
  ASSERT_TRUE(layout.ok());
  uint32_t scratch = guest_read32(XBOX_BOOT_TLS);
  EXPECT_GE(scratch, XBOX_BOOT_TLS + 0x404);
  EXPECT_EQ(guest_read8(XBOX_BOOT_TLS + 0x3FF), 0x5A);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(guest_read8(scratch + i), 0);
}

// Guards against a bogus header-size word copying nothing or running past
// the header area.
TEST(XbeLoader, BadHeaderSizeCopies4096Bytes) {
  for (uint32_t bad : {0u, 0x10001u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(bad);
    std::vector<uint8_t> file = xbe_write(kt::basic_spec());
    xbe_put32(file, 0x108, bad);
    file[0xFFF] = 0x77;
    kt::Layout layout(file);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(g_layout.image.header_len, 4096u);
    EXPECT_EQ(guest_read8(XBOX_XBE_BASE + 0xFFF), 0x77);
  }
}

struct Damage {
  const char* name;
  void (*apply)(std::vector<uint8_t>& f);
};

void section_field(std::vector<uint8_t>& f, uint32_t index, uint32_t field, uint32_t value) {
  xbe_put32(f, SECTION_HEADERS + index * 56 + field, value);
}

const Damage kDamage[] = {
    {"truncated inside the image header", [](std::vector<uint8_t>& f) { f.resize(0x150); }},
    {"empty file", [](std::vector<uint8_t>& f) { f.clear(); }},
    {"wrong magic", [](std::vector<uint8_t>& f) { f[0] = 'Y'; }},
    {"base address not 0x10000", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x104, 0x20000); }},
    {"certificate past the end", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x118, 0x10000 + uint32_t(f.size()) - 8); }},
    {"certificate below the base", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x118, 0x100); }},
    {"section headers past the end", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x120, 0x10000 + uint32_t(f.size()) - 60); }},
    {"section headers address wraps", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x120, 0xFFFFFFF0); }},
    {"huge section count", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x11C, 0x7FFFFFFF); }},
    {"truncated raw data", [](std::vector<uint8_t>& f) { f.resize(f.size() - 0x200); }},
    {"raw address past the end", [](std::vector<uint8_t>& f) { section_field(f, 1, 0x0C, 0xFFFFFF00); }},
    {"section below the image base", [](std::vector<uint8_t>& f) { section_field(f, 0, 0x04, 0x8000); }},
    {"section over the boot records", [](std::vector<uint8_t>& f) { section_field(f, 2, 0x08, 0x6F0000); }},
    {"section past the RAM", [](std::vector<uint8_t>& f) { section_field(f, 2, 0x04, 0x3FFF000); }},
    {"section size wraps", [](std::vector<uint8_t>& f) { section_field(f, 2, 0x08, 0xFFFFF000); }},
    {"sections overlap", [](std::vector<uint8_t>& f) { section_field(f, 1, 0x04, kt::TEXT_VA + 0x1000); }},
    {"TLS directory outside the image", [](std::vector<uint8_t>& f) { xbe_put32(f, 0x12C, 0x7FFFFFFF); }},
};

// Guards against a damaged executable being half loaded, crashing the
// loader, or leaving a layout behind that blocks the next attempt.
TEST(XbeLoader, RefusesDamagedImages) {
  for (const Damage& d : kDamage) {
    SCOPED_TRACE(d.name);
    std::vector<uint8_t> file = xbe_write(kt::basic_spec());
    ASSERT_EQ(xbe_get32(file, 0x120), 0x10000 + SECTION_HEADERS);
    d.apply(file);
    {
      kt::Layout layout(file);
      EXPECT_FALSE(layout.ok());
      EXPECT_EQ(g_xbox_image_hi, 0u);
    }
    kt::Layout again(kt::basic_spec());
    EXPECT_TRUE(again.ok());
  }
}

// Guards against damaged TLS records: an end below the start, data outside
// the image, and a zero fill whose block would overrun the boot stack.
TEST(XbeLoader, RefusesDamagedTls) {
  struct Case {
    const char* name;
    uint32_t start_delta, end_delta, zero_fill;
  } cases[] = {
      {"end below start", 0, uint32_t(-32), 0},
      {"data outside the image area", 0x800000, 0x800000, 0},
      {"zero fill overruns the stack", 0, 0, 0x10000},
      {"zero fill wraps", 0, 0, 0xFFFFFFF8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::XbeSpec spec = kt::basic_spec();
    spec.tls = true;
    spec.tls_spec.data.assign(16, 1);
    spec.tls_spec.directory_va = kt::DATA_VA + 0x200;
    spec.tls_spec.data_va = kt::DATA_VA + 0x300;
    std::vector<uint8_t> file = xbe_write(spec);
    XbeImage img;
    char err[256];
    ASSERT_TRUE(xbe_parse(file.data(), file.size(), &img, err, sizeof(err))) << err;
    // The directory lives in .data's raw bytes.
    uint32_t dir = xbe_get32(file, SECTION_HEADERS + 56 + 0x0C) + 0x200;
    xbe_put32(file, dir + 0, xbe_get32(file, dir + 0) + c.start_delta);
    xbe_put32(file, dir + 4, xbe_get32(file, dir + 4) + c.end_delta);
    xbe_put32(file, dir + 0x10, c.zero_fill);
    EXPECT_FALSE(xbe_parse(file.data(), file.size(), &img, err, sizeof(err)));
    EXPECT_NE(strstr(err, "TLS"), nullptr) << err;
  }
}

// Guards against any header byte pattern reaching an unchecked copy: random
// damage to the header area is either refused or parsed within bounds.
TEST(XbeLoader, RandomHeaderDamageNeverEscapesTheFile) {
  testkit::XbeSpec spec = kt::basic_spec();
  spec.tls = true;
  spec.tls_spec.data.assign(8, 3);
  const std::vector<uint8_t> good = xbe_write(spec);
  std::mt19937 rng(1234);
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> file = good;
    int flips = 1 + int(rng() % 4);
    for (int i = 0; i < flips; ++i) {
      uint32_t off = 0x100 + rng() % 0x400;
      file[off] = uint8_t(rng());
    }
    XbeImage img;
    char err[256];
    if (!xbe_parse(file.data(), file.size(), &img, err, sizeof(err))) continue;
    for (uint32_t i = 0; i < img.section_count; ++i) {
      const XbeSection& s = img.sections[i];
      ASSERT_LE(uint64_t(s.raw) + s.rsize, file.size());
      ASSERT_GE(s.va, XBOX_XBE_BASE);
      ASSERT_LE(uint64_t(s.va) + s.vsize, XBOX_IMAGE_LIMIT);
    }
    if (img.tls) {
      ASSERT_LE(uint64_t(img.tls_scratch) + 64, XBOX_BOOT_STACK_LIMIT);
    }
  }
}

}  // namespace
