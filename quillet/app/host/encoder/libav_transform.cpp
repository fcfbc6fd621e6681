/*
 * Drives libavcodec's encoders through the EncoderTransform interface. LibavSource::activate finds
 * the encoder, allocates its context and, for hardware, opens the VA-API device, then gives these
 * to a LibavTransform. Properties and the output type are written into that context first;
 * set_input_type checks the size against them and opens the encoder, after which few settings can
 * change. From then on process_input sends a picture and process_output collects the coded packet.
 */
#include "quillet/app/host/encoder/libav_transform.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <mutex>

#include "quillet/app/host/encoder/bgra_to_i420.hpp"
#include "quillet/base/log.hpp"

namespace quillet::encoder {
namespace {

const base::log::Target kLog{"quillet::encoder"};

// "<call>: <libavcodec's text> (<code>)"
base::Error av_error(std::string_view call, int rc) {
  // av_strerror writes a generic text even for a code it doesn't know, so its own result needs no
  // check.
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(rc, text, sizeof text);
  return base::Error(fmt::format("{} ({})", text, rc)).context(std::string(call));
}

void log_line(void* object, int level, const char* format, va_list args) {
  // libavutil passes a custom callback messages of every level and leaves the filtering to it.
  // Larger numbers are more verbose.
  if (level > av_log_get_level()) return;
  char line[1024];
  // Starting at 1 makes the formatter treat this call as the start of a line and put the
  // component's name in front. Being local, it shares no state between the threads that may log at
  // once.
  int prefix = 1;
  av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
  std::string_view text(line);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return;
  // Levels go down a step: errors become warnings, warnings become info and the rest debug. A call
  // that fails is also reported through its Result.
  if (level <= AV_LOG_ERROR) {
    QLOG_WARN(kLog, "libavcodec: {}", text);
  } else if (level <= AV_LOG_WARNING) {
    QLOG_INFO(kLog, "libavcodec: {}", text);
  } else {
    QLOG_DEBUG(kLog, "libavcodec: {}", text);
  }
}

// libavcodec's free functions take the address of a pointer and null it, so the deleters pass
// their own copy.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
// Drops one reference; the buffer itself goes when its last holder lets go.
struct BufferFree {
  void operator()(AVBufferRef* b) const { av_buffer_unref(&b); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using BufferPtr = std::unique_ptr<AVBufferRef, BufferFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// One libavcodec encoder run synchronously: there are no events to wait for, and the asynchronous
// calls succeed without doing anything. It is its own CodecApi, so the pointer from codec_api()
// lasts as long as the transform.
class LibavTransform final : public EncoderTransform, public CodecApi {
 public:
  LibavTransform(LibavSourceSpec spec, const AVCodec* codec, ContextPtr context, BufferPtr device)
      : spec_(std::move(spec)), codec_(codec), context_(std::move(context)), device_(std::move(device)) {}

  [[nodiscard]] bool asynchronous() const override { return false; }
  [[nodiscard]] base::Result<void> unlock_async() override { return {}; }
  void set_low_latency() override { context_->flags |= AV_CODEC_FLAG_LOW_DELAY; }
  [[nodiscard]] CodecApi* codec_api() override { return this; }

  [[nodiscard]] base::Result<void> set(CodecProperty property, std::uint64_t value) override;
  [[nodiscard]] base::Result<void> set_output_type(const OutputType& type) override;
  [[nodiscard]] base::Result<void> set_input_type(const InputType& type) override;
  [[nodiscard]] base::Result<void> renew_output_type() override { return {}; }
  // Filled once the encoder is open. Without extradata the range is empty.
  [[nodiscard]] Bytes sequence_header() override {
    return Bytes(context_->extradata, context_->extradata + std::max(context_->extradata_size, 0));
  }
  // The packet's bytes come back in a buffer of the transform's own, so process_output can ignore
  // the size it is given.
  [[nodiscard]] OutputStreamInfo output_stream_info() override { return {.provides_samples = true, .size = 0}; }
  [[nodiscard]] base::Result<void> send_message(TransformMessage) override { return {}; }
  [[nodiscard]] base::Result<void> process_input(const InputSample& sample) override;
  [[nodiscard]] base::Result<ProcessedOutput> process_output(std::size_t buffer_size) override;
  [[nodiscard]] base::Result<std::optional<TransformEvent>> next_event() override { return std::nullopt; }
  // The context goes first because its encoder uses the surfaces and the device. The transform
  // can't be used afterwards, since its methods rely on the context.
  void shutdown() override {
    context_.reset();
    frames_.reset();
    device_.reset();
  }

 private:
  // True once avcodec_open2 has succeeded, which is the point where set() starts to refuse most
  // changes.
  [[nodiscard]] bool opened() const { return avcodec_is_open(context_.get()) != 0; }
  [[nodiscard]] base::Result<void> fill_frame(const InputSample& sample);
  [[nodiscard]] base::Result<void> open_hardware_frames(const InputType& type);
  [[nodiscard]] AVDictionary* options() const;

  LibavSourceSpec spec_;
  const AVCodec* codec_;
  ContextPtr context_;
  BufferPtr device_;  // VA-API only
  BufferPtr frames_;  // VA-API only: the NV12 surface pool
  FramePtr frame_;
  // One packet reused for the transform's whole life; process_output copies it out and empties it.
  PacketPtr packet_{av_packet_alloc()};
  // Read by options() when the encoder opens, so the mode has to be chosen before set_input_type.
  bool cbr_ = false;
  bool keyframe_next_ = false;
  std::uint8_t fps_ = 30;
  // Starts at -1 so that the first picture can have time 0.
  std::int64_t last_pts_ = -1;
};

base::Result<void> LibavTransform::set(CodecProperty property, std::uint64_t value) {
  // These properties get the same answer before and after opening, so they are handled ahead of
  // the opened() check.
  switch (property) {
    case CodecProperty::low_latency:
    case CodecProperty::quality_vs_speed: return {};  // the presets below are the fastest already
    case CodecProperty::cabac:
      if (spec_.codec != proto::Codec::H264) return base::fail("CABAC is H.264's");
      return {};  // the presets code CABAC
    case CodecProperty::force_keyframe:
      // Just remembered here; fill_frame uses it on the next picture. A zero withdraws a request
      // not yet used.
      keyframe_next_ = value != 0;
      return {};
    case CodecProperty::ltr_buffer_control:
    case CodecProperty::use_ltr_frame:
    case CodecProperty::mark_ltr_frame:
      // Failing, rather than accepting and ignoring it, tells the caller that long-term references
      // can't be used.
      return base::fail("libavcodec has no per-frame long-term reference control");
    default: break;
  }
  if (opened()) {
    // Of these encoders only libx264 takes a new bitrate while it runs.
    if (spec_.encoder != "libx264") return base::fail("the bitrate is fixed once the encoder is open");
    if (property == CodecProperty::mean_bitrate) {
      // libavcodec's libx264 wrapper compares these context fields with its current settings at
      // each frame and reconfigures x264 when they differ, so writing them is enough.
      context_->bit_rate = static_cast<std::int64_t>(value);
      return {};
    }
    if (property == CodecProperty::max_bitrate) {
      context_->rc_max_rate = static_cast<std::int64_t>(value);
      // The buffer holds one second at the maximum rate: 800,000 bit/s gives 800,000 bits. The
      // field is an int, hence the cap.
      context_->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
      return {};
    }
    return base::fail("{} is fixed once the encoder is open", property_name(property));
  }
  switch (property) {
    case CodecProperty::rate_control_mode:
      if (value == kRateControlLowDelayVbr) {
        // Hardware depends on what the driver reported, while the software encoders accept this
        // mode without a check.
        if (spec_.hardware && !spec_.vbr) return base::fail("the driver offers no variable bitrate");
        cbr_ = false;
        return {};
      }
      if (value == kRateControlCbr) {
        cbr_ = true;
        return {};
      }
      return base::fail("rate control mode {} is unknown", value);
    case CodecProperty::mean_bitrate: context_->bit_rate = static_cast<std::int64_t>(value); return {};
    case CodecProperty::max_bitrate:
      context_->rc_max_rate = static_cast<std::int64_t>(value);
      context_->rc_buffer_size = static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX));
      return {};
    case CodecProperty::b_picture_count: context_->max_b_frames = static_cast<int>(value); return {};
    // Capped so that a huge value meaning hardly any keyframes stays positive: 4,294,967,295
    // becomes 2,147,483,647 instead of wrapping to -1.
    case CodecProperty::gop_size: context_->gop_size = static_cast<int>(std::min<std::uint64_t>(value, INT32_MAX)); return {};
    default: return base::fail("{} is not supported", property_name(property));
  }
}

base::Result<void> LibavTransform::set_output_type(const OutputType& type) {
  // Must run before set_input_type, which compares its size with the one stored here.
  if (type.codec != spec_.codec) return base::fail("{} codes another codec", spec_.encoder);
  context_->width = static_cast<int>(type.width);
  context_->height = static_cast<int>(type.height);
  // A rate of 0 becomes 1, because it is the denominator of the time base below.
  fps_ = std::max<std::uint8_t>(type.fps, 1);
  // Times count in frames: some encoders take a frame's duration as one tick.
  context_->time_base = {1, fps_};
  context_->framerate = {fps_, 1};
  // Shares its field with the mean_bitrate property, so whichever is set last before opening
  // counts.
  context_->bit_rate = type.bps;
  // The software encoders don't take this profile; libx264 gets its own from options().
  if (spec_.hardware && type.profile) context_->profile = static_cast<int>(*type.profile);
  // Limited-range BT.709 has to match how the pictures were converted, or a decoder shows wrong
  // colours. fill_frame puts the same values on the frames.
  context_->color_range = AVCOL_RANGE_MPEG;
  context_->colorspace = AVCOL_SPC_BT709;
  context_->color_primaries = AVCOL_PRI_BT709;
  context_->color_trc = AVCOL_TRC_BT709;
  return {};
}

// Builds the encoder's private options from the spec and the chosen rate mode. The caller owns the
// dictionary and must free it.
AVDictionary* LibavTransform::options() const {
  AVDictionary* o = nullptr;
  if (spec_.hardware) {
    // A greater depth lets the encoder queue pictures before it gives out a packet, which would
    // break one coded frame out for each picture in.
    av_dict_set(&o, "async_depth", "1", 0);
    av_dict_set(&o, "rc_mode", cbr_ ? "CBR" : "VBR", 0);
    if (spec_.low_power) av_dict_set(&o, "low_power", "1", 0);
    if (spec_.codec == proto::Codec::H264) av_dict_set(&o, "coder", "cabac", 0);
  } else if (spec_.encoder == "libx264") {
    av_dict_set(&o, "preset", "veryfast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
    av_dict_set(&o, "forced-idr", "1", 0);
    av_dict_set(&o, "profile", "high", 0);
  } else if (spec_.encoder == "libx265") {
    av_dict_set(&o, "preset", "ultrafast", 0);
    av_dict_set(&o, "tune", "zerolatency", 0);
    av_dict_set(&o, "forced-idr", "1", 0);
    // With closed groups no picture after a keyframe leans on one before it. x265 prints its own
    // messages past libavcodec's log, so its level is set here.
    av_dict_set(&o, "x265-params", "open-gop=0:log-level=error", 0);
  } else if (spec_.encoder == "libaom-av1") {
    av_dict_set(&o, "usage", "realtime", 0);
    av_dict_set(&o, "cpu-used", "8", 0);
    // No look-ahead, so the encoder doesn't wait for later pictures before coding this one.
    av_dict_set(&o, "lag-in-frames", "0", 0);
    av_dict_set(&o, "row-mt", "1", 0);
  }
  return o;
}

base::Result<void> LibavTransform::open_hardware_frames(const InputType& type) {
  BufferPtr frames(av_hwframe_ctx_alloc(device_.get()));
  if (!frames) return base::fail("av_hwframe_ctx_alloc failed");
  auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
  // The frames the encoder sees are opaque VA-API surfaces; sw_format is the pixel layout inside
  // them, which must match what process_input uploads.
  fc->format = AV_PIX_FMT_VAAPI;
  fc->sw_format = AV_PIX_FMT_NV12;
  fc->width = static_cast<int>(type.width);
  fc->height = static_cast<int>(type.height);
  fc->initial_pool_size = 4;
  if (int rc = av_hwframe_ctx_init(frames.get()); rc < 0) return base::fail(av_error("av_hwframe_ctx_init", rc));
  // The context gets a reference of its own, and frames_ keeps another from which process_input
  // takes surfaces.
  context_->hw_frames_ctx = av_buffer_ref(frames.get());
  frames_ = std::move(frames);
  return {};
}

base::Result<void> LibavTransform::set_input_type(const InputType& type) {
  // A context without an output type still measures 0x0, so calling this before set_output_type
  // fails here too.
  if (type.width != static_cast<std::uint32_t>(context_->width) ||
      type.height != static_cast<std::uint32_t>(context_->height)) {
    return base::fail("the input size differs from the output's");
  }
  if (spec_.hardware) {
    if (type.layout != PixelLayout::nv12) return base::fail("VA-API surfaces take NV12");
    QUILLET_TRY(open_hardware_frames(type));
    context_->pix_fmt = AV_PIX_FMT_VAAPI;
  } else {
    context_->pix_fmt = type.layout == PixelLayout::nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
  }
  // H.264 and H.265 parameter sets go to extradata, put in front of keyframes
  // by the encoder; AV1 keeps its sequence header in band.
  if (spec_.codec != proto::Codec::AV1) context_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // libx264's sliced threads and libaom's row threads hold no frame back;
  // x265's frame threads would, so it keeps one (its wavefronts still spread).
  context_->thread_count = spec_.encoder == "libx265" ? 1 : 0;
  AVDictionary* opts = options();
  // Opening reads the size, rates, flags and pixel format, so they must be in place by now. It
  // takes the options it knows out of the dictionary and leaves the others, so opts is freed on
  // success and failure alike.
  const int rc = avcodec_open2(context_.get(), codec_, &opts);
  av_dict_free(&opts);
  if (rc < 0) return base::fail(av_error("avcodec_open2", rc));
  frame_.reset(av_frame_alloc());
  // For hardware the context's format is the surface type, but this frame holds the picture in
  // system memory before upload, hence NV12.
  frame_->format = spec_.hardware ? AV_PIX_FMT_NV12 : context_->pix_fmt;
  frame_->width = context_->width;
  frame_->height = context_->height;
  return {};
}

base::Result<void> LibavTransform::fill_frame(const InputSample& sample) {
  const int w = context_->width, h = context_->height;
  // At 640x360, luma takes 230,400 bytes and the two chroma parts 57,600 each, so the picture
  // needs at least 345,600. The product is formed in size_t, which avoids int overflow.
  const std::size_t luma = std::size_t(w) * h;
  const std::size_t cw = chroma_size(static_cast<std::uint32_t>(w)), ch = chroma_size(static_cast<std::uint32_t>(h));
  if (sample.picture.size() < luma + 2 * cw * ch) return base::fail("the picture is shorter than its type");
  // The frame points into the caller's picture, without a copy: libavcodec
  // hands it to the encoder within avcodec_send_frame, and each of these
  // encoders copies it into its own pictures (or a surface) before that
  // returns, so no reference outlives the call.
  av_frame_unref(frame_.get());
  auto* bytes = const_cast<std::uint8_t*>(sample.picture.data());
  // The free callback does nothing because the caller owns the bytes. The buffer is still needed:
  // libavcodec copies a frame that has no reference-counted one.
  frame_->buf[0] = av_buffer_create(bytes, sample.picture.size(), [](void*, std::uint8_t*) {}, nullptr,
                                    AV_BUFFER_FLAG_READONLY);
  if (frame_->buf[0] == nullptr) return base::fail("av_buffer_create failed");
  // av_frame_unref has reset the frame's fields to their defaults, so format, size and colours are
  // written again for each picture.
  frame_->format = spec_.hardware ? AV_PIX_FMT_NV12 : context_->pix_fmt;
  frame_->width = w;
  frame_->height = h;
  frame_->data[0] = bytes;
  // Rows are packed without padding, so the stride equals the row's bytes.
  frame_->linesize[0] = w;
  // NV12 keeps both chroma parts interleaved in one plane with rows of 2 * cw bytes; the planar
  // layout has them one after the other.
  if (frame_->format == AV_PIX_FMT_NV12) {
    frame_->data[1] = bytes + luma;
    frame_->linesize[1] = static_cast<int>(2 * cw);
  } else {
    frame_->data[1] = bytes + luma;
    frame_->data[2] = bytes + luma + cw * ch;
    frame_->linesize[1] = frame_->linesize[2] = static_cast<int>(cw);
  }
  // Sample times (100 ns) in frames, always later than the last.
  const std::int64_t pts = std::max(last_pts_ + 1, sample.time * fps_ / 10'000'000);
  // At 30 fps, times 400,000 and 500,000 both come to frame 1 (1.2 and 1.5 cut down), so the
  // second is raised to 2. Encoders need times that increase.
  last_pts_ = pts;
  frame_->pts = pts;
  // Reading the request also clears it, so one request makes one keyframe; otherwise the encoder
  // picks the picture type.
  frame_->pict_type = std::exchange(keyframe_next_, false) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  frame_->color_range = AVCOL_RANGE_MPEG;
  frame_->colorspace = AVCOL_SPC_BT709;
  frame_->color_primaries = AVCOL_PRI_BT709;
  frame_->color_trc = AVCOL_TRC_BT709;
  return {};
}

base::Result<void> LibavTransform::process_input(const InputSample& sample) {
  if (!opened()) return base::fail("the encoder isn't open");
  QUILLET_TRY(fill_frame(sample));
  AVFrame* send = frame_.get();
  FramePtr surface;
  // The encoder can't read system memory, so the picture is uploaded to a surface from the pool.
  // Our reference to it ends with this call, while libavcodec holds its own for as long as it
  // needs.
  if (spec_.hardware) {
    surface.reset(av_frame_alloc());
    if (int rc = av_hwframe_get_buffer(frames_.get(), surface.get(), 0); rc < 0) {
      return base::fail(av_error("av_hwframe_get_buffer", rc));
    }
    if (int rc = av_hwframe_transfer_data(surface.get(), frame_.get(), 0); rc < 0) {
      return base::fail(av_error("av_hwframe_transfer_data", rc));
    }
    // The transfer moves pixels alone. Without this the surface would lack the time and the forced
    // keyframe type set in fill_frame.
    av_frame_copy_props(surface.get(), frame_.get());
    send = surface.get();
  }
  // A full encoder answers EAGAIN, which counts as a failure here, so the caller has to collect
  // output with process_output between pictures.
  if (int rc = avcodec_send_frame(context_.get(), send); rc < 0) return base::fail(av_error("avcodec_send_frame", rc));
  return {};
}

base::Result<ProcessedOutput> LibavTransform::process_output(std::size_t) {
  if (!opened()) return base::fail("the encoder isn't open");
  const int rc = avcodec_receive_packet(context_.get(), packet_.get());
  // No packet is ready yet, which is a normal answer and not an error.
  if (rc == AVERROR(EAGAIN)) return ProcessedOutput{.status = OutputStatus::need_more_input};
  if (rc < 0) return base::fail(av_error("avcodec_receive_packet", rc));
  ProcessedOutput out{.status = OutputStatus::sample};
  // Copied, because the packet's memory is released below and the packet is used again.
  out.sample.data.assign(packet_->data, packet_->data + packet_->size);
  out.sample.clean_point = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  av_packet_unref(packet_.get());
  return out;
}

// Holds just the description of an encoder; nothing is opened until activate(), and each
// activation makes a separate context and device.
class LibavSource final : public TransformSource {
 public:
  explicit LibavSource(LibavSourceSpec spec) : spec_(std::move(spec)) {}
  [[nodiscard]] std::optional<std::string> friendly_name() const override { return spec_.friendly_name(); }
  [[nodiscard]] bool hardware() const override { return spec_.hardware; }
  [[nodiscard]] PixelLayout input_layout() const override {
    // x265 and aom read planes; libx264 and the surfaces NV12.
    return spec_.hardware || spec_.encoder == "libx264" ? PixelLayout::nv12 : PixelLayout::i420;
  }
  [[nodiscard]] base::Result<std::unique_ptr<EncoderTransform>> activate() override {
    // Comes first so that messages from the calls below already reach our log.
    route_libav_log();
    const AVCodec* codec = avcodec_find_encoder_by_name(spec_.encoder.c_str());
    if (codec == nullptr) return base::fail("libavcodec has no encoder {}", spec_.encoder);
    // Allocating for this codec fills in its default settings, which the transform then overrides.
    ContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return base::fail("avcodec_alloc_context3 failed");
    BufferPtr device;
    if (spec_.hardware) {
      AVBufferRef* made = nullptr;
      if (int rc = av_hwdevice_ctx_create(&made, AV_HWDEVICE_TYPE_VAAPI, spec_.device.c_str(), nullptr, 0); rc < 0) {
        return base::fail(av_error("av_hwdevice_ctx_create", rc));
      }
      device.reset(made);
    }
    // The spec is copied, not moved, so the source keeps its name and can be activated again.
    return std::make_unique<LibavTransform>(spec_, codec, std::move(context), std::move(device));
  }
  // Everything activation made belongs to the transform, which frees it.
  void shutdown_object() override {}

 private:
  LibavSourceSpec spec_;
};

}  // namespace

std::string LibavSourceSpec::friendly_name() const {
  return hardware ? fmt::format("{} on {}", encoder, vendor) : encoder;
}

std::string_view software_encoder_name(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::H264: return "libx264";
    case proto::Codec::H265: return "libx265";
    case proto::Codec::AV1: return "libaom-av1";
  }
  return "";
}

LibavSourceSpec software_source(proto::Codec codec) {
  // The hardware fields keep their defaults, so two software sources for the same codec compare
  // equal.
  return {.encoder = std::string(software_encoder_name(codec)), .codec = codec, .hardware = false};
}

std::unique_ptr<TransformSource> make_libav_source(LibavSourceSpec spec) {
  return std::make_unique<LibavSource>(std::move(spec));
}

void route_libav_log() {
  // Level and callback are global to libavutil, so they are set a single time however many sources
  // are activated, even from several threads.
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_INFO);
    av_log_set_callback(&log_line);
  });
}

}  // namespace quillet::encoder
