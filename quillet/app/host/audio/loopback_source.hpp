// What the sound capture needs of the system: a stream of what the default
// output device plays, drained a fragment at a time, and the id of the
// current default device so that a change of device is noticed. The
// operating-system layer provides the process's one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"

namespace quillet::audio {

// The rate the encoder takes, and the one the stream is asked for.
inline constexpr std::uint32_t kRate = 48000;

enum class SampleFormat : std::uint8_t { F32, I16, I24, I32 };

[[nodiscard]] constexpr std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "F32";
    case SampleFormat::I16: return "I16";
    case SampleFormat::I24: return "I24";
    case SampleFormat::I32: return "I32";
  }
  return "?";
}

// Interleaved frames as the stream delivers them.
struct StreamFormat {
  std::uint16_t channels = 2;
  std::uint32_t block_align = 8;  // bytes per frame
  std::uint32_t rate = 48000;
  SampleFormat sample = SampleFormat::F32;
};

// One piece of captured sound. Valid until the stream's next call.
struct Fragment {
  ByteView data;            // frames × block_align bytes; empty when silent
  std::size_t frames = 0;
  bool silent = false;      // the frames are zeros (a hole in the stream)
  // When its first frame was played, when the system knows.
  std::optional<base::TimePoint> instant;
};

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The default output device's id when the stream was opened.
  [[nodiscard]] virtual const std::string& device_id() const = 0;
  [[nodiscard]] virtual StreamFormat format() const = 0;
  // The next fragment, nothing when none is waiting; an error means the
  // stream broke and must be opened again. Never waits.
  [[nodiscard]] virtual base::Result<std::optional<Fragment>> next() = 0;
  // The current default output device's id.
  [[nodiscard]] virtual base::Result<std::string> default_device_id() = 0;
  // Waits until at least `frames` frames (of the stream's own format) may be
  // waiting, or `limit` has passed; a broken stream ends the wait too, for
  // `next` to report. False when the stream can't wait so: the caller then
  // pauses a fixed time.
  [[nodiscard]] virtual bool wait_for_frames(std::size_t /*frames*/, base::Duration /*limit*/) { return false; }
};

class LoopbackSource {
 public:
  virtual ~LoopbackSource() = default;
  // A stream of the current default output device.
  [[nodiscard]] virtual base::Result<std::unique_ptr<CaptureStream>> open() = 0;
};

// The sound server's monitor of its default output.
[[nodiscard]] LoopbackSource& system_loopback_source();

}  // namespace quillet::audio
