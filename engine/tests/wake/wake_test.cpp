// The main loop's wake-up: a post wakes exactly one wait whenever it was made, a readable
// descriptor wakes it too, and with neither the wait ends at its deadline. The control
// channel's threads post for every command line they queue.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "control/control.hpp"
#include "wake/wake.hpp"

namespace {

using namespace std::chrono_literals;

// Far enough away that reaching it means the wake-up was lost.
wake::Clock::time_point far() {
  return wake::Clock::now() + 60s;
}

// Each test starts with no post pending.
class Wake : public ::testing::Test {
 protected:
  void SetUp() override { wake::wait(wake::Clock::now()); }
};

TEST_F(Wake, PostBeforeTheWaitIsKeptAndConsumedOnce) {
  wake::post();
  wake::post();  // a second post while one is pending adds nothing
  EXPECT_EQ(wake::wait(far()), wake::Woken::Posted);
  EXPECT_EQ(wake::wait(wake::Clock::now() + 20ms), wake::Woken::Deadline);
}

TEST_F(Wake, PostFromAnotherThreadWakesAWaitInProgress) {
  std::jthread poster([] {
    std::this_thread::sleep_for(50ms);
    wake::post();
  });
  EXPECT_EQ(wake::wait(far()), wake::Woken::Posted);
}

TEST_F(Wake, ReadableDescriptorWakesTheWaitAndAPassedDeadlineReturnsAtOnce) {
  const int fd = eventfd(1, EFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(wake::wait(far(), fd), wake::Woken::Descriptor);
  EXPECT_EQ(wake::wait(wake::Clock::now() - 1s), wake::Woken::Deadline);
  close(fd);
}

// A writer that keeps its lines; the channel's output is not what these tests look at.
class NullWriter : public control::Writer {
 public:
  std::expected<void, std::string> write(std::string_view) override { return {}; }
  std::expected<void, std::string> flush() override { return {}; }
};

TEST_F(Wake, EachCommandLineAndTheEndOfInputWakeTheMainLoop) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  auto control = control::Control::create(std::make_unique<NullWriter>(),
                                          control::Input{pipe_fds[0], true}, [](auto) {});
  ASSERT_TRUE(control) << control.error();
  const std::string line = R"({"id":1,"command":"scene.status","args":{}})"
                           "\n";
  ASSERT_EQ(write(pipe_fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(wake::wait(far()), wake::Woken::Posted);
  EXPECT_EQ(control->take_commands().size(), 1u);
  close(pipe_fds[1]);
  EXPECT_EQ(wake::wait(far()), wake::Woken::Posted);
  EXPECT_TRUE(control->input_closed());
}

}  // namespace
