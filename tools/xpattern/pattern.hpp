// What quillet-xpattern draws on a monitor, and the reading of its draw time
// back from a decoded picture.
//
// The top eighth of the monitor is the band that changes: its first half is
// the draw time as 64 black and white cells (two rows of 32: 48 bits of the
// monotonic clock in microseconds, then a 16-bit check, most significant bit
// first), its second half a white bar on black that moves with each frame.
// Below the band is the monitor's still picture. Every position is a fraction
// of the picture's size, so that a scaled picture reads the same.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quillet/base/bytes.hpp"

namespace quillet::tools::xpattern {

inline constexpr unsigned kCellColumns = 32;
// The band is this many rows of cells, each 1/32 of the height: two of the
// time code, two of the bar.
inline constexpr unsigned kBandCellRows = 4;
inline constexpr unsigned kCellRows = 32;

// The first row below the band.
[[nodiscard]] constexpr unsigned band_rows(unsigned height) { return height * kBandCellRows / kCellRows; }

// CLOCK_MONOTONIC in microseconds: steady_clock's reading, the same in every
// process of the machine.
[[nodiscard]] std::uint64_t monotonic_micros();

// The still picture of monitor `index` as packed BGRA, the band's rows
// black: smooth gradients and a few flat blocks whose colours and places
// differ from monitor to monitor.
[[nodiscard]] Bytes still_picture(unsigned index, unsigned width, unsigned height);

// Draws the band of frame `frame`, drawn at `t_us`, into the first
// band_rows(height) rows of a packed BGRA picture of width × height.
void draw_band(std::span<std::uint8_t> bgra, unsigned width, unsigned height, std::uint64_t frame,
               std::uint64_t t_us);

// The draw time read from a picture's luma plane (limited or full range):
// none when the check doesn't match (no band there, or a damaged one).
[[nodiscard]] std::optional<std::uint64_t> read_draw_time(const std::uint8_t* luma, std::size_t stride,
                                                          unsigned width, unsigned height);

}  // namespace quillet::tools::xpattern
