// Timing and revision probes and the encoded-output callbacks of the composed stream.
#include "cadence/probes.hpp"

#include <utility>

namespace cadence {

namespace {

constexpr auto kBufferProbe = GST_PAD_PROBE_TYPE_BUFFER;

template <typename T>
void add_probe(GstPad* pad, GstPadProbeCallback callback, T* data) {
  // The probe owns data: GStreamer calls the deleter when the probe is removed, so each install
  // passes a new heap object.
  gst_pad_add_probe(pad, kBufferProbe, callback, data,
                    [](gpointer owned) { delete static_cast<T*>(owned); });
}

// Each buffer overwrites start, so the scale timing measures from the latest buffer seen before
// the next encoder input.
GstPadProbeReturn on_scale(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& timing = **static_cast<std::shared_ptr<ScaleTiming>*>(data);
  const auto now = Clock::now();
  std::lock_guard lock(timing.mutex);
  timing.start = now;
  return GST_PAD_PROBE_OK;
}

struct EncoderProbe {
  std::shared_ptr<ScaleTiming> scale;
  std::shared_ptr<EncodeTiming> encode;
  gst::SharedFailure failure;
};

GstPadProbeReturn on_encoder_input(GstPad*, GstPadProbeInfo*, gpointer data) {
  auto& probe = *static_cast<EncoderProbe*>(data);
  const auto now = Clock::now();
  {
    std::lock_guard lock(probe.scale->mutex);
    if (probe.scale->start) {
      // Clearing start pairs one scale timestamp with at most one encoder input; an encoder buffer
      // that finds no start adds nothing to the scale timing.
      const auto elapsed = now - *std::exchange(probe.scale->start, std::nullopt);
      probe.scale->total += std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
      probe.scale->count += 1;
    }
  }
  std::lock_guard lock(probe.encode->mutex);
  // Once pending already holds kEncoderDepth timestamps, the run is failed and this buffer is
  // dropped instead of growing the queue.
  if (probe.encode->pending.size() >= kEncoderDepth) {
    gst::fail(*probe.failure, "encoder accumulated 16 unfinished frames");
    return GST_PAD_PROBE_DROP;
  }
  // This is a FIFO that on_local_sample pops from the front, so each access unit is paired with
  // the oldest input not yet matched.
  probe.encode->pending.push_back(now);
  return GST_PAD_PROBE_OK;
}

struct SceneProbe {
  std::shared_ptr<RevisionCell> revision;
  // Each probe builds its own reference caps, which are used to find the revision meta.
  gst::MiniRef<GstCaps> reference = revision_caps();
  gst::SharedFailure failure;
  bool assigned = false;
};

GstPadProbeReturn on_scene_input(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& probe = *static_cast<SceneProbe*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstReferenceTimestampMeta* meta =
      buffer ? gst_buffer_get_reference_timestamp_meta(buffer, probe.reference.get()) : nullptr;
  if (meta != nullptr) {
    // draw_frame reads this cell as the revision of the frame being drawn.
    probe.revision->store(meta->timestamp);
    return GST_PAD_PROBE_OK;
  }
  // Without assigned inputs, a buffer with no revision meta passes unchanged.
  if (!probe.assigned) return GST_PAD_PROBE_OK;
  gst::fail(*probe.failure, "native scene revision metadata did not survive the media graph");
  return GST_PAD_PROBE_DROP;
}

GstFlowReturn on_local_sample(GstAppSink* sink, gpointer data) {
  auto& output = *static_cast<LocalOutput*>(data);
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  // A null sample means the sink is at EOS or flushing, so no access unit is counted.
  if (!sample) return GST_FLOW_EOS;
  GstBuffer* buffer = gst_sample_get_buffer(sample.get());
  // An empty access unit stops the flow without writing to the failure cell.
  if (buffer == nullptr || gst_buffer_get_size(buffer) == 0) return GST_FLOW_ERROR;
  if (output.distributor) {
    if (auto pushed = output.distributor(sample.get()); !pushed) {
      gst::fail(*output.failure, pushed.error());
      return GST_FLOW_ERROR;
    }
  }
  {
    std::lock_guard lock(output.timing->mutex);
    // An output with no pending input means the input/output pairing is broken, so the run fails.
    if (output.timing->pending.empty()) {
      gst::fail(*output.failure, "H.264 access unit has no matching encoder input");
      return GST_FLOW_ERROR;
    }
    const auto now = Clock::now();
    // For example, an input stamped at 10 ms and output at 14 ms adds 4 ms to the total.
    output.timing->total += now - output.timing->pending.front();
    output.timing->pending.pop_front();
    output.timing->count += 1;
    output.timing->last_output = now;
  }
  if (output.retained) {
    if (auto kept = output.retained->retain(sample.get()); !kept) {
      gst::fail(*output.failure, kept.error());
      return GST_FLOW_ERROR;
    }
  }
  // The count grows only after distribution, timing and retention have all succeeded.
  output.encoded->fetch_add(1);
  return GST_FLOW_OK;
}

struct RemoteOutput {
  Distributor distributor;
  gst::SharedFailure failure;
};

GstFlowReturn on_remote_sample(GstAppSink* sink, gpointer data) {
  auto& output = *static_cast<RemoteOutput*>(data);
  auto sample = gst::MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(sink));
  if (!sample) return GST_FLOW_EOS;
  if (output.distributor) {
    if (auto pushed = output.distributor(sample.get()); !pushed) {
      // A distribution failure is recorded, but GST_FLOW_OK is still returned, so this sink's flow
      // does not stop.
      gst::fail(*output.failure, pushed.error());
    }
  }
  return GST_FLOW_OK;
}

}  // namespace

void install_scale_probe(GstPad* pad, std::shared_ptr<ScaleTiming> timing) {
  // The shared_ptr itself is boxed on the heap, so the probe's deleter drops exactly one
  // reference.
  add_probe(pad, on_scale, new std::shared_ptr<ScaleTiming>(std::move(timing)));
}

void install_encoder_probe(GstPad* pad, std::shared_ptr<ScaleTiming> scale,
                           std::shared_ptr<EncodeTiming> encode, gst::SharedFailure failure) {
  add_probe(pad, on_encoder_input,
            new EncoderProbe{std::move(scale), std::move(encode), std::move(failure)});
}

void install_scene_probe(GstPad* pad, std::shared_ptr<RevisionCell> revision, bool assigned,
                         gst::SharedFailure failure) {
  // Built with new so that reference takes its default, freshly built revision caps.
  auto* probe = new SceneProbe;
  probe->revision = std::move(revision);
  probe->failure = std::move(failure);
  probe->assigned = assigned;
  add_probe(pad, on_scene_input, probe);
}

void install_local_output(GstAppSink* sink, LocalOutput output) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_local_sample;
  // The appsink deletes the LocalOutput through this notify when the callbacks are replaced or the
  // sink is destroyed.
  gst_app_sink_set_callbacks(sink, &callbacks, new LocalOutput(std::move(output)),
                             [](gpointer data) { delete static_cast<LocalOutput*>(data); });
}

void install_remote_output(GstAppSink* sink, Distributor distributor, gst::SharedFailure failure) {
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = on_remote_sample;
  gst_app_sink_set_callbacks(sink, &callbacks,
                             new RemoteOutput{std::move(distributor), std::move(failure)},
                             [](gpointer data) { delete static_cast<RemoteOutput*>(data); });
}

}  // namespace cadence
