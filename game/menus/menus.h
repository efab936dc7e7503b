// In-game menus: the menu and quick-menu state that input mapping follows,
// their per-frame steps and the game's menu sound.
#pragma once

#include <cstddef>
#include <cstdint>

union SDL_Event;
struct stbtt_fontinfo;

// A texture the program made in guest memory: its 20-byte header on the
// guest heap, its swizzled 32-bit pixels in the contiguous window
// (0x80000000 + physical address), and its size as asked for.
struct vxm_guest_tex {
  uint32_t header;
  uint32_t pixels;
  int32_t width, height;
};

// One of the sprite-drawing override's picture swaps: the texture standing
// in for the game's texture header game_header; state 1 made, 0 not made,
// -1 failed.
struct vxm_picture_swap {
  vxm_guest_tex tex;
  uint32_t game_header;
  int32_t state;
  uint32_t stamp;
};

// One text or glyph run that the game's menus drew, in game picture
// coordinates (720 x 480).
struct vxm_menu_item {
  float left, top, right, bottom;
  float highlight;  // higher for the selected item
  uint32_t tag;     // the group
  uint32_t index;   // place in the group; for a prompt its analog-button mask
  uint32_t kind;    // 0 text, 1 tab, 2 list row, 3 button prompt
};

// One quick-menu list entry.
struct vxm_quick_entry {
  uint16_t item;
  uint8_t count;       // stock, or the ammunition's for projectile weapons
  uint8_t usable;      // choosing it does something
  uint8_t show_count;
  uint8_t level;       // 0 when not shown
  uint8_t foreign;     // category 1 entry of another slot
  char picture[24];    // "<base>.spr" in the game's sprite archive
  char name[64];
  char ammunition[5];  // a bow's arrow kind: "core", "fire", "plain" or ""
  uint8_t unused[4];
};
enum : int32_t { VXM_QUICK_ENTRIES = 128 };
// One category's list (1 melee, 2 projectile, 3 ninpo, 4 consumables).
struct vxm_quick_list {
  int32_t category;
  int32_t freeze;   // setting 19 when built
  int32_t count;
  int32_t current;  // under the cursor
  int16_t equipped;  // -1 none
  vxm_quick_entry entries[VXM_QUICK_ENTRIES];
  uint8_t unused[2];
};
// A game sprite read from the game's archives, as cached: pixels straight
// 0xAARRGGBB (null when reading failed) and the box of pixels with alpha 17
// or more (right and bottom exclusive; left >= right when none).
struct vxm_game_asset {
  char name[24];
  uint32_t* pixels;
  int32_t width, height;
  int32_t left, top, right, bottom;
};
enum : int32_t { VXM_QUICK_WIDTH = 384, VXM_QUICK_HEIGHT = 312 };
// The four lists the game side builds; code a category, ready 1 when a
// choice can be carried out now.
struct vxm_quick_lists {
  int32_t code;
  int32_t ready;
  vxm_quick_list lists[4];
};

extern "C" {

// Installs the settings entries, pages and texts into the game's menus, then
// sets up the pause tab and the general page; boot thread, just before the
// entry point.
void vxm_pc_menu_init(void);
// Keeps the game folder for the quick menu's file reads; the length before
// the cut to 4095 characters.
int32_t vxm_quick_set_game_dir(const char* path);
// The main thread's poll of the quick menu's input, once per main-loop turn.
void vxm_quick_poll(void);

// 1 while one of the game's menus ran within the last 3 game frames.
int32_t vxm_menu_up_controls(void);
// 1 while the open quick menu freezes the game.
int32_t vxm_quick_frozen(void);
// 1 while the quick menu owns the controls (open, or its buttons held).
int32_t vxm_quick_controls_active(void);
// Non-zero when the open quick menu consumed the window event.
int32_t vxm_quick_event(const SDL_Event* event);
// The quick menu's game side (guest thread): the pending open request's
// category when made less than 250 ms ago, else 0 (taken either way).
int32_t vxm_quick_take_open(void);
void vxm_quick_open(const vxm_quick_lists* lists);
void vxm_quick_refresh(const vxm_quick_lists* lists);
void vxm_quick_close(void);
// The current category while open, else 0.
int32_t vxm_quick_category(void);
// 1 while open.
int32_t vxm_quick_wanted(void);
// 1 once the renderer asked for the picture with the menu switched on.
int32_t vxm_quick_available(void);
// 1 with the pending command's item and category (then cleared), else 0.
int32_t vxm_quick_take_command(uint16_t* item, int32_t* category);
// Navigation steps since the last call.
int32_t vxm_quick_take_navigation(void);
// The renderer's thread: with null, 1 while the menu is open; with a
// 384 x 312 picture, draws it (1) or 0 when closed. 0 with setting 20 at 0.
int32_t vxm_quick_layer(uint32_t* pixels);
// The bow crosshair in side x side pixels; 0 when its sprite cannot be had.
int32_t vxm_crosshair_picture(uint32_t* pixels, int32_t side);
// The cache record of a sprite ("archive/member#n", the archive "spr.afs"
// when left out), read on first use; null for "" and for a new name once 64
// are cached. A failed read stays cached, without pixels.
const struct vxm_game_asset* vxm_game_asset(const char* name);
// 1 when the game's menu code ran in the last 150 ms.
int32_t vxm_menu_up(void);
// Newest first, up to capacity records of the newest draw batch; their number.
int32_t vxm_menu_items(vxm_menu_item* buffer, int32_t capacity);
// Rows of the menu engine's list run in the last 150 ms (first row stored), or 0.
int32_t vxm_engine_rows(int32_t* first);
// The list's current row, -1 when the engine did not run in the last 150 ms.
int32_t vxm_engine_row(void);
// Game frames counted by vxm_menu_frame; any thread.
uint32_t vxm_game_frames(void);

// Menu marks and drawn items (guest thread). A mark says a game menu runs
// now; an item is something a menu drew, in the coordinates the game's
// drawing functions use, recorded with the time and the next sequence number.
void vxm_menu_mark(void);
void vxm_menu_add_item(uint32_t tag, uint32_t index, uint32_t kind, float left, float top, float right, float bottom,
                       float highlight);
// One glyph drawn on its own: runs of at least two glyphs of one key on one
// line are recorded as one item once the next glyph ends them.
void vxm_menu_glyph(uint32_t key, float left, float top, float right, float bottom, float highlight);
// The menu engine's step at the top of every pass of its loop: engine time
// and mark.
void vxm_menu_engine_pass(void);
// Test-only: forget marks, frames, the engine time, the streak, the pending
// glyph run, the text block and the ring.
void vxm_menu_mode_reset_for_tests(void);

// The pause menu's Settings tab: 2 confirm dialog, 3 Controls panel, 1 exit
// page, 0 rows. The hit tests take game coordinates and return a hit code,
// negative for none; side is -1 on a row's left value part (x 512..599), +1
// from x 600, else 0.
int32_t vxm_pause_tab_page(void);
int32_t vxm_pause_tab_hit(int32_t* side, float x, float y);
int32_t vxm_pause_exit_hit(float x, float y);
int32_t vxm_confirm_hit(float x, float y);
int32_t vxm_controls_hit(float x, float y);

// The Settings tab's state (guest thread; the hit tests only read it).
// Row -1: the tab captions have the focus. Column and top are the Controls
// page's current cell column and first visible row. shown: what the page
// texture last got (0 a settings page, 1 the exit plate, -1 nothing yet).
struct vxm_settings_tab_state {
  int32_t page, row, column, top;
  int32_t focused;
  int32_t shown;
  int32_t last_focused;
  uint32_t last_key;
  int32_t snapshot[48];
  float hit[6][2];  // caption hit ranges in page units; {-1, -1} for none
  int32_t exit_choice;
};
extern vxm_settings_tab_state vxm_settings_state;
extern const char* const vxm_settings_tab_names[6];
// Per page the PC-setting number of each row, 255 ending a page early.
extern const uint8_t vxm_settings_rows[7][9];
extern const char* const vxm_settings_captions[48];
extern const char* const vxm_settings_help[48];
// Rows on a page (page 5 is the Controls page).
int32_t vxm_settings_row_count(int32_t page);
// A setting's value text, and its value after a step d (-1 left, +1 right
// or confirm).
void vxm_settings_value_text(int32_t n, int32_t v, char* out, size_t size);
int32_t vxm_settings_next_value(int32_t n, int32_t v, int32_t d);
// One frame of the Settings tab, run by the pause frame while its page is shown.
void vxm_settings_page_step(void);
// The page texture (1024 x 1024, sprite 0x7F02) once the tab is ready, and
// the number of canvas uploads into it.
extern vxm_guest_tex vxm_pause_page_tex;
extern uint32_t vxm_pause_page_uploads;
void vxm_settings_reset_for_tests(void);

// The Controls page: shared by the main menu's Controls panel and the pause
// tab's page 5. Codes as vxm_pause_tab_key's; wrap 1 hands Up from row 0 and
// Down from the last row to the captions (row -1).
int32_t vxm_controls_panel_open(void);
// One frame of the main menu's settings screen: wanted 1 while its Controls
// page is shown. Opens the panel (sprite 0x7F0B), reads its input, draws it.
void vxm_controls_panel_tick(int32_t wanted);
// The panel's sprite definition while open, else 0; its texture-table
// entry once made.
uint32_t vxm_controls_panel_sprite(void);
uint32_t vxm_controls_panel_entry(void);
void vxm_controls_page_input(int32_t code, int32_t* row, int32_t wrap);
void vxm_controls_page_pointer(int32_t code, int32_t* row);
// Rows, cells and the help line into a page picture; active while the page has the focus.
void vxm_controls_page_draw(uint32_t* picture, uint8_t* canvas, int32_t active, int32_t row);
void vxm_controls_panel_reset_for_tests(void);
// A picture the key and button drawers lay over with vxm_page_fill's rule:
// width x height pixels 0xAARRGGBB; boxes are in its pixels.
struct vxm_pic_target {
  uint32_t* pixels;
  int32_t width, height;
};
// The prompt-picture name of a key or mouse-button code ("Q_Key_Dark") into
// buffer, or null for a code without one.
const char* vxm_key_picture_name(uint32_t code, char* buffer, size_t size);
// The short label a drawn key cap shows ("Left Shift" -> "Shift"), and the
// label of a pad prompt name without a picture ("Switch_LT" -> "ZL").
const char* vxm_key_cap_label(const char* text, char* buffer, size_t size);
const char* vxm_pad_cap_label(const char* name, char* buffer, size_t size);
// Straight-alpha RGBA bytes scaled into a box, centred, by area averaging.
void vxm_fit_picture(vxm_pic_target* target, const uint8_t* rgba, int32_t w, int32_t h, float x, float y, float bw,
                     float bh);
// A drawn key cap with its short label centred in a box; a label on a cap
// (the pad symbols "Cross", "Circle", "Square", "Triangle" as strokes).
void vxm_key_cap_draw(vxm_pic_target* target, const char* text, float x, float y, float w, float h);
void vxm_key_label_draw(vxm_pic_target* target, const char* label, float x, float y, float w, float h);
// A key's picture in a box: its prompt picture, else the key-label or blank
// key picture once the prompt pictures are ready, else a drawn cap.
void vxm_key_picture_draw(vxm_pic_target* target, uint32_t code, float x, float y, float w, float h);
// A pad button's prompt picture by name, else a drawn cap with its short name.
void vxm_pad_button_draw(vxm_pic_target* target, const char* name, float x, float y, float w, float h);
// The confirm dialog (sprite 0x7F08), one at a time: opens on No; the tick
// gives -1 while open, then 1 Yes or 0 No. pad_held 1: the opener already
// holds the pad.
int32_t vxm_confirm_is_open(void);
int32_t vxm_confirm_open(const char* message, int32_t pad_held);
int32_t vxm_confirm_tick(void);
int32_t vxm_confirm_selection(void);
// The dialog's drawing in plate units (420 x 105 over its 1024 x 256 canvas).
void vxm_dialog_fill(uint32_t colour, float x, float y, float w, float h, float a);
void vxm_dialog_text(const char* text, uint32_t colour, int32_t glow, float centre_x, float y, float size);
// The pause menu's exit plate, one frame (its page 6 with seven tabs).
void vxm_exit_plate_step(void);
// The main menu's Exit question and the cheats question; see the ticks'
// answers in exit_plate.cpp's users.
void vxm_main_menu_exit(void);
int32_t vxm_main_menu_exit_tick(void);
int32_t vxm_cheats_ask_open(void);
int32_t vxm_cheats_ask_tick(void);
// The item page's talisman line (sprite 0x7F0F): a press edge of the toggle
// buttons within 101 ms of the last call flips PC setting 43.
void vxm_talisman_item_page(void);
// The port definition of sprite 0x7F08, 0x7F0B or 0x7F0F once made, else 0.
uint32_t vxm_port_sprite_def(uint32_t sprite);
// The texture-table entry of a port texture (1302-1304, 1310, 1311, 1313,
// 1317) once made, else 0: where the sprite-drawing override finds them.
uint32_t vxm_port_texture_entry(uint32_t number);
void vxm_exit_plate_reset_for_tests(void);

// The pause tab's installation: the entry list copied with a seventh tab
// item in up to four distinct tab lists, the menu pointers moved to the copy;
// once, from vxm_pc_menu_init.
void vxm_pause_tab_init(void);
// The seventh tab: 7 once its pictures are made from the game's Exit plate
// (sprite 375), else 6. VXM_NO_SETTINGS_TAB installs nothing.
int32_t vxm_pause_tab_ready(void);
// The definition of a sprite number: the port's 0x7F00-0x7F0F once each is
// made (0 before), anything else the game's sprite groups.
uint32_t vxm_tab_sprite_def(uint32_t sprite);
// The texture-table entry of port texture 1302-1304 while ready, and of
// 1311 once the tab-switch prompts are made; else 0.
uint32_t vxm_pause_tab_texture_entry(uint32_t number);
// Host steps of the game's pause-tab function (tab count and action bytes
// before its own steps), tab bar (x of a tab in seven) and pause frame
// (entry; 1 when the port ran the page).
void vxm_pause_tab_function_step(void);
int32_t vxm_tab_bar_x(int32_t index, int32_t game_x);
void vxm_pause_frame_enter(void);
int32_t vxm_pause_frame_page(int32_t page);
// The tab's pictures over the Exit plate's w x h pixels (at most 256 x 128),
// and the word "Settings" fitted into a box as an 8-bit mask.
void vxm_tab_picture(uint32_t* pixels, int32_t w, int32_t h);
void vxm_tab_glow_picture(uint32_t* pixels, int32_t w, int32_t h);
void vxm_tab_word(uint8_t* mask, int32_t w, int32_t h, float cx, float cy, float box_w, float box_h);
// The pause menu as the game last drew it, recorded by the sprite-drawing
// override: the first tab's (sprite 379) and the Exit tab's (375)
// rectangles {x0, y0, x1, y1} and the pause frame's (367) brightness and
// alpha. A first tab with x0 >= x1 was not drawn yet.
struct vxm_pause_drawn_state {
  float first_tab[4];
  float exit_tab[4];
  float frame_bright, frame_alpha;
};
extern vxm_pause_drawn_state vxm_pause_drawn;
// The tab-switch prompts (sprites 0x7F09, 0x7F0A; texture 1311) at the tab
// bar's ends for the keyboard and non-Xbox pads; at the tab bar's end.
void vxm_tab_keys_draw(void);
void vxm_pause_tab_reset_for_tests(void);

// Per-frame steps run by the frame tick (guest thread): the menus' game-frame
// count, the quick menu, the frame-rate and version pictures.
void vxm_menu_frame(void);
void vxm_quick_tick(void);
// The game's two frame counters of its routine 0x002E1BA0, advanced by its
// own rules except while the quick menu freezes the game (guest thread).
void vxm_quick_advance_counters(void);
void vxm_fps_tick(void);
void vxm_version_tick(void);

// ---- Settings installation and settings mode (guest thread) ----------------------

enum : int32_t { VXM_ROW_CODES = 52 };
// Guest-heap lists the installation made: label ids of pages 10-15 in row
// order, of the Unlocks list and of the option page's two variants; page
// 14's own entry list and the Unlocks entry list.
struct vxm_recomp_menu_lists {
  uint32_t labels[6];
  uint32_t unlocks_labels;
  uint32_t option4_labels, option2_labels;
  uint32_t page14_entries, unlocks_entries;
};
// A caption picture swapped in for the settings screen: state above 0 once
// the texture-table entry got tex.header in place of game_header.
struct vxm_caption_swap {
  vxm_guest_tex tex;
  uint32_t game_header;
  int32_t state;
};
// The settings screen's caption swaps (filled by the sprite-drawing
// override; all not made until then): the title caption (sprite 573) and the
// six row captions (sprites 584-589 share one texture), with the left edge
// each row caption was given and the sprite's own left and right edges.
struct vxm_recomp_caption_swaps {
  vxm_caption_swap title, rows;
  float row_left[6], own_left[6], own_right[6];
};

// The port's page table (17 records), the 16-byte row-state block, the
// Unlocks-shown flag (page 14 shows the Unlocks list), the lists and the
// caption swaps.
extern uint32_t vxm_recomp_pages;
extern uint32_t vxm_row_states;
extern int32_t vxm_recomp_unlocks_shown;
extern vxm_recomp_menu_lists vxm_recomp_lists;
extern vxm_recomp_caption_swaps vxm_recomp_captions;
// The label text id of a row code, 0 for none.
uint32_t vxm_row_label(int32_t code);
// The row codes of a list: pages 10-15, the Unlocks list, the option page's
// four-row (4) and two-row (6) variants; null and 0 for anything else.
enum : int32_t { VXM_UNLOCKS_LIST = 16 };
const uint8_t* vxm_row_codes(int32_t list, uint32_t* n);
// Texts, pages and lists; only the first call does anything.
void vxm_menu_install(void);
// An entry list for n row codes on the guest heap, ended by a terminator; 0
// when the heap ran out.
uint32_t vxm_menu_entry_list(const uint8_t* codes, uint32_t n);
// The settings screen: entering points the menu system at the port's pages;
// the main menu's list tick points it back once the captions were drawn.
void vxm_recomp_menu_enter(void);
int32_t vxm_recomp_menu_active(void);
void vxm_recomp_menu_seen(void);
void vxm_recomp_menu_tick(void);
void vxm_recomp_pictures_off(void);
// The main menu's general page, set up once from vxm_pc_menu_init.
void vxm_general_page_init(void);
void vxm_menu_install_reset_for_tests(void);

// ---- Guest textures (guest thread) ------------------------------------------------

// Zeroed pixels and a header for an A8R8G8B8 swizzled texture whose format
// word's low byte is low_format; 1, or 0 when guest memory ran out (the
// record then holds what was obtained and no header is written).
int32_t vxm_guest_texture_create(vxm_guest_tex* t, int32_t width, int32_t height, uint32_t low_format);
// Stores width x height row-major pixels swizzled, after telling the GPU
// model through xbox_GuestDmaWriteHook; nothing for widths above 4096.
void vxm_guest_texture_upload(vxm_guest_tex* t, const uint32_t* pixels);
// The pixels of a game texture (A8R8G8B8 or palette-indexed, swizzled, sides
// up to 1024) as a malloc'ed row-major copy; null for any other texture and
// for one whose data lies outside the contiguous window.
uint32_t* vxm_guest_texture(uint32_t header, uint32_t palette_header, int32_t* width, int32_t* height);
// The guest address of a sprite's 24-byte definition; 0 when no loaded
// sprite group holds it.
uint32_t vxm_sprite_def(uint32_t sprite);
// The game's own header behind a made picture swap's header; any other
// header unchanged.
uint32_t vxm_game_tex_header(uint32_t header);
enum { VXM_SWAP_SETS = 3, VXM_SWAP_GROUPS = 3 };
// Filled by the sprite-drawing override; all not made until then.
extern vxm_picture_swap vxm_picture_swaps[VXM_SWAP_SETS][VXM_SWAP_GROUPS];

// ---- Fonts and text (guest thread) -----------------------------------------------

// The embedded TrueType files, unmodified, with their byte lengths.
extern const uint8_t vxm_font_body[];
extern const uint32_t vxm_font_body_len;
extern const uint8_t vxm_font_label[];
extern const uint32_t vxm_font_label_len;
extern const uint8_t vxm_font_tab[];
extern const uint32_t vxm_font_tab_len;
// The font objects, set up on first use; null when the data is not a font.
const stbtt_fontinfo* vxm_body_face(void);
const stbtt_fontinfo* vxm_label_face(void);
const stbtt_fontinfo* vxm_tab_face(void);

// The game font's H: ink height and rows above the ink in its cell, in texels.
extern float vxm_menu_cap_height;
extern float vxm_menu_cap_top;
// Non-zero: the text functions draw in the game's menu font.
extern int32_t vxm_menu_game_font;
// The sheet of a game-font glyph in the glyph cache and its rectangle there
// in texels (left, top, right, bottom); -1 without one.
int32_t vxm_game_glyph(uint8_t code, float rect[4]);
// 1 when the game's menu font is loaded and its H has ink (the two metrics
// are then set).
int32_t vxm_menu_font_match(void);
// Text in the game font into buf (w x h coverage bytes), or measured only
// with a null buf; pen from x, baseline y; the pen's advance.
float vxm_game_font_text(uint8_t* buf, int32_t w, int32_t h, const char* text, float px, float xscale, float x,
                         float y);
// The same with a TrueType face of pixel height px.
float vxm_menu_text_width(const stbtt_fontinfo* face, const char* text, float px, float xscale);
float vxm_menu_text_draw(uint8_t* buf, int32_t w, int32_t h, const stbtt_fontinfo* face, const char* text, float px,
                         float xscale, float x, float y);
// Three box-blur passes of radius r over a w x h float picture, in place.
void vxm_box_blur3(float* values, int32_t w, int32_t h, int32_t r);
// White text with capitals size pixels tall over a soft dark shadow, colour
// premultiplied, into out (room for max_w x max_h, rows w apart); 1, or 0
// when nothing was made. Any thread that owns the glyph cache (the guest's).
int32_t vxm_game_text_picture(const char* text, uint32_t* out, int32_t max_w, int32_t max_h, int32_t* w, int32_t* h,
                              float size);

// ---- Menu page drawing (guest thread) --------------------------------------------

enum : int32_t { VXM_PAGE_SIDE = 1024 };  // page pictures are 1024 x 1024 for 450 x 450 units
// Blends colour (0xAARRGGBB, alpha unused) over a rectangle in page units,
// alpha ramping from left to right.
void vxm_page_fill(uint32_t* picture, uint32_t colour, float x, float y, float w, float h, float alpha_left,
                   float alpha_right);
// Draws text (align 0 left, 1 centre, 2 right of x) at baseline y with a
// one-pixel shadow, squeezed down to least_squeeze and then shrunk to fit.
void vxm_page_text(uint32_t* picture, uint8_t* canvas, const char* text, uint32_t colour, int32_t align, float x,
                   float y, float size, float least_squeeze);
// Puts one sprite into the game's open draw list; f1, f2 scale, f3
// brightness, f4 alpha. Guest registers and esp are as before.
void vxm_draw_sprite(uint32_t sprite, int32_t x, int32_t y, int32_t order, float f1, float f2, float f3, float f4);

// ---- Frame-rate, version and notice pictures -------------------------------------

// The height the text size follows (0: none known yet); written by the
// Direct3D back end through the front end's hook table and by nv2a_fps_render.
extern int32_t vxm_fps_target_h;
// The text size for a target height (0.021 x height, 15 when none is known,
// within 9..40); ratio_out, when given, gets the scale to 0.021 x height.
int32_t vxm_fps_cap(int32_t height, float* ratio_out);
// Renderers: copy a newer picture (premultiplied) when it fits capacity
// pixels; 1 with its size and generation, else 0 and nothing written.
int32_t vxm_fps_picture(uint32_t* dst, uint64_t capacity, int32_t* width, int32_t* height, int32_t* generation);
int32_t vxm_version_picture(uint32_t* dst, uint64_t capacity, int32_t* width, int32_t* height,
                            int32_t* generation);
// The main menu ran: the version shows for this frame and the next two.
void vxm_version_seen(void);
// 1 while the version or notice picture is to be drawn.
int32_t vxm_version_shown(void);
// The presenter's opaque picture: premultiplied pixels laid over grey 18,
// one pixel and four at a time (the same results where colour <= alpha).
uint32_t vxm_fps_opaque_pixel(uint32_t pixel);
void vxm_fps_opaque(const uint32_t* src, uint32_t* dst, size_t n);
// The game's menu-font textures, rebuilt from its three font sprites.
void vxm_menu_font_init(void);
extern uint32_t vxm_font_tex[4];
extern int32_t vxm_font_tex_n;

// Tests: empty slots and maker state, and take VXM_NOTICE again as at start.
void vxm_fps_reset_for_tests(void);
// Tests: an empty glyph cache and metrics, the game-font switch off.
void vxm_text_reset_for_tests(void);

// The debug dump of a sprite-number range (VXM_SPRITE_RANGE_DUMP), once per
// run; the costume menu's set-up calls it.
void vxm_sprite_range_dump(void);

// Plays menu sound n (1 cursor move, 3 back or off, 6 accept or on) through
// the game's sound function; guest thread. The guest esp is as before.
void vxm_menu_sound(uint32_t n);

// ---- The main menu and its settings pages (guest thread) --------------------------

// 1 once the general page has lost its fifth row.
uint8_t vxm_general_no_flag(void);
// The general page drawer's rows: their number, the label text of a row and
// whether the row's value is drawn.
uint32_t vxm_general_rows(void);
uint32_t vxm_general_label(uint32_t row);
int32_t vxm_general_value_drawn(uint32_t row);
// The missions menu's reading of mission n: while the missions unlock is on,
// missions 0-99 read as opened with grade 4 (bit 1 of the flags as stored).
uint8_t vxm_mission_flags(uint32_t n);
uint8_t vxm_mission_grade(uint32_t n);
// The caption number the list shows for mission n: 1899 + n, or 2004 locked.
uint32_t vxm_mission_caption(uint32_t n);
void vxm_main_menu_reset_for_tests(void);

// The code of a row of the page the menu engine shows; -1 for none.
int32_t vxm_row_code(int32_t row);
// A row code's PC setting, -1 for a row that changes none; its value after
// a step d (-1 left, +1 right); the text id of a value (0 none); its help
// number (0 for an unknown code).
int32_t vxm_row_setting(int32_t code);
int32_t vxm_row_next_value(int32_t code, int32_t v, int32_t d);
uint32_t vxm_row_value_text(int32_t code, int32_t v);
uint16_t vxm_row_help(int32_t code);
// Page 14 shows the Unlocks list (unlocks non-zero) or its own; row >= 0
// becomes the current row.
void vxm_unlocks_show(int32_t unlocks, int32_t row);
// Host steps of the options-page input handler, at its changed points, with
// the level record's guest address: the cheats question before the game's
// code; the idle step (1: the rest of the pass is skipped); the row's input
// (what the handler does next); the argument of its closing call.
enum : int32_t { VXM_OPTIONS_GAME = 0, VXM_OPTIONS_DONE = 1, VXM_OPTIONS_GAME_ROW = 2 };
void vxm_options_cheats_step(void);
int32_t vxm_options_idle_step(uint32_t level);
int32_t vxm_options_row_input(uint32_t level);
uint32_t vxm_options_closing_arg(void);
// The draw set-up's row-state block for a selected row (its guest address).
uint32_t vxm_options_row_states(uint32_t selected);
// The page drawer: the row count with the label list's guest address, the
// value text of a row (draw: the draw record) and the row step.
uint32_t vxm_options_rows(uint32_t* labels);
uint32_t vxm_options_value(int32_t row, uint32_t draw);
uint32_t vxm_options_row_step(uint32_t game_step);
void vxm_main_menu_pages_reset_for_tests(void);

// ---- The sprite-drawing override (guest thread) -----------------------------------

// The game's sprite-drawing function's steps before its vertex building, for
// the sprite-draw record at draw: the texture-table entry to draw with, 0
// when the sprite is not drawn (the function then returns 0).
uint32_t vxm_sprite_begin(uint32_t draw);
// The steps after it, with the vertex record and whether the game drew.
void vxm_sprite_end(uint32_t draw, uint32_t vertices, int32_t drawn);
// The two 512 x 128 keyboard prompt pictures (the player's keys, the fixed
// menu keys); 0 when a texture cannot be had, which gives them up for good.
int32_t vxm_key_strip_make(uint32_t low_format);
const vxm_guest_tex* vxm_key_strip_textures(void);
// The key strip's picture of set e (0 PlayStation, 1 keys, 2 Nintendo, 3
// Xbox) once made, else null.
const vxm_guest_tex* vxm_strip_texture(int32_t e);
// Ink rows of a picture's columns x0..x1-1 (rows up to 128): out gets the
// first and last ink row, the first and last ink column, then per row the
// mean ink colour (0xRRGGBB; rows inside without ink take the row above's).
// 1 when there is ink.
int32_t vxm_ink_rows(const uint32_t* pixels, int32_t w, int32_t h, int32_t x0, int32_t x1, int32_t* out);
// The horizontal scale at which the face's text, its H as tall as the ink
// rows, spans the ink columns (0.6 to 1.2).
float vxm_caption_scale(const stbtt_fontinfo* face, const char* text, const int32_t* ink);
// A caption in the rows' ink colours with a soft dark surround (mode: its
// offset in pixels) into a w x h picture from x; its advance.
int32_t vxm_caption_draw(uint32_t* picture, int32_t w, int32_t h, const stbtt_fontinfo* face, const char* text,
                         int32_t x, float scale, const int32_t* ink, int32_t mode);
void vxm_sprite_override_reset_for_tests(void);

}  // extern "C"
