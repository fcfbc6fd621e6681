#include "quillet/app/host/encoder/hardware_encoder.hpp"

#include <fmt/format.h>

#include "quillet/base/log.hpp"

namespace quillet::encoder {
namespace {

const base::log::Target kLog{"quillet::encoder"};

// The hardware encoders that take `codec`, best first. None are built yet.
std::size_t hardware_encoders_for(proto::Codec) { return 0; }

}  // namespace

std::string codec_debug_name(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::H264: return "H264";
    case proto::Codec::H265: return "H265";
    case proto::Codec::AV1: return "AV1";
  }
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
  static const std::vector<proto::Codec> codecs = [] {
    std::vector<proto::Codec> list{proto::Codec::H264};
    for (proto::Codec c : {proto::Codec::H265, proto::Codec::AV1}) {
      if (hardware_encoders_for(c) > 0) list.push_back(c);
    }
    QLOG_INFO_F(kLog, (base::log::Fields{base::log::field("list", codec_list_text(list))}), "available codecs");
    return list;
  }();
  return codecs;
}

base::Result<std::unique_ptr<VideoEncoder>> create_hardware_encoder(proto::Codec, std::uint32_t, std::uint32_t,
                                                                    std::uint8_t, std::uint32_t,
                                                                    const capture::GpuTexture*) {
  // Every candidate list is empty until hardware encoders are built.
  return base::fail("no hardware encoder available");
}

}  // namespace quillet::encoder
