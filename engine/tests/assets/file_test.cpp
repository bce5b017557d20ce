// Bounded whole-file reads: only regular files, never more than the bound, never waiting.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "assets/file.hpp"

namespace {

class BoundedRead : public testing::Test {
 protected:
  void SetUp() override {
    folder_ =
        std::filesystem::path(testing::TempDir()) / ("zeltrane_file_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::filesystem::path file_of(const std::string& name, size_t size) {
    const auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(BoundedRead, RegularFileUpToTheBoundIsReadWhole) {
  const auto empty = assets::read_regular_file(file_of("empty", 0), 8);
  ASSERT_TRUE(empty) << empty.error().text;
  EXPECT_TRUE(empty->empty());
  const auto full = assets::read_regular_file(file_of("full", 8), 8);
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_EQ(*full, std::vector<uint8_t>(8, 'x'));
  // Files whose size the kernel does not announce are read to their end.
  const auto proc = assets::read_regular_file("/proc/self/status", 1 << 20);
  ASSERT_TRUE(proc) << proc.error().text;
  EXPECT_FALSE(proc->empty());
}

TEST_F(BoundedRead, EveryOtherKindOfPathIsRefusedWithItsReason) {
  const auto fifo = folder_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    size_t bound;
    std::string with_code;
  };
  const Case cases[] = {
      {folder_ / "missing", 8, "No such file or directory (os error 2)"},
      {folder_, 8, "Is a directory (os error 21)"},
      {file_of("large", 9), 8, "File too large (os error 27)"},
      {"/proc/self/status", 4, "File too large (os error 27)"},
      // Endless or blocking sources end at once instead of filling memory or waiting.
      {"/dev/zero", 8, "not a regular file"},
      {fifo, 8, "not a regular file"},
      {std::string("/etc/hostname\0.png", 18), 8, "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    const auto read = assets::read_regular_file(c.path, c.bound);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().with_code(), c.with_code) << c.path;
  }
}

// Asset reads (fonts, logos) share one bound far above any real asset; a larger file is
// refused rather than loaded. The file is sparse, so it costs no disk.
TEST_F(BoundedRead, AssetReadsRefuseFilesAboveTheAssetBound) {
  const auto path = folder_ / "huge.png";
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, (size_t{256} << 20) + 1);
  const auto read = assets::read_file(path);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "File too large");
  const auto dev = assets::read_file("/dev/zero");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error(), "not a regular file");
}

}  // namespace
