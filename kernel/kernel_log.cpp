// The kernel's levelled log: time-stamped lines to the file named by
// XBOX_KERNEL_LOG, or to standard error.
#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "kernel/kernel_calls.h"

namespace {

// Writes levelled log lines to one shared stream, a file or standard error. The level is checked
// without the lock, and the lock then covers both the writing of a line and any change of stream,
// so a stream is not closed in the middle of a line. Initialisation replaces the defaults below,
// and shutdown sends later lines to standard error.
struct KernelLog {
  FILE* out = nullptr;  // null: standard error
  int level = 2;
};

KernelLog s_log;
// Host threads (device models, the timer thread) log too: whole lines only.
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;

const char* level_word(int level) {
  static const char* const kWords[5] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};
  return level >= 0 && level <= 4 ? kWords[level] : "?????";
}

}  // namespace

void xbox_log(int level, const char* tag, const char* fmt, ...) {
  if (level > __atomic_load_n(&s_log.level, __ATOMIC_RELAXED)) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  pthread_mutex_lock(&s_lock);
  FILE* out = s_log.out ? s_log.out : stderr;
  fprintf(out, "[%02d:%02d:%02d.%03d] %s [%-6s] ", local.tm_hour, local.tm_min, local.tm_sec,
          static_cast<int>(tv.tv_usec / 1000), level_word(level), tag ? tag : "");
  va_list ap;
  va_start(ap, fmt);
  vfprintf(out, fmt, ap);
  va_end(ap);
  fputc('\n', out);
  // Flushed at each line, so that a crash does not lose what was logged before it.
  fflush(out);
  pthread_mutex_unlock(&s_lock);
}

void xbox_kernel_init(void) {
  // Without a file only errors and warnings show; an opened file raises this to informational
  // lines.
  int level = 1;
  FILE* out = nullptr;
  const char* path = getenv("XBOX_KERNEL_LOG");
  if (path && *path) {
    out = fopen(path, "w");
    if (out) {
      level = 2;
    } else {
      perror("  [KERNEL] XBOX_KERNEL_LOG");
    }
  }
  const char* lv = getenv("XBOX_LOG_LEVEL");
  if (lv) {
    // Overrides both defaults and is clamped: 9 becomes 4, -3 becomes 0, and text without a
    // leading number also gives 0.
    long v = strtol(lv, nullptr, 10);
    level = v < 0 ? 0 : v > 4 ? 4 : static_cast<int>(v);
  }
  pthread_mutex_lock(&s_lock);
  if (s_log.out) fclose(s_log.out);
  s_log.out = out;
  __atomic_store_n(&s_log.level, level, __ATOMIC_RELAXED);
  pthread_mutex_unlock(&s_lock);

  // Logged after the unlock, because xbox_log takes the same lock.
  xbox_log(2, "THUNK", "=== Xbox Kernel Replacement Layer initializing ===");
  xbox_log(2, "THUNK", "Kernel version: %u.%u.%u.%u (emulated)", 1u, 0u, 5849u, 1u);
  xbox_log(2, "THUNK", "=== Xbox Kernel Replacement Layer ready ===");
}

void xbox_kernel_shutdown(void) {
  xbox_log(2, "THUNK", "=== Xbox Kernel Replacement Layer shutting down ===");
  pthread_mutex_lock(&s_lock);
  if (s_log.out) fclose(s_log.out);
  s_log.out = nullptr;
  pthread_mutex_unlock(&s_lock);
}
