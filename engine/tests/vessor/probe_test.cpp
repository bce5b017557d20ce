// Scene probes of the zeltrane program whose "vessor" inputs meet a misbehaving signalling
// server: each run ends with the client's message, and both clients leave the server.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "../main/child_process.hpp"
#include "server_process.hpp"
#include "support.hpp"

namespace {

using nlohmann::json;

// Each test gets a fresh fixture and so its own temporary folder, which holds the rendered logo
// and the scene document.
class VessorProbe : public testing::Test {
 protected:
  // GStreamer is initialised once for the suite, before document() builds its first pipeline
  // through support::launch.
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

  json document(uint16_t port) {
    const auto logo = folder_.path() / "logo.png";
    auto pipeline = support::launch(
        "videotestsrc num-buffers=1 ! video/x-raw,width=32,height=24 ! pngenc ! filesink "
        "location=\"" +
        logo.string() + "\"");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a function that
    // returns a value; a failed render is recorded and the document is still returned.
    EXPECT_EQ(support::play_to_end(pipeline.get()), "");
    // The last two numbers of logo_rect, 32 and 24, match the size of the logo rendered above.
    return {{"media_path", "software_gl"},
            {"software_reason", "tests run without a GPU"},
            {"inputs",
             {{"kind", "vessor"},
              {"host", "127.0.0.1"},
              {"port", port},
              {"main_stream_id", "camera-main"},
              {"pip_stream_id", "camera-pip"},
              {"local_host_addresses", json::array()}}},
            {"width", 320},
            {"height", 240},
            {"fps", 30},
            {"bitrate_kbps", 1500},
            {"duration_seconds", 2},
            {"model_path", "/usr/share/assimp/models/FBX/box.fbx"},
            {"model_scale", 400.0},
            {"quaternion", {0.0, 0.0, 0.0, 1.0}},
            {"font_path", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
            {"font_size", 20.0},
            {"text", "probe"},
            {"logo_path", logo},
            {"pip_rect", {200, 140, 100, 80}},
            {"model_rect", {120, 20, 80, 80}},
            {"logo_rect", {240, 20, 32, 24}},
            {"text_rect", {10, 190, 120, 40}},
            {"sample_path", folder_.path() / "sample.png"}};
  }

  ChildResult probe(uint16_t port) {
    const auto path = folder_.path() / "scene.json";
    // The first test calls probe three times on one fixture, so trunc makes each call replace the
    // previous document. The temporary stream closes at the end of the statement, before the child
    // starts.
    std::ofstream(path, std::ios::trunc) << document(port).dump();
    return run_child(ZELTRANE_BINARY, {"--scene-probe", path.string()}, 90);
  }

  support::TempDir folder_;
};

// Returns the last non-empty line and drops trailing line feeds. For "a\nb\n\n": end is 2, rfind
// gives 1, start becomes 2, and the result is "b". Text that is empty or only line feeds gives "".
// Text without a line feed is returned whole.
std::string last_line(const std::string& text) {
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  auto start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end + 1 - start);
}

TEST_F(VessorProbe, ServerMisbehaviourEndsTheRunWithItsMessage) {
  struct Case {
    const char* name;
    json command;  // to the first consumer that connects
    std::string message;
  };
  // Each case pairs a script command for the server with the exact last line the client must print
  // to standard error.
  const std::vector<Case> cases = {
      {"error message",
       {{"send", {{"type", "error"}, {"content", {{"type", "peerId"}}}}}},
       "zeltrane: Vessor rejected a signaling operation"},
      {"server closes", {{"close", true}}, "zeltrane: Vessor closed the probe signaling socket"},
      {"garbage",
       {{"text", "{\"type\":"}},
       "zeltrane: EOF while parsing a value at line 1 column 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new server, so records and close counts from one case never mix into the
    // next.
    support::VessorServer server;
    // The command is queued before the child starts, so it is already waiting when the first
    // consumer connects.
    server.command(c.command);
    auto result = probe(server.port());
    EXPECT_EQ(result.exit_status, 1) << result.err;
    EXPECT_EQ(last_line(result.err), c.message) << result.err;
    // Both clients were dropped: their sockets closed before the program ended.
    int closed = 0;
    // Reads whatever the server has printed up to now; the child has already exited at this point.
    server.poll();
    for (const auto& record : server.records())
      closed += record.value("event", "") == "consumer-closed" ? 1 : 0;
    // Two closures, one for each client the program connected.
    EXPECT_EQ(closed, 2) << result.err;
  }
}

// A server is started only to obtain a port the kernel chose, then destroyed so that nothing
// listens there. The connection is then refused.
TEST_F(VessorProbe, UnreachableServerEndsTheRunBeforeTheLoop) {
  uint16_t port;
  {
    support::VessorServer gone;
    port = gone.port();
  }
  auto result = probe(port);
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(last_line(result.err), "zeltrane: Vessor signaling connection to 127.0.0.1:" +
                                       std::to_string(port) + " failed: Connection refused");
}

}  // namespace
