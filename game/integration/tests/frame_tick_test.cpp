// The frame tick's developer aids and language follower, case by case, each
// with its own folder and switches, on a synthetic guest.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

#include "game/integration/tests/game_fixture.h"
#include "kernel/services.h"
#include "tests/kit/temp_dir.h"

namespace {

using testkit::guest_f32;
using testkit::put_guest_f32;

// The same place as triple 113 of TRIPLES: 16 x 113 = 0x710. Cases therefore place the player with
// put_triple(113, ...).
constexpr uint32_t PLAYER = 0x004B5710;
constexpr uint32_t TRIPLES = 0x004B5000;
constexpr uint32_t LANGUAGE = 0x00DB9890;

// A file that cannot be opened reads as an empty string, so a missing file fails a comparison with
// the expected text.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is there before the next tick; an empty text still creates the file.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Triples are 16 bytes apart but only 12 are written; the fourth word is left alone.
void put_triple(uint32_t k, float x, float y, float z) {
  put_guest_f32(TRIPLES + 16 * k, x);
  put_guest_f32(TRIPLES + 16 * k + 4, y);
  put_guest_f32(TRIPLES + 16 * k + 8, z);
}

// Runs the tick with standard error captured.
std::string tick() {
  testing::internal::CaptureStderr();
  vxm_frame_tick();
  return testing::internal::GetCapturedStderr();
}

struct TickCase {
  const char* name;
  // Sets its own environment and resets the tick before the first call, so no state is carried
  // over from another case.
  std::function<void(const testkit::TempDir&)> run;
};

const TickCase kCases[] = {
    // A second F8 before the frame must not write a second line, nor may a
    // press be lost.
    {"two_presses_in_one_frame_write_one_line",
     [](const testkit::TempDir& dir) {
       gt::EnvVar save("VXM_SAVE_DIR", dir.path().c_str());
       vxm_frame_tick_reset_for_tests();
       put_triple(113, 1.0f, 2.5f, -3.25f);
       gt::shell().pos_request = 1;
       gt::shell().pos_request = 1;
       std::string err = tick();
       // The whole file is compared, so a second line from the second press would fail here.
       EXPECT_EQ(read_file(dir / "vxm_positions.txt"), "1.000 2.500 -3.250\n");
       EXPECT_NE(err.find("[POS] 1.000 2.500 -3.250 -> " + dir.path() + "/vxm_positions.txt"), std::string::npos)
           << err;
       EXPECT_EQ(gt::shell().pos_request, 0);
       // A tick without a request must add nothing. The next request then appends, which the
       // two-line comparison below shows.
       tick();
       gt::shell().pos_request = 1;
       tick();
       EXPECT_EQ(read_file(dir / "vxm_positions.txt"), "1.000 2.500 -3.250\n1.000 2.500 -3.250\n");
     }},
    // A folder whose file name would be cut at 1,024 bytes: nothing is written
    // under the cut name, the line is still logged.
    {"positions_path_too_long_is_not_opened",
     [](const testkit::TempDir& dir) {
       std::string folder = dir.path();
       while (folder.size() + 20 < 1024) {
         // Grows the folder to 1006 characters in names of at most 200, short enough for the file
         // system. From 60 the lengths are 261, 462, 663 and 864, then 141 letters and a slash
         // give 1006. The file name with its slash adds 18, making 1024, one more than fits beside
         // a terminator.
         folder += "/" + std::string(std::min<size_t>(200, 1024 - folder.size() - 19), 'd');
         mkdir(folder.c_str(), 0755);
       }
       ASSERT_GT(folder.size() + std::string("/vxm_positions.txt").size(), 1023u);
       ASSERT_LT(folder.size(), 1023u);
       gt::EnvVar save("VXM_SAVE_DIR", folder.c_str());
       vxm_frame_tick_reset_for_tests();
       gt::shell().pos_request = 1;
       std::string err = tick();
       EXPECT_NE(err.find("[POS] "), std::string::npos);
       // The cut name lies in a folder that exists, so opening it would have succeeded and left a
       // file. Its absence shows that no open was tried.
       std::string cut = (folder + "/vxm_positions.txt").substr(0, 1023);
       EXPECT_FALSE(exists(cut)) << cut;
     }},
    // Every copy of the position moves; 0.0 equals -0.0; one differing bit
    // keeps a triple.
    {"teleport_moves_every_copy",
     [](const testkit::TempDir& dir) {
       std::string file = dir / "to.txt";
       gt::EnvVar tp("VXM_TELEPORT", file.c_str());
       vxm_frame_tick_reset_for_tests();
       put_triple(113, 1.0f, 0.0f, 3.0f);
       put_triple(5, 1.0f, 0.0f, 3.0f);
       put_triple(700, 1.0f, -0.0f, 3.0f);
       // The next float above 3.0 differs in the last bit only, so this triple must not count as a
       // copy.
       put_triple(6, 1.0f, 0.0f, std::nextafter(3.0f, 4.0f));
       std::string err = tick();  // no file yet: tried again next frame
       EXPECT_EQ(err.find("[POS]"), std::string::npos);
       write_file(file, "10 20.5 -30\n");
       err = tick();
       // The file is taken once; if it stayed, the teleport would repeat in every frame.
       EXPECT_FALSE(exists(file));
       EXPECT_NE(err.find("[POS] teleported from 1.000 0.000 3.000 to 10.000 20.500 -30.000 (3 copies)"),
                 std::string::npos)
           << err;
       for (uint32_t k : {113u, 5u, 700u}) {
         EXPECT_EQ(guest_f32(TRIPLES + 16 * k), 10.0f) << k;
         EXPECT_EQ(guest_f32(TRIPLES + 16 * k + 8), -30.0f) << k;
       }
       EXPECT_EQ(guest_f32(TRIPLES + 16 * 6), 1.0f);
     }},
    {"teleport_from_nan_moves_nothing",
     [](const testkit::TempDir& dir) {
       std::string file = dir / "to.txt";
       gt::EnvVar tp("VXM_TELEPORT", file.c_str());
       vxm_frame_tick_reset_for_tests();
       const float nan = std::numeric_limits<float>::quiet_NaN();
       // NaN is unequal even to itself, so the player's own triple does not match the position
       // searched for, and the count is 0.
       put_triple(113, 1.0f, nan, 3.0f);
       write_file(file, "4 5 6");
       std::string err = tick();
       EXPECT_NE(err.find("(0 copies)"), std::string::npos) << err;
       EXPECT_EQ(guest_f32(PLAYER), 1.0f);
     }},
    {"teleport_file_of_two_numbers_reports_position",
     [](const testkit::TempDir& dir) {
       std::string file = dir / "to.txt";
       gt::EnvVar tp("VXM_TELEPORT", file.c_str());
       vxm_frame_tick_reset_for_tests();
       put_triple(113, 7.0f, 8.0f, 9.0f);
       write_file(file, "1 2\n");
       std::string err = tick();
       // The file is used up even when it has too few numbers; the tick then reports the position
       // and moves nothing.
       EXPECT_FALSE(exists(file));
       EXPECT_NE(err.find("[POS] at 7.000 8.000 9.000"), std::string::npos) << err;
       EXPECT_EQ(guest_f32(PLAYER), 7.0f);
     }},
    // The first entry stays applied, a partial second ends the list, and the
    // byte is written again in every frame.
    {"poke_with_partial_second_entry",
     [](const testkit::TempDir&) {
       // An entry is address, width and value, the numbers in hex. Width 1 keeps the low byte of
       // 1AB, so 0x11111111 becomes 0x111111AB.
       gt::EnvVar poke("VXM_POKE", "00500000:1:1AB,00500010:2");
       vxm_frame_tick_reset_for_tests();
       guest_write32(0x00500000, 0x11111111);
       guest_write32(0x00500010, 0x22222222);
       tick();
       EXPECT_EQ(guest_read32(0x00500000), 0x111111ABu);
       EXPECT_EQ(guest_read32(0x00500010), 0x22222222u);
       guest_write8(0x00500000, 0x00);
       tick();
       EXPECT_EQ(guest_read8(0x00500000), 0xAB);
     }},
    {"poke_widths_and_address_outside_memory",
     [](const testkit::TempDir&) {
       // Width 2 keeps CDEF of ABCDEF. The address outside memory is reported and passed over, and
       // the entries after it still apply, including the one with the odd width 7.
       gt::EnvVar poke("VXM_POKE", "00500000:2:ABCDEF,E0000000:4:1,00500004:4:12345678,00500008:7:9");
       vxm_frame_tick_reset_for_tests();
       std::string err = tick();
       EXPECT_NE(err.find("[CHEAT] poke at E0000000 is outside guest memory"), std::string::npos) << err;
       EXPECT_EQ(guest_read32(0x00500000), 0x0000CDEFu);
       EXPECT_EQ(guest_read32(0x00500004), 0x12345678u);
       EXPECT_EQ(guest_read32(0x00500008), 9u);
     }},
    {"poke_waits_for_its_gate_file",
     [](const testkit::TempDir& dir) {
       std::string gate = dir / "gate";
       gt::EnvVar poke("VXM_POKE", "00500020:4:CAFE");
       gt::EnvVar g("VXM_POKE_GATE", gate.c_str());
       vxm_frame_tick_reset_for_tests();
       tick();
       EXPECT_EQ(guest_read32(0x00500020), 0u);
       write_file(gate, "");
       tick();
       EXPECT_EQ(guest_read32(0x00500020), 0xCAFEu);
       // Unlike the teleport file, the gate is only looked at and stays in place.
       EXPECT_TRUE(exists(gate));
     }},
    // The starting language is not written back; the player's choices are.
    {"language_to_japanese_and_back",
     [](const testkit::TempDir&) {
       // The console language is a global that outlives the test, so it is put back at the end.
       const uint32_t console = xbox_XcLanguage;
       xbox_XcLanguage = 1;
       guest_write32(LANGUAGE, 0);  // not the console's: not synced yet
       EXPECT_EQ(tick().find("[LANG]"), std::string::npos);
       // Now the guest agrees with the console, and following starts here. The same 0 that was
       // ignored above counts as a choice in the next step.
       guest_write32(LANGUAGE, 1);
       EXPECT_EQ(tick().find("[LANG]"), std::string::npos);
       guest_write32(LANGUAGE, 0);
       EXPECT_NE(tick().find("[LANG] text language chosen: Japanese"), std::string::npos);
       // 7 is neither of the two languages: nothing is logged and nothing reaches the shell.
       guest_write32(LANGUAGE, 7);
       EXPECT_EQ(tick().find("[LANG]"), std::string::npos);
       guest_write32(LANGUAGE, 1);
       EXPECT_NE(tick().find("[LANG] text language chosen: English"), std::string::npos);
       // The shell receives 1 for Japanese and 0 for English, the reverse of the guest's values.
       EXPECT_EQ(gt::shell().languages_chosen, (std::vector<int32_t>{1, 0}));
       xbox_XcLanguage = console;
     }},
};

using gt::GameTest;

class FrameTick : public GameTest, public ::testing::WithParamInterface<TickCase> {};

// The folder outlives the case's EnvVars, which end when run returns, so no variable names a
// deleted folder.
TEST_P(FrameTick, Case) {
  testkit::TempDir dir;
  GetParam().run(dir);
}

// The case's name becomes part of the test's name, where only letters, digits and underscores are
// allowed.
INSTANTIATE_TEST_SUITE_P(Edges, FrameTick, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TickCase>& i) { return std::string(i.param.name); });

// The shell's game-frame count and the pause tab's input follow every tick.
TEST_F(GameTest, TickCountsShellFrames) {
  for (int i = 0; i < 3; ++i) vxm_frame_tick();
  EXPECT_EQ(gt::shell().frames, 3);
}

}  // namespace
