// Turns the install module's byte counts into the per-mille values the
// window shows, so the worker posts a value only when it changes.
#pragma once

#include <atomic>
#include <cstdint>

namespace setup {

class ProgressGate {
 public:
  static constexpr int32_t UNPACKING = -1;  // total 0: an archive is being unpacked
  static constexpr int32_t NONE = -2;       // nothing posted yet

  void reset() { last_.store(NONE); }

  // True when `value` differs from the last one taken; it becomes the last.
  bool take(uint64_t done, uint64_t total, int32_t* value) {
    int32_t v = total > 0 ? static_cast<int32_t>(scaled(done, total)) : UNPACKING;
    if (v == last_.load()) return false;
    last_.store(v);
    *value = v;
    return true;
  }

 private:
  // done x 1000 / total without overflow for any 64-bit count; a done past
  // the total is held at 1000.
  static uint64_t scaled(uint64_t done, uint64_t total) {
    if (done >= total) return 1000;
    return static_cast<uint64_t>((static_cast<unsigned __int128>(done) * 1000u) / total);
  }

  std::atomic<int32_t> last_{NONE};
};

}  // namespace setup
