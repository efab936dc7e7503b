// Shared between the kernel's call units only: the bridges the export table
// names, and the data-export checks the binding needs.
#pragma once

#include <cstdint>

// Bridges: no host arguments; guest arguments at esp, results in eax (edx).
void xbox_bridge_AvSetDisplayMode(void);
void xbox_bridge_KeBugCheckEx(void);
void xbox_bridge_MmMapIoSpace(void);
void xbox_bridge_NtFsControlFile(void);
void xbox_bridge_RtlRaiseStatus(void);

void xbox_bridge_KePulseEvent(void);
void xbox_bridge_KeQueryBasePriorityThread(void);
void xbox_bridge_KeReleaseMutant(void);
void xbox_bridge_KeReleaseSemaphore(void);
void xbox_bridge_KeResetEvent(void);
void xbox_bridge_KeSetBasePriorityThread(void);
void xbox_bridge_KeSetEvent(void);
void xbox_bridge_KeSetEventNoResult(void);  // ordinal 146: the shadow only, eax 0
void xbox_bridge_KeWaitForSingleObject(void);
void xbox_bridge_ObReferenceObjectByHandle(void);

// The guest address a data import is bound to, 0 for a function ordinal.
uint32_t xbox_data_export_va(uint32_t ordinal);
// Forget every guest address the object tables know (shadows are closed),
// for a fresh layout. Only before guest code runs.
void xbox_objects_reset(void);
void xbox_thread_objects_reset(void);
// Guest event sets and pulses so far (for the kernel's debug counts).
uint64_t xbox_kernel_event_sets(void);
// Sets a guest event (Size 4) as KeSetEvent does: its state, its waiters'
// counter and its host event. Gives back a signal a wait took but let go.
void xbox_guest_event_set(uint32_t va);
// Writes every data export into the kernel data page (guest RAM).
void xbox_data_exports_write(void);
// Installs the launch data page from RECOMP_CMDLINE or RECOMP_LAUNCH_PAGE.
void xbox_launch_page_install(void);

// Milliseconds since the program started (the kernel's clock).
extern "C" uint64_t xbox_BootTickCount64(void);
