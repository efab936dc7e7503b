// The game's sprite-drawing function with the port's steps around its own
// vertex building: menu-font glyphs and the title screen recognised, prompt
// pictures swapped, two sprites hidden behind the Settings tab's pages, the
// pause tab bar recorded, the Options captions relabelled, the port's
// texture numbers resolved, sprites moved away from the Controls panel,
// debug logs and dumps, the edge inset at high render scales and the
// pointer items of what was drawn.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/integration/game.h"
#include "game/menus/menus.h"
#include "game/menus/pause_private.h"
#include "game/menus/sprite_private.h"
#include "game/prompts/prompts.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

// The costume pictures live in the integration library, which a plain link
// lists before this one: reached weakly, absent in binaries without them.
#pragma weak vxm_extra_costume_made

namespace {

// Guest byte holding the number of the current pause tab, in the order of TAB_SPRITES.
constexpr uint32_t PAUSE_PAGE = 0x00DA41D1;
constexpr uint32_t TITLE_SPRITE = 197, FONT_SPRITES = 512;
constexpr uint32_t HIDDEN_A = 390, HIDDEN_B = 391, FRAME_SPRITE = 367, FIRST_TAB = 379, EXIT_TAB = 375;
constexpr uint32_t PANEL_SPRITE = 0x7F0B;
// Written to both coordinates of all four corners, which shrinks the quad to one point far outside
// the picture.
constexpr float AWAY = -4096.0f;
// Bytes per vertex: x and y lie at offsets 0 and 4, u and v at 20 and 24.
constexpr uint32_t VERTEX = 28;
// Sprites 5-10: the pointer-capture index of each prompt.
constexpr uint32_t PROMPT_INDEX[6] = {4, 8, 2, 1, 64, 128};
// The pause tabs 0-6 by sprite.
constexpr uint32_t TAB_SPRITES[7] = {379, 378, 376, 380, 377, 0x7F00, 375};

// Debug and rendering switches from the environment, read once and then kept.
struct Switches {
  bool read = false;
  bool no_inset = false, no_quadsnap = false, tab_log = false, log = false, at_any = false;
  bool at = false;
  float at_y = 0;
  std::vector<uint32_t> dump;
};

// What the steps before the vertex building found, for the steps after it.
struct Current {
  uint32_t sprite = 0, def = 0, entry = 0;
  bool glyph = false;
};

struct State {
  Switches sw;
  Current cur;
  uint32_t tab_logs = 0;
  std::vector<uint32_t> at_keys;
  uint32_t at_lines = 0;
  std::vector<uint32_t> logged;
  std::vector<uint8_t> dumped;
};
State s;

// The environment is read at the first call; changes made later count only after the state is
// reset.
const Switches& sw() {
  Switches& w = s.sw;
  if (w.read) return w;
  w.read = true;
  w.no_inset = vxm_env_set("VXM_NO_EDGE_INSET");
  w.no_quadsnap = vxm_env_set("VXM_D3D_NO_QUADSNAP");
  w.tab_log = vxm_env_set("VXM_TAB_LOG");
  w.log = vxm_env_set("VXM_SPRITE_LOG");
  w.at_any = vxm_env_set("VXM_SPRITE_AT_ANY");
  if (const char* at = getenv("VXM_SPRITE_AT")) {
    char* end = nullptr;
    w.at_y = strtof(at, &end);
    // strtof leaves end at the start when it finds no number, so a text that is not a number keeps
    // the switch off.
    w.at = end != at;
  }
  if (const char* list = getenv("VXM_SPRITE_DUMP")) {
    // Reads sprite numbers in hexadecimal with commas between them: "5B,C5" gives 91 and 197. The
    // first piece that is not a number ends the list and keeps what was read before it.
    for (const char* p = list; *p;) {
      char* end = nullptr;
      const unsigned long n = strtoul(p, &end, 16);
      if (end == p) break;
      w.dump.push_back(uint32_t(n));
      p = *end == ',' ? end + 1 : end;
    }
  }
  return w;
}

float f32(uint32_t va) {
  float f;
  std::memcpy(&f, guest_ptr(va), 4);
  return f;
}
void put_f32(uint32_t va, float f) { std::memcpy(guest_ptr(va), &f, 4); }

// Vertex 0 is used as the top left corner; x[1] gives the right edge and y[2] the bottom edge.
struct Quad {
  float x[4], y[4], u[4], v[4];
};
Quad read_quad(uint32_t vertices) {
  Quad q;
  for (uint32_t i = 0; i < 4; ++i) {
    q.x[i] = f32(vertices + VERTEX * i);
    q.y[i] = f32(vertices + VERTEX * i + 4);
    q.u[i] = f32(vertices + VERTEX * i + 20);
    q.v[i] = f32(vertices + VERTEX * i + 24);
  }
  return q;
}

// A sprite counts as menu font when its texture entry holds one of the recorded font headers. At
// most four are compared, whatever the count says.
bool is_font_texture(uint32_t def) {
  if (vxm_font_tex_n <= 0 || !def) return false;
  const uint32_t entry = sprites::game_entry(guest_read32(def + 16));
  if (!entry) return false;
  const uint32_t header = guest_read32(entry);
  for (int32_t i = 0; i < vxm_font_tex_n && i < 4; ++i)
    if (vxm_font_tex[i] == header) return true;
  return false;
}

// A port texture's entry once made: the extra costume pictures here, the
// rest from the menus that make them.
uint32_t port_entry(uint32_t n) {
  if (n == 1314 || n == 1315) {
    uint32_t entry = 0;
    // The function's address is null in a binary without it, so it is tested before the call.
    // Numbers 1314 and 1315 become costumes 1 and 2; an entry left at 0 makes vxm_sprite_begin
    // refuse the sprite.
    if (&vxm_extra_costume_made) vxm_extra_costume_made(int32_t(n - 1313), nullptr, &entry);
    return entry;
  }
  return vxm_port_texture_entry(n);
}

// For the frame sprite just the draw record is read, which lets vxm_sprite_begin call this with
// vertices 0. The two tabs need finished vertices and are recorded from vxm_sprite_end.
void pause_records(uint32_t sprite, uint32_t draw, uint32_t vertices) {
  vxm_pause_drawn_state& d = vxm_pause_drawn;
  if (sprite == FRAME_SPRITE) {
    d.frame_bright = f32(draw + 28);
    d.frame_alpha = f32(draw + 32);
    return;
  }
  if (sprite != FIRST_TAB && sprite != EXIT_TAB) return;
  float* r = sprite == FIRST_TAB ? d.first_tab : d.exit_tab;
  r[0] = f32(vertices);
  r[1] = f32(vertices + 4);
  r[2] = f32(vertices + VERTEX);
  r[3] = f32(vertices + 2 * VERTEX + 4);
  // Logs the first recorded tab and then every 120th; the counter advances only while the switch
  // is on.
  if (sw().tab_log && s.tab_logs++ % 120 == 0)
    vxm_log("[TAB] %X at %.1f,%.1f-%.1f,%.1f bright %.2f alpha %.2f\n", sprite, r[0], r[1], r[2], r[3],
            d.frame_bright, d.frame_alpha);
}

void move_away(uint32_t sprite, uint32_t vertices) {
  if (sprite == PANEL_SPRITE || !vxm_controls_panel_open()) return;
  const Quad q = read_quad(vertices);
  const float cx = (q.x[0] + q.x[1]) / 2, cy = (q.y[0] + q.y[2]) / 2;
  // The centre decides, so a sprite that merely overlaps the panel's area stays. One spanning x
  // 100 to 140 and y 200 to 220 has its centre at 120, 210 and is moved.
  if (!(cx >= 42 && cx < 690 && cy >= 78 && cy < 403.2f)) return;
  for (uint32_t i = 0; i < 4; ++i) {
    put_f32(vertices + VERTEX * i, AWAY);
    put_f32(vertices + VERTEX * i + 4, AWAY);
  }
}

void debug(uint32_t sprite, uint32_t def, uint32_t entry, uint32_t vertices) {
  const Switches& w = sw();
  if (!w.at && w.dump.empty() && !w.log) return;
  const Quad q = read_quad(vertices);
  const uint32_t header = guest_read32(entry), tex = guest_read32(def + 16);
  float d[4];
  std::memcpy(d, guest_ptr(def), sizeof d);
  if (w.at && (vxm_pause_drawn.first_tab[2] > 0 || w.at_any)) {
    // Combines the sprite with its height on screen, so one sprite drawn at two heights is logged
    // twice: edges at 10 and 20 add 70 + 260 = 330 to the key.
    const uint32_t key = (sprite << 16) ^ uint32_t(std::lround(7 * q.y[0] + 13 * q.y[2]));
    // Matches a top or bottom edge within 1.5 of the wanted height, or a quad wider than 150 that
    // spans it.
    const bool near = std::fabs(q.y[0] - w.at_y) <= 1.5f || std::fabs(q.y[2] - w.at_y) <= 1.5f ||
                      (q.y[0] <= w.at_y && q.y[2] >= w.at_y && q.x[1] - q.x[0] > 150);
    bool known = false;
    for (uint32_t k : s.at_keys) known |= k == key;
    if (near && !known && s.at_keys.size() < 256 && s.at_lines < 200) {
      s.at_keys.push_back(key);
      ++s.at_lines;
      vxm_log("[AT] %04X tex %X x %.1f..%.1f y %.2f..%.2f v %.4f..%.4f def v %.4f..%.4f size %u\n", sprite, tex,
              q.x[0], q.x[1], q.y[0], q.y[2], q.v[0], q.v[2], d[1], d[3], guest_read16(def + 20));
    }
  }
  if (sprite < 2048) {
    bool listed = false;
    for (uint32_t n : w.dump) listed |= n == sprite;
    if (s.dumped.empty()) s.dumped.assign(2048, 0);
    if (listed && !s.dumped[sprite]) {
      // Marked before the texture is read, so a dump that fails is not repeated at each draw.
      s.dumped[sprite] = 1;
      const sprites::Texture t = sprites::read_texture(header, guest_read32(entry + 4));
      char path[32];
      snprintf(path, sizeof path, "sprite_%04X.ppm", sprite);
      if (!t.pixels.empty() && sprites::write_ppm(path, t, 96))
        vxm_log("[SPRITE] %04X texture %X %dx%d dumped; def uv %.3f %.3f %.3f %.3f size %u %u\n", sprite, tex,
                t.width, t.height, d[0], d[1], d[2], d[3], guest_read16(def + 20), guest_read16(def + 22));
    }
  }
  if (w.log && s.logged.size() < 2048) {
    bool known = false;
    for (uint32_t n : s.logged) known |= n == sprite;
    if (!known) {
      s.logged.push_back(sprite);
      // The header's words are printed as 0 when its address is not mapped.
      const bool mapped = xbox_guest_fits(header, 20);
      vxm_log("[SPRITE] %04X tex %X data %08X fmt %08X uv %.3f %.3f %.3f %.3f at %.0f,%.0f-%.0f,%.0f\n", sprite, tex,
              mapped ? guest_read32(header + 4) : 0, mapped ? guest_read32(header + 12) : 0, d[0], d[1], d[2], d[3],
              q.x[0], q.y[0], q.x[1], q.y[2]);
    }
  }
}

// Pulls the sprite's texture coordinates in by the part of a texel that
// bilinear filtering at render scale would reach into its neighbour.
void edge_inset(uint32_t entry, uint32_t vertices) {
  if (sw().no_inset) return;
  // Below scale 2 the inset would come to nothing, as the factor 1 - 1/scale is 0 at scale 1.
  const int32_t scale = ptab::setting(0);
  if (scale < 2) return;
  const Quad q = read_quad(vertices);
  if (!sw().no_quadsnap) {
    float x0 = q.x[0], x1 = q.x[0], y0 = q.y[0], y1 = q.y[0];
    for (int i = 1; i < 4; ++i) {
      x0 = std::fmin(x0, q.x[i]);
      x1 = std::fmax(x1, q.x[i]);
      y0 = std::fmin(y0, q.y[i]);
      y1 = std::fmax(y1, q.y[i]);
    }
    // Tests for an upright rectangle at least one unit wide and high, with each corner within 0.01
    // of the bounding box's edges. Such quads keep their coordinates unless the snapping is
    // switched off.
    bool corners = x1 - x0 >= 1 && y1 - y0 >= 1;
    for (int i = 0; corners && i < 4; ++i)
      corners = (std::fabs(q.x[i] - x0) <= 0.01f || std::fabs(q.x[i] - x1) <= 0.01f) &&
                (std::fabs(q.y[i] - y0) <= 0.01f || std::fabs(q.y[i] - y1) <= 0.01f);
    if (corners) return;
  }
  const uint32_t header = guest_read32(entry);
  if (!xbox_guest_fits(header, 20)) return;
  const uint32_t format = guest_read32(header + 12);
  const float* values[2] = {q.u, q.v};
  for (int axis = 0; axis < 2; ++axis) {
    // The format word holds the texture's size as a power of two, bits 20 to 23 for the width and
    // 24 to 27 for the height.
    const uint32_t exponent = (format >> (axis ? 24 : 20)) & 0xF;
    // Half a texel times 1 - 1/scale: for a 256-texel side at scale 4 that is 0.5 / 256 * 0.75,
    // about 0.00146.
    const float k = 0.5f / float(1u << exponent) * (1.0f - 1.0f / float(scale));
    const float* c = values[axis];
    float lo = c[0], hi = c[0];
    bool inside = true;
    for (int i = 0; i < 4; ++i) {
      inside &= c[i] >= -4 && c[i] <= 4;
      lo = std::fmin(lo, c[i]);
      hi = std::fmax(hi, c[i]);
    }
    // The inset takes 2k from the extent, so requiring 4k leaves at least half of it. Axes with
    // coordinates beyond 4 either way are left alone too.
    if (!inside || hi - lo < 4 * k) continue;
    for (uint32_t i = 0; i < 4; ++i) {
      const uint32_t at = vertices + VERTEX * i + 20 + 4 * uint32_t(axis);
      // The smaller value moves up and the larger down, whichever corner holds them, so mirrored
      // sprites also shrink inwards. The values come from the copy in q, so the writes do not
      // disturb the comparison.
      if (c[i] == lo) put_f32(at, c[i] + k);
      else if (c[i] == hi) put_f32(at, c[i] - k);
    }
  }
}

void pointer_items(uint32_t sprite, uint32_t def, uint32_t draw, uint32_t vertices, bool glyph) {
  const Quad q = read_quad(vertices);
  const float light = f32(draw + 28) * f32(draw + 32);
  const uint32_t key = guest_read16(draw + 8);
  // Glyphs go to the text collector and return, so no letter is also added as an item.
  if (glyph) {
    vxm_menu_glyph(key, q.x[0], q.y[0], q.x[1], q.y[2], light);
    return;
  }
  if (sprite >= 5 && sprite <= 10 && guest_read32(def + 16) == 0)
    vxm_menu_add_item(0x8B000000u, PROMPT_INDEX[sprite - 5], 3, q.x[0], q.y[0], q.x[1], q.y[2], 1.0f);
  for (uint32_t tab = 0; tab < 7; ++tab)
    if (TAB_SPRITES[tab] == sprite)
      vxm_menu_add_item(0x7AB00000u, tab, 1, q.x[0], q.y[0], q.x[1], q.y[2],
                        guest_read8(PAUSE_PAGE) == tab ? 1.0f : 0.4f);
  // Other sprites become items only while an engine row is given, and the size limits leave out
  // tiny pieces and large backgrounds.
  const float w = q.x[1] - q.x[0], h = q.y[2] - q.y[0];
  if (vxm_engine_row() >= 0 && w > 8 && w < 600 && h > 8 && h < 200) {
    // Packs 12 bits of the key and six bits each of width / 4 and height / 4. Key 0x123 at 100 by
    // 40 gives 0x5B12364A.
    const uint32_t tag = 0x5B000000u | ((key << 12) & 0xFFF000u) | ((uint32_t(std::lround(w / 4)) << 6) & 0xFC0u) |
                         (uint32_t(std::lround(h / 4)) & 0x3Fu);
    // The position tells apart sprites with the same tag: x 32, y 80 gives 0x00500020.
    const uint32_t index = (uint32_t(std::lround(q.x[0])) & 0xFFFFu) | uint32_t(std::lround(q.y[0])) << 16;
    vxm_menu_add_item(tag, index, 2, q.x[0], q.y[0], q.x[1], q.y[2], light);
  }
}

}  // namespace

uint32_t sprites::prompt_stamp() {
  const uint32_t generation =
      ptab::shell_call([](const vxm_shell& sh) { return sh.bind_generation(); });
  // With readiness 0 or 1 in the lowest bit and the generation above it, a change in either gives
  // a new stamp; ready at generation 3 is 7.
  return uint32_t(vxm_gp_ready()) + 2 * generation;
}

// Runs before the vertices are built and returns the guest address of the texture entry to draw
// with, or 0 to leave the sprite out.
uint32_t vxm_sprite_begin(uint32_t draw) {
  Current& c = s.cur;
  // Cleared first, so that an early return leaves nothing of the previous sprite for
  // vxm_sprite_end.
  c = Current{};
  const uint32_t sprite = guest_read16(draw);
  c.sprite = sprite;
  vxm_aspect_tick();
  if (vxm_font_tex_n > 0 && sprite < FONT_SPRITES) c.glyph = is_font_texture(vxm_sprite_def(sprite));
  if (!c.glyph && sprite == TITLE_SPRITE) {
    ptab::shell_call([](const vxm_shell& sh) {
      sh.title_seen();
      return 0;
    });
    vxm_responsive_title();
  }
  vxm_gp_poll();
  const uint32_t def = vxm_tab_sprite_def(sprite);
  if (def && guest_read32(def + 16) <= sprites::LAST_GAME_TEXTURE) sprites::prompt_swaps(sprite, def);
  if ((sprite == HIDDEN_A || sprite == HIDDEN_B) && vxm_pause_tab_ready() == 7) {
    const uint8_t page = guest_read8(PAUSE_PAGE);
    if ((page == 5 || page == 6) && vxm_menu_up()) return 0;
  }
  // Recorded before the returns below, so the frame's brightness and alpha are known even if its
  // texture cannot be resolved.
  if (sprite == FRAME_SPRITE) pause_records(sprite, draw, 0);
  // Comes before the texture number and entry are read, so what is read below already includes the
  // relabelling.
  if (!c.glyph && def && vxm_recomp_menu_active() == 1) sprites::relabel(sprite, def);
  if (!def) return 0;
  const uint32_t n = guest_read32(def + 16);
  const uint32_t entry = n <= sprites::LAST_GAME_TEXTURE ? sprites::game_entry(n) : port_entry(n);
  if (!entry || !xbox_guest_fits(entry, 8) || guest_read32(entry) == 0) return 0;
  // Set only once the entry has passed its checks, which is what tells vxm_sprite_end that the
  // sprite is valid.
  c.def = def;
  c.entry = entry;
  return entry;
}

// The order matters: the tab positions are recorded before a sprite can be moved away, the logs
// show texture coordinates before the inset, and the pointer items take the final positions.
void vxm_sprite_end(uint32_t draw, uint32_t vertices, int32_t drawn) {
  const Current c = s.cur;
  if (!drawn || !c.def) return;
  pause_records(c.sprite, draw, vertices);
  move_away(c.sprite, vertices);
  if (!c.glyph) debug(c.sprite, c.def, c.entry, vertices);
  edge_inset(c.entry, vertices);
  if (vxm_menu_up()) pointer_items(c.sprite, c.def, draw, vertices, c.glyph);
}

// The swap and relabel steps keep state of their own, so they are reset together with this one.
void vxm_sprite_override_reset_for_tests(void) {
  s = State{};
  sprites::swaps_reset();
  sprites::relabel_reset();
}
