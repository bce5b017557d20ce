// Attitude smoothing and the model pass's matrices.
#include "render/math.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace render {
namespace {

// Four-component dot product. For unit quaternions, its absolute value is the cosine of half the
// angle between the rotations.
float dot(const Quat& a, const Quat& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3];
}

Vec3 sub(const Vec3& a, const Vec3& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
float dot3(const Vec3& a, const Vec3& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
// Scales to unit length. look_at uses it for the view direction and the side vector.
Vec3 unit(const Vec3& v) {
  float length = std::sqrt(dot3(v, v));
  return {v[0] / length, v[1] / length, v[2] / length};
}

// A basis change given by the images of +x, +y and +z.
Mat4 basis(const Vec3& x, const Vec3& y, const Vec3& z) {
  // Each run of four values is one column, so x, y and z become columns 0, 1 and 2.
  return {x[0], x[1], x[2], 0, y[0], y[1], y[2], 0, z[0], z[1], z[2], 0, 0, 0, 0, 1};
}

}  // namespace

Quat normalize(const Quat& q) {
  float length = std::sqrt(dot(q, q));
  // `!(length > 0)` is also true for NaN, so a NaN component gives the identity too.
  if (!(length > 0) || !std::isfinite(length)) return kIdentityQuat;
  return {q[0] / length, q[1] / length, q[2] / length, q[3] / length};
}

Quat smooth(std::optional<Quat>& state, const Quat& next) {
  Quat q = normalize(next);
  if (!state) return *(state = q);
  const Quat& p = *state;
  float d = dot(p, q);
  // q and -q are the same rotation. Flipping q so that d is not negative keeps the blend on the
  // shorter arc.
  if (d < 0) {
    q = {-q[0], -q[1], -q[2], -q[3]};
    d = -d;
  }
  Quat result;
  // For nearly equal attitudes, sin(theta) is close to zero. A plain 70/30 blend, normalised
  // below, is used instead of dividing by it.
  if (d > 0.9999999f) {
    for (int i = 0; i < 4; ++i) result[i] = 0.7f * p[i] + 0.3f * q[i];
  } else {
    // Slerp at t = 0.3. From the identity toward (0, 0, 0.7071, 0.7071), a 90° turn about z: d =
    // 0.7071, theta = 0.7854, a = 0.7390, b = 0.3301, result (0, 0, 0.2334, 0.9724), a 27° turn.
    // min keeps acos in its domain.
    float theta = std::acos(std::min(d, 1.0f));
    float a = std::sin(0.7f * theta) / std::sin(theta);
    float b = std::sin(0.3f * theta) / std::sin(theta);
    for (int i = 0; i < 4; ++i) result[i] = p[i] * a + q[i] * b;
  }
  return *(state = normalize(result));
}

Mat4 identity() {
  return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
}

Mat4 multiply(const Mat4& a, const Mat4& b) {
  Mat4 out{};
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row) {
      float sum = 0;
      // a[k*4+row] is row `row`, column k of a in column-major order, so out is a times b.
      for (int k = 0; k < 4; ++k) sum += a[k * 4 + row] * b[column * 4 + k];
      out[column * 4 + row] = sum;
    }
  return out;
}

Vec3 transform_point(const Mat4& m, const Vec3& p) {
  Vec3 out;
  for (int row = 0; row < 3; ++row)
    out[row] = m[row] * p[0] + m[4 + row] * p[1] + m[8 + row] * p[2] + m[12 + row];
  return out;
}

Mat4 rotation(const Quat& q) {
  auto [x, y, z, w] = q;
  return {1 - 2 * (y * y + z * z),
          2 * (x * y + z * w),
          2 * (x * z - y * w),
          0,
          2 * (x * y - z * w),
          1 - 2 * (x * x + z * z),
          2 * (y * z + x * w),
          0,
          2 * (x * z + y * w),
          2 * (y * z - x * w),
          1 - 2 * (x * x + y * y),
          0,
          0,
          0,
          0,
          1};
}

Mat4 look_at(const Vec3& eye, const Vec3& target, const Vec3& up) {
  Vec3 f = unit(sub(target, eye));
  Vec3 s = unit(cross(f, up));
  // Already unit length, since s and f are orthogonal unit vectors.
  Vec3 u = cross(s, f);
  // The rotation's rows are s, u and -f, written column by column. The last column moves eye to
  // the origin.
  return {s[0], u[0], -f[0], 0, s[1],          u[1],          -f[1],        0,
          s[2], u[2], -f[2], 0, -dot3(s, eye), -dot3(u, eye), dot3(f, eye), 1};
}

Mat4 perspective(float fovy, float aspect, float near, float far) {
  float t = std::tan(fovy / 2);
  Mat4 m{};
  m[0] = 1 / (aspect * t);
  m[5] = 1 / t;
  m[10] = -(far + near) / (far - near);
  // Puts -z of eye space into w for the perspective divide.
  m[11] = -1;
  m[14] = -(2 * far * near) / (far - near);
  return m;
}

Mat4 model_rotation(const Quat& attitude, bool navball) {
  auto [x, y, z, w] = attitude;
  // The quaternion's components are reordered, and for the default model negated, before the basis
  // change places the result in the model's axes.
  if (navball) return multiply(basis({0, 1, 0}, {0, 0, -1}, {-1, 0, 0}), rotation({x, z, y, w}));
  return multiply(basis({0, -1, 0}, {1, 0, 0}, {0, 0, 1}), rotation({-y, -x, -z, w}));
}

ModelMatrices model_matrices(const Quat& attitude, const Vec3& centre, bool navball) {
  Mat4 model = model_rotation(attitude, navball);
  Vec3 shift = transform_point(model, centre);
  // model has no translation yet, so shift is the rotated centre. Subtracting it puts the centre
  // at the origin after rotation.
  model[12] = -shift[0];
  model[13] = -shift[1];
  model[14] = -shift[2];
  Vec3 eye = navball ? Vec3{0, 500, 0} : Vec3{0, 500, 1000.0f / 3};
  Mat4 view = look_at(eye, {0, 0, 0}, {0, 0, 1});
  // 60° vertical field of view, square aspect, depth from 1 to 3000.
  Mat4 projection = perspective(std::numbers::pi_v<float> / 3, 1, 1, 3000);
  return {model, multiply(projection, multiply(view, model))};
}

}  // namespace render
