// Real H.264 access units for the publication tests, encoded once per test by a GStreamer
// pipeline, and a peer's "frames" appsrc in a pipeline the test drains.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "gst/ref.hpp"
#include "publish/fanout.hpp"

namespace test {

using Sample = gst::MiniRef<GstSample>;

// `frames` constrained-baseline access units (AVC stream format) of a 160x120 picture with a
// keyframe every `gop` frames.
std::vector<Sample> encode(int frames, int gop, int width = 160, int height = 120);

// The sample with the AVC configuration's level byte replaced.
Sample with_level(const Sample& sample, uint8_t level);

// The sample's buffer and caps with another segment (null: none) and presentation time.
Sample restamped(const Sample& sample, const GstSegment* segment, GstClockTime pts);

bool is_keyframe(GstBuffer* buffer);

// A peer's "frames" appsrc feeding an appsink, playing from the start.
struct Peer {
  Peer();
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Ends the stream and returns every buffer the appsrc had accepted, in order.
  std::vector<Sample> drain();

  gst::Ref<GstElement> pipeline;
  std::shared_ptr<publish::Feed> feed;
};

// A Feed whose appsrc stands alone in the NULL state, so whatever is pushed stays queued.
std::shared_ptr<publish::Feed> idle_feed();

}  // namespace test
