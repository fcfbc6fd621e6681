/*
 * Turns the catalog's entries for a codec into libavcodec sources and hands them to
 * start_transform_encoder. create_hardware_encoder is the same path with the system catalog and
 * system clock filled in, while create_catalog_encoder lets a caller supply both. The rest names
 * codecs for the log and works out the list of codecs on offer.
 */
#include "quillet/app/host/encoder/hardware_encoder.hpp"

#include <fmt/format.h>

#include "quillet/app/host/encoder/encoder_catalog.hpp"
#include "quillet/app/host/encoder/transform_encoder.hpp"
#include "quillet/base/log.hpp"

namespace quillet::encoder {
namespace {

const base::log::Target kLog{"quillet::encoder"};

}  // namespace

std::string codec_debug_name(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::H264: return "H264";
    case proto::Codec::H265: return "H265";
    case proto::Codec::AV1: return "AV1";
  }
  // The switch has no default, so a value outside the enumerators falls through to here and is
  // shown by its number.
  return fmt::format("Unknown({})", static_cast<std::uint32_t>(codec));
}

std::string codec_list_text(const std::vector<proto::Codec>& codecs) {
  std::string text = "[";
  for (std::size_t i = 0; i < codecs.size(); ++i) {
    if (i != 0) text += ", ";
    text += codec_debug_name(codecs[i]);
  }
  return text + "]";
}

const std::vector<proto::Codec>& available_codecs() {
  // A function-local static is set up by the first caller while concurrent ones wait, so the
  // catalog is asked and the line logged a single time, and the returned reference stays valid.
  static const std::vector<proto::Codec> codecs = [] {
    std::vector<proto::Codec> list = system_encoder_catalog().codecs();
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("list", codec_list_text(list))}), "available codecs");
    return list;
  }();
  return codecs;
}

base::Result<std::unique_ptr<VideoEncoder>> create_catalog_encoder(const EncoderCatalog& catalog, proto::Codec codec,
                                                                   std::uint32_t width, std::uint32_t height,
                                                                   std::uint8_t fps, std::uint32_t kbps,
                                                                   const capture::GpuTexture* gpu, base::Clock& clock) {
  // A callable rather than a finished list, so a call builds fresh source objects. It holds the
  // catalog by reference, so the catalog must still exist whenever it is called. The sources keep
  // the catalog's order.
  auto sources = [&catalog, codec] {
    TransformSources list;
    for (auto& spec : catalog.sources(codec)) list.push_back(make_libav_source(std::move(spec)));
    return list;
  };
  return QUILLET_TRY(start_transform_encoder(sources, codec, width, height, fps, kbps, gpu, clock));
}

base::Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(proto::Codec codec, std::uint32_t width,
                                                                    std::uint32_t height, std::uint8_t fps,
                                                                    std::uint32_t kbps,
                                                                    const capture::GpuTexture* gpu) {
  return create_catalog_encoder(system_encoder_catalog(), codec, width, height, fps, kbps, gpu,
                                base::system_clock());
}

}  // namespace quillet::encoder
