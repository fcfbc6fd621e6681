// quillet-connect's video decoding: a decoder per stream, each on a worker
// thread of its own strand as the page's decoder runs beside its page, and
// the replies to the host made on the session's runtime (VideoReplies):
// each video packet acknowledged as it is handed over, decoded or not, and
// the keyframe requests the workers carry back.
//
// `hand`, `attach`, `take_figures` and `summaries` run on the runtime's
// thread only; the workers touch nothing but their stream's decoder.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/link/controller/record.hpp"
#include "tools/connect/stream_decoder.hpp"
#include "tools/connect/video_replies.hpp"

namespace quillet::tools::connect {

// Packets waiting for one stream's decoder; beyond this they are dropped,
// and the stream waits for a keyframe.
inline constexpr int kDecodeQueue = 16;

class Decoding : public std::enable_shared_from_this<Decoding> {
 public:
  struct Options {
    bool latency = false;
    // Where each stream's latest picture goes as stream-<n>.ppm.
    std::optional<std::filesystem::path> snapshot_dir;
  };

  Decoding(base::Executor runtime, Options options);
  ~Decoding();
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  // One media packet from the session; only video is decoded.
  void hand(Bytes packet);
  // The session the replies are for, once known; replies made before are
  // sent now (the newest acknowledgement of each stream, the keyframe
  // requests).
  void attach(std::shared_ptr<link::controller::ControllerShared> shared, std::uint32_t sid);
  // The figures of every stream seen so far, in stream order.
  [[nodiscard]] std::vector<std::pair<std::uint8_t, StreamFigures>> take_figures();
  [[nodiscard]] std::vector<std::pair<std::uint8_t, StreamDecoder::Summary>> summaries() const;
  // Ends the workers; packets still queued are dropped.
  void stop();

 private:
  struct Stream {
    Stream(std::unique_ptr<StreamDecoder> d, boost::asio::thread_pool& pool)
        : decoder(std::move(d)), strand(boost::asio::make_strand(pool)) {}
    std::unique_ptr<StreamDecoder> decoder;
    boost::asio::strand<boost::asio::thread_pool::executor_type> strand;
    std::atomic<int> queued{0};
    bool dropping = false;  // runtime thread: a packet was dropped since the last one queued
  };
  Stream* stream(std::uint8_t index);

  base::Executor runtime_;
  Options options_;
  boost::asio::thread_pool pool_;
  std::array<std::shared_ptr<Stream>, 4> streams_;
  VideoReplies replies_;
};

}  // namespace quillet::tools::connect
