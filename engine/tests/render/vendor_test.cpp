// The media path's GL vendor requirements.
#include "render/vendor.hpp"

#include <gtest/gtest.h>

namespace render {
namespace {

using scene::MediaPath;

// The expected messages are compared whole with EXPECT_EQ, so any change to the wording in
// check_vendor must be made here too.
constexpr const char* kNvidia =
    "NVIDIA probe requires a matching NVIDIA GL device; refusing cross-adapter fallback";
constexpr const char* kAmd =
    "AMD media path requires AMD hardware GL; refusing software or cross-vendor rendering";
constexpr const char* kIntel =
    "Intel media path requires Intel hardware GL; refusing software or cross-vendor rendering";
constexpr const char* kApple =
    "apple_gl requires observed Apple/Intel/AMD/NVIDIA hardware GL; refusing an "
    "unknown/software renderer";
constexpr const char* kSoftware = "explicit software mode requires a software GL renderer";

// Each row pairs a path with the GL vendor and renderer strings, and expects either acceptance or
// one exact message. JetsonGl accepts the same NVIDIA vendor as NvidiaGl. A lowercase "nvidia"
// vendor is refused even though the renderer names NVIDIA. AmdAmfGl accepts an ATI vendor, and
// VaGl refuses Intel with the AMD message. Intel paths need Intel in both strings. AppleGl accepts
// a Mesa vendor whose renderer names AMD, but refuses Apple's software renderer. SoftwareGl
// refuses a hardware NVIDIA renderer.
TEST(RenderVendor, AcceptsOnlyTheMediaPathsVendor) {
  struct Case {
    MediaPath path;
    const char* vendor;
    const char* renderer;
    const char* error;  // nullptr when accepted
  };
  const Case cases[] = {
      {MediaPath::NvidiaGl, "NVIDIA Corporation", "NVIDIA GeForce RTX 3060", nullptr},
      {MediaPath::JetsonGl, "NVIDIA Corporation", "NVIDIA Tegra Orin", nullptr},
      {MediaPath::NvidiaGl, "Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", kNvidia},
      {MediaPath::NvidiaGl, "nvidia", "NVIDIA GeForce", kNvidia},  // case-sensitive, vendor only
      {MediaPath::VaGl, "AMD", "AMD Radeon RX 6600", nullptr},
      {MediaPath::AmdAmfGl, "ATI Technologies Inc.", "Radeon", nullptr},
      {MediaPath::VaGl, "Intel", "Mesa Intel(R) UHD", kAmd},
      {MediaPath::IntelVaGl, "Intel", "Mesa Intel(R) Xe Graphics", nullptr},
      {MediaPath::IntelQsvGl, "Intel", "llvmpipe", kIntel},  // both must name Intel
      {MediaPath::IntelQsvGl, "Mesa", "Mesa Intel(R) Xe Graphics", kIntel},
      {MediaPath::AppleGl, "Apple", "Apple M2", nullptr},
      {MediaPath::AppleGl, "Mesa", "AMD Radeon Pro", nullptr},  // renderer names a vendor
      {MediaPath::AppleGl, "Apple", "Apple Software Renderer", kApple},
      {MediaPath::AppleGl, "Mesa", "llvmpipe", kApple},
      {MediaPath::SoftwareGl, "Mesa", "llvmpipe (LLVM 15.0.6, 256 bits)", nullptr},
      {MediaPath::SoftwareGl, "Mesa", "softpipe", nullptr},
      {MediaPath::SoftwareGl, "Microsoft", "GDI Generic Software Rasterizer", nullptr},
      {MediaPath::SoftwareGl, "NVIDIA Corporation", "NVIDIA GeForce", kSoftware},
  };
  for (const Case& c : cases) {
    // All rows run inside one test, so the trace labels each failure with the path name, vendor
    // and renderer of its row.
    SCOPED_TRACE(std::string(scene::name(c.path)) + " / " + c.vendor + " / " + c.renderer);
    auto result = check_vendor(c.path, c.vendor, c.renderer);
    if (c.error == nullptr) {
      // The message after << is streamed only when the check fails, so error() is read only from a
      // result that failed.
      EXPECT_TRUE(result) << result.error();
    } else {
      // ASSERT_FALSE ends the test before error() is read from a result that unexpectedly
      // succeeded; the remaining rows then go unchecked.
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace render
