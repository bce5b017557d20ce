// Input decode graphs, the frame cache callback and the black placeholder source.
#include "input/graph.hpp"

#include <gst/gl/gl.h>

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "gst/appsink.hpp"
#include "gst/element.hpp"
#include "gst/ice.hpp"
#include "gst/teardown.hpp"
#include "media/decoder.hpp"
#include "media/memory.hpp"

namespace input {

// Builds the gst-launch text of one input's decode chain. For a camera input n=2 it reads
// "rtph264depay wait-for-keyframe=true request-keyframe=true ! h264parse ! <decoder> !
// glcolorconvert ! appsink name=input2 sync=false async=false max-buffers=1 drop=true". A fixture
// file goes through qtdemux and its sink syncs to the clock, so it plays at its own rate; camera
// RTP is handed on as it arrives. max-buffers=1 with drop keeps only the newest frame.
std::string decode_description(MediaPath decoder_path, uint64_t n, bool fixture,
                               std::string_view factory) {
  const char* head = fixture ? "filesrc name=fixture ! qtdemux !"
                             : "rtph264depay wait-for-keyframe=true request-keyframe=true !";
  std::string decoder = media::decoder_description(decoder_path, n, factory);
  // The software decoder's I420 is turned into RGBA on the CPU, which a software
  // rasteriser cannot match, and uploaded as it is: `glcolorconvert` then passes it on.
  constexpr std::string_view kUpload = "! glupload";
  // The conversion is spliced in just before the trailing "! glupload", so the software path
  // changes only when the decoder text ends with exactly that.
  if (decoder_path == MediaPath::SoftwareGl && decoder.ends_with(kUpload))
    decoder.insert(decoder.size() - kUpload.size(), kSoftwareConversion);
  return fmt::format(
      "{} h264parse ! {} ! glcolorconvert ! appsink name=input{} sync={} async=false "
      "max-buffers=1 drop=true",
      head, decoder, n, fixture ? "true" : "false");
}

// Names used in failure messages; any value outside these cases reads "Unknown".
std::string_view link_result_name(GstPadLinkReturn result) {
  switch (result) {
    case GST_PAD_LINK_OK:
      return "Ok";
    case GST_PAD_LINK_WRONG_HIERARCHY:
      return "WrongHierarchy";
    case GST_PAD_LINK_WAS_LINKED:
      return "WasLinked";
    case GST_PAD_LINK_WRONG_DIRECTION:
      return "WrongDirection";
    case GST_PAD_LINK_NOFORMAT:
      return "Noformat";
    case GST_PAD_LINK_NOSCHED:
      return "Nosched";
    case GST_PAD_LINK_REFUSED:
      return "Refused";
  }
  return "Unknown";
}

// ---- frame cache ----

namespace {

// The appsink paces the frames (a fixture plays at its own rate) but never holds one:
// a probe on its sink pad keeps each decoded buffer aside and hands the sink a stand-in
// without memory, and the new-sample callback, after the sink's clock wait, puts the
// kept buffer in the slot under the sink's caps. The slot is then the frame's only
// holder: the decoder's pool gets the buffer back, unshared, once the slot and the frame
// in flight let go of it, and a submission may stamp it without copying.
struct FrameCache {
  // Where each new frame is recorded through record_frame.
  std::shared_ptr<Slot> slot;
  // Receives the error when a decoded buffer is not a single GL surface.
  gst::SharedFailure failure;
  // Guards `pending` between the pad probe, which fills it, and the new-sample callback, which
  // empties it.
  std::mutex mutex;
  gst::MiniRef<GstBuffer> pending;  // the real buffer behind the sink's stand-in
};

// True only for a buffer of exactly one memory block that is GL memory; null, several blocks or
// system memory all fail.
bool one_gl_surface(GstBuffer* buffer) {
  return buffer != nullptr && gst_buffer_n_memory(buffer) == 1 &&
         gst_is_gl_memory(gst_buffer_peek_memory(buffer, 0));
}

GstPadProbeReturn set_frame_aside(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& cache = **static_cast<std::shared_ptr<FrameCache>*>(data);
  auto frame = gst::MiniRef<GstBuffer>::adopt(GST_PAD_PROBE_INFO_BUFFER(info));
  GstBuffer* stand_in = gst_buffer_new();
  gst_buffer_copy_into(
      stand_in, frame.get(),
      static_cast<GstBufferCopyFlags>(GST_BUFFER_COPY_FLAGS | GST_BUFFER_COPY_TIMESTAMPS), 0,
      static_cast<gsize>(-1));
  GST_PAD_PROBE_INFO_DATA(info) = stand_in;
  std::lock_guard lock(cache.mutex);
  // A buffer still pending, one no sample was delivered for, is released here and replaced by the
  // newest.
  cache.pending = std::move(frame);
  return GST_PAD_PROBE_OK;
}

// Takes the pending buffer out under the lock; when none is there or it is not one GL surface, the
// failure cell is set and the error flow stops the branch.
GstFlowReturn cache_frame(FrameCache& cache, const gst::MiniRef<GstSample>& paced) {
  gst::MiniRef<GstBuffer> frame;
  {
    std::lock_guard lock(cache.mutex);
    frame = std::move(cache.pending);
  }
  if (!one_gl_surface(frame.get())) {
    gst::fail(*cache.failure, "decoded RGBA source was not one GL memory surface");
    return GST_FLOW_ERROR;
  }
  auto sample = gst::MiniRef<GstSample>::adopt(gst_sample_new(
      frame.get(), gst_sample_get_caps(paced.get()), gst_sample_get_segment(paced.get()), nullptr));
  // Dropping the local reference leaves the sample as this function's only holder of the buffer.
  frame = {};
  // The displaced sample is dropped here, after record_frame has unlocked the slot.
  auto displaced = record_frame(*cache.slot, std::move(sample), Clock::now());
  return GST_FLOW_OK;
}

// Destroy notify of the probe: deletes the heap shared pointer, giving up the probe's share of the
// cache.
void forget_cache(gpointer data) {
  delete static_cast<std::shared_ptr<FrameCache>*>(data);
}

}  // namespace

// The cache is shared by the probe and the new-sample lambda and lives until both are gone.
void cache_sink(GstAppSink* appsink, std::shared_ptr<Slot> slot, gst::SharedFailure failure) {
  auto cache = std::make_shared<FrameCache>();
  cache->slot = std::move(slot);
  cache->failure = std::move(failure);
  // The sink keeps no last sample of its own.
  g_object_set(appsink, "enable-last-sample", FALSE, nullptr);
  // The pad reference is released at the end of this function; the probe stays installed on the
  // pad.
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(GST_ELEMENT(appsink), "sink"));
  gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, set_frame_aside,
                    new std::shared_ptr<FrameCache>(cache), forget_cache);
  gst::on_new_sample(appsink,
                     [cache](gst::MiniRef<GstSample> paced) { return cache_frame(*cache, paced); });
}

// ---- audio branch ----

namespace {

// Captured by value in the audio callback, so the hub and the failure cell live as long as that
// callback does.
struct AudioFeed {
  std::shared_ptr<audio::Audio> hub;
  gst::SharedFailure failure;
};

// A push error goes to the failure cell, and GST_FLOW_ERROR stops the audio branch.
GstFlowReturn feed_audio(const AudioFeed& feed, const gst::MiniRef<GstSample>& sample) {
  if (auto pushed = feed.hub->push(sample.get()); !pushed) {
    gst::fail(*feed.failure, pushed.error());
    return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}

// ---- webrtcbin pad handling ----

struct RtpTargets {
  // The decode bin's ghosted "sink" pad, which takes the video RTP.
  gst::Ref<GstPad> video_sink;
  gst::Ref<GstPad> audio_sink;   // the Opus branch, or the discarding sink
  bool audio_discarded = false;  // audio_sink throws the camera's sound away
  // Its mutex also guards `audio_discarded`, which on_pad_added sets once audio is linked to the
  // discarding sink.
  std::shared_ptr<Slot> slot;
  gst::SharedFailure failure;
};

// Returns the "media" field of the first caps structure, such as "video", or an empty text.
// Current caps come first; when there are none and `query_if_unset` holds, the caps the pad could
// take are used.
std::string pad_media(GstPad* pad, bool query_if_unset) {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
  if (!caps && query_if_unset)
    caps = gst::MiniRef<GstCaps>::adopt(gst_pad_query_caps(pad, nullptr));
  if (!caps || gst_caps_get_size(caps.get()) == 0) return {};
  return gst::to_string(gst_structure_get_string(gst_caps_get_structure(caps.get(), 0), "media"));
}

// Only source pads carry received RTP. A pad whose media is neither video nor audio, or whose
// target is already linked, stays unlinked, so just the first video pad and the first audio pad
// are used.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto& targets = *static_cast<RtpTargets*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  const std::string media = pad_media(pad, true);
  GstPad* target = nullptr;
  if (media == "video") target = targets.video_sink.get();
  if (media == "audio") target = targets.audio_sink.get();
  if (target == nullptr || gst_pad_is_linked(target)) return;
  const GstPadLinkReturn linked = gst_pad_link(pad, target);
  // A refused link fails the whole input, with the result's name in the message.
  if (linked != GST_PAD_LINK_OK) {
    gst::fail(*targets.failure,
              fmt::format("native input RTP link failed: {}", link_result_name(linked)));
  } else if (target == targets.audio_sink.get() && targets.audio_discarded) {
    // Records, under the slot's mutex, that this input's sound is being thrown away.
    std::lock_guard lock(targets.slot->mutex);
    targets.slot->audio_discarded = true;
  }
}

// Only a video source pad going away fails the input; an audio pad's removal is ignored. Current
// caps alone are read here, without a query.
void on_pad_removed(GstElement*, GstPad* pad, gpointer data) {
  auto& targets = *static_cast<RtpTargets*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  if (pad_media(pad, false) == "video")
    gst::fail(*targets.failure, "native input video track ended");
}

// For example "application/x-rtp, media=video, encoding-name=H264, clock-rate=90000".
gst::MiniRef<GstCaps> rtp_caps(const char* media, const char* encoding, int clock_rate) {
  return gst::MiniRef<GstCaps>::adopt(
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media, "encoding-name",
                          G_TYPE_STRING, encoding, "clock-rate", G_TYPE_INT, clock_rate, nullptr));
}

// The signal hands back a reference of our own, which the Ref adopts; the transceiver only
// receives.
gst::Ref<GstWebRTCRTPTransceiver> add_recv_transceiver(GstElement* webrtc, GstCaps* caps) {
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(webrtc, "add-transceiver", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY,
                        caps, &transceiver);
  return gst::Ref<GstWebRTCRTPTransceiver>::adopt(transceiver);
}

// Turns gst_bin_add's boolean into the error text the callers pass on.
std::expected<void, std::string> add_to(GstBin* pipeline, GstElement* element) {
  if (!gst_bin_add(pipeline, element)) return std::unexpected("Failed to add element");
  return {};
}

// Steps shared by both kinds of input: parse, memory demand, frame cache, decoder.
std::expected<Elements, std::string> build_decode_bin(uint64_t n, const std::shared_ptr<Slot>& slot,
                                                      const gst::SharedFailure& failure,
                                                      bool fixture, MediaPath decoder_path) {
  // Only the AMF and Intel QSV paths choose a factory here; for every other path the name stays
  // empty for decoder_description.
  std::string factory;
  if (decoder_path == MediaPath::AmdAmfGl || decoder_path == MediaPath::IntelQsvGl) {
    auto chosen = media::decoder_factory(decoder_path);
    if (!chosen) return std::unexpected(chosen.error());
    factory = *chosen;
  }
  // Unlinked pads are ghosted for camera input, so the depayloader's sink becomes the bin's "sink"
  // pad that attach_webrtc links to; a fixture starts at filesrc and has no open pad.
  auto bin = gst::parse_bin(decode_description(decoder_path, n, fixture, factory), !fixture);
  if (!bin) return std::unexpected(bin.error());

  const std::string decoder_name = fmt::format("decoder{}", n);
  // When the path demands a memory kind on the decoder's output, require_memory takes this
  // reference and watches the "src" pad, reporting to `failure`.
  if (auto memory = media::demanded_decoder_memory(decoder_path)) {
    auto decoder =
        gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), decoder_name.c_str()));
    if (!decoder) return std::unexpected("native decoder missing");
    auto required = media::require_memory(std::move(decoder), "src", std::string(*memory), failure);
    if (!required) return std::unexpected(required.error());
  }

  const std::string sink_name = fmt::format("input{}", n);
  auto sink =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), sink_name.c_str()));
  if (!sink || !GST_IS_APP_SINK(sink.get())) return std::unexpected("input is not appsink");
  // The appsink accepts only kDecodedCaps.
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string(kDecodedCaps));
  gst_app_sink_set_caps(GST_APP_SINK(sink.get()), caps.get());
  cache_sink(GST_APP_SINK(sink.get()), slot, failure);

  // Looked up again because the first reference went to require_memory, and because the bin must
  // have the decoder even when no memory kind is demanded.
  auto decoder =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), decoder_name.c_str()));
  if (!decoder) return std::unexpected("native decoder missing");
  Elements elements;
  elements.bin = std::move(*bin);
  elements.decoder = std::move(decoder);
  return elements;
}

std::expected<Elements, std::string> attach_fixture(GstBin* pipeline, Elements elements,
                                                    const std::filesystem::path& path) {
  auto source =
      gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(elements.bin.get()), "fixture"));
  if (!source) return std::unexpected("missing fixture file source");
  // The path's native bytes are refused unless they are valid UTF-8, before they become filesrc's
  // location.
  const std::string& location = path.native();
  if (!g_utf8_validate(location.data(), static_cast<gssize>(location.size()), nullptr)) {
    return std::unexpected("fixture path is not UTF-8");
  }
  g_object_set(source.get(), "location", location.c_str(), nullptr);
  // The bin joins the pipeline only once its file location is set.
  if (auto added = add_to(pipeline, elements.bin.get()); !added)
    return std::unexpected(added.error());
  return elements;
}

std::expected<gst::Ref<GstElement>, std::string> build_audio_bin(
    uint64_t n, const std::shared_ptr<Slot>& slot, const gst::SharedFailure& failure) {
  // rtpopusdepay's sink pad is ghosted for linking, and the appsink queues up to 64 samples before
  // dropping. The bin is renamed per input so several inputs' audio bins can share one pipeline.
  auto bin = gst::parse_bin(
      "rtpopusdepay ! appsink name=audio sync=false async=false max-buffers=64 drop=true", true);
  if (!bin) return std::unexpected(bin.error());
  gst_object_set_name(GST_OBJECT(bin->get()), fmt::format("input_audio_{}", n).c_str());
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), "audio"));
  if (!sink || !GST_IS_APP_SINK(sink.get())) return std::unexpected("Opus input sink missing");
  std::shared_ptr<audio::Audio> hub;
  {
    // The hub is read under the slot's mutex and then shared with the callback.
    std::lock_guard lock(slot->mutex);
    hub = slot->audio;
  }
  gst::on_new_sample(GST_APP_SINK(sink.get()),
                     [feed = AudioFeed{std::move(hub), failure}](gst::MiniRef<GstSample> sample) {
                       return feed_audio(feed, sample);
                     });
  return std::move(*bin);
}

// An input that takes no sound still gets it from a camera that offers it (webrtcbin answers
// every m-line): the RTP goes here, so that an unlinked pad cannot fail the input.
std::expected<gst::Ref<GstElement>, std::string> build_audio_discard(uint64_t n) {
  // The fakesink keeps no last sample, and its ghosted sink pad takes the audio RTP.
  auto bin = gst::parse_bin("fakesink sync=false async=false enable-last-sample=false", true);
  if (!bin) return std::unexpected(bin.error());
  gst_object_set_name(GST_OBJECT(bin->get()), fmt::format("input_audio_discard_{}", n).c_str());
  return std::move(*bin);
}

std::expected<Elements, std::string> attach_webrtc(GstBin* pipeline, uint64_t n, Elements elements,
                                                   const std::shared_ptr<Slot>& slot,
                                                   const gst::SharedFailure& failure, bool audio) {
  auto webrtc = gst::make_element("webrtcbin", fmt::format("vessor{}", n).c_str());
  if (!webrtc) return std::unexpected(webrtc.error());
  // All media share one transport, and the jitterbuffers hold 50 ms.
  gst_util_set_object_arg(G_OBJECT(webrtc->get()), "bundle-policy", "max-bundle");
  g_object_set(webrtc->get(), "latency", 50u, nullptr);
  gst::disable_upnp(webrtc->get());
  auto video_caps = rtp_caps("video", "H264", 90000);
  // The video transceiver is kept in `elements`; the audio one added below is not kept here.
  elements.transceiver = add_recv_transceiver(webrtc->get(), video_caps.get());
  auto targets = std::make_unique<RtpTargets>();
  targets->failure = failure;
  targets->video_sink =
      gst::Ref<GstPad>::adopt(gst_element_get_static_pad(elements.bin.get(), "sink"));
  // The decode bin was parsed with its open pad ghosted, so a missing "sink" means the chain had
  // no unlinked sink pad.
  if (!targets->video_sink) return std::unexpected("missing decoder sink");

  // Without audio no audio transceiver is added, yet the discarding sink still takes any audio a
  // camera offers.
  auto audio_bin = audio ? build_audio_bin(n, slot, failure) : build_audio_discard(n);
  if (!audio_bin) return std::unexpected(audio_bin.error());
  if (audio) {
    auto audio_caps = rtp_caps("audio", "OPUS", 48000);
    // Opus over RTP is always signalled as two channels.
    gst_caps_set_simple(audio_caps.get(), "encoding-params", G_TYPE_STRING, "2", nullptr);
    add_recv_transceiver(webrtc->get(), audio_caps.get());
  }
  // The audio bin joins the pipeline before webrtcbin and the decode bin.
  if (auto added = add_to(pipeline, audio_bin->get()); !added) {
    return std::unexpected(added.error());
  }
  elements.audio_bin = std::move(*audio_bin);
  targets->audio_sink =
      gst::Ref<GstPad>::adopt(gst_element_get_static_pad(elements.audio_bin.get(), "sink"));
  if (!targets->audio_sink) return std::unexpected("input audio sink missing");
  targets->audio_discarded = !audio;
  targets->slot = slot;

  // One RtpTargets serves both handlers; the pad-added handler has no destroy notify, so the
  // object is freed once, by the pad-removed handler's.
  auto* data = targets.release();
  g_signal_connect_data(webrtc->get(), "pad-added", G_CALLBACK(on_pad_added), data, nullptr,
                        static_cast<GConnectFlags>(0));
  // The second handler owns the shared targets and frees them with the webrtcbin.
  g_signal_connect_data(
      webrtc->get(), "pad-removed", G_CALLBACK(on_pad_removed), data,
      [](gpointer targets, GClosure*) { delete static_cast<RtpTargets*>(targets); },
      static_cast<GConnectFlags>(0));

  // webrtcbin goes in first, then the decode bin; when either add fails, webrtcbin and the audio
  // bin are stopped and taken out again, and stop_and_remove only stops an element the pipeline
  // does not hold.
  auto added = add_to(pipeline, webrtc->get());
  if (added) added = add_to(pipeline, elements.bin.get());
  if (!added) {
    // Leave no half-built input behind in the pipeline.
    auto removed = gst::stop_and_remove(pipeline, {webrtc->get(), elements.audio_bin.get()});
    if (!removed) {
      // Both errors are reported, the add failure first.
      return std::unexpected(fmt::format("{}; its teardown: {}", added.error(), removed.error()));
    }
    return std::unexpected(added.error());
  }
  elements.webrtc = std::move(*webrtc);
  return elements;
}

}  // namespace

// The decode bin is built first; a fixture then only gets its file location, while a camera input
// also gets webrtcbin and its audio branch.
std::expected<Elements, std::string> attach(GstBin* pipeline, uint64_t number,
                                            std::shared_ptr<Slot> slot, gst::SharedFailure failure,
                                            const std::optional<std::filesystem::path>& fixture,
                                            MediaPath decoder_path, bool audio) {
  auto elements = build_decode_bin(number, slot, failure, fixture.has_value(), decoder_path);
  if (!elements) return elements;
  if (fixture) return attach_fixture(pipeline, std::move(*elements), *fixture);
  return attach_webrtc(pipeline, number, std::move(*elements), slot, failure, audio);
}

// A live black GL source at 1 frame per second and the given size, cached like an input; its
// failure cell is a new one that no caller gets, and the slot is returned for the caller to read
// frames from.
std::expected<std::shared_ptr<Slot>, std::string> placeholder(GstBin* pipeline, int32_t width,
                                                              int32_t height) {
  // Unlinked pads are not ghosted: gltestsrc starts the chain, so the bin has no open pad.
  auto bin = gst::parse_bin(
      fmt::format("gltestsrc pattern=black is-live=true ! "
                  "video/x-raw(memory:GLMemory),format=RGBA,texture-target=2D,width={},height={},"
                  "framerate=1/1 ! appsink name=placeholder sync=false async=false max-buffers=1 "
                  "drop=true",
                  width, height),
      false);
  if (!bin) return std::unexpected(bin.error());
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin->get()), "placeholder"));
  if (!sink) return std::unexpected("native GL placeholder sink absent");
  if (!GST_IS_APP_SINK(sink.get())) return std::unexpected("native placeholder is not an appsink");
  auto slot = std::make_shared<Slot>();
  cache_sink(GST_APP_SINK(sink.get()), slot, gst::make_failure_cell());
  // The bin joins the pipeline only after its cache is installed on the sink.
  if (auto added = add_to(pipeline, bin->get()); !added) return std::unexpected(added.error());
  return slot;
}

}  // namespace input
