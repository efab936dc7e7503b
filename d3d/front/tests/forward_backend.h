// A back end that hands every operation on to another one, which its owner
// keeps: lets a recording back end own a stand-in for a back end that a test
// or benchmark still reads, and lets a test note some of the calls.
#pragma once

#include "d3d/front/d3d_front.h"

namespace gpu {

class ForwardBackend : public Backend {
 public:
  explicit ForwardBackend(Backend& to) : to_(to) {}
  void CapturePeek(const State& s, Peek& p) override { to_.CapturePeek(s, p); }
  void CaptureQuick(QuickPeek& q) override { to_.CaptureQuick(q); }
  void UsePeek(const Peek& p) override { to_.UsePeek(p); }
  void UseQuick(const QuickPeek& q) override { to_.UseQuick(q); }
  bool Init(int w, int h) override { return to_.Init(w, h); }
  void Clear(const State& s, uint32_t n, const void* r, uint32_t f, uint32_t c, float d, uint32_t st) override {
    to_.Clear(s, n, r, f, c, d, st);
  }
  void Draw(const State& s, uint32_t p, uint32_t a, uint32_t n, const uint16_t* i) override { to_.Draw(s, p, a, n, i); }
  void CopyRects(const Surface& a, const Surface& b, uint32_t n, const void* r, const void* p) override {
    to_.CopyRects(a, b, n, r, p);
  }
  void Present(const Surface& t) override { to_.Present(t); }
  bool DeliverLate(uint32_t n) override { return to_.DeliverLate(n); }
  void RecordLate(uint32_t n) override { to_.RecordLate(n); }
  void Flush() override { to_.Flush(); }
  void SetGammaRamp(const void* r) override { to_.SetGammaRamp(r); }
  void BeginVisibilityTest() override { to_.BeginVisibilityTest(); }
  void EndVisibilityTest(uint32_t r) override { to_.EndVisibilityTest(r); }
  void SetReplay(bool on) override { to_.SetReplay(on); }
  void ReplaySkipped() override { to_.ReplaySkipped(); }
  void ReplayShowAt(long us) override { to_.ReplayShowAt(us); }
  void ReplayIndex(int i) override { to_.ReplayIndex(i); }
  void Pictures(int n) override { to_.Pictures(n); }
  void SetHold(bool on) override { to_.SetHold(on); }
  void ShowHeld(long us) override { to_.ShowHeld(us); }
  void ShowHeldRepeated(int n, long us) override { to_.ShowHeldRepeated(n, us); }

 private:
  Backend& to_;
};

}  // namespace gpu
