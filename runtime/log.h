// Diagnostics shared by every library: one line per event on standard error,
// and per-call-site budgets for anything that can repeat.
#pragma once

#include <atomic>
#include <cstdint>

// Prints one formatted line (the caller writes its own "[TAG] " and newline)
// and flushes standard error.
void vxm_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A budget that belongs to one call site: the first `first` occurrences pass,
// then only counts that are powers of ten.
struct LogBudget {
  uint32_t first;
  std::atomic<uint64_t> count{0};
  explicit constexpr LogBudget(uint32_t first_n) : first(first_n) {}
  // Counts one occurrence; true when it should be reported. *n gets the count.
  bool take(uint64_t* n = nullptr);
};

// True for 1, 10, 100, ...
bool vxm_is_power_of_ten(uint64_t n);

// Environment switches, read once per call site by the caller and cached.
// "set" means present, whatever the value.
bool vxm_env_set(const char* name);
// Present, not empty and not starting with '0'.
bool vxm_env_on(const char* name);
long long vxm_env_int(const char* name, long long fallback);
