// The test title's ping-pong fibers on the calling thread: its main fiber and
// one fiber whose body switches back every round, so each switch to the
// fiber from the main side is one round trip.
#pragma once

#include <cstdint>

#include "runtime/recomp.h"
#include "tests/kit/guest_memory.h"
#include "tests/title/title_fibers.h"

struct PingPongFibers {
  uint32_t tib, tls, block, main, fiber, args, stack;
};

inline void pingpong_fibers_setup(const PingPongFibers& f) {
  testkit::reset_regs(f.stack);
  g_regs.fs_base = f.tib;
  guest_write32(f.tib + 4, f.tls);
  guest_write32(TITLE_FIBER_TLS_INDEX, 0);
  guest_write32(f.tls, f.block);
  guest_write32(f.block + 8, f.main);
  guest_write32(f.fiber, f.main);
  guest_write32(f.fiber + 4, TITLE_FIBER_BODY);
  guest_write32(f.fiber + 8, f.args);
  guest_write32(f.args + TITLE_PP_PEER, f.main);
  guest_write32(f.args + TITLE_PP_ROUNDS, 0xFFFFFFFF);
  guest_write32(f.args + TITLE_PP_KEY, 1);
}

// One round trip: there and back.
inline void pingpong_fibers_round(const PingPongFibers& f) {
  uint32_t arg = f.fiber;
  recomp_call_guest(TITLE_FIBER_SWITCH, &arg, 1, 0x11F00);
}
