#include "tools/connect/decoding.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>

#include "quillet/base/log.hpp"
#include "tools/connect/acknowledge.hpp"
#include "tools/xpattern/pattern.hpp"

namespace quillet::tools::connect {
namespace {

const base::log::Target kLog{"quillet_connect::decode"};

constexpr std::uint8_t kVideoKind = 1;
constexpr std::size_t kStreamByte = 12;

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
  if (packet.size() <= kStreamByte || packet[0] != kVideoKind) return;
  const std::uint8_t index = packet[kStreamByte];
  Stream* s = stream(index);
  if (s == nullptr) return;
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("stream", index),
                                  base::log::field("seq", base::load_le<std::uint32_t>(packet.data() + 4)),
                                  base::log::field("arrived_us", xpattern::monotonic_micros())}),
               "frame arrived");
  std::shared_ptr<Stream> held = streams_[index];
  // The workers hold no strong reference to this: it owns them.
  auto reply_to = [weak = weak_from_this(), runtime = runtime_, index](Reply reply) {
    if (!reply.ack && !reply.request_keyframe) return;
    boost::asio::post(runtime, [weak, index, reply] {
      if (auto self = weak.lock()) self->answer(index, reply);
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

void Decoding::answer(std::uint8_t stream, Reply reply) {
  std::optional<link::controller::SessionEntry> entry;
  if (shared_) entry = shared_->find_session(sid_);
  if (!entry) {
    if (shared_) return;  // the session is gone
    Waiting& w = waiting_[stream];
    if (reply.ack) w.ack = reply.ack;
    w.keyframe = w.keyframe || reply.request_keyframe;
    return;
  }
  if (reply.ack) (void)acknowledge_frame(*entry, stream, *reply.ack);
  if (reply.request_keyframe) {
    if (auto pushed = request_keyframe(*entry, stream); !pushed) {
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
    if (w.ack || w.keyframe) answer(i, Reply{.ack = w.ack, .request_keyframe = w.keyframe});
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
