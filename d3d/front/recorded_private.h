// The recording back end: records of the game thread's calls, gathered in
// batches and replayed later (on a render thread, or at once in capture mode)
// into the back end it wraps. Shared by its sources and its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "d3d/front/interp.h"

namespace gpu {

enum RecordType : uint8_t {
  REC_STATE = 0,
  REC_HEADERS = 1,
  REC_PEEK = 2,
  REC_DRAW = 3,
  REC_CLEAR = 4,
  REC_COPY_RECTS = 5,
  REC_PRESENT = 6,
  REC_FLUSH = 7,
  REC_GAMMA = 8,
  REC_VIS_BEGIN = 9,
  REC_VIS_END = 10,
};

struct RecordedCall {
  uint8_t type = 0;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint32_t e = 0;  // clear: the depth's bits
  uint32_t side_offset = 0, side_length = 0;
  int32_t index1 = -1, index2 = -1, index3 = -1;
  Surface surface1{}, surface2{};
};

// Side-data header entry.
struct HeaderEntry {
  uint32_t address;
  uint32_t words[5];
  int32_t data_offset;  // -1: no data copy; else preceded by its u32 length
};
static_assert(sizeof(HeaderEntry) == 28);

struct RecordedBatch {
  uint64_t sequence = 0;
  uint64_t handed_us = 0;
  uint32_t put = 0;
  std::vector<RecordedCall> records;
  std::vector<uint8_t> side;
  std::vector<std::shared_ptr<VertexShader>> vertex_shaders;
  std::vector<std::shared_ptr<PixelShader>> pixel_shaders;
  std::vector<QuickPeek> quick;
};

// What the recording back end uses of its neighbours. The defaults are the
// FIFO engine's and the presenter's functions; tests replace entries.
struct RecordedNeighbours {
  void (*gate)(int on, uint32_t put);
  uint32_t (*put)();
  void (*set_read_hook)(void (*hook)());
  uint64_t (*now_us)();
  int32_t (*refresh_hz)();
};
RecordedNeighbours& Neighbours();
// `base` with the FIFO engine's entries doing nothing: for recorders that run
// without one (tests, benchmarks).
RecordedNeighbours WithoutFifo(RecordedNeighbours base);

// A tracked byte range of `State`.
struct StateRange {
  uint32_t offset, length;
};

class Recorded final : public Backend {
 public:
  // Without `render_thread` a threaded recorder only queues its batches: the
  // tests replay them in their own order.
  explicit Recorded(std::unique_ptr<Backend> inner, bool render_thread = true);
  ~Recorded() override;

  bool Init(int width, int height) override { return inner_->Init(width, height); }
  void Clear(const State& state, uint32_t count, const void* rects, uint32_t flags, uint32_t color, float depth,
             uint32_t stencil) override;
  void Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const Surface& source, const Surface& dest, uint32_t count, const void* rects,
                 const void* points) override;
  void Present(const Surface& target) override;
  void Flush() override;
  void SetGammaRamp(const void* ramp) override;
  // Callerless operations: reach the inner back end only without a render
  // thread.
  bool DeliverLate(uint32_t n) override { return !threaded_ && inner_->DeliverLate(n); }
  void RecordLate(uint32_t n) override {
    if (!threaded_) inner_->RecordLate(n);
  }
  void FrameWait() override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t report) override;
  bool StopForExit(int wait_ms) override;

  // Unhooks the recorder from the FIFO and stops the render thread, each
  // step waiting at most `wait`. Null once stopped; "" when called on the
  // render thread itself; otherwise what was still busy, for a message
  // followed by the wait.
  const char* Stop(std::chrono::milliseconds wait);

  // ---- Internal steps, also reached by the tests ----
  // Closes the current batch; returns its sequence number.
  uint64_t HandOver();
  // With `record_mutex_` held.
  void KickPending();
  // The oldest handed-over batch not yet replayed; null when none.
  std::unique_ptr<RecordedBatch> TakeQueued();
  void ReplayBatch(RecordedBatch& batch);
  void BatchReplayed(std::unique_ptr<RecordedBatch> batch);
  void ReleaseBatch(std::unique_ptr<RecordedBatch> batch);
  void RenderThreadMain();
  // One in-between picture from the held batches at fraction `t_`.
  void ReplayInterpolated();
  // The interpolation step of a draw record during ReplayInterpolated.
  void InterpolatedDraw(const RecordedCall& r, const uint16_t* indices);

  // Tests: sees the batch, the record index and `replay_`
  // right after that record was replayed.
  void (*after_record_)(void* context, const RecordedBatch&, size_t, const State&) = nullptr;
  void* after_record_context_ = nullptr;

  static const std::vector<StateRange>& Ranges();

  std::unique_ptr<Backend> inner_;
  bool threaded_ = true;
  bool interp_at_start_ = false;

  std::mutex record_mutex_;
  std::unique_ptr<RecordedBatch> batch_;
  std::atomic<std::thread::id> recording_thread_{};
  State recorded_;
  struct HeaderSlot {
    uint32_t address;
    uint32_t words[8];  // five header words, zero-padded to 32 bytes
    bool valid;
  };
  std::unordered_map<uint32_t, HeaderSlot> last_headers_;
  HeaderSlot header_cache_[64] = {};
  std::vector<HeaderEntry> pending_headers_;
  Peek last_peek_{};
  bool last_peek_valid_ = false;

  uint64_t sequence_ = 0;
  std::atomic<uint64_t> present_seq_{0}, previous_present_seq_{0};
  std::atomic<uint64_t> submitted_{0};

  State replay_;
  HeaderView headers_;
  std::vector<uint32_t> data_keys_;
  bool frame_complete_ = false;
  Peek current_peek_{};

  // Interpolation, on the replaying thread only.
  InterpFrames frames_{InterpSettings::FromEnvironment()};
  bool active_ = false;  // interpolation on
  std::vector<std::unique_ptr<RecordedBatch>> held_;
  static constexpr size_t kHeldLimit = 4096;
  bool reset_ = false;
  State frame_start_;
  HeaderView frame_start_headers_;
  Peek frame_last_peek_{};
  bool peek_seen_ = false;
  uint64_t last_frame_us_ = 0;
  double average_us_ = 1e6 / 60;
  int32_t pictures_ = -1;
  float t_ = 0.5f;
  bool interpolating_ = false;
  uint32_t draw_counter_ = 0;
  std::unordered_map<uint32_t, std::vector<uint8_t>> blended_;

  std::mutex queue_mutex_;
  std::condition_variable queued_, drawn_;
  std::deque<std::unique_ptr<RecordedBatch>> queue_;
  std::vector<std::unique_ptr<RecordedBatch>> pool_;
  std::atomic<uint64_t> drawn_seq_{0};
  bool stop_ = false, stopped_ = false, has_thread_ = false;
  std::thread::id render_thread_{};

 private:
  void RecordDrawState(const State& state, uint32_t vertices);
  void CopyHeader(uint32_t address);
  void FlushHeaders();
  void RecordPeek(const State& state);
  void Append(const RecordedCall& call) { batch_->records.push_back(call); }
  uint32_t AppendSide(const void* bytes, size_t length);
  void StoreSlot(uint32_t address, const HeaderSlot& slot);
  const HeaderSlot* FindSlot(uint32_t address);
};

extern std::atomic<Recorded*> g_active_recorded;
// `VXM_D3D_GATE` not beginning with '0'; read once.
bool RecordedGateOn();
// `NV2A_PACE_LOG` set; read once.
bool RecordedPaceLog();
// The read hook installed into the FIFO engine.
void RecordedUserReadHook();

}  // namespace gpu
