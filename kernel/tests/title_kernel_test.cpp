// The test title's kernel scenario booted as the program boots a game:
// layout, kernel start, import binding, dispatch array, entry point, with a
// stand-in device thread that raises the scenario's interrupt line once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel/kernel.h"
#include "runtime/vcpu.h"
#include "tests/standins/standins.h"
#include "tests/title/title_kernel.h"

namespace {

uint32_t load(uint32_t va) { return __atomic_load_n(reinterpret_cast<uint32_t*>(guest_ptr(va)), __ATOMIC_ACQUIRE); }
void store(uint32_t va, uint32_t v) { __atomic_store_n(reinterpret_cast<uint32_t*>(guest_ptr(va)), v, __ATOMIC_RELEASE); }

// The device raises its line once the guest has connected its routine, and
// lowers it once the routine has acknowledged it.
void device(const std::atomic<bool>& stop) {
  while (!stop && load(TK_DEVICE_READY) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (stop) return;
  store(TK_DEVICE_STATUS, 1);
  xbox_InterruptLine(TK_LINE, 1);
  while (!stop && load(TK_DEVICE_STATUS) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  xbox_InterruptLine(TK_LINE, 0);
}

// The guest's prints: recorded by a debug-service stand-in, or on standard error.
std::vector<std::string> guest_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const StandinCall& c : standin_calls()) {
    if (c.name != "recomp_debug_service" || c.a != 1 || c.b == 0) continue;
    const uint32_t s = static_cast<uint32_t>(c.b);
    lines.emplace_back(reinterpret_cast<const char*>(guest_ptr(guest_read32(s + 4))), guest_read16(s));
  }
  if (!lines.empty()) return lines;
  const std::string tag = "[GUEST] ";
  for (size_t at = err.find(tag); at != std::string::npos; at = err.find(tag, at + 1)) {
    if (at != 0 && err[at - 1] != '\n') continue;
    const size_t end = err.find('\n', at);
    lines.push_back(err.substr(at + tag.size(), end == std::string::npos ? std::string::npos : end - at - tag.size()));
  }
  return lines;
}

// Lost wake-ups between the main thread, its worker, the timer thread and
// the device show as a hang or a different order of the guest's lines.
TEST(TitleKernelScenario, SameGuestOutputFiftyTimes) {
  const std::vector<uint8_t> xbe = title_kernel_xbe();
  const std::vector<std::string> expected = title_kernel_expected();
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    standin_reset();
    testing::internal::CaptureStderr();
    const bool laid_out = xbox_MemoryLayoutInit(xbe.data(), xbe.size()) == 1;
    std::vector<std::string> lines;
    uint32_t esp_after = 0;
    if (laid_out) {
      xbox_kernel_init();
      xbox_kernel_bridge_init();
      recomp_dispatch_init();
      std::atomic<bool> stop{false};
      std::thread stand_in(device, std::cref(stop));
      g_regs = GuestRegs RECOMP_REGS_INIT;
      g_regs.esp = XBOX_BOOT_ESP;
      vcpu_attach(0);
      recomp_call_guest(TK_ENTRY, nullptr, 0, 0);
      vcpu_detach();
      esp_after = g_regs.esp;
      stop = true;
      stand_in.join();
      lines = guest_lines("");
    }
    xbox_MemoryLayoutShutdown();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(laid_out);
    if (lines.empty()) lines = guest_lines(err);
    EXPECT_EQ(lines, expected) << err;
    EXPECT_EQ(esp_after, uint32_t{XBOX_BOOT_ESP});
    EXPECT_NE(err.find("PsTerminateSystemThread: status=0x00000000 (worker)"), std::string::npos);
    if (HasFailure()) break;
  }
}

}  // namespace
