// Strict reading of the launch document into a Scene.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "scene/scene.hpp"

namespace scene {

// The whole text must be one JSON object (whitespace may follow). Errors are the JSON
// reader's messages with their line and column.
std::expected<Scene, std::string> parse(std::string_view text);

}  // namespace scene
