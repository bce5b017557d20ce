// The renderer's pure geometry: attitude smoothing, rotations and the model pass's matrices.
// No GL here, so all of it is checked by plain unit tests.
#pragma once

#include <array>
#include <optional>

namespace render {

using Quat = std::array<float, 4>;  // x, y, z, w
using Vec3 = std::array<float, 3>;
using Mat4 = std::array<float, 16>;  // column-major, as glUniformMatrix4fv takes it

inline constexpr Quat kIdentityQuat = {0, 0, 0, 1};

// q scaled to unit length; a zero or non-finite q gives the identity rather than NaNs.
Quat normalize(const Quat& q);

// Moves the stored attitude 30% of the way toward `next` along the shorter arc and stores it.
// Without a stored attitude the normalised `next` is stored as it is.
Quat smooth(std::optional<Quat>& state, const Quat& next);

Mat4 identity();
Mat4 multiply(const Mat4& a, const Mat4& b);
Vec3 transform_point(const Mat4& m, const Vec3& p);
// The rotation of a unit quaternion, right-handed.
Mat4 rotation(const Quat& q);
// Right-handed view matrix looking from `eye` at `target`.
Mat4 look_at(const Vec3& eye, const Vec3& target, const Vec3& up);
// Right-handed perspective projection with depth mapped to -1..1; `fovy` in radians.
Mat4 perspective(float fovy, float aspect, float near, float far);

struct ModelMatrices {
  Mat4 model;
  Mat4 mvp;
};

// The attitude model's rotation about its centre, the default vehicle or the navball's axes.
Mat4 model_rotation(const Quat& attitude, bool navball);
// `model` turns the model about `centre` placed at the origin; `mvp` adds the fixed camera
// of the default model or the navball and a 60 degree square perspective.
ModelMatrices model_matrices(const Quat& attitude, const Vec3& centre, bool navball);

}  // namespace render
