// The draw path's adjustments for the game's own effects: the glow chain
// (recognizers, the continuous filter, softening, strength), spark strokes,
// heat haze, half-texel offsets, wide sampling and quad snapping. The pure
// pieces are here so that tests can drive them without a device. Only
// d3d/vulkan/ and its tests include this.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "d3d/vulkan/draw.h"

namespace gpu::vkb {

// ---- Settings ------------------------------------------------------------------

GlowEnv ParseGlowEnv(const char* bloom, const char* quality);
// 0 as drawn, 1 continuous, 2 bright pass reduced and softened, 3 off.
int32_t GlowMode(const GlowEnv& env, int32_t bloom_setting);
// VXM_GLOW_STRENGTH: 0.25 unless wholly a finite number, then 0..1.
float ParseGlowStrength(const char* text);
// VXM_GLOW_SOFTEN: 0..2, unset 0.
int32_t ParseGlowSoften(const char* text);
// VXM_SPARK_WIDTH: above 0 clamped to 0.1..1, anything else 1.
float ParseSparkWidth(const char* text);
// The display aspect of PC setting 7 as these adjustments read it (0 and
// unknown values 4:3).
float SettingAspect(int32_t setting, float aspect_21_9);

// ---- Recognizers ------------------------------------------------------------------

// The two shader fingerprints of the game's glow chain; tests replace them.
struct GlowFingerprints {
  uint64_t bright, blur;
};
extern GlowFingerprints g_glow_fingerprints;
// FNV-1a of the 240-byte definition from the pipeline seed.
uint64_t ShaderFingerprint(const PixelShader& shader);

struct GlowQuery {
  const State* state = nullptr;
  const Assembled* a = nullptr;
  uint32_t count = 0;
  bool chain = false;
  const GlowRecord* records = nullptr;  // stages 0, 1, 2
  uint32_t presents = 0;
  // A colour target with content holds the texture at this data word.
  std::function<bool(uint32_t data)> content;
};
// 0 bright extraction, 1 first blur, 2 second blur, -1 none.
int RecognizeGlowPass(const GlowQuery& q);
// Four screen-space vertices covering 0..w x 0..h within half a pixel.
bool FullTargetQuad(const Assembled& a, uint32_t count, uint32_t w, uint32_t h);
// A plain two-vertex line: positions (x, y, z, w) and colours (r, g, b, a)
// of both ends in out[0..3].
bool ReadLine(const Assembled& a, float out[4][4]);

// The game's glow composite: an additive full-screen quad of a 128 x 128
// render target over a full-size colour target.
struct CompositeIn {
  const State* state = nullptr;
  const Assembled* a = nullptr;
  const PipelineKey* key = nullptr;
  uint32_t count = 0;
  uint32_t width = 0, height = 0;  // the colour target's guest size
  bool programmable = false;
  const StageView* stage0 = nullptr;
};
bool IsGlowComposite(const CompositeIn& in);

// ---- Pass texts ------------------------------------------------------------------------

constexpr uint64_t GLOW_VS = 0x434F4E54474C5653ull;
constexpr uint64_t GLOW_PS_SEED = 0x434F4E54474C5053ull;
constexpr uint64_t SOFTEN_VS = 0x674C4F57534F4656ull;
constexpr uint64_t SOFTEN_PS_SEED = 0x674C4F57534F4650ull;
constexpr uint64_t STRENGTH_XOR = 0x674C4F5753540001ull;
constexpr uint64_t SPARK_XOR = 0x53A4B197E42D061Bull;

std::string GlowVsText();    // position only
std::string SoftenVsText();  // with a texture coordinate
// The working size of a stage of the continuous chain.
void GlowWorkingSize(uint32_t stage, int32_t render_scale, uint32_t& w, uint32_t& h);
// The exact area filter of one stage from a sw x sh source into W x H.
std::string ContinuousGlowText(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H, uint32_t stage, float aspect);
uint64_t ContinuousGlowKey(uint32_t sw, uint32_t sh, uint32_t W, uint32_t H, uint32_t stage, int32_t setting);
// The Gaussian of softening pass `pass` (0 across, 1 down) at level 1..3
// over n texels; `xspan` is (16/9) / aspect.
struct SoftenShape {
  double sigma = 0;
  int radius = 0;
};
SoftenShape SoftenGaussian(uint32_t n, int32_t level, uint32_t pass, double xspan);
std::string SoftenText(uint32_t w, uint32_t h, int32_t level, uint32_t pass, double xspan);
uint64_t SoftenKey(uint32_t w, uint32_t h, int32_t level, uint32_t pass, int32_t setting);
// The composite's text scaled by the strength constant.
std::string StrengthVariant(std::string text);

// ---- Spark strokes -----------------------------------------------------------------------

// The stroke block before the fixed-function shader's "    o.pos = cp;".
std::string InsertSparkBlock(std::string text);
// The game's spark lines: the state side of the test.
bool SparkState(const State& state, uint32_t primitive, uint32_t count);
// The six-vertex stroke of a line (positions and colours from ReadLine)
// into `record` and `out`; false when the line stays a line.
bool SparkStroke(const State& state, const float line[4][4], float aspect_factor, float width,
                 std::vector<uint8_t>& record, Assembled& out);

// ---- Half-texel offsets, wide sampling and quad snapping ---------------------------------------------

// texsize.zw of the stages read from render targets.
void HalfTexel(const StageView stages[4], const DrawSwitches& sw, DrawConstants& dc);

// Taps per side for a target read at `read_scale` into a draw at
// `draw_scale`: 0 when wide sampling does not apply.
float WideTaps(float read_scale, float draw_scale, uint32_t draw_guest_width, uint32_t read_guest_width);

struct QuadSnapIn {
  const State* state = nullptr;
  const Assembled* a = nullptr;
  uint32_t count = 0;
  bool multisampled = false;
  float scale = 1;
};
// qsnap, uvc and uvg of a flat screen-space quad into `dc`.
void SnapQuad(const QuadSnapIn& in, DrawConstants& dc);

// ---- Quick-menu background ------------------------------------------------------------------

struct QuickTriggerIn {
  bool blur_all = false;       // VXM_QUICK_BLUR_ALL
  bool frozen_peek = false;    // the captured quick peek's frozen flag
  bool blurred = false;        // already blurred this frame
  bool screen = false;         // the render target is one of the front history
  uint32_t width = 0;          // its guest width
  uint32_t prev_hud_start = 0;  // the previous frame's HUD start count
  uint32_t drawn = 0;          // this frame's drawn draws so far
  int32_t (*frozen_now)() = nullptr;  // asked last
};
bool QuickTriggerOn(const QuickTriggerIn& in);

}  // namespace gpu::vkb
