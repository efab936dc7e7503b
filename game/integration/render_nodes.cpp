// The render tree's extra nodes: once the game's 768 are used up in a frame,
// insertions take nodes from a pool of 4,096 on the guest heap, free again at
// every frame.
#include <cstdlib>

#include "game/integration/game.h"
#include "kernel/memory.h"
#include "runtime/log.h"
#include "runtime/recomp.h"

namespace {

constexpr uint32_t GAME_NODES = 0x00950A78;
constexpr uint32_t GAME_NEXT_FREE = 0x00954724;
constexpr uint32_t GAME_NODE_COUNT = 768;
constexpr uint32_t NODE_BYTES = 20;
constexpr uint32_t POOL_NODES = 4096;

enum Pool { POOL_UNSET, POOL_OFF, POOL_READY };

// Guest-thread only: the tick and the game's drawing take turns on it.
struct NodeState {
  bool limit_read = false;
  uint32_t limit = GAME_NODE_COUNT;
  Pool pool = POOL_UNSET;
  uint32_t block = 0;
  uint32_t handed_out = 0;  // extra nodes in this frame
};
NodeState s;

uint32_t game_limit() {
  if (!s.limit_read) {
    s.limit_read = true;
    if (const char* t = getenv("VXM_TEST_NODES")) {
      long n = strtol(t, nullptr, 10);
      if (n > 0) s.limit = n > long(UINT32_MAX) ? UINT32_MAX : uint32_t(n);
    }
  }
  return s.limit;
}

bool pool_ready() {
  if (s.pool == POOL_UNSET) {
    const char* v = getenv("VXM_NODE_POOL");
    if (v && strtol(v, nullptr, 10) == 0) {
      s.pool = POOL_OFF;
    } else {
      s.block = xbox_HeapAlloc(POOL_NODES * NODE_BYTES, 16);
      s.pool = s.block < 2 ? POOL_OFF : POOL_READY;
      if (s.pool == POOL_READY)
        vxm_log("[RLIST] %u render nodes after the game's %u at %08X\n", POOL_NODES, GAME_NODE_COUNT, s.block);
    }
  }
  return s.pool == POOL_READY;
}

}  // namespace

void vxm_render_list_frame(void) { s.handed_out = 0; }

uint32_t vxm_render_node_take(uint32_t entry) {
  const uint32_t next = guest_read32(GAME_NEXT_FREE);
  uint32_t node;
  if ((next - GAME_NODES) / NODE_BYTES < game_limit()) {
    node = next;
    guest_write32(GAME_NEXT_FREE, next + NODE_BYTES);
  } else {
    if (!pool_ready() || s.handed_out >= POOL_NODES) return 0;
    node = s.block + NODE_BYTES * s.handed_out++;
  }
  for (uint32_t i = 0; i < 3; ++i) guest_write32(node + 4 * i, guest_read32(entry + 4 * i));
  guest_write32(node + 12, 0);
  guest_write32(node + 16, 0);
  return node;
}

void vxm_render_nodes_reset_for_tests(void) { s = NodeState{}; }
