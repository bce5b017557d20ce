// posix_spawn with pipes on standard input and output and line reading under poll.
#include "engine_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// Declared so that posix_spawn hands the child this process's environment, including any variables
// set with setenv before the spawn.
extern char** environ;

EngineProcess::EngineProcess(const std::string& program, const std::vector<std::string>& arguments,
                             const std::filesystem::path& err_path)
    : err_path_(err_path) {
  std::array<int, 2> in_pipe{}, out_pipe{};
  // Both pipes are close-on-exec, so the child keeps only the copies duplicated onto descriptors 0
  // and 1, and the parent's own ends do not stay open in the child.
  if (pipe2(in_pipe.data(), O_CLOEXEC) != 0 || pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  // The child opens standard error itself and truncates it, so err() reads only this run's output.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  // storage owns the strings so that the char pointers in argv stay valid through posix_spawn;
  // argv starts with program and ends with nullptr.
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must close the child's pipe ends, or a read on out_ would never see end of output
  // after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
  if (spawned != 0) throw std::runtime_error("posix_spawn");
  // A child that exits early must not end the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
}

EngineProcess::~EngineProcess() {
  if (in_ >= 0) close(in_);
  // The child is killed and reaped only when wait() has recorded no status yet.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

// Retries partial writes and EINTR; with SIGPIPE ignored, a gone reader makes write fail and the
// rest is silently dropped.
void EngineProcess::write_raw(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the engine has gone; the assertions say why
    done += static_cast<size_t>(n);
  }
}

uint64_t EngineProcess::send(const std::string& command, const nlohmann::json& args) {
  // Ids start at 1 and grow by one per command, so the first send carries id 1.
  const uint64_t id = next_id_++;
  write_raw(nlohmann::json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n");
  return id;
}

// Whole lines already buffered are served before any read; bytes after a newline stay in buffer_,
// so "a\nb" yields "a" and keeps "b" for the next call.
bool EngineProcess::read_line(std::string& line, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out_ < 0) return false;
    pollfd fd{out_, POLLIN, 0};
    // A poll timeout or interruption loops back so the deadline check decides when to stop.
    if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[65536];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of output or a read error closes out_ and sets it to -1, so every later call returns
    // false at once.
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<nlohmann::json> EngineProcess::response(uint64_t id,
                                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  // Lines that are neither events nor the wanted id are dropped; a malformed line makes parse
  // throw.
  while (read_line(line, deadline)) {
    auto message = nlohmann::json::parse(line);
    if (message["type"] == "event") {
      events_.push_back(std::move(message));
    } else if (message["id"] == id) {
      return message;
    }
  }
  return std::nullopt;
}

nlohmann::json EngineProcess::call(const std::string& command, const nlohmann::json& args) {
  auto answer = response(send(command, args));
  return answer ? *answer : nlohmann::json();
}

std::optional<nlohmann::json> EngineProcess::event(const std::string& name,
                                                   std::optional<std::string> client,
                                                   std::chrono::milliseconds timeout) {
  // With a client given, the event's data must be an object whose clientId matches.
  auto matches = [&](const nlohmann::json& message) {
    return message["event"] == name &&
           (!client || (message["data"].is_object() && message["data"]["clientId"] == *client));
  };
  // Events kept earlier are searched first, oldest first, so one read while awaiting a response is
  // not missed.
  for (auto it = events_.begin(); it != events_.end(); ++it) {
    if (matches(*it)) {
      auto found = std::move(*it);
      events_.erase(it);
      return found;
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string line;
  while (read_line(line, deadline)) {
    auto message = nlohmann::json::parse(line);
    // Responses read here are discarded, so a later response() for their id will time out.
    if (message["type"] != "event") continue;  // responses nobody waits for
    if (matches(message)) return message;
    events_.push_back(std::move(message));
  }
  return std::nullopt;
}

std::deque<nlohmann::json> EngineProcess::take_events() {
  std::string line;
  // A 1 ms deadline reads only what is already available without waiting for more.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
  while (read_line(line, soon)) {
    auto message = nlohmann::json::parse(line);
    if (message["type"] == "event") events_.push_back(std::move(message));
  }
  return std::exchange(events_, {});
}

void EngineProcess::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// The status is cached, so a second call returns it without waiting again.
int EngineProcess::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  while (true) {
    // Keep reading so that a full output pipe cannot hold the child up.
    std::string line;
    // Each read waits at most 20 ms so waitpid is checked regularly; parse without exceptions
    // skips malformed lines instead of throwing.
    if (read_line(line, std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_discarded() && message["type"] == "event") events_.push_back(message);
      continue;
    }
    const pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &raw, 0);
      status_ = -1;
      return -1;
    }
    // Once output has ended, read_line returns at once, so the sleep keeps the loop from spinning.
    if (out_ < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal also reports -1.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return *status_;
}

std::string EngineProcess::err() const {
  std::ifstream file(err_path_);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}
