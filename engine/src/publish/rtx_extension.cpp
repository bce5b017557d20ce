// Start-up check of the retransmission sender's pending-work extension.
#include "publish/rtx_extension.hpp"

#include "gst/element.hpp"

namespace publish {

// The probe element exists only for this check and is released when the function returns. A
// failure to make it is passed on unchanged.
std::expected<void, std::string> check_rtx_extension() {
  auto probe = gst::make_element("rtprtxsend");
  if (!probe) return std::unexpected(probe.error());
  // The signal is looked up on the probe's type; an id of zero means the signal is absent.
  bool complete = g_signal_lookup("pending-queue-overflow", G_OBJECT_TYPE(probe->get())) != 0;
  for (const char* property :
       {"max-pending-bytes", "pending-bytes", "peak-pending-bytes", "pending-queue-overflowed"}) {
    // After one name is missing, `complete` stays false and the later lookups cannot set it back.
    complete = complete && gst::find_property(probe->get(), property) != nullptr;
  }
  if (!complete) return std::unexpected("required rtprtxsend pending-work extension missing");
  return {};
}

}  // namespace publish
