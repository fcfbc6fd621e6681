/*
 * Runs the X11 display backend against an Xvfb server started afresh for each test, and checks it
 * at two levels. Some tests open a duplication and call acquire_next_frame themselves; others
 * subscribe through capture::Registry and watch the state its capture publishes. Drawing, pointer
 * moves, layout changes and the server's death come from the Xvfb helper, and their effects arrive
 * asynchronously, so the tests wait for them within a bound. The fixture sets the monitors before
 * a test opens anything, because display numbers follow from that layout: 0 is R, 1 is L.
 */
#include "quillet/platform/linux/x11/display_capture.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "quillet/app/host/capture/registry.hpp"
#include "quillet/base/testing/log_capture.hpp"
#include "quillet/platform/linux/x11/testing/xvfb.hpp"

namespace quillet::platform::x11 {
namespace {

using namespace std::chrono_literals;
using capture::DesktopImage;

// Written as 0xRRGGBB, the form rgb_at returns, so that a pixel compares directly with the colour
// given to fill.
constexpr std::uint32_t kBlue = 0x0000ff;
constexpr std::uint32_t kRed = 0xff0000;
constexpr std::uint32_t kGreen = 0x00ff00;

// The B, G, R bytes of pixel (x, y) as 0xRRGGBB.
std::uint32_t rgb_at(const capture::ImageView& image, std::uint32_t x, std::uint32_t y) {
  // Rows lie pitch bytes apart and a pixel takes 4 bytes: at a pitch of 7680, pixel (5, 7) starts
  // at 7 * 7680 + 5 * 4 = 53780. The coordinates aren't checked, so callers must stay inside the
  // image.
  const std::uint8_t* p = image.bytes.data() + y * image.pitch + x * 4;
  // Blue comes first in memory, so the bytes 00 00 ff read as 0xff0000, which is kRed. The fourth
  // byte is left out, because it carries no colour.
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// Two monitors side by side on a 3840 × 1080 screen: L on the left, the
// primary R on the right.
class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::Xvfb::start();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so a machine without a
    // server skips these tests and doesn't fail them.
    if (!server) GTEST_SKIP() << "no X server for this test: " << server.error().chain_text();
    xvfb_ = std::move(*server);
    // R is set second but is the primary, so the order of setting differs from the order expected
    // of the listing. L covers x from 0 to 1919 and R from 1920 to 3839.
    ASSERT_TRUE(xvfb_->set_monitors({{"L", 0, 0, 1920, 1080, false}, {"R", 1920, 0, 1920, 1080, true}}));
    backend_ = std::make_unique<X11DisplayBackend>(xvfb_->display_name());
  }

  // ASSERT macros need a function that returns void, so a failure is recorded here and handed on
  // as null; the test then stops on its own ASSERT.
  std::unique_ptr<capture::Duplication> open(std::uint8_t screen) {
    auto d = backend_->open(screen);
    EXPECT_TRUE(d) << d.error().chain_text();
    return d ? std::move(*d) : nullptr;
  }
  // Acquires until a picture comes or `rounds` rounds of 100 ms pass.
  std::optional<DesktopImage> next_picture(capture::Duplication& d, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
      auto r = d.acquire_next_frame(100ms);
      EXPECT_TRUE(r) << r.error().chain_text();
      if (!r) return std::nullopt;
      // An empty result or a frame without an image uses up a round, while an error ends the wait
      // at once. The image is copied out of the frame's optional, which ends with this round.
      if (*r && (*r)->image) return *(*r)->image;
    }
    return std::nullopt;
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  // Declared after xvfb_, so that the backend is destroyed while the server still runs.
  std::unique_ptr<X11DisplayBackend> backend_;
};

TEST_F(X11Capture, ListsMonitorsPrimaryFirst) {
  auto outputs = backend_->list_outputs();
  ASSERT_TRUE(outputs) << outputs.error().chain_text();
  ASSERT_EQ(outputs->size(), 2u);
  // The position in this list is the number that open takes: R is display 0 and L is display 1 in
  // the tests below, whatever their places on the screen.
  EXPECT_EQ((*outputs)[0], (capture::OutputEntry{"R", 1920, 0, 1920, 1080, true}));
  EXPECT_EQ((*outputs)[1], (capture::OutputEntry{"L", 0, 0, 1920, 1080, false}));
}

TEST_F(X11Capture, DisplayZeroShowsWhatIsDrawnOnTheRightMonitor) {
  ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kBlue));
  ASSERT_TRUE(xvfb_->fill(1920 + 5, 7, 10, 10, kRed));
  // L gets a colour that no check below expects. A capture that read the root window from x = 0
  // instead of x = 1920 would show green.
  ASSERT_TRUE(xvfb_->fill(0, 0, 1920, 1080, kGreen));
  auto display = open(0);
  ASSERT_TRUE(display);
  // A single round, so that the test fails if the first acquisition waits for a change, since
  // nothing is drawn after the opening.
  auto first = next_picture(*display, 1);
  ASSERT_TRUE(first) << "the first acquisition delivers the current picture";
  // The first picture answers no change, so it carries no time of one.
  EXPECT_FALSE(first->present_ms);
  const auto& image = first->image;
  ASSERT_EQ(image.width, 1920u);
  ASSERT_EQ(image.height, 1080u);
  EXPECT_EQ(rgb_at(image, 0, 0), kBlue);
  // The red square is 10 pixels wide and high from (5, 7), so it ends at (14, 16), and x = 15 is
  // blue again. The two corners and the pixel beside them show an offset of even one pixel.
  EXPECT_EQ(rgb_at(image, 5, 7), kRed);
  EXPECT_EQ(rgb_at(image, 14, 16), kRed);
  EXPECT_EQ(rgb_at(image, 15, 7), kBlue);
  EXPECT_EQ(rgb_at(image, 1919, 1079), kBlue);
}

TEST_F(X11Capture, OnlyChangesInsideTheMonitorMakeAPicture) {
  auto right = open(0);
  ASSERT_TRUE(right);
  // Uses up the first picture, which comes without any change. Left waiting, it would pass for an
  // answer to the drawing on L.
  ASSERT_TRUE(next_picture(*right, 1));

  ASSERT_TRUE(xvfb_->fill(100, 100, 300, 200, kRed));  // on L
  EXPECT_FALSE(next_picture(*right, 3)) << "a change on L is no picture of R";

  // Read before the drawing, so that the server's time of the change can't lie before it by more
  // than rounding.
  const auto drawn_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(xvfb_->fill(1920 + 100, 100, 300, 200, kGreen));
  auto changed = next_picture(*right);
  ASSERT_TRUE(changed);
  EXPECT_EQ(rgb_at(changed->image, 100, 100), kGreen);
  // The server's time of the change is our monotonic clock's, in ms.
  ASSERT_TRUE(changed->present_ms);
  // Cut to 32 bits, since X server times are 32-bit milliseconds that wrap after about 49.7 days.
  const auto drawn_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(drawn_at.time_since_epoch()).count());
  // Unsigned arithmetic keeps the difference right across a wrap, and the added 50 allows the
  // server's time to be up to 50 ms early. A change 20 ms after drawn_at gives 70 and passes; one
  // 60 ms before it gives -10, which wraps to 4294967286 and fails.
  EXPECT_LT(static_cast<std::uint32_t>(*changed->present_ms - drawn_ms + 50), 1050u) << "within a second";
}

// A drawing in pieces, as a program draws its window: one picture once the
// drawing pauses, not its first piece alone and then the rest as a second
// frame. The pauses here are long, so that a slow machine keeps to them.
TEST_F(X11Capture, ADrawingInPiecesIsOnePicture) {
  // The pieces come 30 ms apart, well within the 300 ms of quiet, and the 5 s limit is far off. So
  // the picture is due about 300 ms after the second piece, and the first can't bring one alone.
  X11DisplayBackend backend(xvfb_->display_name(), DrawingPause{.quiet = 300ms, .longest = 5s});
  auto opened = backend.open(0);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  auto& right = **opened;
  ASSERT_TRUE(next_picture(right, 1));

  std::thread drawer([&] {
    std::this_thread::sleep_for(50ms);  // the capture waits for a change by then
    EXPECT_TRUE(xvfb_->fill(1920, 0, 200, 100, kRed));
    std::this_thread::sleep_for(30ms);
    EXPECT_TRUE(xvfb_->fill(1920, 500, 200, 100, kGreen));
  });
  auto drawn = next_picture(right);
  // Joined before the ASSERT below: a return from the test with the thread still joinable would
  // end the whole process.
  drawer.join();
  ASSERT_TRUE(drawn);
  EXPECT_EQ(rgb_at(drawn->image, 10, 10), kRed);
  EXPECT_EQ(rgb_at(drawn->image, 10, 510), kGreen) << "the second piece is in the same picture";
  EXPECT_FALSE(next_picture(right, 5)) << "and makes no picture of its own";
}

// A screen that never stops changing still gives pictures: the longest
// pause counts from the first change.
TEST_F(X11Capture, ADrawingThatNeverPausesIsTakenAfterTheLongestPause) {
  // The reverse of the test before: changes 10 ms apart never leave a quiet second, so the 100 ms
  // limit alone can bring the picture.
  X11DisplayBackend backend(xvfb_->display_name(), DrawingPause{.quiet = 1s, .longest = 100ms});
  auto opened = backend.open(0);
  ASSERT_TRUE(opened) << opened.error().chain_text();
  auto& right = **opened;
  ASSERT_TRUE(next_picture(right, 1));

  std::atomic<bool> drawing = true;
  std::thread drawer([&] {
    auto window = xvfb_->fill(1920, 0, 200, 100, kRed);
    EXPECT_TRUE(window);
    for (int i = 0; window && i < 600 && drawing; ++i) {  // six seconds at most
      // The colours alternate, so that each turn really changes the window. Recolouring the window
      // that fill made keeps up the drawing without piling up new windows.
      EXPECT_TRUE(xvfb_->recolour(*window, i % 2 == 0 ? kGreen : kRed));
      std::this_thread::sleep_for(10ms);
    }
  });
  auto drawn = next_picture(right);
  // The drawer reads the flag before each turn, so it stops after about one more step of 10 ms,
  // and the join below doesn't wait out the six seconds.
  const bool still_drawing = drawing.exchange(false);
  drawer.join();
  EXPECT_TRUE(drawn);
  EXPECT_TRUE(still_drawing) << "the picture came while the drawing went on";
}

TEST_F(X11Capture, ALayoutChangeInterruptsAndAMissingIndexFailsTheOpening) {
  auto left = open(1);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->output().name, "L");
  ASSERT_TRUE(next_picture(*left, 1));

  // L keeps its place and size, yet its capture has to end, because the display numbers shift:
  // with R gone, L is the only display left and 1 names nothing.
  ASSERT_TRUE(xvfb_->delete_monitor("R"));
  std::optional<std::string> failure;
  for (int i = 0; i < 20 && !failure; ++i) {
    auto r = left->acquire_next_frame(100ms);
    // Timeouts and pictures are passed over, because the change of layout may take some rounds to
    // be noticed; the loop stops at the first error. Without one, `failure` stays empty and the
    // comparison below fails.
    if (!r) failure = r.error().chain_text();
  }
  EXPECT_EQ(failure, "the display layout changed");
  left.reset();

  auto reopened = backend_->open(1);
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().chain_text(), "display 1 doesn't exist");
}

// Xlib's own answer to a lost connection is to end the process, which would take the test program
// with it. Here the loss has to come back from acquire_next_frame as an ordinary error, and a new
// opening has to fail with an error too.
TEST_F(X11Capture, AKilledServerIsAnInterruptionNotAnExit) {
  auto right = open(0);
  ASSERT_TRUE(right);
  ASSERT_TRUE(next_picture(*right, 1));
  xvfb_->kill_server();
  std::optional<std::string> failure;
  for (int i = 0; i < 20 && !failure; ++i) {
    auto r = right->acquire_next_frame(100ms);
    if (!r) failure = r.error().chain_text();
  }
  ASSERT_TRUE(failure);
  // Searched for and not compared whole, so that the error chain may carry further context around
  // these words.
  EXPECT_NE(failure->find("lost the connection to the X server"), std::string::npos) << *failure;
  right.reset();
  auto again = backend_->open(0);
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().chain_text().find("can't connect to the X server"), std::string::npos);
}

// The whole road: subscribers of the right monitor get its picture as frames.
TEST_F(X11Capture, SubscribersGetFramesOfTheirDisplay) {
  ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kBlue));
  capture::Registry registry(*backend_, base::system_clock());
  auto a = registry.subscribe(0, 30, false);
  auto b = registry.subscribe(0, 60, false);
  ASSERT_TRUE(a && b);
  // Two subscribers of one display share a single capture, though they ask for 30 and 60 frames a
  // second. That is why the rest of the test watches a->capture alone.
  ASSERT_EQ(a->capture, b->capture);

  auto frame_with = [&](std::uint32_t rgb) -> capture::FrameRef {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < give_up) {
      // The counter is read before the state. A publication between the check and the wait then
      // differs from `seen` and ends the wait; read the other way round, it would be slept
      // through.
      const std::uint32_t seen = a->capture->wake();
      auto state = a->capture->state();
      if (state.frame) {
        auto px = state.frame->pixels();
        // The view gives the frame's rows as packed, 1920 * 4 = 7680 bytes apart. Pixel (10, 10)
        // lies in both the blue fill and the 100 × 100 red one, so it tells the two pictures
        // apart.
        if (px && rgb_at({*px, 1920 * 4, 1920, 1080}, 10, 10) == rgb) return state.frame;
      }
      a->capture->wait_for_publication(seen, std::chrono::steady_clock::now() + 200ms);
    }
    return nullptr;
  };
  auto blue = frame_with(kBlue);
  ASSERT_TRUE(blue);
  EXPECT_EQ(blue->width(), 1920u);
  EXPECT_EQ(blue->height(), 1080u);
  ASSERT_TRUE(xvfb_->fill(1920, 0, 100, 100, kRed));
  EXPECT_TRUE(frame_with(kRed));
  registry.unsubscribe(*a);
  registry.unsubscribe(*b);
}

// The capture thread outlives its server: the loss interrupts the capture,
// and reopening fails until a server is back.
TEST_F(X11Capture, AKilledServerInterruptsTheCaptureThread) {
  // Declared before the registry, so that it collects the capture thread's lines from the start
  // and is destroyed after the registry.
  base::testing::LogCapture log;
  auto logged = [&](std::string_view text) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (log.lines_with(text).empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(5ms);
    }
    // Looks once more after the loop, so that a line logged right at the deadline still counts.
    return !log.lines_with(text).empty();
  };
  capture::Registry registry(*backend_, base::system_clock());
  auto s = registry.subscribe(1, 30, false);
  ASSERT_TRUE(s);
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  // The server may die only after a frame has been published, or there would be no last frame for
  // the subscribers to keep. Nothing is drawn in this test, so the generation is expected to stay
  // at 1.
  while (s->capture->state().frame_generation == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(s->capture->state().frame_generation, 1u);
  xvfb_->kill_server();
  // Which X call notices the loss first depends on where the thread was.
  ASSERT_TRUE(logged("lost the connection to the X server"));
  EXPECT_NE(log.lines_with("lost the connection to the X server").front().find("capture interrupted, reopening: "),
            std::string::npos);
  EXPECT_TRUE(logged("can't open capture: can't connect to the X server"));
  EXPECT_TRUE(s->capture->state().frame) << "subscribers keep their last frame";
  registry.unsubscribe(*s);
}

// Premultiplied ARGB of straight RGBA pixels, as X cursors hold them.
std::vector<std::uint32_t> premultiplied(const std::vector<std::array<std::uint8_t, 4>>& rgba) {
  std::vector<std::uint32_t> argb;
  for (const auto& [r, g, b, a] : rgba) {
    // Adding 127 before the division rounds to the nearest value: 90 at alpha 200 is 18000 / 255 =
    // 70.6 and gives 71, where plain division would give 70.
    auto pre = [a](std::uint32_t c) { return (c * a + 127) / 255; };
    // Alpha goes in the top byte, then red, green and blue: {90, 60, 30, 200} becomes 0xc8472f18.
    argb.push_back((std::uint32_t{a} << 24) | (pre(r) << 16) | (pre(g) << 8) | pre(b));
  }
  return argb;
}

// Waits, within a real-time bound, for a publication that `ok` accepts.
bool published(const capture::SharedCapture& capture, const std::function<bool(const capture::CaptureState&)>& ok) {
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    // The counter is read before the state here too, so that a publication during the check isn't
    // slept through. `ok` gets the result of one state() call, so conditions that it joins are
    // judged on the same snapshot.
    const std::uint32_t seen = capture.wake();
    if (ok(capture.state())) return true;
    capture.wait_for_publication(seen, std::chrono::steady_clock::now() + 200ms);
  }
  return false;
}

TEST_F(X11Capture, EachMonitorsCaptureFollowsThePointerAndItsShape) {
  using capture::CursorVisibility;
  // 4 × 2 pixels, one half transparent, one clear.
  const std::vector<std::array<std::uint8_t, 4>> rgba = {
      {200, 100, 50, 255}, {200, 100, 50, 128}, {10, 250, 90, 128}, {0, 0, 0, 0},
      {255, 255, 255, 255}, {0, 0, 0, 255}, {90, 60, 30, 200}, {1, 2, 3, 64}};
  const auto argb = premultiplied(rgba);
  ASSERT_TRUE(xvfb_->set_cursor(argb, 4, 2, 1, 1));
  ASSERT_TRUE(xvfb_->move_pointer(100, 100));  // on L
  capture::Registry registry(*backend_, base::system_clock());
  auto right = registry.subscribe(0, 30, false);
  auto left = registry.subscribe(1, 30, false);
  ASSERT_TRUE(right && left);
  auto& r = *right->capture;
  auto& l = *left->capture;

  ASSERT_TRUE(published(l, [](const auto& s) {
    return s.cursor_visibility == CursorVisibility::Visible && s.cursor_here && s.cursor_image;
  }));
  // Visibility and place are told apart: R reports the pointer as Visible though it stands on L,
  // and cursor_here alone says that it is elsewhere. R has the shape already, before the pointer
  // comes to it.
  ASSERT_TRUE(published(r, [](const auto& s) {
    return s.cursor_visibility == CursorVisibility::Visible && !s.cursor_here && s.cursor_image;
  }));
  const auto image = l.state().cursor_image;
  ASSERT_EQ(image->width, 4);
  ASSERT_EQ(image->height, 2);
  EXPECT_EQ(image->hot_x, 1);
  EXPECT_EQ(image->hot_y, 1);
  // The sent pixels un-premultiplied.
  for (std::size_t i = 0; i < argb.size(); ++i) {
    const double a = argb[i] >> 24;
    for (std::size_t c = 0; c < 3; ++c) {
      // The shifts are 16, 8 and 0 for c = 0, 1 and 2, which takes red, green and blue in the
      // order of the RGBA result.
      const double pre = (argb[i] >> (16 - 8 * c)) & 0xff;
      // Worked out from the pixels sent and not from `rgba`, because premultiplying loses detail:
      // green 2 at alpha 64 is sent as 1, which comes back as about 4. A clear pixel has no colour
      // to recover and must come back as 0, which also avoids a division by zero.
      const double straight = a == 0 ? 0 : std::min(255.0, pre * 255 / a);
      EXPECT_NEAR(image->rgba[i * 4 + c], straight, 1) << "pixel " << i << " channel " << c;
    }
    EXPECT_EQ(image->rgba[i * 4 + 3], a) << "pixel " << i;
  }
  EXPECT_EQ(*r.state().cursor_image, *image);

  // To R and back and forth: each capture's state follows; the image stays.
  const auto before = r.state();
  ASSERT_TRUE(xvfb_->move_pointer(1920 + 300, 500));
  ASSERT_TRUE(published(r, [](const auto& s) { return s.cursor_here; }));
  ASSERT_TRUE(published(l, [](const auto& s) { return !s.cursor_here; }));
  EXPECT_GT(r.state().cursor_generation, before.cursor_generation);
  // Three quick moves that end on L. The capture may not see each of them, so the test waits just
  // for the last place.
  for (int x : {200, 1920 + 10, 300}) ASSERT_TRUE(xvfb_->move_pointer(x, 50));
  ASSERT_TRUE(published(l, [](const auto& s) { return s.cursor_here; }));
  EXPECT_EQ(l.state().cursor_visibility, CursorVisibility::Visible);
  EXPECT_EQ(l.state().shape_generation, 1u) << "the image is published once";
  EXPECT_EQ(r.state().shape_generation, 1u);

  // A blank cursor hides the pointer, wherever it is.
  ASSERT_TRUE(xvfb_->set_cursor(std::vector<std::uint32_t>(16, 0), 4, 4, 0, 0));
  for (auto* c : {&l, &r}) {
    ASSERT_TRUE(published(*c, [](const auto& s) { return s.cursor_visibility == CursorVisibility::Hidden; }));
  }
  registry.unsubscribe(*right);
  registry.unsubscribe(*left);
}

TEST_F(X11Capture, TheSystemCursorIsWhereTheFramesPointerWasRead) {
  ASSERT_TRUE(xvfb_->move_pointer(1920 + 300, 500));  // on R
  auto left = open(1);
  ASSERT_TRUE(left);
  auto first = left->acquire_next_frame(100ms);
  ASSERT_TRUE(first && *first && (*first)->pointer) << "the first frame brings the pointer";
  // In a frame's pointer, `visible` is about this monitor: the pointer is shown, but on R, so L's
  // frame calls it not visible.
  EXPECT_FALSE((*first)->pointer->visible);
  // Moved onto L after the frame was taken: until a frame says so, the cursor
  // must not seem to be drawn into L's picture.
  ASSERT_TRUE(xvfb_->move_pointer(100, 100));
  const auto at = left->system_cursor();
  ASSERT_TRUE(at);
  // The place is in screen coordinates, 2220 and not 300, and is still the old one, since no frame
  // has been acquired after the move.
  EXPECT_EQ(at->x, 1920 + 300);
  EXPECT_EQ(at->y, 500);
}

TEST_F(X11Capture, AStillScreenAndAMovingPointerGiveCursorFramesNotFrames) {
  ASSERT_TRUE(xvfb_->fill(1920, 0, 1920, 1080, kBlue));
  // Opaque red, 8 × 8, hot spot (2, 3).
  ASSERT_TRUE(xvfb_->set_cursor(std::vector<std::uint32_t>(64, 0xffff0000), 8, 8, 2, 3));
  ASSERT_TRUE(xvfb_->move_pointer(1920 + 100, 100));
  capture::Registry registry(*backend_, base::system_clock());
  // Of the subscriptions in these tests this one alone passes true, and it is the one whose
  // cursor_frame is read.
  auto s = registry.subscribe(0, 60, true);
  ASSERT_TRUE(s);
  auto& c = *s->capture;

  // The pointer's top left is where it points less its hot spot.
  auto drawn_at = [](int x, int y) {
    return [x, y](const capture::CaptureState& st) {
      if (!st.cursor_frame) return false;
      const capture::ImageView v{*st.cursor_frame->pixels(), 1920 * 4, 1920, 1080};
      // Red at both far corners and blue just left and right pin down the 8 × 8 square: shifted by
      // one pixel in any direction, it would fail one of the four checks.
      return rgb_at(v, x, y) == kRed && rgb_at(v, x + 7, y + 7) == kRed && rgb_at(v, x - 1, y) == kBlue &&
             rgb_at(v, x + 8, y + 7) == kBlue;
    };
  };
  // Pointing at (100, 100) of R with the hot spot (2, 3) puts the top left at (98, 97).
  ASSERT_TRUE(published(c, drawn_at(98, 97)));
  const auto still = c.state();
  ASSERT_TRUE(still.frame);
  EXPECT_EQ(rgb_at({*still.frame->pixels(), 1920 * 4, 1920, 1080}, 100, 100), kBlue) << "frames stay clean";

  for (int i = 1; i <= 3; ++i) {
    const auto seen = c.state().cursor_frame_generation;
    // Steps of 40 pixels keep the 8-pixel squares apart, so the pointer drawn at its last place
    // can't satisfy the check for the new one.
    ASSERT_TRUE(xvfb_->move_pointer(1920 + 100 + 40 * i, 300));
    ASSERT_TRUE(published(c, drawn_at(98 + 40 * i, 297))) << "move " << i;
    EXPECT_GT(c.state().cursor_frame_generation, seen);
  }
  EXPECT_EQ(c.state().frame_generation, still.frame_generation) << "the picture didn't change";
  registry.unsubscribe(*s);
}

}  // namespace
}  // namespace quillet::platform::x11
