/*
 * Builds a small executable image, lays it out as guest memory and binds its thunk table, so host
 * code can call kernel exports through recomp_icall. A Boot must succeed and reset_guest must run
 * on the calling thread before call_slot, which pushes its arguments onto that guest stack.
 */
#include "kernel/tests/kernel_boot.h"

#include <unistd.h>

namespace kc {

testkit::XbeSpec spec_with(const std::vector<uint32_t>& thunks, const std::vector<uint32_t>& below) {
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560007;
  spec.title = "Kernel Call Test";
  spec.entry = TEXT_VA;
  spec.thunks = thunks;
  spec.thunk_va = THUNKS_VA;
  testkit::XbeSectionSpec text{".text", TEXT_VA, 0x1000, testkit::XBE_SECTION_EXEC, {}};
  text.data.assign(0x10, 0xC3);
  testkit::XbeSectionSpec data{".data", DATA_VA, 0x2000, testkit::XBE_SECTION_WRITABLE, {}};
  data.data.assign(THUNKS_VA - DATA_VA, 0);
  // The first word lands at data offset 0x3FC, VA 0x203FC, and later ones go downwards; more than
  // 256 would run past the section's start.
  for (size_t k = 0; k < below.size(); ++k)
    testkit::xbe_put32(data.data, THUNKS_VA - DATA_VA - 4 * uint32_t(k + 1), below[k]);
  spec.sections = {text, data};
  return spec;
}

Boot::Boot(const std::vector<uint32_t>& thunks, const std::vector<uint32_t>& below) {
  const std::vector<uint8_t> xbe = testkit::xbe_write(spec_with(thunks, below));
  ok_ = xbox_MemoryLayoutInit(xbe.data(), xbe.size()) == 1;
  if (!ok_) return;
  xbox_kernel_init();
  xbox_kernel_bridge_init();
}

Boot::~Boot() { xbox_MemoryLayoutShutdown(); }

void reset_guest(uint32_t stack) {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  g_regs.esp = stack;
}

uint32_t call_slot(uint32_t slot, std::initializer_list<uint32_t> args, int32_t* esp_delta) {
  const uint32_t before = g_regs.esp;
  const std::vector<uint32_t> list(args);
  // Testing before decrementing keeps the unsigned index from wrapping on an empty list.
  for (size_t i = list.size(); i-- > 0;) recomp_push32(list[i]);
  recomp_icall(XBOX_THUNK_VA + 4 * slot, RETURN_VA);
  // Three arguments lower esp by 12; the delta is 0 if the callee pops them, -12 if it pops none.
  if (esp_delta) *esp_delta = static_cast<int32_t>(g_regs.esp - before);
  return g_regs.eax;
}

void put_guest_event(uint32_t va, uint8_t type, uint32_t signal) {
  guest_write8(va, type);
  guest_write8(va + 1, 0);
  guest_write8(va + 2, 4);
  guest_write8(va + 3, 0);
  guest_write32(va + 4, signal);
  // Both links point at their own head, forming an empty list.
  guest_write32(va + 8, va + 8);
  guest_write32(va + 12, va + 8);
}

StderrFile::StderrFile() {
  fflush(stderr);
  file_ = tmpfile();
  saved_ = dup(2);
  if (file_) dup2(fileno(file_), 2);
}

StderrFile::~StderrFile() { text(); }

std::string StderrFile::text() {
  // A null file_ makes a repeated call, or the destructor after text(), do nothing.
  if (!file_) return {};
  fflush(stderr);
  dup2(saved_, 2);
  close(saved_);
  std::string out;
  rewind(file_);
  for (int c; (c = fgetc(file_)) != EOF;) out.push_back(static_cast<char>(c));
  fclose(file_);
  file_ = nullptr;
  return out;
}

}  // namespace kc
