// Picture files: safe whole-file writes and PNG saving into folders made on
// the way.
#include <fcntl.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "game/prompts/pictures_private.h"

int32_t vxm_gp_write_file(const char* path, const uint8_t* bytes, size_t length) {
  char tmp[4200];
  if (std::snprintf(tmp, sizeof tmp, "%s.tmp", path) >= static_cast<int>(sizeof tmp)) return 0;
  const int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < length) {
    const ssize_t n = write(fd, bytes + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool closed = close(fd) == 0;
  if (done == length && closed && rename(tmp, path) == 0) return 1;
  unlink(tmp);
  return 0;
}

void vxm_gp_save_png(const char* folder, const char* name, int32_t width, int32_t height, const uint8_t* rgba) {
  char path[1200];
  if (std::snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path)) return;
  for (char* p = path + 1; *p; p++)
    if (*p == '/') {
      *p = 0;
      mkdir(path, 0755);  // an existing folder is fine; a real failure shows at the write
      *p = '/';
    }
  if (!rgba || width <= 0 || height <= 0) return;
  stbi_write_png(path, width, height, 4, rgba, width * 4);
}
