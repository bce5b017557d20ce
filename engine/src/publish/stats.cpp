// Reading webrtcbin's statistics structure.
#include "publish/stats.hpp"

namespace publish {

nlohmann::json peer_stats(const GstStructure* stats) {
  (void)stats;
  return nlohmann::json::object();
}

}  // namespace publish
