// Recognising an element by the factory that makes it, without reading the element's own
// factory pointer: when two plug-ins register the same factory name (our rtprtxsend and the
// stock one), the registry drops the replaced factory while classes made from it still
// point to it, so that pointer may dangle.
#pragma once

#include <gst/gst.h>

#include "gst/ref.hpp"

namespace publish {

// Whether `element` is of the type the registry's factory named `factory` makes.
inline bool made_by(GstElement* element, const char* factory) {
  auto found = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find(factory));
  if (!found) return false;
  const GType type = gst_element_factory_get_element_type(found.get());
  return type != 0 && G_OBJECT_TYPE(element) == type;
}

}  // namespace publish
