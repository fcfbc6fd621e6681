#include "tools/connect/decoding.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"
#include "quillet/proto/media_header.hpp"
#include "quillet/link/controller/frame_acks.hpp"
#include "tools/xpattern/pattern.hpp"

namespace quillet::tools::connect {
namespace {

const base::log::Target kLog{"quillet_connect::decode"};


}  // namespace

Decoding::Decoding(base::Executor runtime, Options options)
    : runtime_(std::move(runtime)), options_(std::move(options)), pool_(streams_.size()) {}

Decoding::~Decoding() { stop(); }

Decoding::Stream* Decoding::stream(std::uint8_t index) {
  if (index >= streams_.size()) return nullptr;
  if (!streams_[index]) {
    StreamDecoder::Options o{.latency = options_.latency};
    if (options_.snapshot_dir) o.snapshot = *options_.snapshot_dir / fmt::format("stream-{}.ppm", index);
    auto decoder = StreamDecoder::create(std::move(o));
    if (!decoder) {
      QLOG_WARN(kLog, "can't decode stream {}: {}", index, decoder.error());
      return nullptr;
    }
    streams_[index] = std::make_shared<Stream>(std::move(*decoder), pool_);
  }
  return streams_[index].get();
}

void Decoding::hand(Bytes packet) {
  // A video packet with a whole media header, which the page acknowledges.
  const auto header = proto::read_video_header(packet);
  if (!header) return;
  const std::uint8_t index = header->stream;
  const auto seq = header->seq;
  Stream* s = stream(index);
  if (s != nullptr) {
    QLOG_DEBUG_F(kLog,
                 (base::log::Fields{base::log::field("stream", index), base::log::field("seq", seq),
                                    base::log::field("arrived_us", xpattern::monotonic_micros())}),
                 "frame arrived");
  }
  // As the page does, every video packet is acknowledged as it arrives,
  // whether it will be decoded or not: the host's send window moves only
  // with acknowledgements, so a stream that drops frames while it waits for
  // a keyframe must keep acknowledging them for the host to send one.
  if (index < streams_.size()) answer(index, seq, false);
  if (s == nullptr) return;
  std::shared_ptr<Stream> held = streams_[index];
  // The workers hold no strong reference to this: it owns them.
  auto reply_to = [weak = weak_from_this(), runtime = runtime_, index](Reply reply) {
    if (!reply.request_keyframe) return;
    boost::asio::post(runtime, [weak, index] {
      if (auto self = weak.lock()) self->answer(index, std::nullopt, true);
    });
  };
  if (s->queued.load() >= kDecodeQueue) {
    // The decoder is behind: this frame is lost to it, and so is every
    // frame predicted from it.
    if (!s->dropping) {
      s->dropping = true;
      boost::asio::post(s->strand, [held, reply_to] { reply_to(held->decoder->lost()); });
    }
    return;
  }
  s->dropping = false;
  ++s->queued;
  boost::asio::post(s->strand, [held, reply_to, packet = std::move(packet)] {
    const Reply reply = held->decoder->decode(packet);
    --held->queued;
    reply_to(reply);
  });
}

void Decoding::answer(std::uint8_t stream, std::optional<std::uint32_t> ack, bool keyframe) {
  std::optional<link::controller::SessionEntry> entry;
  if (shared_) entry = shared_->find_session(sid_);
  if (!entry) {
    if (shared_) return;  // the session is gone
    Waiting& w = waiting_[stream];
    if (ack) w.ack = ack;
    w.keyframe = w.keyframe || keyframe;
    return;
  }
  if (ack) (void)link::controller::on_ack(*shared_, sid_, stream, *ack);
  if (keyframe) {
    if (auto pushed = link::controller::request_keyframe(*entry, stream); !pushed) {
      QLOG_WARN(kLog, "can't ask for a keyframe of stream {}: {}", stream, pushed.error().to_error());
    } else {
      QLOG_INFO(kLog, "asked for a keyframe of stream {}", stream);
    }
  }
}

void Decoding::attach(std::shared_ptr<link::controller::ControllerShared> shared, std::uint32_t sid) {
  shared_ = std::move(shared);
  sid_ = sid;
  for (std::uint8_t i = 0; i < waiting_.size(); ++i) {
    const Waiting w = std::exchange(waiting_[i], {});
    if (w.ack || w.keyframe) answer(i, w.ack, w.keyframe);
  }
}

std::vector<std::pair<std::uint8_t, StreamFigures>> Decoding::take_figures() {
  std::vector<std::pair<std::uint8_t, StreamFigures>> out;
  for (std::uint8_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i]) out.emplace_back(i, streams_[i]->decoder->take_figures());
  }
  return out;
}

std::vector<std::pair<std::uint8_t, StreamDecoder::Summary>> Decoding::summaries() const {
  std::vector<std::pair<std::uint8_t, StreamDecoder::Summary>> out;
  for (std::uint8_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i]) out.emplace_back(i, streams_[i]->decoder->summary());
  }
  return out;
}

void Decoding::stop() {
  pool_.stop();
  pool_.join();
  shared_.reset();
}

}  // namespace quillet::tools::connect
