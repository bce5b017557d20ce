// The channel's two detached threads and the main loop's side of it. The threads hold
// only shared handles (queue ends, flags, the log), so a Control may go away while they
// still run: the writer then writes out what is queued and ends, and the reader fails its
// next send and ends.
#include "control/control.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "control/line_reader.hpp"
#include "control/message.hpp"
#include "json/write.hpp"
#include "wake/wake.hpp"

namespace control {

void log_to_stderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;  // nowhere left to report to
    line.remove_prefix(static_cast<size_t>(written));
  }
}

bool Output::event(std::string_view name, nlohmann::json data) {
  return send(event_message(name, std::move(data)));
}

bool Output::send(nlohmann::json message) {
  if (sender_.try_send(std::move(message)) == SendStatus::Sent) return true;
  failed_->store(true);
  return false;
}

namespace {

// Frames command lines until the input ends or the first failure; there is no
// resynchronisation after a bad line. Input closed is set last, whatever the reason.
void read_commands(Input input, Sender<Command> commands, Flag failed, Flag input_closed, Log log) {
  const auto fail = [&](std::string_view reason) {
    failed->store(true);
    log(fmt::format("control input failed: {}\n", reason));
  };
  LineReader reader(input.fd, kMaxLineBytes);
  for (;;) {
    LineRead read = reader.next();
    if (std::holds_alternative<EndOfInput>(read)) break;
    if (auto* failure = std::get_if<ReadFailure>(&read)) {
      fail(failure->message);
      break;
    }
    auto command = parse_command(std::get<std::string>(read));
    if (!command) {
      fail(fmt::format("control line rejected: {}", command.error()));
      break;
    }
    const uint64_t id = command->id;
    const SendStatus status = commands.try_send(std::move(*command));
    wake::post();  // the command, or the failure below, is the main loop's next work
    if (status == SendStatus::Full) {
      fail(fmt::format("command queue full, command {} dropped", id));
      break;
    }
    if (status == SendStatus::Disconnected) {
      failed->store(true);  // the Control is gone: shutting down, nobody to tell
      break;
    }
  }
  if (input.owned) ::close(input.fd);
  input_closed->store(true);
  wake::post();
}

// Writes each message as one compact line, flushed on its own, until every sender is
// gone and the queue is empty, or until the first write error.
void write_messages(Receiver<nlohmann::json> messages, std::unique_ptr<Writer> writer, Flag failed,
                    Log log) {
  // A reader that went away must show up as a write error here, not end the process: with
  // SIGPIPE blocked in this thread, write reports EPIPE and the signal stays pending on
  // this thread alone until it ends.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  BufferedWriter out(std::move(writer));
  while (auto message = messages.receive()) {
    // A freed slot lets the main loop pass on events it held back for a full queue.
    wake::post();
    std::string line = json::write(*message);
    line += '\n';
    auto done = out.write(line);
    if (done) done = out.flush();
    if (!done) {
      // Close the queue first, so that once failed is seen every later offer fails too.
      messages = Receiver<nlohmann::json>();
      failed->store(true);
      wake::post();
      log(fmt::format("control output failed: {}\n", done.error()));
      return;
    }
  }
}

}  // namespace

std::expected<Control, std::string> Control::create(std::unique_ptr<Writer> writer, Input input,
                                                    Log log) {
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto input_closed = std::make_shared<std::atomic<bool>>(false);
  auto [command_sender, command_receiver] = make_queue<Command>(kCommandQueueCapacity);
  auto [message_sender, message_receiver] = make_queue<nlohmann::json>(kOutgoingQueueCapacity);
  try {
    std::thread(write_messages, std::move(message_receiver), std::move(writer), failed, log)
        .detach();
  } catch (const std::system_error& error) {
    if (input.owned) ::close(input.fd);
    return std::unexpected(fmt::format("control writer thread failed to start: {}", error.what()));
  }
  try {
    std::thread(read_commands, input, std::move(command_sender), failed, input_closed, log)
        .detach();
  } catch (const std::system_error& error) {
    if (input.owned) ::close(input.fd);
    return std::unexpected(fmt::format("control reader thread failed to start: {}", error.what()));
  }
  return Control(std::move(command_receiver), Output(std::move(message_sender), failed), failed,
                 input_closed, std::move(log));
}

std::vector<Command> Control::take_commands(size_t limit) {
  std::vector<Command> commands;
  while (commands.size() < limit) {
    auto command = commands_.try_receive();
    if (!command) break;
    commands.push_back(std::move(*command));
  }
  return commands;
}

std::expected<bool, std::string> Control::tick(const Router& route, const EventSource& events) {
  if (failed()) return std::unexpected(std::string(kChannelFailed));
  // Looked at before draining: the reader queues every command before it marks the end, and
  // the queue holds no more than one tick takes, so a stop never leaves a command unrun.
  const bool ended = input_closed();
  for (Command& command : take_commands()) {
    auto result = route(command);
    if (result) {
      output_.send(success_response(command.id, std::move(*result)));
    } else {
      log_(failure_log_line(command.id, command.command, result.error()));
      output_.send(failure_response(command.id, result.error()));
    }
  }
  if (events) {
    for (nlohmann::json& event : events()) output_.send(std::move(event));
  }
  // A stop must not hide a failure met on the way there: there is no later tick to see it.
  if (ended && failed()) return std::unexpected(std::string(kChannelFailed));
  return ended;
}

std::expected<bool, std::string> Control::tick(const Router& route,
                                               std::vector<nlohmann::json> events) {
  return tick(route, [&events] { return std::move(events); });
}

}  // namespace control
