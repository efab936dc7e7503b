// Direct3D interception and render front end: the frame-reached function and
// (through the DirectSound interception's header) the audio-engine entry
// points the shell uses; the device-state mirror and the guest resource layer
// every Direct3D-level renderer reads guest memory through (texture formats, layout and decoding, vertex declarations and
// assembly, pixel-shader constants).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// The audio-engine entry points the shell calls.
#include "d3d/front/dsound/d3d_dsound.h"

extern "C" {

// Stands in for guest 0x30E060; works on the guest registers like a
// translated function.
void vxm_gpu_frame_reached(void);

}  // extern "C"

namespace gpu {

// ---- Records shared by the three Direct3D libraries ------------------------

// A surface as bound: its header's address (0: none) and the header words at
// binding time, for identification and logs only.
struct Surface {
  uint32_t resource, data, format, size;
};

struct TextureDesc {
  uint32_t data = 0;  // level 0 of face 0, bit 31 set
  uint32_t format = 0;
  uint32_t width = 1, height = 1, depth = 1;
  uint32_t levels = 1;
  uint32_t pitch = 0;  // bytes per texel row of level 0
  bool cube = false;
  bool linear = false;  // plain row order addressed with pitch
};

// Host texel class of a format.
enum FormatKind : uint32_t {
  KIND_COLOR = 0,  // converted to B8G8R8A8
  KIND_BC1 = 1,    // blocks passed through
  KIND_BC2 = 2,
  KIND_BC3 = 3,
  KIND_DEPTH = 4,  // one 32-bit float per texel
  KIND_R16 = 5,
  KIND_UNKNOWN = 6,  // not read by the draw path
};

struct FormatInfo {
  const char* name;
  uint8_t bits;  // per texel; bytes per 4x4 block for block formats
  bool swizzled, compressed, depth;
  uint32_t kind;
};

// Copy of a resource header recorded for replay, with the resource's data
// copied into the batch being replayed (null: none).
struct HeaderCopy {
  uint32_t words[5];  // common, data, lock, format, size
  const uint8_t* data = nullptr;
  uint64_t data_bytes = 0;  // length of the copy behind `data`
};
using HeaderView = std::unordered_map<uint32_t, HeaderCopy>;
// Installed by a replaying thread; the resource readers then read header
// words (and data copies) from it instead of guest memory.
extern thread_local const HeaderView* g_header_view;

struct VertexRegister {
  uint32_t stream = 0xFFFFFFFF;  // 0xFFFFFFFF: not fed
  uint32_t offset = 0;
  uint32_t type = 0;
};

struct VertexShader {
  uint32_t handle = 0;
  std::vector<uint32_t> declaration;  // through the end token
  std::vector<uint32_t> program;
  uint32_t program_type = 0;
  std::array<VertexRegister, 16> registers{};
  std::array<uint32_t, 16> strides{};
  std::vector<std::pair<uint32_t, std::array<float, 4>>> constants;  // number, value
  // The program's hash with bit 0 set, computed by the first draw; 0 before.
  uint64_t program_hash = 0;
};

struct PixelShader {
  uint32_t handle = 0;  // guest address of the game's object
  uint32_t def[60] = {};  // the definition, copied from object + 12
};

// Per texture stage, filled by the draw path.
struct TexInfo {
  uint8_t kind;    // 0 none, 1 2D, 2 volume, 3 cube
  uint8_t linear;  // coordinates in texels
  uint8_t depth;   // 0, 1 (24-bit depth), 2 (16-bit depth)
  uint8_t flags;   // 4 wide taps, 8 bump map, 16 weighted filter
};

struct StreamSource {
  uint32_t buffer, stride;
};
struct Viewport {
  uint32_t x, y, width, height;
  float min_z, max_z;
};
struct ScissorRect {
  uint32_t x1, y1, x2, y2;
};

// The plain part of the state mirror, copied bytewise. Every field is four
// bytes wide (or an array of such), so there is no padding and byte ranges of
// it can be compared.
struct StateFields {
  uint32_t method[2048];  // 3D-class method values by offset / 4
  uint32_t render_state[74];
  uint32_t texture_state[4][32];
  uint32_t texture[4];  // texture header per stage, 0 none
  uint32_t palette[4];
  StreamSource stream[16];
  uint32_t vertex_shader_handle;  // FVF code (bit 0 clear) or shader handle
  float vs_constant[192][4];
  float ps_constant[16][4];
  Viewport viewport;
  Surface render_target;
  Surface depth_stencil;
  uint32_t scissor_count;
  ScissorRect scissor[8];
  float transform[512][4][4];  // 2 view, 3 projection, 16-19 texture, 256-259 world
  float material[17];
  uint8_t light[8][104];
  uint32_t light_enable;
  float screen_offset[2];
  float depth_scale;  // largest value of the depth format
};
static_assert(sizeof(StateFields) % 4 == 0);

// The mirror of the game's device state. Copies share the shader objects.
struct State : StateFields {
  std::shared_ptr<VertexShader> vertex_shader;
  std::shared_ptr<PixelShader> pixel_shader;

  State() { Reset(); }
  // All zero and no shaders, but a 640 x 480 viewport over depth 0..1 and a
  // 24-bit depth scale.
  void Reset();
};

// The vertex and index data of one draw. The caller keeps one record and
// passes it again, so the vectors keep their capacity.
struct Assembled {
  struct Attribute {
    uint8_t format;  // host vertex format code (DXGI numbering)
    uint8_t binding;
    uint16_t offset;
  };
  struct Binding {
    const uint8_t* data;
    uint32_t size, stride;
  };
  std::vector<float> vertices;  // CPU-converted: four floats per fed register
  std::vector<uint32_t> indices;  // generated list
  uint16_t input_mask = 0;
  uint32_t vertex_count = 0;
  uint8_t topology = 2;  // 0 points, 1 lines, 2 triangles
  uint8_t strip = 0;
  uint8_t pretransformed = 0;
  uint64_t fixups = 0;  // four bits per register
  Attribute attributes[16] = {};
  Binding bindings[16] = {};
  uint32_t binding_count = 0;
  const void* index_data = nullptr;
  uint8_t index16 = 0;  // index_data is the game's 16-bit list, else `indices`
  uint32_t index_count = 0;
  uint32_t draw_count = 0;
  int32_t vertex_offset = 0;
  std::vector<uint8_t> staging[16];  // gathered vertices per binding
};

struct AttributeRow {
  uint8_t host_format;  // 0: the GPU cannot fetch it
  uint8_t fixup;
  uint8_t fetch_bytes;
};

// ---- Textures and surfaces ---------------------------------------------------
// Sizes and offsets are 64-bit: a hostile header can describe 2^47 bytes.

const FormatInfo& Format(uint32_t format);
// False (and `desc` untouched) for resource 0, a header outside guest memory
// or one that is not a texture or surface.
bool Describe(uint32_t resource, TextureDesc& desc);
bool DescribeSurface(const Surface& surface, TextureDesc& desc);
uint64_t LevelSize(const TextureDesc& desc, uint32_t level);
uint64_t LevelOffset(const TextureDesc& desc, uint32_t level);
uint64_t FaceSize(const TextureDesc& desc);  // rounded up to 128 bytes
uint64_t TotalSize(const TextureDesc& desc);
uint32_t LinearColorFormat(uint32_t format);
uint32_t LinearDepthFormat(uint32_t format);
// 640 x 480 when the surface cannot be described.
void SurfaceSize(const Surface& surface, uint32_t& width, uint32_t& height);

// Decodes one level of one face into host texels (B, G, R, A bytes; floats
// for depth; blocks as stored). `texture` and `palette` (256 entries or null)
// point into guest memory; false, with a log line, when the level or the
// palette leaves it or the output would be unreasonably large.
bool DecodeLevel(const TextureDesc& desc, uint32_t level, uint32_t face, const uint8_t* texture,
                 const uint8_t* palette, std::vector<uint8_t>& out, uint32_t& pitch);
// The same into memory that `place` gives for the level's byte count; a
// null answer decodes nothing and gives false without a log line.
using LevelPlace = uint8_t* (*)(void* context, uint64_t bytes);
bool DecodeLevelTo(const TextureDesc& desc, uint32_t level, uint32_t face, const uint8_t* texture,
                   const uint8_t* palette, LevelPlace place, void* context, uint32_t& pitch);

// Process-wide write epochs by surface data address (bit 31 set).
void MarkDirty(uint32_t resource);
uint64_t DirtyEpoch(uint32_t data);
// Copies rectangles between two surfaces in guest memory, in their own texel
// order. False, with nothing written, for incompatible formats or ranges that
// leave guest memory.
bool CopySurfaceMemory(const Surface& source, const Surface& dest, uint32_t rect_count, uint32_t rects,
                       uint32_t points);

// ---- Vertex data ---------------------------------------------------------------

void FvfInputs(uint32_t fvf, VertexShader& shader);
void ParseDeclaration(VertexShader& shader);
AttributeRow AttributeFormat(uint32_t type);
uint32_t ResourceDataOf(uint32_t resource);  // 0 when the header cannot be read
// Null when the data does not start inside guest memory.
const uint8_t* ResourceHost(uint32_t resource);
bool Assemble(const State& state, uint32_t primitive, uint32_t start, uint32_t count, const uint16_t* indices,
              Assembled& out);

// ---- Pixel-shader constants ------------------------------------------------------

uint32_t PackColor(const float rgba[4]);  // A8R8G8B8
void ApplyPixelConstants(State& state, uint32_t first, uint32_t count);

}  // namespace gpu

#include "d3d/front/d3d_intercept.h"
