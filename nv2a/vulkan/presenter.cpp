// The presenter: the window's Vulkan surface, the swapchain, two frame slots
// and the present procedure that puts the external picture (or the NV2A
// display image) into the window at the presentation aspect, with the
// frame-rate text on top.
#include "nv2a/vulkan/renderer.h"
// After volk: SDL declares Vulkan's handles only where they are missing.
#include <SDL2/SDL.h>
#include <SDL2/SDL_vulkan.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nv2a/vulkan/display.h"
#include "nv2a/vulkan/presenter.h"
#include "runtime/vcpu.h"

// While this is nonzero draw_fps leaves the frame-rate text out of the presented picture. It is a
// plain integer shared with other code, so it is read through an atomic reference.
int32_t nv2a_fps_drawn_outside = 0;

extern "C" {
// These weak definitions stand in when the program links none of its own. The zero answers mean
// that present_frame_locked does not enter the overlay loop and draw_layer returns before it sets
// anything up.
__attribute__((weak)) uint8_t nv2a_overlay_wanted(void) { return 0; }
__attribute__((weak)) uint8_t nv2a_overlay_frame(uint32_t*, int32_t, int32_t, const uint32_t*) {
  return 0;
}
__attribute__((weak)) uint8_t nv2a_layer_wanted(void) { return 0; }
__attribute__((weak)) uint8_t nv2a_overlay_picture(int32_t, int32_t, uint32_t*, size_t, int32_t*, int32_t*,
                                                   uint32_t*) {
  return 0;
}
// The count returned here is above LAYER_RECTS, which layer_regions takes as "copy the whole
// picture". A program that supplies pictures but no change list therefore still gets complete
// uploads.
__attribute__((weak)) uint32_t nv2a_overlay_changed(int32_t*, uint32_t) { return 0xFFFFFFFFu; }
}

// Returning false makes draw_fps fall back to nv2a_fps_draw_builtin, so the text appears without a
// font renderer linked in.
extern "C" __attribute__((weak)) bool nv2a_fps_render(const char*, int32_t, uint32_t*, int32_t,
                                                      int32_t, int32_t*, int32_t*) {
  return false;
}

namespace {

using namespace nv2a_present;

// The slot of a frame is picked with frame & 1 in overlay_loop and present_frame_locked. Another
// count would need those two masks changed as well.
constexpr int SLOTS = 2;
// The largest text picture a slot's buffer holds: 1600 x 160 pixels of 4 bytes are 1,024,000
// bytes. Both text renderers must stay within these sizes; draw_fps passes them as limits and the
// built-in one clamps its width to FPS_W.
constexpr int FPS_W = 1600;
constexpr int FPS_H = 160;
constexpr VkDeviceSize FPS_BYTES = FPS_W * FPS_H * 4;

// Gives atomic access to plain globals that are declared elsewhere without std::atomic. The
// returned reference holds no value of its own, so it is made afresh at each use.
template <typename T>
std::atomic_ref<T> atomic(T& v) {
  return std::atomic_ref<T>(v);
}

// What one frame in flight owns. The fence covers the command buffer, the text buffer and the
// layer's upload buffer of the same index: they may be written again only after waiting for it.
// fps_pixels stays null when the buffer could not be made, and draw_fps then draws nothing.
struct Slot {
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkSemaphore image_available = VK_NULL_HANDLE;
  VkBuffer fps_buffer = VK_NULL_HANDLE;
  NV2AVkAllocation fps_alloc = nullptr;
  uint32_t* fps_pixels = nullptr;
};

// The presenter's state, used with s_lock held while presenting. blank and window_extent are
// atomic because their public accessors do not take that lock and so do not wait for a present
// that is under way.
struct Presenter {
  VkInstance instance = VK_NULL_HANDLE;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  NV2ADeviceState* nv2a = nullptr;  // the NV2A-side state, learned at its first present
  bool slots_made = false;
  VkCommandPool pool = VK_NULL_HANDLE;
  Slot slots[SLOTS];
  uint32_t frame = 0;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  // Sized from the count the driver returns, however many that is.
  std::vector<VkImage> images;
  // One semaphore per swapchain image, indexed by the acquired image and not by the slot. The
  // slot's fence tells that the commands ended, not that the presentation engine has finished
  // waiting on the semaphore; getting the same image again does.
  std::vector<VkSemaphore> render_finished;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkExtent2D extent = {0, 0};
  // Set when the swapchain uses the identity transform although the surface reports another one.
  // Presents may then keep returning "suboptimal", and submit_and_present ignores that, since a
  // rebuild would end in the same state and repeat frame after frame.
  bool transform_forced = false;
  // Whether the swapchain images may be rendered to. Without it the area pass and the layer stay
  // off and the picture is placed with blits alone.
  bool color_attachment = false;
  // The swapchain was made with FIFO because of the hold time, not because the setting asks for
  // it. Once mode_hold_until_us has passed, the next present requests a rebuild to get the wanted
  // mode.
  bool vsync_hold = false;
  std::atomic<uint8_t> blank{0};
  // The extent again, for nv2a_window_extent on other threads: (w << 32) | h.
  std::atomic<uint64_t> window_extent{0};
  // Presents given up because no swapchain image was ready. note_latency prints the number and
  // sets it back to zero.
  uint32_t dropped = 0;
  uint64_t generation = 0;  // goes up with every swapchain made
};
// Allocated and not freed, so the state outlives static destruction and code that runs during exit
// can still reach it.
Presenter& s_p = *new Presenter;
// Around every present; never destroyed because the pacer may present at exit.
std::mutex& s_lock = *new std::mutex;
// Set at exit: presents do nothing from then on. Not the lock held for good:
// the Direct3D back end's static destructor withdraws its picture afterwards.
std::atomic<bool> s_parked{false};
std::atomic<uint64_t> s_nv2a_presents{0};

// ---- Frame-rate text ----------------------------------------------------------------
struct FpsState {
  // Guards text alone, which other threads read through nv2a_present_fps_text. The remaining
  // fields are touched by measure_fps, which runs under the present lock.
  std::mutex text_lock;
  char text[48] = "-- FPS";
  uint64_t report_start_ns = 0;
  uint64_t last_flip_ns = 0;
  uint32_t last_flip_count = 0;
  uint32_t flips = 0;
  double longest_ms = 0;
  double jitter_sum = 0;
  uint32_t jitter_count = 0;
  uint32_t shows_at_report = 0;
  FILE* log = nullptr;
  bool log_tried = false;
  uint64_t early_at_log = 0;
};
FpsState& s_fps = *new FpsState;

uint64_t now_ns() { return nv2a_present_now_us() * 1000; }

// Called once per present. A flip is noticed as a change of the write counter since the last call,
// so several writes between two presents count as one flip and the rate cannot exceed that of the
// presents.
void measure_fps() {
  const uint64_t now = now_ns();
  if (s_fps.report_start_ns == 0) s_fps.report_start_ns = now;
  const uint32_t flips = atomic(nv2a_pcrtc_start_writes).load();
  if (flips != s_fps.last_flip_count) {
    // The first flip has no predecessor, so it adds to the count but gives no interval.
    if (s_fps.last_flip_ns) {
      const double ms = (now - s_fps.last_flip_ns) / 1e6;
      s_fps.longest_ms = std::max(s_fps.longest_ms, ms);
      // Jitter is the distance from one period of 60 Hz: an interval of 20 ms adds about 3.33 to
      // the sum, and so does one of 13.33 ms.
      s_fps.jitter_sum += std::fabs(ms - 16.666666666666668);
      s_fps.jitter_count++;
    }
    s_fps.flips++;
    s_fps.last_flip_count = flips;
    s_fps.last_flip_ns = now;
  }
  // A report covers at least half a second and is divided by the time that really passed. With 30
  // flips in 0.5 s the text reads 60 FPS and 16.7 ms.
  if (now - s_fps.report_start_ns < 500000000ull) return;
  const double seconds = (now - s_fps.report_start_ns) / 1e9;
  uint32_t frames = s_fps.flips;
  double longest = s_fps.longest_ms;
  const uint32_t shows_now = show_count();
  const uint32_t shows = shows_now - s_fps.shows_at_report;
  s_fps.shows_at_report = shows_now;
  const uint64_t max_show = take_max_show_interval_us();
  // When pictures were shown through the queue, the shows replace the flips as the source of both
  // the rate and the longest interval. Clearing jitter_count selects the log line without jitter,
  // because the sum was measured on flips.
  if (take_queued_use() || shows != 0) {
    frames = shows;
    longest = max_show / 1000.0;
    s_fps.jitter_count = 0;
  }
  char text[48];
  // Formatted into a local buffer first, so that text_lock is held just for the copy. A period
  // without frames gives 0.0 ms instead of a division by zero.
  snprintf(text, sizeof text, "%.0f FPS  %.1f ms  max %.1f", frames / seconds,
           frames ? seconds * 1000 / frames : 0.0, longest);
  {
    std::lock_guard<std::mutex> l(s_fps.text_lock);
    memcpy(s_fps.text, text, sizeof text);
  }
  // The variable is read once per run. The value 1 logs to stderr and anything else is a file
  // opened for appending; when that fails the log goes to stderr, and log_tried keeps the opening
  // from being repeated.
  static const char* log_path = getenv("NV2A_FPS_LOG");
  if (log_path && *log_path) {
    if (!s_fps.log_tried) {
      s_fps.log_tried = true;
      s_fps.log = strcmp(log_path, "1") == 0 ? stderr : fopen(log_path, "a");
      if (!s_fps.log) s_fps.log = stderr;
    }
    const uint64_t early = atomic(nv2a_early_presents).load();
    if (s_fps.jitter_count)
      fprintf(s_fps.log, "[FPS] %s  (early %lu of %u, jitter %.2f ms)\n", text,
              static_cast<unsigned long>(early - s_fps.early_at_log), frames,
              s_fps.jitter_sum / s_fps.jitter_count);
    else
      fprintf(s_fps.log, "[FPS] %s  (early %lu of %u)\n", text,
              static_cast<unsigned long>(early - s_fps.early_at_log), frames);
    fflush(s_fps.log);
    s_fps.early_at_log = early;
  }
  // A new period starts here. last_flip_ns and last_flip_count are kept, so the interval that
  // spans two reports is still measured.
  s_fps.report_start_ns = now;
  s_fps.flips = 0;
  s_fps.longest_ms = 0;
  s_fps.jitter_sum = 0;
  s_fps.jitter_count = 0;
}

}  // namespace

// The built-in 5 x 7 font: seven rows from the top, bit 0x10 leftmost.
const uint8_t* nv2a_fps_glyph(char c) {
  static const struct {
    char c;
    uint8_t rows[7];
  } font[] = {
      {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
      {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
      {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
      {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
      {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
      {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
      {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}}, {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
      {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
      {'a', {0x00, 0x00, 0x0E, 0x01, 0x0F, 0x11, 0x0F}}, {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
  };
  // Characters without an entry give null and the caller leaves their cell blank. The dashes of
  // the start text "-- FPS" are such a case.
  for (const auto& g : font)
    if (g.c == c) return g.rows;
  return nullptr;
}

// Draws packed rows of w pixels, so dst needs room for w * h words. In units of s, a character
// takes 6 columns with its gap and the border is 3 on each side: 6 * len + 5 wide and 13 high. At
// a window height of 1080, s is 3 and "60 FPS" becomes 123 x 39. Grey and white read the same in
// either byte order, so no swapchain format needs a conversion.
void nv2a_fps_draw_builtin(const char* text, int32_t win_w, int32_t win_h, uint32_t* dst,
                           int32_t* out_w, int32_t* out_h) {
  const int32_t s = std::clamp(win_h / 360, 2, 8);
  const int32_t len = static_cast<int32_t>(strlen(text));
  const int32_t w = std::min({s * (6 * len + 5), win_w, FPS_W});
  const int32_t h = std::min(13 * s, win_h);
  std::fill(dst, dst + static_cast<size_t>(w) * h, 0xFF181818u);
  for (int32_t k = 0; k < len; k++) {
    const uint8_t* g = nv2a_fps_glyph(text[k]);
    if (!g) continue;
    for (int r = 0; r < 7; r++)
      for (int c = 0; c < 5; c++) {
        if (!(g[r] & (0x10 >> c))) continue;
        const int32_t x0 = (6 * k + 3 + c) * s, y0 = (3 + r) * s;
        // Each font pixel becomes an s x s square. The limits h and w cut off what a small window
        // or a long text leaves no room for, so nothing is written past the buffer.
        for (int32_t y = y0; y < std::min(y0 + s, h); y++)
          for (int32_t x = x0; x < std::min(x0 + s, w); x++) dst[static_cast<size_t>(y) * w + x] = 0xFFFFFFFFu;
      }
  }
  *out_w = w;
  *out_h = h;
}

// Counts how often the picture can be halved and still cover rw x rh on both axes, 4 times at
// most. 5120 x 2880 into 1280 x 720 gives 2; 1920 x 1080 into the same rectangle gives 0. The
// tests against zero end the loop when the target size is zero.
int nv2a_present_downscale_steps(int32_t w, int32_t h, int32_t rw, int32_t rh) {
  int k = 0;
  while (k < 4 && (w >> (k + 1)) >= rw && (h >> (k + 1)) >= rh && (w >> (k + 1)) > 0 && (h >> (k + 1)) > 0)
    k++;
  return k;
}

// Averages whole source pixels for each pixel of the rectangle and sets alpha to full. Three
// source columns into two make the first the source column 0 and the second the mean of 1 and 2.
// Pixels of base outside the rectangle stay as they are, and the caller must pass a rectangle that
// lies inside base.
void nv2a_overlay_area_average(const uint32_t* src, int32_t w, int32_t h, uint32_t* base, int32_t W,
                               int32_t x0, int32_t y0, int32_t rw, int32_t rh) {
  for (int32_t y = 0; y < rh; y++) {
    const int32_t ys0 = static_cast<int32_t>(static_cast<int64_t>(y) * h / rh);
    // Each footprint has at least one row, so enlarging repeats source rows instead of dividing by
    // nothing. The products are 64-bit because row times height can exceed 32 bits.
    const int32_t ys1 = std::min(std::max(static_cast<int32_t>(static_cast<int64_t>(y + 1) * h / rh), ys0 + 1), h);
    for (int32_t x = 0; x < rw; x++) {
      const int32_t xs0 = static_cast<int32_t>(static_cast<int64_t>(x) * w / rw);
      const int32_t xs1 = std::min(std::max(static_cast<int32_t>(static_cast<int64_t>(x + 1) * w / rw), xs0 + 1), w);
      uint64_t R = 0, G = 0, B = 0, n = 0;
      for (int32_t ys = ys0; ys < ys1; ys++)
        for (int32_t xs = xs0; xs < xs1; xs++) {
          const uint32_t v = src[static_cast<size_t>(ys) * w + xs];
          R += v >> 16 & 0xFF;
          G += v >> 8 & 0xFF;
          B += v & 0xFF;
          n++;
        }
      uint32_t out = 0xFF000000u;
      if (n) out |= static_cast<uint32_t>(R / n) << 16 | static_cast<uint32_t>(G / n) << 8 | static_cast<uint32_t>(B / n);
      base[static_cast<size_t>(y0 + y) * W + x0 + x] = out;
    }
  }
}

namespace {

// Null until the first NV2A present has stored the device state, and again after
// nv2a_host_vk_finalize. Callers check for it before they touch Vulkan.
NV2AVkRendererState* renderer() { return s_p.nv2a ? pgraph_vk_state(&s_p.nv2a->pgraph) : nullptr; }

// Waiting for the device counts as using all its queues, which Vulkan wants serialised by the
// program. The queue lock therefore keeps other threads from submitting meanwhile.
void wait_idle(VkDevice device) {
  nv2a_vk_queue_lock();
  vkDeviceWaitIdle(device);
  nv2a_vk_queue_unlock();
}

// The images belong to the swapchain, so they are forgotten and not destroyed one by one. The
// device must be idle when there is an old chain; a null chain is accepted.
void destroy_swapchain_objects(VkDevice device, VkSwapchainKHR chain) {
  for (VkSemaphore s : s_p.render_finished) vkDestroySemaphore(device, s, nullptr);
  s_p.render_finished.clear();
  s_p.images.clear();
  if (chain) vkDestroySwapchainKHR(device, chain, nullptr);
}

const char* mode_name(VkPresentModeKHR m) {
  switch (m) {
    case VK_PRESENT_MODE_IMMEDIATE_KHR: return "immediate";
    case VK_PRESENT_MODE_MAILBOX_KHR: return "mailbox";
    case VK_PRESENT_MODE_FIFO_KHR: return "fifo";
    case VK_PRESENT_MODE_FIFO_RELAXED_KHR: return "fifo relaxed";
    default: return "?";
  }
}

// Failures past the pool leave a null handle in the slot and the rest goes on.
// present_frame_locked checks the handles it needs, and a missing text buffer costs just the text.
bool make_slots(NV2AVkRendererState* r) {
  VkCommandPoolCreateInfo pi = {VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
  // Lets each slot's command buffer be reset on its own while the other slot's may still be
  // executing.
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = r->queue_family;
  if (!NV2A_VK_OK(vkCreateCommandPool(r->device, &pi, nullptr, &s_p.pool))) return false;
  for (Slot& slot : s_p.slots) {
    VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
    ai.commandPool = s_p.pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    NV2A_VK_OK(vkAllocateCommandBuffers(r->device, &ai, &slot.cmd));
    VkFenceCreateInfo fi = {VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    // Created signalled, because each use of a slot begins with a wait and the first one has no
    // earlier submission that could signal the fence.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    NV2A_VK_OK(vkCreateFence(r->device, &fi, nullptr, &slot.fence));
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    NV2A_VK_OK(vkCreateSemaphore(r->device, &si, nullptr, &slot.image_available));
    VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
    bi.size = FPS_BYTES;
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    const NV2AVkAllocationCreateInfo ci = {
        NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE | NV2A_VK_ALLOC_MAPPED,
        NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
    NV2AVkAllocationInfo info;
    if (NV2A_VK_OK(nv2a_vk_mem_create_buffer(r->allocator, &bi, &ci, &slot.fps_buffer,
                                             &slot.fps_alloc, &info)))
      slot.fps_pixels = static_cast<uint32_t*>(info.mapped_data);
  }
  return true;
}

// Orders access to, and changes the layout of, a colour image's first level and layer. Passing the
// undefined layout as `from` lets the driver drop the contents, so that is used just where the
// whole image is written next. Equal layouts make it a plain memory barrier.
void barrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to,
             VkPipelineStageFlags src_stage, VkAccessFlags src_access, VkPipelineStageFlags dst_stage,
             VkAccessFlags dst_access) {
  VkImageMemoryBarrier b = {VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER};
  b.oldLayout = from;
  b.newLayout = to;
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Puts the text at the top left of the target, which must be in the transfer-destination layout
// and stays in it. The slot's fence must have been waited for, because the pixels are written
// straight into its mapped buffer.
void draw_fps(Slot& slot, VkCommandBuffer cmd, VkImage target) {
  if (show_fps.load() != 1 || !slot.fps_pixels || atomic(nv2a_fps_drawn_outside).load()) return;
  const int32_t W = static_cast<int32_t>(s_p.extent.width), H = static_cast<int32_t>(s_p.extent.height);
  char text[48];
  nv2a_present_fps_text(text, sizeof text);
  int32_t w = 0, h = 0;
  // The text size is 1/36 of the window height but at least 14: a height of 1080 gives 30, and
  // 480, where the division gives 13, gives 14.
  const int32_t size = H / 36 >= 15 ? H / 36 : 14;
  const int32_t max_w = std::min(W, FPS_W), max_h = std::min(H, FPS_H);
  // A renderer that declines, or that reports a size outside the limits, is replaced by the
  // built-in font, which overwrites the buffer from its start.
  if (!nv2a_fps_render(text, size, slot.fps_pixels, max_w, max_h, &w, &h) || w < 1 || h < 1 ||
      w > max_w || h > max_h)
    nv2a_fps_draw_builtin(text, W, H, slot.fps_pixels, &w, &h);
  NV2AVkRendererState* r = renderer();
  nv2a_vk_mem_flush(r->allocator, slot.fps_alloc, 0, VK_WHOLE_SIZE);
  // The clear and the picture's blit wrote these same pixels with transfer commands. Without this
  // barrier the text copy could land before them and be covered.
  barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT);
  VkBufferImageCopy region = {};
  region.bufferRowLength = static_cast<uint32_t>(w);
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
  vkCmdCopyBufferToImage(cmd, slot.fps_buffer, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
}

// A 2D colour image in device memory with its view.
struct DeviceImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  NV2AVkAllocation alloc = nullptr;
  int32_t w = 0, h = 0;
};

// False when the image cannot be made; a view that cannot be made stays null.
bool make_device_image(NV2AVkRendererState* r, VkFormat format, VkImageUsageFlags usage, int32_t w, int32_t h,
                       VkComponentMapping swizzle, DeviceImage* out) {
  VkImageCreateInfo ii = {VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO};
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {0, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_DEVICE, 0};
  *out = DeviceImage{};
  // On failure the output is emptied again, so destroy_device_image can be called on it without
  // harm and callers can test `image` for null.
  if (!NV2A_VK_OK(nv2a_vk_mem_create_image(r->allocator, &ii, &ci, &out->image, &out->alloc, nullptr))) {
    *out = DeviceImage{};
    return false;
  }
  out->w = w;
  out->h = h;
  VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
  vi.image = out->image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.components = swizzle;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  if (!NV2A_VK_OK(vkCreateImageView(r->device, &vi, nullptr, &out->view))) out->view = VK_NULL_HANDLE;
  return true;
}

void destroy_device_image(NV2AVkRendererState* r, DeviceImage* d) {
  if (d->view) vkDestroyImageView(r->device, d->view, nullptr);
  if (d->image) nv2a_vk_mem_destroy_image(r->allocator, d->image, d->alloc);
  *d = DeviceImage{};
}

// Halving steps of a picture: its size halved 1 to 4 times, kept from frame
// to frame while the picture size stays.
// Image 4 is a full-size copy for the area pass when no halving applies.
using StepImage = DeviceImage;
// Both frame slots share these images. An image may be destroyed only after wait_idle, since the
// other slot's commands can still be reading it.
StepImage s_steps[5];

// Declared ahead because destroy_step needs it while s_area is defined further down.
void forget_area_set(int step);

void destroy_step(NV2AVkRendererState* r, StepImage& st) {
  // A new view may reuse the old handle: the area pass's set must not trust it.
  forget_area_set(static_cast<int>(&st - s_steps));
  destroy_device_image(r, &st);
}

// Step image i at w x h; false when it cannot be made.
bool keep_step(NV2AVkRendererState* r, int i, int32_t w, int32_t h) {
  StepImage& st = s_steps[i];
  // An image of the right size is used again without any wait, which is the usual case. Only a
  // changed picture size pays for idling the device.
  if (st.image && st.w == w && st.h == h) return true;
  if (st.image) {
    wait_idle(r->device);
    destroy_step(r, st);
  }
  // Image 4 takes the picture's B, G, R, A bytes by a plain copy, far cheaper
  // than a blit; its view swaps them back.
  VkComponentMapping swizzle = {};
  if (i == 4)
    swizzle = {VK_COMPONENT_SWIZZLE_B, VK_COMPONENT_SWIZZLE_G, VK_COMPONENT_SWIZZLE_R, VK_COMPONENT_SWIZZLE_A};
  // The images are written by blits or copies, read by the next blit and sampled by the area pass,
  // so all three usages are needed.
  const VkImageUsageFlags usage =
      VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  return make_device_image(r, VK_FORMAT_R8G8B8A8_UNORM, usage, w, h, swizzle, &st);
}

// flip: the source's rows run bottom to top.
void blit(VkCommandBuffer cmd, VkImage src, int32_t sw, int32_t sh, VkImage dst, VkImageLayout dst_layout,
          int32_t x, int32_t y, int32_t w, int32_t h, bool flip = false) {
  VkImageBlit b = {};
  b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  b.srcOffsets[1] = {sw, sh, 1};
  // Swapping the two y values mirrors the result. With y = 10 and h = 100, source row 0 lands at
  // the edge 110 and the last row at 10, which turns a bottom-up picture the right way round.
  b.dstOffsets[0] = {x, flip ? y + h : y, 0};
  b.dstOffsets[1] = {x + w, flip ? y : y + h, 1};
  vkCmdBlitImage(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, dst, dst_layout, 1, &b, VK_FILTER_LINEAR);
}

// ---- Passes drawn into the swapchain image -------------------------------------------------

struct HostBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  NV2AVkAllocation alloc = nullptr;
  uint8_t* mapped = nullptr;
};

// The memory stays mapped until free_host_buffer. What is written through `mapped` must be flushed
// before the GPU reads it, and invalidated before the CPU reads what the GPU wrote.
bool make_host_buffer(NV2AVkRendererState* r, VkDeviceSize size, VkBufferUsageFlags usage,
                      uint32_t flags, HostBuffer* out) {
  VkBufferCreateInfo bi = {VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO};
  bi.size = size;
  bi.usage = usage;
  const NV2AVkAllocationCreateInfo ci = {flags | NV2A_VK_ALLOC_MAPPED, NV2A_VK_MEMORY_USAGE_AUTO_PREFER_HOST, 0};
  NV2AVkAllocationInfo info;
  if (!NV2A_VK_OK(nv2a_vk_mem_create_buffer(r->allocator, &bi, &ci, &out->buffer, &out->alloc, &info)))
    return false;
  out->mapped = static_cast<uint8_t*>(info.mapped_data);
  return true;
}

void free_host_buffer(NV2AVkRendererState* r, HostBuffer* b) {
  if (b->buffer) nv2a_vk_mem_destroy_buffer(r->allocator, b->buffer, b->alloc);
  *b = HostBuffer{};
}

// One triangle covering the viewport; uv runs 0..1 across it.
const char* const PASS_VERTEX = R"(#version 450
layout(location = 0) out vec2 uv;
void main() {
  vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
  uv = p;
  gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Each output pixel is the mean of its exact source footprint, partial texels
// weighed by how much of them it covers. The shader is written out for one
// footprint shape (area_fragment), every tap a line of its own: at an integer
// ratio each texel is covered whole and two neighbours are read as one linear
// tap on the edge between them (the sampler takes texel coordinates), a 2 x 2
// block at a time; otherwise each texel of the widest footprint is one tap,
// those past the footprint weighing nothing.
const char* const AREA_FRAGMENT_HEAD = R"(#version 450
layout(binding = 0) uniform sampler2D src;
layout(push_constant) uniform Area { vec4 a; vec4 b; } pc;
layout(location = 0) out vec4 color;
// Tap t along one axis: its position in texel coordinates and its weight.
vec2 tap(float lo, float hi, int t, bool whole, int texels) {
  float first = floor(lo);
  if (whole) {
    float x = first + float(2 * t);
    return 2 * t + 1 < texels ? vec2(x + 1.0, 2.0) : vec2(x + 0.5, 1.0);
  }
  float x = first + float(t);
  return vec2(x + 0.5, max(min(hi, x + 1.0) - max(lo, x), 0.0));
}
vec4 sum = vec4(0.0);
float total = 0.0;
void add(vec2 tx, vec2 ty) {
  sum += tx.y * ty.y * textureLod(src, vec2(tx.x, ty.x), 0.0);
  total += tx.y * ty.y;
}
void main() {
  vec2 o = gl_FragCoord.xy - pc.a.zw;
  vec2 k = pc.a.xy / pc.b.xy;
  vec2 lo = (o - 0.5) * k;
  vec2 hi = (o + 0.5) * k;
)";

// The layer picture (premultiplied alpha) over the whole window.
const char* const LAYER_FRAGMENT = R"(#version 450
layout(binding = 0) uniform sampler2D layer;
layout(location = 0) in vec2 uv;
layout(location = 0) out vec4 color;
void main() { color = texture(layer, uv); }
)";

// A sampler, a set layout with one combined image sampler for the fragment
// stage, a pool with its sets and a pipeline layout.
struct PassObjects {
  VkSampler sampler = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkPipelineLayout layout = VK_NULL_HANDLE;
};

// Stops at the first failure and leaves what was already made in *o. The callers then run their
// destroy function, which skips null handles.
bool make_pass_objects(VkDevice device, const VkSamplerCreateInfo& si, uint32_t push_bytes, uint32_t set_count,
                       VkDescriptorSet* sets, PassObjects* o) {
  if (!NV2A_VK_OK(vkCreateSampler(device, &si, nullptr, &o->sampler))) return false;
  VkDescriptorSetLayoutBinding b = {};
  b.binding = 0;
  b.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  b.descriptorCount = 1;
  b.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo li = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO};
  li.bindingCount = 1;
  li.pBindings = &b;
  if (!NV2A_VK_OK(vkCreateDescriptorSetLayout(device, &li, nullptr, &o->set_layout))) return false;
  VkDescriptorPoolSize size = {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, set_count};
  VkDescriptorPoolCreateInfo pi = {VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO};
  pi.maxSets = set_count;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  if (!NV2A_VK_OK(vkCreateDescriptorPool(device, &pi, nullptr, &o->pool))) return false;
  VkPushConstantRange range = {VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes};
  VkPipelineLayoutCreateInfo pli = {VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO};
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &o->set_layout;
  // A push-constant range of zero bytes is not valid, so with push_bytes at 0, as for the layer,
  // the layout gets no range.
  pli.pushConstantRangeCount = push_bytes ? 1 : 0;
  pli.pPushConstantRanges = &range;
  if (!NV2A_VK_OK(vkCreatePipelineLayout(device, &pli, nullptr, &o->layout))) return false;
  // The allocation takes one layout per set, so the single layout is repeated set_count times.
  std::vector<VkDescriptorSetLayout> layouts(set_count, o->set_layout);
  VkDescriptorSetAllocateInfo ai = {VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  ai.descriptorPool = o->pool;
  ai.descriptorSetCount = set_count;
  ai.pSetLayouts = layouts.data();
  return NV2A_VK_OK(vkAllocateDescriptorSets(device, &ai, sets));
}

// The descriptor sets go with their pool and need no freeing of their own. The device must have
// finished with all of these objects.
void destroy_pass_objects(VkDevice device, PassObjects* o) {
  if (o->layout) vkDestroyPipelineLayout(device, o->layout, nullptr);
  if (o->pool) vkDestroyDescriptorPool(device, o->pool, nullptr);
  if (o->set_layout) vkDestroyDescriptorSetLayout(device, o->set_layout, nullptr);
  if (o->sampler) vkDestroySampler(device, o->sampler, nullptr);
  *o = PassObjects{};
}

// Vulkan does not let a set be changed while pending commands use it. The callers rewrite one just
// for a new image, and the older image was destroyed behind a wait_idle.
void point_set(VkDevice device, VkDescriptorSet set, VkSampler sampler, VkImageView view) {
  VkDescriptorImageInfo ii = {sampler, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
  VkWriteDescriptorSet w = {VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET};
  w.dstSet = set;
  w.descriptorCount = 1;
  w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  w.pImageInfo = &ii;
  vkUpdateDescriptorSets(device, 1, &w, 0, nullptr);
}

// Null when the text does not compile or the module cannot be made. The SPIR-V is freed in both
// outcomes after it was handed over, because module creation copies the code.
VkShaderModule pass_module(VkDevice device, int stage, const char* glsl) {
  NV2ASpirv* spv = pgraph_vk_compile_glsl_to_spv(stage, glsl);
  if (!spv) return VK_NULL_HANDLE;
  VkShaderModuleCreateInfo mi = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  mi.codeSize = spv->len;
  mi.pCode = reinterpret_cast<const uint32_t*>(spv->data);
  VkShaderModule m = VK_NULL_HANDLE;
  if (!NV2A_VK_OK(vkCreateShaderModule(device, &mi, nullptr, &m))) m = VK_NULL_HANDLE;
  nv2a_spirv_free(spv);
  return m;
}

// The window-covering triangle through the fragment shader into one colour
// attachment of the format, with dynamic rendering; blend: premultiplied
// alpha over what is there, else the fragment replaces it. Null on failure.
VkPipeline make_pass_pipeline(VkDevice device, VkFormat format, VkPipelineLayout layout, const char* fragment,
                              bool blend) {
  const VkShaderModule vs = pass_module(device, NV2A_GLSL_STAGE_VERTEX, PASS_VERTEX);
  const VkShaderModule fs = pass_module(device, NV2A_GLSL_STAGE_FRAGMENT, fragment);
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (vs && fs) {
    VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                                 {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = vs;
    stages[0].pName = "main";
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = fs;
    stages[1].pName = "main";
    // Left empty: the vertex shader computes the three corners from gl_VertexIndex, so no vertex
    // buffer is bound.
    VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState att = {};
    att.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                         VK_COLOR_COMPONENT_A_BIT;
    // The colour already carries its alpha, so the source factor is one. A source of 0.25 with
    // alpha 0.5 over 0.8 gives 0.25 + 0.8 * 0.5 = 0.65.
    if (blend) {
      att.blendEnable = VK_TRUE;
      att.srcColorBlendFactor = att.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
      att.dstColorBlendFactor = att.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
      att.colorBlendOp = att.alphaBlendOp = VK_BLEND_OP_ADD;
    }
    VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
    cb.attachmentCount = 1;
    cb.pAttachments = &att;
    // Viewport and scissor are set when drawing, so a window of another size keeps the pipeline.
    // The attachment format is built in, and a new format needs a new pipeline.
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    // Takes the place of a render pass in the creation chain. The formats given here must match
    // the views that draw_pass attaches.
    VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
    ri.colorAttachmentCount = 1;
    ri.pColorAttachmentFormats = &format;
    VkGraphicsPipelineCreateInfo gi = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
    gi.pNext = &ri;
    gi.stageCount = 2;
    gi.pStages = stages;
    gi.pVertexInputState = &vi;
    gi.pInputAssemblyState = &ia;
    gi.pViewportState = &vp;
    gi.pRasterizationState = &rs;
    gi.pMultisampleState = &ms;
    gi.pColorBlendState = &cb;
    gi.pDynamicState = &ds;
    gi.layout = layout;
    if (!NV2A_VK_OK(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &gi, nullptr, &pipeline)))
      pipeline = VK_NULL_HANDLE;
  }
  // The modules are needed during pipeline creation alone, so they go whether it worked or not.
  if (vs) vkDestroyShaderModule(device, vs, nullptr);
  if (fs) vkDestroyShaderModule(device, fs, nullptr);
  return pipeline;
}

// Dynamic rendering needs the shared device's flag and its entry points.
bool dynamic_rendering_usable() {
  NV2AVkShare share;
  // volk leaves the pointer of a command null when it could not load it, so the two function names
  // are tested as pointers before anything calls them.
  return nv2a_vk_share(&share) == 1 && share.dynamic_rendering_usable && vkCmdBeginRendering &&
         vkCmdEndRendering;
}

// Colour-attachment views of the swapchain images, made again for each new
// swapchain.
struct TargetViews {
  std::vector<VkImageView> views;
  // The swapchain generation the views were made for. Comparing this number catches a new
  // swapchain even if the driver hands out old handle values again.
  uint64_t generation = 0;
};
TargetViews s_targets;

// The device must be idle if the views were ever drawn to. It has to run before the swapchain
// goes, because the views refer to its images.
void destroy_target_views(VkDevice device) {
  for (VkImageView v : s_targets.views)
    if (v) vkDestroyImageView(device, v, nullptr);
  s_targets.views.clear();
}

VkImageView target_view(VkDevice device, uint32_t index) {
  // The first request after a swapchain change makes the views of all its images. One that cannot
  // be made stays null until the next swapchain, and callers then leave their pass out.
  if (s_targets.generation != s_p.generation || s_targets.views.size() != s_p.images.size()) {
    destroy_target_views(device);
    s_targets.generation = s_p.generation;
    s_targets.views.assign(s_p.images.size(), VK_NULL_HANDLE);
    for (size_t i = 0; i < s_p.images.size(); i++) {
      VkImageViewCreateInfo vi = {VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO};
      vi.image = s_p.images[i];
      vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
      vi.format = s_p.format;
      vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
      if (!NV2A_VK_OK(vkCreateImageView(device, &vi, nullptr, &s_targets.views[i])))
        s_targets.views[i] = VK_NULL_HANDLE;
    }
  }
  return index < s_targets.views.size() ? s_targets.views[index] : VK_NULL_HANDLE;
}

// Draws the triangle into the area of swapchain image `index`, which comes
// and is left in the transfer-destination layout.
void draw_pass(VkCommandBuffer cmd, uint32_t index, VkImageView view, VkRect2D area, VkPipeline pipeline,
               VkPipelineLayout layout, VkDescriptorSet set, const float* push, uint32_t push_bytes) {
  const VkImage target = s_p.images[index];
  // The wait for earlier transfer writes matters because the pass draws over cleared, blitted or
  // copied pixels, and the layer also blends with them.
  barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
          VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT);
  VkRenderingAttachmentInfo att = {VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  att.imageView = view;
  att.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  // Keeps what the image holds: the picture under the layer, and anything around the area.
  att.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  VkRenderingInfo ri = {VK_STRUCTURE_TYPE_RENDERING_INFO};
  ri.renderArea = area;
  ri.layerCount = 1;
  ri.colorAttachmentCount = 1;
  ri.pColorAttachments = &att;
  vkCmdBeginRendering(cmd, &ri);
  vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0, nullptr);
  // The viewport is the area, so uv runs 0..1 across it. The triangle reaches beyond the viewport,
  // and the scissor limits what is written to the area.
  const VkViewport viewport = {static_cast<float>(area.offset.x), static_cast<float>(area.offset.y),
                               static_cast<float>(area.extent.width), static_cast<float>(area.extent.height),
                               0.0f, 1.0f};
  vkCmdSetViewport(cmd, 0, 1, &viewport);
  vkCmdSetScissor(cmd, 0, 1, &area);
  if (push_bytes) vkCmdPushConstants(cmd, layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, push_bytes, push);
  vkCmdDraw(cmd, 3, 1, 0, 0);
  vkCmdEndRendering(cmd);
  // Back to the transfer layout with both reads and writes made to wait, because the text copy,
  // another pass or the final change to the present layout may follow.
  barrier(cmd, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
}

// ---- Exact-area pass ------------------------------------------------------------------

struct AreaPass {
  int state = 0;  // 0 not tried, 1 ready, -1 off for good
  PassObjects objects;
  // Set i reads step image i, and set_view[i] remembers the view it was written with, so the
  // descriptor is updated just when that view changes.
  VkDescriptorSet sets[5] = {};
  VkImageView set_view[5] = {};
  // One pipeline per footprint shape (AreaShape::key) for pipeline_format;
  // null: it failed.
  std::map<uint32_t, VkPipeline> pipelines;
  VkFormat pipeline_format = VK_FORMAT_UNDEFINED;
  // The source size last printed; the log line appears when it changes and not for each frame.
  int32_t logged_w = 0, logged_h = 0;
};

// The footprint of an output pixel along each axis: at most `texels` texels
// (8 at most), all covered whole at an integer ratio.
struct AreaShape {
  int32_t texels_x, texels_y;
  VkBool32 whole_x, whole_y;
  // The size bounds of 8 fit a byte each, followed by one bit per flag. A fractional 3 x 3
  // footprint gives 0x303, a whole 2 x 2 one 0x30202. Equal keys produce the same shader text.
  uint32_t key() const {
    return static_cast<uint32_t>(texels_x) | static_cast<uint32_t>(texels_y) << 8 | whole_x << 16 | whole_y << 17;
  }
};

int32_t area_texels(int32_t s, int32_t r, VkBool32* whole) {
  *whole = s % r == 0;
  // A fractional footprint can begin inside a texel, hence one more than the rounded-up ratio.
  // From 1920 to 1280 the ratio 1.5 rounds up to 2 and gives 3; from 2560 to 1280 it is whole and
  // gives 2.
  return std::min(*whole ? s / r : (s + r - 1) / r + 1, 8);
}
AreaPass s_area;
// Upper limit for the halving steps in draw_external. At 0 the area pass works on the full-size
// copy in step image 4.
int s_max_halvings = 4;

void forget_area_set(int step) { s_area.set_view[step] = VK_NULL_HANDLE; }

void destroy_area_pipelines(VkDevice device) {
  for (const auto& [key, pipeline] : s_area.pipelines)
    if (pipeline) vkDestroyPipeline(device, pipeline, nullptr);
  s_area.pipelines.clear();
}

// Resets the state to 0, "not tried". A caller that wants the pass to stay off has to set -1
// afterwards, as nv2a_host_vk_area_pipeline does.
void destroy_area(VkDevice device) {
  destroy_area_pipelines(device);
  destroy_pass_objects(device, &s_area.objects);
  s_area = AreaPass{};
}

bool area_setup(VkDevice device) {
  // Linear taps at texel coordinates: a tap on a texel's centre reads that
  // texel alone, one on the edge between two the mean of both.
  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  // The shader passes texel positions instead of 0..1. Vulkan allows this just with equal filters,
  // nearest mipmapping, clamped addressing and a zero level range, so these settings belong
  // together. The 32 push bytes are the two vec4, and the 5 sets match the step images.
  si.unnormalizedCoordinates = VK_TRUE;
  return make_pass_objects(device, si, 32, 5, s_area.sets, &s_area.objects);
}

}  // namespace

// Whether the area pass can draw into the current swapchain; makes what it
// needs on first use and for each new swapchain format.
bool nv2a_host_vk_area_pipeline(void) {
  NV2AVkRendererState* r = renderer();
  // The shaders come through the renderer's compiler, there only once it is up.
  if (!r || !r->device || !r->glsl_compiler || !s_p.color_attachment) return false;
  if (s_area.state == 0) {
    // Marked off before trying, so any early return below leaves the pass off and later frames do
    // not repeat the set-up.
    s_area.state = -1;
    static const char* const env = getenv("NV2A_AREA_DOWNSCALE");
    if (env && env[0] == '0') return false;
    if (!dynamic_rendering_usable()) return false;
    if (!area_setup(r->device)) {
      destroy_area(r->device);
      s_area.state = -1;
      return false;
    }
    s_area.state = 1;
  }
  if (s_area.state != 1) return false;
  // A pipeline is tied to the attachment format, so a new format empties the map.
  // area_pipeline_for fills it again shape by shape; the wait is needed because the other slot may
  // still be drawing with an old pipeline.
  if (s_area.pipeline_format != s_p.format) {
    if (!s_area.pipelines.empty()) wait_idle(r->device);
    destroy_area_pipelines(r->device);
    s_area.pipeline_format = s_p.format;
  }
  return true;
}

namespace {

// Writes main() with one line per tap and one add() per pair of taps. A whole axis takes two
// texels per tap: 2 texels need one tap, 3 need two, the second of weight 1. For a whole 2 x 2
// footprint at output pixel 0 the single tap sits at (1, 1) with weight 4, which is the mean of
// its four texels.
std::string area_fragment(const AreaShape& s) {
  const int taps_x = s.whole_x ? (s.texels_x + 1) / 2 : s.texels_x;
  const int taps_y = s.whole_y ? (s.texels_y + 1) / 2 : s.texels_y;
  std::string glsl = AREA_FRAGMENT_HEAD;
  char line[160];
  for (int i = 0; i < taps_x; i++) {
    snprintf(line, sizeof line, "  vec2 x%d = tap(lo.x, hi.x, %d, %s, %d);\n", i, i, s.whole_x ? "true" : "false",
             s.texels_x);
    glsl += line;
  }
  for (int j = 0; j < taps_y; j++) {
    // With the flip flag set, the row position is mirrored within the source height after its
    // weight was computed, so the weights are the same either way.
    snprintf(line, sizeof line,
             "  vec2 y%d = tap(lo.y, hi.y, %d, %s, %d);\n  if (pc.b.z > 0.5) y%d.x = pc.a.y - y%d.x;\n", j, j,
             s.whole_y ? "true" : "false", s.texels_y, j, j);
    glsl += line;
  }
  for (int j = 0; j < taps_y; j++)
    for (int i = 0; i < taps_x; i++) {
      snprintf(line, sizeof line, "  add(x%d, y%d);\n", i, j);
      glsl += line;
    }
  // Dividing by the summed weights keeps the brightness right when footprints have partial texels.
  // The lower bound avoids a division by zero.
  return glsl + "  color = sum / max(total, 1e-6);\n}\n";
}

// The pipeline for a source of sw x sh drawn into rw x rh, made on first use.
VkPipeline area_pipeline_for(VkDevice device, int32_t sw, int32_t sh, int32_t rw, int32_t rh) {
  AreaShape shape;
  shape.texels_x = area_texels(sw, rw, &shape.whole_x);
  shape.texels_y = area_texels(sh, rh, &shape.whole_y);
  const auto known = s_area.pipelines.find(shape.key());
  if (known != s_area.pipelines.end()) return known->second;
  // A failure is stored as null as well. The next frame finds that entry and falls back to the
  // blit without compiling the shader again.
  const VkPipeline made =
      make_pass_pipeline(device, s_p.format, s_area.objects.layout, area_fragment(shape).c_str(), false);
  s_area.pipelines[shape.key()] = made;
  return made;
}

}  // namespace

// Draws step image `step` (sw x sh, in transfer-source layout) into the
// rectangle of swapchain image `index` (in transfer-destination layout), both
// left in the layouts they came in; false when it cannot.
bool nv2a_host_vk_area_draw(VkCommandBuffer cmd, uint32_t index, int step, int32_t sw, int32_t sh, int32_t x0,
                            int32_t y0, int32_t rw, int32_t rh, bool flip) {
  NV2AVkRendererState* r = renderer();
  // nv2a_host_vk_area_pipeline must have returned true for this swapchain first: it brings the
  // state to 1 and drops pipelines of another format. False is returned before anything is
  // recorded, so the caller can still blit.
  if (!r || s_area.state != 1 || index >= s_p.images.size() || rw <= 0 || rh <= 0) return false;
  const VkImageView view = target_view(r->device, index);
  const StepImage& st = s_steps[step];
  if (!view || !st.view) return false;
  const VkPipeline pipeline = area_pipeline_for(r->device, sw, sh, rw, rh);
  if (!pipeline) return false;
  if (s_area.set_view[step] != st.view) {
    point_set(r->device, s_area.sets[step], s_area.objects.sampler, st.view);
    s_area.set_view[step] = st.view;
  }
  // The step image was just filled by a blit or copy. The fragment shader must wait for that
  // write, and the descriptor set expects the shader-read layout.
  barrier(cmd, st.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
          VK_ACCESS_SHADER_READ_BIT);
  // The order must match the two vec4 of the shader: source size and rectangle origin, then
  // rectangle size, flip flag and a filler. The origin is needed because gl_FragCoord counts from
  // the window's corner and not the rectangle's.
  const float pc[8] = {static_cast<float>(sw), static_cast<float>(sh), static_cast<float>(x0),
                       static_cast<float>(y0), static_cast<float>(rw), static_cast<float>(rh),
                       flip ? 1.0f : 0.0f, 0.0f};
  draw_pass(cmd, index, view, {{x0, y0}, {static_cast<uint32_t>(rw), static_cast<uint32_t>(rh)}}, pipeline,
            s_area.objects.layout, s_area.sets[step], pc, sizeof pc);
  if (sw != s_area.logged_w || sh != s_area.logged_h) {
    fprintf(stderr, "[PRESENT] %ux%u to %dx%d by area\n", static_cast<unsigned>(sw), static_cast<unsigned>(sh), rw,
            rh);
    s_area.logged_w = sw;
    s_area.logged_h = sh;
  }
  // Nothing was written while sampling, so the source access mask is 0 and the barrier just orders
  // the steps and changes the layout.
  barrier(cmd, st.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT);
  return true;
}

namespace {

// ---- Layer ---------------------------------------------------------------------------------

// Room for a 2560 x 1440 picture in each slot's upload buffer.
constexpr VkDeviceSize LAYER_BYTES = 2560ull * 1440 * 4;
// The most changed rectangles taken for one picture. A larger answer means a full copy.
constexpr uint32_t LAYER_RECTS = 64;

// Image and descriptor set are shared by the frames, while each slot has its own upload buffer:
// the CPU can write a new picture while the other slot's copy is still pending.
struct Layer {
  int state = 0;  // 0 not tried, 1 ready, -1 set-up failed
  HostBuffer upload[SLOTS];
  PassObjects objects;
  VkDescriptorSet set = VK_NULL_HANDLE;
  DeviceImage image;
  bool written = false;  // the image left the undefined layout
  VkPipeline pipeline = VK_NULL_HANDLE;
  VkFormat pipeline_format = VK_FORMAT_UNDEFINED;
  // The swapchain format for which the pipeline could not be made. Frames with that format skip
  // the layer instead of trying again; another format gets a new try.
  VkFormat failed_format = VK_FORMAT_UNDEFINED;
  // True while the image holds the picture numbered `generation`. When false, the program is asked
  // with generation 0 and the next upload copies the whole picture.
  bool uploaded = false;
  uint32_t generation = 0;
  bool refused_logged = false;
};
Layer s_layer;

void destroy_layer_image(NV2AVkRendererState* r) {
  destroy_device_image(r, &s_layer.image);
  s_layer.written = false;
}

void destroy_layer(NV2AVkRendererState* r) {
  destroy_layer_image(r);
  for (HostBuffer& b : s_layer.upload) free_host_buffer(r, &b);
  if (s_layer.pipeline) vkDestroyPipeline(r->device, s_layer.pipeline, nullptr);
  destroy_pass_objects(r->device, &s_layer.objects);
  s_layer = Layer{};
}

// A failure part of the way leaves the finished objects in s_layer, and draw_layer then calls
// destroy_layer to release them.
bool layer_setup(NV2AVkRendererState* r) {
  if (!dynamic_rendering_usable()) return false;
  for (HostBuffer& b : s_layer.upload)
    if (!make_host_buffer(r, LAYER_BYTES, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                          NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE, &b))
      return false;
  VkSamplerCreateInfo si = {VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO};
  si.magFilter = si.minFilter = VK_FILTER_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
  return make_pass_objects(r->device, si, 0, 1, &s_layer.set, &s_layer.objects);
}

// A fresh image has no contents, so `uploaded` is cleared and partial updates are not applied to
// it. An image without a view is of no use to the pass and is destroyed again.
bool make_layer_image(NV2AVkRendererState* r, int32_t w, int32_t h) {
  if (!make_device_image(r, VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                         w, h, {}, &s_layer.image))
    return false;
  if (!s_layer.image.view) {
    destroy_layer_image(r);
    return false;
  }
  s_layer.uploaded = false;
  point_set(r->device, s_layer.set, s_layer.objects.sampler, s_layer.image.view);
  return true;
}

// The regions of the picture (w x h, row length w in the buffer) to copy:
// the whole picture, or the changed rectangles clamped to it.
std::vector<VkBufferImageCopy> layer_regions(int32_t w, int32_t h, bool whole) {
  std::vector<VkBufferImageCopy> regions;
  int32_t rects[LAYER_RECTS * 4];
  uint32_t n = LAYER_RECTS;
  if (!whole) {
    // Rectangles come as x0, y0, x1, y1 with the ends exclusive. A count above the array's room
    // means that the list is incomplete, so the whole picture is copied; a count of 0 yields no
    // regions.
    n = nv2a_overlay_changed(rects, LAYER_RECTS);
    whole = n > LAYER_RECTS;
  }
  if (whole) {
    n = 1;
    rects[0] = rects[1] = 0;
    rects[2] = w;
    rects[3] = h;
  }
  for (uint32_t i = 0; i < n; i++) {
    const int32_t x0 = std::clamp(rects[4 * i], 0, w), y0 = std::clamp(rects[4 * i + 1], 0, h);
    const int32_t x1 = std::clamp(rects[4 * i + 2], 0, w), y1 = std::clamp(rects[4 * i + 3], 0, h);
    // Rectangles that are empty or lie outside the picture are dropped after clamping, because a
    // copy region must not have a zero extent.
    if (x1 <= x0 || y1 <= y0) continue;
    VkBufferImageCopy c = {};
    // The buffer holds the full picture in rows of w pixels. For w = 1280 the rectangle 100, 50 to
    // 300, 80 starts at (50 * 1280 + 100) * 4 = 256400 and copies 200 x 30 pixels.
    c.bufferOffset = (static_cast<VkDeviceSize>(y0) * w + x0) * 4;
    c.bufferRowLength = static_cast<uint32_t>(w);
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {x0, y0, 0};
    c.imageExtent = {static_cast<uint32_t>(x1 - x0), static_cast<uint32_t>(y1 - y0), 1};
    regions.push_back(c);
  }
  return regions;
}

// A program's picture with alpha blended over the whole window; the image
// `index` comes and is left in the transfer-destination layout.
void draw_layer(NV2AVkRendererState* r, VkCommandBuffer cmd, int slot, uint32_t index) {
  if (!s_p.color_attachment || !nv2a_layer_wanted()) return;
  if (s_layer.state == 0) {
    // Set-up is tried once: the state is -1 during the attempt, and again after destroy_layer,
    // which would otherwise reset it to 0.
    s_layer.state = -1;
    if (!layer_setup(r)) {
      destroy_layer(r);
      s_layer.state = -1;
      return;
    }
    s_layer.state = 1;
  }
  if (s_layer.state != 1) return;
  const int32_t W = static_cast<int32_t>(s_p.extent.width), H = static_cast<int32_t>(s_p.extent.height);
  HostBuffer& buf = s_layer.upload[slot];
  int32_t w = 0, h = 0;
  // Goes in as the generation the image already holds, or 0 when it holds nothing usable, and may
  // come back as that of the picture supplied.
  uint32_t generation = s_layer.uploaded ? s_layer.generation : 0;
  // The picture is written straight into this slot's mapped buffer. That needs the wait on the
  // slot's fence in present_frame_locked, or a copy still running could read half of it.
  const bool answered = nv2a_overlay_picture(W, H, reinterpret_cast<uint32_t*>(buf.mapped), LAYER_BYTES, &w, &h,
                                             &generation) != 0;
  // A picture the buffer cannot hold was never whole in it.
  const uint32_t largest = r->device_properties.limits.maxImageDimension2D;
  // The signs are tested before the casts, and the product is 64-bit so that a huge reported size
  // cannot wrap around and appear to fit.
  const bool fits = w > 0 && h > 0 && static_cast<uint64_t>(w) * static_cast<uint64_t>(h) * 4 <= LAYER_BYTES &&
                    static_cast<uint32_t>(w) <= largest && static_cast<uint32_t>(h) <= largest;
  if (answered && !fits && !s_layer.refused_logged) {
    fprintf(stderr, "nv2a: a %dx%d layer picture does not fit its %llu-byte buffer\n", w, h,
            static_cast<unsigned long long>(LAYER_BYTES));
    s_layer.refused_logged = true;
  }
  if (!answered || !fits) {
    // The generation moved on although no usable picture came. The image is then no longer a valid
    // base for changed rectangles, so the next accepted picture is copied whole.
    if (generation != s_layer.generation) s_layer.uploaded = false;
    return;
  }
  // A new size needs a new image. The picture just written is not used: this frame goes without
  // the layer, and the next one asks with generation 0 and uploads everything.
  if (s_layer.image.image && (s_layer.image.w != w || s_layer.image.h != h)) {
    wait_idle(r->device);
    destroy_layer_image(r);
    s_layer.uploaded = false;
    make_layer_image(r, w, h);
    return;
  }
  if (!s_layer.image.image && !make_layer_image(r, w, h)) return;
  if (!s_layer.pipeline || s_layer.pipeline_format != s_p.format) {
    if (s_layer.failed_format == s_p.format) return;
    if (s_layer.pipeline) {
      wait_idle(r->device);
      vkDestroyPipeline(r->device, s_layer.pipeline, nullptr);
    }
    s_layer.pipeline = make_pass_pipeline(r->device, s_p.format, s_layer.objects.layout, LAYER_FRAGMENT, true);
    if (!s_layer.pipeline) {
      s_layer.failed_format = s_p.format;
      return;
    }
    s_layer.pipeline_format = s_p.format;
  }
  const VkImageView view = target_view(r->device, index);
  if (!view) return;
  // With an unchanged generation the image is drawn again without any copy. Otherwise the changed
  // rectangles are enough if an earlier upload filled the image.
  if (!s_layer.uploaded || generation != s_layer.generation) {
    const std::vector<VkBufferImageCopy> regions = layer_regions(w, h, !s_layer.uploaded);
    if (!regions.empty()) {
      nv2a_vk_mem_flush(r->allocator, buf.alloc, 0, VK_WHOLE_SIZE);
      // The fragment stage is waited for because the other slot's frame may still be sampling the
      // image. On first use there is nothing to keep, hence the undefined layout; later the old
      // contents must survive, since just some rectangles may be replaced.
      barrier(cmd, s_layer.image.image,
              s_layer.written ? VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL : VK_IMAGE_LAYOUT_UNDEFINED,
              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
      vkCmdCopyBufferToImage(cmd, buf.buffer, s_layer.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                             static_cast<uint32_t>(regions.size()), regions.data());
      barrier(cmd, s_layer.image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
              VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT,
              VK_ACCESS_SHADER_READ_BIT);
      s_layer.written = true;
    }
    // Recorded also when no rectangle had to be copied, as the image then already matches this
    // generation.
    s_layer.generation = generation;
    s_layer.uploaded = true;
  }
  // Nothing readable yet (the first upload found no rectangle): no layer.
  if (!s_layer.written) return;
  draw_pass(cmd, index, view, {{0, 0}, {static_cast<uint32_t>(W), static_cast<uint32_t>(H)}}, s_layer.pipeline,
            s_layer.objects.layout, s_layer.set, nullptr, 0);
}

}  // namespace
namespace nv2a_present {
// Accepts 0 to 4 and clamps other values, because step images 0 to 3 are the halvings and 4 has
// another purpose.
void set_max_halvings(int k) { s_max_halvings = std::clamp(k, 0, 4); }
int layer_state(void) { return s_layer.state; }
}  // namespace nv2a_present

namespace {

// The external picture (B, G, R, A bytes, rows top down) or the display
// image (display: R, G, B, A bytes, rows bottom up, in transfer-source layout
// here) into the letterbox rectangle of the swapchain image, halved first
// while it is at least twice the rectangle's size.
void draw_external(NV2AVkRendererState* r, VkCommandBuffer cmd, uint32_t index, const Current& pic,
                   bool display = false) {
  const VkImage target = s_p.images[index];
  const VkImage src = reinterpret_cast<VkImage>(pic.image);
  // An external picture must already be in the transfer-source layout. This barrier keeps the
  // layout and makes earlier writes to it from this queue visible to the copies below; a display
  // image gets its barrier from display_for_transfer.
  if (!display)
    barrier(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
  int32_t x, y, w, h;
  picture_rect(aspect.load(), static_cast<int32_t>(s_p.extent.width),
               static_cast<int32_t>(s_p.extent.height), &x, &y, &w, &h);
  if (w <= 0 || h <= 0) return;
  // With a rectangle of 1280 x 720: 2560 x 1440 is halved once and fits exactly, so a blit
  // finishes; 1920 x 1080 is not halved and goes through the area pass; 2880 x 1620 is halved to
  // 1440 x 810 and the area pass does the rest.
  const int k = std::min(nv2a_present_downscale_steps(pic.width, pic.height, w, h), s_max_halvings);
  const int32_t kw = pic.width >> k, kh = pic.height >> k;
  // Step image 4 and the area pass read B, G, R, A pictures only.
  const bool area = !display && kw >= w && kh >= h && (kw > w || kh > h) && nv2a_host_vk_area_pipeline();
  // Step images this frame has no use for are released here, before the command buffer refers to
  // any of them. The other slot may still be using them, hence the wait.
  if (!(k == 0 && area) && s_steps[4].image) {
    wait_idle(r->device);
    destroy_step(r, s_steps[4]);
  }
  for (int i = 0; i < 4; i++)
    if (i >= k && s_steps[i].image) {
      wait_idle(r->device);
      destroy_step(r, s_steps[i]);
    }
  VkImage current = src;
  int32_t cw = pic.width, ch = pic.height;
  int step = -1;  // the step image that holds the current source
  for (int i = 0; i < k; i++) {
    // If a step image cannot be made, the last finished one stays the source and the final blit
    // covers the remaining distance.
    if (!keep_step(r, i, pic.width >> (i + 1), pic.height >> (i + 1))) break;
    const StepImage& st = s_steps[i];
    // The previous frame used this same image. The transfer stage as source makes the new write
    // wait for it, and the undefined layout is fine because the blit fills the whole image.
    barrier(cmd, st.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    // An odd last row or column of the source is left out.
    blit(cmd, current, 2 * st.w, 2 * st.h, st.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, 0, st.w, st.h);
    barrier(cmd, st.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
    current = st.image;
    cw = st.w;
    ch = st.h;
    step = i;
  }
  if (k == 0 && area && keep_step(r, 4, pic.width, pic.height)) {
    const StepImage& st = s_steps[4];
    barrier(cmd, st.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
    VkImageCopy c = {};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.extent = {static_cast<uint32_t>(st.w), static_cast<uint32_t>(st.h), 1};
    vkCmdCopyImage(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, st.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                   &c);
    barrier(cmd, st.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
            VK_ACCESS_TRANSFER_READ_BIT);
    current = st.image;
    step = 4;
  }
  // The area test above was made for the size after all k halvings. If the loop ended early, the
  // source is larger than that, so the pass is skipped and the blit is used.
  const bool last_step = step == 4 || (step == k - 1 && step >= 0);
  if (area && last_step && nv2a_host_vk_area_draw(cmd, index, step, cw, ch, x, y, w, h, false)) return;
  // Image 4 holds the picture's bytes as they are (only its view swaps them):
  // without the pass, the picture itself is blitted.
  blit(cmd, step == 4 ? src : current, cw, ch, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, x, y, w, h, display);
}

// The picture a present shows: the external one when set, else the NV2A
// display image (display set), read under the display's image lock.
struct Source {
  Current pic;
  bool display;
};
// Must be called with display_lock held, and the lock kept while the handle is in use. Without an
// external picture, a renderer or a display image, the result has a null image and callers treat
// it as "nothing to show".
Source picture_source(NV2AVkRendererState* r) {
  const Current ext = current();
  if (ext.image || !r) return {ext, false};
  const NV2AVkDisplayImage di = pgraph_vk_display_image(r);
  if (!di.image) return {ext, false};
  return {{reinterpret_cast<uint64_t>(di.image), static_cast<int32_t>(di.width), static_cast<int32_t>(di.height)},
          true};
}
// Without a renderer or display there is nothing to guard, and the returned lock owns no mutex.
std::unique_lock<std::mutex> display_lock(NV2AVkRendererState* r) {
  return r && r->display ? std::unique_lock<std::mutex>(r->display->image_lock) : std::unique_lock<std::mutex>();
}
// The display image rests in shader-read-only; transfers read it.
void display_for_transfer(VkCommandBuffer cmd, VkImage image, bool back) {
  // Calls come in pairs: false before the transfers and true after them in the same command
  // buffer. Leaving out the second would leave the image in a layout its other users do not
  // expect.
  if (!back)
    barrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
            VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  else
    barrier(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
            VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
}

// Ends the slot's command buffer with the image in the present layout, then
// submits and presents it under the queue lock.
void submit_and_present(NV2AVkRendererState* r, Slot& slot, VkImage target, uint32_t index) {
  VkCommandBuffer cmd = slot.cmd;
  barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT,
          VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0);
  vkEndCommandBuffer(cmd);

  // The semaphore holds back work from the transfer stage on. The first barrier on the swapchain
  // image names that same stage as its source, so its layout change cannot happen before the image
  // is really available.
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.waitSemaphoreCount = 1;
  submit.pWaitSemaphores = &slot.image_available;
  submit.pWaitDstStageMask = &wait_stage;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  submit.signalSemaphoreCount = 1;
  submit.pSignalSemaphores = &s_p.render_finished[index];
  VkPresentInfoKHR present = {VK_STRUCTURE_TYPE_PRESENT_INFO_KHR};
  present.waitSemaphoreCount = 1;
  present.pWaitSemaphores = &s_p.render_finished[index];
  present.swapchainCount = 1;
  present.pSwapchains = &s_p.swapchain;
  present.pImageIndices = &index;
  // Submission and presentation both use the queue, which one thread at a time may do. The lock
  // covers the pair.
  nv2a_vk_queue_lock();
  const VkResult submitted = vkQueueSubmit(r->queue, 1, &submit, slot.fence);
  VkResult shown = VK_ERROR_UNKNOWN;
  // Presenting after a failed submit would wait on a semaphore that nothing signals.
  if (submitted == VK_SUCCESS) shown = vkQueuePresentKHR(r->queue, &present);
  nv2a_vk_queue_unlock();
  if (submitted != VK_SUCCESS) {
    fprintf(stderr, "vk_result = %d\n", submitted);
    return;
  }
  // The frame was handed over; the rebuild flag takes effect at the next present or overlay frame.
  if (shown == VK_ERROR_OUT_OF_DATE_KHR || (shown == VK_SUBOPTIMAL_KHR && !s_p.transform_forced))
    rebuild.store(1);
}

// ---- Overlay loop ----------------------------------------------------------------------


// Runs one-shot commands on the presenter's own pool and waits for them.
template <typename Record>
void one_shot(NV2AVkRendererState* r, Record record) {
  VkCommandBufferAllocateInfo ai = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO};
  ai.commandPool = s_p.pool;
  ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  ai.commandBufferCount = 1;
  VkCommandBuffer cmd;
  if (!NV2A_VK_OK(vkAllocateCommandBuffers(r->device, &ai, &cmd))) return;
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  vkBeginCommandBuffer(cmd, &begin);
  record(cmd);
  vkEndCommandBuffer(cmd);
  VkSubmitInfo submit = {VK_STRUCTURE_TYPE_SUBMIT_INFO};
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  nv2a_vk_queue_lock();
  // Waits for the queue while still holding its lock, so other submitters pause until the commands
  // are done. The caller can then read results at once, and the command buffer can be freed. If no
  // command buffer can be allocated, `record` is not run.
  if (NV2A_VK_OK(vkQueueSubmit(r->queue, 1, &submit, VK_NULL_HANDLE))) vkQueueWaitIdle(r->queue);
  nv2a_vk_queue_unlock();
  vkFreeCommandBuffers(r->device, s_p.pool, 1, &cmd);
}

// The picture as 0xAARRGGBB words, rows top down.
std::vector<uint32_t> freeze(NV2AVkRendererState* r, const Current& pic, bool display) {
  std::vector<uint32_t> out;
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(pic.width) * pic.height * 4;
  HostBuffer b;
  // An empty vector tells the caller that no copy was made. Callers test for it before they use
  // the pixels.
  if (!make_host_buffer(r, bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT, NV2A_VK_ALLOC_HOST_ACCESS_RANDOM, &b))
    return out;
  const VkImage src = reinterpret_cast<VkImage>(pic.image);
  one_shot(r, [&](VkCommandBuffer cmd) {
    if (display)
      display_for_transfer(cmd, src, false);
    else
      barrier(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
              VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_MEMORY_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_TRANSFER_READ_BIT);
    VkBufferImageCopy region = {};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {static_cast<uint32_t>(pic.width), static_cast<uint32_t>(pic.height), 1};
    vkCmdCopyImageToBuffer(cmd, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, b.buffer, 1, &region);
    if (display) display_for_transfer(cmd, src, true);
    // Makes the copied bytes available to the host. The invalidate below is still needed where the
    // memory is not coherent with the CPU's caches.
    VkBufferMemoryBarrier hb = {VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER};
    hb.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    hb.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    hb.srcQueueFamilyIndex = hb.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    hb.buffer = b.buffer;
    hb.size = VK_WHOLE_SIZE;
    vkCmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0, nullptr, 1,
                         &hb, 0, nullptr);
  });
  nv2a_vk_mem_invalidate(r->allocator, b.alloc, 0, VK_WHOLE_SIZE);
  out.resize(static_cast<size_t>(pic.width) * pic.height);
  memcpy(out.data(), b.mapped, bytes);
  free_host_buffer(r, &b);
  if (display) {
    // R, G, B, A bytes bottom up into 0xAARRGGBB words top down.
    const size_t w = static_cast<size_t>(pic.width);
    // Swaps row y with row height - 1 - y. With an odd height the middle row stays in place.
    for (size_t y = 0; y < static_cast<size_t>(pic.height) / 2; y++)
      std::swap_ranges(out.begin() + y * w, out.begin() + (y + 1) * w, out.end() - (y + 1) * w);
    // Exchanges the lowest and third bytes and keeps alpha and green: 0xFF112233 becomes
    // 0xFF332211.
    for (uint32_t& v : out) v = (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
  }
  return out;
}

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The shell's overlay menu over a still of the current picture, about 60
// frames a second, inside this present.
void overlay_loop(NV2AVkRendererState* r) {
  // Raised for the whole stay in the loop and cleared at its end. present_under_way, by contrast,
  // is up just while a frame or the swapchain is being handled, so the long time in the menu does
  // not count as one present.
  atomic(nv2a_vblank_hold).store(1);
  present_under_way.exchange(0);
  std::vector<uint32_t> frozen;
  Current pic = {};
  {
    // Picked again under the lock: the display render may have replaced the
    // image since the present looked.
    std::unique_lock<std::mutex> hold = display_lock(r);
    const Source src = picture_source(r);
    pic = src.pic;
    if (pic.image && pic.width > 0 && pic.height > 0) frozen = freeze(r, pic, src.display);
  }
  std::vector<uint32_t> base, work;
  HostBuffer staging;
  uint32_t W = 0, H = 0;
  for (;;) {
    const auto t0 = std::chrono::steady_clock::now();
    if (s_p.vsync_hold && nv2a_present_now_us() >= mode_hold_until_us.load()) rebuild.store(1);
    if (rebuild.load() || !s_p.swapchain) {
      // The flag goes up before mode_change is read. Code that sets mode_change first and looks at
      // present_under_way second thus cannot be missed by both sides. If a change is going on, the
      // flag comes down and the loop tries again 16 ms later.
      present_under_way.exchange(1);
      if (mode_change.load()) {
        present_under_way.exchange(0);
        sleep_ms(16);
        continue;
      }
      rebuild.store(0);
      const bool made = nv2a_host_vk_swapchain_create();
      present_under_way.exchange(0);
      if (!made) {
        sleep_ms(16);
        continue;
      }
    }
    // Runs for the first frame and after each change of size. The still is scaled once here on the
    // CPU, over black, and base then serves as the unchanged background for the overlay frames.
    if (s_p.extent.width != W || s_p.extent.height != H || !staging.buffer) {
      wait_idle(r->device);
      free_host_buffer(r, &staging);
      W = s_p.extent.width;
      H = s_p.extent.height;
      base.assign(static_cast<size_t>(W) * H, 0xFF000000u);
      work.assign(static_cast<size_t>(W) * H, 0);
      int32_t x0, y0, rw, rh;
      picture_rect(aspect.load(), static_cast<int32_t>(W), static_cast<int32_t>(H), &x0, &y0, &rw, &rh);
      if (!frozen.empty() && rw > 0 && rh > 0)
        nv2a_overlay_area_average(frozen.data(), pic.width, pic.height, base.data(), static_cast<int32_t>(W),
                                  x0, y0, rw, rh);
      if (!make_host_buffer(r, static_cast<VkDeviceSize>(W) * H * 4, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                            NV2A_VK_ALLOC_HOST_ACCESS_SEQUENTIAL_WRITE, &staging))
        break;
    }
    // Draws the menu over base into work. When the answer is 0, this last frame is still presented
    // and the loop ends after it.
    const bool keep = nv2a_overlay_frame(work.data(), static_cast<int32_t>(W), static_cast<int32_t>(H),
                                         base.data()) != 0;
    // One staging buffer serves both slots, so an earlier copy from it must have ended before it
    // is overwritten.
    wait_idle(r->device);
    uint32_t* dst = reinterpret_cast<uint32_t*>(staging.mapped);
    // The words 0xAARRGGBB lie in memory as B, G, R, A. An R, G, B, A swapchain needs red and blue
    // exchanged; otherwise the words are copied as they are.
    if (s_p.format == VK_FORMAT_R8G8B8A8_UNORM) {
      for (size_t i = 0; i < work.size(); i++) {
        const uint32_t v = work[i];
        dst[i] = (v & 0xFF00FF00u) | (v >> 16 & 0xFF) | (v & 0xFF) << 16;
      }
    } else {
      memcpy(dst, work.data(), work.size() * 4);
    }
    nv2a_vk_mem_flush(r->allocator, staging.alloc, 0, VK_WHOLE_SIZE);
    present_under_way.exchange(1);
    if (!mode_change.load()) {
      Slot& slot = s_p.slots[s_p.frame++ & 1];
      vkWaitForFences(r->device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
      uint32_t index = 0;
      // Waits up to 100 ms for an image. When none comes, this frame is left out and the loop goes
      // on.
      const VkResult acquired = vkAcquireNextImageKHR(r->device, s_p.swapchain, 100000000ull,
                                                      slot.image_available, VK_NULL_HANDLE, &index);
      if (acquired == VK_ERROR_OUT_OF_DATE_KHR) rebuild.store(1);
      if (acquired == VK_SUCCESS || acquired == VK_SUBOPTIMAL_KHR) {
        // Reset just after an image was acquired. A reset without a following submission would
        // make the next wait for this slot endless.
        vkResetFences(r->device, 1, &slot.fence);
        vkResetCommandBuffer(slot.cmd, 0);
        VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(slot.cmd, &begin);
        const VkImage target = s_p.images[index];
        barrier(slot.cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
        VkBufferImageCopy region = {};
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {W, H, 1};
        vkCmdCopyBufferToImage(slot.cmd, staging.buffer, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        submit_and_present(r, slot, target, index);
      }
    }
    present_under_way.exchange(0);
    if (!keep) break;
    // Measured from the start of the frame, so the time spent drawing is part of the 16 ms.
    std::this_thread::sleep_until(t0 + std::chrono::milliseconds(16));
  }
  wait_idle(r->device);
  free_host_buffer(r, &staging);
  // The caller goes on with its own present, so the flag must be up again on return, and with no
  // mode change running. Lowering it between tries lets a change that waits for the flag proceed.
  present_under_way.exchange(1);
  while (mode_change.load()) {
    present_under_way.exchange(0);
    sleep_ms(1);
    present_under_way.exchange(1);
  }
  atomic(nv2a_vblank_hold).store(0);
}

// ---- Frame capture -------------------------------------------------------------------------

int32_t env_int(const char* name, int32_t otherwise) {
  const char* v = getenv(name);
  return v && *v ? static_cast<int32_t>(strtol(v, nullptr, 10)) : otherwise;
}

// F9 captures and those set up by NV2A_CAPTURE share this counter, so numbers go on across both
// and a captured frame gets a number of its own in a run.
std::atomic<uint32_t> s_capture_file{0};

// The F9 folder's prefix, made on first use.
const char* f9_prefix() {
  // Runs once, so the folder is made and the message printed at the first F9 capture. Errors are
  // not reported here; opening the file fails later and that frame is not written.
  static std::string prefix = [] {
    const char* home = getenv("HOME");
    const std::string dir = std::string(home ? home : ".") + "/vxm-frames";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms(0755), ec);
    const std::string p = dir + "/f";
    fprintf(stderr, "[NV2A] F9: writing 120 frames to %s*.ppm\n", p.c_str());
    return p;
  }();
  return prefix.c_str();
}

}  // namespace

void nv2a_present_capture(void) {
  static const char* env_prefix = getenv("NV2A_CAPTURE");
  // While F9 frames are outstanding they go to the F9 folder even if NV2A_CAPTURE is set. With
  // neither in effect the prefix is null and nothing is captured.
  const char* prefix = capture_counter.load() > 0 ? f9_prefix() : env_prefix;
  NV2AVkRendererState* r = renderer();
  std::unique_lock<std::mutex> hold = display_lock(r);
  const Source src = picture_source(r);
  const Current pic = src.pic;
  if (!prefix || !r || !s_p.pool || !pic.image || pic.width <= 0 || pic.height <= 0) return;
  const std::vector<uint32_t> px = freeze(r, pic, src.display);
  // freeze has copied the pixels, so the display's lock is given back before the slow writing of
  // the file.
  hold = {};
  if (px.empty()) return;
  char name[4200];
  snprintf(name, sizeof name, "%s%03u.ppm", prefix, s_capture_file.fetch_add(1));
  // Written under a temporary name and renamed, so a reader watching the
  // folder never opens a picture that is only partly written.
  char part[sizeof name + 8];
  snprintf(part, sizeof part, "%s.part", name);
  FILE* f = fopen(part, "wb");
  if (!f) return;
  static const int32_t scale = std::max(1, env_int("NV2A_CAPTURE_SCALE", 1));
  // Each output pixel is the mean of an s x s block. Columns and rows that do not fill a block are
  // left out: at scale 2, a width of 1281 gives 640.
  const int32_t s = scale < 2 ? 1 : scale;
  const int32_t w = pic.width / s, h = pic.height / s;
  fprintf(f, "P6\n%d %d\n255\n", w, h);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int32_t y = 0; y < h; y++) {
    for (int32_t x = 0; x < w; x++) {
      uint32_t sum[3] = {0, 0, 0};
      for (int32_t dy = 0; dy < s; dy++)
        for (int32_t dx = 0; dx < s; dx++) {
          const uint32_t v = px[static_cast<size_t>(y * s + dy) * pic.width + x * s + dx];
          sum[0] += v >> 16 & 0xFF;
          sum[1] += v >> 8 & 0xFF;
          sum[2] += v & 0xFF;
        }
      for (int c = 0; c < 3; c++) row[static_cast<size_t>(x) * 3 + c] = static_cast<uint8_t>(sum[c] / (s * s));
    }
    fwrite(row.data(), 1, row.size(), f);
  }
  // Closing can report a write error that was held back until then. In that case, or when the
  // rename fails, the temporary file is removed.
  if (fclose(f) != 0 || rename(part, name) != 0) remove(part);
}

namespace {

// Three schedules in order of rank: outstanding F9 frames, then the start time and count of
// NV2A_CAPTURE_FROM, then one of every so many presents. "5000,10" takes ten presents in a row
// from 5 seconds after the first call. The default of 300 captures when 299 frames have been
// counted before this one.
void capture_schedule() {
  static int64_t from_ms = -2, from_count = 0;
  static uint64_t first_us = 0;
  static const int32_t every = [] {
    const int32_t v = env_int("NV2A_CAPTURE_EVERY", 300);
    return v < 1 ? 300 : v;
  }();
  // -2 means that the variable was not read yet and -1 that it is missing or malformed. Start
  // times are counted from this first call.
  if (from_ms == -2) {
    long a = 0, b = 0;
    const char* v = getenv("NV2A_CAPTURE_FROM");
    from_ms = v && sscanf(v, "%ld,%ld", &a, &b) == 2 ? a : -1;
    from_count = b;
    first_us = nv2a_present_now_us();
  }
  if (capture_counter.load() > 0) {
    nv2a_present_capture();
    capture_counter.fetch_sub(1);
  } else if (from_ms >= 0) {
    if (static_cast<int64_t>((nv2a_present_now_us() - first_us) / 1000) >= from_ms && from_count > 0) {
      from_count--;
      nv2a_present_capture();
    }
  } else if (atomic(nv2a_host_presents).load() % every == static_cast<uint64_t>(every - 1)) {
    nv2a_present_capture();
  }
}

// With NV2A_FPS_LOG: how old external pictures are when presented and how
// far apart those presents are, every 120 of them; NV2A_PACE_LOG adds each of
// the first 400 against the vblank tick.
struct Latency {
  uint32_t count = 0;
  uint64_t age_sum_us = 0, age_max_us = 0;
  uint64_t gap_min_us = UINT64_MAX, gap_max_us = 0;
  uint64_t last_us = 0;
  uint32_t paced = 0;
};
Latency s_latency;

void note_latency() {
  static const bool on = vxm_env_set("NV2A_FPS_LOG"), pace = vxm_env_set("NV2A_PACE_LOG");
  if (!on) return;
  Latency& l = s_latency;
  const uint64_t now = nv2a_present_now_us();
  const uint64_t age = now - atomic(nv2a_ext_set_us).load();
  l.age_sum_us += age;
  l.age_max_us = std::max(l.age_max_us, age);
  // The first present after the start has no predecessor, so the gap fields keep their initial
  // values; the report prints 0.0 for a minimum still at its start value.
  if (l.last_us) {
    l.gap_min_us = std::min(l.gap_min_us, now - l.last_us);
    l.gap_max_us = std::max(l.gap_max_us, now - l.last_us);
  }
  l.last_us = now;
  if (pace && l.paced < 400) {
    l.paced++;
    const uint64_t tick = atomic(nv2a_vblank_us).load();
    fprintf(stderr, "[PACE] present at %.1f after the tick, age %.1f\n", (static_cast<int64_t>(now - tick)) / 1000.0,
            age / 1000.0);
  }
  if (++l.count < 120) return;
  fprintf(stderr,
          "[LAT] picture age at present: avg %.1f ms, max %.1f ms; presents %.1f-%.1f ms apart; %u dropped (images "
          "all queued)\n",
          static_cast<double>(l.age_sum_us / 120) / 1000.0, l.age_max_us / 1000.0,
          l.gap_min_us == UINT64_MAX ? 0.0 : l.gap_min_us / 1000.0, l.gap_max_us / 1000.0, s_p.dropped);
  // The time of the last present survives the reset so that the next gap spans two reports. The
  // paced count survives too, which makes 400 the limit for the run and not for each report.
  const uint64_t last = l.last_us;
  const uint32_t paced = l.paced;
  l = Latency{};
  l.last_us = last;
  l.paced = paced;
  s_p.dropped = 0;
}

// Tells which producer asked for the present. It decides whether a pending quality change is
// applied.
enum class Side { Nv2a, External };

// One present from start to end, with s_lock held by the caller. Any step that cannot go on
// returns early, so the order matters: checks and swapchain first, then slot and image, then
// recording, and the submission last.
void present_frame_locked(Side side) {
  // Lowers the flag on each of the many returns. It goes up before mode_change is read, in the
  // same order as in overlay_loop.
  struct UnderWay {
    UnderWay() { present_under_way.exchange(1); }
    ~UnderWay() { present_under_way.exchange(0); }
  } under_way;
  if (mode_change.load()) return;
  capture_schedule();
  NV2AVkRendererState* r = renderer();
  if (!s_p.surface || !r || !r->device) return;
  // Marked before the attempt, so a failure is not repeated at each present; the null handles in
  // the slots then end the present further down.
  if (!s_p.slots_made) {
    s_p.slots_made = true;
    make_slots(r);
    const char* fps = getenv("NV2A_SHOW_FPS");
    if (fps && fps[0] && fps[0] != '0') show_fps.store(1);
  }
  measure_fps();
  if (s_p.vsync_hold && nv2a_present_now_us() >= mode_hold_until_us.load()) rebuild.store(1);
  if (rebuild.load() || !s_p.swapchain) {
    rebuild.store(0);
    if (!nv2a_host_vk_swapchain_create()) return;
  }
  // The overlay needs a picture to draw over, so without one the present goes on normally. The
  // lock is released before the loop, which takes it again for its own copy.
  if (nv2a_overlay_wanted()) {
    Source still;
    {
      std::unique_lock<std::mutex> hold = display_lock(r);
      still = picture_source(r);
    }
    if (still.pic.image && still.pic.width > 0 && still.pic.height > 0) {
      overlay_loop(r);
      // The loop can end with a rebuild still requested or without a swapchain. Both are settled
      // here, since the rest of the present needs a valid one.
      if ((rebuild.load() || !s_p.swapchain) && !mode_change.load()) {
        rebuild.store(0);
        if (!nv2a_host_vk_swapchain_create()) return;
      }
      if (mode_change.load()) return;
    }
  }
  if (side == Side::Nv2a) apply_pending_quality(s_p.nv2a);

  // The counter moves on even when this present is later dropped, and the next one uses the other
  // slot.
  const int slot_index = static_cast<int>(s_p.frame++ & 1);
  Slot& slot = s_p.slots[slot_index];
  if (!slot.cmd || !slot.fence || !slot.image_available) return;
  // After this wait the slot's command buffer, text buffer and layer upload buffer are free to be
  // written.
  vkWaitForFences(r->device, 1, &slot.fence, VK_TRUE, UINT64_MAX);
  uint32_t index = 0;
  // The timeout of 0 keeps the game from being blocked: with no image ready the present is dropped
  // and counted. The semaphore is not signalled then, so the slot can be used again as it is.
  const VkResult acquired =
      vkAcquireNextImageKHR(r->device, s_p.swapchain, 0, slot.image_available, VK_NULL_HANDLE, &index);
  if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
    rebuild.store(1);
    return;
  }
  if (acquired == VK_NOT_READY || acquired == VK_TIMEOUT) {
    s_p.dropped++;
    return;
  }
  if (acquired != VK_SUCCESS && acquired != VK_SUBOPTIMAL_KHR) return;
  // Placed after all the early returns that follow the wait. A fence reset without a submission
  // would stay unsignalled and block this slot's next present for good.
  vkResetFences(r->device, 1, &slot.fence);
  vkResetCommandBuffer(slot.cmd, 0);
  VkCommandBufferBeginInfo begin = {VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO};
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  VkCommandBuffer cmd = slot.cmd;
  vkBeginCommandBuffer(cmd, &begin);
  const VkImage target = s_p.images[index];
  barrier(cmd, target, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  static const bool test_color = vxm_env_set("NV2A_TEST_COLOR");
  VkClearColorValue clear = {{0.0f, 0.0f, test_color ? 0.6f : 0.0f, 1.0f}};
  const VkImageSubresourceRange range = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  // Clears the whole image, which gives the black bars beside the picture and a defined result
  // when no picture is drawn at all.
  vkCmdClearColorImage(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
  // The clear and the following blit are both transfers to the same image; without this barrier
  // their order would be open.
  barrier(cmd, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
          VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
          VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);

  atomic(nv2a_host_presents).fetch_add(1);
  // Held until the submission, so the display render cannot replace the image
  // this present reads.
  std::unique_lock<std::mutex> hold = display_lock(r);
  const Source src = picture_source(r);
  const Current pic = src.pic;
  if (pic.image) {
    // Notes how far the external pictures have been presented, by copying the counter of those
    // supplied.
    if (!src.display) atomic(nv2a_ext_presented).store(atomic(nv2a_ext_pictures).load());
    // Blanking skips just the picture. The cleared image, the text and the layer are still
    // presented, so the window keeps updating.
    if (pic.width > 0 && pic.height > 0 && !s_p.blank.load()) {
      const VkImage image = reinterpret_cast<VkImage>(pic.image);
      if (src.display) display_for_transfer(cmd, image, false);
      draw_external(r, cmd, index, pic, src.display);
      if (src.display) display_for_transfer(cmd, image, true);
    }
  } else {
    atomic(nv2a_host_present_blank).fetch_add(1);
  }
  // The text goes first, so the layer is blended over it.
  draw_fps(slot, cmd, target);
  draw_layer(r, cmd, slot_index, index);
  submit_and_present(r, slot, target, index);
  hold = {};
  if (pic.image) note_latency();
}

}  // namespace

namespace nv2a_present {

// Value 0 wants no waiting: immediate, else mailbox. During a hold it gets FIFO and *held is set,
// so the presenter knows to rebuild later. Value 2 prefers mailbox, then relaxed FIFO; 3 is plain
// FIFO; other values take mailbox if offered. FIFO ends each chain because Vulkan requires it of
// surfaces that can be presented to.
VkPresentModeKHR choose_present_mode(int32_t vsync_value,
                                     const std::vector<VkPresentModeKHR>& offered, bool hold,
                                     bool* held) {
  auto has = [&](VkPresentModeKHR m) { return std::find(offered.begin(), offered.end(), m) != offered.end(); };
  *held = false;
  switch (vsync_value) {
    case 0:
      if (hold) {
        *held = true;
        return VK_PRESENT_MODE_FIFO_KHR;
      }
      if (has(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
      return has(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
    case 2:
      if (has(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
      return has(VK_PRESENT_MODE_FIFO_RELAXED_KHR) ? VK_PRESENT_MODE_FIFO_RELAXED_KHR
                                                   : VK_PRESENT_MODE_FIFO_KHR;
    case 3:
      return VK_PRESENT_MODE_FIFO_KHR;
    default:
      return has(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_FIFO_KHR;
  }
}

// The largest rectangle of width to height ratio a, centred in W x H; a ratio of 0 or less fills
// the window. For 1920 x 1080 and 1.5 the full width would need 1280 rows, so the height becomes
// 1080, the width 1620 and x 150. A tall window gets bars above and below instead.
void picture_rect(double a, int32_t W, int32_t H, int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
  int32_t rw = W;
  int32_t rh = a > 0 ? static_cast<int32_t>(W / a) : H;
  if (rh > H) {
    rh = H;
    rw = static_cast<int32_t>(H * a);
  }
  *x = (W - rw) / 2;
  *y = (H - rh) / 2;
  *w = rw;
  *h = rh;
}

// Returns once a present that was running has left the lock. It does not hinder later ones.
void wait_present_done(void) { std::lock_guard<std::mutex> l(s_lock); }

// The flag is set first, so a present that gets the lock afterwards sees it and does nothing.
// Getting the lock once shows that none is still running. False after about wait_ms milliseconds
// means that one still is.
bool park(int wait_ms) {
  s_parked.store(true);
  for (int waited = 0; waited <= wait_ms; waited++) {
    if (s_lock.try_lock()) {
      s_lock.unlock();
      return true;
    }
    usleep(1000);
  }
  return false;
}

// Returns false until an NV2A present has supplied the device state, and after parking. True means
// that the present was attempted; the frame may still have been dropped inside.
bool present_external(void) {
  std::lock_guard<std::mutex> l(s_lock);
  if (!s_p.nv2a || s_parked.load()) return false;
  // Noted before the attempt, so the pictures count as presented even when this frame is dropped.
  atomic(nv2a_ext_presented).store(atomic(nv2a_ext_pictures).load());
  present_frame_locked(Side::External);
  return true;
}

}  // namespace nv2a_present

// Makes a swapchain for the surface as it is now and replaces the current one. The returns before
// creation leave the old one untouched, while a failed creation leaves none. Callers must be
// inside a present, since images, semaphores and extent all change here.
bool nv2a_host_vk_swapchain_create(void) {
  NV2AVkRendererState* r = renderer();
  if (!r || !s_p.surface) return false;
  VkSurfaceCapabilitiesKHR caps;
  if (vkGetPhysicalDeviceSurfaceCapabilitiesKHR(r->physical_device, s_p.surface, &caps) != VK_SUCCESS)
    return false;
  uint32_t n = 32;
  VkSurfaceFormatKHR formats[32];
  // Negative results are errors. "Incomplete" is positive and accepted: the first 32 formats are
  // enough to choose from.
  if (vkGetPhysicalDeviceSurfaceFormatsKHR(r->physical_device, s_p.surface, &n, formats) < 0 || n == 0)
    return false;
  VkFormat format = formats[0].format;
  // Takes the first 8-bit linear-stored format of the two byte orders, since the picture's values
  // are passed on without a colour conversion. Without a match the surface's first format is used.
  for (uint32_t i = 0; i < n; i++)
    if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM || formats[i].format == VK_FORMAT_R8G8B8A8_UNORM) {
      format = formats[i].format;
      break;
    }
  VkExtent2D extent = caps.currentExtent;
  int dw = 0, dh = 0;
  if (window()) SDL_Vulkan_GetDrawableSize(window(), &dw, &dh);
  // A width of 0xFFFFFFFF means that the surface takes its size from the swapchain, so the
  // drawable size of the window is used.
  if (extent.width == 0xFFFFFFFFu) extent = {static_cast<uint32_t>(std::max(dw, 0)), static_cast<uint32_t>(std::max(dh, 0))};
  // A swapchain cannot have a zero size, which a minimised window can report.
  if (extent.width == 0 || extent.height == 0) return false;
  VkSurfaceTransformFlagBitsKHR transform = caps.currentTransform;
  bool forced = false;
  // The blits here do not rotate. Where the surface allows it, the identity transform is chosen
  // and the system turns the picture; the extent then comes from the window's own size, kept
  // within the surface's limits.
  if (transform != VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR &&
      (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR)) {
    transform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    if (dw > 0 && dh > 0)
      extent = {std::clamp(static_cast<uint32_t>(dw), caps.minImageExtent.width, caps.maxImageExtent.width),
                std::clamp(static_cast<uint32_t>(dh), caps.minImageExtent.height, caps.maxImageExtent.height)};
    forced = true;
  }
  uint32_t mode_count = 16;
  std::vector<VkPresentModeKHR> modes(16);
  if (vkGetPhysicalDeviceSurfacePresentModesKHR(r->physical_device, s_p.surface, &mode_count, modes.data()) < 0)
    mode_count = 0;
  modes.resize(mode_count);
  bool held = false;
  const VkPresentModeKHR mode =
      choose_present_mode(vsync.load(), modes, nv2a_present_now_us() < mode_hold_until_us.load(), &held);
  // Mailbox gets one image above the minimum, so a new frame can be drawn while one is shown and
  // one waits. A minimum of 2 gives 3 there and 2 otherwise. The result is at least 2 unless the
  // driver's limit is lower, and 8 at most; a driver limit of 0 means none.
  uint32_t count = caps.minImageCount + (mode == VK_PRESENT_MODE_MAILBOX_KHR ? 1 : 0);
  count = std::max(count, 2u);
  if (caps.maxImageCount) count = std::min(count, caps.maxImageCount);
  count = std::min(count, 8u);
  const bool attach = (caps.supportedUsageFlags & VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT) != 0;
  VkSwapchainCreateInfoKHR ci = {VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR};
  ci.surface = s_p.surface;
  ci.minImageCount = count;
  ci.imageFormat = format;
  ci.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
  ci.imageExtent = extent;
  ci.imageArrayLayers = 1;
  ci.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | (attach ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT : 0);
  ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ci.preTransform = transform;
  ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  ci.presentMode = mode;
  ci.clipped = VK_TRUE;
  ci.oldSwapchain = s_p.swapchain;
  VkSwapchainKHR chain = VK_NULL_HANDLE;
  const VkResult made = vkCreateSwapchainKHR(r->device, &ci, nullptr, &chain);
  // Passing the old swapchain retires it even if the creation fails, so it is destroyed in both
  // cases. Its views and semaphores may still be in use until the wait has ended, and the views go
  // before the images they refer to.
  const VkSwapchainKHR old = s_p.swapchain;
  if (old) wait_idle(r->device);
  destroy_target_views(r->device);
  destroy_swapchain_objects(r->device, old);
  s_p.swapchain = VK_NULL_HANDLE;
  if (made != VK_SUCCESS) return false;
  fprintf(stderr, "nv2a: swapchain %ux%u, %s, %u images (driver minimum %u)\n", extent.width,
          extent.height, mode_name(mode), count, caps.minImageCount);
  s_p.swapchain = chain;
  // Tells target_view that its views are stale.
  s_p.generation++;
  s_p.format = format;
  s_p.extent = extent;
  // Both sizes go into one 64-bit value, so a reader on another thread cannot pair the width of
  // one swapchain with the height of another.
  s_p.window_extent.store(static_cast<uint64_t>(extent.width) << 32 | extent.height);
  s_p.transform_forced = forced;
  s_p.color_attachment = attach;
  s_p.vsync_hold = held;
  // Asked for the count first, because the driver may create more images than were requested.
  uint32_t images = 0;
  vkGetSwapchainImagesKHR(r->device, chain, &images, nullptr);
  s_p.images.resize(images);
  vkGetSwapchainImagesKHR(r->device, chain, &images, s_p.images.data());
  s_p.render_finished.resize(images);
  for (VkSemaphore& s : s_p.render_finished) {
    VkSemaphoreCreateInfo si = {VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO};
    if (!NV2A_VK_OK(vkCreateSemaphore(r->device, &si, nullptr, &s))) s = VK_NULL_HANDLE;
  }
  return true;
}

// Null with a count of 0 when there is no window or the query fails. The names are kept in a
// static array, so the pointer stays usable after the call; there is room for 16.
const char* const* nv2a_host_vk_instance_extensions(uint32_t* count) {
  static const char* names[16];
  *count = 0;
  unsigned n = 16;
  if (!window() || !SDL_Vulkan_GetInstanceExtensions(window(), &n, names)) return nullptr;
  *count = n;
  return names;
}

// The instance is kept because destroying the surface needs it. Without a window, or when the
// surface cannot be made, the surface stays null and presents end before they draw.
void nv2a_host_vk_instance_created(VkInstance instance) {
  s_p.instance = instance;
  if (!window()) return;
  if (!SDL_Vulkan_CreateSurface(window(), instance, &s_p.surface)) {
    fprintf(stderr, "nv2a: Vulkan surface: %s\n", SDL_GetError());
    s_p.surface = VK_NULL_HANDLE;
  }
}

// Without a surface any device will do, since nothing is going to be presented. Otherwise the
// queue family must be able to present to this surface.
bool nv2a_host_vk_can_present(VkPhysicalDevice physical_device, uint32_t queue_family) {
  if (!s_p.surface) return true;
  VkBool32 ok = VK_FALSE;
  return vkGetPhysicalDeviceSurfaceSupportKHR(physical_device, queue_family, s_p.surface, &ok) ==
             VK_SUCCESS &&
         ok;
}

// Counted before the lock, so calls made after parking are included. Storing d is what lets
// renderer() work, and present_external refuses until this has happened once.
void nv2a_host_vk_present(NV2ADeviceState* d) {
  s_nv2a_presents.fetch_add(1);
  std::lock_guard<std::mutex> l(s_lock);
  if (s_parked.load()) return;
  s_p.nv2a = d;
  present_frame_locked(Side::Nv2a);
}

uint64_t nv2a_host_vk_present_count(void) { return s_nv2a_presents.load(); }

// Takes everything down once the device is idle. The lock keeps a present from running meanwhile,
// and the cleared fields at the end make later external presents return at once.
void nv2a_host_vk_finalize(void) {
  std::lock_guard<std::mutex> l(s_lock);
  NV2AVkRendererState* r = renderer();
  if (r && r->device) {
    wait_idle(r->device);
    wait_idle(r->device);
    destroy_area(r->device);
    destroy_layer(r);
    destroy_target_views(r->device);
    destroy_swapchain_objects(r->device, s_p.swapchain);
    s_p.swapchain = VK_NULL_HANDLE;
    // The command buffers are not freed here; they go with the pool below. Clearing the slot drops
    // the dangling handles.
    for (Slot& slot : s_p.slots) {
      if (slot.fence) vkDestroyFence(r->device, slot.fence, nullptr);
      if (slot.image_available) vkDestroySemaphore(r->device, slot.image_available, nullptr);
      if (slot.fps_buffer) nv2a_vk_mem_destroy_buffer(r->allocator, slot.fps_buffer, slot.fps_alloc);
      slot = Slot{};
    }
    for (StepImage& st : s_steps) destroy_step(r, st);
    if (s_p.pool) vkDestroyCommandPool(r->device, s_p.pool, nullptr);
    s_p.pool = VK_NULL_HANDLE;
  }
  // The surface must outlive its swapchain, so it goes after it.
  if (s_p.surface && s_p.instance) vkDestroySurfaceKHR(s_p.instance, s_p.surface, nullptr);
  s_p.surface = VK_NULL_HANDLE;
  // Lets a later present with a new device build its slots again.
  s_p.slots_made = false;
  s_p.nv2a = nullptr;
  s_p.extent = {0, 0};
  s_p.window_extent.store(0);
}

// Negative ratios are stored as 0, which picture_rect takes as "fill the window". The new value is
// used from the next picture on, without a new swapchain.
void nv2a_present_set_aspect(double ratio) { aspect.store(ratio < 0 ? 0 : ratio); }

void nv2a_present_picture_rect(int32_t width, int32_t height, int32_t* x, int32_t* y, int32_t* w,
                               int32_t* h) {
  picture_rect(aspect.load(), width, height, x, y, w, h);
}

// Just a real change asks for a rebuild, so setting the same mode repeatedly does not cost a
// swapchain each time.
void nv2a_present_set_vsync(int32_t mode) {
  if (vsync.exchange(mode) != mode) rebuild.store(1);
}
int32_t nv2a_present_vsync(void) { return vsync.load(); }
void nv2a_present_set_blank(int blank) { s_p.blank.store(blank != 0); }
// The text is drawn for the value 1 alone; nv2a_present_show_fps reports other values as off.
void nv2a_present_set_show_fps(int32_t on) { show_fps.store(static_cast<uint8_t>(on)); }
uint8_t nv2a_present_show_fps(void) { return show_fps.load() == 1 ? 1 : 0; }

void nv2a_present_fps_text(char* buf, size_t size) {
  if (!buf || size == 0) return;
  VcpuHostSection host;  // the menus ask from the game thread
  std::lock_guard<std::mutex> l(s_fps.text_lock);
  snprintf(buf, size, "%s", s_fps.text);
}

// Returns -1 before the first swapchain and after finalize, and then leaves the outputs unwritten.
// The single load gives a width and height that belong together.
int nv2a_window_extent(int* width, int* height) {
  const uint64_t e = s_p.window_extent.load();
  const uint32_t w = static_cast<uint32_t>(e >> 32), h = static_cast<uint32_t>(e);
  if (w == 0 || h == 0) return -1;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  return 0;
}
