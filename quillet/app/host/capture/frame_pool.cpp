/*
 * Hands out frames for captured pictures, reusing those that nobody but the pool still refers to.
 * Taking a frame removes it from the pool, so it comes up for reuse only if the capture side
 * passes it to keep() again. Separately, a frame's capture instant can be moved back by the age of
 * its present time.
 */
#include "quillet/app/host/capture/frame_pool.hpp"

#include <chrono>
#include <utility>

namespace quillet::capture {
namespace {

constexpr auto kLongestAge = std::chrono::seconds(5);

}  // namespace

void FramePool::keep(boost::intrusive_ptr<CapturedFrame> frame) {
  // When the pool is full the reference is simply dropped, and the frame lives as long as its
  // other holders.
  if (frames_.size() < kMaxFrames) frames_.push_back(std::move(frame));
}

boost::intrusive_ptr<CapturedFrame> take_pool_frame(FramePool& pool, std::uint32_t width, std::uint32_t height,
                                                    TimePoint now) {
  auto& frames = pool.frames_;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i]->unique()) continue;
    auto frame = std::move(frames[i]);
    // Filling the gap with the last frame avoids shifting the rest. At the last index this moves
    // an emptied pointer onto itself before pop_back drops it.
    frames[i] = std::move(frames.back());
    frames.pop_back();
    frame->recycle(width, height, now);
    return frame;
  }
  return boost::intrusive_ptr<CapturedFrame>(new CapturedFrame(width, height, now));
}

boost::intrusive_ptr<CapturedFrame> make_memory_frame(FramePool& pool, const ImageView& image, Rotation rotation,
                                                      TimePoint now) {
  const bool sideways = rotation == Rotation::R90 || rotation == Rotation::R270;
  // The frame has left the pool and is not put back here; reuse needs a keep() by the caller.
  auto frame = take_pool_frame(pool, sideways ? image.height : image.width, sideways ? image.width : image.height, now);
  copy_rows_with_pitch(image, rotation, frame->fill_pixels());
  return frame;
}

void set_capture_instant(CapturedFrame& frame, std::optional<std::uint32_t> present_ms, TimePoint now) {
  if (!present_ms) return;
  const auto now_ms = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // Wrapping difference: a present time ahead of us reads as negative.
  const auto diff = static_cast<std::int32_t>(now_ms - *present_ms);
  const auto age = std::chrono::milliseconds(diff < 0 ? 0 : diff);
  // The second test keeps now - age from falling before the clock's epoch, as with an age of 30 ms
  // when the clock stands at 10 ms.
  if (age > kLongestAge || now.time_since_epoch() < age) return;
  frame.set_captured_at(now - age);
}

}  // namespace quillet::capture
