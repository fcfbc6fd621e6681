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
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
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
#include "quillet/link/merge/read_budget.hpp"

namespace quillet::link::merge {

enum class MergeMode : std::uint8_t { Ordered, Video };

// Direct frames running ahead of the relay are held up to this many bytes.
inline constexpr std::uint64_t kDirectHoldLimit = 8'388'608;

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

  // The next frame, the end of the lane, or the lane's error.
  [[nodiscard]] base::Awaitable<base::Result<MergeOutput>> next_frame();

  // ---- the core, also driven directly by tests ----

  // Gives a new stream its source and starts its reader. Fails with "the
  // relay opened {} twice" for a second relay stream of an ordered lane.
  [[nodiscard]] base::Result<void> add_stream(lanes::IncomingLane lane);
  // One reader item; an error ends the lane.
  [[nodiscard]] base::Result<void> accept(MergeItem item);
  // The next frame in order if it is here, opened; an error ends the lane.
  [[nodiscard]] base::Result<std::optional<MergeOutput>> hand_out();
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
  struct Held {
    Bytes body;  // still sealed
    std::uint64_t arrival_us;
    LaneSource source;
  };

  explicit Merger(const base::Executor& ex) : readers_(ex) {}
  base::Result<void> accept_end(const MergeSource& source, MergeItem::End end);
  base::Result<void> accept_ordered(const MergeSource& source, MergeItem::Frame frame);
  void start_reader(quic::RecvStream stream, MergeSource source);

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
  ReaderSpec reader_spec_;
};

}  // namespace quillet::link::merge
