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
// result is implausible.
TEST(XbeLoader, ThunkTableKeys) {
  struct Case {
    const char* name;
    bool debug;
    size_t thunks;
    uint32_t want_count;
  } cases[] = {
      {"retail", false, 3, 3},
      {"debug", true, 3, 3},
      {"no terminator within 378", false, 400, 378},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::XbeSpec spec = kt::basic_spec();
    spec.debug_keys = c.debug;
    spec.thunks.resize(c.thunks, 0x80000005);
    kt::Layout layout(spec);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(g_layout.image.thunk_va, kt::DATA_VA + 0x100);
    EXPECT_EQ(g_layout.image.thunk_count, c.want_count);
    EXPECT_EQ(g_layout.image.entry, kt::TEXT_VA + 0x10);
  }
}

// Guards against booting without a usable kernel thunk table: every kernel
// call was then skipped as "not code" and the title ran its stack below 0.
// The image is refused before any guest code runs, naming the field.
TEST(XbeLoader, RefusesImagesWithoutAUsableThunkTable) {
  struct Case {
    const char* name;
    uint32_t stored;  // the word at 0x158, unless the table is left empty
    bool empty;
    const char* why;
  } cases[] = {
      {"stored as 0", 0, false, "is no address under either key"},
      {"garbage under both keys", 0xFFFFFFF0, false, "is no address under either key"},
      {"a table without imports", 0, true, "holds no import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::XbeSpec spec = kt::basic_spec();
    if (c.empty) spec.thunks.clear();
    std::vector<uint8_t> file = xbe_write(spec);
    if (!c.empty) xbe_put32(file, 0x158, c.stored);
    testing::internal::CaptureStderr();
    bool ok;
    {
      kt::Layout layout(file);
      ok = layout.ok();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_NE(log.find("default.xbe refused: kernel thunk table (0x158)"), std::string::npos) << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << log;
  }
}

// Guards against refusing the retail image, whose own data lies above the
// kernel's records (up to 0x00D2174C): sections up to 0x4000000 load, a
// section over the fixed records or the stacks is loaded and reported once
// per area, and the words there read back what the title writes.
TEST(XbeLoader, LoadsSectionsAboveTheBootRecords) {
  testkit::XbeSpec spec = kt::basic_spec();
  testkit::XbeSectionSpec high{".high", 0x00900000, 0x00D21800 - 0x00900000, testkit::XBE_SECTION_WRITABLE, {}};
  high.data.assign(0x40, 0x3C);
  testkit::XbeSectionSpec records{".rec", 0x006F0000, 0x20000, testkit::XBE_SECTION_WRITABLE, {}};
  testkit::XbeSectionSpec top{".top", 0x03FFF000, 0x1000, testkit::XBE_SECTION_WRITABLE, {}};
  spec.sections.push_back(high);
  spec.sections.push_back(records);
  spec.sections.push_back(top);
  testing::internal::CaptureStderr();
  kt::Layout layout(spec);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(layout.ok()) << log;
  EXPECT_EQ(g_xbox_image_hi, 0x04000000u);
  EXPECT_EQ(guest_read8(0x00900000 + 0x3F), 0x3C);
  for (uint32_t va : {0x009504C0u, 0x009776A8u, 0x00D21680u, 0x00D21748u}) {
    EXPECT_EQ(guest_read32(va), 0u);
    guest_write32(va, va ^ 0x5A5A5A5A);
    EXPECT_EQ(guest_read32(va), va ^ 0x5A5A5A5A);
  }
  const struct {
    const char* line;
  } warnings[] = {
      {"  WARNING: section 3 (.high) 0x00900000+0x421800 overlaps the boot and worker stacks at "
       "0x00780000..0x00F7FFFF\n"},
      {"  WARNING: section 4 (.rec) 0x006F0000+0x20000 overlaps the kernel's fixed records at "
       "0x00700000..0x0077FFFF\n"},
      {"  WARNING: section 5 (.top) 0x03FFF000+0x1000 overlaps the guest heap at 0x00F80000..0x03FFFFFF\n"},
  };
  for (const auto& w : warnings) EXPECT_NE(log.find(w.line), std::string::npos) << log;
  size_t count = 0;
  for (size_t at = log.find("  WARNING: section"); at != std::string::npos; at = log.find("  WARNING: section", at + 1))
    ++count;
  EXPECT_EQ(count, 3u) << log;
}

// Guards against a section that fits the image area but not a smaller RAM.
TEST(XbeLoader, RefusesSectionsPastASmallerRam) {
  testkit::XbeSpec spec = kt::basic_spec();
  spec.sections.push_back({".far", 0x01800000, 0x1000, testkit::XBE_SECTION_WRITABLE, {}});
  xbox_SetTotalRam(0x01000000);
  bool ok;
  {
    kt::Layout layout(spec);
    ok = layout.ok();
  }
  xbox_SetTotalRam(XBOX_RAM_DEFAULT);
  EXPECT_FALSE(ok);
  kt::Layout again(spec);
  EXPECT_TRUE(again.ok());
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
