// Captured frames in whatever form the device gives them, turned into the
// encoder's 48 kHz interleaved stereo floats: channels mixed down, integer
// samples scaled, other rates resampled by linear interpolation.
#pragma once

#include <array>
#include <vector>

#include "quillet/app/host/audio/loopback_source.hpp"

namespace quillet::audio {

class Converter {
 public:
  explicit Converter(StreamFormat format);

  // Appends `frames` frames of `data` (zeros when `silent`) to `out`.
  void append(ByteView data, std::size_t frames, bool silent, std::vector<float>& out);

 private:
  [[nodiscard]] float sample(const std::uint8_t* p) const;
  [[nodiscard]] std::array<float, 2> mix(const std::uint8_t* frame) const;

  StreamFormat format_;
  std::uint32_t sample_bytes_;
  bool unchanged_;  // F32 stereo at 48 kHz: copied as it is
  double step_;     // source frames per output frame
  double position_ = 1.0;
  std::array<float, 2> last_{0.0F, 0.0F};
  std::vector<float> mixed_;  // one fragment's frames at the source rate
};

}  // namespace quillet::audio
