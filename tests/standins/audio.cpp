// Audio unit: the host pause recorded.
#include "devices/audio/audio.h"
#include "tests/standins/standins.h"

void apu_host_pause(int32_t on) { standin_record("apu_host_pause", static_cast<uint32_t>(on)); }
