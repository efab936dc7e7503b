// The intro handling: the picture is blanked at start and unblanked by a
// 15-second timer, unless the game's first read of its demo archive comes
// first; from then on Start is pressed for the player while the picture
// stays blank, so that the opening screens pass unseen, until the game reads
// another file.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "app/startup.h"
#include "devices/usb/usb.h"
#include "game/integration/game.h"
#include "nv2a/vulkan/nv2a_vk.h"

namespace {

constexpr int64_t DEMO_OFFSET = 0x151000;  // the read that follows the opening screens
constexpr int START_PRESSES = 37;

// Written by the read hook on whatever guest thread reads, read by the two
// intro threads; each word only moves forward.
struct IntroState {
  std::atomic<int32_t> presses_started{0};
  std::atomic<int32_t> other_file_seen{0};
  std::atomic<int32_t> demo_reads{0};
};
IntroState s_intro;

void sleep_ms(uint32_t ms) { usleep(ms * 1000); }

const char* base_name(const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  return name;
}

void* run_detached(void* fn) {
  reinterpret_cast<void (*)(void)>(fn)();
  return nullptr;
}

}  // namespace

int32_t vxm_start_detached(void (*fn)(void)) {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, run_detached, reinterpret_cast<void*>(fn)) != 0) return -1;
  pthread_detach(thread);
  return 0;
}

void vxm_unblank_timer(void) {
  usleep(15000000);
  if (!s_intro.presses_started.load()) nv2a_present_set_blank(0);
}

void vxm_intro_read_hook(const char* path, int64_t offset, uint32_t) {
  if (!path) return;
  vxm_movie_read(path);
  const char* name = base_name(path);
  if (!s_intro.presses_started.load()) {
    if (strcmp(name, "demo.afs") != 0 || offset != DEMO_OFFSET) return;
    if (s_intro.demo_reads.fetch_add(1) != 0) return;
    s_intro.presses_started.store(1);
    nv2a_present_set_blank(1);
    vxm_start_detached(vxm_start_press_thread);
    return;
  }
  if (strcmp(name, "bgm.afs") != 0 && strcmp(name, "sse.afs") != 0 && strcmp(name, "demo.afs") != 0)
    s_intro.other_file_seen.store(1);
}

// The pad model and the pause tab change the same word: atomic OR and AND only.
void vxm_start_press_thread(void) {
  std::atomic_ref<uint8_t> inject(usb_gamepad_inject);
  sleep_ms(500);
  for (int i = 0; i < START_PRESSES; ++i) {
    if (i > 0) sleep_ms(400);
    if (s_intro.other_file_seen.load()) break;
    inject.fetch_or(0x10);
    sleep_ms(150);
    inject.fetch_and(static_cast<uint8_t>(~0x10));
  }
  sleep_ms(300);
  nv2a_present_set_blank(0);
}

void vxm_intro_reset_for_tests(void) {
  s_intro.presses_started.store(0);
  s_intro.other_file_seen.store(0);
  s_intro.demo_reads.store(0);
}
