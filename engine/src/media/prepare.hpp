// Media path preparation: notice, decoder choice, adapter identity, element availability.
#pragma once

#include <expected>
#include <string>

#include "scene/scene.hpp"

namespace media {

struct Prepared {
  scene::MediaPath decoder_path;  // the path whose decoder the inputs use
  std::string decoder_element;    // that path's decoder element
  std::string decoder_factory;    // the factory the inputs will create
};

// Runs the checks that precede building the pipeline, in order, printing the path's
// notice first. The GL display is configured later, once the pipeline exists
// (configure_gl_display).
std::expected<Prepared, std::string> prepare(const scene::Scene& scene);

}  // namespace media
