// The audio unit's voice processor: 128-byte voice descriptors in guest
// memory linked into three lists, written through front-end methods and
// played 32 samples at a time into 32 mix bins.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <xmmintrin.h>
#include <vector>

#include "devices/audio/apu_private.h"
#include "devices/audio/audio.h"
#include "runtime/log.h"
#include "runtime/sig_text.h"
#include "runtime/vcpu.h"

namespace {

// Byte offsets into a 128-byte voice descriptor. Several words are shared: V_NEXT holds the list
// link in its low half and the pitch in its high half, V_OFFSET and V_END hold a 24-bit sample
// position under an 8-bit envelope level, and V_STATE mixes flags with both envelope states.
// Partial updates therefore go through vmask.
enum : uint32_t {
  V_BINS = 0, V_FORMAT = 4, V_AMP_A = 8, V_AMP_B = 12, V_FLT_A = 16, V_FLT_B = 20, V_FLT_REL = 24, V_HRTF = 28,
  V_BASE = 32, V_LOOP = 36, V_COUNTERS = 52, V_STATE = 84, V_OFFSET = 88, V_END = 92, V_VOL = 96,
  V_AMP_REL = 108, V_COEF = 116, V_NEXT = 124,
};
constexpr uint32_t kActive = 1u << 21, kPaused = 1u << 18, kFetched = 1u << 20;
// Ends a voice list when found as a link, and as an HRTF entry number means the voice has none.
constexpr uint16_t kEnd = 0xFFFF;
// Each list owns three registers in a row: the top at this offset, then the current voice at +4
// and the next voice at +8, which the frame walk fills in.
constexpr uint32_t kListTop[3] = {0x2054, 0x2060, 0x206C};

// Does no range check, so the voice number must have passed voice_ok or an equal test before any
// of the accessors below is used.
uint8_t* voice_ptr(MCPXAPUState* s, uint32_t v) { return mcpx_apu_phys(s, reg(s, APU_VOICE_ARRAY) + v * 128); }
uint32_t vget(MCPXAPUState* s, uint32_t v, uint32_t off) {
  uint32_t x;
  memcpy(&x, voice_ptr(s, v) + off, 4);
  return x;
}
void vset(MCPXAPUState* s, uint32_t v, uint32_t off, uint32_t x) { memcpy(voice_ptr(s, v) + off, &x, 4); }
// The new bits must already sit in their final position; bits of x outside the mask are dropped. A
// plain read and write, not an atomic one.
void vmask(MCPXAPUState* s, uint32_t v, uint32_t off, uint32_t mask, uint32_t x) {
  vset(s, v, off, (vget(s, v, off) & ~mask) | (x & mask));
}
uint32_t phys32(MCPXAPUState* s, uint32_t a) {
  uint32_t x;
  memcpy(&x, mcpx_apu_phys(s, a), 4);
  return x;
}
void phys_set32(MCPXAPUState* s, uint32_t a, uint32_t x) { memcpy(mcpx_apu_phys(s, a), &x, 4); }

// The positional mode of the settings; it may come before the unit starts.
std::atomic<bool> s_hrtf_on{false}, s_clear_mode{false};

LogBudget s_bad_voice(4), s_bad_list(4), s_unknown_env(8);

// Methods arrive from the guest's fault handler: text through write(2).
bool voice_ok(uint32_t v, const char* what) {
  if (v < APU_VOICES) return true;
  if (s_bad_voice.take()) SigText(2).str("[APU] ").str(what).str(" names voice ").dec(v).str(" (only 256 exist); ignored\n");
  return false;
}

// Forgets playback history so a restarted voice does not begin with old samples. The stream goes
// back to its first list and segment, but base and count stay, so segment lists given before the
// voice starts remain in force.
void clear_voice_state(MCPXAPUState* s, uint32_t v) {
  s->vp.resampler[v] = ApuResampler{};
  s->vp.stream[v].list = s->vp.stream[v].index = 0;
  if (v < APU_HRTF_VOICES) {
    memset(s->vp.filter_low[v], 0, sizeof s->vp.filter_low[v]);
    memset(s->vp.filter_band[v], 0, sizeof s->vp.filter_band[v]);
  }
}

// The times are 12-bit fields. The top byte of V_AMP_A is left out here because prepare_voice
// reads it as the signed depth of pitch modulation.
ApuEnvelopeTimes amp_times(MCPXAPUState* s, uint32_t v) {
  const uint32_t a = vget(s, v, V_AMP_A), b = vget(s, v, V_AMP_B);
  return {(a >> 12) & 0xFFF, a & 0xFFF, (b >> 12) & 0xFFF, b & 0xFFF, b >> 24, vget(s, v, V_AMP_REL) & 0xFFF};
}
ApuEnvelopeTimes filter_times(MCPXAPUState* s, uint32_t v) {
  const uint32_t a = vget(s, v, V_FLT_A), b = vget(s, v, V_FLT_B);
  return {(a >> 12) & 0xFFF, a & 0xFFF, (b >> 12) & 0xFFF, b & 0xFFF, b >> 24, vget(s, v, V_FLT_REL) & 0xFFF};
}

// Times count in units of 16 envelope steps: a delay of 3 gives 48 silent steps. The largest
// 12-bit time gives 4095 * 16 = 65520, which still fits the 16-bit counter. Attack starts from 0
// because it counts up.
uint32_t start_counter(uint32_t state, const ApuEnvelopeTimes& t) {
  return state == 1 ? t.delay * 16 : state == 3 ? t.hold * 16 : 0;
}

// The value carries the voice in its low 16 bits, the filter envelope's first state in bits 24 to
// 27 and the amplitude envelope's in bits 28 to 31. The antecedent method must have come first,
// since it decides where the voice is linked. The caller holds the unit's lock.
void voice_on(MCPXAPUState* s, uint32_t value) {
  const uint32_t n = value & 0xFFFF;
  if (!voice_ok(n, "voice on")) return;
  ApuVoiceProcessor& vp = s->vp;
  clear_voice_state(s, n);
  const bool was_locked = vp.locked[n];
  // The lock flag covers the rewrite of the descriptor and is put back at the end, so a voice the
  // guest had locked itself stays locked.
  vp.locked[n] = 1;
  const uint32_t ant = vp.antecedent, which = (ant >> 16) & 3;
  // A selector of 1 to 3 pushes the voice on top of that list; 0 inserts it behind the voice named
  // in the low half.
  if (which) {
    // The new voice takes over the old link before the top is overwritten, or the rest of the list
    // would be lost. With 5 on top and 9 starting, 9 links to 5 and then the top becomes 9.
    vmask(s, n, V_NEXT, 0xFFFF, reg(s, kListTop[which - 1]));
    set_reg(s, kListTop[which - 1], n);
  } else if (voice_ok(ant & 0xFFFF, "antecedent")) {
    // Same order as above: copy the antecedent's link first, then point the antecedent at the new
    // voice.
    vmask(s, n, V_NEXT, 0xFFFF, vget(s, ant & 0xFFFF, V_NEXT));
    vmask(s, ant & 0xFFFF, V_NEXT, 0xFFFF, n);
  }
  vmask(s, n, V_OFFSET, 0xFFFFFF, 0);
  const uint32_t amp_state = value >> 28, flt_state = (value >> 24) & 15;
  // Amplitude counter in the low half, filter counter in the high half. An amplitude delay of 3
  // and a filter hold of 2 give 48 and 32, stored as 0x00200030.
  const uint32_t counters =
      (start_counter(amp_state, amp_times(s, n)) & 0xFFFF) | start_counter(flt_state, filter_times(s, n)) << 16;
  vset(s, n, V_COUNTERS, counters);
  vmask(s, n, V_STATE, 0xFF000000u, amp_state << 28 | flt_state << 24);
  vmask(s, n, V_STATE, kActive, kActive);
  if (!was_locked) vp.locked[n] = 0;
}

// Starts the fade of both envelopes by setting state 6 and a full release counter. The levels stay
// as they are because the fade scales down from them, and the voice stays active until
// prepare_voice sees the amplitude envelope reach state 7.
void release(MCPXAPUState* s, uint32_t n) {
  if (!voice_ok(n, "release")) return;
  const bool was_locked = s->vp.locked[n];
  s->vp.locked[n] = 1;
  const uint32_t counters = ((vget(s, n, V_AMP_REL) & 0xFFF) * 16) | ((vget(s, n, V_FLT_REL) & 0xFFF) * 16) << 16;
  vset(s, n, V_COUNTERS, counters);
  vmask(s, n, V_STATE, 0xFF000000u, 6u << 28 | 6u << 24);
  if (!was_locked) s->vp.locked[n] = 0;
}

// Marks a 16-byte notifier record and raises the interrupt. Each voice has four records, after 32
// bytes at the front: voice 3 with list 1 lands at (1 + 12) * 16 + 32 = 240 bytes past the
// notifier base.
void notify(MCPXAPUState* s, uint32_t voice, uint32_t list) {
  const uint32_t at = reg(s, APU_FE_NOTIFIER) + (list + voice * 4) * 16 + 32;
  uint8_t* p = mcpx_apu_phys(s, at);
  p[14] = p[15] = 1;
  s->regs[APU_INT_STATUS].fetch_or(0x60);
  s->irq_pending = 1;
}

// Sets new targets only; hrtf_voice moves the working taps towards them sample by sample, so a
// change of position makes no jump. Voices beyond the HRTF range and entries outside the table
// leave the old targets in place.
void hrtf_load(MCPXAPUState* s, uint32_t v, uint32_t entry) {
  if (v >= APU_HRTF_VOICES || entry == kEnd || entry >= 128) return;
  const float* e = s->vp.hrtf_entries[entry];
  ApuHrtfVoice& h = s->vp.hrtf[v];
  float sum = 0;
  for (int k = 0; k < 62; ++k) sum += std::fabs(e[k]);
  // Scales both ears by one factor so the absolute values of the 62 taps add up to 2, which keeps
  // the level difference between the ears. An all-zero entry keeps a factor of 1 instead of
  // dividing by zero.
  const float g = sum > 0 ? 2 / sum : 1;
  for (int k = 0; k < 31; ++k) h.target[0][k] = e[k] * g, h.target[1][k] = e[31 + k] * g;
  // The limit matches the 73-sample history in hrtf_voice: a delay of 42 plus the last of the 31
  // loaded taps reaches 42 + 30 = 72 samples back, the oldest one kept.
  h.target_delay = audio::clampf(e[62], -42, 42);
  // Without this the easing step would be skipped and the new targets would never be reached.
  h.settled = false;
}

// Bit 7 is the sign and the low seven bits are the size, not two's complement: 0xC0 gives -64 /
// 128 = -0.5.
float sign_magnitude(uint32_t byte) { return ((byte & 0x80) ? -float(byte & 127) : float(byte & 127)) / 128.0f; }

// ---- Decoding ----------------------------------------------------------------------

float sample_value(const uint8_t* p, uint32_t size) {
  // Each case scales to the range -1 to just under 1. Eight-bit samples are unsigned with silence
  // at 128; the others are signed and little-endian.
  switch (size) {
    case 0: return (p[0] - 128) / 128.0f;
    case 1: return int16_t(p[0] | p[1] << 8) / 32768.0f;
    case 2: {
      uint32_t w;
      memcpy(&w, p, 4);
      // The 24-bit sample sits in the low three bytes. Shifting it up by 8 drops the fourth byte
      // and brings the sample's sign bit to the top of the word.
      return float(int32_t(w << 8)) / 2147483648.0f;
    }
    default: {
      int32_t w;
      memcpy(&w, p, 4);
      return float(w) / 2147483648.0f;
    }
  }
}

// The container sets the distance between samples, while the separate size field sets how they are
// read. Container 2 never gets this far, since decode_chunk treats it as ADPCM.
uint32_t container_bytes(uint32_t container) { return container == 0 ? 1 : container == 1 ? 2 : 4; }

uint8_t* sg_address(MCPXAPUState* s, uint32_t address) {
  // Table entries are 8 bytes with the page address in the first word. Address 0x3456 reads the
  // entry at byte 24 and lands 0x456 bytes into that page.
  const uint32_t page = phys32(s, reg(s, APU_SG_TABLE) + (address >> 12) * 8);
  return mcpx_apu_phys(s, (page & ~0xFFFu) + (address & 0xFFF));
}

// Guest bytes from `base` on, resolved once per 4 KiB page (through the
// scatter-gather table for buffer voices, directly for stream segments).
struct PageCursor {
  MCPXAPUState* s;
  uint32_t base;
  bool scatter;
  // A page number is an address shifted right by 12, at most 0xFFFFF, so this start value matches
  // none and the first access resolves its page.
  uint32_t page = 0xFFFFFFFFu;
  uint8_t* host = nullptr;
  uint8_t* operator()(uint32_t byte) {
    const uint32_t address = base + byte;
    if ((address >> 12) != page) {
      page = address >> 12;
      host = scatter ? sg_address(s, address & ~0xFFFu) : mcpx_apu_phys(s, address & ~0xFFFu);
    }
    return host + (address & 0xFFF);
  }
};

// One chunk of decoded frames from `src` (guest bytes through `at`) at
// sample `offset`, `count` frames at most; returns the frames decoded.
template <typename At>
uint32_t decode_chunk(ApuResampler& r, At& at, uint32_t container, uint32_t size, bool stereo, uint32_t offset,
                      uint32_t count) {
  const uint32_t channels = stereo ? 2 : 1;
  if (container == 2) {
    // A block holds 64 frames in 36 bytes per channel, and one call never goes past the end of its
    // block. Mono offset 70 reads the block at byte 36, skips 6 frames and returns at most 58,
    // after which the next call starts on a block boundary.
    const uint32_t in_block = offset % 64, n = std::min(count, 64 - in_block);
    int16_t out[2][65];
    audio::adpcm_decode_block(at(offset / 64 * 36 * channels), channels, out);
    for (uint32_t i = 0; i < n; ++i)
      for (uint32_t c = 0; c < 2; ++c) r.decoded[i][c] = out[stereo ? c : 0][in_block + i] / 32768.0f;
    return n;
  }
  // PCM needs no block alignment, so a chunk may start at any frame and only the 64-frame limit
  // applies.
  const uint32_t stride = container_bytes(container);
  const uint32_t n = std::min<uint32_t>(count, 64);
  if (n == 0) return 0;
  // First and last byte of the chunk, both inclusive. For 64 stereo 16-bit frames from offset 100
  // that is 400 to 655.
  const uint32_t first = offset * stride * channels, last = (offset + n) * stride * channels - 1;
  // The base is added before comparing because page boundaries lie in the full address, not in the
  // distance from the base.
  if (((at.base + first) >> 12) == ((at.base + last) >> 12)) {
    // The chunk lies in one page: resolved once, then read as plain host
    // memory without a page check per sample.
    const uint8_t* p = at(first);
    const uint32_t step = stride * channels;
    for (uint32_t i = 0; i < n; ++i, p += step) {
      const float left = sample_value(p, size);
      r.decoded[i][0] = left;
      r.decoded[i][1] = stereo ? sample_value(p + stride, size) : left;
    }
    return n;
  }
  // The chunk crosses a page, and neighbouring guest pages need not be neighbours in host memory,
  // so the cursor checks the page for each sample. Mono reads the same sample into both channels.
  for (uint32_t i = 0; i < n; ++i)
    for (uint32_t c = 0; c < 2; ++c)
      r.decoded[i][c] = sample_value(at((offset + i) * stride * channels + (stereo ? c : 0) * stride), size);
  return n;
}

// Refills a voice's decode buffer; false when the voice has nothing more.
bool refill(MCPXAPUState* s, uint32_t v) {
  ApuResampler& r = s->vp.resampler[v];
  // The buffer is emptied first, so after a false return next_input finds nothing to read and asks
  // again on its next call.
  r.fill = r.read = 0;
  const uint32_t fmt = vget(s, v, V_FORMAT), state = vget(s, v, V_STATE);
  vset(s, v, V_STATE, state & ~kFetched);
  // The frame walk already skips paused voices; this catches a pause bit set while the voice is
  // being played.
  if (state & kPaused) return false;
  const bool stereo = fmt & (1u << 27);
  const uint32_t size = (fmt >> 28) & 3;
  uint32_t offset = vget(s, v, V_OFFSET) & 0xFFFFFF;
  if (!(fmt & (1u << 24))) {
    // The end offset is the last frame to play, not one past it. With end 99 and offset 90, ten
    // frames remain, and the voice is finished once the offset reaches 100.
    const uint32_t end = vget(s, v, V_END) & 0xFFFFFF;
    if (offset > end) {
      // Bit 25 makes the voice loop. Without it the voice is turned off here and its remaining
      // frames in this pass are silence.
      if (!(fmt & (1u << 25))) {
        apu_voice_off(s, v);
        return false;
      }
      offset = vget(s, v, V_LOOP) & 0xFFFFFF;
    }
    PageCursor at{s, vget(s, v, V_BASE) & 0xFFFFFF, true};
    r.fill = decode_chunk(r, at, fmt >> 30, size, stereo, offset, end - offset + 1);
  } else {
    ApuStream& st = s->vp.stream[v];
    // The guest has supplied no segments for the list whose turn it is, so the stream ends.
    if (st.count[st.list] == 0) {
      apu_voice_off(s, v);
      return false;
    }
    const uint32_t seg = reg(s, APU_SEGMENT_LISTS) + (st.base[st.list] + st.index) * 8;
    const uint32_t address = phys32(s, seg), info = phys32(s, seg + 4);
    // The length is stored less one, so 0 means one frame. The container comes from the segment
    // itself, not from the format word, and may change from one segment to the next.
    const uint32_t length = (info & 0xFFFF) + 1, container = (info >> 16) & 3;
    if (offset >= length) offset = 0;
    PageCursor at{s, address, false};
    r.fill = decode_chunk(r, at, container, size, stereo, offset, length - offset);
    if (offset + r.fill >= length) {
      // The common store below adds the fill again, so the sum is 0. For a fill of 40 the offset
      // is -40 here and 0 when written.
      offset = 0 - r.fill;  // the next fetch starts the next segment at 0
      if (++st.index >= st.count[st.list]) {
        // The two lists take turns. The index is reset for the list now starting, and the
        // notification names the one just used up, which the guest can then fill again while the
        // other plays.
        st.list ^= 1;
        st.index = 0;
        notify(s, v, st.list ^ 1);
      }
    }
  }
  // Only the low 24 bits are the position; the top byte is the amplitude envelope's level and must
  // survive.
  vmask(s, v, V_OFFSET, 0xFFFFFF, offset + r.fill);
  return r.fill > 0;
}

// Hands out one frame, decoding more when the buffer runs dry. On failure it writes silence, so
// callers may ignore the result and still have a valid frame.
bool next_input(MCPXAPUState* s, uint32_t v, float out[2]) {
  ApuResampler& r = s->vp.resampler[v];
  if (r.read >= r.fill && !refill(s, v)) {
    out[0] = out[1] = 0;
    return false;
  }
  out[0] = r.decoded[r.read][0];
  out[1] = r.decoded[r.read][1];
  r.read++;
  return true;
}

// ---- Resampling --------------------------------------------------------------------

struct SincTable {
  // No real cutoff is near -1, so the first call builds the table.
  float fc = -1;
  // One row for each 1/256 of a frame, with row 256 for fractions that round up to a whole frame.
  float taps[257][16];
};

bool sinc_mode() {
  // Read once on first use; later changes to the environment have no effect.
  static const bool on = [] {
    const char* v = getenv("RECOMP_APU_RESAMPLE");
    return v && strcmp(v, "sinc") == 0;
  }();
  return on;
}

// Power series of the modified Bessel function I0. The arguments here go up to 7, where the last
// terms are far below double precision.
double bessel_i0(double x) {
  double sum = 1, term = 1;
  for (int k = 1; k < 24; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// One table is shared by all voices and rebuilt when the cutoff moves by more than 0.01. The
// returned reference is overwritten by a later call with another cutoff, so it must be used up
// before that.
const SincTable& sinc_table(float fc) {
  static SincTable t;
  if (std::fabs(t.fc - fc) <= 0.01f) return t;
  t.fc = fc;
  for (int p = 0; p <= 256; ++p) {
    double sum = 0;
    double row[16];
    for (int k = 0; k < 16; ++k) {
      // Distance of tap k from the wanted point, which lies between taps 7 and 8. For row 128,
      // halfway, tap 7 is at -0.5 and tap 8 at 0.5.
      const double x = (k - 7) - p / 256.0;
      const double arg = M_PI * fc * x;
      const double sinc = x == 0 ? 1 : std::sin(arg) / arg;
      const double w = std::fabs(x) < 8 ? bessel_i0(7 * std::sqrt(1 - (x / 8) * (x / 8))) / 168.59390851028974 : 0;
      row[k] = fc * sinc * w;
      sum += row[k];
    }
    // Makes the taps of a row add up to 1, so a constant input keeps its level whatever the
    // fraction.
    for (int k = 0; k < 16; ++k) t.taps[p][k] = static_cast<float>(sum != 0 ? row[k] / sum : 0);
  }
  return t;
}

// The ratio is output frames per input frame: at 0.5 two input frames are used for each output
// frame and the pitch rises an octave. Window, fraction and decode position live in the voice's
// resampler and carry over between calls.
void resample(MCPXAPUState* s, uint32_t v, double ratio, float out[APU_FRAME][2]) {
  ApuResampler& r = s->vp.resampler[v];
  // Plain copying is possible only before the window is primed. Afterwards the window holds frames
  // already taken from the source, and copying past them would drop them.
  if (std::fabs(ratio - 1) < 0.0001 && r.read >= r.fill && r.primed == 0) {
    for (uint32_t i = 0; i < APU_FRAME; ++i) next_input(s, v, out[i]);
    return;
  }
  // A shift of all 16 frames per input frame cost ~15 % of the unit's time
  // (a store-forwarding stall on the frame just written); the window slides.
  auto push = [&] {
    // The history has room for 48 frames and the window covers 16, so 32 is the last valid start.
    // At 33 the newest 15 frames move to the front and the new frame takes place 15.
    if (++r.start + 16 > 48) {
      memmove(r.history[0], r.history[r.start], sizeof(float) * 2 * 15);
      r.start = 0;
    }
    next_input(s, v, r.history[r.start + 15]);
  };
  if (r.primed == 0) {
    // Nine frames put the first input frame at place 7 and the next eight behind it. Output at
    // fraction 0 then begins exactly on the first frame, with the look-ahead the sinc filter
    // needs.
    for (int i = 0; i < 9; ++i) push();
    r.primed = 1;
  }
  // The floor on the ratio limits the work to 64 input frames per output frame.
  const double step = 1 / std::fmax(ratio, 1.0 / 64);
  const bool sinc = sinc_mode();
  // Below a ratio of 1 the cutoff falls with it, so that content above the output's range does not
  // fold back: a ratio of 0.5 gives 0.46.
  const SincTable* table = sinc ? &sinc_table(static_cast<float>(0.92 * std::fmin(std::fmax(ratio, 1.0 / 64), 1))) : nullptr;
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    const float f = static_cast<float>(r.fraction);
    if (sinc) {
      for (int c = 0; c < 2; ++c) {
        const float* taps = table->taps[std::min(256, int(std::lround(f * 256)))];
        float acc = 0;
        for (int k = 0; k < 16; ++k) acc += taps[k] * r.history[r.start + k][c];
        out[i][c] = acc;
      }
    } else {
      const float(*h)[2] = r.history + r.start;
      // Linear interpolation between the frames at places 7 and 8; with a fraction of 0.25 the
      // result is three parts of the first to one of the second.
      for (int c = 0; c < 2; ++c) out[i][c] = h[7][c] + f * (h[8][c] - h[7][c]);
    }
    r.fraction += step;
    // The whole part of the position becomes pushes and the rest is kept. From fraction 0, a step
    // of 2.5 pushes two frames and leaves 0.5.
    while (r.fraction >= 1) {
      r.fraction -= 1;
      push();
    }
  }
}

// ---- HRTF and mixing ---------------------------------------------------------------

float dot32(const float* a, const float* b) { return audio::dot(a, b, 32); }

// The working taps move 1 % of the way towards their targets; true when a
// tap changed.
bool ease(float* taps, const float* target) {
  // Works on four taps at a time. Near the target a 1 % step becomes too small to alter the float,
  // so the taps may come to rest slightly short of it; hence the test for change rather than for
  // equality with the target.
  typedef float V4 __attribute__((vector_size(16)));
  typedef int32_t I4 __attribute__((vector_size(16)));
  I4 moved = {0, 0, 0, 0};
  for (int k = 0; k < 32; k += 4) {
    V4 x, t;
    __builtin_memcpy(&x, taps + k, 16);
    __builtin_memcpy(&t, target + k, 16);
    const V4 y = x + (t - x) * 0.01f;
    // Bit patterns, not values: settled means a step would rewrite the same bits.
    I4 xi, yi;
    __builtin_memcpy(&xi, &x, 16);
    __builtin_memcpy(&yi, &y, 16);
    moved |= xi ^ yi;
    __builtin_memcpy(taps + k, &y, 16);
  }
  return (moved[0] | moved[1] | moved[2] | moved[3]) != 0;
}

// Turns a voice's two input channels into two ear signals, filtering channel 0 for ear 0 and
// channel 1 for ear 1. Mono voices must therefore arrive with both channels filled.
void hrtf_voice(MCPXAPUState* s, uint32_t v, float in[APU_FRAME][2], float ears[APU_FRAME][2]) {
  ApuHrtfVoice& h = s->vp.hrtf[v];
  const bool clear = s_clear_mode.load(std::memory_order_relaxed);
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    // Settled taps are a fixed point of the easing step: easing them again
    // would cost two passes over 64 taps per sample and change nothing.
    if (!h.settled) {
      const bool a = ease(h.taps[0], h.target[0]), b = ease(h.taps[1], h.target[1]);
      h.settled = !a && !b;
    }
    h.delay += (h.target_delay - h.delay) * 0.01f;
    if (clear) {
      // This mode keeps only the loudness difference between the ears, with no filtering or delay.
      // Each ear is scaled by its share of the tap energy: equal shares give sqrt(2 * 0.5) = 1,
      // and all-zero taps pass the input unchanged.
      const float el = dot32(h.taps[0], h.taps[0]), er = dot32(h.taps[1], h.taps[1]);
      const float e = el + er;
      ears[i][0] = e > 0 ? in[i][0] * std::sqrt(2 * el / e) : in[i][0];
      ears[i][1] = e > 0 ? in[i][1] * std::sqrt(2 * er / e) : in[i][1];
      continue;
    }
    // The position runs backwards through 73 places, so older samples lie at rising indices, in
    // the same order as the taps.
    const uint32_t n = h.pos = (h.pos + 72) % 73;
    // Each sample is stored twice, 73 places apart, so a run of taps can be read straight on from
    // any position without wrapping.
    for (int c = 0; c < 2; ++c) h.history[c][n] = h.history[c][n + 73] = in[i][c];
    // Sample n - di - k at newest[k], its older neighbour at newest[k + 1].
    const float* newest[2];
    float frac[2];
    for (int e = 0; e < 2; ++e) {
      // A positive delay holds back ear 0 and a negative one ear 1. For -3.25, ear 0 reads from
      // the newest sample, and ear 1 gets di 3 and fraction 0.25.
      const float signed_delay = e == 0 ? h.delay : -h.delay;
      const float d = signed_delay > 0 ? signed_delay : 0.0f;  // fmax(0, x) without the call
      const int di = static_cast<int>(d);
      frac[e] = d - di;
      newest[e] = &h.history[e][n + di];
    }
    // One ear always has no interaural delay; often neither has a fraction.
    // The sums run interleaved: one at a time, each waited on its own add
    // chain (the largest share of the unit's time in the 64-voice bench).
    if (frac[0] == 0 && frac[1] == 0) {
      float near[2];
      audio::dots<2, 32>({h.taps[0], h.taps[1]}, {newest[0], newest[1]}, near);
      ears[i][0] = near[0], ears[i][1] = near[1];
    } else {
      // The third sum is the delayed ear's filter one sample further back. The two are blended by
      // the fraction, for 0.25 as 0.75 of the nearer and 0.25 of the older.
      const int e = frac[0] != 0 ? 0 : 1;
      float sum[3];
      audio::dots<3, 32>({h.taps[0], h.taps[1], h.taps[e]}, {newest[0], newest[1], newest[e] + 1}, sum);
      ears[i][e] = (1 - frac[e]) * sum[e] + frac[e] * sum[2];
      const int o = 1 - e;
      ears[i][o] = frac[o] == 0 ? sum[o] : (1 - frac[o]) * sum[o] + frac[o] * dot32(h.taps[o], newest[o] + 1);
    }
  }
}

// std::fmax without the library call: a NaN operand yields the other.
inline float fmax_inline(float a, float b) { return (b > a || a != a) ? b : a; }

// 10^(-v/1280) for every 12-bit attenuation, 0xFFF silent.
const float* attenuation_gains() {
  static const std::vector<float> table = [] {
    std::vector<float> t(4096);
    // 1280 steps are a factor of ten, or 20 dB, so one dB is 64 steps: an attenuation of 640 is
    // -10 dB, a gain of about 0.316.
    for (uint32_t v = 0; v < 0xFFF; ++v) t[v] = std::pow(10.0f, -float(v) / 1280);
    t[0xFFF] = 0;
    return t;
  }();
  return table.data();
}

// A descriptor word through a pointer resolved once per voice and frame:
// resolving it per word was ~4 % of the unit's time.
uint32_t dget(const uint8_t* d, uint32_t off) {
  uint32_t x;
  memcpy(&x, d + off, 4);
  return x;
}

// Each of the three volume words holds two 12-bit values for outputs 0 to 5, at bits 4 and 20. The
// nibbles left over build outputs 6 and 7, lowest nibble from the first word: nibbles 1, 2 and 3
// give 0x321.
uint32_t volume_of(const uint8_t* d, uint32_t out) {
  const uint32_t w[3] = {dget(d, V_VOL), dget(d, V_VOL + 4), dget(d, V_VOL + 8)};
  if (out < 6) return (w[out / 2] >> (out & 1 ? 20 : 4)) & 0xFFF;
  const uint32_t shift = out == 6 ? 0 : 16;
  return ((w[0] >> shift) & 15) | ((w[1] >> shift) & 15) << 4 | ((w[2] >> shift) & 15) << 8;
}

// Bin numbers are 5 bits wide. The first six sit three to a half word in V_BINS, which is why the
// shift jumps from 10 to 16; the last two are in the low bits of V_FORMAT.
uint32_t bin_of(const uint8_t* d, uint32_t out) {
  static constexpr uint32_t kShift[8] = {0, 5, 10, 16, 21, 26, 0, 5};
  return ((out < 6 ? dget(d, V_BINS) : dget(d, V_FORMAT)) >> kShift[out]) & 31;
}

// A voice between its source and its outputs, with the descriptor words its
// outputs need read when the voice was processed.
struct PendingVoice {
  // Copied when the voice is prepared, because its outputs are mixed only when the batch is
  // flushed and the guest may have changed the descriptor by then.
  uint32_t v, vol[8], bin[8], entry, coef[2];
  float ea;
  bool stereo, filter;
  float samples[APU_FRAME][2];
};

// The envelopes and the source of a voice; false when the voice has ended.
bool prepare_voice(MCPXAPUState* s, uint32_t v, float bins[APU_BINS][APU_FRAME], PendingVoice& p) {
  ApuVoiceProcessor& vp = s->vp;
  const uint8_t* d = voice_ptr(s, v);
  const uint32_t fmt = dget(d, V_FORMAT);
  uint32_t state = dget(d, V_STATE), counters = dget(d, V_COUNTERS);
  // The envelopes are rebuilt from the descriptor for each frame: states from V_STATE, counters
  // from the halves of V_COUNTERS, and levels from the top bytes of V_END and V_OFFSET.
  ApuEnvelope fe{(state >> 24) & 15, counters >> 16, dget(d, V_END) >> 24};
  ApuEnvelope ae{state >> 28, counters & 0xFFFF, dget(d, V_OFFSET) >> 24};
  const float ef = audio::clampf(apu_envelope_step(&fe, filter_times(s, v)), 0, 1);
  const float ea = audio::clampf(apu_envelope_step(&ae, amp_times(s, v)), 0, 1);
  // Stored before the test for the end, so the descriptor shows the final state of a voice that
  // finishes in this frame.
  vset(s, v, V_COUNTERS, (ae.counter & 0xFFFF) | (fe.counter & 0xFFFF) << 16);
  vmask(s, v, V_STATE, 0xFF000000u, ae.state << 28 | (fe.state & 15) << 24);
  vmask(s, v, V_OFFSET, 0xFF000000u, ae.level << 24);
  vmask(s, v, V_END, 0xFF000000u, fe.level << 24);
  // Only the amplitude envelope ends a voice; a finished filter envelope does not.
  if (ae.state == 7) {
    apu_voice_off(s, v);
    return false;
  }
  const int32_t depth = int8_t(dget(d, V_AMP_A) >> 24), pitch = int16_t(dget(d, V_NEXT) >> 16);
  // 4096 pitch units are one octave. A depth of 64 with the filter envelope at full adds 64 * 32 =
  // 2048, half an octave up.
  const double ratio = 1 / std::exp2((depth * 32 * ef + pitch) / 4096.0);
  if (fmt & (1u << 21)) {
    vp.multipass++;
    // The voice takes its input from a mix bin instead of guest memory, so no pitch is applied.
    // VoiceBatch must have flushed earlier voices first, or their output would be missing from the
    // bin.
    float* src = bins[(fmt >> 16) & 31];
    for (uint32_t i = 0; i < APU_FRAME; ++i) p.samples[i][0] = p.samples[i][1] = src[i];
    // Emptied after the copy, and before this voice's own outputs are added when the batch is
    // flushed.
    if (fmt & (1u << 26)) memset(src, 0, sizeof(float) * APU_FRAME);
  } else {
    resample(s, v, ratio, p.samples);
  }
  p.v = v;
  p.ea = ea;
  p.stereo = fmt & (1u << 27);
  p.filter = v < APU_HRTF_VOICES && ((dget(d, V_FLT_REL) >> 16) & 3) == 1;
  p.coef[0] = dget(d, V_COEF), p.coef[1] = dget(d, V_COEF + 4);
  p.entry = dget(d, V_HRTF) & 0xFFFF;
  for (uint32_t out = 0; out < 8; ++out) p.vol[out] = volume_of(d, out), p.bin[out] = bin_of(d, out);
  return true;
}

// The DLS2 filters of up to eight voice channels side by side, two vectors of
// four lanes, each lane the scalar step's operations in its order: the
// recurrence's latency one voice at a time was ~25 % of the unit's time in
// the 64-voice bench.
constexpr uint32_t kFilterLanes = 8;

// Each filtered channel takes one lane, so a stereo voice takes two. The caller must keep the
// total within eight, as VoiceBatch does, because the lane arrays are not checked here.
void filter_voices(MCPXAPUState* s, PendingVoice* pending, uint32_t count) {
  ApuVoiceProcessor& vp = s->vp;
  alignas(16) float cutoff[kFilterLanes] = {}, resonance[kFilterLanes] = {}, scale[kFilterLanes] = {};
  alignas(16) float low[kFilterLanes] = {}, band[kFilterLanes] = {};
  static const float kSilence[APU_FRAME][2] = {};
  float* io[kFilterLanes];
  PendingVoice* owner[kFilterLanes] = {};
  uint32_t channel[kFilterLanes] = {}, lanes = 0;
  // Lanes with no voice read silence, so the vector code needs no special case. They are never
  // written back, since the store loop stops at the number of lanes in use.
  for (uint32_t l = 0; l < kFilterLanes; ++l) io[l] = const_cast<float*>(&kSilence[0][0]);
  for (uint32_t j = 0; j < count; ++j) {
    PendingVoice& p = pending[j];
    if (!p.filter) continue;
    for (uint32_t c = 0; c < (p.stereo ? 2u : 1u); ++c, ++lanes) {
      const audio::Dls2Coeffs k = audio::dls2_coeffs(int16_t(p.coef[c]), uint16_t(p.coef[c] >> 16));
      cutoff[lanes] = k.cutoff, resonance[lanes] = k.resonance, scale[lanes] = k.input_scale;
      low[lanes] = vp.filter_low[p.v][c], band[lanes] = vp.filter_band[p.v][c];
      // Points into interleaved stereo samples, which is why the loop below steps by two.
      io[lanes] = &p.samples[0][c];
      owner[lanes] = &p, channel[lanes] = c;
    }
  }
  if (lanes == 0) return;
  float out[kFilterLanes];
  __m128 lo[2], bd[2], ct[2], rs[2], sc[2];
  for (int h = 0; h < 2; ++h) {
    lo[h] = _mm_load_ps(low + 4 * h), bd[h] = _mm_load_ps(band + 4 * h);
    ct[h] = _mm_load_ps(cutoff + 4 * h), rs[h] = _mm_load_ps(resonance + 4 * h), sc[h] = _mm_load_ps(scale + 4 * h);
  }
  const __m128 k001 = _mm_set1_ps(0.001f), one = _mm_set1_ps(1.0f), minus_one = _mm_set1_ps(-1.0f);
  for (uint32_t i = 0; i < APU_FRAME; ++i) {
    for (int h = 0; h < 2; ++h) {
      float* const* q = io + 4 * h;
      const __m128 x = _mm_setr_ps(q[0][2 * i], q[1][2 * i], q[2][2 * i], q[3][2 * i]);
      const __m128 b = _mm_sub_ps(bd[h], _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(k001, bd[h]), bd[h]), bd[h]));
      // Band is updated from the old low value, and low then uses the new band value. Changing
      // that order would change the filter. The cubic term taken from band just above damps large
      // swings.
      bd[h] = _mm_add_ps(
          _mm_mul_ps(_mm_sub_ps(_mm_sub_ps(_mm_mul_ps(x, sc[h]), lo[h]), _mm_mul_ps(rs[h], b)), ct[h]), b);
      lo[h] = _mm_add_ps(_mm_mul_ps(ct[h], bd[h]), lo[h]);
      // The scalar clamp: a NaN passes through.
      const __m128 above = _mm_cmpgt_ps(lo[h], one), below = _mm_andnot_ps(above, _mm_cmplt_ps(lo[h], minus_one));
      const __m128 y = _mm_or_ps(_mm_andnot_ps(_mm_or_ps(above, below), lo[h]),
                                 _mm_or_ps(_mm_and_ps(above, one), _mm_and_ps(below, minus_one)));
      // Only the output is clamped; the state in lo keeps its full value for the next sample.
      _mm_storeu_ps(out + 4 * h, y);
    }
    for (uint32_t l = 0; l < lanes; ++l) io[l][2 * i] = out[l];
  }
  for (int h = 0; h < 2; ++h) _mm_store_ps(low + 4 * h, lo[h]), _mm_store_ps(band + 4 * h, bd[h]);
  for (uint32_t l = 0; l < lanes; ++l)
    vp.filter_low[owner[l]->v][channel[l]] = low[l], vp.filter_band[owner[l]->v][channel[l]] = band[l];
  // A mono voice was filtered in channel 0 only. The copy keeps channel 1 in step for the HRTF
  // step and the peak meter, which read both.
  for (uint32_t j = 0; j < count; ++j)
    if (pending[j].filter && !pending[j].stereo)
      for (auto& f : pending[j].samples) f[1] = f[0];
}

// HRTF and the eight outputs into the mix bins.
void finish_voice(MCPXAPUState* s, PendingVoice& p, float bins[APU_BINS][APU_FRAME]) {
  ApuVoiceProcessor& vp = s->vp;
  const uint32_t v = p.v;
  const bool stereo = p.stereo;
  float(*samples)[2] = p.samples;
  const bool hrtf = v < APU_HRTF_VOICES && s_hrtf_on.load(std::memory_order_relaxed) && p.entry != kEnd;
  float ears[APU_FRAME][2];
  if (hrtf) hrtf_voice(s, v, samples, ears);
  for (uint32_t out = 0; out < 8; ++out) {
    const uint32_t vol = p.vol[out];
    // With HRTF on, outputs 0 to 3 go to the submix bins, the first two from ear 0 and the last
    // two from ear 1. Outputs 4 to 7 still take the unpositioned samples into their own bins.
    const uint32_t bin = hrtf && out < 4 ? vp.hrtf_submix[out] : p.bin[out];
    // Volume, bin headroom and amplitude envelope multiply together: no attenuation, a headroom of
    // 1 and an envelope at 0.5 give 1 / 2 * 0.5 = 0.25.
    const float gain = attenuation_gains()[vol] / float(1u << vp.headroom[bin]) * p.ea;
    if (gain == 0) continue;
    const float* x = hrtf && out < 4 ? &ears[0][out < 2 ? 0 : 1] : &samples[0][stereo ? (out & 1) : 0];
    float* to = bins[bin];
    for (uint32_t i = 0; i < APU_FRAME; ++i) to[i] += x[2 * i] * gain;
  }
  // The peak is taken after the filter but before volume, headroom and envelope.
  float peak = vp.peak;
  for (uint32_t i = 0; i < APU_FRAME; ++i)
    peak = fmax_inline(peak, fmax_inline(std::fabs(samples[i][0]), std::fabs(samples[i][1])));
  vp.peak = peak;
  vp.max_amp = std::fmax(vp.max_amp, p.ea);
}

// Voices whose filters run together; their outputs go to the bins in list order.
struct VoiceBatch {
  PendingVoice voices[kFilterLanes];
  // Waiting voices and the filter lanes they will take. Unfiltered voices count in the first but
  // not the second.
  uint32_t count = 0, lanes = 0;

  void flush(MCPXAPUState* s, float bins[APU_BINS][APU_FRAME]) {
    filter_voices(s, voices, count);
    for (uint32_t j = 0; j < count; ++j) finish_voice(s, voices[j], bins);
    count = lanes = 0;
  }
  void process(MCPXAPUState* s, uint32_t v, float bins[APU_BINS][APU_FRAME]) {
    // A voice reading a mix bin hears every voice before it.
    if (count && (vget(s, v, V_FORMAT) & (1u << 21))) flush(s, bins);
    PendingVoice& p = voices[count];
    // A voice that ended leaves the count alone, so the next one reuses its slot.
    if (!prepare_voice(s, v, bins, p)) return;
    ++count;
    if (p.filter) lanes += p.stereo ? 2 : 1;
    // Flushes while there is still room for the worst case, a filtered stereo voice: at 7 lanes
    // two more would make 9.
    if (count == kFilterLanes || lanes + 2 > kFilterLanes) flush(s, bins);
  }
};

}  // namespace

// Advances one envelope by a step and returns its gain from 0 to 1. States run from delay (1)
// through attack, hold, decay, sustain and release (6) to ended (7); state 0 is a constant full
// level. prepare_voice calls it once per frame for each of a voice's two envelopes and stores the
// result in the descriptor.
float apu_envelope_step(ApuEnvelope* env, const ApuEnvelopeTimes& t) {
  switch (env->state) {
    case 0: env->counter = 0, env->level = 255; return 1;
    case 1:
      env->level = 0;
      if (env->counter > 0) env->counter--;
      if (env->counter == 0) env->state = 2;
      return 0;
    case 2: {
      // Here the counter rises. An attack of 2 lasts 32 steps, and at counter 8 the level is 8 *
      // 255 / 32 = 63. A time of zero gives full level at once and moves on to hold.
      const uint32_t attack = t.attack * 16;
      env->level = attack == 0 || env->counter >= attack ? 255 : env->counter * 255 / attack;
      if (env->counter >= attack) {
        env->state = 3;
        env->counter = t.hold * 16;
      } else {
        env->counter++;
      }
      return env->level / 255.0f;
    }
    case 3:
      env->level = 255;
      if (env->counter > 0) env->counter--;
      if (env->counter == 0) {
        env->state = 4;
        env->counter = (t.decay * 16) & 0xFFFF;
      }
      return 1;
    case 4: {
      // Exponential fall from 255 over 16 * decay steps. After the full time the exponent is 65536
      // and r is about 0.17, below the 0.2 margin in the next test, so even a sustain level of 0
      // is reached.
      const double r = t.decay == 0 ? 0
                                    : 255 * std::pow(0.999888, (16.0 * t.decay - env->counter) * 4096 / t.decay);
      if (r <= 255 && r > t.sustain + 0.2) {
        if (env->counter > 0) env->counter--;
        env->level = static_cast<uint32_t>(r);
      } else {
        env->state = 5;
      }
      return static_cast<float>(r / 255);
    }
    // Stays here until release() sets state 6; the level kept is where that fade begins.
    case 5: env->counter = 0, env->level = t.sustain; return t.sustain / 255.0f;
    case 6:
      if (t.release && env->counter) {
        // x runs from 0 to 1 as the counter falls. At 1 the factor is about 0.001, or -60 dB. The
        // stored level is not changed, since each step scales from it.
        const float x = audio::clampf(1 - env->counter / (16.0f * t.release), 0, 1);
        env->counter--;
        return env->level * std::exp(-6.91f * x) / 255;
      }
      env->state = 7;
      return 0;
    case 7: return 0;
    default:
      if (s_unknown_env.take()) vxm_log("[APU] Unknown envelope state 0x%x\n", env->state);
      return 0;
  }
}

// Clears the active bit but leaves the voice linked; the frame walk steps over it. Takes no lock
// itself, because the method handlers call it with the unit's lock already held.
void apu_voice_off(MCPXAPUState* s, uint32_t v) {
  if (v >= APU_VOICES) return;
  vmask(s, v, V_STATE, kActive, 0);
  notify(s, v, (vget(s, v, V_FORMAT) & (1u << 24)) ? s->vp.stream[v].list : 0);
}

uint32_t mcpx_apu_vp_read(MCPXAPUState*, uint32_t offset) { return offset == 0x10 ? 0x80 : 0; }

void mcpx_apu_vp_write(MCPXAPUState* s, uint32_t offset, uint32_t value) {
  ApuVoiceProcessor& vp = s->vp;
  set_reg(s, APU_FE_METHOD, offset);
  set_reg(s, APU_FE_PARAM, value);
  // Relaxed order is enough for a plain tally. The bound keeps the index below 0x4000.
  if (offset < 0x10000) __atomic_add_fetch(&vp.fe_hist[offset >> 2], 1, __ATOMIC_RELAXED);
  const uint32_t cur = vp.current_voice & 0xFFFF;
  const bool cur_ok = cur < APU_VOICES;
  // Starting, stopping, releasing and locking a voice go through here, so they cannot cut into
  // other work done under the same lock; the waiting side is then woken.
  auto locked = [s](auto&& fn) {
    VcpuHostSection section;
    std::lock_guard<std::mutex> g(s->lock);
    fn();
    s->wake.notify_all();
  };
  if (offset >= 0x200 && offset <= 0x27C) {
    vp.headroom[(offset - 0x200) / 4] = value & 7;
  } else if (offset >= 0x300 && offset <= 0x318) {
    // The offset maps straight onto the descriptor, words V_BINS to V_FLT_REL.
    if (voice_ok(cur, "descriptor write")) vset(s, cur, offset - 0x300, value);
  } else if (offset >= 0x360 && offset <= 0x36C) {
    // Four words in a row: the three volumes, and with 0x36C the amplitude release word that
    // follows them.
    if (voice_ok(cur, "descriptor write")) vset(s, cur, V_VOL + (offset - 0x360), value);
  } else if (offset >= 0x400 && offset <= 0x43C) {
    if (vp.hrtf_entry >= 128) return;
    float* e = vp.hrtf_entries[vp.hrtf_entry];
    if (offset < 0x43C) {
      const uint32_t k = (offset - 0x400) / 4;
      // Each word brings two taps for either ear, ear 1 starting at index 31. Method 0x404 fills
      // e[2], e[3], e[33] and e[34]. Voices take up the entry only when method 0x31C names it.
      e[2 * k] = sign_magnitude(value & 0xFF), e[2 * k + 1] = sign_magnitude((value >> 8) & 0xFF);
      e[31 + 2 * k] = sign_magnitude((value >> 16) & 0xFF), e[32 + 2 * k] = sign_magnitude(value >> 24);
    } else {
      e[30] = sign_magnitude(value & 0xFF), e[61] = sign_magnitude((value >> 8) & 0xFF);
      // The delay is in samples with 9 fractional bits: 0x0600 is 1536 / 512 = 3.
      e[62] = int16_t(value >> 16) / 512.0f;
    }
  } else if (offset >= 0x600 && offset <= 0x803) {
    phys_set32(s, reg(s, APU_SEGMENT_LISTS) + vp.segment_list * 8 + (offset - 0x600), value);
  } else {
    switch (offset) {
      case 0x120: vp.antecedent = value; break;
      case 0x124: locked([&] { voice_on(s, value); }); break;
      case 0x128:
        if (voice_ok(value & 0xFFFF, "voice off")) locked([&] { apu_voice_off(s, value & 0xFFFF); });
        break;
      case 0x12C: locked([&] { release(s, value & 0xFFFF); }); break;
      case 0x140:
        // The value must have the pause bit in its own place, bit 18; other bits are ignored.
        if (cur_ok) vmask(s, cur, V_STATE, kPaused, value);
        break;
      case 0x160: vp.hrtf_entry = value & 0xFFFF; break;
      case 0x190: vp.segment_list = value; break;
      case 0x280: vp.hrtf_headroom = value & 7; break;
      case 0x2C0:
        // One byte per output, low five bits used, giving the bins finish_voice uses for outputs 0
        // to 3 of positioned voices.
        for (int i = 0; i < 4; ++i) vp.hrtf_submix[i] = (value >> (8 * i)) & 31;
        break;
      // Selects the voice for the methods that follow; cur was read before this, so the change
      // counts from the next method on.
      case 0x2F8: vp.current_voice = value; break;
      case 0x2FC:
        if (voice_ok(cur, "voice lock")) locked([&] { vp.locked[cur] = value & 1; });
        break;
      case 0x31C:
        if (voice_ok(cur, "HRTF entry")) {
          vmask(s, cur, V_HRTF, 0xFFFF, value);
          hrtf_load(s, cur, value & 0xFFFF);
        }
        break;
      case 0x320:
      case 0x35C:
        if (voice_ok(cur, "stream segments")) {
          ApuStream& st = vp.stream[cur];
          // The first entry is in the upper 24 bits and the number of segments in the low byte:
          // 0x1004 means 4 segments from entry 0x10. Method 0x35C sets the second list.
          st.base[offset == 0x35C] = value >> 8;
          st.count[offset == 0x35C] = value & 0xFF;
        }
        break;
      case 0x374:
      case 0x378:
        if (voice_ok(cur, "filter coefficients")) vset(s, cur, V_COEF + (offset - 0x374), value);
        break;
      case 0x37C:
        // The pitch arrives in the upper half of the value; the mask protects the list link below
        // it.
        if (voice_ok(cur, "pitch")) vmask(s, cur, V_NEXT, 0xFFFF0000u, value);
        break;
      case 0x3A0:
      case 0x3A4:
        if (voice_ok(cur, "buffer offsets")) vmask(s, cur, V_BASE + (offset - 0x3A0), 0xFFFFFF, value);
        break;
      case 0x3D8:
      case 0x3DC:
        // Sets the play position or the end. The mask keeps the envelope level in the top byte.
        if (voice_ok(cur, "buffer offsets")) vmask(s, cur, V_OFFSET + (offset - 0x3D8), 0xFFFFFF, value);
        break;
      case 0x804: vp.sg_in = value; break;
      case 0x808: phys_set32(s, reg(s, APU_SG_TABLE) + vp.sg_in * 8, value & ~0xFFFu); break;
      case 0x1800: vp.sg_out = value; break;
      case 0x1808: phys_set32(s, reg(s, APU_SG_TABLE) + vp.sg_out * 8, value & ~0xFFFu); break;
      case 0x8000:
        if (reg(s, APU_FE_TRAP_FORCE) & 0x8000) {
          s->regs[APU_FECTL].fetch_or(0xFE0);
          s->irq_pending = 1;
        }
        break;
      default: break;
    }
  }
}

void mcpx_apu_vp_frame(MCPXAPUState* s, float bins[APU_BINS][APU_FRAME]) {
  ApuVoiceProcessor& vp = s->vp;
  // A cyclic list would keep the frame thread here under the unit's lock: a
  // voice met twice in one frame ends the walk.
  if (++vp.frame_stamp == 0) {
    // When the stamp wraps to 0, old marks could match new stamps, so all are cleared and counting
    // restarts at 1.
    memset(vp.seen_frame, 0, sizeof vp.seen_frame);
    vp.frame_stamp = 1;
  }
  // One batch spans all three lists, so voices from different lists may be filtered together.
  VoiceBatch batch;
  for (uint32_t list = 0; list < 3; ++list) {
    const uint32_t top = kListTop[list];
    uint32_t v = reg(s, top) & 0xFFFF;
    for (uint32_t walked = 0; v != kEnd && walked < APU_VOICES; ++walked) {
      if (v >= APU_VOICES) {
        if (s_bad_list.take()) vxm_log("[APU] voice list links to voice %u; walk ended\n", v);
        break;
      }
      // Marks are shared by the three lists, so a voice linked into two of them plays once. Only
      // the walk of the current list ends.
      if (vp.seen_frame[v] == vp.frame_stamp) {
        if (s_bad_list.take()) vxm_log("[APU] voice list meets voice %u twice; walk ended\n", v);
        break;
      }
      vp.seen_frame[v] = vp.frame_stamp;
      set_reg(s, top + 4, v);
      const uint32_t next = vget(s, v, V_NEXT) & 0xFFFF;
      set_reg(s, top + 8, next);
      vp.listed++;
      const uint32_t state = vget(s, v, V_STATE);
      if (state & kActive) {
        vp.active++;
        if (state & kPaused)
          vp.paused++;
        else
          batch.process(s, v, bins);
      }
      v = next;
    }
  }
  // Plays the voices still waiting in a partly filled batch; without it they would be silent this
  // frame.
  batch.flush(s, bins);
}

// Mode 0 turns positioning off, 2 keeps only the level difference between the ears, and other
// values use the full filters and delay.
void mcpx_apu_set_hrtf(uint32_t mode) {
  s_hrtf_on = mode != 0;
  s_clear_mode = mode == 2;
}

// Drops the unit's own playback state. Descriptors and list registers are not touched, and filter
// memory is cleared when a voice starts.
void mcpx_apu_vp_reset(MCPXAPUState* s) {
  ApuVoiceProcessor& vp = s->vp;
  memset(vp.locked, 0, sizeof vp.locked);
  for (uint32_t v = 0; v < APU_VOICES; ++v) vp.resampler[v] = ApuResampler{}, vp.stream[v] = ApuStream{};
  for (auto& h : vp.hrtf) h = ApuHrtfVoice{};
}

void mcpx_apu_vp_debug_list(MCPXAPUState* s) {
  uint32_t v = reg(s, APU_TOP_2D) & 0xFFFF;
  for (int i = 0; i < 4 && v < APU_VOICES; ++i) {
    const uint32_t fmt = vget(s, v, V_FORMAT), base = vget(s, v, V_BASE) & 0xFFFFFF;
    const uint32_t offset = vget(s, v, V_OFFSET) & 0xFFFFFF;
    // The same address is read three ways, through the page table, directly and at a fixed
    // distance in RAM, so the log shows which of them agree.
    const uint8_t* sg = sg_address(s, base);
    const uint8_t* direct = mcpx_apu_phys(s, base);
    const uint8_t* contig = s->ram + 0x80000000u + base;
    vxm_log("[APU]     voice %u %s rate %.4f base %06X offset %06X sg %u data %02X%02X/%02X%02X/%02X%02X\n", v,
            (fmt & (1u << 24)) ? "stream" : "buffer", std::exp2(-int16_t(vget(s, v, V_NEXT) >> 16) / 4096.0), base,
            offset, base >> 12, sg[0], sg[1], direct[0], direct[1], contig[0], contig[1]);
    v = vget(s, v, V_NEXT) & 0xFFFF;
  }
}

void mcpx_apu_fe_hist_print(MCPXAPUState* s) {
  ApuVoiceProcessor& vp = s->vp;
  // Finds the largest count in each pass and zeroes it, so the next pass finds the runner-up. On a
  // tie the lower method comes first.
  for (int line = 0; line < 8; ++line) {
    uint32_t best = 0, at = 0;
    for (uint32_t i = 0; i < 0x4000; ++i)
      if (vp.fe_hist[i] > best) best = vp.fe_hist[i], at = i;
    if (!best) break;
    vxm_log("[APU]     FE method 0x%04X x%u\n", at * 4, best);
    vp.fe_hist[at] = 0;
  }
  // Each print then covers only the methods since the one before.
  memset(vp.fe_hist, 0, sizeof vp.fe_hist);
}
