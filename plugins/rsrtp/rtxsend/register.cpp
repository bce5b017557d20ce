// Placeholder registration until the retransmission sender lands: registers nothing.
#include "elements.hpp"

gboolean rsrtp::register_rtprtxsend(GstPlugin*) { return TRUE; }
