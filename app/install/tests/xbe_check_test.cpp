/*
 * Each table row takes a synthetic executable, may alter the file or a copy of the check table,
 * writes the file to a temporary folder and compares the check's return code and captured stderr
 * with the expected ones. The unaltered file must match the linked table, because each altered row
 * is judged by its difference from that match. A separate test goes through the entry point that
 * supplies the linked table itself, and covers a missing file and a null table.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "app/install/install.h"
#include "app/install/tests/test_util.h"
#include "runtime/recomp.h"
#include "tests/kit/xbe_fixture.h"

namespace {

// Copies the value in host byte order, which matches the check's low-byte-first reader on a
// little-endian host. All four bytes from off must lie inside b.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) { memcpy(&b[off], &v, 4); }

struct CheckCase {
  const char* name;
  std::function<void(std::vector<uint8_t>&)> change_file;
  std::function<void(RecompRetailImage&)> change_table;
  int expected;
  const char* stderr_has;  // a line the check must print, or null
};

// GoogleTest finds this by argument type; without it a failing row would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// A header change outside the sections: the whole-file digest no longer
// matches, so the sections decide.
void patch_header(std::vector<uint8_t>& b) { put32(b, testkit::XBE_FIXTURE_TIMESTAMP, 0x40000000); }

// Rows that alter the table also patch the header, since an untouched file passes on its
// whole-file digest before the sections are looked at. In the size row the file keeps 1380 bytes
// while the table's copy grows by 4 to 1384.
const CheckCase kCases[] = {
    {"retail file", nullptr, nullptr, 0, nullptr},
    {"modified header, retail sections", patch_header, nullptr, 0,
     "a modified header (a media patch?), the game's sections as in the retail release: accepted"},
    {"changed section byte",
     [](auto& b) { b[testkit::xbe_fixture_raw_offset(5) + 7] ^= 1; }, nullptr, 1,
     "section SECT05 differs ("},
    {"table digest differs", patch_header, [](auto& t) { t.sections[3].digest ^= 1; }, 1,
     "section SECT03 differs ("},
    {"table section size differs", patch_header, [](auto& t) { t.sections[9].raw_size += 4; }, 1,
     "section SECT09 is 1380 bytes, not 1384"},
    {"section past the end of the file",
     [](auto& b) {
       // The last section now starts 16 bytes before the end but keeps its size of 1788, so it
       // overruns by 1772 bytes. Its size still equals the table's, which is why the expected
       // message shows the same number twice.
       put32(b, testkit::XBE_FIXTURE_SECTION_HEADERS + 15 * 56 + 0x0C, uint32_t(b.size()) - 16);
     },
     nullptr, 1, "section SECT15 is 1788 bytes, not 1788"},
    {"section headers past the end",
     [](auto& b) { put32(b, 0x120, testkit::XBE_FIXTURE_BASE + uint32_t(b.size()) - 100); }, nullptr,
     1, nullptr},
    {"section headers below the base", [](auto& b) { put32(b, 0x120, 0x100); }, nullptr, 1, nullptr},
    {"wrong magic", [](auto& b) { b[0] = 'Y'; }, nullptr, 1, "not this game's XBE (26368 bytes)"},
    {"fifteen sections", [](auto& b) { put32(b, 0x11C, 15); }, nullptr, 1, "not this game's XBE"},
    {"shorter than a header", [](auto& b) { b.resize(300); }, nullptr, 1,
     "not this game's XBE (300 bytes)"},
    {"empty", [](auto& b) { b.clear(); }, nullptr, 1, nullptr},
    {"64 MiB", [](auto& b) { b.resize(64u << 20); }, nullptr, 1, nullptr},
};

class XbeCheck : public ::testing::TestWithParam<CheckCase> {
 protected:
  itest::TempDir tmp;
};

// Guards against accepting another build (wrong digest, size or section) and
// against rejecting the retail sections behind a patched header.
TEST_P(XbeCheck, AgainstTheTable) {
  const CheckCase& c = GetParam();
  std::vector<uint8_t> b = testkit::xbe_fixture();
  if (c.change_file) c.change_file(b);
  itest::write_file(tmp / "default.xbe", std::string(b.begin(), b.end()));
  // A copy, so a row's change cannot leak into the rows that run after it.
  RecompRetailImage table = recomp_retail_image;
  if (c.change_table) c.change_table(table);
  testing::internal::CaptureStderr();
  int rc = vxm_check_xbe_with(tmp.path().c_str(), &table);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, c.expected);
  if (c.stderr_has) {
    EXPECT_NE(err.find(c.stderr_has), std::string::npos) << err;
  }
}

// GoogleTest wants unique names of letters, digits and underscores, so two rows may not differ in
// punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, XbeCheck, ::testing::ValuesIn(kCases), [](const auto& info) {
  return itest::param_name(info.param.name);
});

// Guards against the program's own table not being the one consulted, a
// missing file being reported as another build, and a program without a
// table accepting anything.
TEST(XbeCheckProgram, UsesTheProgramTableAndSaysWhenThereIsNone) {
  itest::TempDir tmp;
  EXPECT_EQ(vxm_check_xbe(tmp.path().c_str()), -1);
  ASSERT_TRUE(testkit::xbe_fixture_write(tmp / "default.xbe"));
  EXPECT_EQ(vxm_check_xbe(tmp.path().c_str()), 0);
  testing::internal::CaptureStderr();
  // The file must already exist here: the check opens it before it looks at the table, and a
  // missing file would give -1.
  EXPECT_EQ(vxm_check_xbe_with(tmp.path().c_str(), nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("carries no retail check data"),
            std::string::npos);
}

}  // namespace
