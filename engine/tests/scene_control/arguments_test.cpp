// The parts of the scene control commands that need no running engine: the argument
// checks of "output.configure", its conversion into each encoder's bit rate unit, and the
// freshness of a scene input in "scene.sources".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "json/parse.hpp"
#include "scene_control/scene_control.hpp"

namespace scene_control {
namespace {

using namespace std::chrono_literals;

// Turns either outcome into one string, "WxH@bitrate" or the error, so a single table compares
// both accepted values and messages.
std::string outcome(std::string_view text) {
  auto args = json::parse(text);
  // No expected value equals this text, so a malformed row fails visibly instead of passing.
  if (!args) return "unparsable test case";
  auto read = read_output_request(*args);
  if (!read) return read.error();
  return fmt::format("{}x{}@{}", read->width, read->height, read->max_bitrate);
}

// The rows pin the order: width is read first, then height, then maxBitrate, and only then are
// sizes judged. maxBitrate must be an integer from 2048 to 4294967295, and a decimal such as
// 4000000.0 is refused. Width must fit in 32 signed bits: 2147483648 fails and 2147483646 passes.
TEST(OutputRequest, ChecksInTheirOrder) {
  struct Case {
    const char* args;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"width":1280,"height":720,"maxBitrate":4000000})", "1280x720@4000000"},
      {R"({"width":1280,"height":720,"maxBitrate":2048})", "1280x720@2048"},
      {R"({"width":1280,"height":720,"maxBitrate":4294967295})", "1280x720@4294967295"},
      {R"({"width":1280,"height":720,"maxBitrate":2047})", "output requires a valid maxBitrate"},
      {R"({"width":1280,"height":720,"maxBitrate":4294967296})",
       "output requires a valid maxBitrate"},
      {R"({"width":1280,"height":720,"maxBitrate":-1})", "output requires a valid maxBitrate"},
      {R"({"width":1280,"height":720,"maxBitrate":4000000.0})",
       "output requires a valid maxBitrate"},
      {R"({"width":1280,"height":720})", "output requires a valid maxBitrate"},
      {R"({"width":1280.0,"height":720,"maxBitrate":4000000})", "output requires width"},
      {R"({"width":"1280","height":720,"maxBitrate":4000000})", "output requires width"},
      {R"({"width":2147483648,"height":720,"maxBitrate":4000000})", "output requires width"},
      {R"({"height":720,"maxBitrate":4000000})", "output requires width"},
      {R"({"width":1280,"height":-2147483649,"maxBitrate":4000000})", "output requires height"},
      {R"({"width":1280,"maxBitrate":1})", "output requires height"},
      // Sizes are judged only once all three values are there.
      {R"({"width":-2,"height":720,"maxBitrate":4000000})",
       "output dimensions must be positive and even"},
      {R"({"width":-2,"height":720,"maxBitrate":1})", "output requires a valid maxBitrate"},
      {R"({"width":0,"height":720,"maxBitrate":4000000})",
       "output dimensions must be positive and even"},
      {R"({"width":1281,"height":720,"maxBitrate":4000000})",
       "output dimensions must be positive and even"},
      {R"({"width":1280,"height":721,"maxBitrate":4000000})",
       "output dimensions must be positive and even"},
      {R"({"width":2147483646,"height":2,"maxBitrate":4000000})", "2147483646x2@4000000"},
      {R"([1280,720])", "output requires width"},
  };
  // The argument text is streamed on failure so the failing row can be identified.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.args), c.expected) << c.args;
}

// The rows fit these conversions. NvidiaGl divides by 1024, rounding down: 4000000 gives 3906.
// VaGl, IntelVaGl, AppleGl, AmdAmfGl and IntelQsvGl divide by 1000, so 4000999 gives 4000.
// JetsonGl and SoftwareGl keep bits per second.
TEST(OutputRequest, BitRateInEachEncodersUnit) {
  using scene::MediaPath;
  struct Case {
    MediaPath path;
    uint32_t max_bitrate;
    uint32_t expected;
  };
  const Case cases[] = {
      {MediaPath::NvidiaGl, 4000000, 3906},
      {MediaPath::NvidiaGl, 2048, 2},
      {MediaPath::NvidiaGl, 4294967295u, 4194303},
      {MediaPath::VaGl, 4000000, 4000},
      {MediaPath::IntelVaGl, 4000999, 4000},
      {MediaPath::AppleGl, 4000000, 4000},
      {MediaPath::AmdAmfGl, 2048, 2},
      {MediaPath::IntelQsvGl, 4294967295u, 4294967},
      {MediaPath::JetsonGl, 4000000, 4000000},
      {MediaPath::SoftwareGl, 4294967295u, 4294967295u},
  };
  for (const auto& c : cases) {
    // The path is printed by indexing kMediaPathNames with the enum value, so that table must
    // follow the enum's order.
    EXPECT_EQ(encoder_units(c.path, c.max_bitrate), c.expected)
        << scene::kMediaPathNames[static_cast<size_t>(c.path)] << " " << c.max_bitrate;
  }
}

TEST(SceneSources, FreshForFewerThanTwoWholeSeconds) {
  // GStreamer must be initialised before caps, buffers and samples are made.
  gst_init(nullptr, nullptr);
  const auto now = input::Clock::now();
  // A slot with no sample reports zero frames and zero size.
  input::Slot empty;
  EXPECT_EQ(slot_source(empty, now),
            (nlohmann::json{{"frames", 0}, {"hasFrame", false}, {"height", 0}, {"width", 0}}));

  input::Slot slot;
  // The width and height reported come from these caps. The buffer is empty because only its
  // presence matters.
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_simple(
      "video/x-raw", "width", G_TYPE_INT, 640, "height", G_TYPE_INT, 360, nullptr));
  auto buffer = gst::MiniRef<GstBuffer>::adopt(gst_buffer_new());
  slot.sample =
      gst::MiniRef<GstSample>::adopt(gst_sample_new(buffer.get(), caps.get(), nullptr, nullptr));
  slot.frames = 31;
  struct Case {
    std::chrono::milliseconds age;
    bool fresh;
  };
  // 1999 ms is still fresh and 2000 ms is not, so a frame counts as fresh only while fewer than
  // two whole seconds have passed.
  for (const Case& c : {Case{0ms, true}, Case{1900ms, true}, Case{1999ms, true},
                        Case{2000ms, false}, Case{5000ms, false}}) {
    // The same now is passed to slot_source, so the age it sees is exactly c.age.
    slot.last_frame_at = now - c.age;
    EXPECT_EQ(
        slot_source(slot, now),
        (nlohmann::json{{"frames", 31}, {"hasFrame", c.fresh}, {"height", 360}, {"width", 640}}))
        << c.age.count() << " ms";
  }
}

}  // namespace
}  // namespace scene_control
