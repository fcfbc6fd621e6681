/*
 * Gives the optional inputs, textures and planar pictures, defaults that fail, so an encoder
 * overrides only those it takes.
 */
#include "quillet/app/host/encoder/video_encoder.hpp"

namespace quillet::encoder {

EncodeResult VideoEncoder::encode_texture(const capture::GpuTexture&, bool) {
  return base::fail("this encoder only takes frames in memory");
}

EncodeResult VideoEncoder::encode_i420(const I420View&, bool) {
  return base::fail("this encoder only takes BGRA frames");
}

}  // namespace quillet::encoder
