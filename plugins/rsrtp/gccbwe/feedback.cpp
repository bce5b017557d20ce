// Parsing of rtpsession's transport-wide feedback event.
#include "feedback.hpp"

#include <optional>

namespace rsrtp {
namespace {

// Every entry needs "seqnum", "local-ts", "size" and "lost" with exactly these types; if any is
// missing or mistyped, or "local-ts" is GST_CLOCK_TIME_NONE, the entry yields nullopt and
// read_value skips it.
std::optional<gcc::PacketReport> read_packet(const GstStructure* s) {
  guint seqnum = 0;
  guint64 local_ts = 0;
  guint size = 0;
  gboolean lost = FALSE;
  if (!gst_structure_get_uint(s, "seqnum", &seqnum) ||
      !gst_structure_get_uint64(s, "local-ts", &local_ts) || local_ts == GST_CLOCK_TIME_NONE ||
      !gst_structure_get_uint(s, "size", &size) || !gst_structure_get_boolean(s, "lost", &lost)) {
    return std::nullopt;
  }
  // "remote-ts" starts out empty and is filled in below only for packets that are not lost.
  gcc::PacketReport report{seqnum, static_cast<gcc::Nanos>(local_ts), std::nullopt, size,
                           lost != FALSE};
  // Starting at GST_CLOCK_TIME_NONE means a failed lookup and an explicit NONE end the same way. A
  // lost packet never gets an arrival time, even if the structure carries one.
  guint64 remote_ts = GST_CLOCK_TIME_NONE;
  if (!report.lost && gst_structure_get_uint64(s, "remote-ts", &remote_ts) &&
      remote_ts != GST_CLOCK_TIME_NONE) {
    report.remote_ts = static_cast<gcc::Nanos>(remote_ts);
  }
  // A packet said to be received but without its arrival time is no evidence either way.
  if (!report.lost && !report.remote_ts) return std::nullopt;
  return report;
}

// Values that are not structures are ignored. Skipped entries leave no placeholder, so the output
// can hold fewer reports than the event has entries.
void read_value(const GValue* value, std::vector<gcc::PacketReport>& out) {
  if (!GST_VALUE_HOLDS_STRUCTURE(value)) return;
  if (auto report = read_packet(gst_value_get_structure(value))) out.push_back(*report);
}

}  // namespace

// Three container types are read: a GValueArray, a GstValueArray and a GstValueList. Any other
// type, or no "packets" field at all, gives an empty vector.
std::vector<gcc::PacketReport> read_twcc_packets(const GstStructure* structure) {
  std::vector<gcc::PacketReport> out;
  const GValue* packets = gst_structure_get_value(structure, "packets");
  if (packets == nullptr) return out;
  // rtpsession of GStreamer 1.22 puts a GValueArray there; a GstValueArray is read alike.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  const GType value_array_type = g_value_array_get_type();
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (G_VALUE_HOLDS(packets, value_array_type)) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const auto* array = static_cast<const GValueArray*>(g_value_get_boxed(packets));
    // A GValueArray value holding a null array reads as no packets.
    if (array == nullptr) return out;
    out.reserve(array->n_values);
    for (guint i = 0; i < array->n_values; ++i) read_value(&array->values[i], out);
    G_GNUC_END_IGNORE_DEPRECATIONS
  } else if (GST_VALUE_HOLDS_ARRAY(packets) || GST_VALUE_HOLDS_LIST(packets)) {
    // The size is taken once from whichever container type this is. The per-element check below
    // picks the matching accessor in the same way.
    const guint n = GST_VALUE_HOLDS_ARRAY(packets) ? gst_value_array_get_size(packets)
                                                   : gst_value_list_get_size(packets);
    out.reserve(n);
    for (guint i = 0; i < n; ++i) {
      read_value(GST_VALUE_HOLDS_ARRAY(packets) ? gst_value_array_get_value(packets, i)
                                                : gst_value_list_get_value(packets, i),
                 out);
    }
  }
  return out;
}

}  // namespace rsrtp
