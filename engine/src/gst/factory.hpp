// Recognising an element by the factory that makes it, without reading the element's own
// factory pointer: when two plug-ins register the same factory name (our rtprtxsend and the
// stock one), the registry drops the replaced factory while classes made from it still point
// to it, so that pointer may dangle. Everything here asks the registry instead.
#pragma once

#include <gst/gst.h>

#include <string>

namespace gst {

// Whether `element` is of the type the registry's factory named `factory` makes.
bool made_by(GstElement* element, const char* factory);

// The name of the registered factory that makes `element`'s type, or an empty text when none
// does (also for elements whose factory has since been replaced in the registry).
std::string factory_name(GstElement* element);

// Whether the element's class metadata "klass" names both `first` and `second` (for example
// "Encoder" and "Video"); read from the element's class, which its type owns.
bool has_klass(GstElement* element, const char* first, const char* second);

}  // namespace gst
