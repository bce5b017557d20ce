// The snapshot writer: takes one still of the composed output at a time, encodes it as a
// JPEG file on a worker thread of its own, reports its status and deletes it on release.
//
// One writer per engine, created when the launch document names a `snapshot_directory`,
// guarded by the mutex of its `SharedWriter`: the control thread calls request, status
// and release; the draw callback on the GL thread calls `wants` and `submit`.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.hpp"

namespace snapshot {

// The capacity-one channel through which a worker hands its status object back.
struct Channel;

class Writer {
 public:
  // Checks that `directory` is an absolute path of an existing, writable directory (a
  // probe file is created there and deleted again) and keeps its canonical path.
  static std::expected<Writer, std::string> create(const std::filesystem::path& directory,
                                                   uint64_t generation);

  Writer(Writer&&) noexcept;
  Writer& operator=(Writer&&) = delete;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Waits for a running worker, so that its file is complete when the engine exits.
  ~Writer();

  // "snapshot.capture": {"captureId": u64, "quality": u8} and the current render revision;
  // replies {"accepted": true, "captureId"}.
  std::expected<nlohmann::json, std::string> request(const json::Value& args, uint64_t revision);
  // "snapshot.status": {"captureId"}; replies the last status object.
  std::expected<nlohmann::json, std::string> status(const json::Value& args);
  // "snapshot.release": {"captureId"}; deletes the file, replies {"released", "alreadyReleased"}.
  std::expected<nlohmann::json, std::string> release(const json::Value& args);

  // The draw callback's question: does a frame drawn with `revision` satisfy the pending
  // request? Only then does it read the output back and call `submit`.
  bool wants(uint64_t revision) const;
  // Hands a drawn frame (RGBA, top row first, no row padding) to a new worker thread.
  std::expected<void, std::string> submit(std::vector<uint8_t> pixels, uint32_t width,
                                          uint32_t height, uint64_t revision);
  // Collects a finished worker's status without waiting.
  void poll();

  const std::filesystem::path& directory() const { return directory_; }
  uint64_t generation() const { return generation_; }

 private:
  struct Pending {
    uint64_t capture_id = 0;
    uint8_t quality = 0;
    uint64_t revision = 0;
  };

  Writer(std::filesystem::path directory, uint64_t generation);

  std::optional<Pending> pending_;
  std::shared_ptr<Channel> worker_;  // the receiving end of the running job's channel
  std::thread thread_;               // the running (or last) job; joined before the next starts
  std::optional<nlohmann::json> status_;
  std::filesystem::path directory_;
  uint64_t generation_ = 0;
  uint64_t last_capture_id_ = 0;
};

struct SharedWriter {
  explicit SharedWriter(Writer built) : writer(std::move(built)) {}
  std::mutex mutex;
  Writer writer;
};

}  // namespace snapshot
