// Recording: the game thread's calls become records of a batch, with copies of
// whatever the replay must see as the game saw it then. std::mutex::lock
// throws std::system_error with the code when it fails, and a vector that
// cannot grow throws std::bad_alloc: neither has a recovery path.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "d3d/front/front_private.h"
#include "d3d/front/recorded_private.h"
#include "kernel/memory.h"
#include "nv2a/device/nv2a.h"
#include "runtime/recomp.h"

extern "C" {
__attribute__((weak)) uint64_t nv2a_present_now_us(void);
__attribute__((weak)) int32_t nv2a_present_refresh_hz(void);
}

namespace gpu {

std::atomic<Recorded*> g_active_recorded{nullptr};

namespace {

void RealGate(int on, uint32_t put) { nv2a_pfifo_gate(on, put); }
uint32_t RealPut() { return nv2a_pfifo_put(); }
void RealSetReadHook(void (*hook)()) { nv2a_user_read_hook = hook; }
// The presenter is linked only where a window exists.
uint64_t RealNowUs() {
  if (nv2a_present_now_us) return nv2a_present_now_us();
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u;
}
int32_t RealRefreshHz() { return nv2a_present_refresh_hz ? nv2a_present_refresh_hz() : 60; }

RecordedNeighbours s_neighbours = {RealGate, RealPut, RealSetReadHook, RealNowUs, RealRefreshHz};

#define FIELD(f) sizeof(StateFields::f)
#define AT(f) offsetof(StateFields, f)
// Every byte of the plain state is either in a tracked span or in one of the
// two arrays tracked in parts (`method`, `transform`); a field added without
// a place here fails these checks.
static_assert(AT(method) == 0 && AT(render_state) == FIELD(method));
static_assert(AT(vertex_shader_handle) + 4 - AT(render_state) ==
              FIELD(render_state) + FIELD(texture_state) + FIELD(texture) + FIELD(palette) + FIELD(stream) +
                  FIELD(vertex_shader_handle));
static_assert(AT(vs_constant) == AT(vertex_shader_handle) + 4);
static_assert(AT(scissor) + FIELD(scissor) - AT(vs_constant) ==
              FIELD(vs_constant) + FIELD(ps_constant) + FIELD(viewport) + FIELD(render_target) +
                  FIELD(depth_stencil) + FIELD(scissor_count) + FIELD(scissor));
static_assert(AT(transform) == AT(scissor) + FIELD(scissor));
static_assert(AT(material) == AT(transform) + FIELD(transform));
static_assert(sizeof(StateFields) - AT(material) ==
              FIELD(material) + FIELD(light) + FIELD(light_enable) + FIELD(screen_offset) + FIELD(depth_scale));

constexpr uint32_t kMatrix = sizeof(float) * 16;

std::vector<StateRange> MakeRanges() {
  auto method = [](uint32_t first, uint32_t last) { return StateRange{uint32_t(AT(method)) + first, last + 4 - first}; };
  auto span = [](size_t from, size_t to) { return StateRange{uint32_t(from), uint32_t(to - from)}; };
  auto matrices = [](uint32_t first, uint32_t n) {
    return StateRange{uint32_t(AT(transform)) + first * kMatrix, n * kMatrix};
  };
  return {method(0x260, 0x28C),
          method(0x300, 0x388),
          method(0xA60, 0xADC),
          method(0x17F8, 0x17F8),
          method(0x1D78, 0x1D78),
          method(0x1E20, 0x1E78),
          span(AT(render_state), AT(vertex_shader_handle) + 4),
          span(AT(vs_constant), AT(scissor) + FIELD(scissor)),
          matrices(2, 2),
          matrices(16, 4),
          matrices(256, 4),
          span(AT(material), sizeof(StateFields))};
}
#undef FIELD
#undef AT

bool Capture() {
  const char* t = getenv("VXM_D3D_THREAD");
  return t && std::strcmp(t, "capture") == 0;
}

bool PeeksEqual(const Peek& x, const Peek& y) {
  return x.node == y.node && x.node_slot == y.node_slot && x.in_range == y.in_range &&
         x.stretched_2d == y.stretched_2d && x.screen_flags_2d == y.screen_flags_2d &&
         std::memcmp(&x.hud_shape, &y.hud_shape, sizeof(float)) == 0;
}

// Only the 12-byte kinds: vertex buffer, index buffer, palette.
bool ShortHeader(uint32_t common) {
  const uint32_t type = common & 0x70000;
  return type < 0x20000 || type == 0x30000;
}

}  // namespace

RecordedNeighbours& Neighbours() { return s_neighbours; }

RecordedNeighbours WithoutFifo(RecordedNeighbours base) {
  base.gate = [](int, uint32_t) {};
  base.put = [] { return uint32_t(0); };
  base.set_read_hook = [](void (*)()) {};
  return base;
}

std::unique_ptr<RecordedBatch> Recorded::TakeQueued() {
  std::lock_guard<std::mutex> q(queue_mutex_);
  if (queue_.empty()) return nullptr;
  std::unique_ptr<RecordedBatch> batch = std::move(queue_.front());
  queue_.pop_front();
  return batch;
}

bool RecordedGateOn() {
  static const bool on = [] {
    const char* g = getenv("VXM_D3D_GATE");
    return !(g && g[0] == '0');
  }();
  return on;
}

const std::vector<StateRange>& Recorded::Ranges() {
  static const std::vector<StateRange> ranges = MakeRanges();
  return ranges;
}

Recorded::Recorded(std::unique_ptr<Backend> inner, bool render_thread) : inner_(std::move(inner)) {
  threaded_ = !Capture();
  interp_at_start_ = active_ = g_interp.load() != 0;
  batch_ = std::make_unique<RecordedBatch>();
  batch_->sequence = sequence_ = 1;
  if (interp_at_start_) inner_->SetHold(true);
  if (threaded_) {
    g_active_recorded.store(this);
    Neighbours().gate(RecordedGateOn(), Neighbours().put());
    Neighbours().set_read_hook(RecordedUserReadHook);
    if (!render_thread) return;
    has_thread_ = true;
    std::thread thread([this] { RenderThreadMain(); });
    render_thread_ = thread.get_id();
    thread.detach();
  }
}

uint32_t Recorded::AppendSide(const void* bytes, size_t length) {
  std::vector<uint8_t>& side = batch_->side;
  const size_t at = (side.size() + 3) & ~size_t(3);
  side.resize(at + length);
  if (length) std::memcpy(side.data() + at, bytes, length);
  return uint32_t(at);
}

const Recorded::HeaderSlot* Recorded::FindSlot(uint32_t address) {
  const HeaderSlot& cached = header_cache_[(address >> 4) & 63];
  if (cached.valid && cached.address == address) return &cached;
  auto it = last_headers_.find(address);
  if (it == last_headers_.end()) return nullptr;
  header_cache_[(address >> 4) & 63] = it->second;
  return &it->second;
}

void Recorded::StoreSlot(uint32_t address, const HeaderSlot& slot) {
  last_headers_[address] = slot;
  header_cache_[(address >> 4) & 63] = slot;
}

void Recorded::CopyHeader(uint32_t address) {
  if (address == 0) return;
  HeaderSlot slot{address, {}, true};
  if (!HeaderWord(address, 0, slot.words[0])) return;
  const uint32_t bytes = ShortHeader(slot.words[0]) ? 12 : 20;
  for (uint32_t i = 1; i < bytes / 4; ++i)
    if (!HeaderWord(address, i * 4, slot.words[i])) return;
  const HeaderSlot* last = FindSlot(address);
  if (last && std::memcmp(last->words, slot.words, sizeof slot.words) == 0) return;
  StoreSlot(address, slot);
  HeaderEntry e{address, {slot.words[0], slot.words[1], slot.words[2], slot.words[3], slot.words[4]}, -1};
  pending_headers_.push_back(e);
}

void Recorded::FlushHeaders() {
  if (pending_headers_.empty()) return;
  RecordedCall call;
  call.type = REC_HEADERS;
  call.side_offset = AppendSide(pending_headers_.data(), pending_headers_.size() * sizeof(HeaderEntry));
  call.side_length = uint32_t(pending_headers_.size());
  Append(call);
  pending_headers_.clear();
}

void Recorded::RecordPeek(const State& state) {
  Peek peek;
  inner_->CapturePeek(state, peek);
  if (last_peek_valid_ && PeeksEqual(peek, last_peek_)) return;
  last_peek_ = peek;
  last_peek_valid_ = true;
  RecordedCall call;
  call.type = REC_PEEK;
  call.side_offset = AppendSide(&peek, sizeof peek);
  Append(call);
}

void Recorded::RecordDrawState(const State& state, uint32_t vertices) {
  recording_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  for (int i = 0; i < 4; ++i) CopyHeader(state.texture[i]);
  for (int i = 0; i < 4; ++i) CopyHeader(state.palette[i]);
  for (const StreamSource& s : state.stream) {
    if (s.buffer == 0) continue;
    uint32_t common = 0, data = 0, lock = 0;
    if (HeaderWord(s.buffer, 0, common) && (common & 0x80000000u) && HeaderWord(s.buffer, 4, data) &&
        HeaderWord(s.buffer, 8, lock)) {
      // The interception layer's header for inline data: the game reuses the
      // buffer at once, so the replay needs the bytes themselves.
      const uint64_t want = uint64_t(vertices) * s.stride;
      const uint64_t room = xbox_guest_room(data);
      const uint32_t length = uint32_t(want < room ? want : room);
      const uint32_t at = AppendSide(&length, 4);
      batch_->side.resize(at + 4 + length);
      if (length) std::memcpy(batch_->side.data() + at + 4, guest_ptr(data), length);
      pending_headers_.push_back(HeaderEntry{s.buffer, {common, data, lock, 0, 0}, int32_t(at + 4)});
      last_headers_.erase(s.buffer);
      header_cache_[(s.buffer >> 4) & 63].valid = false;
    } else {
      CopyHeader(s.buffer);
    }
  }
  CopyHeader(state.render_target.resource);
  CopyHeader(state.depth_stencil.resource);
  FlushHeaders();
  RecordPeek(state);

  const uint8_t* now = reinterpret_cast<const uint8_t*>(static_cast<const StateFields*>(&state));
  uint8_t* base = reinterpret_cast<uint8_t*>(static_cast<StateFields*>(&recorded_));
  uint32_t chunks_at = 0, chunk_bytes = 0;
  bool any_chunk = false;
  for (const StateRange& r : Ranges()) {
    for (uint32_t off = r.offset; off < r.offset + r.length; off += 64) {
      const uint32_t len = std::min<uint32_t>(64, r.offset + r.length - off);
      if (std::memcmp(now + off, base + off, len) == 0) continue;
      std::memcpy(base + off, now + off, len);
      const uint32_t head[2] = {off, len};
      const uint32_t at = AppendSide(head, 8);
      batch_->side.insert(batch_->side.end(), now + off, now + off + len);
      if (!any_chunk) chunks_at = at;
      any_chunk = true;
      chunk_bytes = uint32_t(batch_->side.size()) - chunks_at;
    }
  }
  RecordedCall call;
  call.type = REC_STATE;
  if (state.vertex_shader != recorded_.vertex_shader) {
    recorded_.vertex_shader = state.vertex_shader;
    call.index1 = int32_t(batch_->vertex_shaders.size());
    batch_->vertex_shaders.push_back(state.vertex_shader);
  }
  if (state.pixel_shader != recorded_.pixel_shader) {
    recorded_.pixel_shader = state.pixel_shader;
    call.index2 = int32_t(batch_->pixel_shaders.size());
    batch_->pixel_shaders.push_back(state.pixel_shader);
  }
  if (!any_chunk && call.index1 < 0 && call.index2 < 0) return;
  // Chunk lengths are multiples of 4, so the chunks lie back to back.
  call.side_offset = chunks_at;
  call.side_length = any_chunk ? chunk_bytes : 0;
  Append(call);
}

void Recorded::Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordDrawState(state, start + count);
  RecordedCall call;
  call.type = REC_DRAW;
  call.a = primitive;
  call.b = start;
  call.c = count;
  if (indices) {
    call.d = 1;
    call.side_offset = AppendSide(indices, size_t(count) * 2);
  }
  Append(call);
  if (!threaded_ || batch_->records.size() >= 64) HandOver();
}

void Recorded::Clear(const State& state, uint32_t count, const void* rects, uint32_t flags, uint32_t color, float depth,
                     uint32_t stencil) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordDrawState(state, 0);
  RecordedCall call;
  call.type = REC_CLEAR;
  call.a = count;
  call.b = flags;
  call.c = color;
  call.d = stencil;
  std::memcpy(&call.e, &depth, 4);
  if (count && rects) {
    call.side_offset = AppendSide(rects, size_t(count) * 16);
    call.side_length = count * 16;
  }
  Append(call);
  if (!threaded_) HandOver();
}

void Recorded::CopyRects(const Surface& source, const Surface& dest, uint32_t count, const void* rects,
                         const void* points) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  CopyHeader(source.resource);
  CopyHeader(dest.resource);
  FlushHeaders();
  RecordedCall call;
  call.type = REC_COPY_RECTS;
  call.a = count;
  if (rects) call.b = AppendSide(rects, size_t(count) * 16) + 1;
  if (points) call.c = AppendSide(points, size_t(count) * 8) + 1;
  call.surface1 = source;
  call.surface2 = dest;
  Append(call);
  if (!threaded_) HandOver();
}

void Recorded::Present(const Surface& target) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  CopyHeader(target.resource);
  FlushHeaders();
  RecordPeek(recorded_);
  batch_->quick.emplace_back();
  inner_->CaptureQuick(batch_->quick.back());
  RecordedCall call;
  call.type = REC_PRESENT;
  call.index3 = int32_t(batch_->quick.size() - 1);
  call.surface1 = target;
  Append(call);
  const uint64_t seq = HandOver();
  if (threaded_) {
    previous_present_seq_.store(present_seq_.load());
    present_seq_.store(seq);
  }
}

void Recorded::Flush() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordedCall call;
  call.type = REC_FLUSH;
  Append(call);
  HandOver();
}

void Recorded::SetGammaRamp(const void* ramp) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordedCall call;
  call.type = REC_GAMMA;
  call.side_offset = AppendSide(ramp, 768);
  Append(call);
  if (!threaded_) HandOver();
}

void Recorded::BeginVisibilityTest() {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordedCall call;
  call.type = REC_VIS_BEGIN;
  Append(call);
  if (!threaded_) HandOver();
}

void Recorded::EndVisibilityTest(uint32_t report) {
  std::lock_guard<std::mutex> lock(record_mutex_);
  RecordedCall call;
  call.type = REC_VIS_END;
  call.a = report;
  Append(call);
  if (!threaded_) HandOver();
}

uint64_t Recorded::HandOver() {
  if (threaded_ && batch_->records.empty()) return batch_->sequence - 1;
  const uint64_t seq = batch_->sequence;
  if (threaded_) {
    batch_->put = Neighbours().put();
    if (RecordedPaceLog()) batch_->handed_us = Neighbours().now_us();
    submitted_.store(seq);
    {
      std::lock_guard<std::mutex> q(queue_mutex_);
      queue_.push_back(std::move(batch_));
    }
    queued_.notify_one();
  } else {
    const HeaderView* previous = g_header_view;
    g_header_view = &headers_;
    RecordedBatch& batch = *batch_;
    ReplayBatch(batch);
    drawn_seq_.store(seq);
    BatchReplayed(std::move(batch_));
    g_header_view = previous;
  }
  {
    std::lock_guard<std::mutex> q(queue_mutex_);
    if (!pool_.empty()) {
      batch_ = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  if (!batch_) batch_ = std::make_unique<RecordedBatch>();
  batch_->sequence = ++sequence_;
  return seq;
}

void Recorded::ReleaseBatch(std::unique_ptr<RecordedBatch> batch) {
  batch->records.clear();
  batch->side.clear();
  batch->vertex_shaders.clear();
  batch->pixel_shaders.clear();
  batch->quick.clear();
  batch->put = 0;
  batch->handed_us = 0;
  std::lock_guard<std::mutex> q(queue_mutex_);
  if (pool_.size() < 64) pool_.push_back(std::move(batch));
}

std::unique_ptr<Backend> CreateThreadedBackend(std::unique_ptr<Backend> inner) {
  return std::make_unique<Recorded>(std::move(inner));
}

}  // namespace gpu
