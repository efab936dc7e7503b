// Widescreen: the aspect written into the game's projection constants, the
// game's own 16:9 flags switched per frame (optionally back to 4:3 for
// menus), the field of view of aspects narrower than 16:9, and the answers
// the renderer and the overlay ask about the 2D layer and the HUD's width.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "kernel/services.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

// The front end's word; a binary without the front end never renders
// threaded.
extern int32_t vxm_render_threaded __attribute__((weak));

// Keeps the game's projection and its 16:9 flags in step with the wanted aspect. A settings change
// is left as one atomic word by vxm_game_set_aspect; vxm_aspect_tick takes it, writes constants
// and flags, and retries writes that were refused. vxm_aspect_frame_end then turns the frame's
// draw counters, HUD word and menu mark into the 2D answers for the next frame. The queries read
// relaxed atomics and may come from other threads, while the tick and the direct constant write
// belong to the guest thread.
int32_t vxm_hud_in_play = 0;
uint32_t vxm_frame_draws = 0;
uint32_t vxm_frame_3d_draws = 0;
// Stands in for the two draw counters when rendering is threaded.
int32_t vxm_frame_done_2d = 0;

namespace {

constexpr uint32_t ASPECT_MAIN = 0x00414AF4;   // f32, 4:3 as shipped
constexpr uint32_t ASPECT_SECOND = 0x00414AF8;  // f32
constexpr uint32_t ASPECT_FACTOR = 0x004148D0;  // f32, read
constexpr uint32_t ASPECT_DERIVED = 0x00977EF8;  // f32, aspect x factor
constexpr uint32_t VIDEO_FLAGS = 0x009776A8;    // bit 4: the game's 16:9 mode
constexpr uint32_t WIDE_STATE = 0x00D21748;     // bit 0 with the bit above
constexpr uint32_t VIEW_FOV = 0x00977E30;       // f32 radians, vertical
// Bit 4 as a mask, 1 << 4.
constexpr uint32_t VIDEO_FLAG_16_9 = 0x10;
constexpr double FOUR_THIRDS = 4.0 / 3.0;
constexpr double SIXTEEN_NINTHS = 16.0 / 9.0;
// 16:9 less 0.01, so that ratios rounded a little below 1.7778, such as 1.77, are left alone like
// 16:9 itself.
constexpr double FOV_WIDEST = 1.7677777777777777;
constexpr double WIDE_21_9_DEFAULT = 64.0 / 27.0;
constexpr uint64_t MOVIE_MS = 200;
constexpr uint32_t TICK_LOG_EVERY = 20000;
constexpr int32_t SETTING_ASPECT = 7;

// Why the constants were not written; each is said once until a write works.
enum Failure { FAIL_NONE, FAIL_OPEN, FAIL_READ, FAIL_KEPT, FAIL_WRITE };

// One instance. Words the queries read from other threads are atomics
// (relaxed: a value one frame old is fine); the rest is the guest thread's.
struct WideState {
  // The aspect asked for, which the queries use even while the constants still wait to be written.
  std::atomic<double> aspect{FOUR_THIRDS};
  // The aspect still to be written, or 0 when the constants are up to date.
  double pending = 0;
  // The game's own 4:3 value, read before the first write and put back when widescreen goes off; 0
  // until it has been read.
  float kept = 0;
  std::atomic<int32_t> on{0};
  // -1 until widescreen is set up, when the tick leaves the flags alone; 0 lets boot, movie and
  // menus decide; 1 keeps them wide.
  int32_t mode = -1;
  // Time of the last polled movie frame, 0 for no movie.
  std::atomic<uint64_t> movie_mark{0};
  std::atomic<uint8_t> boot_over{0};
  std::atomic<uint8_t> menu_running{0};
  std::atomic<int32_t> menu_last{0};
  std::atomic<int32_t> last_2d{0};
  // -2 before the first open. A failed open leaves -1, and no second one is made until the state
  // is reset.
  int32_t mem_fd = -2;
  // -1 means not looked up yet, then 0 or 1.
  int32_t env_log = -1, env_stretch = -1, env_game_wide = -1, env_menus_43 = -1;
  uint32_t ticks = 0;
  uint32_t flag_changes = 0;
  Failure said = FAIL_NONE;
  // A settings change from any thread: the aspect's bits, negated when
  // widescreen is off; 0 when none waits. The tick applies it.
  std::atomic<uint64_t> request{0};
};
WideState s;

void (*s_write_observer)(uint32_t va) = nullptr;

// The environment is asked once per variable; a later change goes unseen until the cached word is
// -1 again.
bool env(int32_t& cached, const char* name) {
  if (cached < 0) cached = vxm_env_set(name) ? 1 : 0;
  return cached != 0;
}
bool aspect_log() { return env(s.env_log, "VXM_ASPECT_LOG"); }
bool game_widescreen() { return env(s.env_game_wide, "VXM_GAME_WIDESCREEN"); }
bool menus_43() { return env(s.env_menus_43, "VXM_MENUS_43"); }

bool guest_memory() { return g_xbox_mem_offset != 0; }

float f32(uint32_t va) {
  float f;
  std::memcpy(&f, guest_ptr(va), 4);
  return f;
}

void note_write(uint32_t va) {
  if (s_write_observer) s_write_observer(va);
}

// A plain store, so the page has to be writable; the projection constants go through mem_write
// instead.
void put_f32(uint32_t va, float f) {
  note_write(va);
  std::memcpy(guest_ptr(va), &f, 4);
}

void fail(Failure why, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void fail(Failure why, const char* fmt, ...) {
  // Only a change of reason is logged. A successful write sets FAIL_NONE again, so the same
  // trouble returning later is reported anew.
  if (s.said == why) return;
  s.said = why;
  char text[256];
  va_list args;
  va_start(args, fmt);
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  vxm_log("[ASPECT] the game's aspect constants are not written: %s; tried again every frame\n", text);
}

// An offset in "/proc/self/mem" is a virtual address of this process, so the host pointer serves
// as the file position.
off_t host_offset(uint32_t va) { return off_t(uintptr_t(guest_ptr(va))); }

// Positional write through "/proc/self/mem": the constants may sit on a page
// that refuses plain stores, and a refused write then comes back as an error
// instead of a fault.
bool mem_write(uint32_t va, float value) {
  // The observer is told of the attempt, before it is known whether the write lands.
  note_write(va);
  const ssize_t n = pwrite(s.mem_fd, &value, 4, host_offset(va));
  if (n == 4) return true;
  if (n < 0) fail(FAIL_WRITE, "write at %08X: %s", va, strerror(errno));
  else fail(FAIL_WRITE, "write at %08X wrote %zd of 4 bytes", va, n);
  return false;
}

// Returns true only when both constants were written; callers keep the aspect pending otherwise.
// The game's own value must be read and accepted before anything is overwritten, since it is
// needed to go back to 4:3.
bool write_aspect(double aspect) {
  // Before the guest's memory is laid out there is no host address to form.
  if (!guest_memory()) return false;
  if (s.mem_fd == -2) {
    s.mem_fd = open("/proc/self/mem", O_RDWR | O_CLOEXEC);
    if (s.mem_fd < 0) fail(FAIL_OPEN, "cannot open /proc/self/mem: %s", strerror(errno));
  }
  if (s.mem_fd < 0) return false;
  if (s.kept == 0) {
    float value = 0;
    const ssize_t n = pread(s.mem_fd, &value, 4, host_offset(ASPECT_MAIN));
    if (n != 4) {
      fail(FAIL_READ, "read at %08X: %s", ASPECT_MAIN, n < 0 ? strerror(errno) : "short read");
      return false;
    }
    // Accepts 1.3333 and refuses 1.6. Written as a negated range so that a NaN, which fails both
    // comparisons, is refused too.
    if (!(value > 1.2f && value < 1.5f)) {
      fail(FAIL_KEPT, "the game's constant at %08X reads %.4f, not a 4:3 value", ASPECT_MAIN, double(value));
      return false;
    }
    s.kept = value;
  }
  // If this one lands and the main one is refused, the false result makes the next try write both
  // again.
  if (!mem_write(ASPECT_SECOND, float(aspect))) return false;
  // 4:3 is 1.3333 and so below 1.34: switching off restores the exact value the game had. With the
  // game's own widescreen the main constant stays at it for wide aspects too.
  const float main = aspect > 1.34 && !game_widescreen() ? float(aspect) : s.kept;
  if (!mem_write(ASPECT_MAIN, main)) return false;
  s.said = FAIL_NONE;
  return true;
}

bool flags_wide() {
  return (guest_read32(VIDEO_FLAGS) & VIDEO_FLAG_16_9) != 0 && (guest_read32(WIDE_STATE) & 1) != 0;
}
// Not the opposite of flags_wide: with only one of the two bits set both answer false, and the
// tick then writes the pair again.
bool flags_narrow() {
  return (guest_read32(VIDEO_FLAGS) & VIDEO_FLAG_16_9) == 0 && (guest_read32(WIDE_STATE) & 1) == 0;
}

// Changes one bit in each word and keeps the rest, so 0x13 becomes 0x03 when going narrow. Bit 0
// of xbox_XcVideoFlags must follow the guest's flags.
void set_flags(bool wide) {
  note_write(VIDEO_FLAGS);
  note_write(WIDE_STATE);
  const uint32_t flags = guest_read32(VIDEO_FLAGS), state = guest_read32(WIDE_STATE);
  guest_write32(VIDEO_FLAGS, wide ? flags | VIDEO_FLAG_16_9 : flags & ~VIDEO_FLAG_16_9);
  guest_write32(WIDE_STATE, wide ? state | 1u : state & ~1u);
  xbox_XcVideoFlags = (xbox_XcVideoFlags & ~1u) | (wide ? 1u : 0u);
}

// The age limit ends a movie whose player stops polling without reporting the end; a mark of 1000
// counts up to 1199.
bool movie_now() {
  const uint64_t mark = s.movie_mark.load(std::memory_order_relaxed);
  return mark != 0 && vxm_game_now_ms() - mark < MOVIE_MS;
}

// The settings change, on the guest thread.
void apply(int32_t on, double aspect) {
  if (!on) aspect = FOUR_THIRDS;
  // Stored before the write is tried, so the queries follow the new setting even when the
  // constants have to wait.
  s.aspect.store(aspect, std::memory_order_relaxed);
  s.pending = write_aspect(aspect) ? 0 : aspect;
  if (on) {
    s.on.store(1, std::memory_order_relaxed);
    s.mode = game_widescreen() ? 1 : 0;
    // A first guess only: the tick that called this goes on to work out the flags from movie, boot
    // and menu setting and corrects them.
    set_flags(game_widescreen() || !s.boot_over.load(std::memory_order_relaxed));
  } else {
    s.on.store(0, std::memory_order_relaxed);
    // Mode 0 with widescreen off makes the tick hold the flags at 4:3, rather than leave them
    // alone as -1 would.
    s.mode = 0;
    set_flags(false);
  }
  // Taken from the requested aspect, not from the constants, so it is current even while those are
  // pending: 1.7778 with a factor of 2.0 gives 3.5556.
  put_f32(ASPECT_DERIVED, float(aspect) * f32(ASPECT_FACTOR));
  if (aspect_log())
    vxm_log("[ASPECT] widescreen %d a %.4f: constants %.4f %.4f (pending %.4f), 977EF8 %.4f\n", on, aspect,
            double(f32(ASPECT_MAIN)), double(f32(ASPECT_SECOND)), s.pending, double(f32(ASPECT_DERIVED)));
}

void take_request() {
  // Taking and clearing in one step means that a request stored meanwhile is either taken now or
  // left for the next tick, never wiped.
  const uint64_t bits = s.request.exchange(0, std::memory_order_acq_rel);
  if (bits == 0) return;
  double value;
  std::memcpy(&value, &bits, sizeof value);
  // The sign carries the switch and the magnitude the ratio: -1.3333 is widescreen off.
  apply(value > 0 ? 1 : 0, std::fabs(value));
}

}  // namespace

// Works at once on the calling thread and touches neither the switch nor the flags. It changes
// words that are not atomic, so it must not run alongside the tick.
void vxm_game_set_aspect_constant(double ratio) {
  s.aspect.store(ratio, std::memory_order_relaxed);
  s.pending = write_aspect(ratio) ? 0 : ratio;
}

// Writes no guest memory and so may come before it is laid out. Setting the mode is what lets the
// tick start to manage the flags.
void vxm_game_aspect_init(int on) {
  s.on.store(on ? 1 : 0, std::memory_order_relaxed);
  s.mode = on && game_widescreen() ? 1 : 0;
}

void vxm_game_set_aspect(int32_t widescreen, double ratio) {
  // A wide aspect that is no width over height would wreck the projection.
  if (widescreen && !(ratio > 0 && std::isfinite(ratio))) {
    static LogBudget bad(1);
    if (bad.take()) vxm_log("[ASPECT] aspect %f ignored\n", ratio);
    return;
  }
  // Off is sent as a negative number because all-zero bits already mean that no request waits. The
  // check above keeps wide ratios positive for the same reason.
  const double value = widescreen ? ratio : -FOUR_THIRDS;
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  s.request.store(bits, std::memory_order_release);
}

void vxm_movie_playing(int32_t playing) {
  if (playing) {
    s.movie_mark.store(vxm_game_now_ms(), std::memory_order_relaxed);
    // A movie frame also ends the boot phase, so once the movie is over the menu rule applies.
    s.boot_over.store(1, std::memory_order_relaxed);
  } else {
    s.movie_mark.store(0, std::memory_order_relaxed);
  }
}

int32_t vxm_movie_active(void) { return movie_now() ? 1 : 0; }

void vxm_boot_over(void) { s.boot_over.store(1, std::memory_order_relaxed); }

void vxm_aspect_menu_running(void) {
  // Only a frame's first call goes on to tick; vxm_aspect_frame_end clears the mark for the next
  // frame.
  if (s.menu_running.load(std::memory_order_relaxed)) return;
  s.menu_running.store(1, std::memory_order_relaxed);
  vxm_aspect_tick();
}

void vxm_aspect_tick(void) {
  if (!guest_memory()) return;
  if (aspect_log() && s.ticks++ % TICK_LOG_EVERY == 0)
    vxm_log("[ASPECT] tick: constants %.4f %.4f 977EF8 %.4f flags %X\n", double(f32(ASPECT_MAIN)),
            double(f32(ASPECT_SECOND)), double(f32(ASPECT_DERIVED)), guest_read32(VIDEO_FLAGS));
  {
    // The section covers only the window follow and is closed before the guest words are written
    // below.
    VcpuHostSection section;
    vxm_shell_get()->aspect_follow_window();
  }
  // Comes after the follow, so a window change takes effect in this tick, and before the retry, so
  // a new aspect replaces an older pending one.
  take_request();
  if (s.pending != 0 && write_aspect(s.pending)) s.pending = 0;
  if (s.mode < 0) return;
  const bool movie = movie_now();
  const bool boot_over = s.boot_over.load(std::memory_order_relaxed) != 0;
  // In mode 0 with widescreen on, the flags go narrow only when the boot is over, no movie plays
  // and VXM_MENUS_43 is set; without that variable they stay wide.
  bool wide = false;
  if (s.mode == 1) wide = true;
  else if (s.on.load(std::memory_order_relaxed)) wide = movie || !boot_over || !menus_43();
  // Nothing is written when the flags already agree, while a half-set pair falls through and is
  // repaired.
  if (wide ? flags_wide() : flags_narrow()) return;
  set_flags(wide);
  if (wide && vxm_env_set("VXM_MENU_MODE_LOG"))
    vxm_log("[MENUMODE] wide: menu %d 2d %d movie %d boot %d\n", int(s.menu_running.load()), s.last_2d.load(),
            movie ? 1 : 0, boot_over ? 0 : 1);
  if (aspect_log() && s.flag_changes++ % 60 == 0)
    vxm_log("[ASPECT] flags set to %d (%u times)\n", wide ? 1 : 0, s.flag_changes);
}

void vxm_aspect_frame_end(void) {
  // The menu mark moves to the last frame before it is cleared; the other order would lose it.
  s.menu_last.store(s.menu_running.load(std::memory_order_relaxed), std::memory_order_relaxed);
  s.menu_running.store(0, std::memory_order_relaxed);
  int32_t two_d;
  // The address is tested first because a weak symbol that is not linked in has a null address and
  // must not be read.
  if (&vxm_render_threaded && vxm_render_threaded) {
    two_d = __atomic_load_n(&vxm_frame_done_2d, __ATOMIC_RELAXED) != 0;
  } else {
    // 5 draws with 2 in 3D make a 2D frame; 50 with 30 in 3D do not, and neither does an empty
    // frame.
    two_d = __atomic_load_n(&vxm_frame_draws, __ATOMIC_RELAXED) > 0 &&
            __atomic_load_n(&vxm_frame_3d_draws, __ATOMIC_RELAXED) < 30 &&
            __atomic_load_n(&vxm_hud_in_play, __ATOMIC_RELAXED) == 0;
  }
  s.last_2d.store(two_d, std::memory_order_relaxed);
  // Cleared only after the test above has used it, so that the next frame starts without a HUD.
  __atomic_store_n(&vxm_hud_in_play, 0, __ATOMIC_RELAXED);
}

// ---- Queries (any thread) ------------------------------------------------------------

int32_t vxm_2d_stretched(void) {
  if (!s.on.load(std::memory_order_relaxed) || !guest_memory()) return 0;
  // Reads the guest's own bit, so during menus shown in 4:3 the answer is 0 although widescreen is
  // on.
  return int32_t(guest_read32(WIDE_STATE) & 1);
}

int32_t vxm_2d_screen(void) {
  return s.on.load(std::memory_order_relaxed) &&
         (s.menu_running.load(std::memory_order_relaxed) || s.menu_last.load(std::memory_order_relaxed) ||
          s.last_2d.load(std::memory_order_relaxed));
}

int32_t vxm_2d_screen_frame(int32_t draws_3d) {
  if (!s.on.load(std::memory_order_relaxed)) return 0;
  if (s.menu_running.load(std::memory_order_relaxed)) return 1;
  const bool before = s.last_2d.load(std::memory_order_relaxed) || s.menu_last.load(std::memory_order_relaxed);
  // For a frame still being drawn: it is taken as 2D if the last one was, until the HUD appears or
  // the 3D draws passed in reach 30.
  return before && __atomic_load_n(&vxm_hud_in_play, __ATOMIC_RELAXED) == 0 && draws_3d < 30;
}

int32_t vxm_2d_screen_flags(void) {
  if (!s.on.load(std::memory_order_relaxed)) return 0;
  // Bit 0 is a menu in this frame, bit 1 a 2D screen or menu in the last one, bit 2 the HUD drawn
  // so far in this one.
  int32_t flags = s.menu_running.load(std::memory_order_relaxed) ? 1 : 0;
  if (s.last_2d.load(std::memory_order_relaxed) || s.menu_last.load(std::memory_order_relaxed)) flags |= 2;
  if (__atomic_load_n(&vxm_hud_in_play, __ATOMIC_RELAXED)) flags |= 4;
  return flags;
}

float vxm_aspect_21_9(void) {
  const double a = s.aspect.load(std::memory_order_relaxed);
  // The limits are exclusive: 2.4 is returned as it is, 2.42 gives 64/27, about 2.3704.
  return float(a > 1.99 && a < 2.42 ? a : WIDE_21_9_DEFAULT);
}

float vxm_hud_shape(void) {
  if (env(s.env_stretch, "VXM_HUD_STRETCH")) return 1.0f;
  // The factors are 4:3 divided by the aspect: 1.3333 / 1.7778 = 0.75 and 1.3333 / 1.6 = 0.8333.
  // Setting 3 covers several widths and so uses the actual aspect, with 0.5625 for 64/27 when that
  // is out of range.
  switch (game::setting(SETTING_ASPECT)) {
    case 1: return 0.75f;
    case 2: return 0.8333333f;
    case 3: {
      const double a = s.aspect.load(std::memory_order_relaxed);
      return a > 1.99 && a < 2.42 ? float(FOUR_THIRDS / a) : 0.5625f;
    }
    case 4: return 0.375f;
    default: return 1.0f;
  }
}

// ---- Field of view --------------------------------------------------------------------

extern "C" void kept_0003FA50(void);

// Aspects narrower than 16:9 keep 16:9's horizontal view by widening the
// vertical one; 16:9 and wider, and 4:3, are left as the game sets them.
extern "C" void sub_0003FA50(void) {
  RECOMP_ENTRY(0x0003FA50);
  // Has to run first: its result in eax decides whether there is a view to widen, and the angle is
  // read after it.
  kept_0003FA50();
  const double a = s.aspect.load(std::memory_order_relaxed);
  // The lower limit of 1.34 leaves 4:3 out, as 1.3333 is below it.
  if (g_regs.eax != 1 || !s.on.load(std::memory_order_relaxed) || !(a > 1.34 && a < FOV_WIDEST)) return;
  const double f = f32(VIEW_FOV);
  // Scales the tangent of the half angle, not the angle. At an aspect of 1.5 an angle of 1.0 gives
  // 0.5463 x 1.1852 = 0.6475, and so about 1.149.
  put_f32(VIEW_FOV, float(2.0 * std::atan(std::tan(f / 2.0) * SIXTEEN_NINTHS / a)));
}

// ---- Tests --------------------------------------------------------------------------

void vxm_aspect_write_observer_for_tests(void (*observer)(uint32_t va)) { s_write_observer = observer; }

double vxm_aspect_pending_for_tests(void) { return s.pending; }

// Resets this module's state but not guest memory or the write observer. As the kept value is
// forgotten, the main constant must hold 4:3 again before the next write can succeed.
void vxm_aspect_reset_for_tests(void) {
  if (s.mem_fd >= 0) close(s.mem_fd);
  s.aspect.store(FOUR_THIRDS);
  s.pending = 0;
  s.kept = 0;
  s.on.store(0);
  s.mode = -1;
  s.movie_mark.store(0);
  s.boot_over.store(0);
  s.menu_running.store(0);
  s.menu_last.store(0);
  s.last_2d.store(0);
  s.mem_fd = -2;
  s.env_log = s.env_stretch = s.env_game_wide = s.env_menus_43 = -1;
  s.ticks = s.flag_changes = 0;
  s.said = FAIL_NONE;
  s.request.store(0);
  vxm_hud_in_play = 0;
}
