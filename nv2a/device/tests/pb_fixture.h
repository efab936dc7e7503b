// Helpers of the executor's tests: transformed vertices for the rasteriser.
#pragma once

#include <cstring>

namespace pb_test {

// Position, diffuse, specular, fog, texture coordinates 0 to 3.
using V = float[8][4];

// A vertex at (x, y, z, w) with opaque white diffuse and everything else 0.
inline void vertex(V& v, float px, float py, float z, float w) {
  memset(v, 0, sizeof(V));
  v[0][0] = px;
  v[0][1] = py;
  v[0][2] = z;
  v[0][3] = w;
  for (int c = 0; c < 4; c++) v[1][c] = 1;
}

}  // namespace pb_test
