// The GL renderer: creation, the per-frame draw, readback and release.
#include "render/renderer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "render/vendor.hpp"

namespace render {
namespace {

// Draws a quad with no vertex data. gl_VertexID 0 to 3 gives (-1,-1), (1,-1), (-1,1), (1,1): a
// triangle strip covering the viewport, with uv running from 0 to 1 across it.
constexpr std::string_view kQuadVertex =
    "#version 330 core\nout vec2 uv; void main(){vec2 "
    "p=vec2((gl_VertexID&1)*2-1,(gl_VertexID>>1)*2-1);uv=p*.5+.5;gl_Position=vec4(p,0,1);}";
// flip_y mirrors the texture vertically. quad sets it only for the model target.
constexpr std::string_view kQuadFragment =
    "#version 330 core\nin vec2 uv;uniform sampler2D tex;uniform int flip_y;out vec4 color;void "
    "main(){color=texture(tex,vec2(uv.x,flip_y!=0?1.-uv.y:uv.y));}";

// Attribute locations 0 to 3 match the {size, offset} table in build. Normals go through
// mat3(model), the rotation alone, for the hemisphere light.
constexpr std::string_view kModelVertex = R"(#version 330 core
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec3 diffuse;
layout(location = 3) in vec2 texcoord;
uniform mat4 mvp;
uniform mat4 model;
out vec3 n;
out vec3 c;
out vec2 uv;
void main() {
  uv = texcoord;
  n = mat3(model) * normal;
  c = diffuse;
  gl_Position = mvp * vec4(position, 1.0);
}
)";

// Hemisphere light and the ACES fitted tone curve.
constexpr std::string_view kModelFragment = R"(#version 330 core
in vec3 n;
in vec3 c;
in vec2 uv;
uniform sampler2D diffuse_tex;
uniform int textured;
out vec4 color;
vec3 aces(vec3 value) {
  const mat3 input_mat = mat3(.59719, .07600, .02840, .35458, .90834, .13383, .04823, .01566, .83777);
  const mat3 output_mat = mat3(1.60475, -.10208, -.00327, -.53108, 1.10813, -.07276, -.07367, -.00605, 1.07602);
  vec3 v = input_mat * (value * (1.5 / 0.6));
  vec3 a = v * (v + 0.0245786) - 0.000090537;
  vec3 b = v * (0.983729 * v + 0.4329510) + 0.238081;
  return clamp(output_mat * (a / b), 0.0, 1.0);
}
void main() {
  vec3 base = c;
  if (textured != 0) base *= texture(diffuse_tex, vec2(uv.x, 1.0 - uv.y)).rgb;
  vec3 hemi = mix(vec3(83.0, 97.0, 111.0) / 255.0, vec3(245.0, 248.0, 255.0) / 255.0,
                  normalize(n).y * 0.5 + 0.5);
  color = vec4(aces(base * (0.95 + 0.85 * hemi)), 1.0);
}
)";

// Byte distance between vertices. build's attribute offsets of 0, 12, 24 and 36 bytes fall inside
// it.
constexpr GLsizei kStride = static_cast<GLsizei>(assets::kFloatsPerVertex * sizeof(float));

// GL returns signed integers. Object names and enums are read through this as unsigned.
uint32_t get_uint(const GstGLFuncs& gl, GLenum name) {
  GLint value = 0;
  gl.GetIntegerv(name, &value);
  return static_cast<uint32_t>(value);
}

// A null from glGetString becomes an empty string.
std::string gl_string(const GstGLFuncs& gl, GLenum name) {
  auto text = reinterpret_cast<const char*>(gl.GetString(name));
  return text == nullptr ? std::string() : std::string(text);
}

// Rewrites the first "#version 330 core" header (17 characters) to 410. A source without that
// header passes through unchanged. program sends every shader through here.
std::string version_410(std::string_view source) {
  std::string text(source);
  if (auto at = text.find("#version 330 core"); at != std::string::npos)
    text.replace(at, 17, "#version 410 core");
  return text;
}

// The buffer is at least one byte so GL writes into valid storage even when the log is empty. It
// is then cut to the characters written, without the terminator.
std::string shader_log(const GstGLFuncs& gl, GLuint shader) {
  GLint length = 0;
  gl.GetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
  GLsizei written = 0;
  gl.GetShaderInfoLog(shader, static_cast<GLsizei>(log.size()), &written, log.data());
  log.resize(static_cast<size_t>(written));
  return log;
}

// Same as shader_log, but for a program's link log.
std::string program_log(const GstGLFuncs& gl, GLuint program) {
  GLint length = 0;
  gl.GetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
  std::string log(static_cast<size_t>(std::max(length, 1)), '\0');
  GLsizei written = 0;
  gl.GetProgramInfoLog(program, static_cast<GLsizei>(log.size()), &written, log.data());
  log.resize(static_cast<size_t>(written));
  return log;
}

// A location of -1, for a uniform the program lacks or the linker dropped, is skipped rather than
// passed to glUniform.
void set_int(const GstGLFuncs& gl, GLuint program, const char* name, GLint value) {
  if (GLint at = gl.GetUniformLocation(program, name); at >= 0) gl.Uniform1i(at, value);
}

void set_matrix(const GstGLFuncs& gl, GLuint program, const char* name, const Mat4& value) {
  if (GLint at = gl.GetUniformLocation(program, name); at >= 0)
    gl.UniformMatrix4fv(at, 1, GL_FALSE, value.data());
}

void viewport(const GstGLFuncs& gl, const scene::Rect& rect) {
  gl.Viewport(rect.x, rect.y, rect.width, rect.height);
}

// Replaces the whole data store, so a model with any vertex count fits. The buffer stays bound to
// GL_ARRAY_BUFFER. The vertex array's attribute pointers refer to this buffer name, so they stay
// valid.
void upload_vertices(const GstGLFuncs& gl, GLuint buffer, const assets::Model& model) {
  gl.BindBuffer(GL_ARRAY_BUFFER, buffer);
  gl.BufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(model.vertices.size() * sizeof(float)),
                model.vertices.data(), GL_STATIC_DRAW);
}

// Entry points that GStreamer resolves only when the context offers the feature.
std::expected<void, std::string> require_functions(const GstGLFuncs& gl) {
  // The error names the first null entry. Later entries are not checked.
  std::pair<const void*, const char*> needed[] = {
      {reinterpret_cast<const void*>(gl.GenVertexArrays), "glGenVertexArrays"},
      {reinterpret_cast<const void*>(gl.GenQueries), "glGenQueries"},
      {reinterpret_cast<const void*>(gl.BeginQuery), "glBeginQuery"},
      {reinterpret_cast<const void*>(gl.GetQueryObjectui64v), "glGetQueryObjectui64v"},
      {reinterpret_cast<const void*>(gl.GenFramebuffers), "glGenFramebuffers"},
      {reinterpret_cast<const void*>(gl.RenderbufferStorage), "glRenderbufferStorage"},
      {reinterpret_cast<const void*>(gl.CreateProgram), "glCreateProgram"},
  };
  for (auto [function, name] : needed)
    if (function == nullptr)
      return std::unexpected(fmt::format("GL function {} is unavailable", name));
  return {};
}

}  // namespace

// The active unit is read first and then set to unit 0, so the saved 2D texture binding is unit
// 0's, the one restore puts back. Unit 0 is left active.
Bindings Bindings::save(const GstGLFuncs& gl) {
  Bindings saved;
  saved.active_texture = get_uint(gl, GL_ACTIVE_TEXTURE);
  gl.ActiveTexture(GL_TEXTURE0);
  saved.vertex_array = get_uint(gl, GL_VERTEX_ARRAY_BINDING);
  saved.array_buffer = get_uint(gl, GL_ARRAY_BUFFER_BINDING);
  saved.pixel_unpack_buffer = get_uint(gl, GL_PIXEL_UNPACK_BUFFER_BINDING);
  saved.renderbuffer = get_uint(gl, GL_RENDERBUFFER_BINDING);
  saved.texture_2d = get_uint(gl, GL_TEXTURE_BINDING_2D);
  return saved;
}

// Unit 0's texture goes back while unit 0 is active, and only then is the saved active unit
// restored. Framebuffer bindings are not part of this.
void Bindings::restore(const GstGLFuncs& gl) const {
  gl.BindVertexArray(vertex_array);
  gl.BindBuffer(GL_ARRAY_BUFFER, array_buffer);
  gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, pixel_unpack_buffer);
  gl.BindRenderbuffer(GL_RENDERBUFFER, renderbuffer);
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, texture_2d);
  gl.ActiveTexture(active_texture);
}

// Returns the name of a linked program, or the compile or link log. Deleting a shader right after
// attaching it only flags it, and GL frees it with the program, so each failure path deletes just
// the program and any shader not yet attached.
std::expected<uint32_t, std::string> program(const GstGLFuncs& gl, std::string_view vertex,
                                             std::string_view fragment) {
  GLuint id = gl.CreateProgram();
  if (id == 0) return std::unexpected("glCreateProgram returned no program");
  std::pair<GLenum, std::string_view> stages[] = {{GL_VERTEX_SHADER, vertex},
                                                  {GL_FRAGMENT_SHADER, fragment}};
  for (auto [kind, source] : stages) {
    std::string text = version_410(source);
    GLuint shader = gl.CreateShader(kind);
    if (shader == 0) {
      gl.DeleteProgram(id);
      return std::unexpected("glCreateShader returned no shader");
    }
    const GLchar* sources[] = {text.c_str()};
    gl.ShaderSource(shader, 1, sources, nullptr);
    gl.CompileShader(shader);
    GLint compiled = GL_FALSE;
    gl.GetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled != GL_TRUE) {
      std::string log = shader_log(gl, shader);
      gl.DeleteShader(shader);
      gl.DeleteProgram(id);
      return std::unexpected(log);
    }
    gl.AttachShader(id, shader);
    gl.DeleteShader(shader);
  }
  gl.LinkProgram(id);
  GLint linked = GL_FALSE;
  gl.GetProgramiv(id, GL_LINK_STATUS, &linked);
  if (linked != GL_TRUE) {
    std::string log = program_log(gl, id);
    gl.DeleteProgram(id);
    return std::unexpected(log);
  }
  return id;
}

// Leaves the new texture bound to GL_TEXTURE_2D on the active unit. Without pixels, GL allocates
// storage with undefined contents, as a render target needs. With pixels, a 2×3 image needs
// exactly 24 bytes, and any other size is refused before a name is made.
std::expected<uint32_t, std::string> texture(const GstGLFuncs& gl, uint32_t width, uint32_t height,
                                             std::optional<std::span<const uint8_t>> pixels) {
  size_t needed = size_t{width} * height * 4;
  if (pixels && pixels->size() != needed)
    return std::unexpected(fmt::format("RGBA image of {}x{} needs {} bytes, has {}", width, height,
                                       needed, pixels->size()));
  GLuint id = 0;
  gl.GenTextures(1, &id);
  if (id == 0) return std::unexpected("glGenTextures returned no texture");
  gl.BindTexture(GL_TEXTURE_2D, id);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(width),
                static_cast<GLsizei>(height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                pixels ? pixels->data() : nullptr);
  return id;
}

// A model without a texture gets a 1×1 white one, so every draw has a valid texture bound.
std::expected<uint32_t, std::string> mesh_texture(const GstGLFuncs& gl,
                                                  const std::optional<assets::Image>& image) {
  static const assets::Image kWhite{1, 1, {0xFF, 0xFF, 0xFF, 0xFF}};
  const assets::Image& source = image ? *image : kWhite;
  auto id = texture(gl, source.width, source.height, source.pixels);
  if (!id) return id;
  // Redefines level 0 of the texture that texture() left bound, this time as sRGB, so sampling
  // converts its colours to linear before lighting.
  gl.TexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, static_cast<GLsizei>(source.width),
                static_cast<GLsizei>(source.height), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                source.pixels.data());
  return id;
}

// The renderer keeps a reference to the context and makes every GL call through its function
// table.
std::expected<Renderer, std::string> Renderer::create(GstGLContext* context,
                                                      const Prepared& prepared) {
  if (context == nullptr || context->gl_vtable == nullptr)
    return std::unexpected("GL context has no function table");
  if (auto ok = require_functions(*context->gl_vtable); !ok) return std::unexpected(ok.error());
  if (!prepared.model) return std::unexpected("selected native model asset is absent");
  Renderer renderer;
  renderer.context_ = gst::Ref<GstGLContext>::borrow(context);
  renderer.gl_ = context->gl_vtable;
  if (auto ok = renderer.build(prepared); !ok) {
    // A failed creation leaves neither GL objects nor changed bindings behind.
    renderer.release();
    // bindings_ is saved as build's first step, so this puts back the filter's bindings whichever
    // step failed.
    renderer.bindings_.restore(*renderer.gl_);
    return std::unexpected(ok.error());
  }
  return renderer;
}

// Each GL name goes into its GlName as soon as it exists, so release after a failure at any step
// deletes exactly what was made.
std::expected<void, std::string> Renderer::build(const Prepared& prepared) {
  const GstGLFuncs& gl = *gl_;
  bindings_ = Bindings::save(gl);
  // While a pixel unpack buffer is bound, glTexImage2D reads its pixel pointer as an offset into
  // that buffer. The uploads below need none bound, and the restore at the end puts the filter's
  // buffer back.
  gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);

  std::string vendor = gl_string(gl, GL_VENDOR);
  std::string renderer = gl_string(gl, GL_RENDERER);
  std::string version = gl_string(gl, GL_VERSION);
  fmt::print(stderr, "GL vendor={}; renderer={}; version={}\n", vendor, renderer, version);
  // An unsupported vendor stops creation before any shader is compiled.
  if (auto ok = check_vendor(prepared.media_path, vendor, renderer); !ok) return ok;

  auto quad = program(gl, kQuadVertex, kQuadFragment);
  if (!quad) return std::unexpected(quad.error());
  quad_program_ = GlName(*quad);
  auto model = program(gl, kModelVertex, kModelFragment);
  if (!model) return std::unexpected(model.error());
  model_program_ = GlName(*model);

  // The quad's vertex array stays empty: its shader needs no attributes, but a core-profile draw
  // needs some vertex array bound.
  gl.GenVertexArrays(1, quad_vertex_array_.out());
  gl.GenVertexArrays(1, model_vertex_array_.out());
  gl.GenBuffers(1, model_buffer_.out());
  if (!quad_vertex_array_ || !model_vertex_array_ || !model_buffer_)
    return std::unexpected("GL vertex array or buffer creation failed");
  // Bound before the upload so the attribute setup below is recorded in this vertex array,
  // together with model_buffer_.
  gl.BindVertexArray(model_vertex_array_.get());
  upload_vertices(gl, model_buffer_.get(), *prepared.model);
  // {component count, byte offset} per location: position, normal, diffuse colour and texcoord, in
  // 4-byte floats.
  const std::pair<GLint, size_t> attributes[] = {{3, 0}, {3, 12}, {3, 24}, {2, 36}};
  for (GLuint index = 0; index < 4; ++index) {
    auto [size, offset] = attributes[index];
    gl.VertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, kStride,
                           reinterpret_cast<const void*>(offset));
    gl.EnableVertexAttribArray(index);
  }

  auto mesh = mesh_texture(gl, prepared.model->texture);
  if (!mesh) return std::unexpected(mesh.error());
  mesh_texture_ = GlName(*mesh);
  auto logo = texture(gl, prepared.logo.width, prepared.logo.height, prepared.logo.pixels);
  if (!logo) return std::unexpected(logo.error());
  logo_texture_ = GlName(*logo);
  auto text = texture(gl, prepared.text.width, prepared.text.height, prepared.text.pixels);
  if (!text) return std::unexpected(text.error());
  text_texture_ = GlName(*text);
  // The square colour target that the model pass draws into, created without pixels.
  auto target = texture(gl, kModelTargetSize, kModelTargetSize, std::nullopt);
  if (!target) return std::unexpected(target.error());
  model_texture_ = GlName(*target);

  gl.GenFramebuffers(1, model_framebuffer_.out());
  gl.GenFramebuffers(1, copy_framebuffer_.out());
  gl.GenRenderbuffers(1, model_depth_.out());
  if (!model_framebuffer_ || !copy_framebuffer_ || !model_depth_)
    return std::unexpected("GL framebuffer or renderbuffer creation failed");
  // The filter's framebuffer, remembered so it can be rebound after the completeness check.
  uint32_t output = get_uint(gl, GL_FRAMEBUFFER_BINDING);
  gl.BindFramebuffer(GL_FRAMEBUFFER, model_framebuffer_.get());
  gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, model_texture_.get(),
                          0);
  gl.BindRenderbuffer(GL_RENDERBUFFER, model_depth_.get());
  gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, kModelTargetSize, kModelTargetSize);
  gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER,
                             model_depth_.get());
  // Tested while the model framebuffer is bound. The output is rebound before any failure is
  // reported, so the filter's binding ends up unchanged either way.
  bool complete = gl.CheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  gl.BindFramebuffer(GL_FRAMEBUFFER, output);
  if (!complete) return std::unexpected("model framebuffer is incomplete");

  gl.GenQueries(1, timer_query_.out());
  if (!timer_query_) return std::unexpected("GL timer query creation failed");
  // The filter's bindings are put back on success too.
  bindings_.restore(gl);
  fmt::print(stderr, "Native model: {} triangles; static logo/text uploaded once\n",
             prepared.model->triangle_count);

  // GL does not tell which adapter it runs on, so an expected adapter cannot be confirmed.
  if (prepared.expected_adapter) return std::unexpected("GL renderer adapter changed after probe");
  // GL offers no adapter identity, so both adapter fields are null.
  identity_ = {{"adapterId", nullptr},
               {"adapterLuid", nullptr},
               {"vendor", vendor},
               {"renderer", renderer},
               {"version", version}};
  models_ = prepared.models;
  // Sets the per-model draw values. The vertex data is already in model_buffer_.
  use_model(*prepared.model);
  qualification_ = prepared.qualification;
  return {};
}

void Renderer::use_model(const assets::Model& model) {
  // Counts whole vertices only. A mesh of 12 triangles has 36 vertices and 36 × kFloatsPerVertex
  // floats.
  vertex_count_ = static_cast<uint32_t>(model.vertices.size() / assets::kFloatsPerVertex);
  centre_ = model.centre;
  navball_ = model.navball;
  textured_ = model.texture.has_value();
}

// glGetError returns one pending error flag per call. The label names the step that raised it.
std::expected<void, std::string> Renderer::check(const char* label) const {
  if (GLenum error = gl_->GetError(); error != GL_NO_ERROR)
    return std::unexpected(fmt::format("GL {}: 0x{:x}", label, error));
  return {};
}

std::expected<void, std::string> Renderer::switch_model(const std::string& name) {
  const GstGLFuncs& gl = *gl_;
  // A name that maps to a null model counts as missing.
  auto found = models_.find(name);
  if (found == models_.end() || !found->second)
    return std::unexpected("selected native model asset is absent");
  const assets::Model& model = *found->second;
  // The buffer name is unchanged, so the model vertex array needs no new attribute setup.
  upload_vertices(gl, model_buffer_.get(), model);
  gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
  auto mesh = mesh_texture(gl, model.texture);
  if (!mesh) return std::unexpected(mesh.error());
  // The old mesh texture is deleted only after its replacement exists, so a failed upload keeps
  // the old one.
  const GLuint old = mesh_texture_.take();
  gl.DeleteTextures(1, &old);
  mesh_texture_ = GlName(*mesh);
  use_model(model);
  model_name_ = name;
  // Clearing the last render time makes the next compose draw the new model at once. Clearing
  // attitude_ restarts smoothing from the next quaternion.
  last_model_render_.reset();
  attitude_.reset();
  fmt::print(stderr, "Native model selected: {}; triangles={}; embeddedTexture={}\n", name,
             model.triangle_count,
             model.texture ? fmt::format("Some({})", model.texture->width) : "None");
  return {};
}

// Draws into the model target, not the output. The framebuffer, viewport and depth state belong to
// this pass, and compose rebinds the output afterwards.
void Renderer::model_pass(const scene::Scene& scene, const std::optional<overlay::Frame>& frame) {
  const GstGLFuncs& gl = *gl_;
  gl.BindFramebuffer(GL_FRAMEBUFFER, model_framebuffer_.get());
  gl.Viewport(0, 0, kModelTargetSize, kModelTargetSize);
  gl.Disable(GL_BLEND);
  gl.Enable(GL_DEPTH_TEST);
  gl.DepthMask(GL_TRUE);
  // A transparent clear, so blending the target over the picture shows only the model.
  gl.ClearColor(0, 0, 0, 0);
  gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  Quat attitude = kIdentityQuat;
  // The scene's quaternion is smoothed when there is no overlay frame or when the frame carries an
  // attitude. A frame without one holds the last smoothed attitude, or the identity if there is
  // none yet.
  if (!frame || frame->attitude)
    attitude = smooth(attitude_, scene.quaternion);
  else if (attitude_)
    attitude = *attitude_;

  ModelMatrices matrices = model_matrices(attitude, centre_, navball_);
  const GLuint program = model_program_.get();
  gl.UseProgram(program);
  gl.BindVertexArray(model_vertex_array_.get());
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, mesh_texture_.get());
  set_int(gl, program, "diffuse_tex", 0);
  set_int(gl, program, "textured", textured_ ? 1 : 0);
  set_matrix(gl, program, "mvp", matrices.mvp);
  set_matrix(gl, program, "model", matrices.model);
  gl.DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertex_count_));
  // compose compares this time with the model interval to skip model passes between renders.
  last_model_render_ = Clock::now();
}

// The viewport is the rect, so the shader's -1 to 1 quad fills exactly that rect of the bound
// framebuffer.
void Renderer::quad(uint32_t texture, const scene::Rect& rect, bool flip_y) {
  const GstGLFuncs& gl = *gl_;
  viewport(gl, rect);
  gl.UseProgram(quad_program_.get());
  gl.BindVertexArray(quad_vertex_array_.get());
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, texture);
  set_int(gl, quad_program_.get(), "tex", 0);
  set_int(gl, quad_program_.get(), "flip_y", flip_y ? 1 : 0);
  gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// Item textures are rebuilt only when the revision changes, and all the old ones are deleted
// first. If an upload fails, the stored revision stays old, so the next frame rebuilds the whole
// list.
std::expected<void, std::string> Renderer::draw_overlay(const overlay::Frame& frame) {
  const GstGLFuncs& gl = *gl_;
  if (frame.revision != items_revision_) {
    gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
    delete_items();
    for (const overlay::PaintedItem& item : frame.items) {
      if (!item.image) return std::unexpected("overlay item image is missing");
      auto id = texture(gl, item.image->width, item.image->height, item.image->pixels);
      if (!id) return std::unexpected(id.error());
      items_.emplace_back(GlName(*id), item.rect);
      ++item_uploads_;
    }
    items_revision_ = frame.revision;
  }
  // Items are drawn in list order, each over the ones before it.
  for (const auto& [id, rect] : items_) quad(id.get(), rect, false);

  if (frame.logo_rect) {
    // The logo is uploaded again only when its key changes. The old texture is deleted after the
    // new one exists.
    if (frame.logo_key != logo_key_) {
      if (!frame.logo) return std::unexpected("active overlay logo pixels are missing");
      gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
      auto id = texture(gl, frame.logo->width, frame.logo->height, frame.logo->pixels);
      if (!id) return std::unexpected(id.error());
      const GLuint old = logo_texture_.take();
      gl.DeleteTextures(1, &old);
      logo_texture_ = GlName(*id);
      logo_key_ = frame.logo_key;
    }
    quad(logo_texture_.get(), *frame.logo_rect, false);
  }
  // The model target is drawn with flip_y, as in compose's fixed layout.
  if (frame.model_rect) quad(model_texture_.get(), *frame.model_rect, true);
  return {};
}

namespace {

// Puts back, on every way out of a draw, what the filter had bound: the Bindings, the
// draw and read framebuffers, and an open timer query ends.
class DrawScope {
 public:
  // Built right after the output framebuffer is read, so the Bindings it saves are the filter's.
  DrawScope(const GstGLFuncs& gl, uint32_t output)
      : gl_(gl), saved_(Bindings::save(gl)), output_(output) {}
  // Runs on every return from draw, early failures included. An open query is ended first, so no
  // GL_TIME_ELAPSED query is left active.
  ~DrawScope() {
    if (query_open_) gl_.EndQuery(GL_TIME_ELAPSED);
    // GL_FRAMEBUFFER sets the draw and read bindings together, undoing both the model pass and
    // copy_main.
    gl_.BindFramebuffer(GL_FRAMEBUFFER, output_);
    saved_.restore(gl_);
  }
  DrawScope(const DrawScope&) = delete;
  DrawScope& operator=(const DrawScope&) = delete;

  void query_began() { query_open_ = true; }
  // Ends the query ahead of the destructor, which then skips it.
  void end_query() {
    gl_.EndQuery(GL_TIME_ELAPSED);
    query_open_ = false;
  }

 private:
  const GstGLFuncs& gl_;
  Bindings saved_;
  uint32_t output_;
  bool query_open_ = false;
};

}  // namespace

// Adds the previous frame's GPU time. GL_QUERY_RESULT waits if the result is not ready yet.
void Renderer::collect_gpu_time() {
  if (!query_pending_) return;
  GLuint64 elapsed = 0;
  gl_->GetQueryObjectui64v(timer_query_.get(), GL_QUERY_RESULT, &elapsed);
  // Mesa's llvmpipe answers the first query of a context with a time from before it
  // began; no frame takes longer on the GPU than the wall time since its query began.
  const auto since =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - query_began_);
  // A result longer than the wall time since the query began is dropped. For example, a query
  // begun 4 ms ago that reads 9 ms adds nothing.
  if (elapsed <= static_cast<GLuint64>(since.count())) gpu_ns_ += elapsed;
  query_pending_ = false;
}

// A main picture of exactly the output size is copied, not drawn: a framebuffer blit of
// the same size is a plain copy, where a textured quad costs a software rasteriser a
// shader run per pixel.
bool Renderer::copy_main(uint32_t texture, const scene::Scene& scene, uint32_t output) {
  const GstGLFuncs& gl = *gl_;
  // Without these entry points, the caller falls back to drawing a quad.
  if (gl.BlitFramebuffer == nullptr || gl.GetTexLevelParameteriv == nullptr) return false;
  GLint width = 0;
  GLint height = 0;
  gl.ActiveTexture(GL_TEXTURE0);
  gl.BindTexture(GL_TEXTURE_2D, texture);
  gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
  gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
  // Any size mismatch, such as a 1920×1080 texture on a 1280×720 output, falls back to a scaled
  // quad.
  if (width != scene.width || height != scene.height) return false;
  // The texture becomes the read source through copy_framebuffer_. The draw framebuffer stays the
  // output that compose bound.
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, copy_framebuffer_.get());
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  gl.BlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
  // Detached after the copy so copy_framebuffer_ holds no reference to a texture it does not own.
  gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.BindFramebuffer(GL_READ_FRAMEBUFFER, output);
  return true;
}

std::expected<void, std::string> Renderer::draw(uint32_t main_texture, std::span<const Pip> pips,
                                                const scene::Scene& scene,
                                                const std::optional<overlay::Frame>& frame) {
  const GstGLFuncs& gl = *gl_;
  // The whole callback is timed from here, including the late query read and any model switch.
  Clock::time_point start = Clock::now();
  // An error left by earlier GL work fails the frame before anything is drawn.
  if (auto ok = check("entry"); !ok) return ok;
  const uint32_t output = get_uint(gl, GL_FRAMEBUFFER_BINDING);
  DrawScope scope(gl, output);
  // The previous frame's query is read only now, a frame late, when its result is ready
  // and reading it no longer waits for the rasteriser.
  collect_gpu_time();

  // A model switch happens only while the overlay shows the model and names a different one.
  if (frame && frame->model_rect && frame->model_name != model_name_)
    if (auto ok = switch_model(frame->model_name); !ok) return ok;

  // Begun after any switch, so uploading a new model does not count as GPU draw time.
  gl.BeginQuery(GL_TIME_ELAPSED, timer_query_.get());
  if (auto ok = check("timer begin"); !ok) return ok;
  query_began_ = Clock::now();
  scope.query_began();
  // On failure, query_pending_ stays false, so the next draw reads no result for this frame.
  if (auto ok = compose(main_texture, pips, scene, frame, start, output); !ok) {
    scope.end_query();
    gl.GetError();  // the failure is reported as it is; no GL error is left behind
    return ok;
  }

  // Resets state the filter's Bindings do not cover: blending off, no vertex array or program, and
  // a viewport covering the whole output.
  gl.Disable(GL_BLEND);
  gl.BindVertexArray(0);
  gl.UseProgram(0);
  gl.Viewport(0, 0, scene.width, scene.height);
  scope.end_query();
  // collect_gpu_time reads this result at the start of the next draw.
  query_pending_ = true;
  cpu_ns_ += static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count());
  ++frames_;

  // Only the 30th frame is read back, while the output is still bound for reading.
  if (qualification_ && frames_ == 30) {
    Clock::time_point taken = Clock::now();
    auto pixels = capture_pixels(scene.width, scene.height);
    if (!pixels) return std::unexpected(pixels.error());
    readback_ = std::move(*pixels);
    readback_ns_ = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - taken).count());
  }
  return {};
}

std::expected<void, std::string> Renderer::compose(uint32_t main_texture, std::span<const Pip> pips,
                                                   const scene::Scene& scene,
                                                   const std::optional<overlay::Frame>& frame,
                                                   Clock::time_point start, uint32_t output) {
  const GstGLFuncs& gl = *gl_;
  // Scissor and face culling could hide parts of the quads or the model, so both are off for every
  // frame.
  gl.Disable(GL_SCISSOR_TEST);
  gl.Disable(GL_CULL_FACE);

  const bool shows_model = !frame || frame->model_rect.has_value();
  // The model is rendered again at most once per interval, and its texture is reused in between.
  // With 200 ms and frames 33 ms apart, every 7th frame renders it: 7 × 33 = 231 reaches 200,
  // while 6 × 33 = 198 does not.
  auto interval = frame ? frame->model_interval_ms : std::chrono::milliseconds(200);
  if (shows_model && (!last_model_render_ || start - *last_model_render_ >= interval)) {
    model_pass(scene, frame);
    if (auto ok = check("model"); !ok) return ok;
  }

  // Back on the output for the opaque main picture and PiPs, with depth test and blending off.
  gl.BindFramebuffer(GL_FRAMEBUFFER, output);
  gl.Disable(GL_DEPTH_TEST);
  gl.Disable(GL_BLEND);
  if (scene.main_visible) {
    if (main_texture == 0) return std::unexpected("missing main GL texture");
    if (!copy_main(main_texture, scene, output))
      quad(main_texture, {0, 0, scene.width, scene.height}, false);
  } else {
    // A hidden main picture leaves opaque black under the PiPs and the overlay.
    gl.ClearColor(0, 0, 0, 1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
  }
  if (auto ok = check("main quad"); !ok) return ok;
  // PiPs draw in span order over the main picture. Each draw is checked so the error names the
  // step that failed.
  for (const Pip& pip : pips) {
    if (pip.texture == 0) return std::unexpected("missing PiP GL texture");
    quad(pip.texture, pip.rect, false);
    if (auto ok = check("PiP quad"); !ok) return ok;
  }

  // From here on, the alpha of overlay items, logo, text and model target blends over the picture.
  gl.Enable(GL_BLEND);
  gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  // An overlay frame replaces the scene's fixed logo, text and model rects.
  if (frame) return draw_overlay(*frame);
  quad(logo_texture_.get(), scene.logo_rect, false);
  quad(text_texture_.get(), scene.text_rect, false);
  quad(model_texture_.get(), scene.model_rect, true);
  return {};
}

// Reads the current read framebuffer from its lower-left origin, so the bottom row comes first.
std::expected<std::vector<uint8_t>, std::string> Renderer::capture_pixels(int32_t width,
                                                                          int32_t height) {
  const GstGLFuncs& gl = *gl_;
  if (width <= 0 || height <= 0)
    return std::unexpected(fmt::format("readback size {}x{} is empty", width, height));
  // The pack state is saved and forced to no pack buffer, 1-byte alignment and no row length or
  // skips, so ReadPixels writes width × 4 bytes per row straight into the vector. All of it is put
  // back before the error check.
  uint32_t pack_buffer = get_uint(gl, GL_PIXEL_PACK_BUFFER_BINDING);
  GLint alignment = 0, row_length = 0, skip_rows = 0, skip_pixels = 0;
  gl.GetIntegerv(GL_PACK_ALIGNMENT, &alignment);
  gl.GetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
  gl.GetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
  gl.GetIntegerv(GL_PACK_SKIP_PIXELS, &skip_pixels);
  gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
  gl.PixelStorei(GL_PACK_SKIP_ROWS, 0);
  gl.PixelStorei(GL_PACK_SKIP_PIXELS, 0);
  // For example, 1280×720 gives 3,686,400 bytes.
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
  gl.ReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  gl.BindBuffer(GL_PIXEL_PACK_BUFFER, pack_buffer);
  gl.PixelStorei(GL_PACK_ALIGNMENT, alignment);
  gl.PixelStorei(GL_PACK_ROW_LENGTH, row_length);
  gl.PixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
  gl.PixelStorei(GL_PACK_SKIP_PIXELS, skip_pixels);
  if (auto ok = check("snapshot readback"); !ok) return std::unexpected(ok.error());
  return pixels;
}

// take sets each GlName to 0 before its texture is deleted.
void Renderer::delete_items() {
  for (auto& [id, rect] : items_) {
    const GLuint name = id.take();
    gl_->DeleteTextures(1, &name);
  }
  items_.clear();
}

// A default-constructed renderer has no function table and nothing to delete. take zeroes every
// name, so a second call deletes nothing. Clearing query_pending_ stops a later collect from
// reading the deleted query.
void Renderer::release() {
  if (gl_ == nullptr) return;
  const GstGLFuncs& gl = *gl_;
  delete_items();
  // Name 0 is skipped, which covers objects a failed build never created.
  auto each = [](GlName& name, auto&& remove) {
    if (const GLuint id = name.take(); id != 0) remove(id);
  };
  each(timer_query_, [&](GLuint id) { gl.DeleteQueries(1, &id); });
  each(model_depth_, [&](GLuint id) { gl.DeleteRenderbuffers(1, &id); });
  for (GlName* framebuffer : {&model_framebuffer_, &copy_framebuffer_})
    each(*framebuffer, [&](GLuint id) { gl.DeleteFramebuffers(1, &id); });
  for (GlName* texture : {&logo_texture_, &text_texture_, &model_texture_, &mesh_texture_})
    each(*texture, [&](GLuint id) { gl.DeleteTextures(1, &id); });
  each(model_buffer_, [&](GLuint id) { gl.DeleteBuffers(1, &id); });
  for (GlName* array : {&model_vertex_array_, &quad_vertex_array_})
    each(*array, [&](GLuint id) { gl.DeleteVertexArrays(1, &id); });
  for (GlName* program : {&quad_program_, &model_program_})
    each(*program, [&](GLuint id) { gl.DeleteProgram(id); });
  query_pending_ = false;
}

// The renderer leaves the slot under the lock, so other users of the slot see it empty. Statistics
// and GL deletion happen after the lock is dropped. An empty slot returns nullopt.
std::optional<std::vector<uint8_t>> release_renderer(RendererSlot& slot) {
  std::optional<Renderer> renderer;
  {
    std::lock_guard lock(slot.mutex);
    renderer.swap(slot.renderer);
  }
  if (!renderer) return std::nullopt;
  renderer->finish_statistics();
  // At least 1, so a renderer that drew no frame prints means of 0 instead of dividing by zero.
  double frames = static_cast<double>(std::max<uint64_t>(renderer->frames(), 1));
  fmt::print(stderr,
             "GL frames={}; mean GPU draw={:.3f} ms; mean synchronized callback={:.3f} ms; "
             "qualification readbacks={} time={:.3f} ms\n",
             renderer->frames(), static_cast<double>(renderer->gpu_ns()) / frames / 1e6,
             static_cast<double>(renderer->cpu_ns()) / frames / 1e6,
             renderer->qualification_readback() ? 1 : 0,
             static_cast<double>(renderer->readback_ns()) / 1e6);
  // Taken before release, which deletes GL objects but does not touch the readback.
  auto readback = renderer->take_qualification_readback();
  renderer->release();
  return readback;
}

}  // namespace render
