// Dispatch and bodies of the scene control commands.
#include "scene_control/scene_control.hpp"

namespace scene_control {

SceneControl::SceneControl(Parts parts) : parts_(std::move(parts)) {}

}  // namespace scene_control
