// The shape rule of data-channel messages.
#include <gtest/gtest.h>

#include <string>

#include "json/write.hpp"
#include "publish/data.hpp"

namespace {

// A JSON object of exactly `size` bytes.
std::string object_of(size_t size) {
  // The frame is the 8-byte object with an empty value. The x padding fills the rest, so the total
  // is exactly `size`, and `size` must be at least 8.
  const std::string frame = R"({"a":""})";
  return R"({"a":")" + std::string(size - frame.size(), 'x') + R"("})";
}

// 163840 bytes, 160 KiB, is the largest object accepted, and it writes back byte for byte. The
// nested case shows that surrounding whitespace is accepted and that the writer sorts keys and
// drops spaces.
TEST(DataObject, AcceptsObjectsUpTo160KiB) {
  const std::string largest = object_of(163840);
  auto read = publish::data_object(largest);
  ASSERT_TRUE(read);
  EXPECT_EQ(json::write(*read), largest);
  auto nested = publish::data_object(R"( {"b":[1,-2,1.5,null,true],"a":{"c":"é"}} )");
  ASSERT_TRUE(nested);
  EXPECT_EQ(json::write(*nested), R"({"a":{"c":"é"},"b":[1,-2,1.5,null,true]})");
}

TEST(DataObject, RefusesEverythingElse) {
  // The refused texts include one byte over the limit, non-object top levels, empty and truncated
  // text, trailing text, two objects, and nesting 200 deep both at the top and inside an object.
  const std::string refused[] = {
      object_of(163841),
      "[1,2]",
      R"("text")",
      "42",
      "null",
      "",
      "{",
      R"({"a":1} x)",
      R"({"a":1}{"b":2})",
      std::string(200, '[') + std::string(200, ']'),
      R"({"a":)" + std::string(200, '[') + std::string(200, ']') + "}",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(publish::data_object(text)) << text.substr(0, 40);
  }
}

}  // namespace
