// Synthetic desktop pictures for encoder and scaler checks: what a screen
// holds (smooth wallpaper, flat windows, sharp text), made without files.
#pragma once

#include <cstdint>
#include <vector>

#include "quillet/base/bytes.hpp"

namespace quillet::encoder::testing {

// The number of frames in the desktop sequence: a still wallpaper, then text
// typed into a window, then the window dragged across the screen.
inline constexpr int kDesktopSequenceLength = 90;

// Frame `step` (0 to kDesktopSequenceLength - 1, later ones repeat the last)
// of the sequence as packed BGRA, width × height × 4 bytes.
[[nodiscard]] Bytes desktop_frame(std::uint32_t width, std::uint32_t height, int step);

// A busy still picture: the window fully typed.
[[nodiscard]] Bytes desktop_picture(std::uint32_t width, std::uint32_t height);

// Random bytes (alpha included) from a fixed seed.
[[nodiscard]] Bytes noise_picture(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t seed);

}  // namespace quillet::encoder::testing
