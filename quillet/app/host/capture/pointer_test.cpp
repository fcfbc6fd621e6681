/*
 * Checks how pointer news is folded into the state kept for one display, and how that state is
 * then drawn into a picture. The update_pointer tests feed hand-made acquisitions to a fake
 * display and compare what each round reports, with one state carried from call to call. The
 * compose_cursor_frame tests skip that step: their fixture sets the state directly, then reads the
 * returned pixels back as text. Expected values sit on the edges of the display or picture, where
 * an off-by-one would show.
 */
#include "quillet/app/host/capture/pointer.hpp"

#include <gtest/gtest.h>

namespace quillet::capture {
namespace {

using namespace std::chrono_literals;

// A display at (100, 0), 64 × 32, whose system cursor the test places.
class FakeDisplay final : public Duplication {
 public:
  const OutputEntry& output() const override { return output_; }
  Result<std::optional<AcquiredFrame>> acquire_next_frame(base::Duration) override { return std::nullopt; }
  std::optional<DesktopPoint> system_cursor() override {
    // Counted so that a test can tell a round that consulted the system cursor from one that
    // relied on the display's own report.
    ++asked;
    return cursor;
  }

  std::optional<DesktopPoint> cursor;
  int asked = 0;

 private:
  // Covers x 100 to 163 and y 0 to 31, so (100, 31) in the table below is inside and (164, 0) is
  // the first column outside.
  OutputEntry output_{"D", 100, 0, 64, 32};
};

// An acquisition with a pointer position but neither a picture nor a shape.
AcquiredFrame pointer_at(std::int32_t x, std::int32_t y, bool visible) { return {{}, PointerPosition{x, y, visible}, {}}; }

TEST(UpdatePointer, RoundsOfPointerNews) {
  struct Step {
    const char* name;
    AcquiredFrame frame;
    std::optional<DesktopPoint> system;
    std::optional<CursorVisibility> visibility;
    std::optional<bool> here;
    bool moved;
    bool asked;
  };
  using V = CursorVisibility;
  // One display's rounds in order: each starts from the state the last left.
  const Step steps[] = {
      {"nothing yet: the display is taken to report it", {}, {}, {}, {}, false, false},
      {"appears", pointer_at(5, 6, true), {}, V::Visible, true, true, false},
      {"same place", pointer_at(5, 6, true), {}, V::Visible, true, false, false},
      {"moves", pointer_at(7, 6, true), {}, V::Visible, true, true, false},
      {"a picture without pointer news", {}, {}, {}, {}, false, false},
      {"leaves for another display", pointer_at(7, 6, false), DesktopPoint{10, 10}, V::Visible, false, true, true},
      {"still elsewhere, asked each round", {}, DesktopPoint{20, 10}, V::Visible, false, false, true},
      {"the system cursor inside this display", {}, DesktopPoint{100, 31}, V::InFrame, true, false, true},
      {"just past the right edge", {}, DesktopPoint{164, 0}, V::Visible, false, false, true},
      {"hidden", pointer_at(7, 6, false), std::nullopt, V::Hidden, true, false, true},
      {"back", pointer_at(1, 2, true), {}, V::Visible, true, true, false},
  };
  FakeDisplay display;
  PointerState state;
  for (const auto& s : steps) {
    display.cursor = s.system;
    // Reset each round, since the table says for every single round whether the system cursor is
    // consulted.
    display.asked = 0;
    const CursorRound r = update_pointer(state, s.frame, display);
    EXPECT_EQ(r.visibility, s.visibility) << s.name;
    EXPECT_EQ(r.here, s.here) << s.name;
    // Follows changes of position or drawn visibility, not of the reported one: "leaves" moves
    // because the pointer stops being drawn, while "hidden" doesn't, as it was already not drawn
    // at (7, 6).
    EXPECT_EQ(r.moved, s.moved) << s.name;
    EXPECT_EQ(display.asked > 0, s.asked) << s.name;
    EXPECT_FALSE(r.new_shape) << s.name;
  }
  EXPECT_EQ(state.x, 1);
  EXPECT_EQ(state.y, 2);
}

TEST(UpdatePointer, ANewShapeReplacesTheDrawnShapeAndBringsItsImage) {
  FakeDisplay display;
  PointerState state;
  // Four rows of 4 pixels at 4 bytes each, which gives the pitch of 16 passed below.
  const Bytes pixels(4 * 4 * 4, 0xff);
  AcquiredFrame frame{{}, {}, RawPointerShape{PointerShapeType::Color, 4, 4, 16, 1, 1, pixels}};
  auto r = update_pointer(state, frame, display);
  EXPECT_TRUE(r.new_shape);
  ASSERT_TRUE(r.image);
  EXPECT_EQ(r.image->width, 4);
  ASSERT_TRUE(state.shape);

  frame.shape->width = 300;  // unusable: nothing is drawn until the next one
  r = update_pointer(state, frame, display);
  // Still counts as a new shape, so the caller learns that the old one is gone although no image
  // comes with it.
  EXPECT_TRUE(r.new_shape);
  EXPECT_FALSE(r.image);
  EXPECT_FALSE(state.shape);
}

// A 16 × 8 frame of one grey, and a 4 × 2 opaque red pointer.
class ComposeCursorFrame : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = take_pool_frame(source_pool_, 16, 8, kCaptured);
    auto px = f->fill_pixels();
    std::fill(px.begin(), px.end(), 0x80);
    source_ = f;
    red_.assign(4 * 2 * 4, 0);
    // Bytes 2 and 3 of each pixel are red and alpha, which makes the pointer opaque red over a
    // grey whose red is 0x80.
    for (std::size_t i = 0; i < red_.size(); i += 4) red_[i + 2] = red_[i + 3] = 255;
    state_.shape = make_pointer_shape({PointerShapeType::Color, 4, 2, 16, 0, 0, red_});
    state_.update_visible = true;
  }

  // Which pixels of `frame` show the pointer, as a picture of '#' and '.'.
  static std::string drawn(const CapturedFrame& frame) {
    std::string s;
    const ByteView px = *frame.pixels();
    for (std::uint32_t y = 0; y < frame.height(); ++y) {
      // Only a red byte of exactly 255 counts as pointer; the grey background has 0x80 there.
      for (std::uint32_t x = 0; x < frame.width(); ++x) s += px[(y * frame.width() + x) * 4 + 2] == 255 ? '#' : '.';
      s += '\n';
    }
    return s;
  }

  static constexpr TimePoint kCaptured = TimePoint{} + 1h;
  // Differs from the source's instant, so the tests can see which of the two a composed frame
  // carries.
  static constexpr TimePoint kNow = kCaptured + 40ms;
  FramePool source_pool_;
  // Separate from the source's pool, so its size counts composed frames alone.
  FramePool pool_;
  Bytes red_;
  FrameRef source_;
  PointerState state_;
};

TEST_F(ComposeCursorFrame, DrawsTheClippedPointerIntoAPooledCopy) {
  // Columns 14 to 17 of a picture 16 wide leave two visible, and rows 7 and 8 of one 8 high leave
  // one.
  state_.x = 14;  // half outside the right edge
  state_.y = 7;   // and the bottom one
  auto frame = compose_cursor_frame(state_, source_, kNow, pool_);
  ASSERT_TRUE(frame);
  ASSERT_NE(*frame, source_);
  EXPECT_EQ((*frame)->captured_at(), kNow);
  EXPECT_EQ(drawn(**frame),
            "................\n"
            "................\n"
            "................\n"
            "................\n"
            "................\n"
            "................\n"
            "................\n"
            "..............##\n");
  EXPECT_EQ(drawn(*source_).find('#'), std::string::npos) << "the source stays clean";
  EXPECT_EQ(pool_.size(), 1u) << "kept for reuse";

  state_.x = -2;  // half outside the left and top edges
  state_.y = -1;
  frame = compose_cursor_frame(state_, source_, kCaptured, pool_);
  ASSERT_TRUE(frame);
  // Each row is 16 characters and a newline, so this compares the first two rows: the pointer's
  // last two columns and its lower row remain.
  EXPECT_EQ(drawn(**frame).substr(0, 17 * 2), "##..............\n................\n");
  EXPECT_EQ((*frame)->captured_at(), kCaptured);
}

TEST_F(ComposeCursorFrame, NothingToDrawGivesTheSourceItself) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    bool visible;
    bool shape;
  };
  // The outside positions only just miss: x 16 is the first column past the edge, -2 plus height 2
  // and -4 plus width 4 both end at 0.
  const Case cases[] = {
      {"entirely right of the picture", 16, 0, true, true},
      {"entirely above it", 3, -2, true, true},
      {"entirely left of it", -4, 3, true, true},
      {"the pointer is not on this display", 3, 3, false, true},
      {"no usable shape", 3, 3, true, false},
  };
  for (const auto& c : cases) {
    PointerState s = state_;
    s.x = c.x;
    s.y = c.y;
    s.update_visible = c.visible;
    if (!c.shape) s.shape.reset();
    auto frame = compose_cursor_frame(s, source_, kNow, pool_);
    ASSERT_TRUE(frame) << c.name;
    EXPECT_EQ(*frame, source_) << c.name;
  }
  // The source is handed back before a frame is taken from the pool, so none is left there.
  EXPECT_EQ(pool_.size(), 0u);
}

}  // namespace
}  // namespace quillet::capture
