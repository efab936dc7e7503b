// The costume confirmation's voice line: read from the game's voice bank on
// a short-lived thread of its own, so the guest never waits for the file,
// decoded from the console's ADPCM and handed to the host mixer.
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "devices/audio/audio.h"
#include "game/integration/files_private.h"
#include "game/integration/game.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace {

constexpr uint32_t VOICE_VOLUME = 0x0044D460;    // u32, 0 to 100
constexpr uint32_t VOICE_LANGUAGE = 0x00DB9413;  // non-zero: the banks without "_j"
constexpr uint32_t FORMAT_ADPCM = 0x0069;
constexpr uint32_t RECORD_HEADER = 48;
constexpr uint32_t BLOCK_BYTES = 36;
constexpr uint32_t BLOCK_SAMPLES = 64;  // the header's and 63 codes': the 64th code is not used
constexpr uint32_t MIN_RATE = 4000, MAX_RATE = 96000;

struct Line {
  const char* archive;
  const char* member;    // language byte non-zero
  const char* member_j;  // language byte zero
  uint32_t line, line_j;
};
constexpr Line kMainCharacter = {"cmn.afs", "kesh.wva", "kesh_j.wva", 71, 76};
constexpr Line kBoss = {"chr_vorrak.afs", "vorrak.wva", "vorrak_j.wva", 32, 46};

struct State {
  int32_t quiet = -1;  // VXM_QUIET_CONFIRM, read once
  vxm_voice_sink sink = nullptr;
  std::atomic<int32_t> running{0};
};
State s;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// Plays line `line` of a bank; a malformed bank plays nothing and says
// nothing. Every bound is taken in 64 bits: the bank is the user's file.
void play_line(const uint8_t* bank, uint32_t size, uint32_t line, float volume) {
  if (size < 8) return;
  if (8 + 4 * uint64_t(line) > size || line >= le32(bank)) return;
  const uint64_t record = le32(bank + 4 + 4 * uint64_t(line)) & 0x7FFFFFFFu;
  if (record + RECORD_HEADER > size) return;
  const uint8_t* r = bank + record;
  const uint32_t length = le32(r), rate = le32(r + 8);
  if (le16(r + 4) != FORMAT_ADPCM || le16(r + 6) != 1 || rate < MIN_RATE || rate > MAX_RATE) return;
  if (record + RECORD_HEADER + length > size) return;
  const uint32_t blocks = length / BLOCK_BYTES;
  // One more sample than needed: a line of no blocks still has a buffer.
  int16_t* samples = static_cast<int16_t*>(malloc((size_t(blocks) * BLOCK_SAMPLES + 1) * sizeof(int16_t)));
  if (!samples) return;
  int16_t decoded[2][65];
  for (uint32_t b = 0; b < blocks; ++b) {
    apu_adpcm_decode_block(r + RECORD_HEADER + size_t(b) * BLOCK_BYTES, 1, decoded);
    memcpy(samples + size_t(b) * BLOCK_SAMPLES, decoded[0], BLOCK_SAMPLES * sizeof(int16_t));
  }
  (s.sink ? s.sink : dsound_hle_play_pcm)(samples, blocks * BLOCK_SAMPLES, rate, volume);
  free(samples);
}

}  // namespace

void* vxm_voice_thread(void* request) {
  vxm_voice_request* q = static_cast<vxm_voice_request*>(request);
  uint32_t size = 0;
  int32_t status = VXM_AFS_OK;
  uint8_t* bank = vxm_afs_read(VXM_AFS_VOICE, q->archive, q->member, &size, &status);
  if (bank) play_line(bank, size, q->line, q->volume);
  else if (status == VXM_AFS_NOT_FOUND) vxm_log("[COSTUME] voice line not found (%s/%s)\n", q->archive, q->member);
  free(bank);
  free(q);
  return nullptr;
}

namespace {

void* voice_main(void* request) {
  pthread_setname_np(pthread_self(), "costume-voice");
  vxm_voice_thread(request);
  s.running.fetch_sub(1);
  return nullptr;
}

}  // namespace

int32_t vxm_costume_voice(int32_t cursed) {
  if (s.quiet < 0) s.quiet = vxm_env_on("VXM_QUIET_CONFIRM") ? 1 : 0;
  if (s.quiet) return 0;
  const uint32_t v = guest_read32(VOICE_VOLUME);
  if (v == 0) return 0;
  const Line& line = cursed ? kBoss : kMainCharacter;
  const bool own_language = guest_read8(VOICE_LANGUAGE) != 0;
  vxm_voice_request* q = static_cast<vxm_voice_request*>(malloc(sizeof(vxm_voice_request)));
  if (!q) return 0;
  *q = {line.archive, own_language ? line.member : line.member_j, own_language ? line.line : line.line_j,
        float(v < 100 ? v : 100) * 0.5f / 100.0f};
  s.running.fetch_add(1);
  // Thread creation takes the C library's locks.
  VcpuHostSection section;
  pthread_t thread;
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc == 0) {
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    rc = pthread_create(&thread, &attr, voice_main, q);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    s.running.fetch_sub(1);
    free(q);
    return 0;
  }
  return 1;
}

void vxm_voice_sink_for_tests(vxm_voice_sink sink) { s.sink = sink; }

void vxm_voice_reset_for_tests(void) { s.quiet = -1; }

int32_t vxm_voice_threads_running(void) { return s.running.load(); }
