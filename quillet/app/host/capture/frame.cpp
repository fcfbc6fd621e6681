/*
 * Moves captured pictures into packed, upright pixel buffers and reuses those buffers between
 * frames. A memory frame is written through fill_pixels; a texture frame gets its pixels in
 * read_back_frame, which has the device map the texture and copies it with copy_rows_with_pitch.
 * recycle clears the filled flag and keeps the old buffer as the spare, so it may run only while
 * nobody else holds the frame.
 */
#include "quillet/app/host/capture/frame.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quillet::capture {
namespace {

// Relaxed order is enough, since the ids need only differ and no other data is passed through the
// counter.
std::atomic<std::uint64_t> next_device_id{1};

[[noreturn]] void assertion_failed(const char* text) {
  std::fprintf(stderr, "assertion failed: %s\n", text);
  std::abort();
}

bool turned_sideways(Rotation r) { return r == Rotation::R90 || r == Rotation::R270; }

constexpr std::uint32_t kTile = 32;

// The rotated copy, in 32 × 32 tiles so that both the rows read and the rows
// written stay in cache.
void copy_rotated(const ImageView& src, Rotation rotation, std::uint8_t* dst) {
  const std::uint32_t sw = src.width;
  const std::uint32_t sh = src.height;
  // A sideways turn swaps the sides: a 3 × 2 source fills a target 2 wide and 3 tall.
  const std::uint32_t w = turned_sideways(rotation) ? sh : sw;
  const std::uint32_t h = turned_sideways(rotation) ? sw : sh;
  const std::uint8_t* s = src.bytes.data();
  for (std::uint32_t ty = 0; ty < h; ty += kTile) {
    const std::uint32_t y_end = std::min(h, ty + kTile);
    for (std::uint32_t tx = 0; tx < w; tx += kTile) {
      const std::uint32_t x_end = std::min(w, tx + kTile);
      for (std::uint32_t y = ty; y < y_end; ++y) {
        std::uint8_t* out = dst + (std::size_t{y} * w + tx) * 4;
        for (std::uint32_t x = tx; x < x_end; ++x, out += 4) {
          std::uint32_t col = 0;
          std::uint32_t row = 0;
          switch (rotation) {
            // For that 3 × 2 source, target (0, 0) takes column 0 of row 1, the bottom left, and
            // target (1, 2) takes column 2 of row 0, the top right.
            case Rotation::R90: col = y, row = sh - 1 - x; break;
            case Rotation::R180: col = sw - 1 - x, row = sh - 1 - y; break;
            case Rotation::R270: col = sw - 1 - y, row = x; break;
            case Rotation::None: col = x, row = y; break;
          }
          std::memcpy(out, s + row * src.pitch + std::size_t{col} * 4, 4);
        }
      }
    }
  }
}

}  // namespace

std::string_view rotation_name(Rotation r) {
  switch (r) {
    case Rotation::None: return "None";
    case Rotation::R90: return "R90";
    case Rotation::R180: return "R180";
    case Rotation::R270: return "R270";
  }
  return "None";
}

GpuDevice::GpuDevice() : id_(next_device_id.fetch_add(1, std::memory_order_relaxed)) {}

CapturedFrame::CapturedFrame(std::uint32_t width, std::uint32_t height, TimePoint captured_at)
    : captured_at_(captured_at), width_(width), height_(height) {}

CapturedFrame::CapturedFrame(GpuTexture texture, TimePoint captured_at)
    : captured_at_(captured_at),
      width_(turned_sideways(texture.rotation) ? texture.height : texture.width),
      height_(turned_sideways(texture.rotation) ? texture.width : texture.height) {
  texture_ = std::move(texture);
}

std::optional<ByteView> CapturedFrame::pixels() const {
  if (!pixels_filled_.load(std::memory_order_acquire)) return std::nullopt;
  return ByteView(pixels_);
}

std::span<std::uint8_t> CapturedFrame::fill_pixels() {
  // A frame that is already filled is overwritten in place; otherwise the spare becomes its
  // buffer. The resize zeroes only the bytes it adds, so the caller must write every pixel, or
  // parts of an earlier picture remain.
  if (!pixels_filled_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(spare_mutex_);
    pixels_ = std::move(spare_);
    spare_.clear();
  }
  pixels_.resize(std::size_t{width_} * height_ * 4);
  pixels_filled_.store(true, std::memory_order_release);
  return pixels_;
}

void CapturedFrame::recycle(std::uint32_t width, std::uint32_t height, TimePoint now) {
  width_ = width;
  height_ = height;
  captured_at_ = now;
  texture_.reset();
  // Without filled pixels there is no buffer to keep, and the existing spare is left alone.
  if (pixels_filled_.load(std::memory_order_relaxed)) {
    std::lock_guard lock(spare_mutex_);
    spare_ = std::move(pixels_);
    pixels_.clear();
    pixels_filled_.store(false, std::memory_order_relaxed);
  }
}

Result<ByteView> read_back_frame(const CapturedFrame& frame) {
  if (auto px = frame.pixels()) return *px;
  if (!frame.texture_) return base::fail("the frame has no pixels");

  // Held through the whole read-back, so callers that arrive together wait and share one copy
  // instead of each reading the texture.
  std::lock_guard lock(frame.spare_mutex_);
  if (auto px = frame.pixels()) return *px;  // another caller filled it meanwhile
  Bytes buffer = std::move(frame.spare_);
  frame.spare_.clear();
  buffer.resize(std::size_t{frame.width_} * frame.height_ * 4);

  const GpuTexture& texture = *frame.texture_;
  auto read = texture.device->read_texture(texture, [&](const ImageView& mapped) {
    // The copy is made inside the callback because the mapping ends after it returns.
    copy_rows_with_pitch(mapped, texture.rotation, buffer);
  });
  if (!read) {
    // Keeps the buffer for the next attempt, which finds pixels_filled_ still unset.
    frame.spare_ = std::move(buffer);
    return std::unexpected(std::move(read).error().context("reading the frame back from the GPU"));
  }
  frame.pixels_ = std::move(buffer);
  // Must come after the move: a reader that sees true uses pixels_ without taking the lock.
  frame.pixels_filled_.store(true, std::memory_order_release);
  return ByteView(frame.pixels_);
}

void copy_rows_with_pitch(const ImageView& src, Rotation rotation, std::span<std::uint8_t> dst) {
  const std::size_t row = std::size_t{src.width} * 4;
  const std::uint32_t h = src.height;
  if (dst.size() < row * h) assertion_failed("dst.len() >= row * h as usize");
  // The mapped picture must hold every row it claims: reading past it would
  // copy foreign memory into a frame that leaves the machine.
  if (h > 0 && row > 0 && src.bytes.size() < (h - 1) * src.pitch + row) {
    // The last row needs no padding: 3 rows of 2 pixels at pitch 16 need 2 × 16 + 8 = 40 bytes,
    // not 48.
    assertion_failed("src.len() >= pitch * (h - 1) + row");
  }
  if (rotation == Rotation::None) {
    if (src.pitch == row) {
      if (row * h > 0) std::memcpy(dst.data(), src.bytes.data(), row * h);
      return;
    }
    for (std::uint32_t y = 0; y < h; ++y) {
      std::memcpy(dst.data() + y * row, src.bytes.data() + y * src.pitch, row);
    }
    return;
  }
  // An empty picture is accepted when it needs no turning, but ends the process here.
  if (!(src.width > 0 && h > 0 && src.pitch >= row)) assertion_failed("sw > 0 && sh > 0 && pitch >= sw * 4");
  copy_rotated(src, rotation, dst.data());
}

}  // namespace quillet::capture
