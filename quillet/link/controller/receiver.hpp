// The receive side of a controller session, assembled once its lanes are
// open: the Control and Bulk lanes as merged streams, one merged stream per
// video lane with a task that forwards what its merger yields into one
// bounded channel, and the two datagram sources with their openers.
//
// The receive loop owns the SessionReceiver; dropping it stops everything it
// started: the lane tasks are cancelled, the channel closes with what it
// held, the round-trip watch's sender goes.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "quillet/base/channel.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/task.hpp"
#include "quillet/base/watch.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/lanes/router.hpp"
#include "quillet/link/merge/merger.hpp"
#include "quillet/link/paths/audio_datagram.hpp"
#include "quillet/link/paths/datagram.hpp"
#include "quillet/link/paths/session_shared.hpp"
#include "quillet/proto/host_msg.hpp"

namespace quillet::link::controller {

// What one merged lane gives its reader: the lane's merger in a session, a
// scripted stand-in in tests.
class MergedLane {
 public:
  virtual ~MergedLane() = default;
  // The next frame or feedback item, the lane's end, or its error.
  [[nodiscard]] virtual base::Awaitable<base::Result<merge::MergeOutput>> next_frame() = 0;
  // Video: the session's round trip, which the waits for missing frames follow.
  virtual void set_rtt_ms(std::uint32_t rtt_ms) = 0;
  // Video: the frames taken in, for the session's video reports.
  [[nodiscard]] virtual std::shared_ptr<merge::MergeStats> stats() const = 0;
  // Takes in what the lane's streams bring while its reader can't take the
  // next item yet, handing nothing out; completes after each step. A lane
  // with nothing to take in never completes.
  [[nodiscard]] virtual base::Awaitable<void> take_in();
};

[[nodiscard]] std::unique_ptr<MergedLane> merged_lane(merge::Merger merger);

// What a video lane's merger yields, as the receive loop reads it.
struct FromHost {
  // A frame to hand to the console: one media packet as the host sent it.
  struct Video {
    Bytes frame;
    std::uint64_t arrived = 0;  // process microseconds
    bool direct = false;
  };
  // A frame that arrived but is not handed on (something it depends on was
  // not); the host still learns that it arrived.
  struct Ack {
    std::uint32_t seq = 0;
    std::uint64_t arrived = 0;
  };
  // The merger stopped waiting for missing frames.
  struct Lost {
    std::uint32_t decoded = 0;
  };
  // The lane needs a keyframe newer than `after`.
  struct RequestKeyframe {
    std::uint32_t after = 0;
  };
  std::variant<Video, Ack, Lost, RequestKeyframe> value;
};

struct LaneEnded {};

struct LaneItem {
  std::uint8_t lane = 0;
  std::variant<FromHost, LaneEnded, base::Error> value;
};

// A merger's output as the receive loop reads it; `last_out` is the id of
// the last video frame handed out (0 before the first), which a stall asks
// a keyframe after.
[[nodiscard]] std::variant<FromHost, LaneEnded> from_merge_output(merge::MergeOutput out, std::uint32_t& last_out);

struct AudioSource {
  base::Receiver<Bytes> queue;  // whole datagrams: 9-byte clear header, sealed payload
  crypto::OpenState open;
};

struct ControlDatagramSource {
  base::Receiver<lanes::ControlDatagram> queue;
  crypto::OpenState open;
};

// How the receive loop seals its answers to probes, and the paths they take.
struct DatagramSealing {
  std::shared_ptr<paths::DatagramSealer> sealer;
  std::shared_ptr<paths::SessionShared> session;
};

struct SessionReceiver {
  SessionReceiver() = default;
  SessionReceiver(SessionReceiver&&) noexcept = default;
  SessionReceiver& operator=(SessionReceiver&&) noexcept = default;

  AudioSource audio;
  ControlDatagramSource control_datagrams;
  std::unique_ptr<MergedLane> control;  // lane code 0
  std::unique_ptr<MergedLane> bulk;     // lane code 1
  std::deque<Bytes> recovered_audio;    // oldest first
  paths::AudioReceiveState audio_state;
  std::vector<std::shared_ptr<merge::MergeStats>> video_stats;  // in lane order
  base::Receiver<LaneItem> items;
  std::optional<base::WatchSender<double>> rtt;  // ms; 0 until measured
  std::size_t running_lanes = 0;
  DatagramSealing sealing;
  bool bulk_open = true;
  bool audio_open = true;
  bool control_datagrams_open = true;
  // Declared last, so they are cancelled first.
  std::vector<base::TaskHandle> lane_tasks;
};

// Builds the receiver and starts one task per video lane on `ex`. The
// channel holds two items per video lane, never fewer than 2.
[[nodiscard]] SessionReceiver spawn_receiver(base::Executor ex, std::unique_ptr<MergedLane> control,
                                             std::unique_ptr<MergedLane> bulk,
                                             std::vector<std::unique_ptr<MergedLane>> video, AudioSource audio,
                                             ControlDatagramSource control_datagrams, DatagramSealing sealing);

// One video lane's task: forwards what its lane yields, tagged with `lane`,
// waiting while the channel is full (nothing it yields is dropped; meanwhile
// the lane takes in its streams, dropping what it can't hold), and hands each
// new round trip to the lane. Ends after forwarding the lane's end or an
// error, or when the channel's receiver or the watch's sender is gone.
[[nodiscard]] base::Awaitable<void> receiver_task(std::uint8_t lane, std::unique_ptr<MergedLane> merged,
                                                  base::Sender<LaneItem> items, base::WatchReceiver<double> rtt);

// The next host message on the Control or Bulk lane (`kind`), nothing at the
// lane's end, or the error. Messages of a newer host's kinds are skipped;
// one that belongs on the other lane fails with "a message on the wrong lane".
[[nodiscard]] base::Awaitable<base::Result<std::optional<proto::HostMsg>>> recv_host_msg(MergedLane& lane,
                                                                                        proto::LaneKind kind);

}  // namespace quillet::link::controller
