// The shape of an encoder transform: a source (the activation object) that
// makes the transform, and the transform, driven by attributes, an optional
// codec API, media types, messages, input samples and output pulls, with
// events for the asynchronous kind. libavcodec's encoders stand behind it on
// this system (libav_transform.hpp); tests script it (testing/fake_transform.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::encoder {

// How an input picture's bytes are laid out: Y, then interleaved U/V pairs
// (NV12), or Y, U and V planes (I420). Chroma is ceil(w / 2) × ceil(h / 2).
enum class PixelLayout : std::uint8_t { nv12, i420 };

[[nodiscard]] std::string_view layout_name(PixelLayout layout);

// Properties set through the codec API, in the order set-up applies them.
enum class CodecProperty : std::uint8_t {
  low_latency,
  rate_control_mode,
  mean_bitrate,
  max_bitrate,
  b_picture_count,
  gop_size,
  quality_vs_speed,
  ltr_buffer_control,
  cabac,
  force_keyframe,
  use_ltr_frame,
  mark_ltr_frame,
};

[[nodiscard]] std::string_view property_name(CodecProperty property);

inline constexpr std::uint64_t kRateControlCbr = 0;
inline constexpr std::uint64_t kRateControlLowDelayVbr = 4;
// Trust mode 1, two long-term frames.
inline constexpr std::uint64_t kLtrBufferControl = 0x10002;

class CodecApi {
 public:
  virtual ~CodecApi() = default;
  // An error when the transform refuses the property or its value.
  [[nodiscard]] virtual base::Result<void> set(CodecProperty property, std::uint64_t value) = 0;
};

struct OutputType {
  proto::Codec codec = proto::Codec::H264;
  std::uint32_t width = 0, height = 0;
  std::uint8_t fps = 0;
  std::uint32_t bps = 0;                // mean bitrate
  std::optional<std::uint32_t> profile;  // 100 (H.264 High), 1 (HEVC Main); none for AV1
  friend bool operator==(const OutputType&, const OutputType&) = default;
};

struct InputType {
  PixelLayout layout = PixelLayout::nv12;
  std::uint32_t width = 0, height = 0;
  std::uint8_t fps = 0;
  std::uint32_t stride = 0;  // of the luma rows
  friend bool operator==(const InputType&, const InputType&) = default;
};

enum class TransformMessage : std::uint8_t {
  command_flush,
  begin_streaming,
  start_of_stream,
  end_of_stream,
  end_streaming,
};

struct OutputStreamInfo {
  bool provides_samples = true;  // the transform allocates its own output
  std::size_t size = 0;          // advised size of an output buffer
};

// One input picture, with its times in units of 100 ns.
struct InputSample {
  ByteView picture;
  std::int64_t time = 0;
  std::int64_t duration = 0;
};

struct OutputSample {
  Bytes data;
  bool clean_point = false;                  // decodable alone, as the transform says
  std::optional<std::uint32_t> ltr_info;     // low 16 bits: slot marked (0xFFFF none); high: slots used
};

enum class OutputStatus : std::uint8_t {
  sample,           // `sample` holds a coded frame
  no_sample,        // success, nothing written
  need_more_input,  // nothing until more pictures come
  stream_change,    // the output type must be set again
};

struct ProcessedOutput {
  OutputStatus status = OutputStatus::no_sample;
  OutputSample sample;
};

enum class TransformEventKind : std::uint8_t { need_input, have_output, other };

struct TransformEvent {
  TransformEventKind kind = TransformEventKind::other;
  base::Result<void> status;  // an event may carry a failure
};

class EncoderTransform {
 public:
  virtual ~EncoderTransform() = default;

  // Attributes.
  [[nodiscard]] virtual bool asynchronous() const = 0;
  [[nodiscard]] virtual base::Result<void> unlock_async() = 0;
  virtual void set_low_latency() = 0;
  // None when the transform has no codec API.
  [[nodiscard]] virtual CodecApi* codec_api() = 0;

  [[nodiscard]] virtual base::Result<void> set_output_type(const OutputType& type) = 0;
  [[nodiscard]] virtual base::Result<void> set_input_type(const InputType& type) = 0;
  // After a stream change: the first output type the transform offers, set.
  [[nodiscard]] virtual base::Result<void> renew_output_type() = 0;
  // The current output type's sequence header; empty when it has none.
  [[nodiscard]] virtual Bytes sequence_header() = 0;
  [[nodiscard]] virtual OutputStreamInfo output_stream_info() = 0;
  [[nodiscard]] virtual base::Result<void> send_message(TransformMessage message) = 0;

  [[nodiscard]] virtual base::Result<void> process_input(const InputSample& sample) = 0;
  // `buffer_size`: the room of the sample given when the transform doesn't
  // provide its own, else 0.
  [[nodiscard]] virtual base::Result<ProcessedOutput> process_output(std::size_t buffer_size) = 0;
  // Asynchronous transforms: the next waiting event, none when none waits.
  [[nodiscard]] virtual base::Result<std::optional<TransformEvent>> next_event() = 0;
  virtual void shutdown() = 0;
};

// The activation object: names the transform and makes it.
class TransformSource {
 public:
  virtual ~TransformSource() = default;
  [[nodiscard]] virtual std::optional<std::string> friendly_name() const = 0;
  [[nodiscard]] virtual bool hardware() const = 0;
  [[nodiscard]] virtual PixelLayout input_layout() const = 0;
  [[nodiscard]] virtual base::Result<std::unique_ptr<EncoderTransform>> activate() = 0;
  // Releases what activation made; called once a transform is done with or failed.
  virtual void shutdown_object() = 0;
};

using TransformSources = std::vector<std::unique_ptr<TransformSource>>;

}  // namespace quillet::encoder
