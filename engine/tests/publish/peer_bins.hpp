// The Publisher in this process with real peer bins on a playing pipeline whose main stream
// is ready, on a hand-set clock: the fixture of the tests that drive peers through the
// publisher's commands and ticks and read what reaches the parent.
#pragma once

#include <fcntl.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "control/writer.hpp"
#include "encoded.hpp"
#include "json/parse.hpp"
#include "publish/plugins.hpp"
#include "publish/publisher.hpp"

namespace test {

using Json = nlohmann::json;

inline gst::Ref<GstElement> by_name(GstElement* bin, const std::string& name) {
  return gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(bin), name.c_str()));
}

class PeerBins : public testing::Test {
 protected:
  void SetUp() override {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(publish::load_rsrtp(ZELTRANE_PLUGIN_DIR));
    std::array<int, 2> out{}, in{};
    ASSERT_EQ(pipe2(out.data(), O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in.data(), O_CLOEXEC), 0);
    out_ = out[0];
    in_ = in[1];
    pipeline_ = gst::Ref<GstElement>::adopt(gst_pipeline_new(nullptr));
    encoder_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("identity", "encoder"));
    gst_bin_add(GST_BIN(pipeline_.get()), GST_ELEMENT(gst_object_ref(encoder_.get())));
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // One real access unit makes the main stream ready with its AVC configuration.
    fanout_ = std::make_shared<publish::Fanout>();
    auto frames = test::encode(1, 30);
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(fanout_->push(frames[0].get()));

    publish::Setup setup;
    setup.pipeline = pipeline_;
    setup.main_encoder = encoder_;
    setup.main_fanout = fanout_;
    setup.scene = [](std::string_view, const json::Value&) -> publish::Result<Json> {
      return Json::object();
    };
    setup.writer = std::make_unique<control::FdWriter>(out[1], true);
    setup.input = {in[0], true};
    setup.log = [](std::string_view) {};
    setup.clock = [this] { return now_; };
    auto publisher = publish::Publisher::create(std::move(setup));
    ASSERT_TRUE(publisher) << publisher.error();
    publisher_ = std::move(*publisher);
  }

  void TearDown() override {
    if (publisher_) {
      EXPECT_TRUE(publisher_->close());
    }
    publisher_.reset();
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    close(in_);
    close(out_);
  }

  publish::Result<Json> command(std::string_view name, const Json& args) {
    auto parsed = json::parse(args.dump());
    EXPECT_TRUE(parsed);
    return publisher_->command(name, *parsed);
  }

  publish::Result<Json> try_create(const std::string& client, uint64_t generation) {
    return command("peer.create", {{"clientId", client},
                                   {"generation", generation},
                                   {"turnServers", Json::array()},
                                   {"relayOnly", false},
                                   {"orderedInput", false}});
  }

  void create(const std::string& client, uint64_t generation = 1) {
    auto created = try_create(client, generation);
    ASSERT_TRUE(created) << created.error();
    ASSERT_EQ(*created, Json({{"accepted", true}}));
  }

  // Ticks and reads the parent's lines until one matches, for at most `within` of real
  // time. `between_ticks_`, when set, runs after every tick.
  Json wait_line(const std::function<bool(const Json&)>& match,
                 std::chrono::milliseconds within = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      auto tick = publisher_->tick();
      EXPECT_TRUE(tick) << tick.error();
      if (!tick) return nullptr;
      if (between_ticks_) between_ticks_();
      pollfd fd{out_, POLLIN, 0};
      while (poll(&fd, 1, 10) > 0) {
        char c = 0;
        if (read(out_, &c, 1) != 1) return nullptr;
        if (c != '\n') {
          line_ += c;
          continue;
        }
        Json message = Json::parse(line_);
        line_.clear();
        if (match(message)) return message;
      }
    }
    return nullptr;
  }

  Json wait_peer_event(const std::string& client, std::string_view name,
                       std::chrono::milliseconds within = std::chrono::seconds(20)) {
    return wait_line(
        [&](const Json& m) {
          return m.value("event", "") == name && m["data"]["clientId"] == client;
        },
        within);
  }

  // The names of the events of `client` that ticks for `span` of real time bring.
  std::vector<std::string> peer_events_during(const std::string& client,
                                              std::chrono::milliseconds span) {
    std::vector<std::string> names;
    wait_line(
        [&](const Json& m) {
          if (m["data"].value("clientId", "") == client) names.push_back(m.value("event", ""));
          return false;
        },
        span);
    return names;
  }

  // The peer bin of the n-th peer created (peer bins are numbered from 1).
  gst::Ref<GstElement> peer_bin(int n) {
    return by_name(pipeline_.get(), "remote_peer_" + std::to_string(n));
  }

  publish::TimePoint now_ = std::chrono::steady_clock::now();
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> encoder_;
  std::shared_ptr<publish::Fanout> fanout_;
  std::unique_ptr<publish::Publisher> publisher_;
  std::function<void()> between_ticks_;
  std::string line_;
  int out_ = -1;
  int in_ = -1;
};

// Only 127.0.0.1 for the ICE agent of `webrtcbin`, so that a session stays on loopback.
// Takes effect when called before the agent gathers.
inline bool gather_on_loopback_only(GstElement* webrtcbin) {
  GObject* agent = nullptr;
  g_object_get(webrtcbin, "ice-agent", &agent, nullptr);
  auto ice = gst::Ref<GObject>::adopt(agent);
  gboolean bound = FALSE;
  if (ice) g_signal_emit_by_name(ice.get(), "add-local-ip-address", "127.0.0.1", &bound);
  return bound;
}

}  // namespace test
