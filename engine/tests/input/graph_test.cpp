// Input decode graphs on real pipelines: an MP4 fixture decoded to RGBA GL frames, the
// WebRTC receiver with its transceivers and pad handling, the frame cache's checks and
// the black placeholder.
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gl/gl.h>
#include <gst/gst.h>
#include <gst/video/video.h>
#include <gtest/gtest.h>

#include <string>

#include "gst/element.hpp"
#include "gst/factory.hpp"
#include "input/graph.hpp"
#include "support.hpp"
#include "webrtc.hpp"

namespace {

using input::MediaPath;
using namespace std::chrono_literals;

class Graph : public ::testing::Test {
 protected:
  // gst_init must run before any element or caps is made, and gtest runs this before it constructs
  // the fixture for the first test, so the member initialisers below can build pipelines.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
  // Dropping the pipeline to NULL stops its streaming threads before the fixture's members are
  // destroyed. Those threads may still be writing to the slot and the failure cell.
  void TearDown() override {
    if (pipeline) gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  }
  GstBin* bin() const { return GST_BIN(pipeline.get()); }
  // Counts only the direct children of the top-level bin. The tests use it to check how many
  // elements attach added, and that a refused attach added none.
  int children() const { return static_cast<int>(GST_BIN_NUMCHILDREN(bin())); }
  // The slot's counters are written from streaming threads, so every read of them takes the slot's
  // mutex.
  uint64_t frames() const {
    std::lock_guard lock(slot->mutex);
    return slot->frames;
  }

  // Each test gets a fresh pipeline, slot and failure cell. gtest constructs a new fixture object
  // per test.
  gst::Ref<GstElement> pipeline = support::gl_pipeline();
  std::shared_ptr<input::Slot> slot = std::make_shared<input::Slot>();
  // Shared with attach and the graph it builds. read() returns an empty optional until something
  // reports a failure.
  gst::SharedFailure failure = gst::make_failure_cell();
};

// Keeps its defaults (0×0, empty format, not GL) when the caps are missing or unreadable, so a bad
// sample fails the size checks rather than crashing.
struct VideoShape {
  int width = 0;
  int height = 0;
  std::string format;
  bool gl = false;
};

VideoShape shape_of(GstSample* sample) {
  VideoShape shape;
  GstCaps* caps = gst_sample_get_caps(sample);
  GstVideoInfo info;
  if (caps == nullptr || !gst_video_info_from_caps(&info, caps)) return shape;
  shape.width = GST_VIDEO_INFO_WIDTH(&info);
  shape.height = GST_VIDEO_INFO_HEIGHT(&info);
  shape.format = gst_video_format_to_string(GST_VIDEO_INFO_FORMAT(&info));
  // Only the features of the first caps structure are checked for GL memory.
  shape.gl =
      gst_caps_features_contains(gst_caps_get_features(caps, 0), GST_CAPS_FEATURE_MEMORY_GL_MEMORY);
  return shape;
}

TEST_F(Graph, FixtureDecodesEveryFrameIntoTheSlotAtItsOwnPace) {
  support::TempDir dir;
  const auto fixture = dir.path() / "main.mp4";
  // Thirty frames of 160×96 video make up one second at the pace the later timing check relies on.
  support::make_mp4(fixture, 30, 160, 96);

  // Input number 0 names the decoder "decoder0". The SoftwareGl path picks openh264dec.
  auto elements = input::attach(bin(), 0, slot, failure, fixture, MediaPath::SoftwareGl, true);
  ASSERT_TRUE(elements) << elements.error();
  EXPECT_TRUE(elements->bin && elements->decoder);
  EXPECT_EQ(gst::element_name(elements->decoder.get()), "decoder0");
  EXPECT_EQ(gst::factory_name(elements->decoder.get()), "openh264dec");
  // A fixture has no receiver and no audio, even when audio is asked for.
  EXPECT_FALSE(elements->webrtc || elements->transceiver || elements->audio_bin);
  // The whole fixture graph is added as a single element of the top-level bin.
  EXPECT_EQ(children(), 1);

  const auto started = input::Clock::now();
  ASSERT_EQ(support::play_to_end(pipeline.get()), "");
  const auto elapsed = input::Clock::now() - started;
  EXPECT_FALSE(failure->read());
  std::lock_guard lock(slot->mutex);
  EXPECT_EQ(slot->frames, 30u);
  ASSERT_TRUE(slot->sample);
  const VideoShape shape = shape_of(slot->sample.get());
  EXPECT_EQ(shape.width, 160);
  EXPECT_EQ(shape.height, 96);
  EXPECT_EQ(shape.format, "RGBA");
  EXPECT_TRUE(shape.gl);
  GstBuffer* buffer = gst_sample_get_buffer(slot->sample.get());
  ASSERT_EQ(gst_buffer_n_memory(buffer), 1u);
  EXPECT_TRUE(gst_is_gl_memory(gst_buffer_peek_memory(buffer, 0)));

  // Thirty frames give 29 intervals, because the first frame records none. The largest of 29
  // intervals is at least their mean, so max × 29 ≥ total; e.g. a 1 s total needs a max of at
  // least about 34.5 ms. All intervals lie within the measured playback span, so their total
  // cannot exceed it.
  uint64_t counted = 0;
  for (uint64_t band : slot->interval_histogram) counted += band;
  EXPECT_EQ(counted, 29u);
  EXPECT_GT(slot->interval_total, 0u);
  EXPECT_GE(slot->interval_max * 29, slot->interval_total);
  EXPECT_LE(slot->interval_total,
            static_cast<input::Uint128>(std::chrono::nanoseconds(elapsed).count()));
  // The sink synchronises to the clock, so the second of video takes at least a second
  // to play, however fast it decodes.
  EXPECT_GE(elapsed, 990ms);
}

TEST_F(Graph, AttachErrorsLeaveThePipelineUntouched) {
  // The bytes 0xff and 0xfe cannot appear in UTF-8, so attach refuses the path before building
  // anything.
  const std::filesystem::path not_utf8(std::string("/tmp/\xff\xfe.mp4"));
  auto refused = input::attach(bin(), 0, slot, failure, not_utf8, MediaPath::SoftwareGl, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "fixture path is not UTF-8");
  EXPECT_EQ(children(), 0);

  // A decoder path whose decoder this machine lacks fails to parse.
  auto unparsable = input::attach(bin(), 0, slot, failure, std::filesystem::path("/tmp/x.mp4"),
                                  MediaPath::AppleGl, false);
  ASSERT_FALSE(unparsable);
  // The error names the decoder element that the AppleGl description could not create.
  EXPECT_NE(unparsable.error().find("vtdec_hw"), std::string::npos) << unparsable.error();
  EXPECT_EQ(children(), 0);

  // The Windows paths choose their decoder first; without an encoder there is none.
  auto windows = input::attach(bin(), 0, slot, failure, std::nullopt, MediaPath::AmdAmfGl, true);
  ASSERT_FALSE(windows);
  EXPECT_EQ(windows.error(),
            "Windows hardware path requires amfh264enc: Failed to find element factory with name "
            "'amfh264enc' for creating element");
  EXPECT_EQ(children(), 0);
}

// Filled from the first structure of a transceiver's codec preferences. The string fields stay
// empty and clock_rate stays 0 when a transceiver has no preferences.
struct Transceiver {
  GstWebRTCRTPTransceiverDirection direction;
  std::string media;
  std::string encoding;
  int clock_rate = 0;
  std::string encoding_params;
};

// get-transceivers hands back a GArray reference, which is released at the end. Each caps object
// read through g_object_get is also a new reference and is unreffed. A null list yields an empty
// vector.
std::vector<Transceiver> transceivers_of(GstElement* webrtc) {
  GArray* list = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &list);
  std::vector<Transceiver> result;
  for (guint index = 0; list != nullptr && index < list->len; ++index) {
    auto* transceiver = g_array_index(list, GstWebRTCRTPTransceiver*, index);
    Transceiver entry;
    GstCaps* caps = nullptr;
    g_object_get(transceiver, "direction", &entry.direction, "codec-preferences", &caps, nullptr);
    if (caps != nullptr) {
      const GstStructure* structure = gst_caps_get_structure(caps, 0);
      entry.media = gst::to_string(gst_structure_get_string(structure, "media"));
      entry.encoding = gst::to_string(gst_structure_get_string(structure, "encoding-name"));
      gst_structure_get_int(structure, "clock-rate", &entry.clock_rate);
      entry.encoding_params =
          gst::to_string(gst_structure_get_string(structure, "encoding-params"));
      gst_caps_unref(caps);
    }
    result.push_back(entry);
  }
  if (list != nullptr) g_array_unref(list);
  return result;
}

TEST_F(Graph, WebrtcInputHasReceiverTransceiversAndAudioBranch) {
  // Input number 3 is reflected in the element names checked below.
  auto elements = input::attach(bin(), 3, slot, failure, std::nullopt, MediaPath::SoftwareGl, true);
  ASSERT_TRUE(elements) << elements.error();
  ASSERT_TRUE(elements->webrtc && elements->transceiver && elements->audio_bin);
  EXPECT_EQ(gst::element_name(elements->webrtc.get()), "vessor3");
  EXPECT_EQ(gst::element_name(elements->audio_bin.get()), "input_audio_3");
  // The decode bin, the receiver and the audio bin make up the three top-level elements.
  EXPECT_EQ(children(), 3);

  GstWebRTCBundlePolicy policy;
  guint latency = 0;
  g_object_get(elements->webrtc.get(), "bundle-policy", &policy, "latency", &latency, nullptr);
  EXPECT_EQ(policy, GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE);
  EXPECT_EQ(latency, 50u);

  const auto transceivers = transceivers_of(elements->webrtc.get());
  // The video transceiver comes before the audio one. Opus over RTP is described with a 48000
  // clock rate and "2" as its encoding parameters.
  ASSERT_EQ(transceivers.size(), 2u);
  EXPECT_EQ(transceivers[0].direction, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY);
  EXPECT_EQ(transceivers[0].media, "video");
  EXPECT_EQ(transceivers[0].encoding, "H264");
  EXPECT_EQ(transceivers[0].clock_rate, 90000);
  EXPECT_EQ(transceivers[1].direction, GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY);
  EXPECT_EQ(transceivers[1].media, "audio");
  EXPECT_EQ(transceivers[1].encoding, "OPUS");
  EXPECT_EQ(transceivers[1].clock_rate, 48000);
  EXPECT_EQ(transceivers[1].encoding_params, "2");

  // The decode bin is fed through a ghosted "sink" in front of the depayloader.
  auto sink = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(elements->bin.get(), "sink"));
  EXPECT_TRUE(sink);
}

// No audio transceiver of its own, but a sink that discards the sound a camera may send.
TEST_F(Graph, WebrtcInputWithoutAudioHasOneTransceiverAndADiscardingSink) {
  // With audio off there is still an audio bin, but only the video transceiver. The element count
  // matches the audio case.
  auto elements =
      input::attach(bin(), 1, slot, failure, std::nullopt, MediaPath::SoftwareGl, false);
  ASSERT_TRUE(elements) << elements.error();
  ASSERT_TRUE(elements->audio_bin);
  EXPECT_EQ(gst::element_name(elements->audio_bin.get()), "input_audio_discard_1");
  EXPECT_EQ(transceivers_of(elements->webrtc.get()).size(), 1u);
  EXPECT_EQ(children(), 3);
}

// Reusing input number 2 reuses its element names, so adding to the bin fails. The unchanged child
// count shows no partly built elements are left behind.
TEST_F(Graph, SecondInputOfTheSameNumberIsRefusedAndLeavesNothingBehind) {
  ASSERT_TRUE(input::attach(bin(), 2, slot, failure, std::nullopt, MediaPath::SoftwareGl, true));
  const int before = children();
  auto again = input::attach(bin(), 2, slot, failure, std::nullopt, MediaPath::SoftwareGl, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Failed to add element");
  EXPECT_EQ(children(), before);
}

// A source pad standing in for one that webrtcbin adds once a stream is negotiated.
gst::Ref<GstPad> rtp_source_pad(const char* media) {
  auto caps = gst::MiniRef<GstCaps>::adopt(
      gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, media, nullptr));
  // A sometimes-pad template whose caps carry only the media field. The receiver chooses where to
  // link a pad from that field.
  auto* templ = gst_pad_template_new("src_%u", GST_PAD_SRC, GST_PAD_SOMETIMES, caps.get());
  auto pad = gst::Ref<GstPad>::adopt(gst_pad_new_from_template(templ, nullptr));
  // The pad keeps its own reference to the template, so the local one can be dropped.
  gst_object_unref(templ);
  return pad;
}

// Emitting pad-added by hand lets the test offer pads in a chosen order. Only the first video pad
// and the audio pad get linked. A second video pad is left alone once the video sink has a peer,
// and "application" media is ignored without failing the input.
TEST_F(Graph, AddedReceiverPadsAreLinkedByMediaOnce) {
  auto elements = input::attach(bin(), 0, slot, failure, std::nullopt, MediaPath::SoftwareGl, true);
  ASSERT_TRUE(elements) << elements.error();
  auto video_sink =
      gst::Ref<GstPad>::adopt(gst_element_get_static_pad(elements->bin.get(), "sink"));
  auto audio_sink =
      gst::Ref<GstPad>::adopt(gst_element_get_static_pad(elements->audio_bin.get(), "sink"));

  auto video = rtp_source_pad("video");
  auto second_video = rtp_source_pad("video");
  auto audio = rtp_source_pad("audio");
  auto data = rtp_source_pad("application");
  for (const auto* pad : {&video, &second_video, &audio, &data}) {
    g_signal_emit_by_name(elements->webrtc.get(), "pad-added", pad->get());
  }
  EXPECT_EQ(gst_pad_get_peer(video_sink.get()), video.get());
  EXPECT_EQ(gst_pad_get_peer(audio_sink.get()), audio.get());
  EXPECT_FALSE(gst_pad_is_linked(second_video.get()));
  EXPECT_FALSE(gst_pad_is_linked(data.get()));
  EXPECT_FALSE(failure->read());
  // gst_pad_get_peer returned a new reference each time. These calls balance the two made above.
  gst_object_unref(video.get());  // the two gst_pad_get_peer references
  gst_object_unref(audio.get());
}

TEST_F(Graph, LinkFailureAndEndedVideoTrackAreReported) {
  auto elements =
      input::attach(bin(), 0, slot, failure, std::nullopt, MediaPath::SoftwareGl, false);
  ASSERT_TRUE(elements) << elements.error();

  // A pad of an element in another pipeline cannot be linked into this one.
  auto other =
      support::launch("capsfilter name=foreign caps=application/x-rtp,media=video ! fakesink");
  auto foreign = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(other.get()), "foreign"));
  auto foreign_src = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(foreign.get(), "src"));
  // Unlinking from the fakesink first means the link attempt fails on the pipeline hierarchy
  // rather than on the pad already being linked.
  gst_pad_unlink(foreign_src.get(), gst_pad_get_peer(foreign_src.get()));
  g_signal_emit_by_name(elements->webrtc.get(), "pad-added", foreign_src.get());
  // The link error is reported through the failure cell as text naming the GstPadLinkReturn value.
  EXPECT_EQ(failure->read(), "native input RTP link failed: WrongHierarchy");

  // A removed pad reports the end of the video track only when its caps say video.
  auto failure_before = failure->read();
  // This pad never received caps, so removing it must leave the failure cell as it was.
  auto silent = rtp_source_pad("video");
  g_signal_emit_by_name(elements->webrtc.get(), "pad-removed", silent.get());
  EXPECT_EQ(failure->read(), failure_before);

  auto ended = rtp_source_pad("video");
  // Sticky events need an active pad, and stream-start must precede caps. After these two pushes
  // the pad's current caps say video, which is what pad-removed inspects.
  gst_pad_set_active(ended.get(), TRUE);
  gst_pad_push_event(ended.get(), gst_event_new_stream_start("video"));
  gst_pad_push_event(ended.get(), gst_event_new_caps(gst_pad_get_pad_template_caps(ended.get())));
  g_signal_emit_by_name(elements->webrtc.get(), "pad-removed", ended.get());
  EXPECT_EQ(failure->read(), "native input video track ended");
  gst_pad_set_active(ended.get(), FALSE);
}

// Every buffer that a pipeline's appsink "out" receives, with the caps of the first.
struct Capture {
  gst::MiniRef<GstCaps> caps;
  std::vector<gst::MiniRef<GstBuffer>> buffers;
};

// Pulls until the appsink reports end of stream or a 10 s wait yields nothing. The pipeline is
// stopped before returning, while the captured caps and buffers stay held by the result.
Capture capture(const std::string& description) {
  auto pipeline = support::launch(description);
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  Capture result;
  while (auto sample = gst::MiniRef<GstSample>::adopt(
             gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND))) {
    if (!result.caps)
      result.caps = gst::MiniRef<GstCaps>::borrow(gst_sample_get_caps(sample.get()));
    result.buffers.push_back(gst::MiniRef<GstBuffer>::borrow(gst_sample_get_buffer(sample.get())));
  }
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return result;
}

// "appsrc ! capsfilter" in `pipeline` replaying captured RTP; the capsfilter's source pad
// stands in for the pad webrtcbin adds for a negotiated stream, whose caps say its media.
struct RtpReplay {
  gst::Ref<GstElement> source;
  gst::Ref<GstPad> pad;
};

// The appsrc runs in time format so the captured timestamps pass through. The capsfilter pins the
// caps, so its source pad carries the media field the receiver branches on. Both elements are
// added to the given bin, which owns them.
RtpReplay rtp_replay(GstBin* pipeline, const Capture& rtp) {
  auto source = gst::make_element("appsrc");
  auto filter = gst::make_element("capsfilter");
  EXPECT_TRUE(source && filter);
  g_object_set(source->get(), "format", GST_FORMAT_TIME, "caps", rtp.caps.get(), nullptr);
  g_object_set(filter->get(), "caps", rtp.caps.get(), nullptr);
  gst_bin_add_many(pipeline, source->get(), filter->get(), nullptr);
  EXPECT_TRUE(gst_element_link(source->get(), filter->get()));
  return {*source, gst::Ref<GstPad>::adopt(gst_element_get_static_pad(filter->get(), "src"))};
}

TEST_F(Graph, ReceivedRtpIsDecodedIntoTheSlotAndItsOpusIntoTheAudioHub) {
  // With gop-size 15, the 15 frames start with one keyframe. config-interval=-1 sends the
  // parameter sets with each keyframe, so the receiver can decode from the first packet.
  const Capture video = capture(
      "videotestsrc num-buffers=15 ! video/x-raw,width=128,height=96,framerate=30/1 ! "
      "openh264enc gop-size=15 ! rtph264pay config-interval=-1 pt=96 ! appsink name=out "
      "sync=false");
  const Capture audio = capture(
      "audiotestsrc num-buffers=10 ! opusenc ! rtpopuspay pt=97 ! appsink name=out sync=false");
  ASSERT_FALSE(video.buffers.empty());
  ASSERT_FALSE(audio.buffers.empty());

  auto elements = input::attach(bin(), 5, slot, failure, std::nullopt, MediaPath::SoftwareGl, true);
  ASSERT_TRUE(elements) << elements.error();
  auto video_source = rtp_replay(bin(), video);
  auto audio_source = rtp_replay(bin(), audio);
  for (const auto* replay : {&video_source, &audio_source}) {
    g_signal_emit_by_name(elements->webrtc.get(), "pad-added", replay->pad.get());
    // Each replay pad must be linked at once on pad-added. Any failure text is printed to explain
    // a miss.
    EXPECT_TRUE(gst_pad_is_linked(replay->pad.get())) << failure->read().value_or("no failure");
  }
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  for (auto [replay, capture] :
       {std::pair{&video_source, &video}, std::pair{&audio_source, &audio}}) {
    for (const auto& buffer : capture->buffers) {
      // gst_app_src_push_buffer takes ownership, so an extra reference keeps the captured buffer
      // valid in `capture`.
      gst_app_src_push_buffer(GST_APP_SRC(replay->source.get()), gst_buffer_ref(buffer.get()));
    }
    // End of stream lets the decode and audio branches drain their last data.
    gst_app_src_end_of_stream(GST_APP_SRC(replay->source.get()));
  }

  // Every one of the 15 encoded frames must reach the slot, and every captured Opus packet must be
  // counted by the slot's audio hub with none dropped.
  EXPECT_TRUE(support::wait_for([&] { return frames() == 15; }, 20s)) << frames();
  EXPECT_TRUE(support::wait_for(
      [&] { return slot->audio->counters().packets == audio.buffers.size(); }, 20s));
  EXPECT_FALSE(failure->read()) << *failure->read();
  EXPECT_EQ(slot->audio->counters().dropped, 0u);
  // The hub keeps the Opus caps it received rather than decoding the audio.
  auto opus = slot->audio->caps();
  ASSERT_TRUE(opus);
  EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(opus.get(), 0), "audio/x-opus"));
  std::lock_guard lock(slot->mutex);
  ASSERT_TRUE(slot->sample);
  const VideoShape shape = shape_of(slot->sample.get());
  EXPECT_EQ(shape.width, 128);
  EXPECT_EQ(shape.height, 96);
  EXPECT_EQ(shape.format, "RGBA");
  EXPECT_TRUE(shape.gl);
}

TEST_F(Graph, OpusThatTheHubRefusesFailsTheInput) {
  const Capture audio = capture(
      "audiotestsrc num-buffers=3 ! opusenc ! rtpopuspay pt=97 ! appsink name=out sync=false");
  ASSERT_FALSE(audio.buffers.empty());
  auto elements = input::attach(bin(), 6, slot, failure, std::nullopt, MediaPath::SoftwareGl, true);
  ASSERT_TRUE(elements) << elements.error();
  auto replay = rtp_replay(bin(), audio);
  g_signal_emit_by_name(elements->webrtc.get(), "pad-added", replay.pad.get());
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  // Packets without timestamps have no running time to be retimed to.
  for (const auto& buffer : audio.buffers) {
    // Pushing a copy leaves the captured buffers untouched. push_buffer takes ownership of the
    // copy.
    GstBuffer* untimed = gst_buffer_copy(buffer.get());
    GST_BUFFER_PTS(untimed) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(untimed) = GST_CLOCK_TIME_NONE;
    gst_app_src_push_buffer(GST_APP_SRC(replay.source.get()), untimed);
  }
  // The input fails on the first untimed packet, and no packet is counted.
  EXPECT_TRUE(support::wait_for([&] { return failure->read().has_value(); }));
  EXPECT_EQ(failure->read(), "remote-support audio running time absent");
  EXPECT_EQ(slot->audio->counters().packets, 0u);
}

// ---- a real WebRTC session over loopback ----

TEST_F(Graph, CameraStreamNegotiatedOverWebrtcIsDecodedIntoTheSlot) {
  auto elements =
      input::attach(bin(), 0, slot, failure, std::nullopt, MediaPath::SoftwareGl, false);
  ASSERT_TRUE(elements) << elements.error();
  // The receiver is the webrtcbin that attach put into the fixture's pipeline. The sender lives in
  // a separate pipeline.
  GstElement* receiver = elements->webrtc.get();

  auto camera = support::launch(
      "videotestsrc is-live=true ! video/x-raw,width=128,height=96,framerate=30/1 ! "
      "openh264enc gop-size=10 ! h264parse ! rtph264pay config-interval=-1 pt=96 ! "
      "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! "
      "webrtcbin name=camera bundle-policy=max-bundle");
  auto sender = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(camera.get()), "camera"));
  // Candidates are forwarded both ways, and both pipelines play before negotiation, so ICE can
  // complete over loopback.
  support::forward_candidates(sender.get(), receiver);
  support::forward_candidates(receiver, sender.get());
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_set_state(camera.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);

  // support::negotiate returns an empty string on success and error text otherwise.
  ASSERT_EQ(support::negotiate(sender.get(), receiver), "");

  // Five frames is enough to show decoding works without waiting for a fixed count from a live
  // source.
  EXPECT_TRUE(support::wait_for([&] { return frames() >= 5; }, 30s))
      << frames() << " frames; " << failure->read().value_or("no failure");
  EXPECT_FALSE(failure->read());
  {
    std::lock_guard lock(slot->mutex);
    if (slot->sample) {
      const VideoShape shape = shape_of(slot->sample.get());
      EXPECT_EQ(shape.width, 128);
      EXPECT_EQ(shape.height, 96);
      EXPECT_TRUE(shape.gl);
    }
  }
  // The camera pipeline is stopped here because TearDown only stops the fixture's own pipeline.
  gst_element_set_state(camera.get(), GST_STATE_NULL);
}

// ---- frame cache checks ----

// One RGBA GL frame made by gltestsrc on the software GL display.
gst::MiniRef<GstSample> gl_frame() {
  auto pipeline = support::launch(
      "gltestsrc num-buffers=1 ! video/x-raw(memory:GLMemory),format=RGBA,width=32,height=16 ! "
      "appsink name=out");
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(pipeline.get()), "out"));
  gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
  auto sample = gst::MiniRef<GstSample>::adopt(
      gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 10 * GST_SECOND));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);
  return sample;
}

TEST_F(Graph, FrameCacheRefusesAnythingButOneGlSurfaceAndKeepsThePreviousFrame) {
  auto good = gl_frame();
  ASSERT_TRUE(good);
  GstBuffer* gl_buffer = gst_sample_get_buffer(good.get());
  struct Case {
    const char* what;
    GstBuffer* buffer;
  };
  // A copy of the GL buffer plus a second, 16-byte system-memory block, so it has two memory
  // blocks.
  GstBuffer* two_blocks = gst_buffer_copy(gl_buffer);
  gst_buffer_append_memory(two_blocks, gst_allocator_alloc(nullptr, 16, nullptr));
  // Each buffer arrives under the GL caps set below, so only the memory layout is wrong. The
  // system-memory buffer is 32×16×4 = 2048 bytes, the same size as a real RGBA frame, so size
  // alone cannot reject it.
  const Case cases[] = {
      {"system memory", gst_buffer_new_allocate(nullptr, 32 * 16 * 4, nullptr)},
      {"two blocks", two_blocks},
      {"no memory", gst_buffer_new()},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    // A fresh pipeline, slot and failure cell per case keep each case's single failure message
    // separate.
    auto cache = support::launch("appsrc name=src format=time ! appsink name=cache sync=false");
    auto src = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(cache.get()), "src"));
    auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(cache.get()), "cache"));
    auto cache_slot = std::make_shared<input::Slot>();
    auto cache_failure = gst::make_failure_cell();
    input::cache_sink(GST_APP_SINK(sink.get()), cache_slot, cache_failure);
    gst_app_src_set_caps(GST_APP_SRC(src.get()), gst_sample_get_caps(good.get()));
    gst_element_set_state(cache.get(), GST_STATE_PLAYING);
    // The good frame goes first, so there is a cached frame that a rejected buffer must not
    // displace. The extra reference keeps `good` intact after appsrc takes ownership.
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), gst_buffer_ref(gl_buffer));
    ASSERT_TRUE(support::wait_for([&] {
      std::lock_guard lock(cache_slot->mutex);
      return cache_slot->frames == 1;
    }));
    GstSample* cached = nullptr;
    {
      std::lock_guard lock(cache_slot->mutex);
      cached = cache_slot->sample.get();
      EXPECT_TRUE(gst_is_gl_memory(gst_buffer_peek_memory(gst_sample_get_buffer(cached), 0)));
    }
    // appsrc takes ownership of the case's buffer, so each one is released with its pipeline.
    gst_app_src_push_buffer(GST_APP_SRC(src.get()), entry.buffer);
    EXPECT_TRUE(support::wait_for([&] { return cache_failure->read().has_value(); }));
    // After a rejection the frame count stays at 1, and the slot still holds the very same sample
    // pointer.
    EXPECT_EQ(cache_failure->read(), "decoded RGBA source was not one GL memory surface");
    {
      std::lock_guard lock(cache_slot->mutex);
      EXPECT_EQ(cache_slot->frames, 1u);
      EXPECT_EQ(cache_slot->sample.get(), cached);
    }
    gst_element_set_state(cache.get(), GST_STATE_NULL);
  }
}

TEST_F(Graph, PlaceholderCachesBlackGlFramesOfTheRequestedSize) {
  auto black = input::placeholder(bin(), 64, 48);
  ASSERT_TRUE(black) << black.error();
  // The placeholder comes with its own slot. It replaces the fixture's, so frames() reads the
  // placeholder's counters.
  slot = *black;
  EXPECT_EQ(children(), 1);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_TRUE(support::wait_for([&] { return frames() >= 1; }));

  gst::MiniRef<GstSample> sample;
  {
    std::lock_guard lock(slot->mutex);
    sample = slot->sample;
    EXPECT_EQ(slot->generation, 0u);
    // A placeholder slot starts at generation 0 with a zero freeze budget.
    EXPECT_EQ(slot->freeze_budget, std::chrono::nanoseconds(0));
  }
  const VideoShape shape = shape_of(sample.get());
  EXPECT_EQ(shape.width, 64);
  EXPECT_EQ(shape.height, 48);
  EXPECT_EQ(shape.format, "RGBA");
  EXPECT_TRUE(shape.gl);

  // Reading GL memory downloads the texture: every pixel is opaque black.
  GstMapInfo map;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  ASSERT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
  size_t wrong = 0;
  // Each RGBA pixel is 4 bytes. The bound skips any trailing partial pixel. A pixel counts as
  // wrong unless it reads 0,0,0,255.
  for (size_t offset = 0; offset + 3 < map.size; offset += 4) {
    if (map.data[offset] != 0 || map.data[offset + 1] != 0 || map.data[offset + 2] != 0 ||
        map.data[offset + 3] != 255) {
      ++wrong;
    }
  }
  // 64×48×4 = 12288 bytes at least. The mapping is checked with ≥ rather than equality.
  EXPECT_GE(map.size, 64u * 48u * 4u);
  EXPECT_EQ(wrong, 0u);
  gst_buffer_unmap(buffer, &map);
}

}  // namespace
