// Taking elements out of a running pipeline: one rule for every owner (inputs, peers,
// support sessions).
#pragma once

#include <gst/gst.h>

#include <expected>
#include <initializer_list>
#include <string>

namespace gst {

// Sets each element to NULL and removes it from `bin`. Every element gets both steps even
// when an earlier one failed, so that nothing half-stopped stays in the pipeline; the first
// failure is returned. An element without a parent, or whose parent is not `bin`, is only
// stopped; null elements are skipped.
inline std::expected<void, std::string> stop_and_remove(
    GstBin* bin, std::initializer_list<GstElement*> elements) {
  std::expected<void, std::string> result;
  for (GstElement* element : elements) {
    if (element == nullptr) continue;
    if (gst_element_set_state(element, GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE && result) {
      result = std::unexpected("Element failed to change its state");
    }
    if (GST_OBJECT_PARENT(element) != GST_OBJECT(bin)) continue;
    if (!gst_bin_remove(bin, element) && result) {
      result = std::unexpected("Failed to remove element");
    }
  }
  return result;
}

}  // namespace gst
