// One admitted WebRTC viewer: its bin inside the pipeline, its subscription to an encoded
// source, its negotiation state and its data channels. Owned by the Publisher on the main loop.
#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio.hpp"
#include "gst/ref.hpp"
#include "publish/admission.hpp"
#include "publish/commands.hpp"
#include "publish/data_budget.hpp"
#include "publish/fanout.hpp"
#include "publish/liveness.hpp"
#include "publish/pacer.hpp"
#include "publish/tier_policy.hpp"
#include "publish/transport.hpp"

namespace publish {

inline constexpr size_t kMaxQueuedCandidates = 64;
inline constexpr uint32_t kMaxLaneReopens = 30;
inline constexpr std::string_view kPrimaryLane = "kvsDataChannel";
inline constexpr std::string_view kInputLane = "remoteInput";

// One data channel of a peer.
struct Lane {
  TimePoint created_at;
  gst::Ref<GstWebRTCDataChannel> channel;
  uint32_t reopens = 0;
  bool ordered = false;
};

struct Peer {
  std::string client_id;
  uint64_t generation = 0;
  std::optional<std::string> support_source;
  bool whip = false;

  gst::Ref<GstElement> bin;
  gst::Ref<GstElement> rtc;      // the webrtcbin
  gst::Ref<GstElement> frames;   // the "frames" appsrc
  gst::Ref<GstElement> encoder;  // the encoder feeding the source Fanout
  std::shared_ptr<Fanout> fanout;
  std::shared_ptr<Feed> feed;
  std::shared_ptr<std::atomic<bool>> failed;
  std::shared_ptr<TransportCounters> transport;
  Liveness liveness;             // packets received while connected (the health checks)
  std::unique_ptr<Pacer> pacer;  // absent for the WHIP probe
  // The support session's Opus into this peer's "opus" appsrc, for support peers whose
  // source input carries audio.
  std::optional<audio::Subscription> audio;

  std::map<std::string, Lane> lanes;
  // What its data channels may turn into events, and the judgement of a flood of them.
  std::shared_ptr<DataBudget> data = std::make_shared<DataBudget>();
  FloodWatch flood;
  std::vector<std::string> offer_mids;
  std::vector<std::string> answer_ufrags;
  std::vector<std::pair<uint32_t, std::string>> local_candidates;
  std::vector<Ice> remote_candidates;
  bool offer_sent = false;
  bool answer_received = false;
  bool answer_applied = false;
  bool activated = false;  // the Feed was activated once (the first "connected")

  std::optional<Tier> tier;
  TierState tiering;  // ceiling, preparation, trial and the times of the tier decisions
  uint8_t profile_idc = 0;
  uint8_t constraint = 0;
  uint8_t negotiated_level = 0;
  std::optional<TimePoint> support_limit_since;
  TimePoint created_at;
  std::optional<double> encoded_bitrate;
  TimePoint sample_time;  // the last encoded-bitrate sample
  uint64_t sample_bytes = 0;

  FeedKey key() const { return {client_id, generation}; }
};

}  // namespace publish
