// Camera options: whether the first-person view is on show (for the input
// mapping's inversion and the renderer's bow crosshair), the faster stick
// turn above 100 % mouse sensitivity, and the stick mode after loading. The
// three steps the game's camera routines take at their changed points are
// host functions here.
#include <atomic>

#include "game/integration/game.h"
#include "game/integration/game_private.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t STICK_MODE = 0x00DB9ACC;  // u8: 0 first-person look
constexpr uint32_t PLAYER_SLOT = 0x004B7640;  // u8, valid below 32
constexpr uint32_t EQUIPPED_PROJECTILE = 0x0058A572;  // u16 + slot x 0x210
constexpr uint32_t SLOT_BYTES = 0x210;
constexpr uint32_t SLOTS = 32;
constexpr int32_t SETTING_SHOW_HUD = 24;
constexpr int32_t SETTING_BOW_CROSSHAIR = 44;

// The counter and the mark are read from the input and render threads.
struct CameraState {
  std::atomic<uint32_t> counter{0};
  std::atomic<int32_t> mark{-9};  // no frame counts before the look routine runs
  int32_t log = -1;
  int32_t logged_view = -1, logged_mode = -1;
};
CameraState s;

// Frames since the look routine last ran: 0 this frame, 1 the one before.
int64_t since_look() {
  return int64_t(s.counter.load(std::memory_order_relaxed)) - int64_t(s.mark.load(std::memory_order_relaxed));
}

}  // namespace

void vxm_camera_frame(void) {
  const uint32_t frame = s.counter.fetch_add(1, std::memory_order_relaxed) + 1;
  if (s.log < 0) s.log = vxm_env_set("VXM_CAMERA_LOG") ? 1 : 0;
  if (!s.log || g_xbox_mem_offset == 0) return;
  const int32_t view = vxm_camera_first_person();
  const int32_t mode = guest_read8(STICK_MODE);
  if (view == s.logged_view && mode == s.logged_mode) return;
  s.logged_view = view;
  s.logged_mode = mode;
  vxm_log("[CAMERA] frame %u: stick mode %d (%s), first-person view %s\n", frame, mode,
          mode == 0 ? "first-person look" : "third-person camera", view ? "yes" : "no");
}

int32_t vxm_camera_first_person(void) {
  if (g_xbox_mem_offset != 0 && guest_read8(STICK_MODE) == 0) return 1;
  return since_look() < 2 ? 1 : 0;
}

int32_t vxm_bow_aiming(void) {
  if (g_xbox_mem_offset == 0 || !game::setting(SETTING_BOW_CROSSHAIR) || !game::setting(SETTING_SHOW_HUD))
    return 0;
  const int64_t since = since_look();
  if (since != 0 && since != 1) return 0;
  const uint8_t slot = guest_read8(PLAYER_SLOT);
  if (slot >= SLOTS) return 0;
  switch (guest_read16(EQUIPPED_PROJECTILE + slot * SLOT_BYTES)) {
    case 0x027:
    case 0x029:
    case 0x08D:
    case 0x0E2: return 1;
    case 0x0F8: return 2;
    default: return 0;
  }
}

void vxm_camera_look_ran(void) {
  s.mark.store(int32_t(s.counter.load(std::memory_order_relaxed)), std::memory_order_relaxed);
}

float vxm_camera_boost_step(float step) {
  VcpuHostSection section;
  return step * vxm_shell_get()->bind_camera_boost();
}

uint8_t vxm_camera_start_mode(void) {
  VcpuHostSection section;
  return vxm_shell_get()->bind_third_person_start() ? 1 : 0;
}

void vxm_camera_reset_for_tests(void) {
  s.counter.store(0);
  s.mark.store(-9);
  s.log = -1;
  s.logged_view = s.logged_mode = -1;
}
