// The input pool's commands, tick and teardown.
#include "pool/pool.hpp"

namespace pool {

struct Session {};

Pool::Pool(gst::Ref<GstElement> pipeline, scene::MediaPath decoder_path)
    : pipeline_(std::move(pipeline)), decoder_path_(decoder_path) {}

Pool::~Pool() = default;

std::expected<nlohmann::json, std::string> Pool::command(std::string_view, const json::Value&) {
  return std::unexpected("unknown native input command");
}

std::vector<nlohmann::json> Pool::tick() {
  return {};
}

std::expected<void, std::string> Pool::close(const std::string&) {
  return {};
}

std::expected<void, std::string> Pool::close_all() {
  return {};
}

bool Pool::isolate_error(GstObject*) {
  return false;
}

}  // namespace pool
