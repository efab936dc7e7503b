// Replay of one batch into the inner back end, with the state and headers the
// game had at each call rebuilt from the records.
#include <cstring>

#include "d3d/front/recorded_private.h"

namespace gpu {

// Walks a batch's records in order, applying state, header and peek records to the replaying side
// and passing the rest to the inner back end with the state built up so far. The same walk serves
// the first replay, which takes snapshots and updates the current peek, and the in-between
// pictures, where draws go to InterpolatedDraw. A present only marks the frame complete; the
// caller acts on it in BatchReplayed.
void Recorded::ReplayBatch(RecordedBatch& batch) {
  const uint8_t* side = batch.side.data();
  uint8_t* state = reinterpret_cast<uint8_t*>(static_cast<StateFields*>(&replay_));
  for (size_t i = 0; i < batch.records.size(); ++i) {
    const RecordedCall& r = batch.records[i];
    switch (r.type) {
      case REC_STATE: {
        // Each piece is an offset into the state fields, a length and then the bytes, so a 64-byte
        // piece takes 72.
        for (uint32_t at = r.side_offset, end = r.side_offset + r.side_length; at < end;) {
          uint32_t head[2];
          std::memcpy(head, side + at, 8);
          std::memcpy(state + head[0], side + at + 8, head[1]);
          at += 8 + head[1];
        }
        // Shaders are shared pointers and cannot travel as raw bytes; a negative index leaves the
        // present one.
        if (r.index1 >= 0) replay_.vertex_shader = batch.vertex_shaders[size_t(r.index1)];
        if (r.index2 >= 0) replay_.pixel_shader = batch.pixel_shaders[size_t(r.index2)];
        break;
      }
      case REC_HEADERS:
        for (uint32_t k = 0; k < r.side_length; ++k) {
          HeaderEntry e;
          std::memcpy(&e, side + r.side_offset + k * sizeof(HeaderEntry), sizeof e);
          gpu::HeaderCopy& copy = headers_[e.address];
          std::memcpy(copy.words, e.words, sizeof copy.words);
          if (e.data_offset >= 0) {
            uint32_t length;
            std::memcpy(&length, side + e.data_offset - 4, 4);
            copy.data = side + e.data_offset;
            copy.data_bytes = length;
            data_keys_.push_back(e.address);
          } else {
            copy.data = nullptr;
            copy.data_bytes = 0;
          }
        }
        break;
      case REC_PEEK: {
        Peek peek;
        std::memcpy(&peek, side + r.side_offset, sizeof peek);
        inner_->UsePeek(peek);
        // ReplayInterpolated puts `current_peek_` back afterwards, so a rerun must not change it.
        if (!interpolating_) {
          current_peek_ = peek;
          peek_seen_ = true;
        }
        break;
      }
      case REC_DRAW: {
        const uint16_t* indices = r.d ? reinterpret_cast<const uint16_t*>(side + r.side_offset) : nullptr;
        if (interpolating_) {
          InterpolatedDraw(r, indices);
          break;
        }
        // One snapshot per draw, in draw order, which is how InterpolatedDraw finds it.
        if (active_ && pictures_ != 1) frames_.TakeSnapshot(replay_, headers_, r.a, r.b, r.c, indices);
        inner_->Draw(replay_, r.a, r.b, r.c, indices);
        break;
      }
      case REC_CLEAR: {
        float depth;
        std::memcpy(&depth, &r.e, 4);
        inner_->Clear(replay_, r.a, r.side_length ? side + r.side_offset : nullptr, r.b, r.c, depth, r.d);
        break;
      }
      case REC_COPY_RECTS:
        // Offsets are stored plus one, so 0 can mean null.
        inner_->CopyRects(r.surface1, r.surface2, r.a, r.b ? side + r.b - 1 : nullptr, r.c ? side + r.c - 1 : nullptr);
        break;
      case REC_PRESENT:
        inner_->UseQuick(batch.quick[size_t(r.index3)]);
        inner_->Present(r.surface1);
        frame_complete_ = true;
        break;
      case REC_FLUSH:
        inner_->Flush();
        break;
      case REC_GAMMA:
        inner_->SetGammaRamp(side + r.side_offset);
        break;
      case REC_VIS_BEGIN:
        inner_->BeginVisibilityTest();
        break;
      case REC_VIS_END:
        inner_->EndVisibilityTest(r.a);
        break;
      default:
        break;
    }
    if (after_record_) after_record_(after_record_context_, batch, i, replay_);
  }
  // These pointers lead into this batch's side data, which does not outlive the batch.
  for (uint32_t address : data_keys_) {
    gpu::HeaderCopy& copy = headers_[address];
    copy.data = nullptr;
    copy.data_bytes = 0;
  }
  data_keys_.clear();
}

}  // namespace gpu
