// With the virtual CPU off (RECOMP_VCPU=0 for this binary) the frame thread
// delivers line 5 itself: the guest routine connected there runs on the
// frame thread at IRQL 16 on a worker stack and acknowledges the unit.
#include <atomic>
#include <cstring>

#include "devices/audio/tests/apu_fixture.h"
#include "kernel/kernel.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t kIsr = 0x00011100, kInterrupt = 0x00021000, kReturn = 0x00011FF0;
std::atomic<int> s_calls{0}, s_at_irql_16{0};
std::atomic<uint32_t> s_esp{0}, s_status{0};

}  // namespace

extern "C" {

// The driver's interrupt routine: reads the status and acknowledges it.
void sub_00011100(void) {
  MCPXAPUState* s = g_apu_state;
  const uint32_t status = mcpx_apu_mmio_read(s, APU_INT_STATUS, 4);
  s_status = status;
  s_esp = g_regs.esp;
  if (xbox_IrqlCurrent() == XBOX_IRQL_INTERRUPT) s_at_irql_16++;
  mcpx_apu_mmio_write(s, APU_INT_STATUS, status, 4);
  s_calls++;
  g_regs.eax = 1;
  RECOMP_RET(8);
}

const DispatchEntry recomp_dispatch_table[] = {{kIsr, sub_00011100}};
const uint32_t recomp_dispatch_count = 1;

}  // extern "C"

namespace audiot {
namespace {

class ApuIrqTest : public UnitTest {
 protected:
  void SetUp() override {
    UnitTest::SetUp();
    xbox_kernel_init();
    xbox_kernel_bridge_init();
    recomp_dispatch_init();
  }
};

TEST_F(ApuIrqTest, FrameThreadDeliversLine5) {
  // KeConnectInterrupt with a KeInitializeInterrupt record: routine, context, vector.
  memset(guest_ptr(kInterrupt), 0, 44);
  guest_write32(kInterrupt, kIsr);
  guest_write32(kInterrupt + 4, 0x1234);
  guest_write32(kInterrupt + 8, APU_IRQ_LINE);
  g_regs.esp = XBOX_BOOT_ESP;
  recomp_push32(kInterrupt);
  recomp_icall(XBOX_THUNK_VA, kReturn);
  ASSERT_EQ(xbox_GetConnectedInterrupt(APU_IRQ_LINE), kInterrupt);

  testing::internal::CaptureStderr();
  mcpx_apu_mmio_write(s_, APU_INT_ENABLE, 0x61, 4);
  mcpx_apu_mmio_write(s_, APU_FECTL, 0, 4);
  mcpx_apu_mmio_write(s_, APU_SECTL, 0x18, 4);
  method(0x128, 0);  // voice off: status bits 5 and 6, an interrupt update
  EXPECT_TRUE(testkit::eventually([] { return s_calls > 0; }));
  EXPECT_TRUE(testkit::eventually([this] { return s_->irq_level.load() == 0; })) << "acknowledged";
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_status & 0x61, 0x61u);
  EXPECT_EQ(s_at_irql_16.load(), s_calls.load());
  const uint32_t slot_esp = XBOX_WORKER_STACK_ESP - 4;  // + slot * stride, less the pushed arguments
  EXPECT_EQ((s_esp + 12 - slot_esp) % XBOX_WORKER_STACK_STRIDE, 0u) << std::hex << s_esp;
  EXPECT_NE(err.find("[APU] interrupt delivered to 0x00011100 -> claimed"), std::string::npos) << err;
}

}  // namespace
}  // namespace audiot
