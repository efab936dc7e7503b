// Process exit, debugger queries, debug output, and the inert window,
// message, controller and video entry points: the renderers own the window
// and SDL the input, so these only have to give their documented answers.
#include <fenv.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/win32_io.h"
#include "runtime/win32_sync.h"

// Declared in win32_error_private.h, which this file does not include.
void w32_set_error(DWORD code) { SetLastError(code); }

void ExitProcess(uint32_t code) { exit(int(code)); }

BOOL TerminateProcess(HANDLE, uint32_t code) { exit(int(code)); }

BOOL IsDebuggerPresent(void) {
  FILE* f = fopen("/proc/self/status", "re");
  if (!f) return 0;
  char line[256];
  BOOL traced = 0;
  while (fgets(line, sizeof(line), f)) {
    if (strncmp(line, "TracerPid:", 10) == 0) {
      traced = strtol(line + 10, nullptr, 10) != 0;
      break;
    }
    // Skip the rest of an overlong line so its tail is not read as a line.
    while (!strchr(line, '\n') && fgets(line, sizeof(line), f)) {
    }
  }
  fclose(f);
  return traced;
}

void DebugBreak(void) { raise(SIGTRAP); }

void OutputDebugStringA(const char* text) {
  if (!text) return;
  fputs(text, stderr);
  fflush(stderr);
}

void OutputDebugStringW(const WCHAR* text) {
  if (!text) return;
  char buf[256];
  size_t n = 0;
  for (; *text; text++) {
    buf[n++] = *text < 128 ? char(*text) : '?';
    if (n == sizeof(buf)) {
      fwrite(buf, 1, n, stderr);
      n = 0;
    }
  }
  fwrite(buf, 1, n, stderr);
  fflush(stderr);
}

void SecureZeroMemory(void* p, size_t length) {
  if (p) explicit_bzero(p, length);
}

uint32_t _clearfp(void) {
  feclearexcept(FE_ALL_EXCEPT);
  return 0;
}

int16_t GetAsyncKeyState(int) { return 0; }
HANDLE FindWindowA(const char*, const char*) { return nullptr; }
HANDLE GetActiveWindow(void) { return nullptr; }
int GetWindowTextA(HANDLE, char*, int) { return 0; }
BOOL EnumWindows(void*, intptr_t) { return 0; }
BOOL SetWindowTextA(HANDLE, const char*) { return 1; }
BOOL PeekMessageA(void*, HANDLE, uint32_t, uint32_t, uint32_t) { return 0; }
intptr_t DispatchMessageA(const void*) { return 0; }
BOOL TranslateMessage(const void*) { return 1; }

DWORD XInputGetState(DWORD, void* state) {
  if (state) memset(state, 0, 16);
  return W32_ERROR_DEVICE_NOT_CONNECTED;
}

uint32_t xbox_VideoPlayFile(const char*) { return 0xFFFFFFFF; }
int xbox_VideoIsPlaying(void) { return 0; }
void xbox_FramebufferWindowSet(uint32_t, uint32_t) {}
void xbox_FramebufferWindowPresent(uint32_t, uint32_t) {}
void xbox_FramebufferWindowStart(void) {}
void xbox_FramebufferWindowSetTitle(const char*) {}
void xbox_FramebufferWindowFrameStats(uint32_t) {}
int xbox_FramebufferKeyDown(int) { return 0; }
