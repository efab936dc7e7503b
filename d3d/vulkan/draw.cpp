// Draw: one intercepted draw call with the mirrored state becomes Vulkan
// commands in the current frame slot. The stages run in a fixed order; a
// draw that cannot be made now is left out and counted, never an error.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "d3d/vulkan/draw.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {


bool InShaderMap(VulkanBackend& b, uint64_t key) {
  VcpuHostSection section;
  std::lock_guard<std::mutex> lock(b.cache_lock_);
  return b.modules_.count(key) != 0;
}

void DumpShader(const std::string& folder, const char* kind, uint64_t hash, const std::string& text) {
  if (folder.empty()) return;
  const std::string path =
      StringPrintf("%s/%s_%016llx.hlsl", folder.c_str(), kind, static_cast<unsigned long long>(hash));
  if (FILE* f = fopen(path.c_str(), "wb")) {
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
}

template <typename T>
void Put(std::vector<uint8_t>& out, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// An upload of constants that equal the slot's previous ones in the same
// ring generation is the previous one.
VkDeviceSize UploadReuse(VulkanBackend& b, DrawData::Last& last, const void* data, size_t size, bool* ok) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (last.generation == b.submits_ && last.bytes.size() == size && memcmp(last.bytes.data(), p, size) == 0) {
    b.consts_reused_++;
    return last.offset;
  }
  VkDeviceSize offset = 0;
  if (!b.Upload(data, size, std::max<VkDeviceSize>(16, b.ubo_align_), &offset)) {
    *ok = false;
    return 0;
  }
  b.consts_copied_++;
  last.bytes.assign(p, p + size);
  last.offset = offset;
  last.generation = b.submits_;
  return offset;
}

// The bytes the ring must take for the vertex data of a draw, with room for
// the constants and every alignment.
uint64_t VertexBytes(const Assembled& a) {
  uint64_t total = 3072 + 2800 + 2 * 256;
  for (uint32_t i = 0; i < a.binding_count; i++) total += a.bindings[i].size + 16;
  if (a.index_data) total += static_cast<uint64_t>(a.index_count) * (a.index16 ? 2 : 4) + 4;
  return total;
}

}  // namespace

DrawData& VulkanBackend::DrawRecord() {
  if (!draw_) {
    draw_ = new DrawData;
    draw_->sw = ReadDrawSwitches();
  }
  return *draw_;
}

void VulkanBackend::DestroyDraw() {
  if (!draw_) return;
  for (auto& [key, sampler] : draw_->samplers) {
    if (sampler) d_.vkDestroySampler(dev_, sampler, nullptr);
  }
  delete draw_;
  draw_ = nullptr;
}

void VulkanBackend::DrawFrameEnd() {
  if (!draw_) return;  // no draw yet: nothing pulled
  DrawData& d = *draw_;
  if (d.sw.section_pull > 0 && d.sw.section_log && frame_no_ % 120 == 0)
    vxm_log("[SECTION] %u draws pulled\n", d.sections_pulled);
  d.sections_pulled = 0;
  if (hitch_log_) {
    const uint32_t left = d.left_out.exchange(0);
    if (left) vxm_log("[HITCH] frame %u: %u draws left out while their shaders are made\n", frame_no_, left);
  }
}

void VulkanBackend::Draw(const State& state, uint32_t primitive, uint32_t start, uint32_t count,
                         const uint16_t* indices) {
  DrawData& d = DrawRecord();
  const DrawSwitches& sw = d.sw;
  const uint32_t* rs = state.render_state;

  // 1-2. The game-side values of this moment; the count.
  Peek captured;
  if (!peek_given_) CapturePeek(state, captured);
  const Peek& peek = peek_given_ ? peek_ : captured;
  draw_calls_++;

  // 3. Vertex data. A draw whose data could never fit a ring half is left
  // out like one that cannot be assembled.
  Assembled& a = d.assembled;
  if (!Assemble(state, primitive, start, count, indices, a)) {
    not_assembled_++;
    return;
  }
  if (VertexBytes(a) > RING_HALF) {
    static LogBudget site(8);
    if (site.take())
      vxm_log("[D3D] draw of %u vertices (%llu bytes) is larger than the upload ring: left out\n", count,
              static_cast<unsigned long long>(VertexBytes(a)));
    not_assembled_++;
    return;
  }
  // 4. Glow-pass recognition: nothing yet.

  // 5. Targets: depth only with a depth or stencil test, and only beside a
  // colour target it matches.
  Target* colour = TargetFor(state.render_target, false);
  Target* depth = nullptr;
  if (state.depth_stencil.resource && (rs[RS_Z_ENABLE] || rs[RS_STENCIL_ENABLE])) {
    depth = TargetFor(state.depth_stencil, true);
    if (depth && colour &&
        (depth->image.width != colour->image.width || depth->image.height != colour->image.height ||
         depth->samples != colour->samples))
      depth = nullptr;
  }
  if (!colour && !depth) {
    no_target_++;
    return;
  }
  if (!recording_) BeginRecording();
  draw_colour_ = colour;
  // 6. Spark strokes: nothing yet.
  // 7. Draws by target.
  if (colour) draws_by_target_[state.render_target.data]++;

  // 8. Vertex shader.
  const bool programmable =
      (state.vertex_shader_handle & 1) && state.vertex_shader && !state.vertex_shader->program.empty();
  const bool flat = rs[RS_Z_ENABLE] == 0 && count < 7;
  const bool points = a.topology == 0;
  const bool sprite = points && rs[RS_POINT_SPRITE] != 0;
  const bool pre = a.pretransformed != 0;
  VertexHashInput vin;
  vin.programmable = programmable;
  vin.handle = state.vertex_shader_handle;
  vin.input_mask = a.input_mask;
  vin.fixups = a.fixups;
  vin.pretransformed = pre;
  vin.flat = flat;
  vin.points = points;
  if (programmable) {
    VertexShader& vsobj = *state.vertex_shader;
    if (!vsobj.program_hash) vsobj.program_hash = ProgramHash(vsobj.program);
    vin.program_hash = vsobj.program_hash;
  } else {
    vin.fixed = MakeFixedKey(state);
  }
  const uint64_t vs_hash = VertexHash(vin);
  // The draw's own shaders and pipeline may be left to the worker.
  may_defer_ = async_;
  if (!points && !InShaderMap(*this, vs_hash)) {
    std::vector<uint8_t> payload;
    Put(payload, a.input_mask);
    if (programmable) {
      Put(payload, a.fixups);
      Put(payload, static_cast<uint8_t>(flat));
      const std::vector<uint32_t>& words = state.vertex_shader->program;
      Put(payload, static_cast<uint32_t>(words.size()));
      const uint8_t* p = reinterpret_cast<const uint8_t*>(words.data());
      payload.insert(payload.end(), p, p + words.size() * 4);
      CacheRecipe('V', vs_hash, payload.data(), static_cast<uint32_t>(payload.size()), nullptr);
    } else {
      Put(payload, static_cast<uint8_t>(pre));
      Put(payload, a.fixups);
      Put(payload, vin.fixed);
      CacheRecipe('F', vs_hash, payload.data(), static_cast<uint32_t>(payload.size()), nullptr);
    }
  }
  const VkShaderModule vs = ShaderModule(
      vs_hash,
      [&]() {
        std::string text = programmable ? VertexProgramHlsl(state.vertex_shader->program, a.input_mask, a.fixups)
                                        : FixedVertexHlsl(a.input_mask, pre, a.fixups, vin.fixed);
        if (flat || (!programmable && pre)) text = QuadHlsl(text);
        if (points) text = PointHlsl(text, programmable ? 0 : 1 + (pre ? 1 : 0));
        DumpShader(sw.shader_dump, "vs", vs_hash, text);
        return text;
      },
      true);

  // 9. Texture stages and the flat-draw filter flags.
  may_defer_ = false;
  StageView stages[4];
  BindStages(*this, d, state, colour, depth, flat, stages);
  // 10. Bump-map diagnostics: nothing yet.

  // 11. Pixel shader.
  bool shadow_stage = false;
  for (const StageView& s : stages) shadow_stage |= s.shadow;
  if (sw.no_shadow && shadow_stage) return;
  may_defer_ = async_;
  TexInfo infos[4];
  for (int i = 0; i < 4; i++) infos[i] = stages[i].info;
  PixelKey key = MakePixelKey(state, infos);
  key.flat_draw = flat;
  if (sprite && key.program == 0) SpriteKey(state, key);
  uint64_t ps_hash = PixelHash(key, IdViewMode(), IdView(), sprite);
  if (!sw.psdebug.empty()) {
    ps_hash = Hash(sw.psdebug.data(), sw.psdebug.size(), ps_hash);
  } else if (!sprite && !InShaderMap(*this, ps_hash)) {
    CacheRecipe('P', ps_hash, &key, sizeof key, nullptr);
  }
  const VkShaderModule ps = ShaderModule(
      ps_hash,
      [&]() {
        std::string text = PixelHlsl(key);
        if (sprite) text = SpriteHlsl(text);
        DumpShader(sw.shader_dump, "ps", ps_hash, text);
        return text;
      },
      false);

  // 12. Pipeline key.
  Target* main = colour ? colour : depth;
  KeyTargets kt;
  kt.colour = colour != nullptr;
  kt.depth = depth != nullptr;
  kt.samples = main->samples;
  kt.ratio = static_cast<float>(main->image.width) / static_cast<float>(std::max(1u, main->width));
  kt.colour_ratio = colour ? kt.ratio : 1.0f;
  DepthPull pull;
  bool pulled = false;
  PipelineKey pkey = DrawKey(state, a, vs_hash, ps_hash, kt, sw, peek.in_range != 0, shadow_stage,
                             stages[0].shadow, pull, &pulled);
  if (pulled) d.sections_pulled++;
  may_defer_ = false;
  // 13. Glow composite: nothing yet.

  // 14. Pipeline; a pulled draw whose pipeline is not ready goes unpulled.
  may_defer_ = async_;
  VkPipeline pipeline = vs && ps ? Pipeline(pkey) : VK_NULL_HANDLE;
  if (!pipeline && vs && ps && (pkey.has_depth & 2)) {
    PipelineKey plain = pkey;
    plain.has_depth &= ~2u;
    pipeline = Pipeline(plain);
    if (pipeline) pkey = plain;
  }
  may_defer_ = false;
  if (!pipeline) {
    no_pipeline_++;
    if (hitch_log_) d.left_out.fetch_add(1);
    return;
  }
  // 15-16. Glow softening and the quick-menu background: nothing yet.

  // 17-18. The draw's index; its constants.
  const uint32_t index = drawn_++;
  ConstantInputs ci;
  ci.surface_w = static_cast<float>(main->width);
  ci.surface_h = static_cast<float>(main->height);
  ci.scale = kt.ratio;
  ci.programmable = programmable;
  ci.pretransformed = pre;
  ci.fixed = vin.fixed;
  for (int i = 0; i < 4; i++) ci.textures[i] = stages[i].view && stages[i].described ? &stages[i].desc : nullptr;
  DrawConstants dc;
  FillConstants(state, ci, dc);

  // 19. 2D and HUD layout of a screen-space draw, then the frame's counts.
  HudLayoutOut layout;
  if (pre && colour) {
    HudLayoutIn in;
    in.w = static_cast<float>(colour->width);
    in.h = static_cast<float>(colour->height);
    in.index = index;
    in.textured = stages[0].view != VK_NULL_HANDLE && !stages[0].shadow;
    in.stage0_rt = stages[0].view != VK_NULL_HANDLE && stages[0].from_target;
    in.texture = stages[0].hash;
    in.rgb_write = (pkey.write_mask & 7) == 7;
    in.opaque = !pkey.blend_enable;
    in.screen_flags = peek.screen_flags_2d;
    in.stretched = peek.stretched_2d != 0;
    in.shape = peek.hud_shape;
    layout = HudDrawLayout(in, a, colour->width);
    memcpy(dc.ext, layout.ext, sizeof dc.ext);
  }
  const ShellHooks& hooks = Hooks();
  if (colour && colour->width >= 640) (*hooks.frame_draws)++;
  if (peek.screen_flags_2d & 4) hud_seen_ = true;
  if (!pre && colour) {
    if (colour->width < 640) {
      off_screen_++;
    } else {
      draws_3d_++;
      (*hooks.frame_3d_draws)++;
      hud_.hud_start = index;
    }
  }
  // 20. Vertex dump: nothing yet.

  // 21. The vertex constants; fixed-function points take c190 and c191.
  float vc[192][4];
  memcpy(vc, state.vs_constant, sizeof vc);
  if (points && !programmable) PointConstants(state, ci.surface_h, max_point_, kt.ratio, &vc[190]);
  // 22-23. Quad snapping and the id view: nothing yet.

  // 24. Uploads: the streams and indices again, and the constants again,
  // when the ring restarted under them.
  bool ok = true;
  VkDeviceSize vc_off = UploadReuse(*this, d.vc, vc, sizeof vc, &ok);
  VkDeviceSize dc_off = UploadReuse(*this, d.dc, &dc, sizeof dc, &ok);
  VkDeviceSize stream_off[16] = {};
  VkDeviceSize index_off = 0;
  for (int attempt = 0; attempt < 2 && ok; attempt++) {
    const uint32_t generation = submits_;
    for (uint32_t i = 0; i < a.binding_count && ok; i++)
      ok = Upload(a.bindings[i].data, std::max<uint32_t>(a.bindings[i].size, 4), 16, &stream_off[i]);
    if (ok && a.index_data) ok = Upload(a.index_data, static_cast<VkDeviceSize>(a.index_count) * (a.index16 ? 2 : 4),
                                        4, &index_off);
    if (submits_ == generation) break;
  }
  if (ok && (d.vc.generation != submits_ || d.dc.generation != submits_)) {
    vc_off = UploadReuse(*this, d.vc, vc, sizeof vc, &ok);
    dc_off = UploadReuse(*this, d.dc, &dc, sizeof dc, &ok);
  }
  if (!ok) return;

  OpenPass(colour, depth);
  d_.vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  Writes w;
  BaseWrites(w);
  w.buffers[0] = {ring_, vc_off, sizeof vc};
  w.buffers[1] = {ring_, dc_off, sizeof dc};
  for (uint32_t i = 0; i < 4; i++) {
    const StageView& s = stages[i];
    VkDescriptorImageInfo& img = w.images[i];
    img.imageView = s.view ? s.view : s.info.kind == 3 ? blank_cube_.view : blank_.view;
    img.imageLayout = s.view ? s.layout : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const SamplerKey skey = StageSamplerKey(state, i, s.shadow && s.view, anisotropy_);
    w.images[4 + i].sampler = StageSampler(*this, d, skey);
  }
  if (!BindDescriptors(10, w.w)) return;

  // 25. Viewport (flipped), scissor and the dynamic state.
  const float iw = static_cast<float>(main->image.width), ih = static_cast<float>(main->image.height);
  const VkViewport viewport = {0, ih, iw, -ih, 0, 1};
  d_.vkCmdSetViewport(cmd_, 0, 1, &viewport);
  const float sx = iw / static_cast<float>(std::max(1u, main->width));
  const float sy = ih / static_cast<float>(std::max(1u, main->height));
  const Viewport& v = state.viewport;
  float x0 = static_cast<float>(v.x) * sx, y0 = static_cast<float>(v.y) * sy;
  float x1 = static_cast<float>(static_cast<uint64_t>(v.x) + v.width) * sx;
  float y1 = static_cast<float>(static_cast<uint64_t>(v.y) + v.height) * sy;
  if (state.scissor_count > 0) {
    const ScissorRect& r = state.scissor[0];
    x0 = std::max(x0, static_cast<float>(r.x1) * sx);
    y0 = std::max(y0, static_cast<float>(r.y1) * sy);
    x1 = std::min(x1, static_cast<float>(r.x2) * sx);
    y1 = std::min(y1, static_cast<float>(r.y2) * sy);
  }
  // The layout's band: a squeezed layer draws nothing outside it.
  if (layout.clip_x) {
    x0 = std::max(x0, std::floor(layout.clip[0] * sx));
    x1 = std::min(x1, std::ceil(layout.clip[1] * sx));
  }
  if (layout.clip_y) {
    y0 = std::max(y0, std::floor(layout.clip[2] * sy));
    y1 = std::min(y1, std::ceil(layout.clip[3] * sy));
  }
  const float l = std::clamp(std::floor(x0), 0.0f, iw), t = std::clamp(std::floor(y0), 0.0f, ih);
  const float r = std::clamp(std::ceil(x1), l, iw), bt = std::clamp(std::ceil(y1), t, ih);
  const VkRect2D scissor = {{static_cast<int32_t>(l), static_cast<int32_t>(t)},
                            {static_cast<uint32_t>(r - l), static_cast<uint32_t>(bt - t)}};
  d_.vkCmdSetScissor(cmd_, 0, 1, &scissor);
  float blend[4];
  const uint32_t bc = state.method[0x34C / 4];
  blend[0] = static_cast<float>((bc >> 16) & 0xFF) / 255.0f;
  blend[1] = static_cast<float>((bc >> 8) & 0xFF) / 255.0f;
  blend[2] = static_cast<float>(bc & 0xFF) / 255.0f;
  blend[3] = static_cast<float>(bc >> 24) / 255.0f;
  d_.vkCmdSetBlendConstants(cmd_, blend);
  d_.vkCmdSetStencilReference(cmd_, VK_STENCIL_FACE_FRONT_AND_BACK, state.method[0x368 / 4] & 0xFF);
  if (pkey.has_depth & 2)
    d_.vkCmdSetDepthBias(cmd_, pull.constant + static_cast<float>(pkey.depth_bias), 0, pull.slope + pkey.slope_bias);
  if (pkey.prim_class == 1 || pkey.fill_mode == 0x1B01) {
    float width = 1;
    if (wide_lines_) width = std::clamp(FloatBits(rs[RS_LINE_WIDTH]) * kt.ratio, 1.0f, std::max(1.0f, max_line_));
    d_.vkCmdSetLineWidth(cmd_, width);
  }

  // 26. Vertex buffers, the visibility query and the draw.
  if (a.binding_count) {
    VkBuffer buffers[16];
    for (uint32_t i = 0; i < a.binding_count; i++) buffers[i] = ring_;
    d_.vkCmdBindVertexBuffers(cmd_, 0, a.binding_count, buffers, stream_off);
  }
  const bool query = vis_on_ && !replay_ && vis_pools_[slot_] && vis_queries_[slot_].size() < VIS_QUERIES;
  if (query) {
    const uint32_t n = static_cast<uint32_t>(vis_queries_[slot_].size());
    vis_queries_[slot_].push_back({vis_test_, static_cast<float>(main->samples) * sx * sy});
    d_.vkCmdBeginQuery(cmd_, vis_pools_[slot_], n,
                       enabled_.occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
  }
  if (a.index_data) {
    d_.vkCmdBindIndexBuffer(cmd_, ring_, index_off, a.index16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    d_.vkCmdDrawIndexed(cmd_, a.index_count, 1, 0, a.vertex_offset, 0);
  } else {
    d_.vkCmdDraw(cmd_, a.draw_count ? a.draw_count : a.vertex_count, 1, 0, 0);
  }
  if (query) d_.vkCmdEndQuery(cmd_, vis_pools_[slot_], static_cast<uint32_t>(vis_queries_[slot_].size() - 1));
  // 27-28. The glow chain step and the traces: nothing yet.
}

}  // namespace gpu::vkb
