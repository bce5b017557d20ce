// The Vessor test server (server.py) as a child process of a test: its standard output
// read as JSON lines without blocking, its standard input written as script commands.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace support {

class VessorServer {
 public:
  // Starts the server on 127.0.0.1 at a port of the kernel's choosing and waits for it to
  // listen. Extra arguments: "--manual", "--silent".
  explicit VessorServer(std::vector<std::string> arguments = {});
  ~VessorServer();
  VessorServer(const VessorServer&) = delete;
  VessorServer& operator=(const VessorServer&) = delete;

  uint16_t port() const { return port_; }

  // Sends one script command line.
  void command(const nlohmann::json& line);

  // Every output record read so far, in order; poll() reads what is ready without waiting.
  void poll();
  const std::vector<nlohmann::json>& records() const { return records_; }

  // Waits (polling, calling `between` every millisecond) for a record that matches.
  std::optional<nlohmann::json> wait(const std::function<bool(const nlohmann::json&)>& match,
                                     std::chrono::milliseconds limit,
                                     const std::function<void()>& between = {});

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  uint16_t port_ = 0;
  std::string partial_;
  std::vector<nlohmann::json> records_;
  std::vector<bool> taken_;  // records a wait has returned
};

// The consumer message of a record, or null when the record is something else.
const nlohmann::json* consumer_message(const nlohmann::json& record);

}  // namespace support
