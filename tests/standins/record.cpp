/*
 * Keeps one list of calls behind a mutex, in order of arrival, so that several threads can record
 * while a test reads or clears it.
 */
#include <mutex>

#include "tests/standins/standins.h"

namespace {
std::mutex s_mu;
std::vector<StandinCall> s_calls;
}  // namespace

void standin_record(const char* name, uint64_t a, uint64_t b) {
  std::lock_guard<std::mutex> lock(s_mu);
  s_calls.push_back({name, a, b});
}

std::vector<StandinCall> standin_calls() {
  std::lock_guard<std::mutex> lock(s_mu);
  // Returns a copy, which later records and resets do not change.
  return s_calls;
}

void standin_reset() {
  std::lock_guard<std::mutex> lock(s_mu);
  s_calls.clear();
}
