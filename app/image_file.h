// The executable a boot thread lays out, read whole; shared by the game
// program's boot thread and the arcade programs'.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// The whole file from malloc, never freed (the memory layout keeps pointing
// into it); null when it cannot be opened, is empty, cannot be allocated or
// is read short. *size is 0 then.
uint8_t* vxm_read_image(const char* path, size_t* size);

}  // extern "C"
