// Pairing a frame's draws with the previous frame's: exact keys first, then
// looser likeness, all scoring under one work budget; then the decision
// whether the frame may be interpolated at all.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "d3d/front/interp.h"

namespace gpu {
namespace {

// Counted in floats compared, as priced by Unit: enough for 23437 fixed-function pairs or 1953
// vertex-shader pairs. The rules draw on it in turn, so what an early rule spends is missing
// later.
constexpr int64_t kBudget = 1500000;
using Group = std::vector<uint32_t>;

// The most SnapshotDistance can compare for one pair: 192 constants of four floats, or four world
// matrices of 16.
int64_t Unit(const DrawSnapshot& s) { return s.vs ? 768 : 64; }

float SquaredMove(const float* a, const float* b) {
  // Elements 12 to 14 are the translation. The result stays squared, so limits compared with it
  // must be squared too.
  const double dx = double(a[12]) - b[12], dy = double(a[13]) - b[13], dz = double(a[14]) - b[14];
  const double d = dx * dx + dy * dy + dz * dz;
  return d > 3e38 ? 3e38f : float(d);
}

// World 0 translation as a point through the draw's own view.
void CameraSpaceOrigin(const DrawSnapshot& s, double out[3]) {
  const float* w = s.world[0];
  const float* v = s.view;
  for (int j = 0; j < 3; ++j) out[j] = double(w[12]) * v[j] + double(w[13]) * v[4 + j] + double(w[14]) * v[8 + j] + v[12 + j];
}

double Distance3(const double a[3], const double b[3]) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) + (a[2] - b[2]) * (a[2] - b[2]));
}

// With these two values, clip w follows view depth. An orthographic projection has 0 and 1 in
// these places and fails.
bool Perspective(const float* p) { return p[11] == 1.0f && p[15] == 0.0f; }

// i and j are positions within two groups when ScoreAll fills them, but draw numbers in rule 4.
// Ordering by i and j after the score makes equal scores come out in a fixed order.
struct Scored {
  double score;
  uint32_t i, j;
  bool operator<(const Scored& o) const { return std::tie(score, i, j) < std::tie(o.score, o.i, o.j); }
};

}  // namespace

// The fields the rules look up per draw, packed: a snapshot is kilobytes,
// and walking whole lists of them for a key each costs a cache miss a draw.
struct DrawKeys {
  uint64_t key, lookKey3, lookKey6, lookKey5, lookKey;
  uint32_t texPage, vbId;
  uint8_t vs, vbIdValid;
};

std::vector<DrawKeys> Pack(const std::vector<DrawSnapshot>& list) {
  std::vector<DrawKeys> out(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    const DrawSnapshot& s = list[i];
    // The values must stay in the field order of DrawKeys: swapped keys have the same type and
    // would compile.
    out[i] = {s.key, s.lookKey3, s.lookKey6, s.lookKey5, s.lookKey, s.texPage, s.vbId, s.vs, s.vbIdValid};
  }
  return out;
}

// State shared by the rules of one run.
struct PairRun {
  // Joins the result vectors of InterpFrames with the reverse table `owner`. The two must agree,
  // so pairs are changed through Pair and Unpair only. Neither touches `matched`; the caller keeps
  // that count.
  InterpFrames& f;
  std::vector<int32_t> owner;  // last draw -> current draw paired with it, -1
  std::vector<DrawKeys> ck, lk;  // the current and the last frame's keys
  std::unordered_map<uint64_t, Group> cur_by_key, last_by_key;

  void Pair(uint32_t c, uint32_t l, uint8_t code) {
    // Neither side may still be paired: an old partner's entry would not be cleared.
    f.match[c] = int32_t(l);
    f.how[c] = code;
    owner[l] = int32_t(c);
  }
  void Unpair(uint32_t c) {
    // The owner entry is found through match, so it has to be cleared before match is.
    if (f.match[c] >= 0) owner[size_t(f.match[c])] = -1;
    f.match[c] = -1;
    f.how[c] = 0;
  }
  // Scores every pair of the two groups (the same position a hair better)
  // in the required order.
  std::vector<Scored> ScoreAll(const Group& cg, const Group& lg) const {
    std::vector<Scored> all;
    all.reserve(cg.size() * lg.size());
    for (uint32_t i = 0; i < cg.size(); ++i)
      for (uint32_t j = 0; j < lg.size(); ++j)
        all.push_back({double(SnapshotDistance(f.current[cg[i]], f.last[lg[j]])) + (i != j ? 1e-6 : 0.0), i, j});
    std::sort(all.begin(), all.end());
    return all;
  }
  // Last-frame candidates as `PickCandidate` takes them: from the end.
  int32_t PickCandidate(uint32_t c, Group& list, bool skip_same_vb) const {
    const DrawSnapshot& cur = f.current[c];
    // Rules 3 and 4 fill their lists from the last draw to the first, so the end of the list is
    // the earliest draw.
    int64_t pos = int64_t(list.size()) - 1;
    if (skip_same_vb)
      while (pos >= 0 && lk[list[size_t(pos)]].vbId == cur.vbId) --pos;
    if (pos < 0) return -1;
    int64_t chosen = pos;
    // Lists of more than 64 are not scored, to bound the work; the candidate at the end is taken
    // as it is.
    if (list.size() >= 2 && list.size() <= 64) {
      float best = SnapshotDistance(cur, f.last[list[size_t(pos)]]);
      for (int64_t p = pos - 1; p >= 0; --p) {
        const DrawKeys& cand = lk[list[size_t(p)]];
        if (cand.vs != cur.vs || (skip_same_vb && cand.vbId == cur.vbId)) continue;
        const float d = SnapshotDistance(cur, f.last[list[size_t(p)]]);
        // The strict comparison leaves a tie with the candidate nearer the end, that is the
        // earlier draw.
        if (d < best) {
          best = d;
          chosen = p;
        }
      }
    }
    const uint32_t picked = list[size_t(chosen)];
    // A refused candidate stays in the list for other draws. An accepted one is erased, so it
    // cannot be handed out twice.
    if (!MatricesSimilar(cur, f.last[picked])) return -1;
    list.erase(list.begin() + chosen);
    return int32_t(picked);
  }
};

// Rule 1 pairs by exact key, rule 2 may rearrange what it did, and the later rules only fill draws
// still open. The order matters because a last-frame draw that is taken is gone for the rules
// after. The result vectors run parallel to `current`, and Decide reads them at the end.
bool InterpFrames::PairDraws() {
  const size_t n = current.size();
  match.assign(n, -1);
  // The codes: 0 exact key or best score, 1 drawing order, 2 nearest position, 3 to 6 set by the
  // later rules. Rule 2 also uses 5, for a pair with differing keys.
  how.assign(n, 0);
  look_paired.assign(n, 0);
  jumped.assign(n, 0);
  matched = paired_by_look = 0;
  budget = kBudget;
  count_vs = count_ff = 0;
  PairRun run{*this, std::vector<int32_t>(last.size(), -1), Pack(current), Pack(last), {}, {}};
  const std::vector<DrawKeys>& ck = run.ck;
  const std::vector<DrawKeys>& lk = run.lk;
  for (uint32_t c = 0; c < n; ++c) {
    // Draws enter their groups in ascending order, so position k in a group is its k-th draw.
    // Pairing by order relies on this.
    run.cur_by_key[ck[c].key].push_back(c);
    (ck[c].vs ? count_vs : count_ff)++;
  }
  for (uint32_t l = 0; l < last.size(); ++l) run.last_by_key[lk[l].key].push_back(l);

  // Rule 1: exact primary key.
  for (auto& [key, cg] : run.cur_by_key) {
    auto it = run.last_by_key.find(key);
    if (it == run.last_by_key.end()) continue;
    const Group& lg = it->second;
    const size_t c = cg.size(), l = lg.size();
    // One draw on each side needs no scoring and costs no budget.
    if (c == 1 && l == 1) {
      run.Pair(cg[0], lg[0], 0);
      matched++;
      continue;
    }
    const uint64_t pairs = uint64_t(c) * l;
    const int64_t cost = int64_t(pairs) * Unit(current[cg[0]]);
    // A 64 by 64 group is the largest square one allowed. For fixed-function draws it costs 262144
    // of the budget; with vertex shaders it would cost 3145728, more than the whole budget, and
    // falls through to the order branch.
    if (pairs <= 4096 && cost <= budget) {
      budget -= cost;
      std::vector<uint8_t> cur_taken(c, 0), last_taken(l, 0);
      // Greedy: the best remaining pair is taken first. When the groups differ in size, the
      // surplus draws stay open.
      for (const Scored& s : run.ScoreAll(cg, lg)) {
        if (cur_taken[s.i] || last_taken[s.j]) continue;
        cur_taken[s.i] = last_taken[s.j] = 1;
        run.Pair(cg[s.i], lg[s.j], 0);
        matched++;
      }
      // Equal counts guarantee that the loop above matched each draw of the group, so match[]
      // below is a valid index.
      if (!ck[cg[0]].vs && c == l && !(set.switches & IS_NO_ORDER_CHECK)) {
        double sum_paired = 0, sum_order = 0;
        for (size_t k = 0; k < c; ++k) {
          double o[3], p[3], q[3];
          CameraSpaceOrigin(current[cg[k]], o);
          CameraSpaceOrigin(last[size_t(match[cg[k]])], p);
          CameraSpaceOrigin(last[lg[k]], q);
          sum_paired += Distance3(o, p);
          sum_order += Distance3(o, q);
        }
        // Drawing order wins only when it at least halves the total movement seen from the camera.
        // A small gain is not enough to overrule the scores.
        if (sum_order < 0.5 * sum_paired) {
          // Two passes are needed: with one, unpairing a later draw could clear the owner entry
          // that an earlier draw has just received. `matched` stays as it is, since the number of
          // pairs does not change.
          for (size_t k = 0; k < c; ++k) run.Unpair(cg[k]);
          for (size_t k = 0; k < c; ++k) run.Pair(cg[k], lg[k], 1);
        }
      }
    } else if (pairs <= 262144 && !ck[cg[0]].vs) {
      // Nearest position, mutual, and clearly nearer than a sibling.
      std::vector<float> d(c * l);
      // Rows are current draws and columns last-frame draws. This compares only three floats a
      // pair, so it allows up to 512 by 512 and is not charged to the budget.
      for (size_t i = 0; i < c; ++i)
        for (size_t j = 0; j < l; ++j) d[i * l + j] = SquaredMove(current[cg[i]].world[0], last[lg[j]].world[0]);
      std::vector<size_t> near_last(c, 0), near_cur(l, 0);
      for (size_t i = 0; i < c; ++i)
        for (size_t j = 1; j < l; ++j)
          if (d[i * l + j] < d[i * l + near_last[i]]) near_last[i] = j;
      for (size_t j = 0; j < l; ++j)
        for (size_t i = 1; i < c; ++i)
          if (d[i * l + j] < d[near_cur[j] * l + j]) near_cur[j] = i;
      for (size_t i = 0; i < c; ++i) {
        const size_t j = near_last[i];
        // The choice must be mutual: the last-frame draw's nearest current draw has to be this
        // one. That also keeps two draws from taking the same partner.
        if (near_cur[j] != i) continue;
        float m = 3e38f;
        for (size_t k = 0; k < c; ++k)
          if (k != i) m = std::min(m, SquaredMove(current[cg[i]].world[0], current[cg[k]].world[0]));
        // The distances are squared, so 0.25 means half the distance. With the nearest sibling 4
        // away, a move of 1.5 passes (2.25 against 4), while a move of 3 (9 against 4) leaves the
        // draw open. A group with a single current draw has no sibling and skips the test.
        if (m < 3e38f && 0.25f * m < d[i * l + j]) continue;
        run.Pair(cg[i], lg[j], 2);
        matched++;
      }
    } else {
      // For vertex-shader groups over the limits or the budget, and for very large groups, drawing
      // order is all that is left.
      const size_t k_end = std::min(c, l);
      for (size_t k = 0; k < k_end; ++k) run.Pair(cg[k], lg[k], 1);
      matched += uint32_t(k_end);
    }
  }

  // Rule 2: look pairing.
  if (!(set.switches & (IS_NO_LOOK | IS_NO_SLOT_KEY))) {
    struct Sides {
      Group cur, last;
    };
    std::unordered_map<uint64_t, Sides> looks;
    for (uint32_t c = 0; c < n; ++c) looks[ck[c].lookKey].cur.push_back(c);
    for (uint32_t l = 0; l < last.size(); ++l) {
      // find, not [], so that looks absent from the current frame add no entries.
      auto it = looks.find(lk[l].lookKey);
      if (it != looks.end()) it->second.last.push_back(l);
    }
    std::vector<Sides> items;
    for (auto& [look, sides] : looks) {
      // One draw on each side leaves nothing to rearrange.
      if (sides.cur.empty() || sides.last.empty() || sides.cur.size() + sides.last.size() <= 2) continue;
      if (uint64_t(sides.cur.size()) * sides.last.size() <= 4096) {
        items.push_back(sides);
        continue;
      }
      // A look shared by too many draws is split by texture page, in steps of 4096, to get groups
      // small enough to score.
      std::unordered_map<uint32_t, Sides> pages;
      for (uint32_t c : sides.cur) pages[ck[c].texPage >> 12].cur.push_back(c);
      for (uint32_t l : sides.last) {
        auto it = pages.find(lk[l].texPage >> 12);
        if (it != pages.end()) it->second.last.push_back(l);
      }
      for (auto& [page, sub] : pages)
        if (!sub.cur.empty() && !sub.last.empty()) items.push_back(sub);
    }
    for (const Sides& item : items) {
      const Group &cg = item.cur, &lg = item.last;
      const size_t c = cg.size(), l = lg.size();
      // A split group can still be too large or down to one draw a side, so the limits are tested
      // again.
      if (c + l <= 2 || uint64_t(c) * l > 4096) continue;
      bool one_key = true;
      for (uint32_t x : cg) one_key = one_key && ck[x].key == ck[cg[0]].key;
      for (uint32_t x : lg) one_key = one_key && lk[x].key == ck[cg[0]].key;
      // If all draws have one key, rule 1 has already dealt with exactly this group.
      if (one_key) continue;
      const int64_t cost = int64_t(c * l) * Unit(current[cg[0]]);
      if (cost > budget) continue;
      budget -= cost;
      // The group's pairs are dissolved and remembered, so that the attempt can be undone as a
      // whole.
      std::vector<int32_t> old(c);
      for (size_t i = 0; i < c; ++i) {
        old[i] = match[cg[i]];
        if (old[i] >= 0) {
          run.Unpair(cg[i]);
          matched--;
        }
      }
      std::vector<uint8_t> cur_taken(c, 0);
      for (const Scored& s : run.ScoreAll(cg, lg)) {
        const uint32_t ci = cg[s.i], lj = lg[s.j];
        // The owner test also covers last-frame draws held by current draws outside this group;
        // those are not taken away.
        if (cur_taken[s.i] || run.owner[lj] >= 0) continue;
        const DrawSnapshot &a = current[ci], &b = last[lj];
        if (!(a.key == b.key || MatricesSimilar(a, b))) continue;
        // Two known vertex buffers that differ are left to rule 4, which marks such pairs for the
        // vertex comparison.
        if (a.vbIdValid && b.vbIdValid && a.vbId != b.vbId) continue;
        cur_taken[s.i] = 1;
        run.Pair(ci, lj, a.key != b.key ? 5 : 0);
        matched++;
      }
      bool keep = false;
      for (size_t i = 0; i < c && !keep; ++i) {
        const int32_t now = match[cg[i]];
        if (old[i] < 0 || now < 0 || old[i] == now) continue;
        const float before = SnapshotDistance(current[cg[i]], last[size_t(old[i])]);
        // One draw that got more than four times closer justifies the new arrangement: from 0.4 it
        // must fall below 0.1. A draw whose old distance was at most 0.001 had nothing to gain and
        // does not count.
        keep = before > 0.001f && SnapshotDistance(current[cg[i]], last[size_t(now)]) < 0.25f * before;
      }
      // Restoring also goes in two passes, because an old partner may currently belong to another
      // draw of the group. Restored pairs get code 0, whatever code they had before.
      if (!keep) {
        for (size_t i = 0; i < c; ++i)
          if (match[cg[i]] >= 0) {
            run.Unpair(cg[i]);
            matched--;
          }
        for (size_t i = 0; i < c; ++i)
          if (old[i] >= 0) {
            run.Pair(cg[i], uint32_t(old[i]), 0);
            matched++;
          }
        continue;
      }
      for (size_t i = 0; i < c; ++i) {
        if (old[i] >= 0 || match[cg[i]] < 0) continue;
        // Draws that had no partner before are held to a stricter test, and those with vertex
        // shaders lose the new one outright.
        bool stays = !ck[cg[i]].vs;
        const float score = SnapshotDistance(current[cg[i]], last[size_t(match[cg[i]])]);
        for (size_t k = 0; k < c && stays; ++k) {
          if (k == i) continue;
          const float apart = SnapshotDistance(current[cg[i]], current[cg[k]]);
          // The partner must be four times nearer than any sibling: with a score of 1, a sibling
          // at 3 breaks the pair and one at 5 does not. Siblings within 0.001 are practically the
          // same draw and are ignored.
          stays = 4 * score < apart || apart <= 0.001f;
        }
        if (!stays) {
          run.Unpair(cg[i]);
          matched--;
        }
      }
    }
  }

  // Rule 3: after a change of render targets.
  if (targets.size() != targets_at_last_run) {
    // Filled backwards because PickCandidate takes from the end.
    std::unordered_map<uint64_t, Group> free_last;
    for (int64_t l = int64_t(last.size()) - 1; l >= 0; --l)
      if (run.owner[size_t(l)] < 0) free_last[lk[size_t(l)].lookKey3].push_back(uint32_t(l));
    for (uint32_t c = 0; c < n; ++c) {
      if (match[c] >= 0) continue;
      auto it = free_last.find(ck[c].lookKey3);
      if (it == free_last.end() || it->second.empty()) continue;
      const int32_t l = run.PickCandidate(c, it->second, false);
      // Set even when no candidate is found, so an unpaired draw can carry a code too; match alone
      // tells whether it is paired.
      how[c] = 3;
      if (l >= 0) {
        run.Pair(c, uint32_t(l), 3);
        matched++;
      }
    }
    // Only the number of target pairs is compared, and it is stored here so that the rule runs
    // once for each change.
    targets_at_last_run = targets.size();
  }

  // Rule 4: by look with another vertex buffer.
  {
    std::unordered_map<uint64_t, Group> free_last, open_cur;
    for (int64_t l = int64_t(last.size()) - 1; l >= 0; --l)
      if (lk[size_t(l)].vbIdValid && run.owner[size_t(l)] < 0) free_last[lk[size_t(l)].lookKey].push_back(uint32_t(l));
    for (uint32_t c = 0; c < n; ++c)
      if (ck[c].vbIdValid && match[c] < 0 && free_last.count(ck[c].lookKey))
        open_cur[ck[c].lookKey].push_back(c);
    std::fill(look_paired.begin(), look_paired.end(), 0);
    std::vector<uint8_t> tried(n, 0);
    for (auto& [look, cg] : open_cur) {
      // open_cur holds only looks that free_last has, so this finds an existing group.
      Group& lg = free_last[look];
      if (uint64_t(cg.size()) * lg.size() <= 1024) {
        std::vector<Scored> cands;
        for (uint32_t c : cg)
          for (uint32_t l : lg)
            if (ck[c].vbId != lk[l].vbId && ck[c].vs == lk[l].vs)
              cands.push_back({SnapshotDistance(current[c], last[l]), c, l});
        std::sort(cands.begin(), cands.end());
        for (const Scored& s : cands) {
          // A current draw gets one attempt, with its nearest candidate still free. If the
          // matrices disagree it stays open for the later rules and does not move on to a worse
          // candidate.
          if (match[s.i] >= 0 || tried[s.i] || run.owner[s.j] >= 0) continue;
          tried[s.i] = 1;
          if (!MatricesSimilar(current[s.i], last[s.j])) continue;
          run.Pair(s.i, s.j, 4);
          // The mark tells IdenticalFrames to compare alikeKey and the vertex bytes for this pair,
          // because its vertex buffers differ.
          look_paired[s.i] = 1;
          matched++;
        }
      } else {
        for (uint32_t c : cg) {
          // Groups too large to score go through PickCandidate, which passes over candidates with
          // the same vertex buffer.
          const int32_t l = run.PickCandidate(c, lg, true);
          how[c] = 4;
          if (l < 0) continue;
          run.Pair(c, uint32_t(l), 4);
          look_paired[c] = 1;
          matched++;
        }
      }
    }
  }

  // Rules 5 and 6 look only at draws whose key the other frame lacks.
  auto free_last = [&](uint32_t l) { return run.owner[l] < 0 && !run.cur_by_key.count(lk[l].key); };
  // Both tests read match and owner at the time of the call, so rule 6 no longer sees what rule 5
  // has paired.
  auto open_cur = [&](uint32_t c) { return match[c] < 0 && !run.last_by_key.count(ck[c].key); };

  // Rule 5: a key 5 found once on each side.
  if (!(set.switches & IS_NO_UNIQUE_KEY)) {
    struct Once {
      uint32_t cur_n = 0, last_n = 0, cur = 0, last = 0;
    };
    std::unordered_map<uint64_t, Once> once;
    for (uint32_t l = 0; l < last.size(); ++l)
      if (free_last(l)) {
        Once& o = once[lk[l].lookKey5];
        // Only the first draw is kept. The count tells whether it was the only one, and a key seen
        // twice on either side is too ambiguous to use.
        if (o.last_n++ == 0) o.last = l;
      }
    for (uint32_t c = 0; c < n; ++c)
      if (open_cur(c)) {
        Once& o = once[ck[c].lookKey5];
        if (o.cur_n++ == 0) o.cur = c;
      }
    for (auto& [key, o] : once)
      if (o.cur_n == 1 && o.last_n == 1 && MatricesSimilar(current[o.cur], last[o.last])) {
        run.Pair(o.cur, o.last, 5);
        matched++;
      }
  }

  // Rule 6: likeness under key 6, against the frame's typical scores.
  {
    struct Sides {
      Group cur, last;
    };
    std::unordered_map<uint64_t, Sides> groups;
    for (uint32_t c = 0; c < n; ++c)
      if (open_cur(c)) groups[ck[c].lookKey6].cur.push_back(c);
    for (uint32_t l = 0; l < last.size(); ++l)
      if (free_last(l)) {
        auto it = groups.find(lk[l].lookKey6);
        if (it != groups.end()) it->second.last.push_back(l);
      }
    bool any = false;
    for (auto& [key, g] : groups) any = any || !g.last.empty();
    if (any) {
      std::vector<float> typical[2];
      int64_t spent = 0;
      for (uint32_t c = 0; c < n && spent < budget; ++c) {
        // Only pairs with equal keys serve as the yardstick, as these are the most certain ones.
        // The two kinds are kept apart because their scores sum different numbers of floats.
        if (match[c] < 0 || ck[c].key != lk[size_t(match[c])].key) continue;
        typical[ck[c].vs].push_back(SnapshotDistance(current[c], last[size_t(match[c])]));
        spent += Unit(current[c]);
      }
      budget -= spent;
      float scale[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        std::vector<float>& v = typical[k];
        if (v.empty()) continue;
        std::sort(v.begin(), v.end());
        // The 90th percentile: 20 samples give index 18. The index stays below the size for any
        // non-empty list, and a few wild scores at the top do not set the scale.
        scale[k] = v[v.size() * 9 / 10];
      }
      std::unordered_map<uint64_t, uint32_t> all_with_key;
      for (const DrawSnapshot& s : current) all_with_key[s.lookKey6]++;
      for (auto& [key, g] : groups) {
        if (g.last.empty()) continue;
        const Group &cg = g.cur, &lg = g.last;
        const int kind = ck[cg[0]].vs;
        // The sibling search below scores against the paired draws with this key as well, so the
        // price counts all current draws that have it, not only the open ones.
        const int64_t cost = int64_t(all_with_key[key] + lg.size()) * int64_t(cg.size()) * Unit(current[cg[0]]);
        // A scale of zero means no samples or hardly any movement, which leaves nothing to judge a
        // score by.
        if (!(scale[kind] > 0) || uint64_t(cg.size()) * lg.size() > 1024 || cost > budget) continue;
        budget -= cost;
        // Scores of draws of one kind (-1: of two kinds), then the nearest
        // each way; the first minimum wins.
        const size_t cn = cg.size(), ln = lg.size();
        std::vector<float> d(cn * ln, -1);
        for (size_t i = 0; i < cn; ++i)
          for (size_t j = 0; j < ln; ++j)
            if (lk[lg[j]].vs == ck[cg[i]].vs) d[i * ln + j] = SnapshotDistance(current[cg[i]], last[lg[j]]);
        std::vector<int64_t> near_last(cn, -1), near_cur(ln, -1);
        std::vector<float> best_last(cn, 0);
        for (size_t i = 0; i < cn; ++i)
          for (size_t j = 0; j < ln; ++j) {
            const float x = d[i * ln + j];
            if (x < 0) continue;
            if (near_last[i] < 0 || x < best_last[i]) {
              best_last[i] = x;
              near_last[i] = int64_t(j);
            }
            if (near_cur[j] < 0 || x < d[size_t(near_cur[j]) * ln + j]) near_cur[j] = int64_t(i);
          }
        for (size_t i = 0; i < cg.size(); ++i) {
          // As in rule 1 the choice must be mutual, so no last-frame draw is used twice.
          if (near_last[i] < 0 || near_cur[size_t(near_last[i])] != int64_t(i)) continue;
          // The starting value is so high that a draw without siblings is limited by the scale
          // alone.
          float sibling = 1.5e38f;
          for (uint32_t c = 0; c < n; ++c)
            if (c != cg[i] && ck[c].lookKey6 == key)
              sibling = std::min(sibling, SnapshotDistance(current[cg[i]], current[c]));
          const uint32_t l = lg[size_t(near_last[i])];
          // With a scale of 2 and a sibling at 8, a score of 3 passes; 5 is within three times the
          // scale but over half the sibling's distance, and is refused.
          if (best_last[i] > 3 * scale[kind] || best_last[i] > 0.5f * sibling) continue;
          if (!MatricesSimilar(current[cg[i]], last[l])) continue;
          run.Pair(cg[i], l, 6);
          // Counted apart from `matched`, so these pairs do not help a frame past the half-matched
          // test in Decide.
          paired_by_look++;
        }
      }
    }
  }
  return Decide();
}

bool InterpFrames::IdenticalFrames() const {
  // Decide calls this only when both frames have the same number of draws; otherwise a last-frame
  // draw without a partner would go unnoticed.
  for (size_t c = 0; c < current.size(); ++c) {
    if (match[c] < 0) return false;
    const DrawSnapshot &a = current[c], &b = last[size_t(match[c])];
    if (look_paired[c] ? a.alikeKey != b.alikeKey : a.key != b.key) return false;
    auto same = [](const float* x, const float* y, size_t n) {
      for (size_t k = 0; k < n; ++k)
        if (!(x[k] == y[k])) return false;
      return true;
    };
    // The counts of 64 run on from the first matrix through all four world and texture matrices,
    // which lie one after another.
    if (!same(a.view, b.view, 16) || !same(a.projection, b.projection, 16) || !same(a.world[0], b.world[0], 64) ||
        !same(a.texture[0], b.texture[0], 64) || a.tfactor != b.tfactor)
      return false;
    if (a.vs && !same(a.constants[0], b.constants[0], 768)) return false;
    if (look_paired[c]) {
      auto x = copies.find(a.vbId);
      auto y = last_copies.find(b.vbId);
      // Without a copy on both sides the vertices cannot be compared, so the frames are taken as
      // different.
      if (x == copies.end() || y == last_copies.end()) return false;
      const VertexCopy &p = x->second, &q = y->second;
      if (p.first != q.first || p.end != q.end || p.stride != q.stride || p.bytes != q.bytes) return false;
    }
  }
  return true;
}

// Marks the jumped draws, finds the main camera, measures its movement and that of the objects,
// and derives the verdict. It needs the finished pairing and advances `frame`, so it has to run
// once a frame.
bool InterpFrames::Decide() {
  const size_t n = current.size();
  if (set.log && frame % 60 == 59) {
    uint32_t unpaired[2] = {0, 0};
    for (size_t c = 0; c < n; ++c) {
      if (match[c] >= 0) continue;
      const DrawSnapshot& s = current[c];
      unpaired[s.vs]++;
      std::fprintf(stderr,
                   "[INTERP]   f%u %zu %s n %u tex %X %X %X %X vb %X ib %X base %u fvf %X stride %u vsh %X psh %X rtf "
                   "%X slot %u type %X start %u\n",
                   frame, c, s.vs ? "VS" : "FF", s.count, s.tex[0], s.tex[1], s.tex[2], s.tex[3], s.vb, s.ib, s.base,
                   s.fvf, s.stride, s.vsh, s.psh, s.rtf, s.slotLogged, s.type, s.start);
    }
    std::fprintf(stderr, "[INTERP] unpaired: %u VS, %u FF (%u paired by look); VS draws:", unpaired[1], unpaired[0],
                 paired_by_look);
    for (size_t c = 0; c < n; ++c)
      if (current[c].vs) std::fprintf(stderr, " %zu%s", c, match[c] < 0 ? "!" : "");
    std::fprintf(stderr, "\n");
  }
  if (set.log)
    for (size_t c = 0; c < n; ++c)
      if (match[c] >= 0 && current[c].slot != last[size_t(match[c])].slot) (current[c].vs ? crossed_vs : crossed_ff)++;

  jumped_count = 0;
  // Squared once here, because SquaredMove leaves out the root: a cut of 3 is compared as 9.
  const double cut_sq = set.cut * set.cut;
  for (size_t c = 0; c < n; ++c)
    if (match[c] >= 0 && !current[c].vs &&
        double(SquaredMove(current[c].world[0], last[size_t(match[c])].world[0])) > cut_sq) {
      // A jumped draw stays paired; it is only flagged, and left out of the movement samples
      // below.
      jumped[c] = 1;
      jumped_count++;
    }

  if (set.pair_log)
    for (size_t c = 0; c < n; ++c) {
      const DrawSnapshot& s = current[c];
      // Leaves out draws with a count of up to 6 and the pairs with code 0, so that the log shows
      // the doubtful ones.
      if (s.count <= 6 || (match[c] >= 0 && how[c] == 0)) continue;
      double cosine = 0, moved_by = 0;
      if (match[c] >= 0 && !s.vs) {
        const DrawSnapshot& p = last[size_t(match[c])];
        double na = 0, nb = 0, d = 0;
        for (int k : {0, 1, 2, 4, 5, 6, 8, 9, 10}) {
          na += double(s.world[0][k]) * s.world[0][k];
          nb += double(p.world[0][k]) * p.world[0][k];
          d += double(s.world[0][k]) * p.world[0][k];
        }
        cosine = na > 0 && nb > 0 ? d / std::sqrt(na * nb) : 0;
        moved_by = std::sqrt(double(SquaredMove(s.world[0], p.world[0])));
      }
      std::fprintf(stderr, "[PAIR] f%u d%zu %s n %u tex %X vsh %X psh %X %s how %u cos %.3f moved %.3f snap %d\n",
                   frame, c, s.vs ? "VS" : "FF", s.count, s.tex[0], s.vsh, s.psh,
                   match[c] >= 0 ? "paired" : "UNPAIRED", how[c], cosine, moved_by, jumped[c]);
    }

  if (set.log)
    for (size_t c = 0; c < n; ++c) {
      if (match[c] < 0 || current[c].vs) continue;
      shrunk_of++;
      const DrawSnapshot& p = last[size_t(match[c])];
      bool shrank = false;
      for (int m = 0; m < 4 && !shrank; ++m) {
        float blended[16];
        // Measures for the log how much a halfway blend shrinks a draw against its current size.
        // Growth counts too: a row going from length 1 to 2 is 1.5 halfway, a ratio of 0.75, below
        // the 0.8 limit.
        BlendMatrix(p.world[m], current[c].world[m], 1, blended, 0.5f);
        double smallest = 1;
        for (int r = 0; r < 3; ++r) {
          const float* x = &current[c].world[m][r * 4];
          const double now = double(x[0]) * x[0] + double(x[1]) * x[1] + double(x[2]) * x[2];
          if (!(now > 1e-8)) continue;
          const double mid = double(blended[r * 4]) * blended[r * 4] + double(blended[r * 4 + 1]) * blended[r * 4 + 1] +
                             double(blended[r * 4 + 2]) * blended[r * 4 + 2];
          smallest = std::min(smallest, std::min(1.0, std::sqrt(mid / now)));
        }
        shrank = smallest < 0.8;
      }
      if (shrank) shrunk++;
    }

  // The camera table and the main camera: the view and projection most
  // perspective draws share, the earlier one on ties.
  cameras.clear();
  std::unordered_map<uint64_t, uint32_t> perspective;
  uint32_t best = 0;
  int64_t main_draw = -1;
  for (uint32_t c = 0; c < n; ++c) {
    if (match[c] < 0 || current[c].vs) continue;
    const uint64_t key = CameraKey(current[c].view, current[c].projection);
    // emplace keeps the first draw seen with a camera, so that draw stands for it. Orthographic
    // cameras enter this table too but cannot become the main one.
    cameras.emplace(key, c);
    if (!Perspective(current[c].projection)) continue;
    const uint32_t count = ++perspective[key];
    if (count > best) {
      best = count;
      main_draw = cameras[key];
    }
  }
  moved = 0;
  turn_cos = 1;
  if (main_draw >= 0) {
    const float* m = current[size_t(main_draw)].view;
    const float* p = last[size_t(match[size_t(main_draw)])].view;
    double e[2][3], fw[2][3];
    for (int s = 0; s < 2; ++s) {
      const float* v = s ? p : m;
      for (int i = 0; i < 3; ++i) {
        // For a view without scale this is the eye with its sign reversed. As it is reversed in
        // both frames, the distance between them is right.
        e[s][i] = double(v[12]) * v[i * 4] + double(v[13]) * v[i * 4 + 1] + double(v[14]) * v[i * 4 + 2];
        // Column 2 holds the view direction in world space.
        fw[s][i] = v[i * 4 + 2];
      }
    }
    moved = Distance3(e[0], e[1]);
    const double na = fw[0][0] * fw[0][0] + fw[0][1] * fw[0][1] + fw[0][2] * fw[0][2];
    const double nb = fw[1][0] * fw[1][0] + fw[1][1] * fw[1][1] + fw[1][2] * fw[1][2];
    if (na > 0 && nb > 0)
      turn_cos = (fw[0][0] * fw[1][0] + fw[0][1] * fw[1][1] + fw[0][2] * fw[1][2]) / std::sqrt(na * nb);
  }

  // The median on-screen movement of distinct objects.
  std::vector<float> samples;
  std::vector<std::array<float, 3>> collected;
  for (size_t c = 0; c < n && collected.size() < 512; ++c) {
    if (match[c] < 0 || current[c].vs || jumped[c] || !Perspective(current[c].projection)) continue;
    const DrawSnapshot &s = current[c], &p = last[size_t(match[c])];
    if (s.key != p.key) continue;
    const std::array<float, 3> at = {s.world[0][12], s.world[0][13], s.world[0][14]};
    // Several draws at one position usually belong to one object, so a position is sampled once
    // and an object made of many draws does not outweigh the rest.
    if (std::find(collected.begin(), collected.end(), at) != collected.end()) continue;
    collected.push_back(at);
    float x0, y0, x1, y1;
    // Each origin goes through its own frame's camera, so camera movement shows in these distances
    // as well.
    if (ProjectOrigin(p, x0, y0) && ProjectOrigin(s, x1, y1))
      samples.push_back(std::sqrt((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)));
  }
  things = 0;
  // With fewer than eight samples `things` stays 0 and cannot cause a cut. The median of eight is
  // the one at index 4.
  if (samples.size() >= 8) {
    std::sort(samples.begin(), samples.end());
    things = samples[samples.size() / 2];
  }

  // 0.8660254 is the cosine of 30 degrees, so a sharper turn of the main camera is a cut. Without
  // a main camera moved is 0 and turn_cos 1, and only `things` can decide.
  cut = turn_cos < 0.8660254 || moved > set.cut || things > set.jump;
  // At least half the draws must be matched: ten draws need five. An empty frame is refused.
  bool ok = !cut && n > 0 && n <= 2 * size_t(matched);
  // Between two identical frames the in-between pictures would show nothing new. The comparison
  // comes last because it is the costly one.
  if (ok && !(set.switches & IS_NO_IDENTICAL_SKIP) && n == last.size() && IdenticalFrames()) ok = false;
  if (!ok) skipped++;
  most = std::max(most, moved);
  frame++;
  if (set.log && (frame % 60 == 0 || cut)) {
    std::fprintf(stderr,
                 "[INTERP] frame %u: %zu draws (%u FF, %u VS), %u matched to the last frame's %zu; camera moved %.3f "
                 "(most %.3f), turned %.1f deg, things moved %.2f%s; %u skipped, %.2f ms apart; %u vertices changed "
                 "(of %u hashed), %u jumped; shrunk %llu of %llu; crossed %llu VS %llu FF\n",
                 frame, n, count_ff, count_vs, matched, last.size(), moved, most,
                 std::acos(std::clamp(turn_cos, -1.0, 1.0)) * 57.29578, things, cut ? ": CUT" : "",
                 uint32_t(skipped), average_us / 1000.0, vertices_changed, hashed, jumped_count,
                 static_cast<unsigned long long>(shrunk), static_cast<unsigned long long>(shrunk_of),
                 static_cast<unsigned long long>(crossed_vs), static_cast<unsigned long long>(crossed_ff));
    // `most` is the peak since the last regular log line; a line that reports a cut leaves it
    // standing.
    if (!cut) most = 0;
  }
  return ok;
}

}  // namespace gpu
