// Where the arcade test title keeps its data, shared by its code and its
// executable's writer.
#pragma once

#include "tests/title/arcade/arcade.h"

enum : uint32_t {
  A_NO_PAGE = ARCADE_DATA,          // counted string "arcade: no launch data page"
  A_PAGE = ARCADE_DATA + 0x08,      // counted string "arcade: launch data page:"
  A_SHOW = ARCADE_DATA + 0x10,      // counted string over any text
  A_OA_HOLD = ARCADE_DATA + 0x20,   // OBJECT_ATTRIBUTES: root, name, attributes
  A_NAME_HOLD = ARCADE_DATA + 0x30, // ANSI_STRING "D:\hold"
  A_IOSB = ARCADE_DATA + 0x40,
  A_HANDLE = ARCADE_DATA + 0x48,
  A_INTERVAL = ARCADE_DATA + 0x50,  // 64-bit relative wait of 50 ms
  A_TEXT_NO_PAGE = 0x100,           // offsets of the texts in the section
  A_TEXT_PAGE = 0x140,
  A_TEXT_HOLD = 0x180,
  A_TEXT = ARCADE_DATA + 0x600,     // text the title prints (0x100 bytes)
};
