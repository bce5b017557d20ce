// Small helpers over element creation and properties by name, shared by the media areas.
#pragma once

#include <gst/gst.h>

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gst/ref.hpp"

namespace gst {

// Creates an element from a factory name; the messages say whether the factory is
// unknown or merely refused to create an instance.
inline std::expected<Ref<GstElement>, std::string> make_element(const std::string& factory,
                                                                const char* name = nullptr) {
  auto found = Ref<GstElementFactory>::adopt(gst_element_factory_find(factory.c_str()));
  if (!found) {
    return std::unexpected(
        fmt::format("Failed to find element factory with name '{}' for creating element", factory));
  }
  auto element = Ref<GstElement>::adopt(gst_element_factory_create(found.get(), name));
  if (!element) {
    return std::unexpected(fmt::format("Failed to create element from factory '{}'", factory));
  }
  return element;
}

inline GParamSpec* find_property(gpointer object, const char* property) {
  return g_object_class_find_property(G_OBJECT_GET_CLASS(object), property);
}

// Parses a GStreamer gst-launch style description into a bin; the GError's message
// is the error text.
inline std::expected<Ref<GstElement>, std::string> parse_bin(const std::string& description,
                                                             bool ghost_unlinked_pads) {
  GError* raw = nullptr;
  auto bin = Ref<GstElement>::adopt(
      gst_parse_bin_from_description(description.c_str(), ghost_unlinked_pads, &raw));
  Error error(raw);
  if (error) return std::unexpected(to_string(error->message));
  if (!bin) return std::unexpected(fmt::format("could not parse {}", description));
  return bin;
}

inline std::string element_name(GstElement* element) {
  CString name(gst_element_get_name(element));
  return to_string(name.get());
}

}  // namespace gst
