// The bounded hash cache: lookups, least-recently-used eviction, refusals.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <vector>

#include "nv2a/vulkan/lru.h"

namespace {

struct Node {
  NV2ALruNode lru;
  int key;
  bool pinned;  // refuses eviction
  int inits;
};

struct Cache {
  NV2ALru lru;
  std::vector<int> evicted;
};

Cache* owner(NV2ALru* lru) { return reinterpret_cast<Cache*>(lru); }

void init_node(NV2ALru*, NV2ALruNode* n, void* key) {
  auto* node = reinterpret_cast<Node*>(n);
  node->key = *static_cast<int*>(key);
  node->pinned = false;
  node->inits++;
}
bool compare_nodes(NV2ALru*, NV2ALruNode* n, void* key) {
  return reinterpret_cast<Node*>(n)->key != *static_cast<int*>(key);
}
bool pre_evict(NV2ALru*, NV2ALruNode* n) { return !reinterpret_cast<Node*>(n)->pinned; }
void post_evict(NV2ALru* lru, NV2ALruNode* n) {
  owner(lru)->evicted.push_back(reinterpret_cast<Node*>(n)->key);
}

class LruTest : public ::testing::Test {
 protected:
  void make(size_t n) {
    nodes.assign(n, Node{});
    cache = std::make_unique<Cache>();
    cache->lru.init_node = init_node;
    cache->lru.compare_nodes = compare_nodes;
    cache->lru.pre_node_evict = pre_evict;
    cache->lru.post_node_evict = post_evict;
    nv2a_lru_init(&cache->lru, nodes.data(), n, sizeof(Node));
  }
  Node* get(uint64_t hash, int key) {
    return reinterpret_cast<Node*>(nv2a_lru_lookup(&cache->lru, hash, &key));
  }
  std::vector<Node> nodes;
  std::unique_ptr<Cache> cache;
};

// Two keys under one hash must both stay, told apart by the key compare.
TEST_F(LruTest, TwoKeysWithOneHashAreBothKept) {
  make(4);
  Node* a = get(0x1234, 1);
  Node* b = get(0x1234, 2);
  ASSERT_NE(a, b);
  EXPECT_EQ(get(0x1234, 1), a);
  EXPECT_EQ(get(0x1234, 2), b);
  EXPECT_EQ(a->inits, 1);
  EXPECT_EQ(b->inits, 1);
  EXPECT_EQ(cache->lru.num_used, 2);
  EXPECT_EQ(cache->lru.num_free, 2);
  // Same low 16 bits, different hash: a third node in the same bin.
  Node* c = get(0x10000 | 0x1234, 1);
  EXPECT_NE(c, a);
}

// A full pool evicts its least recently used node; a hit just before saves it.
TEST_F(LruTest, MissEvictsLeastRecentlyUsedAndAHitSavesIt) {
  make(3);
  Node* n1 = get(1, 1);
  get(2, 2);
  get(3, 3);
  EXPECT_EQ(get(1, 1), n1);  // 2 is now the oldest
  get(4, 4);
  ASSERT_EQ(cache->evicted, std::vector<int>{2});
  EXPECT_EQ(get(1, 1), n1);
  EXPECT_EQ(n1->inits, 1);
  EXPECT_EQ(cache->lru.num_used, 3);
  EXPECT_EQ(cache->lru.num_free, 0);
}

// A flush leaves exactly the refusing nodes, still found by lookups.
TEST_F(LruTest, FlushLeavesRefusingNodesInTheirBins) {
  make(6);
  for (int k = 0; k < 6; k++) get(k * 7, k);
  nodes[1].pinned = true;
  nodes[4].pinned = true;
  const std::set<int> pinned = {nodes[1].key, nodes[4].key};
  nv2a_lru_flush(&cache->lru);
  EXPECT_EQ(cache->evicted.size(), 4u);
  for (int k : cache->evicted) EXPECT_EQ(pinned.count(k), 0u);
  EXPECT_EQ(cache->lru.num_used, 2);
  EXPECT_EQ(cache->lru.num_free, 4);
  for (int k : pinned) {
    Node* n = get(k * 7, k);
    EXPECT_EQ(n->inits, 1) << "key " << k;
  }
  // The freed nodes are reused before anything else is evicted.
  cache->evicted.clear();
  for (int k = 10; k < 14; k++) get(k, k);
  EXPECT_TRUE(cache->evicted.empty());
}

// With every node refusing, a miss finds nothing and changes nothing.
TEST_F(LruTest, LookupWithEveryNodeRefusingReturnsNull) {
  make(2);
  get(1, 1)->pinned = true;
  get(2, 2)->pinned = true;
  EXPECT_EQ(get(3, 3), nullptr);
  EXPECT_EQ(cache->lru.num_used, 2);
  EXPECT_NE(get(1, 1), nullptr);
  EXPECT_NE(get(2, 2), nullptr);
}

}  // namespace
