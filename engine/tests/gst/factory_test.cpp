// Factory look-ups stay sound for elements whose factory name was registered again by
// another plug-in, which frees the factory their class still points to.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include "gst/factory.hpp"
#include "gst/ref.hpp"

namespace {

// A single factory name that two static plug-ins register in turn, so the second registration
// replaces the first.
constexpr const char* kName = "ztreplacedfactory";

// These are globals because the plug-in init functions receive only the plug-in pointer. Each one
// must be set before its plug-in is registered.
GType first_type = 0;
GType second_type = 0;

// The class metadata, not the factory, carries the "Codec/Encoder/Video" klass, which has_klass is
// expected to read for both elements.
void encoder_class_init(gpointer klass, gpointer) {
  gst_element_class_set_static_metadata(GST_ELEMENT_CLASS(klass), "test", "Codec/Encoder/Video",
                                        "test element", "zeltrane");
}

// A bare GstElement subclass with no added class or instance fields, which is enough for the
// factory to instantiate.
GType register_type(const char* name) {
  GTypeInfo info{};
  info.class_size = sizeof(GstElementClass);
  info.class_init = encoder_class_init;
  info.instance_size = sizeof(GstElement);
  return g_type_register_static(GST_TYPE_ELEMENT, name, &info, GTypeFlags(0));
}

gboolean register_first(GstPlugin* plugin) {
  return gst_element_register(plugin, kName, GST_RANK_NONE, first_type);
}

gboolean register_second(GstPlugin* plugin) {
  return gst_element_register(plugin, kName, GST_RANK_NONE, second_type);
}

// Registers a static plug-in whose init function registers kName against one of the two types.
bool register_plugin(const char* name, GstPluginInitFunc init) {
  return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, name, "test", init, "1.0",
                                    "LGPL", "zeltrane", "zeltrane", "zeltrane");
}

// Once the name moves to the second factory, the old element must be reported as not made by kName
// and given an empty factory name. Its klass is still read from its own class.
TEST(FactoryTest, ElementsOfAReplacedFactoryAreNotReadThroughTheirFactoryPointer) {
  gst_init(nullptr, nullptr);
  first_type = register_type("ZtReplacedFirst");
  second_type = register_type("ZtReplacedSecond");
  ASSERT_TRUE(register_plugin("ztreplacedfirst", register_first));
  auto old_element = gst::Ref<GstElement>::adopt(gst_element_factory_make(kName, nullptr));
  ASSERT_TRUE(old_element);
  EXPECT_TRUE(gst::made_by(old_element.get(), kName));
  EXPECT_EQ(gst::factory_name(old_element.get()), kName);

  // The second plug-in takes the name over; the first factory is freed.
  ASSERT_TRUE(register_plugin("ztreplacedsecond", register_second));
  auto new_element = gst::Ref<GstElement>::adopt(gst_element_factory_make(kName, nullptr));
  ASSERT_TRUE(new_element);
  // Confirms the name now builds the second type, so the replacement really took place before the
  // old element is checked.
  ASSERT_EQ(G_OBJECT_TYPE(new_element.get()), second_type);

  struct Case {
    GstElement* element;
    bool made;
    const char* name;
  };
  // Each case pairs an element with the expected made_by result and factory name, in that order:
  // the old element first, then the new one.
  const Case cases[] = {{old_element.get(), false, ""}, {new_element.get(), true, kName}};
  for (const auto& c : cases) {
    EXPECT_EQ(gst::made_by(c.element, kName), c.made);
    EXPECT_EQ(gst::factory_name(c.element), c.name);
    EXPECT_TRUE(gst::has_klass(c.element, "Encoder", "Video"));
    EXPECT_FALSE(gst::has_klass(c.element, "Decoder", "Video"));
  }
}

// A built-in element answers only to its own factory name. A null element gives false and an empty
// name.
TEST(FactoryTest, UnknownFactoriesAndMissingElements) {
  gst_init(nullptr, nullptr);
  auto identity = gst::Ref<GstElement>::adopt(gst_element_factory_make("identity", nullptr));
  ASSERT_TRUE(identity);
  EXPECT_TRUE(gst::made_by(identity.get(), "identity"));
  EXPECT_FALSE(gst::made_by(identity.get(), "queue"));
  EXPECT_FALSE(gst::made_by(identity.get(), "no-such-factory"));
  EXPECT_FALSE(gst::made_by(nullptr, "identity"));
  EXPECT_EQ(gst::factory_name(identity.get()), "identity");
  EXPECT_EQ(gst::factory_name(nullptr), "");
}

}  // namespace
