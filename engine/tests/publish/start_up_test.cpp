// Publication's start-up checks and their messages, each case in a registry state it sets
// up itself: CTest runs every case in a process of its own.
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "gst/ref.hpp"
#include "publish/plugins.hpp"
#include "publish/rtx_extension.hpp"

namespace {

bool plugin_loaded(const char* name) {
  auto plugin = gst::Ref<GstPlugin>::adopt(gst_registry_find_plugin(gst_registry_get(), name));
  return plugin && gst_plugin_is_loaded(plugin.get());
}

class StartUp : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the folders a case names may provide rsrtp.
    unsetenv("GST_PLUGIN_PATH");
    unsetenv("GST_PLUGIN_PATH_1_0");
    gst_init(nullptr, nullptr);
  }
  void SetUp() override {
    if (plugin_loaded("rsrtp") || plugin_loaded("rtpmanager"))
      GTEST_SKIP() << "needs a process where neither plug-in is loaded yet";
  }
};

TEST_F(StartUp, PluginMissingFromTheFolder) {
  const auto empty =
      std::filesystem::temp_directory_path() / ("zeltrane-no-plugins-" + std::to_string(getpid()));
  std::filesystem::create_directories(empty);
  auto loaded = publish::load_rsrtp(empty);
  auto absent = publish::load_rsrtp(empty / "absent");
  std::filesystem::remove_all(empty);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), "native publication requires the pinned rsrtp/rtpgccbwe plugin");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), loaded.error());
}

TEST_F(StartUp, PluginFromTheBuildFolder) {
  // The build makes rsrtp with both of its elements, so a missing one is a fault here.
  auto loaded = publish::load_rsrtp(ZELTRANE_PLUGIN_DIR);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(plugin_loaded("rsrtp"));
  for (const char* name : {"rtpgccbwe", "rtprtxsend"}) {
    auto factory = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find(name));
    EXPECT_TRUE(factory) << name;
  }
  EXPECT_TRUE(publish::check_rtx_extension());
}

TEST_F(StartUp, StockRetransmissionSenderLacksTheExtension) {
  auto rtpmanager = gst::Ref<GstPlugin>::adopt(gst_plugin_load_by_name("rtpmanager"));
  ASSERT_TRUE(rtpmanager);
  auto checked = publish::check_rtx_extension();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), "required rtprtxsend pending-work extension missing");
}

TEST_F(StartUp, ExtensionHoldsAfterRtpmanagerLoads) {
  publish::load_rsrtp(ZELTRANE_PLUGIN_DIR);
  ASSERT_TRUE(plugin_loaded("rsrtp"));
  EXPECT_TRUE(publish::check_rtx_extension());
  auto rtpbin = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtpbin", nullptr));
  ASSERT_TRUE(plugin_loaded("rtpmanager"));
  auto checked = publish::check_rtx_extension();
  EXPECT_TRUE(checked) << checked.error();
}

TEST_F(StartUp, NoRetransmissionSenderAtAll) {
  // A registry cache written while rsrtp was on GST_PLUGIN_PATH may already lack it.
  auto* registry = gst_registry_get();
  auto feature =
      gst::Ref<GstPluginFeature>::adopt(gst_registry_lookup_feature(registry, "rtprtxsend"));
  if (feature) gst_registry_remove_feature(registry, feature.get());
  auto checked = publish::check_rtx_extension();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "Failed to find element factory with name 'rtprtxsend' for creating element");
}

}  // namespace
