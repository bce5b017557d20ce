// The Publisher's remote-support sessions: "support.prepare", "support.release" and the
// per-tick pass that closes sessions whose source has ended.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string_view>

#include "publish/publisher.hpp"

namespace publish {

namespace {

// The reason given to the peers of a support session that failed; the text rides beside it.
constexpr std::string_view kSupportFailed = "supportSessionFailed";

// Gives a value only when the key is present, unsigned and fits in 32 bits; 4294967296 or a
// negative number gives nullopt, which the caller reports as a missing limit.
std::optional<uint32_t> read_u32(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr || value->kind != json::Kind::Unsigned ||
      value->unsigned_number > 4294967295u) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(value->unsigned_number);
}

}  // namespace

// Idempotent per source and generation: a repeat call with a key already in supports_ returns that
// session's size and audio flag without looking up the slot or reading the limits again.
Result<Json> Publisher::prepare_support(const json::Value& args) {
  const bool object = args.kind == json::Kind::Object;
  const json::Value* source = object ? args.find("sourceId") : nullptr;
  if (source == nullptr || source->kind != json::Kind::String) {
    return std::unexpected("support source ID required");
  }
  const json::Value* generation = args.find("generation");
  if (generation == nullptr || generation->kind != json::Kind::Unsigned) {
    return std::unexpected("support generation required");
  }
  // For sourceId "cam1" and generation 3 the key is "cam1:3"; release_support, fail_support and
  // peers' support_source all match on this exact string.
  const std::string key = fmt::format("{}:{}", source->string, generation->unsigned_number);
  auto existing = supports_.find(key);
  if (existing == supports_.end()) {
    // A missing slot callback and a callback returning null both end in the same error, before any
    // limit is read.
    std::shared_ptr<input::Slot> slot = setup_.slot ? setup_.slot(source->string) : nullptr;
    if (!slot) return std::unexpected("support source is not acquired");
    // Filled in the order maxWidth, maxHeight, maxBitrate, matching the argument order of
    // Support::create; the first missing or oversized limit stops creation.
    std::array<uint32_t, 3> limits{};
    const std::array<std::string_view, 3> names{"maxWidth", "maxHeight", "maxBitrate"};
    for (size_t i = 0; i < names.size(); ++i) {
      auto limit = read_u32(args, names[i]);
      if (!limit) return std::unexpected("support video limit missing");
      limits[i] = *limit;
    }
    auto created = Support::create(setup_.pipeline.get(), setup_.media_path, std::move(slot),
                                   generation->unsigned_number, limits[0], limits[1], limits[2]);
    if (!created) return std::unexpected(created.error());
    existing = supports_.emplace(key, std::move(*created)).first;
  }
  const Support& support = *existing->second;
  // "audio" is true only when the session's audio has caps.
  return Json{{"key", key},
              {"width", support.width()},
              {"height", support.height()},
              {"audio", static_cast<bool>(support.audio()->caps())}};
}

// Peers are removed before the session is closed; if that fails the session stays in supports_. An
// unknown key with no peers still answers released.
Result<Json> Publisher::release_support(const json::Value& args) {
  const json::Value* key = args.kind == json::Kind::Object ? args.find("key") : nullptr;
  if (key == nullptr || key->kind != json::Kind::String) {
    return std::unexpected("support key required");
  }
  if (auto removed = remove_support_peers(key->string, "supportReleased"); !removed) {
    return std::unexpected(removed.error());
  }
  // The entry leaves supports_ before close runs, so a failed close still drops it from the map.
  auto node = supports_.extract(key->string);
  if (!node.empty()) {
    if (auto closed = node.mapped()->close(setup_.pipeline.get()); !closed) {
      return std::unexpected(closed.error());
    }
  }
  return Json{{"released", true}};
}

// Client IDs are collected first so that remove is never called while peers_ is being iterated;
// the first failed removal is returned and the remaining peers stay.
Result<void> Publisher::remove_support_peers(const std::string& key, std::string_view reason,
                                             const std::optional<std::string>& error) {
  std::vector<std::string> subscribed;
  for (const auto& [client_id, peer] : peers_) {
    if (peer->support_source == key) subscribed.push_back(client_id);
  }
  for (const std::string& client_id : subscribed) {
    if (auto removed = remove(client_id, reason, error); !removed) return removed;
  }
  return {};
}

// A session that is already gone from supports_ still has its peers and pending creates ended,
// then counts as success.
Result<void> Publisher::fail_support(const std::string& key, const std::string& error) {
  fmt::print(stderr, "remote-support session {} failed: {}\n", key, error);
  if (auto removed = remove_support_peers(key, kSupportFailed, error); !removed) return removed;
  // Creates still waiting for this session's first frame end the same way.
  for (auto it = pending_.begin(); it != pending_.end();) {
    const Create& create = it->second.first;
    if (create.support_source != key) {
      ++it;
      continue;
    }
    emit(create.client_id, create.generation, "peerClosed",
         Json{{"reason", kSupportFailed}, {"error", error}});
    // erase returns the next element, which keeps the loop valid while entries are dropped.
    it = pending_.erase(it);
  }
  auto node = supports_.extract(key);
  if (node.empty()) return {};
  return node.mapped()->close(setup_.pipeline.get());
}

// Sessions are only ticked in the loop; failing and closing happen afterwards because both extract
// from supports_. Failed sessions are handled before ended ones, and the first error returns,
// leaving later keys for the next tick.
Result<void> Publisher::tick_supports() {
  std::vector<std::string> ended;
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& [key, support] : supports_) {
    auto alive = support->tick(setup_.pipeline.get());
    if (!alive) {
      failed.emplace_back(key, alive.error());
    } else if (!*alive) {
      ended.push_back(key);
    }
  }
  for (const auto& [key, error] : failed) {
    if (auto closed = fail_support(key, error); !closed) return closed;
  }
  for (const std::string& key : ended) {
    if (auto removed = remove_support_peers(key, "supportSourceEnded"); !removed) return removed;
    auto node = supports_.extract(key);
    if (auto closed = node.mapped()->close(setup_.pipeline.get()); !closed) return closed;
  }
  return {};
}

}  // namespace publish
