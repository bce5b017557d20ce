// Media path preparation.
#include "media/prepare.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "gst/element.hpp"
#include "media/decoder.hpp"
#include "media/media_path.hpp"
#include "media/memory.hpp"

namespace media {

namespace {

// The adapter the scene asks for: adapter_id, else adapter_luid.
std::optional<std::string> requested_adapter(const scene::Scene& scene) {
  if (scene.adapter_id) return scene.adapter_id;
  return scene.adapter_luid;
}

// Returns the element error when the factory cannot be instantiated; otherwise a fresh element's
// decimal "adapter-luid" must equal `requested` exactly, and a missing property or any mismatch
// both give `changed_message`.
std::expected<void, std::string> check_adapter(const std::string& factory,
                                               const std::string& requested,
                                               const char* changed_message) {
  auto element = gst::make_element(factory);
  if (!element) return std::unexpected(element.error());
  auto luid = media::adapter_luid(element->get());
  if (!luid || *luid != requested) return std::unexpected(changed_message);
  return {};
}

std::expected<void, std::string> require_factory(std::string_view name) {
  // Adopting the looked-up factory releases its reference when `factory` goes out of scope; only
  // whether the registry knows the name matters here.
  auto factory =
      gst::Ref<GstElementFactory>::adopt(gst_element_factory_find(std::string(name).c_str()));
  if (!factory) return std::unexpected(fmt::format("native probe requires {}", name));
  return {};
}

constexpr std::array<std::string_view, 12> kTransportElements = {
    "webrtcbin",    "appsrc",     "appsink",        "h264parse", "rtph264depay", "rtph264pay",
    "rtpopusdepay", "rtpopuspay", "glcolorconvert", "gltestsrc", "nicesrc",      "nicesink"};
constexpr std::array<std::string_view, 5> kGlElements = {"glupload", "gldownload", "glfilterapp",
                                                         "glcolorscale", "openh264dec"};

// Checks run in a fixed order (transport elements, decoder element and factory, encoder, GL
// elements, then the path's extra element), and the first missing one ends the check with its
// message.
std::expected<void, std::string> check_availability(scene::MediaPath path,
                                                    const Prepared& prepared) {
  for (auto name : kTransportElements) {
    if (auto found = require_factory(name); !found) return found;
  }
  for (std::string_view name :
       {std::string_view(prepared.decoder_element), std::string_view(prepared.decoder_factory),
        encoder_element(path)}) {
    if (auto found = require_factory(name); !found) return found;
  }
  for (auto name : kGlElements) {
    if (auto found = require_factory(name); !found) return found;
  }
  // The extra element reports the path's own message instead of the generic "native probe
  // requires" text.
  if (auto extra = extra_required_element(path)) {
    auto factory = gst::Ref<GstElementFactory>::adopt(
        gst_element_factory_find(std::string(extra->element).c_str()));
    if (!factory) return std::unexpected(std::string(extra->message));
  }
  return {};
}

}  // namespace

std::expected<Prepared, std::string> prepare(const scene::Scene& scene) {
  const scene::MediaPath path = scene.media_path;
  // The notice is printed before any check, so it still appears when preparation later fails; a
  // missing software reason appends an empty string.
  if (auto line = notice(path, scene.software_reason.value_or(""))) {
    fmt::print(stderr, "{}\n", *line);
  }

  Prepared prepared;
  // The decoder path comes from the scene's path and its software_decode flag, so the inputs may
  // use a different path's decoder than the encoder's.
  prepared.decoder_path = decoder_path(path, scene.software_decode);
  prepared.decoder_element = std::string(media::decoder_element(prepared.decoder_path));
  auto factory = media::decoder_factory(prepared.decoder_path);
  // A decoder factory error ends preparation before any adapter or availability check runs.
  if (!factory) return std::unexpected(factory.error());
  prepared.decoder_factory = *factory;

  // Adapter identity is compared only when the scene names an adapter; the encoder is always
  // compared, and the decoder is skipped when software_decode is set.
  if (auto requested = requested_adapter(scene)) {
    auto encoder = check_adapter(std::string(encoder_element(path)), *requested,
                                 "selected H.264 encoder adapter changed after probe");
    if (!encoder) return std::unexpected(encoder.error());
    if (!scene.software_decode) {
      auto decoder = check_adapter(prepared.decoder_factory, *requested,
                                   "selected H.264 decoder adapter changed after probe");
      if (!decoder) return std::unexpected(decoder.error());
    }
  }

  // Element availability is checked last, after the adapter comparisons have passed.
  if (auto available = check_availability(path, prepared); !available) {
    return std::unexpected(available.error());
  }
  return prepared;
}

}  // namespace media
