#include "tools/connect/decoding.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"
#include "quillet/proto/media_header.hpp"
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
  // A video packet with a whole media header, acknowledged before it is
  // decoded: a stream that drops frames while it waits for a keyframe must
  // keep acknowledging them for the host to send one.
  const auto header = replies_.acknowledge(packet);
  if (!header) return;
  const std::uint8_t index = header->stream;
  Stream* s = stream(index);
  if (s == nullptr) return;
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("stream", index), base::log::field("seq", header->seq),
                                  base::log::field("arrived_us", xpattern::monotonic_micros())}),
               "frame arrived");
  std::shared_ptr<Stream> held = streams_[index];
  // The workers hold no strong reference to this: it owns them.
  auto reply_to = [weak = weak_from_this(), runtime = runtime_, index](Reply reply) {
    if (!reply.request_keyframe) return;
    boost::asio::post(runtime, [weak, index] {
      if (auto self = weak.lock()) self->replies_.answer(index, std::nullopt, true);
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

void Decoding::attach(std::shared_ptr<link::controller::ControllerShared> shared, std::uint32_t sid) {
  replies_.attach(std::move(shared), sid);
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
  replies_.detach();
}

}  // namespace quillet::tools::connect
