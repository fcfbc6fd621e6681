/*
 * Feeds dominant_frequency generated sines, silence and a short input.
 */
#include "tools/connect/audio_listener.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace quillet::tools::connect {
namespace {

std::vector<float> sine(double hz, std::size_t n, double amplitude = 0.5) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 48000));
  return s;
}

TEST(DominantFrequency, FindsTheToneBetweenBinsAndNothingInSilence) {
  // Bins are 5.86 Hz apart; the parabola lands well inside one.
  for (double hz : {440.0, 1000.0, 1234.5, 8000.0}) {
    // 9600 samples exceed the 8192 needed, so the window starts partway into the sine. 1234.5 Hz
    // falls at about bin 210.7, where the nearest bin alone would miss the 1 Hz tolerance.
    auto f = dominant_frequency(sine(hz, 9600));
    ASSERT_TRUE(f.has_value()) << hz;
    EXPECT_NEAR(*f, hz, 1.0) << hz;
  }
  EXPECT_FALSE(dominant_frequency(std::vector<float>(9600, 0.0F)).has_value());
  EXPECT_FALSE(dominant_frequency(sine(1000, 4000)).has_value());  // too short
}

}  // namespace
}  // namespace quillet::tools::connect
