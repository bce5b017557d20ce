// Whether the GL implementation belongs to the vendor a media path requires.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "scene/scene.hpp"

namespace render {

// Case-sensitive substring tests on GL_VENDOR and GL_RENDERER; the error names what the
// media path needed, so a probe never qualifies a path on the wrong adapter or in software.
std::expected<void, std::string> check_vendor(scene::MediaPath path, std::string_view vendor,
                                              std::string_view renderer);

}  // namespace render
