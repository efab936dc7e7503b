// Developer diagnostics of the draw path: the debug pixel-shader variants of
// VXM_D3D_PSDEBUG, the logs of selected draws and textures, the draw trace,
// the step and vertex dumps, the bump-map read-back check and the id view.
// None changes the picture except the debug variants and the id view.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>

#include "d3d/front/d3d_front.h"
#include "d3d/vulkan/vulkan_private.h"

namespace gpu::vkb {

// What decides which debug variant a draw gets.
struct PsDebugDraw {
  bool bump0 = false;     // stage 0 is a bump map
  bool texture2 = false;  // stage 2 has a texture
  bool shadow0 = false;   // stage 0 is a shadow map
  bool sprite = false;    // a point-sprite draw
};
// The pixel text of the debug variant `word` for this draw: the normal text
// up to its entry point, then the variant's; the normal text itself when
// the variant does not apply to the draw.
std::string PsDebugText(const std::string& word, const std::string& normal, const PsDebugDraw& draw);

// VXM_D3D_LOGDRAWS, read at the first call: true while logged draws remain
// (each true takes one).
bool TakeDrawLog();
// The draw log's lines of one draw.
struct DrawLogIn {
  uint32_t primitive = 0, count = 0;
  bool pre = false, prog = false;
  uint32_t target_w = 0, target_h = 0;      // the colour target's image
  int32_t scissor[4] = {};                  // as recorded
};
std::string DrawLogText(const State& state, const Assembled& a, const DrawLogIn& in);

// VXM_D3D_STAMP_CHECK (a non-zero integer, read once): textures that the
// dirty stamp calls unchanged are hashed anyway.
bool StampCheckOn();
// One such check: a line when the content changed unseen; the hash to use.
uint64_t StampCheck(uint64_t kept, uint64_t fresh, uint32_t address, uint32_t width, uint32_t height,
                    uint32_t format, uint64_t bytes);
struct StampCounts {
  uint64_t checks = 0, changed = 0;
};
StampCounts StampChecked();

// VXM_D3D_STEP, "frame[,interval]": decimal, frame above 0, interval 0 or
// more (0: no target dumps). `error` holds the reason when it is refused.
struct StepSetting {
  bool ok = false;
  uint32_t frame = 0;
  int32_t interval = 25;
  std::string error;
};
StepSetting ParseStep(const char* text);

// The id view's colour names, by colour number 1 to 24 (index 0 is 1).
extern const char* const ID_COLOURS[24];
// Appends `entry` to a colour's legend text unless the text holds it
// already or would pass 599 characters.
void LegendAdd(std::string& text, const std::string& entry);

// Switches of the draw diagnostics, read at a back end's first draw.
struct DiagSwitches {
  bool sprite_log = false;  // VXM_D3D_SPRITELOG
  bool bump_log = false;    // VXM_D3D_BUMPLOG
  bool psc_log = false;     // VXM_D3D_PSCLOG
  bool mip_log = false;     // VXM_D3D_MIPLOG
  bool ratio_log = false;   // VXM_HUD_RATIO_LOG
  bool trace_pre = false;   // VXM_TRACE_PRE
  std::string texdump;      // VXM_D3D_TEXDUMP
  std::string hud_log;      // VXM_HUD_LOG
  int idview = 0;           // VXM_D3D_IDVIEW
};
DiagSwitches ReadDiagSwitches();

// What the diagnostics keep across draws: logged keys, open dump files, the
// id legend. Lives in the draw path's record.
struct DrawDiag {
  DiagSwitches sw;
  std::unordered_set<uint64_t> sprite_keys, psc_keys, ratio_keys;
  uint32_t bump_draws = 0;
  uint32_t hud_log_frame = 0;  // 0: none pending
  FILE* vertex_file = nullptr;
  uint32_t vertex_frame = 0;  // frame + 1 the file was opened for
  FILE* id_file = nullptr;
  uint32_t id_frame = 0;  // frame + 1 the file was opened for
  uint32_t ids = 0;
  std::string legend[24];
  uint32_t legend_frame = 0;
  uint32_t trace_last_rt = 0;
  uint32_t shadow_dump_frame = 0;  // frame + 1 of the last shadow-map dump
  uint64_t last_bump = 0;  // the texture entry of the last bump map bound
  bool has_last_bump = false;
  DrawDiag() = default;
  DrawDiag(const DrawDiag&) = delete;
  DrawDiag& operator=(const DrawDiag&) = delete;
  ~DrawDiag();
};

// ---- The hooks of Draw's steps (draw_diagnostics.cpp) ------------------------------

// The values of one draw that the later steps' diagnostics read.
struct DiagDraw {
  const State* state = nullptr;
  const Assembled* a = nullptr;
  const Peek* peek = nullptr;
  Target* colour = nullptr;
  Target* depth = nullptr;
  const StageView* stages = nullptr;  // four
  const PipelineKey* key = nullptr;
  const FixedKey* fixed = nullptr;  // fixed-function draws
  uint32_t primitive = 0, count = 0, index = 0;
  bool pre = false, prog = false;
  uint64_t vs_hash = 0, ps_hash = 0;
  float ext0 = 0;  // the layout's x scale
};

// Step 8: VXM_D3D_SPRITELOG, for point-sprite draws.
void SpriteLog(DrawDiag& g, const State& state);
// Step 10: the bump-draw and water-stage lines and the water check, for
// draws whose stage 0 is a bump map.
void BumpDrawDiag(VulkanBackend& b, DrawDiag& g, const State& state, const Target* colour, const StageView* stages);
// Step 18: VXM_D3D_PSCLOG, for draws with a pixel-shader program.
void PsConstantLog(DrawDiag& g, const State& state);
// Step 19: VXM_HUD_LOG and VXM_HUD_RATIO_LOG for a screen-space draw whose
// box the layout measured.
void HudLogs(VulkanBackend& b, DrawDiag& g, const State& state, const Assembled& a, const StageView& stage0);
// Step 20, on the step frame.
void VertexDump(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd);
// Step 23 with the id view on: false ends the draw (capture of a draw that
// is not opaque geometry).
bool IdViewStep(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd, float qsnap[4]);
// Step 28, while a trace runs or on the step frame.
void DrawTraces(VulkanBackend& b, DrawDiag& g, const DiagDraw& dd);

// The texture stage's hooks (rebuilds of ordinary textures).
void MipLog(const TextureDesc& desc, const FormatInfo& info, bool candidate);
// VXM_D3D_TEXDUMP: the first 40 rebuilt textures.
void TextureDumpFirst(VulkanBackend& b, const std::string& folder, const TextureDesc& desc, const FormatInfo& info,
                      const uint8_t* data, const uint8_t* palette);
// One decoded level of a bump map as uploaded: its log line within the
// budget; level 0 kept in the entry for the read-back check.
void BumpUpload(VulkanBackend& b, DrawDiag& g, TextureEntry& e, const TextureDesc& desc, uint32_t level,
                const uint8_t* bytes, size_t size);
// VXM_D3D_BUMPCHECK: level 0 read back from the GPU against the kept copy
// (at most 12 a process). `occasion` names the moment in the line.
void BumpCheck(VulkanBackend& b, TextureEntry& e, const char* occasion);

// The box of the positions over the first `limit` vertices; n = vertices
// in the binding. False without one (the HUD layout's measure).
bool HudBox(const Assembled& a, uint32_t limit, uint32_t* n, float box[4]);

}  // namespace gpu::vkb
