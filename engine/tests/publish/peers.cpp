// The viewer and the relays of whole-engine runs.
#include "peers.hpp"

#include <gst/app/gstappsink.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "gst/ice.hpp"
#include "support.hpp"
#include "webrtc.hpp"

namespace peers {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the two kinds of peer that a whole-engine run talks to: a local webrtcbin viewer that
// answers a publication peer's offer, and a camera that offers its stream to an engine input. The
// Viewer puts its webrtcbin in a pipeline of its own and collects its own ICE candidates under
// mutex_. It also counts the samples reaching an appsink that on_pad builds for each incoming
// stream. watch and open_camera issue engine commands and wait for the engine's offer or answer
// events. They then poll, moving queued ICE candidates both ways, until the frame count on the
// receiving side reaches the target or the deadline passes. The description must be applied before
// candidates are added, and both helpers keep that order.
Viewer::Viewer() {
  // A pipeline of its own: parsing a lone element would return the element itself.
  pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new("viewer"));
  // The webrtcbin is kept in rtc_ so that answer, add_candidate and the signal handlers can reach
  // it after it has been added to the pipeline.
  rtc_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("webrtcbin", "rtc"));
  // Max-bundle puts every media line on one transport, so all candidates the viewer gathers and
  // receives serve one ICE session.
  g_object_set(rtc_.get(), "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  // As the engine's own peers: no UPnP discovery (its port-mapping contexts of many viewers in
  // one process collide on their HTTP ports, and it finds nothing in a test namespace).
  gst::disable_upnp(rtc_.get());
  // gst_bin_add takes the reference it is given, so an extra reference is passed and rtc_ still
  // holds its own for the Viewer's lifetime.
  gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(rtc_.get())));
  // Candidates arrive on webrtcbin's own thread, so they are stored under mutex_ and wait there
  // until take_candidates hands them to the relay loop in watch.
  g_signal_connect(rtc_.get(), "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* candidate, gpointer self) {
                     auto& viewer = *static_cast<Viewer*>(self);
                     std::lock_guard lock(viewer.mutex_);
                     viewer.candidates_.emplace_back(mline, candidate);
                   }),
                   this);
  // Each stream the engine sends shows up as a new pad, and on_pad attaches a counting branch to
  // it.
  g_signal_connect(rtc_.get(), "pad-added", G_CALLBACK(on_pad), this);
  // Like a browser, the viewer answers with the H.264 profile and level it decodes.
  GstCaps* caps = gst_caps_from_string(
      "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
      "packetization-mode=(string)1,profile-level-id=(string)42e01f");
  // add-transceiver returns a new reference to the transceiver it creates. The caps and that
  // reference are both released right away, because the transceiver stays inside webrtcbin.
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_signal_emit_by_name(rtc_.get(), "add-transceiver",
                        GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
  gst_caps_unref(caps);
  if (transceiver != nullptr) gst_object_unref(transceiver);
  // The pipeline plays from construction on, so the branches that on_pad adds later only need to
  // sync with an already playing parent.
  gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
}

Viewer::~Viewer() {
  // Going to NULL stops the streaming threads that call back into this object before its members
  // are destroyed.
  gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
}

std::string Viewer::answer(const std::string& offer) {
  GstSDPMessage* message = nullptr;
  // The description takes ownership of the parsed message, so freeing the description also frees
  // the message.
  gst_sdp_message_new_from_text(offer.c_str(), &message);
  auto* description = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  support::apply(rtc_.get(), "set-remote-description", description);
  gst_webrtc_session_description_free(description);
  // A null answer from support::describe means the answer could not be created, and the empty
  // string returned then is what watch reports as "the viewer made no answer".
  GstWebRTCSessionDescription* answer = support::describe(rtc_.get(), "create-answer");
  if (answer == nullptr) return {};
  // Setting the local description starts the viewer's candidate gathering, which feeds candidates_
  // through the on-ice-candidate handler.
  support::apply(rtc_.get(), "set-local-description", answer);
  // The SDP text is copied into a std::string and then freed with g_free, because GLib allocated
  // it.
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string result = text;
  g_free(text);
  gst_webrtc_session_description_free(answer);
  return result;
}

void Viewer::add_candidate(uint32_t mline, const std::string& text) {
  // The candidate only makes sense once the remote description has been applied, which is why
  // watch calls this only after answer.
  g_signal_emit_by_name(rtc_.get(), "add-ice-candidate", mline, text.c_str());
}

std::vector<std::pair<uint32_t, std::string>> Viewer::take_candidates() {
  std::lock_guard lock(mutex_);
  // std::exchange moves the queue out and leaves it empty, so each candidate is returned by
  // exactly one call.
  return std::exchange(candidates_, {});
}

uint64_t Viewer::frames() {
  // frames_ is written by the appsink callback on a streaming thread, so it is read under the same
  // mutex.
  std::lock_guard lock(mutex_);
  return frames_;
}

void Viewer::on_pad(GstElement*, GstPad* pad, gpointer self) {
  auto& viewer = *static_cast<Viewer*>(self);
  // Only source pads carry received media, and every other pad direction is ignored.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // TRUE makes ghost pads for the unlinked depayloader sink, which is linked below. sync=false
  // lets samples be counted as soon as they arrive, with no waiting on the clock.
  GstElement* depay = gst_parse_bin_from_description(
      "rtph264depay ! h264parse ! appsink name=frames sync=false", TRUE, nullptr);
  gst_bin_add(GST_BIN(viewer.pipeline_.get()), depay);
  // gst_bin_get_by_name returns a new reference, and Ref releases it at the end of the call while
  // the bin keeps the sink alive.
  auto sink = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(depay), "frames"));
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = +[](GstAppSink* appsink, gpointer data) {
    auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(appsink));
    // A null sample means the sink has nothing more to give, and EOS ends the stream for this
    // branch.
    if (!sample) return GST_FLOW_EOS;
    auto& counted = *static_cast<Viewer*>(data);
    std::lock_guard lock(counted.mutex_);
    ++counted.frames_;
    return GST_FLOW_OK;
  };
  // The Viewer pointer is the callback's data and has no destroy notify, so the Viewer must
  // outlive the pipeline, which its destructor ensures by stopping it.
  gst_app_sink_set_callbacks(GST_APP_SINK(sink.get()), &callbacks, &viewer, nullptr);
  // The new bin starts in NULL, and syncing brings it to the pipeline's PLAYING state before data
  // is linked into it.
  gst_element_sync_state_with_parent(depay);
  auto sink_pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(depay, "sink"));
  gst_pad_link(pad, sink_pad.get());
}

std::expected<void, std::string> watch(EngineProcess& engine, Viewer& viewer,
                                       const std::string& client, uint64_t generation,
                                       uint64_t frames, std::chrono::milliseconds deadline) {
  // The peer is created without TURN servers and with ordered input, the same arguments as
  // create_args in the refusal tests.
  auto created = engine.call("peer.create", {{"clientId", client},
                                             {"generation", generation},
                                             {"turnServers", json::array()},
                                             {"relayOnly", false},
                                             {"orderedInput", true}});
  // Only an exact {"accepted": true} counts. An ignored stale or retired generation fails here,
  // with the whole response in the message.
  if (created["result"] != json({{"accepted", true}}))
    return std::unexpected("peer.create: " + created.dump());
  // The offer event is matched to this client and waited for up to the full deadline.
  auto offer = engine.event("offer", client, deadline);
  if (!offer) return std::unexpected("no offer");
  const std::string answer = viewer.answer((*offer)["data"]["detail"]["sdp"]);
  if (answer.empty()) return std::unexpected("the viewer made no answer");
  auto answered = engine.call("peer.answer",
                              {{"clientId", client}, {"generation", generation}, {"sdp", answer}});
  if (answered["result"] != json({{"accepted", true}}))
    return std::unexpected("peer.answer: " + answered.dump());
  // Each poll drains the engine's ICE events for this client, waiting 20 ms for each, into the
  // viewer. It then sends the viewer's gathered candidates to the engine without checking the
  // responses, and finally compares the frame count.
  const bool received = support::wait_for(
      [&] {
        while (auto ice = engine.event("ice", client, 20ms)) {
          // sdpMLineIndex converts to uint32_t through nlohmann's implicit conversion, and
          // candidate converts to std::string.
          viewer.add_candidate((*ice)["data"]["detail"]["sdpMLineIndex"],
                               (*ice)["data"]["detail"]["candidate"]);
        }
        for (const auto& [mline, text] : viewer.take_candidates()) {
          engine.call("peer.ice", {{"clientId", client},
                                   {"generation", generation},
                                   {"ice", {{"candidate", text}, {"sdpMLineIndex", mline}}}});
        }
        return viewer.frames() >= frames;
      },
      deadline);
  if (!received) return std::unexpected("the viewer received too few frames");
  return {};
}

uint64_t input_frames(EngineProcess& engine, const std::string& source) {
  // Recovery details are not asked for, because only each entry's frame count is read.
  const json status = engine.call("input.status", {{"includeRecovery", false}});
  // When result is missing, value falls back to an empty array, and the function returns 0. The
  // first entry with a matching sourceId wins.
  for (const json& entry : status.value("result", json::array())) {
    if (entry.value("sourceId", "") == source) return entry.value("frames", uint64_t{0});
  }
  return 0;
}

std::expected<void, std::string> open_camera(EngineProcess& engine, pool_test::Camera& camera,
                                             const std::string& source, uint64_t generation,
                                             uint64_t frames, std::chrono::milliseconds deadline) {
  // A WebRTC transport with no TURN servers and no relay-only restriction, the same as the
  // viewer's peer.
  const json transport = {{"kind", "webrtc"}, {"turnServers", json::array()}, {"relayOnly", false}};
  auto opened = engine.call("input.open", {{"sourceId", source},
                                           {"generation", generation},
                                           {"jitterBufferMs", 50},
                                           {"freezeThresholdMs", 2000},
                                           {"continuous", true},
                                           {"transport", transport}});
  // input commands report success as a boolean, so that field is checked here instead of a result
  // object.
  if (opened["success"] != true) return std::unexpected("input.open: " + opened.dump());
  const std::string offer = camera.offer();
  if (offer.empty()) return std::unexpected("the camera made no offer");
  auto described = engine.call(
      "input.description",
      {{"sourceId", source}, {"generation", generation}, {"type", "offer"}, {"sdp", offer}});
  if (described["success"] != true)
    return std::unexpected("input.description: " + described.dump());
  std::optional<json> answer;
  // At most eight input.description events are read, each waited for up to the deadline, and only
  // an answer for this source is kept. Events for other sources or other types use up tries.
  for (int i = 0; i < 8 && !answer; ++i) {
    auto event = engine.event("input.description", std::nullopt, deadline);
    if (!event) return std::unexpected("no answer to the camera");
    if ((*event)["data"]["sourceId"] == source && (*event)["data"]["type"] == "answer")
      answer = event;
  }
  if (!answer) return std::unexpected("no answer to the camera");
  // accept returns an error text, which is empty when the camera took the answer.
  if (auto error = camera.accept((*answer)["data"]["sdp"]); !error.empty())
    return std::unexpected("the camera refused the answer: " + error);
  const bool decoded = support::wait_for(
      [&] {
        while (auto ice = engine.event("input.ice", std::nullopt, 20ms)) {
          // Candidates of other inputs are skipped but still drained, so the loop ends once no
          // event comes within 20 ms.
          if ((*ice)["data"]["sourceId"] != source) continue;
          camera.add_candidate((*ice)["data"]["index"], (*ice)["data"]["candidate"]);
        }
        for (const auto& [index, text] : camera.take_candidates()) {
          engine.call("input.ice", {{"sourceId", source},
                                    {"generation", generation},
                                    {"index", index},
                                    {"candidate", text}});
        }
        // Every poll issues an input.status command, because the decoded count lives only in the
        // engine.
        return input_frames(engine, source) >= frames;
      },
      deadline);
  if (!decoded) return std::unexpected("the input decoded too few frames");
  return {};
}

}  // namespace peers
