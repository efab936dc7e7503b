// Costume voice lines: the bank reader's edges, the decoder against sox's
// IMA ADPCM decoder and the request from the costume confirmation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "game/integration/tests/files_fixture.h"
#include "tests/kit/env_var.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/game/synthetic_guest.h"
#include "tests/kit/layout.h"

namespace {

using namespace testkit;

// One call to the sink, with the samples copied out of the caller's buffer.
struct Played {
  std::vector<int16_t> samples;
  uint32_t count, rate;
  float volume;
};

// Guards g_played, which a voice thread fills while the test's own thread reads it.
std::mutex g_lock;
std::vector<Played> g_played;

void record(const int16_t* samples, uint32_t count, uint32_t rate, float volume) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_played.push_back({std::vector<int16_t>(samples, samples + count), count, rate, volume});
}

// Returns a copy made under the lock, so a test can inspect it without holding the lock.
std::vector<Played> played() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_played;
}

// The sink in place of the mixer, and an archive "cmn.afs" in the game folder.
class VoiceTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    g_played.clear();
    vxm_voice_sink_for_tests(record);
  }
  void TearDown() override {
    // Waits for the voice threads first: one still running could call the sink or read the archive
    // while both are being taken away.
    EXPECT_TRUE(eventually([] { return vxm_voice_threads_running() == 0; }));
    vxm_voice_sink_for_tests(nullptr);
    FilesTest::TearDown();
  }
  // Writes the archive into the game folder, replacing the one an earlier case left there.
  void put_archive(const std::string& archive, const std::vector<AfsMember>& members) {
    write_file(game_ / archive, afs_build(members));
  }
  // Runs the voice thread's body on this thread.
  void play(const char* member, uint32_t line, float volume = 0.25f) {
    // Allocated with malloc and not released here, because the thread's body takes the request
    // over.
    auto* q = static_cast<vxm_voice_request*>(malloc(sizeof(vxm_voice_request)));
    *q = {"cmn.afs", member, line, volume};
    vxm_voice_thread(q);
  }
};

// Builds 36-byte mono blocks: a 16-bit first sample, the step index, a zero byte, then 32 bytes
// with two 4-bit codes each. The fixed seed gives the same bytes on every run.
std::vector<uint8_t> random_blocks(uint32_t blocks, uint32_t seed, int max_index = 88) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(36 * size_t(blocks));
  for (uint32_t k = 0; k < blocks; ++k) {
    for (size_t i = 0; i < 36; ++i) b[36 * k + i] = uint8_t(rng());
    // The remainder keeps the index within 0 to max_index; the default of 88 is the last entry of
    // the IMA step table.
    b[36 * k + 2] = uint8_t(rng() % (max_index + 1));
    b[36 * k + 3] = 0;
  }
  return b;
}

std::vector<uint8_t> bank_of(std::vector<VoiceRecord> lines) { return voice_bank_build(lines); }

// A 44-byte-header-plus WAV of IMA ADPCM (tag 0x11), mono, 36-byte blocks of
// 65 samples.
std::vector<uint8_t> ima_wav(const std::vector<uint8_t>& blocks, uint32_t rate) {
  std::vector<uint8_t> w;
  // Appends the four characters of a chunk name without the terminating zero.
  auto tag = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  const uint32_t n = uint32_t(blocks.size() / 36);
  tag("RIFF");
  // The RIFF size counts all that follows it: 4 for WAVE, 28 for the format chunk, 12 for the fact
  // chunk, 8 for the data header, then the data. With 400 blocks that is 52 + 14400 = 14452.
  put_le32(w, 4, uint32_t(4 + 28 + 12 + 8 + blocks.size()));
  tag("WAVE");
  tag("fmt ");
  put_le32(w, w.size(), 20);
  put_le16(w, w.size(), 0x11);
  put_le16(w, w.size(), 1);
  put_le32(w, w.size(), rate);
  // Average bytes per second, rounded down: 22050 * 36 / 65 gives 12212.
  put_le32(w, w.size(), rate * 36 / 65);
  put_le16(w, w.size(), 36);
  put_le16(w, w.size(), 4);
  // Two extra format bytes follow, holding the samples per block: 1 from the block header and 64
  // from the codes make 65.
  put_le16(w, w.size(), 2);
  put_le16(w, w.size(), 65);
  tag("fact");
  put_le32(w, w.size(), 4);
  put_le32(w, w.size(), n * 65);
  tag("data");
  put_le32(w, w.size(), uint32_t(blocks.size()));
  w.insert(w.end(), blocks.begin(), blocks.end());
  return w;
}

// Guards the decoder against an independent one: sox decodes the same blocks
// as a standard IMA ADPCM file; the first 64 samples of each block agree.
TEST_F(VoiceTest, DecoderAgreesWithSox) {
  const uint32_t blocks = 400;
  const std::vector<uint8_t> adpcm = random_blocks(blocks, 52);
  write_file(game_ / "in.wav", ima_wav(adpcm, 22050));
  const std::string raw = game_ / "out.raw";
  const std::string cmd = "sox -V1 " + (game_ / "in.wav") + " -t raw -e signed-integer -b 16 -L " + raw;
  // Needs sox on the command path; when the command fails, the test stops here instead of
  // comparing an empty file.
  ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  std::ifstream in(raw, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 400 blocks of 65 samples at 2 bytes each are 52000 bytes.
  ASSERT_EQ(bytes.size(), size_t(blocks) * 65 * 2);
  std::vector<int16_t> sox(bytes.size() / 2);
  // The -L switch makes the raw output little-endian, so this plain copy relies on a little-endian
  // host.
  memcpy(sox.data(), bytes.data(), bytes.size());

  put_archive("cmn.afs", {{"v.wva", bank_of({{adpcm, 22050}})}});
  play("v.wva", 0);
  const std::vector<Played> p = played();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].count, blocks * 64);
  int differ = 0;
  // The strides differ: the bank's decoder yields 64 samples a block and sox 65. Block 1 is
  // therefore compared from sample 64 on one side and 65 on the other, and the last sox sample of
  // each block is skipped.
  for (uint32_t k = 0; k < blocks; ++k)
    for (uint32_t i = 0; i < 64; ++i) differ += p[0].samples[64 * k + i] != sox[65 * k + i];
  EXPECT_EQ(differ, 0);
}

// Guards the decoder's quality on a real tone, encoded by the kit's encoder.
TEST_F(VoiceTest, ToneDecodesCleanly) {
  // A whole number of blocks, 700 of 64 samples, so the decoded length can equal the input length
  // without padding.
  std::vector<int16_t> tone(64 * 700);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = int16_t(std::lround(16384 * std::sin(2 * M_PI * 440 * i / 44100.0)));
  put_archive("cmn.afs", {{"v.wva", bank_of({{ima_encode(tone), 44100}})}});
  play("v.wva", 0);
  const std::vector<Played> p = played();
  ASSERT_EQ(p.size(), 1u);
  ASSERT_EQ(p[0].samples.size(), tone.size());
  // Sums the energy of the tone and of the decoding error. A ratio above 30 dB means the tone has
  // more than 1000 times the error's energy.
  double signal = 0, noise = 0;
  for (size_t i = 0; i < tone.size(); ++i) {
    signal += double(tone[i]) * tone[i];
    noise += (double(tone[i]) - p[0].samples[i]) * (double(tone[i]) - p[0].samples[i]);
  }
  const double snr = 10 * std::log10(signal / noise);
  EXPECT_GT(snr, 30.0);
  RecordProperty("snr_db", std::to_string(snr));
}

using Bank = std::function<std::vector<uint8_t>()>;

// One bank, the line asked of it and what the sink must then see. The bank is a function, so it is
// built when the case runs and not when the table is initialised.
struct BankCase {
  const char* name;
  Bank bank;                 // the member "v.wva"
  std::string member;        // the member asked for
  uint32_t line;
  int32_t calls;             // -1: the "not found" line and no call
  uint32_t count = 0;        // of the one call
  uint32_t rate = 22050;
  Bank namesake = nullptr;   // an earlier member of the same name
};

VoiceRecord line_of(uint32_t blocks, uint32_t rate = 22050, uint32_t seed = 1) {
  return {random_blocks(blocks, seed), rate};
}

// The lines are numbered 0 to 70, so 70 is the last that plays and 71 the first that is refused.
Bank bank_71() {
  return [] { return voice_bank_build(std::vector<VoiceRecord>(71, line_of(1))); };
}

// One line of two blocks, changed by `edit`.
Bank edited(void (*edit)(VoiceRecord&)) {
  // Before the edit the line is valid, with 72 bytes of data that decode to 128 samples. Whatever
  // the case expects is thus due to the edit alone; a length of 73, for instance, is one byte too
  // many.
  return [edit] {
    VoiceRecord r = line_of(2);
    edit(r);
    return bank_of({r});
  };
}

// One line of one block, the bank's word at `at` changed by `edit`.
Bank patched_bank(size_t at, uint32_t (*edit)(uint32_t word, size_t size)) {
  return [at, edit] {
    std::vector<uint8_t> b = bank_of({line_of(1)});
    put_le32(b, at, edit(get_le32(b, at), b.size()));
    return b;
  };
}

// Guards every check on a bank from the user's files, including values whose
// 32-bit sums would wrap past the checks.
const BankCase kBankCases[] = {
    {"line 70 of 71 plays", bank_71(), "v.wva", 70, 1, 64},
    {"a bank of 71 lines has no line 71", bank_71(), "v.wva", 71, 0},
    {"a 2-channel record", edited([](VoiceRecord& r) { r.channels = 2; }), "v.wva", 0, 0},
    {"another format", edited([](VoiceRecord& r) { r.format = 0x0001; }), "v.wva", 0, 0},
    {"a rate of 3999", edited([](VoiceRecord& r) { r.rate = 3999; }), "v.wva", 0, 0},
    {"a rate of 96001", edited([](VoiceRecord& r) { r.rate = 96001; }), "v.wva", 0, 0},
    {"a rate of 96000", edited([](VoiceRecord& r) { r.rate = 96000; }), "v.wva", 0, 1, 128, 96000},
    {"D = 35 plays no samples", edited([](VoiceRecord& r) { r.data.resize(35); }), "v.wva", 0, 1, 0},
    {"trailing bytes are ignored", edited([](VoiceRecord& r) { r.data.resize(2 * 36 + 20, 0x77); }), "v.wva", 0, 1,
     128},
    {"data past the member", edited([](VoiceRecord& r) { r.length = 73; }), "v.wva", 0, 0},
    {"a length that wraps past 4 GiB", edited([](VoiceRecord& r) { r.length = 0xFFFFFFF0; }), "v.wva", 0, 0},
    {"a line whose table entry wraps past 4 GiB", patched_bank(0, [](uint32_t, size_t) { return 0xFFFFFFFFu; }),
     "v.wva", 0x3FFFFFFE, 0},
    {"a record past the member", patched_bank(4, [](uint32_t, size_t size) { return uint32_t(size) - 47; }), "v.wva",
     0, 0},
    {"bit 31 of a record offset is ignored", patched_bank(4, [](uint32_t w, size_t) { return w | 0x80000000u; }),
     "v.wva", 0, 1, 64},
    {"a 1-byte member has no line", [] { return std::vector<uint8_t>{7}; }, "v.wva", 0, 0},
    {"the last of two namesakes wins", edited([](VoiceRecord& r) { r.rate = 16000; }), "v.wva", 0, 1, 128, 16000,
     edited([](VoiceRecord& r) { r.rate = 11025; })},
    {"a missing member", bank_71(), "none.wva", 0, -1},
};

TEST_F(VoiceTest, BankEdges) {
  for (const BankCase& c : kBankCases) {
    SCOPED_TRACE(c.name);
    g_played.clear();
    std::vector<AfsMember> members;
    // The namesake goes in first, so the reader meets the expected bank last.
    if (c.namesake) members.push_back({"v.wva", c.namesake()});
    members.push_back({"v.wva", c.bank()});
    put_archive("cmn.afs", members);
    testing::internal::CaptureStderr();
    play(c.member.c_str(), c.line);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::vector<Played> p = played();
    // A member that is not in the archive is reported, unlike a bad bank or line, which is refused
    // without a word.
    if (c.calls < 0) {
      EXPECT_EQ(err, "[COSTUME] voice line not found (cmn.afs/" + c.member + ")\n");
      EXPECT_TRUE(p.empty());
      continue;
    }
    EXPECT_EQ(err, "") << "a malformed bank says nothing";
    ASSERT_EQ(p.size(), size_t(c.calls));
    // A line with too little data for one block still reaches the sink once, with a count of 0.
    if (c.calls) {
      EXPECT_EQ(p[0].count, c.count);
      EXPECT_EQ(p[0].rate, c.rate);
      EXPECT_EQ(p[0].volume, 0.25f);
    }
  }
}

// Guards the step index clamp: 200 decodes as 88.
TEST_F(VoiceTest, StepIndexAbove88ActsAs88) {
  // Both start as the same random block and then differ only in the index byte, so equal samples
  // mean the two indexes act alike.
  std::vector<uint8_t> high = random_blocks(1, 5), top = high;
  high[2] = 200;
  top[2] = 88;
  put_archive("cmn.afs", {{"h.wva", bank_of({{high, 22050}})}, {"t.wva", bank_of({{top, 22050}})}});
  play("h.wva", 0);
  play("t.wva", 0);
  const std::vector<Played> p = played();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].samples, p[1].samples);
}

// ---- The request ---------------------------------------------------------------------

constexpr uint32_t VOICE_VOLUME = 0x0044D460, VOICE_LANGUAGE = 0x00DB9413;

// Adds guest memory, from which the request reads volume and language, and the archives for both
// values of the cursed argument.
class VoiceRequestTest : public VoiceTest {
 protected:
  void SetUp() override {
    VoiceTest::SetUp();
    ASSERT_TRUE(guest_.ok());
    vxm_voice_reset_for_tests();
    // Each bank's line rate tells which bank and line played.
    std::vector<VoiceRecord> main(77, line_of(1, 8000)), boss(47, line_of(1, 8000));
    main[71].rate = 11071, main[76].rate = 11076, boss[32].rate = 12032, boss[46].rate = 12046;
    put_archive("cmn.afs", {{"kesh.wva", voice_bank_build(main)}, {"kesh_j.wva", voice_bank_build(main)}});
    put_archive("chr_vorrak.afs", {{"vorrak.wva", voice_bank_build(boss)}, {"vorrak_j.wva", voice_bank_build(boss)}});
  }
  void TearDown() override {
    // The base class waits for the voice threads to end, so it must run before the request state
    // is reset.
    VoiceTest::TearDown();
    vxm_voice_reset_for_tests();
  }
  testkit::SyntheticGuest guest_;
};

// Guards the choice of bank, line and volume, and the thread hand-over.
TEST_F(VoiceRequestTest, ChoosesBankLineAndVolume) {
  struct Case {
    int32_t cursed;
    uint8_t language;
    uint32_t volume;
    uint32_t rate;
    float level;
  };
  const Case cases[] = {{0, 1, 50, 11071, 0.25f}, {0, 0, 100, 11076, 0.5f}, {1, 1, 250, 12032, 0.5f},
                        {1, 0, 1, 12046, 0.005f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cursed) + " " + std::to_string(c.language) + " " + std::to_string(c.volume));
    g_played.clear();
    guest_write32(VOICE_VOLUME, c.volume);
    guest_write8(VOICE_LANGUAGE, c.language);
    ASSERT_EQ(vxm_costume_voice(c.cursed), 1);
    // The line plays on a thread of its own, so the result may be read only once that thread has
    // ended.
    ASSERT_TRUE(eventually([] { return vxm_voice_threads_running() == 0; }));
    const std::vector<Played> p = played();
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].rate, c.rate);
    EXPECT_FLOAT_EQ(p[0].volume, c.level);
  }
  // At volume 0 the request is refused at once and returns 0.
  guest_write32(VOICE_VOLUME, 0);
  EXPECT_EQ(vxm_costume_voice(0), 0) << "no line at volume 0";
}

TEST_F(VoiceRequestTest, QuietConfirmSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool plays;
  };
  // Unset, empty and "0" leave the voice on; "1" and "yes" silence it.
  const Case cases[] = {{nullptr, true}, {"", true}, {"0", true}, {"1", false}, {"yes", false}};
  // A nonzero volume is needed here, since at 0 the request returns 0 whatever the switch says.
  guest_write32(VOICE_VOLUME, 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    testkit::EnvVar env("VXM_QUIET_CONFIRM", c.value);
    // Runs after the variable is set and before the request, so no state from the previous row
    // decides this one.
    vxm_voice_reset_for_tests();
    g_played.clear();
    EXPECT_EQ(vxm_costume_voice(0), c.plays ? 1 : 0);
    ASSERT_TRUE(eventually([] { return vxm_voice_threads_running() == 0; }));
    EXPECT_EQ(played().size(), c.plays ? 1u : 0u);
  }
}

// Guards the thread's report of a missing archive (and that it ends).
TEST_F(VoiceRequestTest, MissingArchiveIsReported) {
  // Removes only the archive that a cursed request reads.
  remove((game_ / "chr_vorrak.afs").c_str());
  guest_write32(VOICE_VOLUME, 60);
  guest_write8(VOICE_LANGUAGE, 1);
  testing::internal::CaptureStderr();
  // The request still returns 1, because the missing archive is noticed later, on the voice
  // thread.
  ASSERT_EQ(vxm_costume_voice(1), 1);
  // The thread writes the message, so the capture must stay open until it has ended.
  ASSERT_TRUE(eventually([] { return vxm_voice_threads_running() == 0; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[COSTUME] voice line not found (chr_vorrak.afs/vorrak.wva)\n");
  EXPECT_TRUE(played().empty());
}

}  // namespace
