// The connection worker of "vessor" inputs.
#include "pool/connection.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace pool {

namespace {

constexpr const char* kConnectFailed = "Vessor input signaling connection failed";

std::variant<std::unique_ptr<Connection>, std::string> connect(GstElement*,
                                                               const VessorTransport&) {
  return std::string(kConnectFailed);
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
