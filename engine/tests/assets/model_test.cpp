// FBX loading with the test models that assimp-testmodels installs.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <filesystem>
#include <fstream>

#include <assimp/config.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include "assets/model.hpp"

namespace {

// Directory of the FBX test models; every case below joins a file name onto it.
const std::filesystem::path kDir = "/usr/share/assimp/models/FBX";
// One expected message serves two cases: a non-navball load of a textured file, and a navball
// whose texture is not embedded. Both are compared by exact string equality.
constexpr const char* kTextureRule =
    "model texture requires the supplied Navball embedded image and UVs";

// Running per-axis minimum and maximum of vertex positions. Starting at FLT_MAX and -FLT_MAX means
// an empty model leaves lo above hi.
struct Bounds {
  std::array<float, 3> lo{FLT_MAX, FLT_MAX, FLT_MAX}, hi{-FLT_MAX, -FLT_MAX, -FLT_MAX};
};
// Walks the vertex array one vertex at a time and folds the first three floats, the position, into
// the box.
Bounds bounds(const assets::Model& model) {
  Bounds b;
  for (size_t i = 0; i < model.vertices.size(); i += assets::kFloatsPerVertex)
    for (int a = 0; a < 3; ++a) {
      b.lo[a] = std::min(b.lo[a], model.vertices[i + a]);
      b.hi[a] = std::max(b.hi[a], model.vertices[i + a]);
    }
  return b;
}

// Structural checks shared by the success tests: whole triangles only, a triangle count that
// matches the array, no NaN or infinity anywhere, and unit or zero normals.
void expect_well_formed(const assets::Model& model) {
  ASSERT_EQ(model.vertices.size() % (3 * assets::kFloatsPerVertex), 0u);
  // 33 floats per triangle is three vertices of the 11-float layout the tests index: position at
  // 0-2, normal at 3-5, colour at 6-8 and UV at 9-10.
  EXPECT_EQ(model.triangle_count, model.vertices.size() / 33);
  for (float v : model.vertices) ASSERT_TRUE(std::isfinite(v));
  for (size_t i = 0; i < model.vertices.size(); i += assets::kFloatsPerVertex) {
    float nx = model.vertices[i + 3], ny = model.vertices[i + 4], nz = model.vertices[i + 5];
    float length = std::sqrt(nx * nx + ny * ny + nz * nz);
    // A zero-length normal is accepted alongside unit ones. Any other length more than 1e-3 away
    // from 1 fails and prints the length.
    EXPECT_TRUE(std::abs(length - 1) < 1e-3 || length == 0) << length;
  }
}

// Expected triangle counts are per file after triangulation. The multi-cube files add their extra
// mesh to three 12-triangle cubes.
TEST(AssetsModel, UntexturedModelsLoadAsFiniteTriangles) {
  struct Case {
    const char* file;
    uint64_t triangles;
  } cases[] = {
      {"phong_cube.fbx", 12},
      {"box.fbx", 12},
      {"cubes_with_names.fbx", 12 * 3 + 384},
      {"global_settings.fbx", 1340 + 12},
      {"boxWithCompressedCTypeArray.FBX", 12},
      {"cubes_with_outofrange_float.fbx", 12 * 3 + 384},
  };
  for (const auto& c : cases) {
    // The arguments are path, navball flag and scale. A plain model loaded at scale 1 must carry
    // neither a texture nor the navball marking.
    auto model = assets::model(kDir / c.file, false, 1.0f);
    ASSERT_TRUE(model) << c.file << ": " << model.error();
    EXPECT_EQ(model->triangle_count, c.triangles) << c.file;
    EXPECT_FALSE(model->texture);
    EXPECT_FALSE(model->navball);
    expect_well_formed(*model);
  }
}

// Untextured vertices take the material colour (0.5, 0.25, 0.25) and UV (0, 0). At scale 2 the
// cube spans -1 to 1 on every axis around a centre of 0.
TEST(AssetsModel, CubeCarriesColourAndCentreAndScale) {
  auto model = assets::model(kDir / "phong_cube.fbx", false, 2.0f);
  ASSERT_TRUE(model) << model.error();
  for (size_t i = 0; i < model->vertices.size(); i += assets::kFloatsPerVertex) {
    EXPECT_FLOAT_EQ(model->vertices[i + 6], 0.5f);
    EXPECT_FLOAT_EQ(model->vertices[i + 7], 0.25f);
    EXPECT_FLOAT_EQ(model->vertices[i + 8], 0.25f);
    EXPECT_EQ(model->vertices[i + 9], 0.0f);
    EXPECT_EQ(model->vertices[i + 10], 0.0f);
  }
  auto b = bounds(*model);
  for (int a = 0; a < 3; ++a) {
    EXPECT_NEAR(b.lo[a], -1, 1e-5);
    EXPECT_NEAR(b.hi[a], 1, 1e-5);
    EXPECT_NEAR(model->centre[a], 0, 1e-5);
  }
}

TEST(AssetsModel, OffCentreModelReportsItsBoundingBoxCentre) {
  // Cube3 sits 10 units along the file's Z, which becomes -Y after the Y-up to Z-up map.
  auto model = assets::model(kDir / "cubes_with_names.fbx", false, 1.0f);
  ASSERT_TRUE(model) << model.error();
  // The centre is checked against the midpoint of the scaled bounds, not a fixed value. Positions
  // are not moved to it: the lowest Y stays below -10.
  auto b = bounds(*model);
  for (int a = 0; a < 3; ++a) EXPECT_NEAR(model->centre[a], (b.lo[a] + b.hi[a]) / 2, 1e-4);
  EXPECT_LT(b.lo[1], -10);
  EXPECT_GT(std::abs(model->centre[1]), 1);
}

// A navball load keeps the file's embedded texture as RGBA pixels, reports a zero centre and
// scales the box by k.
TEST(AssetsModel, NavballDecodesItsEmbeddedTexture) {
  const float k = 3;
  auto model = assets::model(kDir / "embedded_ascii/box_embedded_texture_fragmented.fbx", true, k);
  ASSERT_TRUE(model) << model.error();
  EXPECT_TRUE(model->navball);
  EXPECT_EQ(model->triangle_count, 12u);
  expect_well_formed(*model);
  ASSERT_TRUE(model->texture);
  EXPECT_GT(model->texture->width, 0u);
  EXPECT_GT(model->texture->height, 0u);
  // Four bytes per pixel, so a 2x3 image would hold 24 bytes.
  EXPECT_EQ(model->texture->pixels.size(),
            size_t{model->texture->width} * model->texture->height * 4);
  EXPECT_EQ(model->centre, (std::array<float, 3>{0, 0, 0}));
  // The unit box is lifted 0.5 along the file's Y (up): after S it spans z from 0 to k.
  auto b = bounds(*model);
  EXPECT_NEAR(b.lo[2], 0, 1e-4);
  EXPECT_NEAR(b.hi[2], k, 1e-4);
  EXPECT_NEAR(b.lo[0], -k / 2, 1e-4);
  EXPECT_NEAR(b.hi[1], k / 2, 1e-4);
  // At least one vertex must carry a non-zero UV, which shows the texture coordinates were read.
  bool any_uv = false;
  for (size_t i = 0; i < model->vertices.size(); i += assets::kFloatsPerVertex)
    any_uv |= model->vertices[i + 9] != 0 || model->vertices[i + 10] != 0;
  EXPECT_TRUE(any_uv);
  // Every box normal must have one component of magnitude 1, that is, point along an axis. A
  // turned or smoothed normal fails.
  auto normals_axis_aligned = [&](const assets::Model& m) {
    for (size_t i = 0; i < m.vertices.size(); i += assets::kFloatsPerVertex) {
      float big = std::max(
          {std::abs(m.vertices[i + 3]), std::abs(m.vertices[i + 4]), std::abs(m.vertices[i + 5])});
      if (std::abs(big - 1) > 1e-3) return false;
    }
    return true;
  };
  EXPECT_TRUE(normals_axis_aligned(*model));
}

// The fragmented box's node turns it by -90 degrees about X and lifts it by 0.5. The navball
// keeps the lift and the scale but not the turn: each corner is S(scale * v + translation).
// (Kept, the turn would send each corner to a different corner of the same box.)
TEST(AssetsModel, NavballIgnoresTheNodesOwnRotation) {
  const auto path = kDir / "embedded_ascii/box_embedded_texture_fragmented.fbx";
  Assimp::Importer importer;
  // With pivots not preserved, the file's node is read as a single child of the root. Its
  // transform is then decomposed below.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  const aiScene* file = importer.ReadFile(path.string(), aiProcess_Triangulate);
  ASSERT_TRUE(file);
  ASSERT_EQ(file->mRootNode->mNumChildren, 1u);
  const aiNode* node = file->mRootNode->mChildren[0];
  ASSERT_EQ(node->mNumMeshes, 1u);
  aiVector3D scaling, translation;
  aiQuaternion rotation;
  node->mTransformation.Decompose(scaling, rotation, translation);
  // A quaternion with |w| near 1 is the identity. Requiring |w| < 0.99 makes sure the test really
  // exercises a rotated node.
  ASSERT_LT(std::abs(rotation.w), 0.99f) << "the file's node must carry a rotation";
  const aiMesh* mesh = file->mMeshes[node->mMeshes[0]];

  const float k = 2;
  auto model = assets::model(path, true, k);
  ASSERT_TRUE(model) << model.error();
  // Corner by corner, in face order.
  ASSERT_EQ(model->triangle_count, mesh->mNumFaces);
  for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
    ASSERT_EQ(mesh->mFaces[f].mNumIndices, 3u);
    for (unsigned c = 0; c < 3; ++c) {
      aiVector3D p = mesh->mVertices[mesh->mFaces[f].mIndices[c]];
      // Applies the node's scale and translation but not its rotation, as the navball does.
      p = aiVector3D(p.x * scaling.x, p.y * scaling.y, p.z * scaling.z) + translation;
      const float* out = &model->vertices[(f * 3 + c) * assets::kFloatsPerVertex];
      // Y-up file axes map to Z-up output as (x, -z, y) times k. For example, with unit scaling,
      // file corner (0.5, 0.5, -0.5) lifted to (0.5, 1.0, -0.5) must come out at (1, 1, 2) for k =
      // 2.
      EXPECT_NEAR(out[0], k * p.x, 1e-4) << f << "/" << c;
      EXPECT_NEAR(out[1], -k * p.z, 1e-4) << f << "/" << c;
      EXPECT_NEAR(out[2], k * p.y, 1e-4) << f << "/" << c;
    }
  }
}

TEST(AssetsModel, AsciiFbxEmbeddedTextureDecodes) {
  // An ASCII FBX whose embedded image the codec reads decodes to a texture of non-zero width under
  // a navball load.
  auto png = assets::model(kDir / "embedded_ascii/box.FBX", true, 1.0f);
  ASSERT_TRUE(png) << png.error();
  ASSERT_TRUE(png->texture);
  EXPECT_GT(png->texture->width, 0u);
}

TEST(AssetsModel, Errors) {
  // Writes a well-formed FBX holding a single Null model and no mesh, so nothing in it is
  // drawable.
  auto empty_fbx = std::filesystem::temp_directory_path() / "assets_model_no_mesh.fbx";
  std::ofstream(empty_fbx) << R"(; FBX 7.4.0 project file
FBXHeaderExtension:  {
	FBXHeaderVersion: 1003
	FBXVersion: 7400
}
GlobalSettings:  {
	Version: 1000
}
Objects:  {
	Model: 1000, "Model::Empty", "Null" {
		Version: 232
	}
}
Connections:  {
	C: "OO",1000,0
}
)";
  // Each case pins the exact error string for a path, navball flag and scale. Scale FLT_MAX pushes
  // positions past the float range, so no triangle stays finite.
  struct Case {
    std::filesystem::path path;
    bool navball;
    float scale;
    std::string error;
  } cases[] = {
      {empty_fbx, false, 1, "FBX contains no usable finite triangles"},
      {kDir / "embedded_ascii/box_embedded_texture_fragmented.fbx", false, 1, kTextureRule},
      {kDir / "spider.fbx", false, 1, kTextureRule},
      {kDir / "spider.fbx", true, 1, kTextureRule},  // textures are files, not embedded
      {kDir / "phong_cube.fbx", true, 1, "Navball requires its embedded diffuse texture"},
      // An embedded TGA is not an image the codec reads; its message comes through.
      {kDir / "box_orphant_embedded_texture.fbx", true, 1, "unsupported image format"},
      {kDir / "animation_with_skeleton.fbx", false, FLT_MAX,
       "FBX contains no usable finite triangles"},
      {std::string("/tmp/\xff\xfe.fbx"), false, 1, "model path is not UTF-8"},
      {std::string("/usr/share/assimp/models/FBX/box.fbx\0.x", 39), false, 1,
       "FBX load failed: path contains a NUL byte"},
  };
  // The NUL case is built with explicit length 39: the 36-character box.fbx path, one NUL byte and
  // ".x". That way std::string keeps the NUL and the loader refuses the path instead of stopping
  // at the NUL.
  for (const auto& c : cases) {
    auto model = assets::model(c.path, c.navball, c.scale);
    ASSERT_FALSE(model) << c.path;
    EXPECT_EQ(model.error(), c.error) << c.path;
  }
  // For a missing file and for one the importer rejects, only the prefix is fixed. The rest is the
  // importer's own text, which must not be empty.
  for (auto path : {kDir / "missing.fbx", kDir / "transparentTest.fbx"}) {
    auto model = assets::model(path, false, 1);
    ASSERT_FALSE(model);
    EXPECT_TRUE(model.error().starts_with("FBX load failed: ")) << model.error();
    EXPECT_GT(model.error().size(), std::string("FBX load failed: ").size());
  }
  std::filesystem::remove(empty_fbx);
}

}  // namespace
