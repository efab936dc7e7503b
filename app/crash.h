// The game program's crash handler and diagnostics: the first vectored
// exception handler (device-register faults of the audio unit and the USB
// controllers, the VXM_WATCH_WRITE write watch, the crash report), the
// SIGUSR1 thread sampler (VXM_DUMP_RAM, VXM_DUMP) and the SIGPROF profiler
// (VXM_PROFILE, VXM_PROFILE_RAW). Everything goes to standard error.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>

struct Win32ExceptionPointers;

extern "C" {

// The boot thread's host identity (0 until the boot thread records it) and
// 1 once the boot thread has started the GPU model.
extern pthread_t g_vxm_boot_thread;
extern int32_t g_vxm_gpu_model;

int32_t vxm_crash_handler(Win32ExceptionPointers* info);
// Registers vxm_crash_handler ahead of every other handler; main calls it
// first. 0, or -1 when the exception layer refuses it.
int vxm_crash_install(void);

// Boot thread, before the game's entry point: arms VXM_WATCH_WRITE.
void vxm_watch_setup(void);

// The SIGUSR1 handler: from another process it wakes the sampler thread,
// which samples every thread and writes the dumps; from the sampler it
// reports the receiving thread.
void vxm_sample_signal(int sig, siginfo_t* info, void* context);
// Starts the sampler thread and installs vxm_sample_signal for SIGUSR1. 0,
// or -1 with errno.
int vxm_sample_install(void);
// Sampling rounds the sampler thread has finished.
uint32_t vxm_sample_rounds(void);

// With VXM_PROFILE set: starts sampling host code every millisecond of CPU
// time; the report follows at exit, after VXM_PROFILE seconds (2 or more),
// or on SIGINT and SIGTERM, which then end the process with status 0.
// 1 when started, 0 when not asked for, -1 on failure.
int vxm_profile_start(void);
void vxm_profile_report(void);

}  // extern "C"
