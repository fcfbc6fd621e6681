/*
 * Checks that the pool reuses released frames together with their buffers, that a memory frame
 * comes out upright and tightly packed, and that capture instants are dated back within their
 * limits. The pool tests run rounds in the order take, fill, keep, publish, and tell frames apart
 * by address. What they vary is who still holds a frame, since that decides whether the pool may
 * hand it out again.
 */
#include "quillet/app/host/capture/frame_pool.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <gtest/gtest.h>

namespace quillet::capture {
namespace {

using namespace std::chrono_literals;
using FramePtr = boost::intrusive_ptr<CapturedFrame>;

// Hours past the epoch, so the cases that go back some seconds meet the 5 s limit and not the
// start of the clock.
const TimePoint kNow = TimePoint{} + 3h;

// One round of the capture thread: a frame taken, filled, kept, published.
FramePtr capture_round(FramePool& pool, TimePoint now = kNow) {
  auto frame = take_pool_frame(pool, 8, 4, now);
  (void)frame->fill_pixels();
  // The pool gets a copy of the pointer, so the frame has two holders until the caller lets go of
  // its own.
  pool.keep(frame);
  return frame;
}

TEST(FramePool, AHeldFrameIsNeverHandedOutAgain) {
  FramePool pool;
  FrameRef held = capture_round(pool);  // a pipeline holds frame A
  const CapturedFrame* a = held.get();

  // The returned pointer dies at the end of the statement. That leaves B with the pool as sole
  // holder, so the next round may take it, and the raw pointer stays valid for comparing.
  const CapturedFrame* b = capture_round(pool).get();
  EXPECT_NE(b, a) << "the held frame was reused";
  EXPECT_EQ(capture_round(pool).get(), b) << "the released frame is reused, the held one is not";

  held.reset();
  EXPECT_EQ(take_pool_frame(pool, 8, 4, kNow).get(), a) << "once released, A is reused";
}

TEST(FramePool, KeepsAtMostSixFrames) {
  FramePool pool;
  std::vector<FramePtr> held;
  // From the seventh round on the pool is full and all its frames are held, so each new frame
  // lives through `held` alone.
  for (int i = 0; i < 9; ++i) held.push_back(capture_round(pool));
  EXPECT_EQ(pool.size(), FramePool::kMaxFrames);
  held.clear();
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
}

TEST(FramePool, ASteadyCaptureMakesNoNewFramesOrBuffersOnceWarm) {
  FramePool pool;
  std::deque<FrameRef> pipeline;  // holds the last three published frames
  std::set<const void*> frames, buffers;
  for (int round = 0; round < 200; ++round) {
    FramePtr f = capture_round(pool);
    // Four frames are enough: three sit in the pipeline while the fourth is filled, and pushing
    // that one releases the oldest. Round 3 makes the last new frame and round 4 takes the first
    // one again, so ten rounds of warming up are ample.
    if (round >= 10) {
      EXPECT_TRUE(frames.contains(f.get())) << "new frame in round " << round;
      EXPECT_TRUE(buffers.contains(f->pixels()->data())) << "new buffer in round " << round;
    }
    frames.insert(f.get());
    buffers.insert(f->pixels()->data());
    pipeline.push_back(std::move(f));
    if (pipeline.size() > 3) pipeline.pop_front();
  }
  EXPECT_LE(frames.size(), FramePool::kMaxFrames);
}

TEST(FramePool, AReusedFrameStartsFresh) {
  FramePool pool;
  FramePtr f = take_pool_frame(pool, 8, 4, kNow);
  auto px = f->fill_pixels();
  std::fill(px.begin(), px.end(), 0xAB);
  const auto* buffer = px.data();
  pool.keep(f);
  const CapturedFrame* address = f.get();
  // With the test's own reference gone the pool is the sole holder, which makes the frame eligible
  // again.
  f.reset();

  // The smaller size needs 32 bytes and the first one took 128, so the spare buffer can serve
  // without growing.
  FramePtr again = take_pool_frame(pool, 4, 2, kNow + 1s);
  ASSERT_EQ(again.get(), address);
  EXPECT_EQ(again->width(), 4u);
  EXPECT_EQ(again->height(), 2u);
  EXPECT_EQ(again->captured_at(), kNow + 1s);
  EXPECT_FALSE(again->pixels()) << "pixels go back to the spare buffer";
  auto refilled = again->fill_pixels();
  EXPECT_EQ(refilled.data(), buffer) << "the spare buffer is reused";
  EXPECT_EQ(refilled.size(), 4u * 2 * 4);
}

TEST(MakeMemoryFrame, CopiesTheImageUpright) {
  // 3 × 2 picture, 16-byte pitch; pixel bytes = (column, row, 7, 9).
  Bytes image(16 * 2, 0xEE);
  for (std::uint8_t y = 0; y < 2; ++y) {
    for (std::uint8_t x = 0; x < 3; ++x) {
      std::uint8_t* p = &image[y * 16 + x * 4];
      p[0] = x, p[1] = y, p[2] = 7, p[3] = 9;
    }
  }
  FramePool pool;
  auto plain = make_memory_frame(pool, {image, 16, 3, 2}, Rotation::None, kNow);
  EXPECT_EQ(plain->width(), 3u);
  EXPECT_EQ(plain->height(), 2u);
  // The 12 bytes of each row follow one another directly; the four 0xEE bytes that pad each source
  // row are gone.
  EXPECT_EQ(Bytes(plain->pixels()->begin(), plain->pixels()->end()),
            (Bytes{0, 0, 7, 9, 1, 0, 7, 9, 2, 0, 7, 9, 0, 1, 7, 9, 1, 1, 7, 9, 2, 1, 7, 9}));

  auto turned = make_memory_frame(pool, {image, 16, 3, 2}, Rotation::R90, kNow);
  EXPECT_EQ(turned->width(), 2u);
  EXPECT_EQ(turned->height(), 3u);
  const auto px = *turned->pixels();
  EXPECT_EQ(px[0], 0);  // (0, 0) is the source's column 0, bottom row
  EXPECT_EQ(px[1], 1);
  EXPECT_FALSE(turned->texture());
}

TEST(SetCaptureInstant, DatesTheFrameBackToItsPresentTime) {
  auto ms32 = [](TimePoint t) {
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
  };
  // Cut to 32 bits this instant reads 5, while a present time 20 ms earlier reads 2^32 - 15. The
  // wrapping difference of the two is still 20.
  const TimePoint wrapped = TimePoint{} + std::chrono::milliseconds(std::uint64_t{1} << 32) + 5ms;
  struct Case {
    const char* name;
    TimePoint now;
    std::optional<std::uint32_t> present;
    TimePoint expected;
  };
  // In the last case the present time wraps to 2^32 - 20, which makes the age 30 ms on a clock
  // that has run for 10 ms, so the instant must stay.
  const Case cases[] = {
      {"30 ms back", kNow, ms32(kNow - 30ms), kNow - 30ms},
      {"exactly 5 s back", kNow, ms32(kNow - 5s), kNow - 5s},
      {"10 s back keeps the taken instant", kNow, ms32(kNow - 10s), kNow},
      {"in the future counts as now", kNow, ms32(kNow + 40ms), kNow},
      {"across the 32-bit wrap", wrapped, ms32(wrapped - 20ms), wrapped - 20ms},
      {"no present time", kNow, std::nullopt, kNow},
      {"a clock younger than the age", TimePoint{} + 10ms, ms32(TimePoint{}) - 20, TimePoint{} + 10ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame starts out dated `now`, so a case that expects `now` shows that the instant was
    // left alone or moved by nothing.
    CapturedFrame frame(4, 4, c.now);
    set_capture_instant(frame, c.present, c.now);
    EXPECT_EQ(frame.captured_at(), c.expected);
  }
}

}  // namespace
}  // namespace quillet::capture
