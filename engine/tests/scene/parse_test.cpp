// Reading launch documents: defaults, the tagged inputs, addresses and strictness.
#include <gtest/gtest.h>

#include "scene/parse.hpp"
#include "scene_fixture.hpp"

namespace {

// The error of a parse that must fail; a success reads as a message no case expects.
std::string error_of(const std::expected<scene::Scene, std::string>& parsed) {
  return parsed ? std::string("(parsed without error)") : parsed.error();
}

// Each test takes a valid document from the fixture, changes it as JSON, then parses its
// serialized text, so parsing sees the same kind of text a caller would hand over.
class SceneParse : public testing::Test {
 protected:
  std::expected<scene::Scene, std::string> parse(const nlohmann::json& document) {
    return scene::parse(document.dump());
  }
  SceneFixture fixture;
};

// Only media_path is removed, and it falls back to NvidiaGl; the other expectations hold for
// whatever the fixture's files document leaves out, and the inputs stay the files variant.
TEST_F(SceneParse, DefaultsApplyWhenKeysAreAbsent) {
  nlohmann::json document = fixture.files_document();
  document.erase("media_path");
  auto parsed = parse(document);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->media_path, scene::MediaPath::NvidiaGl);
  EXPECT_EQ(parsed->model_name, "QM5");
  EXPECT_TRUE(parsed->pip_visible);
  EXPECT_TRUE(parsed->main_visible);
  EXPECT_FALSE(parsed->software_decode);
  EXPECT_EQ(parsed->runtime_generation, 0u);
  EXPECT_EQ(parsed->pip_rect, (scene::Rect{900, 40, 320, 180}));
  EXPECT_TRUE(std::holds_alternative<scene::FileInputs>(parsed->inputs));
}

// An explicit null on these keys leaves the optional fields empty, the same as leaving the key
// out.
TEST_F(SceneParse, NullAllowedKeysReadNullAsAbsent) {
  nlohmann::json document = fixture.files_document();
  document["remote_output"] = nullptr;
  document["h264_level"] = nullptr;
  auto parsed = parse(document);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_FALSE(parsed->remote_output);
  EXPECT_FALSE(parsed->h264_level);
}

// The host and each local address are parsed into address values whose to_string gives back the
// same dotted text, and the inputs switch to the vessor variant.
TEST_F(SceneParse, VessorInputsWithAddresses) {
  nlohmann::json document = fixture.files_document();
  document["inputs"] = {{"kind", "vessor"},     {"host", "192.168.2.10"},
                        {"port", 8443},         {"main_stream_id", "a"},
                        {"pip_stream_id", "b"}, {"local_host_addresses", {"10.0.0.1"}}};
  auto parsed = parse(document);
  ASSERT_TRUE(parsed) << parsed.error();
  const auto* vessor = std::get_if<scene::VessorInputs>(&parsed->inputs);
  ASSERT_NE(vessor, nullptr);
  EXPECT_EQ(vessor->host.to_string(), "192.168.2.10");
  EXPECT_EQ(vessor->port, 8443);
  ASSERT_EQ(vessor->local_host_addresses.size(), 1u);
  EXPECT_EQ(vessor->local_host_addresses[0].to_string(), "10.0.0.1");
}

// A named way to break the valid document, plus the start of the message it must produce; only a
// prefix is checked because the parser appends the position.
struct ErrorCase {
  const char* name;
  std::function<void(nlohmann::json&)> change;
  const char* message_start;
};

// Lets gtest print a failing case by its name rather than dumping the struct's bytes, which
// include a std::function.
void PrintTo(const ErrorCase& c, std::ostream* out) {
  *out << c.name;
}

// Inherits the fixture, so every parameter case starts from a fresh valid document.
class SceneParseErrors : public SceneParse, public testing::WithParamInterface<ErrorCase> {};

TEST_P(SceneParseErrors, NamesTheProblem) {
  nlohmann::json document = fixture.files_document();
  GetParam().change(document);
  auto parsed = parse(document);
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().starts_with(GetParam().message_start)) << parsed.error();
  // Each failure must carry a position as well as its reason.
  EXPECT_NE(parsed.error().find(" at line 1 column "), std::string::npos) << parsed.error();
}

// The last lambda turns each case's name into the test name suffix, so names must be unique and
// valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Cases, SceneParseErrors,
    testing::Values(
        ErrorCase{"UnknownTopLevelKey", [](auto& d) { d["extra"] = 1; },
                  "unknown field `extra`, expected one of `media_path`, `software_reason`"},
        ErrorCase{"FirstMissingInDeclarationOrder",
                  [](auto& d) {
                    // Height is erased first, yet the message names width: the parser reports the
                    // first missing field in its declared order, not the order of removal.
                    d.erase("height");
                    d.erase("width");
                  },
                  "missing field `width`"},
        ErrorCase{"UnknownMediaPath", [](auto& d) { d["media_path"] = "cuda_gl"; },
                  "unknown variant `cuda_gl`, expected one of `nvidia_gl`, `va_gl`"},
        ErrorCase{"UnknownKeyInsideFiles", [](auto& d) { d["inputs"]["extra"] = 1; },
                  "unknown field `extra`, expected `main_path` or `pip_path`"},
        ErrorCase{"MissingKind", [](auto& d) { d["inputs"].erase("kind"); },
                  "missing field `kind`"},
        ErrorCase{"UnknownKind", [](auto& d) { d["inputs"]["kind"] = "camera"; },
                  "unknown variant `camera`, expected one of `assigned`, `vessor`, `files`"},
        ErrorCase{"HostNotDotted",
                  [](auto& d) {
                    d["inputs"] = {{"kind", "vessor"},
                                   {"host", "camera.local"},
                                   {"port", 1},
                                   {"main_stream_id", "a"},
                                   {"pip_stream_id", "b"},
                                   {"local_host_addresses", nlohmann::json::array()}};
                  },
                  "invalid IPv4 address syntax"},
        ErrorCase{"HostWithLeadingZero",
                  [](auto& d) {
                    // One octet written with a leading zero is refused just like a name that is
                    // not dotted at all.
                    d["inputs"] = {{"kind", "vessor"},
                                   {"host", "10.99.0.02"},
                                   {"port", 1},
                                   {"main_stream_id", "a"},
                                   {"pip_stream_id", "b"},
                                   {"local_host_addresses", nlohmann::json::array()}};
                  },
                  "invalid IPv4 address syntax"},
        ErrorCase{"LocalAddressWithLeadingZero",
                  [](auto& d) {
                    // The same leading-zero rule applies to entries of local_host_addresses, not
                    // only to the host.
                    d["inputs"] = {{"kind", "vessor"},
                                   {"host", "10.99.0.2"},
                                   {"port", 1},
                                   {"main_stream_id", "a"},
                                   {"pip_stream_id", "b"},
                                   {"local_host_addresses", {"10.99.00.1"}}};
                  },
                  "invalid IPv4 address syntax"},
        ErrorCase{"HostNotString",
                  [](auto& d) {
                    // A non-string host fails on type before any address syntax check.
                    d["inputs"] = {{"kind", "vessor"},
                                   {"host", 7},
                                   {"port", 1},
                                   {"main_stream_id", "a"},
                                   {"pip_stream_id", "b"},
                                   {"local_host_addresses", nlohmann::json::array()}};
                  },
                  "invalid type: integer `7`, expected IPv4 address"},
        ErrorCase{"RectOfThree",
                  [](auto& d) {
                    // The rectangle must have exactly four numbers; three gives a length error.
                    d["pip_rect"] = {1, 2, 3};
                  },
                  "invalid length 3, expected an array of length 4"},
        ErrorCase{
            "UnknownKeyInProfile",
            [](auto& d) {
              // The output profile is strict too: fps belongs at the top level, not inside
              // remote_output.
              d["remote_output"] = {{"width", 2}, {"height", 2}, {"bitrate_kbps", 2}, {"fps", 1}};
            },
            "unknown field `fps`, expected one of `width`, `height`, `bitrate_kbps`"},
        ErrorCase{"NegativeFps", [](auto& d) { d["fps"] = -1; },
                  "invalid value: integer `-1`, expected u32"}),
    [](const auto& info) { return info.param.name; });

// Duplicates are built in the text because nlohmann::json objects cannot hold two equal keys.
TEST_F(SceneParse, RepeatedKeysAreRefusedEverywhere) {
  const std::string text = fixture.files_document().dump();
  // substr(1) drops the opening brace, so fps:30 becomes the first key, ahead of the document's
  // own fps.
  const std::string repeated_top = "{\"fps\":30," + text.substr(1);
  EXPECT_TRUE(error_of(scene::parse(repeated_top)).starts_with("duplicate field `fps`"));
  nlohmann::json document = fixture.assigned_document();
  std::string assigned = document.dump();
  const auto kind = assigned.find("\"kind\":\"assigned\"");
  // The repeated x goes inside the assigned inputs, just before their kind key, where unknown keys
  // are otherwise ignored; a duplicate is still refused there.
  assigned.insert(kind, "\"x\":1,\"x\":2,");
  EXPECT_TRUE(error_of(scene::parse(assigned)).starts_with("duplicate field `x`"));
}

// Unlike the files variant, assigned inputs accept unknown keys.
TEST_F(SceneParse, AssignedInputsIgnoreOtherKeys) {
  nlohmann::json document = fixture.assigned_document();
  document["inputs"]["note"] = "ignored";
  EXPECT_TRUE(parse(document)) << parse(document).error();
}

TEST_F(SceneParse, OnlyWhitespaceMayFollowTheDocument) {
  const std::string text = fixture.files_document().dump();
  EXPECT_TRUE(scene::parse(text + " \n\t"));
  EXPECT_EQ(error_of(scene::parse(text + "\n{}")), "trailing characters at line 2 column 1");
}

}  // namespace
