/*
 * Turns the packets of one stream into decoded pictures, replies and figures. decode() reads the
 * header, drops delta frames while a keyframe is awaited, swaps the decoder on a change of codec,
 * checks the reference, then decodes and records the sequence. A failure on that path goes through
 * broken() to start_again(), which clears the decoding state. need_keyframe_ and requested_ belong
 * to the decoding thread and make one break yield one request, which only lost() repeats. The
 * figures sit under mutex_, which is not held while a frame decodes, so another thread can take
 * them meanwhile.
 */
#include "tools/connect/stream_decoder.hpp"

#include <algorithm>

#include "quillet/base/log.hpp"
#include "quillet/proto/media_header.hpp"
#include "tools/xpattern/pattern.hpp"

namespace quillet::tools::connect {
namespace {

const base::log::Target kLog{"quillet_connect::decode"};

// Frames a later one may still be predicted from (long-term references
// included): their sequences are kept.
constexpr std::size_t kDecodedWindow = 1024;
// A run's samples kept for its summary: an hour at 60 frames a second.
constexpr std::size_t kSampleLimit = 216'000;
constexpr std::uint64_t kSnapshotEvery = 1'000'000;  // µs

double ms_between(std::uint64_t from_us, std::uint64_t to_us) {
  // Both times are unsigned, so a reversed pair would wrap to a huge value; it gives 0 instead.
  // From 1500 to 4000 µs is 2.5 ms.
  return to_us >= from_us ? static_cast<double>(to_us - from_us) / 1000.0 : 0.0;
}

}  // namespace

base::Result<VideoHeader> read_video_header(ByteView p) {
  const auto read = proto::read_video_header(p);
  if (!read) return base::fail("not a video packet with a whole header");
  return VideoHeader{.keyframe = read->keyframe,
                     .codec = read->codec,
                     .seq = read->seq,
                     .width = read->width,
                     .height = read->height,
                     .stream = read->stream,
                     .reference = read->reference,
                     .size = read->payload_offset};
}

std::optional<Spread> spread(std::vector<double> ms) {
  if (ms.empty()) return std::nullopt;
  std::sort(ms.begin(), ms.end());
  // An even count takes the upper of the two middle samples: four samples give index 2. For the
  // percentile, 100 samples give index 95.
  return Spread{.median_ms = ms[ms.size() / 2],
                .p95_ms = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)],
                .samples = ms.size()};
}

base::Result<std::unique_ptr<StreamDecoder>> StreamDecoder::create(Options options) {
  auto decoder = VideoDecoder::create();
  if (!decoder) return std::unexpected(std::move(decoder).error());
  return std::unique_ptr<StreamDecoder>(new StreamDecoder(std::move(options), std::move(*decoder)));
}

StreamDecoder::StreamDecoder(Options options, std::unique_ptr<VideoDecoder> decoder)
    : options_(std::move(options)), decoder_(std::move(decoder)) {}

Reply StreamDecoder::broken() {
  {
    std::lock_guard lock(mutex_);
    ++figures_.errors;
  }
  return start_again();
}

Reply StreamDecoder::start_again() {
  decoder_->reset();
  decoded_.clear();
  need_keyframe_ = true;
  // Read before the flag is set: the first break asks, and later ones stay quiet until a keyframe
  // has decoded.
  const bool ask = !requested_;
  requested_ = true;
  return Reply{.request_keyframe = ask};
}

bool StreamDecoder::switch_codec(std::uint8_t codec) {
  // The new decoder is made before the old one is let go, so a codec without a decoder leaves
  // decoder_ and the figures as they were.
  auto made = VideoDecoder::create(static_cast<proto::Codec>(codec));
  if (!made) {
    QLOG_DEBUG(kLog, "can't decode a frame of codec {}: {}", codec, made.error());
    return false;
  }
  QLOG_INFO(kLog, "the stream's codec is now {}", proto::codec_name((*made)->codec()).value_or("?"));
  decoder_ = std::move(*made);
  decoded_.clear();
  std::lock_guard lock(mutex_);
  figures_.codec = proto::codec_name(decoder_->codec()).value_or("?");
  return true;
}

bool StreamDecoder::decoded_before(std::uint32_t seq) const {
  // Searched from the newest end, since a frame predicted from the one just before it is then
  // found at the first step.
  return std::find(decoded_.rbegin(), decoded_.rend(), seq) != decoded_.rend();
}

Reply StreamDecoder::lost() {
  // Only the loss that breaks a decoding stream counts: three losses in a row add one to `behind`
  // but return three requests.
  if (!need_keyframe_) {
    {
      std::lock_guard lock(mutex_);
      ++figures_.behind;
    }
    return start_again();
  }
  requested_ = true;
  return Reply{.request_keyframe = true};
}

Reply StreamDecoder::decode(ByteView packet) {
  auto header = read_video_header(packet);
  if (!header) {
    QLOG_DEBUG(kLog, "can't decode a frame: {}", header.error());
    return broken();
  }
  {
    std::lock_guard lock(mutex_);
    // Counted ahead of the checks below, so dropped and undecodable frames add their bytes too,
    // header included.
    figures_.new_bytes += packet.size();
  }
  if (!header->keyframe && need_keyframe_) {
    // Waiting for a keyframe: ask for one unless that is done already.
    std::lock_guard lock(mutex_);
    ++figures_.dropped;
    const bool ask = !requested_;
    requested_ = true;
    return Reply{.request_keyframe = ask};
  }
  if (header->codec != static_cast<std::uint8_t>(decoder_->codec())) {
    if (!switch_codec(header->codec)) return broken();
    // The new codec's frames predict from nothing decoded yet.
    if (!header->keyframe) return start_again();
  }
  if (!header->keyframe && header->reference && !decoded_before(*header->reference)) {
    QLOG_DEBUG(kLog, "frame {} is predicted from frame {}, which never decoded", header->seq, *header->reference);
    return broken();
  }
  const std::uint64_t start = xpattern::monotonic_micros();
  auto picture = decoder_->decode(packet.subspan(header->size));
  // Taken before the draw time is read from the pixels, so that work is not part of the latency.
  const std::uint64_t done = xpattern::monotonic_micros();
  if (!picture) {
    QLOG_DEBUG(kLog, "can't decode frame {}: {}", header->seq, picture.error());
    return broken();
  }
  if (header->keyframe) {
    // Cleared only once the keyframe has decoded; one that fails leaves the stream waiting.
    need_keyframe_ = false;
    requested_ = false;
  }
  // Recorded even when the decoder gave no picture yet, since later frames may refer to this one.
  decoded_.push_back(header->seq);
  if (decoded_.size() > kDecodedWindow) decoded_.pop_front();

  std::optional<double> latency;
  if (*picture && options_.latency) {
    const Picture& p = **picture;
    if (auto drawn = xpattern::read_draw_time(p.y, p.y_stride, p.width, p.height)) {
      latency = ms_between(*drawn, done);
      QLOG_DEBUG_F(kLog,
                   (base::log::Fields{base::log::field("stream", header->stream), base::log::field("seq", header->seq),
                                      base::log::field("drawn_us", *drawn), base::log::field("decoding_us", start),
                                      base::log::field("decoded_us", done)}),
                   "frame decoded");
    }
  }
  {
    std::lock_guard lock(mutex_);
    StreamFigures& f = figures_;
    ++f.frames;
    ++f.new_frames;
    if (header->keyframe) ++f.keyframes;
    if (*picture) {
      f.width = (*picture)->width;
      f.height = (*picture)->height;
    }
    if (options_.latency) {
      const double decode_ms = ms_between(start, done);
      f.decode_ms.push_back(decode_ms);
      // Past the limit the summary keeps the earliest samples, while the per-second figures go on.
      if (all_decode_ms_.size() < kSampleLimit) all_decode_ms_.push_back(decode_ms);
      if (latency) {
        f.latency_ms.push_back(*latency);
        if (all_latency_ms_.size() < kSampleLimit) all_latency_ms_.push_back(*latency);
      }
    }
  }
  if (*picture) snapshot(**picture, done);
  return Reply{.decoded = header->seq};
}

void StreamDecoder::snapshot(const Picture& picture, std::uint64_t now) {
  if (!options_.snapshot) return;
  // The first picture is written at once, as there is no earlier time to compare with. The time is
  // stored before writing, so a failed write is tried again only after a second.
  if (last_snapshot_ && now - *last_snapshot_ < kSnapshotEvery) return;
  last_snapshot_ = now;
  if (auto written = write_ppm(*options_.snapshot, picture); !written) {
    QLOG_WARN(kLog, "can't keep a snapshot: {}", written.error());
  }
}

StreamFigures StreamDecoder::take_figures() {
  std::lock_guard lock(mutex_);
  // Copied whole before the resets, under one lock, so no frame falls between two takes. Totals,
  // size and codec carry on.
  StreamFigures out = figures_;
  figures_.new_frames = 0;
  figures_.new_bytes = 0;
  figures_.latency_ms.clear();
  figures_.decode_ms.clear();
  return out;
}

StreamDecoder::Summary StreamDecoder::summary() const {
  std::lock_guard lock(mutex_);
  return Summary{.totals = figures_, .latency_ms = all_latency_ms_, .decode_ms = all_decode_ms_};
}

}  // namespace quillet::tools::connect
