// Camera offers as text and what an answer negotiated for transport-wide congestion feedback,
// read from the answer's own lines.
#pragma once

#include <optional>
#include <string>

namespace pool_test {

// A Chromium camera's H.264 offer as Chromium lays it out (every header extension it numbers,
// every kind of feedback, retransmission and a second codec), with the transport-wide
// sequence extension under `twcc_id`, or without it (its transport-cc feedback stays).
std::string chromium_offer(std::optional<unsigned> twcc_id);

struct VideoFeedback {
  std::optional<unsigned> twcc_id;  // the transport-wide extension of the video section
  bool accepted = false;            // the video section lists a payload type
  bool every_payload = false;       // each listed payload type has transport-cc feedback
  bool any_payload = false;         // some payload type has it
};

VideoFeedback video_feedback(const std::string& sdp);

}  // namespace pool_test
