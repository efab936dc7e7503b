// The hook entry points through the real wrappers: binding, traces, the take
// list, the kick-off size, the frame-reached replacement, the write-combine
// flush and the GPU wait of D3D_BlockOnTime.
#include <thread>
#include <utility>

#include "d3d/front/tests/hook_fixture.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "tests/kit/child.h"

namespace {

using ht::ChildPassed;
using ht::InChild;
using ht::Invoke;

constexpr int SIMPLE = 30, SET_STATE_VB = 92, SET_TEXTURE = 48;

int32_t g_handler_result = 0;
std::vector<int> g_handler_rows;

template <int Row>
int32_t Handler() {
  g_handler_rows.push_back(Row);
  return g_handler_result;
}
template <size_t... I>
void InstallHandlers(std::index_sequence<I...>) {
  ((d3d_handlers[I] = &Handler<int(I)>), ...);
}

// A wrapper bound to the wrong row, or one that ran its translation when the
// handler took the call, would corrupt every call of that function.
TEST(HookWrappers, EachRunsItsOwnHandlerAndTranslation) {
  auto r = InChild({}, [] {
    ht::Guest guest;
    ASSERT_TRUE(guest.ok());
    InstallHandlers(std::make_index_sequence<D3D_ROWS>{});
    for (int row = 0; row < int(D3D_ROWS); ++row) {
      SCOPED_TRACE(d3d_funcs[row].name);
      g_handler_rows.clear();
      ht::g_stub_rows.clear();
      g_handler_result = 1;
      Invoke(guest, row, {1, 2, 3, 4});
      EXPECT_EQ(g_handler_rows, std::vector<int>{row});
      EXPECT_TRUE(ht::g_stub_rows.empty());
      g_handler_result = 0;
      g_handler_rows.clear();
      uint32_t esp = Invoke(guest, row, {1, 2, 3, 4});
      EXPECT_EQ(g_handler_rows, std::vector<int>{row});
      EXPECT_EQ(ht::g_stub_rows, std::vector<int>{row});
      EXPECT_EQ(g_regs.eax, 0xC0DE0000u | uint32_t(row));
      EXPECT_EQ(g_regs.esp, esp + 4 + uint32_t(d3d_funcs[row].stack_bytes > 0 ? d3d_funcs[row].stack_bytes : 0));
    }
  });
  EXPECT_TRUE(ChildPassed(r));
}

// Register arguments read from the wrong register would mislead every trace.
TEST(HookWrappers, TraceLineOfRegisterArguments) {
  auto r = InChild({{"VXM_D3D_TRACE", "1"}}, [] {
    ht::Guest guest;
    ASSERT_TRUE(guest.ok());
    ht::Regs regs;
    regs.ecx = 0x11111111;
    regs.eax = 0x33333333;
    Invoke(guest, 67, {0xAAAA0001, 0xAAAA0002}, regs);
    Invoke(guest, 67, {0xAAAA0001}, regs);  // over the budget
  });
  ASSERT_TRUE(ChildPassed(r));
  EXPECT_TRUE(testkit::output_has(
      r.output, "a1(ecx)=11111111 a3(eax)=33333333 stack: AAAA0001  (from 00ABCDE0)"))
      << r.output;
  EXPECT_EQ(testkit::output_count(r.output, "D3DDevice_SetPixelShaderConstant "), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "[D3D] calls/s: D3DDevice_SetPixelShaderConstant=")) << r.output;
}

struct TakeCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  bool simple_taken, vb_taken;
};

// A taken call that pops the wrong amount unbalances the game's stack; a call
// taken in mirror mode would starve the NV2A model of its push buffer.
TEST(HookTake, TakeListDecidesWhichCallsSkipTheGamesCode) {
  const TakeCase cases[] = {
      {"default", {{"VXM_RENDERER", "d3d"}}, true, true},
      {"none", {{"VXM_RENDERER", "d3d"}, {"VXM_D3D_TAKE", "none"}}, false, false},
      {"keep nv2a", {{"VXM_RENDERER", "d3d"}, {"VXM_D3D_KEEP_NV2A", ""}}, false, false},
      {"mirror", {{"VXM_RENDERER", "mirror"}}, false, false},
      {"inside a longer word",
       {{"VXM_RENDERER", "d3d"}, {"VXM_D3D_TAKE", "XCDevice_SetStateVB,D3DDevice_SetRenderState_SimpleX"}},
       false,
       false},
      {"other order",
       {{"VXM_RENDERER", "d3d"}, {"VXM_D3D_TAKE", "D3DDevice_SetRenderState_Simple,CDevice_SetStateVB"}},
       true,
       true},
      {"renderer off", {}, false, false},
  };
  for (const TakeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testkit::run_child([&] {
      for (const auto& [k, v] : c.env) setenv(k, v, 1);
      ht::Guest guest;
      if (!guest.ok()) return 2;
      int bad = 0;
      auto check = [&](int row, bool taken, uint32_t pop) {
        ht::g_stub_rows.clear();
        uint32_t esp = Invoke(guest, row, {0x10, 0x20});
        if (taken) {
          bad += !(g_regs.eax == 0 && g_regs.esp == esp + 4 + pop && ht::g_stub_rows.empty());
        } else {
          bad += ht::g_stub_rows != std::vector<int>{row};
        }
      };
      check(SIMPLE, c.simple_taken, 0);
      check(SET_STATE_VB, c.vb_taken, 8);
      check(SET_TEXTURE, false, 0);
      ht::g_stub_rows.clear();
      Invoke(guest, int(D3D_ROW_SWAP), {});
      bad += ht::g_frame_ticks != 1;  // the present work runs in every mode
      bool active = getenv("VXM_RENDERER") != nullptr;
      bad += active != (ht::g_backends_made == 1);
      std::printf("bad %d\n", bad);
      return bad ? 1 : 0;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    EXPECT_EQ(testkit::output_count(r.output, "[D3D] taking "), size_t(c.simple_taken) + size_t(c.vb_taken))
        << r.output;
  }
}

struct KickCase {
  const char* name;
  uint32_t title, push;
  const char* kb;      // VXM_D3D_KICKOFF_KB, null: unset
  const char* thread;  // VXM_D3D_THREAD, null: unset
  uint32_t stored;
  const char* line;
};

// The kick-off size is only ever raised, and only where the push buffer has
// room for four kick-offs.
TEST(HookKickOff, StoredValueAndLogLine) {
  const KickCase cases[] = {
      {"recording raises to 256", 0x10000, 0x200000, nullptr, "1", 0x40000, "kick-off every 256 KB (the title's 64)"},
      {"recording off keeps", 0x10000, 0x200000, nullptr, "0", 0x10000, nullptr},
      {"switch wins", 0x10000, 0x200000, "128", "0", 0x20000, "kick-off every 128 KB (the title's 64)"},
      {"title already larger", 0x40000, 0x400000, nullptr, "1", 0x40000, nullptr},
      {"push buffer too small", 0x10000, 0xFFFFF, nullptr, "1", 0x10000, nullptr},
      {"zero", 0x10000, 0x200000, "0", "1", 0x10000, nullptr},
      {"above 512", 0x10000, 0x10000000, "513", "1", 0x10000, nullptr},
      {"smallest", 0x800, 0x200000, "4", "1", 0x1000, "kick-off every 4 KB (the title's 2)"},
  };
  for (const KickCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testkit::run_child([&] {
      setenv("VXM_RENDERER", "d3d", 1);
      if (c.kb) setenv("VXM_D3D_KICKOFF_KB", c.kb, 1);
      if (c.thread) setenv("VXM_D3D_THREAD", c.thread, 1);
      ht::Guest guest;
      if (!guest.ok()) return 2;
      guest_write32(0x003D9588, c.title);
      guest_write32(0x003D958C, c.push);
      Invoke(guest, int(D3D_ROW_CREATE_DEVICE), {0, 0});
      std::printf("stored %08X\n", guest_read32(0x003D9588));
      return 0;
    });
    ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
    char want[32];
    std::snprintf(want, sizeof want, "stored %08X", c.stored);
    EXPECT_TRUE(testkit::output_has(r.output, want)) << r.output;
    if (c.line) EXPECT_TRUE(testkit::output_has(r.output, c.line)) << r.output;
    else EXPECT_FALSE(testkit::output_has(r.output, "kick-off every")) << r.output;
  }
}

// The replacement is reached only through indirect calls; a lookup chain that
// misses it leaves the game's GPU meter measuring the host.
TEST(HookFrameReached, ThroughTheIndirectLookupChain) {
  for (const char* load : {"0", "1"}) {
    SCOPED_TRACE(load);
    auto r = InChild({{"VXM_GPU_LOAD", load}}, [&] {
      ht::Guest guest;
      ASSERT_TRUE(guest.ok());
      g_recomp_frame_hook = vxm_gpu_frame_reached;
      g_xbox_code_lo = 0x00011000;
      g_xbox_code_hi = 0x00400000;
      guest_write32(0x00D21690, 5);
      guest_write32(0x00D21694, 6);
      g_regs.esp = guest.stack_top();
      g_regs.edx = 0x1234;
      uint32_t eax = recomp_call_guest(RECOMP_GPU_FRAME_VA, nullptr, 0, ht::RETURN_ADDRESS);
      if (load[0] == '0') {
        EXPECT_EQ(eax, 0u);
        EXPECT_EQ(g_regs.edx, 0u);
        EXPECT_EQ(guest_read32(0x00D21690), 0u);
        EXPECT_EQ(guest_read32(0x00D21694), 0u);
        EXPECT_EQ(ht::g_frame_orig_runs, 0);
      } else {
        EXPECT_EQ(eax, 7u);
        EXPECT_EQ(ht::g_frame_orig_runs, 1);
        EXPECT_EQ(guest_read32(0x00D21690), 5u);
      }
      EXPECT_EQ(g_regs.esp, guest.stack_top());
    });
    EXPECT_TRUE(ChildPassed(r));
  }
}

constexpr uint32_t DEVICE_POINTER = 0x003D83C8;

// Sets a device record whose register base is a RAM word.
uint32_t FlushRegister(ht::Guest& guest) {
  uint32_t device = guest.Alloc(0x2000);
  uint32_t base = guest.Alloc(0x100420) ;
  guest_write32(DEVICE_POINTER, device);
  guest_write32(device + 0x1C28, base);
  return base;
}

// The flush must end once the chip clears its busy bit, and never write when
// it is off.
TEST(HookFlush, OffWritesNothingOnEndsWhenTheBitClears) {
  auto off = InChild({}, [] {
    ht::Guest guest;
    ASSERT_TRUE(guest.ok());
    uint32_t base = FlushRegister(guest);
    g_regs.esp = guest.stack_top();
    sub_003CAE80();
    EXPECT_EQ(guest_read32(base + 0x100410), 0u);
    EXPECT_EQ(g_regs.eax, base);
    EXPECT_EQ(g_regs.esp, guest.stack_top() + 4);
  });
  EXPECT_TRUE(ChildPassed(off));
  auto on = InChild({{"VXM_WC_FLUSH", "1"}}, [] {
    ht::Guest guest;
    ASSERT_TRUE(guest.ok());
    uint32_t base = FlushRegister(guest);
    guest_write32(base + 0x100410, 0x5);
    auto* word = reinterpret_cast<uint32_t*>(guest_ptr(base + 0x100410));
    std::thread chip([word] {
      while (!(__atomic_load_n(word, __ATOMIC_ACQUIRE) & 0x10000)) std::this_thread::yield();
      __atomic_fetch_and(word, ~0x10000u, __ATOMIC_RELEASE);
    });
    g_regs.esp = guest.stack_top();
    sub_003CAE80();
    chip.join();
    EXPECT_EQ(guest_read32(base + 0x100410), 0x5u);
  });
  EXPECT_TRUE(ChildPassed(on));
  EXPECT_FALSE(testkit::output_has(on.output, "still busy")) << on.output;
}

// What the title's translation of D3D_BlockOnTime does around the inserted
// wait; returns the polls its own loop made.
uint32_t BlockOnTime(uint32_t device, uint32_t requested) {
  uint32_t target = guest_read32(device + 0x2C), watched = guest_read32(device + 0x30);
  d3d_block_on_time_wait(device, target, requested);
  uint32_t polls = 0;
  while (target - __atomic_load_n(reinterpret_cast<uint32_t*>(guest_ptr(watched)), __ATOMIC_ACQUIRE) >
         target - requested) {
    if (++polls % 1024 == 0) recomp_spin_pause(0x003CAB40);
  }
  return polls;
}

struct WaitCase {
  const char* name;
  const char* gpu_wait;  // null: unset
  int32_t gpu_model;
  bool waits;  // the inserted step waits, so the game's loop does not spin
};

// Without the wait the game thread spins on the virtual CPU the GPU model
// needs; with it switched off the game's own loop must still work.
TEST(HookBlockOnTime, WaitsForTheProgressWordOrSpinsAsTheGame) {
  const WaitCase cases[] = {
      {"default", nullptr, 1, true},
      {"switched off", "0", 1, false},
      {"no GPU model", nullptr, 0, false},
  };
  for (const WaitCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testkit::run_child([&] {
      if (c.gpu_wait) setenv("VXM_GPU_WAIT", c.gpu_wait, 1);
      ht::Guest guest;
      if (!guest.ok()) return 2;
      static int32_t model;
      model = c.gpu_model;
      gpu::ShellHooks hooks{};
      hooks.gpu_model = &model;
      gpu::InstallHooks(hooks);
      uint32_t device = guest.Alloc(0x100), word = guest.Alloc(16);
      guest_write32(device + 0x2C, 1000);
      guest_write32(device + 0x30, word);
      guest_write32(word, 10);
      auto* host = reinterpret_cast<uint32_t*>(guest_ptr(word));
      std::thread gpu([host] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        __atomic_store_n(host, 995u, __ATOMIC_RELEASE);
        nv2a_vk_progress();
      });
      uint32_t polls = BlockOnTime(device, 990);
      gpu.join();
      std::printf("polls %u\n", polls);
      return (polls == 0) == c.waits ? 0 : 1;
    });
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.output;
  }
}

// The dump is the one view of a push buffer the game hands the chip; it must
// walk the method headers and stop inside the buffer.
TEST(HookPushDump, WalksMethodHeadersWithinTheBuffer) {
  auto r = InChild({{"VXM_D3D_PUSHDUMP", "1"}}, [] {
    ht::Guest guest;
    ASSERT_TRUE(guest.ok());
    uint32_t record = guest.Alloc(16), data = xbox_ContiguousAlloc(64, 16);
    const uint32_t words[] = {0x40000000u | 2u << 18 | 1u << 13 | 0x1800, 0x00010000, 0x00030002,
                              9u << 18 | 0x1808, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x20000000u | 0x1230};
    for (uint32_t i = 0; i < 14; ++i) guest_write32(data + 4 * i, words[i]);
    guest_write32(record + 4, data & 0x7FFFFFFF);
    guest_write32(record + 12, 56);
    Invoke(guest, int(D3D_ROW_RUN_PUSH), {record, 0x77});
    Invoke(guest, int(D3D_ROW_RUN_PUSH), {record, 0x77});  // the count is used up
  });
  ASSERT_TRUE(ChildPassed(r));
  EXPECT_EQ(testkit::output_count(r.output, "[PUSH] buffer "), 1u) << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "   0000 sub 1 method 1800 x2 (same): 00010000 00030002\n")) << r.output;
  EXPECT_TRUE(testkit::output_has(
      r.output, "   000C sub 0 method 1808 x9: 00000001 00000002 00000003 00000004 00000005 00000006 00000007 "
                "00000008 ...\n"))
      << r.output;
  EXPECT_TRUE(testkit::output_has(r.output, "   0034 jump 00001230\n")) << r.output;
}

}  // namespace
