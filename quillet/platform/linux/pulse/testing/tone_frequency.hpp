// A recorded tone's frequency for the sound tests, from the typical gap
// between the rising zero crossings of its first channel: a dropout on a busy
// machine lengthens a few gaps, not the typical one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillet::platform::pulse::testing {

// The frequency of the first of `channels` interleaved channels sampled at
// `rate`; 0 without two rising crossings.
inline double tone_frequency(std::span<const float> samples, std::size_t channels, double rate) {
  std::vector<double> gaps;
  std::optional<std::size_t> last;
  for (std::size_t i = channels; i < samples.size(); i += channels) {
    if (!(samples[i - channels] < 0 && samples[i] >= 0)) continue;
    if (last) gaps.push_back(static_cast<double>(i - *last) / static_cast<double>(channels));
    last = i;
  }
  if (gaps.empty()) return 0;
  std::sort(gaps.begin(), gaps.end());
  const double median = gaps[gaps.size() / 2];
  double sum = 0;
  int n = 0;
  for (double g : gaps) {
    if (std::fabs(g - median) > 0.2 * median) continue;
    sum += g;
    ++n;
  }
  return rate / (sum / n);
}

}  // namespace quillet::platform::pulse::testing
