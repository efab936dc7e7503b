// The game program's own user interface around the window: the window
// callbacks and event routing, the pause tab's borrowing of the pad and its
// key and press queues, the mouse on the game's menus, the overlay menu, the
// pre-game settings screen and the application icon. The renderer's hooks
// (nv2a_window_event_hook, nv2a_overlay_frame, ...) are declared by
// nv2a/vulkan/nv2a_vk.h; this library defines them.
#pragma once

#include <cstddef>
#include <cstdint>

struct SDL_Renderer;
struct SDL_Window;
struct vxm_settings;

extern "C" {

// ---- Window callbacks -------------------------------------------------------------

// Set to 1 by F7 (taken by the Direct3D back end at a frame's end) and F8
// (taken by the per-frame game tick).
extern int32_t vxm_trace_request;
extern int32_t vxm_pos_request;

// Shows the one message about missing Vulkan features and ends the process
// with status 1; a second caller parks forever.
[[noreturn]] void vxm_renderer_fatal(const char* message);
// 1 when another thread is showing the renderer-fatal message.
int32_t vxm_renderer_fatal_elsewhere(void);

// ---- Pause-tab input (guest thread unless said otherwise) ---------------------------

// Once per frame in which the tab handles input; *has_pad is the tab's own
// flag. Returns 0 nothing, 1 up, 2 down, 3 left, 4 right, 5 confirm, 6 back,
// 7 delete, or 0x10000 | a hit code.
int32_t vxm_pause_tab_key(int32_t* has_pad);
void vxm_tab_take_pad(void);
void vxm_tab_give_pad(void);
// As vxm_tab_give_pad, and the game gets a B press after the hand-back.
void vxm_tab_give_pad_back(void);
// Unblocks the pad at once and presses Start.
void vxm_pause_resume(void);
void vxm_pause_tab_hold(void);
void vxm_tab_game_frame(void);
void vxm_main_menu_seen(void);
void vxm_title_seen(void);
void vxm_karma_window_press(void);
// Posts SDL_QUIT; the main loop ends the program.
void vxm_quit_to_desktop(void);

// Any thread: 1 while the tab read input in the last 250 ms or 2 game frames.
int32_t vxm_pause_tab_polling(void);
// Any thread: queues a press code (low 8 bits the buttons, 0x100 analog);
// a full queue of 16 drops it.
void vxm_pause_tab_push(uint32_t code);
// Once, early in start-up: keeps argv and marks the open descriptors for a
// later re-execution.
void vxm_set_argv(char** argv);

// ---- Mouse on the game's menus -------------------------------------------------------

// Window position to game picture coordinates (720 x 480); -1 when the
// picture has no size.
void vxm_window_to_game(uint32_t window_id, float x, float y, float* gx, float* gy);
// 1 when the point lies on a tab of the game's menu (3 units of margin).
int32_t vxm_menu_tab_at(float gx, float gy);

// ---- Overlay menu --------------------------------------------------------------------

// Raises the overlay's open request.
void vxm_menu_open(void);

// ---- Settings rows and the pre-game settings screen --------------------------------------

// Rows 0..11: *label set and the value text (rows 0..9) written into buffer.
void vxm_settings_row_text(const vxm_settings* record, int32_t row, const char** label,
                           char* buffer, size_t size);
// Applies a step of d (+1 or -1) to rows 0..9; other rows do nothing.
void vxm_settings_change(vxm_settings* record, int32_t row, int32_t d);
// Shows the screen; 1 to start the game (the record saved), 0 to quit. SDL
// failures print a message and return 1 with the record unchanged.
int32_t vxm_launcher_run(vxm_settings* record);
// Draws text with the screen's font atlas (only while the screen is open);
// rgb is 0xRRGGBB.
void vxm_launcher_text(SDL_Renderer* renderer, const char* text, float x, float y, uint32_t rgb,
                       int32_t centred, float size);

// ---- Application icon and identity --------------------------------------------------------

extern const uint8_t vxm_icon_ico[];
extern const uint32_t vxm_icon_ico_size;

// Sets the window-class and app-id variables SDL reads to "vexmoor" when unset.
void vxm_app_id_setup(void);
// out: size x size RGBA pixels; 1, or 0 when the icon has no such image.
int32_t vxm_app_icon_make(int32_t size, uint8_t* out);
void vxm_app_icon_window(SDL_Window* window);
// Installs the icon under the XDG data folder when missing or outdated.
void vxm_app_icon_setup(const char* game_dir);

// ---- Test-only ----------------------------------------------------------------------

// Returns the pause tab, mouse and overlay state to their start values and
// forgets cached environment switches.
void vxm_ui_reset_for_tests(void);

}  // extern "C"
