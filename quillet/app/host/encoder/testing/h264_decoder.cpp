/*
 * Turns one coded frame at a time into a BGRA picture with the stream's colour tags, and measures
 * streams and pictures by NAL unit type and PSNR. One codec context, packet and frame serve all
 * decode calls of a decoder, so frames must arrive in stream order for later ones to find their
 * reference pictures. The set-up aims at one picture out for each packet in, without frames held
 * back.
 */
#include "quillet/app/host/encoder/testing/h264_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}
#include <libyuv.h>

#include <cmath>

namespace quillet::encoder::testing {

// Owns the three libavcodec objects. Each free function accepts a null pointer, so a partly filled
// State can be destroyed too.
struct H264Decoder::State {
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

// One thread, the low-delay flag and a dav1d frame delay of 1 keep the decoder from buffering,
// since decode asks for a picture just once after each packet.
H264Decoder::H264Decoder(proto::Codec which) : state_(std::make_unique<State>()) {
  const AVCodec* codec = which == proto::Codec::AV1   ? avcodec_find_decoder_by_name("libdav1d")
                         : which == proto::Codec::H265 ? avcodec_find_decoder(AV_CODEC_ID_HEVC)
                                                       : avcodec_find_decoder(AV_CODEC_ID_H264);
  state_->context = avcodec_alloc_context3(codec);
  state_->context->thread_count = 1;
  state_->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  AVDictionary* options = nullptr;
  if (which == proto::Codec::AV1) av_dict_set(&options, "max_frame_delay", "1", 0);
  avcodec_open2(state_->context, codec, &options);
  av_dict_free(&options);
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
}

H264Decoder::~H264Decoder() = default;

base::Result<std::optional<DecodedPicture>> H264Decoder::decode(ByteView annex_b) {
  State& s = *state_;
  Bytes padded(annex_b.begin(), annex_b.end());
  // libavcodec may read past the end of a packet, so zeroed padding follows the data. The packet
  // size set below leaves the padding out.
  padded.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s.packet->data = padded.data();
  s.packet->size = static_cast<int>(annex_b.size());
  if (int rc = avcodec_send_packet(s.context, s.packet); rc < 0) {
    return base::fail("the decoder refused the packet ({})", rc);
  }
  int rc = avcodec_receive_frame(s.context, s.frame);
  // EAGAIN means that the decoder wants more data before it can give a picture, which is no
  // failure.
  if (rc == AVERROR(EAGAIN)) return std::nullopt;
  if (rc < 0) return base::fail("the decoder failed ({})", rc);
  if (s.frame->format != AV_PIX_FMT_YUV420P) return base::fail("unexpected pixel format {}", s.frame->format);
  DecodedPicture out;
  out.width = static_cast<std::uint32_t>(s.frame->width);
  out.height = static_cast<std::uint32_t>(s.frame->height);
  out.primaries = s.frame->color_primaries;
  out.transfer = s.frame->color_trc;
  out.matrix = s.frame->colorspace;
  out.limited_range = s.frame->color_range == AVCOL_RANGE_MPEG;
  out.bgra.resize(std::size_t{out.width} * out.height * 4);
  // libyuv's ARGB is B, G, R, A in memory; H420 is BT.709 limited range.
  libyuv::H420ToARGB(s.frame->data[0], s.frame->linesize[0], s.frame->data[1], s.frame->linesize[1],
                     s.frame->data[2], s.frame->linesize[2], out.bgra.data(), static_cast<int>(out.width * 4),
                     static_cast<int>(out.width), static_cast<int>(out.height));
  av_frame_unref(s.frame);
  return out;
}

std::vector<int> nal_unit_types(ByteView s) {
  std::vector<int> types;
  for (std::size_t i = 0; i + 3 < s.size(); ++i) {
    // A four-byte start code matches at its last three bytes: in 00 00 00 01 65 the match is at i
    // = 1, and 0x65 & 0x1f gives type 5.
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      types.push_back(s[i + 3] & 0x1f);
      i += 3;
    }
  }
  return types;
}

double psnr_bgr(ByteView a, ByteView b) {
  double sum = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (i % 4 == 3) continue;
    double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
    ++n;
  }
  // Equal pictures would divide by a zero error, so they get a fixed 99 dB. For scale, a
  // difference of 1 in every colour byte gives about 48.1 dB.
  if (sum == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(n)));
}

}  // namespace quillet::encoder::testing
