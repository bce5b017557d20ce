// The connection worker of "vessor" inputs.
#include "pool/connection.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "vessor/client.hpp"

namespace pool {

namespace {

constexpr const char* kConnectFailed = "Vessor input signaling connection failed";

// The signalling client, polled by the pool's tick.
class VessorConnection final : public Connection {
 public:
  explicit VessorConnection(std::unique_ptr<vessor::Vessor> client) : client_(std::move(client)) {}
  std::expected<void, std::string> tick() override { return client_->tick(); }

 private:
  std::unique_ptr<vessor::Vessor> client_;
};

std::variant<std::unique_ptr<Connection>, std::string> connect(GstElement* webrtc,
                                                               const VessorTransport& transport) {
  auto client = vessor::Vessor::connect(webrtc, transport.host, transport.port, transport.stream_id,
                                        transport.local_addresses);
  if (!client) {
    // The reason stays visible to whoever reads the engine's log; the event carries the
    // fixed text.
    std::fprintf(stderr, "Vessor input signaling connection failed: %s\n", client.error().c_str());
    return std::string(kConnectFailed);
  }
  return std::make_unique<VessorConnection>(std::move(*client));
}

}  // namespace

Retirement::~Retirement() {
  wait();
}

void Retirement::retire(std::unique_ptr<Connection> client) {
  std::erase_if(jobs_, [](Job& job) {
    if (!job.done->load(std::memory_order_acquire)) return false;
    job.thread.join();
    return true;
  });
  if (!client) return;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([client = std::move(client), done]() mutable {
      client.reset();
      done->store(true, std::memory_order_release);
    });
    jobs_.push_back({std::move(thread), std::move(done)});
  } catch (const std::system_error& error) {
    // The client is gone with the lambda that could not run; its close ran here.
    std::fprintf(stderr, "Vessor input close ran on the main loop: %s\n", error.what());
  }
}

void Retirement::wait() {
  for (Job& job : jobs_) job.thread.join();
  jobs_.clear();
}

size_t Retirement::running() const {
  size_t count = 0;
  for (const Job& job : jobs_) count += job.done->load(std::memory_order_acquire) ? 0 : 1;
  return count;
}

std::shared_ptr<WorkerCell> start_worker(gst::Ref<GstElement> webrtc, VessorTransport transport) {
  auto cell = std::make_shared<WorkerCell>();
  try {
    std::thread([cell, webrtc = std::move(webrtc), transport = std::move(transport)] {
      auto result = connect(webrtc.get(), transport);
      std::lock_guard lock(cell->mutex);
      cell->result = std::move(result);
      cell->exited = true;
    }).detach();
  } catch (const std::system_error& error) {
    // Without a thread there is no way to run the handshake at all.
    std::fprintf(stderr, "Vessor connection worker could not start: %s\n", error.what());
    std::abort();
  }
  return cell;
}

}  // namespace pool
