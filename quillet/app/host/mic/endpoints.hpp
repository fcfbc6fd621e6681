// The virtual microphone's two sides as the sound system shows them: a
// speaker side the host writes into and a microphone side that programs
// record from. Formats travel as wave-format bytes, so the rule that picks
// the stream's mode reads every platform's devices alike.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"

namespace quillet::mic {

// One channel value's encoding.
enum class Sample : std::uint8_t { F32, I16, I24, I32 };
[[nodiscard]] std::string_view sample_name(Sample s);
[[nodiscard]] std::size_t sample_bytes(Sample s);

struct Format {
  Sample sample = Sample::F32;
  unsigned block_align = 4;  // bytes per frame, all channels
  std::uint32_t rate = 48000;
  unsigned channels = 1;
  friend bool operator==(const Format&, const Format&) = default;
};

// The format a wave-format record describes (a plain one, or an extensible
// one whose sub-format's first two bytes give the tag).
[[nodiscard]] base::Result<Format> parse_wave_format(ByteView bytes);

// A wave-format record: plain, or extensible when `valid_bits` is given.
[[nodiscard]] Bytes wave_format_bytes(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                                      std::uint16_t bits, std::optional<std::uint16_t> valid_bits = std::nullopt);
inline constexpr std::uint16_t kTagPcm = 1;
inline constexpr std::uint16_t kTagFloat = 3;

// Shared mode (the sound system converts) when both sides agree on sample,
// channels and rate; the block align doesn't count.
[[nodiscard]] bool shared_mode(const Format& speaker, const Format& microphone);

// What a successful look-up found.
struct VirtualMicEndpoints {
  Bytes speaker_format;
  Bytes microphone_format;
  std::string speaker;  // the speaker side's device name
};

// An open stream into the speaker side, written by the microphone thread.
class RenderStream {
 public:
  struct Padding {
    std::uint32_t queued = 0;  // frames written and not yet played
    std::uint32_t buffer = 0;  // the buffer's size in frames
  };
  using Fill = std::function<void(std::span<std::uint8_t>)>;

  virtual ~RenderStream() = default;
  [[nodiscard]] virtual Format format() const = 0;
  [[nodiscard]] virtual base::Result<Padding> padding() = 0;
  // Calls `fill` once with room for `frames` frames, then queues them all.
  [[nodiscard]] virtual base::Result<void> write(std::uint32_t frames, const Fill& fill) = 0;
};

// The sound system's side of the virtual microphone.
class VirtualMicDevices {
 public:
  virtual ~VirtualMicDevices() = default;
  // Both sides, or none when either is missing.
  [[nodiscard]] virtual base::Result<std::optional<VirtualMicEndpoints>> find() = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<RenderStream>> open(const VirtualMicEndpoints& endpoints) = 0;
  // Whether the devices can be set up here: an error text when they can't.
  [[nodiscard]] virtual std::optional<std::string> setup_unavailable() = 0;
  // Makes both sides.
  [[nodiscard]] virtual base::Result<void> set_up() = 0;
};

}  // namespace quillet::mic

template <>
struct fmt::formatter<quillet::mic::Format> : fmt::formatter<std::string_view> {
  auto format(const quillet::mic::Format& f, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "Format {{ sample: {}, block_align: {}, rate: {}, channels: {} }}",
                          quillet::mic::sample_name(f.sample), f.block_align, f.rate, f.channels);
  }
};
