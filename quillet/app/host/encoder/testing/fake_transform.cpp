/*
 * Plays an encoder transform from a script shared with the test. FakeSource::activate() hands the
 * script to a FakeTransform, which logs its calls and the values it accepts there, and takes its
 * errors, events and outputs from there. Scripted outputs go first; once they run out,
 * process_output() makes one tiny coded frame for each input still unanswered, shaped by the
 * keyframe, mark and use settings made before it.
 */
#include "quillet/app/host/encoder/testing/fake_transform.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillet::encoder::testing {
namespace {

std::string_view message_name(TransformMessage m) {
  switch (m) {
    case TransformMessage::command_flush: return "command_flush";
    case TransformMessage::begin_streaming: return "begin_streaming";
    case TransformMessage::start_of_stream: return "start_of_stream";
    case TransformMessage::end_of_stream: return "end_of_stream";
    case TransformMessage::end_streaming: return "end_streaming";
  }
  // Reached for a value outside the enumeration; with no default case, the compiler can warn about
  // an enumerator left out above.
  return "?";
}

}  // namespace

std::size_t FakeScript::count(std::string_view call) const { return std::ranges::count(calls, call); }

// Counts accepted settings: set() returns before recording one that the script refuses.
std::size_t FakeScript::count(CodecProperty property) const {
  return std::ranges::count_if(properties, [&](const auto& p) { return p.first == property; });
}

base::Result<void> FakeTransform::unlock_async() {
  script_->calls.emplace_back("unlock_async");
  return {};
}

void FakeTransform::set_low_latency() { script_->calls.emplace_back("set_low_latency"); }

base::Result<void> FakeTransform::set(CodecProperty property, std::uint64_t value) {
  if (script_->refuses(property, value)) return base::fail("{} refused", property_name(property));
  script_->properties.emplace_back(property, value);
  // These three wait in the script until default_output() takes them, so they shape one output. If
  // one is set twice before that, the later value wins.
  if (property == CodecProperty::force_keyframe) script_->keyframe_next = true;
  if (property == CodecProperty::mark_ltr_frame) script_->mark_next = value;
  if (property == CodecProperty::use_ltr_frame) script_->use_next = value;
  return {};
}

base::Result<void> FakeTransform::set_output_type(const OutputType& type) {
  // Logged before the error check, so calls counts attempts while output_types holds what was
  // accepted.
  script_->calls.emplace_back("set_output_type");
  if (script_->output_type_error) return base::fail(*script_->output_type_error);
  script_->output_types.push_back(type);
  return {};
}

base::Result<void> FakeTransform::set_input_type(const InputType& type) {
  script_->calls.emplace_back("set_input_type");
  if (script_->input_type_error) return base::fail(*script_->input_type_error);
  script_->input_types.push_back(type);
  return {};
}

base::Result<void> FakeTransform::renew_output_type() {
  script_->calls.emplace_back("renew_output_type");
  return {};
}

base::Result<void> FakeTransform::send_message(TransformMessage message) {
  script_->calls.push_back(fmt::format("message({})", message_name(message)));
  return {};
}

base::Result<void> FakeTransform::process_input(const InputSample& sample) {
  script_->calls.emplace_back("process_input");
  if (script_->input_error) return base::fail(*script_->input_error);
  script_->samples.push_back(sample);
  // Keeps the picture's bytes too, so a test can still compare them after the caller reuses its
  // buffer.
  script_->pictures.emplace_back(sample.picture.begin(), sample.picture.end());
  ++script_->unanswered_inputs;
  return {};
}

ProcessedOutput FakeTransform::default_output() {
  FakeScript& s = *script_;
  // Each input is answered once: after two inputs, three calls give a sample, a sample and
  // need_more_input.
  if (s.unanswered_inputs == 0) return {.status = OutputStatus::need_more_input};
  --s.unanswered_inputs;
  const bool key = std::exchange(s.keyframe_next, false);
  OutputSample out{.clean_point = key};
  if (s.codec == proto::Codec::H265) {
    // In H.265 the NAL unit type starts at bit 1 of the header, hence the shifts; 19 is an IDR
    // slice and 1 an ordinary one.
    out.data = key ? Bytes{0, 0, 0, 1, 19 << 1, 1, 0xAA} : Bytes{0, 0, 0, 1, 1 << 1, 1, 0xBB};
  } else if (s.codec == proto::Codec::AV1) {
    out.data = Bytes{0x12, 0, 0x32, 1, key ? std::uint8_t{0x10} : std::uint8_t{0x30}};
  } else {
    out.data = key ? Bytes{0, 0, 0, 1, 0x65, 0xAA} : Bytes{0, 0, 0, 1, 0x41, 0xBB};
  }
  // Cleared even when they aren't reported, so that they don't carry over to a later output.
  const auto mark = std::exchange(s.mark_next, std::nullopt);
  const auto use = std::exchange(s.use_next, std::nullopt);
  if (s.reports_ltr) {
    // The mark goes into the low half, or 0xFFFF if there is none, and the use into the high half:
    // no mark with a use of 2 gives 0x0002FFFF.
    std::uint32_t low = mark ? static_cast<std::uint32_t>(*mark) : 0xFFFF;
    std::uint32_t high = use ? static_cast<std::uint32_t>(*use & 0xFFFF) : 0;
    out.ltr_info = low | high << 16;
  }
  return {.status = OutputStatus::sample, .sample = std::move(out)};
}

base::Result<ProcessedOutput> FakeTransform::process_output(std::size_t buffer_size) {
  script_->calls.push_back(buffer_size == 0 ? "process_output" : fmt::format("process_output({})", buffer_size));
  if (!script_->outputs.empty()) {
    auto answer = std::move(script_->outputs.front());
    script_->outputs.pop_front();
    // A scripted sample also settles one input, or default_output() would answer it a second time.
    // Errors and other statuses leave the count alone.
    if (answer && answer->status == OutputStatus::sample && script_->unanswered_inputs > 0) {
      --script_->unanswered_inputs;
    }
    return answer;
  }
  return default_output();
}

base::Result<std::optional<TransformEvent>> FakeTransform::next_event() {
  if (script_->events.empty()) return std::nullopt;
  const auto front = script_->events.front();
  // Removed even when it is an error, so the next call moves on to the following event.
  script_->events.pop_front();
  if (!front) return base::fail(front.error());
  return *front;
}

void FakeTransform::shutdown() { script_->calls.emplace_back("shutdown"); }

base::Result<std::unique_ptr<EncoderTransform>> FakeSource::activate() {
  script_->calls.emplace_back("activate");
  if (script_->activate_error) return base::fail(*script_->activate_error);
  // Each activation makes a new transform on the same script.
  return std::make_unique<FakeTransform>(script_);
}

}  // namespace quillet::encoder::testing
