// The frame-level driver of interpolation: batches of a frame are held until
// its present has been replayed, then the frame gets its in-between pictures
// (the newer frame replayed with transforms moved back towards the older
// one) and its real picture, each at a paced due time.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "d3d/front/recorded_private.h"

namespace gpu {
namespace {

// Holds a frame's batches until its present, then replays them up to n-1 more times with blended
// state. BatchReplayed collects the batches, measures the frame interval and picks the number of
// pictures; ReplayInterpolated rewinds to the state the frame started with and runs the batches
// again; ReplayBatch then sends each draw to InterpolatedDraw. The k-th draw of a rerun belongs to
// the k-th snapshot of the first replay, so both must count draws alike. Whatever a draw blends in
// `replay_` is put back afterwards, because later records carry only changes.
float* M(State& s, int index) { return &s.transform[index][0][0]; }

enum : int { kView = 2, kProjection = 3, kTexture0 = 16, kWorld0 = 256 };

// A texture matrix that only scrolled: moved back along the shorter way
// round, unless a step looks like a flip-book frame.
bool BlendScroll(const float* last, const float* cur, float* out, float t) {
  // Any change outside the four scroll elements makes this no plain scroll; the false result tells
  // the caller to blend the matrix in another way. Written as !(a == b), so a NaN counts as a
  // change too.
  for (int e = 0; e < 16; ++e)
    if (e != 8 && e != 9 && e != 12 && e != 13 && !(last[e] == cur[e])) return false;
  float d[16] = {};
  for (int e : {8, 9, 12, 13}) {
    d[e] = cur[e] - last[e];
    // Keeps only the shorter way round: from 0.95 to 0.05 the difference -0.9 becomes 0.1, and at
    // t = 0.5 the result is 0.0, not 0.5.
    d[e] -= std::round(d[e]);
    const float scale = cur[e == 8 || e == 12 ? 0 : 5];
    if (std::fabs(d[e]) > 0.2f) return true;  // a scroll, but too fast: the current matrix
    // A step as large as the matrix's own scale moves on by one whole cell, as 0.125 does at scale
    // 0.125. Nothing has been written to `out` yet, so it keeps what the caller had there.
    if (std::fabs(scale) < 0.999f && d[e] != 0 && std::fabs(std::fabs(d[e]) - std::fabs(scale)) < 0.001f) return true;
  }
  for (int e : {8, 9, 12, 13}) out[e] = cur[e] - d[e] * (1 - t);
  return true;
}

// Blends each byte on its own and rounds to nearest: 16 to 48 at t = 0.5 gives 32. One channel
// that moves by more than 64 makes the whole colour the current one, so channels never mix blended
// and unblended values.
uint32_t BlendColour(uint32_t last, uint32_t cur, float t) {
  uint32_t out = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    const int a = int(last >> shift & 0xFF), b = int(cur >> shift & 0xFF);
    if (std::abs(b - a) > 64) return cur;
    const float v = (a == b ? float(b) : float(a) + float(b - a) * t) + 0.5f;
    out |= uint32_t(std::clamp(v, 0.0f, 255.0f)) << shift;
  }
  return out;
}

}  // namespace

int32_t InterpPictures(int32_t hz, int32_t level, bool any_hz) {
  if (any_hz) return level != 0 ? 2 : 1;
  if (level <= 0 || hz < 118) return 1;
  const int32_t r = int32_t(hz / 60.0 + 0.05);
  const int32_t r1 = r >= 2 ? r : 1;
  if (level == 2) return std::min(r1, 4) / std::min(r1, 2);
  if (level == 3) return std::min(r1, 2);
  return std::min(r1, 4);
}

// Takes ownership of a batch ReplayBatch has just run. Interpolation switches on and off only at a
// frame's end, so the first batch held is always the first of a frame and `frame_start_` is the
// state just before it.
void Recorded::BatchReplayed(std::unique_ptr<RecordedBatch> batch) {
  if (!active_) {
    ReleaseBatch(std::move(batch));
    if (!frame_complete_) return;
    frame_complete_ = false;
    if (g_interp.load() == 0) return;
    active_ = true;
    inner_->SetHold(true);
    inner_->ReplaySkipped();
    frames_.current.clear();
    frames_.last.clear();
    frames_.targets.clear();
    frames_.copies.clear();
    frame_start_ = replay_;
    frame_start_headers_ = headers_;
    frame_last_peek_ = current_peek_;
    std::fputs("[INTERP] on\n", stderr);
    return;
  }
  held_.push_back(std::move(batch));
  if (!frame_complete_) {
    // A frame that never presents must not hold batches without end. The held batches and the
    // snapshots go together, and `reset_` keeps the rest of this frame from being interpolated,
    // since its beginning is gone.
    if (held_.size() > kHeldLimit) {
      for (auto& b : held_) ReleaseBatch(std::move(b));
      held_.clear();
      frames_.ClearCurrent();
      reset_ = true;
    }
    return;
  }
  const uint64_t now = Neighbours().now_us();
  if (last_frame_us_) {
    const int64_t dt = int64_t(now - last_frame_us_);
    // Pauses and bursts stay out of the average. A 20000 us frame moves an average of 16667 to
    // about 17000.
    if (dt >= 4001 && dt <= 99999) average_us_ += (double(dt) - average_us_) * 0.1;
  }
  last_frame_us_ = now;
  frames_.average_us = average_us_;

  const int32_t hz = Neighbours().refresh_hz();
  const int32_t n = InterpPictures(hz, g_interp.load(), frames_.set.any_hz);
  if (n != pictures_) {
    // ReplayBatch takes no snapshots while this is 1, so leaving 1 gives complete snapshots only
    // from the next frame on.
    pictures_ = n;
    inner_->Pictures(n);
    std::fprintf(stderr, "[INTERP] the display at %d Hz: %d pictures a frame\n", hz, n);
  }
  const bool was_reset = reset_;
  reset_ = false;
  const bool ok = frames_.PairDraws();
  if (n >= 2 && ok && !was_reset) {
    const double step = average_us_ / n;
    t_ = frames_.set.t >= 0 ? float(frames_.set.t) : 1.0f / float(n);
    inner_->ReplayShowAt(0);
    inner_->ReplayIndex(1);
    ReplayInterpolated();
    // The clock is read after the first in-between picture was replayed, and the later ones are
    // spaced from here. With n = 3 and a 16667 us average, the second is due 5555 us on and the
    // real picture 11110 us on.
    const uint64_t now2 = Neighbours().now_us();
    for (int32_t i = 2; i <= n - 1; ++i) {
      t_ = frames_.set.t >= 0 ? float(frames_.set.t) : float(i) / float(n);
      inner_->ReplayShowAt(long(now2 + uint64_t((i - 1) * int64_t(step))));
      inner_->ReplayIndex(i);
      ReplayInterpolated();
    }
    inner_->ReplayShowAt(0);
    inner_->ShowHeld(long(now2 + uint64_t((n - 1) * int64_t(step))));
  } else {
    // Without a usable pairing the real picture fills the in-between slots as well, which keeps
    // the pace; after a reset, or with one picture a frame, it is shown once.
    if (n >= 2 && !was_reset)
      inner_->ShowHeldRepeated(n - 1, long(average_us_ / n));
    else
      inner_->ShowHeld(0);
    inner_->ReplaySkipped();
  }
  frame_complete_ = false;
  // Only now may the batches go: ReplayInterpolated reads their records and side data.
  for (auto& b : held_) ReleaseBatch(std::move(b));
  held_.clear();
  // ReplayInterpolated has put the newest state back, so this is where the next frame starts.
  frame_start_ = replay_;
  frame_start_headers_ = headers_;
  frame_last_peek_ = current_peek_;
  frames_.EndFrame();
  if (g_interp.load() == 0) {
    active_ = false;
    inner_->SetHold(false);
    inner_->ReplaySkipped();
    frames_.last.clear();
    std::fputs("[INTERP] off\n", stderr);
  }
}

// Needs `held_` to begin at `frame_start_`. The current state, headers and peek are restored at
// the end, so the next batch replays as if this had not happened.
void Recorded::ReplayInterpolated() {
  State saved = replay_;
  HeaderView saved_headers = headers_;
  replay_ = frame_start_;
  headers_ = frame_start_headers_;
  interpolating_ = true;
  draw_counter_ = 0;
  // The vertex buffers were blended for another `t_`.
  blended_.clear();
  inner_->SetReplay(true);
  if (peek_seen_) inner_->UsePeek(frame_last_peek_);
  for (auto& b : held_) ReplayBatch(*b);
  if (peek_seen_) inner_->UsePeek(current_peek_);
  inner_->SetReplay(false);
  interpolating_ = false;
  replay_ = std::move(saved);
  headers_ = std::move(saved_headers);
}

void Recorded::InterpolatedDraw(const RecordedCall& r, const uint16_t* indices) {
  InterpFrames& f = frames_;
  const uint32_t sw = f.set.switches;
  // Counted before any early return, or every later draw would be matched with the wrong snapshot.
  const size_t k = draw_counter_++;
  const auto draw = [&] { inner_->Draw(replay_, r.a, r.b, r.c, indices); };
  if (f.set.log && k < f.current.size() &&
      InterpFrames::VertexHash(replay_, r.b, r.c, indices) != f.current[k].vertexHash)
    f.vertices_changed++;
  if (k >= f.current.size() || k >= f.match.size() || t_ >= 1) return draw();
  const DrawSnapshot& cs = f.current[k];
  const float t = t_;

  if (f.match[k] < 0) {
    if (cs.vs) return draw();
    // Moves only with the camera of a paired draw seen through the same view
    // and projection.
    auto it = f.cameras.find(CameraKey(M(replay_, kView), M(replay_, kProjection)));
    if (it == f.cameras.end()) return draw();
    const DrawSnapshot& c = f.current[it->second];
    // The key only finds a candidate; the matrices themselves must be equal, and that draw must
    // have a partner in the last frame to blend from.
    if (std::memcmp(c.view, M(replay_, kView), 64) != 0 || std::memcmp(c.projection, M(replay_, kProjection), 64) != 0 ||
        f.match[it->second] < 0)
      return draw();
    const DrawSnapshot& ls = f.last[size_t(f.match[it->second])];
    float view[16], projection[16];
    std::memcpy(view, M(replay_, kView), 64);
    std::memcpy(projection, M(replay_, kProjection), 64);
    BlendMatrix(ls.view, c.view, sw & IS_VIEW_LERP ? 0 : 2, M(replay_, kView), t);
    ElementBlend(ls.projection, c.projection, M(replay_, kProjection), t);
    draw();
    std::memcpy(M(replay_, kView), view, 64);
    std::memcpy(M(replay_, kProjection), projection, 64);
    return;
  }

  const DrawSnapshot& ls = f.last[size_t(f.match[k])];
  const bool jumped = f.jumped[k];
  // Counts entries of the tables below: 6 is view, projection and four world matrices, 2 is the
  // camera alone. A jumped object thus takes its new place at once while the camera still moves
  // smoothly.
  int count = 6;
  if (jumped || (sw & IS_CAMERA_ONLY) || ((sw & IS_BLENDED_CAMERA_ONLY) && cs.blend != 0)) {
    count = 2;
  } else if (sw & IS_UNBLENDED_CAMERA_ONLY) {
    count = cs.blend != 0 ? 6 : 2;
  }
  const float* last_m[6] = {ls.view, ls.projection, ls.world[0], ls.world[1], ls.world[2], ls.world[3]};
  const float* cur_m[6] = {cs.view, cs.projection, cs.world[0], cs.world[1], cs.world[2], cs.world[3]};
  const int index[6] = {kView, kProjection, kWorld0, kWorld0 + 1, kWorld0 + 2, kWorld0 + 3};
  const int world_mode = sw & IS_WORLD_LERP ? 0 : sw & IS_WORLD_MODE3 ? 3 : 1;
  for (int m = 0; m < count; ++m) {
    const int mode = m == 0 ? (sw & IS_VIEW_LERP ? 0 : 2) : m == 1 ? 0 : world_mode;
    BlendMatrix(last_m[m], cur_m[m], mode, M(replay_, index[m]), t);
  }
  // Blends the product of world and view, then takes the already blended view out again, so that
  // world times view gives the blended product. If the view has no inverse, the world matrix from
  // the loop above stays.
  if ((sw & IS_WORLD_FROM_WORLD_VIEW) && !cs.vs && cs.blend == 0 && !jumped) {
    float wvl[16], wvc[16], b[16], inverse[16];
    MultiplyMatrix(ls.world[0], ls.view, wvl);
    MultiplyMatrix(cs.world[0], cs.view, wvc);
    BlendMatrix(wvl, wvc, 1, b, t);
    if (InvertMatrix(M(replay_, kView), inverse)) MultiplyMatrix(b, inverse, M(replay_, kWorld0));
  }
  if (cs.vs && !(sw & IS_NO_CONSTANTS) && ((sw & IS_RECIPROCAL_CONSTANTS) || !cs.reciprocal))
    ElementBlend(ls.constants[0], cs.constants[0], replay_.vs_constant[0], t, 192 * 4);
  if (!jumped)
    for (int s = 0; s < 4; ++s) {
      if (std::memcmp(ls.texture[s], cs.texture[s], 64) == 0) continue;
      // True also covers scrolls left at the current matrix; only a matrix that is no scroll gets
      // the element blend.
      if (!BlendScroll(ls.texture[s], cs.texture[s], M(replay_, kTexture0 + s), t) && !(sw & IS_TEXTURE_SCROLL_ONLY))
        ElementBlend(ls.texture[s], cs.texture[s], M(replay_, kTexture0 + s), t);
    }
  if (ls.tfactor != cs.tfactor && !jumped && !(sw & IS_NO_TFACTOR))
    replay_.render_state[56] = BlendColour(ls.tfactor, cs.tfactor, t);

  // Look-paired fixed-function draws read blended vertex positions.
  HeaderCopy* header = nullptr;
  const uint8_t* own_data = nullptr;
  uint64_t own_bytes = 0;
  if (f.look_paired[k] && !jumped && !(sw & IS_NO_VERTEX_BLEND)) {
    auto h = headers_.find(cs.vbId);
    if (h != headers_.end()) {
      // One buffer per vertex buffer and picture, shared by later draws. An entry left empty
      // records that no blend was possible, so it is not tried again.
      auto [entry, made] = blended_.try_emplace(cs.vbId);
      std::vector<uint8_t>& buffer = entry->second;
      if (made) {
        auto cur = f.copies.find(cs.vbId);
        auto old = f.last_copies.find(ls.vbId);
        if (cur != f.copies.end() && old != f.last_copies.end() && cur->second.stride == old->second.stride) {
          const VertexCopy &c = cur->second, &l = old->second;
          const uint32_t stride = c.stride;
          uint32_t floats = cs.vertexFormat & 0x10 ? 6 : 3;
          // With six floats and a stride of 20 the 24 bytes would run into the next vertex, so the
          // current vertices are used unblended.
          if ((cs.vertexFormat & 0xE) != 2 || 4 * floats > stride) floats = 0;
          // Sized from vertex 0 so that vertex numbers stay valid: first 100, end 200 and stride
          // 24 give 4800 bytes, filled from byte 2400. If the old copy covers 50 to 150, vertices
          // 100 to 149 are blended and the rest stay current.
          buffer.assign(size_t(c.end) * stride, 0);
          std::memcpy(buffer.data() + size_t(c.first) * stride, c.bytes.data(), c.bytes.size());
          if (floats)
            for (uint32_t v = std::max(c.first, l.first); v < std::min(c.end, l.end); ++v)
              for (uint32_t e = 0; e < floats; ++e) {
                float a, b;
                std::memcpy(&a, l.bytes.data() + size_t(v - l.first) * stride + e * 4, 4);
                std::memcpy(&b, c.bytes.data() + size_t(v - c.first) * stride + e * 4, 4);
                const float out = a + (b - a) * t;
                std::memcpy(buffer.data() + size_t(v) * stride + e * 4, &out, 4);
              }
        }
      }
      if (!buffer.empty()) {
        header = &h->second;
        own_data = header->data;
        own_bytes = header->data_bytes;
        header->data = buffer.data();
        header->data_bytes = buffer.size();
      }
    }
  }
  draw();
  // Other draws from this vertex buffer must find its own data again, and `blended_` is emptied
  // before the next picture.
  if (header) {
    header->data = own_data;
    header->data_bytes = own_bytes;
  }
  // The snapshot holds this draw's unblended values, so the records that follow build on the right
  // state.
  std::memcpy(M(replay_, kView), cs.view, 64);
  std::memcpy(M(replay_, kProjection), cs.projection, 64);
  for (int i = 0; i < 4; ++i) {
    std::memcpy(M(replay_, kWorld0 + i), cs.world[i], 64);
    std::memcpy(M(replay_, kTexture0 + i), cs.texture[i], 64);
  }
  if (cs.vs) std::memcpy(replay_.vs_constant, cs.constants, sizeof cs.constants);
  replay_.render_state[56] = cs.tfactor;
}

}  // namespace gpu
