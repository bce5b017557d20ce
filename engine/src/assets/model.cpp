// FBX loading on assimp: meshes flattened to world-space triangles.
#include "assets/model.hpp"

#include <assimp/config.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <assimp/Importer.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "unicode/utf8.hpp"

namespace assets {

namespace {

// The single refusal text for every way a textured mesh can break the rule: a model that is not
// the Navball, a mesh without UVs, or a diffuse texture that is not found among the embedded ones.
constexpr const char* kTextureRule =
    "model texture requires the supplied Navball embedded image and UVs";

// The material's diffuse colour (assimp folds the file's diffuse factor into it); white when
// the material states none.
aiColor3D diffuse_colour(const aiMaterial* material) {
  aiColor3D colour(1, 1, 1);
  if (material->Get(AI_MATKEY_COLOR_DIFFUSE, colour) != AI_SUCCESS) colour = aiColor3D(1, 1, 1);
  return colour;
}

// An assimp embedded texture as RGBA8: compressed content goes through the image codec,
// raw texels are BGRA.
std::expected<Image, std::string> embedded_image(const aiTexture* texture) {
  // A height of zero marks compressed texture data whose byte count is held in mWidth, so a
  // 5000-byte embedded PNG has mWidth 5000 and is handed whole to decode_image, which picks the
  // codec by signature.
  if (texture->mHeight == 0) {
    auto bytes = reinterpret_cast<const uint8_t*>(texture->pcData);
    return decode_image(std::span<const uint8_t>(bytes, texture->mWidth));
  }
  Image image{texture->mWidth, texture->mHeight, {}};
  image.pixels.reserve(size_t{image.width} * image.height * 4);
  // Each aiTexel is reordered from its B, G, R, A fields into R, G, B, A, giving width × height ×
  // 4 bytes in Image's layout.
  for (size_t i = 0; i < size_t{image.width} * image.height; ++i) {
    const aiTexel& t = texture->pcData[i];
    image.pixels.insert(image.pixels.end(), {t.r, t.g, t.b, t.a});
  }
  return image;
}

// Walks the node tree depth first from the root and appends three vertices for each triangle to
// model.vertices; navball and the scale k stay fixed for the whole walk.
struct Loader {
  const aiScene* scene;
  bool navball;
  float k;
  Model model;

  // S: Y-up to Z-up with the scale factor.
  aiVector3D axes(const aiVector3D& v, float factor) const {
    // (x, y, z) becomes (x, -z, y) times factor, so (1, 2, 3) with factor 2 gives (2, -6, 4); the
    // axis swap is a rotation, so triangle winding is unchanged.
    return aiVector3D(factor * v.x, -factor * v.z, factor * v.y);
  }

  void emit(const aiVector3D& p, const aiVector3D& n, const aiColor3D& c, const aiVector3D& uv) {
    // The order here fixes the vertex layout: position, normal, colour, UV.
    model.vertices.insert(model.vertices.end(),
                          {p.x, p.y, p.z, n.x, n.y, n.z, c.r, c.g, c.b, uv.x, uv.y});
  }

  std::expected<void, std::string> mesh(const aiMesh* mesh, const aiMatrix4x4& transform) {
    // Normals use the inverse transpose of the transform so that non-uniform scaling keeps them
    // perpendicular to the surface; their length is restored below.
    aiMatrix3x3 normals(aiMatrix4x4(transform).Inverse().Transpose());
    // An empty mesh adds nothing and needs no material, even on the Navball.
    if (mesh->mNumFaces == 0) return {};
    if (mesh->mMaterialIndex >= scene->mNumMaterials)
      return std::unexpected("FBX face has no material");
    const aiMaterial* material = scene->mMaterials[mesh->mMaterialIndex];
    bool textured = material->GetTextureCount(aiTextureType_DIFFUSE) > 0;
    bool has_uv = mesh->HasTextureCoords(0);
    if (textured) {
      if (!navball || !has_uv) return std::unexpected(kTextureRule);
      aiString file;
      if (material->GetTexture(aiTextureType_DIFFUSE, 0, &file) != AI_SUCCESS)
        return std::unexpected(kTextureRule);
      const aiTexture* texture = scene->GetEmbeddedTexture(file.C_Str());
      if (texture == nullptr || texture->pcData == nullptr) return std::unexpected(kTextureRule);
      // Only the first embedded texture becomes model.texture; later textured meshes must still
      // pass the checks above, but they reuse it.
      if (!model.texture) {
        auto image = embedded_image(texture);
        if (!image) return std::unexpected(image.error());
        model.texture = std::move(*image);
      }
    } else if (navball) {
      return std::unexpected("Navball requires its embedded diffuse texture");
    }
    aiColor3D colour = diffuse_colour(material);
    for (unsigned f = 0; f < mesh->mNumFaces; ++f) {
      const aiFace& face = mesh->mFaces[f];
      // Faces are triangulated by the importer; fans cover any polygon it leaves.
      for (unsigned t = 2; t < face.mNumIndices; ++t) {
        // A fan over corners 0 to 4 gives triangles (0,1,2), (0,2,3) and (0,3,4); a plain triangle
        // gives only (0,1,2).
        for (unsigned corner : {0u, t - 1, t}) {
          unsigned v = face.mIndices[corner];
          aiVector3D position = axes(transform * mesh->mVertices[v], k);
          aiVector3D normal(0, 0, 0);
          if (mesh->mNormals) {
            normal = axes(normals * mesh->mNormals[v], k);
            float length = normal.Length();
            // A zero or non-finite length leaves a zero normal rather than dividing into NaN.
            normal = std::isfinite(length) && length > 0 ? normal / length : aiVector3D(0, 0, 0);
          }
          aiVector3D uv(0, 0, 0);
          if (navball && has_uv) uv = mesh->mTextureCoords[0][v];
          emit(position, normal, colour, uv);
        }
      }
    }
    return {};
  }

  std::expected<void, std::string> node(const aiNode* node, const aiMatrix4x4& parent) {
    // Children get the full world matrix even when the Navball branch below replaces the transform
    // used for this node's own meshes.
    aiMatrix4x4 world = parent * node->mTransformation;
    if (node->mNumMeshes > 0) {
      aiMatrix4x4 transform = world;
      if (navball) {
        // The file's own rotation of the ball is ignored: identity in place of the local one.
        aiVector3D scaling, position;
        aiQuaternion rotation;
        node->mTransformation.Decompose(scaling, rotation, position);
        // The local matrix is split into scale, rotation and translation and rebuilt with an
        // identity rotation, so transforms from parent nodes still apply.
        transform = parent * aiMatrix4x4(scaling, aiQuaternion(), position);
      }
      for (unsigned m = 0; m < node->mNumMeshes; ++m) {
        // A mesh index out of range is skipped, not refused.
        if (node->mMeshes[m] >= scene->mNumMeshes) continue;
        if (auto done = mesh(scene->mMeshes[node->mMeshes[m]], transform); !done) return done;
      }
    }
    for (unsigned c = 0; c < node->mNumChildren; ++c)
      if (auto done = this->node(node->mChildren[c], world); !done) return done;
    return {};
  }
};

}  // namespace

std::expected<Model, std::string> model(const std::filesystem::path& path, bool navball,
                                        float scale) {
  if (!unicode::is_valid(path.native())) return std::unexpected("model path is not UTF-8");
  // A NUL byte would cut the name short and load some other file.
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected("FBX load failed: path contains a NUL byte");
  Assimp::Importer importer;
  // One matrix a node (no pivot helper nodes), and no unit conversion: the axes and scale
  // are applied below.
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_PRESERVE_PIVOTS, false);
  // The scale argument, applied as k in axes, is the only unit change.
  importer.SetPropertyBool(AI_CONFIG_FBX_CONVERT_TO_M, false);
  importer.SetPropertyBool(AI_CONFIG_IMPORT_FBX_EMBEDDED_TEXTURES_LEGACY_NAMING, false);
  const aiScene* scene =
      importer.ReadFile(path.native(), aiProcess_Triangulate | aiProcess_GenNormals);
  if (scene == nullptr || scene->mRootNode == nullptr)
    return std::unexpected(fmt::format("FBX load failed: {}", importer.GetErrorString()));

  Loader loader{scene, navball, scale, {}};
  loader.model.navball = navball;
  if (auto done = loader.node(scene->mRootNode, aiMatrix4x4()); !done)
    return std::unexpected(done.error());

  Model& m = loader.model;
  // A NaN or infinity from any transform refuses the whole model.
  bool finite =
      std::all_of(m.vertices.begin(), m.vertices.end(), [](float v) { return std::isfinite(v); });
  if (m.vertices.empty() || !finite)
    return std::unexpected("FBX contains no usable finite triangles");
  m.triangle_count = m.vertices.size() / (3 * kFloatsPerVertex);
  // The centre is the middle of the bounding box on each axis, so x from -1 to 3 gives 1; a
  // Navball model keeps its default centre.
  if (!navball) {
    std::array<float, 3> lo, hi;
    lo.fill(std::numeric_limits<float>::infinity());
    hi.fill(-std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < m.vertices.size(); i += kFloatsPerVertex)
      for (int a = 0; a < 3; ++a) {
        lo[a] = std::min(lo[a], m.vertices[i + a]);
        hi[a] = std::max(hi[a], m.vertices[i + a]);
      }
    for (int a = 0; a < 3; ++a) m.centre[a] = (lo[a] + hi[a]) / 2;
  }
  return std::move(loader.model);
}

}  // namespace assets
