// Shared records of the composed stream.
#include "cadence/state.hpp"

namespace cadence {

gst::MiniRef<GstCaps> revision_caps() {
  return gst::MiniRef<GstCaps>::adopt(gst_caps_new_empty_simple(kRevisionCapsName));
}

}  // namespace cadence
