/*
 * Puts the frames of a lane's incoming streams back into one sequence, by the counter at the end
 * of each sealed body. Every added stream gets a reader task that sends into a shared inbox;
 * take_in_until moves one event at a time into the merger's state, and next_frame hands out what
 * next_ points at. Ordered lanes wait for a missing counter and open a frame as it leaves. Video
 * opens on arrival, stops waiting for gaps after a while and reports what it skipped. take_in does
 * the intake alone; an error stays in failure_ and ends the lane.
 */
#include "quillet/link/merge/merger.hpp"

#include <algorithm>
#include <atomic>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/select.hpp"

namespace quillet::link::merge {
namespace {

const base::log::Target kLog{"quillet_link::merge"};

constexpr std::size_t kCounterSize = 8;
constexpr std::size_t kSealedMinimum = 24;  // tag and counter

// The media packet header at the start of a video frame.
constexpr std::uint8_t kVideoKind = 1;
constexpr std::size_t kMediaHeader = 24;
constexpr std::uint8_t kLongTermExtension = 1;

// The counter is the last 8 bytes, little-endian: in a body of 100 bytes, bytes 92 to 99. The body
// must hold at least that many, or the unsigned subtraction wraps; both callers check
// kSealedMinimum first.
std::uint64_t counter_of(const Bytes& body) {
  return base::load_le<std::uint64_t>(body.data() + body.size() - kCounterSize);
}

// The first counter the lane's guard expects: 0 unless it resumes.
std::uint64_t first_counter(const crypto::OpenState& open) {
  if (const auto* s = std::get_if<crypto::ReplayGuard::Strict>(&open.guard.state())) return s->expected;
  return 0;
}

}  // namespace

std::string to_string(const MergeSource& s) {
  switch (s.kind) {
    case MergeSource::Kind::Relay: return "relay";
    case MergeSource::Kind::Direct: return "direct";
    case MergeSource::Kind::Stream: return fmt::format("{} stream {}", s.direct ? "direct" : "relay", s.number);
  }
  return "unknown";
}

// The budget is made once here and handed on by shared pointer, so mergers created from copies of
// this value draw on the same session limit.
MergeShared MergeShared::create(base::Executor ex, base::Clock& clock) {
  return MergeShared{ReadBudget::create(std::move(ex), lanes::kSessionReadBudget), &clock};
}

Merger Merger::create(base::Executor ex, lanes::LaneClass lane_class, std::uint8_t video_index,
                      base::Receiver<lanes::IncomingLane> streams, crypto::OpenState open, MergeShared shared) {
  Merger m(ex);
  m.mode_ = lane_class == lanes::LaneClass::Video ? MergeMode::Video : MergeMode::Ordered;
  m.lane_ = lane_class == lanes::LaneClass::Control ? proto::LaneKind::control()
            : lane_class == lanes::LaneClass::Bulk  ? proto::LaneKind::bulk()
                                                    : proto::LaneKind::video(video_index);
  // Read before `open` is moved into the merger on the next line.
  m.next_ = first_counter(open);
  m.open_ = std::move(open);
  auto [tx, rx] = base::channel<MergeItem>(ex, lanes::merger_inbox_size(lane_class));
  m.inbox_tx_ = std::move(tx);
  m.inbox_ = std::move(rx);
  m.streams_ = std::move(streams);
  m.clock_ = shared.clock;
  if (m.mode_ == MergeMode::Video) {
    m.activity_ = std::make_shared<VideoActivity>();
    m.decoded_.reserve(kDecodedIds);
  }
  // Comes after activity_ is set, because the spec copies that pointer into every reader. On an
  // ordered lane it stays null, which turns the readers' activity notes off.
  m.reader_spec_ = ReaderSpec{lanes::lane_budget(lane_class), m.mode_ == MergeMode::Video, std::move(shared.budget),
                              shared.clock, m.activity_};
  return m;
}

void Merger::start_reader(quic::RecvStream stream, MergeSource source) {
  readers_.spawn(lane_reader_task(std::move(stream), source, inbox_tx_, reader_spec_), "session stream reader");
}

base::Result<void> Merger::add_stream(lanes::IncomingLane lane) {
  MergeSource source;
  if (mode_ == MergeMode::Ordered) {
    if (lane.source == LaneSource::Relay) {
      // Ended counts as well as Open: an ordered lane takes one relay stream in its whole life,
      // whereas direct streams may come repeatedly.
      if (relay_ != RelayState::None) return base::fail("the relay opened {} twice", lane_);
      relay_ = RelayState::Open;
      source = MergeSource::relay();
    } else {
      source = MergeSource::direct_path();
    }
  } else {
    static std::atomic<std::uint64_t> next_stream{0};
    source = MergeSource::stream(lane.source == LaneSource::Direct, next_stream++);
    // Balanced by accept_end when the reader's End item comes through the inbox. A reader sends
    // its End after its frame, so a count of 0 means the frames of all added streams have been
    // taken in.
    ++live_streams_;
  }
  start_reader(std::move(lane.stream), source);
  return {};
}

base::Result<void> Merger::accept(MergeItem item) {
  if (auto* end = std::get_if<MergeItem::End>(&item.value)) return accept_end(item.source, std::move(*end));
  auto& frame = std::get<MergeItem::Frame>(item.value);
  if (mode_ == MergeMode::Video) return accept_video(item.source, std::move(frame));
  return accept_ordered(item.source, std::move(frame));
}

base::Result<void> Merger::accept_end(const MergeSource& source, MergeItem::End end) {
  // A broken reader fails the lane in either mode, whichever path it read from. lane_reader_task
  // sets an error whenever it sets this flag, so the dereference holds.
  if (end.reader_failed) return std::unexpected(std::move(*end.error));
  if (mode_ == MergeMode::Video) {
    // Without this, a finished stream would go on being counted among those that may still
    // deliver, and its last activity would keep shaping the gap wait.
    activity_->forget(source.number);
    if (live_streams_ > 0) --live_streams_;
  } else if (source.kind == MergeSource::Kind::Relay) {
    // The relay's stream is the one an ordered lane can't do without, so its error fails the lane.
    // Errors on direct and video streams are just logged below.
    if (end.error) return std::unexpected(std::move(*end.error));
    relay_ = RelayState::Ended;
    return {};
  }
  if (end.error) {
    QLOG_DEBUG_F(kLog,
                 (base::log::Fields{base::log::field("lane", lane_.debug_name()),
                                    base::log::field("source", to_string(source))}),
                 "a session stream ended: {:#}", *end.error);
  }
  return {};
}

base::Result<void> Merger::accept_ordered(const MergeSource& source, MergeItem::Frame frame) {
  frame.lease.release();  // taken: from here on the merger's own bounds hold it
  if (frame.body.size() < kSealedMinimum) return base::fail("a session frame is too short");
  const std::uint64_t c = counter_of(frame.body);
  if (c < next_ || pending_.contains(c)) return {};  // a copy
  const bool from_relay = source.kind == MergeSource::Kind::Relay;
  // The relay carries the lane in order, so its frame must bear exactly next_. With next_ at 5, a
  // 4 was dropped above as a copy, and a 6 fails the lane.
  if (from_relay && c != next_) return base::fail("a session frame was dropped or reordered");
  // A direct frame ahead of its turn is dropped when holding it would pass the limit; that isn't
  // an error. The frame at next_ is exempt from the limit, since it is the one that lets the held
  // frames behind it leave.
  if (!from_relay && c != next_ && held_bytes_ + frame.body.size() > kDirectHoldLimit) return {};
  held_bytes_ += frame.body.size();
  pending_.emplace(c, Held{std::move(frame.body), frame.arrival_us, source.path()});
  return {};
}

base::Result<std::optional<MergeOutput>> Merger::hand_out() {
  auto it = pending_.find(next_);
  if (it == pending_.end()) return std::nullopt;
  Held held = std::move(it->second);
  pending_.erase(it);
  held_bytes_ -= held.body.size();
  // Opens the body in place: the same buffer goes out as plaintext below. next_ moves on only
  // after success, and a failure ends the lane through next_frame.
  auto opened = crypto::open_frame(open_, held.body);
  if (!opened) return std::unexpected(std::move(opened).error());
  ++next_;
  return MergeOutput{MergeOutput::Frame{std::move(held.body), held.arrival_us, held.source}};
}

base::Result<void> Merger::accept_video(const MergeSource& source, MergeItem::Frame frame) {
  frame.lease.release();  // taken: the hold limits of next_video bound it from here on
  if (frame.body.size() < kSealedMinimum) return base::fail("a session frame is too short");
  const std::uint64_t c = counter_of(frame.body);
  if (c < next_) {
    // The merger moved on without it: a frame that came too late to show.
    if (open_.guard.check(c)) stats_->record_frame(true);
    return {};
  }
  // Drops copies before the work of opening them: one still held, or one the guard no longer
  // accepts.
  if (pending_.contains(c) || !open_.guard.check(c)) return {};
  // Video is opened on arrival, not at its turn, because the header that says what the frame
  // depends on is sealed too, and next_video needs it for frames still waiting behind a gap.
  auto opened = crypto::open_frame(open_, frame.body);
  if (!opened) return std::unexpected(std::move(opened).error());
  auto info = read_video_info(frame.body);
  if (!info) return base::fail("unexpected packet on the video stream");
  // Being overtaken by a later frame isn't enough to count as stalled, since streams may finish
  // out of order; this frame's stream must also have been silent for at least kStalledLag while
  // others delivered.
  const bool behind = !pending_.empty() && pending_.rbegin()->first > c;
  stats_->record_frame(behind && frame.lag >= kStalledLag);
  held_bytes_ += frame.body.size();
  pending_.emplace(c, Held{std::move(frame.body), frame.arrival_us, source.path(), *info});
  return {};
}

std::optional<Merger::VideoInfo> Merger::read_video_info(const Bytes& frame) {
  if (frame.size() < 4 || frame[0] != kVideoKind) return std::nullopt;
  const std::size_t header = frame[3];
  // The lower bound makes the id at bytes 4 to 7 readable, and the upper one keeps the extension
  // walk below inside the frame.
  if (header < kMediaHeader || header > frame.size()) return std::nullopt;
  VideoInfo info;
  info.id = base::load_le<std::uint32_t>(frame.data() + 4);
  if (frame[1] & 1) {
    info.depends = VideoInfo::Depends::Nothing;
    return info;
  }
  // Extensions: type, length, value; a long-term reference names its frame.
  for (std::size_t at = kMediaHeader; at + 2 <= header;) {
    const std::uint8_t type = frame[at];
    const std::size_t length = frame[at + 1];
    // An extension that runs past the header ends the walk without rejecting the frame. With a
    // header of 30 bytes, one at 24 with length 4 ends exactly at 30 and is read; with length 5 it
    // would be ignored.
    if (at + 2 + length > header) break;
    if (type == kLongTermExtension && length == 4) {
      info.depends = VideoInfo::Depends::LongTerm;
      info.long_term_id = base::load_le<std::uint32_t>(frame.data() + at + 2);
      break;
    }
    at += 2 + length;
  }
  return info;
}

bool Merger::decodable(const VideoInfo& info, std::uint64_t counter) const {
  switch (info.depends) {
    case VideoInfo::Depends::Nothing: return true;
    case VideoInfo::Depends::LongTerm:
      return std::find(decoded_.begin(), decoded_.end(), info.long_term_id) != decoded_.end();
    // Compares against the last frame handed out, not the last one passed over. If 7 went out and
    // 8 was lost, 9 is undecodable, and so is 10, until a frame arrives that depends on nothing or
    // on a remembered long-term frame.
    case VideoInfo::Depends::Previous: return last_out_ && last_out_->counter + 1 == counter;
  }
  return false;
}

bool Merger::any_held_decodable() const {
  return std::any_of(pending_.begin(), pending_.end(),
                     [this](const auto& entry) { return decodable(entry.second.info, entry.first); });
}

// Keeps the latest kDecodedIds ids: the list fills up first, then each new id overwrites the
// oldest, so a long-term reference further back than that no longer counts as decodable.
void Merger::remember_decoded(std::uint32_t id) {
  if (decoded_.size() < kDecodedIds) {
    decoded_.push_back(id);
    return;
  }
  decoded_[decoded_next_] = id;
  decoded_next_ = (decoded_next_ + 1) % kDecodedIds;
}

std::uint64_t Merger::micros_at(base::TimePoint t) const {
  const auto since = t - clock_->origin();
  if (since.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

// Returns where the wait for a missing frame starts and how long it lasts. gap_since_ must be set
// unless last_lost_ is; both callers see to that.
std::pair<base::TimePoint, base::Duration> Merger::gap_wait() const {
  using std::chrono::milliseconds;
  const auto rtt = std::chrono::microseconds(std::uint64_t{rtt_ms_} * 1000);
  base::TimePoint from;
  base::Duration wait;
  if (!last_lost_) {
    from = *gap_since_;
    // One and a half round trips plus 30 ms, kept within 60 to 800 ms: a round trip of 100 ms
    // gives 180 ms, 10 ms gives 60 and 600 ms gives 800.
    wait = std::min<base::Duration>(std::max<base::Duration>(milliseconds(60), rtt * 3 / 2 + milliseconds(30)),
                                    milliseconds(800));
  } else {
    from = *last_lost_;
    // After a Lost the wait runs from that report and is two round trips, within 100 to 1000 ms.
    // At 100 ms the next Lost comes 200 ms after the last, for as long as the gap stays.
    wait = std::min<base::Duration>(std::max<base::Duration>(milliseconds(100), rtt * 2), milliseconds(1000));
  }
  // A video stream that is still receiving keeps the wait open.
  if (oldest_activity_ && *oldest_activity_ > from) from = *oldest_activity_;
  return {from, wait};
}

// Yields one output per call, or nothing when the merger has to wait for more data or for the time
// given by next_wake_up.
std::optional<MergeOutput> Merger::next_video(base::TimePoint now) {
  for (;;) {
    if (auto it = pending_.find(next_); it != pending_.end()) {
      Held held = std::move(it->second);
      pending_.erase(it);
      held_bytes_ -= held.body.size();
      const std::uint64_t counter = next_++;
      // A frame's time is not set earlier than the moment the previous one left: one that arrived
      // at 5000 but was held until after a hand-out at 9000 is stamped 9000.
      const std::uint64_t timestamp = std::max(held.arrival_us, clock_us_);
      clock_us_ = micros_at(now);
      // An undecodable frame uses up its counter but leaves last_out_ and the gap state alone, so
      // the gap lasts until a decodable frame goes out or nothing is held.
      if (!decodable(held.info, counter)) return MergeOutput{MergeOutput::Undecodable{timestamp, held.info.id}};
      last_out_ = LastOut{counter, held.info.id};
      remember_decoded(held.info.id);
      gap_since_.reset();
      last_lost_.reset();
      stalled_reported_ = false;
      return MergeOutput{MergeOutput::Frame{std::move(held.body), timestamp, held.source}};
    }
    if (pending_.empty()) {
      // Nothing waits behind a missing frame: no gap. What a gap reported
      // (its Lost and Stalled) is over with it.
      gap_since_.reset();
      last_lost_.reset();
      stalled_reported_ = false;
      return std::nullopt;
    }
    const std::uint64_t lowest = pending_.begin()->first;
    if (pending_.size() > kVideoHoldFrames || held_bytes_ > kVideoHoldBytes || any_held_decodable()) {
      QLOG_DEBUG_F(kLog, (base::log::Fields{base::log::field("from", next_), base::log::field("to", lowest)}),
                   "video: not waiting for missing frames");
      // Held counters are never below next_, and next_ itself isn't held here, so this moves
      // forward and the next pass finds the frame. If the decodable frame lies higher up, those
      // before it come out as Undecodable first.
      next_ = lowest;
      continue;
    }
    if (!gap_since_) gap_since_ = now;
    const auto [from, wait] = gap_wait();
    if (now >= from + wait) {
      const std::uint32_t decoded = last_out_ ? last_out_->id : 0;
      QLOG_DEBUG_F(kLog,
                   (base::log::Fields{base::log::field("missing", next_), base::log::field("decoded", decoded)}),
                   "video: a frame isn't coming");
      // next_ stays where it is: a Lost doesn't skip the missing frame, which can still arrive and
      // be shown. Setting this restarts the wait, so the report isn't repeated at once.
      last_lost_ = now;
      return MergeOutput{MergeOutput::Lost{decoded}};
    }
    if (!stalled_reported_ && now >= *gap_since_ + kStalledAfter) {
      stalled_reported_ = true;
      return MergeOutput{MergeOutput::Stalled{}};
    }
    return std::nullopt;
  }
}

std::optional<base::TimePoint> Merger::next_wake_up() const {
  // A timer is needed only while a gap is open; otherwise the next change can come only from the
  // inbox or a new stream.
  if (mode_ != MergeMode::Video || !gap_since_ || pending_.empty() || pending_.contains(next_)) return std::nullopt;
  const auto [from, wait] = gap_wait();
  base::TimePoint at = from + wait;
  if (!stalled_reported_) at = std::min(at, *gap_since_ + kStalledAfter);
  return at;
}

bool Merger::ended() const {
  // Frames still held behind a gap don't delay the end: no stream is left that could fill it.
  // next_frame asks next_video first, so whatever could go out has gone.
  if (mode_ == MergeMode::Video) return !more_streams_ && live_streams_ == 0;
  if (pending_.contains(next_)) return false;
  return relay_ == RelayState::Ended || (relay_ == RelayState::None && !more_streams_);
}

base::Awaitable<void> Merger::take_in_until(std::optional<base::TimePoint> wake) {
  // A reader's item, a new stream (or the end of them), or the video wake-up.
  using Event = std::variant<std::optional<MergeItem>, std::optional<lanes::IncomingLane>, std::monostate>;
  Event event;
  // Items already in the inbox are taken first, without setting up a select; new streams and the
  // wake-up are looked at once it is empty.
  if (auto item = inbox_.try_recv()) {
    event = std::move(item);
  } else {
    std::vector<base::Awaitable<Event>> branches;
    // The branches take what they need as parameters, not captures: a coroutine keeps its
    // parameters in its own frame, while the lambda holding captures is gone before the branch
    // runs.
    branches.push_back([](base::Receiver<MergeItem>& in) -> base::Awaitable<Event> {
      co_return Event{std::in_place_index<0>, co_await in.recv()};
    }(inbox_));
    if (more_streams_) {
      branches.push_back([](base::Receiver<lanes::IncomingLane>& s) -> base::Awaitable<Event> {
        co_return Event{std::in_place_index<1>, co_await s.recv()};
      }(streams_));
    }
    if (wake) {
      branches.push_back([](base::Clock& clock, base::TimePoint at) -> base::Awaitable<Event> {
        co_await clock.sleep_until(at);
        co_return Event{std::in_place_index<2>};
      }(*clock_, *wake));
    }
    auto selected = co_await base::select(std::move(branches));
    event = std::move(selected.value);
  }
  // The wake-up, index 2, needs no handling: next_frame loops and looks at the gap again with the
  // new time.
  if (event.index() == 0) {
    // The merger holds a sender, so the inbox never ends.
    if (auto& item = std::get<0>(event)) {
      auto accepted = accept(std::move(*item));
      if (!accepted) failure_ = std::move(accepted).error();
    }
  } else if (event.index() == 1) {
    if (auto& lane = std::get<1>(event)) {
      auto added = add_stream(std::move(*lane));
      if (!added) failure_ = std::move(added).error();
    } else {
      streams_closed();
    }
  }
}

void Merger::drop_beyond_bounds() {
  if (pending_.size() <= kVideoHoldFrames && held_bytes_ <= kVideoHoldBytes) return;
  const std::size_t dropped = pending_.size();
  // Moves past everything held: with 40, 41 and 43 dropped, next_ becomes 44, and a 42 that comes
  // later is treated as too late. last_out_ is kept, so frames predicted from the dropped ones
  // come out as Undecodable.
  next_ = pending_.rbegin()->first + 1;
  pending_.clear();
  held_bytes_ = 0;
  gap_since_.reset();
  last_lost_.reset();
  stalled_reported_ = false;
  dropped_behind_ = true;
  QLOG_DEBUG_F(kLog,
               (base::log::Fields{base::log::field("lane", lane_.debug_name()), base::log::field("dropped", dropped),
                                  base::log::field("next", next_)}),
               "video: the session fell behind, dropped the frames it couldn't show in time");
}

base::Awaitable<void> Merger::take_in() {
  co_await base::throw_if_cancelled();
  if (failure_) {
    // Nothing more comes of this lane; its consumer learns why at its next call.
    base::Notifier never(co_await base::asio::this_coro::executor, 1);
    // Nothing signals this notifier, so the wait ends by cancellation. Returning instead would
    // make a caller that loops on take_in spin.
    co_await base::wait_for(never);
  }
  co_await take_in_until(std::nullopt);
  // No gap timing runs here, as next_frame does that, so this check is what bounds the video held
  // while the consumer isn't asking for frames.
  if (mode_ == MergeMode::Video) drop_beyond_bounds();
}

base::Awaitable<base::Result<MergeOutput>> Merger::next_frame() {
  for (;;) {
    // Checked after every wait: a caller that has given up (a select another
    // branch won) would throw away what is handed out now, and a frame lost
    // here leaves the frames predicted from it undecodable downstream.
    co_await base::throw_if_cancelled();
    if (failure_) co_return std::unexpected(*failure_);
    if (mode_ == MergeMode::Video) {
      // Told before any newer frame, and once per drop, as the exchange clears the flag.
      if (std::exchange(dropped_behind_, false)) co_return MergeOutput{MergeOutput::Stalled{}};
      // Taken once per pass, so next_video and the next_wake_up below work out the gap from the
      // same value.
      oldest_activity_ = activity_->oldest();
      if (auto out = next_video(clock_->now())) co_return std::move(*out);
    } else {
      auto out = hand_out();
      if (!out) {
        failure_ = std::move(out).error();
        // Goes back to the top, where failure_ is returned as a copy; later calls get the same
        // error.
        continue;
      }
      if (*out) co_return std::move(**out);
    }
    if (ended()) co_return MergeOutput{MergeOutput::End{}};
    co_await take_in_until(next_wake_up());
  }
}

}  // namespace quillet::link::merge
