// The arcade test title's code in translated form, with its own dispatch
// table: the entry point prints the launch path and the launch data of the
// page the kernel installed, or that there was none, and then carries out
// the page's command line (tests/title/arcade/arcade.h).
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/recomp_ops.h"
#include "tests/title/arcade/arcade_layout.h"

namespace {

enum : uint32_t {
  IMP_LAUNCH_PAGE = ARCADE_IMPORTS,
  IMP_RETURN_TO_FIRMWARE = ARCADE_IMPORTS + 4,
  IMP_CREATE_FILE = ARCADE_IMPORTS + 8,
  IMP_CLOSE = ARCADE_IMPORTS + 12,
  IMP_DELAY = ARCADE_IMPORTS + 16,
  PAGE_PATH = 8,
  PAGE_PATH_BYTES = 520,
  PAGE_DATA = 0x400,
  COMMAND_BYTES = 0x200,
};

// Prints text through the debug service (what a title's own printf does).
void say(const std::string& text) {
  const uint32_t n = static_cast<uint32_t>(text.size() < 0xFF ? text.size() : 0xFF);
  for (uint32_t i = 0; i < n; ++i) guest_write8(A_TEXT + i, static_cast<uint8_t>(text[i]));
  guest_write8(A_TEXT + n, 0);
  guest_write16(A_SHOW, static_cast<uint16_t>(n));
  guest_write16(A_SHOW + 2, static_cast<uint16_t>(n + 1));
  guest_write32(A_SHOW + 4, A_TEXT);
  g_regs.eax = 1;
  g_regs.ecx = A_SHOW;
  recomp_debug_int2d();
}

// FNV-1a over the 4096-byte page at esi, printed so that a test can compare
// the whole page byte for byte.
void say_page_sum() {
  uint32_t h = 2166136261u;
  for (uint32_t i = 0; i < 4096; ++i) h = (h ^ guest_read8(g_regs.esi + i)) * 16777619u;
  char text[32];
  snprintf(text, sizeof text, "arcade: page %08X", h);
  say(text);
}

std::string hex8(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "%08X", v);
  return text;
}

}  // namespace

extern "C" {

void sub_00011040(void);
void sub_00011080(void);
void sub_000110C0(void);
void sub_00011100(void);
void sub_00011140(void);
void sub_00011180(void);
void xbe_entry_point(void);

// Prints the text at [esp+4] (at most 0x80 bytes) through the debug service;
// ret 4.
void sub_00011040(void) {
  RECOMP_ENTRY(0x00011040);
  g_regs.edx = guest_read32(g_regs.esp + 4);
  g_regs.eax = 0;
  while (guest_read8(g_regs.edx + g_regs.eax) != 0 && ++g_regs.eax < 0x80u) {
  }
  guest_write16(A_SHOW, static_cast<uint16_t>(g_regs.eax));
  guest_write16(A_SHOW + 2, static_cast<uint16_t>(g_regs.eax));
  guest_write32(A_SHOW + 4, g_regs.edx);
  if (g_regs.eax != 0) {
    g_regs.eax = 1;
    g_regs.ecx = A_SHOW;
    recomp_debug_int2d();
  }
  RECOMP_RET(4);
}

// Waits while "D:\hold" opens: NtCreateFile (open) / NtClose /
// KeDelayExecutionThread 50 ms, again; says so once.
void sub_00011080(void) {
  RECOMP_ENTRY(0x00011080);
  for (bool said = false;; said = true) {
    recomp_push32(0x60);  // synchronous, not a folder
    recomp_push32(1);     // open an existing file
    recomp_push32(0);
    recomp_push32(0x80);
    recomp_push32(0);
    recomp_push32(A_IOSB);
    recomp_push32(A_OA_HOLD);
    recomp_push32(0x80100000);  // read, synchronize
    recomp_push32(A_HANDLE);
    recomp_icall(guest_read32(IMP_CREATE_FILE), 0x00011090);
    if (g_regs.eax != 0) break;
    recomp_push32(guest_read32(A_HANDLE));
    recomp_icall(guest_read32(IMP_CLOSE), 0x0001109A);
    if (!said) say("arcade: holding");
    recomp_push32(A_INTERVAL);
    recomp_push32(0);
    recomp_push32(0);
    recomp_icall(guest_read32(IMP_DELAY), 0x000110A8);
  }
  RECOMP_RET(0);
}

// Fills the table: entry n = first + step x (n mod distinct).
void sub_000110C0(void) {
  RECOMP_ENTRY(0x000110C0);
  for (g_regs.ecx = 0; g_regs.ecx < ARCADE_TABLE_ENTRIES; ++g_regs.ecx)
    guest_write32(ARCADE_TABLE + 4 * g_regs.ecx,
                  ARCADE_TABLE_FIRST + ARCADE_TABLE_STEP * (g_regs.ecx % ARCADE_TABLE_DISTINCT));
  say("arcade: table filled");
  RECOMP_RET(0);
}

// mov eax,[ARCADE_OHCI_REGISTER]: a trapped register page.
void sub_00011100(void) {
  RECOMP_ENTRY(0x00011100);
  say("arcade: reading an OHCI register");
  g_regs.eax = guest_read32(ARCADE_OHCI_REGISTER);
  say("arcade: OHCI register 0 reads " + hex8(g_regs.eax));
  RECOMP_RET(0);
}

// Loads the known registers and reads an unmapped page.
void sub_00011140(void) {
  RECOMP_ENTRY(0x00011140);
  say("arcade: reading an unmapped page");
  g_regs.eax = ARCADE_FAULT_REGS[0];
  g_regs.ecx = ARCADE_FAULT_REGS[1];
  g_regs.edx = ARCADE_FAULT_REGS[2];
  g_regs.ebx = ARCADE_FAULT_REGS[3];
  g_regs.esi = ARCADE_FAULT_REGS[4];
  g_regs.edi = ARCADE_FAULT_REGS[5];
  // The registers must be in memory before the load faults.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const uint32_t value = *reinterpret_cast<volatile uint32_t*>(guest_ptr(ARCADE_UNMAPPED));
  std::atomic_signal_fence(std::memory_order_seq_cst);
  say("arcade: the unmapped page read " + hex8(value));
  RECOMP_RET(0);
}

// Launches the path at [esp+4] with the page in esi: the path into the
// page's path field, push 2 / call [HalReturnToFirmware]; ret 4.
void sub_00011180(void) {
  RECOMP_ENTRY(0x00011180);
  g_regs.edx = guest_read32(g_regs.esp + 4);
  for (uint32_t i = 0; i < PAGE_PATH_BYTES; ++i) guest_write8(g_regs.esi + PAGE_PATH + i, 0);
  for (uint32_t i = 0; i < PAGE_PATH_BYTES - 1 && guest_read8(g_regs.edx + i) != 0; ++i)
    guest_write8(g_regs.esi + PAGE_PATH + i, guest_read8(g_regs.edx + i));
  say_page_sum();
  say("arcade: launching");
  recomp_push32(2);
  recomp_icall(guest_read32(IMP_RETURN_TO_FIRMWARE), 0x000111A0);
  say("arcade: the launch returned");
  RECOMP_RET(4);
}

void xbe_entry_point(void) {
  RECOMP_ENTRY(ARCADE_ENTRY);
  g_regs.eax = guest_read32(IMP_LAUNCH_PAGE);
  g_regs.esi = guest_read32(g_regs.eax);
  g_regs.eax = 1;
  if (g_regs.esi == 0) {
    g_regs.ecx = A_NO_PAGE;
    recomp_debug_int2d();
    RECOMP_RET(0);
  }
  g_regs.ecx = A_PAGE;
  recomp_debug_int2d();
  recomp_push32(g_regs.esi + PAGE_PATH);
  recomp_call(sub_00011040, 0x00011020);
  recomp_push32(g_regs.esi + PAGE_DATA);
  recomp_call(sub_00011040, 0x00011028);
  say_page_sum();

  std::string line;
  for (uint32_t i = 0; i < COMMAND_BYTES && guest_read8(g_regs.esi + PAGE_DATA + i) != 0; ++i)
    line += static_cast<char>(guest_read8(g_regs.esi + PAGE_DATA + i));
  bool table = false, ohci = false, fault = false, launch = false;
  std::string path = ARCADE_LAUNCH_DEFAULT;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string word = line.substr(at, end - at);
    table |= word == "table";
    ohci |= word == "ohci";
    fault |= word == "fault";
    if (word == "launch" || word.rfind("launch=", 0) == 0) {
      launch = true;
      if (word.size() > 6) path = word.substr(7);
    }
    at = end + 1;
  }
  const uint32_t page = g_regs.esi;
  if (table) recomp_call(sub_000110C0, 0x00011030);
  if (ohci) recomp_call(sub_00011100, 0x00011034);
  if (fault) recomp_call(sub_00011140, 0x00011038);
  recomp_call(sub_00011080, 0x0001103C);
  if (launch) {
    for (uint32_t i = 0; i <= path.size(); ++i) guest_write8(A_TEXT + 0x80 + i, static_cast<uint8_t>(path.c_str()[i]));
    g_regs.esi = page;
    recomp_push32(A_TEXT + 0x80);
    recomp_call(sub_00011180, 0x0001104C);
  }
  say("arcade: done");
  RECOMP_RET(0);
}

const DispatchEntry recomp_dispatch_table[] = {
    {ARCADE_ENTRY, xbe_entry_point}, {0x00011040, sub_00011040}, {0x00011080, sub_00011080},
    {0x000110C0, sub_000110C0},      {0x00011100, sub_00011100}, {0x00011140, sub_00011140},
    {0x00011180, sub_00011180},
};
const uint32_t recomp_dispatch_count = sizeof(recomp_dispatch_table) / sizeof(recomp_dispatch_table[0]);

}  // extern "C"
