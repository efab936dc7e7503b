// The per-frame tick: the steps of the gameplay options and menus in their
// fixed order, and the developer aids (positions file, teleport, memory dumps
// and pokes) and the following of the game's text language.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "game/menus/menus.h"
#include "kernel/memory.h"
#include "kernel/services.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/win32_except.h"

namespace {

constexpr uint32_t PLAYER_POS = 0x004B5710;
// Scan range for copies of the player position: 768 slots of 16 bytes cover 0x004B5000 up to
// 0x004B8000. PLAYER_POS lies inside it, at slot 113 (0x710 / 16), so the scan also rewrites the
// main copy.
constexpr uint32_t POS_TRIPLES = 0x004B5000;
constexpr uint32_t POS_TRIPLE_COUNT = 768;
constexpr uint32_t TEXT_LANGUAGE = 0x00DB9890;
constexpr uint32_t MAIN_MEMORY_BYTES = 0x04000000;
constexpr uint32_t CONTIG_BYTES = 0x08000000;
constexpr size_t PATH_BYTES = 1024;

// Guest-thread only, but the once-read switches live here so a test can reset
// them.
struct TickState {
  bool env_read = false;
  const char* teleport = nullptr;
  const char* memdump = nullptr;
  const char* poke = nullptr;
  const char* poke_gate = nullptr;
  int32_t dumps = 0;
  // Stays false until the guest's language word has once matched the console language; until then
  // no change counts as a choice.
  bool lang_synced = false;
  uint32_t lang_seen = 0;
};
TickState s;

// The flag is set even when a variable is absent, so an unset switch stays null for the whole run.
// The getenv pointers are kept, not copied.
void read_env() {
  if (s.env_read) return;
  s.env_read = true;
  s.teleport = getenv("VXM_TELEPORT");
  s.memdump = getenv("VXM_MEMDUMP");
  s.poke = getenv("VXM_POKE");
  s.poke_gate = getenv("VXM_POKE_GATE");
}

// memcpy moves the bits without assuming that the guest address is aligned for a host float.
float read_f32(uint32_t va) {
  float f;
  std::memcpy(&f, guest_ptr(va), 4);
  return f;
}

void write_f32(uint32_t va, float f) { std::memcpy(guest_ptr(va), &f, 4); }

// A path longer than its buffer is never opened: a cut path would name
// another file.
bool make_path(char* out, const char* fmt, const char* folder, int n = 0) {
  // snprintf returns the length the whole text needs, so 1023 characters pass and 1024 are
  // refused. Formats without %d simply ignore n.
  int len = snprintf(out, PATH_BYTES, fmt, folder, n);
  return len >= 0 && size_t(len) < PATH_BYTES;
}

void position_request() {
  int32_t* request = vxm_shell_get()->pos_request;
  // Exchanging in 0 reads and clears the request in one step, so a press arriving meanwhile is not
  // lost by a separate clear.
  if (!request || __atomic_exchange_n(request, 0, __ATOMIC_RELAXED) == 0) return;
  char path[PATH_BYTES];
  bool fits;
  if (const char* save = getenv("VXM_SAVE_DIR")) {
    fits = make_path(path, "%s/vxm_positions.txt", save);
  } else {
    const char* home = getenv("HOME");
    fits = make_path(path, "%s/.local/share/Vexmoor/vxm_positions.txt", home ? home : ".");
  }
  const float x = read_f32(PLAYER_POS), y = read_f32(PLAYER_POS + 4), z = read_f32(PLAYER_POS + 8);
  if (fits) {
    if (FILE* f = fopen(path, "a")) {
      fprintf(f, "%.3f %.3f %.3f\n", double(x), double(y), double(z));
      fclose(f);
    }
  }
  vxm_log("[POS] %.3f %.3f %.3f -> %s\n", double(x), double(y), double(z), path);
}

void teleport() {
  if (!s.teleport) return;
  FILE* f = fopen(s.teleport, "r");
  if (!f) return;
  float to[3];
  int got = fscanf(f, "%f %f %f", &to[0], &to[1], &to[2]);
  fclose(f);
  // Removed before the numbers are checked, so each file acts once. One with fewer than three
  // numbers only logs the current position.
  unlink(s.teleport);
  const float x = read_f32(PLAYER_POS), y = read_f32(PLAYER_POS + 4), z = read_f32(PLAYER_POS + 8);
  if (got != 3) {
    vxm_log("[POS] at %.3f %.3f %.3f\n", double(x), double(y), double(z));
    return;
  }
  int copies = 0;
  for (uint32_t k = 0; k < POS_TRIPLE_COUNT; ++k) {
    const uint32_t at = POS_TRIPLES + 16 * k;
    // Copies are recognised by exact equality with x, y and z read before the loop; overwriting
    // the main copy therefore does not stop later ones from matching.
    if (read_f32(at) == x && read_f32(at + 4) == y && read_f32(at + 8) == z) {
      for (int i = 0; i < 3; ++i) write_f32(at + 4 * uint32_t(i), to[i]);
      ++copies;
    }
  }
  vxm_log("[POS] teleported from %.3f %.3f %.3f to %.3f %.3f %.3f (%d copies)\n", double(x), double(y), double(z),
          double(to[0]), double(to[1]), double(to[2]), copies);
}

void follow_language() {
  const uint32_t lang = guest_read32(TEXT_LANGUAGE);
  if (lang > 1) return;
  if (!s.lang_synced) {
    // Guest values are 0 for Japanese and 1 for English. With console language 2, a word of 1 is
    // ignored until it first becomes 0; a later change to 1 is then reported as a choice.
    const uint32_t console = xbox_XcLanguage == 2 ? 0 : 1;
    if (lang == console) {
      s.lang_synced = true;
      s.lang_seen = lang;
    }
    return;
  }
  if (lang == s.lang_seen) return;
  s.lang_seen = lang;
  vxm_log("[LANG] text language chosen: %s\n", lang == 0 ? "Japanese" : "English");
  VcpuHostSection section;
  vxm_shell_get()->text_language_chosen(lang == 0 ? 1 : 0);
}

// Writes bytes guest [va, va + bytes); pages that are not mapped are written
// as zeros rather than read. False when the file cannot be made.
bool dump_range(const char* path, uint32_t va, uint32_t bytes) {
  FILE* f = fopen(path, "wb");
  if (!f) return false;
  static const uint8_t zeros[4096] = {};
  for (uint32_t off = 0; off < bytes; off += 4096) {
    const uint32_t at = va + off;
    fwrite(xbox_guest_fits(at, 4096) ? guest_ptr(at) : zeros, 1, 4096, f);
  }
  fclose(f);
  return true;
}

void memory_dump() {
  if (!s.memdump) return;
  char path[PATH_BYTES];
  if (!make_path(path, "%s/dump.now", s.memdump)) return;
  FILE* f = fopen(path, "r");
  if (!f) return;
  fclose(f);
  // The trigger goes before dumping, so one dump.now gives one pair of files. path is reused
  // afterwards for the output names.
  unlink(path);
  const int n = s.dumps++;
  if (make_path(path, "%s/mem_%d.bin", s.memdump, n) && dump_range(path, 0, MAIN_MEMORY_BYTES))
    vxm_log("[CHEAT] memory dumped to %s\n", path);
  if (make_path(path, "%s/contig_%d.bin", s.memdump, n)) dump_range(path, XBOX_CONTIG_BASE, CONTIG_BYTES);
}

// Applies the list every frame while the gate file, if configured, exists. Entries are hexadecimal
// address:width:value, separated by commas: 4B5710:4:3F800000 stores 1.0 as the player's x. Widths
// other than 1 and 2 write four bytes. A malformed entry ends the pass, but earlier ones are
// already written.
void memory_poke() {
  if (!s.poke) return;
  if (s.poke_gate) {
    FILE* gate = fopen(s.poke_gate, "r");
    if (!gate) return;
    fclose(gate);
  }
  static LogBudget outside(4);
  for (const char* p = s.poke; *p;) {
    unsigned address, width, value;
    int used = 0;
    if (sscanf(p, "%x:%x:%x%n", &address, &width, &value, &used) != 3) break;
    const uint32_t bytes = width == 1 ? 1 : (width == 2 ? 2 : 4);
    if (xbox_guest_fits(address, bytes)) {
      if (bytes == 1) guest_write8(address, uint8_t(value));
      else if (bytes == 2) guest_write16(address, uint16_t(value));
      else guest_write32(address, value);
    } else if (outside.take()) {
      vxm_log("[CHEAT] poke at %08X is outside guest memory\n", address);
    }
    p += used;
    if (*p != ',') break;
    ++p;
  }
}

}  // namespace

void vxm_frame_tick(void) {
  // Must come first: teleport, memory_dump and memory_poke use the switches it loads.
  read_env();
  vxm_menu_frame();
  {
    VcpuHostSection section;
    vxm_shell_get()->tab_game_frame();
  }
  vxm_camera_frame();
  vxm_quick_tick();
  vxm_render_list_frame();
  position_request();
  teleport();
  vxm_intercept_frame();
  vxm_ut_charge_frame();
  vxm_responsive_frame();
  vxm_fps_tick();
  vxm_version_tick();
  vxm_aspect_frame_end();
  vxm_aspect_tick();
  vxm_cheat_frame();
  vxm_weapons_frame();
  follow_language();
  // Dumping before poking records memory as the steps above left it, and poking afterwards lets
  // poked values override what those steps wrote.
  memory_dump();
  memory_poke();
  compat_fault_report();
}

void vxm_frame_tick_reset_for_tests(void) { s = TickState{}; }
