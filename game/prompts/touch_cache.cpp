// The touch-control pieces kept in the save folder's "touch-art": reading
// them back at start-up when their version line matches, and handing pieces
// out by name.
#include <pthread.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/prompts/pictures_private.h"
#include "runtime/vcpu.h"

// Keeps two sets of the same 45 pictures: one decoded from the save folder, one composed by a
// detached thread. vxm_gp_touch_saved comes first and records the folder and reads it if it can;
// vxm_gp_touch_start or vxm_gp_touch_after_ready then starts the thread if pieces or a dump are
// still wanted. The thread publishes its set through an atomic flag before it saves or dumps it,
// and vxm_gp_touch prefers that set to the one read. A position in this table is the piece's
// number in both sets, and the name is also its file name.
const char* const vxm_gp_touch_names[VXM_GP_TOUCH_PIECES] = {
    "button_a",         "button_b",       "button_x",      "button_y",        "button_small",   "button_white",
    "trigger_l",        "trigger_r",      "back",          "start",           "click_l",        "click_r",
    "nub",              "button_a_lit",   "button_b_lit",  "button_x_lit",    "button_y_lit",   "button_small_lit",
    "button_white_lit", "trigger_l_lit",  "trigger_r_lit", "back_lit",        "start_lit",      "click_l_lit",
    "click_r_lit",      "nub_lit",        "pad",           "pad_lit",         "dpad",           "dpad_north_lit",
    "dpad_south_lit",   "dpad_west_lit",  "dpad_east_lit", "swap",            "swap_lit",       "opacity",
    "opacity_lit",      "windjump",       "windjump_lit",  "ninpo",           "ninpo_lit",      "hide",
    "hide_lit",         "hide_on",        "hide_on_lit"};

// Filled by the PNG decoder and freed with its own call. After a read the set is either complete
// with the flag at 1, or empty with the flag at 0.
vxm_gp_touch_piece vxm_gp_touch_read[VXM_GP_TOUCH_PIECES];
int32_t vxm_gp_touch_read_flag = 0;
// Empty until a save folder is accepted. The thread reads this and the read flag without a lock,
// so vxm_gp_touch_saved must have returned before the thread starts.
char vxm_gp_touch_folder[4096];

namespace {

// Written by the touch-control thread, then the flag with release order.
vxm_gp_touch_piece s_made[VXM_GP_TOUCH_PIECES];
std::atomic<int32_t> s_made_flag{0};
// Shared by readiness and vxm_gp_touch_start: the thread runs at most once.
std::atomic<int32_t> s_started{0};
// Set after saving and dumping, so later than s_made_flag.
std::atomic<int32_t> s_finished{0};

constexpr long kMaxFile = 8L * 1024 * 1024 - 1;

// PNG stores numbers with the highest byte first: 00 00 01 80 is 384. Each byte is widened before
// the shift so that the top one cannot overflow an int.
uint32_t big_endian(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The composed sides, 192 and 384, lie well within; 0 is refused.
bool side_ok(long v) { return v >= 8 && v <= 1024; }

// The whole file when it is 1 byte to 8 MiB - 1 long.
bool read_whole(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  // A failed ftell gives -1 and is refused here together with an empty file.
  ok = ok && size >= 1 && size <= kMaxFile && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    ok = std::fread(out->data(), 1, out->size(), f) == out->size();
  }
  std::fclose(f);
  return ok;
}

// The PNG's own sides are checked before decoding, so a damaged or hostile
// file cannot make the decoder allocate for a huge picture.
bool decode_piece(const std::vector<uint8_t>& file, vxm_gp_touch_piece* piece) {
  static constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes are the signature, the chunk's length and name, and the two sides, so the reads at
  // offsets 16 and 20 stay inside the file.
  if (file.size() < 24 || std::memcmp(file.data(), kSignature, 8) || std::memcmp(file.data() + 12, "IHDR", 4))
    return false;
  if (!side_ok(big_endian(file.data() + 16)) || !side_ok(big_endian(file.data() + 20))) return false;
  int w = 0, h = 0, channels = 0;
  // The last argument asks for four channels whatever the file has, so pixels are RGBA throughout.
  uint8_t* pixels = stbi_load_from_memory(file.data(), static_cast<int>(file.size()), &w, &h, &channels, 4);
  if (!pixels) return false;
  if (!side_ok(w) || !side_ok(h)) {
    stbi_image_free(pixels);
    return false;
  }
  *piece = {w, h, pixels};
  return true;
}

// Works on a half-filled set too: freeing null does nothing, and emptied slots make a second call
// harmless.
void release_read() {
  for (vxm_gp_touch_piece& p : vxm_gp_touch_read) {
    stbi_image_free(p.pixels);
    p = {};
  }
}

}  // namespace

namespace {

// Every missing folder of the path (taken into 1024 bytes), mode 0755.
void make_folders(const char* folder) {
  char path[1024];
  // A cut path would make folders elsewhere; the writes then fail instead.
  if (std::snprintf(path, sizeof path, "%s", folder) >= static_cast<int>(sizeof path)) return;
  // Starts at the second character so that a leading slash is not taken for a folder with no name;
  // the path must not be empty. "/a/b" makes "/a", then "/a/b".
  for (char* p = path + 1;; p++) {
    const char c = *p;
    if (c == '/' || c == 0) {
      *p = 0;
      // The result is ignored, since most of these folders exist already; a real failure shows
      // when the files are written.
      mkdir(path, 0755);
      *p = c;
    }
    if (!c) break;
  }
}

// Appends to the vector passed as context, which is why save_pieces clears it before each piece.
void write_png(void* context, void* data, int size) {
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// Pieces first, "version.txt" last: a save cut short leaves no version line,
// so the next start makes them again.
void save_pieces(const char* folder) {
  make_folders(folder);
  char path[4200];
  std::snprintf(path, sizeof path, "%s/version.txt", folder);
  // The old line goes before any piece is replaced. If it matched but one piece was damaged, a
  // save cut short would otherwise leave it vouching for a mixed folder.
  unlink(path);
  std::vector<uint8_t> png;
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    const vxm_gp_touch_piece& p = s_made[i];
    std::snprintf(path, sizeof path, "%s/%s.png", folder, vxm_gp_touch_names[i]);
    png.clear();
    const bool encoded = p.pixels && stbi_write_png_to_func(write_png, &png, p.width, p.height, 4, p.pixels, p.width * 4);
    if (!encoded || png.empty() || !vxm_gp_write_file(path, png.data(), png.size())) {
      std::fprintf(stderr, "[PROMPTS] touch piece %s not saved (disk full?): made again next start\n", path);
      return;
    }
  }
  char line[64];
  vxm_gp_touch_version_line(line, sizeof line);
  std::snprintf(path, sizeof path, "%s/version.txt", folder);
  // The success message depends on this last write too.
  if (vxm_gp_write_file(path, reinterpret_cast<const uint8_t*>(line), std::strlen(line)))
    std::fprintf(stderr, "[PROMPTS] touch pieces saved in %s\n", folder);
}

void* touch_main(void*) {
  pthread_setname_np(pthread_self(), "touch-art");
  vxm_gp_touch_compose();
  // From here other threads may use the pieces while the slower saving goes on, so s_made must not
  // change any more.
  s_made_flag.store(1, std::memory_order_release);
  // Pieces that were read are on disk already, and an incomplete set is left out so that the next
  // start tries again.
  if (vxm_gp_touch_folder[0] && !vxm_gp_touch_read_flag && !vxm_gp_touch_incomplete) save_pieces(vxm_gp_touch_folder);
  if (const char* dump = vxm_gp_dump_folder()) {
    char name[96];
    for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
      std::snprintf(name, sizeof name, "touch/touch_%s.png", vxm_gp_touch_names[i]);
      vxm_gp_save_png(dump, name, s_made[i].width, s_made[i].height, s_made[i].pixels);
    }
  }
  s_finished.store(1, std::memory_order_release);
  return nullptr;
}

// Detached; a creation failure leaves no pieces.
unsigned long start_thread(bool wanted) {
  // Wanted is tested first, so a refused call leaves the single start unused. A later failure in
  // here does use it up.
  if (!wanted || s_started.exchange(1)) return 0;
  VcpuHostSection section;
  pthread_t thread;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr)) return 0;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int rc = pthread_create(&thread, &attr, touch_main, nullptr);
  pthread_attr_destroy(&attr);
  // Good only for comparing with 0: the thread is detached and may already have ended.
  return rc ? 0 : static_cast<unsigned long>(thread);
}

}  // namespace

// Takes over the pixels, which must come from malloc because the reset gives them to free. The
// index is not checked, and what the slot held is not freed.
void vxm_gp_touch_store(int32_t index, vxm_gp_picture picture) {
  s_made[index] = {picture.width, picture.height, picture.pixels};
}

// Needs readiness but no save folder, so pieces can be made for this run alone.
unsigned long vxm_gp_touch_start(void) {
  return start_thread(vxm_gp_state == 1 && (!vxm_gp_touch_read_flag || vxm_gp_dump_folder()));
}

void vxm_gp_touch_after_ready(void) {
  const bool dump = vxm_gp_dump_folder() != nullptr;
  // Comes down to a dump, or a folder whose pieces were not read. Readiness is not tested here, so
  // the caller must have reached it.
  start_thread((dump || vxm_gp_touch_folder[0]) && (!vxm_gp_touch_read_flag || dump));
}

int32_t vxm_gp_touch_made_for_tests(void) { return s_made_flag.load(std::memory_order_acquire); }
const vxm_gp_touch_piece* vxm_gp_touch_made_piece_for_tests(int32_t index) { return &s_made[index]; }
int32_t vxm_gp_touch_finished_for_tests(void) { return s_finished.load(std::memory_order_acquire); }

// Gives "vxm touch art 9, 45 pieces, 1.0.8" and a newline. A change to any of the three values
// makes saved folders count as foreign.
void vxm_gp_touch_version_line(char* out, size_t size) {
  std::snprintf(out, size, "vxm touch art %d, %d pieces, %s\n", 9, VXM_GP_TOUCH_PIECES, "1.0.8");
}

void vxm_gp_touch_saved(const char* save_dir) {
  if (!std::getenv("VXM_TOUCH_ART") || !save_dir || !save_dir[0] || vxm_gp_touch_folder[0]) return;
  // Set even when nothing can be read below, because it also tells the thread where to save.
  std::snprintf(vxm_gp_touch_folder, sizeof vxm_gp_touch_folder, "%s/touch-art", save_dir);
  char path[4200];
  std::snprintf(path, sizeof path, "%s/version.txt", vxm_gp_touch_folder);
  FILE* f = std::fopen(path, "r");
  // No version line is the normal first start, so no message is printed.
  if (!f) return;
  char line[64] = {};
  if (!std::fgets(line, sizeof line, f)) line[0] = 0;
  std::fclose(f);
  char expected[64];
  vxm_gp_touch_version_line(expected, sizeof expected);
  // fgets keeps the newline, so the line must match up to and including it.
  if (std::strcmp(line, expected)) {
    std::fprintf(stderr, "[PROMPTS] touch pieces in %s of another version: made again\n", vxm_gp_touch_folder);
    return;
  }
  std::vector<uint8_t> file;
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    std::snprintf(path, sizeof path, "%s/%s.png", vxm_gp_touch_folder, vxm_gp_touch_names[i]);
    if (!read_whole(path, &file) || !decode_piece(file, &vxm_gp_touch_read[i])) {
      std::fprintf(stderr, "[PROMPTS] touch piece %s not read: made again\n", path);
      // Drops the pieces decoded before the bad one, so that no partial set remains.
      release_read();
      return;
    }
  }
  vxm_gp_touch_read_flag = 1;
  std::fprintf(stderr, "[PROMPTS] touch pieces read from %s\n", vxm_gp_touch_folder);
}

// Returns a slot owned here, valid until the reset, or null for an unknown name or while neither
// set is ready.
vxm_gp_touch_piece* vxm_gp_touch(const char* name) {
  if (!name) return nullptr;
  for (int i = 0; i < VXM_GP_TOUCH_PIECES; i++) {
    if (std::strcmp(name, vxm_gp_touch_names[i])) continue;
    // Acquire: the pieces are complete before the flag is seen set.
    if (s_made_flag.load(std::memory_order_acquire)) return &s_made[i];
    return vxm_gp_touch_read_flag ? &vxm_gp_touch_read[i] : nullptr;
  }
  return nullptr;
}

// Must not run while the thread is working, and pieces handed out before are gone afterwards. The
// two sets are freed by different calls, matching how each was allocated.
void vxm_gp_touch_reset_for_tests(void) {
  release_read();
  s_made_flag.store(0);
  s_started.store(0);
  s_finished.store(0);
  for (vxm_gp_touch_piece& p : s_made) {
    std::free(p.pixels);
    p = {};
  }
  vxm_gp_touch_incomplete = 0;
  vxm_gp_touch_read_flag = 0;
  vxm_gp_touch_folder[0] = 0;
}
