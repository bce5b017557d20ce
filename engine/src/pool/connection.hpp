// A "vessor" input's signalling: the connection worker that runs the blocking handshake
// on its own thread, and the connected client that the pool's tick polls.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "gst/ref.hpp"
#include "pool/requests.hpp"

namespace pool {

// The connected signalling client of one input; dropping it ends the signalling session.
class Connection {
 public:
  virtual ~Connection() = default;
  // Never blocks.
  virtual std::expected<void, std::string> tick() = 0;
};

// The worker's single result: a client or an error text. `exited` is set when the worker
// ends, delivered or not, so that a worker that died without an answer is noticed.
struct WorkerCell {
  std::mutex mutex;
  std::optional<std::variant<std::unique_ptr<Connection>, std::string>> result;
  bool exited = false;
};

// Ends connected clients on threads of their own: a client's close waits for the server's
// close frame (up to its write timeout), which the main loop must not. Finished threads are
// joined at the next retirement; the rest at destruction or `wait`.
class Retirement {
 public:
  Retirement() = default;
  Retirement(const Retirement&) = delete;
  Retirement& operator=(const Retirement&) = delete;
  ~Retirement();

  void retire(std::unique_ptr<Connection> client);
  // Joins every retirement still running (each bounded by the client's own close).
  void wait();
  size_t running() const;

 private:
  struct Job {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Job> jobs_;
};

// Starts the worker; it holds only the cell and a reference to `webrtc`, and is never
// joined. An input closed before the worker finishes leaves the client to be dropped with
// the cell.
std::shared_ptr<WorkerCell> start_worker(gst::Ref<GstElement> webrtc, VessorTransport transport);

}  // namespace pool
