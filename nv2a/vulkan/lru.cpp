// The bounded hash cache behind the shader, pipeline, compute and texture
// caches: intrusive lists only, so a lookup never allocates.
#include <cstring>

#include "nv2a/vulkan/lru.h"

namespace {

// Keeps a fixed pool of nodes on two doubly linked lists: after init a node stays on the recency
// list, and it sits on a bin chain only while in use. A lookup walks one bin chain; a hit moves to
// the recency head, a miss takes a node from the tail end, fills it and moves it the same way.
// Flush sends evicted nodes to the tail, where the next miss finds them first. Nothing here locks,
// so callers must not run two calls on one cache at once.
void recency_unlink(NV2ALru* lru, NV2ALruNode* n) {
  if (n->recency.prev) n->recency.prev->recency.next = n->recency.next;
  else lru->head = n->recency.next;
  if (n->recency.next) n->recency.next->recency.prev = n->recency.prev;
  else lru->tail = n->recency.prev;
  n->recency = {nullptr, nullptr};
}

void recency_push_head(NV2ALru* lru, NV2ALruNode* n) {
  n->recency = {nullptr, lru->head};
  if (lru->head) lru->head->recency.prev = n;
  else lru->tail = n;
  lru->head = n;
}

void recency_push_tail(NV2ALru* lru, NV2ALruNode* n) {
  n->recency = {lru->tail, nullptr};
  if (lru->tail) lru->tail->recency.next = n;
  else lru->head = n;
  lru->tail = n;
}

// The mask works as a modulo because the bin count is a power of two: hash 0x12345 lands in bin
// 0x2345.
NV2ALruNode** bin_of(NV2ALru* lru, uint64_t hash) { return &lru->bins[hash & (NV2A_LRU_BINS - 1)]; }

void bin_unlink(NV2ALru* lru, NV2ALruNode* n) {
  if (n->bin.prev) n->bin.prev->bin.next = n->bin.next;
  else *bin_of(lru, n->hash) = n->bin.next;
  if (n->bin.next) n->bin.next->bin.prev = n->bin.prev;
  n->bin = {nullptr, nullptr};
  n->in_bin = false;
}

void bin_push_head(NV2ALru* lru, NV2ALruNode* n) {
  NV2ALruNode** head = bin_of(lru, n->hash);
  n->bin = {nullptr, *head};
  if (*head) (*head)->bin.prev = n;
  *head = n;
  n->in_bin = true;
}

// Unlinks a node from its bin when it may go; the caller decides where it
// goes in the recency list.
bool evict(NV2ALru* lru, NV2ALruNode* n) {
  if (lru->pre_node_evict && !lru->pre_node_evict(lru, n)) return false;
  // Needs the hash the node was filed under, since a chain's first node is unlinked through
  // bin_of; lookup therefore overwrites the hash only after eviction.
  bin_unlink(lru, n);
  if (lru->post_node_evict) lru->post_node_evict(lru, n);
  lru->num_used--;
  lru->num_free++;
  return true;
}

NV2ALruNode* take_node(NV2ALru* lru) {
  for (NV2ALruNode* n = lru->tail; n; n = n->recency.prev) {
    if (!n->in_bin) return n;
  }
  // Reached only when no node is free. The walk starts at the tail, so the oldest node that
  // pre_node_evict lets go is taken; refused ones keep their place.
  for (NV2ALruNode* n = lru->tail; n; n = n->recency.prev) {
    if (n->in_bin && evict(lru, n)) return n;
  }
  return nullptr;
}

}  // namespace

void nv2a_lru_init(NV2ALru* lru, void* nodes, size_t count, size_t record_size) {
  lru->head = lru->tail = nullptr;
  std::memset(lru->bins, 0, sizeof lru->bins);
  lru->num_used = 0;
  lru->num_free = 0;
  auto* base = static_cast<uint8_t*>(nodes);
  for (size_t i = 0; i < count; i++) {
    auto* n = reinterpret_cast<NV2ALruNode*>(base + i * record_size);
    n->bin = {nullptr, nullptr};
    n->in_bin = false;
    n->hash = 0;
    recency_push_tail(lru, n);
    lru->num_free++;
  }
}

NV2ALruNode* nv2a_lru_lookup(NV2ALru* lru, uint64_t hash, void* key) {
  NV2ALruNode* found = nullptr;
  for (NV2ALruNode* n = *bin_of(lru, hash); n; n = n->bin.next) {
    if (n->hash == hash && !lru->compare_nodes(lru, n, key)) {
      found = n;
      break;
    }
  }
  if (found) {
    bin_unlink(lru, found);
  } else {
    found = take_node(lru);
    if (!found) return nullptr;
    found->hash = hash;
    lru->init_node(lru, found, key);
    lru->num_used++;
    lru->num_free--;
  }
  recency_unlink(lru, found);
  recency_push_head(lru, found);
  bin_push_head(lru, found);
  return found;
}

void nv2a_lru_flush(NV2ALru* lru) {
  for (uint32_t b = 0; b < NV2A_LRU_BINS; b++) {
    NV2ALruNode* n = lru->bins[b];
    while (n) {
      // Saved first because evict clears the node's bin links.
      NV2ALruNode* next = n->bin.next;
      if (evict(lru, n)) {
        recency_unlink(lru, n);
        recency_push_tail(lru, n);
      }
      n = next;
    }
  }
}
