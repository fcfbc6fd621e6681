// Captured pictures of a display: a frame holds packed BGRA pixels in memory,
// or a texture of a graphics device that is read back into memory only when a
// consumer asks for pixels. Frames are shared read-only once published; the
// capture thread reuses one only when nobody else holds it (frame_pool.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::capture {

using base::Result;
using base::TimePoint;

// How a display is turned; its pictures are turned upright when copied.
enum class Rotation : std::uint8_t { None = 0, R90 = 1, R180 = 2, R270 = 3 };
[[nodiscard]] std::string_view rotation_name(Rotation r);

// A BGRA picture in memory: `height` rows `pitch` bytes apart, each starting
// with `width` pixels.
struct ImageView {
  ByteView bytes;
  std::size_t pitch = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

class GpuDevice;

// A device's own handle of one texture; only its device knows what it is.
class DeviceTexture {
 public:
  virtual ~DeviceTexture() = default;
};

// A BGRA texture of a graphics device, in the orientation the display
// delivered it (before turning upright).
struct GpuTexture {
  std::shared_ptr<GpuDevice> device;
  std::shared_ptr<DeviceTexture> handle;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  Rotation rotation = Rotation::None;
};

// A graphics device whose textures frames may hold. Several threads read
// textures back at once; the device serialises its staging copies.
class GpuDevice {
 public:
  // Takes the next process-wide device id (the first is 1).
  GpuDevice();
  virtual ~GpuDevice() = default;
  GpuDevice(const GpuDevice&) = delete;
  GpuDevice& operator=(const GpuDevice&) = delete;

  // Tells two devices apart for the life of the process.
  [[nodiscard]] std::uint64_t id() const { return id_; }

  // Copies `texture` into memory the CPU can read and hands the mapped
  // picture to `read` before unmapping it.
  [[nodiscard]] virtual Result<void> read_texture(const GpuTexture& texture,
                                                  const std::function<void(const ImageView&)>& read) = 0;

 private:
  std::uint64_t id_;
};

class FramePool;

// One captured picture. Its upright size is `width` × `height`; a frame with
// a texture gets its pixels on the first `read_back_frame`, a memory frame
// has them from the start.
class CapturedFrame {
 public:
  // A memory frame of the given upright size without pixels yet.
  CapturedFrame(std::uint32_t width, std::uint32_t height, TimePoint captured_at);
  // A frame holding a device texture; pixels come from `read_back_frame`.
  CapturedFrame(GpuTexture texture, TimePoint captured_at);
  CapturedFrame(const CapturedFrame&) = delete;
  CapturedFrame& operator=(const CapturedFrame&) = delete;

  // When the display showed this picture (monotonic clock).
  [[nodiscard]] TimePoint captured_at() const { return captured_at_; }
  [[nodiscard]] const std::optional<GpuTexture>& texture() const { return texture_; }
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  // The upright BGRA picture, rows without padding, once filled.
  [[nodiscard]] std::optional<ByteView> pixels() const;

  // For the thread that makes the frame, while nobody else holds it: makes
  // the pixels a zeroed-on-growth buffer of width × height × 4 bytes (reusing
  // the spare buffer) and returns it for writing.
  [[nodiscard]] std::span<std::uint8_t> fill_pixels();
  void set_captured_at(TimePoint t) { captured_at_ = t; }

  // Held by nobody but the caller's one reference.
  [[nodiscard]] bool unique() const { return refs_.load(std::memory_order_acquire) == 1; }

 private:
  friend Result<ByteView> read_back_frame(const CapturedFrame& frame);
  friend boost::intrusive_ptr<CapturedFrame> take_pool_frame(FramePool& pool, std::uint32_t width,
                                                             std::uint32_t height, TimePoint now);
  friend void intrusive_ptr_add_ref(const CapturedFrame* f) { f->refs_.fetch_add(1, std::memory_order_relaxed); }
  friend void intrusive_ptr_release(const CapturedFrame* f) {
    if (f->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete f;
  }

  // Readies a frame the pool hands out again: new size and instant, no
  // texture, and the old pixel buffer kept as the spare.
  void recycle(std::uint32_t width, std::uint32_t height, TimePoint now);

  // An intrusive count so that uniqueness is an acquire read: once the pool
  // sees 1, every former holder's reads of the frame have finished.
  mutable std::atomic<std::uint32_t> refs_{0};
  TimePoint captured_at_;
  std::optional<GpuTexture> texture_;
  // Set once while the frame is shared, under spare_mutex_; readers look at
  // pixels_filled_ (acquire) before pixels_.
  mutable std::atomic<bool> pixels_filled_{false};
  mutable Bytes pixels_;
  mutable std::mutex spare_mutex_;
  mutable Bytes spare_;  // guarded by spare_mutex_
  std::uint32_t width_;
  std::uint32_t height_;
};

// A published frame: shared and read-only.
using FrameRef = boost::intrusive_ptr<const CapturedFrame>;

// The frame's pixels, reading a texture back from its device the first time.
// Any thread may call it, several at once: all get the first result. A failed
// read-back leaves the frame as it was, and a later call tries again.
[[nodiscard]] Result<ByteView> read_back_frame(const CapturedFrame& frame);

// Copies a BGRA picture into a packed buffer, turning it upright: `dst` gets
// width × height pixels, with width and height swapped for R90 and R270.
// Wrong sizes are a fault of the caller and end the process.
void copy_rows_with_pitch(const ImageView& src, Rotation rotation, std::span<std::uint8_t> dst);

}  // namespace quillet::capture
