/*
 * Drives an encoder transform from BGRA pictures in memory to coded frames. Set-up tries the
 * sources in turn: it activates one, configures it, sets the output type and then the input type,
 * and accepts it after test encodes succeed. Each frame is then converted into one reused buffer,
 * stamped with a rising time and submitted with the reference instructions waiting for it. Output
 * is pulled directly from a synchronous transform, while an asynchronous one is paced by counters
 * of its events that live on between frames. Every coded frame passes through finish_frame, which
 * settles the keyframe flag and adds missing parameter sets.
 */
#include "quillet/app/host/encoder/transform_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/base/log.hpp"

namespace quillet::encoder {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet::encoder"};

constexpr std::uint32_t kMaxBps = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint8_t kLtrTestSlot = 1;
constexpr int kDrainRounds = 3;

// NV12 and I420 need the same room, as interleaving doesn't change the chroma byte count. With
// chroma rounded up, 5 × 3 pixels take 15 + 2 × 3 × 2 = 27 bytes.
std::size_t picture_size(std::uint32_t w, std::uint32_t h) {
  return std::size_t{w} * h + 2 * std::size_t{chroma_size(w)} * chroma_size(h);
}

// Each start code's NAL unit type.
template <class F>
void for_each_unit(proto::Codec codec, ByteView s, F&& f) {
  // The callback returns true to stop the scan. The type sits in different header bits per codec:
  // H.265's 0x42 gives (0x42 >> 1) & 0x3f = 33, H.264's 0x67 gives 0x67 & 0x1f = 7. The bound
  // keeps the header byte after a start code readable.
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      const std::uint8_t head = s[i + 3];
      if (f(codec == proto::Codec::H265 ? (head >> 1) & 0x3f : head & 0x1f)) return;
      i += 3;
    }
  }
}

// Takes the low half of the report: 0x00020001 gives slot 1, while 0x0002FFFF gives none. The high
// half, the slots used, is read in finish_frame.
std::optional<std::uint8_t> marked_slot(std::uint32_t info) {
  const std::uint32_t low = info & 0xFFFF;
  if (low == 0xFFFF) return std::nullopt;
  return static_cast<std::uint8_t>(low & 0xFF);
}

std::string report_text(const std::optional<link::flow::LtrReport>& r) {
  if (!r) return "None";
  return r->marked ? fmt::format("Some(LtrReport {{ marked: Some({}), used: {} }})", *r->marked, r->used)
                   : fmt::format("Some(LtrReport {{ marked: None, used: {} }})", r->used);
}

// The codec API settings of set-up; each result ignored but the ones that
// decide what the encoder can do.
std::uint8_t configure_codec_api(CodecApi& api, proto::Codec codec, const std::string& name, std::uint32_t bps,
                                 std::uint8_t fps) {
  (void)api.set(CodecProperty::low_latency, 1);
  // Low-delay VBR is preferred, and CBR is asked for when the transform refuses it. A refusal of
  // both doesn't fail set-up.
  if (!api.set(CodecProperty::rate_control_mode, kRateControlLowDelayVbr)) {
    (void)api.set(CodecProperty::rate_control_mode, kRateControlCbr);
  }
  (void)api.set(CodecProperty::mean_bitrate, bps);
  (void)api.set(CodecProperty::max_bitrate, std::min<std::uint64_t>(std::uint64_t{bps} * 3, kMaxBps) / 2);
  (void)api.set(CodecProperty::b_picture_count, 0);
  (void)api.set(CodecProperty::gop_size, std::uint64_t{fps} * 600);
  (void)api.set(CodecProperty::quality_vs_speed, 60);
  // Stays 0 unless the codec qualifies and the transform accepts the buffer control. A result of 2
  // makes set-up run long_term_test, so acceptance alone isn't taken as proof.
  std::uint8_t slots = 0;
  const bool ltr = codec == proto::Codec::H264 ||
                   (codec == proto::Codec::AV1 && name.find("NVIDIA") != std::string::npos);
  if (ltr && api.set(CodecProperty::ltr_buffer_control, kLtrBufferControl)) slots = 2;
  if (codec == proto::Codec::H264) (void)api.set(CodecProperty::cabac, 1);
  return slots;
}

// Marks slot 1, then predicts from it; the encoder keeps its slots only when
// both frames report what was asked.
base::Result<void> long_term_test(TransformEncoder& enc, ByteView zero) {
  // Mark instructions fill the low 16 bits and use instructions the high 16, so the two requests
  // are 0x00000101 and 0x01010000. Each is set just before its frame because submit_input consumes
  // it.
  enc.set_reference_control(ReferenceControl::from_bits(1u | std::uint32_t{kLtrTestSlot} << 8));
  auto marked = QUILLET_TRY(enc.encode_frame(zero, false), "test encode failed");
  enc.set_reference_control(ReferenceControl::from_bits(1u << 16 | std::uint32_t{kLtrTestSlot} << 24));
  auto used = QUILLET_TRY(enc.encode_frame(zero, false), "test encode failed");
  const auto marked_report = marked ? marked->ltr : std::nullopt;
  const auto used_report = used ? used->ltr : std::nullopt;
  // The marked slot is reported as a number but the used slots as a bit mask, so using slot 1 must
  // read 1 << 1 = 2 exactly.
  const bool ok = marked_report && marked_report->marked == kLtrTestSlot && used_report &&
                  used_report->used == (1u << kLtrTestSlot);
  if (!ok) {
    QLOG_INFO_F(kLog,
                (log::Fields{log::field("encoder", enc.info().name), log::field("marked", report_text(marked_report)),
                             log::field("used", report_text(used_report))}),
                "the encoder doesn't follow long-term reference frame controls, not using them");
    // Ignoring the controls costs the encoder its slots, not its life: set-up still succeeds. A
    // failed encode above, by contrast, rejects the source.
    enc.drop_ltr_slots();
  }
  return {};
}

// The rest of one source's set-up; the source is shut down by the caller on failure.
base::Result<std::unique_ptr<TransformEncoder>> set_up_transform(std::unique_ptr<TransformSource>& source,
                                                                 const std::string& name, proto::Codec codec,
                                                                 std::uint32_t width, std::uint32_t height,
                                                                 std::uint8_t fps, std::uint32_t kbps,
                                                                 base::Clock& clock) {
  const std::uint32_t bps = bits_per_second(kbps);
  auto transform = QUILLET_TRY(source->activate(), "ActivateObject");
  if (transform->asynchronous()) QUILLET_TRY(transform->unlock_async(), "ASYNC_UNLOCK");
  transform->set_low_latency();
  std::uint8_t slots = 0;
  if (CodecApi* api = transform->codec_api()) slots = configure_codec_api(*api, codec, name, bps, fps);

  // A frame rate of 0 becomes 1 for the media types. The encoder still receives the original fps
  // and guards its own division in encode_frame.
  const std::uint8_t rate = std::max<std::uint8_t>(fps, 1);
  std::optional<std::uint32_t> profile;
  if (codec == proto::Codec::H264) profile = 100;
  if (codec == proto::Codec::H265) profile = 1;
  QUILLET_TRY(transform->set_output_type({.codec = codec, .width = width, .height = height, .fps = rate,
                                          .bps = bps, .profile = profile}),
              "SetOutputType");
  const PixelLayout layout = source->input_layout();
  QUILLET_TRY(transform->set_input_type({.layout = layout, .width = width, .height = height, .fps = rate,
                                         .stride = width}),
              "SetInputType({})", layout_name(layout));
  Bytes header = transform->sequence_header();
  const OutputStreamInfo stream = transform->output_stream_info();
  for (auto m : {TransformMessage::command_flush, TransformMessage::begin_streaming,
                 TransformMessage::start_of_stream}) {
    (void)transform->send_message(m);
  }

  // The source stays null here because source->hardware() is still needed while the parts are
  // filled in. The output buffer gets at least 1.5 bytes per pixel, even if the transform advises
  // less.
  TransformEncoder::Parts parts{
      .source = nullptr,
      .transform = std::move(transform),
      .info = {.codec = codec, .name = name, .hardware = source->hardware(), .width = width, .height = height},
      .layout = layout,
      .sequence_header = std::move(header),
      .provides_samples = stream.provides_samples,
      .output_buffer_size = std::max(stream.size, std::size_t{width} * height * 3 / 2),
      .kbps = kbps,
      .fps = fps,
      .ltr_slots = slots,
  };
  // The encoder owns the source from here: dropping it shuts both down.
  parts.source = std::move(source);
  // From this point a failed test encode destroys the encoder, whose destructor shuts down the
  // source. The caller's pointer is null by then, so shutdown_object isn't called a second time.
  auto encoder = std::make_unique<TransformEncoder>(std::move(parts), clock);
  const Bytes zero(std::size_t{width} * height * 4, 0);
  auto test = encoder->encode_frame(zero, true);
  // Only an error rejects the source. A test encode that succeeds without giving a frame yet is
  // accepted.
  if (!test) return base::fail(std::move(test).error().context("test encode failed"));
  if (encoder->ltr_slots() == 2) QUILLET_TRY(long_term_test(*encoder, zero));
  return encoder;
}

}  // namespace

std::string_view layout_name(PixelLayout layout) { return layout == PixelLayout::nv12 ? "NV12" : "I420"; }

std::string_view property_name(CodecProperty property) {
  switch (property) {
    case CodecProperty::low_latency: return "low latency";
    case CodecProperty::rate_control_mode: return "rate control mode";
    case CodecProperty::mean_bitrate: return "mean bitrate";
    case CodecProperty::max_bitrate: return "maximum bitrate";
    case CodecProperty::b_picture_count: return "B-picture count";
    case CodecProperty::gop_size: return "GOP size";
    case CodecProperty::quality_vs_speed: return "quality versus speed";
    case CodecProperty::ltr_buffer_control: return "long-term reference buffer control";
    case CodecProperty::cabac: return "CABAC";
    case CodecProperty::force_keyframe: return "force keyframe";
    case CodecProperty::use_ltr_frame: return "use long-term reference frame";
    case CodecProperty::mark_ltr_frame: return "mark long-term reference frame";
  }
  return "?";
}

// Saturates instead of wrapping: 4,294,967 kbps still multiplies to 4,294,967,000, while 4,294,968
// kbps gives the 32-bit maximum.
std::uint32_t bits_per_second(std::uint32_t kbps) {
  return kbps > kMaxBps / 1000 ? kMaxBps : kbps * 1000;
}

bool has_keyframe_unit(proto::Codec codec, ByteView data) {
  bool found = false;
  for_each_unit(codec, data, [&](int type) {
    // H.265 types 16 to 21 are the random access pictures, and H.264 type 5 is an IDR slice. The
    // scan stops at the first match, so a later unit can't overwrite the result.
    found = codec == proto::Codec::H265 ? type >= 16 && type <= 21 : type == 5;
    return found;
  });
  return found;
}

bool has_sequence_parameter_set(proto::Codec codec, ByteView data) {
  bool found = false;
  for_each_unit(codec, data, [&](int type) {
    // Type 33 is the sequence parameter set in H.265, type 7 in H.264.
    found = type == (codec == proto::Codec::H265 ? 33 : 7);
    return found;
  });
  return found;
}

// Members initialise in declaration order, so transform_ must be declared before codec_api_, and
// info_ before picture_. codec_api_ is a plain pointer obtained from the transform and is used
// only while transform_ lives.
TransformEncoder::TransformEncoder(Parts parts, base::Clock& clock)
    : source_(std::move(parts.source)),
      transform_(std::move(parts.transform)),
      codec_api_(transform_->codec_api()),
      info_(std::move(parts.info)),
      layout_(parts.layout),
      sequence_header_(std::move(parts.sequence_header)),
      provides_samples_(parts.provides_samples),
      output_buffer_size_(parts.output_buffer_size),
      kbps_(parts.kbps),
      fps_(parts.fps),
      ltr_slots_(parts.ltr_slots),
      clock_(clock),
      created_(clock.now()),
      picture_(picture_size(info_.width, info_.height)) {}

TransformEncoder::~TransformEncoder() {
  (void)transform_->send_message(TransformMessage::end_of_stream);
  (void)transform_->send_message(TransformMessage::end_streaming);
  // The transform is shut down and destroyed before its source releases what activation made. Both
  // stream-ending messages are sent first, and their results are dropped because a destructor
  // can't report them.
  transform_->shutdown();
  transform_.reset();
  if (source_) source_->shutdown_object();
}

void TransformEncoder::set_bitrate(std::uint32_t kbps) {
  if (kbps == kbps_) return;  // the pipeline calls this before every frame
  kbps_ = kbps;
  if (codec_api_ == nullptr) return;
  // The maximum is one and a half times the mean: 8,000 kbps gives a mean of 8,000,000 and a
  // maximum of 12,000,000. Tripling in 64 bits keeps the product from wrapping.
  const std::uint32_t bps = bits_per_second(kbps);
  (void)codec_api_->set(CodecProperty::mean_bitrate, bps);
  (void)codec_api_->set(CodecProperty::max_bitrate, std::min<std::uint64_t>(std::uint64_t{bps} * 3, kMaxBps) / 2);
}

EncodeResult TransformEncoder::encode_texture(const capture::GpuTexture&, bool) {
  return base::fail("this encoder takes frames in memory");
}

EncodeResult TransformEncoder::encode_frame(ByteView bgra, bool force_keyframe) {
  const std::uint32_t w = info_.width, h = info_.height;
  const std::size_t luma = std::size_t{w} * h;
  std::span<std::uint8_t> all(picture_);
  if (layout_ == PixelLayout::nv12) {
    QUILLET_TRY(bgra_to_nv12(bgra, w, h, all.first(luma), all.subspan(luma)), "invalid source image");
  } else {
    // Splits the buffer into Y, U and V in that order. A 4 × 2 picture has U at byte 8 and V at
    // byte 10, with 2 bytes each.
    const std::size_t chroma = std::size_t{chroma_size(w)} * chroma_size(h);
    QUILLET_TRY(bgra_to_i420(bgra, w, h, all.first(luma), all.subspan(luma, chroma), all.subspan(luma + chroma)),
                "invalid source image");
  }
  // In 100 ns units from creation, always later than the last.
  auto time = std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>>(
                  clock_.now() - created_)
                  .count();
  // Two frames within the same 100 ns tick would share a time, so the second moves one unit past
  // the first.
  time = std::max(time, last_time_ + 1);
  last_time_ = time;
  // At 60 fps the duration is 166,666 units. The sample only views picture_, which the next frame
  // overwrites.
  const InputSample sample{.picture = picture_, .time = time, .duration = 10'000'000 / std::max<std::int64_t>(fps_, 1)};
  return submit_input(sample, force_keyframe);
}

EncodeResult TransformEncoder::submit_input(const InputSample& sample, bool force_keyframe) {
  // Taking the instructions out first ties them to this frame alone, even if it is a forced
  // keyframe, the encoder has no slots or a later step fails.
  const ReferenceControl control = std::exchange(pending_, ReferenceControl{});
  if (codec_api_ != nullptr) {
    if (force_keyframe) {
      // A keyframe stands alone: this frame's long-term instructions go.
      (void)codec_api_->set(CodecProperty::force_keyframe, 1);
    } else if (ltr_slots_ > 0) {
      // Using takes a bit mask and marking a slot number: slot 1 is sent as 0x10002 to use and as
      // 1 to mark. A refusal fails the frame before any input is submitted, unlike a refused
      // keyframe request.
      if (control.use()) {
        QUILLET_TRY(codec_api_->set(CodecProperty::use_ltr_frame, 0x10000u | (1u << control.use_slot())),
                    "CODECAPI_AVEncVideoUseLTRFrame");
      }
      if (control.mark()) {
        QUILLET_TRY(codec_api_->set(CodecProperty::mark_ltr_frame, control.mark_slot()),
                    "CODECAPI_AVEncVideoMarkLTRFrame");
      }
    }
  }
  if (transform_->asynchronous()) return submit_async(sample);
  QUILLET_TRY(transform_->process_input(sample), "ProcessInput");
  return drain_output();
}

EncodeResult TransformEncoder::submit_async(const InputSample& sample) {
  // One deadline covers both the wait for input and the wait for output.
  const base::TimePoint deadline = clock_.now() + kAsyncFrameBudget;
  for (;;) {
    // Events may come in another order than this loop wants them, so wait_event counts them. A
    // have_output that arrives here stays in output_ready_ for the inner loop, and a spare
    // need_input serves the next frame.
    if (input_wanted_ == 0) {
      QUILLET_TRY(wait_event(deadline));
      continue;
    }
    QUILLET_TRY(transform_->process_input(sample), "ProcessInput");
    --input_wanted_;
    for (;;) {
      if (output_ready_ == 0) {
        QUILLET_TRY(wait_event(deadline));
        continue;
      }
      --output_ready_;
      auto out = QUILLET_TRY(drain_output());
      // An empty drain, such as after a stream change, used up its event without giving a frame,
      // so the loop waits for the next have_output.
      if (out) return out;
    }
  }
}

base::Result<void> TransformEncoder::wait_event(base::TimePoint deadline) {
  auto polled = transform_->next_event();
  if (!polled) return base::fail(std::move(polled).error().context("GetEvent"));
  // Handles at most one event per call, and the callers loop until their counter rises. The
  // deadline is checked only when no event waits, so events already queued are still taken after
  // it has passed.
  if (!*polled) {
    if (clock_.now() > deadline) return base::fail("the hardware encoder didn't respond in time");
    clock_.sleep_thread_for(kEventPollStep);
    return {};
  }
  TransformEvent& event = **polled;
  switch (event.kind) {
    case TransformEventKind::have_output: ++output_ready_; break;
    case TransformEventKind::need_input: ++input_wanted_; break;
    case TransformEventKind::other:
      if (!event.status) {
        return base::fail(std::move(event.status).error().context("the hardware encoder reported an error"));
      }
      break;
  }
  return {};
}

EncodeResult TransformEncoder::drain_output() {
  // A synchronous transform is asked again after each stream change. The bound ends this with an
  // error after three changes in a row instead of looping forever.
  for (int round = 0; round < kDrainRounds; ++round) {
    auto processed = transform_->process_output(provides_samples_ ? 0 : output_buffer_size_);
    if (!processed) return base::fail(std::move(processed).error().context("ProcessOutput"));
    switch (processed->status) {
      case OutputStatus::sample: return finish_frame(std::move(processed->sample));
      case OutputStatus::no_sample:
      case OutputStatus::need_more_input: return std::nullopt;
      case OutputStatus::stream_change:
        QUILLET_TRY(transform_->renew_output_type(), "SetOutputType");
        // The renewed type may carry other parameter sets, and finish_frame must not put the old
        // ones in front of new keyframes.
        sequence_header_ = transform_->sequence_header();
        // An asynchronous transform's next event drives it on.
        if (transform_->asynchronous()) return std::nullopt;
        break;
    }
  }
  return base::fail("the hardware encoder keeps changing its output format");
}

EncodedFrame TransformEncoder::finish_frame(OutputSample sample) const {
  EncodedFrame frame{.data = std::move(sample.data), .keyframe = sample.clean_point};
  if (sample.ltr_info) {
    frame.ltr = link::flow::LtrReport{.marked = marked_slot(*sample.ltr_info),
                                      .used = static_cast<std::uint16_t>(*sample.ltr_info >> 16)};
  }
  const proto::Codec codec = info_.codec;
  if (codec == proto::Codec::AV1) return frame;  // the flag alone tells
  // The transform may leave the clean-point flag unset on a keyframe, so the units themselves are
  // searched. AV1 has left already, as its data has no start codes to search for.
  if (!frame.keyframe) frame.keyframe = has_keyframe_unit(codec, frame.data);
  // A decoder joining at this keyframe needs the parameter sets in front.
  if (frame.keyframe && !sequence_header_.empty() && !has_sequence_parameter_set(codec, frame.data)) {
    frame.data.insert(frame.data.begin(), sequence_header_.begin(), sequence_header_.end());
  }
  return frame;
}

base::Result<std::unique_ptr<TransformEncoder>> create_hardware_transform(
    TransformSources sources, proto::Codec codec, std::uint32_t width, std::uint32_t height, std::uint8_t fps,
    std::uint32_t kbps, const capture::GpuTexture* gpu, base::Clock& clock) {
  // With no sources the loop below would leave failure empty, and the last line dereferences it.
  if (sources.empty()) return base::fail("no hardware encoder available");
  std::optional<base::Error> failure;
  for (auto& source : sources) {
    const std::string name = source->friendly_name().value_or("encoder transform");
    if (gpu != nullptr) {
      // X11 gives frames in memory, and nothing here converts on the GPU.
      return base::fail(base::Error("captured textures aren't supported here")
                            .context("the GPU can't scale and convert the frames"));
    }
    auto made = set_up_transform(source, name, codec, width, height, fps, kbps, clock);
    // The first source that passes set-up wins, and the remaining ones aren't activated.
    if (made) return made;
    // The source is still here only if set-up failed before the encoder took it over. If all fail,
    // the last source's error is the one returned.
    if (source) source->shutdown_object();
    failure = std::move(made).error().context(name);
  }
  return base::fail(std::move(*failure));
}

base::Result<std::unique_ptr<TransformEncoder>> start_transform_encoder(
    const std::function<TransformSources()>& sources, proto::Codec codec, std::uint32_t width,
    std::uint32_t height, std::uint8_t fps, std::uint32_t kbps, const capture::GpuTexture* gpu,
    base::Clock& clock) {
  // A failed attempt with a texture is logged and not returned. The list of sources was moved into
  // that attempt, so sources() is called again for the one from memory.
  if (gpu != nullptr) {
    auto on_gpu = create_hardware_transform(sources(), codec, width, height, fps, kbps, gpu, clock);
    if (on_gpu) return on_gpu;
    QLOG_WARN_F(kLog, (log::Fields{log::field("codec", codec_debug_name(codec))}),
                "GPU zero-copy unavailable, encoding frames from memory: {}", on_gpu.error().chain_text());
  }
  return create_hardware_transform(sources(), codec, width, height, fps, kbps, nullptr, clock);
}

}  // namespace quillet::encoder
