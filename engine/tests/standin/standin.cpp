// Stand-in elements: a passthrough GstElement whose properties come from a Spec.
#include "standin.hpp"

#include <map>
#include <mutex>

namespace standin {

namespace {

struct Instance {
  // GstElement comes first, so the GObject and GstElement pointers GObject hands over can be cast
  // straight to Instance.
  GstElement parent;
  GstPad* sink;
  GstPad* src;
  // One GValue per Spec property, at property id − 1, in the order of spec.properties.
  GValue* values;
};

struct Class {
  GstElementClass parent;
  // Set once in class_init from the class data, and read by every instance through its class.
  const Spec* spec;
};

GType compliance_type() {
  // Made once per process. If a type of that name is already registered it is reused, since GLib
  // will not register the same type name twice.
  static GType type = [] {
    GType existing = g_type_from_name("GstH264DecoderCompliance");
    if (existing != 0) return existing;
    static const GEnumValue values[] = {{0, "auto", "auto"},
                                        {1, "strict", "strict"},
                                        {2, "normal", "normal"},
                                        {3, "flexible", "flexible"},
                                        {0, nullptr, nullptr}};
    return g_enum_register_static("GstH264DecoderCompliance", values);
  }();
  return type;
}

GType value_type(Kind kind) {
  switch (kind) {
    case Kind::Uint:
      return G_TYPE_UINT;
    case Kind::Uint64:
      return G_TYPE_UINT64;
    case Kind::String:
      return G_TYPE_STRING;
    case Kind::Int64ReadOnly:
      return G_TYPE_INT64;
    case Kind::Compliance:
      return compliance_type();
  }
  // Reached only for a value outside the enumerators listed.
  return G_TYPE_NONE;
}

const Spec& spec_of(gpointer object) {
  return *reinterpret_cast<Class*>(G_OBJECT_GET_CLASS(object))->spec;
}

GstStaticPadTemplate sink_template =
    GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

GstFlowReturn chain(GstPad*, GstObject* parent, GstBuffer* buffer) {
  // Every buffer is pushed on unchanged, and gst_pad_push takes over the reference.
  return gst_pad_push(reinterpret_cast<Instance*>(parent)->src, buffer);
}

void set_property(GObject* object, guint id, const GValue* value, GParamSpec*) {
  auto* self = reinterpret_cast<Instance*>(object);
  const Spec& spec = spec_of(object);
  // Property ids were installed as index + 1, because GObject reserves id 0. With
  // ignore_compliance_writes set, the value stays at its default whatever is written.
  if (spec.properties[id - 1].kind == Kind::Compliance && spec.ignore_compliance_writes) return;
  g_value_copy(value, &self->values[id - 1]);
}

std::mutex luid_mutex;
// Keyed by factory name and shared by every instance of that factory, so the mutex guards it
// across pipeline threads.
std::map<std::string, int64_t>& luid_overrides() {
  static std::map<std::string, int64_t> overrides;
  return overrides;
}

void get_property(GObject* object, guint id, GValue* value, GParamSpec*) {
  const Spec& spec = spec_of(object);
  // An override for this factory wins over the stored value. Read-only properties cannot be set
  // through GObject, so this is the only way to change the LUID after creation.
  if (spec.properties[id - 1].name == "adapter-luid") {
    std::lock_guard lock(luid_mutex);
    auto found = luid_overrides().find(spec.factory);
    if (found != luid_overrides().end()) {
      g_value_set_int64(value, found->second);
      return;
    }
  }
  g_value_copy(&reinterpret_cast<Instance*>(object)->values[id - 1], value);
}

void finalize(GObject* object) {
  auto* self = reinterpret_cast<Instance*>(object);
  const Spec& spec = spec_of(object);
  // Unsets each value, releasing strings, before the array is freed; then finalisation chains up
  // to the parent class.
  for (size_t index = 0; index < spec.properties.size(); ++index)
    g_value_unset(&self->values[index]);
  g_free(self->values);
  G_OBJECT_CLASS(g_type_class_peek_parent(G_OBJECT_GET_CLASS(object)))->finalize(object);
}

GParamSpec* param_spec(const Property& property) {
  const char* name = property.name.c_str();
  // Each property's nick and blurb are just its name.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS);
  switch (property.kind) {
    case Kind::Uint:
      return g_param_spec_uint(name, name, name, 0, G_MAXUINT, static_cast<guint>(property.initial),
                               flags);
    case Kind::Uint64:
      return g_param_spec_uint64(name, name, name, 0, G_MAXUINT64,
                                 static_cast<guint64>(property.initial), flags);
    case Kind::String:
      // Strings default to null, whatever `initial` holds.
      return g_param_spec_string(name, name, name, nullptr, flags);
    case Kind::Int64ReadOnly:
      return g_param_spec_int64(
          name, name, name, G_MININT64, G_MAXINT64, property.initial,
          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS));
    case Kind::Compliance:
      return g_param_spec_enum(name, name, name, compliance_type(),
                               static_cast<gint>(property.initial), flags);
  }
  return nullptr;
}

void class_init(gpointer klass, gpointer data) {
  auto* own = static_cast<Class*>(klass);
  own->spec = static_cast<const Spec*>(data);
  auto* object_class = G_OBJECT_CLASS(klass);
  object_class->set_property = set_property;
  object_class->get_property = get_property;
  object_class->finalize = finalize;
  // Ids start at 1, matching the id − 1 lookups in set_property and get_property.
  for (size_t index = 0; index < own->spec->properties.size(); ++index) {
    g_object_class_install_property(object_class, static_cast<guint>(index + 1),
                                    param_spec(own->spec->properties[index]));
  }
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element_class, own->spec->factory.c_str(),
                                        own->spec->klass.c_str(), "stand-in", "tests");
  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
}

void instance_init(GTypeInstance* instance, gpointer klass) {
  auto* self = reinterpret_cast<Instance*>(instance);
  const Spec& spec = *static_cast<Class*>(klass)->spec;
  // g_value_init requires zero-filled GValues, which g_new0 provides.
  self->values = g_new0(GValue, spec.properties.size());
  for (size_t index = 0; index < spec.properties.size(); ++index) {
    const Property& property = spec.properties[index];
    g_value_init(&self->values[index], value_type(property.kind));
    // Each value starts at the default of its installed param spec, so it matches `initial` except
    // for strings, which start null.
    g_param_value_set_default(
        g_object_class_find_property(G_OBJECT_CLASS(klass), property.name.c_str()),
        &self->values[index]);
  }
  self->sink = gst_pad_new_from_static_template(&sink_template, "sink");
  self->src = gst_pad_new_from_static_template(&src_template, "src");
  gst_pad_set_chain_function(self->sink, chain);
  for (GstPad* pad : {self->sink, self->src}) {
    // A converter's input and output caps differ, so only a passthrough proxies caps; allocation
    // and scheduling are proxied either way.
    if (!spec.converter) GST_PAD_SET_PROXY_CAPS(pad);
    GST_PAD_SET_PROXY_ALLOCATION(pad);
    GST_PAD_SET_PROXY_SCHEDULING(pad);
    gst_element_add_pad(GST_ELEMENT(self), pad);
  }
}

}  // namespace

void register_element(const Spec& spec) {
  gst_init(nullptr, nullptr);
  // If a factory of that name exists, because it was registered earlier or comes from a loaded
  // plugin, nothing is registered, so the first Spec per name wins.
  if (auto* existing = gst_element_factory_find(spec.factory.c_str())) {
    gst_object_unref(existing);
    return;
  }
  // Each registration copies its own Spec, so the caller's may be discarded.
  auto* owned = new Spec(spec);  // lives as long as the class, i.e. the process
  GTypeInfo info{};
  info.class_size = sizeof(Class);
  info.class_init = class_init;
  info.class_data = owned;
  info.instance_size = sizeof(Instance);
  info.instance_init = instance_init;
  const std::string type_name = "Standin_" + spec.factory;
  GType type = g_type_register_static(GST_TYPE_ELEMENT, type_name.c_str(), &info, GTypeFlags{});
  // Registered at primary rank with no plugin, so lookups by rank can choose it.
  gst_element_register(nullptr, spec.factory.c_str(), GST_RANK_PRIMARY, type);
}

void set_adapter_luid(const std::string& factory, int64_t luid) {
  std::lock_guard lock(luid_mutex);
  // Takes effect on the next read of adapter-luid by any instance of this factory, existing or
  // created later.
  luid_overrides()[factory] = luid;
}

// Twelve unsigned, nine string and one 64-bit property, all defaulting to 0 or null, plus a
// read-only adapter-luid when one is given.
Spec encoder(const std::string& factory, std::optional<int64_t> adapter_luid) {
  Spec spec;
  spec.factory = factory;
  spec.converter = true;  // raw video in, H.264 out
  for (const char* name : {"bitrate", "max-bitrate", "vbv-buffer-size", "cpb-size", "b-frames",
                           "gop-size", "key-int-max", "max-frame-size", "max-keyframe-interval",
                           "iframeinterval", "idrinterval", "num-B-Frames"}) {
    spec.properties.push_back({name, Kind::Uint, 0});
  }
  for (const char* name : {"rate-control", "control-rate", "preset", "tune", "usage", "realtime",
                           "allow-frame-reordering", "insert-sps-pps", "complexity"}) {
    spec.properties.push_back({name, Kind::String, 0});
  }
  spec.properties.push_back({"min-force-key-unit-interval", Kind::Uint64, 0});
  if (adapter_luid) spec.properties.push_back({"adapter-luid", Kind::Int64ReadOnly, *adapter_luid});
  return spec;
}

Spec decoder(const std::string& factory, std::optional<int64_t> adapter_luid) {
  Spec spec;
  spec.factory = factory;
  spec.klass = "Codec/Decoder/Video/Hardware";
  // A decoder has no property except the optional adapter-luid.
  if (adapter_luid) spec.properties.push_back({"adapter-luid", Kind::Int64ReadOnly, *adapter_luid});
  return spec;
}

}  // namespace standin
