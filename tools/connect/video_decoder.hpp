// A libavcodec decoder for one stream of one codec, as the console page's
// decoder is: one coded frame in, the picture it completes out, in 4:2:0.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/controller_msg.hpp"

namespace quillet::tools::connect {

// A decoded picture's planes; valid until the decoder's next call.
struct Picture {
  unsigned width = 0;
  unsigned height = 0;
  const std::uint8_t* y = nullptr;
  const std::uint8_t* u = nullptr;
  const std::uint8_t* v = nullptr;
  std::size_t y_stride = 0;
  std::size_t u_stride = 0;
  std::size_t v_stride = 0;
};

class VideoDecoder {
 public:
  // H.264 and H.265 on libavcodec's own decoders, AV1 on dav1d (libavcodec's
  // own AV1 decoder needs a hardware accelerator). Fails for another codec,
  // or when libavcodec lacks the decoder.
  [[nodiscard]] static base::Result<std::unique_ptr<VideoDecoder>> create(proto::Codec codec = proto::Codec::H264);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  [[nodiscard]] proto::Codec codec() const;

  // Decodes one coded frame (Annex B; AV1: its temporal unit); nothing when it completes no picture.
  // A stream the decoder can't read, or a picture in another format than
  // 4:2:0, is an error.
  [[nodiscard]] base::Result<std::optional<Picture>> decode(ByteView annex_b);
  // Forgets every reference picture, as after an error: the next frame that
  // decodes is a keyframe.
  void reset();

 private:
  struct State;
  explicit VideoDecoder(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes a picture as a binary PPM (P6, RGB) through a file beside `path`
// renamed over it, so that a reader never sees half a picture. The colours
// are turned back with the BT.709 limited-range matrix the host codes with.
[[nodiscard]] base::Result<void> write_ppm(const std::filesystem::path& path, const Picture& picture);

}  // namespace quillet::tools::connect
