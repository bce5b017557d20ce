// The usage text, kept byte for byte: the host's tooling compares it.
#include "main/usage.hpp"

namespace cli {

// The ten adjacent literals join into one string, and "10-second" in the last two lines restates
// the kSmokeDeadline value. Changing that constant or the frame count leaves this text stale, and
// the host's comparison of these bytes would notice.
const std::string_view kUsageText =
    "Usage: zeltrane [--check | --smoke-test | --version]\n"
    "Experimental probes only; no production control protocol is implemented.\n"
    "--scene-probe <json>  Finite native Vessor or offline-file GL/encode experiment.\n"
    "--publish-probe <json>  Bounded WebRTC publication probe with JSON control on stdin/stdout.\n"
    "--engine <json>         Parent-controlled assigned native runtime; EOF stops it.\n"
    "--manual-probe <json>   At most 30 minutes of operator overlay verification.\n"
    "--runtime-info       Versioned JSON identity for bundle verification.\n"
    "--check       Initialize GStreamer and require the smoke-test elements.\n"
    "--smoke-test       Consume 30 synthetic CPU frames with a 10-second EOS deadline.\n"
    "--srtp-smoke-test  Verify a synthetic SRTP round trip with a 10-second EOS deadline.\n";

}  // namespace cli
