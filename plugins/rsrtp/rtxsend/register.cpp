// Registers our "rtprtxsend" and keeps it the registry's "rtprtxsend" when the stock
// rtpmanager plug-in, loaded later by the first rtpbin or webrtcbin, registers its own.
//
// A feature registered under a name that another plug-in already holds replaces that
// feature, so the plug-in loaded last wins. Loading rtpmanager from our plugin_init to go
// last cannot work: plug-in loading holds a process-wide lock and would wait on itself. A
// higher rank changes only auto-plugging, not a lookup by name. So we watch the registry:
// its "feature-added" signal is emitted, outside the registry lock, for every feature that
// enters it, and when an "rtprtxsend" of another plug-in arrives we register ours again on
// the spot, which replaces it before anyone can look it up from another plug-in's init.
// Elements already made keep working: their class keeps its own factory.
#include <atomic>
#include <mutex>
#include <vector>

#include "elements.hpp"
#include "rtxsend/element.hpp"

namespace {

constexpr const char* kName = "rtprtxsend";
// The stock element's rank: we replace it by name, auto-plugging should see no difference.
constexpr guint kRank = GST_RANK_NONE;

std::atomic<GstPlugin*> our_plugin{nullptr};

bool is_ours(GstPluginFeature* feature) {
  return g_strcmp0(gst_plugin_feature_get_plugin_name(feature), "rsrtp") == 0;
}

// Registers our element under kName and keeps the new factory alive for good. Our element
// class points at the factory it was first made from (its class keeps that pointer), while the
// registry lets go of a factory as soon as another plug-in's replaces it: without our own
// reference, elements of ours would point at a freed factory.
gboolean register_ours(GstPlugin* plugin) {
  if (!gst_element_register(plugin, kName, kRank, RSRTP_TYPE_RTX_SEND)) return FALSE;
  GstPluginFeature* factory = gst_registry_lookup_feature(gst_registry_get(), kName);
  if (factory == nullptr) return TRUE;
  if (!is_ours(factory)) {
    gst_object_unref(factory);
    return TRUE;
  }
  static std::mutex mutex;
  static auto* kept = new std::vector<GstPluginFeature*>();  // never freed, like the registry
  std::lock_guard lock(mutex);
  kept->push_back(factory);
  return TRUE;
}

void reassert(GstRegistry*, GstPluginFeature* feature, gpointer) {
  if (!GST_IS_ELEMENT_FACTORY(feature) || g_strcmp0(GST_OBJECT_NAME(feature), kName) != 0 ||
      is_ours(feature)) {
    return;
  }
  GstPlugin* plugin = our_plugin.load();
  if (plugin == nullptr) return;
  GST_INFO("another plug-in registered %s; registering ours again", kName);
  register_ours(plugin);
}

}  // namespace

gboolean rsrtp::register_rtprtxsend(GstPlugin* plugin) {
  if (!register_ours(plugin)) return FALSE;
  // plugin_init runs once per process; the plug-in object lives as long as the registry.
  if (our_plugin.exchange(plugin) == nullptr) {
    g_signal_connect(gst_registry_get(), "feature-added", G_CALLBACK(reassert), nullptr);
  }
  return TRUE;
}
