// The scene's own camera inputs on the Vessor server: one signalling client per input,
// connected once the pipeline plays and ticked by the main loop.
#pragma once

#include <gst/gst.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "scene/scene.hpp"
#include "vessor/client.hpp"

namespace runtime {

class Signalling {
 public:
  // Connects the main input's client (stream `main_stream_id`) and the PiP input's
  // (`pip_stream_id`) side by side on worker threads; the first failure, main first.
  static std::expected<Signalling, std::string> connect(const scene::VessorInputs& inputs,
                                                        GstElement* main_webrtc,
                                                        GstElement* pip_webrtc);

  // Ticks every client; the first error ends the run.
  std::expected<void, std::string> tick();

 private:
  std::vector<std::unique_ptr<vessor::Vessor>> clients_;
};

}  // namespace runtime
