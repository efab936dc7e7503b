// Last-error codes of the memory, file and text units.
#pragma once

#include "runtime/win32_handle.h"

enum : DWORD {
  W32_ERROR_FILE_NOT_FOUND = 2,
  W32_ERROR_INVALID_HANDLE = 6,
  W32_ERROR_NOT_ENOUGH_MEMORY = 8,
  W32_ERROR_GEN_FAILURE = 31,
  W32_ERROR_INVALID_PARAMETER = 87,
  W32_ERROR_INVALID_ADDRESS = 487,
};

// SetLastError, kept out of line so these units need not see the
// synchronisation header's own constants.
void w32_set_error(DWORD code);
