// The absolute position formula, the jitter sequence and the smooth walk's fixed path.
#include <gtest/gtest.h>

#include <vector>

#include "mouse.hpp"

namespace handrel {
namespace {

// The desktop is 3840 wide and starts at x = -1920, so screen x 0 lies halfway across it. Points
// just beyond its left or top edge must come out negative instead of being clamped.
TEST(AbsoluteMove, NormalisesOverTheVirtualDesktop) {
  const VirtualScreen wide{3840, 1080, -1920, 0};
  const struct {
    int32_t x, y;
    int32_t nx, ny;
  } cases[] = {
      {0, 0, 32769, 1},            // the primary screen's corner, right of a left monitor
      {-1920, 0, 1, 1},            // the desktop's own corner
      {-1921, -1, -18, -61},       // one pixel beyond the desktop goes negative
      {1919, 1079, 65519, 65476},  // the far corner
  };
  for (const auto& c : cases) {
    const auto event = absolute_move(c.x, c.y, wide);
    ASSERT_TRUE(event);
    EXPECT_EQ(event->dx, c.nx) << c.x;
    EXPECT_EQ(event->dy, c.ny) << c.y;
    EXPECT_EQ(event->flags, 0x0001u | 0x4000u | 0x8000u);
  }
}

// A desktop with zero width or height gives no event. Scaling y = 2147483647 on a height of 1
// would not fit in 32 bits, and the expected dy is the int32 maximum.
TEST(AbsoluteMove, RefusesAnEmptyDesktopAndDoesNotOverflowOnHugeOnes) {
  EXPECT_FALSE(absolute_move(0, 0, VirtualScreen{}));
  EXPECT_FALSE(absolute_move(0, 0, VirtualScreen{0, 100, 0, 0}));
  const auto event = absolute_move(40000, 2147483647, VirtualScreen{40001, 1, 0, 0});
  ASSERT_TRUE(event);
  EXPECT_EQ(event->dx, 65535);
  EXPECT_EQ(event->dy, 2147483647);
}

// A default-constructed Jitter always starts from the same state, so the walks below are
// repeatable and a fresh generator's first step shows whether anything was drawn.
TEST(Jitter, EveryGeneratorDrawsTheSameSequence) {
  Jitter jitter;
  EXPECT_EQ(jitter.step(), 0xDEADBEEFu);
  EXPECT_EQ(jitter.step(), 0xDEADBECDu);
  EXPECT_EQ(jitter.step(), 0xB116B622u);
  EXPECT_EQ(jitter.step(), 0xB11EB63Au);
  Jitter fresh;
  EXPECT_DOUBLE_EQ(fresh.uniform(5.0, 500.0), 435.5700827397823);
}

// uniform is half-open: it may return the lower bound but never the upper one.
TEST(Jitter, UniformStaysInItsRange) {
  Jitter jitter;
  for (int i = 0; i < 10000; ++i) {
    const double value = jitter.uniform(0.7, 3.0);
    EXPECT_GE(value, 0.7);
    EXPECT_LT(value, 3.0);
  }
}

// Records the walk on a 1920 x 1080 screen.
class RecordingPointer final : public Pointer {
 public:
  explicit RecordingPointer(platform::Point start) : at_(start) {}
  platform::Point position() override { return at_; }
  platform::Point screen_size() override { return {1920, 1080}; }
  void move(int32_t x, int32_t y) override {
    at_ = {x, y};
    moves.push_back(at_);
  }
  void sleep(uint32_t milliseconds) override { pauses.push_back(milliseconds); }
  std::vector<platform::Point> moves;
  std::vector<uint32_t> pauses;

 private:
  platform::Point at_;
};

// From x 100 to 110 the walk moves in steps of 2 and stops at 108, two pixels short. At speed 3
// every pause is at most 2 ms.
TEST(SmoothWalk, StopsTwoPixelsShortOnAStraightRun) {
  RecordingPointer pointer({100, 100});
  Jitter jitter;
  EXPECT_TRUE(smooth_walk(pointer, jitter, 110, 100, 3));
  std::vector<int32_t> xs;
  for (const auto& p : pointer.moves) {
    xs.push_back(p.x);
    EXPECT_EQ(p.y, 100);
  }
  EXPECT_EQ(xs, (std::vector<int32_t>{102, 104, 106, 108}));
  for (uint32_t pause : pointer.pauses) EXPECT_LE(pause, 2u);
}

// A target within 2 pixels moves nothing. The generator's next step is still the first value of
// its sequence, which proves the walk drew no random numbers.
TEST(SmoothWalk, DoesNotMoveWhenAlreadyClose) {
  RecordingPointer pointer({100, 100});
  Jitter jitter;
  EXPECT_TRUE(smooth_walk(pointer, jitter, 102, 100, 3));
  EXPECT_TRUE(pointer.moves.empty());
  EXPECT_EQ(jitter.step(), 0xDEADBEEFu);  // nothing drawn
}

// A start at x = -5 is refused before any move. A target at x = -1 fails only after moves that
// never took the pointer below its starting x of 1900.
TEST(SmoothWalk, NegativeCoordinatesLieBeyondTheScreen) {
  RecordingPointer from_negative({-5, 100});
  Jitter jitter;
  EXPECT_FALSE(smooth_walk(from_negative, jitter, 100, 100, 3));
  EXPECT_TRUE(from_negative.moves.empty());

  RecordingPointer to_negative({1900, 100});
  EXPECT_FALSE(smooth_walk(to_negative, jitter, -1, 100, 3));
  ASSERT_FALSE(to_negative.moves.empty());
  EXPECT_GE(to_negative.moves.back().x, 1900);
}

// The list includes the most negative int32 along with 1, 0 and -1; every pause recorded at these
// speeds must be 0.
TEST(SmoothWalk, SlowSpeedsAndNegativeSpeedsDoNotPause) {
  for (int32_t speed : {1, 0, -1, -2147483647 - 1}) {
    RecordingPointer pointer({100, 100});
    Jitter jitter;
    EXPECT_TRUE(smooth_walk(pointer, jitter, 140, 130, speed));
    for (uint32_t pause : pointer.pauses) EXPECT_EQ(pause, 0u) << speed;
  }
}

// Button names are matched case-sensitively, and press and release give a different flag for each
// of the three buttons.
TEST(Buttons, NamesAndFlags) {
  EXPECT_EQ(parse_button("left"), Button::kLeft);
  EXPECT_EQ(parse_button("middle"), Button::kMiddle);
  EXPECT_EQ(parse_button("right"), Button::kRight);
  EXPECT_EQ(parse_button("Left"), std::nullopt);
  EXPECT_EQ(button_flags(Button::kLeft, true), 0x0002u);
  EXPECT_EQ(button_flags(Button::kLeft, false), 0x0004u);
  EXPECT_EQ(button_flags(Button::kRight, true), 0x0008u);
  EXPECT_EQ(button_flags(Button::kRight, false), 0x0010u);
  EXPECT_EQ(button_flags(Button::kMiddle, true), 0x0020u);
  EXPECT_EQ(button_flags(Button::kMiddle, false), 0x0040u);
}

}  // namespace
}  // namespace handrel
