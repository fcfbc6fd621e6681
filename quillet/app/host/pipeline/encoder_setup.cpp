/*
 * Chooses the coded size for a captured frame, builds an encoder for it and decides whether an
 * existing one still fits. Creation tries hardware for the wanted codec, then hardware H.264, then
 * OpenH264, and skips steps that have failed too often before. It stores in the state what the
 * encoder was built from, and encoder_fits later compares a new frame and its settings with
 * exactly those values, so the two functions must agree on what is stored.
 */
#include "quillet/app/host/pipeline/encoder_setup.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "quillet/app/host/encoder/encoder_catalog.hpp"
#include "quillet/app/host/encoder/hardware_encoder.hpp"
#include "quillet/app/host/encoder/openh264_encoder.hpp"
#include "quillet/base/log.hpp"

namespace quillet::pipeline {
namespace {

namespace log = base::log;
const log::Target kLog{"quillet::pipeline"};

// A side rounded to the nearest whole pixel, then down to even; tiny
// pictures are coded at 64.
std::uint32_t coded_side(double v) {
  // Clamped before the cast, because converting a double outside the target's range is undefined
  // behaviour.
  const double rounded = std::clamp(std::round(v), 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
  // Clearing the lowest bit rounds down to even: 1280.625 becomes 1281, then 1280.
  const std::uint32_t even = static_cast<std::uint32_t>(rounded) & ~std::uint32_t{1};
  return even < 66 ? 64 : even;
}

std::int64_t millis(base::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

CodedSize coded_size(std::uint32_t width, std::uint32_t height, std::uint16_t max_short) {
  double w = width, h = height;
  // An empty side would be a divisor below, so scaling is skipped and coded_side turns the zero
  // into 64.
  if (w > 0 && h > 0) {
    const double shorter = std::min(w, h);
    // A limit of 0 means none. 2560x1440 with a limit of 1080 is scaled by 0.75 to 1920x1080;
    // smaller pictures are not enlarged.
    if (max_short != 0 && shorter > max_short) {
      const double f = max_short / shorter;
      w *= f;
      h *= f;
    }
    // The limits turn with the picture, so a portrait capture may be as tall as a landscape one is
    // wide; a square counts as landscape.
    const bool landscape = w >= h;
    const double limit_w = landscape ? kCodedLong : kCodedShort;
    const double limit_h = landscape ? kCodedShort : kCodedLong;
    // The smaller of the two factors makes both sides fit and keeps the proportions.
    const double f = std::min(limit_w / w, limit_h / h);
    if (f < 1) {
      w *= f;
      h *= f;
    }
  }
  return {coded_side(w), coded_side(h)};
}

// The functions hold the catalog and the clock by reference, so both must outlive the returned
// makers.
EncoderMakers catalog_encoder_makers(const encoder::EncoderCatalog& catalog, base::Clock& clock) {
  return {
      .available_codecs = [&catalog] { return catalog.codecs(); },
      .hardware = [&catalog, &clock](proto::Codec codec, std::uint32_t w, std::uint32_t h, std::uint8_t fps,
                                     std::uint32_t kbps, const capture::GpuTexture* gpu) {
        return encoder::create_catalog_encoder(catalog, codec, w, h, fps, kbps, gpu, clock);
      },
      .software = [&clock](std::uint32_t w, std::uint32_t h, std::uint8_t fps,
                           std::uint32_t kbps) -> base::Result<std::unique_ptr<encoder::VideoEncoder>> {
        return QUILLET_TRY(encoder::create_openh264_encoder(w, h, fps, kbps, clock));
      },
  };
}

EncoderMakers system_encoder_makers(base::Clock& clock) {
  EncoderMakers makers = catalog_encoder_makers(encoder::system_encoder_catalog(), clock);
  // The process's list, logged once.
  makers.available_codecs = [] { return encoder::available_codecs(); };
  return makers;
}

base::Result<EncoderState> create_encoder(const EncoderMakers& makers, const capture::CapturedFrame& frame,
                                          const proto::QualitySettings& settings, std::uint32_t kbps,
                                          const EncoderFailures& failures, base::Clock& clock) {
  const CodedSize size = coded_size(frame.width(), frame.height(), settings.max_short);
  const base::TimePoint started = clock.now();
  // Null for a frame in memory, and also once GPU failures reach their limit, so the encoder is
  // then asked for without a texture.
  const capture::GpuTexture* texture =
      frame.texture() && failures.gpu < kGpuFailureLimit ? &*frame.texture() : nullptr;

  std::unique_ptr<encoder::VideoEncoder> made;
  bool from_transforms = false;
  if (failures.hardware < kHardwareFailureLimit) {
    // The wanted codec comes first and H.264 is the fallback, listed once even when it is the
    // wanted one.
    std::vector<proto::Codec> candidates{settings.codec};
    if (settings.codec != proto::Codec::H264) candidates.push_back(proto::Codec::H264);
    const std::vector<proto::Codec> available = makers.available_codecs();
    for (proto::Codec codec : candidates) {
      // H.264 is always worth a try; other codecs only when the machine lists them.
      if (codec != proto::Codec::H264 && std::ranges::find(available, codec) == available.end()) continue;
      auto hardware = makers.hardware(codec, size.width, size.height, settings.fps, kbps, texture);
      if (hardware) {
        made = std::move(*hardware);
        from_transforms = true;
        break;
      }
      // A failure here is logged and the loop goes on; an error reaches the caller only if the
      // software encoder fails as well.
      QLOG_WARN_F(kLog, (log::Fields{log::field("codec", encoder::codec_debug_name(codec))}),
                  "hardware encoder unavailable: {}", hardware.error().chain_text());
    }
  }
  if (!made) {
    made = QUILLET_TRY(makers.software(size.width, size.height, settings.fps, kbps), "OpenH264");
  }

  // Read before the encoder is moved into the state, which leaves the pointer null. Having a
  // texture is not enough: the encoder made must take them too.
  const bool gpu = texture != nullptr && made->takes_textures();
  EncoderState state(std::move(made), gpu);
  state.from_transforms = from_transforms;
  // The codec asked for, not the one obtained. If H.264 stood in and were stored here,
  // encoder_fits would refuse the state for the same settings and the encoder would be rebuilt
  // again and again.
  state.codec = settings.codec;
  state.source_width = frame.width();
  state.source_height = frame.height();
  state.max_short = settings.max_short;
  state.fps = settings.fps;
  // Set for any texture frame, even when the encoder works from memory, because encoder_fits
  // compares where the frames come from.
  if (frame.texture()) state.gpu_device = frame.texture()->device->id();

  const auto& info = state.encoder->info();
  QLOG_INFO_F(kLog,
              (log::Fields{log::field("encoder", info.name), log::field("hw", info.hardware), log::field("gpu", gpu),
                           log::field("codec", encoder::codec_debug_name(info.codec)),
                           log::field("src_w", frame.width()), log::field("src_h", frame.height()),
                           log::field("w", info.width), log::field("h", info.height), log::field("kbps", kbps),
                           log::field("took_ms", millis(clock.now() - started))}),
              "encoder created");
  return state;
}

bool encoder_fits(const EncoderState& state, const capture::CapturedFrame& frame,
                  const proto::QualitySettings& settings) {
  if (!state.encoder) return false;
  if (frame.width() != state.source_width || frame.height() != state.source_height) return false;
  // A texture frame needs an encoder built from one, of the same device; a
  // memory frame one built from memory, whatever kind of encoder it is.
  const auto& texture = frame.texture();
  // Past this line both have a value or neither has, which the dereference below relies on.
  if (texture.has_value() != state.gpu_device.has_value()) return false;
  if (texture && texture->device->id() != *state.gpu_device) return false;
  // The bit rate is not compared, so a change of it alone keeps the encoder.
  return settings.fps == state.fps && settings.max_short == state.max_short && settings.codec == state.codec;
}

}  // namespace quillet::pipeline
