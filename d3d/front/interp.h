// Frame interpolation in the recording back end: per-draw snapshots of a
// frame, the pairing of a frame's draws with the previous frame's, the cut
// decision, and the matrix blends of the in-between pictures. Pure logic on
// snapshot lists; the recording back end drives it from its render thread.
#pragma once

#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "d3d/front/d3d_front.h"

namespace gpu {

// `InterpSwitches` bits.
enum : uint32_t {
  IS_NO_CONSTANTS = 0x1,
  IS_VIEW_LERP = 0x2,
  IS_WORLD_LERP = 0x4,
  IS_CAMERA_ONLY = 0x8,
  IS_TEXTURE_SCROLL_ONLY = 0x10,
  IS_WORLD_MODE3 = 0x20,
  IS_NO_SLOT_KEY = 0x40,
  IS_BLENDED_CAMERA_ONLY = 0x80,
  IS_UNBLENDED_CAMERA_ONLY = 0x100,
  IS_NO_VERTEX_BLEND = 0x200,
  IS_NO_UNIQUE_KEY = 0x400,
  IS_NO_LOOK = 0x800,
  IS_NO_TFACTOR = 0x1000,
  IS_RECIPROCAL_CONSTANTS = 0x2000,
  IS_WORLD_FROM_WORLD_VIEW = 0x4000,
  IS_NO_ORDER_CHECK = 0x8000,
  IS_NO_IDENTICAL_SKIP = 0x10000,
};

// Read once when a recording back end is made.
struct InterpSettings {
  double t = -1;  // VXM_INTERP_T; negative: i / n
  bool log = false;
  bool pair_log = false;  // VXM_INTERP_LOG beginning with '2'
  uint32_t switches = 0;  // VXM_INTERP_DBG
  double cut = 3.0;       // VXM_INTERP_CUT
  double jump = 0.5;      // VXM_INTERP_JUMP
  bool any_hz = false;    // VXM_INTERP_ANY_HZ
  static InterpSettings FromEnvironment();
};

using ConstantSet = std::bitset<192>;

// One draw of a frame. Trivially copyable and zero-filled before it is
// written.
struct DrawSnapshot {
  uint64_t key;
  uint8_t vs;
  float view[16];
  float projection[16];
  float world[4][16];
  float constants[192][4];
  float texture[4][16];
  uint32_t tfactor;
  int16_t slot;
  uint8_t blend;
  uint64_t lookKey3, lookKey6, lookKey5, lookKey, alikeKey;
  uint32_t texPage;
  const ConstantSet* usedConstants;  // null: all
  uint32_t vbId, vertexFormat;
  uint8_t vbIdValid, reciprocal;
  // For the log lines only (VXM_INTERP_LOG).
  uint32_t prim, start, count;
  uint32_t tex[4], vb, ib, base, blendState, fvf, stride, vsh, psh, rtf, slotLogged, type;
  uint64_t vertexHash;
};

// Stream 0 vertices first..end-1 of one vertex buffer in one frame.
struct VertexCopy {
  uint32_t first = 0, end = 0, stride = 0;
  std::vector<uint8_t> bytes;
};
using VertexCopies = std::unordered_map<uint32_t, VertexCopy>;

constexpr uint64_t kFoldBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFoldPrime = 0x100000001B3ull;
inline uint64_t Fold(uint64_t h, uint64_t w) { return (h ^ w) * kFoldPrime; }

// Pictures a frame is worth on a display of `hz` at interpolation `level`.
int32_t InterpPictures(int32_t hz, int32_t level, bool any_hz);

// ---- Matrices (row-major, row vectors; row 3 is the translation) ----
// out[k] = b[k] where a[k] == b[k] (bit-identical then), else a + (b - a) t.
void ElementBlend(const float* a, const float* b, float* out, float t, size_t n = 16);
void BlendMatrix(const float* a, const float* b, int mode, float* out, float t);
void MultiplyMatrix(const float* a, const float* b, float* out);
bool InvertMatrix(const float* m, float* out);
bool CameraPosition(const float* view, float& x, float& y, float& z);
uint64_t CameraKey(const float* view, const float* projection);
bool ProjectOrigin(const DrawSnapshot& s, float& x, float& y);
float SnapshotDistance(const DrawSnapshot& a, const DrawSnapshot& b);
bool MatricesSimilar(const DrawSnapshot& a, const DrawSnapshot& b);

// The snapshots of two frames, the pairing between them and the counters of
// the decision. Lives in the recording back end; used on its render thread.
class InterpFrames {
 public:
  explicit InterpFrames(const InterpSettings& settings) : set(settings) {}

  // One snapshot for a replayed draw; `headers` is the replay's header map.
  void TakeSnapshot(const State& state, const HeaderView& headers, uint32_t primitive, uint32_t start, uint32_t count,
                    const uint16_t* indices);
  // Both halves: the pairing, then the decision (true: interpolate).
  bool PairDraws();
  // The current lists become the last; the new current ones and the target
  // pairs are emptied.
  void EndFrame();
  // Switching on and frame overflow.
  void ClearCurrent();

  // Pieces of the snapshot, reached by the tests.
  const ConstantSet* UsedConstants(const VertexShader& vs, uint64_t program_hash);
  bool Reciprocal(const VertexShader& vs, uint64_t program_hash);
  static uint64_t ProgramHash(const State& state);
  static uint64_t ShaderHash(const State& state);
  // Vertex range of a draw, end exclusive; false for an indexed draw
  // without indices.
  static bool VertexRange(uint32_t start, uint32_t count, const uint16_t* indices, uint32_t& first, uint32_t& end);
  static uint64_t VertexHash(const State& state, uint32_t start, uint32_t count, const uint16_t* indices);
  uint8_t CopyVertices(const State& state, const HeaderView& headers, uint32_t first, uint32_t end);

  InterpSettings set;
  std::vector<DrawSnapshot> current, last;
  VertexCopies copies, last_copies;
  std::vector<uint64_t> targets;  // render-target pairs in order of first use
  size_t targets_at_last_run = 0;
  std::unordered_map<uint64_t, ConstantSet> used_cache;
  std::unordered_map<uint64_t, uint8_t> reciprocal_cache;
  static constexpr size_t kCacheLimit = 4096;

  // Pairing results.
  std::vector<int32_t> match;
  std::vector<uint8_t> how, look_paired, jumped;
  uint32_t matched = 0, paired_by_look = 0;
  int64_t budget = 0;
  uint32_t count_vs = 0, count_ff = 0;
  std::unordered_map<uint64_t, uint32_t> cameras;

  // Decision results and counters.
  double moved = 0, turn_cos = 1, things = 0;
  bool cut = false;
  uint32_t jumped_count = 0;
  uint64_t skipped = 0;
  double most = 0;
  uint32_t vertices_changed = 0, hashed = 0;
  uint64_t crossed_vs = 0, crossed_ff = 0, shrunk = 0, shrunk_of = 0;
  uint32_t frame = 0;
  double average_us = 1e6 / 60;  // the pacing's average, for the log

 private:
  bool Decide();
  bool IdenticalFrames() const;
};

}  // namespace gpu
