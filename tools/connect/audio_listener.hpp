// quillet-connect's ear: the host's audio packets decoded with Opus as the
// page decodes them (48 kHz stereo), and what a second of them sounded like:
// packets, bit rate, starts, sequence gaps, level and dominant frequency.
// Runs on the session's thread; the figures may be taken from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"

struct OpusDecoder;

namespace quillet::tools::connect {

// The strongest frequency of `mono` (48 kHz) in Hz: a Hann-windowed
// spectrum of its last 8192 samples, refined between bins by a parabola;
// nothing in silence or with too few samples.
[[nodiscard]] std::optional<double> dominant_frequency(std::span<const float> mono);

struct AudioFigures {
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t starts = 0;
  std::uint64_t lost = 0;    // sequence numbers skipped
  std::uint64_t errors = 0;  // packets that didn't decode
  std::optional<double> rms_dbfs;
  double peak = 0;
  std::optional<double> frequency;
};

class AudioListener {
 public:
  AudioListener();
  ~AudioListener();
  AudioListener(const AudioListener&) = delete;
  AudioListener& operator=(const AudioListener&) = delete;

  // One audio media packet (header and Opus packet).
  void hand(ByteView packet);
  // What arrived since the last call.
  [[nodiscard]] AudioFigures take_second();
  [[nodiscard]] AudioFigures totals() const;

 private:
  OpusDecoder* decoder_ = nullptr;
  std::vector<float> pcm_;  // one packet's decoded samples

  mutable std::mutex mutex_;
  AudioFigures second_;    // guarded by mutex_; level fields unset
  AudioFigures total_;     // guarded by mutex_; level fields unset
  double sum_squares_ = 0;  // guarded by mutex_: this second's
  std::uint64_t samples_ = 0;  // guarded by mutex_
  std::vector<float> mono_;  // guarded by mutex_: this second's, for the spectrum
  std::optional<std::uint32_t> last_sequence_;  // guarded by mutex_
};

}  // namespace quillet::tools::connect
