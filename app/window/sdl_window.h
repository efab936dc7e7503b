// The stand-in window until the NV2A Vulkan renderer exists: the window and
// presenter services of nv2a/vulkan/nv2a_vk.h on plain SDL2 (no Vulkan).
// It creates the program window, pumps its events with the renderer's own
// keys (F10, F11, Alt+Return) and hands every other event to the game
// program's hook, and runs a presenter thread that shows a test card in
// place of the game's picture and runs the overlay loop over it. A program
// links this library or the recording stand-in of tests/standins, never
// both; the renderer replaces this library when it lands.
#pragma once

#include "nv2a/vulkan/nv2a_vk.h"

extern "C" {

// Stops the presenter thread and destroys the window (the program usually
// ends with _exit instead).
void sdl_window_destroy(void);

}  // extern "C"
