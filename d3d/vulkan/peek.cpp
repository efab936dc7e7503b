// Peeks, replay and hold: the game-side values a frame depends on, captured
// when it is made and used again when it is drawn later; replayed frames drawn
// onto copies of the render targets; finished pictures kept back and shown at
// due times.
#include <algorithm>
#include <atomic>

#include "d3d/vulkan/vulkan_private.h"
#include "kernel/memory.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {

// Values a draw depends on are read from game memory and the shell hooks by CapturePeek and
// CaptureQuick, and put back as current values by UsePeek and UseQuick. SetReplay works in
// targets_, where bits 61 and 62 of a key hold the replay index: 0 is an original, 1 to 3 are its
// copies. copies_stale_ has one bit per index, so ReplayIndex has to be set before
// SetReplay(true), which refreshes the copies of that index alone. With hold on, HandOver in
// present.cpp leaves the finished picture in held_, and ShowHeld or ShowHeldRepeated passes it to
// the presenter and empties held_.
constexpr uint32_t NODE_TABLE = 0x009504C4;
constexpr uint32_t RESOURCE_TABLE = 0x009504C0;
constexpr uint32_t TABLE_ROWS = 64, ROW_BYTES = 20;
constexpr uint32_t KMD = 0x00444D4B;
constexpr uint32_t SECTION_MARK = 0x004FF470;
constexpr int32_t TEXT_ROWS = 128, TEXT_COLUMNS = 1024;
constexpr size_t TEXT_PIXELS = static_cast<size_t>(TEXT_ROWS) * TEXT_COLUMNS;
constexpr size_t QUICK_PIXELS = 384 * 312;
constexpr uint64_t INDEX_BITS = 3ull << 61;

// Delivered at most once per process: the picture never changes.
std::atomic<bool> s_crosshair_delivered{false};

// An address that does not fit in guest memory reads as 0, which the table scans below take as an
// empty row.
uint32_t Read32(uint32_t va) { return xbox_guest_fits(va, 4) ? guest_read32(va) : 0; }

// A text picture of w x h packed pixels as 128 rows of 1024.
void TextRows(const std::vector<uint32_t>& from, int32_t w, int32_t h, std::vector<uint32_t>& to) {
  // The zero fill clears whatever the picture does not cover. The source steps by w and the result
  // by 1024: in a 200 x 20 picture, row 3 is copied from pixel 600 to pixel 3072.
  to.assign(TEXT_PIXELS, 0);
  const int32_t cols = std::clamp(w, 0, TEXT_COLUMNS), rows = std::clamp(h, 0, TEXT_ROWS);
  for (int32_t r = 0; r < rows; r++)
    std::copy_n(from.begin() + static_cast<size_t>(r) * w, cols, to.begin() + static_cast<size_t>(r) * TEXT_COLUMNS);
}

}  // namespace

void VulkanBackend::CapturePeek(const State& state, Peek& peek) {
  // CaptureQuick raises captures_, so the table is scanned once after each quick capture and not
  // again for every draw.
  if (captures_ != captures_seen_) {
    captures_seen_ = captures_;
    // Equal bounds make an empty range: when no row matches below, in_range comes out false for
    // any buffer.
    section_lo_ = section_hi_ = 0;
    bool found = false;
    for (uint32_t i = 0; i < TABLE_ROWS; i++) {
      const uint32_t row = RESOURCE_TABLE + i * ROW_BYTES;
      const uint32_t at = Read32(row), loaded = Read32(row + 4);
      if (loaded != 1 || !at || !xbox_guest_fits(at, 16)) continue;
      // There is no break, so with several matching rows the last one sets the start.
      if (guest_read32(at) == KMD && guest_read32(at + 12) == SECTION_MARK) {
        section_lo_ = at;
        found = true;
      }
    }
    if (found) {
      // The range ends at the lowest loaded address above its start. A start of 0x100000 with
      // others at 0x80000, 0x180000 and 0x240000 ends at 0x180000; with none above, it stays open
      // to 0xFFFFFFFF.
      section_hi_ = 0xFFFFFFFFu;
      for (uint32_t i = 0; i < TABLE_ROWS; i++) {
        const uint32_t row = RESOURCE_TABLE + i * ROW_BYTES;
        const uint32_t at = Read32(row);
        if (Read32(row + 4) == 1 && at > section_lo_) section_hi_ = std::min(section_hi_, at);
      }
    }
  }
  const uint32_t node = g_draw_node;
  peek.node = node;
  peek.node_slot = -1;
  if (node >= 0x00010000u && node <= 0x03FFFFFFu && xbox_guest_fits(node + 8, 4)) {
    const uint32_t v = guest_read32(node + 8);
    // The word must point exactly at a row start, or the slot stays -1. For example 0x009504EC is
    // 40 bytes past NODE_TABLE, which is row 2.
    if (v >= NODE_TABLE && (v - NODE_TABLE) % ROW_BYTES == 0 && (v - NODE_TABLE) / ROW_BYTES < TABLE_ROWS)
      peek.node_slot = static_cast<int32_t>((v - NODE_TABLE) / ROW_BYTES);
  }
  const uint32_t v = state.stream[0].buffer;
  peek.in_range = v != 0 && v >= section_lo_ && v < section_hi_;
  const ShellHooks& h = Hooks();
  peek.stretched_2d = static_cast<uint8_t>(h.stretched_2d());
  peek.screen_flags_2d = static_cast<uint8_t>(h.screen_flags_2d());
  peek.hud_shape = h.hud_shape();
}

void VulkanBackend::CaptureQuick(QuickPeek& q) {
  const ShellHooks& h = Hooks();
  captures_++;
  q.fps_shown = nv2a_present_show_fps();
  q.fps_picture.clear();
  if (q.fps_shown) {
    // The hook is told this capacity, so the buffer has to have its full size before the call. If
    // the hook returns false, the picture stays empty and fps_present keeps the value it had.
    fps_buffer_.resize(TEXT_PIXELS);
    int32_t w = 0, ht = 0;
    if (h.fps_picture(fps_buffer_.data(), static_cast<int32_t>(TEXT_PIXELS), &w, &ht, &fps_generation_)) {
      TextRows(fps_buffer_, w, ht, q.fps_picture);
      q.fps_present = w > 0;
    }
  }
  q.version_shown = static_cast<uint8_t>(h.version_shown());
  q.version_picture.clear();
  if (q.version_shown) {
    version_buffer_.resize(TEXT_PIXELS);
    int32_t w = 0, ht = 0;
    if (h.version_picture(version_buffer_.data(), static_cast<int32_t>(TEXT_PIXELS), &w, &ht,
                          &version_generation_)) {
      TextRows(version_buffer_, w, ht, q.version_picture);
      q.version_width = std::clamp(w, 0, TEXT_COLUMNS);
      q.version_height = std::clamp(ht, 0, TEXT_ROWS);
    }
  }
  q.bow_aiming = static_cast<uint8_t>(h.bow_aiming());
  q.crosshair.clear();
  // The flag is set after a successful fetch, so a failed one is tried again at the next capture
  // while aiming. Later captures leave the picture empty.
  if (q.bow_aiming && !s_crosshair_delivered.load()) {
    q.crosshair.assign(64 * 64, 0);
    if (h.crosshair_picture(q.crosshair.data(), 64))
      s_crosshair_delivered = true;
    else
      q.crosshair.clear();
  }
  q.quick_scale = h.pc_setting(20);
  q.quick_frozen = 0;
  q.quick_layer.clear();
  // The call with null asks whether there is a layer before room is made for it. The second call
  // may still fail; then the layer is emptied and quick_frozen stays 0.
  if (q.quick_scale != 0 && h.quick_layer(nullptr)) {
    q.quick_layer.assign(QUICK_PIXELS, 0);
    if (h.quick_layer(q.quick_layer.data()))
      q.quick_frozen = h.quick_frozen();
    else
      q.quick_layer.clear();
  }
}

void VulkanBackend::UsePeek(const Peek& peek) {
  peek_ = peek;
  // While this is set, Present captures neither the peek nor the quick values, so quick_ has to
  // come from UseQuick as well.
  peek_given_ = true;
}

void VulkanBackend::UseQuick(const QuickPeek& quick) { quick_ = quick; }

// ---- Replay ---------------------------------------------------------------------------------

void VulkanBackend::SetReplay(bool on) {
  replay_ = on;
  const uint32_t bit = 1u << replay_index_;
  if (!on || !(copies_stale_ & bit)) return;
  if (!recording_) BeginRecording();
  // Vulkan allows image copies only outside a render pass, so an open one is closed first.
  EndRendering();
  const uint64_t index = static_cast<uint64_t>(replay_index_) << 61;
  for (auto it = targets_.begin(); it != targets_.end();) {
    // Clearing the index bits gives the key of the original; a copy whose original is gone is
    // dropped here.
    if ((it->first & INDEX_BITS) == index && !targets_.count(it->first & ~INDEX_BITS)) {
      Retire(it->second.image);
      Retire(it->second.ms);
      Retire(it->second.copy);
      it = targets_.erase(it);
    } else {
      ++it;
    }
  }
  // Copies join the map while it is walked: the keys are taken first.
  std::vector<uint64_t> sources;
  for (const auto& [key, t] : targets_)
    if (!(key & (INDEX_BITS | 1)) && t.has_content && t.image.image) sources.push_back(key);
  for (const uint64_t key : sources) {
    // References into an unordered map survive insertion, so s stays valid when MakeTarget adds
    // the copy.
    Target& s = targets_[key];
    const uint64_t copy_key = key + index;
    auto found = targets_.find(copy_key);
    if (found != targets_.end()) {
      const Target& c = found->second;
      // The copy below uses the source's full extent and one key can be reused at another size, so
      // a copy that differs in size or sample count is remade.
      if (c.image.width != s.image.width || c.image.height != s.image.height || c.width != s.width ||
          c.height != s.height || c.samples != s.samples) {
        Target& old = found->second;
        if (&old == pass_colour_ || &old == pass_depth_) EndRendering();
        if (&old == pass_colour_) pass_colour_ = nullptr;
        Retire(old.image);
        Retire(old.ms);
        Retire(old.copy);
        targets_.erase(found);
      }
    }
    Target* c = nullptr;
    found = targets_.find(copy_key);
    if (found != targets_.end())
      c = &found->second;
    else
      c = MakeTarget(false, copy_key, s.width, s.height, s.image.width, s.image.height, s.samples);
    if (!c) continue;
    Transition(s.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    Transition(c->image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy region = {};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {s.image.width, s.image.height, 1};
    d_.vkCmdCopyImage(cmd_, s.image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, c->image.image,
                      VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    c->has_content = 1;
    // Only the single-sample image was filled, so with two or more samples the multisampled one is
    // marked out of date.
    c->ms_stale = c->samples >= 2;
    c->stamp = s.stamp;
    c->stamp_valid = s.stamp_valid;
  }
  copies_stale_ &= ~bit;
}

void VulkanBackend::ReplaySkipped() { copies_stale_ = ~0u; }

void VulkanBackend::ReplayShowAt(long us) { show_at_ = us; }

// 0 would name the originals themselves, and 4 << 61 would fall outside the two index bits.
void VulkanBackend::ReplayIndex(int index) { replay_index_ = std::clamp(index, 1, 3); }

void VulkanBackend::Pictures(int n) {
  n = std::max(n, 1);
  if (n != pictures_) copies_stale_ = ~0u;
  pictures_ = n;
}

// ---- Hold ------------------------------------------------------------------------------------

void VulkanBackend::SetHold(bool on) {
  if (!on && hold_) {
    for (auto it = targets_.begin(); it != targets_.end();) {
      Target* t = &it->second;
      // Copies that the current pass or draw still points to stay in the map, as erasing them
      // would leave those pointers dangling.
      if ((it->first & INDEX_BITS) && t != pass_colour_ && t != pass_depth_ && t != draw_colour_) {
        Retire(t->image);
        Retire(t->ms);
        Retire(t->copy);
        it = targets_.erase(it);
      } else {
        ++it;
      }
    }
    copies_stale_ = ~0u;
  }
  hold_ = on;
}

void VulkanBackend::ShowHeld(long us) {
  if (!held_.image) return;
  const uint64_t image = reinterpret_cast<uint64_t>(held_.image);
  const int32_t w = static_cast<int32_t>(held_.width), h = static_cast<int32_t>(held_.height);
  if (us > 0)
    nv2a_present_set_external_at(image, w, h, us);
  else
    nv2a_present_set_external(image, w, h);
  held_ = Held{};
}

void VulkanBackend::ShowHeldRepeated(int count, long period_us) {
  if (!held_.image) return;
  const uint64_t image = reinterpret_cast<uint64_t>(held_.image);
  const int32_t w = static_cast<int32_t>(held_.width), h = static_cast<int32_t>(held_.height);
  const int64_t now = static_cast<int64_t>(nv2a_present_now_us());
  nv2a_present_set_external(image, w, h);
  // Due times count from one reading of the clock, so they do not drift. With now at 1000000, a
  // count of 2 and a period of 16667, the picture is shown at once, at 1016667 and at 1033334.
  for (int i = 1; i <= count; i++) nv2a_present_set_external_at(image, w, h, now + i * static_cast<int64_t>(period_us));
  held_ = Held{};
}

}  // namespace gpu::vkb
