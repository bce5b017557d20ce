// A real WebRTC session inside the test process: a sending webrtcbin fed by a live H.264
// encoder, negotiated over loopback with a receiving webrtcbin, as a publication peer is.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <functional>

#include "gst/ref.hpp"

namespace test {

// Polls `done` until it holds or `deadline` passes.
bool wait_for(const std::function<bool()>& done,
              std::chrono::milliseconds deadline = std::chrono::seconds(30));

class Session {
 public:
  // Builds both sides; `twcc` adds the transport-wide congestion-control extension to the
  // sender's payloader and offer.
  explicit Session(bool twcc = true);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GstElement* sender() const { return sender_.get(); }
  GstElement* receiver() const { return receiver_.get(); }
  // Sets both pipelines playing and negotiates; false when a step fails.
  bool connect();
  GstWebRTCPeerConnectionState state() const;
  // The reply structure of a "get-stats" on the sender.
  gst::MiniRef<GstPromise> stats() const;

 private:
  gst::Ref<GstElement> send_pipeline_;
  gst::Ref<GstElement> receive_pipeline_;
  gst::Ref<GstElement> sender_;
  gst::Ref<GstElement> receiver_;
};

}  // namespace test
