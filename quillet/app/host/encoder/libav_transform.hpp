// libavcodec's encoders as encoder transforms: VA-API hardware encoders on a
// render node, and libx264, libx265 and libaom-av1 in software, all set for
// real time (no B-frames, one coded frame out for each picture in).
#pragma once

#include <memory>
#include <string>

#include "quillet/app/host/encoder/transform.hpp"

namespace quillet::encoder {

struct LibavSourceSpec {
  std::string encoder;  // libavcodec's name: "h264_vaapi", "hevc_vaapi", "libx264", "libx265", "libaom-av1"
  proto::Codec codec = proto::Codec::H264;
  bool hardware = false;
  // VA-API only: the render node, its driver's vendor string, whether only
  // the low-power entry point codes this codec, and whether the driver
  // offers variable bitrate.
  std::string device;
  std::string vendor;
  bool low_power = false;
  bool vbr = false;

  // "h264_vaapi on <vendor>", or the software encoder's name.
  [[nodiscard]] std::string friendly_name() const;
  friend bool operator==(const LibavSourceSpec&, const LibavSourceSpec&) = default;
};

// libavcodec's software encoder for a codec.
[[nodiscard]] std::string_view software_encoder_name(proto::Codec codec);
// Its source.
[[nodiscard]] LibavSourceSpec software_source(proto::Codec codec);

[[nodiscard]] std::unique_ptr<TransformSource> make_libav_source(LibavSourceSpec spec);

// Sends libavcodec's own log lines to the "quillet::encoder" target instead
// of stderr; once per process.
void route_libav_log();

}  // namespace quillet::encoder
