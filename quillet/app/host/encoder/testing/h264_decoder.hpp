// libavcodec's decoders for checking what our encoders write: H.264 and
// H.265 by libavcodec itself, AV1 by dav1d.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::encoder::testing {

struct DecodedPicture {
  std::uint32_t width = 0, height = 0;
  Bytes bgra;  // turned back with the BT.709 limited-range matrix
  // What the stream says about its colours, in H.264's numbering (1 = BT.709).
  int primaries = 0, transfer = 0, matrix = 0;
  bool limited_range = false;
};

class H264Decoder {
 public:
  explicit H264Decoder(proto::Codec codec = proto::Codec::H264);
  ~H264Decoder();
  H264Decoder(const H264Decoder&) = delete;
  H264Decoder& operator=(const H264Decoder&) = delete;

  // Decodes one coded frame (Annex B, or AV1's low-overhead form) and
  // returns the picture it completes.
  [[nodiscard]] base::Result<std::optional<DecodedPicture>> decode(ByteView annex_b);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The nal_unit_type of each NAL unit of an Annex B stream, in order.
[[nodiscard]] std::vector<int> nal_unit_types(ByteView annex_b);

// Peak signal-to-noise ratio in dB over the colour bytes (alpha ignored) of
// two BGRA pictures of the same size.
[[nodiscard]] double psnr_bgr(ByteView a, ByteView b);

}  // namespace quillet::encoder::testing
