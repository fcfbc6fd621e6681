// A scripted encoder transform: every answer set by the test, every call
// recorded. Source and transform share one Script, which the test keeps.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/app/host/encoder/transform.hpp"

namespace quillet::encoder::testing {

struct FakeScript {
  // The source.
  std::optional<std::string> name = "Fake encoder";
  bool hardware = true;
  PixelLayout layout = PixelLayout::nv12;
  std::optional<base::Error> activate_error;

  // The transform.
  bool asynchronous = false;
  bool has_codec_api = true;
  // Properties refused, by property and value; none refused by default.
  std::function<bool(CodecProperty, std::uint64_t)> refuses = [](CodecProperty, std::uint64_t) { return false; };
  std::optional<base::Error> output_type_error, input_type_error, input_error;
  Bytes sequence_header;
  OutputStreamInfo stream_info;
  // Answers to process_output, in order; once used up, the default answer:
  // after an input not yet answered, a frame of `codec` (an IDR or IRAP unit
  // when a keyframe was forced, else a plain slice), else need-more-input.
  std::deque<base::Result<ProcessedOutput>> outputs;
  proto::Codec codec = proto::Codec::H264;
  // The default frames carry an LTR report made from the last mark and use
  // properties.
  bool reports_ltr = false;
  // Answers to next_event, in order; once used up, none waits.
  std::deque<base::Result<std::optional<TransformEvent>>> events;

  // Records.
  std::vector<std::string> calls;  // "activate", "process_input", "message(begin_streaming)", "shutdown", …
  std::vector<std::pair<CodecProperty, std::uint64_t>> properties;  // accepted ones, in order
  std::vector<OutputType> output_types;
  std::vector<InputType> input_types;
  std::vector<InputSample> samples;  // their pictures point nowhere once the call returned
  std::vector<Bytes> pictures;       // copies of the input pictures

  [[nodiscard]] std::size_t count(std::string_view call) const;
  [[nodiscard]] std::size_t count(CodecProperty property) const;

  // Internal state of the default answers.
  std::size_t unanswered_inputs = 0;
  bool keyframe_next = false;
  std::optional<std::uint64_t> mark_next, use_next;
};

class FakeTransform final : public EncoderTransform, public CodecApi {
 public:
  explicit FakeTransform(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}

  [[nodiscard]] bool asynchronous() const override { return script_->asynchronous; }
  [[nodiscard]] base::Result<void> unlock_async() override;
  void set_low_latency() override;
  [[nodiscard]] CodecApi* codec_api() override { return script_->has_codec_api ? this : nullptr; }
  [[nodiscard]] base::Result<void> set(CodecProperty property, std::uint64_t value) override;
  [[nodiscard]] base::Result<void> set_output_type(const OutputType& type) override;
  [[nodiscard]] base::Result<void> set_input_type(const InputType& type) override;
  [[nodiscard]] base::Result<void> renew_output_type() override;
  [[nodiscard]] Bytes sequence_header() override { return script_->sequence_header; }
  [[nodiscard]] OutputStreamInfo output_stream_info() override { return script_->stream_info; }
  [[nodiscard]] base::Result<void> send_message(TransformMessage message) override;
  [[nodiscard]] base::Result<void> process_input(const InputSample& sample) override;
  [[nodiscard]] base::Result<ProcessedOutput> process_output(std::size_t buffer_size) override;
  [[nodiscard]] base::Result<std::optional<TransformEvent>> next_event() override;
  void shutdown() override;

 private:
  [[nodiscard]] ProcessedOutput default_output();
  std::shared_ptr<FakeScript> script_;
};

class FakeSource final : public TransformSource {
 public:
  explicit FakeSource(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
  [[nodiscard]] std::optional<std::string> friendly_name() const override { return script_->name; }
  [[nodiscard]] bool hardware() const override { return script_->hardware; }
  [[nodiscard]] PixelLayout input_layout() const override { return script_->layout; }
  [[nodiscard]] base::Result<std::unique_ptr<EncoderTransform>> activate() override;
  void shutdown_object() override { script_->calls.emplace_back("shutdown_object"); }

 private:
  std::shared_ptr<FakeScript> script_;
};

}  // namespace quillet::encoder::testing
