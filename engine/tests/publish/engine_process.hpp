// The engine as a child process driven the way the parent application drives it: JSON
// command lines on its standard input, responses and events read line by line from its
// standard output, standard error kept in a file for the assertions at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class EngineProcess {
 public:
  // Starts `program` with `arguments`; standard error goes to `err_path`.
  EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                const std::filesystem::path& err_path);
  ~EngineProcess();  // kills a child that is still running
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Writes one command line; returns its id.
  uint64_t send(const std::string& command, const nlohmann::json& args);
  // Writes raw bytes (a line of the test's own making).
  void write_raw(const std::string& bytes);
  // The response to `id`, waiting up to `timeout`; events read meanwhile are kept.
  std::optional<nlohmann::json> response(
      uint64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Sends a command and returns its response (null JSON on timeout).
  nlohmann::json call(const std::string& command, const nlohmann::json& args);
  // The next kept or newly read event named `name` whose data matches `client` (when given),
  // waiting up to `timeout`; earlier events of other names stay kept.
  std::optional<nlohmann::json> event(const std::string& name,
                                      std::optional<std::string> client = std::nullopt,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Every event kept so far (consumed ones excluded).
  const std::deque<nlohmann::json>& events() const { return events_; }
  // Reads what the engine has written so far and hands over every kept event.
  std::deque<nlohmann::json> take_events();
  pid_t pid() const { return pid_; }

  void close_input();
  // The exit status after waiting up to `timeout` (-1: killed or not exited normally).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string err() const;

 private:
  // Reads one line within `timeout`; false on timeout or end of output.
  bool read_line(std::string& line, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  uint64_t next_id_ = 1;
  std::string buffer_;
  std::deque<nlohmann::json> events_;
  std::filesystem::path err_path_;
  std::optional<int> status_;
};
