// The host's Opus encoder behind two calls, creating and encoding, so that
// tests can make either fail.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::audio {

inline constexpr std::size_t kFrameSamples = 1920;  // 20 ms: 960 stereo frames
inline constexpr std::size_t kMaxPacket = 939;      // the largest packet asked for

class FrameEncoder {
 public:
  virtual ~FrameEncoder() = default;
  // Encodes one frame of kFrameSamples interleaved stereo samples; the
  // packet's length.
  [[nodiscard]] virtual base::Result<std::size_t> encode(std::span<const float> frame,
                                                         std::span<std::uint8_t> packet) = 0;
  // How far the encoder's output lags its input.
  [[nodiscard]] virtual base::Duration lookahead() const = 0;
};

using EncoderFactory = std::function<base::Result<std::unique_ptr<FrameEncoder>>()>;

// 48 kHz stereo, general audio, 96 kbit/s, complexity 8.
[[nodiscard]] base::Result<std::unique_ptr<FrameEncoder>> create_opus_encoder();

}  // namespace quillet::audio
