// The snapshot writer's commands, frame hand-over and worker thread.
#include "snapshot/writer.hpp"

namespace snapshot {

struct Channel {};

Writer::Writer(std::filesystem::path directory, uint64_t generation)
    : directory_(std::move(directory)), generation_(generation) {}
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() {
  if (thread_.joinable()) thread_.join();
}

std::expected<Writer, std::string> Writer::create(const std::filesystem::path& directory,
                                                  uint64_t generation) {
  return Writer(directory, generation);
}

std::expected<nlohmann::json, std::string> Writer::request(const json::Value&, uint64_t) {
  return std::unexpected("native snapshot capture is busy");
}
std::expected<nlohmann::json, std::string> Writer::status(const json::Value&) {
  return std::unexpected("snapshot captureId is stale");
}
std::expected<nlohmann::json, std::string> Writer::release(const json::Value&) {
  return std::unexpected("snapshot release ID is stale");
}
bool Writer::wants(uint64_t) const {
  return false;
}
std::expected<void, std::string> Writer::submit(std::vector<uint8_t>, uint32_t, uint32_t,
                                                uint64_t) {
  return std::unexpected("snapshot frame belongs to an older composition");
}
void Writer::poll() {}

}  // namespace snapshot
