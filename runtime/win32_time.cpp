/*
 * Reads the host clocks and converts between 64-bit file times, counted in 100 ns units since
 * 1601, and calendar fields. Wall-clock time comes from CLOCK_REALTIME, while tick and performance
 * counts come from CLOCK_MONOTONIC, so setting the system clock does not make them jump. Calendar
 * conversions pass through the C library's struct tm, with the 1601 to 1970 offset added or
 * removed on the file-time side. Nothing is kept between calls.
 */
#include <time.h>

#include <cstdint>
#include <cstring>

#include "runtime/win32_error_private.h"
#include "runtime/win32_io.h"

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;
constexpr int64_t kSecondsFrom1601To1970 = int64_t(W32_FILETIME_UNIX_EPOCH / kUnitsPerSecond);

uint64_t filetime_value(const FILETIME* t) {
  return uint64_t(t->dwHighDateTime) << 32 | t->dwLowDateTime;
}

void filetime_store(FILETIME* t, uint64_t v) {
  t->dwLowDateTime = DWORD(v);
  t->dwHighDateTime = DWORD(v >> 32);
}

// struct tm counts years from 1900 and months from 0, so tm_year 124 with tm_mon 0 is stored as
// 2024 and 1.
void fill_calendar(SYSTEMTIME* out, const struct tm& tm, uint32_t ms) {
  out->wYear = uint16_t(tm.tm_year + 1900);
  out->wMonth = uint16_t(tm.tm_mon + 1);
  out->wDayOfWeek = uint16_t(tm.tm_wday);
  out->wDay = uint16_t(tm.tm_mday);
  out->wHour = uint16_t(tm.tm_hour);
  out->wMinute = uint16_t(tm.tm_min);
  out->wSecond = uint16_t(tm.tm_sec);
  out->wMilliseconds = uint16_t(ms);
}

void now_calendar(SYSTEMTIME* out, bool local) {
  if (!out) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  if (local)
    localtime_r(&ts.tv_sec, &tm);
  else
    gmtime_r(&ts.tv_sec, &tm);
  fill_calendar(out, tm, uint32_t(ts.tv_nsec / 1000000));
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME* out) {
  if (!out) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // One second and 250 ns after 1970 becomes 10000000 + 2 units on top of the epoch offset; the
  // odd 50 ns are dropped.
  filetime_store(out, uint64_t(ts.tv_sec) * kUnitsPerSecond + uint64_t(ts.tv_nsec) / 100 +
                          W32_FILETIME_UNIX_EPOCH);
}

void GetSystemTime(SYSTEMTIME* out) { now_calendar(out, false); }
void GetLocalTime(SYSTEMTIME* out) { now_calendar(out, true); }

uint64_t GetTickCount64(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

// Keeps the low 32 bits, so the count wraps to 0 about every 49.7 days.
DWORD GetTickCount(void) { return DWORD(GetTickCount64()); }

BOOL QueryPerformanceCounter(int64_t* out) {
  if (!out) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct timespec ts;
  // The count is in nanoseconds, which ties it to the 1000000000 that QueryPerformanceFrequency
  // reports; change both together.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  *out = int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return 1;
}

BOOL QueryPerformanceFrequency(int64_t* out) {
  if (!out) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  *out = 1000000000;
  return 1;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out) {
  if (!in || !out) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  struct tm tm = {};
  tm.tm_year = in->wYear - 1900;
  tm.tm_mon = in->wMonth - 1;
  tm.tm_mday = in->wDay;
  tm.tm_hour = in->wHour;
  tm.tm_min = in->wMinute;
  tm.tm_sec = in->wSecond;
  // timegm reads the fields as UTC, so the host's time zone has no effect. wDayOfWeek is not used.
  time_t secs = timegm(&tm);
  // A time before 1601 or past the signed 64-bit range would wrap into a
  // plausible-looking but wrong file time.
  constexpr int64_t kMaxSeconds =
      INT64_MAX / kUnitsPerSecond - kSecondsFrom1601To1970 - 66;  // room for 65535 ms
  if (secs < -kSecondsFrom1601To1970 || secs > kMaxSeconds) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  int64_t units = (int64_t(secs) + kSecondsFrom1601To1970) * kUnitsPerSecond +
                  int64_t(in->wMilliseconds) * 10000;
  filetime_store(out, uint64_t(units));
  return 1;
}

BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out) {
  if (!in || !out) {
    w32_set_error(W32_ERROR_INVALID_PARAMETER);
    return 0;
  }
  uint64_t t = filetime_value(in);
  if (t < W32_FILETIME_UNIX_EPOCH) {
    memset(out, 0, sizeof(*out));
    return 0;
  }
  uint64_t since = t - W32_FILETIME_UNIX_EPOCH;
  time_t secs = time_t(since / kUnitsPerSecond);
  struct tm tm;
  if (!gmtime_r(&secs, &tm)) {
    memset(out, 0, sizeof(*out));
    return 0;
  }
  // A remainder of 1234567 units gives 123 ms; the finer part is lost.
  fill_calendar(out, tm, uint32_t(since % kUnitsPerSecond / 10000));
  return 1;
}
