// Win32-style clocks and calendar conversions, file handles on POSIX
// descriptors, 8-bit/UTF-16 text conversion, 16-bit string helpers, process
// and debugger calls, and inert window, input and video entry points.
//
// Failures set the caller's last error: 2 open failed, 6 invalid file handle,
// 31 host read, write or status failure, 87 bad argument.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/win32_handle.h"

extern "C" {

typedef uint16_t WCHAR;

// 100-ns units since 1601-01-01 UTC, split as Win32 stores it.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct SYSTEMTIME {
  uint16_t wYear;
  uint16_t wMonth;      // 1 to 12
  uint16_t wDayOfWeek;  // 0 Sunday
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};

// File time of 1970-01-01.
constexpr uint64_t W32_FILETIME_UNIX_EPOCH = 116444736000000000ull;

enum : DWORD {
  W32_GENERIC_ALL = 0x10000000,
  W32_GENERIC_WRITE = 0x40000000,
  W32_GENERIC_READ = 0x80000000,

  W32_CREATE_NEW = 1,
  W32_CREATE_ALWAYS = 2,
  W32_OPEN_EXISTING = 3,
  W32_OPEN_ALWAYS = 4,
  W32_TRUNCATE_EXISTING = 5,

  W32_CP_UTF8 = 65001,
  W32_ERROR_DEVICE_NOT_CONNECTED = 1167,
};

void GetSystemTimeAsFileTime(FILETIME* out);
void GetSystemTime(SYSTEMTIME* out);
void GetLocalTime(SYSTEMTIME* out);
uint64_t GetTickCount64(void);
DWORD GetTickCount(void);
// Nanoseconds of the monotonic clock; the frequency is 1,000,000,000.
BOOL QueryPerformanceCounter(int64_t* out);
BOOL QueryPerformanceFrequency(int64_t* out);
// Fields are not validated (the host's UTC conversion normalises them);
// fails only for times outside 1601 to 30828.
BOOL SystemTimeToFileTime(const SYSTEMTIME* in, FILETIME* out);
// Times before 1970 give 0 and a zeroed record.
BOOL FileTimeToSystemTime(const FILETIME* in, SYSTEMTIME* out);

// Result INVALID_HANDLE_VALUE on failure. Backslashes in the name become
// slashes; sharing, attributes, flags and the template are ignored.
HANDLE CreateFileA(const char* name, DWORD access, DWORD share, void* attributes, DWORD disposition,
                   DWORD flags, HANDLE template_file);
// Each 16-bit unit is converted on its own (no surrogate pairing).
HANDLE CreateFileW(const WCHAR* name, DWORD access, DWORD share, void* attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file);
// One host call each at the shared file position; overlapped is ignored.
BOOL ReadFile(HANDLE file, void* buffer, DWORD length, DWORD* done, void* overlapped);
BOOL WriteFile(HANDLE file, const void* buffer, DWORD length, DWORD* done, void* overlapped);
// 0xFFFFFFFF on failure, without a last error.
DWORD GetFileSize(HANDLE file, DWORD* size_high);
BOOL GetFileSizeEx(HANDLE file, int64_t* size);
BOOL FlushFileBuffers(HANDLE file);
// Takes ownership of an open descriptor; the path is copied when given.
HANDLE w32_open_handle(int fd, const char* path);
// The descriptor of a file handle, else -1.
int w32_handle_fd(HANDLE file);
// The path of a file handle, else null; valid while the handle is open.
const char* w32_handle_path(HANDLE file);

// Code page 65001 is UTF-8; every other code page is read and written as
// Latin-1. Code points above 0xFFFF become '?'. A negative source length
// means up to and including the terminator. With a capacity of 0 the result
// is the size needed; a destination too small gives 0.
int MultiByteToWideChar(uint32_t code_page, DWORD flags, const char* src, int src_length,
                        WCHAR* dst, int dst_length);
int WideCharToMultiByte(uint32_t code_page, DWORD flags, const WCHAR* src, int src_length,
                        char* dst, int dst_length, const char* default_char, BOOL* used_default);

int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, size_t n);
// Null strings read as empty.
size_t xbox_wcslen(const WCHAR* s);
int xbox_wcsncmp(const WCHAR* a, const WCHAR* b, size_t n);
WCHAR* xbox_wcscat(WCHAR* dst, const WCHAR* src);
WCHAR* xbox_wcscpy(WCHAR* dst, const WCHAR* src);

[[noreturn]] void ExitProcess(uint32_t code);
[[noreturn]] BOOL TerminateProcess(HANDLE process, uint32_t code);
BOOL IsDebuggerPresent(void);
// SIGTRAP on the calling thread: the vectored handlers see a breakpoint.
void DebugBreak(void);
void OutputDebugStringA(const char* text);
// Units above 127 print as '?'.
void OutputDebugStringW(const WCHAR* text);
void SecureZeroMemory(void* p, size_t length);
uint32_t _clearfp(void);

// Inert: this layer has no window, messages, controllers or video player.
int16_t GetAsyncKeyState(int key);
HANDLE FindWindowA(const char* class_name, const char* title);
HANDLE GetActiveWindow(void);
int GetWindowTextA(HANDLE window, char* text, int capacity);
BOOL EnumWindows(void* callback, intptr_t param);
BOOL SetWindowTextA(HANDLE window, const char* text);
BOOL PeekMessageA(void* msg, HANDLE window, uint32_t first, uint32_t last, uint32_t remove);
intptr_t DispatchMessageA(const void* msg);
BOOL TranslateMessage(const void* msg);
// Zeroes the 16-byte state and answers 1167 (not connected).
DWORD XInputGetState(DWORD index, void* state);
uint32_t xbox_VideoPlayFile(const char* path);
int xbox_VideoIsPlaying(void);
void xbox_FramebufferWindowSet(uint32_t address, uint32_t pitch);
void xbox_FramebufferWindowPresent(uint32_t address, uint32_t pitch);
void xbox_FramebufferWindowStart(void);
void xbox_FramebufferWindowSetTitle(const char* title);
void xbox_FramebufferWindowFrameStats(uint32_t draws);
int xbox_FramebufferKeyDown(int key);

}  // extern "C"
