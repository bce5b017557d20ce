// Placeholder registration until the estimator element lands: registers nothing.
#include "elements.hpp"

gboolean rsrtp::register_rtpgccbwe(GstPlugin*) { return TRUE; }
