// The install of a hostile disc image: the input is the whole ".iso", walked
// and copied into a fresh destination in a temporary folder. Whatever the
// image holds, nothing lands outside that destination and a refusal says why.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/install/install.h"

namespace {

std::string s_root;  // the temporary folder: the image and the destination

[[noreturn]] void fault(const char* what) {
  fprintf(stderr, "disc install: %s\n", what);
  abort();
}

void remove_root() {
  std::error_code ec;
  std::filesystem::remove_all(s_root, ec);
}

// The names in the temporary folder other than the image.
size_t other_entries() {
  size_t n = 0;
  DIR* d = opendir(s_root.c_str());
  if (!d) fault("the temporary folder is gone");
  while (struct dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, "disc.iso")) ++n;
  closedir(d);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Any executable is taken, so an image that carries one runs the whole
  // install: the walk, the copy, the move into place.
  setenv("VXM_ANY_XBE", "1", 1);
  // The install writes every file it copies: a memory file system keeps that cheap.
  const char* tmp = getenv("TMPDIR");
  if (!tmp || !*tmp) tmp = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  std::string pattern = std::string(tmp) + "/vxm-xiso-fuzz-XXXXXX";
  if (!mkdtemp(pattern.data())) fault("cannot make a temporary folder");
  s_root = pattern;
  atexit(remove_root);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string image = s_root + "/disc.iso", dest = s_root + "/game";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, data, size) != ssize_t(size) || close(fd) != 0) fault("cannot write the image");
  char out[4096];
  if (vxm_install(image.c_str(), dest.c_str(), out, sizeof out) != 0) {
    if (!vxm_install_error()[0]) fault("refused without a message");
    if (other_entries() != 0) fault("a refused install left files behind");
  } else if (dest != out || other_entries() != 1) {
    fault("installed somewhere other than the destination");
  }
  std::error_code ec;
  std::filesystem::remove_all(dest, ec);
  return 0;
}
