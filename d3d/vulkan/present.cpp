// The end of a frame: bookkeeping and logs, the finished picture in a ring of
// output images (composition and overlay layers), the submission, and the
// hand-over to the presenter now, at a due time, or later when held.
#include <string>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

// Present closes a frame: it settles the peek values, logs and clears the counters, composes the
// front target into the next picture of the output ring, draws the layers, submits the recording
// and hands the picture over. OutputPicture may flush and wait for the device, so it runs before
// anything is recorded into the picture. HandOver comes after SubmitFrame, so the commands that
// fill the picture are queued before the presenter learns of it. A null picture passes through
// these steps and is simply not handed over.
void TexStats(uint32_t frame, size_t evicted, const std::unordered_map<uint64_t, TextureEntry>& textures,
              const std::unordered_map<uint64_t, Target>& targets, VmaAllocator vma) {
  unsigned long long tex_bytes = 0, target_bytes = 0;
  for (const auto& [key, e] : textures) {
    const bool bc = e.image.format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && e.image.format <= VK_FORMAT_BC7_SRGB_BLOCK;
    // A rough size from the dimensions: four bytes a texel, plus a third for formats outside the
    // BC range. At 256 x 256 that is 262144 bytes for BC and 349525 for the others.
    tex_bytes += 1ull * e.image.width * e.image.height * 4 * (bc ? 3 : 4) / 3;
  }
  for (const auto& [key, t] : targets) target_bytes += 1ull * t.image.width * t.image.height * t.samples * 4;
  vxm_log("[TEXSTATS] frame %u: %zu textures, ~%llu MB, %zu evicted; %zu targets, ~%llu MB\n", frame,
          textures.size(), tex_bytes >> 20, evicted, targets.size(), target_bytes >> 20);
  NV2AVkBudget budgets[VK_MAX_MEMORY_HEAPS] = {};
  nv2a_vk_mem_get_heap_budgets(vma, budgets);
  NV2AVkStatistics st;
  nv2a_vk_mem_get_statistics(vma, &st);
  vxm_log("[TEXSTATS] heap0 usage %llu MB budget %llu MB; vma blocks %u allocs %u, %llu MB in blocks %llu MB "
          "used\n",
          static_cast<unsigned long long>(budgets[0].usage >> 20),
          static_cast<unsigned long long>(budgets[0].budget >> 20), st.block_count, st.allocation_count,
          static_cast<unsigned long long>(st.block_bytes >> 20), static_cast<unsigned long long>(st.allocation_bytes >> 20));
}

}  // namespace

// The slot's picture at the front target's size. A picture of another size
// is remade only once the presenter let go of every queued picture and the
// device is idle.
Image* VulkanBackend::OutputPicture(Target& front) {
  Image& slot = out_ring_[out_next_ % 10];
  const uint32_t w = front.image.width, h = front.image.height;
  if (slot.image && (slot.width != w || slot.height != h)) {
    nv2a_present_flush_held();
    // Flush submits what is recorded and waits for it, so no pending command still names the
    // picture about to be destroyed.
    Flush();
    // vkDeviceWaitIdle needs every queue of the device to be left alone by other threads, hence
    // the lock around it.
    nv2a_vk_queue_lock();
    VKB_CHECK(d_.vkDeviceWaitIdle(dev_));
    nv2a_vk_queue_unlock();
    // held_ keeps a bare handle; without this ShowHeld could pass on a destroyed image.
    if (held_.image == slot.image) held_ = Held{};
    DestroyImage(slot);
  }
  if (!slot.image &&
      !MakeImage(slot, VK_FORMAT_B8G8R8A8_UNORM, w, h, 1, 1, false, false,
                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                 1)) {
    DestroyImage(slot);
    return nullptr;
  }
  return &slot;
}

void VulkanBackend::HandOver(Image* out) {
  if (!out) return;
  const uint64_t image = reinterpret_cast<uint64_t>(out->image);
  const int32_t w = static_cast<int32_t>(out->width), h = static_cast<int32_t>(out->height);
  // Hold applies to pictures outside replay. A replayed picture goes out at its due time if that
  // is above 0, and otherwise at once. A new held picture replaces one that was not yet shown.
  if (hold_ && !replay_) {
    held_ = {out->image, out->width, out->height};
  } else if (replay_ && show_at_ > 0) {
    nv2a_present_set_external_at(image, w, h, show_at_);
  } else {
    nv2a_present_set_external(image, w, h);
  }
}

void VulkanBackend::Present(const Surface& target) {
  const ShellHooks& hooks = Hooks();
  if (!peek_given_) {
    static const State empty;
    CapturePeek(empty, peek_);
    CaptureQuick(quick_);
  }
  // Replayed frames do not advance frame_no_, which paces the logs and dumps; presents_ further
  // down counts them too.
  if (!replay_) frame_no_++;
  DrawFrameEnd();
  TraceRequest();
  FrameTimeHitch();
  front_ = target;
  CacheSavePipelinesSoon(frame_no_);
  ReadQuality();
  DumpControls();

  if (stats_) {
    stat_frames_++;
    if (frame_no_ % 60 == 0) {
      std::string line = StringPrintf(
          "[D3D] frame %u: %u draws (%u not assembled, %u no target, %u no pipeline, %u drawn), front %08X; "
          "draws by target:",
          frame_no_, draw_calls_, not_assembled_, no_target_, no_pipeline_, drawn_, target.data);
      for (const auto& [address, n] : draws_by_target_) line += StringPrintf(" %08X:%u", address, n);
      vxm_log("%s\n", line.c_str());
      // The sums are divided by the frames since the last report: 480000000 ns over 60 frames is
      // logged as 8.00 ms.
      const double f = stat_frames_;
      vxm_log("[D3D] render passes %u; per frame over the last %u: GPU %.2f ms, %.1f waits for the GPU (%.2f ms)\n",
              passes_, stat_frames_, f ? gpu_ns_ / 1e6 / f : 0.0, f ? waits_ / f : 0.0,
              f ? wait_us_ / 1000.0 / f : 0.0);
      vxm_log("[D3D] constants reused %u, copied %u\n", consts_reused_, consts_copied_);
      stat_frames_ = 0;
      gpu_ns_ = wait_us_ = 0;
      waits_ = 0;
    }
  }
  draw_calls_ = not_assembled_ = no_target_ = no_pipeline_ = drawn_ = 0;
  passes_ = consts_reused_ = consts_copied_ = 0;
  draws_by_target_.clear();

  static const long every_text = vxm_env_int("VXM_D3D_DUMP_EVERY", 1);
  // A setting below 1 becomes 1, since the value is a divisor below.
  const uint32_t every = every_text < 1 ? 1 : static_cast<uint32_t>(every_text);
  Target* front = FindTarget(target, false);
  // Checking frame_no_ >= dump_from_ first keeps the subtraction from going below zero. A start of
  // 100, a count of 10 and a step of 5 dump frames 100 and 105.
  if (!dump_dir_.empty() && frame_no_ >= dump_from_ && frame_no_ - dump_from_ < dump_count_ &&
      (frame_no_ - dump_from_) % every == 0 && front)
    DumpTarget(*front, nullptr);

  // The finished picture.
  Image* out = shared_ && front && front->image.image ? OutputPicture(*front) : nullptr;
  if (front && shared_) {
    static const long mode_log = vxm_env_int("VXM_MODE_LOG", 0);
    if (mode_log != 0 && (frame_no_ % 30 == 0 || mode_log > 1)) {
      const uint8_t flags = peek_.screen_flags_2d;
      // Bit 0 alone is enough; otherwise bits 1 and 2 must hold 1 and the frame have fewer than 30
      // 3D draws. Flags of 2 give a screen with 12 such draws but not with 40.
      const bool screen = (flags & 1) || (((flags >> 1) & 3) == 1 && draws_3d_ < 30);
      vxm_log("[MODE] %u stretched %d screen %d 3d %u (off-screen %u) draws %d paused %d cover %.2f\n", frame_no_,
              peek_.stretched_2d, screen ? 1 : 0, draws_3d_, off_screen_, static_cast<int>(*hooks.frame_draws),
              full_width_ ? 1 : 0, paused_cover_);
    }
  }
  if (out) {
    BarFractions(*front);
    if (front->width >= 640) HudAnalyseFrame(static_cast<float>(front->width), static_cast<float>(front->height));
    Compose(*front, *out);
    // The ring moves on only when a picture was composed, so a slot that could not be made is
    // tried again next time.
    out_next_ = (out_next_ + 1) % RingLength();
  }
  DrawLayers(out);
  if (target.data && target.data != front_history_[0] && target.data != front_history_[1] &&
      target.data != front_history_[2] && target.data != front_history_[3]) {
    // The four newest distinct addresses are kept, newest first: E arriving at A, B, C, D gives E,
    // A, B, C. An address already listed keeps its place.
    for (int i = 3; i > 0; i--) front_history_[i] = front_history_[i - 1];
    front_history_[0] = target.data;
  }

  // Draw's per-frame values start again.
  HudFrameValues();
  draws_3d_ = off_screen_ = 0;
  full_width_ = false;
  paused_cover_ = 0;
  *hooks.frame_done_2d = *hooks.frame_3d_draws < 30 && *hooks.frame_draws > 0 && !hud_seen_ ? 1 : 0;
  *hooks.frame_3d_draws = *hooks.frame_draws = 0;
  hud_seen_ = false;
  TraceFrameEnd(front);
  ViewLine();

  if (recording_) {
    SubmitFrame();
    DestroyRetired(false);
    if (presents_ % 60 == 0) {
      // While hold is on, the age limit grows with pictures_: with 3 pictures a texture may go
      // unused three times as long.
      const size_t evicted = EvictTextures(hold_ ? EVICT_AGE * static_cast<uint32_t>(pictures_) : EVICT_AGE);
      static const bool texstats = vxm_env_set("VXM_D3D_TEXSTATS");
      if (texstats) TexStats(frame_no_, evicted, textures_, targets_, vma_);
    }
    // SubmitFrame leaves no recording open, so the next one is begun here, in the other slot.
    BeginRecording();
  }
  HandOver(out);
  presents_++;
  frame_make_us_ = 0;
  frame_modules_ = frame_pipelines_ = 0;
}

}  // namespace gpu::vkb
