// The Vulkan back end's object and the records its files share. Only
// d3d/vulkan/ and its tests include this.
#pragma once

#include <volk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "d3d/front/d3d_front.h"
#include "d3d/shaders/d3d_shaders.h"
#include "d3d/vulkan/hud.h"
#include "nv2a/vulkan/nv2a_vk.h"
#include "nv2a/vulkan/vk_mem.h"
#include "runtime/log.h"
#include "runtime/vcpu.h"

// The allocator calls under the names the failure lines give them; every
// device-level call of these allocations goes through the back end's table.
using VmaAllocator = NV2AVkAllocator;
using VmaAllocation = NV2AVkAllocation;
using VmaAllocationCreateInfo = NV2AVkAllocationCreateInfo;
using VmaAllocationInfo = NV2AVkAllocationInfo;
inline VkResult vmaCreateImage(VmaAllocator a, const VkImageCreateInfo* ci, const VmaAllocationCreateInfo* aci,
                               VkImage* image, VmaAllocation* mem, VmaAllocationInfo* info) {
  return nv2a_vk_mem_create_image(a, ci, aci, image, mem, info);
}
inline VkResult vmaCreateBuffer(VmaAllocator a, const VkBufferCreateInfo* ci, const VmaAllocationCreateInfo* aci,
                                VkBuffer* buffer, VmaAllocation* mem, VmaAllocationInfo* info) {
  return nv2a_vk_mem_create_buffer(a, ci, aci, buffer, mem, info);
}
inline void vmaDestroyImage(VmaAllocator a, VkImage image, VmaAllocation mem) {
  nv2a_vk_mem_destroy_image(a, image, mem);
}
inline void vmaDestroyBuffer(VmaAllocator a, VkBuffer buffer, VmaAllocation mem) {
  nv2a_vk_mem_destroy_buffer(a, buffer, mem);
}

namespace gpu::vkb {

constexpr VkDeviceSize RING_BYTES = 67108864;  // two halves, one per frame slot
constexpr VkDeviceSize RING_HALF = RING_BYTES / 2;
constexpr uint32_t VIS_QUERIES = 512;
constexpr uint32_t SETS_PER_POOL = 1024;
constexpr uint32_t VIS_SUMS_MAX = 256;
constexpr uint64_t PIPELINE_SEED = 0x14650FB0739D0383ull;
constexpr uint64_t FILL_VS = 0xF1110000F1110001ull;
constexpr uint64_t FILL_PS = 0xF1110000F1110002ull;
constexpr uint64_t VIS_STAMP = 0x0011223344556677ull;
constexpr uint32_t EVICT_AGE = 1800;

// ---- Results ---------------------------------------------------------------------

// True on success. A lost device is fatal (the game thread would hang in its
// frame wait); other failures print the back end's failure line once per site
// budget.
bool Check(VkResult r, const char* call, LogBudget* site);
#define VKB_CHECK(expr)                                  \
  ([&]() -> bool {                                       \
    static LogBudget vkb_site(8);                        \
    return ::gpu::vkb::Check((expr), #expr, &vkb_site);  \
  }())

// Waits in one-second slices with no total limit, printing a line every ten
// seconds; false after any result but success or timeout (device loss is
// fatal in Check).
bool WaitSliced(const std::function<VkResult(uint64_t timeout_ns)>& wait, int slot);

// Replaced by tests to play each answer of the share handshake.
extern int (*g_share_query)(NV2AVkShare* share);

// A lock the game thread may take: inside a host-code section.
struct HostLocked {
  explicit HostLocked(std::mutex& m) : lock(m) {}
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock;
};

// ---- Records -----------------------------------------------------------------------

struct Image {
  VkImage image = VK_NULL_HANDLE;
  VmaAllocation mem = nullptr;
  VkImageView view = VK_NULL_HANDLE;
  // Depth and stencil together, for attachments: a view for sampling may
  // hold one aspect only, one for an attachment must hold both.
  VkImageView attach = VK_NULL_HANDLE;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;
  uint32_t width = 0, height = 0;
  uint32_t levels = 1, layers = 1, samples = 1;
  bool depth = false;
};

struct Retired {
  Image image;
  VkImageView view2;  // a second view to destroy with it
  uint32_t presents;  // presents_ at retirement
};

struct Target {
  Image image;  // single-sample: sampled, copied, presented
  Image ms;     // multisample image, empty at 1 sample
  uint32_t width = 0, height = 0;  // guest size
  uint32_t samples = 1;
  uint8_t has_content = 0;
  uint8_t drawn = 0;
  uint8_t ms_stale = 0;
  Image copy;
  uint32_t address = 0;  // the surface's data word
  uint64_t stamp = 0;
  uint8_t stamp_valid = 0;
};

struct TextureEntry {
  Image image;
  uint32_t mips = 0;  // 0 not decided, 1 generated, 2 the game's levels
  uint8_t pack = 0;
  uint8_t pack_pending = 0;
  uint64_t hash = 0;
  uint32_t used = 0;  // presents_ when last bound
  TexInfo info{};
  std::vector<uint8_t> bump;
};

// 256 bytes, compared bytewise; the payload of 'K' recipes.
struct PipelineKey {
  uint64_t vs, ps;
  uint32_t attr_mask;
  uint32_t attrs[16];  // format | binding << 8 | offset << 16
  uint32_t strides[16];
  uint32_t prim_class;  // 0 points, 1 lines, else triangles
  uint32_t strip;
  uint32_t blend_enable, src_blend, dst_blend, blend_op, write_mask;
  uint32_t depth_test, depth_write, depth_func;
  uint32_t stencil_test, stencil_func, stencil_read, stencil_write;
  uint32_t stencil_fail, stencil_zfail, stencil_pass;
  int32_t depth_bias;
  float slope_bias;
  uint32_t cull, front_ccw, cull_front, fill_mode;
  uint32_t has_color;
  uint32_t has_depth;  // bit 1: depth bias set at draw time
  uint32_t unused;
  uint32_t samples;  // 0 means 1
};
static_assert(sizeof(PipelineKey) == 256);
static_assert(offsetof(PipelineKey, prim_class) == 148 && offsetof(PipelineKey, depth_bias) == 216 &&
              offsetof(PipelineKey, samples) == 252);
struct PipelineKeyHash {
  size_t operator()(const PipelineKey& k) const { return Hash(&k, sizeof k, PIPELINE_SEED); }
};
struct PipelineKeyEq {
  bool operator()(const PipelineKey& a, const PipelineKey& b) const { return memcmp(&a, &b, sizeof a) == 0; }
};

// The built-in full-screen triangle and its texture read (keys FILL_VS and
// FILL_PS), used to refill multisample images.
std::string FillVsText();
std::string FillPsText();
// The key of their pipeline: triangles into one colour attachment.
PipelineKey FillKey(uint32_t samples);

// Parses VXM_D3D_COMPILE_BUDGET_MS: fractions allowed, negative or no number
// gives 0.
uint64_t ParseBudgetUs(const char* text);
// VXM_D3D_SCALE: decimal, clamped to 1..10 (no number gives 1).
int32_t ParseScale(const char* text);

// ---- Cache files (cache_files.cpp) -------------------------------------------------

// A value stored little-endian and unaligned in a file.
template <typename T>
T FileValue(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

constexpr char CACHE_MAGIC[9] = "VXMD3DC1";  // 8 bytes in the files
struct Recipe {
  char kind;
  uint64_t key;
  std::vector<uint8_t> payload;
};
// The structure of one SPIR-V module: header, first word, instruction
// lengths ending exactly at the last word.
bool SpirvWellFormed(const uint32_t* words, size_t n);
// SPIRV-Tools' validator on the module.
bool SpirvValid(const std::vector<uint32_t>& words);
// Scans a whole "spirv.bin" (magic included) of `size` bytes; each good
// record goes to `record` with the byte offset of its words, always a
// multiple of 4. Returns where the scan stopped: the size when the file is
// whole.
size_t ScanSpirv(const uint8_t* file, size_t size,
                 const std::function<void(uint64_t key, size_t at, uint32_t n)>& record);
// The same for a recipe file. `check_kinds` stops at a kind that is not one
// of 'V', 'W', 'F', 'P', 'K' (the seed reader takes every kind).
size_t ScanRecipes(const std::vector<uint8_t>& file, bool check_kinds, std::vector<Recipe>* records);
// The module key of a 'V' or 'W' recipe from the head's 11 bytes and the
// program's words.
uint64_t VertexRecipeKey(const uint8_t* head, const uint32_t* words, uint32_t n);
// A whole file; false when it cannot be read.
bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& out);
// A whole file in storage aligned for 32-bit words.
struct FileWords {
  std::unique_ptr<uint32_t[]> words;
  size_t size = 0;  // in bytes
};
bool ReadFileWords(const std::string& path, FileWords& out);
// The SPIR-V of one key: words of "spirv.bin" where they were read, or
// words compiled in this run (`own`).
struct SpirvWords {
  const uint32_t* data = nullptr;
  uint32_t size = 0;
  // Read from the file and not yet passed by the validator: the records
  // carry no checksum.
  bool unchecked = false;
  std::vector<uint32_t> own;
};
// The folder and its missing parents (mode 0755).
bool MakeFolders(const std::string& path);

// The CPU decoder of DXT1/3/5 blocks (kind 1, 2, 3) into B, G, R, A bytes.
void DecodeBlocks(int kind, const uint8_t* blocks, uint32_t width, uint32_t height, std::vector<uint8_t>& out);

// The first vertices of a draw for the draw trace.
std::string UvSummary(const Assembled& assembled);

// The clear rectangles of one Clear.
struct ClearContext {
  float sx = 1, sy = 1;  // guest to host
  uint32_t width = 0, height = 0;  // the target's host size
  std::vector<VkClearRect> rects;
};
void ClearRect(ClearContext& context, int32_t x1, int32_t y1, int32_t x2, int32_t y2);

// ---- The back end --------------------------------------------------------------------

struct DrawData;
struct StageView;
struct DrawConstants;

// Where a stage of the continuous glow chain last wrote: valid only while
// `presents` equals the back end's count.
struct GlowRecord {
  uint32_t address = 0;  // bit 31 clear
  uint32_t presents = 0xFFFFFFFFu;
  uint32_t runs = 0;
};

class VulkanBackend final : public Backend {
 public:
  VulkanBackend();
  ~VulkanBackend() override;

  bool Init(int width, int height) override;
  void Clear(const State& state, uint32_t count, const void* rects, uint32_t flags, uint32_t color, float z,
             uint32_t stencil) override;
  void Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count,
            const uint16_t* indices) override;
  void CopyRects(const Surface& source, const Surface& dest, uint32_t count, const void* rects,
                 const void* points) override;
  void Present(const Surface& target) override;
  void Flush() override;
  void SetGammaRamp(const void* ramp) override;
  void BeginVisibilityTest() override;
  void EndVisibilityTest(uint32_t address) override;
  void CapturePeek(const State& state, Peek& peek) override;
  void CaptureQuick(QuickPeek& quick) override;
  void UsePeek(const Peek& peek) override;
  void UseQuick(const QuickPeek& quick) override;
  void SetReplay(bool on) override;
  void ReplaySkipped() override;
  void ReplayShowAt(long us) override;
  void ReplayIndex(int index) override;
  void Pictures(int n) override;
  void SetHold(bool on) override;
  void ShowHeld(long us) override;
  void ShowHeldRepeated(int count, long period_us) override;
  bool StopForExit(int wait_ms) override;

  // ---- context.cpp
  // A thread of the back end's own, counted in `helpers_busy_` until its
  // work returns: the exit waits for them with a bound.
  template <class Work>
  std::thread Helper(Work work) {
    helpers_busy_++;
    return std::thread([this, work] {
      work();
      helpers_busy_--;
    });
  }
  bool InitOwnDevice();
  bool InitCommon();
  bool SetUpDevice();
  void ReadQuality();

  // ---- recording.cpp
  void BeginRecording();
  bool Submit(VkFence fence);
  void SubmitFrame();
  bool WaitSlot(int slot);
  void ResetSlot(int slot, bool pools);
  // Room in the current half: the offset of `size` bytes, or false for a
  // request larger than a half (never written).
  bool RingAlloc(VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset);
  bool Upload(const void* data, VkDeviceSize size, VkDeviceSize align, VkDeviceSize* offset);
  VkCommandBuffer SplitRecording();
  bool BindDescriptors(uint32_t count, const VkWriteDescriptorSet* writes);
  // All ten bindings written: the ring's start, blank_ and the fill sampler,
  // for a caller to override. Sets with unwritten bindings must never be
  // bound (lavapipe reads them all).
  struct Writes {
    VkWriteDescriptorSet w[10];
    VkDescriptorBufferInfo buffers[2];
    VkDescriptorImageInfo images[8];
  };
  void BaseWrites(Writes& writes);
  VkSampler FillSampler();
  void ReadVisibility(int slot);
  void DropStaleSums();

  // ---- caches.cpp
  void StartCompiling();
  bool CompileCached(const std::string& text, bool vertex, std::vector<uint32_t>& words);
  VkShaderModule ShaderModule(uint64_t key, const std::function<std::string()>& source, bool vertex);
  VkPipeline Pipeline(const PipelineKey& key);
  bool HasModule(uint64_t key);
  VkPipeline MakePipeline(const PipelineKey& key, VkShaderModule vs, VkShaderModule ps);
  void CacheRecipe(char kind, uint64_t key, const void* payload, uint32_t length, FILE* file);
  void CompileLoop();
  VkShaderModule MakeModule(const std::vector<uint32_t>& words);

  // ---- cache_files.cpp
  void CacheOpen();
  // The folder, the repair of "spirv.bin" and "recipes.bin", their append
  // handles and the seed-record file; the "pipelines.bin" blob in `blob`.
  void CacheOpenFiles(std::vector<uint8_t>& blob);
  void CachePipelineCache(const std::vector<uint8_t>& blob);
  void CacheSavePipelines();
  void CacheSavePipelinesSoon(uint32_t frame);
  void CacheClose();  // at destruction: the last save and the files

  // ---- diagnostics.cpp: the end of frame's trace request, hitch line, dump
  // controls, trace picture and view line.
  void TraceRequest();
  void FrameTimeHitch();
  void DumpControls();
  void TraceFrameEnd(Target* front);
  void ViewLine();
  void DiagnosticsClose();
  // VXM_D3D_STEP, read by Init: the step frame and interval.
  void ReadStep();
  FILE* trace_file_ = nullptr;
  std::string trace_dir_;
  int32_t trace_left_ = 0;
  uint32_t trace_copy_end_ = 0;  // set by Draw while tracing
  Image trace_pic_;
  uint32_t step_frame_ = 0;  // the step dump's frame; 0 none
  int32_t step_interval_ = 25;  // draws between its target dumps; 0 none
  bool view_flag_ = false;
  float view_yaw_ = 0, view_pitch_ = 0;

  // ---- prewarm.cpp
  void Prewarm();
  void MakeForSamples(int32_t count);
  // Makes and enters a pipeline that is absent and whose modules exist;
  // false when skipped or made meanwhile elsewhere.
  bool MakeAbsentPipeline(const PipelineKey& key, VkPipeline* made);
  // The seed: VXM_D3D_SEED, else beside the program in "share/Vexmoor".
  static std::string SeedPath();

  // ---- resources.cpp
  bool MakeImage(Image& img, VkFormat format, uint32_t width, uint32_t height, uint32_t layers, uint32_t levels,
                 bool depth, bool cube, VkImageUsageFlags usage, uint32_t samples);
  void DestroyImage(Image& img);
  void Transition(Image& img, VkImageLayout layout);
  // One memory barrier over everything recorded before.
  void GlobalBarrier(VkPipelineStageFlags2 src, VkAccessFlags2 src_access, VkPipelineStageFlags2 dst,
                     VkAccessFlags2 dst_access);
  void Retire(Image& img);
  void DestroyRetired(bool all);
  size_t EvictTextures(uint32_t age);
  void DumpTexture(const TextureDesc& desc, const FormatInfo& info, const uint8_t* texture,
                   const uint8_t* palette, const char* folder, const char* name);
  void DumpTarget(Target& target, const char* name);
  // Level 0, layer 0 of the image (its depth aspect for a depth image) into
  // `out` through a host buffer of `size` bytes; the recording is flushed
  // so that the copy is done. `restore` moves the image back to its layout.
  // False when the buffer cannot be made or read (logged unless `quiet`).
  bool ReadBack(Image& img, VkDeviceSize size, bool restore, bool quiet, std::vector<uint8_t>& out);
  void EndRendering();

  // ---- passes.cpp: one full-screen triangle into one picture
  struct Pass {
    uint64_t vs = 0;
    std::string (*vs_text)() = nullptr;
    uint64_t ps = 0;
    std::function<std::string()> ps_text;
    uint32_t blend = 0, src = 0, dst = 0, op = 0;  // the game's blend encoding
    float alpha = 0;                               // constant alpha
    Image* target = nullptr;
    VkImageLayout after = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    bool load = false;
    bool viewport_set = false;  // else the whole target
    VkViewport viewport{};
    Image* sources[3] = {};     // bindings 2, 3, 4
    VkSampler samplers[3] = {};  // bindings 6, 7, 8
    VkDescriptorBufferInfo uniform{};  // binding 0 when its range is not 0
  };
  // False when the pipeline is not available (the target is untouched).
  bool RunPass(const Pass& pass);
  VkSampler LinearSampler(VkSampler& sampler);
  // A picture of the pass format made or remade at the wanted size.
  bool PassImage(Image& img, uint32_t width, uint32_t height, VkImageUsageFlags usage);
  void QuickMenuBackground(Image& picture);

  // ---- compose.cpp
  void BarFractions(const Target& front);
  void Compose(Target& front, Image& out);
  bool EdgeSample(Target& front);
  void UploadRamp();
  void GammaCopy(Target& front, Image& out);
  void PlainCopy(Target& front, Image& out);

  // ---- layers.cpp
  struct Layer {
    Image image;
    std::vector<uint32_t> pixels;  // waiting to be uploaded
  };
  bool UploadPixels(Image& img, const uint32_t* pixels, uint32_t width, uint32_t height);
  bool LayerDraw(Image& out, Layer& layer, uint32_t w, uint32_t h, bool draw, float x, float y, float dw, float dh);
  bool TextLayerDraw(Image& out, Layer& layer, bool draw, float x, float y);
  void QuickMenu(Image& out);
  void DrawLayers(Image* out);
  float Squeeze(const Image& out) const;

  // ---- present.cpp
  uint32_t RingLength() const { return hold_ ? 10 : 3; }
  Image* OutputPicture(Target& front);
  void HandOver(Image* out);

  // ---- targets.cpp
  Target* MakeTarget(bool depth, uint64_t key, uint32_t guest_width, uint32_t guest_height, uint32_t width,
                     uint32_t height, uint32_t samples);
  Target* TargetFor(const Surface& surface, bool depth);
  Target* FindTarget(const Surface& surface, bool depth);
  uint32_t TargetScale(uint32_t width, uint32_t height, bool depth) const;
  void OpenPass(Target* colour, Target* depth);
  void FillMs(Target& target);
  void DestroyTarget(Target& target);

  // ---- Device and queue
  bool shared_ = false;
  VkInstance inst_ = VK_NULL_HANDLE;
  VkPhysicalDevice phys_ = VK_NULL_HANDLE;
  VkDevice dev_ = VK_NULL_HANDLE;
  bool own_instance_ = false, own_device_ = false;
  uint32_t api_ = VK_API_VERSION_1_3;
  uint32_t queue_family_ = 0;
  VkQueue queue_ = VK_NULL_HANDLE;
  VolkDeviceTable d_{};
  VmaAllocator vma_ = nullptr;
  bool push_desc_ = true;
  VkFormat depth_format_ = VK_FORMAT_D24_UNORM_S8_UINT;
  uint64_t ubo_align_ = 256;
  std::string device_name_;
  // Device facts.
  bool anisotropy_ok_ = false, bc_ok_ = false, wide_lines_ = false;
  float max_point_ = 1.0f, max_lod_bias_ = 0.0f, max_line_ = 1.0f;
  uint32_t max_image_ = 0;
  VkSampleCountFlags sample_mask_ = VK_SAMPLE_COUNT_1_BIT;
  VkPhysicalDeviceFeatures enabled_{};

  // ---- Frame resources
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer cmds_[2] = {};
  VkFence fences_[2] = {};
  int slot_ = 0;
  VkCommandBuffer cmd_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  bool recording_ = false;
  bool rendering_ = false;
  bool in_flight_[2] = {};
  std::vector<VkCommandBuffer> extra_cmds_[2];
  uint32_t extra_used_[2] = {};
  std::vector<VkCommandBuffer> pre_submit_;
  std::vector<VkDescriptorPool> desc_pools_[2];
  uint32_t desc_pool_next_[2] = {};
  uint32_t desc_sets_taken_[2] = {};  // sets taken from the pool in use
  VkBuffer ring_ = VK_NULL_HANDLE;
  VmaAllocation ring_mem_ = nullptr;
  uint8_t* ring_ptr_ = nullptr;
  VkDeviceSize ring_used_ = 0;
  uint32_t submits_ = 0;
  uint32_t flushes_ = 0;  // Flush calls made by the ring (tests, statistics)
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkPipelineLayout pipe_layout_ = VK_NULL_HANDLE;
  Image blank_, blank_cube_;

  // ---- Queries and statistics
  VkQueryPool vis_pools_[2] = {};
  VkQueryPool time_pools_[2] = {};
  bool time_written_[2] = {};
  double ns_per_tick_ = 0;
  uint64_t gpu_ns_ = 0;
  uint32_t waits_ = 0;
  uint64_t wait_us_ = 0;
  bool stats_ = false;
  uint32_t stat_frames_ = 0;  // frames in the GPU-time window

  // ---- Visibility and gamma
  struct VisQuery {
    uint32_t test;
    float divisor;
  };
  struct VisEnd {
    uint32_t test;
    uint32_t address;
  };
  bool vis_on_ = false;
  uint32_t vis_test_ = 0;
  std::vector<VisQuery> vis_queries_[2];
  std::vector<VisEnd> vis_ended_[2];
  std::map<uint32_t, double> vis_sums_;
  uint8_t ramp_[768] = {};
  bool gamma_on_ = false;
  bool gamma_dirty_ = false;

  // ---- Caches on disk (cache_files.cpp) and in memory
  std::string cache_dir_;
  FileWords spirv_read_;  // "spirv.bin" as read at open; `spirv_` points into it
  // The map's nodes: one block for many records instead of an allocation
  // each (a node allocation per record was a fifth of opening 100,000).
  std::pmr::monotonic_buffer_resource spirv_nodes_;
  std::pmr::unordered_map<uint64_t, SpirvWords> spirv_{&spirv_nodes_};
  FILE* spirv_file_ = nullptr;
  FILE* recipes_file_ = nullptr;
  FILE* seed_file_ = nullptr;
  VkPipelineCache pipeline_cache_ = VK_NULL_HANDLE;
  std::atomic<uint32_t> made_since_save_{0};
  uint32_t last_save_frame_ = 0;
  std::thread save_thread_;
  std::atomic<bool> saving_{false};
  // The player's executable for the 'V' to 'W' translation, read once.
  std::vector<uint8_t> seed_xbe_;
  bool seed_xbe_read_ = false;
  uint32_t prewarm_shaders_ = 0, prewarm_pipelines_ = 0;  // the summary's counts (tests)
  uint64_t prewarm_us_ = 0;  // and its time (benchmarks)
  std::mutex cache_lock_;
  std::mutex compile_lock_;

  // ---- Modules, pipelines and the compile worker
  struct Job {
    bool pipeline;
    uint64_t module_key;
    std::string source;
    bool vertex;
    PipelineKey key;
  };
  std::unordered_map<uint64_t, VkShaderModule> modules_;
  std::unordered_map<PipelineKey, VkPipeline, PipelineKeyHash, PipelineKeyEq> pipelines_;
  std::unordered_set<PipelineKey, PipelineKeyHash, PipelineKeyEq> known_pipelines_;
  bool async_ = true;
  bool hitch_log_ = false;  // VXM_D3D_HITCHLOG
  bool may_defer_ = false;
  uint64_t budget_us_ = 4000;
  uint64_t frame_make_us_ = 0;
  uint32_t frame_modules_ = 0, frame_pipelines_ = 0;
  std::deque<Job> jobs_;
  std::unordered_set<uint64_t> queued_modules_;
  std::unordered_set<PipelineKey, PipelineKeyHash, PipelineKeyEq> queued_pipelines_;
  std::mutex queue_lock_;
  std::condition_variable queue_cv_;
  std::thread compile_thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> worker_made_{0};  // jobs the worker finished (tests)

  // ---- Quality
  int32_t render_scale_ = 1, anisotropy_ = 0, shadow_scale_ = 1, samples_ = 1;
  std::atomic<int32_t> prewarm_done_{0};
  std::atomic<int32_t> samples_target_{0};
  int32_t quality_samples_ = 0;
  std::thread prewarm_thread_;
  std::atomic<int32_t> helpers_busy_{0};

  // ---- Peeks, replay and hold
  Peek peek_;
  QuickPeek quick_;
  bool peek_given_ = false;
  int32_t captures_ = 0, captures_seen_ = -1;
  uint32_t section_lo_ = 0, section_hi_ = 0;
  bool replay_ = false, hold_ = false;
  int32_t replay_index_ = 1, pictures_ = 1;
  int64_t show_at_ = 0;
  uint32_t copies_stale_ = ~0u;
  struct Held {
    VkImage image = VK_NULL_HANDLE;
    uint32_t width = 0, height = 0;
  };
  Held held_;
  std::vector<uint32_t> fps_buffer_, version_buffer_;
  uint32_t fps_generation_ = 0, version_generation_ = 0;
  Target* draw_colour_ = nullptr;  // the colour target of the draw being made

  // ---- Output pictures and composition
  Image out_ring_[10];
  uint32_t out_next_ = 0;
  uint32_t front_history_[4] = {};
  float fh_ = 0, fv_ = 0;
  uint32_t bar_h_ = 0, bar_v_ = 0;
  bool bars_last_ = false, cont_active_ = false, bar_fill_frame_ = false;
  int32_t cont_count_ = 0, bar_run_ = 0;
  Image edge_, ramp_image_;
  bool edge_written_ = false;  // the edge picture was drawn whole once
  int32_t bar_fill_ = -1;      // VXM_BAR_FILL, read at the first bar frame
  uint32_t uploads_ = 0;       // pictures uploaded through the ring (tests)
  VkSampler edge_sampler_ = VK_NULL_HANDLE, layer_sampler_ = VK_NULL_HANDLE;
  Layer crosshair_, fps_layer_, version_layer_;
  Layer quick_layer_;  // uploaded every frame it is shown
  bool crosshair_ready_ = false;
  int32_t version_w_ = 0, version_h_ = 0;
  Image qmb_copy_, qmb_a_, qmb_b_;
  // Draw's per-frame values that the end of frame reads and resets.
  uint32_t draws_3d_ = 0, off_screen_ = 0;
  bool full_width_ = false;  // a full-width 2D draw (the mode log's pause flag)
  float paused_cover_ = 0;
  bool hud_seen_ = false, quick_blurred_ = false;

  // ---- Targets and textures
  std::unordered_map<uint64_t, Target> targets_;
  std::unordered_map<uint64_t, TextureEntry> textures_;
  std::vector<Retired> retired_;
  Target* pass_colour_ = nullptr;
  Target* pass_depth_ = nullptr;
  uint32_t passes_ = 0;
  VkSampler fill_sampler_ = VK_NULL_HANDLE;

  // ---- Frame end
  uint32_t frame_no_ = 0;
  uint32_t presents_ = 0;
  std::string dump_dir_;
  uint32_t dump_from_ = 0, dump_count_ = 1073741824;
  Surface front_{};
  // Draw's counters, reported by the statistics lines.
  uint32_t draw_calls_ = 0, not_assembled_ = 0, no_target_ = 0, no_pipeline_ = 0, drawn_ = 0;
  uint32_t consts_reused_ = 0, consts_copied_ = 0;
  std::map<uint32_t, uint32_t> draws_by_target_;
  bool bump_check_ = false;
  bool no_evict_ = false;
  bool effect_scale_ = true;  // VXM_D3D_EFFECT_SCALE is not "0"
  bool no_pass_barrier_ = false;
  // Quality overrides, read at the first ReadQuality.
  bool quality_read_ = false;
  const char* scale_text_ = nullptr;
  const char* flip_text_ = nullptr;
  uint32_t flip_from_ = 0;

  // ---- The draw path (draw*.cpp): its caches, switches and per-frame counts
  // live in one record made at the first draw.
  DrawData* draw_ = nullptr;
  DrawData& DrawRecord();
  void DestroyDraw();  // before the device goes
  void DrawFrameEnd();  // the end of frame: section log, hitch line, resets

  // ---- The game's glow (glow.cpp)
  int32_t GlowModeNow();  // the environment's part read once, the setting now
  Target* TextureTarget(uint32_t data, bool depth = false);  // the target behind a texture's data word
  int RecognizeGlow(const State& state, const Assembled& a, uint32_t count, bool chain);
  // A game write into the target at `address` outdates the chain's records of it.
  void ForgetGlowRecords(uint32_t address);
  bool ContinuousGlowPass(Image& source, Image& dest, uint32_t W, uint32_t H, uint32_t stage,
                          const float threshold[4]);
  void GlowChainStep(const State& state, const Assembled& a, uint32_t count, Target& target,
                     const DrawConstants& dc);
  bool BrightPassCorrection(StageView& stage0, const Target* colour);
  void SoftenGlow(Image& source, int32_t level);  // the result in soften_b_
  void DestroyGlow();
  GlowRecord glow_chain_[3];
  GlowRecord final_blur_;  // the last second blur of modes 2 and 3
  int last_glow_kind_ = -1;
  std::set<uint32_t> glow_targets_;  // second blurs' targets in mode 1 (bit 31 kept)
  Image glow_work_[3], glow_resample_, soften_a_, soften_b_;
  VkSampler glow_sampler_ = VK_NULL_HANDLE;

  // ---- Draw adjustments (adjust.cpp)
  // Replaces the draw's vertex data by a spark stroke (DrawData::spark).
  bool SparkDraw(const State& state, uint32_t primitive, uint32_t count, const Target* colour);
  void SplitForTargets(const Target* colour, const StageView* stages);
  void WideSampling(const Target* colour, StageView* stages, float spread[4][4]);
  void HeatHaze(const State& state, const StageView* stages, PixelKey& key);
  bool QuickTrigger(const State& state, const Target& colour);
  void QuickBeforeHud(Target& colour);

  // ---- HUD and 2D layout (hud*.cpp): this frame's counts and rectangles,
  // and what the end of frame learned from the last frames.
  HudState hud_;
  // The layout of one screen-space draw into a colour target; keeps the
  // frame's 3D counts and the pause flag in step.
  HudLayoutOut HudDrawLayout(HudLayoutIn& in, const Assembled& a, uint32_t colour_width);
  // The end of frame: the analysis of a front target of `width` x `height`
  // game pixels (when `analyse`), then the values carried to the next frame.
  void HudAnalyseFrame(float width, float height);
  void HudFrameValues();
};

}  // namespace gpu::vkb
