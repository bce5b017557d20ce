// The JSON line channel to the parent process: a reader thread that frames commands from
// the input, a writer thread that writes outgoing messages as lines, the two bounded
// queues between them and the main loop, and the failed and input-closed flags.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/command.hpp"
#include "control/queue.hpp"
#include "control/writer.hpp"

namespace control {

inline constexpr size_t kCommandQueueCapacity = 64;
inline constexpr size_t kOutgoingQueueCapacity = 64;
inline constexpr size_t kCommandsPerTick = 64;

// The error of a tick after any framing, pipe or queue failure of the channel.
inline constexpr std::string_view kChannelFailed =
    "publication control framing, pipe or queue failed";

using Flag = std::shared_ptr<std::atomic<bool>>;

// Receives one diagnostic line for standard error (newline included). Called from the
// channel's threads as well as the main loop.
using Log = std::function<void(std::string_view line)>;
// Writes the line to standard error in one write.
void log_to_stderr(std::string_view line);

// A producer's handle on the outgoing queue. Copies are cheap and may live on any thread;
// the writer ends once every copy (and the Control) is gone and the queue is written out.
class Output {
 public:
  Output(Sender<nlohmann::json> sender, Flag failed)
      : sender_(std::move(sender)), failed_(std::move(failed)) {}

  // Offers {"data", "event", "type": "event"} without waiting; see send.
  bool event(std::string_view name, nlohmann::json data);
  // Offers one message without waiting. A full queue or an ended writer drops the message,
  // sets the failed flag and returns false.
  bool send(nlohmann::json message);
  // Messages offered and not yet taken by the writer thread.
  size_t queued() const { return sender_.queued(); }

 private:
  Sender<nlohmann::json> sender_;
  Flag failed_;
};

// Where commands come from: standard input in the program, any readable descriptor in
// tests. An owned descriptor is closed when the reader thread ends.
struct Input {
  int fd;
  bool owned;
  static Input standard_input() { return {0, false}; }
};

// Handles one command; its error becomes a failure response.
using Router = std::function<std::expected<nlohmann::json, std::string>(const Command&)>;
// Events to pass on after this tick's commands (the input pool's, already event objects).
using EventSource = std::function<std::vector<nlohmann::json>()>;

class Control {
 public:
  // Takes the writer, makes the queues and flags and starts both detached threads. Fails
  // only if a thread cannot be started.
  static std::expected<Control, std::string> create(std::unique_ptr<Writer> writer,
                                                    Input input = Input::standard_input(),
                                                    Log log = log_to_stderr);

  // A new handle on the outgoing queue.
  Output output() const { return output_; }

  // The commands waiting now, oldest first, at most `limit`; never waits.
  std::vector<Command> take_commands(size_t limit = kCommandsPerTick);

  // Acquire loads: once input closed is seen, every command the reader queued is visible.
  bool failed() const { return failed_->load(std::memory_order_acquire); }
  bool input_closed() const { return input_closed_->load(std::memory_order_acquire); }

  // The channel's share of one main-loop tick: fail if the channel failed; run up to 64
  // waiting commands through `route`, answering each (a failure is also logged); pass on
  // `events`; then report whether the input has ended (true: stop). Commands read before
  // the end of the input are always run before a stop is reported.
  std::expected<bool, std::string> tick(const Router& route, const EventSource& events);
  std::expected<bool, std::string> tick(const Router& route,
                                        std::vector<nlohmann::json> events = {});

 private:
  Control(Receiver<Command> commands, Output output, Flag failed, Flag input_closed, Log log)
      : commands_(std::move(commands)),
        output_(std::move(output)),
        failed_(std::move(failed)),
        input_closed_(std::move(input_closed)),
        log_(std::move(log)) {}

  Receiver<Command> commands_;
  Output output_;
  Flag failed_;
  Flag input_closed_;
  Log log_;
};

}  // namespace control
