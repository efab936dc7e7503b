// The table of shell services the game layers call (they never include the
// shell): every entry the shell's own function.
#include "app/controls.h"
#include "app/launch.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui.h"
#include "game/integration/game.h"

// Gathers the shell's functions into one vxm_shell and passes it to vxm_shell_install in a single
// call at the end. No service runs while the table is filled; each entry only takes an address, so
// settings, bindings and pad state are read when the game layers call through it. An entry left
// out here would stay null, so a new member of vxm_shell needs its line before the install.
void vxm_shell_setup(void) {
  // Value-initialised, so an entry that is not assigned below is null instead of stack garbage.
  vxm_shell t{};
  t.pc_setting = vxm_pc_setting;
  t.pc_set_setting = vxm_pc_set_setting;
  t.text_language_chosen = vxm_text_language_chosen;
  t.cheats_unlocked = vxm_cheats_unlocked;
  t.aspect_follow_window = vxm_aspect_follow_window;
  t.size_count = vxm_settings_size_count;
  t.size_at = vxm_settings_size_at;
  t.vsync_name = vxm_vsync_name;
  t.vsync_step = vxm_vsync_step;
  t.glow_step = vxm_glow_step;
  t.quick_scale_step = vxm_quick_scale_step;
  t.positional_step = vxm_positional_step;
  t.bind_get = vxm_bind_get;
  t.bind_set = vxm_bind_set;
  t.bind_defaults = vxm_bind_defaults;
  t.bind_generation = vxm_bind_generation;
  t.bind_name = vxm_bind_name;
  t.bind_help = vxm_bind_help;
  t.bind_pad_fixed = vxm_bind_pad_fixed;
  t.bind_pad_pair = vxm_bind_pad_pair;
  t.bind_pad_combo = vxm_bind_pad_combo;
  t.bind_pad_combo_slot = vxm_bind_pad_combo_slot;
  t.bind_input_name = vxm_bind_input_name;
  t.bind_input_short = vxm_bind_input_short;
  t.bind_quick_state = vxm_bind_quick_state;
  t.bind_invert = vxm_bind_invert;
  t.bind_set_invert = vxm_bind_set_invert;
  t.bind_third_person_start = vxm_bind_third_person_start;
  t.bind_set_third_person_start = vxm_bind_set_third_person_start;
  t.bind_soft_reset = vxm_bind_soft_reset;
  t.bind_set_soft_reset = vxm_bind_set_soft_reset;
  t.bind_dpad_camera = vxm_bind_dpad_camera;
  t.bind_set_dpad_camera = vxm_bind_set_dpad_camera;
  t.bind_mouse_sensitivity = vxm_bind_mouse_sensitivity;
  t.bind_step_mouse_sensitivity = vxm_bind_step_mouse_sensitivity;
  t.bind_camera_boost = vxm_bind_camera_boost;
  // These four work as a sequence: begin starts waiting for an input, tick is called repeatedly
  // and returns 1 while it still waits and 0 once the capture has ended, and cancel ends it early
  // without changing the binding.
  t.bind_capture_begin = vxm_bind_capture_begin;
  t.bind_capture_tick = vxm_bind_capture_tick;
  t.bind_capture_cancel = vxm_bind_capture_cancel;
  t.bind_capturing = vxm_bind_capturing;
  t.bind_prompts = vxm_bind_prompts;
  t.bind_step_prompts = vxm_bind_step_prompts;
  t.bind_prompts_name = vxm_bind_prompts_name;
  t.bind_prompt_high = vxm_bind_prompt_high;
  t.bind_step_prompt_high = vxm_bind_step_prompt_high;
  t.prompts_keys = vxm_prompts_keys;
  t.pad_prompts_ps = vxm_pad_prompts_ps;
  t.pad_prompts_nintendo = vxm_pad_prompts_nintendo;
  t.bind_nintendo_position = vxm_bind_nintendo_position;
  t.pad_set = vxm_pad_set;
  t.pad_set_pad = vxm_pad_set_pad;
  t.bind_prompt = vxm_bind_prompt;
  t.pad_picture = vxm_pad_picture;
  t.pad_picture_p = vxm_pad_picture_p;
  t.curse_modifier_held = vxm_curse_modifier_held;
  t.falcon_modifier_held = vxm_falcon_modifier_held;
  t.skip_button = vxm_skip_button;
  t.karma_window_press = vxm_karma_window_press;
  t.pause_tab_key = vxm_pause_tab_key;
  t.pause_tab_hold = vxm_pause_tab_hold;
  // The pad calls down to pause_resume share the state that vxm_pause_tab_key polls, so they take
  // effect without the tab passing anything back.
  t.tab_take_pad = vxm_tab_take_pad;
  t.tab_give_pad = vxm_tab_give_pad;
  t.tab_give_pad_back = vxm_tab_give_pad_back;
  t.pause_resume = vxm_pause_resume;
  t.tab_game_frame = vxm_tab_game_frame;
  // Only posts an SDL_QUIT event and returns, so the caller keeps running until the event loop
  // handles it.
  t.quit_to_desktop = vxm_quit_to_desktop;
  t.restart_to_menu = vxm_restart_to_menu;
  t.title_seen = vxm_title_seen;
  t.main_menu_seen = vxm_main_menu_seen;
  // A pointer to the shell's variable, unlike the function entries: the game side reaches the live
  // value through it.
  t.pos_request = &vxm_pos_request;
  vxm_shell_install(&t);
}
