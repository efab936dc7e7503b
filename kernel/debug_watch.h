// Diagnostics over guest memory: the write watch (RECOMP_WATCH, with
// RECOMP_WATCH_RAW), the peek sampler (RECOMP_PEEK) and the watchdog
// (RECOMP_WATCHDOG_SECS). All silent unless their variable is set.
//
// Address expressions (RECOMP_WATCH and each comma-separated item of
// RECOMP_PEEK): "[" repeated for the pointer depth, a number (0x hex, leading
// 0 octal, else decimal), any "]", then optionally "+" and an offset.
#pragma once

#include <cstdint>

extern "C" {

// Called by the memory layout at the end of its set-up. A pointer chain is
// resolved by a thread that retries for about five minutes.
void xbox_WatchInit(void);
// Traps writes to the page of one guest word; 1 when armed.
int xbox_watch_arm(uint32_t va);
// One line of the RECOMP_PEEK words on standard error, labelled ("peek" for
// null). Safe in signal handlers and crash reports.
void xbox_PeekSample(const char* label);
// Records the calling thread's guest registers for the report and starts the
// watchdog thread, which ends the process with status 3 after the given
// seconds.
void xbox_WatchdogStart(void);

}  // extern "C"
