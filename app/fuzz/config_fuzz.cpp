// The configuration fuzz targets' private folder and their round trip.
#include "app/fuzz/config_fuzz.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/standins/standins.h"

namespace {

// Set once by config_fuzz_setup; every write and the exit handler build on it, so set-up must come
// first.
std::string s_dir;

void remove_dir() {
  std::error_code ec;
  // With an error_code a failed removal does not throw; an exception leaving an exit handler would
  // end in std::terminate.
  std::filesystem::remove_all(s_dir, ec);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) config_fuzz_fault("the saved file cannot be read");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

void config_fuzz_setup() {
  // Saves sync every file: on a memory file system that costs nothing.
  const char* tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(tmp) + "/vxm-config-fuzz-XXXXXX";
  // mkdtemp fills in the six X's in place, so s_dir can only be taken from pattern afterwards.
  if (!mkdtemp(pattern.data())) config_fuzz_fault("cannot make a temporary folder");
  s_dir = pattern;
  setenv("VXM_CONFIG_DIR", s_dir.c_str(), 1);
  atexit(remove_dir);
}

std::string config_fuzz_write(const char* name, const uint8_t* data, size_t size) {
  const std::string path = s_dir + "/" + name;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write counts as a failure too; the descriptor may stay open then, since the fault ends
  // the process.
  if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0) config_fuzz_fault("cannot write the input");
  return path;
}

void config_fuzz_fault(const char* what) {
  fprintf(stderr, "configuration file: %s\n", what);
  // abort gives the fuzzer a crash to report for this input. It skips exit handlers, so the folder
  // with the offending file stays behind.
  abort();
}

void config_fuzz_round_trip(const char* name, const uint8_t* data, size_t size,
                            const std::function<std::string()>& load,
                            const std::function<int32_t()>& save) {
  // The stand-ins keep every call; forgotten per input, memory stays flat and
  // the fuzzer's per-input leak check stays quiet.
  standin_reset();
  const std::string path = config_fuzz_write(name, data, size);
  const std::string fields = load();
  if (save() != 0) config_fuzz_fault("the first save failed");
  // The first save, not the input, is the reference: a damaged input may be written back
  // differently.
  const std::string first = read_file(path);
  const std::string fields_again = load();
  if (save() != 0) config_fuzz_fault("the second save failed");
  const std::string second = read_file(path);
  // Fields are compared before bytes, so a changed value is reported as such and not as a mere
  // file difference.
  if (fields_again != fields) {
    fprintf(stderr, "first load:\n%s\nsecond load:\n%s\n", fields.c_str(), fields_again.c_str());
    config_fuzz_fault("a field changed when its own save was read back");
  }
  if (second != first) {
    fprintf(stderr, "first save:\n%s\nsecond save:\n%s\n", first.c_str(), second.c_str());
    config_fuzz_fault("the second save differs from the first");
  }
}
