// Pad probes on `scale`, `output_encoder` and `scene`, and the appsink callbacks of the
// local and remote encoded outputs.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "cadence/state.hpp"
#include "gst/failure.hpp"
#include "qualification/sample.hpp"

namespace cadence {

// Where encoded access units are distributed to subscribers. Publication provides it; a
// run without publication has none and distributes nothing.
using Distributor = std::function<std::expected<void, std::string>(GstSample*)>;

// Buffers entering `scale`: the start of the GL scale timing.
void install_scale_probe(GstPad* pad, std::shared_ptr<ScaleTiming> timing);

// Buffers entering the local encoder: closes the scale timing and queues the encode start;
// a 17th unfinished frame is refused.
void install_encoder_probe(GstPad* pad, std::shared_ptr<ScaleTiming> scale,
                           std::shared_ptr<EncodeTiming> encode, gst::SharedFailure failure);

// Buffers entering `scene`: publishes the frame's scene revision. With assigned inputs a
// frame without the revision is dropped and reported.
void install_scene_probe(GstPad* pad, std::shared_ptr<RevisionCell> revision, bool assigned,
                         gst::SharedFailure failure);

struct LocalOutput {
  Distributor distributor;                                 // empty without publication
  std::shared_ptr<qualification::EncodedSample> retained;  // null with publication
  std::shared_ptr<EncodeTiming> timing;
  std::shared_ptr<std::atomic<uint64_t>> encoded;
  gst::SharedFailure failure;
};
void install_local_output(GstAppSink* sink, LocalOutput output);

void install_remote_output(GstAppSink* sink, Distributor distributor, gst::SharedFailure failure);

}  // namespace cadence
