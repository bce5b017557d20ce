// GPU memory checks on pads and the adapter identity of hardware codec elements.
#pragma once

#include <gst/gst.h>

#include <expected>
#include <optional>
#include <string>

#include "gst/failure.hpp"
#include "gst/ref.hpp"

namespace media {

// The element's "adapter-luid" in decimal (signed, "-" when negative), when its class
// has that property.
std::optional<std::string> adapter_luid(GstElement* element);

// The allocator memory type of every block of a buffer, as ["a", "b"].
std::string memory_types(GstBuffer* buffer);

// Installs a probe on the element's static pad `pad` that drops every buffer not made
// entirely of `memory_type` memory, reporting it through `failure`. The first good
// buffer prints one line to standard error. Returns the element.
std::expected<gst::Ref<GstElement>, std::string> require_memory(gst::Ref<GstElement> element,
                                                                const std::string& pad,
                                                                const std::string& memory_type,
                                                                gst::SharedFailure failure);

}  // namespace media
