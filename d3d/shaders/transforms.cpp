// Text transforms for draws the console rasterises differently: quad
// snapping, point sizes and the sprite coordinate. Each finds exact marker
// lines of the generators; a missing marker leaves that part as it was.
#include "d3d/shaders/d3d_shaders.h"

namespace gpu {
namespace {

const char* const FOG_MEMBER = "    float fogamt : TEXCOORD4;\n";

void InsertBefore(std::string& text, size_t at, const std::string& block) {
  if (at != std::string::npos) text.insert(at, block);
}

void InsertAfterFirst(std::string& text, const std::string& marker, const std::string& lines) {
  const size_t at = text.find(marker);
  if (at != std::string::npos) text.insert(at + marker.size(), lines);
}

// Each output coordinate moves by its change per pixel times the shift.
std::string MoveCoordinates() {
  std::string out;
  for (int k = 0; k < 4; k++) {
    out += StringPrintf("        oT%d.xy += float2(dot(uvg[%d].xy, dq), dot(uvg[%d].zw, dq));\n", k, k, k);
  }
  return out;
}

}  // namespace

std::string QuadHlsl(std::string text) {
  // After the later half-pixel shift the corner lies on a whole console
  // coordinate.
  InsertBefore(text, text.find("    if (ext.x > 0) p.x = ext.y"),
               "    if (qsnap.x > 0) {\n"
               "        float2 sp = ceil(p.xy - 0.0001) - 0.5;\n"
               "        float2 dq = sp - p.xy;\n" +
                   MoveCoordinates() +
                   "        p.xy = sp;\n"
                   "    }\n");
  // A narrowed or shortened draw snaps again onto the host pixel grid; the
  // shift goes back into the draw's own units for the coordinates.
  InsertBefore(text, text.find("    p.xy += 0.5;\n"),
               "    if (qsnap.x > 0 && (ext.x > 0 || ext.z > 0)) {\n"
               "        float2 sp = ceil((p.xy + 0.5) * surf.w - 0.0001) / surf.w - 0.5;\n"
               "        float2 dq = (sp - p.xy) / float2(ext.x > 0 ? ext.x : 1, ext.z > 0 ? ext.z : 1);\n" +
                   MoveCoordinates() +
                   "        p.xy = sp;\n"
                   "    }\n");
  return text;
}

std::string PointHlsl(std::string text, int mode) {
  InsertAfterFirst(text, FOG_MEMBER,
                   "    [[vk::builtin(\"PointSize\")]] float psize : PSIZE;\n"
                   "    float4 ptc : TEXCOORD5;\n");
  std::string block;
  if (mode == 0) {
    block = "    float psz = oPts.x;\n";
  } else {
    block = "    float psz = c[190].x;\n";
    if (mode == 1) {
      block +=
          "    if (c[190].w != 0) psz *= c[191].w * rsqrt(max(c[191].x + c[191].y * length(vp) + c[191].z * dot(vp, vp), "
          "1e-20));\n";
    }
    block += "    psz = clamp(psz, c[190].y, c[190].z);\n";
  }
  block +=
      "    float2 pc = float2((o.pos.x / o.pos.w + 1) * surf.x * 0.5, (1 - o.pos.y / o.pos.w) * surf.y * 0.5);\n"
      "    o.psize = max(psz * surf.w, 1);\n"
      "    o.ptc = float4(pc * surf.w, o.psize, 0);\n";
  InsertBefore(text, text.rfind("    return o;\n"), block);
  return text;
}

std::string SpriteHlsl(std::string text) {
  InsertAfterFirst(text, FOG_MEMBER, "    float4 ptc : TEXCOORD5;\n");
  static const std::string line = "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = i.tc3;\n";
  const size_t at = text.find(line);
  if (at != std::string::npos) {
    // 0 to 1 across the point, 0.5 at its centre.
    text.replace(at, line.size(),
                 "    float4 spr = float4((i.pos.xy - i.ptc.xy) / i.ptc.z + 0.5, 0, 1);\n"
                 "    float4 tc0 = i.tc0, tc1 = i.tc1, tc2 = i.tc2, tc3 = spr;\n");
  }
  return text;
}

}  // namespace gpu
