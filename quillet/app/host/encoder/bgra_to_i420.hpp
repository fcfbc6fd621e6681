// Packed BGRA to planar 4:2:0 YUV with the BT.709 matrix in limited range,
// the colours every decoder is told to expect.
#pragma once

#include <cstdint>
#include <span>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::encoder {

// Chroma planes are ceil(width / 2) × ceil(height / 2).
[[nodiscard]] constexpr std::uint32_t chroma_size(std::uint32_t luma) { return luma / 2 + luma % 2; }

// Writes Y (width × height, stride width) and U, V (stride chroma_size(width))
// from `bgra` (rows of width × 4 bytes, no padding). Chroma is the mean of
// each 2 × 2 block, of 2 pixels at an odd last column or row. Only the first
// width × height × 4 bytes are read; fewer is an error naming the shortfall.
[[nodiscard]] base::Result<void> bgra_to_i420(ByteView bgra, std::uint32_t width,
                                              std::uint32_t height, std::span<std::uint8_t> y,
                                              std::span<std::uint8_t> u, std::span<std::uint8_t> v);

// Only luma rows [first_row, first_row + rows) and their chroma rows, so that
// bands of one picture convert on several threads at once. `first_row` is
// even, and so is `rows` unless the band ends at the picture's bottom.
[[nodiscard]] base::Result<void> bgra_to_i420_rows(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t first_row, std::uint32_t rows,
                                                   std::span<std::uint8_t> y, std::span<std::uint8_t> u,
                                                   std::span<std::uint8_t> v);

// The same picture as NV12: Y, then one plane of U, V pairs (ceil(width / 2)
// pairs a row, stride 2 × ceil(width / 2)), the layout hardware encoders take.
[[nodiscard]] base::Result<void> bgra_to_nv12(ByteView bgra, std::uint32_t width, std::uint32_t height,
                                              std::span<std::uint8_t> y, std::span<std::uint8_t> uv);

}  // namespace quillet::encoder
