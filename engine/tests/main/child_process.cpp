// posix_spawn plus poll over both output pipes, so neither pipe can fill up and stall the child.
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <stdexcept>

// posix_spawn hands the child the parent's environment unchanged.
extern char** environ;

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& arguments,
                      int timeout_seconds) {
  std::array<int, 2> out_pipe{}, err_pipe{};
  // O_CLOEXEC keeps these pipe ends out of the child's other descriptors. The dup2 actions below
  // give the child its copies on 1 and 2, and exec does not close those.
  check(pipe2(out_pipe.data(), O_CLOEXEC) == 0 && pipe2(err_pipe.data(), O_CLOEXEC) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, so a child that reads stdin sees EOF at once instead of
  // waiting.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  // storage owns the argument strings and argv points into them, so storage must outlive
  // posix_spawn. argv[0] is the program path, and the list ends with nullptr.
  std::vector<std::string> storage{program};
  storage.insert(storage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends before reading; otherwise read would never return 0, and the
  // loop would run until the deadline.
  close(out_pipe[1]);
  close(err_pipe[1]);
  check(spawned == 0, "posix_spawn");

  ChildResult result;
  std::array<pollfd, 2> fds = {{{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int open_pipes = 2;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // At the deadline the child is killed and the loop is left. Output read so far is kept, and
    // waitpid below reaps the killed child.
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      break;
    }
    // A failed poll, such as one interrupted by a signal, is retried with the remaining time
    // recomputed.
    if (poll(fds.data(), fds.size(), static_cast<int>(left.count())) < 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // exit_status stays -1 when the child ended by a signal, including the timeout's SIGKILL.
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  return result;
}
