// Developer diagnostics of the draw path (see diagnostics.h).
#include "d3d/vulkan/diagnostics.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "d3d/vulkan/vulkan_private.h"
#include "runtime/log.h"
#include "d3d/shaders/d3d_shaders.h"

namespace gpu::vkb {

namespace {

// Picks the HLSL statements that PsDebugText wraps in a new main. Null means the word needs a bump
// map on stage 0 and a texture on stage 2 and this draw lacks one of them, so the draw keeps its
// normal shader.
const char* Body(const std::string& word, const PsDebugDraw& draw) {
  const bool bumped = draw.bump0 && draw.texture2;
  if (word == "flat") return "return float4(1, 0, 0, 1);";
  if (word == "bump")
    return bumped ? "float4 t0 = tex0.Sample(smp0, i.tc0.xy / i.tc0.w); return float4(t0.b, t0.g, 0, 1);" : nullptr;
  if (word == "duv") return bumped ? "float2 d = bumpduv0(i.tc0.xy / i.tc0.w); return float4(d * 0.5 + 0.5, 0, 1);" : nullptr;
  if (word == "copy") return bumped ? "return float4(tex2.Sample(smp2, i.tc2.xy + texsize[2].zw).rgb, 1);" : nullptr;
  if (word == "lod")
    return bumped ? "uint w, h, n; tex0.GetDimensions(0, w, h, n); float l = tex0.CalculateLevelOfDetail(smp0, i.tc0.xy "
                    "/ i.tc0.w); return float4(saturate(l / 4), n / 4.0, w / 256.0, 1);"
                  : nullptr;
  if (word == "texel")
    return bumped ? "uint w, h, n; tex0.GetDimensions(0, w, h, n); int2 dim = int2(w, h); int2 p = "
                    "int2(floor(frac(i.tc0.xy / i.tc0.w) * float2(dim))); float2 d = bumptexel0(p, dim, 0); return "
                    "float4(d * 8 + 0.5, 0.5, 1);"
                  : nullptr;
  if (word == "tex") return "return float4(tex0.Sample(smp0, i.tc0.xy).rgb, 1);";
  if (word == "uv") return "return float4(frac(i.tc0.xy), 0, 1);";
  if (word == "shadow" && draw.shadow0)
    return "float2 uv = (i.tc0.xy / i.tc0.w) / texsize[0].xy + texsize[0].zw; float t = shadow0(uv, i.tc0.z / "
           "i.tc0.w, 1, i.pos.xy, texsize[0].xy).x; return float4(i.d0.rgb * t, 1);";
  // Unknown words end here, and so does "shadow" on a draw whose stage 0 is no shadow map: such
  // draws show their plain diffuse colour instead of keeping the normal shader.
  return "return float4(i.d0.rgb, 1);";
}

}  // namespace

std::string PsDebugText(const std::string& word, const std::string& normal, const PsDebugDraw& draw) {
  // Everything before the entry point is kept, because the variant bodies use the textures,
  // samplers and helper functions declared there. Text without this exact signature comes back
  // unchanged.
  const size_t entry = normal.find("float4 main(");
  if (entry == std::string::npos) return normal;
  // Both sprite variants turn the pixel position into 0 to 1 across the sprite. With centre 100
  // and size 40, pixel 110 gives 10 / 40 + 0.5 = 0.75. "spr" sets blue to 1 where a coordinate
  // falls outside that range.
  if (word == "spr" || word == "sprtex") {
    if (!draw.sprite) return normal;
    return normal.substr(0, entry) +
           (word == "spr" ? "float4 main(VOut i) : SV_Target { float2 s = (i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5; "
                            "return float4(saturate(s), s.x < 0 || s.y < 0 || s.x > 1 || s.y > 1 ? 1 : 0, 1); }\n"
                          : "float4 main(VOut i) : SV_Target { float2 s = (i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5; "
                            "float4 t = tex3.SampleLevel(smp3, s, 0); return float4(t.rgb * t.a, 1); }\n");
  }
  const char* body = Body(word, draw);
  if (!body) return normal;
  return normal.substr(0, entry) + "float4 main(VOut i) : SV_Target { " + body + " }\n";
}

bool TakeDrawLog() {
  static std::atomic<long long> left{vxm_env_int("VXM_D3D_LOGDRAWS", 0)};
  long long n = left.load();
  // A failed exchange reloads n, so two threads cannot take the same unit, and the loop stops at
  // zero rather than counting below it. The n that won the exchange is still above zero, which
  // makes the return value true.
  while (n > 0 && !left.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

namespace {
std::atomic<uint64_t> s_stamp_checks{0}, s_stamp_changed{0};
}  // namespace

bool StampCheckOn() {
  static const bool on = vxm_env_int("VXM_D3D_STAMP_CHECK", 0) != 0;
  return on;
}

uint64_t StampCheck(uint64_t kept, uint64_t fresh, uint32_t address, uint32_t width, uint32_t height,
                    uint32_t format, uint64_t bytes) {
  // The increment returns this call's own number, so the periodic summary below comes once per
  // 20000 checks even with several threads calling.
  const uint64_t checks = ++s_stamp_checks;
  if (fresh != kept) {
    s_stamp_changed++;
    vxm_log("[STAMP] changed unseen: %08X %ux%u fmt %02X (%u bytes)\n", address, width, height, format,
            static_cast<uint32_t>(bytes));
  }
  if (checks % 20000 == 0)
    vxm_log("[STAMP] %lu reused, %lu changed unseen\n", static_cast<unsigned long>(checks),
            static_cast<unsigned long>(s_stamp_changed.load()));
  // The fresh hash is returned whether or not it matched, so a caller that stores it reports one
  // unseen change once and not at every later check.
  return fresh;
}

StampCounts StampChecked() { return {s_stamp_checks.load(), s_stamp_changed.load()}; }

namespace {

// A decimal number of at most nine digits at *p; advances past it.
bool Decimal(const char*& p, uint32_t* out) {
  uint32_t v = 0;
  int digits = 0;
  for (; *p >= '0' && *p <= '9'; p++, digits++) {
    // A tenth digit is refused. The largest result, 999999999, therefore fits uint32_t here and
    // also the int32_t cast that ParseStep makes for the interval.
    if (digits == 9) return false;
    v = v * 10 + static_cast<uint32_t>(*p - '0');
  }
  *out = v;
  return digits > 0;
}

}  // namespace

StepSetting ParseStep(const char* text) {
  StepSetting s;
  const char* p = text;
  uint32_t frame = 0, interval = 25;
  // "120" gives frame 120 with interval 25, and "120,0" gives interval 0. "0", an empty text and
  // "120," are refused for want of a valid number, and "120x" because of the character left over.
  bool ok = Decimal(p, &frame) && frame > 0;
  if (ok && *p == ',') {
    p++;
    ok = Decimal(p, &interval);
  }
  if (!ok || *p) {
    s.error = StringPrintf("[D3D] VXM_D3D_STEP \"%s\" is not a frame above 0 with an optional \",interval\": no step "
                           "dump\n",
                           text);
    return s;
  }
  s.ok = true;
  s.frame = frame;
  s.interval = static_cast<int32_t>(interval);
  return s;
}

void VulkanBackend::ReadStep() {
  const char* text = getenv("VXM_D3D_STEP");
  if (!text) return;
  const StepSetting s = ParseStep(text);
  // A refused setting is logged once here and leaves the step frame and interval as they were.
  if (!s.ok) {
    vxm_log("%s", s.error.c_str());
    return;
  }
  step_frame_ = s.frame;
  step_interval_ = s.interval;
}

const char* const ID_COLOURS[24] = {"red",   "red-orange", "orange", "amber",     "yellow", "lime",
                                    "yellow-green", "green", "green2", "spring", "mint",   "teal",
                                    "cyan",  "sky",        "azure",  "blue",      "deep blue", "indigo",
                                    "violet", "purple",    "magenta", "pink",     "rose",   "crimson"};

void LegendAdd(std::string& text, const std::string& entry) {
  if (text.find(entry) != std::string::npos) return;
  // The length counts the "; " separator before anything is appended, so an entry goes in whole or
  // not at all. A text of 590 characters takes an entry of 7 (590 + 2 + 7 = 599) but not one of 8.
  const size_t grown = text.size() + (text.empty() ? 0 : 2) + entry.size();
  if (grown > 599) return;
  if (!text.empty()) text += "; ";
  text += entry;
}

std::string DrawLogText(const State& state, const Assembled& a, const DrawLogIn& in) {
  const Viewport& v = state.viewport;
  std::string out = StringPrintf(
      "[D3D] draw prim %u count %u regs %04X pre %d prog %d buffers %u index %u target %ux%u viewport %u %u %u %u "
      "scissor %d %d %d %d c58 %g %g %g c59 %g %g %g\n",
      in.primitive, in.count, a.input_mask, in.pre ? 1 : 0, in.prog ? 1 : 0, a.binding_count, a.index_count,
      in.target_w, in.target_h, v.x, v.y, v.width, v.height, in.scissor[0], in.scissor[1], in.scissor[2],
      in.scissor[3], state.vs_constant[58][0], state.vs_constant[58][1], state.vs_constant[58][2],
      state.vs_constant[59][0], state.vs_constant[59][1], state.vs_constant[59][2]);
  for (int r = 0; r < 16; r++) {
    if (!(a.input_mask & (1u << r))) continue;
    const Assembled::Attribute& at = a.attributes[r];
    // A binding number of 16 or more has no entry in the array; the attribute is then printed with
    // stride 0 and without values.
    const Assembled::Binding* b = at.binding < 16 ? &a.bindings[at.binding] : nullptr;
    out += StringPrintf("      v%d fmt %u buf %u off %u stride %u:", r, at.format, at.binding, at.offset,
                        b ? b->stride : 0);
    const uint32_t floats = at.format == 2 ? 4 : at.format == 6 ? 3 : at.format == 16 ? 2 : 0;
    // Only the first vertex's values are printed, and only if they lie wholly inside the stream:
    // three floats at offset 12 need 24 bytes. The 4ull makes the sum 64-bit, so a large offset
    // cannot wrap past the test.
    if (b && b->data && floats && at.offset + 4ull * floats <= b->size) {
      for (uint32_t k = 0; k < floats; k++) {
        float f;
        // Copied bytewise because the attribute's offset need not be aligned for a float.
        memcpy(&f, b->data + at.offset + 4 * k, 4);
        out += StringPrintf(" %g", f);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace gpu::vkb

// ---- The end of frame's diagnostics --------------------------------------------------

namespace gpu::vkb {

namespace {

// The file's existence is the whole request. Removing it makes one created file trigger one
// action.
bool TakeFile(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return false;
  remove(path.c_str());
  return true;
}

}  // namespace

void VulkanBackend::TraceRequest() {
  int32_t* request = Hooks().trace_request;
  static const char* file = getenv("VXM_TRACE_FILE");
  if (file && TakeFile(file)) *request = 1;
  // While a trace is running the request is left set, so it starts a new trace at a later call,
  // after the current file has been closed.
  if (!*request || trace_file_) return;
  *request = 0;
  const char* home = getenv("HOME");
  const std::string base = home ? home : ".";
  std::string folder;
  for (int k = 1; k <= 999 && !trace_file_; k++) {
    folder = base + "/vxm-trace-" + std::to_string(k);
    // mkdir fails on a folder that exists, so earlier traces are kept and the first free number is
    // used. A folder whose draws.txt cannot be opened is passed over in the same way.
    if (mkdir(folder.c_str(), 0755) != 0) continue;
    trace_file_ = fopen((folder + "/draws.txt").c_str(), "w");
  }
  trace_dir_ = folder;
  trace_left_ = static_cast<int32_t>(vxm_env_int("VXM_TRACE_FRAMES", 300));
  vxm_log("[TRACE] recording %d frames to %s\n", trace_left_, folder.c_str());
}

void VulkanBackend::FrameTimeHitch() {
  if (hitch_log_ && frame_make_us_ > 2000)
    vxm_log("[HITCH] frame %u: %.1f ms making %u shaders, %u pipelines\n", frame_no_,
            static_cast<double>(frame_make_us_) / 1000.0, frame_modules_, frame_pipelines_);
}

void VulkanBackend::DumpControls() {
  if (dump_dir_.empty()) return;
  if (TakeFile(dump_dir_ + "/step.now")) {
    // Draw compares the frame number for equality, so the dump is set for the coming frame, which
    // it then covers from its first draw.
    step_frame_ = frame_no_ + 1;
    vxm_nv2a_logdraws = 1200;
  }
  if (TakeFile(dump_dir_ + "/burst.now")) {
    static const long long burst = vxm_env_int("VXM_D3D_BURST", 40);
    dump_from_ = frame_no_ + 1;
    dump_count_ = static_cast<uint32_t>(burst);
  }
}

void VulkanBackend::TraceFrameEnd(Target* front) {
  if (!trace_file_) return;
  static const char* nopic = getenv("VXM_TRACE_NOPIC");
  // A picture is taken each frame unless VXM_TRACE_NOPIC is set. With the value "copy" it is still
  // taken up to frame trace_copy_end_.
  const bool picture = !nopic || (strcmp(nopic, "copy") == 0 && trace_copy_end_ >= frame_no_);
  if (picture && front && front->image.image) {
    // Sampled as well: every image gets a view.
    if (!trace_pic_.image)
      MakeImage(trace_pic_, VK_FORMAT_B8G8R8A8_UNORM, 360, 240, 1, 1, false, false,
                VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, 1);
    if (trace_pic_.image) {
      // Vulkan allows neither the blit nor these layout changes inside a rendering pass, so the
      // open one is ended first.
      EndRendering();
      Transition(front->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      Transition(trace_pic_, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      VkImageBlit blit = {};
      blit.srcSubresource = blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
      blit.srcOffsets[1] = {static_cast<int32_t>(front->image.width), static_cast<int32_t>(front->image.height), 1};
      blit.dstOffsets[1] = {360, 240, 1};
      d_.vkCmdBlitImage(cmd_, front->image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, trace_pic_.image,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_LINEAR);
      // The frame dump reads a target: lend it the picture for one call.
      Target lent;
      lent.image = trace_pic_;
      const std::string saved = dump_dir_;
      dump_dir_ = trace_dir_;
      DumpTarget(lent, nullptr);
      dump_dir_ = saved;
      // DumpTarget worked on the lent copy of the image record. Its layout is carried back so that
      // the next frame's Transition starts from the layout the image is really in.
      trace_pic_.layout = lent.image.layout;
    }
  }
  // The test sees the value before the decrement: 300 closes the file at the end of the 300th
  // frame, and a setting of 0 or less closes it after the first.
  if (trace_left_-- <= 1) {
    fclose(trace_file_);
    trace_file_ = nullptr;
    vxm_log("[TRACE] done: %s\n", trace_dir_.c_str());
  }
}

void VulkanBackend::ViewLine() {
  if (!view_flag_) return;
  vxm_log("[VIEW] %u yaw %.2f pitch %.2f\n", frame_no_, view_yaw_, view_pitch_);
  // Draw sets the flag again at a full-size 3D draw, so a frame without one writes no line.
  view_flag_ = false;
}

void VulkanBackend::DiagnosticsClose() {
  if (trace_file_) fclose(trace_file_);
  trace_file_ = nullptr;
  if (dev_) DestroyImage(trace_pic_);
}

}  // namespace gpu::vkb
