// Starting and stopping a remote tier inside the playing pipeline, and pad blocking.
#include "publish/tier.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "gst/element.hpp"
#include "media/media_path.hpp"

namespace publish {
namespace {

// The one-slot channel between the idle probe (any thread, or the caller's own when the pad
// is idle already) and the waiting main loop.
struct Signal {
  std::mutex mutex;
  std::condition_variable changed;
  bool idle = false;
};

// data points to the heap shared_ptr given to gst_pad_add_probe, so the Signal stays alive even
// after a timed-out waiter has returned.
GstPadProbeReturn on_idle(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& signal = *static_cast<std::shared_ptr<Signal>*>(data);
  {
    std::lock_guard lock(signal->mutex);
    signal->idle = true;
  }
  // Notified after the mutex is released, so the woken waiter can take it at once.
  signal->changed.notify_all();
  // Staying installed keeps the pad blocked until the caller removes the probe.
  return GST_PAD_PROBE_OK;
}

// A null element gives an empty Ref instead of a GStreamer call on null.
gst::Ref<GstPad> static_pad(GstElement* element, const char* name) {
  return gst::Ref<GstPad>::adopt(element ? gst_element_get_static_pad(element, name) : nullptr);
}

std::string link_error(GstPadLinkReturn result) {
  return gst_pad_link_get_name(result);
}

}  // namespace

// When the pad is idle already, the probe can run inside gst_pad_add_probe, so idle is true before
// the wait begins and wait_for returns at once. The heap shared_ptr is freed by the destroy
// callback when the probe is removed.
std::expected<gulong, std::string> block_media_pad(GstPad* pad) {
  auto signal = std::make_shared<Signal>();
  const gulong id =
      gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_IDLE, on_idle, new std::shared_ptr<Signal>(signal),
                        [](gpointer data) { delete static_cast<std::shared_ptr<Signal>*>(data); });
  // An id of 0 means no probe was installed, so there is nothing to remove.
  if (id == 0) return std::unexpected("native media pad could not be blocked");
  std::unique_lock lock(signal->mutex);
  if (!signal->changed.wait_for(lock, std::chrono::milliseconds(500),
                                [&] { return signal->idle; })) {
    // Unlocked before removal so the probe, which takes the same mutex, is not held up by this
    // thread.
    lock.unlock();
    gst_pad_remove_probe(pad, id);
    return std::unexpected("native media pad did not become idle within 500 ms");
  }
  return id;
}

// The property is read in its own type and transformed to uint64; a type GLib cannot transform
// counts as 0. For example, 5000 with a unit of 1000 gives 5,000,000 bit/s. The 128-bit product
// cannot overflow before it is clamped to 4294967295.
uint32_t encoder_rate(GstElement* encoder, scene::MediaPath path) {
  GParamSpec* spec = encoder ? gst::find_property(encoder, "bitrate") : nullptr;
  if (spec == nullptr) return 0;
  GValue value = G_VALUE_INIT;
  g_value_init(&value, spec->value_type);
  g_object_get_property(G_OBJECT(encoder), "bitrate", &value);
  GValue wide = G_VALUE_INIT;
  g_value_init(&wide, G_TYPE_UINT64);
  uint64_t units = 0;
  if (g_value_transform(&value, &wide)) units = g_value_get_uint64(&wide);
  g_value_unset(&wide);
  g_value_unset(&value);
  const unsigned __int128 bps = static_cast<unsigned __int128>(units) * media::bitrate_unit(path);
  return static_cast<uint32_t>(std::min<unsigned __int128>(bps, 4294967295u));
}

// The tee's own bin: the tier bin joins it there, so that the tee's request pad links to the
// tier's sink directly, without ghost pads across the bins.
GstBin* RemoteTier::container() const {
  // A tee without a parent falls back to the pipeline itself.
  GstObject* parent = GST_OBJECT_PARENT(parts_.tee.get());
  return parent != nullptr ? GST_BIN(parent) : GST_BIN(parts_.pipeline.get());
}

RemoteTier::~RemoteTier() {
  // Only the request pad is released here; the bin is not removed from its container.
  if (tee_pad_ && parts_.tee) gst_element_release_request_pad(parts_.tee.get(), tee_pad_.get());
}

// Order: add the bin, request the tee pad once, block it, bring the bin to its parent's state,
// link, unblock. Every failure after the add goes through undo.
std::expected<void, std::string> RemoteTier::start() {
  if (running_) return {};
  GstBin* pipeline = container();
  if (!gst_bin_add(pipeline, parts_.bin.get())) return std::unexpected("Failed to add element");
  // A start that fails leaves the bin out of the pipeline, so that a later start can add it.
  auto undo = [&](std::string error) -> std::expected<void, std::string> {
    if (gst_element_set_state(parts_.bin.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
      return std::unexpected("Element failed to change its state");
    }
    if (!gst_bin_remove(pipeline, parts_.bin.get())) {
      return std::unexpected("Failed to remove element");
    }
    return std::unexpected(std::move(error));
  };
  if (!tee_pad_) {
    tee_pad_ = gst::Ref<GstPad>::adopt(gst_element_request_pad_simple(parts_.tee.get(), "src_%u"));
    if (!tee_pad_) return undo("remote tier tee request pad missing");
  }
  auto blocked = block_media_pad(tee_pad_.get());
  if (!blocked) return undo(blocked.error());
  // The bin reaches its parent's state while the tee pad is still blocked, so no buffer is pushed
  // into a bin that is not yet running.
  if (!gst_element_sync_state_with_parent(parts_.bin.get())) {
    gst_pad_remove_probe(tee_pad_.get(), *blocked);
    return undo("Failed to sync state with parent");
  }
  auto sink = static_pad(parts_.bin.get(), "sink");
  if (!sink) {
    gst_pad_remove_probe(tee_pad_.get(), *blocked);
    return undo("remote tier sink missing");
  }
  const GstPadLinkReturn linked = gst_pad_link(tee_pad_.get(), sink.get());
  // The probe is removed whether or not the link succeeded, so the tee never stays blocked.
  gst_pad_remove_probe(tee_pad_.get(), *blocked);
  if (linked != GST_PAD_LINK_OK) return undo(link_error(linked));
  running_ = true;
  return {};
}

// The profile is saved before the fanout's caps are cleared, so codec_profile can still answer
// after the stop. The tee pad and then the encoder input are blocked, and every early return
// removes the probes installed so far.
std::expected<void, std::string> RemoteTier::stop() {
  if (!running_) return {};
  if (!tee_pad_) return std::unexpected("running remote tier pad missing");
  auto profile = codec_profile();
  if (!profile) return std::unexpected(profile.error());
  if (profile->valid) last_profile_ = profile->profile;
  auto tee_block = block_media_pad(tee_pad_.get());
  if (!tee_block) return std::unexpected(tee_block.error());
  auto sink = static_pad(parts_.bin.get(), "sink");
  if (!sink) {
    gst_pad_remove_probe(tee_pad_.get(), *tee_block);
    return std::unexpected("remote tier sink missing");
  }
  auto encoder_pad = static_pad(parts_.encoder.get(), "sink");
  if (!encoder_pad) {
    gst_pad_remove_probe(tee_pad_.get(), *tee_block);
    return std::unexpected("remote encoder input missing");
  }
  auto encoder_block = block_media_pad(encoder_pad.get());
  if (!encoder_block) {
    gst_pad_remove_probe(tee_pad_.get(), *tee_block);
    return std::unexpected(encoder_block.error());
  }
  if (!gst_pad_unlink(tee_pad_.get(), sink.get())) {
    gst_pad_remove_probe(encoder_pad.get(), *encoder_block);
    gst_pad_remove_probe(tee_pad_.get(), *tee_block);
    return std::unexpected("Failed to unlink pad");
  }
  const bool stopped =
      gst_element_set_state(parts_.bin.get(), GST_STATE_NULL) != GST_STATE_CHANGE_FAILURE;
  gst_pad_remove_probe(encoder_pad.get(), *encoder_block);
  const bool removed = gst_bin_remove(container(), parts_.bin.get());
  // When removal fails, running_ stays true, so a later stop tries again and start returns without
  // acting.
  running_ = !removed;
  gst_pad_remove_probe(tee_pad_.get(), *tee_block);
  if (!stopped) return std::unexpected("Element failed to change its state");
  if (!removed) return std::unexpected("Failed to remove element");
  // Caps are cleared only after a full stop; every failure path keeps them.
  parts_.fanout->clear_caps();
  return {};
}

// Current caps take precedence; a caps parse error is returned rather than falling back. Without
// caps, the last saved profile is used, and without that an invalid TierProfile.
std::expected<TierProfile, std::string> RemoteTier::codec_profile() const {
  auto caps = parts_.fanout->caps();
  if (caps) {
    auto profile = avc_profile(caps.get());
    if (!profile) return std::unexpected(profile.error());
    return TierProfile{true, *profile};
  }
  if (last_profile_) return TierProfile{true, *last_profile_};
  return TierProfile{};
}

}  // namespace publish
