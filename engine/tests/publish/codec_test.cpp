// H.264 helpers: the AVC configuration of encoded caps, the level a peer's answer allows,
// and picture sizes fitted into a limit.
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gst/ref.hpp"
#include "publish/codec.hpp"

namespace {

// Initialises GStreamer once for the suite, because the caps and buffers built below need its type
// system.
class AvcProfile : public testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Builds "video/x-h264" caps whose codec_data field is a buffer copied from the given bytes. The
// structure holds its own reference to the buffer, so the local one can be released on return.
gst::MiniRef<GstCaps> caps_with(const std::vector<uint8_t>& codec_data) {
  auto caps = gst::MiniRef<GstCaps>::adopt(gst_caps_new_empty_simple("video/x-h264"));
  auto buffer =
      gst::MiniRef<GstBuffer>::adopt(gst_buffer_new_memdup(codec_data.data(), codec_data.size()));
  gst_caps_set_simple(caps.get(), "codec_data", GST_TYPE_BUFFER, buffer.get(), nullptr);
  return caps;
}

TEST_F(AvcProfile, ReadsTheConfigurationBytes) {
  // The bytes are version 1, profile_idc, constraint and level, as the expectations read them
  // back. A fifth trailing byte is tolerated, and the second call shows that four bytes are
  // enough.
  auto profile = publish::avc_profile(caps_with({1, 0x42, 0xe0, 0x1f, 0xff}).get());
  ASSERT_TRUE(profile) << profile.error();
  EXPECT_EQ(profile->profile_idc, 0x42);
  EXPECT_EQ(profile->constraint, 0xe0);
  EXPECT_EQ(profile->level, 0x1f);
  EXPECT_TRUE(publish::avc_profile(caps_with({1, 0x64, 0, 0x28}).get()));
}

TEST_F(AvcProfile, RefusesCapsWithoutConfiguration) {
  auto empty = gst::MiniRef<GstCaps>::adopt(gst_caps_new_empty());
  auto bare = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string("video/x-h264"));
  auto text = gst::MiniRef<GstCaps>::adopt(gst_caps_from_string("video/x-h264,codec_data=abc"));
  // Three bytes are too short, and a first byte of 0 is the wrong version. Both give the same
  // "absent" message.
  auto short_data = caps_with({1, 0x42, 0xe0});
  auto wrong_version = caps_with({0, 0x42, 0xe0, 0x1f});
  const std::pair<GstCaps*, const char*> cases[] = {
      {empty.get(), "encoded H.264 caps empty"},
      {bare.get(), "structure field codec_data not found"},
      {text.get(), "structure field codec_data has type gchararray, expected GstBuffer"},
      {short_data.get(), "encoded AVC configuration absent"},
      {wrong_version.get(), "encoded AVC configuration absent"},
  };
  for (const auto& [caps, message] : cases) {
    auto profile = publish::avc_profile(caps);
    ASSERT_FALSE(profile) << message;
    EXPECT_EQ(profile.error(), message);
  }
}

// The audio section carries an fmtp for 96 that must be ignored. The section under test uses
// payloads 96 and 97 with the given attributes. A trailing second video section has its own fmtp
// for 96, which must also be ignored: "first video m-line only" fails even though that later
// section has one.
std::string answer_with(const std::string& video_attributes, const char* media = "video") {
  return std::string("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n") +
         "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:96 profile-level-id=640033\r\n" + "m=" + media +
         " 9 UDP/TLS/RTP/SAVPF 96 97\r\n" + video_attributes +
         "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=fmtp:96 profile-level-id=42e033\r\n";
}

TEST(AnswerCodecLimit, TableOfAnswers) {
  // The expected limit is the lower of the answered and offered levels. For example, offered 0x28
  // with answered 0x1f gives 0x1f, and offered 0x1f with answered 0x33 also gives 0x1f.
  constexpr publish::AvcProfile cb28{0x42, 0xe0, 0x28};
  constexpr publish::AvcProfile cb1f{0x42, 0xe0, 0x1f};
  constexpr publish::AvcProfile high{0x64, 0x00, 0x28};
  struct Case {
    const char* name;
    std::string sdp;
    publish::AvcProfile offered;
    std::variant<uint8_t, std::string> expected;
  };
  const std::string fmtp_1f =
      "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;"
      "profile-level-id=42e01f\r\n";
  // The cases show several rules. The fmtp parse accepts upper-case hex and spaces around ';'.
  // Only the first fmtp for 96 counts, giving 0x15 rather than 0x28. The value must be exactly six
  // characters. A bad hex digit surfaces the number parser's own message. "a=fmtp:960" does not
  // match payload 96.
  const Case cases[] = {
      {"lower answered level", answer_with(fmtp_1f), cb28, uint8_t{0x1f}},
      {"lower offered level", answer_with("a=fmtp:96 profile-level-id=42e033\r\n"), cb1f,
       uint8_t{0x1f}},
      {"baseline decoder takes constrained baseline",
       answer_with("a=fmtp:96 profile-level-id=42001f\r\n"), cb1f, uint8_t{0x1f}},
      {"same profile", answer_with("a=fmtp:96 profile-level-id=640028\r\n"), high, uint8_t{0x28}},
      {"upper-case digits, spaces around parameters",
       answer_with("a=fmtp:96 packetization-mode=1 ;  profile-level-id=42E01F ; x=1\r\n"), cb28,
       uint8_t{0x1f}},
      {"first fmtp for 96 counts",
       answer_with("a=fmtp:97 apt=96\r\na=fmtp:96 profile-level-id=42e015\r\n"
                   "a=fmtp:96 profile-level-id=42e028\r\n"),
       cb28, uint8_t{0x15}},
      {"high to constrained baseline", answer_with("a=fmtp:96 profile-level-id=64001f\r\n"), cb1f,
       std::string("answer H.264 profile is incompatible")},
      {"constrained baseline decoder, baseline stream",
       answer_with("a=fmtp:96 profile-level-id=42e01f\r\n"),
       {0x42, 0x00, 0x1f},
       std::string("answer H.264 profile is incompatible")},
      {"five characters", answer_with("a=fmtp:96 profile-level-id=42e01\r\n"), cb1f,
       std::string("answer H.264 profile-level-id invalid")},
      {"seven characters", answer_with("a=fmtp:96 profile-level-id=42e01f0\r\n"), cb1f,
       std::string("answer H.264 profile-level-id invalid")},
      {"not hexadecimal", answer_with("a=fmtp:96 profile-level-id=42g01f\r\n"), cb1f,
       std::string("invalid digit found in string")},
      {"no profile-level-id", answer_with("a=fmtp:96 packetization-mode=1\r\n"), cb1f,
       std::string("answer H.264 profile-level-id missing")},
      {"fmtp of another payload", answer_with("a=fmtp:97 profile-level-id=42e01f\r\n"), cb1f,
       std::string("answer H.264 payload configuration missing")},
      {"payload 96 without space", answer_with("a=fmtp:960 profile-level-id=42e01f\r\n"), cb1f,
       std::string("answer H.264 payload configuration missing")},
      {"first video m-line only", answer_with("a=rtpmap:96 H264/90000\r\n"), cb1f,
       std::string("answer H.264 payload configuration missing")},
      {"no video m-line",
       "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP "
       "webrtc-datachannel\r\n",
       cb1f, std::string("answer video media missing")},
  };
  for (const auto& c : cases) {
    GstSDPMessage* raw = nullptr;
    gst_sdp_message_new_from_text(c.sdp.c_str(), &raw);
    // The parsed message is owned here and freed with gst_sdp_message_free after each case.
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> answer(raw,
                                                                           gst_sdp_message_free);
    auto limit = publish::answer_codec_limit(answer.get(), c.offered);
    // The variant selects the branch: a uint8_t expects that level, and a string expects that
    // exact error.
    if (std::holds_alternative<uint8_t>(c.expected)) {
      ASSERT_TRUE(limit) << c.name << ": " << limit.error();
      EXPECT_EQ(*limit, std::get<uint8_t>(c.expected)) << c.name;
    } else {
      ASSERT_FALSE(limit) << c.name;
      EXPECT_EQ(limit.error(), std::get<std::string>(c.expected)) << c.name;
    }
  }
}

// The cases show the rule. The source is scaled by the smaller of the two ratios, never above 1,
// and each side is rounded down to even with a minimum of 2. For example, 1920x1080 into 640x480
// takes 1/3 and gives 640x360. 6x6 into 5x5 gives 5x5, which rounds to 4x4. The last case shows
// that the largest int32 width does not overflow.
TEST(FitDimensions, Table) {
  using Size = std::pair<int32_t, int32_t>;
  struct Case {
    Size source, maximum, expected;
  };
  const Case cases[] = {
      {{1920, 1080}, {1280, 720}, {1280, 720}},
      {{1920, 1080}, {640, 480}, {640, 360}},
      {{1000, 1000}, {3, 3}, {2, 2}},
      {{1921, 1081}, {4000, 4000}, {1920, 1080}},  // never enlarged, rounded down to even
      {{1280, 720}, {1280, 720}, {1280, 720}},
      {{720, 1280}, {1280, 720}, {404, 720}},  // 720 × 0.5625 = 405 → 404
      {{0, 0}, {1280, 720}, {2, 2}},           // 0 ÷ 0 on both sides: scale 1
      {{0, 1080}, {1280, 720}, {2, 720}},      // an infinite width ratio leaves the height's
      {{1920, 1080}, {0, 0}, {2, 2}},
      {{6, 6}, {5, 5}, {4, 4}},
      {{2147483647, 2}, {2147483647, 2147483647}, {2147483646, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publish::fit_dimensions(c.source, c.maximum), c.expected)
        << c.source.first << "x" << c.source.second << " into " << c.maximum.first << "x"
        << c.maximum.second;
  }
}

}  // namespace
