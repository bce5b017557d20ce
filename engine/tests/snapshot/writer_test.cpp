// The snapshot writer against real directories: its directory checks, the command state
// machine, JPEG files decoded back to the picture handed over, and worker failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "assets/file.hpp"
#include "assets/image.hpp"
#include "json/parse.hpp"
#include "snapshot/writer.hpp"
#include "support.hpp"

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Generation 7, so files are snapshot-7-<id>.jpg and the probe file is .native-snapshot-probe-7,
// as spelled out literally below.
constexpr uint64_t kGeneration = 7;
// The range is joined by an en dash (U+2013), and the message must match byte for byte.
const std::string kNotFresh = "snapshot requires a fresh captureId and quality 0\u2013100";

// Round-trips through text so the writer receives the project's own json::Value. A parse failure
// is recorded, and a default Value is passed on.
json::Value value(const Json& document) {
  auto parsed = json::parse(document.dump());
  EXPECT_TRUE(parsed);
  return parsed ? *parsed : json::Value{};
}

// A command's reply or its error, side by side with a table's expectation.
Json outcome(const std::expected<Json, std::string>& result) {
  // Wraps a reply as {"result": …} and an error as {"error": …}, so both compare against one table
  // column.
  return result ? Json{{"result", *result}} : Json{{"error", result.error()}};
}
Json error(const std::string& text) {
  return Json{{"error", text}};
}

Json capture(uint64_t id, unsigned quality) {
  return {{"captureId", id}, {"quality", quality}};
}
Json id(uint64_t capture_id) {
  return {{"captureId", capture_id}};
}

// A 64×48 picture whose quadrants are red, green, blue and white, so that a mirrored or
// upside-down encoding and a wrong channel order all show.
std::vector<uint8_t> quadrants(uint32_t width, uint32_t height) {
  // Four bytes per pixel, in rows from the top left, with red, green and blue in the first three
  // bytes.
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      // For 64×48 the split falls at x 32 and y 24, so (8,8) is red, (56,8) green, (8,40) blue and
      // (56,40) white: the points the JPEG test samples.
      const bool right = x >= width / 2;
      const bool bottom = y >= height / 2;
      uint8_t* p = pixels.data() + (size_t{y} * width + x) * 4;
      const std::array<uint8_t, 3> colour =
          !bottom
              ? (right ? std::array<uint8_t, 3>{0, 255, 0} : std::array<uint8_t, 3>{255, 0, 0})
              : (right ? std::array<uint8_t, 3>{255, 255, 255} : std::array<uint8_t, 3>{0, 0, 255});
      p[0] = colour[0];
      p[1] = colour[1];
      p[2] = colour[2];
      p[3] = 0;  // alpha is dropped, whatever it holds
    }
  }
  return pixels;
}

testing::AssertionResult near(const assets::Image& image, uint32_t x, uint32_t y,
                              std::array<int, 3> expected) {
  const uint8_t* p = image.at(x, y);
  for (int i = 0; i < 3; ++i) {
    // Each channel may differ by up to 12, which covers JPEG loss around the flat quadrant
    // centres.
    if (std::abs(p[i] - expected[i]) > 12) {
      return testing::AssertionFailure() << "pixel (" << x << "," << y << ") is " << int(p[0])
                                         << "," << int(p[1]) << "," << int(p[2]);
    }
  }
  return testing::AssertionSuccess();
}

class WriterTest : public testing::Test {
 protected:
  // A writer on the fixture's empty folder with generation 7; a failed create is reported with its
  // reason.
  snapshot::Writer make() {
    auto writer = snapshot::Writer::create(folder_.path(), kGeneration);
    EXPECT_TRUE(writer) << writer.error();
    return std::move(*writer);
  }

  // Polls the status until the job has ended (bounded: a few seconds even on a busy machine).
  static Json finished(snapshot::Writer& writer, uint64_t capture_id) {
    // 2000 polls 5 ms apart. A refused status becomes an error object, a failed or ready status is
    // returned as is, and a timeout yields a string that matches no status.
    for (int i = 0; i < 2000; ++i) {
      auto status = writer.status(value(id(capture_id)));
      if (!status) return error(status.error());
      if (status->contains("failed") || status->value("ready", false)) return *status;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "still running";
  }

  fs::path file(uint64_t capture_id) const {
    // Canonical, because the writer keeps its directory in canonical form and reports paths in it.
    return fs::canonical(folder_.path()) /
           ("snapshot-" + std::to_string(kGeneration) + "-" + std::to_string(capture_id) + ".jpg");
  }

  support::TempDir folder_;
};

TEST_F(WriterTest, DirectoryChecks) {
  const fs::path regular = folder_.path() / "regular";
  std::ofstream(regular) << "x";
  const fs::path taken = folder_.path() / "taken";
  fs::create_directory(taken);
  std::ofstream(taken / ".native-snapshot-probe-7") << "";
  const std::string absent = "native snapshot directory must be supplied and exist";
  const std::string unwritable =
      "native snapshot directory is not writable or probe already exists";
  // Empty and relative paths are refused with the same message as missing ones and regular files;
  // /proc and the taken directory pass that check but fail the write probe.
  const struct {
    const char* name;
    fs::path directory;
    std::string expected;
  } cases[] = {
      {"empty", "", absent},
      {"relative", "snapshots", absent},
      {"missing", folder_.path() / "missing", absent},
      {"regular file", regular, absent},
      // Permission bits do not stop root; a read-only file system does.
      {"read-only file system", "/proc", unwritable},
      {"probe already there", taken, unwritable},
  };
  for (const auto& c : cases) {
    // Every case must fail, with exactly its message.
    auto writer = snapshot::Writer::create(c.directory, kGeneration);
    ASSERT_FALSE(writer) << c.name;
    EXPECT_EQ(writer.error(), c.expected) << c.name;
  }
  // The probe that was there before is left alone.
  EXPECT_TRUE(fs::exists(taken / ".native-snapshot-probe-7"));
}

TEST_F(WriterTest, KeepsTheCanonicalDirectoryAndRemovesItsProbe) {
  fs::create_directory(folder_.path() / "real");
  fs::create_directory_symlink(folder_.path() / "real", folder_.path() / "link");
  // The path goes through a symlink and a "..", and the writer must keep the resolved real
  // directory.
  auto writer = snapshot::Writer::create(folder_.path() / "link" / ".." / "link", kGeneration);
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(writer->directory(), fs::canonical(folder_.path() / "real"));
  // Empty afterwards: the probe file written during create has been removed again.
  EXPECT_TRUE(fs::is_empty(folder_.path() / "real"));
}

TEST_F(WriterTest, RefusesMalformedAndStaleCaptures) {
  auto writer = make();
  const struct {
    Json args;
    std::string expected;
  } refused[] = {
      {capture(0, 50), kNotFresh},
      {capture(1, 101), kNotFresh},
      {{{"captureId", 1}}, "missing field `quality` at line 1 column 15"},
      {{{"captureId", 1}, {"quality", 256}},
       "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {{{"captureId", -1}, {"quality", 5}},
       "invalid value: integer `-1`, expected u64 at line 1 column 15"},
      {{{"captureId", 1}, {"quality", 5}, {"zoom", 2}},
       "unknown field `zoom`, expected `captureId` or `quality` at line 1 column 33"},
      {Json::array(), "invalid type: sequence, expected struct Capture at line 1 column 0"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(outcome(writer.request(value(c.args), 1)), error(c.expected)) << c.args.dump();
  }
  // Nothing was accepted: the first capture may still have any fresh ID.
  EXPECT_EQ(outcome(writer.status(value(id(0)))),
            (Json{{"result", {{"captureId", 0}, {"ready", false}}}}));

  // The second argument is the scene revision the capture asks for.
  EXPECT_EQ(outcome(writer.request(value(capture(5, 100)), 1)),
            (Json{{"result", {{"accepted", true}, {"captureId", 5}}}}));
  // Busy while the request waits for its frame; a reused or lower ID is not fresh.
  EXPECT_EQ(outcome(writer.request(value(capture(6, 0)), 1)),
            error("native snapshot capture is busy"));
  // IDs 5 and 4 get the freshness message while a capture is pending, whereas fresh ID 6 got busy,
  // so freshness is checked before busy.
  EXPECT_EQ(outcome(writer.request(value(capture(5, 50)), 1)), error(kNotFresh));
  EXPECT_EQ(outcome(writer.request(value(capture(4, 50)), 1)), error(kNotFresh));
  // Not yet encoded: not ready and not failed.
  EXPECT_EQ(outcome(writer.status(value(id(5)))),
            (Json{{"result", {{"captureId", 5}, {"ready", false}}}}));
}

TEST_F(WriterTest, StatusAndReleaseOnlyForTheLatestFinishedCapture) {
  auto writer = make();
  EXPECT_EQ(outcome(writer.release(value(id(0)))), error("snapshot release ID is stale"));
  // Capture 3 is pending at revision 0 and no frame is submitted, so it never finishes during this
  // test.
  ASSERT_TRUE(writer.request(value(capture(3, 80)), 0));
  const struct {
    Json args;
    std::string status;
    std::string release;
  } cases[] = {
      {id(2), "snapshot captureId is stale", "snapshot release ID is stale"},
      {id(4), "snapshot captureId is stale", "snapshot release ID is stale"},
      {{{"captureId", "3"}}, "snapshot captureId is stale", "snapshot release ID is stale"},
      {Json::object(), "snapshot captureId is stale", "snapshot release ID is stale"},
      {id(3), "", "snapshot is not complete"},
  };
  // A string "3" or a missing ID counts as stale, like any ID other than the latest. The latest
  // but unfinished capture is refused release as not complete; its status is covered elsewhere.
  for (const auto& c : cases) {
    if (!c.status.empty()) {
      EXPECT_EQ(outcome(writer.status(value(c.args))), error(c.status)) << c.args.dump();
    }
    EXPECT_EQ(outcome(writer.release(value(c.args))), error(c.release)) << c.args.dump();
  }
}

TEST_F(WriterTest, HandsTheRequestedRevisionToAWorkerThatWritesTheJpeg) {
  auto writer = make();
  ASSERT_TRUE(writer.request(value(capture(1, 90)), 4));
  // A capture requested at revision 4 wants any frame of revision 4 or later, and none earlier.
  EXPECT_FALSE(writer.wants(3));
  EXPECT_TRUE(writer.wants(4));
  EXPECT_TRUE(writer.wants(5));
  EXPECT_EQ(writer.submit(quadrants(64, 48), 64, 48, 3),
            std::unexpected(std::string("snapshot frame belongs to an older composition")));
  // 64 × 48 × 4 − 1 = 12287 bytes, one short of a full RGBA frame.
  EXPECT_EQ(writer.submit(std::vector<uint8_t>(64 * 48 * 4 - 1), 64, 48, 4),
            std::unexpected(std::string("snapshot readback length is invalid")));

  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Accepted at revision 5, later than the requested 4; the status then reports sceneRevision 5,
  // the revision of the frame handed over.
  ASSERT_TRUE(writer.submit(quadrants(64, 48), 64, 48, 5));
  EXPECT_FALSE(writer.wants(5)) << "the request is no longer pending";
  // After one accepted frame no capture is pending, so a second frame gets the same
  // older-composition refusal.
  EXPECT_EQ(writer.submit(quadrants(64, 48), 64, 48, 5),
            std::unexpected(std::string("snapshot frame belongs to an older composition")));

  const Json status = finished(writer, 1);
  ASSERT_TRUE(status.value("ready", false)) << status.dump();
  const auto bytes = assets::read_file(file(1));
  ASSERT_TRUE(bytes) << bytes.error();
  const Json expected = {{"captureId", 1},
                         {"ready", true},
                         {"path", file(1).string()},
                         {"width", 64},
                         {"height", 48},
                         {"byteLength", bytes->size()},
                         {"mimeType", "image/jpeg"},
                         {"quality", 90},
                         {"sceneRevision", 5},
                         {"timestamp", status["timestamp"]}};
  EXPECT_EQ(status, expected);
  // The timestamp is in milliseconds since the epoch, taken after `before` and within a minute of
  // it.
  EXPECT_GE(status["timestamp"].get<int64_t>(), before);
  EXPECT_LE(status["timestamp"].get<int64_t>(), before + 60'000);
  EXPECT_EQ(fs::status(file(1)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read)
      << "0666 less the usual umask 022";

  auto image = assets::decode_jpeg(*bytes);
  ASSERT_TRUE(image) << image.error();
  ASSERT_EQ(image->width, 64u);
  ASSERT_EQ(image->height, 48u);
  EXPECT_TRUE(near(*image, 8, 8, {255, 0, 0}));
  EXPECT_TRUE(near(*image, 56, 8, {0, 255, 0}));
  EXPECT_TRUE(near(*image, 8, 40, {0, 0, 255}));
  EXPECT_TRUE(near(*image, 56, 40, {255, 255, 255}));

  // Release deletes the file once; the second release only says it was done.
  EXPECT_EQ(outcome(writer.release(value(id(1)))),
            (Json{{"result", {{"alreadyReleased", false}, {"released", true}}}}));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_EQ(outcome(writer.release(value(id(1)))),
            (Json{{"result", {{"alreadyReleased", true}, {"released", true}}}}));
  EXPECT_EQ(outcome(writer.status(value(id(1)))),
            (Json{{"result", {{"captureId", 1}, {"ready", false}, {"released", true}}}}));
}

TEST_F(WriterTest, QualityChangesTheFileAndEveryQualityDecodes) {
  auto writer = make();
  std::map<unsigned, uint64_t> sizes;
  uint64_t capture_id = 0;
  // Captures 1, 2 and 3 at qualities 0, 50 and 100, each asking for and given revision 0; each
  // must end before the next is requested.
  for (unsigned quality : {0u, 50u, 100u}) {
    ++capture_id;
    ASSERT_TRUE(writer.request(value(capture(capture_id, quality)), 0));
    ASSERT_TRUE(writer.submit(quadrants(64, 48), 64, 48, 0));
    const Json status = finished(writer, capture_id);
    ASSERT_TRUE(status.value("ready", false)) << status.dump();
    auto bytes = assets::read_file(file(capture_id));
    ASSERT_TRUE(bytes);
    auto image = assets::decode_jpeg(*bytes);
    ASSERT_TRUE(image) << quality << ": " << image.error();
    sizes[quality] = status["byteLength"];
  }
  // Sizes come from the reported byteLength; a higher quality must give a strictly larger file for
  // the same picture.
  EXPECT_LT(sizes[0], sizes[50]);
  EXPECT_LT(sizes[50], sizes[100]);
  // Earlier snapshots that were never released stay in the directory.
  EXPECT_TRUE(fs::exists(file(1)));
}

// A worker that cannot write reports the failure in the status, never success, and the
// writer accepts the next capture.
TEST_F(WriterTest, WorkerFailuresAreReportedAsFailed) {
  const struct {
    const char* name;
    std::function<void(const fs::path&)> spoil;
  } cases[] = {
      {"file exists", [](const fs::path& file) { std::ofstream(file) << "earlier"; }},
      {"directory gone", [](const fs::path& file) { fs::remove_all(file.parent_path()); }},
  };
  for (const auto& c : cases) {
    support::TempDir folder;
    const fs::path directory = folder.path() / "snapshots";
    fs::create_directory(directory);
    auto writer = snapshot::Writer::create(directory, kGeneration);
    ASSERT_TRUE(writer) << writer.error();
    // The file name capture 1 will get under generation 7, spoiled before the capture is
    // requested.
    const fs::path target = fs::canonical(directory) / "snapshot-7-1.jpg";
    c.spoil(target);

    ASSERT_TRUE(writer->request(value(capture(1, 75)), 0));
    // The frame is still accepted; the write fails later on the worker and shows only in the
    // status.
    ASSERT_TRUE(writer->submit(quadrants(64, 48), 64, 48, 0)) << c.name;
    const Json status = finished(*writer, 1);
    EXPECT_EQ(status, (Json{{"captureId", 1},
                            {"failed", true},
                            {"ready", false},
                            {"reason", "native JPEG artifact write failed"}}))
        << c.name;
    // A failed capture cannot be released, unlike a finished one.
    EXPECT_EQ(outcome(writer->release(value(id(1)))), error("snapshot is not ready for release"))
        << c.name;
    // When the directory was removed there is no file to check, so only the existing-file case
    // reaches this.
    if (fs::exists(target)) {
      std::ifstream in(target);
      std::string kept((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(kept, "earlier") << "an existing file is never overwritten";
    }
    // Capture 2 is accepted after the failure, so a failed job leaves the writer idle.
    EXPECT_TRUE(writer->request(value(capture(2, 75)), 0)) << c.name;
  }
}

}  // namespace
