// Game integration: the per-frame tick and its steps, the game functions the
// port replaces, unlocks, cheats, aspect and the game-state queries the shell
// reads; the table of shell services the three game libraries call, and the
// install of the game's entries into the Direct3D front end's hook table.
#pragma once

#include <cstddef>
#include <cstdint>

struct XboxInputState;

extern "C" {

void vxm_set_all_difficulties(int32_t on);
void vxm_set_all_costumes(int32_t on);
// n: 0 missions, 1 arcade, 2 movie theater.
void vxm_set_unlock(uint32_t n, int32_t on);
// Unlock switch n; 0 above 2.
uint32_t vxm_unlock(uint32_t n);
// Cheat n (0 to 9); 0 above 9.
uint32_t vxm_cheat(uint32_t n);
// Cheat 6 takes 0, 1 or 2 (negative means 0), the others 0 or 1.
void vxm_cheat_set(uint32_t n, int32_t value);
// The aspect ratio is 4/3 when widescreen is 0.
void vxm_game_set_aspect(int32_t widescreen, double ratio);
// 1 while the player character is charging (0 before guest memory exists).
int32_t vxm_ut_charging(void);
int32_t vxm_camera_first_person(void);
// Width of the 4:3 picture as a fraction of the display width.
float vxm_hud_shape(void);
// 1 while the game stretches its 2D layer over a widescreen frame.
int32_t vxm_2d_stretched(void);
// The logos and intros are over.
void vxm_boot_over(void);

// Start-up: the game folder for the HUD's archive reads, the widescreen
// aspect constant, the widescreen logic (1 on, honouring
// VXM_GAME_WIDESCREEN), and the intro-skip option.
int32_t vxm_hud_set_game_dir(const char* path);
void vxm_game_set_aspect_constant(double ratio);
void vxm_game_aspect_init(int on);
void vxm_skip_intro(int on);
// Every guest file read, from the intro read hook: notes the intro movies.
void vxm_movie_read(const char* host_path);
// Repairs the save slots under the save folder's "UserData"; boot thread,
// before the guest runs.
void vxm_save_slots_fix(const char* save_dir);

// ---- Game files on the host ----------------------------------------------------
// Any thread; nothing is printed, callers report in their own words.

// The game folder vxm_game_file_path searches (vxm_quick_set_game_dir's
// copy; vxm_hud_set_game_dir keeps the one vxm_afs_member reads). Kept to
// 4095 characters; returns the length before that cut.
int32_t vxm_game_file_set_dir(const char* path);
// Host path of a game file named relative to the game folder: the mods
// folder's copy, else the exact name, else the first folder entry equal to it
// ignoring case. 0 without a game folder (or when the path does not fit); 1
// does not promise that the file exists.
int32_t vxm_game_file_path(const char* name, char* out, size_t capacity);

// The readers of AFS archives, each with its own rules: where the archive is
// looked up, the member sizes taken, whether the member must be a sprite
// sheet and which of two namesakes wins.
enum : int32_t { VXM_AFS_HUD = 0, VXM_AFS_QUICK = 1, VXM_AFS_TOUCH = 2, VXM_AFS_VOICE = 3 };
// Why a read gave nothing.
enum : int32_t {
  VXM_AFS_OK = 0,
  VXM_AFS_NOT_FOUND = 1,    // no archive, no such member, size out of range, no memory
  VXM_AFS_READ_FAILED = 2,  // the member's bytes could not be read
  VXM_AFS_NOT_SHEET = 3,    // the member is not an XPR0 sheet
};
// The member in a new buffer the caller frees (free()), its size in *size;
// null on failure, with the reason in *status when that is not null.
uint8_t* vxm_afs_read(int32_t reader, const char* archive, const char* member, uint32_t* size, int32_t* status);
// The HUD's reader: the mods folder's archive, else the HUD's game folder.
uint8_t* vxm_afs_member(const char* archive, const char* member, uint32_t* size);

// Texture n of an XPR0 sheet, if 8-bit with a palette: 1 with its size and
// pointers into the sheet (pixels swizzled; 256 colours, A8R8G8B8 words,
// little-endian), else 0.
int32_t vxm_xpr_p8_texture(const uint8_t* sheet, uint32_t size, uint32_t n, int32_t* width, int32_t* height,
                           const uint8_t** pixels, const uint8_t** palette);
// Sprite record n of a sheet: left, top, right, bottom and its texture
// number; 0 when the sheet has no such record.
int32_t vxm_xpr_sprite(const uint8_t* sheet, uint32_t size, uint32_t n, float rect[4], uint32_t* texture);
// A sprite coordinate against a side of its texture: a fraction up to 1.01,
// texels above; rounded, halves away from zero.
int32_t vxm_sprite_coord(float value, int32_t side);
// Palette colour of texel (x, y) of a swizzled 8-bit texture.
uint32_t vxm_swizzled_texel(const uint8_t* pixels, const uint8_t* palette, int32_t width, int32_t height,
                            int32_t x, int32_t y);

// ---- Shell services ------------------------------------------------------------
// The game libraries never include the shell: the program fills this table
// first, before any game-layer call. Null entries keep their defaults, which
// answer 0, "" or nothing. Calls from a guest thread run inside a host-code
// section (the settings code takes a mutex).
struct vxm_shell {
  // Settings
  int32_t (*pc_setting)(int32_t n);
  void (*pc_set_setting)(int32_t n, int32_t value);
  void (*text_language_chosen)(int32_t japanese);
  int32_t (*cheats_unlocked)(void);
  void (*aspect_follow_window)(void);
  int32_t (*size_count)(int32_t aspect);
  void (*size_at)(int32_t aspect, int32_t i, int32_t* width, int32_t* height);
  const char* (*vsync_name)(int32_t v);
  int32_t (*vsync_step)(int32_t v, int32_t direction);
  int32_t (*glow_step)(int32_t v);
  int32_t (*quick_scale_step)(int32_t v, int32_t direction);
  int32_t (*positional_step)(int32_t v, int32_t direction);
  // Bindings and their options, camera options included
  uint32_t (*bind_get)(int32_t action, int32_t slot);
  void (*bind_set)(int32_t action, int32_t slot, uint32_t code);
  void (*bind_defaults)(void);
  uint32_t (*bind_generation)(void);
  const char* (*bind_name)(int32_t action);
  const char* (*bind_help)(int32_t action);
  int32_t (*bind_pad_fixed)(int32_t action);
  int32_t (*bind_pad_pair)(int32_t action);
  const char* (*bind_pad_combo)(int32_t action);
  int32_t (*bind_pad_combo_slot)(int32_t action);
  void (*bind_input_name)(uint32_t code, char* buffer, size_t size);
  void (*bind_input_short)(uint32_t code, char* buffer, size_t size);
  uint32_t (*bind_quick_state)(const uint8_t* keys, uint32_t mouse_buttons, const XboxInputState* pad);
  int32_t (*bind_invert)(int32_t view, int32_t axis);
  void (*bind_set_invert)(int32_t view, int32_t axis, int32_t on);
  int32_t (*bind_third_person_start)(void);
  void (*bind_set_third_person_start)(int32_t on);
  int32_t (*bind_soft_reset)(void);
  void (*bind_set_soft_reset)(int32_t on);
  int32_t (*bind_dpad_camera)(void);
  void (*bind_set_dpad_camera)(int32_t on);
  int32_t (*bind_mouse_sensitivity)(void);
  void (*bind_step_mouse_sensitivity)(int32_t direction);
  float (*bind_camera_boost)(void);  // default 1.0
  // Capture of a new input
  void (*bind_capture_begin)(int32_t action, int32_t slot);
  int32_t (*bind_capture_tick)(void);
  void (*bind_capture_cancel)(void);
  int32_t (*bind_capturing)(void);
  // Prompt choices and picture names
  int32_t (*bind_prompts)(void);
  void (*bind_step_prompts)(int32_t direction);
  const char* (*bind_prompts_name)(int32_t v);
  int32_t (*bind_prompt_high)(void);
  void (*bind_step_prompt_high)(void);
  int32_t (*prompts_keys)(void);
  int32_t (*pad_prompts_ps)(void);
  int32_t (*pad_prompts_nintendo)(void);
  int32_t (*bind_nintendo_position)(void);
  int32_t (*pad_set)(void);
  int32_t (*pad_set_pad)(void);
  uint32_t (*bind_prompt)(int32_t row);
  const char* (*pad_picture)(int32_t set, int32_t row);  // default null
  const char* (*pad_picture_p)(int32_t set, int32_t button);
  // Modifiers and game-button presses
  int32_t (*curse_modifier_held)(void);
  int32_t (*falcon_modifier_held)(void);
  int32_t (*skip_button)(void);
  void (*karma_window_press)(void);
  // Pause-tab input and shell actions
  int32_t (*pause_tab_key)(int32_t* has_pad);
  void (*pause_tab_hold)(void);
  void (*tab_take_pad)(void);
  void (*tab_give_pad)(void);
  void (*tab_give_pad_back)(void);
  void (*pause_resume)(void);
  void (*tab_game_frame)(void);
  void (*quit_to_desktop)(void);
  void (*restart_to_menu)(void);
  void (*title_seen)(void);
  void (*main_menu_seen)(void);
  // Set to 1 by the window on F8; the frame tick takes it (default: a word
  // nobody sets).
  int32_t* pos_request;
};
void vxm_shell_install(const vxm_shell* table);
// The table in use; never null.
const vxm_shell* vxm_shell_get(void);

// ---- The Direct3D front end's hook table -----------------------------------------

// Puts the game layers' functions and the frame words below into the front
// end's table; once, before the boot thread starts.
void vxm_game_front_install(void);
// The back end's counts of the current frame, and the height the frame-rate
// and notice text are drawn for.
extern uint32_t vxm_frame_draws;
extern uint32_t vxm_frame_3d_draws;
extern int32_t vxm_frame_done_2d;
extern int32_t vxm_fps_target_h;

// ---- Per-frame tick ----------------------------------------------------------------

// Once per presented frame, on the guest thread, from the swap hook.
void vxm_frame_tick(void);
// The tick's steps that the gameplay options own, in tick order.
void vxm_camera_frame(void);
void vxm_render_list_frame(void);
void vxm_intercept_frame(void);
void vxm_ut_charge_frame(void);
void vxm_responsive_frame(void);
void vxm_aspect_frame_end(void);
void vxm_aspect_tick(void);
// The cheat pass (VXM_CHEATS on the first frame, then the fills) and the
// all-weapons pass.
void vxm_cheat_frame(void);
void vxm_weapons_frame(void);
// The inventory cheats' session: the main menu handled its entries, one of
// the entries that start play was chosen, an area started (which also takes
// a lower level of a weapon out from beside a higher one).
void vxm_cheats_menu_shown(void);
void vxm_cheats_play_chosen(void);
void vxm_cheats_area_started(void);

// ---- Host steps that translated game routines call at their changed points --------

// The render tree's empty place: a node for the entry (its three words
// copied, no children) from the game's array, else from the extra pool; 0
// when none is left.
uint32_t vxm_render_node_take(uint32_t entry);
// The reaction step of 0x0001ACD0 with the intercept setting and the results
// of its three calls (0 for a call not made): the reaction code, 5 or 13.
uint32_t vxm_reaction_code(int32_t setting, uint32_t first, uint32_t second, uint32_t third);
// The karma window's two intercept entries, at their place in 0x00208120
// (guest thread; ebx as the game has it there). Registers and esp are as
// before afterwards.
void vxm_karma_intercept_entries(void);
// The golden-scarab reward walk of 0x001868F0, for the entry at this guest
// address {u16 item, u8 scarabs, u8 level}: 1 when the walk goes on with it.
int32_t vxm_scarab_reward_qualifies(uint32_t entry);

// ---- Replaced game functions ------------------------------------------------------

// whole: written here in full; around: port logic before or after the game's
// body (kept_XXXXXXXX); inside: a change within the translated body.
enum : int32_t { VXM_REPLACE_WHOLE = 0, VXM_REPLACE_AROUND = 1, VXM_REPLACE_INSIDE = 2 };
enum : uint32_t { VXM_REPLACEMENT_COUNT = 58 };
struct vxm_replacement {
  uint32_t va;
  int32_t kind;
  int32_t in_force;  // 0 while the row runs the game's kept body
};
extern const vxm_replacement vxm_replacements[VXM_REPLACEMENT_COUNT];
// The start-up line: how many are in force, and which wait.
void vxm_replacements_report(void);

// ---- Widescreen, HUD, camera, movies and cutscenes ---------------------------------
// Guest thread, except the queries marked "any thread", which read single
// words (a value one frame old is fine for them).

// A movie frame is polled (1) or the movie ended (0).
void vxm_movie_playing(int32_t playing);
// A movie frame came in the last 200 ms; any thread.
int32_t vxm_movie_active(void);
// A game menu runs this frame: the first call of a frame decides the flags.
void vxm_aspect_menu_running(void);
// The 2D-screen answers for the renderer; any thread.
int32_t vxm_2d_screen(void);
int32_t vxm_2d_screen_frame(int32_t draws_3d);
// Bit 0 menu running, bit 1 the last frame was 2D, bit 2 the in-play HUD.
int32_t vxm_2d_screen_flags(void);
// The current aspect inside (1.99, 2.42), else 64/27; any thread.
float vxm_aspect_21_9(void);
// Set by the HUD when it drew in play this frame; cleared at frame end.
extern int32_t vxm_hud_in_play;
// 1 the bow crosshair, 2 the other kind, 0 none; any thread.
int32_t vxm_bow_aiming(void);

// The per-frame HUD's decision, taken where the game's HUD routine has run
// its preamble: its result 0 and nothing drawn, 1 and nothing drawn, or 1
// with the elements drawn. Queues the karma-window presses show_hud needs.
enum : int32_t { VXM_HUD_NONE = 0, VXM_HUD_HIDDEN = 1, VXM_HUD_DRAW = 2 };
int32_t vxm_hud_frame_step(void);
// An icon from sprite sheet `member` of "spr.afs" fitted into box {x0, y0,
// x1, y1} of 64 x 64: 4,096 swizzled 8-bit texels, then 256 A8R8G8B8
// colours (5,120 bytes). False when the sheet or its texture cannot be read.
bool vxm_shuriken_icon(const char* member, const int32_t box[4], uint8_t* out);

// The camera routines' changed points: the first-person look ran this
// frame; a turn step times the stick boost; the stick mode a loaded game
// starts in (1 third-person camera).
void vxm_camera_look_ran(void);
float vxm_camera_boost_step(float step);
uint8_t vxm_camera_start_mode(void);

// Responsive cutscenes: the title screen's sprite drawn; from the cutscene
// runner, a cutscene starts, a pass through its paused branch, a pass of a
// running cutscene (non-zero: act as if Start were held).
void vxm_responsive_title(void);
void vxm_responsive_event_start(void);
void vxm_responsive_paused(void);
int32_t vxm_responsive_cutscene(void);

// ---- Costumes -----------------------------------------------------------------------
// Guest thread. The costume menu's routines call these at their changed points.

// The seven-entry costume table on the guest heap (12 bytes an entry: sprite,
// flags, costume number), made on first use with the game's five entries; 0
// when the heap is out. The entries the menu shows now.
uint32_t vxm_costume_table(void);
int32_t vxm_costume_count(void);
// The unlock test of an added entry by its flags word (bit 0: the second).
int32_t vxm_costume_added_unlocked(uint32_t flags);
// Whether entry i is unlocked: an added entry by its own test, one of the
// game's by game_answer, the game's own test.
int32_t vxm_costume_unlocked(int32_t entry, int32_t game_answer);
// Set-up: the table rebuilt with its two added entries and their sprites;
// the value the menu object is configured with (the count less one).
int32_t vxm_costume_menu_setup(void);
// Wheel: the entry at wheel position p with the cursor on an entry, -1 when
// nothing is drawn there; the sprite it is drawn with.
int32_t vxm_costume_wheel_entry(int32_t position, int32_t cursor);
uint32_t vxm_costume_wheel_sprite(int32_t entry, int32_t unlocked);
// Caption: the game's text number for the selected entry.
uint32_t vxm_costume_caption(int32_t unlocked);
// Input: what a press of the game's input bits does.
enum : int32_t { VXM_COSTUME_NONE = 0, VXM_COSTUME_CONFIRM = 1, VXM_COSTUME_BACK = 2 };
int32_t vxm_costume_input(uint32_t input, int32_t unlocked);
// Confirmation of an entry: the costume number into the menu object (byte
// +61) and dl, the variant choice and the voice line.
void vxm_costume_confirm(uint32_t menu, int32_t entry);
// The main menu was left: no costume or variant chosen.
void vxm_costume_menu_left(void);
// The pending choice (-1 none).
void vxm_costume_choice(int32_t* costume, int32_t* variant);
// The picture of added costume 1 or 2 as a sprite number (32524, 32525), 0
// when there is none.
uint32_t vxm_extra_costume_picture(int32_t index);
// Guest addresses of a made picture's sprite definition and texture entry
// (both 0 until made, and after a failure): what sprites 0x7F0C/0x7F0D and
// textures 1314/1315 resolve to. 1 when made.
int32_t vxm_extra_costume_made(int32_t index, uint32_t* sprite_def, uint32_t* texture_entry);
// The whole file in a new buffer (free()), its size in *size; null and 0 when
// it cannot be opened or read whole, is empty or is 64 MiB or more.
uint8_t* vxm_read_whole_file(const char* path, size_t* size);
void vxm_costumes_reset_for_tests(void);
void vxm_costume_pictures_reset_for_tests(void);

// ---- Clock and test resets ----------------------------------------------------------

// Milliseconds of the game layers' one clock (monotonic).
uint64_t vxm_game_now_ms(void);
// Test-only: replaces the clock (null restores the monotonic one).
void vxm_game_clock_for_tests(uint64_t (*now_ms)(void));
// Test-only: forget once-read switches and per-run state.
void vxm_frame_tick_reset_for_tests(void);
void vxm_render_nodes_reset_for_tests(void);
void vxm_ut_charge_reset_for_tests(void);
void vxm_cheats_switches_reset_for_tests(void);
void vxm_unlocks_reset_for_tests(void);
void vxm_weapons_reset_for_tests(void);
void vxm_aspect_reset_for_tests(void);
void vxm_camera_reset_for_tests(void);
void vxm_hud_reset_for_tests(void);
void vxm_movies_reset_for_tests(void);
void vxm_responsive_reset_for_tests(void);
// Test-only: called with the guest address before every guest write of the
// widescreen logic; the aspect waiting to be written (0 when none).
void vxm_aspect_write_observer_for_tests(void (*observer)(uint32_t va));
double vxm_aspect_pending_for_tests(void);

}  // extern "C"
