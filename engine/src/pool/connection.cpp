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
