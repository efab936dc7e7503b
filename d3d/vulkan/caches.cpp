// Shader modules and pipelines: the SPIR-V map, the two maps every draw
// reads, the pipeline key's conversion into a pipeline, and the compile
// worker that makes what the frame's budget defers.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

namespace {

// Taken from the steady clock, so a difference of two readings cannot go negative when the system
// time is set. A reading means nothing by itself; the code here uses it only as the start or end
// of a span.
uint64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The stage goes into the hash, so the same text compiled as a vertex and as a pixel shader has
// two records. This key names SPIR-V by its text and is not the key of modules_, which the caller
// of ShaderModule chooses.
uint64_t SpirvKey(const std::string& text, bool vertex) {
  return Hash(text.data(), text.size(), vertex ? 0x5653 : 0x5053);
}

LogBudget s_defer_log(40);
LogBudget s_defer_pipeline_log(40);

// Any number without a case, 0 included, is read as four floats.
VkFormat AttributeFormat(uint32_t dxgi) {
  switch (dxgi) {
    case 6: return VK_FORMAT_R32G32B32_SFLOAT;
    case 13: return VK_FORMAT_R16G16B16A16_SNORM;
    case 14: return VK_FORMAT_R16G16B16A16_SINT;
    case 16: return VK_FORMAT_R32G32_SFLOAT;
    case 28: return VK_FORMAT_R8G8B8A8_UNORM;
    case 37: return VK_FORMAT_R16G16_SNORM;
    case 38: return VK_FORMAT_R16G16_SINT;
    case 41: return VK_FORMAT_R32_SFLOAT;
    case 42: return VK_FORMAT_R32_UINT;
    case 49: return VK_FORMAT_R8G8_UNORM;
    case 58: return VK_FORMAT_R16_SNORM;
    case 59: return VK_FORMAT_R16_SINT;
    case 61: return VK_FORMAT_R8_UNORM;
    case 87: return VK_FORMAT_B8G8R8A8_UNORM;
    default: return VK_FORMAT_R32G32B32A32_SFLOAT;
  }
}

// GL-style compare functions 0x200 + n keep Vulkan's order.
VkCompareOp CompareOp(uint32_t v) {
  // 0x203 gives 3, VK_COMPARE_OP_LESS_OR_EQUAL. A value outside the range, such as the 0 of a
  // zeroed key, lets everything pass.
  return v >= 0x200 && v <= 0x207 ? static_cast<VkCompareOp>(v - 0x200) : VK_COMPARE_OP_ALWAYS;
}

// 0 is ZERO and not KEEP, so a zeroed key asks for ZERO in all three operations. That has no
// effect while its stencil test is off, but a key that turns the test on must fill them in.
VkStencilOp StencilOp(uint32_t v) {
  switch (v) {
    case 0: return VK_STENCIL_OP_ZERO;
    case 0x150A: return VK_STENCIL_OP_INVERT;
    case 0x1E01: return VK_STENCIL_OP_REPLACE;
    case 0x1E02: return VK_STENCIL_OP_INCREMENT_AND_CLAMP;
    case 0x1E03: return VK_STENCIL_OP_DECREMENT_AND_CLAMP;
    case 0x8507: return VK_STENCIL_OP_INCREMENT_AND_WRAP;
    case 0x8508: return VK_STENCIL_OP_DECREMENT_AND_WRAP;
    default: return VK_STENCIL_OP_KEEP;
  }
}

// The key holds one source and one destination factor for both equations. With `alpha` set the
// colour factors turn into their alpha counterparts: 0x300 is SRC_COLOR for colour and SRC_ALPHA
// for alpha. Codes without a case, 1 among them, give ONE.
VkBlendFactor BlendFactor(uint32_t v, bool alpha) {
  switch (v) {
    case 0: return VK_BLEND_FACTOR_ZERO;
    case 0x300: return alpha ? VK_BLEND_FACTOR_SRC_ALPHA : VK_BLEND_FACTOR_SRC_COLOR;
    case 0x301: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_SRC_COLOR;
    case 0x302: return VK_BLEND_FACTOR_SRC_ALPHA;
    case 0x303: return VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    case 0x304: return VK_BLEND_FACTOR_DST_ALPHA;
    case 0x305: return VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA;
    case 0x306: return alpha ? VK_BLEND_FACTOR_DST_ALPHA : VK_BLEND_FACTOR_DST_COLOR;
    case 0x307: return alpha ? VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA : VK_BLEND_FACTOR_ONE_MINUS_DST_COLOR;
    case 0x308: return VK_BLEND_FACTOR_SRC_ALPHA_SATURATE;
    case 0x8001: return VK_BLEND_FACTOR_CONSTANT_COLOR;
    case 0x8002: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_COLOR;
    case 0x8003: return VK_BLEND_FACTOR_CONSTANT_ALPHA;
    case 0x8004: return VK_BLEND_FACTOR_ONE_MINUS_CONSTANT_ALPHA;
    default: return VK_BLEND_FACTOR_ONE;
  }
}

VkBlendOp BlendOp(uint32_t v) {
  switch (v) {
    case 0x8007: return VK_BLEND_OP_MIN;
    case 0x8008: return VK_BLEND_OP_MAX;
    case 0x800A: return VK_BLEND_OP_SUBTRACT;
    case 0x800B: return VK_BLEND_OP_REVERSE_SUBTRACT;
    default: return VK_BLEND_OP_ADD;
  }
}

}  // namespace

// "2.5" gives 2500, and text after the number is ignored. Text without a number, zero, negatives
// and NaN give 0, which counts as a budget already spent: once deferring is allowed, whatever is
// not cached or known goes to the worker.
uint64_t ParseBudgetUs(const char* text) {
  char* end = nullptr;
  const double ms = strtod(text, &end);
  if (end == text || !(ms > 0)) return 0;
  const double us = ms * 1000.0;
  // The cap keeps infinity and huge numbers inside the range of the integer conversion, which
  // would otherwise be undefined.
  return us >= 1e15 ? static_cast<uint64_t>(1e15) : static_cast<uint64_t>(us);
}

// Needs no vertex buffer. Ids 0, 1 and 2 give p = (0,0), (2,0), (0,2) and so positions (-1,-1),
// (3,-1), (-1,3): one triangle that covers the whole target, with uv running 0 to 1 over the
// visible part.
std::string FillVsText() {
  return "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
         "VO main(uint id : SV_VertexID) {\n"
         "    VO o; float2 p = float2((id << 1) & 2, id & 2);\n"
         "    o.uv = p; o.pos = float4(p * 2 - 1, 0, 1); return o;\n"
         "}\n";
}

std::string FillPsText() {
  return "Texture2D tex0 : register(t0);\n"
         "SamplerState smp0 : register(s0);\n"
         "struct VO { float4 pos : SV_Position; float2 uv : TEXCOORD0; };\n"
         "float4 main(VO i) : SV_Target { return tex0.Sample(smp0, i.uv); }\n";
}

// Fields left at zero mean no vertex attributes, no depth attachment, no blending and no culling;
// class 2 without `strip` is a triangle list. Pipeline returns null for this key until the FILL_VS
// and FILL_PS modules have been entered.
PipelineKey FillKey(uint32_t samples) {
  PipelineKey k = {};
  k.vs = FILL_VS;
  k.ps = FILL_PS;
  k.prim_class = 2;
  k.write_mask = 15;
  k.has_color = 1;
  k.samples = samples;
  return k;
}

// Runs from Init whether or not the cache files are opened: without the
// worker, requests deferred under the budget would never be made.
void VulkanBackend::StartCompiling() {
  async_ = !vxm_env_set("VXM_D3D_SYNC_COMPILE");
  hitch_log_ = vxm_env_set("VXM_D3D_HITCHLOG");
  // Unset, the budget keeps the value it already had. Set to something unreadable, it becomes 0
  // and not that earlier value.
  if (const char* budget = getenv("VXM_D3D_COMPILE_BUDGET_MS")) budget_us_ = ParseBudgetUs(budget);
  if (async_) compile_thread_ = Helper([this] { CompileLoop(); });
}

// Fills `words` from the SPIR-V map or, failing that, from the compiler, and enters a fresh result
// in the map and the file. Both ShaderModule and the worker call it, so no lock is held through
// the slow steps, validation and compiling, except compile_lock_ around the compiler.
bool VulkanBackend::CompileCached(const std::string& text, bool vertex, std::vector<uint32_t>& words) {
  const uint64_t key = SpirvKey(text, vertex);
  const uint32_t* read = nullptr;  // unchecked words of the file
  {
    HostLocked hold(cache_lock_);
    auto it = spirv_.find(key);
    if (it != spirv_.end()) {
      // Copied under the lock, because another thread may erase or replace the entry as soon as it
      // is released.
      words.assign(it->second.data, it->second.data + it->second.size);
      if (!it->second.unchecked) return true;
      // The address also identifies the record: after validation it shows whether the entry is
      // still the one that was checked.
      read = it->second.data;
    }
  }
  // Words read from the file are validated before their first module: the
  // records carry no checksum, and invalid SPIR-V is undefined behaviour in
  // the driver. A record that fails is a miss; the fresh one appended below
  // replaces it at the next start.
  if (read) {
    const bool valid = SpirvValid(words);
    HostLocked hold(cache_lock_);
    auto it = spirv_.find(key);
    // Another thread may have settled this record meanwhile.
    if (it != spirv_.end() && it->second.data == read) {
      if (valid) {
        it->second.unchecked = false;
      } else {
        spirv_.erase(it);
      }
    }
    if (valid) return true;
    static LogBudget s_invalid(8);
    if (s_invalid.take())
      vxm_log("[D3D] shader cache: record %016llX is not valid SPIR-V, compiled again\n",
              static_cast<unsigned long long>(key));
  }
  std::string log;
  bool ok;
  {
    // One compilation at a time. cache_lock_ stays free meanwhile, so draws can go on looking up
    // finished modules and pipelines.
    HostLocked hold(compile_lock_);
    ok = vkr::Compile(text, vertex, words, &log);
  }
  if (!ok) {
    // Atomic because the worker and a drawing thread can fail at the same time. The callers enter
    // a null module after a failure, so the same key is not compiled again on every draw.
    static std::atomic<uint32_t> failures{0};
    if (failures++ < 8)
      vxm_log("[D3D] shader failed:\n%s\n--- source ---\n%s\n", log.c_str(), vkr::VulkanHlsl(text).c_str());
    return false;
  }
  HostLocked hold(cache_lock_);
  SpirvWords& entry = spirv_[key];
  entry.own = words;
  // Set after the copy, since assigning to `own` may move its storage. If two threads compiled the
  // same text, the second replaces the first's words here; readers hold no pointer into them
  // outside the lock.
  entry.data = entry.own.data();
  entry.size = static_cast<uint32_t>(words.size());
  entry.unchecked = false;
  // The layout ScanSpirv reads back: 8 bytes of key, 4 of word count, then the words, so 500 words
  // take 2012 bytes. cache_lock_ is still held, which keeps records of two threads from mixing.
  if (spirv_file_) {
    const uint32_t n = static_cast<uint32_t>(words.size());
    fwrite(&key, 8, 1, spirv_file_);
    fwrite(&n, 4, 1, spirv_file_);
    fwrite(words.data(), 4, n, spirv_file_);
    fflush(spirv_file_);
  }
  return true;
}

VkShaderModule VulkanBackend::MakeModule(const std::vector<uint32_t>& words) {
  VkShaderModuleCreateInfo ci = {VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO};
  ci.codeSize = words.size() * 4;
  ci.pCode = words.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (!VKB_CHECK(d_.vkCreateShaderModule(dev_, &ci, nullptr, &module))) return VK_NULL_HANDLE;
  return module;
}

// Calls `source` only when the key is not in modules_. A null result has two meanings: a failed
// shader, entered as null and final, or a deferred one, not entered yet, for which the caller can
// ask again on a later draw.
VkShaderModule VulkanBackend::ShaderModule(uint64_t key, const std::function<std::string()>& source, bool vertex) {
  {
    HostLocked hold(cache_lock_);
    auto it = modules_.find(key);
    if (it != modules_.end()) return it->second;
  }
  const std::string text = source();
  // The budget is checked before the work, not during it: with 4000 us allowed and 3900 spent, the
  // next module is still made here, however long it takes. Past the budget, text whose SPIR-V is
  // in the map is made at once too, as it normally needs no compiler.
  if (may_defer_ && frame_make_us_ >= budget_us_) {
    bool cached;
    {
      HostLocked hold(cache_lock_);
      cached = spirv_.count(SpirvKey(text, vertex)) != 0;
    }
    if (!cached) {
      HostLocked hold(queue_lock_);
      if (queued_modules_.count(key)) return VK_NULL_HANDLE;
      {
        // The worker may have entered it and left the queue since the look
        // above: queue it again only if it is still absent.
        std::lock_guard<std::mutex> entered(cache_lock_);
        auto it = modules_.find(key);
        if (it != modules_.end()) return it->second;
      }
      if (hitch_log_ && s_defer_log.take() && s_defer_log.count <= s_defer_log.first)
        vxm_log("[DEFER] module %016llX %s (%zu chars)\n", static_cast<unsigned long long>(key), vertex ? "vs" : "ps",
                text.size());
      // The key joins the set under the same lock as its job, so later draws find it there and do
      // not queue it twice. The worker takes it out once the result is in modules_.
      queued_modules_.insert(key);
      jobs_.push_back(Job{false, key, text, vertex, {}});
      queue_cv_.notify_one();
      return VK_NULL_HANDLE;
    }
  }
  const uint64_t start = NowUs();
  std::vector<uint32_t> words;
  VkShaderModule module = CompileCached(text, vertex, words) ? MakeModule(words) : VK_NULL_HANDLE;
  HostLocked hold(cache_lock_);
  // The worker may have entered this key in the meantime. The first entry stays, because its
  // handle may already be in use, and the module made here is destroyed. A null is entered as
  // well.
  auto [it, entered] = modules_.try_emplace(key, module);
  if (!entered) {
    if (module) d_.vkDestroyShaderModule(dev_, module, nullptr);
    return it->second;
  }
  frame_make_us_ += NowUs() - start;
  frame_modules_++;
  return module;
}

// False for a key that is absent and also for one whose shader failed and was entered as null.
bool VulkanBackend::HasModule(uint64_t key) {
  HostLocked hold(cache_lock_);
  auto it = modules_.find(key);
  return it != modules_.end() && it->second;
}

// Both modules must have been entered through ShaderModule first; if one is absent or failed, this
// returns null and queues nothing. Null also comes back for a deferred pipeline, so the caller
// must be ready to go without one.
VkPipeline VulkanBackend::Pipeline(const PipelineKey& key) {
  VkShaderModule vs, ps;
  bool known;
  {
    HostLocked hold(cache_lock_);
    auto it = pipelines_.find(key);
    if (it != pipelines_.end()) return it->second;
    auto v = modules_.find(key.vs), p = modules_.find(key.ps);
    if (v == modules_.end() || p == modules_.end() || !v->second || !p->second) return VK_NULL_HANDLE;
    vs = v->second;
    ps = p->second;
    known = known_pipelines_.count(key) != 0;
  }
  // Keys in known_pipelines_ are made here even when the frame's budget is spent. Others wait for
  // the worker once deferring is allowed and the budget is used up.
  if (known || !may_defer_ || frame_make_us_ < budget_us_) {
    const uint64_t start = NowUs();
    VkPipeline pipeline = MakePipeline(key, vs, ps);
    bool record = false;
    {
      HostLocked hold(cache_lock_);
      auto [it, entered] = pipelines_.try_emplace(key, pipeline);
      if (!entered) {
        if (pipeline) d_.vkDestroyPipeline(dev_, pipeline, nullptr);
        return it->second;
      }
      record = pipeline != VK_NULL_HANDLE;
    }
    // Written after the block above has released cache_lock_: CacheRecipe takes that mutex itself
    // and would deadlock. Only the thread whose pipeline was entered gets here. The payload is the
    // raw bytes of PipelineKey, so changing its layout changes what stored records mean.
    if (record) {
      CacheRecipe('K', 0, &key, sizeof key, nullptr);
      made_since_save_++;
    }
    frame_make_us_ += NowUs() - start;
    frame_pipelines_++;
    return pipeline;
  }
  HostLocked hold(queue_lock_);
  if (!queued_pipelines_.count(key)) {
    {
      // As for modules: the worker may have finished this key since the look
      // above. The queue lock is always taken before the cache lock.
      std::lock_guard<std::mutex> entered(cache_lock_);
      auto it = pipelines_.find(key);
      if (it != pipelines_.end()) return it->second;
    }
    if (hitch_log_ && s_defer_pipeline_log.take() && s_defer_pipeline_log.count <= s_defer_pipeline_log.first)
      vxm_log("[DEFER] pipeline vs %016llX ps %016llX\n", static_cast<unsigned long long>(key.vs),
              static_cast<unsigned long long>(key.ps));
    queued_pipelines_.insert(key);
    Job job{true, 0, {}, false, key};
    jobs_.push_back(std::move(job));
    queue_cv_.notify_one();
  }
  return VK_NULL_HANDLE;
}

// Takes jobs from the front, one at a time, and holds queue_lock_ only while taking one, so draws
// can queue more during a compilation.
void VulkanBackend::CompileLoop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> hold(queue_lock_);
      queue_cv_.wait(hold, [&] { return stop_.load() || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting at shutdown are dropped.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    if (job.pipeline) {
      VkShaderModule vs = VK_NULL_HANDLE, ps = VK_NULL_HANDLE;
      {
        HostLocked hold(cache_lock_);
        auto v = modules_.find(job.key.vs), p = modules_.find(job.key.ps);
        if (v != modules_.end()) vs = v->second;
        if (p != modules_.end()) ps = p->second;
      }
      // The job carries only the key, so the modules are looked up again here. A null result is
      // entered too, and Pipeline then returns null for this key without queueing it again.
      VkPipeline pipeline = vs && ps ? MakePipeline(job.key, vs, ps) : VK_NULL_HANDLE;
      bool record = false;
      {
        HostLocked hold(cache_lock_);
        auto [it, entered] = pipelines_.try_emplace(job.key, pipeline);
        if (!entered && pipeline) d_.vkDestroyPipeline(dev_, pipeline, nullptr);
        record = entered && pipeline;
      }
      if (record) {
        CacheRecipe('K', 0, &job.key, sizeof job.key, nullptr);
        made_since_save_++;
      }
      // Only now, with the pipeline in the map, does the key leave the set. Pipeline looks at the
      // set and then at the map under this lock, so it finds the key in one of them; the reverse
      // order would let it queue the job twice.
      HostLocked hold(queue_lock_);
      queued_pipelines_.erase(job.key);
    } else {
      std::vector<uint32_t> words;
      VkShaderModule module = CompileCached(job.source, job.vertex, words) ? MakeModule(words) : VK_NULL_HANDLE;
      {
        HostLocked hold(cache_lock_);
        auto [it, entered] = modules_.try_emplace(job.module_key, module);
        if (!entered && module) d_.vkDestroyShaderModule(dev_, module, nullptr);
      }
      HostLocked hold(queue_lock_);
      queued_modules_.erase(job.module_key);
    }
    worker_made_++;
  }
}

// Runs without a lock, possibly on a drawing thread and the worker at once; Vulkan synchronizes
// the shared pipeline_cache_ itself. Callers enter the result even when it is null, so a failed
// key is not tried again.
VkPipeline VulkanBackend::MakePipeline(const PipelineKey& key, VkShaderModule vs, VkShaderModule ps) {
  if (!vs || !ps) return VK_NULL_HANDLE;
  VkPipelineShaderStageCreateInfo stages[2] = {{VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO},
                                               {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO}};
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vs;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = ps;
  stages[1].pName = "main";

  VkVertexInputAttributeDescription attrs[16];
  VkVertexInputBindingDescription binds[16];
  uint32_t na = 0, nb = 0, used = 0;
  for (uint32_t i = 0; i < 16; i++) {
    if (!(key.attr_mask & (1u << i))) continue;
    // Format in the low byte, binding in the next, byte offset in the upper half: 0x000C0110 is
    // format 16 (two floats), binding 1, offset 12. The shader location is the index i.
    const uint32_t w = key.attrs[i];
    const uint32_t binding = (w >> 8) & 0xFF;
    attrs[na++] = {i, binding, AttributeFormat(w & 0xFF), w >> 16};
    // Attributes may share a binding, but Vulkan wants each binding described once, so they are
    // collected as bits: attributes on 0, 0 and 1 give 3, and two descriptions below.
    if (binding < 16) used |= 1u << binding;
  }
  for (uint32_t b = 0; b < 16; b++) {
    if (used & (1u << b)) binds[nb++] = {b, key.strides[b], VK_VERTEX_INPUT_RATE_VERTEX};
  }
  VkPipelineVertexInputStateCreateInfo vi = {VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
  vi.vertexAttributeDescriptionCount = na;
  vi.pVertexAttributeDescriptions = attrs;
  vi.vertexBindingDescriptionCount = nb;
  vi.pVertexBindingDescriptions = binds;

  VkPipelineInputAssemblyStateCreateInfo ia = {VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO};
  ia.topology = key.prim_class == 0   ? VK_PRIMITIVE_TOPOLOGY_POINT_LIST
                : key.prim_class == 1 ? (key.strip ? VK_PRIMITIVE_TOPOLOGY_LINE_STRIP : VK_PRIMITIVE_TOPOLOGY_LINE_LIST)
                                      : (key.strip ? VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP
                                                   : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST);
  VkPipelineViewportStateCreateInfo vp = {VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO};
  vp.viewportCount = vp.scissorCount = 1;

  // Bit 1 of has_depth asks for a depth bias set at draw time. Any nonzero value, 2 alone
  // included, also means there is a depth attachment.
  const bool bias_dynamic = key.has_depth & 2;
  VkPipelineRasterizationStateCreateInfo rs = {VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO};
  rs.polygonMode = key.fill_mode == 0x1B00   ? VK_POLYGON_MODE_POINT
                   : key.fill_mode == 0x1B01 ? VK_POLYGON_MODE_LINE
                                             : VK_POLYGON_MODE_FILL;
  rs.cullMode = !key.cull ? VK_CULL_MODE_NONE : (key.cull_front ? VK_CULL_MODE_FRONT_BIT : VK_CULL_MODE_BACK_BIT);
  rs.frontFace = key.front_ccw ? VK_FRONT_FACE_COUNTER_CLOCKWISE : VK_FRONT_FACE_CLOCKWISE;
  // The dynamic state covers the bias values and not the switch, so it must be on here or values
  // set while recording would do nothing.
  rs.depthBiasEnable = key.depth_bias != 0 || key.slope_bias != 0.0f || bias_dynamic;
  rs.depthBiasConstantFactor = static_cast<float>(key.depth_bias);
  rs.depthBiasSlopeFactor = key.slope_bias;
  rs.lineWidth = 1.0f;

  VkPipelineMultisampleStateCreateInfo ms = {VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO};
  // 0 is not a valid sample count, so a key that leaves it unset gets one sample.
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(key.samples ? key.samples : 1);

  VkPipelineDepthStencilStateCreateInfo ds = {VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO};
  ds.depthTestEnable = key.depth_test != 0;
  ds.depthWriteEnable = key.depth_test && key.depth_write;
  ds.depthCompareOp = key.depth_test ? CompareOp(key.depth_func) : VK_COMPARE_OP_ALWAYS;
  ds.stencilTestEnable = key.stencil_test != 0;
  VkStencilOpState st = {};
  st.failOp = StencilOp(key.stencil_fail);
  st.passOp = StencilOp(key.stencil_pass);
  st.depthFailOp = StencilOp(key.stencil_zfail);
  st.compareOp = CompareOp(key.stencil_func);
  st.compareMask = key.stencil_read;
  st.writeMask = key.stencil_write;
  // Both faces share one state. The reference value is dynamic, so draws that differ only in it
  // share a pipeline.
  ds.front = ds.back = st;

  VkPipelineColorBlendAttachmentState att = {};
  att.blendEnable = key.blend_enable != 0;
  att.srcColorBlendFactor = BlendFactor(key.src_blend, false);
  att.dstColorBlendFactor = BlendFactor(key.dst_blend, false);
  att.srcAlphaBlendFactor = BlendFactor(key.src_blend, true);
  att.dstAlphaBlendFactor = BlendFactor(key.dst_blend, true);
  att.colorBlendOp = att.alphaBlendOp = BlendOp(key.blend_op);
  att.colorWriteMask = key.write_mask & 0xF;
  VkPipelineColorBlendStateCreateInfo cb = {VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO};
  cb.attachmentCount = key.has_color ? 1 : 0;
  cb.pAttachments = &att;

  VkDynamicState dyn[6] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR, VK_DYNAMIC_STATE_BLEND_CONSTANTS,
                           VK_DYNAMIC_STATE_STENCIL_REFERENCE};
  // Four states are dynamic in every pipeline and two more depend on the key, which fills all six
  // places of `dyn`; another one needs a larger array. Whatever is listed must be set in the
  // command buffer before drawing.
  uint32_t nd = 4;
  if (key.prim_class == 1 || key.fill_mode == 0x1B01) dyn[nd++] = VK_DYNAMIC_STATE_LINE_WIDTH;
  if (bias_dynamic) dyn[nd++] = VK_DYNAMIC_STATE_DEPTH_BIAS;
  VkPipelineDynamicStateCreateInfo dy = {VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO};
  dy.dynamicStateCount = nd;
  dy.pDynamicStates = dyn;

  const VkFormat colour = VK_FORMAT_B8G8R8A8_UNORM;
  // There is no render pass object: these formats stand in for it and must match the attachments
  // the draw renders to. Colour is fixed to B8G8R8A8, and one combined format serves depth and
  // stencil.
  VkPipelineRenderingCreateInfo ri = {VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO};
  ri.colorAttachmentCount = key.has_color ? 1 : 0;
  ri.pColorAttachmentFormats = &colour;
  ri.depthAttachmentFormat = key.has_depth ? depth_format_ : VK_FORMAT_UNDEFINED;
  ri.stencilAttachmentFormat = key.has_depth ? depth_format_ : VK_FORMAT_UNDEFINED;

  VkGraphicsPipelineCreateInfo ci = {VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO};
  ci.pNext = &ri;
  ci.stageCount = 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = &dy;
  ci.layout = pipe_layout_;
  VkPipeline pipeline = VK_NULL_HANDLE;
  if (!VKB_CHECK(d_.vkCreateGraphicsPipelines(dev_, pipeline_cache_, 1, &ci, nullptr, &pipeline)))
    return VK_NULL_HANDLE;
  return pipeline;
}

}  // namespace gpu::vkb
