// Support peers inside the Publisher in this process: a GL pattern fills the input's slot, a
// hand-made Opus packet gives the input sound, and a support session encodes for one peer.
// Checks what the peer bin holds after the peer leaves, that a failing support session ends
// alone, and the deadline of the Level 3.1 fallback on a hand-set clock.
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "answerer.hpp"
#include "control/writer.hpp"
#include "encoded.hpp"
#include "gst/element.hpp"
#include "input/slot.hpp"
#include "json/parse.hpp"
#include "media/media_path.hpp"
#include "publish/codec.hpp"
#include "publish/plugins.hpp"
#include "publish/publisher.hpp"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;
constexpr auto kPath = scene::MediaPath::SoftwareGl;

// The first element named `name` anywhere inside `bin`.
gst::Ref<GstElement> named_inside(GstElement* bin, const char* name) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(bin));
  GValue item = G_VALUE_INIT;
  gst::Ref<GstElement> found;
  while (!found && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    if (gst::element_name(element) == name) found = gst::Ref<GstElement>::borrow(element);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
  return found;
}

void note_freed(gpointer freed, GObject*) {
  static_cast<std::atomic<bool>*>(freed)->store(true);
}

class SupportPeers : public testing::Test {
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
    auto display = media::configure_gl_display(pipeline_.get(), kPath);
    ASSERT_TRUE(display) << display.error();
    auto frames = gst::parse_bin(
        fmt::format("gltestsrc ! video/x-raw(memory:GLMemory),format=RGBA,width={},height={},"
                    "framerate=30/1 ! appsink name=frames sync=false max-buffers=1",
                    frame_width_, frame_height_),
        false);
    ASSERT_TRUE(frames) << frames.error();
    frames_ = gst::Ref<GstElement>::adopt(gst_bin_get_by_name(GST_BIN(frames->get()), "frames"));
    gst_bin_add(GST_BIN(pipeline_.get()), frames->get());
    encoder_ = gst::Ref<GstElement>::adopt(gst_element_factory_make("identity", "encoder"));
    gst_bin_add(GST_BIN(pipeline_.get()), encoder_.get());
    ASSERT_NE(gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    ASSERT_EQ(gst_element_get_state(pipeline_.get(), nullptr, nullptr, 10 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    fanout_ = std::make_shared<publish::Fanout>();
    auto encoded = test::encode(1, 30);
    ASSERT_EQ(encoded.size(), 1u);
    ASSERT_TRUE(fanout_->push(encoded[0].get()));

    slot_ = std::make_shared<input::Slot>();
    slot_->generation = 1;
    new_frame();
    give_sound();

    publish::Setup setup;
    setup.pipeline = pipeline_;
    setup.main_encoder = encoder_;
    setup.main_fanout = fanout_;
    setup.scene = [](std::string_view, const json::Value&) -> publish::Result<Json> {
      return Json::object();
    };
    setup.slot = [this](const std::string& source) { return source == "front" ? slot_ : nullptr; };
    setup.media_path = kPath;
    setup.writer = std::make_unique<control::FdWriter>(out[1], true);
    setup.input = {in[0], true};
    setup.log = [](std::string_view) {};
    if (hand_clock_) setup.clock = [this] { return now_; };
    auto publisher = publish::Publisher::create(std::move(setup));
    ASSERT_TRUE(publisher) << publisher.error();
    publisher_ = std::move(*publisher);
  }

  void TearDown() override {
    if (publisher_) {
      EXPECT_TRUE(publisher_->close());
    }
    publisher_.reset();
    if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    close(in_);
    close(out_);
  }

  // The camera delivers its next frame into the slot.
  void new_frame() {
    auto sample = gst::MiniRef<GstSample>::adopt(
        gst_app_sink_try_pull_sample(GST_APP_SINK(frames_.get()), 10 * GST_SECOND));
    ASSERT_TRUE(sample);
    auto displaced = input::record_frame(*slot_, std::move(sample), input::Clock::now());
  }

  // One Opus packet, so that the input has sound and support peers get an audio branch.
  void give_sound() {
    auto caps = gst::MiniRef<GstCaps>::adopt(
        gst_caps_from_string("audio/x-opus,channel-mapping-family=0,channels=2,rate=48000"));
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 3, nullptr);
    GST_BUFFER_PTS(buffer) = 0;
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    auto sample =
        gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer, caps.get(), &segment, nullptr));
    gst_buffer_unref(buffer);
    ASSERT_TRUE(slot_->audio->push(sample.get()));
  }

  publish::Result<Json> command(std::string_view name, const Json& args) {
    auto parsed = json::parse(args.dump());
    EXPECT_TRUE(parsed);
    return publisher_->command(name, *parsed);
  }

  void prepare_and_create(const std::string& client) {
    auto prepared = command("support.prepare", {{"sourceId", "front"},
                                                {"generation", 1},
                                                {"maxWidth", frame_width_},
                                                {"maxHeight", frame_height_},
                                                {"maxBitrate", 500'000}});
    ASSERT_TRUE(prepared) << prepared.error();
    ASSERT_EQ((*prepared)["audio"], true);
    auto created = command("peer.create", {{"clientId", client},
                                           {"generation", 1},
                                           {"turnServers", Json::array()},
                                           {"relayOnly", false},
                                           {"orderedInput", false},
                                           {"supportSource", "front:1"}});
    ASSERT_TRUE(created) << created.error();
  }

  // Ticks (with new camera frames, and the bus errors offered to the publisher as the
  // runtime does) and reads the parent's lines until one matches, for at most `within`.
  Json wait_line(const std::function<bool(const Json&)>& match,
                 std::chrono::milliseconds within = 30s) {
    const auto until = std::chrono::steady_clock::now() + within;
    auto bus = gst::Ref<GstBus>::adopt(gst_element_get_bus(pipeline_.get()));
    while (std::chrono::steady_clock::now() < until) {
      new_frame();
      while (auto message = gst::MiniRef<GstMessage>::adopt(
                 gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR))) {
        auto isolated = publisher_->isolate_error(GST_MESSAGE_SRC(message.get()));
        EXPECT_TRUE(isolated && *isolated) << "a support session's error ended the engine";
        if (!isolated || !*isolated) return nullptr;
      }
      auto tick = publisher_->tick();
      EXPECT_TRUE(tick) << tick.error();
      if (!tick) return nullptr;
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

  Json wait_peer_event(const std::string& client, std::string_view name) {
    return wait_line([&](const Json& m) {
      return m.value("event", "") == name && m["data"]["clientId"] == client;
    });
  }

  // Set by a derived fixture before SetUp: the camera's frame size, and whether the
  // publisher runs on now_ instead of the real clock.
  int frame_width_ = 320;
  int frame_height_ = 240;
  bool hand_clock_ = false;
  publish::TimePoint now_ = std::chrono::steady_clock::now();
  gst::Ref<GstElement> pipeline_;
  gst::Ref<GstElement> frames_;
  gst::Ref<GstElement> encoder_;
  std::shared_ptr<publish::Fanout> fanout_;
  std::shared_ptr<input::Slot> slot_;
  std::unique_ptr<publish::Publisher> publisher_;
  std::string line_;
  int out_ = -1;
  int in_ = -1;
};

TEST_F(SupportPeers, OpusBranchIsFreedWithItsPeer) {
  prepare_and_create("helper");
  ASSERT_FALSE(wait_peer_event("helper", "offer").is_null()) << "the support peer was built";
  auto opus = named_inside(pipeline_.get(), "opus");
  ASSERT_TRUE(opus) << "the support peer has its Opus branch";
  GstObject* branch = gst_object_get_parent(GST_OBJECT(opus.get()));
  ASSERT_NE(branch, nullptr);
  std::atomic<bool> freed{false};
  g_object_weak_ref(G_OBJECT(branch), note_freed, &freed);
  gst_object_unref(branch);
  opus = {};

  auto closed = command("peer.close", {{"clientId", "helper"}, {"generation", 1}});
  ASSERT_TRUE(closed) << closed.error();
  ASSERT_FALSE(wait_peer_event("helper", "peerClosed").is_null());
  EXPECT_TRUE(freed.load()) << "the Opus branch outlived its peer";
  if (!freed.load()) g_object_weak_unref(G_OBJECT(branch), note_freed, &freed);
}

// Ways a support session fails: its encoded output refused on a streaming thread (a sample
// without a running time), and a refused push at the tick (its source already ended).
enum class Breakage { EncodedOutput, SourcePush };

void break_session(GstElement* pipeline, Breakage breakage) {
  if (breakage == Breakage::SourcePush) {
    auto source = named_inside(pipeline, "source");
    ASSERT_TRUE(source);
    gst_app_src_end_of_stream(GST_APP_SRC(source.get()));
    return;
  }
  auto encoded = named_inside(pipeline, "encoded");
  ASSERT_TRUE(encoded);
  auto pad = gst::Ref<GstPad>::adopt(gst_element_get_static_pad(encoded.get(), "sink"));
  gst_pad_add_probe(
      pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad*, GstPadProbeInfo* info, gpointer) {
        GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
        GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
        GST_PAD_PROBE_INFO_DATA(info) = buffer;
        return GST_PAD_PROBE_OK;
      },
      nullptr, nullptr);
}

TEST_F(SupportPeers, AFailingSessionClosesAloneAndItsPeersHearWhy) {
  struct Case {
    const char* client;
    Breakage breakage;
    const char* error;
  };
  const Case cases[] = {
      {"first", Breakage::EncodedOutput,
       "remote-support encoded output failed: encoded running time absent"},
      {"second", Breakage::SourcePush, "support push refused: eos"},
  };
  for (const Case& c : cases) {
    prepare_and_create(c.client);
    ASSERT_FALSE(wait_peer_event(c.client, "offer").is_null()) << c.client;
    ASSERT_EQ(publisher_->support_count(), 1u);
    break_session(pipeline_.get(), c.breakage);
    const Json closed = wait_peer_event(c.client, "peerClosed");
    ASSERT_FALSE(closed.is_null()) << c.client << ": the peer was never told";
    EXPECT_EQ(closed["data"]["detail"],
              Json({{"reason", "supportSessionFailed"}, {"error", c.error}}))
        << c.client;
    EXPECT_EQ(publisher_->support_count(), 0u) << c.client;
    EXPECT_FALSE(named_inside(pipeline_.get(), "encoded")) << c.client << ": session bin left";
    // Publication goes on: the engine still answers and ticks.
    auto state = command("peer.close", {{"clientId", c.client}, {"generation", 1}});
    EXPECT_TRUE(state) << (state ? "" : state.error());
  }
}

// A camera larger than Level 3.1 allows (1296 × 720 is 3645 macroblocks), so that the support
// session starts above it, and the publisher on a hand-set clock.
class SupportLevelDeadline : public SupportPeers {
 protected:
  SupportLevelDeadline() {
    frame_width_ = 1296;
    frame_height_ = 720;
    hand_clock_ = true;
  }

  // Drops every encoded buffer before the session's Fanout sees it, as an encoder that never
  // delivers at the new level would.
  void hold_back_encoded_output() {
    auto pad = encoded_input();
    ASSERT_TRUE(pad);
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
  }

  // Notes the H.264 level of each encoded buffer on its way to the session's Fanout.
  void watch_encoded_level() {
    auto pad = encoded_input();
    ASSERT_TRUE(pad);
    encoded_level_->store(0);
    gst_pad_add_probe(
        pad.get(), GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad* pad, GstPadProbeInfo*, gpointer level) {
          auto caps = gst::MiniRef<GstCaps>::adopt(gst_pad_get_current_caps(pad));
          auto profile = caps ? publish::avc_profile(caps.get())
                              : publish::Result<publish::AvcProfile>(std::unexpected(""));
          if (profile) {
            (*static_cast<std::shared_ptr<std::atomic<int>>*>(level))->store(profile->level);
          }
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<int>>(encoded_level_),
        [](gpointer held) { delete static_cast<std::shared_ptr<std::atomic<int>>*>(held); });
  }

  gst::Ref<GstPad> encoded_input() {
    auto encoded = named_inside(pipeline_.get(), "encoded");
    if (!encoded) return {};
    return gst::Ref<GstPad>::adopt(gst_element_get_static_pad(encoded.get(), "sink"));
  }

  // Ticks with new camera frames for `span` of real time; the peer's events by name.
  std::vector<std::string> events_during(const std::string& client,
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

  std::shared_ptr<std::atomic<int>> encoded_level_ = std::make_shared<std::atomic<int>>(0);
};

// The level_idc of the offer's profile-level-id, or -1.
int offered_level(const std::string& sdp) {
  constexpr std::string_view kKey = "profile-level-id=";
  const auto at = sdp.find(kKey);
  if (at == std::string::npos || at + kKey.size() + 6 > sdp.size()) return -1;
  return std::stoi(sdp.substr(at + kKey.size() + 4, 2), nullptr, 16);
}

// An answer that allows Level 3.1 makes the session fall back to it; the peer stays when the
// session's output reaches that level, and is removed with "supportCodecLimitUnavailable"
// once 5 s pass on the publisher's clock without it.
TEST_F(SupportLevelDeadline, LevelNotReachedInFiveSecondsClosesThePeer) {
  struct Case {
    const char* client;
    bool output_held_back;
  };
  const Case cases[] = {{"reaches", false}, {"held-back", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    prepare_and_create(c.client);
    const Json offer = wait_peer_event(c.client, "offer");
    ASSERT_FALSE(offer.is_null());
    ASSERT_GT(offered_level(offer["data"]["detail"]["sdp"]), 31) << "the session starts above 3.1";
    test::Answerer answerer;
    const std::string answer = answerer.answer(offer["data"]["detail"]["sdp"]);
    ASSERT_FALSE(answer.starts_with("error: ")) << answer;
    if (c.output_held_back) {
      hold_back_encoded_output();
    } else {
      watch_encoded_level();
    }
    auto answered = command(
        "peer.answer",
        {{"clientId", c.client}, {"generation", 1}, {"sdp", test::with_level(answer, "1f")}});
    ASSERT_TRUE(answered) << answered.error();
    ASSERT_EQ(*answered, Json({{"accepted", true}}));

    if (c.output_held_back) {
      now_ += publish::kSupportLevelDeadline - 1ms;
      const auto before = events_during(c.client, 500ms);
      EXPECT_EQ(std::count(before.begin(), before.end(), "peerClosed"), 0);
      now_ += 1ms;
      const Json closed = wait_peer_event(c.client, "peerClosed");
      ASSERT_FALSE(closed.is_null());
      EXPECT_EQ(closed["data"]["detail"], Json({{"reason", "supportCodecLimitUnavailable"}}));
      EXPECT_EQ(publisher_->peer_count(), 0u);
    } else {
      // The session's output comes down to Level 3.1 in real time, on a still clock; a moment
      // later its Fanout holds it, and the deadline no longer applies.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (std::chrono::steady_clock::now() < until &&
             (encoded_level_->load() == 0 || encoded_level_->load() > 31)) {
        events_during(c.client, 50ms);
      }
      ASSERT_GT(encoded_level_->load(), 0) << "no output at the new level";
      ASSERT_LE(encoded_level_->load(), 31);
      events_during(c.client, 300ms);
      now_ += publish::kSupportLevelDeadline;
      const auto after = events_during(c.client, 500ms);
      EXPECT_EQ(std::count(after.begin(), after.end(), "peerClosed"), 0);
      EXPECT_EQ(publisher_->peer_count(), 1u);
    }
    auto released = command("support.release", {{"key", "front:1"}});
    ASSERT_TRUE(released) << released.error();
    ASSERT_EQ(publisher_->support_count(), 0u);
  }
}

}  // namespace
