// The host's sending side of one controller's session: the two send queues
// onto their relay lanes, every video frame on a QUIC stream of its own
// (direct path while it is active, else the relay), and the sound as sealed
// datagrams that repeat the packets just before.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "quillet/base/bytes.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/host/in_flight.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/link/queue/send_queue.hpp"
#include "quillet/link/quic/endpoint.hpp"

namespace quillet::link::host {

// A frame on the direct path, its stream opened and written, within this.
inline constexpr base::Duration kDirectFrameLimit = std::chrono::seconds(1);
// A frame on the relay path, written once its stream is open, within this.
inline constexpr base::Duration kRelayFrameLimit = std::chrono::seconds(10);
// Sound waits no longer than this for room in the datagram send buffer.
inline constexpr base::Duration kDatagramRoomWait = std::chrono::milliseconds(40);

// One of the session's long-lived lanes fed by a send queue.
struct QueueLane {
  crypto::SealState seal;
  quic::SendStream relay_stream;  // opened at session start
};

// Video stream n (its place in the list): encoded frames from its pipeline,
// each a u32 length, the media header (kind 1 at byte 4, header length at
// byte 7, sequence at bytes 8..12) and the picture, with room for the seal.
struct VideoStreamInput {
  base::Receiver<Bytes> frames;
  crypto::SealState seal;
  std::shared_ptr<InFlightFrames> in_flight;
};

// Audio media packets (kind 3 at byte 0), each shared read-only by every
// session the capture offers it to, and the audio datagram key.
struct AudioInput {
  base::Receiver<crypto::SharedBytes> packets;
  crypto::SealState seal;
};

struct MediaWriterInputs {
  std::shared_ptr<paths::SessionShared> session;
  std::uint64_t session_id = 0;
  std::shared_ptr<queue::SendQueue> queue;
  QueueLane control;
  QueueLane bulk;
  std::vector<VideoStreamInput> video;  // at most four
  std::optional<AudioInput> audio;
  base::Clock* clock = &base::system_clock();
};

// Runs every part at once until all have ended (Ok) or one fails (its error;
// the others are cancelled).
[[nodiscard]] base::Awaitable<base::Result<void>> host_media_writer(MediaWriterInputs in);

// Writes `bytes` and finishes the stream before `deadline`. On the deadline
// ("timed out writing a video frame") or a write error the stream is reset
// with code 0, so that the peer stops waiting for it.
[[nodiscard]] base::Awaitable<base::Result<void>> write_video_frame(quic::SendStream& stream,
                                                                    std::span<const std::uint8_t> bytes,
                                                                    base::TimePoint deadline, base::Clock& clock);

}  // namespace quillet::link::host
