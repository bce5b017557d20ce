// Attitude smoothing, model rotations and the camera matrices, without GL.
#include "render/math.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace render {
namespace {

constexpr float kTolerance = 1e-5f;

void expect_quat(const Quat& actual, const Quat& expected) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(actual[i], expected[i], kTolerance) << "component " << i;
}
void expect_vec(const Vec3& actual, const Vec3& expected, float tolerance = kTolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// A rotation of `degrees` about the unit `axis`.
Quat about(const Vec3& axis, float degrees) {
  float half = degrees * std::numbers::pi_v<float> / 360;
  return {axis[0] * std::sin(half), axis[1] * std::sin(half), axis[2] * std::sin(half),
          std::cos(half)};
}

float angle_degrees(const Quat& q) {
  return 2 * std::acos(std::min(std::abs(q[3]), 1.0f)) * 180 / std::numbers::pi_v<float>;
}

TEST(RenderMath, FirstAttitudeIsStoredNormalisedAndUnsmoothed) {
  std::optional<Quat> state;
  Quat result = smooth(state, {0, 0, 2, 2});
  float s = std::sqrt(0.5f);
  expect_quat(result, {0, 0, s, s});
  ASSERT_TRUE(state);
  expect_quat(*state, {0, 0, s, s});
}

TEST(RenderMath, OppositeQuaternionsLeaveTheAttitudeUnchanged) {
  Quat q = about({0.6f, 0, 0.8f}, 70);
  std::optional<Quat> state;
  smooth(state, q);
  Quat result = smooth(state, {-q[0], -q[1], -q[2], -q[3]});
  expect_quat(result, q);
}

TEST(RenderMath, SmoothingTurnsThirtyPercentOfTheWay) {
  std::optional<Quat> state = kIdentityQuat;
  Quat result = smooth(state, about({0, 0, 1}, 90));
  EXPECT_NEAR(angle_degrees(result), 27, 1e-3);
  EXPECT_NEAR(result[0], 0, kTolerance);
  EXPECT_NEAR(result[1], 0, kTolerance);
  EXPECT_GT(result[2], 0);
  // The shorter arc: the target given with a negative w still turns the same way.
  Quat flipped = about({0, 0, 1}, 90);
  for (float& c : flipped) c = -c;
  std::optional<Quat> other = kIdentityQuat;
  expect_quat(smooth(other, flipped), result);
}

TEST(RenderMath, NearlyEqualAttitudesBlendWithoutDividingByZero) {
  std::optional<Quat> state = about({1, 0, 0}, 10);
  Quat result = smooth(state, about({1, 0, 0}, 10.00001f));
  for (float c : result) EXPECT_TRUE(std::isfinite(c));
  EXPECT_NEAR(angle_degrees(result), 10, 1e-3);
}

TEST(RenderMath, DegenerateQuaternionReadsAsIdentity) {
  expect_quat(normalize({0, 0, 0, 0}), kIdentityQuat);
  expect_quat(normalize({NAN, 0, 0, 1}), kIdentityQuat);
}

TEST(RenderMath, DefaultAndNavballTurnAKnownVectorDifferently) {
  struct Case {
    const char* name;
    Quat attitude;
    bool navball;
    Vec3 x_image;  // where the model's +x ends up
  };
  Quat yaw = about({0, 0, 1}, 90);
  const Case cases[] = {
      {"default identity", kIdentityQuat, false, {0, -1, 0}},
      {"navball identity", kIdentityQuat, true, {0, 1, 0}},
      // Default: R(0, 0, -s, c) turns +x to -y, then the basis maps -y to -x.
      {"default yaw 90", yaw, false, {-1, 0, 0}},
      // Navball: R(0, s, 0, c) turns +x to -z, then the basis maps -z to +x.
      {"navball yaw 90", yaw, true, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_vec(transform_point(model_rotation(c.attitude, c.navball), {1, 0, 0}), c.x_image);
  }
}

TEST(RenderMath, ModelTurnsAboutItsCentre) {
  Vec3 centre = {10, -20, 30};
  Quat attitude = about({0.48f, 0.6f, 0.64f}, 40);
  for (bool navball : {false, true}) {
    ModelMatrices m = model_matrices(attitude, centre, navball);
    expect_vec(transform_point(m.model, centre), {0, 0, 0}, 1e-4f);
    // The centre lands in the middle of the picture.
    Mat4 mvp = m.mvp;
    float w = mvp[3] * centre[0] + mvp[7] * centre[1] + mvp[11] * centre[2] + mvp[15];
    Vec3 clip = transform_point(mvp, centre);
    EXPECT_NEAR(clip[0] / w, 0, 1e-4);
    EXPECT_NEAR(clip[1] / w, 0, 1e-4);
    EXPECT_GT(w, 0);
  }
}

TEST(RenderMath, CameraLooksDownItsNegativeZ) {
  Mat4 view = look_at({0, 500, 0}, {0, 0, 0}, {0, 0, 1});
  expect_vec(transform_point(view, {0, 500, 0}), {0, 0, 0}, 1e-3f);
  expect_vec(transform_point(view, {0, 0, 0}), {0, 0, -500}, 1e-3f);
  // World up (+z) is the picture's up (+y).
  expect_vec(transform_point(view, {0, 0, 1}), {0, 1, -500}, 1e-3f);
}

TEST(RenderMath, PerspectiveMapsNearAndFarToMinusOneAndOne) {
  Mat4 p = perspective(std::numbers::pi_v<float> / 3, 1, 1, 3000);
  auto ndc_depth = [&](float distance) {
    float z = p[10] * -distance + p[14];
    float w = p[11] * -distance;
    return z / w;
  };
  EXPECT_NEAR(ndc_depth(1), -1, 1e-4);
  EXPECT_NEAR(ndc_depth(3000), 1, 1e-4);
  // 60 degrees vertically: a point at 30 degrees above the axis is on the top edge.
  float y = std::tan(std::numbers::pi_v<float> / 6) * 100;
  EXPECT_NEAR(p[5] * y / 100, 1, 1e-4);
}

}  // namespace
}  // namespace render
