// Counting probes on the ICE and DTLS elements inside a webrtcbin, installed once for each
// element whether the initial walk or "deep-element-added" finds it first.
#include "publish/transport.hpp"

#include <string_view>

#include "gst/factory.hpp"
#include "gst/ref.hpp"

namespace publish {
namespace {

// One probe site: an element made by `factory` gets a buffer probe on its static pad named `pad`,
// and each buffer bumps the member of TransportCounters that `counter` points at.
struct Point {
  const char* factory;
  const char* pad;
  std::atomic<uint64_t> TransportCounters::*counter;
};

// Scanned in order by instrument, which returns after the first matching factory, so one element
// gets at most one entry's probe.
constexpr Point kPoints[] = {
    {"nicesrc", "src", &TransportCounters::nice},
    {"dtlssrtpdec", "sink", &TransportCounters::dtls_bin},
    {"dtlsdec", "sink", &TransportCounters::dtls_decrypt},
    {"dtlsenc", "src", &TransportCounters::dtls_encrypt},
    {"nicesink", "sink", &TransportCounters::nice_sent},
};

// The counters outlive any probe: each probe holds a reference to them.
struct Probe {
  std::shared_ptr<TransportCounters> counters;
  // Points into the same TransportCounters that `counters` keeps alive, so it stays valid for as
  // long as this Probe exists.
  std::atomic<uint64_t>* counter;
};

// Runs on the streaming thread for every buffer. Relaxed ordering is enough because the counters
// are only ever read as running totals. The buffer always passes on unchanged.
GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
  static_cast<Probe*>(data)->counter->fetch_add(1, std::memory_order_relaxed);
  return GST_PAD_PROBE_OK;
}

// Claiming comes before probing, so when the walk and the signal handler reach the same element,
// only one of them adds a probe. An element whose pad is not found stays claimed with no probe.
// GStreamer frees each Probe through the destroy callback when the probe is removed.
void instrument(const std::shared_ptr<TransportCounters>& counters, GstElement* element) {
  for (const Point& point : kPoints) {
    if (!gst::made_by(element, point.factory)) continue;
    if (!counters->claim(element)) return;
    auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(element, point.pad));
    if (!pad) return;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, count,
                      new Probe{counters, &((*counters).*point.counter)},
                      [](gpointer data) { delete static_cast<Probe*>(data); });
    return;
  }
}

void walk(const std::shared_ptr<TransportCounters>& counters, GstBin* bin) {
  // Recursive, so elements inside webrtcbin's nested bins are reached too.
  GstIterator* iterator = gst_bin_iterate_recurse(bin);
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    // Both GST_ITERATOR_DONE and GST_ITERATOR_ERROR end the loop through the default case.
    switch (gst_iterator_next(iterator, &item)) {
      case GST_ITERATOR_OK:
        instrument(counters, GST_ELEMENT(g_value_get_object(&item)));
        // Emptied after each element so the next call writes into a clean GValue. The unset after
        // the loop covers the last one.
        g_value_reset(&item);
        break;
      case GST_ITERATOR_RESYNC:
        // Elements seen twice are claimed once.
        gst_iterator_resync(iterator);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset(&item);
  gst_iterator_free(iterator);
}

// data is the heap shared_ptr handed over at connection time. It is deleted only when the handler
// is disconnected, so it is valid on every call.
void on_deep_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  instrument(*static_cast<std::shared_ptr<TransportCounters>*>(data), element);
}

}  // namespace

nlohmann::json TransportCounters::to_json() const {
  return nlohmann::json{{"nice", nice.load()},
                        {"dtlsBin", dtls_bin.load()},
                        {"dtlsDecrypt", dtls_decrypt.load()},
                        {"dtlsEncrypt", dtls_encrypt.load()},
                        {"niceSent", nice_sent.load()}};
}

bool TransportCounters::claim(GstElement* element) {
  std::lock_guard lock(mutex_);
  return instrumented_.insert(element).second;
}

size_t TransportCounters::instrumented() const {
  std::lock_guard lock(mutex_);
  return instrumented_.size();
}

std::shared_ptr<TransportCounters> observe_transport(GstElement* webrtcbin) {
  auto counters = std::make_shared<TransportCounters>();
  // A null or non-bin element gets counters that stay at zero and has nothing instrumented.
  if (webrtcbin == nullptr || !GST_IS_BIN(webrtcbin)) return counters;
  // Connected before the walk, so an element added meanwhile is caught by one or the other.
  g_signal_connect_data(
      webrtcbin, "deep-element-added", G_CALLBACK(on_deep_element_added),
      new std::shared_ptr<TransportCounters>(counters),
      [](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<TransportCounters>*>(data);
      },
      GConnectFlags{});
  walk(counters, GST_BIN(webrtcbin));
  return counters;
}

}  // namespace publish
