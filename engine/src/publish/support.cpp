// Remote-support sessions: creation, the paced push from the input's slot, the Level 3.1
// fallback and close.
#include "publish/support.hpp"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>

#include "gst/appsink.hpp"
#include "gst/teardown.hpp"
#include "media/h264_level.hpp"
#include "media/media_path.hpp"
#include "publish/tier.hpp"

namespace publish {

namespace {

// The key-frame interval passed to encoder_pipeline for every support bin.
constexpr uint32_t kKeyInterval = 30;
// encoder_rate must not exceed this for limit_level to accept Level 3.1.
constexpr uint64_t kLevel31Bitrate = 14'000'000;

gst::Ref<GstElement> named(GstElement* bin, const char* name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name));
}

// min(a, b) where a not being a number picks b.
double smaller(double a, double b) {
  return std::isnan(a) ? b : std::min(a, b);
}

std::string bin_description(scene::MediaPath path, uint32_t width, uint32_t height,
                            uint32_t max_bitrate, const std::string& level) {
  // create and limit_level look up the names source, support_dimensions, support_codec, encoder
  // and encoded. The appsink keeps one buffer and drops older ones. The bitrate is passed divided
  // by 1000, so 6'000'000 becomes 6000.
  return fmt::format(
      "appsrc name=source is-live=true format=time max-bytes=0 max-buffers=2 ! glcolorscale "
      "name=scale ! capsfilter name=support_dimensions "
      "caps=\"video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={},height={}\" ! "
      "{} ! capsfilter name=support_codec caps=\"video/x-h264,profile=constrained-baseline\" ! "
      "h264parse ! video/x-h264,stream-format=avc,alignment=au ! appsink name=encoded "
      "sync=false async=false max-buffers=1 drop=true",
      width, height,
      media::encoder_pipeline(path, "encoder", max_bitrate / 1000, kKeyInterval, level));
}

}  // namespace

std::pair<uint32_t, uint32_t> support_dimensions(uint32_t width, uint32_t height,
                                                 uint32_t max_width, uint32_t max_height) {
  // The scale is the smaller of the two fit ratios, capped at 1, so a source is only ever shrunk.
  // Each side is floored, clamped to 32 bits, made even and raised to at least 2. Example:
  // 1920x1080 with limits 960x960 gives scale 0.5 and 960x540; an odd 1281 at scale 1 becomes
  // 1280, and 1 becomes 2.
  const double scale =
      std::min(1.0, smaller(double(max_width) / width, double(max_height) / height));
  auto side = [scale](uint32_t source) {
    const double scaled = std::floor(source * scale);
    uint32_t value = 0;
    if (scaled >= 4294967295.0) {
      value = 4294967295u;
    } else if (scaled > 0) {
      value = static_cast<uint32_t>(scaled);
    }
    value &= ~1u;
    return value < 3 ? 2u : value;
  };
  return {side(width), side(height)};
}

std::pair<int32_t, int32_t> level_31_dimensions(uint32_t width, uint32_t height) {
  // The box is 1280x720 for landscape or square sources and 720x1280 for portrait ones, with no
  // upscaling: 2560x1440 gives 1280x720, and 1440x2560 gives 720x1280. NaN maps to 0, and
  // out-of-range values saturate. Sides are rounded down to even, and anything below 4 becomes 2.
  const double box_width = width >= height ? 1280 : 720;
  const double box_height = width >= height ? 720 : 1280;
  const double g = std::min(1.0, smaller(box_width / width, box_height / height));
  auto side = [g](uint32_t source) {
    const double scaled = std::floor(source * g);
    int32_t value = 0;
    if (std::isnan(scaled)) {
      value = 0;
    } else if (scaled >= 2147483647.0) {
      value = 2147483647;
    } else if (scaled <= -2147483648.0) {
      value = std::numeric_limits<int32_t>::min();
    } else {
      value = static_cast<int32_t>(scaled);
    }
    value = value / 2 * 2;  // towards zero
    return value < 4 ? 2 : value;
  };
  return {side(width), side(height)};
}

std::expected<std::unique_ptr<Support>, std::string> Support::create(
    GstElement* pipeline, scene::MediaPath path, std::shared_ptr<input::Slot> slot,
    uint64_t generation, uint32_t max_width, uint32_t max_height, uint32_t max_bitrate) {
  // Limits below 2 pixels or 2000 bps are refused before the slot is read.
  if (max_width < 2 || max_height < 2 || max_bitrate < 2000) {
    return std::unexpected("remote support requires backend video limits");
  }
  gst::MiniRef<GstSample> sample;
  std::shared_ptr<audio::Audio> hub;
  {
    // Under the slot's lock, the generation must match, the slot must not have failed and a frame
    // must exist. The sample and the audio hub are held by reference, so they remain usable after
    // the lock is released.
    std::lock_guard lock(slot->mutex);
    if (slot->generation != generation || slot->failed) {
      return std::unexpected("remote-support input generation unavailable");
    }
    if (!slot->sample) return std::unexpected("remote-support input has no frame");
    sample = gst::MiniRef<GstSample>::borrow(slot->sample.get());
    hub = slot->audio;
  }
  GstCaps* caps = gst_sample_get_caps(sample.get());
  if (caps == nullptr) return std::unexpected("remote-support input caps missing");
  GstVideoInfo info;
  if (!gst_video_info_from_caps(&info, caps)) {
    return std::unexpected("video caps could not be read as video info");
  }
  const auto [width, height] = support_dimensions(
      GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info), max_width, max_height);
  // The output size and the H.264 level both come from this frame's caps and the backend limits.
  const std::string level = media::remote_h264_level(width, height, max_bitrate);

  GError* error = nullptr;
  GstElement* parsed = gst_parse_bin_from_description(
      bin_description(path, width, height, max_bitrate, level).c_str(), FALSE, &error);
  if (parsed == nullptr) {
    std::string message = error ? error->message : "support bin could not be parsed";
    // The error is cleared on both paths, so it is freed whether or not a bin came back.
    g_clear_error(&error);
    return std::unexpected(message);
  }
  g_clear_error(&error);
  std::unique_ptr<Support> session(new Support());
  session->bin_ = gst::Ref<GstElement>::adopt(parsed);
  // Named so that late errors of a closed session are still recognised as a session's.
  static std::atomic<uint64_t> sessions{0};
  gst_object_set_name(GST_OBJECT(parsed),
                      fmt::format("{}{}", kSupportBinPrefix, ++sessions).c_str());
  session->encoder_ = named(parsed, "encoder");
  session->source_ = named(parsed, "source");
  if (!session->source_ || !GST_IS_APP_SRC(session->source_.get())) {
    return std::unexpected("support GL source missing");
  }
  auto source_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_copy(caps));
  // The appsrc announces a copy of the input frame's caps; the scaler and the dimension capsfilter
  // produce the output size.
  gst_app_src_set_caps(GST_APP_SRC(session->source_.get()), source_caps.get());
  session->fanout_ = std::make_shared<Fanout>();
  auto encoded = named(parsed, "encoded");
  if (!encoded || !GST_IS_APP_SINK(encoded.get())) {
    return std::unexpected("support encoded sink missing");
  }
  // A refused push fails this session alone: its text goes to the session's failure cell,
  // which the next tick reads; the flow error stops the session's own streaming.
  gst::on_new_sample(GST_APP_SINK(encoded.get()), [fanout = session->fanout_,
                                                   failure = session->failure_](
                                                      gst::MiniRef<GstSample> encoded_sample) {
    auto pushed = fanout->push(encoded_sample.get());
    if (pushed) return GST_FLOW_OK;
    gst::fail(*failure, fmt::format("remote-support encoded output failed: {}", pushed.error()));
    return GST_FLOW_ERROR;
  });
  if (!gst_bin_add(GST_BIN(pipeline), parsed)) return std::unexpected("Failed to add element");
  // A bin that was added but cannot follow the pipeline's state is removed again. in_pipeline_
  // stays false on every error path.
  if (!gst_element_sync_state_with_parent(parsed)) {
    if (auto removed = gst::stop_and_remove(GST_BIN(pipeline), {parsed}); !removed) {
      return std::unexpected(
          fmt::format("Failed to sync state with parent; its teardown: {}", removed.error()));
    }
    return std::unexpected("Failed to sync state with parent");
  }
  // in_pipeline_ is set only once the bin is running in the pipeline, and close() relies on it to
  // decide whether to remove the bin.
  session->in_pipeline_ = true;
  session->audio_ = std::move(hub);
  session->slot_ = std::move(slot);
  session->generation_ = generation;
  session->width_ = width;
  session->height_ = height;
  return session;
}

Support::~Support() = default;

std::expected<bool, std::string> Support::tick(GstElement* pipeline) {
  // A text left in the failure cell by the appsink callback is returned before anything else.
  if (auto failed = failure_->read()) return std::unexpected(*failed);
  gst::MiniRef<GstSample> sample;
  uint64_t frames = 0;
  {
    std::lock_guard lock(slot_->mutex);
    // Only a sample reference and the frame counter are taken under the lock; the push happens
    // after the lock is released. A changed generation or a failed slot returns false.
    if (slot_->generation != generation_ || slot_->failed) return false;
    if (slot_->sample) sample = gst::MiniRef<GstSample>::borrow(slot_->sample.get());
    frames = slot_->frames;
  }
  const GstClockTime now = gst_element_get_current_running_time(pipeline);
  if (!GST_CLOCK_TIME_IS_VALID(now)) return std::unexpected("support pipeline clock missing");
  // A running time earlier than the last push counts as no time elapsed.
  const uint64_t elapsed = now >= last_push_ ? now - last_push_ : 0;
  // The first push is never held back. After that, an unchanged frame counter means the same
  // picture is pushed again only once kSupportRepeatNs has passed. A new frame waits until
  // kSupportSpacingNs has passed since the last push.
  if (pushed_ && frames == last_frames_) {
    if (elapsed < kSupportRepeatNs) return true;
  } else if (pushed_ && elapsed < kSupportSpacingNs) {
    return true;
  }
  guint64 queued = 0;
  g_object_get(source_.get(), "current-level-buffers", &queued, nullptr);
  // When kSupportQueuedSkip or more buffers are queued, the tick is skipped without error.
  if (queued >= kSupportQueuedSkip) return true;
  if (!sample) return false;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  if (buffer == nullptr) return std::unexpected("support GL buffer missing");
  GstBuffer* copy = gst_buffer_copy(buffer);  // shares the GL memory
  // The timestamps are set on the copy, not on the slot's buffer. PTS is the pipeline's running
  // time and DTS is left unset.
  GST_BUFFER_PTS(copy) = now;
  GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(copy) = kSupportDurationNs;
  // The appsrc takes ownership of the copy whatever flow it returns.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(source_.get()), copy);
  if (flow != GST_FLOW_OK) {
    return std::unexpected(fmt::format("support push refused: {}", gst_flow_get_name(flow)));
  }
  // The pacing state changes only after a successful push.
  pushed_ = true;
  last_push_ = now;
  last_frames_ = frames;
  return true;
}

std::expected<void, std::string> Support::limit_level(scene::MediaPath path, uint8_t allowed) {
  // A value below 31 is refused as a level below 3.1. Every element is looked up and checked
  // before the bin's state is touched, so a missing one leaves the session unchanged.
  if (allowed < 31) {
    return std::unexpected("remote-support receiver requires an unsupported H.264 level below 3.1");
  }
  // encoder_rate saturates at 32 bits, which is above the limit as well.
  const uint64_t rate = encoder_rate(encoder_.get(), path);
  if (rate >= 4294967295u || rate > kLevel31Bitrate) {
    return std::unexpected("remote-support bitrate exceeds the receiver's Level 3.1 limit");
  }
  // The new size is derived from width_ and height_, which are updated below, so a repeated call
  // starts from the already reduced size.
  const auto [width, height] = level_31_dimensions(width_, height_);
  auto dimensions = named(bin_.get(), "support_dimensions");
  if (!dimensions) return std::unexpected("required support dimension caps missing");
  auto codec = named(bin_.get(), "support_codec");
  if (!codec) return std::unexpected("required support codec caps missing");
  gst::Ref<GstElement> amf;
  // Only the AmdAmfGl path has the extra encoder_codec_caps filter, which must carry the level as
  // well.
  if (path == scene::MediaPath::AmdAmfGl) {
    amf = named(bin_.get(), "encoder_codec_caps");
    if (!amf) return std::unexpected("required AMF level caps missing");
  }
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(source_.get(), "src"));
  if (!pad) return std::unexpected("support source pad missing");
  auto dimension_caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "video/x-raw", "format", G_TYPE_STRING, "RGBA", "texture-target", G_TYPE_STRING, "2D",
      "width", G_TYPE_INT, width, "height", G_TYPE_INT, height, nullptr));
  // gst_caps_new_simple yields caps without memory features, so GLMemory is added to match the GL
  // texture input.
  gst_caps_set_features(dimension_caps.get(), 0, gst_caps_features_new("memory:GLMemory", nullptr));
  auto level_caps = gst::MiniRef<GstCaps>::adopt(
      gst_caps_from_string("video/x-h264,profile=constrained-baseline,level=(string)3.1"));
  // The source's caps are read before the bin drops to READY and set again before it resumes.
  auto current = gst::MiniRef<GstCaps>::adopt(gst_app_src_get_caps(GST_APP_SRC(source_.get())));
  if (!current) return std::unexpected("support source caps missing");
  // The source pad stays blocked while the bin is in READY and the caps are swapped. If READY
  // fails, the pad is unblocked and nothing has changed.
  auto blocked = block_media_pad(pad.get());
  if (!blocked) return std::unexpected(blocked.error());
  if (gst_element_set_state(bin_.get(), GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    gst_pad_remove_probe(pad.get(), *blocked);
    return std::unexpected("Element failed to change its state");
  }
  g_object_set(dimensions.get(), "caps", dimension_caps.get(), nullptr);
  g_object_set(codec.get(), "caps", level_caps.get(), nullptr);
  if (amf) g_object_set(amf.get(), "caps", level_caps.get(), nullptr);
  // width_ and height_ change only once the new caps are in place.
  width_ = static_cast<uint32_t>(width);
  height_ = static_cast<uint32_t>(height);
  gst_app_src_set_caps(GST_APP_SRC(source_.get()), current.get());
  gst_pad_remove_probe(pad.get(), *blocked);
  // If the sync fails, the error is returned with the pad already unblocked.
  if (!gst_element_sync_state_with_parent(bin_.get())) {
    return std::unexpected("Failed to sync state with parent");
  }
  fmt::print(stderr,
             "Native remote-support receiver adaptation: {}x{}, H.264 Level 3.1; local recording "
             "unchanged\n",
             width, height);
  return {};
}

std::expected<void, std::string> Support::close(GstElement* pipeline) {
  // A teardown error is returned, but the references are dropped either way. in_pipeline_ follows
  // whether the bin still has a parent, so it stays set if removal fails. bin_ itself is kept.
  std::expected<void, std::string> result;
  if (in_pipeline_) {
    result = gst::stop_and_remove(GST_BIN(pipeline), {bin_.get()});
    in_pipeline_ = GST_OBJECT_PARENT(bin_.get()) != nullptr;
  }
  source_ = {};
  encoder_ = {};
  fanout_.reset();
  audio_.reset();
  slot_.reset();
  return result;
}

}  // namespace publish
