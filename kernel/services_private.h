// Shared between the kernel's service units only: the bridges the export
// table names for memory, time, hardware, Rtl, Xc, printing, the inline
// memory, interlocked and string exports, and unwinding; and the guest-buffer
// check the services share.
#pragma once

#include <cstdint>

#include "kernel/memory.h"

// The guest-buffer check (xbox_warn_unmapped): reports once per name.
bool xbox_buffer_ok(const char* name, uint32_t va, uint32_t length);
// Logs a swallowed bug check or raised exception loudly the first time each
// (kind, code) is seen, then counts it. Returns the count so far.
uint64_t xbox_swallowed(const char* kind, uint32_t code);

// Bridges: no host arguments; guest arguments at esp, results in eax (edx).

// Fixed results
void xbox_bridge_Eax0(void);
void xbox_bridge_Eax1(void);
void xbox_bridge_Refuse(void);
void xbox_bridge_KeepEax(void);
void xbox_bridge_Eax10000(void);
void xbox_bridge_FirstArg(void);

// Memory
void xbox_bridge_ExAllocatePool(void);
void xbox_bridge_ExAllocatePoolWithTag(void);
void xbox_bridge_ExFreePool(void);
void xbox_bridge_ExQueryPoolBlockSize(void);
void xbox_bridge_MmAllocateContiguousMemory(void);
void xbox_bridge_MmAllocateContiguousMemoryEx(void);
void xbox_bridge_MmFreeContiguousMemory(void);
void xbox_bridge_MmGetPhysicalAddress(void);
void xbox_bridge_MmSetAddressProtect(void);
void xbox_bridge_MmQueryStatistics(void);
void xbox_bridge_NtAllocateVirtualMemory(void);
void xbox_bridge_NtFreeVirtualMemory(void);
void xbox_bridge_NtQueryVirtualMemory(void);
void xbox_bridge_MmAllocateSystemMemory(void);
void xbox_bridge_MmCreateKernelStack(void);
void xbox_bridge_MmDeleteKernelStack(void);
void xbox_bridge_MmClaimGpuInstanceMemory(void);
void xbox_bridge_MmQueryAllocationSize(void);
void xbox_bridge_MmQueryAddressProtect(void);
void xbox_bridge_HeapFreeArg0(void);
void xbox_bridge_HeapAllocZeroed(void);
void xbox_bridge_NtProtectMemory(void);

// Time, hardware, settings
void xbox_bridge_AvGetSavedDataAddress(void);
void xbox_bridge_AvSendTVEncoderOption(void);
void xbox_bridge_AvSetSavedDataAddress(void);
void xbox_bridge_DbgBreakPoint(void);
void xbox_bridge_DebugBreak(void);
void xbox_bridge_Unknown_8(void);
void xbox_bridge_HalReadSMCTrayState(void);
void xbox_bridge_ExQueryNonVolatileSetting(void);
void xbox_bridge_ExSaveNonVolatileSetting(void);
void xbox_bridge_KernelWordRead(void);
void xbox_bridge_KernelWordWrite(void);
void xbox_bridge_HalGetInterruptVector(void);
void xbox_bridge_HalReadSMBusValue(void);
void xbox_bridge_HalReadWritePCISpace(void);
void xbox_bridge_HalReturnToFirmware(void);
void xbox_bridge_HalWriteSMBusValue(void);
void xbox_bridge_KeBugCheck(void);
void xbox_bridge_KeQueryInterruptTime(void);
void xbox_bridge_KeQueryPerformanceCounter(void);
void xbox_bridge_KeQueryPerformanceFrequency(void);
void xbox_bridge_KeQuerySystemTime(void);
void xbox_bridge_KeStallExecutionProcessor(void);
void xbox_bridge_NtSetSystemTime(void);
void xbox_bridge_PhyGetLinkState(void);
void xbox_bridge_XeLoadSection(void);
void xbox_bridge_XeUnloadSection(void);
void xbox_bridge_HalInitiateShutdown(void);
void xbox_bridge_Cell740510(void);
void xbox_bridge_Cell740540(void);
void xbox_bridge_Cell740548(void);
void xbox_bridge_Cell740550(void);
void xbox_bridge_CellInterruptTime(void);
void xbox_bridge_CellSystemTime(void);
void xbox_bridge_IdexChannel(void);
void xbox_bridge_EEPROMKey(void);

// Devices, handles, threads
void xbox_bridge_IoAllocateIrp(void);
void xbox_bridge_IoCreateDevice(void);
void xbox_bridge_IoCreateFile(void);
void xbox_bridge_IoCreateSymbolicLink(void);
void xbox_bridge_IoDeleteSymbolicLink(void);
void xbox_bridge_IoInitializeIrp(void);
void xbox_bridge_IoInvalidDeviceRequest(void);
void xbox_bridge_IoBuildDeviceIoControlRequest(void);
void xbox_bridge_IoBuildSynchronousFsdRequest(void);
void xbox_bridge_IoSetIoCompletion(void);
void xbox_bridge_IoSynchronousDeviceIoControlRequest(void);
void xbox_bridge_IoSynchronousFsdRequest(void);
void xbox_bridge_IofCallDriver(void);
void xbox_bridge_FixedDirectoryHandle(void);
void xbox_bridge_NtCreateTimer(void);
void xbox_bridge_CancelTimerHandle(void);
void xbox_bridge_PulseEventHandle(void);
void xbox_bridge_ResumeThread(void);
void xbox_bridge_SuspendThread(void);
void xbox_bridge_NtReadFileScatter(void);
void xbox_bridge_NtWriteFileGather(void);
void xbox_bridge_NtUserIoApcDispatcher(void);

// Rtl, Xc, printing, unwinding
void xbox_bridge_RtlAssert(void);
void xbox_bridge_RtlEnterCriticalSection(void);
void xbox_bridge_RtlLeaveCriticalSection(void);
void xbox_bridge_RtlInitializeCriticalSection(void);
void xbox_bridge_RtlTryEnterCriticalSection(void);
void xbox_bridge_RtlNtStatusToDosError(void);
void xbox_bridge_RtlRaiseException(void);
void xbox_bridge_RtlTimeFieldsToTime(void);
void xbox_bridge_RtlTimeToTimeFields(void);
void xbox_bridge_RtlRip(void);
// Leaves 1 or 0 in eax. A null or unreadable text gives 0 even when both lengths are zero, whereas
// xbox_bridge_EqualUnicodeString takes two empty strings as equal without looking at their
// buffers.
void xbox_bridge_RtlEqualString(void);
// Makes no copy: the record points straight at the caller's text, so that text must outlive the
// record. Such a record must not go to xbox_bridge_FreeString, which would pass the text's address
// to xbox_HeapFree.
void xbox_bridge_RtlInitAnsiString(void);
void xbox_bridge_XcSHAInit(void);
void xbox_bridge_XcSHAUpdate(void);
void xbox_bridge_XcSHAFinal(void);
void xbox_bridge_XcRC4Key(void);
void xbox_bridge_XcRC4Crypt(void);
void xbox_bridge_XcHMAC(void);
void xbox_bridge_XcPKEncPublic(void);
void xbox_bridge_XcPKDecPrivate(void);
void xbox_bridge_XcPKGetKeyLen(void);
void xbox_bridge_XcVerifyPKCS1Signature(void);
void xbox_bridge_XcModExp(void);
void xbox_bridge_RtlSnprintf(void);
void xbox_bridge_RtlSprintf(void);
void xbox_bridge_RtlVsnprintf(void);
void xbox_bridge_RtlVsprintf(void);
void xbox_bridge_RtlUnwind(void);

// Inline memory, arithmetic and interlocked
void xbox_bridge_Zero24(void);
void xbox_bridge_Zero16(void);
void xbox_bridge_Zero128(void);
void xbox_bridge_Zero716(void);
void xbox_bridge_ZeroTwoWords(void);
void xbox_bridge_ZeroMemory(void);
void xbox_bridge_FillMemory(void);
void xbox_bridge_FillMemoryUlong(void);
void xbox_bridge_MoveMemory(void);
void xbox_bridge_CopyBytes(void);
void xbox_bridge_CopyUshorts(void);
void xbox_bridge_CopyUlongs(void);
void xbox_bridge_CompareMemory(void);
void xbox_bridge_CompareMemoryUlong(void);
void xbox_bridge_Uswap32(void);
void xbox_bridge_Uswap16(void);
void xbox_bridge_Multiply64(void);
void xbox_bridge_Divide64(void);
void xbox_bridge_InterlockedAdd64(void);
void xbox_bridge_InterlockedAdd64By32(void);
void xbox_bridge_InterlockedCompareExchange64(void);
void xbox_bridge_InsertHeadList(void);
void xbox_bridge_InsertTailList(void);
void xbox_bridge_RemoveHeadList(void);
void xbox_bridge_InterlockedCompareExchange(void);
void xbox_bridge_InterlockedDecrement(void);
void xbox_bridge_InterlockedIncrement(void);
void xbox_bridge_InterlockedExchange(void);
void xbox_bridge_InterlockedExchangeAdd(void);

// Counted strings and text
void xbox_bridge_AppendString(void);
// The source is zero-terminated wide text, not a record. The destination buffer never grows; when
// the text does not fit, the status reports it and the destination keeps its old contents and
// length.
void xbox_bridge_AppendUnicodeToString(void);
// Reports no status: eax is 0 on every path. A source longer than the destination's maximum is cut
// to that maximum, so a caller that cares must compare the lengths itself.
void xbox_bridge_CopyString(void);
void xbox_bridge_UpcaseCopyString(void);
// Leaves a signed difference in eax: negative, zero or positive as the first string sorts before,
// with or after the second. Comparing "ab" with "ac" gives -1, seen as 0xFFFFFFFF. Unreadable
// input also gives 0.
void xbox_bridge_CompareString(void);
void xbox_bridge_CompareUnicodeString(void);
// Leaves 1 or 0, the opposite sense to xbox_bridge_CompareUnicodeString, where 0 stands for a
// match.
void xbox_bridge_EqualUnicodeString(void);
// Unlike xbox_bridge_RtlInitUnicodeString, this gives the record its own heap copy of the text,
// which xbox_bridge_FreeString releases. It leaves 1 in eax on success and 0 on failure.
void xbox_bridge_CreateUnicodeString(void);
void xbox_bridge_RtlInitUnicodeString(void);
// Takes and returns one 16-bit unit; the upper half of the argument is ignored and the upper half
// of the result is zero.
void xbox_bridge_DowncaseWideChar(void);
void xbox_bridge_UpcaseWideChar(void);
void xbox_bridge_DowncaseChar(void);
void xbox_bridge_UpcaseChar(void);
// Arguments are destination record, source record and allocate flag. With the flag set, the
// destination's previous buffer address is overwritten without being freed, so the caller must
// deal with that buffer first.
void xbox_bridge_DowncaseUnicodeString(void);
void xbox_bridge_UpcaseUnicodeString(void);
// Shares the three-argument form of the recasing pair. With the allocate flag clear, the
// destination's maximum must hold two bytes for each source byte plus a two-byte terminator: 8 for
// a 3-byte source.
void xbox_bridge_RtlAnsiStringToUnicodeString(void);
void xbox_bridge_RtlUnicodeStringToAnsiString(void);
// Arguments are destination, destination size, address for the count, source and source size. Both
// sizes and the stored count are in bytes, also on the wide side.
void xbox_bridge_MultiByteToUnicode(void);
// Needs no destination: it stores the bytes a conversion would produce. The count includes a
// terminator only if the source bytes themselves contain one, so a caller that wants one must add
// it.
void xbox_bridge_MultiByteToUnicodeSize(void);
void xbox_bridge_UnicodeToMultiByte(void);
void xbox_bridge_UnicodeToMultiByteSize(void);
void xbox_bridge_UpcaseUnicodeToMultiByte(void);
// Serves byte and wide records alike, because only the buffer address matters for the release. The
// buffer must have come from xbox_HeapAlloc.
void xbox_bridge_FreeString(void);
// Reads zero-terminated bytes, while xbox_bridge_UnicodeStringToInteger reads a counted record and
// needs no terminator. In both, the base is 0 for detection from the prefix, or 2 to 16.
void xbox_bridge_CharToInteger(void);
void xbox_bridge_UnicodeStringToInteger(void);
// Fills the requested width with leading zeros and treats the value as unsigned in every base.
// xbox_bridge_IntegerToUnicodeString instead writes only the digits needed, and a minus sign in
// base 10.
void xbox_bridge_IntegerToChar(void);
void xbox_bridge_IntegerToUnicodeString(void);
