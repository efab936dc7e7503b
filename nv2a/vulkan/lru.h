// A fixed pool of nodes found by a 64-bit hash plus a full key comparison and
// recycled least recently used first. Users put NV2ALruNode at the start of
// their own node record and supply the callbacks; nothing is allocated after
// nv2a_lru_init.
#pragma once

#include <cstddef>
#include <cstdint>

struct NV2ALruNode;

struct NV2ALruLink {
  NV2ALruNode* prev;
  NV2ALruNode* next;
};

struct NV2ALruNode {
  NV2ALruLink recency;
  NV2ALruLink bin;  // both null while the node is in no bin: a free node
  bool in_bin;
  uint64_t hash;
};

constexpr uint32_t NV2A_LRU_BINS = 65536;

struct NV2ALru;
typedef void (*NV2ALruInitNode)(NV2ALru* lru, NV2ALruNode* node, void* key);
// True when the node does NOT match the key.
typedef bool (*NV2ALruCompareNodes)(NV2ALru* lru, NV2ALruNode* node, void* key);
// True when the node may be evicted.
typedef bool (*NV2ALruPreNodeEvict)(NV2ALru* lru, NV2ALruNode* node);
typedef void (*NV2ALruPostNodeEvict)(NV2ALru* lru, NV2ALruNode* node);

struct NV2ALru {
  NV2ALruNode* head;  // most recently used
  NV2ALruNode* tail;
  NV2ALruNode* bins[NV2A_LRU_BINS];  // by the low 16 bits of the hash
  int num_used;
  int num_free;
  NV2ALruInitNode init_node;
  NV2ALruCompareNodes compare_nodes;
  NV2ALruPreNodeEvict pre_node_evict;    // optional
  NV2ALruPostNodeEvict post_node_evict;  // optional
};

// The callbacks are set by the user before or after; the records of nodes
// (count records of record_size bytes, each starting with an NV2ALruNode)
// become free nodes in array order.
void nv2a_lru_init(NV2ALru* lru, void* nodes, size_t count, size_t record_size);
// The node of the key, found or made; null when the pool is full and every
// node refuses eviction.
NV2ALruNode* nv2a_lru_lookup(NV2ALru* lru, uint64_t hash, void* key);
// Evicts every node that may be evicted.
void nv2a_lru_flush(NV2ALru* lru);
