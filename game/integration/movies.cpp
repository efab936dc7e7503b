// Intro skipping: the two intro movies dropped at once with skip_intro, any
// movie ended by Start with skip_any_cutscene (once Start has been seen up
// since the movie opened), the movie mark of the widescreen logic, and one
// call of the game's volume function corrected to its unit.
#include <strings.h>

#include <atomic>
#include <cstring>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

extern "C" void kept_00344BE0(void);
extern "C" void kept_00331FD0(void);

namespace {

constexpr uint32_t MOVIE_OPEN = 0x00;     // u32, 1 = open
constexpr uint32_t MOVIE_STATUS = 0x04;   // u32
constexpr uint32_t MOVIE_DECODER = 0x3C;  // u32 handle
constexpr uint32_t MOVIE_OBJECT_BYTES = 0x40;
constexpr uint32_t STATUS_DECODING = 2;
constexpr uint32_t STATUS_FINISHED = 3;
constexpr uint32_t STATUS_ERROR = 4;
constexpr uint32_t DECODER_STEP = 0x0034E4B0;
// Return address of the decoder step's call inside the status routine: a
// stand-in value until the translated routine gives the real one.
constexpr uint32_t RET_DECODER_STEP = 0x00344C47;
constexpr uint32_t VOLUME_CALL_RET = 0x0031D870;  // the one call in hundredths
constexpr int32_t SETTING_SKIP_ANY = 34;

// Written on the file-read thread and the guest thread: single words.
struct MovieState {
  std::atomic<int32_t> skip_intro{0};
  std::atomic<int32_t> skip_this{0};
  std::atomic<uint8_t> released{0};
};
MovieState s;

bool is_intro(const char* name) {
  return strcasecmp(name, "2_VI_WIDE_B.sfd") == 0 || strcasecmp(name, "4_VI_STD_B.sfd") == 0;
}

bool separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

void vxm_skip_intro(int on) { s.skip_intro.store(on ? 1 : 0, std::memory_order_relaxed); }

void vxm_movie_read(const char* host_path) {
  if (!host_path) return;
  const char* last = nullptr;
  const char* before = nullptr;
  for (const char* p = host_path; *p; ++p) {
    if (!separator(*p)) continue;
    before = last;
    last = p;
  }
  if (!last || !before) return;
  const char* name = last + 1;
  if (last - before - 1 != 5 || strncasecmp(before + 1, "movie", 5) != 0 || !strstr(name, ".sfd")) return;
  s.released.store(0, std::memory_order_relaxed);
  s.skip_this.store(s.skip_intro.load(std::memory_order_relaxed) && is_intro(name) ? 1 : 0,
                    std::memory_order_relaxed);
}

// The movie status the game polls every frame (one stack argument, the
// caller removes it).
extern "C" void sub_00344BE0(void) {
  RECOMP_ENTRY(0x00344BE0);
  const uint32_t object = guest_read32(g_regs.esp + 4);
  // An object the guest cannot hold whole goes the game's way as well.
  if (object == 0 || !xbox_guest_fits(object, MOVIE_OBJECT_BYTES) || guest_read32(object + MOVIE_OPEN) != 1)
    return kept_00344BE0();
  const uint32_t status = guest_read32(object + MOVIE_STATUS);
  vxm_movie_playing(status == 1 || status == STATUS_DECODING ? 1 : 0);
  g_regs.eax = status;
  if (status != STATUS_DECODING) RECOMP_RET(0);
  if (!s.skip_this.load(std::memory_order_relaxed) && game::setting(SETTING_SKIP_ANY)) {
    int32_t down;
    {
      VcpuHostSection section;
      down = vxm_shell_get()->skip_button();
    }
    if (!down) s.released.store(1, std::memory_order_relaxed);
    else if (s.released.load(std::memory_order_relaxed)) s.skip_this.store(1, std::memory_order_relaxed);
  }
  if (s.skip_this.load(std::memory_order_relaxed)) {
    g_regs.eax = STATUS_FINISHED;
    RECOMP_RET(0);
  }
  // The step's argument convention is not known for certain: esp is put
  // back whichever side removes the argument.
  const uint32_t esp = g_regs.esp;
  recomp_push32(guest_read32(object + MOVIE_DECODER));
  recomp_icall(DECODER_STEP, RET_DECODER_STEP);
  g_regs.esp = esp;
  const int32_t r = int32_t(g_regs.eax);
  g_regs.eax = r == 4 || r == 6 ? STATUS_DECODING : (r < 0 ? STATUS_ERROR : 1);
  RECOMP_RET(0);
}

// The game's volume function takes tenths of a decibel; one caller passes
// hundredths.
extern "C" void sub_00331FD0(void) {
  RECOMP_ENTRY(0x00331FD0);
  if (guest_read32(g_regs.esp) == VOLUME_CALL_RET) {
    const uint32_t at = g_regs.esp + 12;
    guest_write32(at, uint32_t(int32_t(guest_read32(at)) / 10));
  }
  kept_00331FD0();
}

void vxm_movies_reset_for_tests(void) {
  s.skip_intro.store(0);
  s.skip_this.store(0);
  s.released.store(0);
}
