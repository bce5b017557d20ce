// Composition assignment: parsing, validation, snapshots and PiP placement.
#include "scene_control/assignment.hpp"

namespace scene_control {

Assignment Assignment::empty(uint64_t runtime_generation) {
  Assignment assignment;
  assignment.generation = runtime_generation;
  return assignment;
}

}  // namespace scene_control
