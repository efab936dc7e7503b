/*
 * Flushed output to standard error, counting that thins repeated messages, and parsing of
 * environment switches.
 */
#include "runtime/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

void vxm_log(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fflush(stderr);
}

bool vxm_is_power_of_ten(uint64_t n) {
  // Zero divides by ten forever, so it must leave before the loop.
  if (n == 0) return false;
  while (n % 10 == 0) n /= 10;
  return n == 1;
}

bool LogBudget::take(uint64_t* n) {
  uint64_t c = count.fetch_add(1, std::memory_order_relaxed) + 1;
  if (n) *n = c;
  return c <= first || vxm_is_power_of_ten(c);
}

bool vxm_env_set(const char* name) { return getenv(name) != nullptr; }

bool vxm_env_on(const char* name) {
  const char* v = getenv(name);
  return v && v[0] != '\0' && v[0] != '0';
}

long long vxm_env_int(const char* name, long long fallback) {
  const char* v = getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  long long r = strtoll(v, &end, 0);
  // The whole text must parse: "0x10" gives 16, but "12ms" gives the fallback.
  return (end && *end == '\0') ? r : fallback;
}
