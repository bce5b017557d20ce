// The peer's rtpgccbwe, its pacing probes and the RTX guard.
#include "publish/pacer.hpp"

#include "gst/element.hpp"

namespace publish {

struct Pacer::Shared {
  std::shared_ptr<std::atomic<bool>> failed;
  std::atomic<bool> attached{false};
  std::atomic<uint64_t> feedback_events{0};
  std::atomic<bool> rtx_overflow{false};
  std::atomic<bool> pacing_overflow{false};
  uint64_t queue_limit = 0;
  mutable std::mutex mutex;
  DeliveryWindow window;
};

Pacer::Pacer(gst::Ref<GstElement> element, std::shared_ptr<Shared> shared)
    : element_(std::move(element)), shared_(std::move(shared)) {}

Pacer::~Pacer() = default;

std::expected<std::unique_ptr<Pacer>, std::string> Pacer::create(
    uint32_t source_bps, uint32_t ceiling_bps, std::shared_ptr<std::atomic<bool>> failed) {
  (void)source_bps;
  (void)ceiling_bps;
  auto element = gst::make_element("rtpgccbwe");
  if (!element) return std::unexpected(element.error());
  auto shared = std::make_shared<Shared>();
  shared->failed = std::move(failed);
  return std::unique_ptr<Pacer>(new Pacer(std::move(*element), std::move(shared)));
}

GstElement* Pacer::element() const {
  return element_.get();
}

void Pacer::connect_aux_sender(GstElement* webrtcbin) {
  (void)webrtcbin;
}

std::expected<void, std::string> Pacer::attach_rtx_guard(GstElement* webrtcbin) {
  (void)webrtcbin;
  return {};
}

uint32_t Pacer::estimated_bitrate() const {
  guint bps = 0;
  g_object_get(element_.get(), "estimated-bitrate", &bps, nullptr);
  return bps;
}

void Pacer::seed_estimate(uint32_t bps) {
  g_object_set(element_.get(), "estimated-bitrate", bps, nullptr);
}

uint64_t Pacer::feedback_events() const {
  return shared_->feedback_events.load();
}
bool Pacer::rtx_overflow() const {
  return shared_->rtx_overflow.load();
}
bool Pacer::pacing_overflow() const {
  return shared_->pacing_overflow.load();
}
uint64_t Pacer::queue_limit() const {
  return shared_->queue_limit;
}

void Pacer::reset_window(uint64_t floor_ns) {
  std::lock_guard lock(shared_->mutex);
  shared_->window.reset(floor_ns);
}

std::optional<nlohmann::json> Pacer::delivery(std::chrono::steady_clock::time_point now) const {
  std::lock_guard lock(shared_->mutex);
  return shared_->window.snapshot(now);
}

nlohmann::json Pacer::state(GstElement* webrtcbin,
                            std::chrono::steady_clock::time_point now) const {
  (void)webrtcbin;
  (void)now;
  return nlohmann::json::object();
}

}  // namespace publish
