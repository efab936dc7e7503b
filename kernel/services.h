// Kernel services in host form: memory, time and hardware queries, console
// settings, I/O ports and spin pause, Rtl critical sections, status codes and
// time fields, the Xc cryptographic library and guest formatted printing.
// The export bridges translate guest arguments and call these; the device
// models, the shell and translated code call some of them directly.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

// ---- Memory --------------------------------------------------------------------

// Physical address of a guest address (the contiguous window stands for
// physical 0); marks the page as contiguous memory the devices may read.
uint32_t xbox_MmGetPhysicalAddress(uint32_t va);
// 1 when a physical address refers to the contiguous window, else 0 (guest RAM).
int xbox_PhysIsContig(uint32_t physical);
// A console protection value as a host one: single known bits kept, else read-write.
uint32_t xbox_map_protection(uint32_t protection);

uint32_t xbox_MmQueryStatistics(void* record);
void xbox_MmSetAddressProtect(void* address, uint32_t size, uint32_t protection);
uint32_t xbox_MmQueryAddressProtect(void* address);
void* xbox_MmAllocateContiguousMemory(uint32_t size);
void* xbox_MmAllocateContiguousMemoryEx(uint32_t size, uint32_t lowest, uint32_t highest, uint32_t alignment,
                                        uint32_t protection);
void xbox_MmFreeContiguousMemory(void* address);
void* xbox_MmAllocateSystemMemory(uint32_t size, uint32_t protection);
void xbox_MmFreeSystemMemory(void* address, uint32_t size);
void* xbox_MmMapIoSpace(uint32_t physical, uint32_t size, uint32_t protection);
void xbox_MmUnmapIoSpace(void* address, uint32_t size);
uint32_t xbox_MmQueryAllocationSize(void* address);
void* xbox_MmClaimGpuInstanceMemory(uint32_t size, uint32_t* count);
// The top of a new stack of `size` bytes; null on failure.
void* xbox_MmCreateKernelStack(uint32_t size, uint8_t debugger_thread);
void xbox_MmDeleteKernelStack(void* base, void* limit);
uint32_t xbox_NtAllocateVirtualMemory(void** base, uint32_t zero_bits, size_t* size, uint32_t type,
                                      uint32_t protection);
uint32_t xbox_NtFreeVirtualMemory(void** base, size_t* size, uint32_t type);
uint32_t xbox_NtQueryVirtualMemory(const void* address, void* buffer, size_t length, size_t* written);

// ---- Time ------------------------------------------------------------------------

uint64_t xbox_BootTickCount64(void);
uint64_t xbox_KeQueryInterruptTime(void);
uint64_t xbox_KeQueryPerformanceCounter(void);
uint64_t xbox_KeQueryPerformanceFrequency(void);
// 100 ns units since 1601 (ignored when null).
void xbox_KeQuerySystemTime(int64_t* time);
uint32_t xbox_NtSetSystemTime(const int64_t* time, int64_t* previous);
// Busy-waits without releasing the virtual CPU.
void xbox_KeStallExecutionProcessor(uint32_t microseconds);
// Ticks of the console's 733.33 MHz clock since the first read.
uint64_t xbox_ReadTimeStampCounter(void);

// ---- Console settings and hardware queries -------------------------------------

// Console language and video flags the game is told; the shell sets them
// before the game starts.
extern uint32_t xbox_XcLanguage;
extern uint32_t xbox_XcVideoFlags;
// Major, minor, build, fix of the host-side kernel version.
extern uint16_t xbox_KrnlVersion[4];
void xbox_kernel_set_version(uint16_t major, uint16_t minor, uint16_t build, uint16_t fix);

uint32_t xbox_ExQueryNonVolatileSetting(uint32_t index, uint32_t* type, void* buffer, uint32_t length,
                                        uint32_t* result_length);
uint32_t xbox_ExSaveNonVolatileSetting(uint32_t index, uint32_t type, const void* buffer, uint32_t length);
void xbox_AvSendTVEncoderOption(void* encoder, uint32_t option, uint32_t parameter, uint32_t* result);
void xbox_AvSetDisplayMode(void* registers, uint32_t step, uint32_t mode, uint32_t format, uint32_t pitch,
                           uint32_t framebuffer);
uint32_t xbox_AvGetSavedDataAddress(void);
void xbox_AvSetSavedDataAddress(uint32_t address);
void xbox_HalReadWritePCISpace(uint32_t bus, uint32_t slot, uint32_t reg, void* buffer, uint32_t length,
                               uint8_t write);
uint32_t xbox_HalReadSMBusValue(uint32_t slave, uint32_t command, uint8_t word, uint32_t* value);
uint32_t xbox_HalWriteSMBusValue(uint32_t slave, uint32_t command, uint8_t word, uint32_t value);
uint32_t xbox_HalReadSMCTrayState(uint32_t* state, uint32_t* changes);
uint32_t xbox_HalGetInterruptVector(uint32_t level, uint8_t* irql);
uint32_t xbox_HalIsResetOrShutdownPending(void);
void xbox_HalRegisterShutdownNotification(void* registration, uint8_t do_register);
uint32_t xbox_PhyGetLinkState(uint8_t verify);
uint32_t xbox_PhyInitialize(uint8_t force, void* parameter);

// Host interrupt record of the host-form interrupt services.
struct XboxInterrupt {
  void* routine;
  void* context;
  uint8_t irql;
  uint8_t connected;
};
void xbox_KeInitializeInterrupt(XboxInterrupt* record, void* routine, void* context, uint32_t vector,
                                uint32_t irql);
uint8_t xbox_KeConnectInterrupt(XboxInterrupt* record);
uint8_t xbox_KeDisconnectInterrupt(XboxInterrupt* record);

// Host section record of the section services.
struct XboxSectionRecord {
  const char* name;
  void* address;
  uint32_t size;
  int32_t references;
};
uint32_t xbox_XeLoadSection(XboxSectionRecord* section);
uint32_t xbox_XeUnloadSection(XboxSectionRecord* section);

// These end the process.
void xbox_HalReturnToFirmware(uint32_t routine) __attribute__((noreturn));
void xbox_HalInitiateShutdown(void) __attribute__((noreturn));
void xbox_KeBugCheck(uint32_t code) __attribute__((noreturn));
void xbox_KeBugCheckEx(uint32_t code, uintptr_t p1, uintptr_t p2, uintptr_t p3, uintptr_t p4)
    __attribute__((noreturn));
void xbox_DbgBreakPoint(void);

// Offered a launch by the return-to-firmware bridge (launch path, host page,
// page bytes); does not return when it hands over. Set by the shell.
extern void (*xbox_LaunchImageHook)(const char* path, const void* page, uint32_t size);

// ---- Ports and spin pause (called by translated code) --------------------------

uint32_t xbox_PortIn(uint16_t port, int size);
void xbox_PortOut(uint16_t port, uint32_t value, int size);
// Back-off for instrumented guest polling loops; `loop_va` names the loop.
void recomp_spin_pause(uint32_t loop_va);

}  // extern "C"

#include "kernel/rtl.h"
