// The DirectSound-level engine: the game's DirectSound calls served on host
// records, with buffer data and the small objects the game receives living in
// the guest heap so that the game writes its sound data as on the console.
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "devices/audio/audio.h"
#include "devices/audio/dsound_private.h"
#include "kernel/kernel.h"
#include "runtime/log.h"
#include "runtime/recomp.h"
#include "runtime/vcpu.h"

namespace dsound {

namespace {

// Serves DirectSound calls by operation number against host records keyed by guest object address.
// A call takes the engine lock, then goes through the buffer table to buffer_op for operations 3
// to 26, or to the device-level switch for the others. Samples stay at guest addresses, so locking
// a buffer only hands out pointers into them, while cursor, gains and loop state live in the
// record. Creating the device or a buffer starts the output. Events queued by a stop wait in the
// engine until operation 1 sets them.
const char* const kOpNames[36] = {
    "DirectSoundCreate", "(pending events)", "DirectSoundUseFullHRTF", "GetCurrentPosition", "GetStatus", "Lock",
    "Play", "Release", "SetBufferData", "SetCurrentPosition", "SetDistanceFactor", "SetFilter", "SetFrequency",
    "SetHeadroom", "SetLoopRegion", "SetMaxDistance", "SetMinDistance", "SetMixBinVolumes", "SetMixBins",
    "(notification positions)", "SetPosition", "SetRolloffFactor", "SetVelocity", "SetVolume", "Stop", "StopEx",
    "Unlock", "CommitDeferredSettings", "CreateSoundBuffer", "DownloadEffectsImage", "GetSpeakerConfig",
    "IDirectSound_Release", "SetI3DL2Listener", "SetMixBinHeadroom", "IDirectSound_SetPosition",
    "IDirectSound_SetVelocity"};

// The values also index kOpNames and first_seen, so the order is fixed. Buffer operations must
// stay contiguous from GET_POSITION to UNLOCK, because the dispatcher tests that range.
enum Op : uint32_t {
  CREATE = 0, SIGNAL_EVENTS = 1, USE_FULL_HRTF = 2, GET_POSITION = 3, GET_STATUS = 4, LOCK = 5, PLAY = 6,
  RELEASE = 7, SET_DATA = 8, SET_POSITION_BYTES = 9, SET_DISTANCE_FACTOR = 10, SET_FILTER = 11,
  SET_FREQUENCY = 12, SET_HEADROOM = 13, SET_LOOP_REGION = 14, SET_MAX_DISTANCE = 15, SET_MIN_DISTANCE = 16,
  SET_BIN_VOLUMES = 17, SET_BINS = 18, SET_NOTIFICATIONS = 19, SET_3D_POSITION = 20, SET_ROLLOFF = 21,
  SET_3D_VELOCITY = 22, SET_VOLUME = 23, STOP = 24, STOP_EX = 25, UNLOCK = 26, COMMIT = 27, CREATE_BUFFER = 28,
  DOWNLOAD_EFFECTS = 29, GET_SPEAKERS = 30, DEVICE_RELEASE = 31, SET_I3DL2 = 32, SET_BIN_HEADROOM = 33,
  LISTENER_POSITION = 34, LISTENER_VELOCITY = 35,
};

// VXM_DSOUND_LOG: 0 off, 1 on, 2 also volumes, 3 also every Lock.
int log_level() {
  static const int level = [] {
    const char* v = getenv("VXM_DSOUND_LOG");
    if (!v) return 0;
    return v[0] == '2' ? 2 : v[0] == '3' ? 3 : 1;
  }();
  return level;
}

// Float arguments arrive as raw 32-bit words: 0x3F800000 is 1.0.
float as_float(uint32_t v) { return std::bit_cast<float>(v); }

// A null guest pointer means the caller does not want this output.
void put(uint32_t address, uint32_t value) {
  if (address) guest_write32(address, value);
}

uint32_t alloc_data(Engine& e, uint32_t size, uint32_t* owned_size) {
  // Takes the smallest free block that fits. The block's full size is recorded, not the requested
  // one, so a 4096-byte block reused for 1000 bytes returns to the list as 4096.
  auto it = e.free_data.lower_bound(size);
  if (it != e.free_data.end()) {
    const uint32_t address = it->second;
    *owned_size = it->first;
    e.free_data.erase(it);
    return address;
  }
  const uint32_t address = xbox_HeapAlloc(size, 16);
  *owned_size = address ? size : 0;
  return address;
}

// Blocks go to the engine's free list, not back to the guest heap. b.data is left as it was, so
// the caller must replace it or drop the record.
void give_back_data(Engine& e, DSoundHleBuffer& b) {
  if (b.owned) e.free_data.emplace(b.owned_size, b.owned);
  b.owned = b.owned_size = 0;
}

void reset_adpcm(DSoundHleBuffer& b) {
  for (int64_t& t : b.adpcm_tag) t = -1;
}

void set_bins(DSoundHleBuffer& b, uint32_t list) {
  // A null list leaves the buffer routed to no bin; volumes of bins that are not listed keep their
  // old values.
  b.bin_count = 0;
  if (!list) return;
  const uint32_t count = guest_read32(list), pairs = guest_read32(list + 4);
  // Takes at most eight pairs of bin and volume, and the mask keeps the index within 0..31.
  for (uint32_t i = 0; i < count && i < 8; ++i) {
    const uint32_t bin = guest_read32(pairs + i * 8) & 31;
    b.bins[b.bin_count++] = static_cast<uint8_t>(bin);
    b.bin_volume[bin] = static_cast<int32_t>(guest_read32(pairs + i * 8 + 4));
  }
  if (log_level()) {
    char line[256];
    int n = snprintf(line, sizeof line, "[DSOUND] %08X bins:", b.object);
    // snprintf returns the length it wanted, so n can pass the buffer size; the test stops the
    // loop before the remaining size would wrap.
    for (int i = 0; i < b.bin_count && n < int(sizeof line); ++i)
      n += snprintf(line + n, sizeof line - n, " %u@%d", b.bins[i], b.bin_volume[b.bins[i]]);
    vxm_log("%s\n", line);
  }
}

// Hundredths of a decibel to linear gain: -2000 gives 0.1, and -10000 or less is silence.
float millibel_gain(int32_t mb) { return mb > -10000 ? std::pow(10.0f, mb / 2000.0f) : 0.0f; }

void create_buffer(Engine& e, const uint32_t* a, uint32_t* result) {
  start_output(e);
  uint32_t object = 0;
  // Objects given back by release() are used before the heap is asked for more.
  if (!e.free_objects.empty()) {
    object = e.free_objects.back();
    e.free_objects.pop_back();
  } else {
    object = xbox_HeapAlloc(64, 16);
  }
  if (!object) {
    *result = E_OUTOFMEMORY;
    return;
  }
  // A recycled object may still hold old contents.
  memset(guest_ptr(object), 0, 64);
  auto& slot = e.buffers[object];
  slot = std::make_unique<DSoundHleBuffer>();
  DSoundHleBuffer& b = *slot;
  b.object = object;
  const uint32_t desc = a[1];
  // A null descriptor reads as zeros, which gives a buffer with default format and no data.
  const uint32_t flags = desc ? guest_read32(desc + 4) : 0, size = desc ? guest_read32(desc + 8) : 0;
  const uint32_t format = desc ? guest_read32(desc + 12) : 0, bins = desc ? guest_read32(desc + 16) : 0;
  if (format) {
    b.format = guest_read16(format);
    const uint16_t channels = guest_read16(format + 2);
    b.channels = channels < 2 ? 1 : 2;
    b.rate = guest_read32(format + 4);
    // frames_of() divides by this for PCM, so it must not be zero.
    b.block_align = guest_read16(format + 12) ? guest_read16(format + 12) : 1;
    b.bits = guest_read16(format + 14);
    if (b.format != 1 && b.format != 0x69) vxm_log("[DSOUND] format %X not supported\n", b.format);
    if (channels > 2) vxm_log("[DSOUND] %u channels: the first two play\n", channels);
  }
  if (bins) set_bins(b, bins);
  b.is_3d = (flags & 0x10) ? 1 : 0;
  // Without any of these flags the gain is 10^(-600 / 2000), the same as SetHeadroom with 600.
  b.headroom_gain = (flags & 0x382010) ? 1.0f : 0.5011872f;
  if (size) {
    b.owned = alloc_data(e, size, &b.owned_size);
    // Clears what an earlier buffer left in a recycled block, so it is not heard.
    if (b.owned) memset(guest_ptr(b.owned), 0, size);
    b.data = b.owned;
    // If the allocation failed the size is 0, which lock() answers with E_FAIL.
    b.size = b.loop_length = b.owned ? size : 0;
  }
  put(a[2], object);
  if (log_level())
    vxm_log("[DSOUND] buffer %08X: flags %X, %u bytes, format %X %u ch %u Hz, %u bins\n", object, flags, size,
            b.format, b.channels, b.rate, b.bin_count);
}

void release(Engine& e, DSoundHleBuffer& b, uint32_t* result) {
  if (b.refs > 1) {
    *result = static_cast<uint32_t>(--b.refs);
    return;
  }
  // The last reference returns the data block and the object to their free lists. The erase comes
  // last because it destroys the record b refers to; callers must not touch b afterwards.
  give_back_data(e, b);
  e.free_objects.push_back(b.object);
  e.buffers.erase(b.object);
  *result = 0;
}

void set_buffer_data(Engine& e, DSoundHleBuffer& b, uint32_t address, uint32_t size, uint32_t* result) {
  // Setting the same range again changes nothing, so the cursor and loop region survive.
  if (address == b.data && size == b.size) return;
  // The mixer reads the data on its own thread: a range outside guest memory
  // would fault there.
  if (address && !xbox_warn_unmapped("DirectSound SetBufferData", address, size)) {
    *result = E_FAIL;
    return;
  }
  // An owned block is kept only when the game passes its own address again.
  if (b.owned && address != b.owned) give_back_data(e, b);
  b.data = address;
  // A null address with a size asks for a fresh cleared block, which may be the one just given
  // back.
  if (address == 0 && size != 0) {
    b.owned = alloc_data(e, size, &b.owned_size);
    if (b.owned) memset(guest_ptr(b.owned), 0, size);
    b.data = b.owned;
  }
  // New data starts at the beginning with the whole buffer as its loop region.
  b.size = b.loop_length = size;
  b.loop_start = 0;
  b.cursor = 0;
  reset_adpcm(b);
}

void lock(Engine& e, const DSoundHleBuffer& b, const uint32_t* a, uint32_t* result) {
  const uint32_t n_size = b.size, flags = a[7];
  if (n_size == 0) {
    *result = E_FAIL;
    return;
  }
  uint32_t offset = a[1], bytes = a[2];
  // Flag 2 takes the whole buffer and flag 1 starts at the play cursor; both may be set.
  if (flags & 2) bytes = n_size;
  if (flags & 1) offset = bytes_of(b, static_cast<uint32_t>(b.cursor));
  // The range wraps at the buffer's end. With 1000 bytes, offset 900 and length 300, the first
  // part is 100 bytes at data + 900 and the second 200 bytes at data.
  const uint32_t o = offset % n_size, n = bytes < n_size ? bytes : n_size;
  const uint32_t first = n_size - o < n ? n_size - o : n;
  put(a[3], b.data + o);
  put(a[4], first);
  // The second pointer is null when the range does not wrap.
  put(a[5], n_size - o < n ? b.data : 0);
  put(a[6], n - first);
  if (log_level() >= 3) {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const double now = ts.tv_sec + ts.tv_nsec * 1e-9;
    // Logged times count from the first logged lock.
    if (e.first_lock_log < 0) e.first_lock_log = now;
    vxm_log("[DSOUND] %08X lock %u+%u (flags %X), playing at %u, %.3f s\n", b.object, offset, bytes, flags,
            bytes_of(b, static_cast<uint32_t>(b.cursor)), now - e.first_lock_log);
  }
}

void set_filter(DSoundHleBuffer& b, uint32_t desc) {
  const uint32_t mode = desc ? guest_read32(desc) : 0;
  const uint32_t cut = desc ? guest_read32(desc + 8) : 0, res = desc ? guest_read32(desc + 12) : 0;
  b.filter_on = mode == 1;
  // Only the low 16 bits of each word count, the cutoff's as a signed value.
  if (b.filter_on) b.filter = audio::dls2_coeffs(static_cast<int16_t>(cut), static_cast<uint16_t>(res));
  if (log_level()) vxm_log("[DSOUND] %08X filter mode %u: %08X %08X\n", b.object, b.filter_on ? 1u : 0u, cut, res);
}

void set_notifications(DSoundHleBuffer& b, uint32_t count, uint32_t array) {
  // A new list replaces the old one, and a null array or zero count clears it.
  b.notifications.clear();
  b.stop_event = 0;
  for (uint32_t i = 0; array && i < count && i < 64; ++i) {
    const uint32_t offset = guest_read32(array + i * 8), event = guest_read32(array + i * 8 + 4);
    // This offset marks the event for Stop instead of a position. Other offsets are converted with
    // the current format, rounded down to a whole frame or ADPCM block.
    if (offset == 0xFFFFFFFFu)
      b.stop_event = event;
    else
      b.notifications.emplace_back(frames_of(b, offset), event);
  }
  if (log_level()) vxm_log("[DSOUND] %08X: %u notifications\n", b.object, count < 64 ? count : 64);
}

void download_effects(const uint32_t* a, uint32_t* result) {
  const uint32_t image = a[1], s = a[2];
  // Words outside the image read as 0, so a short image yields no effects instead of a stray read.
  auto rd = [&](uint32_t at) { return at + 4 <= s ? guest_read32(image + at) : 0u; };
  const uint32_t first = rd(0x804), second = rd(0x80C);
  // Computed in 64 bits because the two counts come from the image and could wrap a 32-bit offset.
  // Counts of 1 and 2 give 0x818 + 12 = 0x824.
  const uint64_t q = 0x818ull + 4ull * (uint64_t(first) + second);
  const bool e_inside = q + 4 <= s;
  uint32_t count = e_inside ? guest_read32(image + uint32_t(q)) : 0;
  // The cap bounds the descriptor to 8 + 32 * 64 = 2056 bytes.
  if (count > 64) count = 64;
  const uint32_t scratch = q + 8 <= s ? guest_read32(image + uint32_t(q + 4)) : 0;
  const uint32_t desc = xbox_HeapAlloc(e_inside ? 8 + 32 * (count ? count : 1) : 40, 16);
  if (!desc) {
    *result = E_OUTOFMEMORY;
    return;
  }
  guest_write32(desc, count);
  guest_write32(desc + 4, scratch);
  for (uint32_t i = 0; i < count; ++i)
    for (uint32_t k = 0; k < 4; ++k) {
      // Each 32-byte entry holds four 8-byte pairs, and only a pair's second word, the size, is
      // read. Entry 1, pair 2 is at q + 8 + 32 + 16 + 4 = q + 60.
      const uint64_t at = q + 8 + 32ull * i + 8 * k + 4;
      const uint32_t size = at + 4 <= s ? guest_read32(image + uint32_t(at)) : 0;
      // Even an empty pair gets a block of at least 64 bytes; the size written beside it is still
      // the image's.
      const uint32_t block = xbox_HeapAlloc(size > 64 ? size : 64, 16);
      guest_write32(desc + 8 + 32 * i + 8 * k, block);
      guest_write32(desc + 12 + 32 * i + 8 * k, size);
    }
  put(a[4], desc);
  vxm_log("[DSOUND] effects image: %u effects (the reverb is the mixer's)\n", count);
}

void set_i3dl2(Engine& e, uint32_t desc) {
  if (!desc) return;
  DSoundI3dl2 d{};
  // The fields are read at fixed offsets; the word at desc + 8 is not used.
  d.room = int32_t(guest_read32(desc)), d.room_hf = int32_t(guest_read32(desc + 4));
  d.decay_time = as_float(guest_read32(desc + 12)), d.decay_hf_ratio = as_float(guest_read32(desc + 16));
  d.reflections = int32_t(guest_read32(desc + 20)), d.reflections_delay = as_float(guest_read32(desc + 24));
  d.reverb = int32_t(guest_read32(desc + 28)), d.reverb_delay = as_float(guest_read32(desc + 32));
  d.diffusion = as_float(guest_read32(desc + 36)), d.density = as_float(guest_read32(desc + 40));
  d.hf_reference = as_float(guest_read32(desc + 44));
  reverb_install(e, reverb_design(d));
  if (log_level())
    vxm_log("[DSOUND] reverb: room %.0f, reflections %.0f after %.3f s, reverb %.0f after %.3f s, decay %.2f s\n",
            double(d.room), double(d.reflections), double(d.reflections_delay), double(d.reverb),
            double(d.reverb_delay), double(d.decay_time));
}

// Operations 3 to 26 on a buffer found in the table.
void buffer_op(Engine& e, uint32_t op, DSoundHleBuffer& b, const uint32_t* a, uint32_t* result) {
  switch (op) {
    case GET_POSITION: {
      const uint32_t play = bytes_of(b, static_cast<uint32_t>(b.cursor));
      // The write position leads the play position by 256 frames in both formats: four ADPCM
      // blocks of 36 bytes per channel, or 256 PCM frames, which is 1024 bytes for 16-bit stereo.
      const uint32_t ahead = b.format == 0x69 ? 144u * b.channels : 256u * b.block_align;
      put(a[1], play);
      // Wraps like the play position; an empty buffer must skip the modulo.
      put(a[2], b.size ? (play + ahead) % b.size : 0);
      break;
    }
    // Reports 1 while playing once, 5 while looping and 0 when stopped.
    case GET_STATUS: put(a[1], b.playing ? 1u + 4u * b.looping : 0u); break;
    case LOCK: lock(e, b, a, result); break;
    case PLAY:
      b.playing = 1;
      b.looping = a[3] & 1;
      // Without flag 2, playing continues from the current cursor.
      if (a[3] & 2) b.cursor = 0;
      break;
    case RELEASE: release(e, b, result); break;
    case SET_DATA: set_buffer_data(e, b, a[1], a[2], result); break;
    case SET_POSITION_BYTES: b.cursor = frames_of(b, a[1]); break;
    case SET_DISTANCE_FACTOR: b.distance_factor = as_float(a[1]); break;
    case SET_FILTER: set_filter(b, a[1]); break;
    case SET_FREQUENCY: b.frequency = a[1]; break;
    case SET_HEADROOM: {
      const int32_t h = static_cast<int32_t>(a[1]);
      // Headroom is a positive attenuation: 600 gives about 0.501, and 10000 or more is silence.
      b.headroom_gain = h < 10000 ? std::pow(10.0f, -h / 2000.0f) : 0.0f;
      break;
    }
    case SET_LOOP_REGION:
      // Compares by subtraction because start plus length could wrap. The first test keeps the
      // subtraction from going below zero, and a rejected region leaves the old one in place.
      if (a[1] > b.size || b.size - a[1] < a[2]) {
        *result = E_INVALIDCALL;
        break;
      }
      b.loop_start = a[1];
      // A zero length means up to the end of the buffer.
      b.loop_length = a[2] ? a[2] : b.size - a[1];
      break;
    case SET_MAX_DISTANCE: b.max_distance = as_float(a[1]); break;
    // The floor keeps the distance above zero; fmax also picks it when the argument is not a
    // number.
    case SET_MIN_DISTANCE: b.min_distance = std::fmax(as_float(a[1]), 1.0e-6f); break;
    case SET_BIN_VOLUMES:
      if (a[1]) {
        const uint32_t count = guest_read32(a[1]), pairs = guest_read32(a[1] + 4);
        // Changes volumes only; the bins the buffer feeds stay as set_bins() chose them.
        for (uint32_t i = 0; i < count && i < 32; ++i)
          b.bin_volume[guest_read32(pairs + i * 8) & 31] = int32_t(guest_read32(pairs + i * 8 + 4));
      }
      break;
    case SET_BINS: set_bins(b, a[1]); break;
    case SET_NOTIFICATIONS: set_notifications(b, a[1], a[2]); break;
    case SET_3D_POSITION:
      for (int i = 0; i < 3; ++i) b.position[i] = as_float(a[1 + i]);
      break;
    case SET_ROLLOFF: b.rolloff = as_float(a[1]); break;
    case SET_3D_VELOCITY:
      for (int i = 0; i < 3; ++i) b.velocity[i] = as_float(a[1 + i]);
      break;
    case SET_VOLUME:
      b.volume_gain = millibel_gain(static_cast<int32_t>(a[1]));
      if (log_level() >= 2) vxm_log("[DSOUND] %08X volume %d\n", b.object, static_cast<int32_t>(a[1]));
      break;
    case STOP:
      // Queued only while playing, so a second Stop does not signal again.
      if (b.playing && b.stop_event) queue_event(e, b.stop_event);
      b.playing = 0;
      break;
    case STOP_EX:
      // Flag 2 ends the looping but leaves the buffer playing; neither branch queues the stop
      // event.
      if (a[3] & 2)
        b.looping = 0;
      else
        b.playing = 0;
      break;
    default: break;  // Unlock
  }
}

}  // namespace

Engine& engine() {
  static Engine* e = new Engine;  // lives for the process; the mixer thread never stops
  return *e;
}

// ADPCM positions round down to whole blocks: 100 mono bytes are 2 blocks, so 128 frames.
uint32_t frames_of(const DSoundHleBuffer& b, uint32_t bytes) {
  if (b.format == 0x69) return bytes / (audio::ADPCM_CHANNEL_BYTES * b.channels) * audio::ADPCM_BLOCK_FRAMES;
  return bytes / b.block_align;
}

// Also rounds down to a block, so 130 mono ADPCM frames give 72 bytes.
uint32_t bytes_of(const DSoundHleBuffer& b, uint32_t frames) {
  if (b.format == 0x69) return frames / audio::ADPCM_BLOCK_FRAMES * audio::ADPCM_CHANNEL_BYTES * b.channels;
  return frames * b.block_align;
}

// Nothing issues operation 19 today; should something register notifications
// without operation 1, the list must not grow without bound.
void queue_event(Engine& e, uint32_t event) {
  static LogBudget dropped(1);
  if (e.pending_events.size() >= PENDING_EVENTS_MAX) {
    if (dropped.take()) vxm_log("[DSOUND] %zu events wait for delivery; dropping more\n", e.pending_events.size());
    return;
  }
  e.pending_events.push_back(event);
}

}  // namespace dsound

using namespace dsound;

// Missing arguments read as zeros and a missing result goes to a local. Each path returns 1, so
// failures reach the game through *result.
int32_t dsound_hle_call(uint32_t op, uint32_t, const uint32_t* args, uint32_t* result) {
  uint32_t none[8] = {};
  const uint32_t* a = args ? args : none;
  uint32_t sink = 0;
  if (!result) result = &sink;
  *result = 0;
  if (op >= 36) {
    *result = E_FAIL;
    return 1;
  }
  // Declared before the lock guard, so the lock is released before the section ends.
  VcpuHostSection section;
  Engine& e = engine();
  std::lock_guard<std::mutex> g(e.lock);
  if (log_level() && !e.first_seen[op]) {
    e.first_seen[op] = 1;
    vxm_log("[DSOUND] first %s(%08X %08X %08X %08X)\n", kOpNames[op], a[0], a[1], a[2], a[3]);
  }
  if (op >= GET_POSITION && op <= UNLOCK) {
    // An address that is not in the table, such as a fully released buffer, fails here before any
    // operation sees it.
    auto it = e.buffers.find(a[0]);
    if (it == e.buffers.end()) {
      *result = E_FAIL;
      return 1;
    }
    buffer_op(e, op, *it->second, a, result);
    return 1;
  }
  switch (op) {
    case CREATE:
      start_output(e);
      // Later calls return the same object; a failed allocation is tried again on the next call.
      if (!e.device_object) {
        e.device_object = xbox_HeapAlloc(64, 16);
        if (e.device_object) memset(guest_ptr(e.device_object), 0, 64);
      }
      put(a[1], e.device_object);
      break;
    case SIGNAL_EVENTS:
      // Events are set in the order they were queued, then cleared so that each entry is delivered
      // once.
      for (uint32_t event : e.pending_events) xbox_guest_set_event(event);
      e.pending_events.clear();
      break;
    case CREATE_BUFFER: create_buffer(e, a, result); break;
    case DOWNLOAD_EFFECTS: download_effects(a, result); break;
    case GET_SPEAKERS: put(a[1], e.surround ? 0x00010002u : 0u); break;
    case SET_I3DL2: set_i3dl2(e, a[1]); break;
    case SET_BIN_HEADROOM:
      // Bins outside the table are ignored, and the stored headroom is limited to 0..7.
      if (a[1] < 32) {
        e.headroom[a[1]] = a[2] & 7;
        if (log_level()) vxm_log("[DSOUND] mix bin %u headroom %u\n", a[1], a[2] & 7);
      }
      break;
    case LISTENER_POSITION:
      for (int i = 0; i < 3; ++i) e.listener_pos[i] = as_float(a[1 + i]);
      break;
    case LISTENER_VELOCITY:
      for (int i = 0; i < 3; ++i) e.listener_vel[i] = as_float(a[1 + i]);
      break;
    default: break;  // 2, 27, 31: nothing to do
  }
  return 1;
}

uint32_t dsound_hle_set_positional(int32_t mode) {
  Engine& e = engine();
  // The static makes this run on the first call only. Text that is not a number leaves pos_mix
  // unchanged; a number is clamped to 0..1.
  static const bool read_mix = [&e] {
    if (const char* v = getenv("VXM_POS_MIX")) {
      char* end = nullptr;
      const float f = strtof(v, &end);
      if (end != v) e.pos_mix = f < 0 ? 0.0f : f > 1 ? 1.0f : f;
    }
    return true;
  }();
  (void)read_mix;
  const int32_t m = mode < 0 ? 0 : mode > 3 ? 3 : mode;
  e.positional.store(m, std::memory_order_relaxed);
  return static_cast<uint32_t>(m);
}

void dsound_hle_set_output(int32_t mode) {
  Engine& e = engine();
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(e.lock);
  e.output_mode = mode < 0 ? 0 : mode > 2 ? 2 : mode;
}

void dsound_hle_set_hrtf_tables(uint32_t index_table, uint32_t coefficient_table) {
  Engine& e = engine();
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(e.lock);
  e.hrtf_index = index_table;
  e.hrtf_coeffs = coefficient_table;
}

void dsound_hle_play_pcm(const int16_t* samples, uint32_t count, uint32_t rate, float volume) {
  // These limits bound the output: at 4000 Hz each sample becomes 12 frames.
  if (!samples || count == 0 || count > 16777216u || rate < 4000 || rate > 96000) return;
  // Length after conversion to 48 kHz: 100 samples at 24000 Hz become 200 frames.
  const uint64_t n = uint64_t(count) * 48000 / rate;
  std::vector<float> block(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Computed from i each time, so rounding does not build up. At 24000 Hz, frame 3 is at 1.5,
    // halfway between samples 1 and 2.
    const double p = double(i) * rate / 48000.0;
    const uint64_t c = static_cast<uint64_t>(p);
    const double f = p - double(c);
    // Both indexes stop at the last sample, so the final frames repeat it instead of reading past
    // the end.
    const float s0 = samples[c < count - 1 ? c : count - 1], s1 = samples[c + 1 < count - 1 ? c + 1 : count - 1];
    block[i] = static_cast<float>((s0 + (s1 - s0) * f) / 32768.0 * volume);
  }
  Engine& e = engine();
  VcpuHostSection section;
  std::lock_guard<std::mutex> g(e.lock);
  // The conversion ran before the lock was taken, so it does not hold up the engine. The swap
  // moves the old sound into block, which is freed after the lock is released.
  e.pcm.swap(block);
  e.pcm_pos = 0;
}
