// Reading the launch document: key tables in declaration order, defaults in scene.hpp.
#include "scene/parse.hpp"

#include <set>

#include "json/parse.hpp"
#include "scene/read.hpp"

namespace json {

using namespace scene;

// read_variant returns the position of the name in kMediaPathNames. The cast relies on that array
// following the enum's declaration order: "va_gl" is at index 1 and becomes VaGl.
Result<MediaPath> Read<MediaPath>::read(const Value& value) {
  auto index = read_variant(value, kMediaPathNames);
  if (!index) return std::unexpected(index.error());
  return static_cast<MediaPath>(*index);
}

// A rectangle is written as a four-number array in x, y, width, height order, for example [0, 0,
// 320, 180].
Result<Rect> Read<Rect>::read(const Value& value) {
  auto numbers = json::read<std::array<int32_t, 4>>(value);
  if (!numbers) return std::unexpected(numbers.error());
  const auto& [x, y, width, height] = *numbers;
  return Rect{x, y, width, height};
}

// A non-string value fails with a type error; a string that is not a dotted address fails with its
// position at the end of the value.
Result<Ipv4> Read<Ipv4>::read(const Value& value) {
  if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "IPv4 address"));
  auto address = Ipv4::parse(value.string);
  if (!address) return std::unexpected(Error{"invalid IPv4 address syntax", value.end});
  return *address;
}

namespace {

// The positions matter: read_input_body treats 1 as vessor, 2 as files and any other index as
// assigned.
constexpr std::array<std::string_view, 3> kInputKinds = {"assigned", "vessor", "files"};

// The body of a tagged input: the object without its "kind" member. Failures inside the
// body point at the end of the whole inputs object.
Result<Inputs> read_input_body(const Value& body, size_t kind, Pos inputs_end) {
  Inputs inputs;
  Result<void> done;
  if (kind == 1) {
    VessorInputs vessor;
    const std::array fields = {required("host", vessor.host), required("port", vessor.port),
                               required("main_stream_id", vessor.main_stream_id),
                               required("pip_stream_id", vessor.pip_stream_id),
                               required("local_host_addresses", vessor.local_host_addresses)};
    done = read_struct(body, "struct variant Inputs::vessor", fields);
    inputs = std::move(vessor);
  } else if (kind == 2) {
    FileInputs files;
    const std::array fields = {required("main_path", files.main_path),
                               required("pip_path", files.pip_path)};
    done = read_struct(body, "struct variant Inputs::files", fields);
    inputs = std::move(files);
  } else {
    // "assigned" carries no keys of its own and ignores others, but not repeated ones.
    const std::array<Field, 0> none{};
    // UnknownKeys::Ignore accepts every key, so repeated keys have to be caught by the loop below.
    done = read_struct(body, "struct variant Inputs::assigned", none, UnknownKeys::Ignore);
    // The set holds views into the body's own keys, which stay alive for as long as the loop runs.
    std::set<std::string_view> keys;
    for (const Member& member : body.members) {
      // Stops at the first failure, so only the first repeated key is reported.
      if (!done) break;
      if (!keys.insert(member.key).second) done = std::unexpected(duplicate_field(member));
    }
    inputs = AssignedInputs{};
  }
  // Keeps the message but moves its position to the end of the whole inputs object.
  if (!done) return std::unexpected(Error{done.error().message, inputs_end});
  return inputs;
}

}  // namespace

// read_tagged finds the "kind" member, checks it against kInputKinds, and returns the rest of the
// object with the variant's index.
Result<Inputs> Read<Inputs>::read(const Value& value) {
  auto tagged = read_tagged(value, "internally tagged enum Inputs", kInputKinds);
  if (!tagged) return std::unexpected(tagged.error());
  return read_input_body(tagged->body, tagged->variant, value.end);
}

Result<ModelAsset> Read<ModelAsset>::read(const Value& value) {
  ModelAsset asset;
  const std::array fields = {required("path", asset.path), required("scale", asset.scale)};
  auto done = read_struct(value, "struct ModelAsset", fields);
  if (!done) return std::unexpected(done.error());
  return asset;
}

Result<VideoProfile> Read<VideoProfile>::read(const Value& value) {
  VideoProfile profile;
  const std::array fields = {required("width", profile.width), required("height", profile.height),
                             required("bitrate_kbps", profile.bitrate_kbps)};
  auto done = read_struct(value, "struct VideoProfile", fields);
  if (!done) return std::unexpected(done.error());
  return profile;
}

// A key marked optional may be missing and then keeps the default from Scene's declaration, such
// as media_path NvidiaGl, model_name "QM5" or pip_visible true. A key marked required must be
// present.
Result<Scene> Read<Scene>::read(const Value& value) {
  Scene s;
  const std::array fields = {
      optional("media_path", s.media_path),
      optional("software_reason", s.software_reason),
      optional("software_decode", s.software_decode),
      optional("adapter_luid", s.adapter_luid),
      optional("adapter_id", s.adapter_id),
      required("inputs", s.inputs),
      optional("runtime_generation", s.runtime_generation),
      optional("snapshot_directory", s.snapshot_directory),
      required("width", s.width),
      required("height", s.height),
      required("fps", s.fps),
      required("bitrate_kbps", s.bitrate_kbps),
      required("duration_seconds", s.duration_seconds),
      required("model_path", s.model_path),
      optional("model_name", s.model_name),
      optional("model_assets", s.model_assets),
      required("model_scale", s.model_scale),
      required("quaternion", s.quaternion),
      required("font_path", s.font_path),
      optional("fallback_font_paths", s.fallback_font_paths),
      required("font_size", s.font_size),
      required("text", s.text),
      required("logo_path", s.logo_path),
      required("pip_rect", s.pip_rect),
      optional("pip_visible", s.pip_visible),
      optional("main_visible", s.main_visible),
      required("model_rect", s.model_rect),
      required("logo_rect", s.logo_rect),
      required("text_rect", s.text_rect),
      required("sample_path", s.sample_path),
      optional("remote_output", s.remote_output),
      optional("remote_mid_output", s.remote_mid_output),
      optional("remote_low_output", s.remote_low_output),
      optional("h264_level", s.h264_level),
  };
  // No UnknownKeys argument is passed here, unlike for the assigned body.
  auto done = read_struct(value, "struct Scene", fields);
  if (!done) return std::unexpected(done.error());
  return s;
}

}  // namespace json

namespace scene {

// Syntax errors and type errors are turned into strings in the same way, with their line and
// column.
std::expected<Scene, std::string> parse(std::string_view text) {
  auto document = json::parse(text);
  if (!document) return std::unexpected(document.error().to_string());
  auto result = json::read<Scene>(*document);
  if (!result) return std::unexpected(result.error().to_string());
  return std::move(*result);
}

}  // namespace scene
