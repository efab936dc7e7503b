// Memory dumps: names numbered per request, the whole 64 MiB of main memory
// and 128 MiB of the contiguous window, the request file taken once.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "game/integration/tests/game_fixture.h"
#include "kernel/memory.h"
#include "tests/kit/temp_dir.h"

namespace {

using gt::GameTest;

// A missing file gives -1, so one comparison covers both "not written" and a wrong size; an empty
// file would give 0.
off_t size_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST_F(GameTest, DumpNamesAndSizes) {
  testkit::TempDir dir;
  gt::EnvVar dump("VXM_MEMDUMP", dir.path().c_str());
  // The reset follows the EnvVar so that the ticks below start afresh with the dump folder already
  // set.
  vxm_frame_tick_reset_for_tests();
  guest_write32(0x00500000, 0xDEADBEEF);
  const uint32_t contig = xbox_ContiguousAlloc(4096, 4096);
  ASSERT_NE(contig, 0u);
  guest_write32(contig, 0x600DF00D);

  vxm_frame_tick();
  EXPECT_EQ(size_of(dir / "mem_0.bin"), -1);  // no request yet
  std::ofstream(dir / "dump.now") << "";
  testing::internal::CaptureStderr();
  vxm_frame_tick();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[CHEAT] memory dumped to " + dir.path() + "/mem_0.bin"), std::string::npos) << err;
  // The request file must be gone after the dump; if it stayed, the next tick would dump again.
  EXPECT_EQ(access((dir / "dump.now").c_str(), F_OK), -1);
  EXPECT_EQ(size_of(dir / "mem_0.bin"), off_t(64) << 20);
  EXPECT_EQ(size_of(dir / "contig_0.bin"), off_t(128) << 20);
  uint32_t word = 0;
  std::ifstream mem(dir / "mem_0.bin", std::ios::binary);
  mem.seekg(0x00500000);
  mem.read(reinterpret_cast<char*>(&word), 4);
  EXPECT_EQ(word, 0xDEADBEEFu);
  std::ifstream con(dir / "contig_0.bin", std::ios::binary);
  // The contiguous file begins at XBOX_CONTIG_BASE, so the base is subtracted from the guest
  // address. In the main memory file the offset is the guest address itself.
  con.seekg(contig - XBOX_CONTIG_BASE);
  con.read(reinterpret_cast<char*>(&word), 4);
  EXPECT_EQ(word, 0x600DF00Du);

  vxm_frame_tick();
  EXPECT_EQ(size_of(dir / "mem_1.bin"), -1);  // one request, one dump
  // The second request gets number 1, so the first dump is not overwritten.
  std::ofstream(dir / "dump.now") << "";
  vxm_frame_tick();
  EXPECT_EQ(size_of(dir / "mem_1.bin"), off_t(64) << 20);
}

}  // namespace
