// Guest paths onto the game folder and the data folder, the mods overlay,
// the guest's symbolic links, and the file and device services that open,
// read, write, query and list host files for the guest.
//
// A guest path never leaves the two folders: ".." that climbs out of a
// prefix's folder, paths that match no prefix and host symbolic links that
// lead outside are refused (path translation answers 0, the file services
// XBOX_STATUS_OBJECT_PATH_NOT_FOUND).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/kernel_calls.h"

extern "C" {

enum : uint32_t {
  XBOX_PATH_MAX = 260,  // host path buffers, terminator included
  XBOX_SYMLINKS = 32,
  XBOX_SYMLINK_DEPTH = 8,  // nested link expansions before the path is taken as written
  XBOX_MODS_MAX = 1024,
  XBOX_ASYNC_HANDLES = 64,
  XBOX_DIR_CONTEXTS = 64,
  XBOX_LAST_HOST_PATH = 520,  // units of xbox_LastHostPath, terminator included
};

enum : uint32_t {
  XBOX_STATUS_PENDING = 0x103,
  XBOX_STATUS_NO_MORE_FILES = 0x80000006,
  XBOX_STATUS_NOT_IMPLEMENTED = 0xC0000002,
  XBOX_STATUS_INVALID_INFO_CLASS = 0xC0000003,
  XBOX_STATUS_INFO_LENGTH_MISMATCH = 0xC0000004,
  XBOX_STATUS_END_OF_FILE = 0xC0000011,
  XBOX_STATUS_NO_MEMORY = 0xC0000017,
  XBOX_STATUS_ACCESS_DENIED = 0xC0000022,
  XBOX_STATUS_BUFFER_TOO_SMALL = 0xC0000023,
  XBOX_STATUS_OBJECT_NAME_COLLISION = 0xC0000035,
  XBOX_STATUS_OBJECT_PATH_NOT_FOUND = 0xC000003A,
};

// File information classes served by the query, set and listing services.
enum : uint32_t {
  XBOX_FILE_DIRECTORY_INFORMATION = 1,
  XBOX_FILE_BASIC_INFORMATION = 4,
  XBOX_FILE_STANDARD_INFORMATION = 5,
  XBOX_FILE_DISPOSITION_INFORMATION = 13,
  XBOX_FILE_POSITION_INFORMATION = 14,
  XBOX_FILE_ALLOCATION_INFORMATION = 19,
  XBOX_FILE_END_OF_FILE_INFORMATION = 20,
  XBOX_FILE_NETWORK_OPEN_INFORMATION = 34,
  XBOX_FILE_FS_SIZE_INFORMATION = 3,
};

// ---- Paths ---------------------------------------------------------------------

// Sets the folders (null: the defaults under the current directory and the
// user's data folder), makes the data folder's subfolders, writes the
// partition table into "Partition0.img" and reconciles "mods-cache.txt".
// On the boot thread before the game's first file access.
void xbox_path_init(const char* game_folder, const char* data_folder);
// Creates the path and its missing parents (mode 0755); 0 when it is a
// folder afterwards, -1 otherwise or for an empty or over-long path.
int xbox_path_make_dirs(const char* path);
// Host path of a guest path (8-bit, backslashes, any letter case). 1 when
// written; 0 for a null or empty argument, a path that fits no prefix, would
// leave its folder, or does not fit the output.
int xbox_translate_path(const char* guest, char* out, size_t size);
// Replaces the spelling of each missing component after `base_length` by the
// first folder entry equal to it ignoring letter case. Creates nothing.
void xbox_path_fix_case(char* path, size_t base_length);
// Host path (XBOX_PATH_MAX buffer) of an object name, relative to the root
// directory handle's path when the name is relative. 1 or 0.
int xbox_object_host_path(const XboxHostObjectAttributes* attributes, char* out);
// Per-thread host path of the latest successful open (32-bit units, 0-terminated).
uint32_t* xbox_LastHostPath(void);

// ---- Mods overlay ----------------------------------------------------------------

int xbox_mods_present(void);
// The mods file that replaces a game-folder or "Cache" file; 1 with its host
// path in `out` (which may be `path`), else 0.
int xbox_mod_path(const char* path, char* out, size_t size);
// The same for a path relative to the game folder.
int xbox_mod_file(const char* relative, char* out, size_t size);
// 1 when the overlay is present and the path lies in the mods folder.
int xbox_mod_owned(const char* path);

// ---- Symbolic links --------------------------------------------------------------

// Target of the link of exactly this name, else null.
const char* xbox_LookupSymbolicLink(const char* name);
uint32_t xbox_IoCreateSymbolicLink(const XboxHostString* link, const XboxHostString* target);
uint32_t xbox_IoDeleteSymbolicLink(const XboxHostString* link);

// ---- File services (host form) --------------------------------------------------

// The guest's I/O status block widened to the host word.
struct XboxIoStatusBlock {
  uintptr_t Status;
  uintptr_t Information;
};

// Called before every file read with the file's host path (or null), the
// byte position and the length. Set by the shell; null: not called.
extern void (*xbox_FileReadHook)(const char* path, int64_t position, uint32_t length);
// Called before the kernel writes guest memory other than through guest
// code (file reads); must leave the range writable. Set by the GPU model.
extern void (*xbox_GuestDmaWriteHook)(void* host, uint32_t length);

uint32_t xbox_NtCreateFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                           XboxIoStatusBlock* iosb, const int64_t* allocation, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options);
uint32_t xbox_NtOpenFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                         XboxIoStatusBlock* iosb, uint32_t share, uint32_t options);
uint32_t xbox_IoCreateFile(HANDLE* out, uint32_t access, const XboxHostObjectAttributes* attributes,
                           XboxIoStatusBlock* iosb, const int64_t* allocation, uint32_t file_attributes,
                           uint32_t share, uint32_t disposition, uint32_t options);
// A negative or absent offset reads (writes) at the descriptor's position.
uint32_t xbox_NtReadFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context,
                         XboxIoStatusBlock* iosb, void* buffer, uint32_t length, const int64_t* offset);
uint32_t xbox_NtWriteFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context,
                          XboxIoStatusBlock* iosb, const void* buffer, uint32_t length,
                          const int64_t* offset);
uint32_t xbox_NtClose(HANDLE handle);
void xbox_DirContextRelease(HANDLE handle);
uint32_t xbox_NtDeleteFile(const XboxHostObjectAttributes* attributes);
// The record is written only when `length` holds it (else
// XBOX_STATUS_INFO_LENGTH_MISMATCH); failures are also put in the block.
uint32_t xbox_NtQueryInformationFile(HANDLE file, XboxIoStatusBlock* iosb, void* buffer, uint32_t length,
                                     uint32_t info_class);
uint32_t xbox_NtSetInformationFile(HANDLE file, XboxIoStatusBlock* iosb, const void* buffer,
                                   uint32_t length, uint32_t info_class);
uint32_t xbox_NtQueryVolumeInformationFile(HANDLE file, XboxIoStatusBlock* iosb, void* buffer,
                                           uint32_t length, uint32_t info_class);
uint32_t xbox_NtFlushBuffersFile(HANDLE file, XboxIoStatusBlock* iosb);
uint32_t xbox_NtQueryFullAttributesFile(const XboxHostObjectAttributes* attributes, void* record);
// One folder entry per call; XBOX_STATUS_NO_MORE_FILES ends the listing.
uint32_t xbox_NtQueryDirectoryFile(HANDLE file, HANDLE event, void* apc_routine, void* apc_context,
                                   XboxIoStatusBlock* iosb, void* buffer, uint32_t length,
                                   uint32_t info_class, const XboxHostString* pattern, uint8_t restart);

// Guest file writes that have not returned yet; the shell waits for them
// before it ends the process at window close.
int xbox_FileWritesInFlight(void);
// Guest files in the data folder open for writing (created or opened with
// write access, not closed yet); the shell waits for these too.
int xbox_FilesOpenForWriting(void);

extern uint32_t g_xbox_last_file_error;
uint32_t xbox_LastFileError(void);

}  // extern "C"
