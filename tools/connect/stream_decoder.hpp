// One video stream as the console page handles it: each packet's media
// header read, the frame decoded, and a keyframe request once the stream
// can't be decoded (a decoding error, or a frame whose reference never
// decoded). Until a keyframe comes after that, frames are dropped. (Every
// packet is acknowledged as it arrives, decoded or not: decoding.hpp.)
//
// Beside that it counts, for quillet-connect's lines: frames, bytes,
// keyframes, errors; with `latency`, the time from the draw time that
// quillet-xpattern put in the picture to the end of its decoding, and the
// decoding time itself; with a snapshot path, the latest picture each second.
//
// Not thread-safe: one thread decodes; `take_figures` and `summary` may be
// called from another thread (they take the figures' lock).
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "tools/connect/video_decoder.hpp"

namespace quillet::tools::connect {

// A video packet's media header: kind 1, flags (bit 0 keyframe), codec,
// header length (24, or 30 with the reference extension: type 1, length 4,
// the sequence of the frame this one is predicted from), sequence, coded
// width and height, stream.
struct VideoHeader {
  bool keyframe = false;
  std::uint8_t codec = 0;
  std::uint32_t seq = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint8_t stream = 0;
  std::optional<std::uint32_t> reference;
  std::size_t size = 0;  // where the coded frame starts
};
[[nodiscard]] base::Result<VideoHeader> read_video_header(ByteView packet);

// What came of one packet.
struct Reply {
  std::optional<std::uint32_t> decoded;  // the frame, when it decoded
  bool request_keyframe = false;
};

// Median and 95th percentile of a set of samples, in milliseconds.
struct Spread {
  double median_ms = 0;
  double p95_ms = 0;
  std::size_t samples = 0;
};
[[nodiscard]] std::optional<Spread> spread(std::vector<double> ms);

// One second's figures of a stream, and its totals.
struct StreamFigures {
  std::uint64_t frames = 0;     // decoded, in all
  std::uint64_t keyframes = 0;  // decoded, in all
  std::uint64_t errors = 0;     // decoding errors, in all
  std::uint64_t dropped = 0;    // frames dropped while waiting for a keyframe, in all
  std::uint64_t behind = 0;     // times the decoder fell behind its queue, in all
  unsigned width = 0;
  unsigned height = 0;
  std::string codec = "h264";  // of the frames decoding now: "h264", "h265", "av1"
  // Since the last take:
  std::uint64_t new_frames = 0;
  std::uint64_t new_bytes = 0;
  std::vector<double> latency_ms;  // draw to decoded
  std::vector<double> decode_ms;
};

class StreamDecoder {
 public:
  struct Options {
    bool latency = false;
    // The PPM the latest picture is written to each second; none: no snapshots.
    std::optional<std::filesystem::path> snapshot;
  };

  // Starts with H.264; fails when there is no H.264 decoder. The packets'
  // codec byte picks the decoder: a change of codec replaces it and starts
  // over from a keyframe.
  [[nodiscard]] static base::Result<std::unique_ptr<StreamDecoder>> create(Options options);

  // One packet of this stream as the session hands it to the console.
  [[nodiscard]] Reply decode(ByteView packet);
  // A packet that was dropped before it reached the decoder, which had
  // fallen behind: the frames after it can't be trusted. That is load, not
  // a decoding error, and counts as `behind`. While a keyframe is awaited,
  // the keyframe is asked for again: the packet dropped may have been it.
  [[nodiscard]] Reply lost();

  // The figures since the last take, with the totals; the per-second parts
  // start again.
  [[nodiscard]] StreamFigures take_figures();
  // Every latency and decoding time of the stream's life (up to a bound).
  struct Summary {
    StreamFigures totals;
    std::vector<double> latency_ms;
    std::vector<double> decode_ms;
  };
  [[nodiscard]] Summary summary() const;

 private:
  StreamDecoder(Options options, std::unique_ptr<VideoDecoder> decoder);
  [[nodiscard]] Reply broken();
  // Forgets the decoder's state and waits for a keyframe, asked for once.
  [[nodiscard]] Reply start_again();
  [[nodiscard]] bool decoded_before(std::uint32_t seq) const;
  // A decoder for `codec` in place of the current one; false when there is none.
  [[nodiscard]] bool switch_codec(std::uint8_t codec);
  void snapshot(const Picture& picture, std::uint64_t now);

  Options options_;
  std::unique_ptr<VideoDecoder> decoder_;
  // The decoding thread's own state.
  bool need_keyframe_ = true;  // nothing decodes before the first keyframe
  bool requested_ = false;     // a keyframe request is out since the stream broke
  std::deque<std::uint32_t> decoded_;  // the latest frames decoded, newest last
  std::optional<std::uint64_t> last_snapshot_;

  mutable std::mutex mutex_;
  StreamFigures figures_;               // guarded by mutex_
  std::vector<double> all_latency_ms_;  // guarded by mutex_
  std::vector<double> all_decode_ms_;   // guarded by mutex_
};

}  // namespace quillet::tools::connect
