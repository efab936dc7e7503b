/*
 * Checks the Win32-style time calls against references computed independently of them. Calendar
 * conversions are compared with rows read from a Python script, clock readings must fall between
 * two host readings taken around them, and local time is compared with localtime_r. Times are
 * compared as 64-bit counts of 100 ns units since 1601, which small helpers join from and split
 * into the two FILETIME halves. The local-time test changes the process-wide TZ variable and puts
 * it back before its final checks.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

namespace {

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
uint64_t ft_value(const FILETIME& f) { return uint64_t(f.dwHighDateTime) << 32 | f.dwLowDateTime; }
FILETIME ft_make(uint64_t v) { return FILETIME{DWORD(v), DWORD(v >> 32)}; }

struct OracleRow {
  uint64_t ft;
  SYSTEMTIME st;
};

// Runs the datetime-based generator beside this file; an empty result fails
// the caller's test (a missing python3 must not pass silently).
std::vector<OracleRow> oracle_rows(int seed, int count) {
  std::vector<OracleRow> rows;
  std::string cmd = std::string("python3 '") + VXM_FILETIME_ORACLE + "' " + std::to_string(seed) +
                    " " + std::to_string(count);
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return rows;
  unsigned long long ft;
  unsigned v[8];
  // Reading stops at end of output or at the first row without nine numbers, so a script that
  // breaks off yields too few rows and fails the caller's size check.
  while (fscanf(p, "%llu %u %u %u %u %u %u %u %u", &ft, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5],
                &v[6], &v[7]) == 9) {
    // The weekday comes third, before the day of the month, both here and in the script's rows.
    SYSTEMTIME st = {uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2]), uint16_t(v[3]),
                     uint16_t(v[4]), uint16_t(v[5]), uint16_t(v[6]), uint16_t(v[7])};
    rows.push_back({ft, st});
  }
  pclose(p);
  return rows;
}

std::string show(const SYSTEMTIME& s) {
  char buf[64];
  snprintf(buf, sizeof(buf), "%04u-%02u-%02u (dow %u) %02u:%02u:%02u.%03u", s.wYear, s.wMonth,
           s.wDay, s.wDayOfWeek, s.wHour, s.wMinute, s.wSecond, s.wMilliseconds);
  return buf;
}

// Guards both calendar conversions (leap years, centuries, the weekday, the
// millisecond remainder) against Python's datetime on 10^4 random times.
TEST(Win32Time, CalendarConversionsMatchDatetime) {
  std::vector<OracleRow> rows = oracle_rows(20240611, 10000);
  ASSERT_GE(rows.size(), 10000u) << "python3 oracle did not run";
  for (const OracleRow& r : rows) {
    FILETIME in = ft_make(r.ft);
    SYSTEMTIME st;
    // The 0xAA fill makes a field that the conversion leaves unwritten show up as a mismatch.
    memset(&st, 0xAA, sizeof(st));
    ASSERT_TRUE(FileTimeToSystemTime(&in, &st)) << r.ft;
    ASSERT_EQ(show(st), show(r.st)) << r.ft;

    FILETIME back;
    ASSERT_TRUE(SystemTimeToFileTime(&r.st, &back)) << show(r.st);
    // SYSTEMTIME stops at milliseconds, 10000 units each, so the way back loses the remainder: a
    // count ending in 12345678 returns ending in 12340000.
    ASSERT_EQ(ft_value(back), r.ft - r.ft % 10000) << show(r.st);
  }
}

// Guards the refusals: times before 1970 give 0 and a zeroed record, and
// calendar times outside the file-time range do not wrap into valid ones.
TEST(Win32Time, OutOfRangeTimesAreRefused) {
  FILETIME before = ft_make(W32_FILETIME_UNIX_EPOCH - 1);
  SYSTEMTIME st;
  memset(&st, 0xAA, sizeof(st));
  EXPECT_FALSE(FileTimeToSystemTime(&before, &st));
  SYSTEMTIME zero = {};
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);

  // A signed 64-bit count from 1601 runs out during 30828, so 30827 fits and 30830 does not. The
  // weekday is passed as 0 even for 1 January 1601, a Monday, so it must not affect acceptance.
  struct Case {
    SYSTEMTIME st;
    bool ok;
  } cases[] = {
      {{1601, 1, 0, 1, 0, 0, 0, 0}, true},         {{1600, 12, 0, 31, 23, 59, 59, 999}, false},
      {{30827, 12, 0, 31, 23, 59, 59, 999}, true}, {{30830, 1, 0, 1, 0, 0, 0, 0}, false},
      {{65535, 12, 0, 31, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(show(c.st));
    FILETIME out = {};
    // Cleared so that the error code checked below can only come from this conversion.
    SetLastError(0);
    EXPECT_EQ(SystemTimeToFileTime(&c.st, &out), c.ok ? 1 : 0);
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), 87u);
    }
  }
  FILETIME first;
  SYSTEMTIME y1601 = {1601, 1, 0, 1, 0, 0, 0, 0};
  ASSERT_TRUE(SystemTimeToFileTime(&y1601, &first));
  EXPECT_EQ(ft_value(first), 0u);
  EXPECT_FALSE(SystemTimeToFileTime(nullptr, &first));
  EXPECT_FALSE(FileTimeToSystemTime(&first, nullptr));
}

uint64_t realtime_ft() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return uint64_t(ts.tv_sec) * 10000000 + uint64_t(ts.tv_nsec) / 100 + W32_FILETIME_UNIX_EPOCH;
}

uint64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// Guards the clocks' units and sources: each reading lies between two host
// readings of the same clock taken around it.
TEST(Win32Time, ClocksReadTheHostClocksInTheirUnits) {
  uint64_t before = realtime_ft();
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SYSTEMTIME st;
  GetSystemTime(&st);
  uint64_t after = realtime_ft();
  EXPECT_GE(ft_value(now), before);
  EXPECT_LE(ft_value(now), after);
  FILETIME from_calendar;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &from_calendar));
  // GetSystemTime drops the part below a millisecond, so the lower bound is rounded down likewise.
  EXPECT_GE(ft_value(from_calendar), before - before % 10000);
  EXPECT_LE(ft_value(from_calendar), after);

  uint64_t m0 = monotonic_ns();
  uint64_t ticks = GetTickCount64();
  DWORD ticks32 = GetTickCount();
  int64_t counter = 0, frequency = 0;
  ASSERT_TRUE(QueryPerformanceCounter(&counter));
  uint64_t m1 = monotonic_ns();
  EXPECT_GE(ticks, m0 / 1000000);
  EXPECT_LE(ticks, m1 / 1000000);
  // The 32-bit tick count wraps after about 49.7 days, so distances from m0 are compared modulo
  // 2^32: a start of 4294967290 and a reading of 4 give 10.
  EXPECT_LE(DWORD(ticks32 - DWORD(m0 / 1000000)), DWORD(m1 / 1000000 - m0 / 1000000));
  EXPECT_GE(uint64_t(counter), m0);
  EXPECT_LE(uint64_t(counter), m1);
  ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
  EXPECT_EQ(frequency, 1000000000);
  EXPECT_FALSE(QueryPerformanceCounter(nullptr));
}

// Guards local time against being the UTC breakdown: in a zone 5:30 east of
// UTC it must match the host's local-time conversion of the same second.
TEST(Win32Time, LocalTimeUsesTheHostZone) {
  // Copied into a string because setenv may invalidate the pointer getenv returned.
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  bool had_tz = getenv("TZ") != nullptr;
  // POSIX TZ offsets count westward, so -5:30 means east of UTC.
  setenv("TZ", "XST-5:30", 1);
  tzset();
  SYSTEMTIME st, utc;
  GetSystemTime(&utc);
  time_t t0 = time_t(realtime_ft() / 10000000 - W32_FILETIME_UNIX_EPOCH / 10000000);
  GetLocalTime(&st);
  time_t t1 = time_t(realtime_ft() / 10000000 - W32_FILETIME_UNIX_EPOCH / 10000000);
  struct tm tm;
  bool matched = false;
  // The second may change around the call, so a match with any second from t0 to t1 counts.
  for (time_t t = t0; t <= t1 && !matched; t++) {
    localtime_r(&t, &tm);
    matched = st.wYear == tm.tm_year + 1900 && st.wMonth == tm.tm_mon + 1 &&
              st.wDay == tm.tm_mday && st.wHour == tm.tm_hour && st.wMinute == tm.tm_min &&
              st.wSecond == tm.tm_sec && st.wDayOfWeek == tm.tm_wday;
  }
  if (had_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  EXPECT_TRUE(matched) << show(st);
  // Adding 1440 keeps the difference positive across midnight: local 02:00 against UTC 20:30 gives
  // 120 + 1440 - 1230 = 330 minutes.
  EXPECT_NE((st.wHour * 60 + st.wMinute + 1440 - utc.wHour * 60 - utc.wMinute) % 1440, 0);
}

}  // namespace
