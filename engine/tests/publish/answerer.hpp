// A receiving webrtcbin in the test process that answers a publication peer's offer as a
// viewer would, without connecting, and the answer edits a browser page can make.
#pragma once

#include <gst/gst.h>

#include <string>
#include <string_view>

#include "gst/ref.hpp"

namespace test {

// Applies `offer` to `webrtcbin` and sets and returns its answer's SDP text, or an error text
// starting with "error: ".
std::string answer_offer(GstElement* webrtcbin, const std::string& offer);

class Answerer {
 public:
  Answerer();
  ~Answerer();
  Answerer(const Answerer&) = delete;
  Answerer& operator=(const Answerer&) = delete;

  // The answer's SDP text, or an error text starting with "error: ".
  std::string answer(const std::string& offer);

 private:
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> rtc_;
};

// `sdp` with the H.264 level of every profile-level-id replaced by `level` (two hexadecimal
// digits), as a page that caps its decoder answers.
std::string with_level(std::string sdp, std::string_view level);

// The value of the first "a=ice-ufrag:" line of `sdp`, or empty.
std::string first_ufrag(const std::string& sdp);

}  // namespace test
