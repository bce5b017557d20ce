// Factory look-ups through the registry, by the element's type.
#include "gst/factory.hpp"

#include <string_view>

#include "gst/ref.hpp"

namespace gst {

namespace {

// Filter for gst_registry_feature_filter: `wanted` points at the GType sought, and only element
// factories whose element type equals it pass.
gboolean makes_type(GstPluginFeature* feature, gpointer wanted) {
  return GST_IS_ELEMENT_FACTORY(feature) &&
         gst_element_factory_get_element_type(GST_ELEMENT_FACTORY(feature)) ==
             *static_cast<GType*>(wanted);
}

}  // namespace

bool made_by(GstElement* element, const char* factory) {
  if (element == nullptr) return false;
  auto found = Ref<GstElementFactory>::adopt(gst_element_factory_find(factory));
  if (!found) return false;
  // gst_element_factory_get_element_type gives 0 while the factory's plug-in is not loaded, and
  // that is never counted as a match.
  const GType type = gst_element_factory_get_element_type(found.get());
  return type != 0 && G_OBJECT_TYPE(element) == type;
}

std::string factory_name(GstElement* element) {
  if (element == nullptr) return {};
  GType type = G_OBJECT_TYPE(element);
  // With TRUE the filter stops at the first match, so when several factories make one type, the
  // name is that of whichever the registry lists first.
  GList* found = gst_registry_feature_filter(gst_registry_get(), makes_type, TRUE, &type);
  std::string name = found != nullptr
                         ? std::string(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(found->data)))
                         : std::string();
  // The list holds references to the features, released here after the name has been copied out.
  gst_plugin_feature_list_free(found);
  return name;
}

bool has_klass(GstElement* element, const char* first, const char* second) {
  const gchar* klass =
      gst_element_class_get_metadata(GST_ELEMENT_GET_CLASS(element), GST_ELEMENT_METADATA_KLASS);
  if (klass == nullptr) return false;
  const std::string_view text(klass);
  // Plain substring tests on the klass text: "Codec/Encoder/Video" names both "Encoder" and
  // "Video".
  return text.find(first) != std::string_view::npos && text.find(second) != std::string_view::npos;
}

}  // namespace gst
