// The path merge: all streams of one incoming lane turned into one ordered
// sequence of opened frames.
//
// Each stream has a reader task (lane_reader.hpp) that sends complete sealed
// frames into the merger's bounded inbox. The merger itself runs in the
// consumer's task, so its state needs no lock: `accept` and `hand_out` are
// the pure core (items in, decisions and frames out), `next_frame` the shell
// that waits for items and new streams.
//
// Ordered (Control, Bulk): frames are ordered by their sealing counter. The
// relay stream must deliver every counter in turn; direct streams carry
// copies that may run ahead and are held (up to 8 MiB); whichever copy comes
// first is opened, the other dropped. The lane ends when the relay stream
// ends, or when no relay stream ever came and no more streams may come.
//
// Video (one lane per stream, each frame on a stream of its own): frames are
// opened as they come (any order, within the replay window) and held until
// their counter is next. When one is missing while later ones wait (a gap),
// the merger waits a bound that follows the round trip, then reports `Lost`
// (again after each further wait) and `Stalled` once a gap lasts a second;
// it skips ahead at once when a held frame is decodable, or when 64 frames
// or 32 MiB are held. A frame whose reference was never handed out comes
// out as `Undecodable`. The lane ends when no more streams may come and
// every stream's reader has reported.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/crypto/seal.hpp"
#include "quillet/link/lanes/budget.hpp"
#include "quillet/link/lanes/incoming_lane.hpp"
#include "quillet/link/merge/lane_reader.hpp"
#include "quillet/link/merge/merge_item.hpp"
#include "quillet/link/merge/merge_stats.hpp"
#include "quillet/link/merge/read_budget.hpp"
#include "quillet/link/merge/video_activity.hpp"

namespace quillet::link::merge {

enum class MergeMode : std::uint8_t { Ordered, Video };

// Direct frames running ahead of the relay are held up to this many bytes.
inline constexpr std::uint64_t kDirectHoldLimit = 8'388'608;
// Video: beyond either of these held behind a gap, the merger skips ahead.
inline constexpr std::size_t kVideoHoldFrames = 63;
inline constexpr std::uint64_t kVideoHoldBytes = 33'554'432;
// Video: frame ids kept of the frames handed out, for long-term references.
inline constexpr std::size_t kDecodedIds = 1024;
// Video: a frame arriving this late behind later frames counts as stalled.
inline constexpr base::Duration kStalledLag = std::chrono::milliseconds(15);
// Video: a gap this long is reported once as Stalled.
inline constexpr base::Duration kStalledAfter = std::chrono::seconds(1);
// Video: the round trip the waits assume until the session measures one.
inline constexpr std::uint32_t kInitialRttMs = 100;

// What a session's mergers share: the read budget of its readers.
struct MergeShared {
  std::shared_ptr<ReadBudget> budget;
  base::Clock* clock = &base::system_clock();

  [[nodiscard]] static MergeShared create(base::Executor ex, base::Clock& clock = base::system_clock());
};

class Merger {
 public:
  // The merger of one incoming lane of class `lane_class` (video: stream
  // `video_index`), fed by the session's channel of that lane kind and
  // opening with the lane's receiving state. Counters start at the state's
  // first expected one.
  [[nodiscard]] static Merger create(base::Executor ex, lanes::LaneClass lane_class, std::uint8_t video_index,
                                     base::Receiver<lanes::IncomingLane> streams, crypto::OpenState open,
                                     MergeShared shared);
  Merger(Merger&&) noexcept = default;
  // Cancels the readers and frees the held frames.
  ~Merger() = default;

  // The next frame, the end of the lane, or the lane's error (again on every
  // later call). Cancel-safe, so it may race other branches in a select: a
  // cancelled call hands nothing out, and what it took from the readers stays
  // held for the next call.
  [[nodiscard]] base::Awaitable<base::Result<MergeOutput>> next_frame();

  // Takes in one reader item or one new stream, handing nothing out: a
  // consumer that can't take the next output yet keeps calling it, so that
  // the lane's streams are read and let go (and the peer may open others)
  // whatever the consumer does. Once more video frames than the hold bounds
  // wait, they are all dropped (the consumer couldn't have shown them in
  // time) and the next output is `Stalled`, which asks for a keyframe.
  // Cancel-safe as next_frame.
  [[nodiscard]] base::Awaitable<void> take_in();

  // ---- the core, also driven directly by tests ----

  // Gives a new stream its source and starts its reader. Fails with "the
  // relay opened {} twice" for a second relay stream of an ordered lane.
  [[nodiscard]] base::Result<void> add_stream(lanes::IncomingLane lane);
  // One reader item; an error ends the lane.
  [[nodiscard]] base::Result<void> accept(MergeItem item);
  // Ordered: the next frame in order if it is here, opened; an error ends the lane.
  [[nodiscard]] base::Result<std::optional<MergeOutput>> hand_out();
  // Video: what to hand out at `now`, or nothing yet.
  [[nodiscard]] std::optional<MergeOutput> next_video(base::TimePoint now);
  // Video: when next_video has something to say without new frames (a wait
  // ends, or a gap reaches a second); none without a gap.
  [[nodiscard]] std::optional<base::TimePoint> next_wake_up() const;
  // Video: the arrivals on the lane's streams, which readers note.
  [[nodiscard]] VideoActivity& activity() { return *activity_; }
  // Video: the round trip the waits use; the session's receive task sets
  // what it measures.
  void set_rtt_ms(std::uint32_t rtt_ms) { rtt_ms_ = rtt_ms; }
  // Video: the frames taken in, for the session's video reports.
  [[nodiscard]] const std::shared_ptr<MergeStats>& stats() const { return stats_; }
  // True once nothing more will be handed out.
  [[nodiscard]] bool ended() const;
  // No more streams will come.
  void streams_closed() { more_streams_ = false; }

  [[nodiscard]] MergeMode mode() const { return mode_; }
  [[nodiscard]] proto::LaneKind lane() const { return lane_; }
  [[nodiscard]] std::uint64_t held_bytes() const { return held_bytes_; }
  [[nodiscard]] std::uint64_t next_counter() const { return next_; }

 private:
  enum class RelayState : std::uint8_t { None, Open, Ended };
  // What a video frame needs to be decoded.
  struct VideoInfo {
    enum class Depends : std::uint8_t { Nothing, LongTerm, Previous };
    std::uint32_t id = 0;
    Depends depends = Depends::Previous;
    std::uint32_t long_term_id = 0;
  };
  struct Held {
    Bytes body;  // ordered: still sealed; video: opened
    std::uint64_t arrival_us;
    LaneSource source;
    VideoInfo info{};  // video only
  };
  struct LastOut {
    std::uint64_t counter;
    std::uint32_t id;
  };

  explicit Merger(const base::Executor& ex) : readers_(ex) {}
  base::Result<void> accept_end(const MergeSource& source, MergeItem::End end);
  base::Result<void> accept_ordered(const MergeSource& source, MergeItem::Frame frame);
  base::Result<void> accept_video(const MergeSource& source, MergeItem::Frame frame);
  void start_reader(quic::RecvStream stream, MergeSource source);
  // Waits for a reader item or a new stream (or, with a `wake` time, until
  // then) and takes it in.
  base::Awaitable<void> take_in_until(std::optional<base::TimePoint> wake);
  // Video: with more than the bounds held, drops every held frame.
  void drop_beyond_bounds();
  [[nodiscard]] static std::optional<VideoInfo> read_video_info(const Bytes& frame);
  [[nodiscard]] bool decodable(const VideoInfo& info, std::uint64_t counter) const;
  [[nodiscard]] bool any_held_decodable() const;
  void remember_decoded(std::uint32_t id);
  // The current gap's wait: from when, and how long.
  [[nodiscard]] std::pair<base::TimePoint, base::Duration> gap_wait() const;
  [[nodiscard]] std::uint64_t micros_at(base::TimePoint t) const;

  MergeMode mode_ = MergeMode::Ordered;
  proto::LaneKind lane_;
  crypto::OpenState open_;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, Held> pending_;
  std::uint64_t held_bytes_ = 0;
  base::Sender<MergeItem> inbox_tx_;  // kept, so the inbox never reports closed
  base::Receiver<MergeItem> inbox_;
  base::TaskGroup readers_;
  base::Receiver<lanes::IncomingLane> streams_;
  bool more_streams_ = true;
  RelayState relay_ = RelayState::None;
  std::optional<base::Error> failure_;  // the error that ended the lane
  ReaderSpec reader_spec_;
  base::Clock* clock_ = &base::system_clock();

  // ---- video only ----
  std::shared_ptr<VideoActivity> activity_;
  std::uint64_t live_streams_ = 0;  // streams whose reader has not reported its end
  std::vector<std::uint32_t> decoded_;  // ids of the last kDecodedIds frames handed out, a ring
  std::size_t decoded_next_ = 0;        // where the ring writes next once full
  std::optional<LastOut> last_out_;
  std::optional<base::TimePoint> gap_since_;
  std::optional<base::TimePoint> last_lost_;
  bool stalled_reported_ = false;
  bool dropped_behind_ = false;  // frames were dropped for a consumer behind: Stalled next
  std::optional<base::TimePoint> oldest_activity_;  // refreshed before each hand-out
  std::uint32_t rtt_ms_ = kInitialRttMs;
  std::uint64_t clock_us_ = 0;  // process time of the last frame handed out
  std::shared_ptr<MergeStats> stats_ = std::make_shared<MergeStats>();
};

}  // namespace quillet::link::merge
