// The layout of the title's DirectSound data, shared by its executable image
// and its code.
#pragma once

#include <cstdint>

#include "tests/title/title_dsound.h"

enum : uint32_t {
  TD_DEVICE = TITLE_DS_DATA + 0x000,  // written by DirectSoundCreate
  TD_BUFFER = TITLE_DS_DATA + 0x004,  // written by CreateSoundBuffer
  TD_LOCKED = TITLE_DS_DATA + 0x008,  // first pointer, bytes, second pointer, bytes
  TD_DESC = TITLE_DS_DATA + 0x020,
  TD_FORMAT = TITLE_DS_DATA + 0x040,
  TD_WAIT = TITLE_DS_DATA + 0x060,
  TD_PLAYED = TITLE_DS_DATA + 0x070,  // play and write cursors
  TD_MESSAGES = TITLE_DS_DATA + 0x100,  // counted strings, 8 bytes each
  TD_MESSAGE_TEXT = TITLE_DS_DATA + 0x200,
  TD_TONE_BYTES = 48000 * 4 / 10,  // a tenth of a second, played looping
};

enum : uint32_t { TD_MSG_MIXER, TD_MSG_OWN, TD_MSG_COUNT };
inline constexpr const char* kTitleDsMessages[TD_MSG_COUNT] = {
    "title: DirectSound played a tone on the host mixer",
    "title: DirectSound ran the title's own library code",
};
