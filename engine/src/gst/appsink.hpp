// One way to receive an appsink's samples: a callable owned by the appsink, called on the
// streaming thread with each pulled sample.
#pragma once

#include <gst/app/gstappsink.h>

#include <type_traits>
#include <utility>

#include "gst/ref.hpp"

namespace gst {

// Installs `on_sample` as `sink`'s new-sample callback (replacing any earlier one). It is
// called as GstFlowReturn(gst::MiniRef<GstSample>) with every sample the sink gives; when
// there is none to pull (end of stream, flushing) the callback returns GST_FLOW_EOS without
// calling it. The appsink owns the callable and destroys it with itself or on replacement.
// It runs on the streaming thread and must not block.
template <typename OnSample>
void on_new_sample(GstAppSink* sink, OnSample on_sample) {
  using Handler = std::decay_t<OnSample>;
  static_assert(std::is_invocable_r_v<GstFlowReturn, Handler&, MiniRef<GstSample>>);
  GstAppSinkCallbacks callbacks{};
  callbacks.new_sample = [](GstAppSink* appsink, gpointer data) -> GstFlowReturn {
    auto sample = MiniRef<GstSample>::adopt(gst_app_sink_pull_sample(appsink));
    if (!sample) return GST_FLOW_EOS;
    return (*static_cast<Handler*>(data))(std::move(sample));
  };
  gst_app_sink_set_callbacks(sink, &callbacks, new Handler(std::move(on_sample)),
                             [](gpointer data) { delete static_cast<Handler*>(data); });
}

}  // namespace gst
