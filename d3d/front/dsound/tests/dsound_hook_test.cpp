// The DirectSound hook driven as the game's calls drive it: guest registers
// and a guest stack over a laid-out address space, each wrapper called as a
// translated caller would, the real engine behind it. The engine's entry
// points are wrapped at link time, so each test sees exactly what the hook
// and the setters handed over.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/launch.h"
#include "d3d/front/dsound/d3d_dsound.h"
#include "d3d/front/dsound/ds_rows.h"
#include "devices/audio/audio.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"
#include "tests/kit/child.h"
#include "tests/kit/layout.h"
#include "tests/kit/temp_dir.h"
#include "tests/title/title_dsound.h"

namespace {

struct Seen {
  uint32_t calls = 0;
  uint32_t op = 0, function = 0;
  uint32_t words[8] = {};
  int32_t output = 0, positional = 0;
  uint32_t hrtf = 0;
};
Seen g_seen;

}  // namespace

extern "C" {
int32_t __real_dsound_hle_call(uint32_t op, uint32_t function, const uint32_t* args, uint32_t* result);
uint32_t __real_dsound_hle_set_positional(int32_t mode);
void __real_dsound_hle_set_output(int32_t mode);
void __real_mcpx_apu_set_hrtf(uint32_t mode);

int32_t __wrap_dsound_hle_call(uint32_t op, uint32_t function, const uint32_t* args, uint32_t* result) {
  ++g_seen.calls;
  g_seen.op = op;
  g_seen.function = function;
  memcpy(g_seen.words, args, sizeof g_seen.words);
  return __real_dsound_hle_call(op, function, args, result);
}
uint32_t __wrap_dsound_hle_set_positional(int32_t mode) {
  g_seen.positional = mode;
  return __real_dsound_hle_set_positional(mode);
}
void __wrap_dsound_hle_set_output(int32_t mode) {
  g_seen.output = mode;
  __real_dsound_hle_set_output(mode);
}
void __wrap_mcpx_apu_set_hrtf(uint32_t mode) {
  g_seen.hrtf = mode;
  __real_mcpx_apu_set_hrtf(mode);
}

#define WRAPPER_DECL(row, digits, name, bytes) void sub_##digits(void);
#define NO_ROW(row)
VXM_DS_ROWS(WRAPPER_DECL, NO_ROW)
}

namespace {

struct Wrapper {
  int row;
  uint32_t address;
  recomp_func_t fn;
  uint32_t bytes;
};
#define WRAPPER_ROW(row, digits, name, bytes) {row, 0x##digits, sub_##digits, bytes},
const Wrapper kWrappers[] = {VXM_DS_ROWS(WRAPPER_ROW, NO_ROW)};

const Wrapper& wrapper(int row) {
  for (const Wrapper& w : kWrappers)
    if (w.row == row) return w;
  abort();
}

constexpr uint32_t kStackTop = 0x00200000;
constexpr uint32_t kReturn = 0x00011F00;
constexpr uint32_t kCanary = 0xCA11AB1E;
constexpr uint32_t E_FAIL = 0x80004005u;

// Pushes the arguments (first at the lowest address), canaries above them and
// the return address, with every other register set to a marker; calls the
// wrapper as a translated caller would. Returns the esp at the call.
uint32_t call(const Wrapper& w, const std::vector<uint32_t>& args) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  uint32_t at = kStackTop - 0x100;
  for (uint32_t i = 0; i < 16; ++i) guest_write32(at + 4 * i, kCanary + i);
  at -= 4 * static_cast<uint32_t>(args.size());
  for (size_t i = 0; i < args.size(); ++i) guest_write32(at + 4 * static_cast<uint32_t>(i), args[i]);
  at -= 4;
  guest_write32(at, kReturn);
  g_regs.esp = at;
  g_regs.eax = 0xEAEAEAEA;
  g_regs.ebx = 0xB0B0B0B0;
  g_regs.ecx = 0xC0C0C0C0;
  g_regs.edx = 0xD0D0D0D0;
  g_regs.esi = 0x51515151;
  g_regs.edi = 0xD1D1D1D1;
  g_regs.ebp = 0xBEBEBEBE;
  g_seen = {};
  title_dsound_forget();
  w.fn();
  return at;
}

void expect_other_registers_kept() {
  EXPECT_EQ(g_regs.ebx, 0xB0B0B0B0u);
  EXPECT_EQ(g_regs.ecx, 0xC0C0C0C0u);
  EXPECT_EQ(g_regs.edx, 0xD0D0D0D0u);
  EXPECT_EQ(g_regs.esi, 0x51515151u);
  EXPECT_EQ(g_regs.edi, 0xD1D1D1D1u);
  EXPECT_EQ(g_regs.ebp, 0xBEBEBEBEu);
}

testkit::XbeSpec guest_spec() {
  testkit::XbeSpec spec = testkit::layout_spec();
  spec.title_id = 0x4B560038;
  return spec;
}

class DsoundHook : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(layout_.ok()); }
  uint32_t alloc(uint32_t bytes) {
    const uint32_t at = xbox_HeapAlloc(bytes, 16);
    EXPECT_NE(at, 0u);
    memset(guest_ptr(at), 0, bytes);
    return at;
  }

  testkit::Layout layout_{guest_spec()};
};

// Guards against a wrapper bound to another row or address, a row that pops
// the wrong amount, and a wrapper that falls through to the game's code after
// the engine served it.
TEST_F(DsoundHook, EveryWrapperReachesTheEngineWithItsOwnRow) {
  for (const Wrapper& w : kWrappers) {
    SCOPED_TRACE(ds_funcs[w.row].name);
    const uint32_t esp = call(w, std::vector<uint32_t>(w.bytes / 4, 0));
    EXPECT_EQ(g_seen.calls, 1u);
    EXPECT_EQ(g_seen.op, static_cast<uint32_t>(w.row));
    EXPECT_EQ(g_seen.function, w.address);
    EXPECT_EQ(g_regs.esp, esp + 4 + w.bytes);
    EXPECT_EQ(title_dsound_last().row, -1) << "the title's code ran too";
    expect_other_registers_kept();
  }
}

// Guards against copying fewer than the row's eight words (Lock's flags are
// the eighth) or popping anything but its 32 bytes and the return address.
TEST_F(DsoundHook, LockCopiesEightWordsAndPopsThirtySixBytes) {
  const uint32_t out = alloc(64), desc = alloc(32), format = alloc(32);
  call(wrapper(0), {0, out, 0});  // DirectSoundCreate
  const uint32_t device = guest_read32(out);
  ASSERT_NE(device, 0u);
  guest_write32(desc + 0, 20);
  guest_write32(desc + 8, 4096);
  guest_write32(desc + 12, format);
  guest_write16(format + 0, 1);
  guest_write16(format + 2, 2);
  guest_write32(format + 4, 48000);
  guest_write16(format + 12, 4);
  guest_write16(format + 14, 16);
  call(wrapper(28), {device, desc, out + 4, 0});  // CreateSoundBuffer
  const uint32_t buffer = guest_read32(out + 4);
  ASSERT_NE(buffer, 0u);

  const std::vector<uint32_t> args = {buffer, 100, 8, out + 8, out + 12, out + 16, out + 20, 2};
  const uint32_t esp = call(wrapper(5), args);
  EXPECT_EQ(0, memcmp(g_seen.words, args.data(), sizeof g_seen.words));
  EXPECT_EQ(g_regs.eax, 0u);
  EXPECT_EQ(g_regs.esp, esp + 36);
  EXPECT_EQ(guest_read32(out + 12) + guest_read32(out + 20), 4096u)
      << "flag 2 (whole buffer) in the eighth word was lost";
  EXPECT_EQ(guest_read32(esp + 36), kCanary) << "the caller's stack above the arguments changed";
  expect_other_registers_kept();
}

// Guards against reading past a row's arguments into the caller's frame:
// Stop (4 bytes) hands over [esp + 4] alone and pops 8 bytes; an unknown
// object is the engine's failure, still served.
TEST_F(DsoundHook, FourByteRowCopiesOneWordAndPopsEight) {
  const uint32_t esp = call(wrapper(24), {0x00123450});
  EXPECT_EQ(g_seen.words[0], 0x00123450u);
  for (int k = 1; k < 8; ++k) EXPECT_EQ(g_seen.words[k], 0u) << "word " << k;
  EXPECT_EQ(g_regs.eax, E_FAIL);
  EXPECT_EQ(g_regs.esp, esp + 8);
  expect_other_registers_kept();
}

// Guards against the engine being asked, or the registers touched, when the
// emulated unit is the engine: every wrapper runs its own kept translation,
// which sees the caller's registers and pops what the library would.
TEST(DsoundEmulatedUnit, EveryWrapperRunsTheTitlesOwnCode) {
  auto r = testkit::run_child([] {
    setenv("VXM_AUDIO_ENGINE", "apu", 1);
    testkit::Layout layout{guest_spec()};
    if (!layout.ok()) return 10;
    for (const Wrapper& w : kWrappers) {
      const uint32_t esp = call(w, std::vector<uint32_t>(w.bytes / 4, 7));
      const TitleDsoundCall seen = title_dsound_last();
      if (g_seen.calls != 0) return 1;
      if (seen.row != w.row || title_dsound_calls(w.row) != 1) return 2;
      if (seen.esp != esp || seen.eax != 0xEAEAEAEA) return 3;
      if (g_regs.eax != TITLE_DS_ORIG_EAX || g_regs.esp != esp + 4 + w.bytes) return 4;
      if (g_regs.ebx != 0xB0B0B0B0 || g_regs.ebp != 0xBEBEBEBE) return 5;
    }
    return dsound_host_mixer() == 0 ? 0 : 6;
  });
  EXPECT_EQ(WEXITSTATUS(r.status), 0) << "1 engine asked, 2 another row's code ran, 3 registers touched before "
                                         "the code, 4 wrong return, 5 registers changed, 6 switch\n"
                                      << r.output;
}

struct SwitchCase {
  const char* value;  // null: unset
  int32_t host_mixer;
};

// Guards against a switch that compares without case or by prefix, that
// misses the default, or that is read again after the first answer.
TEST(DsoundSwitch, OnlyExactlyApuChoosesTheEmulatedUnit) {
  const SwitchCase cases[] = {{"apu", 0}, {"APU", 1}, {"apux", 1}, {"", 1}, {nullptr, 1}};
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto r = testkit::run_child([&c] {
      if (c.value)
        setenv("VXM_AUDIO_ENGINE", c.value, 1);
      else
        unsetenv("VXM_AUDIO_ENGINE");
      const int32_t first = dsound_host_mixer();
      setenv("VXM_AUDIO_ENGINE", c.host_mixer ? "apu" : "none", 1);
      if (dsound_host_mixer() != first) return 2;
      return first == c.host_mixer ? 0 : 1;
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << "1 wrong engine, 2 read again\n" << r.output;
  }
}

struct OutputCase {
  int32_t mode;
  const char* handed_over;
};

// Guards against the engine receiving the clamped mode, the next program an
// unclamped one, and the setter writing the environment while the game runs
// (other threads read it): the value reaches the next program only through
// the launch hand-over.
TEST(DsoundOutput, EngineGetsTheModeTheNextProgramTheClampedOne) {
  const OutputCase cases[] = {{5, "2"}, {-1, "0"}, {1, "1"}};
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.mode);
    testkit::TempDir dir;
    auto r = testkit::run_child([&c, &dir] {
      unsetenv("VXM_AUDIO_OUTPUT");
      vxm_audio_set_output(c.mode);
      if (g_seen.output != c.mode) return 1;
      if (getenv("VXM_AUDIO_OUTPUT")) return 2;
      vxm_launch_set_arcade(1);
      vxm_launch_init(dir.path().c_str(), dir.path().c_str(), 640, 480, 0);
      vxm_launch_image("\\Device\\CdRom0;Selmarch.xbe", nullptr, 0);
      return 3;  // the hand-over came back
    });
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << "1 engine saw another mode, 2 environment written, 3 no hand-over\n"
                                        << r.output;
    EXPECT_TRUE(testkit::output_has(r.output, std::string("VXM_AUDIO_OUTPUT=") + c.handed_over)) << r.output;
  }
}

struct PositionalCase {
  uint32_t mode;
  const char* text;
};

// Guards against a wrong name for a mode, a crash on an unknown one, and a
// mode that reaches only one of the two engines.
TEST(DsoundPositional, LogsTheModeAndPassesItToBothEngines) {
  const PositionalCase cases[] = {{0, "Off"}, {1, "Console"}, {2, "Clear"}, {3, "Mixed"},
                                  {4, "?"},   {0xFFFFFFFF, "?"}};
  for (const PositionalCase& c : cases) {
    SCOPED_TRACE(c.mode);
    g_seen = {};
    testing::internal::CaptureStderr();
    vxm_audio_set_positional(c.mode);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, std::string("[AUDIO] Positional Audio: ") + c.text + "\n");
    EXPECT_EQ(g_seen.hrtf, c.mode);
    EXPECT_EQ(g_seen.positional, static_cast<int32_t>(c.mode));
  }
}

}  // namespace
