// Matrix blends for the in-between pictures: element by element where that is
// safe, else per-row scale, a slerped rotation and the translation, with the
// eye of a view moving along the straight line.
#include <cmath>
#include <cstring>

#include "d3d/front/interp.h"

namespace gpu {

// Written without a branch, so that it vectorises: the 768 constants of a
// draw are blended with it.
void ElementBlend(const float* a, const float* b, float* out, float t, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    const float x = a[k], y = b[k], mid = x + (y - x) * t;
    // Equal inputs take y itself because mid can differ from it: for two equal infinities y - x is
    // NaN. Both values are computed before the choice, which is what keeps the loop free of
    // branches. With a 2, b 6 and t 0.25, mid is 3.
    out[k] = x == y ? y : mid;
  }
}

namespace {

struct Quat {
  double x, y, z, w;
};

// The inverse of the recomposition in BlendMatrix.
Quat ToQuat(const double r[3][3]) {
  // The input must be a pure rotation with determinant +1. The branches look for the largest
  // component, and s is four times that component, so the divisions stay away from zero. A half
  // turn about x has the diagonal 1, -1, -1: the trace is -1, the second branch gives s = 4, x = 1
  // and w = 0, where the first branch would have divided by zero.
  Quat q;
  const double trace = r[0][0] + r[1][1] + r[2][2];
  if (trace > 0) {
    const double s = std::sqrt(trace + 1.0) * 2;
    q.w = 0.25 * s;
    q.x = (r[2][1] - r[1][2]) / s;
    q.y = (r[0][2] - r[2][0]) / s;
    q.z = (r[1][0] - r[0][1]) / s;
  } else if (r[0][0] > r[1][1] && r[0][0] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[0][0] - r[1][1] - r[2][2]) * 2;
    q.w = (r[2][1] - r[1][2]) / s;
    q.x = 0.25 * s;
    q.y = (r[0][1] + r[1][0]) / s;
    q.z = (r[0][2] + r[2][0]) / s;
  } else if (r[1][1] > r[2][2]) {
    const double s = std::sqrt(1.0 + r[1][1] - r[0][0] - r[2][2]) * 2;
    q.w = (r[0][2] - r[2][0]) / s;
    q.x = (r[0][1] + r[1][0]) / s;
    q.y = 0.25 * s;
    q.z = (r[1][2] + r[2][1]) / s;
  } else {
    const double s = std::sqrt(1.0 + r[2][2] - r[0][0] - r[1][1]) * 2;
    q.w = (r[1][0] - r[0][1]) / s;
    q.x = (r[0][2] + r[2][0]) / s;
    q.y = (r[1][2] + r[2][1]) / s;
    q.z = 0.25 * s;
  }
  return q;
}

double Det3(const double r[3][3]) {
  return r[0][0] * (r[1][1] * r[2][2] - r[1][2] * r[2][1]) - r[0][1] * (r[1][0] * r[2][2] - r[1][2] * r[2][0]) +
         r[0][2] * (r[1][0] * r[2][1] - r[1][1] * r[2][0]);
}

}  // namespace

// Mode 0 is the plain element blend. Mode 1 keeps the plain blend for small turns, and mode 2
// rebuilds the translation from the eye at the end. Whatever cannot be split into scale and
// rotation falls back to ElementBlend, in mode 2 without the eye step. In mode 2 `out` must not be
// a or b, as their rows are read again after `out` has been written.
void BlendMatrix(const float* a, const float* b, int mode, float* out, float t) {
  if (mode == 0 || std::memcmp(a, b, 64) == 0) return ElementBlend(a, b, out, t);
  static const int kUpper[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
  if (mode == 1) {
    // With equal upper 3x3 parts only the translation and the last column can differ, so the
    // linear blend is exact enough and keeps the shared elements bit-identical.
    bool same = true;
    for (int k : kUpper) same = same && a[k] == b[k];
    if (same) return ElementBlend(a, b, out, t);
  }
  double sa[3], sb[3], ra[3][3], rb[3][3];
  for (int i = 0; i < 3; ++i) {
    sa[i] = std::sqrt(double(a[i * 4]) * a[i * 4] + double(a[i * 4 + 1]) * a[i * 4 + 1] +
                      double(a[i * 4 + 2]) * a[i * 4 + 2]);
    sb[i] = std::sqrt(double(b[i * 4]) * b[i * 4] + double(b[i * 4 + 1]) * b[i * 4 + 1] +
                      double(b[i * 4 + 2]) * b[i * 4 + 2]);
    // A row this short has no usable direction, and dividing by its length below would blow up.
    if (sa[i] < 1e-6 || sb[i] < 1e-6) return ElementBlend(a, b, out, t);
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      ra[i][j] = a[i * 4 + j] / sa[i];
      rb[i][j] = b[i * 4 + j] / sb[i];
    }
  auto dot = [](const double* x, const double* y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
  // Unit rows whose dot product exceeds 0.01 are more than about 0.6 degrees off a right angle.
  // Such a sheared matrix is no rotation and a quaternion would lose the shear.
  for (auto* r : {ra, rb})
    if (std::fabs(dot(r[0], r[1])) > 0.01 || std::fabs(dot(r[0], r[2])) > 0.01 || std::fabs(dot(r[1], r[2])) > 0.01)
      return ElementBlend(a, b, out, t);
  const double da = Det3(ra), db = Det3(rb);
  // A mirrored and an unmirrored matrix have no rotation between them, so there is nothing to
  // slerp.
  if ((da >= 0) != (db >= 0)) return ElementBlend(a, b, out, t);
  // Both are mirrored here. Negating row 2 together with its scale leaves the product unchanged
  // but makes the determinant positive, as ToQuat needs: row (0, 0, -1) with scale 2 becomes (0,
  // 0, 1) with scale -2.
  if (da < 0) {
    for (int j = 0; j < 3; ++j) {
      ra[2][j] = -ra[2][j];
      rb[2][j] = -rb[2][j];
    }
    sa[2] = -sa[2];
    sb[2] = -sb[2];
  }
  const Quat qa = ToQuat(ra);
  Quat qb = ToQuat(rb);
  double d = qa.x * qb.x + qa.y * qb.y + qa.z * qb.z + qa.w * qb.w;
  // q and -q are the same rotation; flipping one makes the blend take the shorter way round.
  if (d < 0) {
    qb = {-qb.x, -qb.y, -qb.z, -qb.w};
    d = -d;
  }
  // d is the cosine of half the turn, so 0.8660254 stands for a turn of 60 degrees. Below that
  // mode 1 accepts the linear blend, which shortens a row to 0.866 of its length at worst.
  if (mode == 1 && d > 0.8660254) return ElementBlend(a, b, out, t);
  double wa, wb;
  // Near d = 1 sin(theta) goes to zero, and rounding can push d past 1, where acos gives NaN.
  // Linear weights serve here; the normalisation below corrects the length.
  if (d >= 0.9995) {
    wa = 1 - t;
    wb = t;
  } else {
    const double theta = std::acos(d);
    wa = std::sin((1 - t) * theta) / std::sin(theta);
    wb = std::sin(t * theta) / std::sin(theta);
  }
  Quat q = {wa * qa.x + wb * qb.x, wa * qa.y + wb * qb.y, wa * qa.z + wb * qb.z, wa * qa.w + wb * qb.w};
  const double len = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  q = {q.x / len, q.y / len, q.z / len, q.w / len};
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)},
                          {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)},
                          {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)}};
  for (int i = 0; i < 3; ++i) {
    // The scale is blended apart from the rotation, so a turning object keeps its size. For a
    // mirrored pair the negative scale of row 2 puts the mirroring back.
    const double s = sa[i] + (sb[i] - sa[i]) * t;
    for (int j = 0; j < 3; ++j) out[i * 4 + j] = float(m[i][j] * s);
  }
  for (int k : {3, 7, 11, 12, 13, 14, 15}) out[k] = a[k] + (b[k] - a[k]) * t;
  if (mode != 2) return;
  float ea[3], eb[3];
  // If either view cannot be inverted, the linear translation written above stands.
  if (!CameraPosition(a, ea[0], ea[1], ea[2]) || !CameraPosition(b, eb[0], eb[1], eb[2])) return;
  const float e[3] = {ea[0] + (eb[0] - ea[0]) * t, ea[1] + (eb[1] - ea[1]) * t, ea[2] + (eb[2] - ea[2]) * t};
  // The translation is -e R with the blended rows, so it must be computed after them. Blending the
  // translations alone would bend the eye's path while the view turns.
  for (int j = 0; j < 3; ++j) out[12 + j] = -(e[0] * out[j] + e[1] * out[4 + j] + e[2] * out[8 + j]);
}

void MultiplyMatrix(const float* a, const float* b, float* out) {
  float r[16];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      float s = 0;
      for (int k = 0; k < 4; ++k) s += a[i * 4 + k] * b[k * 4 + j];
      // The product is collected in r, so `out` may be the same array as a or b.
      r[i * 4 + j] = s;
    }
  std::memcpy(out, r, sizeof r);
}

bool InvertMatrix(const float* m, float* out) {
  // Gauss-Jordan elimination on m with the identity beside it: once the left half is the identity,
  // the right half is the inverse. `out` is written only on success.
  double w[4][8];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 8; ++j) w[i][j] = j < 4 ? m[i * 4 + j] : (j - 4 == i ? 1.0 : 0.0);
  for (int c = 0; c < 4; ++c) {
    // The largest remaining element of the column becomes the pivot, so a zero on the diagonal
    // does not fail an invertible matrix.
    int pivot = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(w[r][c]) > std::fabs(w[pivot][c])) pivot = r;
    if (std::fabs(w[pivot][c]) < 1e-12) return false;
    if (pivot != c)
      for (int j = 0; j < 8; ++j) std::swap(w[c][j], w[pivot][j]);
    const double p = w[c][c];
    for (int j = 0; j < 8; ++j) w[c][j] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      const double f = w[r][c];
      if (f != 0)
        for (int j = 0; j < 8; ++j) w[r][j] -= f * w[c][j];
    }
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = float(w[i][j + 4]);
  return true;
}

bool CameraPosition(const float* v, float& x, float& y, float& z) {
  // e R = -t: e = -t R^-1, with R^-1 by cofactors.
  const double r[3][3] = {{v[0], v[1], v[2]}, {v[4], v[5], v[6]}, {v[8], v[9], v[10]}};
  const double det = Det3(r);
  // The limit is absolute: a view scaled uniformly by 1e-5 has determinant 1e-15 and is refused.
  // x, y and z then keep their old values.
  if (std::fabs(det) < 1e-12) return false;
  double inv[3][3];
  inv[0][0] = (r[1][1] * r[2][2] - r[1][2] * r[2][1]) / det;
  inv[0][1] = (r[0][2] * r[2][1] - r[0][1] * r[2][2]) / det;
  inv[0][2] = (r[0][1] * r[1][2] - r[0][2] * r[1][1]) / det;
  inv[1][0] = (r[1][2] * r[2][0] - r[1][0] * r[2][2]) / det;
  inv[1][1] = (r[0][0] * r[2][2] - r[0][2] * r[2][0]) / det;
  inv[1][2] = (r[0][2] * r[1][0] - r[0][0] * r[1][2]) / det;
  inv[2][0] = (r[1][0] * r[2][1] - r[1][1] * r[2][0]) / det;
  inv[2][1] = (r[0][1] * r[2][0] - r[0][0] * r[2][1]) / det;
  inv[2][2] = (r[0][0] * r[1][1] - r[0][1] * r[1][0]) / det;
  const double t[3] = {v[12], v[13], v[14]};
  double e[3];
  for (int j = 0; j < 3; ++j) e[j] = -(t[0] * inv[0][j] + t[1] * inv[1][j] + t[2] * inv[2][j]);
  x = float(e[0]);
  y = float(e[1]);
  z = float(e[2]);
  return true;
}

uint64_t CameraKey(const float* view, const float* projection) {
  uint64_t h = kFoldBasis;
  for (const float* m : {view, projection})
    for (int k = 0; k < 16; ++k) {
      // The bits are hashed, not the values, so 0.0 and -0.0 give different keys.
      uint32_t w;
      std::memcpy(&w, &m[k], 4);
      h = Fold(h, w);
    }
  return h;
}

bool ProjectOrigin(const DrawSnapshot& s, float& x, float& y) {
  const float* w = s.world[0];
  const float* v = s.view;
  const float* p = s.projection;
  float c[4];
  for (int j = 0; j < 4; ++j) c[j] = w[12] * v[j] + w[13] * v[4 + j] + w[14] * v[8 + j] + v[12 + j];
  // Written as a negated comparison so that a NaN depth is refused as well as a point behind or
  // close to the eye.
  if (!(c[2] > 0.5f)) return false;
  auto column = [&](int j) { return c[0] * p[j] + c[1] * p[4 + j] + c[2] * p[8 + j] + c[3] * p[12 + j]; };
  const float cw = column(3);
  if (!(cw > 0.01f)) return false;
  x = column(0) / cw;
  y = column(1) / cw;
  // The picture ends at 1 on either side; up to 1.5 also admits origins a little outside it. x and
  // y are already written when this test fails.
  return std::fabs(x) < 1.5f && std::fabs(y) < 1.5f;
}

namespace {
int WorldsInUse(uint8_t b) {
  // The values 1 to 6 give 2, 2, 3, 3, 4, 4 matrices, never more than the four a snapshot holds; 0
  // and anything from 7 up give one.
  if (b == 0 || b >= 7) return 1;
  return b & 1 ? (b + 3) / 2 : b / 2 + 1;
}
}  // namespace

float SnapshotDistance(const DrawSnapshot& a, const DrawSnapshot& b) {
  double sum = 0;
  // Only a decides the kind of comparison, the constants and the number of worlds, so swapping the
  // arguments can change the result. Callers compare draws of one kind for a meaningful score.
  if (a.vs) {
    auto add = [&](size_t c) {
      for (int k = 0; k < 4; ++k) sum += std::fabs(double(a.constants[c][k]) - b.constants[c][k]);
    };
    if (!a.usedConstants) {
      for (size_t c = 0; c < 192; ++c) add(c);
    } else {
      for (size_t c = a.usedConstants->_Find_first(); c < 192; c = a.usedConstants->_Find_next(c)) add(c);
    }
  } else {
    const int n = WorldsInUse(a.blend);
    for (int m = 0; m < n; ++m)
      for (int k = 0; k < 16; ++k) sum += std::fabs(double(a.world[m][k]) - b.world[m][k]);
  }
  // The sum is capped so that the float stays finite and can still be ordered.
  return sum > 3e38 ? 3e38f : float(sum);
}

bool MatricesSimilar(const DrawSnapshot& a, const DrawSnapshot& b) {
  if (a.vs || b.vs) return true;
  const int n = WorldsInUse(a.blend);
  static const int kUpper[9] = {0, 1, 2, 4, 5, 6, 8, 9, 10};
  for (int m = 0; m < n; ++m) {
    const float* x = a.world[m];
    const float* y = b.world[m];
    double na = 0, nb = 0, d = 0;
    for (int k : kUpper) {
      na += double(x[k]) * x[k];
      nb += double(y[k]) * y[k];
      d += double(x[k]) * y[k];
    }
    if (na > 0 && nb > 0) {
      const double limit = std::sqrt(na * nb);
      // d / limit is the cosine between the two 3x3 parts taken as nine numbers, so uniform scale
      // does not matter. For pure rotations 0.9 is reached at a turn of about 32 degrees.
      if (0.9 * limit > d) return false;
      const double dx = x[12] - y[12], dy = x[13] - y[13], dz = x[14] - y[14];
      // A draw that moved less than 0.001 has to agree more closely: 0.95 allows a turn of about
      // 22 degrees.
      if (dx * dx + dy * dy + dz * dz < 1e-6 && 0.95 * limit > d) return false;
    }
  }
  return true;
}

}  // namespace gpu
