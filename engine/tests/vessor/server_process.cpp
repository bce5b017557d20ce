// Child-process plumbing of the Vessor test server.
#include "server_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace support {

VessorServer::VessorServer(std::vector<std::string> arguments) {
  int to_child[2];
  int from_child[2];
  // With O_CLOEXEC no pipe end survives execv. dup2 clears the flag on descriptors 0 and 1, so the
  // server gets only stdin and stdout.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> argv_text = {"/usr/bin/python3", ZELTRANE_VESSOR_SERVER};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers refer into argv_text, which stays alive until execv, and are built before the
  // fork.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    // The server ends with the test, also when the test dies without its destructor.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    execv(argv[0], argv.data());
    // If execv fails, the child exits with 127. Its stdout then reaches EOF, the wait below finds
    // no "listening" record within 20 s, and the constructor throws.
    _exit(127);
  }
  // The parent closes its copies of the child's ends, so that the child's exit gives EOF on out_.
  close(to_child[0]);
  close(from_child[1]);
  in_ = to_child[1];
  out_ = from_child[0];
  // Non-blocking, so that poll() returns as soon as no data is ready: read fails with EAGAIN and
  // the loop stops.
  fcntl(out_, F_SETFL, fcntl(out_, F_GETFL) | O_NONBLOCK);
  auto listening = wait([](const nlohmann::json& r) { return r.value("event", "") == "listening"; },
                        std::chrono::seconds(20));
  if (!listening) throw std::runtime_error("Vessor test server did not start");
  port_ = (*listening)["port"].get<uint16_t>();
}

// Closing in_ gives the server EOF on stdin. SIGTERM follows, and waitpid reaps the child so that
// no zombie stays behind.
VessorServer::~VessorServer() {
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

// Writes one JSON line, looping because write may take only part of it. A zero or negative return
// throws.
void VessorServer::command(const nlohmann::json& line) {
  std::string text = line.dump() + "\n";
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = write(in_, text.data() + at, text.size() - at);
    if (n <= 0) throw std::runtime_error("Vessor test server input closed");
    at += static_cast<size_t>(n);
  }
}

// Drains every byte that is ready, then parses each complete line. An unfinished tail stays in
// partial_ for the next call, and a line that is not JSON makes parse throw.
void VessorServer::poll() {
  char chunk[65536];
  while (true) {
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) break;
    partial_.append(chunk, static_cast<size_t>(n));
  }
  size_t end;
  while ((end = partial_.find('\n')) != std::string::npos) {
    records_.push_back(nlohmann::json::parse(partial_.substr(0, end)));
    partial_.erase(0, end + 1);
  }
}

// Returns the earliest matching record that no earlier wait returned, because taken_ marks each
// one handed out; repeated waits with one matcher therefore yield successive records. The deadline
// is checked after a scan, so even a zero limit looks once.
std::optional<nlohmann::json> VessorServer::wait(
    const std::function<bool(const nlohmann::json&)>& match, std::chrono::milliseconds limit,
    const std::function<void()>& between) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    poll();
    taken_.resize(records_.size(), false);
    for (size_t i = 0; i < records_.size(); ++i)
      if (!taken_[i] && match(records_[i])) {
        taken_[i] = true;
        return records_[i];
      }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (between) between();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The returned pointer refers into record and is valid only as long as record lives.
const nlohmann::json* consumer_message(const nlohmann::json& record) {
  if (record.value("event", "") != "consumer") return nullptr;
  return &record["message"];
}

}  // namespace support
