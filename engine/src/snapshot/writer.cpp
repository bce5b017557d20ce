// The snapshot writer's commands, the frame hand-over and the encoding worker.
//
// A worker owns its pixels and talks back only through a capacity-one channel: it sends
// one status object and closes the channel when it ends. The writer looks at the channel
// without waiting; a channel closed without a status means the worker died.
#include "snapshot/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "json/read.hpp"
#include "snapshot/jpeg.hpp"

namespace snapshot {

using Json = nlohmann::json;

struct Channel {
  explicit Channel(uint64_t id) : capture_id(id) {}
  const uint64_t capture_id;
  std::mutex mutex;
  std::optional<Json> status;
  bool closed = false;
};

namespace {

constexpr const char* kArtifactFailed = "native JPEG artifact write failed";
constexpr const char* kWorkerExited = "native JPEG worker exited";

std::string os_error(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

Json failed_status(uint64_t capture_id, const char* reason) {
  return {{"captureId", capture_id}, {"ready", false}, {"failed", true}, {"reason", reason}};
}

// The worker's end of the channel: one status at most, closed when the worker lets go.
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Sender(Sender&&) noexcept = default;
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() {
    if (!channel_) return;
    std::lock_guard lock(channel_->mutex);
    channel_->closed = true;
  }
  void send(Json status) {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->status) channel_->status = std::move(status);
  }

 private:
  std::shared_ptr<Channel> channel_;
};

struct Job {
  std::filesystem::path path;
  std::vector<uint8_t> pixels;
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t quality = 0;
  uint64_t capture_id = 0;
  uint64_t revision = 0;
  uint64_t timestamp_ms = 0;
};

// Takes the job by value, so its pixels are freed before the status is sent.
Json encode(Job job) {
  auto size = write_new_jpeg(job.path, job.pixels, job.width, job.height, job.quality);
  if (!size) {
    fmt::print(stderr, "{} for {}: {}\n", kArtifactFailed, job.path.string(), size.error());
    return failed_status(job.capture_id, kArtifactFailed);
  }
  return {{"captureId", job.capture_id},  {"ready", true},          {"path", job.path.string()},
          {"width", job.width},           {"height", job.height},   {"byteLength", *size},
          {"mimeType", "image/jpeg"},     {"quality", job.quality}, {"timestamp", job.timestamp_ms},
          {"sceneRevision", job.revision}};
}

void work(Job job, Sender sender) {
  try {
    sender.send(encode(std::move(job)));
  } catch (const std::exception& error) {
    // Nothing sent: the closed channel reports the worker as exited.
    fmt::print(stderr, "{}: {}\n", kWorkerExited, error.what());
  }
}

// `captureId` of status and release arguments, when it is an unsigned integer.
std::optional<uint64_t> capture_id_of(const json::Value& args) {
  const json::Value* id = args.kind == json::Kind::Object ? args.find("captureId") : nullptr;
  if (id == nullptr || id->kind != json::Kind::Unsigned) return std::nullopt;
  return id->unsigned_number;
}

}  // namespace

Writer::Writer(std::filesystem::path directory, uint64_t generation)
    : directory_(std::move(directory)), generation_(generation) {}
Writer::Writer(Writer&&) noexcept = default;

Writer::~Writer() {
  if (thread_.joinable()) thread_.join();
}

std::expected<Writer, std::string> Writer::create(const std::filesystem::path& directory,
                                                  uint64_t generation) {
  std::error_code error;
  if (!directory.is_absolute() || !std::filesystem::is_directory(directory, error)) {
    return std::unexpected("native snapshot directory must be supplied and exist");
  }
  auto canonical = std::filesystem::canonical(directory, error);
  if (error) return std::unexpected(os_error(error.value()));
  const auto probe = canonical / fmt::format(".native-snapshot-probe-{}", generation);
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return std::unexpected("native snapshot directory is not writable or probe already exists");
  if (::close(fd) != 0) {
    const int closed = errno;
    ::unlink(probe.c_str());
    return std::unexpected(os_error(closed));
  }
  if (::unlink(probe.c_str()) != 0) return std::unexpected(os_error(errno));
  return Writer(std::move(canonical), generation);
}

std::expected<Json, std::string> Writer::request(const json::Value& args, uint64_t revision) {
  poll();
  uint64_t capture_id = 0;
  uint8_t quality = 0;
  const json::Field fields[] = {json::required("captureId", capture_id),
                                json::required("quality", quality)};
  if (auto read = json::read_struct(args, "struct Capture", fields); !read) {
    return std::unexpected(read.error().to_string());
  }
  if (quality > 100 || capture_id <= last_capture_id_) {
    return std::unexpected("snapshot requires a fresh captureId and quality 0\u2013100");
  }
  if (pending_ || worker_) return std::unexpected("native snapshot capture is busy");
  last_capture_id_ = capture_id;
  status_.reset();
  pending_ = Pending{capture_id, quality, revision};
  return Json{{"accepted", true}, {"captureId", capture_id}};
}

std::expected<Json, std::string> Writer::status(const json::Value& args) {
  poll();
  if (capture_id_of(args) != last_capture_id_) {
    return std::unexpected("snapshot captureId is stale");
  }
  if (status_) return *status_;
  return Json{{"captureId", last_capture_id_}, {"ready", false}};
}

std::expected<Json, std::string> Writer::release(const json::Value& args) {
  poll();
  if (last_capture_id_ == 0 || capture_id_of(args) != last_capture_id_) {
    return std::unexpected("snapshot release ID is stale");
  }
  if (!status_) return std::unexpected("snapshot is not complete");
  if (status_->value("released", false)) {
    return Json{{"released", true}, {"alreadyReleased", true}};
  }
  if (!status_->value("ready", false)) return std::unexpected("snapshot is not ready for release");
  const std::string path = (*status_)["path"].get<std::string>();
  if (::unlink(path.c_str()) != 0) return std::unexpected(os_error(errno));
  status_ = Json{{"captureId", last_capture_id_}, {"ready", false}, {"released", true}};
  return Json{{"released", true}, {"alreadyReleased", false}};
}

bool Writer::wants(uint64_t revision) const {
  return pending_ && revision >= pending_->revision;
}

std::expected<void, std::string> Writer::submit(std::vector<uint8_t> pixels, uint32_t width,
                                                uint32_t height, uint64_t revision) {
  if (!wants(revision)) return std::unexpected("snapshot frame belongs to an older composition");
  if (pixels.size() != size_t{width} * height * 4) {
    return std::unexpected("snapshot readback length is invalid");
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::unexpected("system clock is before the Unix epoch");
  const Pending request = *std::exchange(pending_, std::nullopt);

  Job job;
  job.path = directory_ / fmt::format("snapshot-{}-{}.jpg", generation_, request.capture_id);
  job.pixels = std::move(pixels);
  job.width = width;
  job.height = height;
  job.quality = request.quality;
  job.capture_id = request.capture_id;
  job.revision = revision;
  job.timestamp_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());

  // The previous job has ended (a request is refused while one runs): its thread has
  // sent its status and is gone or about to be.
  if (thread_.joinable()) thread_.join();
  worker_ = std::make_shared<Channel>(request.capture_id);
  try {
    thread_ = std::thread(work, std::move(job), Sender(worker_));
  } catch (const std::system_error&) {
    // The sender went with the thread that never started: the channel is closed empty
    // and the next poll reports the worker as exited.
  }
  return {};
}

void Writer::poll() {
  if (!worker_) return;
  std::optional<Json> result;
  bool closed = false;
  {
    std::lock_guard lock(worker_->mutex);
    result = std::move(worker_->status);
    closed = worker_->closed;
  }
  if (result) {
    status_ = std::move(*result);
  } else if (closed) {
    status_ = failed_status(worker_->capture_id, kWorkerExited);
  } else {
    return;
  }
  worker_.reset();
}

}  // namespace snapshot
