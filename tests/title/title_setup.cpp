/*
 * Builds the test title's executable image and drives its main scenario. The image joins this
 * scenario's code and data with the sections and imports of the file, GPU, sound, Direct3D and
 * game scenarios. Before a run, guest memory is put into a known state, either with the import
 * slots left as bound or with fixed values in the first four. The run then starts from fresh
 * registers and copies the results out of guest memory.
 */
#include "tests/kit/xbe_writer.h"
#include "tests/title/title.h"
#include "tests/title/title_d3d.h"
#include "tests/title/title_dsound.h"
#include "tests/title/title_files.h"
#include "tests/title/title_game.h"
#include "tests/title/title_gpu.h"
#include "tests/title/title_sections.h"

// Each word is an ordinal with the top bit set, so 138 becomes 0x8000008A. Order fixes the slot:
// title_prepare relies on the first four staying in front, so new imports belong after them.
std::vector<uint32_t> title_thunk_words() {
  std::vector<uint32_t> words = {0x80000000u | 138, 0x80000000u | 145, 0x80000000u | 159, 0x80000000u | 324};
  for (uint32_t w : title_files_thunk_words()) words.push_back(w);
  for (uint32_t w : title_gpu_thunk_words()) words.push_back(w);
  words.push_back(0x80000000u | 14);  // ExAllocatePool: the Direct3D program's headers
  return words;
}

std::vector<uint8_t> title_default_xbe() {
  testkit::XbeSpec spec;
  spec.title_id = 0x4B560010;
  spec.title = "Test Title";
  spec.entry = TITLE_ENTRY;
  spec.thunks = title_thunk_words();
  spec.thunk_va = TITLE_IMPORTS;
  // A TLS block: the kernel's timer thread and guest threads get their own
  // thread information blocks only from an executable that has one.
  spec.tls = true;
  spec.tls_spec.data.assign(16, 0);
  testkit::XbeSectionSpec text = title_code_section(".text", TITLE_CODE_LO, TITLE_CODE_HI);
  testkit::XbeSectionSpec data{".data", TITLE_FPTRS, uint32_t{TITLE_DATA_END} - TITLE_FPTRS, testkit::XBE_SECTION_WRITABLE,
                                title_data_section()};
  // No initial bytes are given, only an address range and size.
  testkit::XbeSectionSpec game{".game", TITLE_GAME_DATA_LO, TITLE_GAME_DATA_HI - TITLE_GAME_DATA_LO,
                                testkit::XBE_SECTION_WRITABLE, {}};
  testkit::XbeSectionSpec scene{".gpuscn", TITLE_GPU_SCENE, TITLE_GPU_SCENE_END - TITLE_GPU_SCENE,
                                 testkit::XBE_SECTION_WRITABLE, title_gpu_scene_data()};
  spec.sections = {text, data, scene, game};
  for (const testkit::XbeSectionSpec& s : title_dsound_sections()) spec.sections.push_back(s);
  for (const testkit::XbeSectionSpec& s : title_d3d_sections()) spec.sections.push_back(s);
  for (const testkit::XbeSectionSpec& s : title_game_sections()) spec.sections.push_back(s);
  return testkit::xbe_write(spec);
}

// For runs without bound imports. It fills the first four slots by hand, the fourth with the
// address of a data word at 0x80, beyond the ten result words, which end at 0x28.
void title_prepare(uint32_t dev_pointer, uint32_t spin_passes) {
  title_prepare_data(dev_pointer, spin_passes);
  guest_write32(TITLE_IMPORTS + 0, 0xFE000004);
  guest_write32(TITLE_IMPORTS + 4, 0xFE000008);
  guest_write32(TITLE_IMPORTS + 8, 0xFE00000C);
  guest_write32(TITLE_IMPORTS + 12, TITLE_RESULTS + 0x80);
}

void title_prepare_data(uint32_t dev_pointer, uint32_t spin_passes) {
  guest_write32(TITLE_FPTRS + 0, 0x00011040);
  // The null pointer that the guest's skipped indirect call uses.
  guest_write32(TITLE_FPTRS + 4, 0);
  guest_write32(TITLE_JUMP_TABLE + 0, 0x00011090);
  guest_write32(TITLE_JUMP_TABLE + 4, 0x00011098);
  guest_write32(TITLE_JUMP_TABLE + 8, 0x000110A0);
  guest_write32(TITLE_JUMP_TABLE + 12, 0x000110C0);  // another function: leaves by indirect jump
  guest_write32(TITLE_DEV_POINTER, dev_pointer);
  guest_write32(TITLE_SPIN_WORD, spin_passes);
  guest_write32(TITLE_REPLACED_ORIGINAL, 0);
  for (uint32_t i = 0; i < 10; ++i) guest_write32(TITLE_RESULTS + 4 * i, 0);
  // Preset to all ones because 0 is a valid answer for three of these four, so an unwritten slot
  // cannot pass as a success.
  for (uint32_t i = 0; i < 4; ++i) guest_write32(TITLE_KERNEL_RESULTS + 4 * i, 0xFFFFFFFF);
  // Type 0 (notification), Size 4 in words as the title's own code writes it, set
  const uint8_t header[16] = {0, 0, 4, 0, 1, 0, 0, 0};
  // Only eight bytes are listed; the other eight are zero. Byte 4 is the low byte of the signal
  // state, which is why resetting the event reports 1.
  for (uint32_t i = 0; i < 16; ++i) guest_write8(TITLE_EVENT + i, header[i]);
  guest_write64(TITLE_ZERO_TIMEOUT, 0);
  guest_write32(TITLE_FILES_RUN, 0);
}

TitleRun title_run() {
  g_regs = GuestRegs RECOMP_REGS_INIT;
  // Must follow the register reset, which would overwrite it; esp_after is compared with this same
  // value.
  g_regs.esp = TITLE_STACK_TOP;
  TitleRun run{};
  run.eax = recomp_call_guest_fn(xbe_entry_point, nullptr, 0, 0);
  run.esp_after = g_regs.esp;
  for (uint32_t i = 0; i < 10; ++i) run.results[i] = guest_read32(TITLE_RESULTS + 4 * i);
  for (uint32_t i = 0; i < 4; ++i) run.kernel[i] = guest_read32(TITLE_KERNEL_RESULTS + 4 * i);
  return run;
}
