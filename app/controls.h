// Bindings of the 33 game actions ("controls.ini"), the prompt-family
// queries, the capture of a new input from the Controls page, and the
// keyboard, mouse and pad mapping built on them. The mapping's two hooks
// (xbox_keyboard_map, xbox_pad_remap) are declared by devices/usb/usb.h and
// the window tick by nv2a/vulkan/nv2a_vk.h.
#pragma once

#include <cstddef>
#include <cstdint>

struct XboxInputState;
union SDL_Event;

extern "C" {

// Input codes: 0 unbound; 1..511 an SDL scancode; VXM_INPUT_MOUSE + 1..5 a
// mouse button (left, middle, right, fourth, fifth); VXM_INPUT_PAD + b pad
// button b (0 A, 1 B, 2 X, 3 Y, 4 LB, 5 RB, 6 LT, 7 RT, 8 Start, 9 Back,
// 10 LS, 11 RS, 12..15 d-pad up, down, left, right); a pad pair adds
// (b2 + 1) << 16 to the lower button b1 (Ninpo and Wind Run only).
enum : uint32_t { VXM_INPUT_MOUSE = 0x1000, VXM_INPUT_PAD = 0x2000 };
// Actions 0..25 act in play, 26..32 in the quick menu; slots 0 and 1 hold keys
// or mouse buttons, slot 2 the pad.
enum { VXM_BIND_ACTIONS = 33, VXM_BIND_PLAY_ACTIONS = 26 };

// ---- Bindings and options ----------------------------------------------------
// Loaded from "controls.ini" on first use. Setters rewrite the file and raise
// the generation.

void vxm_bind_load(void);
void vxm_bind_defaults(void);
// 0, or -1 with a message on standard error; the bindings stay in memory.
int32_t vxm_bind_save(void);
// buffer holds VXM_CONFIG_PATH_MAX bytes (app/settings.h); -1 when too long.
int32_t vxm_bind_path(char* buffer, int32_t create);

const char* vxm_bind_name(int32_t action);  // "" outside the table
const char* vxm_bind_help(int32_t action);
uint32_t vxm_bind_get(int32_t action, int32_t slot);
// Clears the code from the other actions of the group (the pause button swaps
// instead); a code that does not fit the slot changes nothing.
void vxm_bind_set(int32_t action, int32_t slot, uint32_t code);
int32_t vxm_bind_pad_fixed(int32_t action);  // the pad slot cannot be set
int32_t vxm_bind_pad_pair(int32_t action);   // the pad slot may hold a pair
uint32_t vxm_bind_generation(void);

// Long name as the prompts show it; short caption for key caps (at most
// size - 1 characters, always terminated).
void vxm_bind_input_name(uint32_t code, char* buffer, size_t size);
void vxm_bind_input_short(uint32_t code, char* buffer, size_t size);

// view 0 third person, 1 first person; axis 0 x, 1 y.
int32_t vxm_bind_invert(int32_t view, int32_t axis);
void vxm_bind_set_invert(int32_t view, int32_t axis, int32_t on);
int32_t vxm_bind_third_person_start(void);
void vxm_bind_set_third_person_start(int32_t on);
int32_t vxm_bind_soft_reset(void);
void vxm_bind_set_soft_reset(int32_t on);
int32_t vxm_bind_dpad_camera(void);
void vxm_bind_set_dpad_camera(int32_t on);
int32_t vxm_bind_mouse_sensitivity(void);  // 25..300
void vxm_bind_step_mouse_sensitivity(int32_t direction);
int32_t vxm_bind_camera_start(void);  // the stick value where the game's camera turns
float vxm_bind_camera_boost(void);

// ---- Prompts ------------------------------------------------------------------

int32_t vxm_bind_prompts(void);  // 0 auto, 1 xbox, 2 playstation, 3 nintendo, 4 pc
void vxm_bind_step_prompts(int32_t direction);
const char* vxm_bind_prompts_name(int32_t v);
int32_t vxm_bind_prompt_high(void);
void vxm_bind_step_prompt_high(void);
int32_t vxm_prompts_keys(void);
int32_t vxm_pad_prompts_ps(void);
int32_t vxm_pad_prompts_nintendo(void);
int32_t vxm_bind_nintendo_position(void);
int32_t vxm_pad_set(void);      // -1 keys, 0 Xbox, 1 PlayStation, 2 Nintendo
int32_t vxm_pad_set_pad(void);  // the same without keys
// Picture names; null when there is none.
const char* vxm_pad_picture(int32_t set, int32_t row);
const char* vxm_pad_picture_p(int32_t set, int32_t button);
uint32_t vxm_bind_prompt(int32_t row);

// ---- The game's own button assignment (ten integers in guest memory) -----------

int32_t vxm_game_button_for(int32_t code);
const char* vxm_bind_pad_combo(int32_t action);  // null when no chord
int32_t vxm_bind_pad_combo_slot(int32_t action);

// ---- Capture of a new input -------------------------------------------------------

void vxm_bind_capture_begin(int32_t action, int32_t slot);
// Once per menu frame: 1 while the capture goes on.
int32_t vxm_bind_capture_tick(void);
void vxm_bind_capture_cancel(void);
int32_t vxm_bind_capturing(void);
// Every window event while capturing (main thread); 1 when taken.
int32_t vxm_bind_event(const SDL_Event* event);

// ---- Keyboard and mouse to pad ---------------------------------------------------

// The play layout: keys (512 bytes by scancode) and mouse mask through the
// bindings, mouse_x and mouse_y already on the right stick's scale.
void vxm_bind_play_state(const uint8_t* keys, uint32_t mouse_buttons, XboxInputState* out,
                         int32_t mouse_x, int32_t mouse_y);
// Quick-menu bits: 1 category up, 2 down, 4 previous, 8 next, 16 confirm,
// 32 cancel, 64 toggle HUD. pad may be null.
uint32_t vxm_bind_quick_state(const uint8_t* keys, uint32_t mouse_buttons,
                              const XboxInputState* pad);
// 1 for 300 ms after the relative mouse mode changed.
int32_t vxm_mouse_settling(void);
int32_t vxm_skip_button(void);
int32_t vxm_curse_modifier_held(void);   // Shift, or pad 0's RT within 500 ms
int32_t vxm_falcon_modifier_held(void);  // Control, or pad 0's LT within 500 ms

// ---- Test-only -------------------------------------------------------------------

// Forgets the loaded bindings, the capture and all mapping memory, so that the
// next use reads the file again.
void vxm_bind_forget(void);
// Replaces the millisecond clock of the pad remap, the capture and the mouse
// (null restores the monotonic clock).
void vxm_input_clock_for_tests(uint64_t (*now_ms)(void));

}  // extern "C"
