// The capture thread's frames for reuse: a steady capture allocates no frame
// and no pixel buffer per picture. A frame is taken again only when the pool
// alone holds it, so no reader ever sees a published frame change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "quillet/app/host/capture/frame.hpp"

namespace quillet::capture {

// Owned by one capture thread; not safe to share.
class FramePool {
 public:
  static constexpr std::size_t kMaxFrames = 6;

  // Keeps `frame` for reuse when the pool holds fewer than kMaxFrames.
  void keep(boost::intrusive_ptr<CapturedFrame> frame);
  void clear() { frames_.clear(); }
  [[nodiscard]] std::size_t size() const { return frames_.size(); }

 private:
  friend boost::intrusive_ptr<CapturedFrame> take_pool_frame(FramePool& pool, std::uint32_t width,
                                                             std::uint32_t height, TimePoint now);
  std::vector<boost::intrusive_ptr<CapturedFrame>> frames_;
};

// A frame of the given upright size captured `now`, without texture or
// pixels: the first frame of the pool that nobody else holds (taken out of
// the pool), or a new one.
[[nodiscard]] boost::intrusive_ptr<CapturedFrame> take_pool_frame(FramePool& pool, std::uint32_t width,
                                                                  std::uint32_t height, TimePoint now);

// A memory frame holding `image` turned upright: one copy into a pool frame.
[[nodiscard]] boost::intrusive_ptr<CapturedFrame> make_memory_frame(FramePool& pool, const ImageView& image,
                                                                    Rotation rotation, TimePoint now);

// Dates the frame back to when the display presented its picture.
// `present_ms` is the display server's monotonic time in milliseconds, 32
// bits and wrapping; a present time in the future counts as now, and one more
// than 5 s back (or from a server whose clock is not ours) leaves the frame's
// instant as it is.
void set_capture_instant(CapturedFrame& frame, std::optional<std::uint32_t> present_ms, TimePoint now);

}  // namespace quillet::capture
