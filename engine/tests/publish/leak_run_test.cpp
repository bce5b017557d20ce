// A whole publishing run of the engine (--engine, assigned inputs) with a viewer that
// connects, receives and closes, and a camera input opened, fed and closed: the engine
// must then stop cleanly. scripts/test runs this program again with the sanitizer build and
// ZELTRANE_ENGINE_ASAN_OPTIONS / ZELTRANE_ENGINE_LSAN_OPTIONS set: those are handed to the
// engine alone (this program's own leak checking stays as its caller set it), so the
// engine's exit runs LeakSanitizer over everything that the peer and the input left behind.
// Engine, viewer and camera run inside a network namespace of their own, as the viewer
// tests do, so that ICE uses the namespace's addresses and no traffic leaves it.
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "peers.hpp"
#include "publication_fixture.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInside = "ZELTRANE_LEAK_RUN_NETNS";
// The sanitizer build is several times slower than the plain one.
constexpr auto kStep = 60s;

int shell(const std::string& command) {
  return std::system(command.c_str());
}

// Runs this program again inside a fresh network namespace; true in that inner run.
// Outside it, records the inner run's outcome as this test's.
bool inside_namespace() {
  if (std::getenv(kInside) != nullptr) return true;
  const std::string netns = "zeltrane-leak-" + std::to_string(getpid());
  if (shell("ip netns add " + netns + " 2>/dev/null") != 0) {
    ADD_FAILURE() << "needs root to create a network namespace";
    return false;
  }
  const std::string in = "ip -n " + netns + " ";
  const int setup =
      shell(in + "link set lo up && " + in + "link add v0 type veth peer name v1 && " + in +
            "addr add 10.99.0.1/24 dev v0 && " + in + "addr add 10.99.0.2/24 dev v1 && " + in +
            "link set v0 up && " + in + "link set v1 up && " + in +
            "route add default via 10.99.0.2 dev v0");
  int status = -1;
  if (setup == 0) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    status = shell(std::string(kInside) + "=1 ip netns exec " + netns + " " + self.string());
  }
  shell("ip netns delete " + netns);
  EXPECT_EQ(setup, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return false;
}

// The sanitizer options meant for the engine replace this program's own in its children.
void hand_sanitizer_options_to_the_engine() {
  for (const auto& [from, to] : {std::pair{"ZELTRANE_ENGINE_ASAN_OPTIONS", "ASAN_OPTIONS"},
                                 std::pair{"ZELTRANE_ENGINE_LSAN_OPTIONS", "LSAN_OPTIONS"}}) {
    if (const char* value = std::getenv(from)) setenv(to, value, 1);
  }
}

// An engine-mode launch document: the publication fixture with inputs opened by command.
std::filesystem::path engine_scene(const std::filesystem::path& folder) {
  const auto scene = publication_scene(0);
  if (scene.empty()) return {};
  auto document = json::parse(std::ifstream(scene));
  document["inputs"] = {{"kind", "assigned"}};
  document["runtime_generation"] = 1;
  std::filesystem::create_directories(folder / "shots");
  document["snapshot_directory"] = (folder / "shots").string();
  const auto path = folder / "engine.json";
  std::ofstream(path) << document.dump();
  return path;
}

TEST(LeakRun, ViewerAndCameraComeAndGoAndTheEngineStopsClean) {
  if (!inside_namespace()) return;
  gst_init(nullptr, nullptr);
  hand_sanitizer_options_to_the_engine();
  support::TempDir folder;
  const auto scene = engine_scene(folder.path());
  ASSERT_FALSE(scene.empty());
  EngineProcess engine(ZELTRANE_BINARY, {"--engine", scene.string()}, folder.path() / "err.txt");
  ASSERT_TRUE(engine.event("mediaReady", std::nullopt, kStep)) << engine.err();

  {  // A viewer connects, receives frames and closes.
    peers::Viewer viewer;
    auto watched = peers::watch(engine, viewer, "viewer-1", 1, 15, kStep);
    ASSERT_TRUE(watched) << watched.error() << "\n" << engine.err();
    auto closed = engine.call("peer.close", {{"clientId", "viewer-1"}, {"generation", 1}});
    EXPECT_EQ(closed["result"], json({{"closed", true}})) << closed;
    ASSERT_TRUE(engine.event("peerClosed", "viewer-1", kStep)) << engine.err();
  }

  {  // A camera input is opened, decodes frames and is closed.
    pool_test::Camera camera;
    camera.play();
    auto opened = peers::open_camera(engine, camera, "cam", 1, 10, kStep);
    ASSERT_TRUE(opened) << opened.error() << "\n" << engine.err();
    auto closed = engine.call("input.close", {{"sourceId", "cam"}, {"generation", 1}});
    EXPECT_EQ(closed["result"], json({{"closed", true}})) << closed;
  }

  engine.close_input();
  EXPECT_EQ(engine.wait(kStep), 0) << engine.err();
  EXPECT_EQ(engine.err().find("Sanitizer"), std::string::npos) << engine.err();
}

}  // namespace
