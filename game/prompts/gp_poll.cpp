// Readiness: watches for the game's six prompt-art sprites, captures and
// measures them, then declares the prompt pictures ready (and dumps them on
// request).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/prompts/draw_private.h"
#include "game/prompts/pictures_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

// Copies six pieces of art out of guest texture memory into float RGBA canvases, over as many
// calls as it takes to hold the whole set. Each vxm_gp_poll call tries just the pieces whose bit
// in vxm_gp_capture_flags is still clear, and a piece that passes its checks is kept until the
// reset. Once all six bits are set, the canvases are measured, vxm_gp_state becomes 1 and later
// calls return at once. Environment variables can switch the work off, turn on logging or name a
// folder for a PNG dump.
int32_t vxm_gp_capture_flags = 0;
// Grows when art was readable but turned out wrong; vxm_gp_poll compares it before and after a
// round to choose the retry delay.
int32_t vxm_gp_failures = 0;

namespace {

constexpr uint32_t kTextureTable = 0x008DBB28;
int32_t s_switch = 0;  // 0 not read, 1 on, -1 off
// Earliest time in milliseconds for the next round; 0 means there is no wait.
uint32_t s_next_try = 0;
int32_t s_log = -1;
const char* s_dump = nullptr;
bool s_dump_read = false;

bool log_on() {
  if (s_log < 0) s_log = std::getenv("VXM_PROMPT_LOG") ? 1 : 0;
  return s_log == 1;
}

}  // namespace

const char* vxm_gp_dump_folder(void) {
  // A separate flag is needed because null is a valid answer. An empty variable counts as unset,
  // and the pointer kept is getenv's own, not a copy.
  if (!s_dump_read) {
    const char* d = std::getenv("VXM_PROMPT_DUMP");
    s_dump = d && d[0] ? d : nullptr;
    s_dump_read = true;
  }
  return s_dump;
}

namespace {

void drop(int art) {
  std::free(vxm_gp_game_art[art].pixels);
  vxm_gp_game_art[art] = {};
}

// Pixels of the font sheet's 16 x 16 cell that carry ink.
int ink_in_cell(vxm_gp_canvas c, int column, int row) {
  int n = 0;
  for (int y = row * 16; y < row * 16 + 16; y++)
    for (int x = column * 16; x < column * 16 + 16; x++) {
      const float* p = c.pixels + (static_cast<size_t>(y) * c.width + x) * 4;
      // Brightness is weighted by alpha, so a bright but transparent pixel does not count as ink.
      n += (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) * p[3] > 0.5f;
    }
  return n;
}

float alpha_at(vxm_gp_canvas c, int x, int y) { return c.pixels[(static_cast<size_t>(y) * c.width + x) * 4 + 3]; }

// Passes -1 as the check, so the sprite's position is not tested; one cell that must hold at least
// 6 inked pixels is tested instead. For column 15, row 2 that is x 240 to 255, y 32 to 47. A sheet
// that fails is freed, so a clear bit goes with an empty art slot and the next read overwrites
// nothing.
void read_font(int bit, int art, uint32_t sprite, int column, int row) {
  if (vxm_gp_capture_flags & bit) return;
  if (!vxm_gp_read_sprite(sprite, 256, 256, -1, 0, &vxm_gp_game_art[art])) return;
  if (ink_in_cell(vxm_gp_game_art[art], column, row) >= 6) {
    vxm_gp_capture_flags |= bit;
  } else {
    drop(art);
    vxm_gp_failures++;
  }
}

void save(const char* folder, const char* name, const vxm_gp_picture* p) {
  if (!p) return;
  char file[128];
  std::snprintf(file, sizeof file, "%s_4x.png", name);
  vxm_gp_save_png(folder, file, p->width, p->height, p->pixels);
}

}  // namespace

// Returns 1 and hands the caller a malloc'd buffer in *out, or returns 0 and leaves *out alone. Of
// the failures here, only a wrong texture size raises vxm_gp_failures; a missing texture or a cell
// elsewhere counts as not there yet, which keeps the quick retry.
int32_t vxm_gp_read_sprite(uint32_t sprite, int32_t width, int32_t height, int32_t check, int32_t top,
                           vxm_gp_canvas* out) {
  const uint32_t def = vxm_sprite_def(sprite);
  if (!def || !xbox_guest_fits(def, 24)) return 0;
  const uint32_t slot = guest_read32(def + 16);
  if (slot > 1023) return 0;
  const uint32_t header = vxm_game_tex_header(guest_read32(kTextureTable + 8 * slot));
  const uint32_t palette = guest_read32(kTextureTable + 8 * slot + 4);
  if (!header) return 0;
  float left, upper;
  std::memcpy(&left, guest_ptr(def), 4);
  std::memcpy(&upper, guest_ptr(def + 4), 4);
  // The definition stores the corner as a fraction of the texture, so it is scaled by the expected
  // size: 0.25 with height 32 is row 8, which is refused when top is 0.
  const double x = static_cast<double>(left) * width, y = static_cast<double>(upper) * height;
  if (check >= 0 && (std::fabs(x) > 0.01 || std::fabs(y - top) > 0.01)) {
    if (log_on()) std::fprintf(stderr, "[PROMPTS] sprite %X: cell at %.2f, %.2f, not %d, %d\n", sprite, x, y, 0, top);
    return 0;
  }
  int32_t w = 0, h = 0;
  uint32_t* pixels = vxm_guest_texture(header, palette, &w, &h);
  if (!pixels) w = h = 0;
  if (log_on())
    std::fprintf(stderr, "[PROMPTS] sprite %X: texture %u, %dx%d, cell at %.2f, %.2f\n", sprite, slot, w, h, x, y);
  if (!pixels) return 0;
  if (w != width || h != height) {
    std::free(pixels);
    vxm_gp_failures++;
    return 0;
  }
  const size_t n = static_cast<size_t>(w) * h;
  float* rgba = static_cast<float*>(std::malloc(n * 4 * sizeof(float)));
  if (!rgba) std::abort();
  for (size_t i = 0; i < n; i++) {
    // For example 0xFF804020 gives red 128/255, green 64/255, blue 32/255 and alpha 1.
    const uint32_t v = pixels[i];  // bytes blue, green, red, alpha
    rgba[i * 4 + 0] = ((v >> 16) & 0xFF) / 255.0f;
    rgba[i * 4 + 1] = ((v >> 8) & 0xFF) / 255.0f;
    rgba[i * 4 + 2] = (v & 0xFF) / 255.0f;
    rgba[i * 4 + 3] = (v >> 24) / 255.0f;
  }
  std::free(pixels);
  *out = {w, h, rgba};
  return 1;
}

int32_t vxm_gp_poll(void) {
  if (vxm_gp_state != 0) return 1;
  if (s_switch == 0) s_switch = std::getenv("VXM_GAME_PROMPTS_OFF") ? -1 : 1;
  if (s_switch < 0) return 0;
  const uint32_t now = static_cast<uint32_t>(vxm_game_now_ms());
  // The signed difference survives the clock's wrap: with s_next_try at 100 and now at 4294967290
  // it is -106, so the wait goes on.
  if (s_next_try && static_cast<int32_t>(now - s_next_try) < 0) return 0;
  const int32_t failures = vxm_gp_failures;

  if (!(vxm_gp_capture_flags & 1) && vxm_gp_read_sprite(5, 128, 32, 0, 0, &vxm_gp_game_art[VXM_GP_ART_FACE])) {
    const vxm_gp_canvas f = vxm_gp_game_art[VXM_GP_ART_FACE];
    // One point must be opaque and two others clear, which rejects a texture of the right size
    // whose picture is blank or solid.
    if (alpha_at(f, 10, 10) > 0.9f && alpha_at(f, 0, 22) < 0.1f && alpha_at(f, 20, 0) < 0.1f) {
      vxm_gp_capture_flags |= 1;
    } else {
      drop(VXM_GP_ART_FACE);
      vxm_gp_failures++;
    }
  }
  struct Small {
    int bit, art;
    uint32_t sprite;
    int side;
  };
  for (const Small& s : {Small{2, VXM_GP_ART_SMALL, 11, 32}, Small{4, VXM_GP_ART_TEXTURED, 12, 16},
                         Small{8, VXM_GP_ART_DPAD, 13, 32}})
    if (!(vxm_gp_capture_flags & s.bit) && vxm_gp_read_sprite(s.sprite, s.side, s.side, 0, 0, &vxm_gp_game_art[s.art]))
      vxm_gp_capture_flags |= s.bit;
  read_font(16, VXM_GP_ART_FONT0, 187, 15, 2);
  read_font(32, VXM_GP_ART_FONT1, 188, 0, 5);

  // 63 is all six bits, 1 to 32. Measuring comes before the state change because no later poll
  // gets this far.
  if (vxm_gp_capture_flags == 63) {
    vxm_gp_measure_face();
    vxm_gp_measure_small();
    vxm_gp_arena_release();
    vxm_gp_state = 1;
    if (const char* folder = vxm_gp_dump_folder()) {
      vxm_gp_dump(folder);
      std::fprintf(stderr, "[PROMPTS] made from the game's textures, written to %s\n", folder);
    }
    vxm_gp_touch_after_ready();
    return 1;
  }
  const bool failed = vxm_gp_failures != failures;
  // Wrong art waits 5 s; art that is merely absent is looked for again after 250 ms.
  s_next_try = now + (failed ? 5000 : 250);
  // Zero would read as no wait, and the sum can wrap to it, as with now at 4294967046 plus 250.
  if (!s_next_try) s_next_try = 1;
  if (failed && log_on())
    std::fprintf(stderr, "[PROMPTS] the game's art not as expected (%#x): tried again in 5 s\n",
                 static_cast<unsigned>(vxm_gp_capture_flags));
  return 0;
}

void vxm_gp_dump(const char* folder) {
  // The count must match the list: a larger one would leave null entries that the loop hands to
  // vxm_gp_build.
  static const char* const kNames[49] = {
      "ps/Cross",    "ps/Circle",     "ps/Square",     "ps/Triangle",   "ps/L1",          "ps/R1",
      "ps/L2",       "ps/R2",         "nx/A",          "nx/B",          "nx/X",           "nx/Y",
      "nx/L",        "nx/R",          "nx/ZL",         "nx/ZR",         "nx/Plus",        "nx/Minus",
      "ps/Options",  "ps/Create",     "xbox/A",        "xbox/B",        "xbox/X",         "xbox/Y",
      "xbox/LB",     "xbox/RB",       "xbox/LT",       "xbox/RT",       "xbox/Start",     "xbox/Back",
      "xbox/LS",     "xbox/RS",       "xbox/LS_Click", "xbox/RS_Click", "xbox/Dpad_Up",   "xbox/Dpad_Down",
      "xbox/Dpad_Left", "xbox/Dpad_Right", "keys/Tab_Q", "keys/Tab_E",   "keys/Up",        "keys/Down",
      "keys/Left",   "keys/Right",    "keys/Win",      "keys/LMB",      "keys/MMB",       "keys/RMB",
      "keys/Blank"};
  for (const char* name : kNames) save(folder, name, vxm_gp_build(name));
  char name[40];
  for (const char* c = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"; *c; c++) {
    std::snprintf(name, sizeof name, "keys/%c", *c);
    save(folder, name, vxm_gp_build(name));
  }
  for (int f = 1; f <= 12; f++) {
    std::snprintf(name, sizeof name, "keys/F%d", f);
    save(folder, name, vxm_gp_build(name));
  }
  for (const vxm_gp_key_name& k : vxm_gp_key_names) {
    // The buffer leaves room for 34 characters of k.name; a longer one would be cut both for the
    // build and for the file name.
    std::snprintf(name, sizeof name, "keys/%s", k.name);
    save(folder, name, vxm_gp_build(name));
  }
  save(folder, "label/Mouse 4", vxm_gp_key_label("Mouse 4"));
}

void vxm_gp_reset_for_tests(void) {
  // Relies on bit i standing for art index i, so the VXM_GP_ART values must keep the order of the
  // bits used in vxm_gp_poll.
  for (int i = 0; i < VXM_GP_ART_COUNT; i++)
    if (vxm_gp_capture_flags & (1 << i)) drop(i);
  vxm_gp_state = 0;
  vxm_gp_capture_flags = 0;
  vxm_gp_failures = 0;
  // Pointers to cached pictures are dead after this loop. The environment settings are also
  // forgotten, so the next use reads them again.
  for (int32_t i = 0; i < vxm_gp_cache_count; i++) std::free(vxm_gp_cache[i].picture.pixels);
  std::memset(vxm_gp_cache, 0, sizeof vxm_gp_cache);
  vxm_gp_cache_count = 0;
  vxm_gp_builds = 0;
  s_switch = 0;
  s_next_try = 0;
  s_log = -1;
  s_dump_read = false;
}
