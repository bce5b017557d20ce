// Our rtprtxsend replaces the stock element under its name: after our plug-in is loaded,
// whether GStreamer's rtpmanager was loaded before or is loaded later, a lookup of
// "rtprtxsend" finds ours, webrtcbin with "do-nack" makes ours, and the GStreamer tools
// find it through GST_PLUGIN_PATH.
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "rtp.hpp"
#include "webrtc.hpp"

namespace {

std::string plugin_of(const char* feature_name) {
  auto factory = gst::Ref<GstElementFactory>::adopt(gst_element_factory_find(feature_name));
  if (!factory) return "(none)";
  return gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory.get()));
}

bool plugin_loaded(const char* name) {
  auto plugin = gst::Ref<GstPlugin>::adopt(gst_registry_find_plugin(gst_registry_get(), name));
  return plugin && gst_plugin_is_loaded(plugin.get());
}

// True for an element of our class, by what the publisher relies on: the extension.
bool is_ours(GstElement* element) {
  return element != nullptr &&
         g_object_class_find_property(G_OBJECT_GET_CLASS(element), "max-pending-bytes") &&
         g_signal_lookup("pending-queue-overflow", G_OBJECT_TYPE(element)) != 0;
}

bool made_element_is_ours() {
  auto element = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtprtxsend", nullptr));
  return is_ours(element.get());
}

class Registry : public testing::Test {
 protected:
  void SetUp() override { gst_init(nullptr, nullptr); }
  // Cases about the order of loading need a process of their own, as CTest runs them.
  void require_fresh_process() {
    if (plugin_loaded("rsrtp") || plugin_loaded("rtpmanager"))
      GTEST_SKIP() << "needs a process where neither plug-in is loaded yet";
  }
};

TEST_F(Registry, OursStaysAfterRtpmanagerLoadsLater) {
  require_fresh_process();
  rtxtest::load_rsrtp();
  EXPECT_EQ(plugin_of("rtprtxsend"), "rsrtp");
  EXPECT_TRUE(made_element_is_ours());
  auto early = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtprtxsend", nullptr));
  ASSERT_TRUE(early);
  // The first rtpbin loads rtpmanager, which registers the stock rtprtxsend again.
  auto rtpbin = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtpbin", nullptr));
  ASSERT_TRUE(rtpbin);
  ASSERT_TRUE(plugin_loaded("rtpmanager"));
  EXPECT_EQ(plugin_of("rtprtxsend"), "rsrtp");
  EXPECT_TRUE(made_element_is_ours());
  // Elements made before and after the replacement still name a live factory of ours (the
  // sanitizer build catches a factory freed under them).
  auto late = gst::Ref<GstElement>::adopt(gst_element_factory_make("rtprtxsend", nullptr));
  for (GstElement* element : {early.get(), late.get()}) {
    GstElementFactory* factory = gst_element_get_factory(element);
    ASSERT_NE(factory, nullptr);
    EXPECT_STREQ(GST_OBJECT_NAME(factory), "rtprtxsend");
    EXPECT_EQ(plugin_of("rtprtxsend"),
              gst_plugin_feature_get_plugin_name(GST_PLUGIN_FEATURE(factory)));
  }
  // Other rtpmanager elements are untouched.
  EXPECT_EQ(plugin_of("rtprtxreceive"), "rtpmanager");
}

TEST_F(Registry, OursReplacesAnAlreadyLoadedRtpmanager) {
  require_fresh_process();
  auto rtpmanager = gst::Ref<GstPlugin>::adopt(gst_plugin_load_by_name("rtpmanager"));
  ASSERT_TRUE(rtpmanager);
  EXPECT_EQ(plugin_of("rtprtxsend"), "rtpmanager");
  EXPECT_FALSE(made_element_is_ours());
  rtxtest::load_rsrtp();
  EXPECT_EQ(plugin_of("rtprtxsend"), "rsrtp");
  EXPECT_TRUE(made_element_is_ours());
}

// ---- webrtcbin ----

struct Made {
  std::mutex mutex;
  std::vector<gst::Ref<GstElement>> senders;
};

void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr || g_strcmp0(GST_OBJECT_NAME(factory), "rtprtxsend") != 0) return;
  auto& made = *static_cast<Made*>(data);
  std::lock_guard lock(made.mutex);
  made.senders.push_back(gst::Ref<GstElement>::borrow(element));
}

TEST_F(Registry, WebrtcbinWithDoNackMakesOurs) {
  rtxtest::load_rsrtp();
  GError* error = nullptr;
  auto pipeline = gst::Ref<GstElement>::adopt(gst_parse_launch(
      "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=10/1 ! "
      "openh264enc ! rtph264pay pt=96 config-interval=-1 ! "
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96 ! "
      "webrtcbin name=send bundle-policy=max-bundle  webrtcbin name=recv bundle-policy=max-bundle",
      &error));
  ASSERT_TRUE(pipeline) << (error ? error->message : "");
  g_clear_error(&error);
  auto send = rtxtest::element_named(pipeline.get(), "send");
  auto recv = rtxtest::element_named(pipeline.get(), "recv");
  Made made;
  g_signal_connect(pipeline.get(), "deep-element-added", G_CALLBACK(on_deep_element_added), &made);
  // No candidates are exchanged: the sessions are negotiated but never connect.
  for (auto* webrtc : {send.get(), recv.get()}) {
    GObject* agent = nullptr;
    g_object_get(webrtc, "ice-agent", &agent, nullptr);
    gboolean added = FALSE;
    g_signal_emit_by_name(agent, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(agent);
  }
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(send.get(), "get-transceiver", 0, &transceiver);
  ASSERT_NE(transceiver, nullptr);
  g_object_set(transceiver, "do-nack", TRUE, "direction",
               GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  gst_object_unref(transceiver);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  ASSERT_EQ(support::negotiate(send.get(), recv.get()), "");

  ASSERT_TRUE(rtxtest::wait_for([&] {
    std::lock_guard lock(made.mutex);
    return !made.senders.empty();
  })) << "webrtcbin made no retransmission sender";
  {
    std::lock_guard lock(made.mutex);
    for (const auto& sender : made.senders) EXPECT_TRUE(is_ours(sender.get()));
  }
  EXPECT_EQ(plugin_of("rtprtxsend"), "rsrtp");
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
}

// ---- the GStreamer tools through GST_PLUGIN_PATH ----

struct Tool {
  int status = -1;
  std::string out;
};

// Runs a GStreamer tool with our plug-in folder on GST_PLUGIN_PATH and a registry of its
// own, so the user's registry cache plays no part.
Tool run_tool(const std::vector<std::string>& arguments, const std::filesystem::path& registry) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  env = g_environ_setenv(env, "GST_PLUGIN_PATH", ZELTRANE_PLUGIN_DIR, TRUE);
  env = g_environ_setenv(env, "GST_REGISTRY", registry.c_str(), TRUE);
#ifdef ZELTRANE_SANITIZER_PRELOAD
  env = g_environ_setenv(env, "LD_PRELOAD", ZELTRANE_SANITIZER_PRELOAD, TRUE);
  env = g_environ_setenv(env, "ASAN_OPTIONS", "detect_leaks=0", FALSE);
#endif
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = -1;
  GError* error = nullptr;
  Tool tool;
  if (g_spawn_sync(nullptr, argv.data(), env, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                   &status, &error)) {
    tool.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    tool.out = std::string(out ? out : "") + (err ? err : "");
  } else {
    tool.out = error->message;
  }
  g_clear_error(&error);
  g_free(out);
  g_free(err);
  g_strfreev(env);
  return tool;
}

class Tools : public testing::Test {
 protected:
  std::filesystem::path registry_ = std::filesystem::temp_directory_path() /
                                    ("rsrtp-registry-" + std::to_string(getpid()) + ".bin");
  void TearDown() override { std::filesystem::remove(registry_); }
};

TEST_F(Tools, InspectShowsOurElementWithTheExtension) {
  // Twice: once building the registry, once from its cache.
  for (int run = 0; run < 2; ++run) {
    auto inspect = run_tool({"gst-inspect-1.0", "rtprtxsend"}, registry_);
    ASSERT_EQ(inspect.status, 0) << inspect.out;
    for (const char* expected :
         {"rsrtp", "libgstrsrtp.so", "payload-type-map", "ssrc-map", "clock-rate-map",
          "max-size-time", "max-size-packets", "num-rtx-requests", "num-rtx-packets",
          "max-pending-bytes", "pending-bytes", "peak-pending-bytes", "pending-queue-overflowed",
          "\"pending-queue-overflow\"", "\"add-extension\"", "\"clear-extensions\""}) {
      EXPECT_NE(inspect.out.find(expected), std::string::npos) << expected << "\n" << inspect.out;
    }
  }
}

TEST_F(Tools, LaunchUsesOurElement) {
  const std::string ours = std::string(ZELTRANE_PLUGIN_DIR) + "/libgstrsrtp.so";
  const std::vector<std::vector<std::string>> lines = {
      {"gst-launch-1.0", "-q", "fakesrc", "num-buffers=3", "!", "rtprtxsend",
       "max-pending-bytes=1000", "!", "fakesink"},
      // A launch line that makes an rtpbin first loads rtpmanager before anything asks
      // for rtprtxsend; preloading our plug-in keeps ours in front.
      {"gst-launch-1.0", "-q", "--gst-plugin-load=" + ours, "rtpbin", "name=r", "fakesrc",
       "num-buffers=3", "!", "rtprtxsend", "max-pending-bytes=1000", "!", "fakesink"}};
  for (const auto& line : lines) {
    auto launch = run_tool(line, registry_);
    EXPECT_EQ(launch.status, 0) << launch.out;
  }
}

}  // namespace
