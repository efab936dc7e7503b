// Shared inside the game-integration library: the game folder the HUD's
// reader uses, and the costume voice lines' request and thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace game {

enum : size_t { GAME_DIR_BYTES = 4096 };
// The HUD's and the quick menu's copies of the game folder; empty when there
// is none.
const char* hud_game_dir();
const char* quick_game_dir();

}  // namespace game

extern "C" {

// The costume confirmation's voice line: the boss's (cursed) or the main
// character's. Guest thread; reads the voice volume and language from guest
// memory and hands the line to a detached thread. 1 when a thread started.
int32_t vxm_costume_voice(int32_t cursed);

// What the voice thread plays; archive and member are static texts.
struct vxm_voice_request {
  const char* archive;
  const char* member;
  uint32_t line;
  float volume;
};
// The voice thread's body: plays the line and frees the request (malloc'd).
void* vxm_voice_thread(void* request);

// Test-only: where lines go instead of dsound_hle_play_pcm (null restores
// it); forget the cached switch; voice threads still running.
typedef void (*vxm_voice_sink)(const int16_t* samples, uint32_t count, uint32_t rate, float volume);
void vxm_voice_sink_for_tests(vxm_voice_sink sink);
void vxm_voice_reset_for_tests(void);
int32_t vxm_voice_threads_running(void);

}  // extern "C"
