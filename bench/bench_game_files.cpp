// One member out of a large AFS archive against reading the same bytes
// straight from the file: the reader reads the table and directory, never
// the rest of the archive.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/ratio_reporter.h"
#include "game/integration/game.h"
#include "kernel/paths.h"
#include "tests/kit/game/game_file_gen.h"
#include "tests/kit/temp_dir.h"

namespace {

constexpr uint32_t MEMBERS = 64;
constexpr uint64_t STRIDE = 16ull << 20;   // 64 members: a 1 GiB archive
constexpr uint32_t MEMBER = 4u << 20;      // the largest the reader takes
const uint64_t LAST_OFFSET = STRIDE * MEMBERS;

std::string s_archive;

void BM_AfsMember(benchmark::State& state) {
  for (auto _ : state) {
    uint32_t size = 0;
    uint8_t* data = vxm_afs_member("big.afs", "m63", &size);
    if (!data || size != MEMBER || data[MEMBER - 1] != 63) state.SkipWithError("member not read");
    benchmark::DoNotOptimize(data);
    free(data);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * MEMBER);
}
BENCHMARK(BM_AfsMember);

// The floor: open, allocate, read the member's bytes, close.
void BM_OpenAndRead(benchmark::State& state) {
  for (auto _ : state) {
    const int fd = open(s_archive.c_str(), O_RDONLY | O_CLOEXEC);
    uint8_t* data = static_cast<uint8_t*>(malloc(MEMBER));
    size_t done = 0;
    while (fd >= 0 && data && done < MEMBER) {
      const ssize_t n = pread(fd, data + done, MEMBER - done, off_t(LAST_OFFSET + done));
      if (n <= 0) break;
      done += size_t(n);
    }
    if (done != MEMBER) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
    free(data);
    if (fd >= 0) close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * MEMBER);
}
BENCHMARK(BM_OpenAndRead);

}  // namespace

int main(int argc, char** argv) {
  testkit::TempDir dir;
  const std::string game = dir / "game", save = dir / "save";
  mkdir(game.c_str(), 0755);
  mkdir(save.c_str(), 0755);
  xbox_path_init(game.c_str(), save.c_str());
  s_archive = game + "/big.afs";
  if (!testkit::afs_write_sparse(s_archive, MEMBERS, STRIDE, MEMBER)) {
    fprintf(stderr, "cannot write %s\n", s_archive.c_str());
    return 1;
  }
  vxm_hud_set_game_dir(game.c_str());
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratio("one 4 MiB member of a 1 GiB archive / open and read its bytes", "BM_AfsMember",
                       "BM_OpenAndRead", 2.0);
  benchmark::Shutdown();
  return 0;
}
