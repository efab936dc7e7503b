// Draw: one intercepted draw call with the mirrored state becomes Vulkan
// commands in the current frame slot. The stages run in a fixed order; a
// draw that cannot be made now is left out and counted, never an error.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "d3d/vulkan/adjust.h"
#include "d3d/vulkan/draw.h"
#include "d3d/vulkan/diagnostics.h"
#include "runtime/recomp.h"

namespace gpu::vkb {

namespace {


// The lock is held for the lookup alone, so the answer describes that moment. Draw uses it only to
// decide whether a recipe needs recording, and asks ShaderModule for the module in either case.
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

// Appends the object's raw bytes with no length or type mark. A reader must know the order of the
// fields, and T must be a plain type without pointers.
template <typename T>
void Put(std::vector<uint8_t>& out, const T& v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// An upload of constants that equal the slot's previous ones in the same
// ring generation is the previous one.
VkDeviceSize UploadReuse(VulkanBackend& b, DrawData::Last& last, const void* data, size_t size, bool* ok) {
  // Equal bytes are not enough for reuse: submits_ must also be unchanged, since the old offset
  // means nothing once the ring has restarted. A failed upload leaves the remembered entry alone.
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
  // Read after the upload, because Upload may itself restart the ring and change submits_. A value
  // taken earlier would mark the new offset as belonging to the old generation.
  last.generation = b.submits_;
  return offset;
}

// The bytes the ring must take for the vertex data of a draw, with room for
// the constants and every alignment.
uint64_t VertexBytes(const Assembled& a) {
  // The vertex constants alone take 192 * 16 = 3072 bytes. The fixed part sums to 6384; one
  // 100-byte stream adds 116 and six 16-bit indices add 16, giving 6516.
  uint64_t total = 3072 + 2800 + 2 * 256;
  for (uint32_t i = 0; i < a.binding_count; i++) total += a.bindings[i].size + 16;
  if (a.index_data) total += static_cast<uint64_t>(a.index_count) * (a.index16 ? 2 : 4) + 4;
  return total;
}

}  // namespace

// The record is made at the first call and the switches are read only then, so a later change of
// the environment has no effect until DestroyDraw has removed the record.
DrawData& VulkanBackend::DrawRecord() {
  if (!draw_) {
    draw_ = new DrawData;
    draw_->sw = ReadDrawSwitches();
    draw_->diag.sw = ReadDiagSwitches();
  }
  return *draw_;
}

void VulkanBackend::DestroyDraw() {
  if (!draw_) return;
  // The samplers are Vulkan handles that deleting the record would not release, so they go first,
  // while the map still lists them. Clearing the pointer afterwards makes a second call harmless.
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
  // Reset whether or not it was logged, so the figure in the line is that of one frame and not of
  // the 120 between lines.
  d.sections_pulled = 0;
  if (hitch_log_) {
    // Reading and clearing in one atomic step loses no draw counted in between.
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
  // A snapshot supplied beforehand takes precedence over one captured now. Later steps read only
  // this reference, so the whole draw sees one consistent set of values.
  const Peek& peek = peek_given_ ? peek_ : captured;
  draw_calls_++;

  // 3. Vertex data. A draw whose data could never fit a ring half is left
  // out like one that cannot be assembled.
  Assembled& assembled = d.assembled;
  if (!Assemble(state, primitive, start, count, indices, assembled)) {
    not_assembled_++;
    return;
  }
  // Step 24 restarts its uploads when the ring restarts under them, which can only succeed if the
  // whole draw fits in one half. This test ensures that before any state of the draw is recorded.
  if (VertexBytes(assembled) > RING_HALF) {
    static LogBudget site(8);
    if (site.take())
      vxm_log("[D3D] draw of %u vertices (%llu bytes) is larger than the upload ring: left out\n", count,
              static_cast<unsigned long long>(VertexBytes(assembled)));
    not_assembled_++;
    return;
  }
  // 4. Glow-pass recognition.
  const int32_t glow_mode = GlowModeNow();
  // Cleared for each draw, since step 9 tests it and would otherwise act on the kind found for an
  // earlier draw.
  last_glow_kind_ = -1;
  if (glow_mode >= 2) {
    last_glow_kind_ = RecognizeGlow(state, assembled, count, false);
    // The address is stored without its top bit and stamped with the present count. Step 13 masks
    // the stage 0 address the same way and accepts the record only within the same present.
    if (last_glow_kind_ == 2) final_blur_ = {state.render_target.data & 0x7FFFFFFFu, presents_, 0};
  } else if (glow_mode == 1 && RecognizeGlow(state, assembled, count, true) == 2) {
    glow_targets_.insert(state.render_target.data);
  }

  // 5. Targets: depth only with a depth or stencil test, and only beside a
  // colour target it matches.
  Target* colour = TargetFor(state.render_target, false);
  Target* depth = nullptr;
  if (state.depth_stencil.resource && (rs[RS_Z_ENABLE] || rs[RS_STENCIL_ENABLE])) {
    depth = TargetFor(state.depth_stencil, true);
    // A depth target of another size or sample count is dropped and the draw goes on with colour
    // alone. Without a colour target the depth target stands by itself.
    if (depth && colour &&
        (depth->image.width != colour->image.width || depth->image.height != colour->image.height ||
         depth->samples != colour->samples))
      depth = nullptr;
  }
  if (!colour && !depth) {
    no_target_++;
    return;
  }
  if (glow_mode == 1) ForgetGlowRecords(state.render_target.data);
  if (!recording_) BeginRecording();
  draw_colour_ = colour;
  // 6. Spark strokes: on screens wider than 16:9 the game's sparks become
  // quads of constant screen width.
  const bool spark = SparkDraw(state, primitive, count, colour);
  // From here on the steps use this reference, which is the widened quads for a spark. Only the
  // glow chain in step 27 goes back to the data as first assembled.
  const Assembled& a = spark ? d.spark : assembled;
  // 7. Draws by target.
  if (colour) draws_by_target_[state.render_target.data]++;

  // 8. Vertex shader.
  const bool programmable =
      (state.vertex_shader_handle & 1) && state.vertex_shader && !state.vertex_shader->program.empty();
  // Without a depth test, up to six vertices count as flat, enough for a quad as two separate
  // triangles; seven do not.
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
  vin.spark = spark;
  if (programmable) {
    VertexShader& vsobj = *state.vertex_shader;
    // Zero stands for "not hashed yet", and the result stays in the shader object. Code that
    // changes the program's words must set the hash back to zero, or the old module would be used
    // for the new program.
    if (!vsobj.program_hash) vsobj.program_hash = ProgramHash(vsobj.program);
    vin.program_hash = vsobj.program_hash;
  } else {
    vin.fixed = MakeFixedKey(state);
  }
  const uint64_t vs_hash = VertexHash(vin);
  // The draw's own shaders and pipeline may be left to the worker.
  may_defer_ = async_;
  // The recipe holds neither the point nor the spark flag, so a shader rebuilt from it would lack
  // those edits; such draws record none. The order of the Put calls is the recipe's format and
  // must match whatever reads it.
  if (!points && !spark && !InShaderMap(*this, vs_hash)) {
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
        // The text is generated first and then edited in turn, so each edit works on the output of
        // the one before. Everything that alters it is also part of VertexHashInput; a new edit
        // needs its own field there or two texts would share one hash.
        std::string text = programmable ? VertexProgramHlsl(state.vertex_shader->program, a.input_mask, a.fixups)
                                        : FixedVertexHlsl(a.input_mask, pre, a.fixups, vin.fixed);
        if (spark) text = InsertSparkBlock(text);
        if (flat || (!programmable && pre)) text = QuadHlsl(text);
        // The second argument is 0 for a vertex program, 1 for a fixed-function draw and 2 for a
        // fixed-function draw whose vertices are already transformed.
        if (points) text = PointHlsl(text, programmable ? 0 : 1 + (pre ? 1 : 0));
        DumpShader(sw.shader_dump, "vs", vs_hash, text);
        return text;
      },
      true);

  if (sprite && d.diag.sw.sprite_log) SpriteLog(d.diag, state);

  // 9. Texture stages and the flat-draw filter flags.
  may_defer_ = false;
  StageView stages[4];
  BindStages(*this, d, state, colour, depth, flat, stages);
  if (last_glow_kind_ == 1 && glow_mode == 2 && stages[0].described) {
    may_defer_ = false;
    BrightPassCorrection(stages[0], colour);
  }
  if (sw.split) SplitForTargets(colour, stages);
  float spread[4][4] = {};
  if (!sw.no_wide) WideSampling(colour, stages, spread);
  // 10. Bump-map diagnostics.
  if (d.diag.sw.bump_log || bump_check_) BumpDrawDiag(*this, d.diag, state, colour, stages);

  // 11. Pixel shader.
  bool shadow_stage = false;
  for (const StageView& s : stages) shadow_stage |= s.shadow;
  if (sw.no_shadow && shadow_stage) return;
  may_defer_ = async_;
  TexInfo infos[4];
  for (int i = 0; i < 4; i++) infos[i] = stages[i].info;
  // The key must be complete before it is hashed: the flat flag, the haze change and the sprite
  // change all come first. A change made after PixelHash would give different shaders the same
  // hash.
  PixelKey key = MakePixelKey(state, infos);
  key.flat_draw = flat;
  if (!sw.haze_clamp) HeatHaze(state, stages, key);
  if (sprite && key.program == 0) SpriteKey(state, key);
  uint64_t ps_hash = PixelHash(key, IdViewMode(), IdView(), sprite);
  if (!sw.psdebug.empty()) {
    // Mixing the debug word into the hash keeps a variant from sharing a module with the normal
    // shader. Neither debug variants nor sprites leave a recipe, as the key alone does not
    // describe their edited text.
    ps_hash = Hash(sw.psdebug.data(), sw.psdebug.size(), ps_hash);
  } else if (!sprite && !InShaderMap(*this, ps_hash)) {
    CacheRecipe('P', ps_hash, &key, sizeof key, nullptr);
  }
  const VkShaderModule ps = ShaderModule(
      ps_hash,
      [&]() {
        std::string text = PixelHlsl(key);
        if (sprite) text = SpriteHlsl(text);
        if (!sw.psdebug.empty()) {
          PsDebugDraw debug;
          debug.bump0 = (stages[0].info.flags & 8) != 0;
          debug.texture2 = stages[2].info.kind != 0;
          debug.shadow0 = stages[0].shadow;
          debug.sprite = sprite;
          text = PsDebugText(sw.psdebug, text, debug);
        }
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
  // Image pixels per game pixel: an image 1280 wide for a target 640 wide gives 2. The maximum
  // keeps a zero width from dividing by zero.
  kt.ratio = static_cast<float>(main->image.width) / static_cast<float>(std::max(1u, main->width));
  kt.colour_ratio = colour ? kt.ratio : 1.0f;
  DepthPull pull;
  bool pulled = false;
  PipelineKey pkey = DrawKey(state, a, vs_hash, ps_hash, kt, sw, peek.in_range != 0, shadow_stage,
                             stages[0].shadow, pull, &pulled);
  if (pulled) d.sections_pulled++;
  // A spark is now a filled quad made by the back end, so culling, line fill and depth bias meant
  // for the game's primitive must not reach it. Clearing bit 2 of has_depth also skips the
  // depth-bias command in step 25.
  if (spark) {
    pkey.cull = 0;
    pkey.fill_mode = 0x1B02;
    pkey.depth_bias = 0;
    pkey.slope_bias = 0;
    pkey.has_depth &= ~2u;
    pull = DepthPull{};
  }
  may_defer_ = false;
  // 13. Glow composite: this frame's glow laid over the screen.
  bool composite = false;
  VkShaderModule ps_used = ps;
  if (glow_mode >= 1 && colour) {
    CompositeIn ci;
    ci.state = &state;
    ci.a = &a;
    ci.key = &pkey;
    ci.count = count;
    ci.width = colour->width;
    ci.height = colour->height;
    ci.programmable = programmable;
    ci.stage0 = &stages[0];
    // Mode 1 compares with the last entry of its own chain, the other modes with the blur recorded
    // in step 4. Both the address and the present must match, so a texture left from an earlier
    // frame is not taken for the glow.
    const GlowRecord& r = glow_mode == 1 ? glow_chain_[2] : final_blur_;
    if (IsGlowComposite(ci) && r.presents == presents_ && r.address == (stages[0].desc.data & 0x7FFFFFFFu)) {
      if (glow_mode == 3) {
        static LogBudget site(2);
        if (site.take())
          vxm_log("[GLOW] Off: the glow's %ux%u not added over %ux%u\n", stages[0].desc.width,
                  stages[0].desc.height, colour->width, colour->height);
        return;
      }
      composite = true;
      if (glow_mode == 1 && sw.glow_strength < 1.0f) {
        // The variant needs its own hash, and the pipeline key must carry it before step 14, or
        // the pipeline of the unscaled shader would be found. Deferral is off here, so the module
        // is not left to the worker.
        const uint64_t variant = ps_hash ^ STRENGTH_XOR;
        pkey.ps = variant;
        ps_used = ShaderModule(
            variant,
            [&]() { return StrengthVariant(PixelHlsl(key)); },
            false);
        if (!ps_used) {
          no_pipeline_++;
          return;
        }
      }
    }
  }

  // 14. Pipeline; a pulled draw whose pipeline is not ready goes unpulled.
  may_defer_ = async_;
  VkPipeline pipeline = vs && ps_used ? Pipeline(pkey) : VK_NULL_HANDLE;
  // The pull is optional, so a draw without it is preferred to no draw at all. The plain key then
  // replaces pkey, because step 25 reads has_depth to decide whether this pipeline gets a depth
  // bias.
  if (!pipeline && vs && ps_used && (pkey.has_depth & 2)) {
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
  // 15. Softening of the composite's glow texture.
  VkSampler stage0_sampler = VK_NULL_HANDLE;
  // Done only once a pipeline is in hand, so a draw that is left out costs no softening pass.
  // Stage 0 then reads the softened image, and its sampler is replaced when the descriptors are
  // written.
  if (composite && (sw.glow_soften > 0 || glow_mode == 2)) {
    Target* glow = TextureTarget(stages[0].desc.data);
    if (!glow) Hooks().renderer_fatal("Could not create the glow softening pass.");
    EndRendering();
    SoftenGlow(glow->image, glow_mode == 2 ? 3 : sw.glow_soften);
    stages[0].view = soften_b_.view;
    stages[0].layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    stage0_sampler = glow_sampler_;
  }
  // 16. The quick-menu background, blurred before the HUD is drawn over it.
  if (colour && QuickTrigger(state, *colour)) QuickBeforeHud(*colour);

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
  // Must follow FillConstants, which would otherwise set this slot after it. The same holds for
  // the spread values and the half-texel step below.
  if (composite) dc.bumpmat[3][2] = sw.glow_strength;
  memcpy(dc.spread, spread, sizeof spread);
  HalfTexel(stages, sw, dc);
  if (d.diag.sw.psc_log && state.pixel_shader) PsConstantLog(d.diag, state);

  // 19. 2D and HUD layout of a screen-space draw, then the frame's counts.
  HudLayoutOut layout;
  // Only pretransformed draws into a colour target are laid out. The resulting scale goes into the
  // constants now, before they are uploaded, and the clip band is kept for the scissor.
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
    if (in.has_box && (d.diag.sw.ratio_log || !d.diag.sw.hud_log.empty()))
      HudLogs(*this, d.diag, state, a, stages[0]);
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
      // Each 3D draw overwrites this, so after the last one it holds the index behind which only
      // screen-space draws follow.
      hud_.hud_start = index;
    }
  }
  // The camera of 3D draws into a full-size target, for the end of frame's line.
  static const bool view_log = vxm_env_set("VXM_D3D_VIEWLOG");
  if (view_log && !pre && colour && colour->width >= 640) {
    const float(&view)[4][4] = state.transform[2];
    // 57.2958 turns radians into degrees: equal positive x and z terms give a yaw of 45. The clamp
    // below keeps a value rounded just past 1 from making asin return NaN.
    view_yaw_ = std::atan2(view[0][2], view[2][2]) * 57.2958f;
    view_pitch_ = std::asin(std::clamp(view[1][2], -1.0f, 1.0f)) * 57.2958f;
    view_flag_ = true;
  }
  // 20. Vertex dump. The later diagnostics read the draw's values.
  auto diag_draw = [&] {
    DiagDraw dd;
    dd.state = &state;
    dd.a = &a;
    dd.peek = &peek;
    dd.colour = colour;
    dd.depth = depth;
    dd.stages = stages;
    dd.key = &pkey;
    dd.fixed = programmable ? nullptr : &vin.fixed;
    dd.primitive = primitive;
    dd.count = count;
    dd.index = index;
    dd.pre = pre;
    dd.prog = programmable;
    dd.vs_hash = vs_hash;
    dd.ps_hash = ps_hash;
    dd.ext0 = layout.ext[0];
    return dd;
  };
  const bool step_frame = step_frame_ && frame_no_ == step_frame_;
  if (step_frame) VertexDump(*this, d.diag, diag_draw());

  // 21. The vertex constants; fixed-function points take c190 and c191.
  float vc[192][4];
  // The constants are copied because the point values below overwrite two registers, and the
  // mirrored state must keep what the game wrote.
  memcpy(vc, state.vs_constant, sizeof vc);
  if (points && !programmable) PointConstants(state, ci.surface_h, max_point_, kt.ratio, &vc[190]);
  // 22. Quad snapping of flat screen-space quads.
  if (!sw.no_quadsnap && flat && pre && count == 4) {
    QuadSnapIn qs;
    qs.state = &state;
    qs.a = &a;
    qs.count = count;
    qs.multisampled = main->samples > 1;
    qs.scale = kt.ratio;
    SnapQuad(qs, dc);
  }
  // 23. The id view.
  if (d.diag.sw.idview > 0 && !IdViewStep(*this, d.diag, diag_draw(), dc.qsnap)) return;

  // 24. Uploads: the streams and indices again, and the constants again,
  // when the ring restarted under them.
  bool ok = true;
  VkDeviceSize vc_off = UploadReuse(*this, d.vc, vc, sizeof vc, &ok);
  VkDeviceSize dc_off = UploadReuse(*this, d.dc, &dc, sizeof dc, &ok);
  VkDeviceSize stream_off[16] = {};
  VkDeviceSize index_off = 0;
  // If submits_ moved during the loop, the offsets already taken belong to the old ring
  // generation, so all streams and indices are uploaded once more. The constants went up earlier
  // and are checked after the loop for the same reason.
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

  // The pass is opened after the uploads have settled, since a ring restart between opening and
  // drawing would leave these offsets stale. Nothing below uploads again for this draw.
  OpenPass(colour, depth);
  d_.vkCmdBindPipeline(cmd_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
  Writes w;
  BaseWrites(w);
  w.buffers[0] = {ring_, vc_off, sizeof vc};
  w.buffers[1] = {ring_, dc_off, sizeof dc};
  for (uint32_t i = 0; i < 4; i++) {
    const StageView& s = stages[i];
    VkDescriptorImageInfo& img = w.images[i];
    // The shader may sample a stage that has no texture, so every slot gets a view. Kind 3 needs
    // the cube blank, because the view type has to match what the shader declares.
    img.imageView = s.view ? s.view : s.info.kind == 3 ? blank_cube_.view : blank_.view;
    img.imageLayout = s.view ? s.layout : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const SamplerKey skey = StageSamplerKey(state, i, s.shadow && s.view, anisotropy_);
    w.images[4 + i].sampler = i == 0 && stage0_sampler ? stage0_sampler : StageSampler(*this, d, skey);
  }
  // Ten descriptors: two constant buffers, four images and four samplers, the samplers stored
  // behind the images from index 4.
  if (!BindDescriptors(10, w.w)) return;

  // 25. Viewport (flipped), scissor and the dynamic state.
  const float iw = static_cast<float>(main->image.width), ih = static_cast<float>(main->image.height);
  // The negative height, starting from the bottom edge, flips Vulkan's downward y axis. The
  // viewport spans the whole image; the game's own viewport limits the draw only through the
  // scissor below.
  const VkViewport viewport = {0, ih, iw, -ih, 0, 1};
  d_.vkCmdSetViewport(cmd_, 0, 1, &viewport);
  const float sx = iw / static_cast<float>(std::max(1u, main->width));
  const float sy = ih / static_cast<float>(std::max(1u, main->height));
  const Viewport& v = state.viewport;
  float x0 = static_cast<float>(v.x) * sx, y0 = static_cast<float>(v.y) * sy;
  // The sum is taken in 64 bits because a large width added to x could wrap in 32 and turn the
  // right edge into a small number. At scale 2, x 10 with width 100 covers 20 to 220.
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
  // The left edge is the lower bound for the right one, so an empty intersection gives zero width
  // and not a negative value cast to unsigned: edges 300 and 200 become 300 and 300. Edges 20.4
  // and 99.2 widen to 20 and 100.
  const float r = std::clamp(std::ceil(x1), l, iw), bt = std::clamp(std::ceil(y1), t, ih);
  const VkRect2D scissor = {{static_cast<int32_t>(l), static_cast<int32_t>(t)},
                            {static_cast<uint32_t>(r - l), static_cast<uint32_t>(bt - t)}};
  d_.vkCmdSetScissor(cmd_, 0, 1, &scissor);
  float blend[4];
  // The word is packed as alpha, red, green, blue from the top byte down, while Vulkan wants red
  // first. 0x80FF0000 becomes 1, 0, 0 and about 0.5.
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
    const float game = FloatBits(rs[RS_LINE_WIDTH]);
    const float factor = game > 1.0f ? sw.spark_width : 1.0f;
    // Width 2 at scale 2 with a spark_width of 1.5 gives 6, then limited to the device's maximum.
    // Without the wide-line feature Vulkan accepts only 1.0, so the width stays there.
    if (wide_lines_) width = std::clamp(game * kt.ratio * factor, 1.0f, std::max(1.0f, max_line_));
    d_.vkCmdSetLineWidth(cmd_, width);
  }

  // Asked only now, so draws left out earlier use up none of the log's budget.
  if (TakeDrawLog()) {
    DrawLogIn in;
    in.primitive = primitive;
    in.count = count;
    in.pre = a.pretransformed != 0;
    in.prog = programmable;
    in.target_w = colour ? colour->image.width : 0;
    in.target_h = colour ? colour->image.height : 0;
    const int32_t rect[4] = {scissor.offset.x, scissor.offset.y, static_cast<int32_t>(scissor.extent.width),
                             static_cast<int32_t>(scissor.extent.height)};
    memcpy(in.scissor, rect, sizeof rect);
    vxm_log("%s", DrawLogText(state, a, in).c_str());
  }

  // 26. Vertex buffers, the visibility query and the draw.
  if (a.binding_count) {
    VkBuffer buffers[16];
    for (uint32_t i = 0; i < a.binding_count; i++) buffers[i] = ring_;
    d_.vkCmdBindVertexBuffers(cmd_, 0, a.binding_count, buffers, stream_off);
  }
  const bool query = vis_on_ && !replay_ && vis_pools_[slot_] && vis_queries_[slot_].size() < VIS_QUERIES;
  if (query) {
    // The entry's position in the list is also its query number in the pool, so the two must grow
    // together. The stored factor is samples per game pixel: 4 samples at scale 2 by 2 give 16.
    const uint32_t n = static_cast<uint32_t>(vis_queries_[slot_].size());
    vis_queries_[slot_].push_back({vis_test_, static_cast<float>(main->samples) * sx * sy});
    d_.vkCmdBeginQuery(cmd_, vis_pools_[slot_], n,
                       enabled_.occlusionQueryPrecise ? VK_QUERY_CONTROL_PRECISE_BIT : 0);
  }
  if (a.index_data) {
    d_.vkCmdBindIndexBuffer(cmd_, ring_, index_off, a.index16 ? VK_INDEX_TYPE_UINT16 : VK_INDEX_TYPE_UINT32);
    d_.vkCmdDrawIndexed(cmd_, a.index_count, 1, 0, a.vertex_offset, 0);
  } else {
    // A draw_count of zero means that none was set, and the whole vertex count is drawn.
    d_.vkCmdDraw(cmd_, a.draw_count ? a.draw_count : a.vertex_count, 1, 0, 0);
  }
  if (query) d_.vkCmdEndQuery(cmd_, vis_pools_[slot_], static_cast<uint32_t>(vis_queries_[slot_].size() - 1));
  // 27. The continuous glow chain redoes a recognised stage.
  if (glow_mode == 1 && colour) GlowChainStep(state, assembled, count, *colour, dc);
  // 28. Traces.
  if (trace_file_ || step_frame) DrawTraces(*this, d.diag, diag_draw());
}

}  // namespace gpu::vkb
