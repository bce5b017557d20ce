// Decoder selection.
#include "media/decoder.hpp"

#include <fmt/format.h>

#include "gst/element.hpp"
#include "gst/ref.hpp"
#include "media/memory.hpp"
#include "media/path_traits.hpp"

namespace media {

// Each case returns a fixed fragment whose decoder is named "decoder" plus n, so input 2 yields
// "decoder2". Every path except NvidiaGl ends in glupload, so the fragment always hands GL memory
// onward.
std::string decoder_description(MediaPath path, uint64_t n, std::string_view factory) {
  switch (path) {
    case MediaPath::NvidiaGl:
      return fmt::format("nvh264dec name=decoder{} ! video/x-raw(memory:GLMemory),format=NV12", n);
    case MediaPath::VaGl:
      return fmt::format(
          "vah264dec name=decoder{} ! video/x-raw(memory:DMABuf),format=DMA_DRM ! glupload", n);
    case MediaPath::IntelVaGl:
      return fmt::format("vah264dec name=decoder{} ! video/x-raw,format=NV12 ! glupload", n);
    case MediaPath::AppleGl:
      return fmt::format("vtdec_hw name=decoder{} ! video/x-raw,format=NV12 ! glupload", n);
    case MediaPath::JetsonGl:
      // The Jetson decoder's NVMM output is converted by nvvidconv to system-memory I420 before
      // the upload.
      return fmt::format(
          "nvv4l2decoder name=decoder{} ! video/x-raw(memory:NVMM),format=NV12 ! nvvidconv ! "
          "video/x-raw,format=I420 ! glupload",
          n);
    case MediaPath::AmdAmfGl:
    case MediaPath::IntelQsvGl:
      // Both Windows paths splice `factory` verbatim in front of the element name.
      return fmt::format("{} name=decoder{} ! video/x-raw,format=NV12 ! glupload", factory, n);
    case MediaPath::SoftwareGl:
      return fmt::format("openh264dec name=decoder{} ! video/x-raw,format=I420 ! glupload", n);
  }
  return {};
}

std::optional<std::string_view> demanded_decoder_memory(MediaPath path) {
  const std::string_view memory = media::traits(path).decoder_memory;
  if (memory.empty()) return std::nullopt;
  return memory;
}

namespace {

// What one Windows path searches for: the encoder whose adapter sets the target, the family's
// generic factory name, and the prefix shared by its per-device decoder factories.
struct WindowsFamily {
  std::string_view encoder;
  std::string_view family;
  std::string_view device_prefix;
};

// A factory qualifies when it is the family name itself, or when it starts with the device prefix
// and ends in "dec". That second test keeps encoders with the same prefix out.
bool is_candidate(const std::string& name, const WindowsFamily& windows) {
  if (name == windows.family) return true;
  return name.starts_with(windows.device_prefix) && name.ends_with("dec");
}

std::expected<std::string, std::string> adapter_matched_decoder(const WindowsFamily& windows) {
  auto encoder = gst::make_element(std::string(windows.encoder));
  if (!encoder) {
    return std::unexpected(
        fmt::format("Windows hardware path requires {}: {}", windows.encoder, encoder.error()));
  }
  auto luid = adapter_luid(encoder->get());
  if (!luid)
    return std::unexpected(fmt::format("{} is missing required adapter-luid", windows.encoder));
  // The encoder is needed only for its LUID, so it is released before any decoder is probed.
  encoder->reset();

  // GST_RANK_NONE lists decoders of every rank, so unranked per-device factories are still
  // candidates; the list is owned here and freed after the loop.
  GList* factories =
      gst_element_factory_list_get_elements(GST_ELEMENT_FACTORY_TYPE_DECODER, GST_RANK_NONE);
  // Starts as the no-match error, so exhausting the candidates returns it unchanged.
  std::expected<std::string, std::string> result = std::unexpected(fmt::format(
      "no {} hardware decoder matches {} adapter LUID {}", windows.family, windows.encoder, *luid));
  for (GList* item = factories; item != nullptr; item = item->next) {
    auto* factory = GST_ELEMENT_FACTORY(item->data);
    const std::string name = gst::to_string(GST_OBJECT_NAME(factory));
    if (!is_candidate(name, windows)) continue;
    auto probe = gst::Ref<GstElement>::adopt(gst_element_factory_create(factory, nullptr));
    if (!probe) {
      result = std::unexpected(fmt::format("Failed to create element from factory '{}'", name));
      // A candidate that cannot be created, or that lacks a LUID, ends the whole search with its
      // own error instead of skipping to the next factory.
      break;
    }
    auto candidate = adapter_luid(probe.get());
    if (!candidate) {
      result = std::unexpected(fmt::format("{} is missing required adapter-luid", name));
      break;
    }
    if (*candidate == *luid) {
      fmt::print(stderr, "Windows hardware codecs: decoder={}; encoder={}; adapterLuid={}\n", name,
                 windows.encoder, *luid);
      result = name;
      break;
    }
  }
  gst_plugin_feature_list_free(factories);
  return result;
}

}  // namespace

std::string_view decoder_element(MediaPath path) {
  return media::traits(path).decoder;
}

std::expected<std::string, std::string> decoder_factory(MediaPath path) {
  const media::PathTraits& traits = media::traits(path);
  // Paths without an adapter search return the traits' fixed decoder name and create no element.
  if (!traits.adapter_search) return std::string(traits.decoder);
  return adapter_matched_decoder(
      {traits.encoder, traits.adapter_search->family, traits.adapter_search->device_prefix});
}

std::expected<std::optional<std::string>, std::string> apply_picture_order(
    GstElement* decoder, std::optional<bool> reorder) {
  if (!reorder) return std::optional<std::string>();
  GParamSpec* spec = gst::find_property(decoder, "compliance");
  // Only a decoder whose compliance property is the H.264 decoder compliance enum is configured.
  // Any other decoder succeeds with no nick rather than failing.
  if (spec == nullptr || !G_IS_PARAM_SPEC_ENUM(spec) ||
      g_strcmp0(g_type_name(spec->value_type), "GstH264DecoderCompliance") != 0) {
    return std::optional<std::string>();
  }
  const std::string requested = *reorder ? "auto" : "flexible";
  // The value is set by nick and then read back, because this setter reports nothing when the
  // decoder refuses or remaps it.
  gst_util_set_object_arg(G_OBJECT(decoder), "compliance", requested.c_str());
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(decoder), "compliance", &value);
  auto* enum_class = static_cast<GEnumClass*>(g_type_class_ref(spec->value_type));
  GEnumValue* applied = g_enum_get_value(enum_class, g_value_get_enum(&value));
  // The read-back nick must equal the request exactly; for example, asking for "flexible" and
  // reading "auto" fails.
  const bool matches = applied != nullptr && requested == applied->value_nick;
  g_type_class_unref(enum_class);
  g_value_unset(&value);
  if (!matches) {
    return std::unexpected("H.264 decoder rejected the requested picture order policy");
  }
  return std::optional<std::string>(requested);
}

}  // namespace media
