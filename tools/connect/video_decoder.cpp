#include "tools/connect/video_decoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
}
#include <libyuv.h>

#include <cstdio>
#include <string>

namespace quillet::tools::connect {

struct VideoDecoder::State {
  proto::Codec codec = proto::Codec::H264;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  Bytes padded;  // the coded frame with the zero padding libavcodec reads past its end
  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
};

VideoDecoder::VideoDecoder(std::unique_ptr<State> state) : state_(std::move(state)) {}
VideoDecoder::~VideoDecoder() = default;

namespace {

struct Choice {
  const AVCodec* decoder = nullptr;
  const char* name = "";
};

Choice decoder_for(proto::Codec codec) {
  switch (codec) {
    case proto::Codec::H264: return {avcodec_find_decoder(AV_CODEC_ID_H264), "H.264"};
    case proto::Codec::H265: return {avcodec_find_decoder(AV_CODEC_ID_HEVC), "H.265"};
    case proto::Codec::AV1: return {avcodec_find_decoder_by_name("libdav1d"), "AV1 (dav1d)"};
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<VideoDecoder>> VideoDecoder::create(proto::Codec codec) {
  const Choice choice = decoder_for(codec);
  if (choice.decoder == nullptr) {
    if (*choice.name == '\0') return base::fail("no decoder for codec {}", static_cast<std::uint32_t>(codec));
    return base::fail("libavcodec has no {} decoder", choice.name);
  }
  // What fails is said in our own log lines.
  av_log_set_level(AV_LOG_FATAL);
  auto s = std::make_unique<State>();
  s->codec = codec;
  s->context = avcodec_alloc_context3(choice.decoder);
  s->packet = av_packet_alloc();
  s->frame = av_frame_alloc();
  if (s->context == nullptr || s->packet == nullptr || s->frame == nullptr) return base::fail("out of memory");
  // No frame comes out later than it went in: no reordering delay, and
  // threads that share a picture rather than frame threads, which would
  // hold a frame back per thread. H.264 and H.265 decode a picture's
  // slices at once (the host cuts pictures into slices for its encoder's
  // threads); dav1d works on a frame's tiles and rows, one frame at a time.
  s->context->thread_type = FF_THREAD_SLICE;
  s->context->thread_count = 0;  // one per processor, the library's choice
  s->context->flags |= AV_CODEC_FLAG_LOW_DELAY;
  AVDictionary* options = nullptr;
  if (codec == proto::Codec::AV1) av_dict_set(&options, "max_frame_delay", "1", 0);
  const int rc = avcodec_open2(s->context, choice.decoder, &options);
  av_dict_free(&options);
  if (rc < 0) return base::fail("can't open the {} decoder ({})", choice.name, rc);
  return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(s)));
}

proto::Codec VideoDecoder::codec() const { return state_->codec; }

base::Result<std::optional<Picture>> VideoDecoder::decode(ByteView annex_b) {
  State& s = *state_;
  av_frame_unref(s.frame);
  s.padded.assign(annex_b.begin(), annex_b.end());
  s.padded.resize(annex_b.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
  s.packet->data = s.padded.data();
  s.packet->size = static_cast<int>(annex_b.size());
  if (int rc = avcodec_send_packet(s.context, s.packet); rc < 0) {
    return base::fail("the decoder refused the frame ({})", rc);
  }
  const int rc = avcodec_receive_frame(s.context, s.frame);
  if (rc == AVERROR(EAGAIN)) return std::nullopt;
  if (rc < 0) return base::fail("the decoder failed ({})", rc);
  if ((s.frame->decode_error_flags != 0) || (s.frame->flags & AV_FRAME_FLAG_CORRUPT) != 0) {
    return base::fail("the decoder found the frame damaged");
  }
  if (s.frame->format != AV_PIX_FMT_YUV420P && s.frame->format != AV_PIX_FMT_YUVJ420P) {
    return base::fail("a picture in pixel format {}, not 4:2:0", s.frame->format);
  }
  const AVFrame& f = *s.frame;
  return Picture{.width = static_cast<unsigned>(f.width),
                 .height = static_cast<unsigned>(f.height),
                 .y = f.data[0],
                 .u = f.data[1],
                 .v = f.data[2],
                 .y_stride = static_cast<std::size_t>(f.linesize[0]),
                 .u_stride = static_cast<std::size_t>(f.linesize[1]),
                 .v_stride = static_cast<std::size_t>(f.linesize[2])};
}

void VideoDecoder::reset() {
  av_frame_unref(state_->frame);
  avcodec_flush_buffers(state_->context);
}

base::Result<void> write_ppm(const std::filesystem::path& path, const Picture& p) {
  Bytes rgb(std::size_t{p.width} * p.height * 3);
  // libyuv's RAW is R, G, B in memory; H420 is BT.709 limited range.
  libyuv::H420ToRAW(p.y, static_cast<int>(p.y_stride), p.u, static_cast<int>(p.u_stride), p.v,
                    static_cast<int>(p.v_stride), rgb.data(), static_cast<int>(p.width * 3),
                    static_cast<int>(p.width), static_cast<int>(p.height));
  std::filesystem::path part = path;
  part += ".part";
  std::FILE* f = std::fopen(part.c_str(), "wb");
  if (f == nullptr) return base::fail(base::Error::last_os(fmt::format("can't write {}", part.string())));
  const std::string header = fmt::format("P6\n{} {}\n255\n", p.width, p.height);
  const bool written = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                       std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return base::fail("can't write {}", part.string());
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  if (ec) return base::fail("can't rename {}: {}", part.string(), ec.message());
  return {};
}

}  // namespace quillet::tools::connect
