// The channel end to end over real pipes: the reader and writer threads, the queues, the
// flags and one tick's handling of commands and events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "control/control.hpp"
#include "control/message.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using control::Command;
using Json = nlohmann::json;

// Log lines the channel writes, kept where its detached threads can still reach them.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

template <typename Predicate>
bool wait_until(Predicate ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string command_line(uint64_t id, std::string_view name, std::string_view args = "{}") {
  return fmt::format("{{\"id\":{},\"command\":\"{}\",\"args\":{}}}\n", id, name, args);
}

// Answers "echo" with its args; fails every other command with its args' "error" text,
// read strictly as real handlers do. Keeps the ids it ran.
struct TestRouter {
  std::vector<uint64_t> ran;

  std::expected<Json, std::string> operator()(const Command& command) {
    ran.push_back(command.id);
    if (command.command == "echo") return json::to_nlohmann(command.args);
    std::string error;
    const std::array fields = {json::required("error", error)};
    auto done = json::read_struct(command.args, "struct FailArgs", fields);
    if (!done) return std::unexpected(done.error().to_string());
    return std::unexpected(error);
  }
};

class ControlChannel : public testing::Test {
 protected:
  void SetUp() override {
    std::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(output_, O_CLOEXEC), 0);
    auto created = control::Control::create(std::make_unique<control::FdWriter>(output_[1], true),
                                            control::Input{input_[0], true},
                                            [log = log_](std::string_view line) {
                                              std::lock_guard lock(log->mutex);
                                              log->lines.emplace_back(line);
                                            });
    ASSERT_TRUE(created) << created.error();
    channel_.emplace(std::move(*created));
  }

  void TearDown() override {
    close_input();
    channel_.reset();
    close_output_reader();
  }

  control::Control& channel() { return *channel_; }

  // Writes everything it can; the reader may have stopped reading on purpose.
  void write_input(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t written = ::write(input_[1], bytes.data(), bytes.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(written));
    }
  }
  void close_input() {
    if (input_[1] >= 0) ::close(std::exchange(input_[1], -1));
  }
  void close_output_reader() {
    if (output_[0] >= 0) ::close(std::exchange(output_[0], -1));
  }
  void wait_for_reader_end() {
    ASSERT_TRUE(wait_until([&] { return channel().input_closed(); }));
  }

  // Drops the Control so the writer writes out its queue and closes the pipe, and returns
  // every line that reached the pipe. Each must end with its newline.
  std::vector<std::string> finish() {
    channel_.reset();
    std::string text;
    char chunk[65536];
    for (;;) {
      const ssize_t count = ::read(output_[0], chunk, sizeof chunk);
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) break;
      text.append(chunk, static_cast<size_t>(count));
    }
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
      const size_t newline = text.find('\n', start);
      if (newline == std::string::npos) {
        ADD_FAILURE() << "unterminated output: " << text.substr(start, 200);
        break;
      }
      lines.push_back(text.substr(start, newline - start));
      start = newline + 1;
    }
    return lines;
  }

  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::optional<control::Control> channel_;
  TestRouter router_;
  control::Router route_ = [this](const Command& command) { return router_(command); };

  // Ticks as the main loop does until the router has run `count` commands.
  void tick_until_ran(size_t count) {
    ASSERT_TRUE(wait_until([&] {
      auto stop = channel().tick(route_);
      EXPECT_EQ(stop, false);
      return router_.ran.size() >= count;
    }));
  }
};

const std::string kChannelFailed(control::kChannelFailed);

TEST_F(ControlChannel, AnswersCommandsInOrderThenPassesInputEvents) {
  channel().output().event("processReady", {{"protocolVersion", 1}});
  write_input(command_line(1, "echo", R"({"z":1,"a":[true,null]})"));
  write_input(command_line(2, "fail", R"({"error":"no such input"})"));
  write_input(command_line(3, "fail", R"({"error":"x","extra":1})"));
  tick_until_ran(3);
  const std::vector<Json> input_events = {control::event_message("inputState", {{"id", "a"}}),
                                          control::event_message("inputClosed", nullptr)};
  EXPECT_EQ(channel().tick(route_, input_events), false);
  EXPECT_FALSE(channel().failed());

  EXPECT_EQ(router_.ran, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(
      finish(),
      (std::vector<std::string>{
          R"({"data":{"protocolVersion":1},"event":"processReady","type":"event"})",
          R"({"id":1,"result":{"a":[true,null],"z":1},"success":true,"type":"response"})",
          R"({"error":"no such input","id":2,"success":false,"type":"response"})",
          R"({"error":"unknown field `extra`, expected `error` at line 1 column 52","id":3,"success":false,"type":"response"})",
          R"({"data":{"id":"a"},"event":"inputState","type":"event"})",
          R"({"data":null,"event":"inputClosed","type":"event"})"}));
  EXPECT_EQ(log_->all(),
            (std::vector<std::string>{
                "native command failed: id=2 command=fail: no such input\n",
                "native command failed: id=3 command=fail: unknown field `extra`, expected "
                "`error` at line 1 column 52\n"}));
}

TEST_F(ControlChannel, InputEventsComeAfterTheTicksResponses) {
  write_input(command_line(1, "echo", "1"));
  close_input();
  wait_for_reader_end();
  // The source is asked only after the commands ran, so their events leave in this tick.
  bool asked = false;
  auto stop = channel().tick(route_, [&] {
    asked = true;
    EXPECT_EQ(router_.ran.size(), 1u);
    return std::vector<Json>{control::event_message("inputOpened", 5)};
  });
  EXPECT_EQ(stop, true);
  EXPECT_TRUE(asked);
  EXPECT_EQ(finish(),
            (std::vector<std::string>{R"({"id":1,"result":1,"success":true,"type":"response"})",
                                      R"({"data":5,"event":"inputOpened","type":"event"})"}));
}

TEST_F(ControlChannel, EndOfInputRunsWhatWasReadThenStops) {
  for (uint64_t id = 1; id <= 5; ++id) write_input(command_line(id, "echo", "null"));
  close_input();
  wait_for_reader_end();
  EXPECT_FALSE(channel().failed());
  EXPECT_EQ(channel().tick(route_), true);
  EXPECT_EQ(router_.ran, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(channel().tick(route_), true);
  EXPECT_EQ(router_.ran.size(), 5u);
  EXPECT_EQ(finish().size(), 5u);
}

TEST_F(ControlChannel, LastLineWithoutNewlineIsStillRead) {
  std::string line = command_line(9, "echo", "2");
  line.pop_back();
  write_input(line);
  close_input();
  wait_for_reader_end();
  EXPECT_EQ(channel().tick(route_), true);
  EXPECT_EQ(router_.ran, (std::vector<uint64_t>{9}));
}

// One line the reader must refuse, behind one good command that must then not run.
struct BadLine {
  const char* name;
  friend void PrintTo(const BadLine& c, std::ostream* os) { *os << c.name; }
  std::string line;
  std::string reason;  // the log line's reason
};

class ControlBadLines : public ControlChannel, public testing::WithParamInterface<BadLine> {};

TEST_P(ControlBadLines, FailTheChannelWithoutResponse) {
  write_input(command_line(1, "echo", "1"));
  write_input(GetParam().line);
  write_input(command_line(3, "echo", "1"));  // never read: no resynchronisation
  wait_for_reader_end();
  EXPECT_TRUE(channel().failed());
  EXPECT_EQ(channel().tick(route_), std::unexpected(kChannelFailed));
  EXPECT_TRUE(router_.ran.empty());
  EXPECT_EQ(channel().take_commands().size(), 1u);
  EXPECT_EQ(finish(), std::vector<std::string>{});
  EXPECT_EQ(log_->all(),
            std::vector<std::string>{"control input failed: " + GetParam().reason + "\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Framing, ControlBadLines,
    testing::Values(
        BadLine{"EmptyLine", "\n",
                "control line rejected: EOF while parsing a value at line 2 column 0"},
        BadLine{"StopWithoutArgs", "{\"id\":2,\"command\":\"stop\"}\n",
                "control line rejected: missing field `args` at line 1 column 25"},
        BadLine{"ExtraKey", "{\"id\":2,\"command\":\"stop\",\"args\":{},\"extra\":true}\n",
                "control line rejected: unknown field `extra`, expected one of `id`, `command`, "
                "`args` at line 1 column 42"},
        BadLine{"NegativeId", "{\"id\":-2,\"command\":\"stop\",\"args\":{}}\n",
                "control line rejected: invalid value: integer `-2`, expected u64 at line 1 "
                "column 8"},
        BadLine{"FractionalId", "{\"id\":2.5,\"command\":\"stop\",\"args\":{}}\n",
                "control line rejected: invalid type: floating point `2.5`, expected u64 at "
                "line 1 column 9"}),
    [](const testing::TestParamInfo<BadLine>& info) { return info.param.name; });

// A line of `bytes` bytes, newline included, padded inside a string argument.
std::string line_of(size_t bytes) {
  const std::string head = R"({"id":1,"command":"echo","args":")";
  const std::string tail = "\"}\n";
  return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST_F(ControlChannel, LineOfTheLimitIsAccepted) {
  const std::string line = line_of(control::kMaxLineBytes);
  ASSERT_EQ(line.size(), 262'144u);
  std::thread writer([&] { write_input(line); });
  tick_until_ran(1);
  writer.join();
  EXPECT_FALSE(channel().failed());
}

TEST_F(ControlChannel, LineOneByteOverTheLimitFails) {
  const std::string line = line_of(control::kMaxLineBytes + 1);
  std::thread writer([&] { write_input(line); });
  wait_for_reader_end();
  writer.join();
  EXPECT_TRUE(channel().failed());
  EXPECT_EQ(channel().tick(route_), std::unexpected(kChannelFailed));
  EXPECT_TRUE(router_.ran.empty());
  EXPECT_EQ(log_->all(), std::vector<std::string>{
                             "control input failed: control line longer than 262144 bytes\n"});
}

TEST_F(ControlChannel, SixtyFifthWaitingCommandOverflows) {
  std::string lines;
  for (uint64_t id = 1; id <= 65; ++id) lines += command_line(id, "echo", "null");
  write_input(lines);
  wait_for_reader_end();
  EXPECT_TRUE(channel().failed());
  EXPECT_EQ(channel().tick(route_), std::unexpected(kChannelFailed));
  EXPECT_TRUE(router_.ran.empty());
  auto waiting = channel().take_commands(100);
  ASSERT_EQ(waiting.size(), 64u);
  EXPECT_EQ(waiting.back().id, 64u);
  EXPECT_EQ(log_->all(), std::vector<std::string>{
                             "control input failed: command queue full, command 65 dropped\n"});
}

TEST_F(ControlChannel, SixtyFourWaitingCommandsFitAndRunInOneTick) {
  std::string lines;
  for (uint64_t id = 1; id <= 64; ++id) lines += command_line(id, "echo", "null");
  write_input(lines);
  close_input();
  wait_for_reader_end();
  EXPECT_FALSE(channel().failed());
  EXPECT_EQ(channel().tick(route_), true);
  EXPECT_EQ(router_.ran.size(), 64u);
  EXPECT_EQ(finish().size(), 64u);
}

TEST_F(ControlChannel, FailureTextsAreCutOnCharacterBoundaries) {
  // 5000 two-byte characters of error; a 200-character command name of three-byte ones.
  std::string error;
  for (int i = 0; i < 5000; ++i) error += "\xc3\xa9";
  std::string name;
  for (int i = 0; i < 200; ++i) name += "\xe2\x82\xac";
  write_input(command_line(4, name, Json({{"error", error}}).dump()));
  tick_until_ran(1);

  const std::string kept_error = error.substr(0, 4096 * 2);
  const std::string kept_name = name.substr(0, 128 * 3);
  EXPECT_EQ(log_->all(), std::vector<std::string>{"native command failed: id=4 command=" +
                                                  kept_name + ": " + kept_error + "\n"});
  auto lines = finish();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], json::write(control::failure_response(4, error)));
  EXPECT_EQ(Json::parse(lines[0])["error"], kept_error);
}

TEST_F(ControlChannel, WriterDrainsItsQueueWhenTheLastSenderGoes) {
  control::Output clone = channel().output();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(channel().output().event("tick", i));
  channel_.reset();
  EXPECT_TRUE(clone.event("late", std::string(20000, 'y')));  // larger than the buffer
  { control::Output dropped = std::move(clone); }
  auto lines = finish();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[9], R"({"data":9,"event":"tick","type":"event"})");
  EXPECT_EQ(lines[10], json::write(control::event_message("late", std::string(20000, 'y'))));
}

TEST_F(ControlChannel, FullOutgoingQueueSetsFailed) {
  // Nobody reads the output pipe: the writer blocks once the pipe is full, then the queue
  // fills behind it.
  const std::string big(100'000, 'z');
  int sent = 0;
  while (sent < 1000 && channel().output().event("big", big)) ++sent;
  EXPECT_LE(sent, 66);
  EXPECT_TRUE(channel().failed());
  EXPECT_EQ(channel().tick(route_), std::unexpected(kChannelFailed));
}

TEST_F(ControlChannel, WriteErrorSetsFailedAndEndsTheWriter) {
  // With SIGPIPE's default action the process would die here unless the writer thread
  // keeps the signal to itself and sees the error.
  std::signal(SIGPIPE, SIG_DFL);
  close_output_reader();
  EXPECT_TRUE(channel().output().event("lost", 1));
  ASSERT_TRUE(wait_until([&] { return channel().failed(); }));
  EXPECT_FALSE(channel().output().event("after", 2));
  EXPECT_EQ(channel().tick(route_), std::unexpected(kChannelFailed));
  auto log = log_->all();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0], "control output failed: write failed: Broken pipe\n");
  std::signal(SIGPIPE, SIG_IGN);
}

TEST_F(ControlChannel, StopDoesNotHideAFailureOfTheSameTick) {
  write_input(command_line(1, "flood", "null"));
  close_input();
  wait_for_reader_end();
  // The command's handler fills the outgoing queue (nobody reads the output), so its own
  // response is lost in the very tick that would report the end of input.
  control::Output output = channel().output();
  auto flood = [&](const Command&) -> std::expected<Json, std::string> {
    const std::string big(100'000, 'z');
    for (int i = 0; i < 1000 && output.event("big", big); ++i) {
    }
    return Json(nullptr);
  };
  EXPECT_EQ(channel().tick(flood), std::unexpected(kChannelFailed));
}

TEST_F(ControlChannel, ReaderOutlivesTheControl) {
  channel_.reset();
  // The reader still holds its queue end; its next command finds no receiver, so it ends
  // quietly and closes the input it owns, which the writing side sees as a broken pipe.
  write_input(command_line(1, "echo", "1"));
  EXPECT_TRUE(wait_until([&] {
    pollfd end{input_[1], POLLOUT, 0};
    return ::poll(&end, 1, 0) == 1 && (end.revents & POLLERR) != 0;
  })) << "the reader never ended";
  EXPECT_EQ(log_->all(), std::vector<std::string>{});
  close_input();
  EXPECT_EQ(finish(), std::vector<std::string>{});
}

}  // namespace
