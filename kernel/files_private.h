// The bridges of the file, device and symbolic-link exports, for the
// kernel's export table and its tests only.
#pragma once

#include <cstdint>

void xbox_bridge_NtCreateFile(void);
void xbox_bridge_NtOpenFile(void);
void xbox_bridge_NtClose(void);
void xbox_bridge_NtReadFile(void);
void xbox_bridge_NtWriteFile(void);
void xbox_bridge_NtDeleteFile(void);
void xbox_bridge_NtQueryInformationFile(void);
void xbox_bridge_NtSetInformationFile(void);
void xbox_bridge_NtQueryVolumeInformationFile(void);
void xbox_bridge_NtFlushBuffersFile(void);
void xbox_bridge_NtQueryFullAttributesFile(void);
void xbox_bridge_NtQueryDirectoryFile(void);
void xbox_bridge_NtDeviceIoControlFile(void);
void xbox_bridge_NtOpenSymbolicLinkObject(void);
void xbox_bridge_NtQuerySymbolicLinkObject(void);

// True when the guest handle was opened without synchronous I/O.
bool xbox_async_handle(uint32_t handle);
// Empties the table of such handles (tests).
void xbox_async_handles_reset(void);
